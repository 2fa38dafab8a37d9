// The hub's notices: the event and car notices byte for byte, the gimbal mode, the car
// query reply, and the timers' pushes to device 5 over the device bus.

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "Device/AIStatus.h"
#include "Device/GimbalUtil.h"
#include "UserInfo/TargetGroup.h"
#include "platform/devsim/BusPeer.h"
#include "tests/Device/HubFixture.h"
#include "tests/UserInfo/TrackingFixture.h"
#include "tests/support/Wait.h"

using hubtest::Bytes;
using hubtest::HubFixture;
using hubtest::Sent;

namespace {

Bytes headerBytes(const OrviProtoHeader& h) {
  Bytes b(kOrviHeaderSize);
  encodeOrviHeader(h, b.data());
  return b;
}

void expectNotice(const Sent& s, uint8_t destination, uint8_t set, uint16_t id) {
  EXPECT_EQ(uint32_t(s.header.magic), 0x000C00AAu);
  EXPECT_EQ(s.header.packetType, 0x10);
  EXPECT_EQ(uint16_t(s.header.sequence), 0);
  EXPECT_EQ(s.header.source, 3);
  EXPECT_EQ(s.header.destination, destination);
  EXPECT_EQ(s.header.commandSet, set);
  EXPECT_EQ(uint16_t(s.header.commandId), id);
}

}  // namespace

TEST_F(HubFixture, EventNoticeGoldens) {
  AIStatus& h = build();
  take();
  h.targetmisswarning(250, 5);
  h.targetmisswarning(42, 5);
  h.targetmisswarning(-2, 1);
  h.notifySleepRequest(7, 5);
  h.notifySleepRequest(-1, 4);
  h.ack4TestofHandpose(5);
  const auto all = take();
  ASSERT_EQ(all.size(), 6u);
  const struct {
    uint8_t destination;
    uint16_t id;
    bool hasPayload;
    Bytes payload;
  } want[] = {
      {5, 0x80, true, {100}},
      {5, 0x80, true, {42}},
      {1, 0x80, true, {0xFE}},  // no lower bound: the low byte
      {5, 0x84, true, {0x07, 0x00, 0x00, 0x00}},
      {4, 0x84, true, {0xFF, 0xFF, 0xFF, 0xFF}},
      {5, 0x54, false, {}},
  };
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    expectNotice(all[i], want[i].destination, 3, want[i].id);
    EXPECT_EQ(all[i].hasPayload, want[i].hasPayload);
    EXPECT_EQ(all[i].payload, want[i].payload);
  }
  EXPECT_TRUE(logs.has("Ack to APP : Handpose Detected.", google::GLOG_WARNING));
}

TEST_F(HubFixture, CarQueryHeader) {
  AIStatus& h = build();
  take();
  h.queryCar();
  const auto all = take();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].hasPayload);
  Bytes hdr = headerBytes(all[0].header);
  hdr[5] = 0;  // the link's byte
  EXPECT_EQ(hdr, (Bytes{0xAA, 0x00, 0x0C, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x07, 0x01, 0x00}));
}

// The five values of the car control status: scaled in single precision, truncated toward
// zero, and saturated to the 16-bit field (never an undefined conversion).
TEST_F(HubFixture, CarControlStatus) {
  AIStatus& h = build();
  take();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float a, b, c, d, e;
    int n;
    bool p, q;
    int destination;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {0.5f, 3.7f, 1.25f, -2.0f, 0.0f, 258, true, false, 4,
       {0xF4, 0x01, 0x03, 0x00, 0x0C, 0x00, 0xEC, 0xFF, 0x00, 0x00, 0x02, 0x01, 0x00}},
      // In range, near the edges: truncated toward zero, unchanged (32.767 x 1000 is 32766.998).
      {32.767f, -32768.0f, 3276.7f, -3276.8f, -0.09f, -1, false, true, 5,
       {0xFE, 0x7F, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x00, 0x01}},
      // Out of range: saturated; not a number: 0.
      {40.0f, 1e10f, inf, -inf, nan, 0, true, true, 4,
       {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x01}},
      {-1e30f, -40000.0f, nan, 5000.0f, -5000.0f, 7, false, false, 4,
       {0x00, 0x80, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x07, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    h.pushCarCtrlStatus(c.a, c.b, c.c, c.d, c.e, c.n, c.p, c.q, c.destination);
    const auto all = take();
    ASSERT_EQ(all.size(), 1u);
    expectNotice(all[0], uint8_t(c.destination), 7, 0x7F);
    EXPECT_EQ(all[0].payload, c.payload);
  }
}

TEST_F(HubFixture, GimbalModeTable) {
  AIStatus& h = build();
  const struct {
    int agingTest;  // -1: no entry, else the flag
    uint8_t car;
    uint8_t mode;
  } rows[] = {{-1, 0, 0}, {-1, 1, 1}, {0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.agingTest) + "/" + std::to_string(r.car));
    {
      std::lock_guard<std::recursive_mutex> lk(h.testMutex);
      h.testFlags.erase(1);
      if (r.agingTest >= 0) h.testFlags[1] = r.agingTest == 1;
    }
    h.updateBlock([&](AIStatusStru& b) { b.car = r.car; });
    take();
    h.notifyGimbalMode();
    const auto all = take();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].header.destination, 2);
    EXPECT_EQ(all[0].header.commandSet, 2);
    EXPECT_EQ(all[0].header.commandId, 0x2A);
    EXPECT_EQ(all[0].payload, Bytes{r.mode});
  }
}

