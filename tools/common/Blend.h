#pragma once
// NV12 guided-filter blend: composes the foreground (the camera frame) over a background
// with per-pixel coefficients. All planes are packed rows: Y rows of width bytes, UV rows of
// width bytes (interleaved U, V) for height / 2 rows, coefficient rows of 4 x width bytes
// (A0, A1, B1, one), B0 rows of width bytes.
//
// Per pixel (I = foreground Y):
//   alpha = min(255, B1 + ((A1 x I) >> 8))
//   front = B0 + ((A0 x I) >> 8)
//   Y     = min(255, front + ((background Y x (one - alpha)) >> 8))
//   UV byte k of UV row r = (fg UV x alpha_k + bg UV x (one - alpha_k)) >> 8, alpha_k being
//   the alpha of column k of luma row 2r.
// The scalar form uses 255 for one; the NEON form reads it (the producers write 255, and
// then both forms give the same bytes).
//
// Orvi_Media_Blend_NV12_Asm_GF (NEON, 8 pixels a step, a scalar tail of the same arithmetic
// for widths that are not a multiple of 8; any even width) blends UV on the rows for which
// height - y is even, advancing one UV row each time: for even heights that is luma row 2r
// for UV row r, as the scalar form; for odd heights it is luma row 2r + 1.
// blend_nv12_using_cpu (scalar) blends UV row r from luma row 2r for r < height / 2.

#include <cstdint>

struct _Orvi_Media_Blend_Data_s_ {
  uint8_t* dstY;         // 0 destination Y plane
  uint8_t* dstUV;        // 1 destination UV plane
  const uint8_t* fgY;    // 2 foreground (guide) Y plane
  const uint8_t* fgUV;   // 3 foreground UV plane
  const uint8_t* bgY;    // 4 background Y plane
  const uint8_t* bgUV;   // 5 background UV plane
  const uint8_t* coef;   // 6 coefficient pixels (A0, A1, B1, one)
  const uint8_t* coef2;  // 7 set to null by the callers, not read
  const uint8_t* b0;     // 8 B0 plane
  const void* unused9;   // 9 not read
  int32_t width;         // 10 pixels
  int32_t height;        // 11 rows
  int32_t unused12;      // 12 not read
};

void Orvi_Media_Blend_NV12_Asm_GF(_Orvi_Media_Blend_Data_s_* d);
void blend_nv12_using_cpu(_Orvi_Media_Blend_Data_s_* d);
