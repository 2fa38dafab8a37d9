// Frame servers under load: one loopback connection keeps 4 frames of the network size in
// flight into mt_net_rgba's and mt_net_gf_scaled's session (library latency 0), against an
// echo session with the same request and reply sizes in the same run. Prints the frame-rate
// ratios (goals: mt_net_rgba >= 0.5 x its echo, mt_net_gf_scaled >= 0.25 x its echo) and the
// p99 reply times; BM_GfScaledScale times the two scaler calls of a gf_scaled frame, for the
// split of its time (the rest is the interleave before and the de-interleave after).
#include <benchmark/benchmark.h>

#include "bench/support/RateReporter.h"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TcpServer.h"
#include "platform/media/MmzMemory.h"
#include "platform/vismat/vismat.h"
#include "tests/platform/net/TcpTestClient.h"
#include "tests/support/TempDir.h"
#include "tools/common/Divp.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

namespace {

constexpr int kIw = 416, kIh = 224;
// An NV12 frame: a full-size Y plane plus half as many UV bytes, so 416 x 224 x 3 / 2 = 139776
// bytes.
constexpr size_t kPayload = size_t(kIw) * kIh * 3 / 2;

// Answers every frame with `Reply` payload bytes taken from the frame.
template <size_t Reply>
struct EchoHandler {
  static constexpr bool kLogValidFrame = true;
  // The send queue of a model session with replies of this size.
  static constexpr size_t maxReplyBytes() { return kFrameHeaderBytes + Reply; }
  void operator()(const BufferRaw& frame, SocketHelper& out) {
    const FrameHeader h = FrameHeader::read(frame.data());
    auto reply = frame_reply(h, h.width, h.height, h.stride, Reply);
    const size_t n = frame.size() - kFrameHeaderBytes;
    // A reply can be longer than the frame, so the frame's payload is repeated until the reply is
    // full, and min cuts the last copy to what is left. For the 652288-byte reply, 139776 bytes
    // are copied four times and then 93184. The step is the payload size, so the frame must carry
    // at least one payload byte for the loop to advance.
    for (size_t at = 0; at < Reply; at += n)
      std::memcpy(reply->data() + kFrameHeaderBytes + at, frame.data() + kFrameHeaderBytes, std::min(n, Reply - at));
    out.send(reply);
  }
};

void init_library() {
  static TempDir dir;
  // Benchmark functions run several times in one process, and the function-local static makes the
  // library setup happen on the first call only. The log levels are set before the library starts,
  // and dir is static so that its path outlives the single call.
  static const bool once = [] {
    google::SetStderrLogging(google::GLOG_FATAL);
    FLAGS_minloglevel = google::GLOG_ERROR;
    orvi_vismat_lib_init(dir.path().c_str());
    return true;
  }();
  (void)once;
}

std::string frame_bytes(uint32_t index) {
  FrameHeader h;
  h.width = kIw;
  h.height = kIh;
  h.stride = kIw;
  h.type = IMAGE_TYPE_NV12;
  h.index = index;
  h.len = uint32_t(kPayload);
  std::string s(kFrameHeaderBytes + kPayload, '\0');
  h.write(&s[0]);
  // The byte pattern wraps modulo 256, and index shifts it.
  for (size_t i = 0; i < kPayload; ++i) s[kFrameHeaderBytes + i] = char(i * 7 + index);
  return s;
}

// Filled by pipeline under the session's name and printed by main once the runs are over. A later
// run under the same name replaces the earlier value.
std::map<std::string, double> g_p99ms;

template <typename Session>
void pipeline(benchmark::State& state, const char* name, size_t replyPayload) {
  init_library();
  auto server = std::make_shared<TcpServer>(nullptr, false);
  // Port 0 lets the system choose a free port, so the client can ask for the number only after
  // start. Server, connection and frame are all set up before the timed loop.
  server->start<Session>(0, "127.0.0.1", 16);
  TestClient c(server->getPort());
  const std::string f = frame_bytes(1);
  constexpr int kBatch = 16, kWindow = 4;
  std::vector<double> ms;
  for (auto _ : state) {
    std::vector<std::chrono::steady_clock::time_point> sent(kBatch);
    int next = 0;
    for (; next < kWindow; ++next) {
      sent[size_t(next)] = std::chrono::steady_clock::now();
      c.send(f);
    }
    // Each reply read releases one more send, which holds four frames in flight until all 16 are
    // sent. That happens at got = 11, and the last four replies then drain the connection, so the
    // next iteration starts with nothing outstanding.
    for (int got = 0; got < kBatch; ++got) {
      const std::string r = c.read(kFrameHeaderBytes + replyPayload, 30000);
      if (r.size() != kFrameHeaderBytes + replyPayload) {
        state.SkipWithError("short reply");
        return;
      }
      // All frames carry the same index, so a reply is matched to its send by position, which
      // relies on replies coming back in order. The time includes the wait behind frames sent
      // earlier in the window.
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent[size_t(got)])
                       .count());
      if (next < kBatch) {
        sent[size_t(next++)] = std::chrono::steady_clock::now();
        c.send(f);
      }
    }
  }
  // One item is one frame, which makes items_per_second the frame rate that main compares.
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    // The index is rounded down: 320 samples give entry 316 of the sorted times, while a single
    // batch of 16 gives entry 15, the slowest.
    const double p99 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    state.counters["p99_ms"] = p99;
    g_p99ms[name] = p99;
  }
}

