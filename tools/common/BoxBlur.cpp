#include "tools/common/BoxBlur.h"

#include <vector>

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
// The conversions here only see finite values inside the integer range: no NaN or saturation
// fix-ups are needed (SIMDe's functions are static, so this stays within this file).
#define SIMDE_FAST_CONVERSION_RANGE
#define SIMDE_FAST_NANS
#include <simde/arm/neon.h>
#endif

// Only ARMv7 NEON operations are used (the board is 32-bit), none of AArch64's additions.

namespace {

inline uint32_t* u32(int* p) { return reinterpret_cast<uint32_t*>(p); }
inline const uint32_t* u32(const int* p) { return reinterpret_cast<const uint32_t*>(p); }

// ---------------------------------------------------------------------------------------------
// Integral rows: a running row sum plus the row above. Sixteen elements a step: their prefix
// sums inside the vector (at most 16 x 255, so 16-bit lanes), plus the running sum of the
// elements before them, plus the row above.

// Sixteen elements from `s` as 16-bit lanes: element j at s[j x Pitch].
template <int Pitch>
inline void load16(const uint8_t* s, uint16x8_t& lo, uint16x8_t& hi) {
  if (Pitch == 1) {
    const uint8x16x2_t wide = vzipq_u8(vld1q_u8(s), vdupq_n_u8(0));  // little-endian: zero high halves
    lo = vreinterpretq_u16_u8(wide.val[0]);
    hi = vreinterpretq_u16_u8(wide.val[1]);
  } else {
    // Little-endian: the even byte of each pair is the low half of a 16-bit lane.
    const uint16x8_t low = vdupq_n_u16(0xFF);
    lo = vandq_u16(vreinterpretq_u16_u8(vld1q_u8(s)), low);
    hi = vandq_u16(vreinterpretq_u16_u8(vld1q_u8(s + 16)), low);
  }
}

// The same sixteen interleaved elements read from one byte earlier, so the last read byte is
// the last element itself (the byte after it may lie past the plane): the high halves.
inline void load16_from_before(const uint8_t* s, uint16x8_t& lo, uint16x8_t& hi) {
  lo = vshrq_n_u16(vreinterpretq_u16_u8(vld1q_u8(s - 1)), 8);
  hi = vshrq_n_u16(vreinterpretq_u16_u8(vld1q_u8(s + 15)), 8);
}

// The last lane in every lane. The board's ARMv7 form; elsewhere one shuffle (SIMDe builds the
// ARMv7 form from two).
inline uint16x8_t last_lane(uint16x8_t v) {
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  return vdupq_lane_u16(vget_high_u16(v), 3);
#else
  return vdupq_laneq_u16(v, 7);
#endif
}
inline uint32x4_t last_lane(uint32x4_t v) {
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  return vdupq_lane_u32(vget_high_u32(v), 1);
#else
  return vdupq_laneq_u32(v, 3);
#endif
}

inline uint16x8_t prefix8(uint16x8_t v) {
  const uint16x8_t z = vdupq_n_u16(0);
  v = vaddq_u16(v, vextq_u16(z, v, 7));
  v = vaddq_u16(v, vextq_u16(z, v, 6));
  return vaddq_u16(v, vextq_u16(z, v, 4));
}

// Writes row[0..15] = run + prefix (+ above[0..15]) and returns the new running sum in all lanes.
template <bool Above>
inline uint32x4_t integ16(uint16x8_t lo, uint16x8_t hi, uint32x4_t run, const uint32_t* above, uint32_t* row) {
  lo = prefix8(lo);
  hi = vaddq_u16(prefix8(hi), last_lane(lo));
  const uint16x8_t z = vdupq_n_u16(0);
  const uint16x8x2_t l = vzipq_u16(lo, z), h = vzipq_u16(hi, z);  // widened to 32 bits
  uint32x4_t q0 = vaddq_u32(vreinterpretq_u32_u16(l.val[0]), run);
  uint32x4_t q1 = vaddq_u32(vreinterpretq_u32_u16(l.val[1]), run);
  uint32x4_t q2 = vaddq_u32(vreinterpretq_u32_u16(h.val[0]), run);
  uint32x4_t q3 = vaddq_u32(vreinterpretq_u32_u16(h.val[1]), run);
  const uint32x4_t next = last_lane(q3);
  if (Above) {
    q0 = vaddq_u32(q0, vld1q_u32(above));
    q1 = vaddq_u32(q1, vld1q_u32(above + 4));
    q2 = vaddq_u32(q2, vld1q_u32(above + 8));
    q3 = vaddq_u32(q3, vld1q_u32(above + 12));
  }
  vst1q_u32(row, q0);
  vst1q_u32(row + 4, q1);
  vst1q_u32(row + 8, q2);
  vst1q_u32(row + 12, q3);
  return next;
}

// `next`: the table row written after this one (null for the last), asked for early.
template <int Pitch, bool Above>
inline void integ_row(const uint8_t* s, const uint32_t* above, uint32_t* row, uint32_t* next, int n) {
  uint32x4_t run = vdupq_n_u32(0);
  int x = 0;
  uint16x8_t lo, hi;
  // Bytes s[0 .. (n - 1) x Pitch] belong to the row; a block reads s[x Pitch .. (x + 16) Pitch - 1].
  for (; (x + 16) * Pitch - 1 <= (n - 1) * Pitch; x += 16) {
    if (next) __builtin_prefetch(next + x, 1);
    load16<Pitch>(s + x * Pitch, lo, hi);
    run = integ16<Above>(lo, hi, run, above + x, row + x);
  }
  if (Pitch == 2 && x > 0 && x + 16 == n) {
    load16_from_before(s + x * Pitch, lo, hi);
    run = integ16<Above>(lo, hi, run, above + x, row + x);
    x += 16;
  }
  uint32_t r = vgetq_lane_u32(run, 0);
  for (; x < n; ++x) {
    r += s[x * Pitch];
    row[x] = Above ? r + above[x] : r;
  }
}

template <int Pitch>
void integ_rows(const uint8_t* src, uint32_t* I, int n, int step, int height) {
  if (n < 1 || height < 1) return;
  integ_row<Pitch, false>(src, nullptr, I, height > 1 ? I + n : nullptr, n);
  for (int y = 1; y < height; ++y)
    integ_row<Pitch, true>(src + long(y) * step, I + long(y - 1) * n, I + long(y) * n,
                           y + 1 < height ? I + long(y + 1) * n : nullptr, n);
}

// ---------------------------------------------------------------------------------------------
// Window means. floor(n / d) for n <= 255 d as ((n + 1/2) x fl(1/d)) truncated, in float: with
// d <= 16384 both roundings together stay below 255.5 x 2^-23 < 1 / (2 d), so the product
// lies strictly between floor(n / d) and the next integer. Larger divisors divide.
constexpr uint32_t kFloatExactDivisor = 16384;

inline uint8_t mean1(uint32_t sum, float reciprocal) {
  return uint8_t(int32_t((float(int32_t(sum)) + 0.5f) * reciprocal));
}

inline uint32x4_t mean4(uint32x4_t sum, float32x4_t reciprocal) {
  const float32x4_t a = vaddq_f32(vcvtq_f32_s32(vreinterpretq_s32_u32(sum)), vdupq_n_f32(0.5f));
  return vreinterpretq_u32_s32(vcvtq_s32_f32(vmulq_f32(a, reciprocal)));
}

// The low halves of the lanes of a and then of b (the values fit).
inline uint16x8_t narrow(uint32x4_t a, uint32x4_t b) {
  return vuzpq_u16(vreinterpretq_u16_u32(a), vreinterpretq_u16_u32(b)).val[0];
}
inline uint8x16_t narrow(uint16x8_t a, uint16x8_t b) {
  return vuzpq_u8(vreinterpretq_u8_u16(a), vreinterpretq_u8_u16(b)).val[0];
}

inline uint32x4_t window4(const uint32_t* br, const uint32_t* tr, const uint32_t* bl, const uint32_t* tl) {
  return vaddq_u32(vsubq_u32(vsubq_u32(vld1q_u32(br), vld1q_u32(tr)), vld1q_u32(bl)), vld1q_u32(tl));
}

// The window sums of inner columns of one table for one row: bottom and top rows, columns
// x - r and x + r.
struct Corners {
  const uint32_t *Ib, *It;
  int r;
  // Eight means from x on, as 16-bit lanes.
  uint16x8_t mean8(int x, float32x4_t c) const {
    const int R = x + r, L = x - r;
    return narrow(mean4(window4(Ib + R, It + R, Ib + L, It + L), c),
                  mean4(window4(Ib + R + 4, It + R + 4, Ib + L + 4, It + L + 4), c));
  }
  uint32_t sum(int x) const { return Ib[x + r] - It[x + r] - Ib[x - r] + It[x - r]; }
};

// How the values are laid out: one plane of bytes; one component of interleaved chroma (the
// other component's bytes left as they are); both components of interleaved chroma.
enum class Layout { Plane, Component, Both };

// Blur of one plane (or both chroma components, with tables I[0] and I[1]); see BoxBlur.h.
template <Layout L>
void blur(const uint32_t* const* tables, int w, int h, int r, const uint8_t* src, int srcStep, uint8_t* dst,
          int dstStep) {
  constexpr int pitch = L == Layout::Plane ? 1 : 2;
  constexpr int channels = L == Layout::Both ? 2 : 1;
  if (w < 1 || h < 1) return;
  // Inner columns r < x < w - r - 1 have left = x - r and right = x + r; the rest are edges.
  const int innerBegin = r + 1 < w ? r + 1 : w;
  const int innerEnd = w - r - 1 > innerBegin ? w - r - 1 : innerBegin;
  struct Edge {
    int x, left, right;
    uint32_t divisor;
    float reciprocal;
  };
  std::vector<Edge> edges;
  for (int x = 0; x < w; ++x) {
    if (x == innerBegin) x = innerEnd;
    if (x >= w) break;
    edges.push_back(Edge{x, x <= r ? 0 : x - r, x < w - r - 1 ? x + r : w - 1, 0, 0.f});
  }
  int edgeRows = -1;  // the row count the edges' divisors were made for

  for (int y = 0; y < h; ++y) {
    const int top = y <= r ? 0 : y - r;
    const int bottom = y < h - r - 1 ? y + r : h - 1;
    const int rows = bottom - top;
    const uint8_t* own = src + long(y) * srcStep;
    uint8_t* out = dst + long(y) * dstStep;
    if (rows == 0 || r == 0) {  // no rows, or (r = 0) no columns: the pixel's own value
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < channels; ++c) out[x * pitch + c] = own[x * pitch + c];
      continue;
    }
    // The bottom row of the next row is read from memory for the first time (a hardware
    // prefetcher stops at page ends): ask for it a line at a time, the inner part in step
    // with the inner loop below, the edges here.
    const uint32_t* ahead[channels] = {};
    if (y + 1 + r < h)
      for (int c = 0; c < channels; ++c) {
        ahead[c] = tables[c] + long(y + 1 + r) * w;
        for (int x = 0; x < innerBegin + 16 && x < w; x += 16) __builtin_prefetch(ahead[c] + x);
        for (int x = innerEnd; x < w; x += 16) __builtin_prefetch(ahead[c] + x);
      }
    Corners k[channels];
    for (int c = 0; c < channels; ++c) {
      const uint32_t* Ib = tables[c] + long(bottom) * w;
      const uint32_t* It = tables[c] + long(top) * w;
      k[c] = Corners{Ib, It, r};
    }

    if (rows != edgeRows) {
      for (Edge& e : edges) {
        e.divisor = uint32_t(e.right - e.left) * uint32_t(rows);
        e.reciprocal = e.divisor != 0 && e.divisor <= kFloatExactDivisor ? 1.0f / float(e.divisor) : 0.f;
      }
      edgeRows = rows;
    }
    for (const Edge& e : edges)
      for (int c = 0; c < channels; ++c) {
        if (e.divisor == 0) {
          out[e.x * pitch + c] = own[e.x * pitch + c];
          continue;
        }
        const uint32_t* Ib = tables[c] + long(bottom) * w;
        const uint32_t* It = tables[c] + long(top) * w;
        const uint32_t sum = Ib[e.right] - It[e.right] - Ib[e.left] + It[e.left];
        out[e.x * pitch + c] = e.reciprocal != 0.f ? mean1(sum, e.reciprocal) : uint8_t(sum / e.divisor);
      }

    if (innerEnd == innerBegin) continue;
    const uint32_t divisor = uint32_t(2 * r) * uint32_t(rows);
    int x = innerBegin;
    if (divisor > kFloatExactDivisor) {
      for (; x < innerEnd; ++x)
        for (int c = 0; c < channels; ++c) out[x * pitch + c] = uint8_t(k[c].sum(x) / divisor);
      continue;
    }
    const float reciprocal = 1.0f / float(divisor);
    const float32x4_t rv = vdupq_n_f32(reciprocal);
    if (L == Layout::Plane) {
      for (; x + 16 <= innerEnd; x += 16) {
        if (ahead[0]) __builtin_prefetch(ahead[0] + x + 16);
        vst1q_u8(out + x, narrow(k[0].mean8(x, rv), k[0].mean8(x + 8, rv)));
      }
    } else if (L == Layout::Component) {
      // Bytes out[2x .. 2x + 15]: x + 8 <= innerEnd < w keeps them inside the row.
      for (; x + 8 <= innerEnd; x += 8) {
        if (ahead[0]) __builtin_prefetch(ahead[0] + x + 8);
        const uint16x8_t other = vandq_u16(vreinterpretq_u16_u8(vld1q_u8(out + 2 * x)), vdupq_n_u16(0xFF00));
        vst1q_u8(out + 2 * x, vreinterpretq_u8_u16(vorrq_u16(other, k[0].mean8(x, rv))));
      }
    } else {
      for (; x + 8 <= innerEnd; x += 8) {
        if (ahead[0]) {
          __builtin_prefetch(ahead[0] + x + 8);
          __builtin_prefetch(ahead[channels - 1] + x + 8);
        }
        const uint16x8_t uv = vorrq_u16(k[0].mean8(x, rv), vshlq_n_u16(k[channels - 1].mean8(x, rv), 8));
        vst1q_u8(out + 2 * x, vreinterpretq_u8_u16(uv));
      }
    }
    for (; x < innerEnd; ++x)
      for (int c = 0; c < channels; ++c) out[x * pitch + c] = mean1(k[c].sum(x), reciprocal);
  }
}

}  // namespace

