// The hub's gimbal preset commands over the device bus: device 5 sends the requests, the
// service's gimbal client drives the simulated gimbal. The hub's tasks run on a fast clock
// (each wait passes a fifth of its time for real, so the simulated gimbal still moves).

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Device/AIStatus.h"
#include "Device/Gimbal.h"
#include "platform/config/ParamStore.h"
#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimGimbal.h"
#include "platform/link/Transceiver.h"
#include "tests/Device/HubFixture.h"
#include "tests/UserInfo/TrackingFixture.h"
#include "tests/support/Wait.h"

using hubtest::Bytes;
using trktest::cat;
using trktest::f32;
using trktest::i32;

namespace {

constexpr int64_t kClockScale = 5;  // real time of a hub wait = its time / this
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using Sim = devsim::SimGimbalModel;

// The 20-byte entry of a preset, spelled out.
Bytes entry(int32_t id, float roll, float pitch, float yaw, float ratio) {
  return cat(cat(cat(cat(i32(id), f32(roll)), f32(pitch)), f32(yaw)), f32(ratio));
}

class HubPresets : public hubtest::HubFixture {
 public:
  void SetUp() override {
    hubtest::HubFixture::SetUp();
    // The shipped parameters: "Gimbal_Reached_Gap" 1.0, read once per process.
    singleton_ParamStore(trktest::sourceRoot() + "/config/common/param_horizontal.json", false, 0);
    Transceiver::Instance()->setSendHook(nullptr);
    bus = root + "/bus.sock";
    Transceiver::Instance()->setSocketPath(bus);
    ASSERT_TRUE(Transceiver::Instance()->start());
    sim = std::make_unique<devsim::SimGimbal>(Sim::Config(), 10, 2);  // a status notice every 20 ms
    ASSERT_TRUE(sim->start(bus));
    ASSERT_TRUE(app.connect(bus, {5}));
    ASSERT_TRUE(sim->waitDeclared());
    ASSERT_TRUE(app.waitDeclared());
    startService();
  }

  void TearDown() override {
    stopService();
    app.close();
    if (sim) sim->stop();
    Transceiver::Instance()->stop();
    hubtest::HubFixture::TearDown();
  }

  // The gimbal client and the hub on the fixture's settings store.
  void startService() {
    Gimbal::Options g;
    g.settings = store;
    g.params = ParamStore::from_text(
        R"({"GimbalReset_Pan_Speed": 200.0, "GimbalReset_Pitch_Speed": 200.0, "ZoomReset_Speed": 5})", "test");
    g.camera.ratio = [this] { return camRatio.load(); };
    g.camera.maxRatio = [] { return 4.0f; };
    g.camera.setHybridZoomRatio = [this](int, float ratio, bool) { camRatio = ratio; };  // follows at once
    g.startThreads = false;
    gimbal = std::make_unique<Gimbal>(g);

    AIStatus::Options o = options();
    o.gimbal = [this] { return gimbal.get(); };
    o.gimbalStatus = [this] { return gimbal->status(); };
    o.clearTargets = [this] {
      std::lock_guard<std::mutex> lk(clockMtx);
      ++clears;
    };
    o.sleep = [this](int64_t ms) {
      if (onWait) onWait(ms);
      {
        std::lock_guard<std::mutex> lk(clockMtx);
        waits.push_back(ms);
        if (ms == 100) movesAtDelay.push_back(sim->count(0x06));
        clockMs += ms;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms / kClockScale));
      return true;
    };
    o.now = [this] {
      std::lock_guard<std::mutex> lk(clockMtx);
      return double(clockMs) / 1000.0;
    };
    build(o);
  }

  void stopService() {
    hub.reset();
    gimbal.reset();
  }

