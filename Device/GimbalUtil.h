#pragma once
// Stateless codec of the gimbal (device 2, command set 2): request builders, the status and
// version records' parsers and serialisers, and a few questions about a status.
//
// Angles and speeds go on the wire as int16 little-endian hundredths (value x 100 in single
// precision, truncated toward zero). 0x8000 means "axis not given" and is written for any
// value outside its range (NaN and infinities included):
//   roll -135 <= v < 135, pitch -90 <= v < 90, yaw -180 <= v < 180, any speed |v| < 179.
// Callers pass 1000.0 (or 200.0, or anything else out of range) to leave an axis alone.

#include <cstdint>
#include <memory>
#include <string>

#include "Buffer.h"
#include "Device/AIStru.h"
#include "Device/OrviProto.h"

class GimbalUtil {
 public:
  // Command ids of set 2.
  enum Cmd : uint16_t {
    CMD_QUERY_STATUS = 0x01,
    CMD_SET_ABS_DEG = 0x02,
    CMD_SET_REL_DEG = 0x03,
    CMD_SET_SPEED = 0x04,
    CMD_SET_SPEED_TIME = 0x05,
    CMD_SET_SPEED_EULER = 0x06,
    CMD_STOP = 0x07,
    CMD_SET_TIME_EULER = 0x09,
    CMD_SET_VIEW = 0x20,
    CMD_FT_ROLL = 0x21,
    CMD_LOCK = 0x22,
    CMD_RESET = 0x23,
    CMD_SPD_SENSITIVITY = 0x24,
    CMD_SPD_INTERPOLATION = 0x25,
    CMD_CALIBRATE = 0x26,
    CMD_RECOVERY = 0x27,
    CMD_YAW_RANGE = 0x28,
    CMD_GIMBAL_MODE = 0x2A,
    CMD_HEAT_MODE = 0x2B,
    CMD_QUERY_VERSION = 0x40,
    CMD_QUERY_LOG = 0x41,
  };

  static constexpr int16_t kAxisNotGiven = INT16_MIN;  // 0x8000
  static constexpr uint8_t kSaveTrim = 0x79;
  static constexpr uint8_t kExitTrim = 0x87;

  // Scaled values under the range rules above.
  static int16_t encodeRoll(float v);
  static int16_t encodePitch(float v);
  static int16_t encodeYaw(float v);
  static int16_t encodeSpeed(float v);
  // Roll trim in tenths of a degree: clamped to -120..120 in float first (NaN gives 0).
  static int8_t encodeTrim(float degrees);

  // Parses the 26-byte wire status record at offset. Refused (false, out untouched) unless
  // buf is set, offset >= 0, length >= 26 and buf's size is exactly offset + length.
  static bool StatusParseFromString(const std::shared_ptr<Buffer>& buf, int offset, int length, GimbalStatus* out);
  // Copies the 64-byte version record at offset. Refused unless buf is set, offset >= 0 and
  // buf's size is exactly offset + 64.
  static bool VersionParseFromString(const std::shared_ptr<Buffer>& buf, int offset, GimbalVersion* out);
  static std::shared_ptr<Buffer> StatusSerializeAsString(const GimbalStatus& status);
  static std::shared_ptr<Buffer> VersionSerializeAsString(const GimbalVersion& version);

  // "1.2.3.4"; n = 0 gives "".
  static std::string to_Versionstring(const unsigned char* bytes, unsigned n);
  // "0x" + each byte in lower-case hex, not zero-filled: 01 0A FF gives "0x1aff".
  static std::string to_SeqIDstring(const unsigned char* bytes, unsigned n);

  static bool isInverted(const GimbalStatus& s) { return s.baseStatus == 1; }
  static bool isAbnormal(const GimbalStatus& s) { return s.errFlag1 != 0 || s.errFlag2 != 0; }
  static void getDegree(const GimbalStatus& s, float* out);
  static void getVelocity(const GimbalStatus& s, float* out);
  static void getDegreeAndVelocity(const GimbalStatus& s, float* out);

  // Builders: header (type 0x12 unless noted, source 3, destination 2, set 2) and payload.
  static OrviPacket getPacket4QueryStatus();
  static OrviPacket getPacket4SetAbsDeg(float roll, float pitch, float yaw);
  static OrviPacket getPacket4SetRelDeg(float roll, float pitch, float yaw);
  static OrviPacket getPacket4SetSpeed(float roll, float pitch, float yaw);
  static OrviPacket getPacket4SetSpeedTime(float roll, float pitch, float yaw, int time1, int time2, int time3);
  static OrviPacket getPacket4SetSpeedEulerDegree(float rollSpeed, float pitchSpeed, float yawSpeed, float roll,
                                                  float pitch, float yaw);
  static OrviPacket getPacket4Stop();
  static OrviPacket getPacket4SetTimeEuler(float roll, float pitch, float yaw, int time1, int time2, int time3,
                                           int accelMs1, int accelMs2, int accelMs3);
  static OrviPacket getPacket4SetView(bool vertical);
  static OrviPacket getPacket4FTRollDeg(float degrees);
  static OrviPacket getPacket4SaveFTRollDeg();
  static OrviPacket getPacket4ExitFTRollDeg();
  static OrviPacket getPacket4Lock();
  static OrviPacket getPacket4Unlock();
  static OrviPacket getPacket4Reset();
  static OrviPacket getPacket4SetSpdSensitivity(int a, int b, int c);
  static OrviPacket getPacket4SetSpdStepInterPolation(int mode);
  static OrviPacket getPacket4Calibrate(int value);
  static OrviPacket getPacket4Recovery();
  static OrviPacket getPacket4SetYawRange(int range);
  static OrviPacket getPacket4SetGimbalMode(int mode);  // type 0x10
  static OrviPacket getPacket4SetHeatMode(bool on);     // type 0x10
  static OrviPacket getPacket4QueryVersion();
  static OrviPacket getPacket4QueryLog();
};
