#include "tools/common/BoxBlur.h"

#include <vector>

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

namespace {

inline uint32_t* u32(int* p) { return reinterpret_cast<uint32_t*>(p); }
inline const uint32_t* u32(const int* p) { return reinterpret_cast<const uint32_t*>(p); }

// Running row sums plus the row above, over elements `pitch` bytes apart.
inline void integ_rows(const uint8_t* src, uint32_t* I, int n, int step, int height, int pitch) {
  if (n < 1 || height < 1) return;
  uint32_t run = 0;
  for (int x = 0; x < n; ++x) I[x] = run += src[x * pitch];
  for (int y = 1; y < height; ++y) {
    const uint8_t* s = src + long(y) * step;
    const uint32_t* above = I + long(y - 1) * n;
    uint32_t* row = I + long(y) * n;
    run = 0;
    for (int x = 0; x < n; ++x) {
      run += s[x * pitch];
      row[x] = run + above[x];
    }
  }
}

// floor(n / d) for n <= 255 d and d <= 65535 as a multiply and a shift: with
// M = ceil(2^32 / d) the error term n (M d - 2^32) / 2^32 stays below 1 / d.
inline uint32_t reciprocal(uint32_t d) { return uint32_t((0x100000000ULL + d - 1) / d); }
inline uint32_t divide(uint32_t n, uint32_t m) { return uint32_t((uint64_t(n) * m) >> 32); }

// Eight inner window means from x on: the four corners' sums times the reciprocal.
inline uint8x8_t divide8(const uint32_t* br, const uint32_t* tr, const uint32_t* bl, const uint32_t* tl, int x,
                         uint32x2_t m) {
  const uint32x4_t s0 = vaddq_u32(vsubq_u32(vsubq_u32(vld1q_u32(br + x), vld1q_u32(tr + x)), vld1q_u32(bl + x)),
                                  vld1q_u32(tl + x));
  const uint32x4_t s1 =
      vaddq_u32(vsubq_u32(vsubq_u32(vld1q_u32(br + x + 4), vld1q_u32(tr + x + 4)), vld1q_u32(bl + x + 4)),
                vld1q_u32(tl + x + 4));
  const uint32x4_t q0 = vcombine_u32(vshrn_n_u64(vmull_u32(vget_low_u32(s0), m), 32),
                                     vshrn_n_u64(vmull_u32(vget_high_u32(s0), m), 32));
  const uint32x4_t q1 = vcombine_u32(vshrn_n_u64(vmull_u32(vget_low_u32(s1), m), 32),
                                     vshrn_n_u64(vmull_u32(vget_high_u32(s1), m), 32));
  return vmovn_u16(vcombine_u16(vmovn_u32(q0), vmovn_u32(q1)));
}

}  // namespace

void integ_image_impl_cpu_v0(const uint8_t* src, int* integral, int width, int step, int height) {
  if (width < 1 || height < 1) return;
  uint32_t* I = u32(integral);
  uint32_t run = 0;
  for (int x = 0; x < width; ++x) I[x] = run += src[x];
  for (int y = 1; y < height; ++y) {
    const uint8_t* s = src + long(y) * step;
    const uint32_t* above = I + long(y - 1) * width;
    uint32_t* row = I + long(y) * width;
    row[0] = above[0] + s[0];
    for (int x = 1; x < width; ++x) row[x] = row[x - 1] + above[x] - above[x - 1] + s[x];
  }
}

void integ_image_impl_cpu_v1(const uint8_t* src, int* integral, int width, int step, int height) {
  integ_rows(src, u32(integral), width, step, height, 1);
}

void integ_image_impl_cpu_v2(const uint8_t* src, int* integral, int width, int step, int height) {
  if (width < 1 || height < 1) return;
  std::vector<uint32_t> columns(size_t(width), 0u);
  uint32_t* I = u32(integral);
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + long(y) * step;
    uint32_t* row = I + long(y) * width;
    uint32_t run = 0;
    for (int x = 0; x < width; ++x) {
      columns[size_t(x)] += s[x];
      row[x] = run += columns[size_t(x)];
    }
  }
}

