// The hub's camera commands, the mirror change and check and the mirror and flip agreement,
// over the device bus: the process's camera client (its polling thread off: the test asks for
// the camera's status) talks to the simulated camera, and a peer playing device 5 sends the
// commands. The hub's tasks wait on a fast clock: each wait moves the clock on and lets the
// camera client fetch the camera's status once, as its thread would.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <set>
#include <limits>
#include <thread>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "ProcessOptions.h"
#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimCamera.h"
#include "platform/runtime/WorkThreadPool.h"
#include "tests/Device/HubFixture.h"
#include "tests/UserInfo/TrackingFixture.h"
#include "tests/support/Bytes.h"
#include "tests/support/Wait.h"

namespace {

using hubtest::Bytes;
using trktest::cat;
using trktest::f32;
using Ms = std::chrono::milliseconds;

struct MirrorRequest {
  int64_t atMs;
  bool mirror;
  bool flip;
};

struct ZoomRequest {
  int speed;
  float ratio;
  bool force;
};

class CameraHub : public hubtest::HubFixture {
 public:
  void SetUp() override {
    HubFixture::SetUp();
    trktest::useShippedConfig();  // the camera client reads its configured frame rate
    capture.reset();  // everything goes over the bus
    bus = root + "/bus.sock";
    Transceiver::Instance()->setSocketPath(bus);
    ASSERT_TRUE(Transceiver::Instance()->start());
    ASSERT_TRUE(app.connect(bus, {5}));
  }

  void TearDown() override {
    HandlerCenter::Instance()->drain();
    hub.reset();  // waits for the hub's tasks
    app.close();
    if (sim) sim->stop();
    Transceiver::Instance()->stop();
    HubFixture::TearDown();
  }

  // A simulated camera on the bus (in place of the one before, and without the hub, whose
  // tasks may be talking to it) and the process's camera client, which has its status unless
  // `report` is false (a camera that has not reported yet: pump() later).
  void startCamera(devsim::SimCameraModel::Config config = devsim::SimCameraModel::Config(), bool report = true) {
    hub.reset();
    if (sim) {
      sim->stop();
      ASSERT_TRUE(trktest::waitFor([] { return Transceiver::Instance()->peerCount() == 1; }));
    }
    sim = std::make_unique<devsim::SimCamera>(config, 10);
    ASSERT_TRUE(sim->start(bus));
    ASSERT_TRUE(sim->waitDeclared());
    if (!camera) {
      // One camera client for the process: it follows whichever camera is on the bus.
      Camera::Options co = wiring::cameraOptions();
      co.startThread = false;
      camera = Camera::Instance(co);
    }
    if (!report) return;
    pump();
    ASSERT_TRUE(camera->hasStatus());
  }

  // The camera client asks for the camera's status and takes the answer (the camera has
  // handled every request sent before it). The ticks of a status count the records sent;
  // one fetch at a time, and asked again while the answer is missing (a camera that has just
  // joined the bus may not be routed yet) or an older answer landed last.
  void pump() {
    std::lock_guard<std::mutex> one(pumpMutex);
    const uint32_t before = sim->statusSent();
    for (int attempt = 0; attempt < 20; ++attempt) {
      camera->fetchCameraStatus();
      const bool got = trktest::waitFor(
          [&] {
            const uint32_t sent = sim->statusSent();
            return sent > before && uint32_t(camera->getCameraStatus().ticks) == sent;
          },
          Ms(500));
      if (got) return;
    }
    FAIL() << "no camera status";
  }

  // Sets the camera's mirror and flip from its own menu and waits until the client shows them.
  void setCamera(bool mirror, bool flip) {
    sim->setMirrorFlip(mirror, flip);
    pump();
    ASSERT_EQ(camera->getCameraStatus().mirror != 0, mirror);
    ASSERT_EQ(camera->getCameraStatus().flip != 0, flip);
  }

