// Blob, residual and region serialisers: exact bytes, round trips, and blob bytes from
// outside that must be refused without touching the blob.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Proto/Serialization.h"

// The largest single allocation made through operator new since the last reset. The
// replacement pairs malloc with free; the compiler cannot see that across inlining.
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<size_t> gLargestAllocation{0};

// Keeps a running maximum. When the exchange fails, compare_exchange_weak reloads seen, so the
// loop ends as soon as another thread has stored a value at least as large. A request for zero
// bytes still needs a non-null pointer, hence the malloc of 1.
void* operator new(size_t size) {
  size_t seen = gLargestAllocation.load();
  while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must end in free, because the memory comes from malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

template <typename T>
std::shared_ptr<BlobGeneral<T>> blob(const std::vector<int>& shape) {
  return std::make_shared<BlobGeneral<T>>(shape, false, 0, "UNKNOWN_BLOBGENERAL");
}

// Writes 1, 4, 7, 10 and so on. Neighbours differ, so swapped or shifted elements show, and the
// largest blob here, with 24 elements, ends at 70, which still fits an unsigned char.
template <typename T>
void fillRamp(BlobGeneral<T>& b) {
  const auto s = b.underneath();
  for (size_t i = 0; i < s->count; ++i) s->pData[i] = static_cast<T>(i * 3 + 1);
}

template <typename T>
class BlobSerialization : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double, int, unsigned char>;
TYPED_TEST_SUITE(BlobSerialization, ElementTypes);

// 0a 00 is field 1 present with length 0: the shape message is written even when it has no dims.
// The target starts with four elements, so the parse has to shrink it, and an empty shape counts 0
// elements, not the 1 of an empty product.
TYPED_TEST(BlobSerialization, EmptyBlobIsTwoBytes) {
  auto b = blob<TypeParam>({});
  EXPECT_EQ(serialize(*b), std::string("\x0a\x00", 2));
  auto back = blob<TypeParam>({4});
  ASSERT_TRUE(deserialize(std::string("\x0a\x00", 2), *back));
  EXPECT_TRUE(back->shape().empty());
  EXPECT_EQ(back->count(), 0);
}

TYPED_TEST(BlobSerialization, RoundTrip) {
  auto b = blob<TypeParam>({2, 3, 4});
  fillRamp(*b);
  const std::string bytes = serialize(*b);
  // A different starting shape, so equality below proves that the blob was reshaped.
  auto back = blob<TypeParam>({7});
  ASSERT_TRUE(deserialize(bytes, *back));
  EXPECT_EQ(back->shape(), (std::vector<int>{2, 3, 4}));
  ASSERT_EQ(back->count(), 24);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(back->underneath()->pData[i], b->underneath()->pData[i]) << i;
}

// Bytes that do not describe a blob: refused, and the blob keeps its shape and elements.
TYPED_TEST(BlobSerialization, MalformedBytesLeaveBlobUntouched) {
  // Built without data, so the claimed dims are the only size given. The dims are int64 on the
  // wire, which allows values that no int shape could hold.
  auto shapeOnly = [](std::vector<int64_t> dims) {
    datashared::BlobBytes m;  // field 1 is the shape in every family
    for (int64_t d : dims) m.mutable_shape()->add_dim(d);
    return m.SerializeAsString();
  };
  // The sizes are chosen to look harmless after careless arithmetic. Cut to 32 bits, 2^32 becomes
  // 0 and 2^32 + 1 becomes 1; 65536 * 65536 is 2^32 and wraps to 0, which would agree with the
  // missing data. INT_MAX, INT_MAX, 0 really multiplies to 0, so comparing the final count alone
  // would accept it.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"not a message", std::string("\xff\xff\xff", 3)},
      {"truncated", std::string("\x0a\x05\x02", 3)},
      {"count mismatch", shapeOnly({2, 3})},
      {"negative dim", shapeOnly({-1})},
      {"dim beyond int", shapeOnly({int64_t(1) << 32})},
      {"dim wrapping to a small int", shapeOnly({(int64_t(1) << 32) + 1})},
      {"product overflow", shapeOnly({65536, 65536})},
      {"huge claim", shapeOnly({INT_MAX})},
      {"huge dims around a zero", shapeOnly({INT_MAX, INT_MAX, 0})},
  };
  // Data without a shape: an empty shape holds no elements.
  auto withData = blob<TypeParam>({3});
  fillRamp(*withData);
  std::string noShape = serialize(*withData);
  noShape.erase(0, 4);  // drop field 1 (0a 02 08 03)
  cases.push_back({"data without shape", noShape});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto b = blob<TypeParam>({2, 2});
    fillRamp(*b);
    // Reset after the blob is built, so that only allocations from the deserialize call onwards
    // are measured.
    gLargestAllocation = 0;
    EXPECT_FALSE(deserialize(c.second, *b));
    EXPECT_LT(gLargestAllocation.load(), 4096u);  // nothing sized by the claimed dimensions
    EXPECT_EQ(b->shape(), (std::vector<int>{2, 2}));
    // Fatal, since the loop below reads four elements through the raw pointer.
    ASSERT_EQ(b->count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b->underneath()->pData[i], static_cast<TypeParam>(i * 3 + 1));
  }
}

