// One face-feature push fanned out to N connected clients: the time from the push call to
// the moment the last client has the whole frame. N = 1 is the baseline of the same run.
// The counter "push_call_us" is the time spent inside the push call alone (the tracking
// thread's cost; the sends are queued, never waited for).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "ParamCfg.h"
#include "Server/AIPrivateServer.h"
#include "Server/AIPrivateStatus.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/support/Wait.h"
#include "platform/config/Database.h"

namespace {

uint16_t startService() {
  static uint16_t port = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;  // connect and disconnect lines would swamp the report
    const uint16_t p = srvtest::freePort();
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
    init_ParamCfg("jsonmem:{\"AIPrivateServer\": {\"port\": " + std::to_string(p) + "}}", false, 0);
    AIPrivateServer::listenHost() = "127.0.0.1";
    if (!AIPrivateServer::startFromConfig()) std::abort();
    return p;
  }();
  return port;
}

void BM_PushFanOut(benchmark::State& state) {
  const uint16_t port = startService();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::unique_ptr<srvtest::Client>> clients;
  for (size_t i = 0; i < n; ++i) clients.push_back(std::make_unique<srvtest::Client>(port));
  if (!trktest::waitFor([&] { return singleton_AIPrivateServer()->sessionCount() == n; })) {
    state.SkipWithError("clients did not connect");
    return;
  }
  clients[0]->write(srvtest::makeFrame(0, 1, 0x10, {1}));
  if (clients[0]->read(11).size() != 11) {
    state.SkipWithError("switch not answered");
    return;
  }

  auto feature = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 128}, false, 0, "face");
  const size_t frameBytes = 526;
  double callSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    AIPrivateStatus::Instance()->pushFaceFeat(feature);
    callSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& c : clients) {
      if (c->read(frameBytes).size() != frameBytes) {
        state.SkipWithError("a client missed the push");
        return;
      }
    }
  }
  state.counters["push_call_us"] =
      benchmark::Counter(callSeconds * 1e6 / static_cast<double>(state.iterations()));
  clients.clear();
  trktest::waitFor([] { return singleton_AIPrivateServer()->sessionCount() == 0; });
}
BENCHMARK(BM_PushFanOut)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
