// Feature maps: distance and similarity against a double-precision reference, the shape
// check, strides, copy_from, print and convert.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "BlobBase.h"
#include "ResourceBase.h"

namespace {

// A map over caller-owned rows with a stride of its own.
class StridedMap : public FeatureMapInterface<float> {
 public:
  // Fills the whole buffer with -999, so that reading padding by mistake would upset a result
  // visibly. The count covers rows times columns without the padding.
  StridedMap(int rows, int cols, int stride) : _buf(static_cast<size_t>(rows) * stride, -999.0f) {
    _s = std::make_shared<BlobStorage<float>>();
    // The storage points into the vector, so the vector must not be resized while the map is in
    // use.
    _s->pData = _buf.data();
    _s->rows = rows;
    _s->cols = cols;
    _s->rowStride = stride;
    _s->count = static_cast<size_t>(rows) * cols;
  }
  std::shared_ptr<BlobStorage<float>> underneath() const override { return _s; }
  std::vector<int> shape() const override { return {_s->rows, _s->cols}; }
  // The column is not limited to the map's width, which lets a test look at the padding behind a
  // row.
  float& at(int r, int c) { return _buf[static_cast<size_t>(r) * _s->rowStride + c]; }

 private:
  std::vector<float> _buf;
  std::shared_ptr<BlobStorage<float>> _s;
};

std::shared_ptr<BlobGeneral<float>> randomBlob(std::vector<int> shape, unsigned seed) {
  auto b = std::make_shared<BlobGeneral<float>>(shape, false, 0, "UNKNOWN_BLOBGENERAL");
  // A fixed seed gives the same values on each run, and different seeds keep the two maps of a
  // comparison apart.
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  const auto s = b->underneath();
  // Filling by flat index relies on the rows of this blob lying one after another without padding.
  for (size_t i = 0; i < s->count; ++i) s->pData[i] = n(rng);
  return b;
}

TEST(FeatureMap, AgreesWithDoubleReference) {
  // One long row, many rows and a four-dimensional shape, so that the split into rows and columns
  // varies.
  for (const auto& shape : {std::vector<int>{1, 512}, std::vector<int>{64, 64}, std::vector<int>{1, 3, 8, 5}}) {
    auto a = randomBlob(shape, 1);
    auto b = randomBlob(shape, 2);
    const auto sa = a->underneath();
    const auto sb = b->underneath();
    double dd = 0, aa = 0, ab = 0, bb = 0;
    for (size_t i = 0; i < sa->count; ++i) {
      const double x = sa->pData[i], y = sb->pData[i];
      dd += (x - y) * (x - y);
      aa += x * x;
      ab += x * y;
      bb += y * y;
    }
    // Relative error of a float sum of n terms stays well inside n * 2^-24.
    const double tol = static_cast<double>(sa->count) * std::ldexp(1.0, -24);
    EXPECT_NEAR(a->distance(*b), std::sqrt(dd), std::sqrt(dd) * tol) << shape.size();
    EXPECT_NEAR(a->similarity(*b), ab / std::sqrt(aa * bb), tol) << shape.size();
    // Exact equality is fair here, since each element minus itself is exactly zero.
    EXPECT_EQ(a->distance(*a), 0.0);
    EXPECT_NEAR(a->similarity(*a), 1.0, 1e-6);
  }
}

TEST(FeatureMap, SinglePrecisionSummationOrder) {
  // Each row is summed on its own, then the row sums are added: row 0 rounds to 2^24 and
  // row 1 (2) survives, where one running sum over all elements would lose both ones.
  auto a = std::make_shared<BlobGeneral<float>>(std::vector<int>{2, 2}, false, 0, "a");
  // Nothing is written to this blob: the expected value counts on a new blob holding zeros, so the
  // differences are the values of a.
  auto b = std::make_shared<BlobGeneral<float>>(std::vector<int>{2, 2}, false, 0, "b");
  float* pa = a->underneath()->pData;
  pa[0] = 4096.0f;  // row 0: 4096^2 + 1
  pa[1] = 1.0f;
  pa[2] = 1.0f;     // row 1: 1 + 1
  pa[3] = 1.0f;
  const float row0 = 4096.0f * 4096.0f + 1.0f;  // rounds to 16777216 in float
  const float expect = std::sqrt(row0 + 2.0f);
  EXPECT_EQ(a->distance(*b), static_cast<double>(expect));
}

TEST(FeatureMap, TinyNormsDivideByTenThousandth) {
  auto a = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 2}, false, 0, "a");
  auto b = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 2}, false, 0, "b");
  a->underneath()->pData[0] = 0.01f;
  b->underneath()->pData[0] = 0.01f;
  const float ab = 0.01f * 0.01f;
  // Both norms are about 0.01, so their product falls just short of 0.0001 and the fixed divisor
  // is used. The result is slightly under 1 although the vectors are equal.
  EXPECT_DOUBLE_EQ(a->similarity(*b), static_cast<double>(ab) / 0.0001);
  EXPECT_GT(a->similarity(*b), 0.99);
  auto z = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 2}, false, 0, "z");
  // With the fixed divisor a zero vector gives 0 instead of zero divided by zero.
  EXPECT_EQ(z->similarity(*z), 0.0);
  // A blob without dimensions has nothing to compare, and both measures are 0, even against
  // itself.
  auto none = std::make_shared<BlobGeneral<float>>(std::vector<int>{}, false, 0, "none");
  EXPECT_EQ(none->distance(*none), 0.0);
  EXPECT_EQ(none->similarity(*none), 0.0);
}

