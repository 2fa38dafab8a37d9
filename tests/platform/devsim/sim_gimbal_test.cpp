// The simulated gimbal: its model, driven by hand, and the model on the device bus.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/devsim/SimGimbal.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "tests/support/Bytes.h"

using devsim::makePacket;
using devsim::Packet;
using devsim::SimGimbalModel;

namespace {

using trktest::Bytes;
using trktest::le16;
constexpr int kNot = -32768;

int16_t at16(const Bytes& b, size_t i) { return int16_t(uint16_t(b[i] | (b[i + 1] << 8))); }

// Sends a request that wants a reply; returns the reply's payload (empty when none came).
Bytes ask(SimGimbalModel& m, uint16_t id, const Bytes& payload = {}, uint8_t type = 0x12) {
  Packet reply;
  Packet req = makePacket(type, 3, 2, 2, id, payload, 77);
  if (!m.handle(req, &reply)) return {};
  EXPECT_EQ(reply.header.packetType, type | 1);
  EXPECT_EQ(reply.header.source, 2);
  EXPECT_EQ(reply.header.destination, 3);
  EXPECT_EQ(reply.header.sequence, 77);
  EXPECT_EQ(reply.header.commandId, id);
  return reply.payload;
}

}  // namespace

TEST(SimGimbalModel, StatusAndVersionRecords) {
  SimGimbalModel m;
  Bytes s = ask(m, 0x01);
  ASSERT_EQ(s.size(), 27u);
  EXPECT_EQ(s, Bytes(27, 0));
  Bytes v = ask(m, 0x40);
  ASSERT_EQ(v.size(), 65u);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ((Bytes(v.begin() + 1, v.begin() + 5)), (Bytes{1, 2, 3, 4}));
  Packet n = m.statusNotice();
  EXPECT_EQ(n.header.packetType, 0x10);
  EXPECT_EQ(n.header.source, 2);
  EXPECT_EQ(n.header.destination, 3);
  EXPECT_EQ(n.header.commandId, 0x01);
  EXPECT_EQ(n.payload.size(), 28u);
  // Wrong lengths, unknown ids, responses and other sets.
  EXPECT_EQ(ask(m, 0x01, {1}), Bytes{255});
  EXPECT_EQ(ask(m, 0x04, {1, 2}), Bytes{255});
  EXPECT_EQ(ask(m, 0x55), Bytes{254});
  Packet reply;
  EXPECT_FALSE(m.handle(makePacket(0x13, 3, 2, 2, 0x01), &reply));
  EXPECT_FALSE(m.handle(makePacket(0x12, 3, 2, 3, 0x01), &reply));
  EXPECT_FALSE(m.handle(makePacket(0x10, 3, 2, 2, 0x07, {1}), &reply));  // acted on, not answered
  EXPECT_EQ(m.count(0x01), 2);
}

TEST(SimGimbalModel, MovesToAnglesAtTheRequestedSpeed) {
  SimGimbalModel m;
  // 0x06: pitch to 10 at 20 deg/s, yaw to -30 at 40 deg/s, roll left alone.
  EXPECT_EQ(ask(m, 0x06, le16({kNot, 2000, 4000, kNot, 1000, -3000})), Bytes{0});
  m.advance(250);
  EXPECT_FLOAT_EQ(m.angle(1), 5.0f);
  EXPECT_FLOAT_EQ(m.angle(2), -10.0f);
  EXPECT_FLOAT_EQ(m.speed(1), 20.0f);
  EXPECT_FLOAT_EQ(m.speed(2), -40.0f);
  Bytes s = ask(m, 0x01);
  EXPECT_EQ(at16(s, 1 + 2), 500);
  EXPECT_EQ(at16(s, 1 + 8), 2000);
  EXPECT_EQ(at16(s, 1 + 10), -4000);
  m.advance(1000);
  EXPECT_FLOAT_EQ(m.angle(1), 10.0f);
  EXPECT_FLOAT_EQ(m.angle(2), -30.0f);
  EXPECT_FALSE(m.moving());
  EXPECT_FLOAT_EQ(m.angle(0), 0.0f);

  // 0x09: yaw to 30 in 1500 ms; pitch not given keeps 10.
  ask(m, 0x09, le16({kNot, kNot, 3000, 0, 0, 1500, 100, 100, 100}));
  m.advance(750);
  EXPECT_FLOAT_EQ(m.angle(2), 0.0f);
  m.advance(750);
  EXPECT_FLOAT_EQ(m.angle(2), 30.0f);
  EXPECT_FLOAT_EQ(m.angle(1), 10.0f);

  // 0x02 at the default speed (60), 0x03 relative.
  ask(m, 0x02, le16({kNot, -2000, kNot}));
  m.advance(250);
  EXPECT_FLOAT_EQ(m.angle(1), -5.0f);
  m.advance(1000);
  ask(m, 0x03, le16({1000, kNot, -1000}));
  m.advance(1000);
  EXPECT_FLOAT_EQ(m.angle(0), 10.0f);
  EXPECT_FLOAT_EQ(m.angle(1), -20.0f);
  EXPECT_FLOAT_EQ(m.angle(2), 20.0f);
}

