// The camera codec: request bytes, status record, predicates, field of view, the pushed
// zoom ratio, the display record and the status text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Device/CameraStru.h"

namespace {

// Each check compares codec output with bytes or values written out by hand, so a changed width,
// order or rounding shows as a wrong byte. For the structs, index-based patterns are written
// straight into their memory, and slice() cuts the expected range from that same memory, which
// catches a moved or swapped field. bytes() turns both a null and an empty buffer into an empty
// vector, so a test that cares about the difference has to look at the pointer itself. The tests
// share no state and can run in any order.
std::vector<uint8_t> bytes(const std::shared_ptr<Buffer>& b) {
  if (!b) return {};
  return std::vector<uint8_t>(b->data(), b->data() + b->size());
}

// The encoder gets a bare pointer and no length, so the array must hold the full 16 header bytes.
std::vector<uint8_t> headerBytes(const OrviProtoHeader& h) {
  uint8_t out[16];
  encodeOrviHeader(h, out);
  return std::vector<uint8_t>(out, out + 16);
}

std::shared_ptr<Buffer> buffer(const std::vector<uint8_t>& v) { return orvi::makePayload(v); }

// nullPayload is separate from payload because an empty vector cannot tell "no buffer" from
// "buffer of size 0"; a request without arguments must carry no buffer at all.
struct BuilderCase {
  const char* name;
  OrviPacket packet;
  uint16_t id;
  uint8_t type;
  uint8_t destination;
  std::vector<uint8_t> payload;
  bool nullPayload;
};

TEST(CameraUtilBuilders, EveryRequestByteForByte) {
  SDKDisplayStatus empty;
  // Arguments wider than their wire field show the truncation: 0x10203 leaves as 03 02, 0x101 as
  // 01 and -1 as FF. Values go low byte first. SetHybridZoomRatio mixes widths: 30 takes two bytes
  // and 2500 (0x9C4) takes four, C4 09 00 00; -1 fills all four with FF.
  const std::vector<BuilderCase> cases = {
      {"SetZmspd", CameraUtil::getPacket4SetZmspd(0x10203), 0xC0, 0x10, 1, {0x03, 0x02}, false},
      {"SetCameraRotMode", CameraUtil::getPacket4SetCameraRotMode(0x101), 0xC1, 0x12, 1, {0x01}, false},
      {"SetCameraMirrorFlip", CameraUtil::getPacket4SetCameraMirrorFlip(true, false), 0xC2, 0x12, 1, {1, 0}, false},
      {"SetCameraMirrorFlip2", CameraUtil::getPacket4SetCameraMirrorFlip(false, true), 0xC2, 0x12, 1, {0, 1}, false},
      {"StartRecord", CameraUtil::getPacket4StartRecord(), 0xC3, 0x12, 1, {}, true},
      {"StopRecord", CameraUtil::getPacket4StopRecord(), 0xC4, 0x12, 1, {}, true},
      {"Snapshot", CameraUtil::getPacket4Snapshot(-1), 0xC5, 0x12, 1, {0xFF}, false},
      {"FetchZmStep", CameraUtil::getPacket4FetchZmStep(), 0xC6, 0x12, 1, {}, true},
      {"SetZmspdTime", CameraUtil::getPacket4SetZmspdTime(50, 0x1234), 0xC7, 0x10, 1, {50, 0, 0x34, 0x12}, false},
      {"SetZmAbsSteps", CameraUtil::getPacket4SetZmAbsSteps(-2, 300), 0xC9, 0x12, 1, {0xFE, 0xFF, 0x2C, 0x01}, false},
      {"StopZoom", CameraUtil::getPacket4StopZoom(), 0xCB, 0x12, 1, {}, true},
      {"IndicateHandpose", CameraUtil::getPacket4IndicateHandpose(2, 0x1FF), 0xCC, 0x12, 1, {2, 0xFF}, false},
      {"FetchCameraStatus", CameraUtil::getPacket4FetchCameraStatus(), 0xCE, 0x12, 1, {}, true},
      {"NotifyError", CameraUtil::getPacket4NotifyError(7), 0xCF, 0x10, 1, {7}, false},
      {"SetHybridZoomRatio", CameraUtil::getPacket4SetHybridZoomRatio(30, 2500), 0xD0, 0x12, 1,
       {30, 0, 0xC4, 0x09, 0, 0}, false},
      {"SetHybridZoomRatioNeg", CameraUtil::getPacket4SetHybridZoomRatio(0x10001, -1), 0xD0, 0x12, 1,
       {1, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"GetHybridZoomRatio", CameraUtil::getPacket4GetHybridZoomRatio(), 0xD1, 0x12, 1, {}, true},
      {"StopHybridZoom", CameraUtil::getPacket4StopHybridZoom(), 0xD2, 0x12, 1, {}, true},
      {"PushZoomRatio", CameraUtil::getPacket4PushZoomRatio(2.35f, 5), 0x7A, 0x10, 5, {24, 0}, false},
      {"PushZoomRatio104", CameraUtil::getPacket4PushZoomRatio(1.04f, 9), 0x7A, 0x10, 9, {10, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only byte 4 (packet type), byte 12 (destination) and bytes 14 and 15 (id, low byte first)
    // vary between the cases. The other bytes must stay the same for every request.
    const std::vector<uint8_t> expectHeader = {0xAA, 0x00, 0x0C, 0x00, c.type, 0, 0, 0, 0, 0, 0, 3,
                                               c.destination, 3, uint8_t(c.id), uint8_t(c.id >> 8)};
    EXPECT_EQ(headerBytes(c.packet.first), expectHeader);
    if (c.nullPayload) {
      EXPECT_EQ(c.packet.second, nullptr);
    } else {
      // ASSERT and not EXPECT, because the next two checks dereference the buffer.
      ASSERT_NE(c.packet.second, nullptr);
      EXPECT_EQ(bytes(c.packet.second), c.payload);
      // The buffer must be allocated to the exact payload length, with no spare room behind it.
      EXPECT_EQ(c.packet.second->getCapacity(), c.packet.second->size());
    }
  }
  // The display status goes to the named device with the 791-byte record.
  OrviPacket display = CameraUtil::getPacket4UpdateSDKStatus(empty, 5);
  EXPECT_EQ(display.first.commandId, 0xCD);
  EXPECT_EQ(display.first.packetType, 0x10);
  EXPECT_EQ(display.first.destination, 5);
  // The payload is compared with Serialize's own output, so this checks just the framing; the
  // record layout is pinned by the CameraUtilDisplay tests.
  EXPECT_EQ(bytes(display.second), bytes(Serialize(empty)));
}

TEST(CameraUtilBuilders, PushedRatioIsRoundedInSinglePrecision) {
  // 2.35f and 1.05f lie slightly below the decimal value, but their float products round to 23.5
  // and 10.5, and halves go up to 24 and 11.
  struct {
    float ratio;
    uint16_t tenths;
  } cases[] = {{2.35f, 24}, {1.04f, 10}, {1.0f, 10}, {1.05f, 11}, {3.999f, 40}, {4.0f, 40}, {0.0f, 0}};
  for (auto& c : cases) EXPECT_EQ(CameraUtil::pushedRatioTenths(c.ratio), c.tenths) << c.ratio;
  // The same product in double precision would be 23.4999..., that is 23.
  EXPECT_EQ(std::lround(double(2.35f) * 10.0), 23);
  // Values that are no ratio at all still give defined bytes.
  EXPECT_EQ(CameraUtil::pushedRatioTenths(NAN), 0);
  EXPECT_EQ(CameraUtil::pushedRatioTenths(INFINITY), 0);
  // A finite negative ratio is not clamped: -10 wraps to 65526 in the unsigned field.
  EXPECT_EQ(CameraUtil::pushedRatioTenths(-1.0f), uint16_t(-10));
}

CameraStatus sampleStatus() {
  std::vector<uint8_t> raw(32);
  // The values run 1, 8, 15 up to 218, all different and none zero, so a field that is cleared or
  // read from the wrong place is noticed.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7 + 1);
  CameraStatus s;
  std::memcpy(&s, raw.data(), 32);
  return s;
}

// The size must equal offset + 32 exactly. Longer buffers are refused like shorter ones, and a
// refusal must leave the output record untouched.
TEST(CameraUtilStatus, ParseNeedsExactlyOffsetPlus32Bytes) {
  std::vector<uint8_t> wire(33);
  // Byte i holds 200 - i, so fps, taken from bytes 5 and 6 (195 and 194), must read 195 + 194 *
  // 256 = 49859.
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = uint8_t(200 - i);
  CameraStatus out = sampleStatus();
  const CameraStatus before = out;

  // Offset 1 skips one leading byte, as in a 33-byte reply where the record follows a result byte.
  EXPECT_TRUE(CameraUtil::ParseFromString(buffer(wire), 1, &out));
  EXPECT_EQ(0, std::memcmp(&out, wire.data() + 1, 32));
  EXPECT_EQ(out.fps, uint16_t(wire[5] | wire[6] << 8));
  EXPECT_EQ(out.rotation, wire[15]);
  // Serialising is the exact reverse of parsing but does not put the leading byte back.
  EXPECT_EQ(bytes(CameraUtil::SerializeAsString(out)), std::vector<uint8_t>(wire.begin() + 1, wire.end()));

  // Two rows guard the arithmetic of the size check. With 31 bytes and offset -1 the sum -1 + 32
  // matches the size, so the sign needs its own test; 0x7fffffff + 32 overflows an int.
  struct {
    const char* name;
    std::shared_ptr<Buffer> buf;
    int offset;
  } refused[] = {
      {"null buffer", nullptr, 0},
      {"negative offset", buffer(std::vector<uint8_t>(31)), -1},
      {"short at offset 0", buffer(std::vector<uint8_t>(31)), 0},
      {"long at offset 0", buffer(std::vector<uint8_t>(33)), 0},
      {"short at offset 1", buffer(std::vector<uint8_t>(32)), 1},
      {"long at offset 1", buffer(std::vector<uint8_t>(34)), 1},
      {"offset past the end", buffer(std::vector<uint8_t>(33)), 40},
      {"huge offset", buffer(std::vector<uint8_t>(33)), 0x7fffffff},
  };
  for (auto& c : refused) {
    // Restored for each row, so one wrongly accepted buffer cannot spoil the comparison of the
    // next.
    out = before;
    EXPECT_FALSE(CameraUtil::ParseFromString(c.buf, c.offset, &out)) << c.name;
    EXPECT_EQ(0, std::memcmp(&out, &before, 32)) << c.name;
  }
}

TEST(CameraUtilStatus, Predicates) {
  // The sub mode has meaning only together with the main mode: sub 0 is normal video under mode 1
  // but a single snap under mode 0. Mode 1 with sub 4 is still video though no kind matches, and
  // under mode 2 every predicate is false.
  struct {
    uint8_t mode, sub;
    bool video, snap, normal, slow, loop, lapse, single, continous, burst;
  } cases[] = {
      {1, 0, true, false, true, false, false, false, false, false, false},
      {1, 1, true, false, false, true, false, false, false, false, false},
      {1, 2, true, false, false, false, true, false, false, false, false},
      {1, 3, true, false, false, false, false, true, false, false, false},
      {1, 4, true, false, false, false, false, false, false, false, false},
      {0, 0, false, true, false, false, false, false, true, false, false},
      {0, 1, false, true, false, false, false, false, false, true, false},
      {0, 2, false, true, false, false, false, false, false, false, true},
      {2, 0, false, false, false, false, false, false, false, false, false},
      {2, 3, false, false, false, false, false, false, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " sub " << int(c.sub));
    // The remaining fields hold non-zero filler, so a predicate that looked at anything but the
    // two modes would be likely to fail.
    CameraStatus s = sampleStatus();
    s.mainWorkMode = c.mode;
    s.subWorkMode = c.sub;
    EXPECT_EQ(CameraUtil::isVideo(s), c.video);
    EXPECT_EQ(CameraUtil::isSnap(s), c.snap);
    EXPECT_EQ(CameraUtil::isNormalVideo(s), c.normal);
    EXPECT_EQ(CameraUtil::isSlowMotionVideo(s), c.slow);
    EXPECT_EQ(CameraUtil::isLoopVideo(s), c.loop);
    EXPECT_EQ(CameraUtil::isTimeLapseVideo(s), c.lapse);
    EXPECT_EQ(CameraUtil::isSingleSnap(s), c.single);
    EXPECT_EQ(CameraUtil::isContinousSnap(s), c.continous);
    EXPECT_EQ(CameraUtil::isBurstSnap(s), c.burst);
  }
}

TEST(CameraUtilStatus, FieldOfView) {
  auto at1 = CameraUtil::getFovByRatio(1.0f);
  // At ratio 1 the polynomial variable (ratio - 1) is 0, leaving just the constant terms, so exact
  // equality can be asked for.
  EXPECT_EQ(at1.first, 78.572f);
  EXPECT_EQ(at1.second, 49.329f);
  auto at4 = CameraUtil::getFovByRatio(4.0f);
  // From 3.5 upwards the angle is a constant divided by the ratio: 90.65 / 4 = 22.6625 and 52.15 /
  // 4 = 13.0375.
  EXPECT_FLOAT_EQ(at4.first, 22.6625f);
  EXPECT_FLOAT_EQ(at4.second, 13.0375f);
  EXPECT_EQ(at4.first, 90.65f / 4.0f);
  // The polynomial ends just below 3.5; the vertical value steps down at 3.5.
  auto below = CameraUtil::getFovByRatio(std::nextafter(3.5f, 0.0f));
  EXPECT_NEAR(below.first, 25.9f, 0.05f);
  // At x = 2.5 the vertical polynomial gives about 15.47, while the quotient from 3.5 on starts at
  // 52.15 / 3.5 = 14.9.
  EXPECT_NEAR(below.second, 15.5f, 0.05f);
  auto at35 = CameraUtil::getFovByRatio(3.5f);
  EXPECT_FLOAT_EQ(at35.first, 25.9f);
  EXPECT_FLOAT_EQ(at35.second, 14.9f);
  // In between: single precision polynomial at x = 1.
  auto at2 = CameraUtil::getFovByRatio(2.0f);
  // The terms stand in the order cubic, square, linear, constant. The comparison is exact, so
  // summing in another order or in double may differ in the last bit.
  EXPECT_EQ(at2.first, 1.54182f - 1.81135f - 26.1744f + 78.572f);
  EXPECT_EQ(at2.second, 0.7709f + 0.72454f - 20.17344f + 49.329f);
  auto nan = CameraUtil::getFovByRatio(NAN);
  // NaN has to come through in both angles instead of turning into a plausible number.
  EXPECT_TRUE(std::isnan(nan.first) && std::isnan(nan.second));
}

TEST(CameraUtilStatus, PrintText) {
  CameraStatus s;
  std::memset(&s, 0, sizeof(s));
  s.streamStatus = 1;
  s.record = 250;
  s.mainWorkMode = 2;
  s.width = 3840;
  s.height = 2160;
  s.fps = 60;
  // The largest 16-bit value must print as 65535, not as -1.
  s.zoomStep = 65535;
  s.mirror = 1;
  s.flip = 0;
  s.rotation = 3;
  const std::string expected = "\n" + std::string(72, '#') +
                               "\nCamera Status:\n"
                               "[Stream Status]: 1\n"
                               "[Record Status]: 250\n"
                               "[OptMode      ]: ClapsedVideo\n"
                               "[Resolution   ]: 3840x2160\n"
                               "[FPS          ]: 60\n"
                               "[ZoomStep     ]: 65535\n"
                               "[Mirror       ]: 1\n"
                               "[Flip         ]: 0\n"
                               "[RotMode      ]: 3\n\n";
  EXPECT_EQ(CameraUtil::print(s), expected);
  const char* names[] = {"Video", "Snap", "ClapsedVideo", "Panorama", "Unknown Mode", "Unknown Mode"};
  const uint8_t modes[] = {0, 1, 2, 3, 4, 255};
  // names and modes are parallel arrays and the bound 6 is written out, so a new mode needs an
  // entry in both and a larger bound.
  for (size_t i = 0; i < 6; ++i) {
    s.mainWorkMode = modes[i];
    // The label in front and the newline behind make the match whole, so "Video" cannot be found
    // inside "ClapsedVideo".
    EXPECT_NE(CameraUtil::print(s).find(std::string("[OptMode      ]: ") + names[i] + "\n"), std::string::npos);
  }
}

// Consecutive values are written over the raw object, wrapping at 256, so every serialised byte
// can be traced to its offset in the struct.
SDKBBox box(uint8_t seed) {
  SDKBBox b;
  uint8_t* p = reinterpret_cast<uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(b); ++i) p[i] = uint8_t(seed + i);
  return b;
}

SDKTarget target(uint8_t seed) {
  SDKTarget t;
  uint8_t* p = reinterpret_cast<uint8_t*>(&t);
  for (size_t i = 0; i < sizeof(t); ++i) p[i] = uint8_t(seed * 3 + i);
  return t;
}

// The digits in the member names are offsets in the record, and the values rise with them.
// Multi-byte members are written high byte first in the source so that they leave in rising order:
// 0x53525150 becomes 50 51 52 53 at offset 23. The head ends at 27 + 4 = 31.
SDKDisplayStatus headFields() {
  SDKDisplayStatus s;
  s.lead = 0x11;
  for (int i = 0; i < 8; ++i) s.word64[i] = uint8_t(0x20 + i);
  s.byte9 = 0x31;
  s.byte10 = 0x32;
  s.half11 = 0x3433;
  s.byte13 = 0x35;
  for (int i = 0; i < 9; ++i) s.captureScore.bytes[i] = uint8_t(0x40 + i);
  s.word23 = 0x53525150;
  s.word27 = 0x63626160;
  return s;
}

// The range is half open, from included and to excluded, and is not checked against the vector, so
// callers establish the size first.
bool allZero(const std::vector<uint8_t>& v, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (v[i] != 0) return false;
  return true;
}

std::vector<uint8_t> slice(const void* p, size_t from, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b + from, b + from + n);
}

TEST(CameraUtilDisplay, EmptyRecordCarriesOnlyTheHead) {
  SDKDisplayStatus s = headFields();
  auto buf = Serialize(s);
  ASSERT_EQ(buf->size(), 791u);
  auto v = bytes(buf);
  const std::vector<uint8_t> head = {0x11, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x31, 0x32,
                                     0x33, 0x34, 0x35, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                     0x48, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x62, 0x63};
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + 31), head);
  // The zero range includes the count bytes 31 to 34, since no target or box was added.
  EXPECT_TRUE(allZero(v, 31, 791));
  EXPECT_TRUE(allZero(bytes(Serialize(SDKDisplayStatus())), 0, 791));
}