  AIStatus::Options options() {
    AIStatus::Options o = HubFixture::options();
    const AIStatus::Options wired = wiring::hubOptions();
    o.cameraFlip = wired.cameraFlip;
    o.cameraHasStatus = wired.cameraHasStatus;
    o.cameraMaxRatio = wired.cameraMaxRatio;
    o.gimbalStatus = [this] {
      GimbalStatus s = GimbalStatus::fresh();
      s.view = 0;
      s.baseStatus = mounting.load();
      return s;
    };
    o.postMirrorCheck = nullptr;  // the hub's own task on the work pool
    o.clearTargets = [this] { ++clears; };
    o.setMirrorAndFlip = [this, send = wired.setMirrorAndFlip](bool mirror, bool flip) {
      {
        std::lock_guard<std::mutex> lk(mtx);
        mirrorRequests.push_back({fakeMs.load(), mirror, flip});
      }
      send(mirror, flip);
    };
    o.setHybridZoomRatio = [this, zoom = wired.setHybridZoomRatio](int speed, float ratio, bool force) {
      {
        std::lock_guard<std::mutex> lk(mtx);
        zoomRequests.push_back({speed, ratio, force});
      }
      zoom(speed, ratio, force);
    };
    o.stopZoom = [this, stop = wired.stopZoom](bool force) {
      {
        std::lock_guard<std::mutex> lk(mtx);
        stops.push_back(force ? "zoom" : "zoom, not forced");
      }
      stop(force);
    };
    o.stopHybridZoom = [this, stop = wired.stopHybridZoom](bool force) {
      {
        std::lock_guard<std::mutex> lk(mtx);
        stops.push_back(force ? "hybrid" : "hybrid, not forced");
      }
      stop(force);
    };
    o.sleep = [this](int64_t ms) {
      fakeMs += ms;
      {
        std::lock_guard<std::mutex> lk(mtx);
        sleeps.push_back(ms);
      }
      pump();
      return true;
    };
    o.now = [this] { return double(fakeMs.load()) / 1000.0; };
    return o;
  }

  // A hub whose mirror check, posted at its construction, has finished.
  AIStatus& build() {
    const size_t done = logs.count("Camera Check finished.");
    AIStatus& h = HubFixture::build(options());
    EXPECT_TRUE(trktest::waitFor([&] { return logs.count("Camera Check finished.") > done; }));
    return h;
  }
  using HubFixture::build;

  // One command from device 5; the reply's payload (empty, `replied` false, when none came).
  Bytes request(uint16_t id, const Bytes& payload, bool* replied = nullptr) {
    devsim::Packet reply;
    const bool got = app.request(devsim::makePacket(0x12, 5, 3, 3, id, payload, ++seq), reply, 10000);
    if (replied) *replied = got;
    if (!got) return {};
    EXPECT_EQ(reply.header.packetType, 0x13);
    EXPECT_EQ(reply.header.commandId, id);
    return reply.payload;
  }

  // A reply to device 5 for this command within ms, if any (other packets are skipped).
  bool anyReply(uint16_t id, int ms) {
    devsim::Packet p;
    const auto end = std::chrono::steady_clock::now() + Ms(ms);
    while (std::chrono::steady_clock::now() < end)
      if (app.next(p, 20) && p.header.commandSet == 3 && p.header.commandId == id) return true;
    return false;
  }

  std::vector<MirrorRequest> takeMirrorRequests() {
    std::lock_guard<std::mutex> lk(mtx);
    std::vector<MirrorRequest> out;
    out.swap(mirrorRequests);
    return out;
  }
  // The options with every wait of the hub's tasks held at a gate until openGate().
  AIStatus::Options gatedOptions() {
    AIStatus::Options o = options();
    o.sleep = [this, base = o.sleep](int64_t ms) {
      {
        std::unique_lock<std::mutex> lk(gateMtx);
        gateHeld = true;
        gateCv.notify_all();
        gateCv.wait(lk, [this] { return gateOpen; });
      }
      return base(ms);
    };
    return o;
  }
  // True once a wait is held at the gate (within 10 s).
  bool gateHolds() {
    std::unique_lock<std::mutex> lk(gateMtx);
    return gateCv.wait_for(lk, Ms(10000), [this] { return gateHeld; });
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> lk(gateMtx);
      gateOpen = true;
    }
    gateCv.notify_all();
  }

  std::vector<int64_t> takeSleeps() {
    std::lock_guard<std::mutex> lk(mtx);
    std::vector<int64_t> out;
    out.swap(sleeps);
    return out;
  }

  std::string bus;
  std::mutex pumpMutex;
  devsim::BusPeer app;
  std::unique_ptr<devsim::SimCamera> sim;
  Camera* camera = nullptr;
  uint16_t seq = 100;
  std::atomic<int64_t> fakeMs{0};
  std::atomic<int> clears{0};
  std::atomic<uint8_t> mounting{0};
  std::vector<MirrorRequest> mirrorRequests;
  std::vector<ZoomRequest> zoomRequests;
  std::vector<std::string> stops;
  std::vector<int64_t> sleeps;
  std::mutex gateMtx;
  std::condition_variable gateCv;
  bool gateHeld = false, gateOpen = false;
};

