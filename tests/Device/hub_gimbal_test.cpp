// The hub's gimbal commands and the gimbal aging test, driven as packets through the handler
// centre. The hub drives a real gimbal client whose requests go to a simulated gimbal (which
// can lag or stick); the simulated gimbal's status reaches the client through its status
// handler. The aging test runs on the work pool on a fast clock: every wait of the hub moves
// the clock and the simulated gimbal on by the waited time at once.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Device/AIStatusGimbalCmds.h"
#include "Device/Gimbal.h"
#include "platform/config/ParamStore.h"
#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimGimbal.h"
#include "platform/link/HandlerCenter.h"
#include "platform/runtime/WorkThreadPool.h"
#include "tests/Device/HubFixture.h"
#include "tests/support/Wait.h"

using hubtest::Bytes;
using hubtest::HubFixture;
using trktest::cat;
using trktest::f32;
using trktest::i32;
using trktest::readF32;
using trktest::Sent;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
constexpr int PITCH = devsim::SimGimbalModel::PITCH;
constexpr int YAW = devsim::SimGimbalModel::YAW;

// The shipped aging test parameters (config/common/param_horizontal.json).
const char* const kShippedParams =
    R"({"Gimbal_AGT_Pitch_Spd": 30.0, "Gimbal_AGT_Pan_Spd": 60.0,
        "Gimbal_AGT_Check_Interval_Factor": 1.2, "Gimbal_AGT_Check_Error": 2.0})";

// A request of set 2 as the gimbal client sends it: id and payload.
struct GimbalRequest {
  uint16_t id;
  Bytes payload;
  bool operator==(const GimbalRequest& o) const { return id == o.id && payload == o.payload; }
};

std::ostream& operator<<(std::ostream& os, const GimbalRequest& r) {
  os << "{0x" << std::hex << r.id << std::dec << ":";
  for (uint8_t b : r.payload) os << " " << int(b);
  return os << "}";
}

// The little-endian 16-bit field at a byte offset, signed.
int le16At(const Bytes& b, size_t off) { return int16_t(uint16_t(b.at(off) | b.at(off + 1) << 8)); }

// The pitch and pan targets of a speed-and-angle request (0x06: three speeds, then roll,
// pitch and yaw), in hundredths.
std::pair<int, int> targetsOf(const GimbalRequest& r) { return {le16At(r.payload, 8), le16At(r.payload, 10)}; }

class HubGimbal : public HubFixture {
 public:
  void SetUp() override {
    HubFixture::SetUp();
    capture.reset();  // the rig's hook below takes the link's sends
    Transceiver::Instance()->setSendHook([this](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
      Sent s{h, {}, p != nullptr};
      if (p) s.payload.assign(p->data(), p->data() + p->size());
      std::lock_guard<std::mutex> lk(rigMtx);
      if (h.destination == 2 && h.commandSet == 2) {
        devsim::Packet reply;
        model.handle(devsim::Packet{h, s.payload}, &reply);  // the gimbal's answers are not needed
      }
      sent.push_back(std::move(s));
    });
  }

  void TearDown() override {
    HandlerCenter::Instance()->drain();
    hub.reset();  // waits for its tasks
    gimbal.reset();
    Transceiver::Instance()->setSendHook(nullptr);
    HubFixture::TearDown();
  }

  // A gimbal client on the test's stores, ready for commands, without threads or handlers.
  Gimbal& makeGimbal() {
    Gimbal::Options go;
    go.settings = store;
    go.params = ParamStore::from_text("{}", "test");
    go.startThreads = false;
    go.registerHandlers = false;
    go.sleep = [](int64_t) { return true; };
    go.now = [] { return 0.0; };
    gimbal = std::make_unique<Gimbal>(go);
    gimbal->ready = true;
    return *gimbal;
  }

  AIStatus::Options gimbalOptions() {
    AIStatus::Options o = options();
    o.gimbalStatus = [this] { return gimbal->status(); };
    o.gimbal = [this] { return gimbal.get(); };
    o.cameraMirror = [this] { return mirror.load(); };
    o.fakeSelect = [this] { ++fakeSelects; };
    o.params = ParamStore::from_text(paramsText, "test");
    o.sleep = [this](int64_t ms) {
      {
        std::lock_guard<std::mutex> lk(rigMtx);
        waits.push_back(ms);
      }
      if (onWait) onWait(ms);
      advance(ms);
      return true;
    };
    o.now = [this] {
      std::lock_guard<std::mutex> lk(rigMtx);
      return clockSeconds;
    };
    return o;
  }

  AIStatus& start() {
    makeGimbal();
    AIStatus& h = build(gimbalOptions());
    reportStatus();
    takeSent();
    logs.clear();
    return h;
  }

  // The simulated gimbal reports its status to the client.
  void reportStatus() {
    devsim::Packet notice;
    {
      std::lock_guard<std::mutex> lk(rigMtx);
      notice = model.statusNotice();
    }
    gimbal->onStatus(notice.header, devsim::toBuffer(notice.payload));
  }

  // The fast clock: time and the simulated gimbal move on by ms, then it reports.
  void advance(int64_t ms) {
    {
      std::lock_guard<std::mutex> lk(rigMtx);
      clockSeconds += double(ms) / 1000.0;
      model.advance(int(ms));
    }
    reportStatus();
  }

  void withModel(const std::function<void(devsim::SimGimbalModel&)>& f) {
    {
      std::lock_guard<std::mutex> lk(rigMtx);
      f(model);
    }
    reportStatus();
  }

