// The simulated camera: its answers and its zoom motion (on the bus: the camera end-to-end test).

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/devsim/SimCamera.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"

using devsim::makePacket;
using devsim::Packet;
using devsim::SimCameraModel;

namespace {

// Builds a zoom request: the speed in two bytes, then the ratio in thousandths in four, both low
// byte first. Speed 100 to 2.5x, (100, 2500), gives 100, 0, 0xC4, 0x09, 0, 0. The unsigned copy
// keeps the shifts well defined for a negative ratio.
std::vector<uint8_t> zoomPayload(int speed, int32_t ratio1000) {
  const uint32_t r = uint32_t(ratio1000);
  return {uint8_t(speed), uint8_t(speed >> 8), uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
}

// Reads the ratio in thousandths that follows the result byte. The value starts at an odd offset,
// hence memcpy and not a pointer cast. The payload must hold at least five bytes, since nothing is
// checked here.
int32_t ratioIn(const Packet& reply) {
  int32_t v;
  std::memcpy(&v, reply.payload.data() + 1, 4);
  return v;
}

// Hands one packet from device 3 to the camera, device 1, by a direct call, so these tests need no
// bus or thread. The sequence is fixed at 11. When the model does not answer, the returned packet
// stays as constructed, and only the replied flag tells the two cases apart.
Packet ask(SimCameraModel& cam, uint8_t type, uint16_t id, std::vector<uint8_t> payload = {}, bool* replied = nullptr) {
  Packet reply;
  bool r = cam.handle(makePacket(type, 3, 1, 3, id, std::move(payload), 11), &reply);
  if (replied) *replied = r;
  return reply;
}

TEST(SimCameraModel, AnswersStatusRatioAndStep) {
  SimCameraModel cam;
  Packet st = ask(cam, 0x12, 0xCE);
  // The answer turns the request around: type 0x12 becomes 0x13, source and destination swap, and
  // sequence and command stay so that the asker can match them.
  EXPECT_EQ(st.header.packetType, 0x13);
  EXPECT_EQ(st.header.source, 1);
  EXPECT_EQ(st.header.destination, 3);
  EXPECT_EQ(st.header.sequence, 11);
  EXPECT_EQ(st.header.commandId, 0xCE);
  // One result byte and then the 32-byte status record, so byte n of the record is payload byte n
  // + 1.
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
  // Starts as true so that the false checked below must have been written by the call.
  bool replied = true;
  ask(cam, 0x10, 0x7A, {10, 0}, &replied);
  EXPECT_FALSE(replied);
  // A notice gets no answer but is still counted.
  EXPECT_EQ(cam.count(0x7A), 1);
  EXPECT_EQ(cam.count(0xCE), 1);
}

TEST(SimCameraModel, ZoomMovesAtTheSpeedsRateClampsAndStops) {
  SimCameraModel cam;  // speed 100: 1.0 per second, 1x to 4x in 3 s
  EXPECT_EQ(ask(cam, 0x12, 0xD0, zoomPayload(100, 2500)).payload, std::vector<uint8_t>({0}));
  EXPECT_EQ(cam.target(), 2.5f);
  // 300 ms at 1.0 per second adds 0.3 to the starting 1.0.
  cam.advance(300);
  EXPECT_FLOAT_EQ(cam.ratio(), 1.3f);
  // Another 1.5 would lead to 2.8, past the target; the motion ends on exactly 2.5, which is why
  // the next check allows no rounding.
  cam.advance(1500);
  EXPECT_EQ(cam.ratio(), 2.5f) << "stops on the target";
  EXPECT_FALSE(cam.zooming());
  EXPECT_EQ(ratioIn(ask(cam, 0x12, 0xD1)), 2500);
  // 2.5x lies halfway between 1x and 4x; the step was 0 at 1x.
  EXPECT_EQ(cam.zoomStep(), 128);

  // Half the speed, half the rate; beyond the maximum: the maximum.
  ask(cam, 0x12, 0xD0, zoomPayload(50, 9000));
  EXPECT_EQ(cam.target(), 4.0f);
  // From 2.5, 0.6 s at 0.5 per second adds 0.3, well short of the clamped target.
  cam.advance(600);
  EXPECT_FLOAT_EQ(cam.ratio(), 2.8f);
  // Stop: it stays there.
  ask(cam, 0x12, 0xD2);
  cam.advance(1000);
  EXPECT_FLOAT_EQ(cam.ratio(), 2.8f);
  // Down, below 1.0: to 1.0.
  ask(cam, 0x12, 0xD0, zoomPayload(100, 500));
  // Ten seconds is far more than the 1.8 left to travel, so this also shows that the ratio does
  // not run below the minimum.
  cam.advance(10000);
  EXPECT_EQ(cam.ratio(), 1.0f);
  // A bad length changes nothing.
  EXPECT_EQ(ask(cam, 0x12, 0xD0, {1, 2, 3}).payload, std::vector<uint8_t>({255}));
  EXPECT_EQ(cam.target(), 1.0f);

  // The same steps always give the same ratios.
  SimCameraModel a, b;
  // At speed 37 the ratio gains about 0.37 over the 50 steps of 20 ms, so both cameras are still
  // moving at each comparison. Time comes only from advance, so exact equality can be demanded.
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
  // Both values are reversed from the first request, so mixed-up mirror and flip bytes would show.
  ask(cam, 0x12, 0xC2, {0, 1});
  ask(cam, 0x12, 0xC1, {1});
  st = ask(cam, 0x12, 0xCE).payload;
  EXPECT_EQ(st[13], 0);
  EXPECT_EQ(st[14], 1);
  EXPECT_EQ(st[15], 1);
  // A request with one byte instead of two is answered 255 and leaves the stored mirror and flip
  // as they were.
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
  // With one ignored request, the first leaves the status at 0 and the second takes effect; the
  // answer is 0 in both cases, so only the status reveals the difference.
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
      // The counter sits at byte 17 of the record, after the result byte. It already includes the
      // record that carries it, so the first status shows 1.
      std::memcpy(&ticks, st.data() + 18, 4);
      EXPECT_EQ(ticks, i + 1);
    }
    // Ignored requests are counted like the others.
    EXPECT_EQ(cam.count(0xC2), 3);
    EXPECT_EQ(cam.statusSent(), 3u);
  }
}