void box_blur_integral_reference(const uint8_t* src, int* integral, int n, int step, int height, int pitch) {
  if (n < 1 || height < 1) return;
  uint32_t* I = u32(integral);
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

void box_blur_plane_reference(const int* integral, int w, int h, int r, const uint8_t* src, int srcStep,
                              uint8_t* dst, int dstStep, int pitch) {
  const uint32_t* I = u32(integral);
  for (int y = 0; y < h; ++y) {
    const int top = y <= r ? 0 : y - r;
    const int bottom = y < h - r - 1 ? y + r : h - 1;
    for (int x = 0; x < w; ++x) {
      const int left = x <= r ? 0 : x - r;
      const int right = x < w - r - 1 ? x + r : w - 1;
      const uint32_t divisor = uint32_t(right - left) * uint32_t(bottom - top);
      const long at = long(y) * dstStep + long(x) * pitch;
      if (divisor == 0) {
        dst[at] = src[long(y) * srcStep + long(x) * pitch];
        continue;
      }
      const uint32_t sum = I[long(bottom) * w + right] - I[long(top) * w + right] - I[long(bottom) * w + left] +
                           I[long(top) * w + left];
      dst[at] = uint8_t(sum / divisor);
    }
  }
}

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
  integ_rows<1>(src, u32(integral), width, step, height);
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
  integ_rows<2>(src, u32(integral), width / 2, step, height);
}

