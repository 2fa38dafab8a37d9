/*
 * Turns gimbal requests into header and payload pairs, and the gimbal's status and version
 * payloads into records. A motion builder passes its floats through range-checked encoders,
 * appends the results to a wire writer in payload order and hands the bytes to a local helper that
 * adds the header. The parsers go the other way and compare the buffer's size with the offset
 * before they read, so a refused buffer leaves the caller's record as it was. Nothing is sent from
 * here; the caller passes the pair on.
 */
#include "Device/GimbalUtil.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "WireCodec.h"

namespace {

// makePayload copies the bytes, so the temporary Writer that the builders create in the argument
// list may end with the call.
OrviPacket packet(uint16_t id, const wire::Writer& payload, uint8_t type = orvi::TYPE_REQUEST) {
  OrviProtoHeader h = orvi::makeHeader(type, orvi::DEV_GIMBAL, orvi::SET_GIMBAL, id);
  return {h, orvi::makePayload(payload.data())};
}

// The payload is a null pointer, not an empty buffer; code that looks into such a pair must test
// it first.
OrviPacket packetNoPayload(uint16_t id) {
  return {orvi::makeHeader(orvi::TYPE_REQUEST, orvi::DEV_GIMBAL, orvi::SET_GIMBAL, id), nullptr};
}

// v x 100 truncated toward zero, or 0x8000 outside [lo, hi). NaN fails the test too.
int16_t scaled(float v, float lo, float hi) {
  if (!(v >= lo && v < hi)) return GimbalUtil::kAxisNotGiven;
  // The widest range, 180 degrees, gives at most 18000 in magnitude, which fits an int16 and
  // cannot collide with the marker -32768. 12.345 becomes 1234 and -0.019 becomes -1.
  const float x = v * 100.0f;
  return int16_t(std::trunc(x));
}

// Both bounds are inclusive. Clamping before the cast to uint8_t keeps large values from wrapping:
// a sensitivity of 256 becomes 20, where the bare cast would give 0.
int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

int16_t GimbalUtil::encodeRoll(float v) { return scaled(v, -135.0f, 135.0f); }
// The upper bound is exclusive: -90 goes out as -9000, but 90 goes out as the marker and leaves
// the pitch alone.
int16_t GimbalUtil::encodePitch(float v) { return scaled(v, -90.0f, 90.0f); }
int16_t GimbalUtil::encodeYaw(float v) { return scaled(v, -180.0f, 180.0f); }

int16_t GimbalUtil::encodeSpeed(float v) {
  // Unlike the angle ranges this limit is symmetric, so 179 and -179 both become the marker. A
  // speed of 0 is in range and goes out as 0, which is not the same as leaving the axis out.
  if (!(std::fabs(v) < 179.0f)) return kAxisNotGiven;
  const float x = v * 100.0f;
  return int16_t(std::trunc(x));
}

// The clamp runs in float because converting an out-of-range float to int8_t is undefined. 15
// degrees gives 150, which is cut to 120.
int8_t GimbalUtil::encodeTrim(float degrees) {
  float t = degrees * 10.0f;
  // NaN would fall through both comparisons below, so it is replaced before them.
  if (std::isnan(t)) t = 0.0f;
  if (t < -120.0f) t = -120.0f;
  if (t > 120.0f) t = 120.0f;
  return int8_t(std::trunc(t));
}

// Reads seven int16 values and twelve single bytes, 26 in all, in wire order; the reads must not
// be reordered. A longer record is accepted if it ends where the buffer ends, and its extra bytes
// stay unread.
bool GimbalUtil::StatusParseFromString(const std::shared_ptr<Buffer>& buf, int offset, int length, GimbalStatus* out) {
  if (!buf || !out || offset < 0 || length < kGimbalWireStatusSize) return false;
  // The sum is taken in 64 bits so that a large offset and length cannot overflow int. The exact
  // match keeps the reader inside the buffer.
  if (int64_t(buf->size()) != int64_t(offset) + int64_t(length)) return false;
  wire::Reader r(buf->data() + offset, size_t(length));
  float f[7];
  // A raw 4500 becomes 45.0 and -150 becomes -1.5.
  for (int i = 0; i < 7; ++i) f[i] = float(r.i16()) / 100.0f;
  out->roll_d = f[0];
  out->pitch_d = f[1];
  out->yaw_d = f[2];
  out->roll_v = f[3];
  out->pitch_v = f[4];
  out->yaw_v = f[5];
  out->roll_ref = f[6];
  out->lock = r.u8();
  out->baseStatus = r.u8();
  // Any non-zero byte is folded to 1, so readers of the record see just 0 or 1.
  out->view = r.u8() != 0 ? 1 : 0;
  out->calibrate = r.u8();
  out->sysState = r.u8();
  out->rollBiasH = r.i8();
  out->rollBiasV = r.i8();
  out->status21 = r.u8();
  out->status22 = r.u8();
  out->yawRange = r.u8();
  out->errFlag1 = r.u8();
  out->errFlag2 = r.u8();
  return true;
}

bool GimbalUtil::VersionParseFromString(const std::shared_ptr<Buffer>& buf, int offset, GimbalVersion* out) {
  if (!buf || !out || offset < 0) return false;
  if (int64_t(buf->size()) != int64_t(offset) + int64_t(sizeof(GimbalVersion))) return false;
  // The memory layout of GimbalVersion is the wire format here. Moving or resizing a field changes
  // both what is parsed and what VersionSerializeAsString writes.
  std::memcpy(out, buf->data() + offset, sizeof(GimbalVersion));
  return true;
}

// Copies the record as it lies in memory, not in the hundredths layout that StatusParseFromString
// reads, so the two are not inverses.
std::shared_ptr<Buffer> GimbalUtil::StatusSerializeAsString(const GimbalStatus& status) {
  return orvi::makePayload(reinterpret_cast<const uint8_t*>(&status), sizeof(status));
}

std::shared_ptr<Buffer> GimbalUtil::VersionSerializeAsString(const GimbalVersion& version) {
  return orvi::makePayload(reinterpret_cast<const uint8_t*>(&version), sizeof(version));
}

std::string GimbalUtil::to_Versionstring(const unsigned char* bytes, unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    if (i) s += '.';
    s += std::to_string(unsigned(bytes[i]));
  }
  return s;
}

