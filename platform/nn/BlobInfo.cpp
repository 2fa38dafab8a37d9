/*
 * Answers size and name questions about model blobs with pure functions that hold no state.
 */
#include "platform/nn/BlobInfo.h"

int blob_element_bytes(MI_IPU_ELEMENT_FORMAT format) {
  switch (format) {
    case MI_IPU_FORMAT_U8:
    case MI_IPU_FORMAT_NV12:
    case MI_IPU_FORMAT_INT8:
      return 1;
    case MI_IPU_FORMAT_INT16:
      return 2;
    case MI_IPU_FORMAT_INT32:
    case MI_IPU_FORMAT_FP32:
      return 4;
  }
  // Reached only by a value outside the enum, so callers can take 0 as an unknown format.
  return 0;
}

uint64_t blob_element_count(const std::vector<int32_t>& shape) {
  // Without this check an empty shape would give the empty product, 1; {1, 480, 640, 3} gives
  // 921600.
  if (shape.empty()) return 0;
  uint64_t n = 1;
  for (int32_t d : shape) {
    if (d < 1) return 0;
    n *= static_cast<uint64_t>(d);
    if (n > (uint64_t(1) << 40)) return kBlobCountTooLarge;
  }
  return n;
}

const char* blob_format_name(MI_IPU_ELEMENT_FORMAT format) {
  switch (format) {
    case MI_IPU_FORMAT_U8:
      return "U8";
    case MI_IPU_FORMAT_NV12:
      return "NV12";
    case MI_IPU_FORMAT_INT16:
      return "INT16";
    case MI_IPU_FORMAT_INT32:
      return "INT32";
    case MI_IPU_FORMAT_INT8:
      return "INT8";
    case MI_IPU_FORMAT_FP32:
      return "FP32";
  }
  return "UNKNOWN";
}
