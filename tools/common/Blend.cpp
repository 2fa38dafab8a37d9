/*
 * Blends a foreground over a background in two ways: a vector form that handles luma and chroma in
 * one pass, and a scalar form that does the luma first and the chroma in a second pass. The tail
 * helpers repeat the vector arithmetic, wrapping and saturation included, so a column's result
 * does not depend on which path computed it. Neither form allocates or checks the planes; the
 * caller supplies them at full size.
 */
#include "tools/common/Blend.h"

#include <algorithm>
#include <vector>

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

namespace {

inline uint8_t sat8(unsigned v) { return uint8_t(v > 255 ? 255 : v); }

// One pixel of the NEON form's arithmetic (saturating byte adds, byte subtraction of alpha
// from one), for the pixels after the last full step of 8.
inline uint8_t tail_pixel(const uint8_t* c, uint8_t i, uint8_t b0, uint8_t bg, uint8_t* alphaOut) {
  // With c[1] = 128, i = 200 and c[2] = 50: 25600 >> 8 is 100, so alpha is 150, and inv below is
  // 105 when c[3] is 255.
  const uint8_t alpha = sat8(c[2] + ((c[1] * i) >> 8));
  const uint8_t front = sat8(b0 + ((c[0] * i) >> 8));
  // The cast wraps modulo 256 as vsub_u8 does, should c[3] be smaller than alpha.
  const uint8_t inv = uint8_t(c[3] - alpha);
  *alphaOut = alpha;
  return sat8(front + ((bg * inv) >> 8));
}

inline uint8_t tail_uv(uint8_t fg, uint8_t bg, uint8_t alpha, uint8_t one) {
  // The clamp mirrors vqaddq_u16. With one = 255 the sum is at most 255 x 255 = 65025 and never
  // reaches it; with one = 254 and alpha = 255 the wrapped weight is 255 and it can.
  const unsigned sum = std::min(65535u, unsigned(fg * alpha) + unsigned(bg * uint8_t(one - alpha)));
  return uint8_t(sum >> 8);
}

}  // namespace

void Orvi_Media_Blend_NV12_Asm_GF(_Orvi_Media_Blend_Data_s_* d) {
  const int w = d->width, h = d->height;
  if (w <= 0 || h <= 0) return;
  uint8_t* uvOut = d->dstUV;
  const uint8_t* fgUV = d->fgUV;
  const uint8_t* bgUV = d->bgUV;
  // At most 7 columns remain after the steps of 8, so 8 entries suffice.
  uint8_t alphaTail[8];
  uint8_t oneTail[8];
  for (int y = 0; y < h; ++y) {
    const size_t row = size_t(y) * size_t(w);
    const uint8_t* coef = d->coef + 4 * row;
    const uint8_t* fg = d->fgY + row;
    const uint8_t* b0 = d->b0 + row;
    const uint8_t* bg = d->bgY + row;
    uint8_t* out = d->dstY + row;
    // Height 5 picks y = 1 and 3, which is h / 2 = 2 chroma rows; the UV pointers move only on
    // these rows.
    const bool uvRow = ((h - y) % 2) == 0;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      // Near the end these addresses may lie beyond the planes; a prefetch is only a hint and does
      // not fault.
      __builtin_prefetch(coef + 4 * x + 256);
      __builtin_prefetch(fg + x + 256);
      __builtin_prefetch(b0 + x + 256);
      __builtin_prefetch(bg + x + 256);
      // 8 coefficient pixels de-interleaved with two 16-byte loads and two unzips.
      const uint8x16x2_t u = vuzpq_u8(vld1q_u8(coef + 4 * x), vld1q_u8(coef + 4 * x + 16));
      // The first unzip left A0 and B1 alternating in val[0], A1 and one in val[1]; these two
      // separate them.
      const uint8x8x2_t a0b1 = vuzp_u8(vget_low_u8(u.val[0]), vget_high_u8(u.val[0]));
      const uint8x8x2_t a1one = vuzp_u8(vget_low_u8(u.val[1]), vget_high_u8(u.val[1]));
      const uint8x8_t A0 = a0b1.val[0], B1 = a0b1.val[1], A1 = a1one.val[0], one = a1one.val[1];
      const uint8x8_t I = vld1_u8(fg + x);
      const uint8x8_t B0 = vld1_u8(b0 + x);
      const uint8x8_t BG = vld1_u8(bg + x);
      // A product of two bytes is at most 65025, so after the shift it fits a byte and the
      // narrowing loses nothing.
      const uint8x8_t alpha = vqadd_u8(B1, vshrn_n_u16(vmull_u8(A1, I), 8));
      const uint8x8_t front = vqadd_u8(B0, vshrn_n_u16(vmull_u8(A0, I), 8));
      const uint8x8_t inv = vsub_u8(one, alpha);
      vst1_u8(out + x, vqadd_u8(front, vshrn_n_u16(vmull_u8(BG, inv), 8)));
      if (uvRow) {
        __builtin_prefetch(fgUV + x + 256);
        __builtin_prefetch(bgUV + x + 256);
        const uint16x8_t f = vmull_u8(vld1_u8(fgUV + x), alpha);
        const uint16x8_t b = vmull_u8(vld1_u8(bgUV + x), inv);
        vst1_u8(uvOut + x, vshrn_n_u16(vqaddq_u16(f, b), 8));
      }
    }
    for (int k = 0; x + k < w; ++k) {
      const int p = x + k;
      out[p] = tail_pixel(coef + 4 * p, fg[p], b0[p], bg[p], &alphaTail[k]);
      oneTail[k] = coef[4 * p + 3];
    }
    // Uses the alphas the loop above has just stored for this same luma row.
    if (uvRow) {
      for (int k = 0; x + k < w; ++k) uvOut[x + k] = tail_uv(fgUV[x + k], bgUV[x + k], alphaTail[k], oneTail[k]);
      uvOut += w;
      fgUV += w;
      bgUV += w;
    }
  }
}

void blend_nv12_using_cpu(_Orvi_Media_Blend_Data_s_* d) {
  const int w = d->width, h = d->height;
  if (w <= 0 || h <= 0) return;
  // Alpha is kept for the whole frame because the chroma pass runs after the luma pass.
  std::vector<uint8_t> alpha(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t p = size_t(y) * size_t(w) + size_t(x);
      const uint8_t* c = d->coef + 4 * p;
      const unsigned i = d->fgY[p];
      const unsigned a = std::min(255u, c[2] + ((c[1] * i) >> 8));
      // Not clamped here, it can reach 255 + 254 = 509; the final min gives the same byte as
      // saturating early.
      const unsigned front = d->b0[p] + ((c[0] * i) >> 8);
      alpha[p] = uint8_t(a);
      d->dstY[p] = uint8_t(std::min(255u, front + ((d->bgY[p] * (255 - a)) >> 8)));
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    const uint8_t* a = alpha.data() + size_t(2 * r) * size_t(w);
    const size_t row = size_t(r) * size_t(w);
    for (int i = 0; i < w / 2; ++i) {
      // Both bytes of a pair use their own column's alpha: U the even column, V the odd one.
      for (int k = 2 * i; k <= 2 * i + 1; ++k) {
        d->dstUV[row + k] = uint8_t((d->fgUV[row + k] * a[k] + d->bgUV[row + k] * (255 - a[k])) >> 8);
      }
    }
  }
}
