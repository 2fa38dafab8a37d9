// The runtime's members of the header library's blobs (BlobBase.h): constructors,
// reshape, print and to_float.

#include <cmath>
#include <cstring>
#include <sstream>
#include <type_traits>

#include <glog/logging.h>

#include "BlobBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Resources.h"

namespace {

// Element count of a shape; 0 for an empty shape or one with an entry below 1.
size_t shape_count(const std::vector<int>& shape) {
  const uint64_t n = blob_element_count(shape);
  CHECK(n <= (uint64_t(1) << 31)) << "blob shape too large";
  return static_cast<size_t>(n);
}

}  // namespace

template <typename T>
BlobGeneral<T>::BlobGeneral(const std::vector<int>& shape, bool flag, uint64_t id, const std::string& name)
    : ResourceBase(id, name) {
  reshape(shape, false);
}

// With `keepData` and an unchanged element count the elements are kept and only the shape
// changes; otherwise the blob gets fresh zeroed elements. Byte blobs keep their elements
// in media memory (the storage holds the block): their address goes into the 32-bit
// address fields of the model library's records.
template <typename T>
void BlobGeneral<T>::reshape(const std::vector<int>& shape, bool keepData) {
  const size_t n = shape_count(shape);
  const size_t old = _storage ? _storage->count : 0;
  if constexpr (std::is_same<T, unsigned char>::value) {
    if (keepData && n == old && _storage && _storage->pData != nullptr) {
      _shape = shape;
      _storage = BlobStorage<T>::packed(_storage->pData, shape, _storage->keeper);
      return;
    }
    std::shared_ptr<MmzMemory> mem = n > 0 ? std::make_shared<MmzMemory>(n) : nullptr;
    _shape = shape;
    _storage = BlobStorage<T>::packed(mem ? mem->data() : nullptr, shape, mem);
    return;
  }
  if (!(keepData && n == old && _data != nullptr)) {
    T* fresh = n > 0 ? new T[n]() : nullptr;
    delete[] _data;
    _data = fresh;
  }
  _shape = shape;
  _storage = BlobStorage<T>::packed(_data, shape);
}

template <typename T>
std::string BlobGeneral<T>::print() const {
  std::ostringstream out;
  out << ResourceBase::print() << ", shape: [";
  for (size_t i = 0; i < _shape.size(); ++i) out << (i ? ", " : "") << _shape[i];
  out << "]";
  return out.str();
}

template class BlobGeneral<float>;
template class BlobGeneral<double>;
template class BlobGeneral<int>;
template class BlobGeneral<unsigned char>;

BlobSSCFloat::BlobSSCFloat(std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> info, uint64_t id, const std::string& name)
    : ResourceBase(id, name), _info(std::move(info)) {
  if (_info && _info->pVirAddr != nullptr && _info->enBlobType == MI_IPU_FORMAT_FP32) {
    const std::vector<int> shape(_info->shape.begin(), _info->shape.end());
    CHECK(shape_count(shape) * sizeof(float) <= _info->u32BufSize)
        << "blob " << name << ": shape larger than its buffer of " << _info->u32BufSize << " bytes";
    _storage = BlobStorage<float>::packed(static_cast<float*>(_info->pVirAddr), shape);
  } else {
    _storage = std::make_shared<BlobStorage<float>>();
  }
}

// With `normalise` the copy is scaled to unit Euclidean length (a zero tensor stays zero).
std::shared_ptr<BlobGeneral<float>> BlobSSCFloat::to_float(bool normalise) const {
  auto out = std::make_shared<BlobGeneral<float>>(shape(), false, id, name);
  const auto dst = out->underneath();
  const auto& src = _storage;
  if (!src || !dst || src->rows != dst->rows || src->cols != dst->cols) return out;
  float sum = 0.f;
  for (int r = 0; r < src->rows; ++r) {
    const float* from = src->pData + static_cast<size_t>(r) * src->rowStride;
    float* to = dst->pData + static_cast<size_t>(r) * dst->rowStride;
    std::memcpy(to, from, sizeof(float) * static_cast<size_t>(src->cols));
    for (int c = 0; c < src->cols; ++c) sum += from[c] * from[c];
  }
  if (normalise && sum > 0.f) {
    const float inv = 1.f / std::sqrt(sum);
    for (size_t i = 0; i < dst->count; ++i) dst->pData[i] *= inv;
  }
  return out;
}

BlobSSCImage::BlobSSCImage(std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> info, uint64_t id, const std::string& name)
    : ResourceImage(nullptr, id, name), _info(std::move(info)) {}

std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> blob_info_of(const ResourceBase& resource) {
  const auto* blob = dynamic_cast<const BlobSSC*>(&resource);
  return blob ? blob->pBlobInfo() : nullptr;
}
