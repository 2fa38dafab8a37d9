/*
 * Turns blobs and the residual state into protobuf wire bytes and back, and appends boxes, points
 * and category types to region messages. The float, double and int overloads only choose a message
 * type and forward to one template pair; unsigned char has its own pair because its elements
 * travel as a single bytes field. Both blob readers parse into a temporary message, pass its shape
 * through the same check, and only then reshape and fill the destination.
 */
#include "Proto/Serialization.h"

#include <glog/logging.h>

#include <climits>
#include <cstring>
#include <map>
#include <vector>

namespace {

template <typename T, typename Message>
void fill_shape(const BlobGeneral<T>& src, Message& msg) {
  datashared::BlobShape* shape = msg.mutable_shape();  // present even without dimensions
  for (int d : src.shape()) shape->add_dim(static_cast<int64_t>(d));
}

// The dimensions come from the blob's shape but the element count from its storage. The readers
// accept the bytes only when the two agree, so a 2x3 blob needs a storage count of 6.
template <typename T, typename Message>
std::string serialize_numeric(const BlobGeneral<T>& src) {
  Message msg;
  fill_shape(src, msg);
  const auto storage = src.underneath();
  if (storage && storage->pData) {
    msg.mutable_data()->Reserve(static_cast<int>(storage->count));
    for (size_t i = 0; i < storage->count; ++i) msg.add_data(storage->pData[i]);
  }
  return msg.SerializeAsString();
}

// The dimensions of a parsed shape, and the element count the blob will have, when they
// are sound: every dimension in 0..INT_MAX and the product of the non-zero ones no larger
// than INT_MAX. An empty shape or a zero dimension holds no elements.
bool checked_shape(const datashared::BlobShape& shape, std::vector<int>* dims, int64_t* count) {
  dims->clear();
  // With no dimensions the product would stay 1, which is why the count is forced to 0 separately
  // below.
  int64_t product = 1;
  bool zero = false;
  for (int64_t d : shape.dim()) {
    if (d < 0 || d > INT_MAX) return false;
    dims->push_back(static_cast<int>(d));
    // A zero doesn't end the loop: later dimensions are still validated and kept, so {4, 0, 3}
    // yields all three with count 0, while {0, -1} is refused.
    if (d == 0) {
      zero = true;
      continue;
    }
    // Dividing first avoids overflow and keeps the count within int: for 65536 x 32768, INT_MAX /
    // 32768 is 65535, below 65536, so the shape is refused.
    if (product > INT_MAX / d) return false;
    product *= d;
  }
  *count = (dims->empty() || zero) ? 0 : product;
  return true;
}


template <typename T, typename Message>
bool deserialize_numeric(const std::string& bytes, BlobGeneral<T>& dst) {
  Message bf;
  if (!bf.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  std::vector<int> dims;
  int64_t count = 0;
  // This must precede the reshape, so that refused bytes leave dst as it was. The count is
  // compared only once the shape has passed.
  if (!checked_shape(bf.shape(), &dims, &count) || count != bf.data_size()) return false;
  dst.reshape(dims, false);
  CHECK(dst.count() == bf.data_size());
  const auto storage = dst.underneath();
  // The storage pointer is dereferenced only inside the loop, so an empty blob never touches it.
  for (int i = 0; i < dst.count(); ++i) storage->pData[i] = bf.data(i);
  return true;
}

}  // namespace

std::string serialize(const BlobGeneral<float>& src) { return serialize_numeric<float, datashared::BlobFloat>(src); }
std::string serialize(const BlobGeneral<double>& src) { return serialize_numeric<double, datashared::BlobDouble>(src); }
std::string serialize(const BlobGeneral<int>& src) { return serialize_numeric<int, datashared::BlobS32>(src); }

std::string serialize(const BlobGeneral<unsigned char>& src) {
  datashared::BlobBytes msg;
  fill_shape(src, msg);
  const auto storage = src.underneath();
  if (storage && storage->pData) msg.set_data(reinterpret_cast<const char*>(storage->pData), storage->count);
  return msg.SerializeAsString();
}

bool deserialize(const std::string& bytes, BlobGeneral<float>& dst) {
  return deserialize_numeric<float, datashared::BlobFloat>(bytes, dst);
}
bool deserialize(const std::string& bytes, BlobGeneral<double>& dst) {
  return deserialize_numeric<double, datashared::BlobDouble>(bytes, dst);
}
bool deserialize(const std::string& bytes, BlobGeneral<int>& dst) {
  return deserialize_numeric<int, datashared::BlobS32>(bytes, dst);
}

bool deserialize(const std::string& bytes, BlobGeneral<unsigned char>& dst) {
  datashared::BlobBytes bf;
  if (!bf.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  std::vector<int> dims;
  int64_t count = 0;
  // Each element is one byte, so the byte length can be compared directly with the element count.
  if (!checked_shape(bf.shape(), &dims, &count) || count != static_cast<int64_t>(bf.data().size())) return false;
  dst.reshape(dims, false);
  CHECK(dst.count() == static_cast<int>(bf.data().size()));
  if (dst.count() > 0) std::memcpy(dst.underneath()->pData, bf.data().data(), bf.data().size());
  return true;
}

std::string serialize(const Residual& src) {
  datashared::Residual msg;
  msg.set_normal_exit(src.normal_exit);
  msg.set_horizontal_not_vertical(src.horizontal_not_vertical);
  msg.set_width(src.width);
  msg.set_height(src.height);
  for (int32_t v : src.roi_vec_center_as_origin) msg.add_roi_vec_center_as_origin(v);
  return msg.SerializeAsString();
}

bool deserialize(const std::string& bytes, Residual& dst) {
  // Also empties the deque; the loop below appends, so old entries would otherwise stay in front
  // of the new ones.
  dst = Residual();
  datashared::Residual msg;
  if (!msg.ParseFromString(bytes)) return false;
  dst.normal_exit = msg.normal_exit();
  dst.horizontal_not_vertical = msg.horizontal_not_vertical();
  dst.width = msg.width();
  dst.height = msg.height();
  for (int32_t v : msg.roi_vec_center_as_origin()) dst.roi_vec_center_as_origin.push_back(v);
  return true;
}

void push(datashared::RoiInfo& info, const BoundBox<float>& box) {
  for (float v : box.vec(true)) info.add_roi(v);
}

// Coordinates go into one flat list without separators: pushing (1, 2) and then (3, 4) leaves 1,
// 2, 3, 4, so call order is point order.
void push(datashared::RoiInfo& info, const std::complex<float>& point) {
  info.add_point(point.real());
  info.add_point(point.imag());
}

// Matches whole values, not bit masks: 3 (1 and 2 combined) isn't found and fails the CHECK. Both
// 1 and 16 give DET_PERSON, so the category can't be recovered from the result.
datashared::RoiInfo_RoiType convert_roi_cate(uint64_t cate) {
  static const std::map<uint64_t, datashared::RoiInfo_RoiType> mapType2Type = {
      {1, datashared::RoiInfo_RoiType_DET_PERSON}, {2, datashared::RoiInfo_RoiType_DET_HAND},
      {4, datashared::RoiInfo_RoiType_DET_FACE},   {8, datashared::RoiInfo_RoiType_DET_HEAD},
      {16, datashared::RoiInfo_RoiType_DET_PERSON}, {32, datashared::RoiInfo_RoiType_TRACKER},
  };
  const auto it = mapType2Type.find(cate);
  CHECK(it != mapType2Type.end()) << cate;
  return it->second;
}
