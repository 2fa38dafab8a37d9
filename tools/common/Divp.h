#pragma once
// The scaler calls of the blend and scaling tools. Each wrapper makes one MI_DIVP_StretchBuf
// and returns its code; a failure is logged as "Check failed: ec == MI_SUCCESS " with the code.

#include <cstdint>

#include "platform/divp/mi_divp.h"

// The channel mi_divp_init creates.
constexpr MI_DIVP_CHN u32ChnId = 0;

// A 4-byte-a-pixel image (pixel format 1).
MI_S32 mi_divp_argb(uint64_t srcPhys, int srcStride, int srcHeight, int srcWidth, int cropX, int cropY, int cropW,
                    int cropH, uint64_t dstPhys, int dstStride, int dstHeight, int dstWidth);
// An NV12 image (pixel format 11): UV plane at the address + stride x height.
MI_S32 mi_divp_nv12(uint64_t srcPhys, int srcStride, int srcHeight, int srcWidth, int cropX, int cropY, int cropW,
                    int cropH, uint64_t dstPhys, int dstStride, int dstHeight, int dstWidth);
// Channel u32ChnId for frames up to 1920 x 1080: create, output port, start; and stop, destroy.
MI_S32 mi_divp_init();
MI_S32 mi_divp_exit();
