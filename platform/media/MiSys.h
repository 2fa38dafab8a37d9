#pragma once
// The board's hardware copy and resize engines, on media memory.

#include <cstdint>

// Copies `bytes` bytes from physical address `srcPhy` to `dstPhy`. Both ranges must lie
// inside live media-memory blocks and must not overlap. Returns 0 on success, -1 on
// refusal (logged).
int misys_1d_copy(uint64_t dstPhy, uint64_t srcPhy, uint32_t bytes);

// One 8-bit plane in media memory, as the resize engine takes it.
struct MiivePlane {
  uint64_t phyAddr = 0;
  uint8_t* virAddr = nullptr;
  int width = 0;
  int stride = 0;
  int height = 0;
};

// Bilinear scaling of one plane (u8c1) or of three planes of equal geometry (u8c3).
// Every plane must lie inside one live media-memory block, its virtual and physical
// addresses must agree, and stride >= width > 0, height > 0. Returns 0 on success, -1
// on refusal (logged).
int miive_u8c1_resize(const MiivePlane& src, const MiivePlane& dst);
int miive_u8c3_resize(const MiivePlane src[3], const MiivePlane dst[3]);