void box_blur_plane(const int* integral, int w, int h, int r, const uint8_t* src, int srcStep, uint8_t* dst,
                    int dstStep, int pitch) {
  const uint32_t* tables[1] = {u32(integral)};
  if (pitch == 1)
    blur<Layout::Plane>(tables, w, h, r, src, srcStep, dst, dstStep);
  else if (pitch == 2)
    blur<Layout::Component>(tables, w, h, r, src, srcStep, dst, dstStep);
  else
    box_blur_plane_reference(integral, w, h, r, src, srcStep, dst, dstStep, pitch);
}

void box_blur_chroma(const int* integU, const int* integV, int w, int h, int r, const uint8_t* uv, int srcStep,
                     uint8_t* dstUV, int dstStep) {
  const uint32_t* tables[2] = {u32(integU), u32(integV)};
  blur<Layout::Both>(tables, w, h, r, uv, srcStep, dstUV, dstStep);
}

void box_blur_integrals(const uint8_t* y, const uint8_t* uv, int stride, int W, int H, const BoxBlurNv12& t) {
  integ_image_impl_cpu_v1(y, t.integY, W, stride, H);
  integ_image_impl_stride_cpu_v1(uv, t.integU, W, stride, H / 2);
  integ_image_impl_stride_cpu_v1(uv + 1, t.integV, W, stride, H / 2);
}

void box_blur_planes(const uint8_t* y, const uint8_t* uv, int stride, int W, int H, const BoxBlurNv12& t,
                     uint8_t* outY, uint8_t* outUV, int outStride) {
  box_blur_plane(t.integY, W, H, kBlurRadiusY, y, stride, outY, outStride, 1);
  box_blur_chroma(t.integU, t.integV, W / 2, H / 2, kBlurRadiusUV, uv, stride, outUV, outStride);
}