TEST(CameraUtilDisplay, BoxesAndTargetsFillTheirSlots) {
  SDKDisplayStatus s = headFields();
  // Twelve and eleven boxes overfill the nine boxesA and ten boxesB slots on purpose; the surplus
  // must be dropped without shifting later blocks.
  for (int i = 0; i < 12; ++i) s.boxesA.push_back(box(uint8_t(10 * i)));
  for (int i = 0; i < 11; ++i) s.boxesB.push_back(box(uint8_t(100 + 5 * i)));
  s.boxesC.push_back(box(200));
  s.targets.push_back(target(1));
  s.targets.push_back(target(2));
  auto v = bytes(Serialize(s));
  ASSERT_EQ(v.size(), 791u);
  // Byte 31 reads 1 although two targets were added, whereas bytes 32 and 33 keep the full list
  // sizes 12 and 11, which are more than the slots written.
  EXPECT_EQ(v[31], 1);
  EXPECT_EQ(v[32], 12);
  EXPECT_EQ(v[33], 11);
  EXPECT_EQ(v[34], 1);
  // The first target only, then zero up to 36 bytes.
  EXPECT_EQ(slice(v.data(), 35, 19), slice(&s.targets[0], 0, 19));
  EXPECT_TRUE(allZero(v, 54, 71));
  // Nine boxesA slots of the short form, then six zero bytes.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(slice(v.data(), 71 + 16 * i, 16), slice(&s.boxesA[i], 0, 16)) << i;
  // The boxesA slots end at 71 + 9 * 16 = 215, and the padding takes the next block to 221.
  EXPECT_TRUE(allZero(v, 215, 221));
  // boxesB: bytes 20-28 of the first ten, then their short forms.
  for (size_t i = 0; i < 10; ++i) {
    // The two boxesB parts form separate blocks and are not interleaved: box 1 has its nine bytes
    // at 230 and its short form at 327.
    EXPECT_EQ(slice(v.data(), 221 + 9 * i, 9), slice(&s.boxesB[i], 20, 9)) << i;
    EXPECT_EQ(slice(v.data(), 311 + 16 * i, 16), slice(&s.boxesB[i], 0, 16)) << i;
  }
  // One boxesC entry; the other nine slots and the tail are zero.
  EXPECT_EQ(slice(v.data(), 471, 16), slice(&s.boxesC[0], 0, 16));
  EXPECT_TRUE(allZero(v, 487, 791));
}

TEST(CameraUtilDisplay, PartsSerialiseWhole) {
  SDKBBox b = box(9);
  // The flag selects the 20-byte form over the 16-byte one. Neither includes bytes 20 to 28, which
  // the display record writes in a block of their own.
  EXPECT_EQ(bytes(Serialize(b, true)), slice(&b, 0, 20));
  EXPECT_EQ(bytes(Serialize(b, false)), slice(&b, 0, 16));
  SDKTarget t = target(4);
  EXPECT_EQ(bytes(Serialize(t)), slice(&t, 0, 19));
  CaptureScoreArgs a;
  for (int i = 0; i < 9; ++i) a.bytes[i] = uint8_t(i + 1);
  EXPECT_EQ(bytes(Serialize(a)), slice(&a, 0, 9));
}

}  // namespace