// ---- zoom ----

// Both zoom commands: a speed outside 0..100, a ratio below 1.0, above the camera's largest
// ratio or not a number is refused with 254 and nothing reaches the camera; a wrong length is
// 255; an accepted zoom is passed on as given, forced, and the camera zooms there.
TEST_F(CameraHub, ZoomTable) {
  startCamera();
  build();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    uint8_t speed;
    float ratio;
    uint8_t result;
  };
  const Row rows[] = {
      {101, 2.0f, 254}, {0xFF, 2.0f, 254}, {50, 0.9f, 254},  {50, 4.01f, 254},
      {50, nan, 254},   {50, -nan, 254},   {100, 1.0f, 0},   {0, 4.0f, 0},
      {37, 2.5f, 0},
  };
  int accepted = 0;
  for (uint16_t id : {0x47, 0x48}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(id) + ": " + std::to_string(int(r.speed)) + " " + std::to_string(r.ratio));
      {
        std::lock_guard<std::mutex> lk(mtx);
        zoomRequests.clear();
      }
      EXPECT_EQ(request(id, cat({r.speed}, f32(r.ratio))), Bytes{r.result});
      std::lock_guard<std::mutex> lk(mtx);
      if (r.result != 0) {
        EXPECT_TRUE(zoomRequests.empty());
        continue;
      }
      ++accepted;
      ASSERT_EQ(zoomRequests.size(), 1u);
      EXPECT_EQ(zoomRequests[0].speed, int(r.speed));
      EXPECT_EQ(zoomRequests[0].ratio, r.ratio);
      EXPECT_TRUE(zoomRequests[0].force);
    }
    EXPECT_EQ(request(id, {50, 0, 0, 0x20}), Bytes{255});
    EXPECT_EQ(request(id, cat({50}, cat(f32(2.0f), {0}))), Bytes{255});
  }
  EXPECT_TRUE(trktest::waitFor([&] { return sim->count(0xD0) == accepted; })) << sim->count(0xD0);
  EXPECT_EQ(sim->count(0xD0), accepted);
  EXPECT_TRUE(trktest::waitFor([&] { return sim->ratio() == 2.5f; })) << sim->ratio();

  // The stops reach the camera, forced, whatever the payload (the client sends the hybrid
  // zoom stop for both).
  EXPECT_EQ(request(0x49, {1, 2, 3}), Bytes{0});
  EXPECT_EQ(request(0x4F, {}), Bytes{0});
  EXPECT_EQ(request(0x4F, {}), Bytes{0});
  {
    std::lock_guard<std::mutex> lk(mtx);
    EXPECT_EQ(stops, (std::vector<std::string>{"zoom", "hybrid", "hybrid"}));
  }
  EXPECT_TRUE(trktest::waitFor([&] { return sim->count(0xD2) == 3; })) << sim->count(0xD2);
}