  // One request from device 5; the reply's payload (empty when none came).
  Bytes request(uint16_t id, const Bytes& payload, uint8_t type = 0x12) {
    devsim::Packet reply;
    const uint16_t s = ++seq;
    if (!app.request(devsim::makePacket(type, 5, 3, 3, id, payload, s), reply, 10000)) return {};
    EXPECT_EQ(reply.header.packetType, 0x13);
    EXPECT_EQ(reply.header.destination, 5);
    return reply.payload;
  }

  bool poseIs(float pitch, float yaw) const {
    return std::fabs(sim->angle(Sim::PITCH) - pitch) < 0.01f && std::fabs(sim->angle(Sim::YAW) - yaw) < 0.01f;
  }

  // The simulated gimbal's distance from a pose, in degrees (as the client's reach test counts it).
  float distanceFrom(float pitch, float yaw) const {
    return std::hypot(sim->angle(Sim::PITCH) - pitch, sim->angle(Sim::YAW) - yaw);
  }

  std::vector<int64_t> takeWaits() {
    std::lock_guard<std::mutex> lk(clockMtx);
    std::vector<int64_t> w;
    w.swap(waits);
    return w;
  }

  std::string bus;
  std::unique_ptr<devsim::SimGimbal> sim;
  devsim::BusPeer app;
  std::unique_ptr<Gimbal> gimbal;
  std::atomic<float> camRatio{1.0f};
  std::mutex clockMtx;
  int64_t clockMs = 0;
  std::vector<int64_t> waits;
  std::vector<int> movesAtDelay;  // moves the gimbal had received when a 100 ms wait began
  int clears = 0;
  uint16_t seq = 100;
  std::function<void(int64_t)> onWait;  // on the waiting thread, before the wait is counted

  // Holds every wait of the hub's tasks until released; true once a wait is held.
  void holdWaits() {
    onWait = [this](int64_t) {
      std::unique_lock<std::mutex> lk(gateMtx);
      ++held;
      gateCv.notify_all();
      gateCv.wait(lk, [this] { return gateOpen; });
    };
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lk(gateMtx);
    return gateCv.wait_for(lk, std::chrono::seconds(10), [this] { return held > 0; });
  }
  void releaseWaits() {
    {
      std::lock_guard<std::mutex> lk(gateMtx);
      gateOpen = true;
    }
    gateCv.notify_all();
  }
  std::mutex gateMtx;
  std::condition_variable gateCv;
  int held = 0;
  bool gateOpen = false;
};

