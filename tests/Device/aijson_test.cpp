// JSON views of the gimbal and camera records, the user-information payload and JSON, and
// the ready notice.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "Device/AIJson.h"
#include "UserInfo/TargetGroup.h"
#include "platform/link/Transceiver.h"
#include "tests/support/SendCapture.h"
#include "tests/UserInfo/TrackingFixture.h"

namespace {

using json = nlohmann::json;

// Every byte holds its own offset, so a key that reads the wrong byte shows a wrong number.
TEST(AIJson, StatusBlockGolden) {
  uint8_t bytes[kAIStatusSize];
  for (uint32_t i = 0; i < kAIStatusSize; ++i) bytes[i] = static_cast<uint8_t>(i);
  AIStatusStru b = statusFromBytes(bytes);
  // These three replace the offset pattern. The two floats get values whose printed form is known:
  // 0.1f is widened to double and prints as 0.10000000149011612.
  b.trksvc = 255;
  b.xoffset = 0.1f;
  b.yoffset = -2.5f;
  // Compared as text, so key order, indentation and number format are pinned along with the
  // values. "tracking" is 0 because byte 2 holds 2, which counts as tracking off.
  const std::string expected = R"({
  "autoZoom": 22,
  "capsa": 5,
  "capsf": 4,
  "capture": 3,
  "car": 28,
  "clipMaxNo": 20,
  "clipSec": 19,
  "defaultView": 21,
  "handpose": 7,
  "pan": 26,
  "pitch": 27,
  "ready": 18,
  "speedMode": 9,
  "targetType": 23,
  "tracking": 0,
  "trksvc": 255,
  "version": "3.0.1.49",
  "xoffset": 0.10000000149011612,
  "yoffset": -2.5
})";
  EXPECT_EQ(to_json(b), expected);
}

TEST(AIJson, StatusBlockTrackingIsTheInverseOfByte2) {
  const struct {
    uint8_t trackingOff;
    // The row with 255 shows that any non-zero byte means off, not just 1.
    int tracking;
  } rows[] = {{0, 1}, {1, 0}, {255, 0}};
  for (const auto& r : rows) {
    AIStatusStru b;
    b.trackingOff = r.trackingOff;
    const json j = json::parse(to_json(b));
    EXPECT_EQ(j["tracking"].get<int>(), r.tracking) << "byte 2 = " << int(r.trackingOff);
    EXPECT_EQ(j.size(), 19u);
  }
}

TEST(AIJson, FreshGimbalRecordGolden) {
  // A fresh record is not all zero: its view prints as "Vert", while view 0 prints as "Hor" in the
  // next test.
  const GimbalStatus s = GimbalStatus::fresh();
  const GimbalVersion v{};
  const std::string expected = R"({
  "baseStatus": 0,
  "calibrate": 0,
  "errFlag1": 0,
  "errFlag2": 0,
  "escPitchSeqID": "0x000000000000",
  "escPitchVersion": "0.0.0.0",
  "escRollSeqID": "0x000000000000",
  "escRollVersion": "0.0.0.0",
  "escYawSeqID": "0x000000000000",
  "escYawVersion": "0.0.0.0",
  "lock": 0,
  "mainSeqID": "0x000000000000",
  "mainVersion": "0.0.0.0",
  "pitch_d": 0.0,
  "pitch_v": 0.0,
  "rollBiasH": 0,
  "rollBiasV": 0,
  "roll_d": 0.0,
  "roll_ref": 0.0,
  "roll_v": 0.0,
  "sysState": 0,
  "view": "Vert",
  "yawRange": 0,
  "yaw_d": 0.0,
  "yaw_v": 0.0
})";
  EXPECT_EQ(to_json(s, v), expected);
}