// The fetches read the camera client's records: the ratio (x 10 and as a float), the zoom
// step (0 before the camera ever told it) and the sensor ticks of the last status.
TEST_F(CameraHub, FetchGoldens) {
  startCamera();
  build();
  EXPECT_EQ(request(0x4A, {}), (Bytes{0, 0, 0}));
  EXPECT_EQ(request(0x4D, {}), (Bytes{0, 0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(request(0x4B, {}), (Bytes{0, 10, 0}));

  sim->zoomTo(100, 2.0f);
  ASSERT_TRUE(trktest::waitFor([&] { return sim->ratio() == 2.0f; }));
  camera->fetchHybridRatio();
  camera->fetchCurrStep();
  ASSERT_TRUE(trktest::waitFor([&] { return camera->getZoomStatus().ratio == 2.0f; }));
  ASSERT_TRUE(trktest::waitFor([&] { return camera->getZoomStatus().zoomStep == 85; }));
  EXPECT_EQ(request(0x4B, {}), (Bytes{0, 0x14, 0x00}));
  EXPECT_EQ(request(0x4D, {7}), (Bytes{0, 0x00, 0x00, 0x00, 0x40}));
  EXPECT_EQ(request(0x4A, {}), (Bytes{0, 85, 0}));

  pump();
  pump();
  const uint32_t ticks = sim->statusSent();
  ASSERT_EQ(ticks, 3u);
  EXPECT_EQ(request(0x4C, {}), (Bytes{0, 3, 0, 0, 0}));

  // A fetch that wants no reply gets none.
  ASSERT_TRUE(app.send(devsim::makePacket(0x10, 5, 3, 3, 0x4B, {}, ++seq)));
  EXPECT_FALSE(anyReply(0x4B, 300));
}

// ---- mirror change ----

// The mirror command: already shown, no request; the camera follows at once, on the second
// send, or never (five requests, 255 after about 2 s); a notice changes the mirror and gets
// no answer; a wrong length is 255 at once. Every request carries the camera's flip.
TEST_F(CameraHub, MirrorChangeTable) {
  struct Row {
    const char* name;
    int ignored;        // mirror requests the camera ignores
    bool before;        // the camera's mirror before
    bool flip;          // the camera's flip
    uint8_t type;
    Bytes payload;
    int reply;          // -1: none
    size_t requests;
    int64_t minMs, maxMs;  // the task's time on the fast clock
  };
  const Row rows[] = {
      {"already set", 0, true, false, 0x12, {1}, 0, 0, 0, 0},
      {"already clear", 0, false, true, 0x12, {0}, 0, 0, 0, 0},
      {"follows at once", 0, false, true, 0x12, {1}, 0, 1, 10, 10},
      {"unmirrors", 0, true, false, 0x12, {0}, 0, 1, 10, 10},
      {"follows on the second send", 1, false, true, 0x12, {7}, 0, 2, 500, 530},
      {"never follows", -1, true, true, 0x12, {0}, 255, 5, 2000, 2100},
      {"notice", 0, false, false, 0x10, {1}, -1, 1, 10, 10},
      {"two bytes", 0, false, false, 0x12, {1, 1}, 255, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    devsim::SimCameraModel::Config config;
    config.ignoredMirrorRequests = r.ignored;
    startCamera(config);
    setCamera(r.before, r.flip);
    if (HasFatalFailure()) return;
    // The mirror check at the hub's construction finds the camera as stored.
    editSettings([&](uset::USetting& s) { s.mutable_func_set()->set_mirror(r.before); });
    build();
    takeMirrorRequests();
    takeSleeps();
    clears = 0;
    fakeMs = 0;

    const auto packet = devsim::makePacket(r.type, 5, 3, 3, 0x44, r.payload, ++seq);
    if (r.reply >= 0) {
      devsim::Packet reply;
      ASSERT_TRUE(app.request(packet, reply, 10000));
      EXPECT_EQ(reply.payload, Bytes{uint8_t(r.reply)});
    } else {
      ASSERT_TRUE(app.send(packet));
      ASSERT_TRUE(trktest::waitFor([&] { return sim->mirror(); }));
      hub.reset();  // waits for the task
      EXPECT_FALSE(anyReply(0x44, 200));
    }
    const std::vector<MirrorRequest> sent = takeMirrorRequests();
    ASSERT_EQ(sent.size(), r.requests);
    const bool wanted = r.payload[0] != 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].mirror, wanted) << i;
      EXPECT_EQ(sent[i].flip, r.flip) << i;
      if (i > 0) {  // each more than 500 ms after the last
        EXPECT_GT(sent[i].atMs - sent[i - 1].atMs, 500) << i;
        EXPECT_LE(sent[i].atMs - sent[i - 1].atMs, 520) << i;
      }
    }
    EXPECT_GE(fakeMs.load(), r.minMs);
    EXPECT_LE(fakeMs.load(), r.maxMs);
    // The targets go once per change that needs a request.
    EXPECT_EQ(clears.load(), r.requests > 0 ? 1 : 0);
    EXPECT_TRUE(trktest::waitFor([&] { return sim->count(0xC2) == int(r.requests); })) << sim->count(0xC2);
    if (r.ignored >= 0 && r.requests > 0) {
      EXPECT_EQ(sim->mirror(), wanted);
      EXPECT_EQ(sim->flip(), r.flip);
    }
  }
}

// A change from another device while one runs waits for it (the mirror-change slot holds one
// task running and one waiting): the two never run side by side, and each gets its answer.
TEST_F(CameraHub, MirrorChangesRunOneAfterTheOther) {
  devsim::SimCameraModel::Config config;
  config.ignoredMirrorRequests = -1;
  startCamera(config);
  AIStatus::Options o = gatedOptions();  // the first change waits at the gate for the second
  std::atomic<int> inside{0}, most{0};
  o.sleep = [&, gated = o.sleep](int64_t ms) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    const bool going = gated(ms);
    --inside;
    return going;
  };
  build(o);
  devsim::BusPeer other;
  ASSERT_TRUE(other.connect(bus, {6}));
  devsim::Packet a, b;
  std::thread t([&] { EXPECT_TRUE(app.request(devsim::makePacket(0x12, 5, 3, 3, 0x44, {1}, 2), a, 10000)); });
  ASSERT_TRUE(gateHolds());
  ASSERT_TRUE(other.send(devsim::makePacket(0x12, 6, 3, 3, 0x44, {1}, 1)));
  ASSERT_TRUE(trktest::waitFor([&] { return hub->taskSlot(AIStatus::TaskKind::kMirrorChange).waitingCount() == 1; }));
  openGate();
  EXPECT_TRUE(other.next(b, 10000));
  t.join();
  EXPECT_EQ(a.payload, Bytes{255});
  EXPECT_EQ(b.payload, Bytes{255});
  hub.reset();
  EXPECT_EQ(takeMirrorRequests().size(), 10u);
  EXPECT_EQ(most.load(), 1) << "two changes waited side by side";
  other.close();
}

