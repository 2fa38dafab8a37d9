// The launch-pad executor's costs, each against a baseline in the same run:
//  - one play frame with a zoom pad (2), a gimbal pad (12) and the speed switch (90) loaded,
//    against the same three pads' play called directly (the same client calls without the
//    executor): goal <= 2x;
//  - the launch-pad status fetch (0x69) round trip over the device bus while a caller steps
//    play at 30 Hz, against TRK_SVC_STATUS_FETCH (0x6C) in the same conditions: p99 goal <= 1.5x.
// The process's hub, camera and gimbal clients run without threads on a private settings
// store and a private bus; the gimbal client sends (its gate open), nobody plays the devices.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Device/AIStatus.h"
#include "bench/support/BenchBus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Launchpad/LPExecutor.h"
#include "Launchpad/LPadGen.h"
#include "ProcessOptions.h"
#include "Proto/UsetPB.h"
#include "platform/config/ParamStore.h"
#include "platform/devsim/BusPeer.h"
#include "platform/link/Transceiver.h"

namespace {

struct Rig {
  std::string root;
  std::shared_ptr<UsetPB> store;
  std::shared_ptr<LPadExecutor> executor;
  std::vector<std::shared_ptr<LPadBase>> direct;  // the same pads, stepped without the executor
  devsim::BusPeer peer;                           // device 5
  CtrlIn in;
  CtrlOut out;
  bool ok = false;
};

Rig& rig() {
  static Rig* r = [] {
    auto* rg = new Rig;
    // Logs go to files, as in the service (each command logs its "[CMD]" line).
    BenchBus b = startBenchBus("launchpad_bench");
    if (!b.listening) return rg;
    rg->root = b.root;
    rg->store = b.store;
    const std::string bus = b.bus;

    Camera::Options co;
    co.startThread = false;
    Camera* camera = Camera::Instance(co);
    Gimbal::Options go;
    go.settings = rg->store;
    go.params = ParamStore::from_text("{}", "bench");
    go.startThreads = false;
    go.registerHandlers = false;
    Gimbal* gimbal = Gimbal::Instance(go);
    gimbal->ready = true;
    gimbal->updateStatus([](GimbalStatus& s) { s.view = 0; });

    LPadExecutor::Options lo;
    lo.cameraStatus = [] {
      CameraStatus s{};
      s.mainWorkMode = 1;
      return s;
    };
    lo.gimbalView = [gimbal] { return gimbal->status().view; };
    lo.hubBlock = [] { return AIStatus::Instance()->getBlock(); };
    lo.startThread = false;
    rg->executor = std::make_shared<LPadExecutor>(lo);
    std::shared_ptr<LPadExecutor> ex = rg->executor;

    AIStatus::Options o;
    o.settings = rg->store;
    o.gimbalStatus = [gimbal] { return gimbal->status(); };
    o.cameraFlip = [camera] { return camera->getCameraStatus().flip != 0; };
    o.cameraMaxRatio = [] { return 4.0f; };
    o.postMirrorCheck = [](bool) {};
    o.startTimers = false;
    o.launchpadStatus = [ex](unsigned char* out, int* len) { ex->serialize(out, len); };
    AIStatus::Instance(o);

    for (LPadCategory c : {US_ZOOM_IN_OUT_CYCLE, ROLL_ROTATE_LR_CYCLE, TSM_SWITCH}) {
      if (ex->post(c, LPAD_LOAD) != 0) return rg;
      rg->direct.push_back(lpadGenerator(c));
    }
    ex->play(rg->in, &rg->out);  // prepared -> running
    for (auto& pad : rg->direct) pad->prepare(rg->in, &rg->out);
    if (!ex->is_running(TSM_SWITCH)) return rg;

    if (!rg->peer.connect(bus, {5})) return rg;
    rg->ok = rg->peer.waitDeclared();
    return rg;
  }();
  return *r;
}

void BM_PlayFrame(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("no rig");
  for (auto _ : state) benchmark::DoNotOptimize(r.executor->play(r.in, &r.out));
}

void BM_PlayFrameDirect(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("no rig");
  for (auto _ : state)
    for (auto& pad : r.direct) benchmark::DoNotOptimize(pad->play(r.in, &r.out));
}

// Round trips of one command while another thread steps play at 30 Hz; the p99 in us.
void roundTrips(benchmark::State& state, uint16_t id, size_t replySize) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("no rig");
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    CtrlIn in;
    CtrlOut out;
    while (!stop) {
      r.executor->play(in, &out);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  std::vector<int64_t> samples;
  samples.reserve(1u << 16);
  uint16_t seq = 0;
  devsim::Packet reply;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!r.peer.request(devsim::makePacket(0x12, 5, 3, 3, id, {}, ++seq), reply, 2000) ||
        reply.payload.size() != replySize) {
      state.SkipWithError("no reply");
      break;
    }
    samples.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  caller.join();
  if (!samples.empty()) {
    const size_t k = std::min(samples.size() - 1, size_t(double(samples.size()) * 0.99));
    std::nth_element(samples.begin(), samples.begin() + long(k), samples.end());
    state.counters["p99_us"] = double(samples[k]) / 1000.0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LaunchpadStatusFetch(benchmark::State& state) { roundTrips(state, 0x69, 176); }
void BM_StatusFetch(benchmark::State& state) { roundTrips(state, 0x6C, 87); }

}  // namespace

BENCHMARK(BM_PlayFrameDirect);
BENCHMARK(BM_PlayFrame);
BENCHMARK(BM_StatusFetch)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LaunchpadStatusFetch)->UseRealTime()->MinTime(2.0);