TEST(AIJson, GimbalFields) {
  GimbalStatus s = GimbalStatus::fresh();
  s.view = 0;
  // As a signed byte 0xFE is -2. errFlag2 below is the opposite case: 200 must stay 200, where a
  // signed byte would give -56.
  s.rollBiasH = static_cast<int8_t>(0xFE);
  s.pitch_d = 0.1f;
  s.errFlag2 = 200;
  GimbalVersion v{};
  const uint8_t main[4] = {1, 2, 3, 4};
  std::memcpy(v.mainVersion, main, 4);
  v.escYawSeqID[0] = 0xAB;
  const json j = json::parse(to_json(s, v));
  EXPECT_EQ(j["view"], "Hor");
  EXPECT_EQ(j["rollBiasH"].get<int>(), -2);
  EXPECT_EQ(j["errFlag2"].get<unsigned>(), 200u);
  EXPECT_EQ(j["mainVersion"], "1.2.3.4");
  // The first ID byte comes first in the text, in lower-case hex and without reversal.
  EXPECT_EQ(j["escYawSeqID"], "0xab00000000000");
  // Searched in the raw text, because parsing would hide how the number was written.
  EXPECT_NE(to_json(s, v).find("\"pitch_d\": 0.10000000149011612"), std::string::npos);
  EXPECT_FALSE(j.contains("status21"));
  EXPECT_EQ(j.size(), 25u);
}

TEST(AIJson, CameraRecord) {
  CameraStatus s;
  // Zeroes the fields the test does not set, so that to_json reads defined values.
  std::memset(&s, 0, sizeof(s));
  s.mainWorkMode = 1;
  s.width = 3840;
  s.height = 2160;
  s.fps = 30;
  // ticks and iso both have all bits set but differ in sign: ticks must print as -1 and iso as
  // 4294967295.
  s.ticks = -1;
  s.iso = 0xFFFFFFFFu;
  s.mirror = 1;
  CameraZoomStatus z;
  z.ratio = 2.5f;
  const std::string text = to_json(s, z);
  const json j = json::parse(text);
  EXPECT_EQ(j["ticks"].get<int64_t>(), -1);
  EXPECT_EQ(j["iso"].get<uint64_t>(), 4294967295u);
  EXPECT_EQ(j["width"].get<unsigned>(), 3840u);
  EXPECT_EQ(j["ratio"].get<double>(), 2.5);
  // Not set above, so 4.0 is the default of CameraZoomStatus.
  EXPECT_EQ(j["ratioRange"].get<double>(), 4.0);
  EXPECT_EQ(j.size(), 15u);
  // Keys in ascending byte order.
  std::vector<std::string> keys;
  // A parsed json object sorts its keys itself, so this loop checks which keys exist; the searches
  // in text below check the order they were written in.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"delayTime", "flip", "fps", "height", "iso", "mainWorkMode",
                                            "mirror", "outDoor", "ratio", "ratioRange", "record", "rotation",
                                            "subWorkMode", "ticks", "width"}));
  EXPECT_LT(text.find("\"delayTime\""), text.find("\"width\""));
  EXPECT_NE(text.find("\n  \"iso\": 4294967295,\n"), std::string::npos);
}

// ---- user information ----

class UserInfoView : public ::testing::Test {
 protected:
  void SetUp() override {
    trktest::useShippedConfig();
    // A fixed target type keeps the tests independent of a hub. TearDown removes the source again
    // so that it does not reach later tests.
    targetprop_link::set_target_type_source([] { return uint8_t(1); });
  }
  void TearDown() override { targetprop_link::set_target_type_source(nullptr); }
};

std::vector<uint8_t> bytes(const std::shared_ptr<Buffer>& b) {
  return std::vector<uint8_t>(b->data(), b->data() + b->size());
}

std::vector<uint8_t> entry(uint8_t index, uint8_t alive, const BoundBox<float>& box) {
  // Each entry is 18 bytes: index, alive flag, then four 4-byte floats in the order xmin, ymin,
  // xmax, ymax.
  std::vector<uint8_t> e{index, alive};
  const float f[4] = {box.xmin, box.ymin, box.xmax, box.ymax};
  e.resize(18);
  std::memcpy(e.data() + 2, f, 16);
  return e;
}

