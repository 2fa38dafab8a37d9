#include "tools/common/FrameChecks.h"

#include <glog/logging.h>

#include "platform/log/LogRate.h"

bool check_nv12_header(const FrameHeader& h) {
  if (h.type != IMAGE_TYPE_NV12) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: pheader->type == 1 " << " Only Support 1 while recv type = " << h.type;
    return false;
  }
  if (h.width != h.stride) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: width == stride " << "width = " << h.width << " while stride = " << h.stride;
    return false;
  }
  // height x stride fits 64 bits; times 3 it may not, so a product that no u32 length can
  // match is refused before it is multiplied.
  const uint64_t pixels = uint64_t(h.height) * uint64_t(h.stride);
  if (pixels > (uint64_t(1) << 33) || uint64_t(h.len) != pixels * 3 / 2) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: pheader->len == height * stride * 3 / 2 " << "len invalid: " << h.len;
    return false;
  }
  return true;
}