// A flood of mirror requests while a change runs: the change under way goes on, the newest
// request waits, and each request it replaced is answered 254 at once; the last one asked for
// is the one made. Every request is answered exactly once, and the hub's changes hold one
// pool thread.
TEST_F(CameraHub, MirrorFloodEndsAtTheLastOneAskedFor) {
  startCamera();
  setCamera(false, false);
  if (HasFatalFailure()) return;
  const size_t checked = logs.count("Camera Check finished.");
  build(gatedOptions());
  ASSERT_TRUE(trktest::waitFor([&] { return logs.count("Camera Check finished.") > checked; }));
  takeMirrorRequests();
  clears = 0;

  // The first change asks for mirror on and waits for the camera at the gate.
  const uint16_t first = ++seq;
  ASSERT_TRUE(app.send(devsim::makePacket(0x12, 5, 3, 3, 0x44, {1}, first)));
  ASSERT_TRUE(gateHolds());
  // 200 more, alternating, the last one mirror off; 64 to a write, as a flooding peer does.
  constexpr int kFlood = 200;
  std::vector<uint8_t> bytes;
  std::map<uint16_t, uint8_t> wanted;
  for (int i = 0; i < kFlood; ++i) {
    const uint16_t s = ++seq;
    const uint8_t m = (i % 2 == 0) ? 0 : 1;
    wanted[s] = i == kFlood - 1 ? 0 : m;
    const std::vector<uint8_t> frame = devsim::encodeFrame(devsim::makePacket(0x12, 5, 3, 3, 0x44, {wanted[s]}, s));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    if ((i + 1) % 64 == 0 || i == kFlood - 1) {
      ASSERT_TRUE(app.sendRaw(bytes.data(), bytes.size()));
      bytes.clear();
    }
  }
  // The replaced ones are answered while the first change still waits.
  std::map<uint16_t, std::vector<Bytes>> answers;
  auto collect = [&](size_t n) {
    devsim::Packet p;
    const auto end = std::chrono::steady_clock::now() + Ms(20000);
    while (answers.size() < n && std::chrono::steady_clock::now() < end)
      if (app.next(p, 50) && p.header.commandId == 0x44) answers[p.header.sequence].push_back(p.payload);
  };
  collect(kFlood - 1);
  ASSERT_EQ(answers.size(), size_t(kFlood - 1));
  for (const auto& a : answers) {
    EXPECT_NE(a.first, first);
    EXPECT_NE(a.first, seq) << "the last one asked for was answered before it ran";
    EXPECT_EQ(a.second, std::vector<Bytes>{Bytes{254}}) << a.first;
  }
  CoalescingSlot& slot = hub->taskSlot(AIStatus::TaskKind::kMirrorChange);
  EXPECT_TRUE(slot.isRunning());
  EXPECT_EQ(slot.waitingCount(), 1u);
  EXPECT_EQ(slot.replacedCount(), uint64_t(kFlood - 1));
  // (The settings load's check may still be leaving its pool thread.)
  EXPECT_TRUE(trktest::waitFor([] { return WorkThreadPool::Instance().busyCount() == 1; }));

  openGate();
  collect(kFlood + 1);
  ASSERT_EQ(answers.size(), size_t(kFlood + 1));
  EXPECT_EQ(answers[first], std::vector<Bytes>{Bytes{0}});
  EXPECT_EQ(answers[seq], std::vector<Bytes>{Bytes{0}});
  EXPECT_FALSE(anyReply(0x44, 200)) << "a request answered twice";
  // The camera was asked twice: on by the first change, off by the last.
  const std::vector<MirrorRequest> sent = takeMirrorRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].mirror);
  EXPECT_FALSE(sent[1].mirror);
  EXPECT_EQ(clears.load(), 2);
  EXPECT_FALSE(sim->mirror());
  EXPECT_FALSE(slot.isRunning());
}