// A lagging axis makes its share of each move in the time; a stuck one accepts the move and
// stays, whatever the request (angles with speeds, timed turns, angles with time 0).
TEST(SimGimbalModel, LaggingAndStuckAxes) {
  SimGimbalModel::Config c;
  c.follow[1] = 0.5f;  // pitch lags
  c.follow[2] = 0.0f;  // yaw sticks
  SimGimbalModel m(c);
  EXPECT_EQ(ask(m, 0x06, le16({kNot, 2000, 4000, kNot, 1000, -3000})), Bytes{0});
  m.advance(500);
  EXPECT_FLOAT_EQ(m.angle(1), 5.0f);
  EXPECT_FLOAT_EQ(m.speed(1), 10.0f);
  EXPECT_FLOAT_EQ(m.angle(2), 0.0f);
  EXPECT_FLOAT_EQ(m.speed(2), 0.0f);
  m.advance(500);
  EXPECT_FLOAT_EQ(m.angle(1), 10.0f) << "arrives late";
  EXPECT_FLOAT_EQ(m.angle(2), 0.0f);
  ask(m, 0x05, le16({kNot, 1000, 1000, 0, 1000, 1000}));
  ask(m, 0x09, le16({kNot, kNot, 3000, 0, 0, 0, 0, 0, 0}));
  m.advance(1000);
  EXPECT_FLOAT_EQ(m.angle(1), 15.0f);
  EXPECT_FLOAT_EQ(m.angle(2), 0.0f);
  // Set while running: the yaw follows again, out-of-range shares are clamped.
  m.setFollow(2, 7.0f);
  m.setFollow(1, -1.0f);
  ask(m, 0x06, le16({kNot, 2000, 4000, kNot, -1000, 2000}));
  m.advance(500);
  EXPECT_FLOAT_EQ(m.angle(1), 15.0f);
  EXPECT_FLOAT_EQ(m.angle(2), 20.0f);
}

TEST(SimGimbalModel, SpeedsTimesLimitsAndStop) {
  SimGimbalModel m;
  ask(m, 0x05, le16({kNot, 1000, -2000, 0, 500, 250}));  // pitch 10 deg/s for 0.5 s, yaw -20 for 0.25 s
  m.advance(1000);
  EXPECT_FLOAT_EQ(m.angle(1), 5.0f);
  EXPECT_FLOAT_EQ(m.angle(2), -5.0f);
  EXPECT_FALSE(m.moving());

  ask(m, 0x04, le16({kNot, 10000, kNot}));  // pitch 100 deg/s, no end: stops at the limit
  m.advance(2000);
  EXPECT_FLOAT_EQ(m.angle(1), 90.0f);
  EXPECT_FALSE(m.moving());

  ask(m, 0x04, le16({kNot, kNot, 5000}));
  m.advance(100);
  EXPECT_FLOAT_EQ(m.angle(2), 0.0f);
  ask(m, 0x04, le16({kNot, 1000, kNot}));  // yaw keeps turning: not given
  m.advance(100);
  EXPECT_FLOAT_EQ(m.angle(2), 5.0f);
  EXPECT_FLOAT_EQ(m.angle(1), 90.0f);  // already at the limit
  ask(m, 0x07, {1});
  m.advance(1000);
  EXPECT_FLOAT_EQ(m.angle(2), 5.0f);
  EXPECT_FALSE(m.moving());

  // Targets beyond the range stop at the range.
  ask(m, 0x09, le16({13499, kNot, -18000, 0, 0, 0, 0, 0, 0}));
  EXPECT_FLOAT_EQ(m.angle(0), 134.99f);
  EXPECT_FLOAT_EQ(m.angle(2), -180.0f);
  ask(m, 0x23, {1});
  m.advance(10000);
  EXPECT_FLOAT_EQ(m.angle(0), 0.0f);
  EXPECT_FLOAT_EQ(m.angle(1), 0.0f);
  EXPECT_FLOAT_EQ(m.angle(2), 0.0f);
}

