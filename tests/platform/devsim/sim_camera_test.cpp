// The simulated camera: its answers and its zoom motion (on the bus: the camera end-to-end test).

#include <gtest/gtest.h>
#include <cstring>

#include "platform/devsim/SimCamera.h"

using devsim::makePacket;
using devsim::Packet;
using devsim::SimCameraModel;

namespace {

std::vector<uint8_t> zoomPayload(int speed, int32_t ratio1000) {
  const uint32_t r = uint32_t(ratio1000);
  return {uint8_t(speed), uint8_t(speed >> 8), uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
}

int32_t ratioIn(const Packet& reply) {
  int32_t v;
  std::memcpy(&v, reply.payload.data() + 1, 4);
  return v;
}

Packet ask(SimCameraModel& cam, uint8_t type, uint16_t id, std::vector<uint8_t> payload = {}, bool* replied = nullptr) {
  Packet reply;
  bool r = cam.handle(makePacket(type, 3, 1, 3, id, std::move(payload), 11), &reply);
  if (replied) *replied = r;
  return reply;
}

TEST(SimCameraModel, AnswersStatusRatioAndStep) {
  SimCameraModel cam;
  Packet st = ask(cam, 0x12, 0xCE);
  EXPECT_EQ(st.header.packetType, 0x13);
  EXPECT_EQ(st.header.source, 1);
  EXPECT_EQ(st.header.destination, 3);
  EXPECT_EQ(st.header.sequence, 11);
  EXPECT_EQ(st.header.commandId, 0xCE);
  ASSERT_EQ(st.payload.size(), 33u);
  EXPECT_EQ(st.payload[0], 0);
  EXPECT_EQ(st.payload[1], 1);   // streaming
  EXPECT_EQ(st.payload[2], 1);   // video
  EXPECT_EQ(st.payload[5], 30);  // fps
  EXPECT_EQ(st.payload[7] | st.payload[8] << 8, 1920);
  EXPECT_EQ(st.payload[9] | st.payload[10] << 8, 1080);

  Packet r = ask(cam, 0x12, 0xD1);
  ASSERT_EQ(r.payload.size(), 5u);
  EXPECT_EQ(ratioIn(r), 1000);
  Packet step = ask(cam, 0x12, 0xC6);
  EXPECT_EQ(step.payload, std::vector<uint8_t>({0, 0, 0, 0, 0}));

  // Unknown ids are refused; notices are not answered.
  EXPECT_EQ(ask(cam, 0x12, 0xB9).payload, std::vector<uint8_t>({254}));
  bool replied = true;
  ask(cam, 0x10, 0x7A, {10, 0}, &replied);
  EXPECT_FALSE(replied);
  EXPECT_EQ(cam.count(0x7A), 1);
  EXPECT_EQ(cam.count(0xCE), 1);
}

TEST(SimCameraModel, ZoomMovesAtTheSpeedsRateClampsAndStops) {
  SimCameraModel cam;  // speed 100: 3.0 per second
  EXPECT_EQ(ask(cam, 0x12, 0xD0, zoomPayload(100, 2500)).payload, std::vector<uint8_t>({0}));
  EXPECT_EQ(cam.target(), 2.5f);
  cam.advance(100);
  EXPECT_FLOAT_EQ(cam.ratio(), 1.3f);
  cam.advance(500);
  EXPECT_EQ(cam.ratio(), 2.5f) << "stops on the target";
  EXPECT_FALSE(cam.zooming());
  EXPECT_EQ(ratioIn(ask(cam, 0x12, 0xD1)), 2500);
  EXPECT_EQ(cam.zoomStep(), 128);

  // Half the speed, half the rate; beyond the maximum: the maximum.
  ask(cam, 0x12, 0xD0, zoomPayload(50, 9000));
  EXPECT_EQ(cam.target(), 4.0f);
  cam.advance(200);
  EXPECT_FLOAT_EQ(cam.ratio(), 2.8f);
  // Stop: it stays there.
  ask(cam, 0x12, 0xD2);
  cam.advance(1000);
  EXPECT_FLOAT_EQ(cam.ratio(), 2.8f);
  // Down, below 1.0: to 1.0.
  ask(cam, 0x12, 0xD0, zoomPayload(100, 500));
  cam.advance(10000);
  EXPECT_EQ(cam.ratio(), 1.0f);
  // A bad length changes nothing.
  EXPECT_EQ(ask(cam, 0x12, 0xD0, {1, 2, 3}).payload, std::vector<uint8_t>({255}));
  EXPECT_EQ(cam.target(), 1.0f);

  // The same steps always give the same ratios.
  SimCameraModel a, b;
  a.zoomTo(37, 3.3f);
  b.zoomTo(37, 3.3f);
  for (int i = 0; i < 50; ++i) {
    a.advance(20);
    b.advance(20);
    ASSERT_EQ(a.ratio(), b.ratio());
  }
}

TEST(SimCameraModel, MirrorFlipAndRotationShowInTheStatus) {
  SimCameraModel cam;
  EXPECT_EQ(ask(cam, 0x12, 0xC2, {1, 0}).payload, std::vector<uint8_t>({0}));
  auto st = ask(cam, 0x12, 0xCE).payload;
  EXPECT_EQ(st[13], 1);
  EXPECT_EQ(st[14], 0);
  ask(cam, 0x12, 0xC2, {0, 1});
  ask(cam, 0x12, 0xC1, {1});
  st = ask(cam, 0x12, 0xCE).payload;
  EXPECT_EQ(st[13], 0);
  EXPECT_EQ(st[14], 1);
  EXPECT_EQ(st[15], 1);
  EXPECT_EQ(ask(cam, 0x12, 0xC2, {1}).payload, std::vector<uint8_t>({255}));
  EXPECT_FALSE(cam.mirror());
  EXPECT_TRUE(cam.flip());
}

// A camera set to ignore the first n mirror requests answers them 0 and stores nothing; -1
// ignores every one. The ticks of each status record count the records sent.
TEST(SimCameraModel, IgnoredMirrorRequestsAndStatusTicks) {
  struct Row {
    int ignored;
    std::vector<bool> shown;  // the mirror after each of three requests for mirror 1
  };
  for (const Row& r : {Row{0, {true, true, true}}, Row{1, {false, true, true}}, Row{-1, {false, false, false}}}) {
    SCOPED_TRACE(r.ignored);
    SimCameraModel::Config config;
    config.ignoredMirrorRequests = r.ignored;
    SimCameraModel cam(config);
    for (size_t i = 0; i < r.shown.size(); ++i) {
      EXPECT_EQ(ask(cam, 0x12, 0xC2, {1, 1}).payload, std::vector<uint8_t>({0}));
      const auto st = ask(cam, 0x12, 0xCE).payload;
      EXPECT_EQ(st[13] != 0, r.shown[i]) << i;
      EXPECT_EQ(st[14] != 0, r.shown[i]) << i;
      uint32_t ticks;
      std::memcpy(&ticks, st.data() + 18, 4);
      EXPECT_EQ(ticks, i + 1);
    }
    EXPECT_EQ(cam.count(0xC2), 3);
    EXPECT_EQ(cam.statusSent(), 3u);
  }
}

}  // namespace
