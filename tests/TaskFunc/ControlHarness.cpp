#include "tests/TaskFunc/ControlHarness.h"

#include <glog/logging.h>

#include <cstdlib>

#include "Mix/Wiring.h"
#include "Proto/UsetPB.h"
#include "TaskFunc/CallbackDistance.h"
#include "WireCodec.h"
#include "platform/config/ParamStore.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "platform/log/LogServer.h"
#include "tests/TaskFunc/ControllerRig.h"
#include "tests/platform/nn/NnFixture.h"
#include "tests/support/TempDir.h"

namespace ctrlharness {

namespace {
constexpr int kFrameMs = 33;
constexpr int kCameraPassMs = 100;
constexpr int kGimbalStatusMs = 2000;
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

ControlHarness::ControlHarness(const Options& options) {
  open_project_config();  // configuration keys (LogOptions/...), enumerations, networks
  const std::string params =
      options.paramsFile.empty() ? std::string(TRK_SOURCE_DIR) + "/tests/TaskFunc/harness_params.json"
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

  // Every packet of the service goes to the queue instead of a bus.
  Transceiver::Instance()->setSendHook([this](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
    devsim::Packet packet{h, {}};
    if (p) packet.payload.assign(p->data(), p->data() + p->size());
    std::lock_guard<std::mutex> lk(queueMutex_);
    queue_.push_back(std::move(packet));
  });

  wiring::install();
  AIStatus::Options ho = wiring::hubOptions();
  ho.settings = store;
  ho.startTimers = false;
  ho.postMirrorCheck = [](bool, bool) {};
  hub_ = AIStatus::Instance(ho);

  Camera::Options co = wiring::cameraOptions();
  co.startThread = false;
  co.nowMs = [this] { return double(clockMs_); };
  co.sleepMs = [](int) {};  // no blocking waits on the harness clock
  cameraClient_ = Camera::Instance(co);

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
  gimbalClient_ = Gimbal::Instance(go);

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

void ControlHarness::deliver(const devsim::Packet& p) {
  sent_.push_back(p);
  devsim::Packet reply;
  bool due = false;
  if (p.header.destination == 2) due = gimbal_.handle(p, &reply);
  if (p.header.destination == 1) due = camera_.handle(p, &reply);
  if (due) Transceiver::Instance()->inject(reply.header, devsim::toBuffer(reply.payload));
}

void ControlHarness::pump() {
  for (;;) {
    std::vector<devsim::Packet> batch;
    {
      std::lock_guard<std::mutex> lk(queueMutex_);
      batch.swap(queue_);
    }
    if (batch.empty()) {
      HandlerCenter::Instance()->drain();
      std::lock_guard<std::mutex> lk(queueMutex_);
      if (queue_.empty()) return;
      continue;
    }
    for (const devsim::Packet& p : batch) deliver(p);
    HandlerCenter::Instance()->drain();
  }
}

void ControlHarness::advance(int ms) {
  for (int i = 0; i < ms; ++i) {
    ++clockMs_;
    gimbal_.advance(1);
    camera_.advance(1);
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
  advance(kFrameMs);
  return out;
}

void ControlHarness::startAsASelection(float panSpeed, float pitchSpeed) {
  singleton_Controller()->single->resetTarget();
  singleton_DistanceObserver()->samples.store(0);
  singleton_GimbalController()->decayXSpd(panSpeed);
  singleton_GimbalController()->decayYSpd(pitchSpeed);
}

std::vector<devsim::Packet> ControlHarness::take(uint8_t device) {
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