// Every command through the frame: the reply to a good payload, 255 for a wrong length, and
// the "[CMD]" line at warning severity; a response-typed packet is refused unanswered.
TEST_F(HubPresets, EveryCommandThroughTheFrame) {
  struct Row {
    const char* name;
    uint16_t id;
    Bytes good;
    Bytes reply;       // to `good`
    Bytes wrong;       // another length (empty: the command takes any payload)
    bool checksWrong;  // `wrong` answers 255
  };
  const Bytes none;
  const std::vector<Row> rows = {
      {"AI_GIMBAL_PRESET_SET_INIT", 0x35, cat(cat(cat(f32(0), f32(5)), f32(-30)), f32(1)), {0}, f32(1), true},
      {"AI_GIMBAL_PRESET_SET_LOST", 0x37, cat(cat(cat(f32(0), f32(-5)), f32(40)), f32(1)), {0}, Bytes(17), true},
      {"AI_GIMBAL_PRESET_GET_INIT", 0x36, {9}, cat({0}, entry(-1, 0, 5, -30, 1)), none, false},
      {"AI_GIMBAL_PRESET_GET_LOST", 0x38, none, cat({0}, entry(-2, 0, -5, 40, 1)), none, false},
      {"AI_GIMBAL_PRESET_TRG_INIT", 0x3A, {1, 2}, {0}, none, false},
      {"AI_GIMBAL_PRESET_TRG_LOST", 0x3B, none, {0}, none, false},
      {"AI_GIMBAL_PRESET_ADD", 0x30, entry(3, 0, 10, 20, 1), {0}, Bytes(19), true},
      {"AI_GIMBAL_PRESET_REMOVE", 0x31, i32(8), {0}, Bytes(5), true},
      {"AI_GIMBAL_PRESET_QUERY", 0x32, {7}, cat(cat({0}, i32(1)), entry(3, 0, 10, 20, 1)), none, false},
      {"AI_GIMBAL_PRESET_TRIGGER", 0x33, i32(42), {0}, Bytes(3), true},
      {"V0_AI_GIMBAL_PRESET_SET_NAME", 0x3C, cat(cat(i32(3), i32(2)), {'h', 'i'}), {0}, Bytes(7), true},
      {"V0_AI_GIMBAL_PRESET_GET_NAME", 0x3D, i32(3), cat(cat({0}, i32(2)), {'h', 'i'}), Bytes(8), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    logs.clear();
    EXPECT_EQ(request(r.id, r.good), r.reply);
    EXPECT_TRUE(logs.has(std::string("[CMD] ") + r.name, google::GLOG_WARNING));
    if (r.checksWrong) {
      EXPECT_EQ(request(r.id, r.wrong), Bytes{255});
    }
  }
  EXPECT_EQ(gimbal->queryPreset().size(), 1u);  // the wrong lengths changed nothing

  // A response-typed packet: the error line, no reply, no change.
  logs.clear();
  hubtest::HubFixture::deliver(0x13, 0x30, entry(4, 0, 0, 0, 1));
  EXPECT_TRUE(logs.has("AI_GIMBAL_PRESET_ADD, must be request", google::GLOG_ERROR));
  EXPECT_FALSE(gimbal->hasPresetId(4));
  // A notice acts without a reply.
  hubtest::HubFixture::deliver(0x10, 0x30, entry(4, 0, 0, 0, 1));
  EXPECT_TRUE(gimbal->hasPresetId(4));
}

// The list: empty is 00 00 00 00 00; two presets are 45 bytes, entries in the table's order
// with roll, pitch, yaw, ratio. ADD carries roll first while the client takes yaw first.
TEST_F(HubPresets, QueryListsTheTableAndAddKeepsTheArgumentOrder) {
  EXPECT_EQ(request(0x32, {}), (Bytes{0, 0, 0, 0, 0}));

  EXPECT_EQ(request(0x30, entry(5, 1.5f, 10.0f, 20.0f, 2.0f)), Bytes{0});
  const GimbalPreSet p = gimbal->queryPreset(5);
  EXPECT_EQ(p.roll, 1.5f);
  EXPECT_EQ(p.pitch, 10.0f);
  EXPECT_EQ(p.yaw, 20.0f);
  EXPECT_EQ(p.ratio, 2.0f);
  EXPECT_TRUE(logs.has("id=5, yaw=20, pitch=10, roll=1.5, ratio = 2", google::GLOG_WARNING));

  EXPECT_EQ(request(0x30, entry(7, 0.0f, -45.0f, 170.0f, 1.0f)), Bytes{0});
  const Bytes list = request(0x32, {});
  ASSERT_EQ(list.size(), 45u);
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 5), cat({0}, i32(2)));
  std::vector<Bytes> want;
  for (const auto& kv : gimbal->queryPreset())  // the table's iteration order
    want.push_back(entry(kv.first, kv.second.roll, kv.second.pitch, kv.second.yaw, kv.second.ratio));
  EXPECT_EQ(Bytes(list.begin() + 5, list.begin() + 25), want[0]);
  EXPECT_EQ(Bytes(list.begin() + 25, list.end()), want[1]);
  const std::set<Bytes> entries{Bytes(list.begin() + 5, list.begin() + 25), Bytes(list.begin() + 25, list.end())};
  EXPECT_EQ(entries, (std::set<Bytes>{entry(5, 1.5f, 10, 20, 2), entry(7, 0, -45, 170, 1)}));

  // REMOVE of an id that names no preset answers 0 and changes nothing.
  EXPECT_EQ(request(0x31, i32(99)), Bytes{0});
  EXPECT_EQ(request(0x31, i32(5)), Bytes{0});
  EXPECT_EQ(request(0x32, {}), cat(cat({0}, i32(1)), entry(7, 0, -45, 170, 1)));

  // The push carries the same list without the result byte.
  hub->pushGimbalPreset(5);
  devsim::Packet push;
  bool got = false;
  while (!got && app.next(push, 2000)) got = push.header.commandSet == 3 && push.header.commandId == 0x34;
  ASSERT_TRUE(got);
  EXPECT_EQ(push.header.packetType, 0x10);
  EXPECT_EQ(push.header.source, 3);
  EXPECT_EQ(push.payload, cat(i32(1), entry(7, 0, -45, 170, 1)));
}

