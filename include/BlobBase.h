#pragma once
// Tensors and feature maps: generic typed blobs (BlobGeneral), the model's tensors
// (BlobSSCFloat for float outputs, BlobSSCImage for image inputs) and the feature-map
// operations distance (Euclidean), similarity (cosine) and copy_from, computed in single
// precision row by row over each map's own row stride.
//
// The constructors, reshape, print and to_float are the runtime's: platform/nn defines
// them, with explicit instantiation definitions `template class BlobGeneral<T>;` for
// T = float, double, int and unsigned char (declared extern at the end of this header).

#include <glog/logging.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ResourceBase.h"
#include "platform/nn/BlobInfo.h"
#include "platform/nn/BlobStorage.h"

// Interface of model-tensor blobs.
class BlobSSC {
 public:
  virtual ~BlobSSC() = default;
  virtual std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> pBlobInfo() const = 0;
};

template <typename T>
class FeatureMapInterface {
 public:
  virtual std::shared_ptr<BlobStorage<T>> underneath() const = 0;
  virtual ~FeatureMapInterface() = default;
  virtual std::vector<int> shape() const = 0;

  // Euclidean distance over the whole map: squared differences summed per row, the row
  // sums added up, in single precision; the square root widened to double.
  virtual double distance(const FeatureMapInterface<T>& another) const {
    const auto a = underneath();
    const auto b = another.underneath();
    CHECK(sameShape(another));
    if (!a || !b) return 0.0;
    return distance_of(*a, *b);
  }

  // Cosine of the two maps. aa, ab and bb are summed in single precision; when
  // aa x bb < 1e-8 the result is ab / 0.0001.
  virtual double similarity(const FeatureMapInterface<T>& another) const {
    const auto a = underneath();
    const auto b = another.underneath();
    CHECK(sameShape(another));
    if (!a || !b) return 0.0;
    float aa = 0.0f, ab = 0.0f, bb = 0.0f;
    for (int r = 0; r < a->rows; ++r) {
      const T* pa = a->pData + static_cast<size_t>(r) * a->rowStride;
      const T* pb = b->pData + static_cast<size_t>(r) * b->rowStride;
      for (int c = 0; c < a->cols; ++c) {
        const float x = static_cast<float>(pa[c]);
        const float y = static_cast<float>(pb[c]);
        aa += x * x;
        ab += x * y;
        bb += y * y;
      }
    }
    const double p = static_cast<double>(aa * bb);
    if (p < 1e-8) return static_cast<double>(ab) / 0.0001;
    return static_cast<double>(ab) / std::sqrt(p);
  }

  // Copies each row's valid elements of another into this map (strides may differ).
  virtual void copy_from(const FeatureMapInterface<T>& another) {
    const auto a = underneath();
    const auto b = another.underneath();
    CHECK(sameShape(another));
    if (!a || !b) return;
    for (int r = 0; r < a->rows; ++r) {
      T* pa = a->pData + static_cast<size_t>(r) * a->rowStride;
      const T* pb = b->pData + static_cast<size_t>(r) * b->rowStride;
      if (a->cols > 0) std::memmove(pa, pb, sizeof(T) * static_cast<size_t>(a->cols));
    }
  }

  // Equal row counts and equal column counts (element counts and strides may differ); a
  // missing storage counts as 0 x 0.
  bool sameShape(const FeatureMapInterface<T>& another) const {
    const auto a = underneath();
    const auto b = another.underneath();
    return (a ? a->rows : 0) == (b ? b->rows : 0) && (a ? a->cols : 0) == (b ? b->cols : 0);
  }

  // The distance of two storages of the same rows and columns.
  static double distance_of(const BlobStorage<T>& a, const BlobStorage<T>& b) {
    float total = 0.0f;
    for (int r = 0; r < a.rows; ++r) {
      const T* pa = a.pData + static_cast<size_t>(r) * a.rowStride;
      const T* pb = b.pData + static_cast<size_t>(r) * b.rowStride;
      float row = 0.0f;
      for (int c = 0; c < a.cols; ++c) {
        const float d = static_cast<float>(pa[c]) - static_cast<float>(pb[c]);
        row += d * d;
      }
      total += row;
    }
    return static_cast<double>(std::sqrt(total));
  }
};

// A generic typed blob: an owned element array, its shape and the storage over it.
template <typename T>
class BlobGeneral : public ResourceBase, public FeatureMapInterface<T> {
 public:
  // The runtime's: a blob of `shape` (elements zeroed); `flag` is the runtime's.
  BlobGeneral(const std::vector<int>& shape, bool flag, uint64_t id, const std::string& name);
  ~BlobGeneral() override { delete[] _data; }
  BlobGeneral(const BlobGeneral&) = delete;
  BlobGeneral& operator=(const BlobGeneral&) = delete;

  std::string print() const override;  // the runtime's
  // The runtime's: gives the blob `shape`; fresh elements are zeroed.
  void reshape(const std::vector<int>& shape, bool flag);

  std::shared_ptr<BlobStorage<T>> underneath() const override { return _storage; }
  std::vector<int> shape() const override { return _shape; }
  // Number of elements of the storage.
  int count() const { return _storage ? static_cast<int>(_storage->count) : 0; }

 protected:
  T* _data = nullptr;
  std::vector<int> _shape;
  std::shared_ptr<BlobStorage<T>> _storage;
};

// A float output tensor of a model, over the memory its descriptor points at.
class BlobSSCFloat : public ResourceBase, public BlobSSC, public FeatureMapInterface<float> {
 public:
  // The runtime's.
  BlobSSCFloat(std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> info, uint64_t id, const std::string& name);
  ~BlobSSCFloat() override = default;

  std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> pBlobInfo() const override { return _info; }
  std::shared_ptr<BlobStorage<float>> underneath() const override { return _storage; }
  double distance(const FeatureMapInterface<float>& another) const override {
    return FeatureMapInterface<float>::distance(another);
  }
  // The descriptor's dimension list.
  std::vector<int> shape() const override {
    return _info ? std::vector<int>(_info->shape.begin(), _info->shape.end()) : std::vector<int>();
  }
  // The runtime's: the tensor copied into a new float blob of its shape.
  std::shared_ptr<BlobGeneral<float>> to_float(bool flag) const;

 protected:
  std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> _info;
  std::shared_ptr<BlobStorage<float>> _storage;
};

// An image input tensor of a model.
class BlobSSCImage : public ResourceImage, public BlobSSC {
 public:
  // The runtime's.
  BlobSSCImage(std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> info, uint64_t id, const std::string& name);
  ~BlobSSCImage() override = default;

  std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> pBlobInfo() const override { return _info; }

 protected:
  std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> _info;
};

extern template class BlobGeneral<float>;
extern template class BlobGeneral<double>;
extern template class BlobGeneral<int>;
extern template class BlobGeneral<unsigned char>;