  std::vector<Sent> takeSent() {
    std::lock_guard<std::mutex> lk(rigMtx);
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }

  // One request: its reply payload (empty when none), the gimbal requests it caused kept.
  Bytes ask(uint16_t id, const Bytes& payload, uint8_t type = 0x12) {
    deliver(type, id, payload, 3, 0x4321);
    Bytes reply;
    int replies = 0;
    std::lock_guard<std::mutex> lk(rigMtx);
    std::vector<Sent> keep;
    for (Sent& s : sent) {
      if (s.header.commandSet == 3 && s.header.commandId == id && (s.header.packetType & 1)) {
        EXPECT_EQ(s.header.packetType, type | 1);
        EXPECT_EQ(s.header.destination, 5);
        EXPECT_EQ(s.header.sequence, 0x4321);
        reply = s.payload;
        ++replies;
      } else {
        keep.push_back(std::move(s));
      }
    }
    sent.swap(keep);
    EXPECT_LE(replies, 1);
    return reply;
  }

  // The gimbal requests sent since the last call.
  std::vector<GimbalRequest> gimbalRequests() {
    std::vector<GimbalRequest> out;
    for (const Sent& s : takeSent())
      if (s.header.commandSet == 2 && s.header.destination == 2) out.push_back({s.header.commandId, s.payload});
    return out;
  }

  bool agingRunning() {
    std::lock_guard<std::recursive_mutex> lk(hub->testMutex);
    auto it = hub->testFlags.find(1);
    return it != hub->testFlags.end() && it->second;
  }

  void holdWaits(std::function<bool(int64_t)> which = [](int64_t) { return true; }) {
    onWait = [this, which](int64_t ms) {
      if (!which(ms)) return;
      std::unique_lock<std::mutex> lk(gateMtx);
      gateCv.wait(lk, [this] { return gateOpen; });
    };
  }
  void releaseWaits() {
    {
      std::lock_guard<std::mutex> lk(gateMtx);
      gateOpen = true;
    }
    gateCv.notify_all();
  }

  // Waits (real time) until the aging test's flag is clear.
  void waitForEnd() {
    ASSERT_TRUE(trktest::waitFor([this] { return !agingRunning(); }, std::chrono::milliseconds(20000)));
  }

  static Bytes testStart(uint8_t mode, int32_t seconds) { return cat(cat(Bytes{mode}, i32(seconds)), Bytes(4, 0xEE)); }

  std::vector<int64_t> waitsSoFar() {
    std::lock_guard<std::mutex> lk(rigMtx);
    return waits;
  }

  std::string paramsText = kShippedParams;
  std::unique_ptr<Gimbal> gimbal;
  std::mutex rigMtx;
  devsim::SimGimbalModel model;
  std::vector<Sent> sent;
  double clockSeconds = 100.0;
  std::vector<int64_t> waits;
  std::function<void(int64_t)> onWait;  // on the waiting thread, before the clock moves
  // A gate for the aging task's waits: holdWaits() stops those `which` picks until releaseWaits().
  std::mutex gateMtx;
  std::condition_variable gateCv;
  bool gateOpen = false;
  std::atomic<bool> mirror{false};
  std::atomic<int> fakeSelects{0};
};

Bytes angles(uint8_t cmd, float r, float p, float y) { return cat(cat(cat(Bytes{cmd}, f32(r)), f32(p)), f32(y)); }

}  // namespace

// {mirror 0/1} x {inverted 0/1} x {command 1, 2, 3} with (1, 2, 3): angles pass unchanged,
// speeds have the pitch negated upside down and the yaw negated mirrored.
TEST_F(HubGimbal, AngleOrSpeedSignTable) {
  start();
  for (bool mirrored : {false, true}) {
    for (bool inverted : {false, true}) {
      mirror = mirrored;
      withModel([&](devsim::SimGimbalModel& m) { m.setBaseStatus(inverted ? 1 : 0); });
      const float ps = inverted ? -1.0f : 1.0f, ys = mirrored ? -1.0f : 1.0f;
      const std::vector<std::pair<uint8_t, GimbalRequest>> rows{
          {1, {0x02, trktest::le16({100, 200, 300})}},
          {2, {0x03, trktest::le16({100, 200, 300})}},
          {3, {0x04, trktest::le16({100, int(200 * ps), int(300 * ys)})}},
      };
      for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "mirror " << mirrored << " inverted " << inverted << " cmd "
                                        << int(row.first));
        EXPECT_EQ(ask(0x23, angles(row.first, 1.0f, 2.0f, 3.0f)), Bytes{0});
        EXPECT_EQ(gimbalRequests(), std::vector<GimbalRequest>{row.second});
      }
    }
  }
  EXPECT_TRUE(logs.has("[CMD] AI_GIMBAL_SET_ANGLE_OR_SPEED", google::GLOG_INFO));
  EXPECT_TRUE(logs.has("cmd = 3, roll/pitch/yaw = 1/2/3"));

  // An unknown command does nothing and answers 0; a value that is not finite is refused and
  // nothing is sent; a wrong length answers 255.
  EXPECT_EQ(ask(0x23, angles(7, 1.0f, 2.0f, 3.0f)), Bytes{0});
  for (float bad : {kNaN, kInf, -kInf}) {
    for (uint8_t cmd : {1, 2, 3}) {
      EXPECT_EQ(ask(0x23, angles(cmd, 1.0f, bad, 3.0f)), Bytes{254});
      EXPECT_EQ(ask(0x23, angles(cmd, bad, 2.0f, 3.0f)), Bytes{254});
    }
  }
  EXPECT_EQ(ask(0x23, Bytes(12, 0)), Bytes{255});
  EXPECT_TRUE(gimbalRequests().empty());
}

