#include "tests/TaskFunc/ControlHarness.h"

#include <glog/logging.h>

#include <chrono>
#include <cstdlib>

#include "Mix/Wiring.h"
#include "ProcessOptions.h"
#include "Proto/UsetPB.h"
#include "TaskFunc/CallbackDistance.h"
#include "WireCodec.h"
#include "platform/config/ParamStore.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "platform/log/LogServer.h"
#include "platform/runtime/Sleep.h"
#include "tests/TaskFunc/ControllerRig.h"
#include "tests/platform/nn/NnFixture.h"
#include "tests/support/TempDir.h"

namespace ctrlharness {

namespace {
constexpr int kCameraPassMs = 100;
constexpr int kGimbalStatusMs = 2000;
// The harness's own packets: a marker to a device and the device's echo (a command set no
// peer uses).
constexpr uint8_t kSyncSet = 0x7E;
constexpr uint16_t kMarkerId = 0x7FF0;
constexpr uint16_t kEchoId = 0x7FF1;
constexpr int kSyncTimeoutMs = 10000;
constexpr int kResendMs = 500;  // a marker without its echo by then is sent again

ControlHarness* g_harness = nullptr;
}  // namespace

Frame personFrame(float cx, float cy, float w, float h) {
  Frame f;
  f.target = ctrltest::target(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2);
  f.bodies = {f.target.bodyRoi->box};
  return f;
}

std::shared_ptr<BlobGeneral<float>> scoreMapVotingFor(float x, float y) {
  ctrltest::ScoreMap map(1.0f);
  for (int i = 0; i < map.H; ++i)
    for (int j = 0; j < map.W; ++j) map.set(i, j, 1.0f, x, y);
  return map.blob;
}

ControlHarness& ControlHarness::instance() { return instance(Options()); }

ControlHarness& ControlHarness::instance(const Options& options) {
  static ControlHarness* harness = new ControlHarness(options);  // lives with the singletons
  return *harness;
}

ControlHarness::ControlHarness(const Options& options)
    : gimbal_(2, devsim::SimGimbalModel(options.gimbal), 1),
      camera_(1, devsim::SimCameraModel(), 1),
      frameMs_(options.frameMs > 0 ? options.frameMs : 33) {
  open_project_config();  // configuration keys (LogOptions/...), enumerations, networks
  const std::string params = options.paramsFile.empty()
                                 ? std::string(TRK_SOURCE_DIR) + "/config/common/param_horizontal.json"
                                 : options.paramsFile;
  singleton_ParamStore(params, false, 0);
  init_LogServer();

  static TempDir tmp("trk_harness");
  CHECK(!tmp.path().empty());
  UsetPB::Options so;
  so.startTimer = false;
  so.now = [this] { return double(clockMs_) / 1000.0; };
  auto store = std::make_shared<UsetPB>(
      UsetIO(tmp.path() + "/ai", "config/usetting.json", tmp.path() + "/app/config/usetting.json"), so);

  // A temporary bus with the two devices on it, their time moved on by the harness alone.
  HandlerCenter::Instance()->setCB(
      kSyncSet, kEchoId,
      [this](const OrviProtoHeader& h, const std::shared_ptr<Buffer>&) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (h.source == 1 || h.source == 2) echoed_by_[h.source] = h.sequence;
        echoed_.notify_all();
      },
      true);
  busPath_ = tmp.path() + "/bus.sock";
  Transceiver::Instance()->setSocketPath(busPath_);
  CHECK(Transceiver::Instance()->start());
  gimbal_.setFilter(recorder(2));
  camera_.setFilter(recorder(1));
  CHECK(gimbal_.startManual(busPath_, 3000));
  CHECK(camera_.startManual(busPath_, 3000));
  CHECK(gimbal_.waitDeclared(3000));  // what the clients send before that is dropped
  CHECK(camera_.waitDeclared(3000));
  g_harness = this;
  // The bus threads log: they stop before the process's exit takes the logger down.
  std::atexit([] {
    g_harness->camera_.stop();
    g_harness->gimbal_.stop();
    Transceiver::Instance()->stop();
    HandlerCenter::Instance()->drain();
  });

  wiring::install();
  // The clients' options first: the hub's start reads the camera client and makes it.
  Camera::Options co = wiring::cameraOptions();
  co.startThread = false;
  co.nowMs = [this] { return double(clockMs_); };
  co.sleepMs = [](int) {};  // no blocking waits on the harness clock
  ProcessOptions<Camera::Options>::set(co);

  Gimbal::Options go = wiring::gimbalOptions();
  go.settings = store;
  go.startThreads = false;
  go.sleep = [this](int64_t ms) {  // the initial move's waits: the gimbal answers, then moves on
    pump();
    advance(int(ms));
    pump();
    return true;
  };
  go.now = [this] { return double(clockMs_) / 1000.0; };
  ProcessOptions<Gimbal::Options>::set(go);

  AIStatus::Options ho = wiring::hubOptions();
  ho.settings = store;
  ho.startTimers = false;
  ho.postMirrorCheck = [](bool) {};
  hub_ = AIStatus::Instance(ho);
  cameraClient_ = Camera::Instance();
  gimbalClient_ = Gimbal::Instance();

  // The camera reports before anything reads its ratio; the gimbal makes its initial move.
  cameraClient_->threadPass();
  pump();
  gimbalClient_->statusPass();
  pump();
  gimbalClient_->initResetPass();
  pump();