TEST(SimCameraModel, KeepsEveryPacketWithItsPayloadInOrder) {
  SimCameraModel cam;
  ask(cam, 0x12, 0xD0, zoomPayload(7, 2500));
  ask(cam, 0x10, 0x7A, {10, 0});
  ask(cam, 0x12, 0xB9, {1, 2, 3});  // refused, still kept
  ask(cam, 0x12, 0xD2);
  // Requests, notices and refused packets share one list, in order of arrival.
  std::vector<Packet> got = cam.takeReceived();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].header.commandId, 0xD0);
  EXPECT_EQ(got[0].payload, zoomPayload(7, 2500));
  EXPECT_EQ(got[1].header.packetType, 0x10);
  EXPECT_EQ(got[1].payload, std::vector<uint8_t>({10, 0}));
  EXPECT_EQ(got[2].payload, std::vector<uint8_t>({1, 2, 3}));
  EXPECT_EQ(got[3].header.commandId, 0xD2);
  EXPECT_TRUE(got[3].payload.empty());
  // Taken: only what arrives afterwards is seen; received() copies without forgetting.
  ask(cam, 0x12, 0xCE);
  // Asked twice on purpose: the second call finds the packet still there, and the take that
  // follows empties the list.
  ASSERT_EQ(cam.received().size(), 1u);
  EXPECT_EQ(cam.received().size(), 1u);
  EXPECT_EQ(cam.takeReceived()[0].header.commandId, 0xCE);
  // The oldest go first once the store is full.
  for (size_t i = 0; i < SimCameraModel::kKeptPackets + 2; ++i)
    ask(cam, 0x10, 0x7A, {uint8_t(i & 0xFF), uint8_t((i >> 8) & 0xFF)});
  // The list was empty before the loop, which sent two packets more than fit, each numbered low
  // byte first. Numbers 0 and 1 were dropped, so number 2 is now the oldest.
  got = cam.received();
  ASSERT_EQ(got.size(), SimCameraModel::kKeptPackets);
  EXPECT_EQ(got.front().payload, std::vector<uint8_t>({2, 0}));
}