// ---- mirror check ----

// The check posted by each settings load: the camera agrees at once (no request), after two
// rounds, or never (three requests 500 ms apart, then the failure line); the flip read at the
// load goes with every request.
TEST_F(CameraHub, MirrorCheckTable) {
  struct Row {
    const char* name;
    int ignored;
    bool stored;         // the stored mirror setting
    bool cameraMirror;   // the camera's mirror before
    bool flip;
    size_t requests;
    bool failed;
  };
  const Row rows[] = {
      {"agrees, clear", 0, false, false, false, 0, false},
      {"agrees, mirrored", 0, true, true, true, 0, false},
      {"after two rounds", 1, true, false, true, 2, false},
      {"never", -1, true, false, true, 3, true},
      {"never, to clear", -1, false, true, false, 3, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    devsim::SimCameraModel::Config config;
    config.ignoredMirrorRequests = r.ignored;
    startCamera(config);
    setCamera(r.cameraMirror, r.flip);
    if (HasFatalFailure()) return;
    editSettings([&](uset::USetting& s) { s.mutable_func_set()->set_mirror(r.stored); });
    takeMirrorRequests();
    takeSleeps();
    logs.clear();
    fakeMs = 0;

    build();  // loadUserSetting posts the check
    ASSERT_TRUE(logs.waitFor("Camera Check finished.")) << logs.all();
    EXPECT_TRUE(logs.has("Camera Check Begin ...", google::GLOG_WARNING));
    const std::string failure = std::string("Camera Change to Mirror ") + (r.stored ? "1" : "0") + " Failed.";
    EXPECT_EQ(logs.has(failure, google::GLOG_ERROR), r.failed);
    const std::vector<MirrorRequest> sent = takeMirrorRequests();
    ASSERT_EQ(sent.size(), r.requests);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].mirror, r.stored);
      EXPECT_EQ(sent[i].flip, r.flip);
      EXPECT_EQ(sent[i].atMs, int64_t(500 * i));
    }
    EXPECT_EQ(takeSleeps(), std::vector<int64_t>(r.requests, 500));
    EXPECT_EQ(clears.load(), 0);
    if (r.failed) {
      // The failure comes before the end line.
      const auto lines = logs.lines();
      size_t fail = lines.size(), end = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(failure) != std::string::npos) fail = i;
        if (lines[i].find("Camera Check finished.") != std::string::npos) end = i;
      }
      EXPECT_LT(fail, end);
    } else {
      EXPECT_EQ(camera->getCameraStatus().mirror != 0, r.stored);
    }
  }
}

// Settings loads in a row while a check waits: the check under way goes on, the latest load's
// check waits, the ones between never run.
TEST_F(CameraHub, MirrorChecksOfSettingsLoadsInARowCoalesce) {
  devsim::SimCameraModel::Config config;
  config.ignoredMirrorRequests = -1;  // a check that wants a change goes its three rounds
  startCamera(config);
  setCamera(false, false);
  if (HasFatalFailure()) return;
  editSettings([](uset::USetting& s) { s.mutable_func_set()->set_mirror(true); });
  takeMirrorRequests();
  build(gatedOptions());  // its check wants mirror on and waits at the gate after its first request
  ASSERT_TRUE(gateHolds());
  for (int i = 0; i < 10; ++i) {
    editSettings([i](uset::USetting& s) { s.mutable_func_set()->set_mirror(i % 2 == 0); });
    hub->loadUserSetting();  // the last one stores mirror off, as the camera shows
  }
  CoalescingSlot& slot = hub->taskSlot(AIStatus::TaskKind::kMirrorCheck);
  EXPECT_EQ(slot.waitingCount(), 1u);
  EXPECT_EQ(slot.replacedCount(), 9u);
  openGate();
  ASSERT_TRUE(trktest::waitFor([&] { return logs.count("Camera Check finished.") == 2; })) << logs.all();
  EXPECT_EQ(logs.count("Camera Check Begin ..."), 2u);
  EXPECT_EQ(logs.count("Camera Change to Mirror 1 Failed."), 1u);
  const std::vector<MirrorRequest> sent = takeMirrorRequests();
  ASSERT_EQ(sent.size(), 3u) << "the last check found the camera as stored";
  for (const MirrorRequest& m : sent) EXPECT_TRUE(m.mirror);
}