  Controller::Options ctl = wiring::controllerOptions();
  const bool vertical = options.vertical;
  ctl.isVertical = [vertical] { return vertical; };
  singleton_Controller(ctl);
  singleton_GimbalController(wiring::gimbalControllerOptions());
  singleton_StaticZoomController();
  pump();
  take(1);
  take(2);
}

devsim::BusPeer::Filter ControlHarness::recorder(uint8_t device) {
  return [this, device](const devsim::Packet& p, devsim::BusPeer::Direction d) {
    devsim::BusPeer::Verdict pass;
    if (d == devsim::BusPeer::Direction::Out) return pass;
    if (p.header.commandSet == kSyncSet && p.header.commandId == kMarkerId) {
      // Everything before the marker has been handled and answered: the echo follows the replies.
      const devsim::Packet echo = devsim::makePacket(0x10, device, 3, kSyncSet, kEchoId, {}, p.header.sequence);
      if (device == 2)
        gimbal_.send(echo);
      else
        camera_.send(echo);
      devsim::BusPeer::Verdict drop;
      drop.fate = devsim::BusPeer::Verdict::Drop;
      return drop;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    sent_.push_back(p);
    ++received_;
    return pass;
  };
}

void ControlHarness::syncRound() {
  uint16_t round;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    round_ = uint16_t(round_ + 1 == 0 ? 1 : round_ + 1);
    round = round_;
  }
  // Each device echoes the round's marker behind its replies. A marker sent before the bus
  // knows which connection speaks for the device is dropped, so it is sent again until the
  // echo comes; an echo of an earlier round never counts for this one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncTimeoutMs);
  for (;;) {
    for (uint8_t device : {uint8_t(2), uint8_t(1)}) {
      {
        std::lock_guard<std::mutex> lk(mutex_);
        if (echoed_by_[device] == round) continue;
      }
      OrviProtoHeader h = devsim::makeHeader(0x10, 3, device, kSyncSet, kMarkerId, round);
      CHECK_EQ(Transceiver::Instance()->sendOrviPacket(h, nullptr, 0, 1), 0);
    }
    std::unique_lock<std::mutex> lk(mutex_);
    const bool both = echoed_.wait_for(lk, std::chrono::milliseconds(kResendMs),
                                       [&] { return echoed_by_[1] == round && echoed_by_[2] == round; });
    if (both) break;
    CHECK(std::chrono::steady_clock::now() < deadline) << "a device did not echo the harness's marker";
  }
  HandlerCenter::Instance()->drain();
}

void ControlHarness::pump() {
  for (;;) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      before = received_;
    }
    syncRound();
    std::lock_guard<std::mutex> lk(mutex_);
    if (received_ == before) return;
  }
}

void ControlHarness::advance(int ms) {
  for (int i = 0; i < ms; ++i) {
    ++clockMs_;
    gimbal_.tick(1);
    camera_.tick(1);
    if (clockMs_ % kCameraPassMs == 0 && cameraClient_) {
      cameraClient_->threadPass();
      pump();
    }
    if (clockMs_ % kGimbalStatusMs == 0 && gimbalClient_) {
      gimbalClient_->statusPass();
      pump();
    }
  }
}

CtrlOut ControlHarness::step(const Frame& frame) {
  CtrlIn in;
  in.scoreMap = frame.scoreMap;
  in.bodies = frame.bodies;
  in.ratio = frame.ratio;
  in.target = frame.target;
  const CtrlOut out = singleton_Controller()->run_once(in);
  singleton_GimbalController()->run(out);
  singleton_StaticZoomController()->run(out.scale);
  pump();
  advance(frameMs_);
  return out;
}

void ControlHarness::stepWithoutDetection(bool sendZero) {
  if (sendZero) singleton_GimbalController()->run(CtrlOut{});
  pump();
  advance(frameMs_);
}

void ControlHarness::startAsASelection(float panSpeed, float pitchSpeed, bool slowdown) {
  singleton_Controller()->single->resetTarget();
  singleton_DistanceObserver()->samples.store(0);
  if (!slowdown) return;
  singleton_GimbalController()->decayXSpd(panSpeed);
  singleton_GimbalController()->decayYSpd(pitchSpeed);
}

std::vector<devsim::Packet> ControlHarness::take(uint8_t device) {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<devsim::Packet> out, keep;
  for (auto& p : sent_) (p.header.destination == device ? out : keep).push_back(std::move(p));
  sent_.swap(keep);
  return out;
}

std::vector<ControlHarness::SpeedRequest> ControlHarness::speedRequests(const std::vector<devsim::Packet>& packets) {
  std::vector<SpeedRequest> out;
  for (const auto& p : packets) {
    if (p.header.destination != 2 || p.header.commandId != 0x05) continue;
    wire::Reader r(p.payload.data(), p.payload.size());
    SpeedRequest q{};
    q.roll = r.i16();
    q.pitch = r.i16();
    q.yaw = r.i16();
    out.push_back(q);
  }
  return out;
}

int ControlHarness::countId(const std::vector<devsim::Packet>& packets, uint16_t id) {
  int n = 0;
  for (const auto& p : packets) n += p.header.commandId == id ? 1 : 0;
  return n;
}

}  // namespace ctrlharness