TEST(SimCameraModel, WorkModeSwitchShowsInTheStatus) {
  SimCameraModel cam;
  EXPECT_EQ(cam.workMode(), 1);
  cam.setWorkMode(0);
  EXPECT_EQ(ask(cam, 0x12, 0xCE).payload[2], 0);
  // The same field is byte 1 in the bare record and byte 2 in an answer, which has the result byte
  // in front.
  EXPECT_EQ(cam.statusRecord()[1], 0);
  cam.setWorkMode(1);
  EXPECT_EQ(ask(cam, 0x12, 0xCE).payload[2], 1);
}

// On the bus: the switch is announced with the status update 0xB1 (no reply wanted), and the
// requests the service sends are kept as they left it.
TEST(SimCameraBus, AnnouncesAWorkModeSwitchAndKeepsWhatArrives) {
  const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("simcamera-%%%%%%%%");
  boost::filesystem::create_directories(dir);
  const std::string path = (dir / "bus.sock").string();
  // The path has to be set before start, and the camera below connects to the same one.
  Transceiver::Instance()->setSocketPath(path);
  ASSERT_TRUE(Transceiver::Instance()->start());

  std::mutex mtx;
  std::vector<Packet> updates;
  // The callback holds mtx and updates by reference, so it must be removed before this test
  // returns. A packet without a payload may come with a null buffer, which is stored as an empty
  // vector.
  HandlerCenter::Instance()->setCB(3, 0xB1,
                                   [&](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
                                     std::lock_guard<std::mutex> lk(mtx);
                                     updates.push_back(Packet{h, p ? std::vector<uint8_t>(p->data(), p->data() + p->size())
                                                                   : std::vector<uint8_t>()});
                                   },
                                   false);
  {
    // The inner block ends the camera's life before the handler is removed and the bus is stopped.
    devsim::SimCamera cam(SimCameraModel::Config(), 10);
    ASSERT_TRUE(cam.start(path));
    // Without this wait, the packets sent to device 1 further down could come before the bus knows
    // where to route them.
    ASSERT_TRUE(cam.waitDeclared());
    ASSERT_TRUE(cam.switchWorkMode(0));
    EXPECT_EQ(cam.workMode(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mtx);
        // Leaves on the first update or after five seconds; the size check below then reports a
        // timeout. The lock is released before the sleep so that the callback can add its packet.
        if (!updates.empty() || std::chrono::steady_clock::now() > deadline) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard<std::mutex> lk(mtx);
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].header.packetType, 0x10);
      EXPECT_EQ(updates[0].header.source, 1);
      // An announcement is the bare record without a result byte, so the work mode is at index 1.
      ASSERT_EQ(updates[0].payload.size(), 32u);
      EXPECT_EQ(updates[0].payload[1], 0);
    }

    OrviProtoHeader zoom = devsim::makeHeader(0x10, 3, 1, 3, 0xD0);
    Transceiver::Instance()->sendOrviPacket(zoom, devsim::toBuffer(zoomPayload(9, 1500)), 500, 3);
    OrviProtoHeader stop = devsim::makeHeader(0x10, 3, 1, 3, 0xD2);
    // A stop carries no payload, hence the null buffer.
    Transceiver::Instance()->sendOrviPacket(stop, nullptr, 500, 3);
    std::vector<Packet> got;
    for (int i = 0; i < 300 && got.size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Each take empties the camera's list, and the two packets may arrive in different rounds,
      // so they are gathered here for up to about three seconds.
      for (auto& p : cam.takeReceived()) got.push_back(std::move(p));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header.commandId, 0xD0);
    EXPECT_EQ(got[0].payload, zoomPayload(9, 1500));
    EXPECT_EQ(got[1].header.commandId, 0xD2);
  }
  HandlerCenter::Instance()->removeCB(3, 0xB1);
  Transceiver::Instance()->stop();
  HandlerCenter::Instance()->drain();
  boost::system::error_code ec;
  // The error code overload keeps a failed removal from throwing.
  boost::filesystem::remove_all(dir, ec);
}

}  // namespace
