#include "tools/common/ByteDiff.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

uint64_t count_different_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t count = 0;
  size_t i = 0;
  // Lanes count equal bytes (0xFF per equal byte, i.e. -1) for up to 255 steps before the
  // 8-bit lane counters are folded into the 64-bit total.
  while (n - i >= 16) {
    size_t steps = (n - i) / 16;
    if (steps > 255) steps = 255;
    uint8x16_t equal = vdupq_n_u8(0);
    for (size_t s = 0; s < steps; ++s, i += 16) {
      const uint8x16_t eq = vceqq_u8(vld1q_u8(a + i), vld1q_u8(b + i));
      equal = vsubq_u8(equal, eq);  // + 1 per equal lane
    }
    const uint16x8_t w = vpaddlq_u8(equal);
    const uint32x4_t d = vpaddlq_u16(w);
    const uint64x2_t q = vpaddlq_u32(d);
    const uint64_t eqCount = vgetq_lane_u64(q, 0) + vgetq_lane_u64(q, 1);
    count += uint64_t(steps) * 16 - eqCount;
  }
  for (; i < n; ++i) count += a[i] != b[i];
  return count;
}
