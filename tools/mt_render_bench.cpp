// Benchmark of the NV12 mask renderer: input and background composed through a mask, thirty
// runs on --threads threads, the result of the first run saved at --output.
//   mt_render_bench --image in.jpg --bg bg.jpg --mask mask.jpg --output out.jpg --type neon --threads 4
// Every check is fatal; an unreadable JPEG, pictures too large for the media pool, or a failed
// save of the output ends with a line naming the file or the size and exit status 1; an empty
// --output saves nothing.

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "platform/media/ImageBase.h"
#include "platform/runtime/Clock.h"
#include "platform/util/helper.h"
#include "tools/common/FileTool.h"
#include "tools/common/RenderMask.h"

DEFINE_string(image, "", "input image path");
DEFINE_string(bg, "", "background image path");
DEFINE_string(mask, "", "mask image path");
DEFINE_string(output, "", "output image path");
DEFINE_string(type, "cpu", "compute type, <cpu, neon, neon_asm>");
DEFINE_int32(threads, 1, "multi-threads for render");

namespace {

std::shared_ptr<ImageBase> load_nv12(const std::string& path) {
  auto img = produce_mmz_ImageYuv420sp(0, 0, nullptr);
  if (!img || img->load(path, 0) != 0 || img->width() == 0) {
    LOG(ERROR) << "cannot load image: " << path;
    return nullptr;
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = false;
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  LOG(WARNING) << "Start.";

  static const std::unordered_map<std::string, int> kTypes = {{"cpu", 0}, {"neon", 1}, {"neon_asm", 2}};
  const auto type = kTypes.find(FLAGS_type);
  if (type == kTypes.end())
    LOG(FATAL) << "compute type not supported: " << FLAGS_type << ", only <cpu, neon, neon_asm> allowed.";
  const int computeType = type->second;

  if (!helper::path_exists(FLAGS_image)) LOG(FATAL) << "Input image file not exists: " << FLAGS_image;
  if (!helper::path_exists(FLAGS_bg)) LOG(FATAL) << "Background image file not exists: " << FLAGS_bg;
  if (!helper::path_exists(FLAGS_mask)) LOG(FATAL) << "Mask image file not exists: " << FLAGS_mask;

  const auto pImage = load_nv12(FLAGS_image);
  if (!pImage) return 1;
  // The background, the mask and the output take the input's size (checked below); running
  // out of media memory is fatal, so their room is checked first. A block is taken in whole
  // pages.
  const size_t imageBytes = size_t(pImage->stride()) * pImage->height() * 3 / 2 + 4096;
  if (!media_pool_fits(pImage->width(), pImage->height(), 3 * imageBytes)) return 1;
  const auto pBG = load_nv12(FLAGS_bg);
  if (!pBG) return 1;
  const auto pM = load_nv12(FLAGS_mask);
  if (!pM) return 1;

  CHECK(pImage->height() == pBG->height())
      << "Input/Background Image height not matched: " << pImage->height() << " vs. " << pBG->height();
  CHECK(pImage->height() == pM->height())
      << "Input/Mask Image height not matched: " << pImage->height() << " vs. " << pM->height();
  CHECK(pImage->width() == pBG->width())
      << "Input/Background Image width not matched: " << pImage->width() << " vs. " << pBG->width();
  CHECK(pImage->width() == pM->width())
      << "Input/Mask Image width not matched: " << pImage->width() << " vs. " << pM->width();

  const int W = pImage->width(), H = pImage->height();
  const auto pOut = produce_mmz_ImageYuv420sp(W, H, nullptr);
  CHECK(pOut) << "cannot make the output image " << W << "x" << H;

  auto planes = [](const std::shared_ptr<ImageBase>& img) {
    return std::make_pair(img->data(), img->data() + size_t(img->stride()) * img->height());
  };
  const auto in = planes(pImage), bg = planes(pBG), m = planes(pM), out = planes(pOut);

  constexpr int kRuns = 30;
  double total = 0;
  Clock<std::chrono::steady_clock> clock;
  for (int i = 0; i < kRuns; ++i) {
    clock.reset();
    orvi_vismat_render_mask_nv12(FLAGS_threads, computeType, in.first, in.second, pImage->stride(), pImage->stride(),
                                 H, W, bg.first, bg.second, pBG->stride(), pBG->stride(), H, W, m.first,
                                 pM->stride(), H, W, out.first, out.second, pOut->stride(), pOut->stride(), H, W);
    total += clock.elapsed_ms();
    LOG(WARNING) << i << ": " << W << "x" << H << ": render with " << FLAGS_type << " (num_threads=" << FLAGS_threads
                 << ") elapsed " << clock.elapsed_ms() << " ms.";
    if (i == 0) {
      if (FLAGS_output.empty()) {
        LOG(WARNING) << "no output path given, the result is not saved.";
      } else if (pOut->save(FLAGS_output) != 0) {
        LOG(ERROR) << "cannot save the output image: " << FLAGS_output;
        return 1;
      }
    }
  }
  LOG(WARNING) << kRuns << " times elapsed " << total << " ms. Average render time is " << total / kRuns << " ms.";
  LOG(WARNING) << "Render Test Finished.";
  return 0;
}
