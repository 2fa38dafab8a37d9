/*
 * Wraps the MI_DIVP scaler: the two format-specific entry points pass their pixel format to one
 * helper, which describes source and destination as physical buffers and makes a single stretch
 * call. Setup and teardown work on one fixed channel and stop at the first failing step. Every
 * function returns the library's code, so callers can test it against MI_SUCCESS.
 */
#include "tools/common/Divp.h"

#include <glog/logging.h>

#include "platform/log/LogRate.h"

namespace {

// Describes one image by physical address. The parameters run stride, height, width, in the same
// order as in the public wrappers, so a swapped pair still compiles.
MI_DIVP_DirectBuf_t buffer(MI_U32 fmt, uint64_t phys, int stride, int height, int width) {
  MI_DIVP_DirectBuf_t b{};
  b.ePixelFormat = fmt;
  b.u32Width = MI_U32(width);
  b.u32Height = MI_U32(height);
  b.u32Stride[0] = MI_U32(stride);
  b.u64PhyAddr[0] = phys;
  // Only this format has a second plane, which must follow the first directly: with stride 1920
  // and height 1080 it begins 2,073,600 bytes after phys. For other formats the second plane's
  // fields stay zero.
  if (fmt == E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420) {
    b.u32Stride[1] = MI_U32(stride);
    b.u64PhyAddr[1] = phys + uint64_t(stride) * uint64_t(height);
  }
  return b;
}

MI_S32 stretch(MI_U32 fmt, uint64_t srcPhys, int srcStride, int srcHeight, int srcWidth, int cropX, int cropY,
               int cropW, int cropH, uint64_t dstPhys, int dstStride, int dstHeight, int dstWidth) {
  const MI_DIVP_DirectBuf_t src = buffer(fmt, srcPhys, srcStride, srcHeight, srcWidth);
  const MI_DIVP_DirectBuf_t dst = buffer(fmt, dstPhys, dstStride, dstHeight, dstWidth);
  // The crop applies to the source only; the destination is described at its full size. The casts
  // keep 16 bits, so each crop value must lie in 0..65535.
  const MI_SYS_WindowRect_t crop{MI_U16(cropX), MI_U16(cropY), MI_U16(cropW), MI_U16(cropH)};
  const MI_S32 ec = MI_DIVP_StretchBuf(&src, &crop, &dst);
  if (ec != MI_SUCCESS)
    LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "Check failed: ec == MI_SUCCESS " << std::hex << ec;
  return ec;
}

}  // namespace

MI_S32 mi_divp_argb(uint64_t srcPhys, int srcStride, int srcHeight, int srcWidth, int cropX, int cropY, int cropW,
                    int cropH, uint64_t dstPhys, int dstStride, int dstHeight, int dstWidth) {
  return stretch(E_MI_SYS_PIXEL_FRAME_ARGB8888, srcPhys, srcStride, srcHeight, srcWidth, cropX, cropY, cropW, cropH,
                 dstPhys, dstStride, dstHeight, dstWidth);
}

MI_S32 mi_divp_nv12(uint64_t srcPhys, int srcStride, int srcHeight, int srcWidth, int cropX, int cropY, int cropW,
                    int cropH, uint64_t dstPhys, int dstStride, int dstHeight, int dstWidth) {
  return stretch(E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, srcPhys, srcStride, srcHeight, srcWidth, cropX, cropY, cropW,
                 cropH, dstPhys, dstStride, dstHeight, dstWidth);
}

MI_S32 mi_divp_init() {
  MI_DIVP_ChnAttr_t attr{};
  attr.u32MaxWidth = 1920;
  attr.u32MaxHeight = 1080;
  attr.stCropRect = MI_SYS_WindowRect_t{0, 0, 1920, 1080};
  MI_S32 ec = MI_DIVP_CreateChn(u32ChnId, &attr);
  // Each step runs only if the one before succeeded, so ec ends up as the first failure's code.
  if (ec == MI_SUCCESS) {
    const MI_DIVP_OutputPortAttr_t port{1920, 1080, 1, 0};
    ec = MI_DIVP_SetOutputPortAttr(u32ChnId, &port);
  }
  if (ec == MI_SUCCESS) ec = MI_DIVP_StartChn(u32ChnId);
  if (ec != MI_SUCCESS) LOG(ERROR) << "Check failed: ec == MI_SUCCESS " << std::hex << ec;
  return ec;
}

MI_S32 mi_divp_exit() {
  MI_S32 ec = MI_DIVP_StopChn(u32ChnId);
  // The channel is destroyed only after a successful stop; if the stop fails, its code is returned
  // and the channel is left undestroyed.
  if (ec == MI_SUCCESS) ec = MI_DIVP_DestroyChn(u32ChnId);
  if (ec != MI_SUCCESS) LOG(ERROR) << "Check failed: ec == MI_SUCCESS " << std::hex << ec;
  return ec;
}