// Each move command passes its values in order (the camera mirrored: only 0x25 negates a
// yaw speed), refuses a value that is not finite and a wrong length; the trigger's commands.
TEST_F(HubGimbal, MoveCommandsTable) {
  start();
  mirror = true;
  struct Row {
    const char* what;
    uint16_t id;
    Bytes payload;
    uint8_t result;
    std::vector<GimbalRequest> expected;
  };
  const Bytes speedTime = cat(cat(cat(f32(1.5f), f32(-2.0f)), f32(3.0f)), cat(cat(i32(100), i32(200)), i32(300)));
  const Bytes speedDeg = cat(cat(cat(f32(10), f32(20)), f32(30)), cat(cat(f32(1), f32(-2)), f32(3)));
  const Bytes timeDeg = cat(cat(cat(cat(f32(1), f32(2)), f32(3)), cat(cat(i32(400), i32(500)), i32(600))),
                            cat(cat(i32(7), i32(8)), i32(9)));
  auto withNaN = [](Bytes b, size_t at) {
    const Bytes n = f32(kNaN);
    std::copy(n.begin(), n.end(), b.begin() + long(at));
    return b;
  };
  // The gimbal's requests (set 2): id, then angles and speeds as int16 hundredths, times as u16.
  const std::vector<Row> rows{
      {"calibrate", 0x21, {1}, 0, {{0x26, {4}}}},
      {"factory reset", 0x21, {2}, 0, {{0x27, {1}}}},
      {"reset", 0x21, {3}, 0, {{0x23, {1}}}},
      {"stop", 0x21, {4}, 0, {{0x07, {1}}}},
      {"lock", 0x21, {5}, 0, {{0x22, {1}}}},
      {"unlock", 0x21, {6}, 0, {{0x22, {0}}}},
      {"trigger 0", 0x21, {0}, 0, {}},
      {"trigger 7", 0x21, {7}, 0, {}},
      {"trigger, 2 bytes", 0x21, {1, 1}, 255, {}},
      {"speed time", 0x25, speedTime, 0, {{0x05, trktest::le16({150, -200, -300, 100, 200, 300})}}},
      {"speed time, NaN", 0x25, withNaN(speedTime, 8), 254, {}},
      {"speed time, 23 bytes", 0x25, Bytes(23, 0), 255, {}},
      {"speed degree", 0x27, speedDeg, 0, {{0x06, trktest::le16({1000, 2000, 3000, 100, -200, 300})}}},
      {"speed degree, NaN speed", 0x27, withNaN(speedDeg, 4), 254, {}},
      {"speed degree, NaN angle", 0x27, withNaN(speedDeg, 20), 254, {}},
      {"speed degree, 25 bytes", 0x27, Bytes(25, 0), 255, {}},
      {"time degree", 0x28, timeDeg, 0, {{0x09, trktest::le16({100, 200, 300, 400, 500, 600, 7, 8, 9})}}},
      {"time degree, NaN", 0x28, withNaN(timeDeg, 0), 254, {}},
      {"time degree, 35 bytes", 0x28, Bytes(35, 0), 255, {}},
  };
  // A response-typed packet is refused (first: of one command, the lines of at most 10 packets a
  // second are written, and the rows send more of 0x21).
  deliver(0x13, 0x21, {4});
  EXPECT_TRUE(gimbalRequests().empty());
  EXPECT_TRUE(logs.has("AI_GIMBAL_TRIGGER, must be request", google::GLOG_ERROR));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ask(row.id, row.payload), Bytes{row.result});
    EXPECT_EQ(gimbalRequests(), row.expected);
  }
  EXPECT_TRUE(logs.has("roll/pitch/yaw = 1.5/-2/3, time = 100/200/300"));
  EXPECT_TRUE(logs.has("speed = 10/20/30, degree = 1/-2/3"));
  EXPECT_TRUE(logs.has("degree = 1/2/3, Time = 400/500/600, AccelMs = 7/8/9"));
  EXPECT_TRUE(logs.has("cmd = 7"));

  // A notice (no reply wanted) acts all the same.
  deliver(0x10, 0x21, {4});
  EXPECT_EQ(gimbalRequests(), (std::vector<GimbalRequest>{{0x07, {1}}}));
}

// AI_GIMBAL_CFG: the yaw range goes to the gimbal and into the settings as gimbalPanLimited
// (its _savable flag untouched), the two ranges are checked, other commands are refused.
TEST_F(HubGimbal, CfgTable) {
  start();
  struct Row {
    Bytes payload;
    uint8_t result;
    std::vector<GimbalRequest> expected;
    int stored;  // gimbalPanLimited afterwards
  };
  const std::vector<Row> rows{
      {{0x03, 0x05}, 0, {{0x28, {1}}}, 1},
      {{0x03, 0xFB}, 0, {{0x28, {0}}}, 0},
      {{0x03, 0x7F}, 0, {{0x28, {1}}}, 1},
      {{0x04, 0x15}, 254, {}, 1},
      {{0x04, 0xFF}, 254, {}, 1},
      {{0x04, 0x14}, 0, {{0x24, {20, 20, 20}}}, 1},
      {{0x05, 0x02}, 0, {{0x25, {2}}}, 1},
      {{0x05, 0x03}, 254, {}, 1},
      {{0x01, 0x00}, 254, {}, 1},
      {{0x02, 0x01}, 254, {}, 1},
      {{0x03, 0x00, 0x00}, 255, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.payload[0]) << " " << int(row.payload[1]) << " ("
                                    << row.payload.size() << " bytes)");
    EXPECT_EQ(ask(0x29, row.payload), Bytes{row.result});
    EXPECT_EQ(gimbalRequests(), row.expected);
    const uset::USetting s = store->get();
    EXPECT_EQ(s.func_set().gimbalpanlimited(), row.stored);
    EXPECT_FALSE(s.func_set().gimbalpanlimited_savable());
  }
  EXPECT_TRUE(logs.has("cmd = 3, val = -5"));
}