// The hub going away while its check waits: the wait is cut short, the task ends without
// its last lines and the hub is freed only after it.
TEST_F(CameraHub, HubGoesWhileItsCheckWaits) {
  devsim::SimCameraModel::Config config;
  config.ignoredMirrorRequests = -1;
  startCamera(config);
  editSettings([](uset::USetting& s) { s.mutable_func_set()->set_mirror(true); });
  AIStatus::Options o = options();
  o.sleep = nullptr;  // the hub's own wait, on the real clock
  o.now = nullptr;
  build(o);
  ASSERT_TRUE(trktest::waitFor([&] { return !takeMirrorRequests().empty(); }));
  hub.reset();
  EXPECT_FALSE(logs.has("Camera Check finished."));
  EXPECT_FALSE(logs.has("Failed."));
}

// ---- mirror and flip agreement ----

// The gimbal's mounting byte against the camera's flip: upright and flipped, or upside down
// and not flipped, drop the targets and ask for the other mirror with the gimbal's flip; the
// same request goes again on every run until the camera's status shows it. Agreeing, or a
// mounting byte of 2, changes nothing.
TEST_F(CameraHub, AgreementTruthTable) {
  startCamera();
  build();
  struct Row {
    uint8_t mounting;
    bool flip;
    bool acts;
  };
  const Row rows[] = {{0, false, false}, {0, true, true},  {1, false, true},
                      {1, true, false},  {2, false, false}, {2, true, false}};
  for (const Row& r : rows) {
    for (bool mirror : {false, true}) {
      SCOPED_TRACE(std::to_string(r.mounting) + "/" + std::to_string(r.flip) + "/" + std::to_string(mirror));
      setCamera(mirror, r.flip);
      if (HasFatalFailure()) return;
      mounting = r.mounting;
      takeMirrorRequests();
      clears = 0;

      hub->mirrorFlipAgreement();
      hub->mirrorFlipAgreement();  // the camera's status has not changed yet
      std::vector<MirrorRequest> sent = takeMirrorRequests();
      if (!r.acts) {
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(clears.load(), 0);
        continue;
      }
      ASSERT_EQ(sent.size(), 2u);
      for (const MirrorRequest& m : sent) {
        EXPECT_EQ(m.mirror, !mirror);
        EXPECT_EQ(m.flip, r.mounting == 1);
      }
      EXPECT_EQ(clears.load(), 2);
      pump();  // the camera shows it: agreement
      EXPECT_EQ(camera->getCameraStatus().flip != 0, r.mounting == 1);
      EXPECT_EQ(camera->getCameraStatus().mirror != 0, !mirror);
      hub->mirrorFlipAgreement();
      EXPECT_TRUE(takeMirrorRequests().empty());
      EXPECT_EQ(clears.load(), 2);
    }
  }
}

// The hub's 0.5 s timer runs the agreement (here every 50 ms): an upside-down gimbal gets the
// camera flipped; the requests stop once the camera's status shows the flip.
TEST_F(CameraHub, TimerKeepsTheFlipInStep) {
  startCamera();
  mounting = 1;
  AIStatus::Options o = options();
  o.startTimers = true;
  o.statusPeriod = o.userInfoPeriod = 10.0f;
  o.mirrorFlipPeriod = 0.05f;
  build(o);
  ASSERT_TRUE(trktest::waitFor([&] {
    std::lock_guard<std::mutex> lk(mtx);
    return mirrorRequests.size() >= 3;
  }));
  pump();
  EXPECT_TRUE(camera->getCameraStatus().flip != 0);
  std::this_thread::sleep_for(Ms(150));  // a run may have been under way
  takeMirrorRequests();
  const int clearsBefore = clears.load();
  std::this_thread::sleep_for(Ms(300));
  EXPECT_TRUE(takeMirrorRequests().empty());
  EXPECT_EQ(clears.load(), clearsBefore);
  EXPECT_TRUE(sim->flip());
}

// ---- a camera that reports late ----

