// Device bus: one request/reply round trip, and requests per second with 4 peers. The
// baseline is a bare Unix-socket ping-pong of the same frame size in the same run.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/devsim/BusPeer.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"

namespace {

std::string busPath() {
  static std::string path = [] {
    auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("devbus-bench-%%%%%%");
    boost::filesystem::create_directories(dir);
    std::string p = (dir / "bus.sock").string();
    Transceiver::Instance()->setSocketPath(p);
    Transceiver::Instance()->start();
    // Replies with result 0 and the payload, as the tests' service does.
    devsim::installEchoHandler(3, 0x40);
    return p;
  }();
  return path;
}

void setPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Baseline: 4-byte length + 20 bytes out, 4 + 17 bytes back, over a socketpair and an echo thread.
void BM_UnixSocketPingPong(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread echo([fd = sv[1]] {
    char buf[64];
    for (;;) {
      ssize_t n = recv(fd, buf, 24, MSG_WAITALL);
      if (n != 24) return;
      if (send(fd, buf, 21, MSG_NOSIGNAL) != 21) return;
    }
  });
  char req[24] = {20};
  char rep[21];
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    send(sv[0], req, sizeof(req), MSG_NOSIGNAL);
    recv(sv[0], rep, sizeof(rep), MSG_WAITALL);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  setPercentiles(state, us);
}
BENCHMARK(BM_UnixSocketPingPong)->UseRealTime();

void BM_BusRoundTrip(benchmark::State& state) {
  devsim::BusPeer peer;
  if (!peer.connect(busPath(), {5})) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<double> us;
  uint16_t seq = 0;
  for (auto _ : state) {
    devsim::Packet req = devsim::makePacket(0x12, 5, 3, 3, 0x40, {1, 2, 3, 4}, ++seq);
    devsim::Packet reply;
    auto t0 = std::chrono::steady_clock::now();
    if (!peer.request(req, reply, 2000)) {
      state.SkipWithError("no reply");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  setPercentiles(state, us);
}
BENCHMARK(BM_BusRoundTrip)->UseRealTime();

// Four peers, each waiting for its reply before the next request; items/s is the bus's rate.
void BM_BusFourPeers(benchmark::State& state) {
  static std::mutex mtx;
  static std::vector<double> all;
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lk(mtx);
    all.clear();
  }
  devsim::BusPeer peer;
  const uint8_t dev = uint8_t(10 + state.thread_index());
  if (!peer.connect(busPath(), {dev})) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<double> us;
  uint16_t seq = 0;
  for (auto _ : state) {
    devsim::Packet req = devsim::makePacket(0x12, dev, 3, 3, 0x40, {1, 2, 3, 4}, ++seq);
    devsim::Packet reply;
    auto t0 = std::chrono::steady_clock::now();
    if (!peer.request(req, reply, 2000)) {
      state.SkipWithError("no reply");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard<std::mutex> lk(mtx);
    all.insert(all.end(), us.begin(), us.end());
  }
  peer.close();
  if (state.thread_index() == 0) {
    // Wait for the other threads' samples (they finish their loops together).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lk(mtx);
    setPercentiles(state, all);
  }
}
BENCHMARK(BM_BusFourPeers)->Threads(4)->UseRealTime();

}  // namespace