// AI_GIMBAL_STATUS_FETCH: the new record before any status, the gimbal's after one; nothing
// at all when no reply is wanted.
TEST_F(HubGimbal, StatusFetch) {
  makeGimbal();
  build(gimbalOptions());
  takeSent();
  Bytes before(47, 0);
  before[1 + 30] = 0xFF;  // view: no status yet
  EXPECT_EQ(ask(0x2C, {}), before);

  withModel([](devsim::SimGimbalModel& m) {
    m.setAngle(PITCH, 12.5f);
    m.setAngle(YAW, -40.0f);
    m.setBaseStatus(1);
  });
  const Bytes after = ask(0x2C, {9, 9});
  ASSERT_EQ(after.size(), 47u);
  EXPECT_EQ(after[0], 0);
  EXPECT_FLOAT_EQ(readF32(after, 1 + 4), 12.5f);
  EXPECT_FLOAT_EQ(readF32(after, 1 + 8), -40.0f);
  EXPECT_EQ(after[1 + 29], 1) << "mounting";
  EXPECT_EQ(after[1 + 30], 0) << "view";

  takeSent();
  deliver(0x10, 0x2C, {});
  EXPECT_TRUE(takeSent().empty());
}

// The mirror and flip agreement waits for the gimbal's first status: before it, the gimbal
// client's record reads "upright" whatever the gimbal is. A flipped camera under a gimbal that
// hangs upside down gets no request before the status, nor after it (they agree); once the
// gimbal is upright, the camera is asked to unflip.
TEST_F(HubGimbal, AgreementWaitsForTheGimbalsFirstStatus) {
  makeGimbal();
  AIStatus::Options o = gimbalOptions();
  flip = true;
  std::vector<std::pair<bool, bool>> requests;  // under mtx
  std::atomic<int> clears{0};
  o.cameraStatus = [] {
    CameraStatus c{};
    c.flip = 1;
    return c;
  };
  o.setMirrorAndFlip = [&](bool m, bool f) {
    std::lock_guard<std::mutex> lk(mtx);
    requests.emplace_back(m, f);
  };
  o.clearTargets = [&] { ++clears; };
  build(o);
  ASSERT_FALSE(gimbal->status().received());
  hub->mirrorFlipAgreement();
  withModel([](devsim::SimGimbalModel& m) { m.setBaseStatus(1); });
  hub->mirrorFlipAgreement();
  {
    std::lock_guard<std::mutex> lk(mtx);
    EXPECT_TRUE(requests.empty()) << "a request made from the record before the gimbal's status";
  }
  EXPECT_EQ(clears.load(), 0);
  withModel([](devsim::SimGimbalModel& m) { m.setBaseStatus(0); });
  hub->mirrorFlipAgreement();
  std::lock_guard<std::mutex> lk(mtx);
  EXPECT_EQ(requests, (std::vector<std::pair<bool, bool>>{{true, false}}));
  EXPECT_EQ(clears.load(), 1);
}

// The sleep or wake flags as the gimbal client gets them, and the values it refuses. The
// move changes the process's hub, so this hub is the process's.
TEST_F(HubGimbal, SleepOrWakeFlagsAndRefusals) {
  makeGimbal();
  AIStatus* h = AIStatus::Instance(gimbalOptions());
  withModel([](devsim::SimGimbalModel& m) { m.setAngle(PITCH, 10.0f); });
  takeSent();
  auto move = [](uint8_t flags, float speed, float target, float ratio) {
    return cat(cat(cat(Bytes{flags}, f32(speed)), f32(target)), f32(ratio));
  };
  struct Row {
    uint8_t flags;
    uint8_t trackingOffAfter;
    uint16_t request;  // 0x05 for a sleep move, 0x06 for a wake move
  };
  // In this order: a sleep that keeps tracking, a sleep that pauses it, a wake that keeps it
  // paused, a wake that restores it.
  const std::vector<Row> rows{{0x11, 0, 0x05}, {0x01, 1, 0x05}, {0x10, 1, 0x06}, {0x00, 0, 0x06}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.flags));
    const Bytes reply = ask(0x3E, move(row.flags, 10.0f, -30.0f, 0.5f));
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply[0], 0);
    EXPECT_FLOAT_EQ(readF32(reply, 1), 2.0f);  // |10 - (-30)| / 10 x 0.5
    const std::vector<GimbalRequest> sent = gimbalRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, row.request);
    EXPECT_EQ(h->getBlock().trackingOff, row.trackingOffAfter);
  }
  EXPECT_TRUE(logs.has("[CMD] AI_GIMBAL_MOVE_TO_SLEEP_OR_WAKE", google::GLOG_WARNING));
  EXPECT_TRUE(logs.has("mode: sleep, spd=10, target=-30, ref_time_ratio=0.5", google::GLOG_WARNING));
  EXPECT_TRUE(logs.has("mode: wake, spd=10, target=-30, ref_time_ratio=0.5", google::GLOG_WARNING));

  // What the move refuses: 254 and 0.0, nothing sent, tracking untouched.
  const std::vector<Bytes> refused{
      move(0x01, 0.0f, -30.0f, 1.0f), move(0x01, -5.0f, -30.0f, 1.0f), move(0x01, kNaN, -30.0f, 1.0f),
      move(0x01, kInf, -30.0f, 1.0f), move(0x01, 10.0f, kNaN, 1.0f),   move(0x01, 10.0f, -kInf, 1.0f),
      move(0x01, 10.0f, -30.0f, -1.0f), move(0x01, 10.0f, -30.0f, kNaN), move(0x01, 10.0f, -30.0f, kInf),
  };
  for (const Bytes& payload : refused) {
    EXPECT_EQ(ask(0x3E, payload), cat(Bytes{254}, f32(0.0f)));
    EXPECT_EQ(h->getBlock().trackingOff, 0);
  }
  EXPECT_TRUE(gimbalRequests().empty());
  // A ratio of 0 is a move of no time; a wrong length is 255 and four zero bytes.
  EXPECT_EQ(ask(0x3E, move(0x10, 10.0f, -30.0f, 0.0f)), cat(Bytes{0}, f32(0.0f)));
  EXPECT_EQ(ask(0x3E, Bytes(12, 0)), (Bytes{255, 0, 0, 0, 0}));
}

