// The gimbal codec: every builder byte for byte, the range rules of the scaled values, the
// status and version records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Device/GimbalUtil.h"
#include "tests/support/Bytes.h"

using trktest::bytesOf;
using trktest::le16;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The first vector is taken by value, so the caller's copy stays unchanged and the extended one is
// returned.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::shared_ptr<Buffer> buf(const std::vector<uint8_t>& bytes) { return orvi::makePayload(bytes); }

// The lowest int16 value, which the encoders return for input they refuse; on the wire it is the
// bytes 0x00 0x80. It cannot collide with a real value, since the largest magnitude they encode is
// 18000.
constexpr int kNot = -32768;

}  // namespace

// Values are scaled by 100 and cut toward zero, so 1.2345 gives 123 and -1.2345 gives -123. The
// angle ranges include their lower end and exclude the upper one: yaw -180 is valid, 180 is not.
// Speeds exclude both ends, -179 and 179.
TEST(GimbalScaled, RangesAndTruncation) {
  struct Case {
    // The four encoders share this signature, so one table can hold them all.
    int16_t (*fn)(float);
    float v;
    int want;
  } cases[] = {
      {GimbalUtil::encodeRoll, -135.0f, -13500}, {GimbalUtil::encodeRoll, 135.0f, kNot},
      {GimbalUtil::encodeRoll, 134.99f, 13499},  {GimbalUtil::encodeRoll, -135.01f, kNot},
      {GimbalUtil::encodePitch, 89.99f, 8999},   {GimbalUtil::encodePitch, 90.0f, kNot},
      {GimbalUtil::encodePitch, -90.0f, -9000},  {GimbalUtil::encodeYaw, -180.0f, -18000},
      {GimbalUtil::encodeYaw, 180.0f, kNot},     {GimbalUtil::encodeYaw, 1.2345f, 123},
      {GimbalUtil::encodeYaw, -1.2345f, -123},   {GimbalUtil::encodeSpeed, 179.0f, kNot},
      {GimbalUtil::encodeSpeed, -179.0f, kNot},  {GimbalUtil::encodeSpeed, 178.99f, 17899},
      {GimbalUtil::encodeSpeed, -178.99f, -17899}, {GimbalUtil::encodeSpeed, 0.0f, 0},
      {GimbalUtil::encodeYaw, 1000.0f, kNot},    {GimbalUtil::encodePitch, 200.0f, kNot},
      {GimbalUtil::encodeRoll, kNaN, kNot},      {GimbalUtil::encodePitch, kNaN, kNot},
      {GimbalUtil::encodeYaw, kNaN, kNot},       {GimbalUtil::encodeSpeed, kNaN, kNot},
      {GimbalUtil::encodeRoll, kInf, kNot},      {GimbalUtil::encodeYaw, -kInf, kNot},
      {GimbalUtil::encodeSpeed, kInf, kNot},     {GimbalUtil::encodeSpeed, -kInf, kNot},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.v), c.want) << "value " << c.v;
}

