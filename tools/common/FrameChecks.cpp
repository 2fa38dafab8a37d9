#include "tools/common/FrameChecks.h"

#include <glog/logging.h>

bool check_nv12_header(const FrameHeader& h) {
  if (h.type != IMAGE_TYPE_NV12) {
    LOG(ERROR) << "Check failed: pheader->type == 1 " << " Only Support 1 while recv type = " << h.type;
    return false;
  }
  if (h.width != h.stride) {
    LOG(ERROR) << "Check failed: width == stride " << "width = " << h.width << " while stride = " << h.stride;
    return false;
  }
  if (uint64_t(h.len) != uint64_t(h.height) * uint64_t(h.stride) * 3 / 2) {
    LOG(ERROR) << "Check failed: pheader->len == height * stride * 3 / 2 " << "len invalid: " << h.len;
    return false;
  }
  return true;
}