// ---- the aging test ----

// A passing stepping run: the service flag set, the synthetic target, 3 s, then one cycle
// after another until the duration has passed, each waiting the move's time x 1.2.
TEST_F(HubGimbal, AgingTestPasses) {
  AIStatus& h = start();
  h.config(0, 0, false);
  EXPECT_EQ(ask(0x2A, testStart(0, 5)), Bytes{0});
  waitForEnd();
  EXPECT_EQ(h.getBlock().trksvc, 1);
  EXPECT_EQ(fakeSelects.load(), 1);
  // From (0, 0): 0.999 s a cycle (the pan's 50 degrees at 60/s, x 1.2), six cycles in 5 s.
  EXPECT_EQ(waitsSoFar(), (std::vector<int64_t>{3000, 999, 999, 999, 999, 999, 999}));
  std::vector<std::pair<int, int>> targets;
  for (const GimbalRequest& r : gimbalRequests()) {
    ASSERT_EQ(r.id, 0x06);
    targets.push_back(targetsOf(r));
  }
  const std::vector<std::pair<int, int>> expected{{1000, 5000}, {2000, 10000}, {3000, 5000},
                                                  {2000, 0},    {1000, -5000}, {0, -10000}};
  EXPECT_EQ(targets, expected);
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0}));
  EXPECT_TRUE(logs.has("Gimbal Aging Test!!!", google::GLOG_INFO));
  EXPECT_TRUE(logs.has("Aging Test: set pitch to 10, now pitch is 0", google::GLOG_WARNING));
  EXPECT_TRUE(logs.has("Aging Test: set pan to 100, now pan is 50", google::GLOG_WARNING));
  EXPECT_FALSE(logs.has("Aging Test Failed"));
}

// Failing runs: a stuck pitch fails the first cycle on the pitch alone; a stuck pitch and a
// lagging pan fail both, the pitch's line first. The flag and the result change together.
TEST_F(HubGimbal, AgingTestFailures) {
  start();
  withModel([](devsim::SimGimbalModel& m) { m.setFollow(PITCH, 0.0f); });
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0}));
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  waitForEnd();
  EXPECT_EQ(gimbalRequests().size(), 1u) << "one cycle";
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 255}));
  EXPECT_EQ(logs.count("Aging Test Failed: set pitch to 10, now pitch is 0, after operation time 999 ms.",
                       google::GLOG_ERROR),
            1u);
  EXPECT_FALSE(logs.has("Aging Test Failed: set pan"));

  logs.clear();
  withModel([](devsim::SimGimbalModel& m) { m.setFollow(YAW, 0.5f); });
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  waitForEnd();
  std::vector<std::string> failed;
  for (const std::string& l : logs.lines())
    if (l.find("Aging Test Failed") != std::string::npos) failed.push_back(l);
  // The second run goes on from the first's targets: pitch 20 (still at 0), pan 100 (from 50
  // at half of 60/s for 999 ms).
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "Aging Test Failed: set pitch to 20, now pitch is 0, after operation time 999 ms.");
  const std::string pan = "Aging Test Failed: set pan to 100, now pan is 79.9";
  const std::string tail = ", after operation time 999 ms.";
  EXPECT_EQ(failed[1].compare(0, pan.size(), pan), 0) << failed[1];
  EXPECT_TRUE(failed[1].size() > tail.size() && failed[1].compare(failed[1].size() - tail.size(), tail.size(), tail) == 0)
      << failed[1];
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 255}));

  // The result reads 0 again once a new run has started, and after it passes.
  withModel([](devsim::SimGimbalModel& m) {
    m.setFollow(PITCH, 1.0f);
    m.setFollow(YAW, 1.0f);
  });
  holdWaits([](int64_t ms) { return ms == 3000; });
  EXPECT_EQ(ask(0x2A, testStart(0, 2)), Bytes{0});
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0})) << "while running";
  releaseWaits();
  waitForEnd();
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0}));
  takeSent();
  deliver(0x10, 0x24, {});
  EXPECT_TRUE(takeSent().empty()) << "no reply wanted: nothing";
}

