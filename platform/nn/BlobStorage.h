#pragma once
// The shared element storage behind a feature map: rows of `cols` valid elements, row r
// starting at pData + r x rowStride. The storage does not own the elements unless it
// holds a keeper (the owner of the memory, e.g. a media-memory block).

#include <cstddef>
#include <memory>
#include <vector>

template <typename T>
struct BlobStorage {
  T* pData = nullptr;
  size_t count = 0;  // elements reachable: rows x cols
  int rows = 0;
  int rowStride = 0;  // in elements
  int cols = 0;
  std::shared_ptr<void> keeper;

  // The storage for a packed tensor of `shape` at `data`: cols = the last entry, rows
  // = the product of the others (1 for a one-entry shape); empty for an empty shape or
  // one with an entry below 1.
  static std::shared_ptr<BlobStorage<T>> packed(T* data, const std::vector<int>& shape,
                                                std::shared_ptr<void> keeper = nullptr) {
    auto s = std::make_shared<BlobStorage<T>>();
    s->keeper = std::move(keeper);
    if (shape.empty()) return s;
    size_t rows = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] < 1) return s;
      if (i + 1 < shape.size()) rows *= static_cast<size_t>(shape[i]);
    }
    s->pData = data;
    s->rows = static_cast<int>(rows);
    s->cols = shape.back();
    s->rowStride = shape.back();
    s->count = rows * static_cast<size_t>(shape.back());
    return s;
  }
};
