// The re-identification task: run_once_alone (the service's loop body, the image handed to
// the network without a copy) and run_once with a crop out of a camera frame, against the
// network's bare forward pass on ready-made inputs as the baseline.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "BlobBase.h"
#include "Factories.h"
#include "TaskFunc/TaskFuncReId.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Network.h"
#include "tests/platform/nn/NnFixture.h"

namespace {

std::shared_ptr<TaskFuncReId> reid_task() {
  static std::shared_ptr<TaskFuncReId> task = [] {
    open_project_config();
    return produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "bench");
  }();
  return task;
}

std::shared_ptr<ImageBase> patterned(int width, int height) {
  auto image = produce_mmz_ImageYuv420sp(width, height, nullptr);
  for (size_t i = 0; i < image->bytes(); ++i) image->data()[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  return image;
}

void BM_ReidForwardBaseline(benchmark::State& state) {
  reid_task();
  auto net = singleton_NetworkStore()->fetch(kTaskFuncReId);
  auto store = singleton_NetworkStore()->get_FrameResourceStore(kTaskFuncReId, true);
  auto set = store->fetch(kResourceReIdInput | kResourceReIdOutput, 1, 2);
  const ResourceMap in = pick(set, kResourceReIdInput), out = pick(set, kResourceReIdOutput);
  for (auto _ : state) {
    net->forward(in, out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReidForwardBaseline);

void BM_RunOnceAlone(benchmark::State& state) {
  auto task = reid_task();
  auto image = patterned(128, 256);
  for (auto _ : state) {
    task->run_once_alone(image);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RunOnceAlone);

// A person of a 1920 x 1080 frame: crop-and-resize into the input, forward, feature copy.
void BM_RunOnceWithCrop(benchmark::State& state) {
  auto task = reid_task();
  auto frame = patterned(1920, 1080);
  const BoundBox<float> box(0.62f, 0.1f, 0.78f, 0.95f);
  for (auto _ : state) {
    auto feature = task->run_once(frame, box);
    benchmark::DoNotOptimize(feature.get());
  }
}
BENCHMARK(BM_RunOnceWithCrop);

}  // namespace
