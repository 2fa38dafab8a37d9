/*
 * Builds packet headers and payload buffers, passes them to the Transceiver, and checks incoming
 * packets for the device clients. A sender joins makeHeader and makePayload into a pair for
 * sendPacket. On the receiving side the checks look at the packet type first and then at the first
 * payload byte, where 0 means success. Handler registrations and the record of senders already
 * logged are the state kept here, each in its own object.
 */
#include "Device/OrviProto.h"

#include <glog/logging.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/link/HandlerCenter.h"
#include "platform/link/LinkNames.h"
#include "platform/link/Transceiver.h"
#include "platform/log/PacketLog.h"

namespace orvi {

OrviProtoHeader makeHeader(uint8_t packetType, uint8_t destination, uint8_t commandSet, uint16_t commandId) {
  OrviProtoHeader h;
  // Zeroing the whole header first gives the sequence and any other field not set below a defined
  // value of 0.
  std::memset(&h, 0, sizeof(h));
  h.magic = kOrviMagic;
  h.packetType = packetType;
  h.source = DEV_AI;
  h.destination = destination;
  h.commandSet = commandSet;
  h.commandId = commandId;
  return h;
}

// Copies the bytes, so the caller's memory may go once this returns. The capacity is set before
// the copy to make room for it. For size 0 the memcpy is skipped, since data may then be null, and
// the result is an empty buffer, not a null pointer.
std::shared_ptr<Buffer> makePayload(const uint8_t* data, size_t size) {
  auto buf = std::make_shared<BufferRaw>();
  buf->setCapacity(uint32_t(size));
  if (size) std::memcpy(buf->data(), data, size);
  buf->setSize(uint32_t(size));
  return buf;
}

std::shared_ptr<Buffer> makePayload(const std::vector<uint8_t>& bytes) {
  return makePayload(bytes.data(), bytes.size());
}

void sendPacket(OrviPacket packet, int tries) {
  Transceiver::Instance()->sendOrviPacket(packet.first, packet.second, 500, tries);
}

bool mustBeRequest(const OrviProtoHeader& request, const char* name) {
  // Bit 0 marks a response. A notify (0x10) passes this test as well, so true does not mean that
  // an answer is expected.
  if (request.packetType & 1) {
    PACKET_LOG(ERROR) << name << ", must be request";
    return false;
  }
  return true;
}

bool payloadSizeIs(const std::shared_ptr<Buffer>& payload, uint32_t n) {
  // A null payload counts as size 0, so a command without data may arrive in either form.
  return (payload ? payload->size() : 0u) == n;
}

// Starting from a copy keeps the command set, id and sequence of the request, which lets the other
// end match the answer. Type 0x12 becomes 0x13 and the two devices swap places.
OrviProtoHeader replyHeader(const OrviProtoHeader& request) {
  OrviProtoHeader h = request;
  h.packetType = uint8_t(request.packetType | 1);
  h.source = request.destination;
  h.destination = request.source;
  return h;
}

bool reply(const OrviProtoHeader& request, uint8_t result, const uint8_t* data, size_t size) {
  // The low two bits must read exactly 2. Type 0x12 is answered; a notify (0x10) gives 0 and a
  // response (0x13) gives 3, so nothing is sent for them and two devices cannot keep answering
  // each other's replies.
  if ((request.packetType & 3) != 2) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(1 + size);
  bytes.push_back(result);
  if (size) bytes.insert(bytes.end(), data, data + size);
  OrviProtoHeader h = replyHeader(request);
  Transceiver::Instance()->sendOrviPacket(h, makePayload(bytes), 500, 1);
  return true;
}

bool reply(const OrviProtoHeader& request, uint8_t result, const std::vector<uint8_t>& data) {
  return reply(request, result, data.data(), data.size());
}

// Looks at the first byte only; data after a 0 is left for the caller to check.
bool resultOk(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload, const std::string& prefix) {
  if (!payload || payload->size() == 0 || payload->data()[0] != 0) {
    PACKET_LOG(ERROR) << prefix << describePacket(header, payload);
    return false;
  }
  return true;
}

bool checkReply(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload, const std::string& notResponse,
                const std::string& prefix) {
  // The type is tested before the payload, because the first byte is a result code only in a
  // response.
  if (!(header.packetType & 1)) {
    PACKET_LOG(ERROR) << notResponse;
    return false;
  }
  return resultOk(header, payload, prefix);
}

void HandlerRegistrations::add(int set, int id, Handler handler) {
  // One owner serves a key once: a second row for it would replace the first handler unseen.
  for (const auto& k : keys_) {
    if (k.first == set && k.second == id) {
      char text[64];
      std::snprintf(text, sizeof(text), "handler %d/0x%X registered twice", set, unsigned(id));
      throw std::logic_error(text);
    }
  }
  HandlerCenter::Instance()->setCB(set, id, std::move(handler), false);
  // The key is recorded after setCB has returned, so clear() does not remove a key whose
  // registration threw.
  keys_.emplace_back(set, id);
}

void HandlerRegistrations::clear() {
  // A second call finds no keys and returns without another drain.
  if (keys_.empty()) return;
  for (const auto& key : keys_) HandlerCenter::Instance()->removeCB(key.first, key.second);
  keys_.clear();
  // The drain comes last, after every key of this owner has been removed.
  HandlerCenter::Instance()->drain();
}

// Applies the same conditions as checkReply, but logs a separate reason with the packet's
// description for each failure.
bool checkResponse(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload, const char* what) {
  if (!(header.packetType & 1)) {
    PACKET_LOG(ERROR) << what << ": " << describePacket(header, std::string("Not A Response"));
    return false;
  }
  if (!payload || payload->size() == 0) {
    PACKET_LOG(ERROR) << what << ": " << describePacket(header, std::string("Return Data Null"));
    return false;
  }
  const uint8_t code = uint8_t(payload->data()[0]);
  if (code != 0) {
    PACKET_LOG(ERROR) << what << ": " << describePacket(header, "ErrorCode: " + std::to_string(code));
    return false;
  }
  return true;
}

bool SenderCheck::accept(const OrviProtoHeader& header, uint8_t expected, const std::string& what) {
  if (header.source == expected) return true;
  bool first;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // emplace reports true only for a new combination of source, set and id, so a repeated packet
    // is refused each time but logged once. The lock ends before the logging, which then does not
    // hold up other threads.
    first = logged_.emplace(header.source, header.commandSet, header.commandId).second;
  }
  if (first) PACKET_LOG(ERROR) << what << " from device " << int(header.source) << " ignored";
  return false;
}

// A payload starting with 05 is described as "ErrorCode: 5"; null and empty payloads share one
// text.
std::string describePacket(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload) {
  if (!payload || payload->size() == 0) return describePacket(header, std::string("Return Data Null"));
  return describePacket(header, "ErrorCode: " + std::to_string(uint8_t(payload->data()[0])));
}

std::string describePacket(const OrviProtoHeader& header, const std::string& msg) {
  std::string s = getDeviceName(header.source);
  s += " -> ";
  s += getDeviceName(header.destination);
  s += ", ";
  s += getCmdSetName(header.commandSet);
  s += ", ";
  s += getPacketType(header.packetType);
  s += ", SEQ = " + std::to_string(header.sequence);
  s += ", COMMAND = " + getHexType(header.commandId);
  s += ", Msg = " + msg;
  return s;
}

}  // namespace orvi