// The car's answers to the query: only logged, never answered, nothing changes.
TEST_F(HubFixture, CarQueryReplies) {
  AIStatus& h = build();
  const Bytes block = hubtest::blockBytes(h.getBlock());
  struct Case {
    uint8_t type;
    Bytes payload;
    const char* error;  // the error line, or null for none
  };
  const std::vector<Case> cases = {
      {0x13, {0x00}, nullptr},
      {0x13, {0x00, 0x01, 0x02}, nullptr},
      {0x13, {0x05}, ", Msg = ErrorCode: 5"},
      {0x11, {0xFF}, ", Msg = ErrorCode: 255"},
      {0x13, {}, ", Msg = Return Data Null"},
      {0x12, {0x00}, "Query Car must be Ack"},
      {0x10, {}, "Query Car must be Ack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    take();
    logs.clear();
    deliver(c.type, 0x01, c.payload, 7, 3);
    EXPECT_TRUE(take().empty());
    if (c.error) {
      EXPECT_TRUE(logs.has(c.error, google::GLOG_ERROR)) << c.error;
      EXPECT_EQ(logs.count("", google::GLOG_ERROR), 1u);
    } else {
      EXPECT_EQ(logs.count("", google::GLOG_ERROR), 0u);
      EXPECT_EQ(logs.count("", google::GLOG_WARNING), 0u);
    }
    EXPECT_EQ(hubtest::blockBytes(h.getBlock()), block);
  }
  // The description line names the devices, the set and the command.
  logs.clear();
  deliver(0x13, 0x01, {0x05}, 7, 3);
  EXPECT_EQ(logs.count(" -> ", google::GLOG_ERROR), 1u);
  EXPECT_EQ(logs.count("SEQ = 3, COMMAND = ", google::GLOG_ERROR), 1u);
}

// Over the bus: device 5 gets the user information every second (with the registered
// targets), and the status and gimbal status every two seconds; the gimbal gets its mode.
TEST_F(HubFixture, TimerPushesOverTheDeviceBus) {
  trktest::useShippedConfig();
  const BoundBox<float> box(0.1f, 0.2f, 0.3f, 0.4f);
  singleton_TargetGroup()->store_roi(box, true, SelectType::Default, "");

  Transceiver::Instance()->setSendHook(nullptr);
  const std::string bus = root + "/bus.sock";
  Transceiver::Instance()->setSocketPath(bus);
  ASSERT_TRUE(Transceiver::Instance()->start());
  devsim::BusPeer app, gimbal;
  ASSERT_TRUE(app.connect(bus, {5}));
  ASSERT_TRUE(gimbal.connect(bus, {2}));
  // The link knows both devices before the hub's first push.
  ASSERT_TRUE(app.waitDeclared());
  ASSERT_TRUE(gimbal.waitDeclared());

  AIStatus::Options o = options();
  o.startTimers = true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point built = Clock::now();
  build(o);
  const Clock::time_point ready = Clock::now();

  std::vector<Clock::time_point> userInfo;
  Bytes info;
  int statusPushes = 0, gimbalStatus = 0;
  devsim::Packet p;
  const Clock::time_point deadline = ready + std::chrono::milliseconds(20000);
  while ((userInfo.size() < 4 || gimbalStatus < 1) && Clock::now() < deadline) {
    if (!app.next(p, 200)) continue;
    if (p.header.commandSet != 3 || p.header.packetType != 0x10) continue;
    if (p.header.commandId == 0x59) {
      userInfo.push_back(Clock::now());
      info = p.payload;
    }
    if (p.header.commandId == 0x6A) ++statusPushes;
    if (p.header.commandId == 0x2F) {
      ++gimbalStatus;
      EXPECT_EQ(p.payload.size(), sizeof(GimbalStatus));
    }
  }
  ASSERT_GE(userInfo.size(), 4u);
  // The timer starts during the construction (between `built` and `ready`) and keeps a fixed
  // rate: push k leaves k seconds after its start. Times are taken on arrival, so each push
  // comes no earlier than that, and later only by the delivery (slow on a loaded machine).
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (size_t i = 0; i < userInfo.size(); ++i) {
    const int64_t k = int64_t(i) + 1;
    EXPECT_GE(ms(userInfo[i] - built), 1000 * k) << k;
    EXPECT_LE(ms(userInfo[i] - ready), 1000 * k + 1500) << k;
  }
  ASSERT_EQ(info.size(), 19u);
  EXPECT_EQ(info[0], 1);
  EXPECT_EQ(info[1], 0);
  EXPECT_EQ(info[2], 1);
  float xmin;
  std::memcpy(&xmin, info.data() + 3, 4);
  EXPECT_EQ(xmin, 0.1f);
  EXPECT_GE(statusPushes, 2);  // construction, then the timer
  EXPECT_GE(gimbalStatus, 1);

  // The gimbal mode follows the status push.
  bool mode = false;
  while (!mode && gimbal.next(p, 500)) mode = p.header.commandSet == 2 && p.header.commandId == 0x2A;
  EXPECT_TRUE(mode);

  hub.reset();
  app.close();
  gimbal.close();
  Transceiver::Instance()->stop();
}