TEST(BlobSerializationBytes, FloatLayout) {
  auto b = blob<float>({2, 3});
  fillRamp(*b);
  datashared::BlobFloat m;
  // Read back with the generated message instead of deserialize, so a mistake shared by both
  // directions cannot cancel out.
  ASSERT_TRUE(m.ParseFromString(serialize(*b)));
  ASSERT_EQ(m.shape().dim_size(), 2);
  EXPECT_EQ(m.shape().dim(0), 2);
  EXPECT_EQ(m.shape().dim(1), 3);
  ASSERT_EQ(m.data_size(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.data(i), static_cast<float>(i * 3 + 1));

  auto bytes = blob<unsigned char>({2, 2});
  fillRamp(*bytes);
  datashared::BlobBytes mb;
  ASSERT_TRUE(mb.ParseFromString(serialize(*bytes)));
  EXPECT_EQ(mb.data(), std::string("\x01\x04\x07\x0a", 4));
}

TEST(ResidualSerialization, DefaultsAreThirtyThreeBytes) {
  const std::string minusOne("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10);
  // Tags 10, 18 and 20 are fields 2, 3 and 4 as varints. Each -1 takes ten bytes, so 3 * (1 + 10)
  // = 33; the false normal_exit and the empty list add nothing.
  EXPECT_EQ(serialize(Residual()), "\x10" + minusOne + "\x18" + minusOne + "\x20" + minusOne);
  EXPECT_EQ(serialize(Residual()).size(), 33u);
}

TEST(ResidualSerialization, RoundTripAndFailures) {
  Residual r;
  r.normal_exit = true;
  r.horizontal_not_vertical = 1;
  r.width = 1920;
  r.height = 1080;
  r.roi_vec_center_as_origin = {-5, 0, 7};
  Residual back;
  ASSERT_TRUE(deserialize(serialize(r), back));
  EXPECT_TRUE(back.normal_exit);
  EXPECT_EQ(back.horizontal_not_vertical, 1);
  EXPECT_EQ(back.width, 1920);
  EXPECT_EQ(back.height, 1080);
  EXPECT_EQ(back.roi_vec_center_as_origin, (std::deque<int32_t>{-5, 0, 7}));

  // Zero bytes: a message of zeros, not the record's -1 defaults.
  ASSERT_TRUE(deserialize("", back));
  EXPECT_FALSE(back.normal_exit);
  EXPECT_EQ(back.horizontal_not_vertical, 0);
  EXPECT_EQ(back.width, 0);
  EXPECT_EQ(back.height, 0);
  EXPECT_TRUE(back.roi_vec_center_as_origin.empty());

  // Bytes that do not parse: false, and the record is back at its defaults.
  back = r;
  // 2a is field 5, length-delimited; it announces 5 bytes and only one follows.
  EXPECT_FALSE(deserialize(std::string("\x2a\x05\x01", 3), back));
  EXPECT_FALSE(back.normal_exit);
  EXPECT_EQ(back.horizontal_not_vertical, -1);
  EXPECT_EQ(back.width, -1);
  EXPECT_EQ(back.height, -1);
  EXPECT_TRUE(back.roi_vec_center_as_origin.empty());
}

TEST(RoiPush, AppendsBoxesAndPoints) {
  datashared::RoiInfo info;
  info.add_point(7);
  info.add_point(8);
  // Appends the real part, then the imaginary part, behind the 7 and 8 already there. Points lie
  // flat in the list, two floats apiece.
  push(info, std::complex<float>(1.5f, -2.0f));
  ASSERT_EQ(info.point_size(), 4);
  EXPECT_EQ(info.point(2), 1.5f);
  EXPECT_EQ(info.point(3), -2.0f);
  info.add_roi(9);
  push(info, BoundBox<float>(0.1f, 0.2f, 0.3f, 0.4f));
  ASSERT_EQ(info.roi_size(), 5);
  EXPECT_EQ(info.roi(0), 9.0f);
  EXPECT_EQ(info.roi(1), 0.1f);
  EXPECT_EQ(info.roi(4), 0.4f);
}

// The keys are single bits. Both 1 and 16 give DET_PERSON, so the category cannot be recovered
// from the result.
TEST(RoiCategory, Table) {
  using datashared::RoiInfo;
  const std::vector<std::pair<uint64_t, datashared::RoiInfo_RoiType>> table = {
      {1, RoiInfo::DET_PERSON}, {2, RoiInfo::DET_HAND},    {4, RoiInfo::DET_FACE},
      {8, RoiInfo::DET_HEAD},   {16, RoiInfo::DET_PERSON}, {32, RoiInfo::TRACKER}};
  for (const auto& row : table) EXPECT_EQ(convert_roi_cate(row.first), row.second) << row.first;
}

TEST(RoiCategoryDeathTest, OutsideTableIsFatal) {
  // No bit, two table bits combined (1 + 2), and the first bit past the table: lookup is by exact
  // value, not by testing bits.
  for (uint64_t bad : {uint64_t(0), uint64_t(3), uint64_t(64)}) {
    // The call runs in a child process, whose error output must match the pattern. The parentheses
    // are escaped because the text is a regular expression.
    EXPECT_DEATH(convert_roi_cate(bad), "Check failed: it != mapType2Type.end\\(\\) ") << bad;
  }
}

}  // namespace
