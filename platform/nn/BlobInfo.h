#pragma once
// The runtime's description of one model tensor (input or output blob of a network).

#include <cstdint>
#include <string>
#include <vector>

// Element formats of model blobs.
enum MI_IPU_ELEMENT_FORMAT : int32_t {
  MI_IPU_FORMAT_U8 = 0,
  MI_IPU_FORMAT_NV12 = 1,
  MI_IPU_FORMAT_INT16 = 2,
  MI_IPU_FORMAT_INT32 = 3,
  MI_IPU_FORMAT_INT8 = 4,
  MI_IPU_FORMAT_FP32 = 5,
};

// One blob. Image blobs (NV12) have the shape {1, height, width, 3} and rows of
// image_stride_for(width) bytes, the UV plane right after height rows of Y; tensor blobs
// have their own shape, elements packed. The addresses point at the blob's data in media
// memory (a network reads its inputs and writes its outputs there).
struct ORVI_MODEL_BLOB_INFO_S {
  MI_IPU_ELEMENT_FORMAT enBlobType = MI_IPU_FORMAT_U8;
  std::vector<int32_t> shape;
  uint32_t u32BufSize = 0;     // bytes of the blob's data
  void* pVirAddr = nullptr;    // virtual address of the data
  uint64_t u64PhyAddr = 0;     // physical address of the data
  uint64_t u64ResourceId = 0;  // the resource identifier the blob is exchanged under
  std::string name;
};

// Bytes of one element of a format (NV12 counts as 1; its buffer size is given apart).
int blob_element_bytes(MI_IPU_ELEMENT_FORMAT format);
// Product of the shape; 0 for an empty shape or any entry below 1; kBlobCountTooLarge
// when the product exceeds 2^40.
constexpr uint64_t kBlobCountTooLarge = ~uint64_t(0);
uint64_t blob_element_count(const std::vector<int32_t>& shape);
// The text name of a format ("NV12", "FP32", ...), "UNKNOWN" for other values.
const char* blob_format_name(MI_IPU_ELEMENT_FORMAT format);