// The init and lost presets: set, read back as 00, FE FF FF FF (or FF FF FF FF), then the pose,
// and persisted. A value that is not finite is refused with 254 and changes nothing, as in ADD.
TEST_F(HubPresets, InitAndLostPresetsAndNonFiniteValues) {
  EXPECT_EQ(request(0x37, cat(cat(cat(f32(2.0f), f32(-15.0f)), f32(60.0f)), f32(1.5f))), Bytes{0});
  EXPECT_EQ(request(0x38, {}), cat({0x00, 0xFE, 0xFF, 0xFF, 0xFF}, cat(cat(cat(f32(2), f32(-15)), f32(60)), f32(1.5f))));
  EXPECT_TRUE(logs.has("yaw=60, pitch=-15, roll=2, ratio = 1.5", google::GLOG_WARNING));
  EXPECT_EQ(store->get().gpreset_lost().id(), -2);
  EXPECT_EQ(store->get().gpreset_lost().pan(), 60.0f);

  EXPECT_EQ(request(0x35, cat(cat(cat(f32(0.0f), f32(8.0f)), f32(-25.0f)), f32(1.0f))), Bytes{0});
  EXPECT_EQ(request(0x36, {}), cat({0x00, 0xFF, 0xFF, 0xFF, 0xFF}, cat(cat(cat(f32(0), f32(8)), f32(-25)), f32(1))));
  EXPECT_EQ(store->get().gpreset_init().pitch(), 8.0f);

  const std::string before = store->get().DebugString();
  for (float bad : {kNaN, kInf, -kInf}) {
    for (int field = 0; field < 4; ++field) {
      SCOPED_TRACE(std::to_string(bad) + " in field " + std::to_string(field));
      float v[4] = {0.0f, 1.0f, 2.0f, 1.0f};
      v[field] = bad;
      const Bytes pose = cat(cat(cat(f32(v[0]), f32(v[1])), f32(v[2])), f32(v[3]));
      EXPECT_EQ(request(0x35, pose), Bytes{254});
      EXPECT_EQ(request(0x37, pose), Bytes{254});
      EXPECT_EQ(request(0x30, cat(i32(6), pose)), Bytes{254});
    }
  }
  EXPECT_EQ(store->get().DebugString(), before);
  EXPECT_FALSE(gimbal->hasPresetId(6));
  EXPECT_EQ(gimbal->initialPreset().yaw, -25.0f);
  EXPECT_EQ(gimbal->lostPreset().yaw, 60.0f);
}