TEST_F(UserInfoView, EmptyRegistry) {
  // Without targets the payload is still one byte long, the count 0.
  EXPECT_EQ(bytes(getUserInfo()), std::vector<uint8_t>{0});
  EXPECT_EQ(userinfo_tojson(), "[]");
}

TEST_F(UserInfoView, TwoTargets) {
  const BoundBox<float> a(0.1f, 0.2f, 0.3f, 0.4f), b(0.5f, 0.5f, 0.75f, 1.0f);
  singleton_TargetGroup()->store_roi(a, true, SelectType::Default, "");
  singleton_TargetGroup()->store_roi(b, false, SelectType::Default, "");
  // The second target is reported lost.
  TargetProperty p = singleton_TargetGroup()->fetch_property(0, false)[1];
  p.alive->updater = 3;
  p.alive->time = 1.0;
  p.alive->alive = false;
  // An ASSERT, since the expected bytes below hold only if the second target was really marked
  // lost.
  ASSERT_TRUE(singleton_TargetGroup()->update_Alive(p));

  std::vector<uint8_t> expected{2};
  for (auto& e : {entry(0, 1, a), entry(1, 0, b)}) expected.insert(expected.end(), e.begin(), e.end());
  const auto payload = getUserInfo();
  // One count byte and two 18-byte entries: 1 + 2 * 18 = 37.
  EXPECT_EQ(payload->size(), 37u);
  EXPECT_EQ(bytes(payload), expected);

  const json j = json::parse(userinfo_tojson());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["id"], 0);
  EXPECT_EQ(j[0]["alive"], true);
  EXPECT_EQ(j[1]["alive"], false);
  EXPECT_EQ(j[1]["ymax"].get<double>(), 1.0);
  // Compared with the widened float, as the double 0.1 differs from it; 1.0 above is exact in both
  // types.
  EXPECT_EQ(j[0]["xmin"].get<double>(), double(0.1f));
  const std::string text = userinfo_tojson();
  EXPECT_LT(text.find("\"alive\""), text.find("\"id\""));
  EXPECT_LT(text.find("\"xmax\""), text.find("\"xmin\""));
}

TEST_F(UserInfoView, TargetWithoutRecordsKeepsItsEntry) {
  std::map<int, TargetProperty> props;
  // The payload's index byte is expected to be 0, not this id of 7.
  props[0].id = 7;  // no body box, no alive record
  props[1] = getVirtualTarget();
  props[1].bodyRoi = nullptr;
  const auto payload = getUserInfo(props);
  // Missing records do not shorten the payload: both entries are there, with a zero box and alive
  // 0.
  std::vector<uint8_t> expected{2};
  for (auto& e : {entry(0, 0, BoundBox<float>()), entry(1, 0, BoundBox<float>())})
    expected.insert(expected.end(), e.begin(), e.end());
  EXPECT_EQ(bytes(payload), expected);
  const json j = json::parse(userinfo_tojson(props));
  EXPECT_EQ(j[0]["alive"], false);
  EXPECT_EQ(j[0]["xmax"].get<double>(), 0.0);
}

// ---- ready notice ----

TEST(ReadyNotice, BytesOfTheNotice) {
  // Declared outside the block so the packets outlive the capture, which ends before the checks.
  std::vector<trktest::Sent> sent;
  {
    trktest::SendCapture capture;
    trksvc_ready_notify();
    sent = capture.take();
  }
  // Stops the test here if nothing was sent, before sent[0] is read.
  ASSERT_EQ(sent.size(), 1u);
  const OrviProtoHeader& h = sent[0].header;
  EXPECT_EQ(h.packetType, 0x12);
  EXPECT_EQ(h.source, 3);
  EXPECT_EQ(h.destination, 1);
  EXPECT_EQ(h.commandSet, 3);
  EXPECT_EQ(h.commandId, 0x8A);
  EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x31, 0, 0, 0}));
}

}  // namespace