// The trim is scaled by 10 and limited to 12 degrees either way: 12.35 is limited to 12.0 and
// gives 120, while 1.25 gives 12. Out-of-range input is clamped here, not refused as in the other
// encoders, and NaN becomes 0. Clamping after the conversion would be too late for 1e9 or
// infinity, whose conversion to an integer is undefined.
TEST(GimbalScaled, TrimClampsInFloatFirst) {
  struct Case {
    float v;
    int want;
  } cases[] = {{12.35f, 120}, {-0.05f, 0}, {1.25f, 12}, {-12.0f, -120}, {-12.19f, -120}, {1e9f, 120},
               {-1e9f, -120}, {kInf, 120}, {-kInf, -120}, {kNaN, 0}, {12.0f, 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(GimbalUtil::encodeTrim(c.v), c.want) << c.v;
    auto p = GimbalUtil::getPacket4FTRollDeg(c.v);
    // The packet carries the trim as one signed byte, so -120 travels as 0x88.
    EXPECT_EQ(bytesOf(p.second), std::vector<uint8_t>{uint8_t(int8_t(c.want))}) << c.v;
  }
}

TEST(GimbalBuilders, HeadersAndPayloads) {
  struct Case {
    const char* what;
    OrviPacket packet;
    uint16_t id;
    uint8_t type;
    std::vector<uint8_t> payload;
    // Tells a packet without any payload, whose pointer is null, from one that has a buffer.
    bool nullPayload;
  };
  // The rows also fix what happens to odd arguments. Times keep their low 16 bits, so 70000
  // becomes 4464 and -1 becomes 0xFFFF. Sensitivity is limited to 0..20, interpolation to 0..2 and
  // yaw range to 0..5, while calibrate and mode keep the low byte: 0x1234 gives 0x34 and 258 gives
  // 2. In the speed euler row 179 is valid because it is a yaw angle there; as a speed it would be
  // refused.
  const std::vector<Case> cases = {
      {"status", GimbalUtil::getPacket4QueryStatus(), 0x01, 0x12, {}, true},
      {"abs", GimbalUtil::getPacket4SetAbsDeg(-135.0f, 89.99f, -180.0f), 0x02, 0x12, le16({-13500, 8999, -18000}), false},
      {"abs off", GimbalUtil::getPacket4SetAbsDeg(135.0f, 1000.0f, kNaN), 0x02, 0x12, le16({kNot, kNot, kNot}), false},
      {"rel", GimbalUtil::getPacket4SetRelDeg(1.0f, -2.0f, 3.0f), 0x03, 0x12, le16({100, -200, 300}), false},
      {"speed", GimbalUtil::getPacket4SetSpeed(179.0f, 178.99f, -1.0f), 0x04, 0x12, le16({kNot, 17899, -100}), false},
      {"speed time", GimbalUtil::getPacket4SetSpeedTime(1.0f, 2.0f, 3.0f, 100, 70000, -1), 0x05, 0x12,
       cat(le16({100, 200, 300}), le16({100, 70000 & 0xffff, 0xffff})), false},
      {"speed euler", GimbalUtil::getPacket4SetSpeedEulerDegree(1000.0f, 20.0f, 20.0f, 1000.0f, 45.0f, 179.0f), 0x06,
       0x12, le16({kNot, 2000, 2000, kNot, 4500, 17900}), false},
      {"stop", GimbalUtil::getPacket4Stop(), 0x07, 0x12, {1}, false},
      {"time euler", GimbalUtil::getPacket4SetTimeEuler(10.0f, 20.0f, 30.0f, 1, 2, 3, 4, 5, 6), 0x09, 0x12,
       cat(le16({1000, 2000, 3000}), le16({1, 2, 3, 4, 5, 6})), false},
      {"view h", GimbalUtil::getPacket4SetView(false), 0x20, 0x12, {0}, false},
      {"view v", GimbalUtil::getPacket4SetView(true), 0x20, 0x12, {1}, false},
      {"trim save", GimbalUtil::getPacket4SaveFTRollDeg(), 0x21, 0x12, {0x79}, false},
      {"trim exit", GimbalUtil::getPacket4ExitFTRollDeg(), 0x21, 0x12, {0x87}, false},
      {"lock", GimbalUtil::getPacket4Lock(), 0x22, 0x12, {1}, false},
      {"unlock", GimbalUtil::getPacket4Unlock(), 0x22, 0x12, {0}, false},
      {"reset", GimbalUtil::getPacket4Reset(), 0x23, 0x12, {1}, false},
      {"sensitivity", GimbalUtil::getPacket4SetSpdSensitivity(25, -3, 10), 0x24, 0x12, {20, 0, 10}, false},
      {"interp hi", GimbalUtil::getPacket4SetSpdStepInterPolation(3), 0x25, 0x12, {2}, false},
      {"interp lo", GimbalUtil::getPacket4SetSpdStepInterPolation(-5), 0x25, 0x12, {0}, false},
      {"calibrate", GimbalUtil::getPacket4Calibrate(0x1234), 0x26, 0x12, {0x34}, false},
      {"recovery", GimbalUtil::getPacket4Recovery(), 0x27, 0x12, {1}, false},
      {"yaw range hi", GimbalUtil::getPacket4SetYawRange(7), 0x28, 0x12, {5}, false},
      {"yaw range lo", GimbalUtil::getPacket4SetYawRange(-1), 0x28, 0x12, {0}, false},
      {"mode", GimbalUtil::getPacket4SetGimbalMode(258), 0x2A, 0x10, {2}, false},
      {"heat", GimbalUtil::getPacket4SetHeatMode(true), 0x2B, 0x10, {1}, false},
      {"version", GimbalUtil::getPacket4QueryVersion(), 0x40, 0x12, {}, true},
      {"log", GimbalUtil::getPacket4QueryLog(), 0x41, 0x12, {}, true},
  };
  for (const auto& c : cases) {
    const OrviProtoHeader& h = c.packet.first;
    EXPECT_EQ(h.magic, kOrviMagic) << c.what;
    // Mode and heat are the two rows with type 0x10; the others use 0x12.
    EXPECT_EQ(h.packetType, c.type) << c.what;
    EXPECT_EQ(h.source, 3) << c.what;
    EXPECT_EQ(h.destination, 2) << c.what;
    EXPECT_EQ(h.commandSet, 2) << c.what;
    EXPECT_EQ(h.commandId, c.id) << c.what;
    EXPECT_EQ(h.sequence, 0) << c.what;
    if (c.nullPayload) {
      EXPECT_EQ(c.packet.second, nullptr) << c.what;
    } else {
      // An assertion that ends the test, because the next lines dereference the pointer.
      ASSERT_NE(c.packet.second, nullptr) << c.what;
      // The buffer has no spare room, so its capacity can stand for the payload length as well.
      EXPECT_EQ(c.packet.second->getCapacity(), c.packet.second->size()) << c.what;
      EXPECT_EQ(bytesOf(c.packet.second), c.payload) << c.what;
    }
  }
}

TEST(GimbalBuilders, StatusQueryHeaderBytes) {
  auto p = GimbalUtil::getPacket4QueryStatus();
  uint8_t wire[16];
  encodeOrviHeader(p.first, wire);
  // The packet type 0x12 is at byte 4, source, destination and command set are at bytes 11 to 13,
  // and the 16-bit command id comes last, low byte first.
  const uint8_t want[16] = {0xAA, 0x00, 0x0C, 0x00, 0x12, 0, 0, 0, 0, 0, 0, 3, 2, 2, 1, 0};
  EXPECT_EQ(0, std::memcmp(wire, want, 16));
}

namespace {

// A wire status record with recognisable values.
std::vector<uint8_t> wireStatus() {
  // Seven 16-bit values make 14 bytes and the single bytes below add 12, which gives the 26-byte
  // record. The values differ in size and sign so that swapped fields show up.
  std::vector<uint8_t> w = le16({1234, -4500, 17999, 100, -200, 300, -13500});
  // 0xF6 is -10 when read as a signed byte, which checks the sign of the first roll bias.
  const uint8_t bytes[12] = {1, 1, 2, 3, 4, 0xF6, 5, 21, 22, 5, 0x80, 0x01};
  w.insert(w.end(), bytes, bytes + 12);
  return w;
}

}  // namespace

TEST(GimbalStatusRecord, NewRecordSerialisesAsZerosAndViewMark) {
  auto b = GimbalUtil::StatusSerializeAsString(GimbalStatus::fresh());
  // The serialised layout is seven floats in 28 bytes, twelve single bytes and six reserved ones,
  // 46 in all. Byte 30 is the view, the third of the single bytes, and a new record marks it with
  // 0xFF.
  std::vector<uint8_t> want(46, 0);
  want[30] = 0xFF;
  EXPECT_EQ(bytesOf(b), want);
}

TEST(GimbalStatusRecord, ParsesReplyAtOffsetOne) {
  // A reply has one byte in front of the record, hence 27 bytes and a parse from offset 1.
  std::vector<uint8_t> reply = cat({0}, wireStatus());
  ASSERT_EQ(reply.size(), 27u);
  GimbalStatus s = GimbalStatus::fresh();
  ASSERT_TRUE(GimbalUtil::StatusParseFromString(buf(reply), 1, 26, &s));
  EXPECT_FLOAT_EQ(s.roll_d, 12.34f);
  EXPECT_FLOAT_EQ(s.pitch_d, -45.0f);
  EXPECT_FLOAT_EQ(s.yaw_d, 179.99f);
  EXPECT_FLOAT_EQ(s.roll_v, 1.0f);
  EXPECT_FLOAT_EQ(s.pitch_v, -2.0f);
  EXPECT_FLOAT_EQ(s.yaw_v, 3.0f);
  EXPECT_FLOAT_EQ(s.roll_ref, -135.0f);
  EXPECT_EQ(s.lock, 1);
  EXPECT_EQ(s.baseStatus, 1);
  EXPECT_EQ(s.view, 1);  // wire 2 is stored as 1
  EXPECT_EQ(s.calibrate, 3);
  EXPECT_EQ(s.sysState, 4);
  EXPECT_EQ(s.rollBiasH, -10);
  EXPECT_EQ(s.rollBiasV, 5);
  EXPECT_EQ(s.status21, 21);
  EXPECT_EQ(s.status22, 22);
  EXPECT_EQ(s.yawRange, 5);
  EXPECT_EQ(s.errFlag1, 0x80);
  EXPECT_EQ(s.errFlag2, 0x01);
  EXPECT_TRUE(GimbalUtil::isInverted(s));
  EXPECT_TRUE(GimbalUtil::isAbnormal(s));
  float out[6];
  // The array receives the three angles first and then the three velocities, each as roll, pitch,
  // yaw.
  GimbalUtil::getDegreeAndVelocity(s, out);
  EXPECT_FLOAT_EQ(out[0], 12.34f);
  EXPECT_FLOAT_EQ(out[5], 3.0f);

  // The serialised record carries the floats unchanged and the reserved bytes as zero.
  auto ser = bytesOf(GimbalUtil::StatusSerializeAsString(s));
  ASSERT_EQ(ser.size(), 46u);
  float roll;
  // Copied bytewise, since the vector's bytes are not float objects and must not be read through a
  // float pointer.
  std::memcpy(&roll, ser.data(), 4);
  EXPECT_FLOAT_EQ(roll, 12.34f);
  EXPECT_EQ(ser[30], 1);
  EXPECT_EQ(std::vector<uint8_t>(ser.begin() + 40, ser.end()), std::vector<uint8_t>(6, 0));
}

TEST(GimbalStatusRecord, RefusesWrongSizesAndBadArguments) {
  const std::vector<uint8_t> reply = cat({0}, wireStatus());
  // A notice has the record at offset 0 and two more bytes after it, 28 in all; the parser accepts
  // this length as well as the 26 of a reply.
  const std::vector<uint8_t> notice = cat(wireStatus(), {9, 9});
  GimbalStatus before = GimbalStatus::fresh();
  // A value other than the default, so a refused parse that reset the record would be noticed.
  before.roll_d = 7.0f;
  struct Case {
    const char* what;
    std::shared_ptr<Buffer> b;
    int offset, length;
    bool ok;
  } cases[] = {
      {"notice at 0 of 28", buf(notice), 0, 28, true},
      {"reply read as notice", buf(reply), 0, 28, false},
      {"notice read as reply", buf(notice), 1, 26, false},
      {"null buffer", nullptr, 1, 26, false},
      {"negative offset", buf(reply), -1, 28, false},
      {"short length", buf(std::vector<uint8_t>(20, 0)), 0, 20, false},
      {"empty", buf({}), 0, 0, false},
      {"overflowing sum", buf(reply), 0x7fffffff, 0x7fffffff, false},
  };
  // Offset and length must lie within the buffer. The last row adds up to more than an int holds,
  // so a plain sum compared with the size could wrap to a negative number and pass.
  for (const auto& c : cases) {
    GimbalStatus s = before;
    EXPECT_EQ(GimbalUtil::StatusParseFromString(c.b, c.offset, c.length, &s), c.ok) << c.what;
    if (!c.ok) {
      // A refused parse leaves the caller's record as it was, byte for byte.
      EXPECT_EQ(0, std::memcmp(&s, &before, sizeof(s))) << c.what;
    }
  }
}

TEST(GimbalVersionRecord, ParseSerialiseAndText) {
  std::vector<uint8_t> reply(65);
  // Each byte holds its own index, so a field copied from the wrong place changes the result. Byte
  // 0 precedes the 64-byte record, which is why the main version reads 1.2.3.4.
  for (int i = 0; i < 65; ++i) reply[i] = uint8_t(i);
  GimbalVersion v{};
  ASSERT_TRUE(GimbalUtil::VersionParseFromString(buf(reply), 1, &v));
  EXPECT_EQ(bytesOf(GimbalUtil::VersionSerializeAsString(v)), std::vector<uint8_t>(reply.begin() + 1, reply.end()));
  EXPECT_EQ(GimbalUtil::to_Versionstring(v.mainVersion, 4), "1.2.3.4");

  GimbalVersion untouched{};
  // From offset 1 these 64 bytes leave 63, one short of a record; the same length at offset 0 fits
  // exactly.
  EXPECT_FALSE(GimbalUtil::VersionParseFromString(buf(std::vector<uint8_t>(64)), 1, &untouched));
  EXPECT_FALSE(GimbalUtil::VersionParseFromString(buf(reply), -1, &untouched));
  EXPECT_FALSE(GimbalUtil::VersionParseFromString(nullptr, 0, &untouched));
  EXPECT_TRUE(GimbalUtil::VersionParseFromString(buf(std::vector<uint8_t>(64, 7)), 0, &untouched));
  EXPECT_EQ(untouched.escYawSeqID[11], 7);

  const unsigned char seq[3] = {0x01, 0x0A, 0xFF};
  // Each byte is written in lower-case hex without a leading zero: 1, a, ff.
  EXPECT_EQ(GimbalUtil::to_SeqIDstring(seq, 3), "0x1aff");
  // With no bytes the sequence text keeps its prefix, while the version text is empty.
  EXPECT_EQ(GimbalUtil::to_SeqIDstring(seq, 0), "0x");
  EXPECT_EQ(GimbalUtil::to_Versionstring(seq, 0), "");
  const unsigned char ver[2] = {255, 0};
  // Bytes are printed as unsigned decimal numbers with a dot between them and none at the end.
  EXPECT_EQ(GimbalUtil::to_Versionstring(ver, 2), "255.0");
}