// With inertia the yaw's speed follows a speed command (0x04, 100 deg/s from rest) through
// the lag, the acceleration limit and the speed limit; the angle integrates it per
// millisecond, and the status reports the axis's own speed.
TEST(SimGimbalModel, InertiaShapesTheSpeed) {
  struct Row {
    const char* what;
    float lagMs, accel, maxSpeed;
    int16_t asked;  // hundredths of deg/s
    int ms;
    float speed, angle;  // expected after ms
  };
  const float e1 = float(1.0 - std::exp(-1.0));
  const Row rows[] = {
      {"none: at once", 0, 0, 0, 10000, 40, 100.0f, 4.0f},
      // v(t) = 100 (1 - e^(-t/40)); x(t) = 100 (t - 40 (1 - e^(-t/40))) / 1000.
      {"lag 40 ms: 63 % after one time constant", 40, 0, 0, 10000, 40, 100.0f * e1, 4.0f - 4.0f * e1},
      {"lag 40 ms: 99 % after five", 40, 0, 0, 10000, 200, 99.33f, 16.0f},
      // v = 0.4 t: 40 after 100 ms, x = 0.4 (1 + ... + 100) / 1000.
      {"400 deg/s^2: 40 deg/s after 100 ms", 0, 400, 0, 10000, 100, 40.0f, 2.02f},
      {"400 deg/s^2: full speed after 250 ms", 0, 400, 0, 10000, 400, 100.0f, 27.55f},
      {"150 deg/s limit", 0, 0, 150, 17000, 100, 150.0f, 15.0f},
      {"small gimbal: the acceleration limits the start", 40, 400, 150, 10000, 100, 40.0f, 2.02f},
      {"small gimbal: the lag the end", 40, 400, 150, 10000, 1000, 100.0f, 87.23f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SimGimbalModel::Config c;
    c.speedLagMs = r.lagMs;
    c.maxAccel = r.accel;
    c.maxSpeed = r.maxSpeed;
    SimGimbalModel m(c);
    ask(m, 0x04, le16({kNot, kNot, r.asked}));
    m.advance(r.ms);
    EXPECT_NEAR(m.speed(2), r.speed, 0.05f);
    EXPECT_NEAR(m.angle(2), r.angle, 0.3f);
    EXPECT_NEAR(at16(ask(m, 0x01), 1 + 10), r.speed * 100.0f, 5.0f) << "the status reports the axis's speed";
  }
  const SimGimbalModel::Config small = SimGimbalModel::Config::smallThreeAxis();
  EXPECT_EQ(small.speedLagMs, 40.0f);
  EXPECT_EQ(small.maxAccel, 400.0f);
  EXPECT_EQ(small.maxSpeed, 150.0f);
}

// With inertia an axis runs down after a stop, a reversal takes its time, and a move to an
// angle brakes and ends on its target without passing it.
TEST(SimGimbalModel, InertiaRunsDownReversesAndArrives) {
  SimGimbalModel m(SimGimbalModel::Config::smallThreeAxis());
  ask(m, 0x04, le16({kNot, kNot, 10000}));
  m.advance(1000);
  ASSERT_NEAR(m.speed(2), 100.0f, 0.1f);
  const float at = m.angle(2);
  ask(m, 0x07, {1});
  m.advance(100);
  EXPECT_NEAR(m.speed(2), 60.0f, 0.1f) << "400 deg/s^2 down";
  EXPECT_TRUE(m.moving());
  m.advance(1000);
  EXPECT_EQ(m.speed(2), 0.0f);
  EXPECT_FALSE(m.moving());
  EXPECT_GT(m.angle(2), at + 12.5f) << "it ran on while it slowed";

  m.setAngle(2, 0.0f);  // room for the turn round within the yaw's range
  ask(m, 0x04, le16({kNot, kNot, 10000}));
  m.advance(1000);
  ask(m, 0x04, le16({kNot, kNot, -10000}));
  m.advance(250);
  EXPECT_NEAR(m.speed(2), 0.0f, 0.5f) << "half way through a 200 deg/s turn round";
  m.advance(750);
  EXPECT_NEAR(m.speed(2), -100.0f, 0.5f);

  // Pitch to 30 at 60 deg/s (0x06): it never passes 30 and rests there.
  ask(m, 0x06, le16({kNot, 6000, kNot, kNot, 3000, kNot}));
  float last = m.angle(1);
  for (int t = 0; t < 2000; t += 10) {
    m.advance(10);
    ASSERT_GE(m.angle(1), last);
    ASSERT_LE(m.angle(1), 30.0f);
    last = m.angle(1);
  }
  EXPECT_EQ(m.angle(1), 30.0f);
  EXPECT_EQ(m.speed(1), 0.0f);

  // A timed turn ends, then the axis runs down; by hand an axis is placed at rest.
  ask(m, 0x05, le16({kNot, 5000, kNot, 0, 300, 0}));
  m.advance(300);
  EXPECT_GT(m.speed(1), 40.0f);
  m.advance(1000);
  EXPECT_EQ(m.speed(1), 0.0f);
  m.setAngle(2, 10.0f);
  EXPECT_EQ(m.speed(2), 0.0f);
  m.advance(100);
  EXPECT_EQ(m.angle(2), 10.0f);
}

TEST(SimGimbalModel, SettingsShowInTheStatus) {
  SimGimbalModel::Config c;
  c.baseStatus = 1;
  SimGimbalModel m(c);
  ask(m, 0x20, {2});
  ask(m, 0x22, {1});
  ask(m, 0x28, {9});
  ask(m, 0x21, {uint8_t(int8_t(-12))});
  ask(m, 0x21, {0x79});  // save: not a trim value
  Bytes s = ask(m, 0x01);
  EXPECT_EQ(s[1 + 14], 1);   // lock
  EXPECT_EQ(s[1 + 15], 1);   // upside down
  EXPECT_EQ(s[1 + 16], 1);   // vertical
  EXPECT_EQ(int8_t(s[1 + 19]), -12);
  EXPECT_EQ(s[1 + 23], 5);   // yaw range clamped
}

TEST(SimGimbalModel, SameCommandsGiveTheSameStatus) {
  auto run = [] {
    SimGimbalModel m;
    ask(m, 0x06, le16({kNot, 1234, 4321, kNot, 4444, -12345}));
    for (int i = 0; i < 37; ++i) m.advance(20);
    ask(m, 0x05, le16({700, kNot, 100, 333, 0, 1000}));
    for (int i = 0; i < 50; ++i) m.advance(20);
    return ask(m, 0x01);
  };
  EXPECT_EQ(run(), run());
}

TEST(SimGimbalModel, KeepsEveryPacketWithItsPayloadInOrder) {
  SimGimbalModel m;
  ask(m, 0x05, le16({700, kNot, 100, 333, 0, 1000}));
  ask(m, 0x07, {1});
  Packet reply;
  m.handle(makePacket(0x13, 3, 2, 2, 0x01), &reply);  // a response: ignored, still kept
  m.handle(makePacket(0x12, 3, 2, 3, 0x68), &reply);  // another set: ignored, still kept
  std::vector<Packet> got = m.takeReceived();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].header.commandId, 0x05);
  EXPECT_EQ(got[0].payload, le16({700, kNot, 100, 333, 0, 1000}));
  EXPECT_EQ(got[1].payload, Bytes({1}));
  EXPECT_EQ(got[2].header.packetType, 0x13);
  EXPECT_EQ(got[3].header.commandSet, 3);
  EXPECT_TRUE(m.takeReceived().empty());
  EXPECT_EQ(m.count(0x01), 0);  // counting stays as it was: set-2 requests only
}

