// Re-identification tasks on several threads at once. Each task crops its box out of its
// own input image (the picture is put there first), so source and destination share memory
// and every crop goes through the process's one scratch blob; run_once_alone in between
// uses the one shared output buffer. Each thread's features must equal those of a
// single-threaded run of the same picture.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Factories.h"
#include "ReIdTestSupport.h"
#include "ResourceBase.h"
#include "TaskFunc/TaskFuncReId.h"

namespace {

// Hands the task the same resource set on every run, so its input image is the one the
// test fills. The set is taken from the task kind's real store once and kept.
class PinnedStore : public FrameResourceStore {
 public:
  explicit PinnedStore(const std::shared_ptr<FrameResourceStore>& real)
      : _set(real->fetch(kResourceReIdInput | kResourceReIdOutput, 1, 2)) {}

  std::shared_ptr<ResourceMap> fetch(uint64_t, int, int) override { return _set; }

  std::shared_ptr<ImageBase> input() const {
    return convert<ResourceImage>(_set->at(kResourceReIdInput), "PinnedStore")->image;
  }

 private:
  std::shared_ptr<ResourceMap> _set;
};

struct Cropper {
  std::shared_ptr<PinnedStore> store;
  std::shared_ptr<TaskFuncReId> task;
};

Cropper make_cropper() {
  Cropper c;
  c.store = std::make_shared<PinnedStore>(singleton_NetworkStore()->get_FrameResourceStore(kTaskFuncReId, true));
  c.task = std::make_shared<TaskFuncReId>(singleton_NetworkStore()->fetch(kTaskFuncReId), c.store);
  return c;
}

// Puts the picture into the task's input and crops the box out of it, into the same image.
std::shared_ptr<BlobGeneral<float>> crop_own_input(Cropper& c, const ImageBase& picture, const BoundBox<float>& box) {
  auto input = c.store->input();
  if (input->resize(picture, 0, 0) != 0) return nullptr;
  return c.task->run_once(input, box);
}

TEST(ReIdConcurrency, ThreadsCroppingDifferentPicturesGetTheSingleThreadedFeatures) {
  open_reid_config();
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  const BoundBox<float> box(0.15f, 0.1f, 0.8f, 0.85f);
  auto whole = produce_mmz_ImageYuv420sp(128, 256, nullptr);

  // The single-threaded features, one picture per thread; they must tell the pictures apart.
  std::vector<std::shared_ptr<ImageBase>> pictures;
  std::vector<std::shared_ptr<BlobGeneral<float>>> reference;
  {
    Cropper c = make_cropper();
    for (int t = 0; t < kThreads; ++t) {
      pictures.push_back(smooth_picture(128, 256, 100 + t));
      reference.push_back(crop_own_input(c, *pictures.back(), box));
      ASSERT_TRUE(reference.back());
    }
  }
  for (int a = 0; a < kThreads; ++a)
    for (int b = a + 1; b < kThreads; ++b) ASSERT_GT(reference[a]->distance(*reference[b]), 1e-3) << a << " " << b;

  std::vector<double> worst(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Cropper c = make_cropper();
      for (int i = 0; i < kRounds; ++i) {
        c.task->run_once_alone(whole);
        auto f = crop_own_input(c, *pictures[t], box);
        worst[t] = std::max(worst[t], f ? f->distance(*reference[t]) : 1e9);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(worst[t], 0.0) << "thread " << t;
}

}  // namespace