// Stopped during its first cycle: the cycle ends, no other starts, no failure recorded.
TEST_F(HubGimbal, AgingTestStopMidRun) {
  start();
  onWait = [this](int64_t ms) {
    if (ms != 3000) deliver(0x12, 0x2B, {1, 2, 3});
  };
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  waitForEnd();
  EXPECT_EQ(gimbalRequests().size(), 1u);
  EXPECT_EQ(waitsSoFar().size(), 2u);
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0}));
  EXPECT_TRUE(logs.has("[CMD] AI_GIMBAL_TEST_STOP"));
}

// Duration 0: the flag set, the 3 s wait, no cycle, the flag cleared, result 0. The end to
// end pattern needs no parameters.
TEST_F(HubGimbal, AgingTestDurationZeroAndEndToEnd) {
  paramsText = "{}";
  start();
  EXPECT_EQ(ask(0x2A, testStart(1, 0)), Bytes{0});
  waitForEnd();
  EXPECT_EQ(waitsSoFar(), std::vector<int64_t>{3000});
  EXPECT_TRUE(gimbalRequests().empty());
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0}));

  // End to end: pitch 80 / pan 140 at 40 deg/s, twice the move's time; then -80 / -140.
  EXPECT_EQ(ask(0x2A, testStart(7, 8)), Bytes{0});
  waitForEnd();
  std::vector<std::pair<int, int>> targets;
  for (const GimbalRequest& r : gimbalRequests()) targets.push_back(targetsOf(r));
  EXPECT_EQ(targets, (std::vector<std::pair<int, int>>{{8000, 14000}, {-8000, -14000}}));
  EXPECT_EQ(waitsSoFar(), (std::vector<int64_t>{3000, 3000, 7000, 14000}));
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0}));
  // A wrong length starts nothing.
  EXPECT_EQ(ask(0x2A, Bytes(8, 0)), Bytes{255});
  EXPECT_EQ(fakeSelects.load(), 2);
}

// A start while a test runs is answered 0 and changes nothing, even one whose pattern could
// not start (the stepping pattern without its parameters).
TEST_F(HubGimbal, AgingTestStartDuringARunIsAnsweredZero) {
  paramsText = "{}";
  start();
  holdWaits();
  EXPECT_EQ(ask(0x2A, testStart(1, 0)), Bytes{0});
  ASSERT_TRUE(trktest::waitFor([this] { return agingRunning(); }));
  EXPECT_EQ(ask(0x2A, testStart(0, 5)), Bytes{0});
  EXPECT_FALSE(logs.has("Aging Test refused"));
  releaseWaits();
  waitForEnd();
  EXPECT_EQ(fakeSelects.load(), 1);
  EXPECT_EQ(waitsSoFar(), std::vector<int64_t>{3000});
  EXPECT_EQ(ask(0x2A, testStart(0, 5)), Bytes{254}) << "refused once the run is over";
}

// Two starts at once, from two handler threads: one run, one task.
TEST_F(HubGimbal, AgingTestTwoStartsGiveOneTask) {
  start();
  holdWaits();
  for (uint16_t seq : {1, 2}) {
    OrviProtoHeader hd = orvi::makeHeader(0x12, 3, 3, 0x2A);
    hd.source = 5;
    hd.sequence = seq;
    HandlerCenter::Instance()->dispatch(hd, orvi::makePayload(testStart(0, 0)));
  }
  HandlerCenter::Instance()->drain();
  int replies = 0;
  for (const Sent& s : takeSent())
    if (s.header.commandId == 0x2A) {
      EXPECT_EQ(s.payload, Bytes{0});
      ++replies;
    }
  EXPECT_EQ(replies, 2);
  releaseWaits();
  waitForEnd();
  EXPECT_EQ(fakeSelects.load(), 1);
  EXPECT_EQ(waitsSoFar(), std::vector<int64_t>{3000});
  std::lock_guard<std::recursive_mutex> lk(hub->testMutex);
  EXPECT_EQ(hub->testRuns[1], 1u);
}

// A stop and a start within one cycle: the old task ends at its next check without touching
// the new run's flag and sends nothing more; the new run goes on alone.
TEST_F(HubGimbal, AgingTestStopThenStartWithinACycle) {
  start();
  bool asked = false;  // under gateMtx, as the fixture's gate
  int threes = 0;
  onWait = [&](int64_t ms) {
    if (ms != 3000) {
      if (waitsSoFar().size() == 2) {  // the old run's first cycle
        deliver(0x12, 0x2B, {});
        deliver(0x12, 0x2A, testStart(0, 0));
      }
      return;
    }
    std::unique_lock<std::mutex> lk(gateMtx);
    ++threes;
    // The old run's first wait lasts until the first start's reply has been taken: the second
    // start, sent from the cycle, has a reply of the same command.
    if (threes == 1) gateCv.wait(lk, [&] { return asked; });
    if (threes == 2) gateCv.wait(lk, [&] { return gateOpen; });  // the new run's first wait
  };
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  {
    std::lock_guard<std::mutex> lk(gateMtx);
    asked = true;
  }
  gateCv.notify_all();
  // The old task has ended when only the new one's wait keeps a pool thread busy.
  ASSERT_TRUE(trktest::waitFor([&] {
    std::lock_guard<std::mutex> lk(gateMtx);
    return threes == 2;
  }));
  ASSERT_TRUE(trktest::waitFor([] { return WorkThreadPool::Instance().busyCount() == 1; }));
  EXPECT_TRUE(agingRunning()) << "the old task cleared the new run's flag";
  EXPECT_EQ(gimbalRequests().size(), 1u) << "the old task went on";
  releaseWaits();
  waitForEnd();
  EXPECT_TRUE(gimbalRequests().empty());
  EXPECT_EQ(fakeSelects.load(), 2);
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0}));
}

