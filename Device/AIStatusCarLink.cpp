// The hub's event notices (target, hand pose, sleep) and the car link (device 4, command
// set 7): the query, its reply handler and the control status push. Every notice is sent
// once, fire-and-forget; nothing here keeps state.

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Device/AIStatus.h"
#include "Device/AIStatusSvcCmds.h"
#include "Device/OrviProto.h"
#include "WireCodec.h"
#include "platform/log/PacketLog.h"

namespace {

constexpr uint16_t kTargetMissWarning = 0x80;
constexpr uint16_t kSleepRequest = 0x84;
constexpr uint16_t kTestHandpose = 0x54;
constexpr uint16_t kQueryCar = 0x01;
constexpr uint16_t kCarCtrlStatus = 0x7F;

// A value of the car control status as the 16-bit field carries it: truncated toward zero
// and saturated to the field's range (a value that is not a number sends 0).
int16_t carField(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 32767.0f) return INT16_MAX;
  if (v <= -32768.0f) return INT16_MIN;
  return int16_t(std::trunc(v));
}

}  // namespace

void AIStatus::targetmisswarning(int value, int destination) {
  const uint8_t byte = uint8_t(std::min(value, 100) & 0xFF);
  orvi::sendPacket(OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_AI, kTargetMissWarning),
                              orvi::makePayload(&byte, 1)));
}

void AIStatus::notifySleepRequest(int value, int destination) {
  wire::Writer w;
  w.i32(value);
  orvi::sendPacket(OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_AI, kSleepRequest),
                              orvi::makePayload(w.data())));
}

void AIStatus::ack4TestofHandpose(int destination) {
  LOG(WARNING) << "Ack to APP : Handpose Detected.";
  orvi::sendPacket(
      OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_AI, kTestHandpose), nullptr));
}

void AIStatus::queryCar() {
  orvi::sendPacket(OrviPacket(orvi::makeHeader(orvi::TYPE_REQUEST, orvi::DEV_CAR, orvi::SET_CAR, kQueryCar), nullptr));
}

void AIStatus::pushCarCtrlStatus(float a, float b, float c, float d, float e, int n, bool p, bool q,
                                 int destination) {
  wire::Writer w;
  w.i16(carField(a * 1000.0f)).i16(carField(b)).i16(carField(c * 10.0f)).i16(carField(d * 10.0f));
  w.i16(carField(e * 10.0f)).u8(uint8_t(n & 0xFF)).u8(p ? 1 : 0).u8(q ? 1 : 0);
  orvi::sendPacket(OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_CAR, kCarCtrlStatus),
                              orvi::makePayload(w.data())));
}

void HubSvcCommands::onQueryCarReply(AIStatus&, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload) {
  if ((header.packetType & 1) == 0) {
    PACKET_LOG(ERROR) << "Query Car must be Ack";
    return;
  }
  if (!payload || payload->size() == 0) {
    PACKET_LOG(ERROR) << orvi::describePacket(header, std::string("Return Data Null"));
    return;
  }
  const uint8_t code = uint8_t(payload->data()[0]);
  if (code != 0) PACKET_LOG(ERROR) << orvi::describePacket(header, "ErrorCode: " + std::to_string(int(code)));
  // A clean answer carries nothing the service uses.
}