TEST(SimGimbalBus, AnswersTheServiceAndPushesNotices) {
  const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("simgimbal-%%%%%%%%");
  boost::filesystem::create_directories(dir);
  const std::string path = (dir / "bus.sock").string();
  Transceiver::Instance()->setSocketPath(path);
  ASSERT_TRUE(Transceiver::Instance()->start());

  std::mutex mtx;
  std::vector<Packet> got;
  HandlerCenter::Instance()->setCB(2, 0x01,
                                   [&](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
                                     std::lock_guard<std::mutex> lk(mtx);
                                     got.push_back(Packet{h, p ? Bytes(p->data(), p->data() + p->size()) : Bytes()});
                                   },
                                   false);
  {
    devsim::SimGimbal sim(SimGimbalModel::Config(), 10, 5);
    ASSERT_TRUE(sim.start(path));
    sim.setAngle(2, 30.0f);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool replied = false, notified = false;
    while (!(replied && notified) && std::chrono::steady_clock::now() < deadline) {
      OrviProtoHeader h = makePacket(0x12, 3, 2, 2, 0x01).header;
      Transceiver::Instance()->sendOrviPacket(h, nullptr, 500, 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lk(mtx);
      for (const auto& p : got) {
        if (p.header.packetType == 0x13 && p.payload.size() == 27 && at16(p.payload, 5) == 3000) replied = true;
        if (p.header.packetType == 0x10 && p.payload.size() == 28 && at16(p.payload, 4) == 3000) notified = true;
      }
    }
    EXPECT_TRUE(replied);
    EXPECT_TRUE(notified);
    EXPECT_GE(sim.count(0x01), 1);
    const std::vector<Packet> kept = sim.received();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front().header.commandId, 0x01);
    EXPECT_EQ(kept.front().header.source, 3);
  }
  HandlerCenter::Instance()->removeCB(2, 0x01);
  Transceiver::Instance()->stop();
  HandlerCenter::Instance()->drain();
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
}