// Until the camera's first status its client holds a placeholder (neither mirrored nor
// flipped): the agreement waits for the real status. A camera flipped already under an
// upside-down gimbal gets no request, before its status or after; once the two disagree, the
// agreement acts.
TEST_F(CameraHub, AgreementWaitsForTheCamerasFirstStatus) {
  startCamera(devsim::SimCameraModel::Config(), false);
  sim->setMirrorFlip(false, true);
  mounting = 1;
  AIStatus::Options o = options();
  o.postMirrorCheck = [](bool) {};
  build(o);
  ASSERT_FALSE(camera->hasStatus());
  hub->mirrorFlipAgreement();
  hub->mirrorFlipAgreement();
  EXPECT_TRUE(takeMirrorRequests().empty()) << "a request made from the placeholder";
  EXPECT_EQ(clears.load(), 0);

  pump();  // the first status: flipped, as the gimbal wants
  hub->mirrorFlipAgreement();
  EXPECT_TRUE(takeMirrorRequests().empty());
  mounting = 0;
  hub->mirrorFlipAgreement();
  const std::vector<MirrorRequest> sent = takeMirrorRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].mirror);
  EXPECT_FALSE(sent[0].flip);
  EXPECT_EQ(clears.load(), 1);
}

// The mirror check waits (on the hub's clock, at most 10 s) for the camera's first status and
// compares the stored mirror with it, sending the flip that status shows. Each case in its
// own process: the camera client reports only once.
struct LateCheckCase {
  const char* name;
  bool stored;       // the stored mirror setting
  bool mirror;       // the camera's, as it starts
  bool flip;
  int64_t reportMs;  // when the camera's first status arrives (-1: never)
  std::vector<std::pair<bool, bool>> requests;  // mirror and flip of each request
};

void PrintTo(const LateCheckCase& c, std::ostream* os) { *os << c.name; }

class CameraHubLate : public CameraHub, public testing::WithParamInterface<LateCheckCase> {};

TEST_P(CameraHubLate, MirrorCheckWaitsForTheCamerasFirstStatus) {
  const LateCheckCase& c = GetParam();
  startCamera(devsim::SimCameraModel::Config(), false);
  sim->setMirrorFlip(c.mirror, c.flip);
  editSettings([&](uset::USetting& s) { s.mutable_func_set()->set_mirror(c.stored); });
  AIStatus::Options o = options();
  o.sleep = [this, at = c.reportMs](int64_t ms) {
    fakeMs += ms;
    {
      std::lock_guard<std::mutex> lk(mtx);
      sleeps.push_back(ms);
    }
    if (at >= 0 && fakeMs.load() >= at) pump();
    return true;
  };
  build(o);
  const bool reports = c.reportMs >= 0;
  const std::string end = reports ? "Camera Check finished." : "Camera Check: no camera status after 10 s";
  ASSERT_TRUE(logs.waitFor(end)) << logs.all();
  EXPECT_TRUE(logs.has("Camera Check Begin ...", google::GLOG_WARNING));
  std::vector<std::pair<bool, bool>> sent;
  for (const MirrorRequest& m : takeMirrorRequests()) {
    EXPECT_GE(m.atMs, c.reportMs) << "a request before the camera's status";
    sent.emplace_back(m.mirror, m.flip);
  }
  EXPECT_EQ(sent, c.requests);
  EXPECT_FALSE(logs.has("Failed."));
  if (reports) {
    EXPECT_EQ(sim->mirror(), c.stored);
    EXPECT_EQ(sim->flip(), c.flip);
  } else {
    EXPECT_EQ(logs.count("no camera status", google::GLOG_ERROR), 1u);
    EXPECT_FALSE(logs.has("Camera Check finished."));
    EXPECT_EQ(fakeMs.load(), AIStatus::kMirrorCheckStatusWaitMs);
    EXPECT_EQ(sim->count(0xC2), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Late, CameraHubLate,
    testing::Values(LateCheckCase{"StartsMirroredAgainstTheSetting", false, true, false, 2000, {{false, false}}},
                    LateCheckCase{"FlippedCameraKeepsItsFlip", true, false, true, 2000, {{true, true}}},
                    LateCheckCase{"AgreesOnceItReports", true, true, true, 9900, {}},
                    LateCheckCase{"NeverReports", true, false, true, -1, {}}),
    [](const testing::TestParamInfo<LateCheckCase>& info) { return std::string(info.param.name); });

}  // namespace
