// The NV12 mask render kernels (see vismat_render.h).

#include "platform/vismat/vismat_render.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

namespace {

// Weighs `in` by m and `bg` by 255 - m, then divides by 256 rather than 255: in 200, bg 100, m 128
// gives 38300 >> 8 = 149, and two inputs of 255 give 254. The vector versions use the same shift,
// so all of them agree to the bit.
inline uint8_t mix(uint8_t in, uint8_t bg, uint8_t m) {
  return uint8_t((unsigned(in) * m + unsigned(bg) * (255u - m)) >> 8);
}

// Eight bytes: (in * m + bg * (255 - m)) >> 8 (at most 255 * 255, inside 16 bits).
inline uint8x8_t mix8(uint8x8_t in, uint8x8_t bg, uint8x8_t m) {
  // vmvn_u8 inverts the bits, which for a byte is 255 - m.
  const uint16x8_t sum = vmlal_u8(vmull_u8(in, m), bg, vmvn_u8(m));
  return vshrn_n_u16(sum, 8);
}

// mix8 on sixteen bytes: the products need 16 bits each, so the low and high halves are widened
// and narrowed separately.
inline uint8x16_t mix16(uint8x16_t in, uint8x16_t bg, uint8x16_t m) {
  const uint8x16_t inv = vmvnq_u8(m);
  const uint16x8_t lo = vmlal_u8(vmull_u8(vget_low_u8(in), vget_low_u8(m)), vget_low_u8(bg), vget_low_u8(inv));
  const uint16x8_t hi = vmlal_u8(vmull_u8(vget_high_u8(in), vget_high_u8(m)), vget_high_u8(bg), vget_high_u8(inv));
  return vcombine_u8(vshrn_n_u16(lo, 8), vshrn_n_u16(hi, 8));
}

}  // namespace

extern "C" {

// The plain byte-by-byte form of the blend, which handles any width exactly.
void mask_render_nv12_cpu(VISMAT_RENDER_KERNEL_ARGS) {
  (void)inRows, (void)inWidth, (void)bgRows, (void)bgWidth, (void)maskRows, (void)maskWidth, (void)outWidth;
  const int rows = outRows, width = outWidth;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* a = inY + long(r) * inStrideY;
    const uint8_t* b = bgY + long(r) * bgStrideY;
    const uint8_t* m = mask + long(r) * maskStride;
    uint8_t* o = outY + long(r) * outStrideY;
    for (int x = 0; x < width; ++x) o[x] = mix(a[x], b[x], m[x]);
  }
  // NV12 has one chroma row for two luma rows, as wide in bytes as a luma row, so chroma row r
  // takes its weights from mask row 2r.
  for (int r = 0; r < rows / 2; ++r) {
    const uint8_t* a = inUV + long(r) * inStrideUV;
    const uint8_t* b = bgUV + long(r) * bgStrideUV;
    const uint8_t* m = mask + long(2 * r) * maskStride;
    uint8_t* o = outUV + long(r) * outStrideUV;
    // U and V of a pair share the weight of the even column: bytes 4 and 5 both use m[4].
    for (int x = 0; x < width; ++x) o[x] = mix(a[x], b[x], m[x & ~1]);
  }
}

void mask_render_nv12_neon(VISMAT_RENDER_KERNEL_ARGS) {
  (void)inRows, (void)inWidth, (void)bgRows, (void)bgWidth, (void)maskRows, (void)maskWidth;
  const int rows = outRows, width = outWidth;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* a = inY + long(r) * inStrideY;
    const uint8_t* b = bgY + long(r) * bgStrideY;
    const uint8_t* m = mask + long(r) * maskStride;
    uint8_t* o = outY + long(r) * outStrideY;
    // Works in whole blocks of 8 with no scalar tail, so rows need room up to the next multiple of
    // 8 in each plane and in the mask: a width of 20 touches 24 bytes.
    for (int x = 0; x < width; x += 8) vst1_u8(o + x, mix8(vld1_u8(a + x), vld1_u8(b + x), vld1_u8(m + x)));
  }
  for (int r = 0; r < rows / 2; ++r) {
    const uint8_t* a = inUV + long(r) * inStrideUV;
    const uint8_t* b = bgUV + long(r) * bgStrideUV;
    const uint8_t* m = mask + long(2 * r) * maskStride;
    uint8_t* o = outUV + long(r) * outStrideUV;
    for (int x = 0; x < width; x += 8) {
      const uint8x8_t mm = vld1_u8(m + x);
      const uint8x8_t even = vtrn_u8(mm, mm).val[0];  // m0 m0 m2 m2 m4 m4 m6 m6
      vst1_u8(o + x, mix8(vld1_u8(a + x), vld1_u8(b + x), even));
    }
  }
}

// Gives the same bytes as the other two kernels, but in steps of 16, so rows need room up to the
// next multiple of 16: a width of 24 touches 32 bytes.
void mask_render_nv12_neon_asm(VISMAT_RENDER_KERNEL_ARGS) {
  (void)inRows, (void)inWidth, (void)bgRows, (void)bgWidth, (void)maskRows, (void)maskWidth;
  const int rows = outRows, width = outWidth;
  // Luma and the chroma row of a row pair in one pass over the pair (an odd last row has
  // no chroma row of its own in the band).
  for (int r = 0; r < rows; r += 2) {
    const uint8_t* a0 = inY + long(r) * inStrideY;
    const uint8_t* b0 = bgY + long(r) * bgStrideY;
    const uint8_t* m0 = mask + long(r) * maskStride;
    uint8_t* o0 = outY + long(r) * outStrideY;
    const uint8_t* ac = inUV + long(r / 2) * inStrideUV;
    const uint8_t* bc = bgUV + long(r / 2) * bgStrideUV;
    uint8_t* oc = outUV + long(r / 2) * outStrideUV;
    // With an odd number of rows the last pass has no second luma row; the chroma pointers are
    // then computed but not used.
    const bool second = r + 1 < rows;
    for (int x = 0; x < width; x += 16) {
      const uint8x16_t m = vld1q_u8(m0 + x);
      vst1q_u8(o0 + x, mix16(vld1q_u8(a0 + x), vld1q_u8(b0 + x), m));
      if (second) {
        // The chroma row reuses the upper luma row's mask, already loaded, with each even weight
        // doubled onto its odd neighbour.
        vst1q_u8(oc + x, mix16(vld1q_u8(ac + x), vld1q_u8(bc + x), vtrnq_u8(m, m).val[0]));
        vst1q_u8(o0 + outStrideY + x, mix16(vld1q_u8(a0 + inStrideY + x), vld1q_u8(b0 + bgStrideY + x),
                                            vld1q_u8(m0 + maskStride + x)));
      }
    }
  }
}

}  // extern "C"