TEST(FeatureMap, StridesAreWalkedPerMap) {
  // Rows start five elements apart here and two apart in b, so one stride used for both maps would
  // read the wrong elements.
  StridedMap a(3, 2, 5);
  auto b = std::make_shared<BlobGeneral<float>>(std::vector<int>{3, 2}, false, 0, "b");
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) {
      a.at(r, c) = static_cast<float>(r * 2 + c);
      b->underneath()->pData[r * 2 + c] = static_cast<float>(r * 2 + c) + 1.0f;
    }
  // Six elements differ by 1 each, so the squares add up to 6.
  EXPECT_EQ(a.distance(*b), static_cast<double>(std::sqrt(6.0f)));  // padding (-999) is never read
  auto c = std::make_shared<BlobGeneral<float>>(std::vector<int>{3, 2}, false, 0, "c");
  c->copy_from(a);
  EXPECT_EQ(c->distance(a), 0.0);
  StridedMap d(3, 2, 4);
  d.copy_from(*b);
  // The last element of b is 2 * 2 + 1 + 1 = 6, and it lands at row 2 of a map with a stride of 4.
  EXPECT_EQ(d.at(2, 1), 6.0f);
  EXPECT_EQ(d.at(0, 2), -999.0f);  // outside the row: left alone
}

TEST(FeatureMapDeathTest, ShapeCheck) {
  // Both shapes have six elements, so comparing the counts alone would not tell them apart.
  auto a = std::make_shared<BlobGeneral<float>>(std::vector<int>{2, 3}, false, 0, "a");
  auto b = std::make_shared<BlobGeneral<float>>(std::vector<int>{3, 2}, false, 0, "b");
  EXPECT_DEATH(a->distance(*b), "Check failed: sameShape\\(another\\) ");
  EXPECT_DEATH(a->similarity(*b), "Check failed: sameShape\\(another\\) ");
  EXPECT_DEATH(a->copy_from(*b), "Check failed: sameShape\\(another\\) ");
}

TEST(Resource, PrintAndConvert) {
  auto r = std::make_shared<ResourceBase>(7, "a", 3);
  EXPECT_EQ(r->print(), "resName: a, readCnt: 3");
  std::shared_ptr<ResourceBase> img = std::make_shared<ResourceImage>(nullptr, 1, "img");
  // The conversion hands back the same object under its derived type, not a copy.
  EXPECT_EQ(convert<ResourceImage>(img, "here").get(), img.get());
  // The message joins the caller's text with the printed form of the source, which tells what was
  // found in place of the wanted type.
  EXPECT_DEATH(convert<BlobSSCFloat>(img, "post_work"),
               "Check failed: ptr post_work: not registered or wrong type, src desc = resName: img, readCnt: 0");
  // A null source fails the same check, with nothing after the description label, so it is not
  // dereferenced for printing.
  EXPECT_DEATH(convert<ResourceImage>(nullptr, "empty"), "empty: not registered or wrong type, src desc = ");
}

TEST(Resource, BlobSSCFloatOverDescriptor) {
  std::vector<float> data = {3, 4, 0, 0, 0, 0};
  auto info = std::make_shared<ORVI_MODEL_BLOB_INFO_S>();
  info->enBlobType = MI_IPU_FORMAT_FP32;
  info->shape = {1, 6};
  info->u32BufSize = sizeof(float) * 6;
  // The descriptor only points at the vector's memory, so the vector has to outlive the blob built
  // on it.
  info->pVirAddr = data.data();
  BlobSSCFloat out(info, 524288, "out");
  EXPECT_EQ(out.pBlobInfo().get(), info.get());
  EXPECT_EQ(out.shape(), (std::vector<int>{1, 6}));
  auto zero = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 6}, false, 0, "z");
  // The values 3 and 4 against zeros give the square root of 9 + 16, which is exactly 5.
  EXPECT_DOUBLE_EQ(out.distance(*zero), 5.0);
  EXPECT_DOUBLE_EQ(out.similarity(out), 1.0);
}

}  // namespace