void integ_image_impl_stride_cpu_v1(const uint8_t* src, int* integral, int width, int step, int height) {
  if (width <= 1) return;
  integ_rows(src, u32(integral), width / 2, step, height, 2);
}

void box_blur_plane(const int* integral, int w, int h, int r, const uint8_t* src, int srcStep, uint8_t* dst,
                    int dstStep, int pitch) {
  const uint32_t* I = u32(integral);
  // Inner columns: r < x < w - r - 1, left = x - r, right = x + r.
  const int innerBegin = r + 1, innerEnd = w - r - 1;
  for (int y = 0; y < h; ++y) {
    const int top = y <= r ? 0 : y - r;
    const int bottom = y < h - r - 1 ? y + r : h - 1;
    const int rows = bottom - top;
    const uint8_t* own = src + long(y) * srcStep;
    uint8_t* out = dst + long(y) * dstStep;
    if (rows == 0) {
      for (int x = 0; x < w; ++x) out[x * pitch] = own[x * pitch];
      continue;
    }
    const uint32_t* Ib = I + long(bottom) * w;
    const uint32_t* It = I + long(top) * w;
    auto edge = [&](int x) {
      const int left = x <= r ? 0 : x - r;
      const int right = x < w - r - 1 ? x + r : w - 1;
      const int cols = right - left;
      if (cols == 0) {
        out[x * pitch] = own[x * pitch];
        return;
      }
      const uint32_t sum = Ib[right] - It[right] - Ib[left] + It[left];
      out[x * pitch] = uint8_t(sum / uint32_t(cols * rows));
    };
    const int firstInner = innerBegin < w ? innerBegin : w;
    for (int x = 0; x < firstInner; ++x) edge(x);
    if (innerEnd > innerBegin) {
      const uint32_t m = reciprocal(uint32_t(2 * r * rows));
      const uint32_t* br = Ib + r;
      const uint32_t* tr = It + r;
      const uint32_t* bl = Ib - r;
      const uint32_t* tl = It - r;
      const uint32x2_t mv = vdup_n_u32(m);
      int x = innerBegin;
      if (pitch == 1) {
        for (; x + 8 <= innerEnd; x += 8) vst1_u8(out + x, divide8(br, tr, bl, tl, x, mv));
      } else if (pitch == 2) {
        // Interleaved chroma: this component's bytes replaced, the other's written back.
        for (; x + 8 <= innerEnd; x += 8) {
          uint8x8x2_t pair = vld2_u8(out + 2 * x);
          pair.val[0] = divide8(br, tr, bl, tl, x, mv);
          vst2_u8(out + 2 * x, pair);
        }
      }
      for (; x < innerEnd; ++x) out[x * pitch] = uint8_t(divide(br[x] - tr[x] - bl[x] + tl[x], m));
    }
    for (int x = innerEnd > firstInner ? innerEnd : firstInner; x < w; ++x) edge(x);
  }
}

void box_blur_integrals(const uint8_t* y, const uint8_t* uv, int stride, int W, int H, const BoxBlurNv12& t) {
  integ_image_impl_cpu_v1(y, t.integY, W, stride, H);
  integ_image_impl_stride_cpu_v1(uv, t.integU, W, stride, H / 2);
  integ_image_impl_stride_cpu_v1(uv + 1, t.integV, W, stride, H / 2);
}

void box_blur_planes(const uint8_t* y, const uint8_t* uv, int stride, int W, int H, const BoxBlurNv12& t,
                     uint8_t* outY, uint8_t* outUV, int outStride) {
  box_blur_plane(t.integY, W, H, kBlurRadiusY, y, stride, outY, outStride, 1);
  box_blur_plane(t.integU, W / 2, H / 2, kBlurRadiusUV, uv, stride, outUV, outStride, 2);
  box_blur_plane(t.integV, W / 2, H / 2, kBlurRadiusUV, uv + 1, stride, outUV + 1, outStride, 2);
}