std::string GimbalUtil::to_SeqIDstring(const unsigned char* bytes, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string s = "0x";
  for (unsigned i = 0; i < n; ++i) {
    const unsigned v = bytes[i];
    // The high digit is dropped for bytes below 16, so the text cannot be split back into bytes:
    // 01 23 and 12 03 both give 0x123.
    if (v >= 16) s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

void GimbalUtil::getDegree(const GimbalStatus& s, float* out) {
  out[0] = s.roll_d;
  out[1] = s.pitch_d;
  out[2] = s.yaw_d;
}

void GimbalUtil::getVelocity(const GimbalStatus& s, float* out) {
  out[0] = s.roll_v;
  out[1] = s.pitch_v;
  out[2] = s.yaw_v;
}

// The caller provides room for six floats: the angles land in out[0] to out[2], the speeds in
// out[3] to out[5], each in the order roll, pitch, yaw.
void GimbalUtil::getDegreeAndVelocity(const GimbalStatus& s, float* out) {
  getDegree(s, out);
  getVelocity(s, out + 3);
}

OrviPacket GimbalUtil::getPacket4QueryStatus() { return packetNoPayload(CMD_QUERY_STATUS); }

OrviPacket GimbalUtil::getPacket4SetAbsDeg(float roll, float pitch, float yaw) {
  return packet(CMD_SET_ABS_DEG, wire::Writer().i16(encodeRoll(roll)).i16(encodePitch(pitch)).i16(encodeYaw(yaw)));
}

// Relative angles use the same encoders as absolute ones, so a single step is bound to the same
// ranges.
OrviPacket GimbalUtil::getPacket4SetRelDeg(float roll, float pitch, float yaw) {
  return packet(CMD_SET_REL_DEG, wire::Writer().i16(encodeRoll(roll)).i16(encodePitch(pitch)).i16(encodeYaw(yaw)));
}

OrviPacket GimbalUtil::getPacket4SetSpeed(float roll, float pitch, float yaw) {
  return packet(CMD_SET_SPEED, wire::Writer().i16(encodeSpeed(roll)).i16(encodeSpeed(pitch)).i16(encodeSpeed(yaw)));
}

// The times are cast to 16 bits without a clamp, so callers keep them within 0 to 65535; 65536
// would go out as 0. Gimbal::move_to_sleep_or_wake caps its move at 65.535 s for this field.
OrviPacket GimbalUtil::getPacket4SetSpeedTime(float roll, float pitch, float yaw, int time1, int time2, int time3) {
  return packet(CMD_SET_SPEED_TIME, wire::Writer()
                                        .i16(encodeSpeed(roll))
                                        .i16(encodeSpeed(pitch))
                                        .i16(encodeSpeed(yaw))
                                        .u16(uint16_t(time1))
                                        .u16(uint16_t(time2))
                                        .u16(uint16_t(time3)));
}

// Speed and angle of an axis are encoded independently, so an axis is left out entirely by passing
// out-of-range values for both, as the wake move does with 1000 for roll and yaw.
OrviPacket GimbalUtil::getPacket4SetSpeedEulerDegree(float rollSpeed, float pitchSpeed, float yawSpeed, float roll,
                                                     float pitch, float yaw) {
  return packet(CMD_SET_SPEED_EULER, wire::Writer()
                                         .i16(encodeSpeed(rollSpeed))
                                         .i16(encodeSpeed(pitchSpeed))
                                         .i16(encodeSpeed(yawSpeed))
                                         .i16(encodeRoll(roll))
                                         .i16(encodePitch(pitch))
                                         .i16(encodeYaw(yaw)));
}

OrviPacket GimbalUtil::getPacket4Stop() { return packet(CMD_STOP, wire::Writer().u8(1)); }

OrviPacket GimbalUtil::getPacket4SetTimeEuler(float roll, float pitch, float yaw, int time1, int time2, int time3,
                                              int accelMs1, int accelMs2, int accelMs3) {
  return packet(CMD_SET_TIME_EULER, wire::Writer()
                                        .i16(encodeRoll(roll))
                                        .i16(encodePitch(pitch))
                                        .i16(encodeYaw(yaw))
                                        .u16(uint16_t(time1))
                                        .u16(uint16_t(time2))
                                        .u16(uint16_t(time3))
                                        .u16(uint16_t(accelMs1))
                                        .u16(uint16_t(accelMs2))
                                        .u16(uint16_t(accelMs3)));
}

OrviPacket GimbalUtil::getPacket4SetView(bool vertical) { return packet(CMD_SET_VIEW, wire::Writer().u8(vertical ? 1 : 0)); }

// The signed trim travels as its two's complement byte: -1.5 degrees becomes -15 and goes out as
// 0xF1.
OrviPacket GimbalUtil::getPacket4FTRollDeg(float degrees) {
  return packet(CMD_FT_ROLL, wire::Writer().u8(uint8_t(encodeTrim(degrees))));
}

// Save and exit share the command id of a trim and differ by payload value alone. As signed bytes
// they are 121 and -121, just outside the -120 to 120 that encodeTrim can return.
OrviPacket GimbalUtil::getPacket4SaveFTRollDeg() { return packet(CMD_FT_ROLL, wire::Writer().u8(kSaveTrim)); }
OrviPacket GimbalUtil::getPacket4ExitFTRollDeg() { return packet(CMD_FT_ROLL, wire::Writer().u8(kExitTrim)); }
OrviPacket GimbalUtil::getPacket4Lock() { return packet(CMD_LOCK, wire::Writer().u8(1)); }
OrviPacket GimbalUtil::getPacket4Unlock() { return packet(CMD_LOCK, wire::Writer().u8(0)); }
OrviPacket GimbalUtil::getPacket4Reset() { return packet(CMD_RESET, wire::Writer().u8(1)); }

OrviPacket GimbalUtil::getPacket4SetSpdSensitivity(int a, int b, int c) {
  return packet(CMD_SPD_SENSITIVITY,
                wire::Writer().u8(uint8_t(clampInt(a, 0, 20))).u8(uint8_t(clampInt(b, 0, 20))).u8(uint8_t(clampInt(c, 0, 20))));
}

OrviPacket GimbalUtil::getPacket4SetSpdStepInterPolation(int mode) {
  return packet(CMD_SPD_INTERPOLATION, wire::Writer().u8(uint8_t(clampInt(mode, 0, 2))));
}

// Only the low 8 bits of the value go out, with no clamp.
OrviPacket GimbalUtil::getPacket4Calibrate(int value) { return packet(CMD_CALIBRATE, wire::Writer().u8(uint8_t(value))); }
OrviPacket GimbalUtil::getPacket4Recovery() { return packet(CMD_RECOVERY, wire::Writer().u8(1)); }

OrviPacket GimbalUtil::getPacket4SetYawRange(int range) {
  return packet(CMD_YAW_RANGE, wire::Writer().u8(uint8_t(clampInt(range, 0, 5))));
}

// The notify type 0x10 has bit 1 clear, the bit that orvi::reply needs set before it answers; the
// request type 0x12 has it set.
OrviPacket GimbalUtil::getPacket4SetGimbalMode(int mode) {
  return packet(CMD_GIMBAL_MODE, wire::Writer().u8(uint8_t(mode)), orvi::TYPE_NOTIFY);
}

OrviPacket GimbalUtil::getPacket4SetHeatMode(bool on) {
  return packet(CMD_HEAT_MODE, wire::Writer().u8(on ? 1 : 0), orvi::TYPE_NOTIFY);
}

OrviPacket GimbalUtil::getPacket4QueryVersion() { return packetNoPayload(CMD_QUERY_VERSION); }
OrviPacket GimbalUtil::getPacket4QueryLog() { return packetNoPayload(CMD_QUERY_LOG); }
