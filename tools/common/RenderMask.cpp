/*
 * Renders one NV12 picture from an input, a background and a mask by running a kernel over
 * horizontal bands in parallel. The renderer checks the sizes, picks the kernel, then takes each
 * band's rows from render_band_start and offsets every plane pointer to them. The bands write the
 * same output planes without a lock because their rows do not overlap. It returns after joining
 * its threads, so the caller's buffers must stay valid just for the call.
 */
#include "tools/common/RenderMask.h"

#include <glog/logging.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/vismat/vismat_render.h"

int render_band_start(int i, int n, int H) {
  if (i >= n) return H;
  // The product is 64-bit so that i x H cannot overflow. With H = 720 and n = 7, bands 1 and 2
  // start at 102 and 204 (205 rounded down), so band 1 has 102 rows.
  return int((int64_t(i) * H / n) & ~int64_t(1));
}

void orvi_vismat_render_mask_nv12(int numThreads, int computeType, const uint8_t* inY, const uint8_t* inUV,
                                  int inStrideY, int inStrideUV, int XHeight, int XWidth, const uint8_t* bgY,
                                  const uint8_t* bgUV, int bgStrideY, int bgStrideUV, int GHeight, int GWidth,
                                  const uint8_t* mask, int maskStride, int MHeight, int MWidth, uint8_t* outY,
                                  uint8_t* outUV, int outStrideY, int outStrideUV, int YHeight, int YWidth) {
  CHECK(numThreads > 0) << "numThreads must be positive: " << numThreads;
  CHECK(XHeight == GHeight && XWidth == GWidth);
  CHECK(XHeight == MHeight && XWidth == MWidth);
  CHECK(XHeight == YHeight && XWidth == YWidth);
  CHECK(XHeight % 4 == 0);
  CHECK(XWidth % 16 == 0);
  CHECK(numThreads <= XHeight / 2) << "numThreads must not exceed half the height: " << numThreads << " vs. "
                                   << XHeight;
  // As unsigned, -1 becomes a huge value, so one comparison keeps the kernels index within 0 to 2.
  if (static_cast<unsigned>(computeType) > 2u) computeType = 0;
  static const VismatRenderKernel kernels[3] = {mask_render_nv12_cpu, mask_render_nv12_neon,
                                                mask_render_nv12_neon_asm};
  const VismatRenderKernel kernel = kernels[computeType];
  const int H = XHeight, W = XWidth, n = numThreads;

  std::vector<std::shared_ptr<std::thread>> threads;
  threads.reserve(size_t(n));
  bool inline_rest = false;
  for (int i = 0; i < n; ++i) {
    const int start = render_band_start(i, n, H);
    const int rows = render_band_start(i + 1, n, H) - start;
    const long cs = start / 2;
    // Captured by value: start, rows and cs end with this iteration while the thread may still be
    // running.
    auto band = [=] {
      kernel(inY + long(start) * inStrideY, inUV + cs * inStrideUV, inStrideY, inStrideUV, rows, W,
             bgY + long(start) * bgStrideY, bgUV + cs * bgStrideUV, bgStrideY, bgStrideUV, rows, W,
             mask + long(start) * maskStride, maskStride, rows, W, outY + long(start) * outStrideY,
             outUV + cs * outStrideUV, outStrideY, outStrideUV, rows, W);
    };
    if (!inline_rest) {
      try {
        threads.push_back(std::make_shared<std::thread>(band));
        continue;
      } catch (const std::system_error& e) {
        // Hundreds of bands can exhaust a 32-bit address space with thread stacks: the bands
        // that get no thread of their own run here, so every row is still written.
        LOG(WARNING) << "render band " << i << " of " << n << " gets no thread (" << e.what()
                     << "); the remaining bands run on the calling thread";
        inline_rest = true;
      }
    }
    band();
  }
  for (auto& t : threads) t->join();
}