// Payload sizes the client waits for, 652288 and 3686400 bytes. They must match what the model
// sessions send, since pipeline reads exactly this much per reply, and the echo sessions use the
// same constants to move equal amounts.
constexpr size_t kRgbaReply = 7 * size_t(kIw) * kIh;
constexpr size_t kGfScaledReply = 4 * size_t(1280) * 720;

void BM_EchoRgbaSizes(benchmark::State& s) { pipeline<FrameSession<EchoHandler<kRgbaReply>>>(s, "echo (mt_net_rgba sizes)", kRgbaReply); }
void BM_Rgba(benchmark::State& s) { pipeline<FrameSession<ModelHandler<&kEntryRgba>>>(s, "mt_net_rgba", kRgbaReply); }
void BM_EchoGfScaledSizes(benchmark::State& s) {
  pipeline<FrameSession<EchoHandler<kGfScaledReply>>>(s, "echo (mt_net_gf_scaled sizes)", kGfScaledReply);
}
void BM_GfScaled(benchmark::State& s) { pipeline<FrameSession<ModelHandler<&kEntryGfScaled>>>(s, "mt_net_gf_scaled", kGfScaledReply); }

// The two scaler calls of one gf_scaled frame: 832 x 448 4-byte pixels to 1280 x 720.
void BM_GfScaledScale(benchmark::State& state) {
  init_library();
  MmzMemory a(4 * 832 * 448), b(4 * 832 * 448), ao(4 * 1280 * 720), bo(4 * 1280 * 720);
  for (auto _ : state) {
    mi_divp_argb(a.phyAddr(), 8 * kIw, 2 * kIh, 2 * kIw, 0, 0, 2 * kIw, 2 * kIh, ao.phyAddr(), 4 * 1280, 720, 1280);
    mi_divp_argb(b.phyAddr(), 8 * kIw, 2 * kIh, 2 * kIw, 0, 0, 2 * kIw, 2 * kIh, bo.phyAddr(), 4 * 1280, 720, 1280);
    benchmark::ClobberMemory();
  }
  // Both scaler calls together count as one item, so this rate can be set against whole frames in
  // main.
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The library call of one mt_net_rgba frame alone (the stand-in's per-pixel sampling).
void BM_RgbaLibraryCall(benchmark::State& state) {
  init_library();
  auto img = produce_mmz_ImageYuv420sp(kIw, kIh, nullptr);
  // The mask has one byte for each point of a plane twice the network size in both directions, the
  // other image four bytes per pixel at network size; both come to 4 x 416 x 224 bytes.
  MmzMemory mask(4 * size_t(kIw) * kIh), rgba(4 * size_t(kIw) * kIh);
  VismatPlaneImage m{}, r{};
  m.u32VirAddr = mask.virAddr32();
  m.u32Stride = 2 * kIw;
  m.u16Height = 2 * kIh;
  m.u16Width = 2 * kIw;
  r.u32VirAddr = rgba.virAddr32();
  r.u32Stride = 4 * kIw;
  r.u16Height = kIh;
  r.u16Width = kIw;
  for (auto _ : state) orvi_vismat_mask_rgba_invoke(vismat_input_of(*img), 100, &m, &r);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Rates are taken over wall-clock time, because the benchmark thread's CPU time would leave out
// its waits for replies.
BENCHMARK(BM_RgbaLibraryCall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoRgbaSizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rgba)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoGfScaledSizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GfScaled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GfScaledScale)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.rates;
  // Both rates must be above 0 before a ratio is printed, which also keeps the divisor from being
  // zero.
  if (r["BM_EchoRgbaSizes"] > 0 && r["BM_Rgba"] > 0)
    std::cout << "mt_net_rgba / echo frame rate: " << r["BM_Rgba"] / r["BM_EchoRgbaSizes"] << " (goal >= 0.5), "
              << r["BM_Rgba"] << " frames/s\n";
  // Time per item is the inverse of the rate, so the call's share of a frame is the frame rate
  // over the call rate: 50 frames/s against 200 calls/s gives 25%.
  if (r["BM_RgbaLibraryCall"] > 0 && r["BM_Rgba"] > 0)
    std::cout << "mt_net_rgba: the library call takes " << 100.0 * r["BM_Rgba"] / r["BM_RgbaLibraryCall"]
              << "% of a frame's time\n";
  if (r["BM_EchoGfScaledSizes"] > 0 && r["BM_GfScaled"] > 0) {
    std::cout << "mt_net_gf_scaled / echo frame rate: " << r["BM_GfScaled"] / r["BM_EchoGfScaledSizes"]
              << " (goal >= 0.25), " << r["BM_GfScaled"] << " frames/s\n";
    if (r["BM_GfScaledScale"] > 0)
      std::cout << "gf_scaled: the scaler takes " << 100.0 * r["BM_GfScaled"] / r["BM_GfScaledScale"]
                << "% of a frame's time\n";
  }
  for (const auto& kv : g_p99ms) std::cout << "p99 reply " << kv.first << ": " << kv.second << " ms\n";
  return 0;
}
