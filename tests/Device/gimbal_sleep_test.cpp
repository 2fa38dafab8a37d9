// The gimbal's sleep and wake move: its states, the hub's tracking byte around it, the
// requests it sends and the speeds it refuses.

#include <cmath>
#include <limits>

#include "Device/AIStatus.h"
#include "GimbalFixture.h"

using namespace gimbaltest;

namespace {

class GimbalSleep : public GimbalFixture {
 public:
  // The process's hub, on the test's store, without timers or device clients.
  AIStatus* hub() {
    AIStatus::Options o;
    o.settings = store;
    o.gimbalStatus = [] { return GimbalStatus::fresh(); };
    o.cameraFlip = [] { return false; };
    o.cameraMaxRatio = [] { return 4.0f; };
    o.postMirrorCheck = [](bool) {};
    o.moveByViewOffset = [](float, float) {};
    o.startTimers = false;
    return AIStatus::Instance(o);
  }
  uint8_t trackingOff() { return hub()->getBlock().trackingOff; }
  // Sent gimbal requests only (the hub's pushes aside).
  std::vector<Sent> gimbalRequests() {
    std::vector<Sent> out;
    for (const Sent& s : take())
      if (s.header.commandSet == 2) out.push_back(s);
    return out;
  }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST_F(GimbalSleep, StateTable) {
  Gimbal& g = build();
  hub();
  setPose(0.0f, 0.0f);
  take();

  // Before the client is ready: the block changes and the time is computed, nothing is sent.
  EXPECT_FLOAT_EQ(g.move_to_sleep_or_wake(true, false, 10.0f, -30.0f, 1.0f), 3.0f);
  EXPECT_EQ(logs.count("Disable Tracking.", google::GLOG_WARNING), 1u);
  EXPECT_EQ(trackingOff(), 1) << "tracking paused before ready";
  EXPECT_EQ(sleeps, (std::vector<int64_t>{250}));
  EXPECT_TRUE(gimbalRequests().empty());
  EXPECT_FLOAT_EQ(g.move_to_sleep_or_wake(false, false, 10.0f, 0.0f, 1.0f), 0.0f);
  EXPECT_TRUE(logs.has("Restore Tracking: 0", google::GLOG_WARNING));
  EXPECT_EQ(trackingOff(), 0);
  EXPECT_TRUE(gimbalRequests().empty());
  EXPECT_FLOAT_EQ(g.move_to_sleep_or_wake(true, true, 10.0f, -30.0f, 1.0f), 3.0f);
  EXPECT_TRUE(gimbalRequests().empty());
  EXPECT_EQ(trackingOff(), 0);
  logs.clear();
  sleeps.clear();
  g.ready = true;

  // Sleep: tracking off, 250 ms pause, pitch alone toward the target for t x 1000 ms.
  EXPECT_FLOAT_EQ(g.move_to_sleep_or_wake(true, false, 10.0f, -30.0f, 1.5f), 4.5f);
  EXPECT_EQ(logs.count("Disable Tracking.", google::GLOG_WARNING), 1u);
  EXPECT_EQ(trackingOff(), 1);
  EXPECT_EQ(sleeps, (std::vector<int64_t>{250}));
  auto sent = gimbalRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.commandId, 0x05);
  EXPECT_EQ(sent[0].payload, (Bytes{0x00, 0x80, 0x18, 0xFC, 0x00, 0x80, 0x00, 0x00, 0x94, 0x11, 0x00, 0x00}));

  // A second sleep neither logs nor pauses again.
  EXPECT_FLOAT_EQ(g.move_to_sleep_or_wake(true, false, 10.0f, -30.0f, 1.5f), 4.5f);
  EXPECT_EQ(logs.count("Disable Tracking."), 1u);
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(gimbalRequests().size(), 1u);

