#pragma once
// The NV12 mask renderer of mt_render_bench: checks the four images, cuts the rows into one
// band per thread and runs one band on each thread with a render kernel of the model library
// (platform/vismat/vismat_render.h). Compute type 0 cpu, 1 neon, 2 neon_asm; any other value
// (negative too) runs cpu.
//
// Fatal checks, before any thread starts, in this order: numThreads > 0; background, mask and
// output of the input's size; height a multiple of 4; width a multiple of 16; numThreads at
// most height / 2 (so every band holds at least one row pair).
//
// Bands: band i starts at luma row (i x H / n) rounded down to even, chroma row half of that;
// it ends where band i + 1 starts, the last at H, so every row is in exactly one band and no
// two bands share a chroma row.

#include <cstdint>

void orvi_vismat_render_mask_nv12(int numThreads, int computeType, const uint8_t* inY, const uint8_t* inUV,
                                  int inStrideY, int inStrideUV, int XHeight, int XWidth, const uint8_t* bgY,
                                  const uint8_t* bgUV, int bgStrideY, int bgStrideUV, int GHeight, int GWidth,
                                  const uint8_t* mask, int maskStride, int MHeight, int MWidth, uint8_t* outY,
                                  uint8_t* outUV, int outStrideY, int outStrideUV, int YHeight, int YWidth);

// First luma row of band i of n over H rows (the band ends where band i + 1 starts; band n
// starts at H).
int render_band_start(int i, int n, int H);
