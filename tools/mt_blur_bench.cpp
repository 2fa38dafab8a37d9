// Box-blur benchmark of an NV12 picture through integral images: ten runs of the integrals
// (Y, U, V) and the blur (Y radius 19, chroma radius 9), then the mean time per run.
//   mt_blur_bench <h> <w> [image.jpg]
// h and w: positive even decimal numbers, else "input h & w." and exit status 2 (required
// with a file too; the file's own size replaces them); an argument like an option ("--help")
// is refused with the usage, exit status 2. A file that does not load, or images
// that do not fit the media pool: a line naming the file or the size, exit 1.
// With a file the blurred picture is saved beside it as <name>_blur.jpg.

#include <glog/logging.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/media/ImageBase.h"
#include "platform/runtime/Clock.h"
#include "tools/common/BoxBlur.h"
#include "tools/common/FileTool.h"

namespace {

// A positive even decimal number that fits an int, else -1.
int parse_dimension(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 0 || v > 65536 || v % 2 != 0) return -1;
  return int(v);
}

}  // namespace

int main(int argc, char** argv) {
  file_tool_logging(argv[0]);
  if (hasUnknownFlag(argc, argv, "<h> <w> [image.jpg]")) return 2;
  const int h = argc >= 3 ? parse_dimension(argv[1]) : -1;
  const int w = argc >= 3 ? parse_dimension(argv[2]) : -1;
  if (h < 0 || w < 0) {
    LOG(ERROR) << "input h & w.";
    return 2;
  }
  int H = h, W = w;
  // The input and output images; with a file the input takes the picture's size, checked
  // once it is loaded.
  const auto nv12Bytes = [](int width, int height) { return size_t(image_stride_for(width)) * height * 3 / 2; };
  if (argc <= 3 && !media_pool_fits(W, H, 2 * nv12Bytes(W, H))) return 1;
  auto image = produce_mmz_ImageYuv420sp(argc > 3 ? 0 : W, argc > 3 ? 0 : H, nullptr);
  if (!image) {
    LOG(ERROR) << "cannot make an image of " << W << "x" << H;
    return 1;
  }
  const std::string path = argc > 3 ? argv[3] : "";
  if (!path.empty()) {
    if (image->load(path, 0) != 0 || image->width() == 0) {
      LOG(ERROR) << "cannot load image: " << path;
      return 1;
    }
    H = image->height();
    W = image->width();
    if (!media_pool_fits(W, H, nv12Bytes(W, H))) return 1;
  }
  const auto output = produce_mmz_ImageYuv420sp(W, H, nullptr);
  if (!output) {
    LOG(ERROR) << "cannot make an image of " << W << "x" << H;
    return 1;
  }
  std::vector<int> integY(size_t(W) * H), integU(size_t(W / 2) * (H / 2)), integV(integU.size());
  const BoxBlurNv12 tables{integY.data(), integU.data(), integV.data()};
  const uint8_t* y = image->data();
  const uint8_t* uv = y + size_t(image->stride()) * H;
  uint8_t* outY = output->data();
  uint8_t* outUV = outY + size_t(output->stride()) * H;

  Clock<std::chrono::steady_clock> total, step;
  for (int i = 0; i < 10; ++i) {
    step.reset();
    box_blur_integrals(y, uv, image->stride(), W, H, tables);
    LOG(WARNING) << "[ " << i << "] Integ (YUV) (cpu v1) elapsed " << step.elapsed_ms() << " ms.";
    step.reset();
    box_blur_planes(y, uv, image->stride(), W, H, tables, outY, outUV, output->stride());
    LOG(WARNING) << "[ " << i << "] Blur (YUV) elapsed " << step.elapsed_ms() << " ms.";
  }
  LOG(WARNING) << "Mean Time: " << total.elapsed_ms() / 10 << " ms.";
  if (path.empty()) return 0;
  const std::string saveTo = sibling_output_path(path, "_blur.jpg");
  LOG(WARNING) << "save mask image to " << saveTo;
  if (output->save(saveTo) != 0) {
    LOG(ERROR) << "cannot save image: " << saveTo;
    return 1;
  }
  return 0;
}
