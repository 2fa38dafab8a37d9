// Round trips of hub commands over the device bus: a hub on a private settings store, the
// link listening on a Unix socket, and up to four devices (5 to 8) each on its own connection
// sending requests back to back. Reports commands per second (items_per_second) and the 99th
// percentile round trip over all devices (p99_us). The baseline in the same run is one device,
// and TRK_SVC_INFO_FETCH (the frame with a 5-byte answer) beside TRK_SVC_STATUS_FETCH.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device/AIStatus.h"
#include "bench/support/BenchBus.h"
#include "Proto/UsetPB.h"
#include "platform/devsim/BusPeer.h"
#include "platform/link/Transceiver.h"

namespace {

constexpr int kDevices = 4;

struct Rig {
  std::string root;
  std::shared_ptr<UsetPB> store;
  std::unique_ptr<AIStatus> hub;
  std::unique_ptr<devsim::BusPeer> peers[kDevices];
  bool ok = false;
};

Rig& rig() {
  static Rig* r = [] {
    auto* rg = new Rig;
    // Logs go to files, as in the service (each command logs its "[CMD]" line).
    BenchBus b = startBenchBus("hub_svc_bench");
    if (!b.listening) return rg;
    rg->root = b.root;
    rg->store = b.store;
    const std::string bus = b.bus;
    AIStatus::Options o;
    o.settings = rg->store;
    o.gimbalStatus = [] { return GimbalStatus::fresh(); };
    o.gimbalVersion = [] { return GimbalVersion{}; };
    o.cameraFlip = [] { return false; };
    o.cameraMaxRatio = [] { return 4.0f; };
    o.postMirrorCheck = [](bool) {};
    o.moveByViewOffset = [](float, float) {};
    o.startTimers = false;
    rg->hub = std::make_unique<AIStatus>(o);
    for (int i = 0; i < kDevices; ++i) {
      rg->peers[i] = std::make_unique<devsim::BusPeer>();
      if (!rg->peers[i]->connect(bus, {uint8_t(5 + i)})) return rg;
    }
    for (int i = 0; i < kDevices; ++i)
      if (!rg->peers[i]->waitDeclared()) return rg;
    rg->ok = true;
    return rg;
  }();
  return *r;
}

// Round trips of every device in one run, in nanoseconds; written inside the timed loops,
// read by thread 0 after the loops' closing barrier.
std::vector<int64_t> g_samples(1u << 22);
std::atomic<size_t> g_count{0};

void roundTrips(benchmark::State& state, uint16_t id, size_t replySize) {
  Rig& r = rig();
  if (!r.ok) {
    state.SkipWithError("no device bus");
    return;
  }
  if (state.thread_index() == 0) g_count = 0;
  devsim::BusPeer& peer = *r.peers[state.thread_index()];
  const uint8_t device = uint8_t(5 + state.thread_index());
  uint16_t seq = 0;
  devsim::Packet reply;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!peer.request(devsim::makePacket(0x12, device, 3, 3, id, {}, ++seq), reply, 2000) ||
        reply.payload.size() != replySize) {
      state.SkipWithError("no reply");
      break;
    }
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    const size_t i = g_count.fetch_add(1);
    if (i < g_samples.size()) g_samples[i] = ns;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const size_t n = std::min(g_count.load(), g_samples.size());
    if (n > 0) {
      std::vector<int64_t> s(g_samples.begin(), g_samples.begin() + long(n));
      const size_t k = std::min(n - 1, size_t(double(n) * 0.99));
      std::nth_element(s.begin(), s.begin() + long(k), s.end());
      state.counters["p99_us"] = double(s[k]) / 1000.0;
    }
  }
}

void BM_StatusFetch(benchmark::State& state) { roundTrips(state, 0x6C, 87); }
void BM_InfoFetch(benchmark::State& state) { roundTrips(state, 0x50, 5); }

}  // namespace

BENCHMARK(BM_StatusFetch)->Threads(1)->Threads(kDevices)->UseRealTime();
BENCHMARK(BM_InfoFetch)->Threads(1)->Threads(kDevices)->UseRealTime();