// Starts and stops alternating in a flood while the first run's task waits: the hub holds
// that task and one waiting, the last run's; the runs between never get a task and leave no
// flag behind. Once let go, the first task sees the newer run and ends, and the last run goes
// on alone.
TEST_F(HubGimbal, AgingStartStopFloodHoldsOneTaskAndOneWaiting) {
  start();
  holdWaits([](int64_t ms) { return ms == 3000; });
  EXPECT_EQ(ask(0x2A, testStart(0, 0)), Bytes{0});
  ASSERT_TRUE(trktest::waitFor([] { return WorkThreadPool::Instance().busyCount() == 1; }));
  constexpr int kRuns = 50;
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(ask(0x2B, {}), Bytes{0});
    EXPECT_EQ(ask(0x2A, testStart(0, 0)), Bytes{0});
  }
  CoalescingSlot& slot = hub->taskSlot(AIStatus::TaskKind::kAgingTest);
  EXPECT_TRUE(slot.isRunning());
  EXPECT_EQ(slot.waitingCount(), 1u);
  EXPECT_EQ(slot.replacedCount(), uint64_t(kRuns - 1));
  EXPECT_EQ(WorkThreadPool::Instance().busyCount(), 1u);
  EXPECT_TRUE(agingRunning());
  releaseWaits();
  waitForEnd();
  EXPECT_TRUE(trktest::waitFor([&] { return !slot.isRunning() && slot.waitingCount() == 0; }));
  EXPECT_EQ(waitsSoFar(), (std::vector<int64_t>{3000, 3000})) << "only the first and the last run waited";
  EXPECT_EQ(fakeSelects.load(), kRuns + 1);
  EXPECT_TRUE(gimbalRequests().empty());
  std::lock_guard<std::recursive_mutex> lk(hub->testMutex);
  EXPECT_EQ(hub->testRuns[1], uint64_t(kRuns + 1));
}

// On the real clock: a run's task waiting its 3 s ends as soon as a newer run begins, so the
// new run's task, waiting behind it in the slot, starts at once.
TEST_F(HubGimbal, ANewerRunCutsTheOldTasksWaitShort) {
  makeGimbal();
  AIStatus::Options o = gimbalOptions();
  o.sleep = nullptr;
  build(o);
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  CoalescingSlot& slot = hub->taskSlot(AIStatus::TaskKind::kAgingTest);
  ASSERT_TRUE(trktest::waitFor([&] { return slot.isRunning(); }));
  EXPECT_EQ(ask(0x2B, {}), Bytes{0});
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  // The old task's wait had about 3 s left: the new one's task takes the slot well before.
  EXPECT_TRUE(trktest::waitFor([&] { return slot.isRunning() && slot.waitingCount() == 0; },
                               std::chrono::milliseconds(2000)));
  EXPECT_TRUE(agingRunning());
  hub.reset();
  EXPECT_TRUE(gimbalRequests().empty());
}

// A run whose task the work pool refuses ends as a stopped run: its flag clears, nothing
// moves, and the next start is a new run.
TEST_F(HubGimbal, ARunWhoseTaskIsRefusedEnds) {
  makeGimbal();
  AIStatus::Options o = gimbalOptions();
  std::atomic<int> refused{0};
  o.workPool = [&](std::function<void()>) { ++refused; };  // full: let go unrun
  build(o);
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(agingRunning());
  EXPECT_EQ(ask(0x24, {}), (Bytes{0, 0}));
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(fakeSelects.load(), 2);
  EXPECT_TRUE(gimbalRequests().empty());
  std::lock_guard<std::recursive_mutex> lk(hub->testMutex);
  EXPECT_EQ(hub->testRuns[1], 2u);
}