// SET_NAME checks the length word against the payload in 64 bits: length <= 0 is 254, a size
// mismatch 255 with the line naming both sizes, 7 bytes or fewer 255 without a line; a name
// of more than 255 bytes is refused (254) and stores nothing.
TEST_F(HubPresets, SetNameLengthTable) {
  ASSERT_EQ(request(0x30, entry(1, 0, 0, 0, 1)), Bytes{0});
  struct Case {
    int32_t length;
    Bytes name;
    uint8_t result;
    const char* error;  // null: no error line
  };
  const std::vector<Case> cases = {
      {255, Bytes(255, 'n'), 0, nullptr},
      {3, {'a', 'b', 'c'}, 0, nullptr},
      {256, Bytes(256, 'n'), 254, "(gimbal preset set name) name len: 256, longer than 255 bytes"},
      {60000, Bytes(60000, 'n'), 254, "(gimbal preset set name) name len: 60000, longer than 255 bytes"},
      {3, {'a', 'b', 'c', 'd'}, 255, "(gimbal preset set name) packet size check failed, req 11, but recv 12"},
      {0, {'a'}, 254, "(gimbal preset set name) name len: 0"},
      {-1, {'a'}, 254, "(gimbal preset set name) name len: -1"},
      {0x7FFFFFFF, {'a'}, 255, "(gimbal preset set name) packet size check failed, req 2147483655, but recv 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    logs.clear();
    EXPECT_EQ(request(0x3C, cat(cat(i32(1), i32(c.length)), c.name)), Bytes{c.result});
    if (c.error) {
      EXPECT_TRUE(logs.has(c.error, google::GLOG_ERROR)) << c.error;
    } else {
      EXPECT_FALSE(logs.has("", google::GLOG_ERROR));
    }
  }
  bool found = false;
  EXPECT_EQ(gimbal->getPresetName(1, &found), "YWJj");  // only the good row stored a name
  logs.clear();
  EXPECT_EQ(request(0x3C, {1, 0, 0, 0, 3, 0}), Bytes{255});  // 6 bytes
  EXPECT_FALSE(logs.has("", google::GLOG_ERROR));
  // A preset the client does not hold.
  EXPECT_EQ(request(0x3C, cat(cat(i32(2), i32(1)), {'x'})), Bytes{254});
}

// A name of any bytes, zeros and 0xFF among them, comes back as sent; an unnamed preset answers
// an empty name, an unknown one the single byte 254.
TEST_F(HubPresets, BinaryNamesRoundTrip) {
  ASSERT_EQ(request(0x30, entry(4, 0, 0, 0, 1)), Bytes{0});
  EXPECT_EQ(request(0x3D, i32(4)), (Bytes{0, 0, 0, 0, 0}));
  const Bytes name = {0x00, 0xFF, 'A', 0x00, 0x80, 0xFF};
  EXPECT_EQ(request(0x3C, cat(cat(i32(4), i32(int32_t(name.size()))), name)), Bytes{0});
  EXPECT_EQ(request(0x3D, i32(4)), cat(cat({0}, i32(6)), name));
  EXPECT_EQ(request(0x3D, i32(5)), Bytes{254});
  // Replacing the pose keeps the name.
  EXPECT_EQ(request(0x30, entry(4, 0, 10, 10, 1)), Bytes{0});
  EXPECT_EQ(request(0x3D, i32(4)), cat(cat({0}, i32(6)), name));
}

// TRIGGER drops the targets at once and moves only after its 100 ms wait; TRG_LOST moves to
// the init preset, as TRG_INIT does; an unknown id answers 0 and moves nothing.
TEST_F(HubPresets, TriggerClearsTheTargetsThenMovesAfterTheDelay) {
  ASSERT_EQ(request(0x30, entry(3, 0, 10, 20, 1)), Bytes{0});
  ASSERT_EQ(request(0x35, cat(cat(cat(f32(0), f32(-5)), f32(-30)), f32(1))), Bytes{0});
  ASSERT_EQ(request(0x37, cat(cat(cat(f32(0), f32(30)), f32(90)), f32(1))), Bytes{0});
  ASSERT_EQ(sim->count(0x06), 0);

  EXPECT_EQ(request(0x33, i32(3)), Bytes{0});
  {
    std::lock_guard<std::mutex> lk(clockMtx);
    EXPECT_EQ(clears, 1);  // before the reply
  }
  EXPECT_TRUE(logs.has("Trigger Preset ID: 3", google::GLOG_WARNING));
  ASSERT_TRUE(trktest::waitFor([&] { return poseIs(10, 20); }));
  EXPECT_EQ(sim->count(0x06), 1);
  {
    std::lock_guard<std::mutex> lk(clockMtx);
    EXPECT_EQ(movesAtDelay, std::vector<int>{0});  // the wait came first
    EXPECT_EQ(waits, std::vector<int64_t>{100});
  }

  for (uint16_t id : {0x3A, 0x3B}) {
    SCOPED_TRACE(id);
    sim->setAngle(Sim::PITCH, 0);
    sim->setAngle(Sim::YAW, 0);
    EXPECT_EQ(request(id, {}), Bytes{0});
    EXPECT_TRUE(trktest::waitFor([&] { return poseIs(-5, -30); }));  // the init pose, never the lost one
  }
  EXPECT_EQ(sim->count(0x06), 3);

  EXPECT_EQ(request(0x33, i32(77)), Bytes{0});
  EXPECT_TRUE(trktest::waitFor([&] {
    std::lock_guard<std::mutex> lk(clockMtx);
    return movesAtDelay.size() == 4;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim->count(0x06), 3);
  std::lock_guard<std::mutex> lk(clockMtx);
  EXPECT_EQ(clears, 4);
}

// AIStatus::triggerPreset: a preset reached within the tolerance ends with "Preset Finished"
// at the first check that sees it (the simulated gimbal, at its default 60 deg/s since the
// client's 200 deg/s is more than the wire carries, may then still be 0.2 or 0.8 degrees
// short); a gimbal that never arrives (its moves are lost) ends after twice the expected
// time, at least 2 s, as does an id that names no preset.
TEST_F(HubPresets, ReachWithinTheToleranceVersusTheTimeOut) {
  ASSERT_EQ(request(0x30, entry(3, 0, 10, 20, 1)), Bytes{0});
  takeWaits();
  hub->triggerPreset(3);
  ASSERT_TRUE(logs.waitFor("Preset Finished: ", 20000));
  // Finished on a status within the tolerance (1 degree): the gimbal may still be a tick short
  // of the pose, but never further than the status the check saw.
  EXPECT_LT(distanceFrom(10, 20), 1.0f);
  EXPECT_TRUE(trktest::waitFor([&] { return poseIs(10, 20); }));
  EXPECT_FALSE(logs.has("Gimbal trigger preset failed"));
  ASSERT_TRUE(trktest::waitFor([&] {
    std::lock_guard<std::mutex> lk(clockMtx);
    return !waits.empty() && waits.back() == 1000;
  }));
  std::vector<int64_t> w = takeWaits();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w.back(), 1000);  // the pause after arrival
  w.pop_back();
  for (int64_t ms : w) EXPECT_EQ(ms, 500);

  // The gimbal loses every move: polls of 500 ms until more than 2000 ms have passed.
  sim->setFilter([](const devsim::Packet& p, devsim::BusPeer::Direction d) {
    devsim::BusPeer::Verdict v;
    if (d == devsim::BusPeer::Direction::In && p.header.commandId == 0x06) v.fate = devsim::BusPeer::Verdict::Drop;
    return v;
  });
  ASSERT_EQ(request(0x30, entry(8, 0, -20, -40, 1)), Bytes{0});
  logs.clear();
  hub->triggerPreset(8);
  ASSERT_TRUE(logs.waitFor("Gimbal trigger preset failed, preset_id=8, after waiting for 2000 ms.", 20000));
  EXPECT_FALSE(logs.has("Preset Finished"));
  EXPECT_EQ(takeWaits(), std::vector<int64_t>(5, 500));
  EXPECT_TRUE(poseIs(10, 20));

  logs.clear();
  hub->triggerPreset(42);
  ASSERT_TRUE(logs.waitFor("Gimbal trigger preset failed, preset_id=42, after waiting for 2000 ms.", 20000));
  EXPECT_FALSE(logs.has("Preset Finished"));
  EXPECT_EQ(takeWaits(), std::vector<int64_t>(5, 500));

  hub->triggerPreset(-3);
  EXPECT_TRUE(logs.has("invalid preset id: -3", google::GLOG_ERROR));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(takeWaits().empty());  // nothing posted
}

// A flood of triggers while the first one's delay waits: each is answered 0 and drops the
// targets at once, but only the first and the last one asked for move the gimbal; the
// triggers between never get a task.
TEST_F(HubPresets, TriggerFloodMovesToTheLastOneAskedFor) {
  ASSERT_EQ(request(0x30, entry(1, 0, 10, 20, 1)), Bytes{0});
  ASSERT_EQ(request(0x30, entry(2, 0, -10, -20, 1)), Bytes{0});
  ASSERT_EQ(request(0x30, entry(3, 0, 5, 40, 1)), Bytes{0});
  holdWaits();
  EXPECT_EQ(request(0x33, i32(1)), Bytes{0});
  ASSERT_TRUE(waitHeld());
  constexpr int kFlood = 100;
  for (int i = 0; i < kFlood; ++i) {  // the init preset and preset 2 in turn, preset 3 last
    const bool last = i == kFlood - 1;
    const uint16_t command = !last && i % 2 == 0 ? 0x3A : 0x33;
    EXPECT_EQ(request(command, command == 0x33 ? i32(last ? 3 : 2) : Bytes{}), Bytes{0}) << i;
  }
  CoalescingSlot& slot = hub->taskSlot(AIStatus::TaskKind::kPresetTrigger);
  EXPECT_TRUE(slot.isRunning());
  EXPECT_EQ(slot.waitingCount(), 1u);
  EXPECT_EQ(slot.replacedCount(), uint64_t(kFlood - 1));
  {
    std::lock_guard<std::mutex> lk(clockMtx);
    EXPECT_EQ(clears, kFlood + 1);
  }
  releaseWaits();
  ASSERT_TRUE(trktest::waitFor([&] { return !slot.isRunning() && sim->count(0x06) == 2; })) << sim->count(0x06);
  EXPECT_TRUE(trktest::waitFor([&] { return poseIs(5, 40); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim->count(0x06), 2);
}

// The reach-wait: a call while one waits takes the waiting place of any call before it; the
// wait under way ends at its next check, with a line, and the latest one goes on.
TEST_F(HubPresets, AReachWaitEndsWhenANewerOneWaits) {
  holdWaits();
  hub->triggerPreset(42);  // names no preset: it would wait 2 s
  ASSERT_TRUE(waitHeld());
  hub->triggerPreset(43);
  hub->triggerPreset(44);
  CoalescingSlot& slot = hub->taskSlot(AIStatus::TaskKind::kPresetWait);
  EXPECT_EQ(slot.replacedCount(), 1u);
  releaseWaits();
  ASSERT_TRUE(logs.waitFor("Gimbal trigger preset failed, preset_id=44, after waiting for 2000 ms.", 20000));
  EXPECT_TRUE(logs.has("Preset wait for preset_id=42 ended after 500 ms: another preset move was asked for.",
                       google::GLOG_WARNING))
      << logs.all();
  EXPECT_FALSE(logs.has("preset_id=43"));
  EXPECT_FALSE(logs.has("Gimbal trigger preset failed, preset_id=42"));
}

// The table, the names and the init preset come back after the service restarts on the
// settings it saved.
TEST_F(HubPresets, PresetsSurviveARestart) {
  ASSERT_EQ(request(0x30, entry(3, 0, 10, 20, 1)), Bytes{0});
  ASSERT_EQ(request(0x30, entry(9, 1, -10, -20, 2.5f)), Bytes{0});
  ASSERT_EQ(request(0x3C, cat(cat(i32(9), i32(3)), {0x00, 'o', 0xFF})), Bytes{0});
  ASSERT_EQ(request(0x35, cat(cat(cat(f32(0), f32(-5)), f32(-30)), f32(1.5f))), Bytes{0});
  const Bytes list = request(0x32, {});
  ASSERT_EQ(list.size(), 45u);

  // The settings reach the medium at the store's sync, a second after the last change.
  storeClock += 2.0;
  store->syncTick();
  stopService();
  store.reset();
  store = openStore();
  startService();
  const Bytes again = request(0x32, {});
  ASSERT_EQ(again.size(), 45u);
  const std::set<Bytes> a{Bytes(list.begin() + 5, list.begin() + 25), Bytes(list.begin() + 25, list.end())};
  const std::set<Bytes> b{Bytes(again.begin() + 5, again.begin() + 25), Bytes(again.begin() + 25, again.end())};
  EXPECT_EQ(a, b);
  EXPECT_EQ(request(0x3D, i32(9)), cat(cat({0}, i32(3)), {0x00, 'o', 0xFF}));
  EXPECT_EQ(request(0x36, {}), cat({0x00, 0xFF, 0xFF, 0xFF, 0xFF}, cat(cat(cat(f32(0), f32(-5)), f32(-30)), f32(1.5f))));
}

// The table holds at most what one list reply carries: a new id beyond it answers 254, an id
// already there is still replaced. A stored table above the cap (another version's) loads
// whole; the list then carries the first that fit, and says so.
TEST_F(HubPresets, TheTableIsCappedAtOneReply) {
  const int cap = int(kMaxGimbalPresets);
  auto docWith = [](int n) {
    uset::USetting doc;
    for (int i = 0; i < n; ++i) {
      uset::GimbalPreset* p = doc.add_gimbal_preset();
      p->set_id(i);
      p->set_pan(float(i % 360 - 180));
      p->set_ratio(1.0f);
    }
    return doc;
  };
  gimbal->loadPreset(docWith(cap));
  logs.clear();
  EXPECT_EQ(request(0x30, entry(cap, 0, 0, 0, 1)), Bytes{254});
  EXPECT_TRUE(logs.has("refused", google::GLOG_ERROR));
  EXPECT_FALSE(gimbal->hasPresetId(cap));
  EXPECT_EQ(request(0x30, entry(17, 0, 33, 44, 1)), Bytes{0});
  EXPECT_EQ(gimbal->queryPreset(17).yaw, 44.0f);
  Bytes list = request(0x32, {});
  ASSERT_EQ(list.size(), size_t(5 + 20 * cap));  // the largest reply, through the bus
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 5), cat({0}, i32(cap)));
  EXPECT_FALSE(logs.has("the list carries the first"));

  gimbal->loadPreset(docWith(cap + 5));
  EXPECT_EQ(gimbal->queryPreset().size(), size_t(cap + 5));
  list = request(0x32, {});
  ASSERT_EQ(list.size(), size_t(5 + 20 * cap));
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 5), cat({0}, i32(cap)));
  EXPECT_TRUE(logs.has("gimbal preset list: " + std::to_string(cap + 5) +
                           " presets stored, the list carries the first " + std::to_string(cap) + ".",
                       google::GLOG_WARNING));
  EXPECT_EQ(request(0x30, entry(cap + 10, 0, 0, 0, 1)), Bytes{254});
  EXPECT_EQ(request(0x31, i32(0)), Bytes{0});
  EXPECT_EQ(request(0x30, entry(cap + 10, 0, 0, 0, 1)), Bytes{254});  // still above the cap
}

// The hub goes while a task waits on the real clock: the wait is cut short and the hub is
// gone at once.
TEST_F(HubPresets, TheHubGoesWhileATaskWaits) {
  AIStatus::Options o = options();
  o.gimbal = [this] { return gimbal.get(); };
  build(o);  // the real clock
  ASSERT_EQ(request(0x30, entry(3, 0, 10, 20, 1)), Bytes{0});
  hub->triggerPreset(42);  // waits about 2 s
  EXPECT_EQ(request(0x33, i32(3)), Bytes{0});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  hub.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(sim->count(0x06), 0);  // the delayed move never went
  EXPECT_FALSE(logs.has("Gimbal trigger preset failed"));
}

}  // namespace
