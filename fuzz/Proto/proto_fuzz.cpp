// Blob and residual deserialisation from arbitrary bytes. The first byte picks the family
// (float, double, int, bytes, residual); the rest is the message. A blob that accepts the
// bytes holds no more elements than the input has bytes, and serialises back to bytes that
// deserialise to the same blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Proto/Serialization.h"

namespace {

template <typename T>
void blobCase(const std::string& bytes) {
  BlobGeneral<T> blob({2, 2}, false, 0, "fuzz");
  if (!deserialize(bytes, blob)) {
    if (blob.count() != 4 || blob.shape().size() != 2) std::abort();  // refused bytes touched the blob
    return;
  }
  if (static_cast<size_t>(blob.count()) > bytes.size()) std::abort();
  BlobGeneral<T> again({1}, false, 0, "fuzz");
  if (!deserialize(serialize(blob), again)) std::abort();
  if (again.shape() != blob.shape() || again.count() != blob.count()) std::abort();
  if (blob.count() > 0 &&
      std::memcmp(again.underneath()->pData, blob.underneath()->pData, sizeof(T) * blob.count()) != 0) {
    // NaN payloads compare as bytes, so this is exact.
    std::abort();
  }
}

void residualCase(const std::string& bytes) {
  Residual r;
  if (!deserialize(bytes, r)) {
    if (r.width != -1 || !r.roi_vec_center_as_origin.empty()) std::abort();
    return;
  }
  if (r.roi_vec_center_as_origin.size() > bytes.size()) std::abort();
  Residual again;
  if (!deserialize(serialize(r), again) || again.width != r.width ||
      again.roi_vec_center_as_origin != r.roi_vec_center_as_origin)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: blobCase<float>(bytes); break;
    case 1: blobCase<double>(bytes); break;
    case 2: blobCase<int>(bytes); break;
    case 3: blobCase<unsigned char>(bytes); break;
    default: residualCase(bytes); break;
  }
  return 0;
}