// While an aging test blocks a pool thread, other tasks of the pool still run.
TEST_F(HubGimbal, AgingTestDoesNotStarveThePool) {
  start();
  holdWaits();
  EXPECT_EQ(ask(0x2A, testStart(0, 0)), Bytes{0});
  ASSERT_TRUE(trktest::waitFor([] { return WorkThreadPool::Instance().busyCount() == 1; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) WorkThreadPool::Instance().getPoller()->async([&ran] { ++ran; }, true);
  EXPECT_TRUE(trktest::waitFor([&] { return ran.load() == 8; }));
  EXPECT_TRUE(agingRunning());
  releaseWaits();
  waitForEnd();
}

// The stepping pattern's parameters: a start is refused (254, an error line, nothing changed)
// unless both speeds are finite and above 0 and the factor and the tolerance are at least 0.
// They are read once per process: one case each.
struct ParamsCase {
  const char* name;
  const char* params;
  uint8_t result;
  std::vector<int64_t> waits;  // of an accepted one-second run
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

class HubGimbalParams : public HubGimbal, public testing::WithParamInterface<ParamsCase> {};

TEST_P(HubGimbalParams, StartWithTheseParameters) {
  paramsText = GetParam().params;
  AIStatus& h = start();
  h.config(0, 0, false);
  EXPECT_EQ(ask(0x2A, testStart(0, 1)), Bytes{GetParam().result});
  if (GetParam().result == 0) {
    waitForEnd();
    EXPECT_EQ(fakeSelects.load(), 1);
    EXPECT_EQ(waitsSoFar(), GetParam().waits);
    return;
  }
  EXPECT_TRUE(logs.has("Aging Test refused: Gimbal_AGT_Pitch_Spd=", google::GLOG_ERROR));
  EXPECT_FALSE(agingRunning());
  EXPECT_EQ(fakeSelects.load(), 0);
  EXPECT_EQ(h.getBlock().trksvc, 0);
  EXPECT_TRUE(waitsSoFar().empty());
  {
    std::lock_guard<std::recursive_mutex> lk(h.testMutex);
    EXPECT_EQ(h.testFlags.count(1), 0u);
    EXPECT_EQ(h.testResults.count(1), 0u);
  }
  // The end-to-end pattern needs none of them.
  EXPECT_EQ(ask(0x2A, testStart(1, 0)), Bytes{0});
  waitForEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Aging, HubGimbalParams,
    testing::Values(
        ParamsCase{"Missing", "{}", 254, {}},
        ParamsCase{"ZeroPitchSpeed",
                   R"({"Gimbal_AGT_Pitch_Spd": 0, "Gimbal_AGT_Pan_Spd": 60, "Gimbal_AGT_Check_Interval_Factor": 1.2,
                       "Gimbal_AGT_Check_Error": 2})",
                   254, {}},
        ParamsCase{"NegativePanSpeed",
                   R"({"Gimbal_AGT_Pitch_Spd": 30, "Gimbal_AGT_Pan_Spd": -60, "Gimbal_AGT_Check_Interval_Factor": 1.2,
                       "Gimbal_AGT_Check_Error": 2})",
                   254, {}},
        ParamsCase{"NegativeFactor",
                   R"({"Gimbal_AGT_Pitch_Spd": 30, "Gimbal_AGT_Pan_Spd": 60, "Gimbal_AGT_Check_Interval_Factor": -1,
                       "Gimbal_AGT_Check_Error": 2})",
                   254, {}},
        ParamsCase{"NegativeTolerance",
                   R"({"Gimbal_AGT_Pitch_Spd": 30, "Gimbal_AGT_Pan_Spd": 60, "Gimbal_AGT_Check_Interval_Factor": 1.2,
                       "Gimbal_AGT_Check_Error": -0.5})",
                   254, {}},
        // A tiny speed: the wait is capped at 65535 ms.
        ParamsCase{"TinySpeed",
                   R"({"Gimbal_AGT_Pitch_Spd": 1e-30, "Gimbal_AGT_Pan_Spd": 60, "Gimbal_AGT_Check_Interval_Factor": 1.2,
                       "Gimbal_AGT_Check_Error": 2})",
                   0, {3000, 65535}},
        // No wait and no tolerance: taken (and the first cycle fails at once).
        ParamsCase{"ZeroFactorAndTolerance",
                   R"({"Gimbal_AGT_Pitch_Spd": 30, "Gimbal_AGT_Pan_Spd": 60, "Gimbal_AGT_Check_Interval_Factor": 0,
                       "Gimbal_AGT_Check_Error": 0})",
                   0, {3000}}),
    [](const testing::TestParamInfo<ParamsCase>& info) { return std::string(info.param.name); });

// The test type is checked; a direct start behaves as the command's.
TEST_F(HubGimbal, DoTestBlock) {
  AIStatus& h = start();
  h.doTestBlock(2, nullptr);
  EXPECT_TRUE(logs.has("Undefined Test Type: 2", google::GLOG_ERROR));
  EXPECT_EQ(fakeSelects.load(), 0);
  h.doTestBlock(1, orvi::makePayload(testStart(0, 0)));
  waitForEnd();
  EXPECT_EQ(fakeSelects.load(), 1);
  EXPECT_EQ(waitsSoFar(), std::vector<int64_t>{3000});
}

// The second run goes on from where the first one stopped.
TEST_F(HubGimbal, AgingTestSecondRunContinuesTheSequence) {
  start();
  std::vector<std::pair<int, int>> targets;
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(ask(0x2A, testStart(0, 2)), Bytes{0});
    waitForEnd();
    for (const GimbalRequest& r : gimbalRequests()) targets.push_back(targetsOf(r));
  }
  const std::vector<std::pair<int, int>> expected{{1000, 5000}, {2000, 10000}, {3000, 5000},
                                                  {2000, 0},    {1000, -5000}, {0, -10000}};
  EXPECT_EQ(targets, expected);
}

// A hub that goes while its aging test waits on the real clock: the wait is cut short and the
// hub is gone only once its task has returned.
TEST_F(HubGimbal, HubGoesWhileTheAgingTestWaits) {
  makeGimbal();
  AIStatus::Options o = gimbalOptions();
  o.sleep = nullptr;
  build(o);
  EXPECT_EQ(ask(0x2A, testStart(0, 60)), Bytes{0});
  ASSERT_TRUE(trktest::waitFor([] { return WorkThreadPool::Instance().busyCount() == 1; }));
  hub.reset();
  EXPECT_TRUE(trktest::waitFor([] { return WorkThreadPool::Instance().busyCount() == 0; }));
  EXPECT_TRUE(gimbalRequests().empty()) << "the wait ran on into a cycle";
}