  // Keep-tracking moves touch neither the block nor the state.
  hub()->config(7, 0, false);
  g.move_to_sleep_or_wake(false, true, 10.0f, 0.0f, 1.0f);
  EXPECT_EQ(trackingOff(), 0);
  EXPECT_FALSE(logs.has("Restore Tracking"));
  hub()->config(7, 1, false);
  gimbalRequests();

  // Wake restores the byte saved by the first sleep (0) and moves the pitch alone, absolutely.
  setPose(-30.0f, 0.0f);
  EXPECT_FLOAT_EQ(g.move_to_sleep_or_wake(false, false, 10.0f, 0.0f, 1.0f), 3.0f);
  EXPECT_TRUE(logs.has("Restore Tracking: 0", google::GLOG_WARNING));
  EXPECT_EQ(trackingOff(), 0);
  sent = gimbalRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.commandId, 0x06);
  ASSERT_EQ(sent[0].payload.size(), 12u);
  EXPECT_EQ(Bytes(sent[0].payload.begin(), sent[0].payload.begin() + 6), (Bytes{0x00, 0x80, 0xE8, 0x03, 0x00, 0x80}));
  EXPECT_EQ(Bytes(sent[0].payload.begin() + 8, sent[0].payload.begin() + 10), (Bytes{0x00, 0x00}));

  // A wake without a preceding sleep only moves; upward sleeps turn with a positive speed.
  logs.clear();
  EXPECT_FLOAT_EQ(g.move_to_sleep_or_wake(false, false, 5.0f, 10.0f, 1.0f), 8.0f);
  EXPECT_FALSE(logs.has("Restore Tracking"));
  EXPECT_EQ(gimbalRequests().size(), 1u);

  // Tracking that was off before the sleep stays off after the wake.
  hub()->config(7, 1, false);
  g.move_to_sleep_or_wake(true, false, 10.0f, 20.0f, 1.0f);
  sent = gimbalRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].payload.begin() + 2, sent[0].payload.begin() + 4), (Bytes{0xE8, 0x03}));
  g.move_to_sleep_or_wake(false, false, 10.0f, -30.0f, 1.0f);
  EXPECT_TRUE(logs.has("Restore Tracking: 1"));
  EXPECT_EQ(trackingOff(), 1);
}

TEST_F(GimbalSleep, RefusedArgumentsSendNothing) {
  Gimbal& g = build();
  hub();
  setPose(0.0f, 0.0f);
  g.ready = true;
  take();
  struct Row {
    float speed, target, ratio;
  };
  for (const Row& r : std::vector<Row>{{0.0f, -30.0f, 1.0f},
                                       {-10.0f, -30.0f, 1.0f},
                                       {kNaN, -30.0f, 1.0f},
                                       {kInf, -30.0f, 1.0f},
                                       {10.0f, kNaN, 1.0f},
                                       {10.0f, -kInf, 1.0f},
                                       {10.0f, -30.0f, -1.0f},
                                       {10.0f, -30.0f, kNaN},
                                       {10.0f, -30.0f, kInf}}) {
    for (bool sleepMove : {true, false}) {
      SCOPED_TRACE(std::to_string(r.speed) + " " + std::to_string(r.target) + " " + std::to_string(r.ratio));
      EXPECT_EQ(g.move_to_sleep_or_wake(sleepMove, false, r.speed, r.target, r.ratio), 0.0f);
      EXPECT_TRUE(gimbalRequests().empty());
      EXPECT_EQ(trackingOff(), 0);
    }
  }
  EXPECT_FALSE(logs.has("Disable Tracking."));
  EXPECT_TRUE(sleeps.empty());

  // A time beyond the 16-bit millisecond field is clamped to it.
  EXPECT_FLOAT_EQ(g.move_to_sleep_or_wake(true, true, 0.001f, -30.0f, 1.0f), 65.535f);
  auto sent = gimbalRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].payload.begin() + 8, sent[0].payload.begin() + 10), (Bytes{0xFF, 0xFF}));
}
