#pragma once
// What all device-packet code shares: the header builder, the packet that every builder
// returns, the reply helper of the command handlers, the check of replies to our own
// requests and the packet description line of their logs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Buffer.h"
#include "platform/link/OrviProtoHeader.h"

// A built packet: the header and its payload (null for a request without payload).
using OrviPacket = std::pair<OrviProtoHeader, std::shared_ptr<Buffer>>;

namespace orvi {

// Device numbers.
enum Device : uint8_t { DEV_CAMERA = 1, DEV_GIMBAL = 2, DEV_AI = 3, DEV_CAR = 4, DEV_APP = 5 };
// Command sets.
enum CmdSet : uint8_t { SET_CAMERA = 1, SET_GIMBAL = 2, SET_AI = 3, SET_CAR = 7 };
// Packet types.
enum PacketType : uint8_t { TYPE_NOTIFY = 0x10, TYPE_REQUEST = 0x12, TYPE_REPLY = 0x13 };
// Result bytes of the command handlers.
enum Result : uint8_t { RESULT_OK = 0, RESULT_REFUSED = 254, RESULT_BAD_LENGTH = 255 };

// A zero-filled header with magic, type, source 3, destination, set and id.
OrviProtoHeader makeHeader(uint8_t packetType, uint8_t destination, uint8_t commandSet, uint16_t commandId);

// A BufferRaw of exactly these bytes (capacity == size); an empty list gives a 0-byte buffer.
std::shared_ptr<Buffer> makePayload(const uint8_t* data, size_t size);
std::shared_ptr<Buffer> makePayload(const std::vector<uint8_t>& bytes);

// Sends through the link with the arguments every service send uses (500, 1; the preset
// trigger passes 3 tries); the result is ignored.
void sendPacket(OrviPacket packet, int tries = 1);

// The command handler's side of the reply convention, in three calls:
//
//   void onFetch(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
//     if (!orvi::mustBeRequest(h, "TRK_SVC_STATUS_FETCH")) return;
//     LOG(INFO) << "[CMD] TRK_SVC_STATUS_FETCH";
//     uint8_t result = orvi::payloadSizeIs(p, 0) ? act() : orvi::RESULT_BAD_LENGTH;
//     orvi::reply(h, result, data);
//   }
//
// mustBeRequest: false, with the error line "<name>, must be request", for a
// response-typed packet (bit 0 of the type set).
bool mustBeRequest(const OrviProtoHeader& request, const char* name);
// The payload has exactly n bytes (a null payload has 0).
bool payloadSizeIs(const std::shared_ptr<Buffer>& payload, uint32_t n);
// The reply header: the request's header with bit 0 of the type set and source and
// destination swapped.
OrviProtoHeader replyHeader(const OrviProtoHeader& request);
// Sends the reply (result byte, then data) when the request wants one ((type & 3) == 2);
// returns whether it sent.
bool reply(const OrviProtoHeader& request, uint8_t result, const uint8_t* data = nullptr, size_t size = 0);
bool reply(const OrviProtoHeader& request, uint8_t result, const std::vector<uint8_t>& data);

// The reply handler's side: true when the packet is a response with a payload whose byte 0
// is 0. Otherwise logs an error line "<what>: " + the description line and returns false.
bool checkResponse(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload, const char* what);

// The one result check of both device clients for a reply to one of their requests. A packet
// without the response bit is refused with the client's own line `notResponse` (its
// "Internal Only" text); an empty payload or a non-zero byte 0 is refused with `prefix`
// followed by the description line (the bare line when the prefix is empty).
bool checkReply(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload, const std::string& notResponse,
                const std::string& prefix = std::string());
// Its second half, for a handler that also takes notices: byte 0 of a response's payload.
bool resultOk(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload,
              const std::string& prefix = std::string());

// The handlers one owner registered with the handler centre, removed again (removeCB for each
// key, then the calls in flight are waited for) when the list goes. One per owner, declared
// after everything its handlers reach, so that it goes first:
//
//   registrations_.add(orvi::SET_GIMBAL, 0x01, [this](auto& h, auto& p) { onStatus(h, p); });
class HandlerRegistrations {
 public:
  using Handler = std::function<void(const OrviProtoHeader&, const std::shared_ptr<Buffer>&)>;
  HandlerRegistrations() = default;
  ~HandlerRegistrations() { clear(); }
  HandlerRegistrations(const HandlerRegistrations&) = delete;
  HandlerRegistrations& operator=(const HandlerRegistrations&) = delete;

  void add(int set, int id, Handler handler);
  // Removes every handler of the list and waits for the calls in flight.
  void clear();
  // The keys (set, id) in registration order.
  const std::vector<std::pair<int, int>>& keys() const { return keys_; }

 private:
  std::vector<std::pair<int, int>> keys_;
};

// "<src> -> <dst>, <set>, <type>, SEQ = <n>, COMMAND = <0x..>, Msg = <msg>"; msg is
// "Return Data Null" for an empty payload, "ErrorCode: <byte 0>" otherwise, unless given.
std::string describePacket(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);
std::string describePacket(const OrviProtoHeader& header, const std::string& msg);

}  // namespace orvi
