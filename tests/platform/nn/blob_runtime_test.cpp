/*
 * Exercises the tensor and image blobs on their own, without a network. A general blob owns packed
 * storage that reshaping keeps or replaces, while the float blob only looks through its descriptor
 * at media memory the test has filled. Copies made from that view are compared with the source
 * values. Bad shapes are expected to end the process, so those checks run as death tests.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "BlobBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Resources.h"

namespace {

TEST(BlobGeneralRuntime, ConstructorAndReshapeGiveZeroedPackedStorage) {
  BlobGeneral<float> blob({1, 2, 3, 4}, false, 7, "feat");
  EXPECT_EQ(blob.id, 7u);
  EXPECT_EQ(blob.name, "feat");
  EXPECT_EQ(blob.count(), 24);
  auto s = blob.underneath();
  ASSERT_TRUE(s);
  // The last dimension becomes the columns and the others fold into rows: 1 * 2 * 3 = 6 rows of 4,
  // with a stride equal to the columns because the storage is packed.
  EXPECT_EQ(s->rows, 6);
  EXPECT_EQ(s->cols, 4);
  EXPECT_EQ(s->rowStride, 4);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(s->pData[i], 0.f);
  s->pData[5] = 2.5f;

  // Both shapes hold 24 elements, so flat index 5 survives although it moves from row 1, column 1
  // to row 0, column 5.
  blob.reshape({4, 6}, true);
  EXPECT_EQ(blob.underneath()->pData[5], 2.5f) << "same count with keep: elements stay";
  EXPECT_EQ(blob.underneath()->rows, 4);
  blob.reshape({4, 6}, false);
  EXPECT_EQ(blob.underneath()->pData[5], 0.f) << "without keep: fresh zeroed elements";
  blob.reshape({2, 0}, false);
  EXPECT_EQ(blob.count(), 0);
  EXPECT_EQ(blob.underneath()->pData, nullptr);
  EXPECT_EQ(blob.print(), "resName: feat, readCnt: 0, shape: [2, 0]");

  BlobGeneral<unsigned char> bytes({3}, false, 0, "UNKNOWN_BLOBGENERAL");
  EXPECT_EQ(bytes.count(), 3);
  BlobGeneral<double> d({2, 2}, false, 0, "d");
  BlobGeneral<int> n({}, false, 0, "n");
  EXPECT_EQ(d.count(), 4);
  EXPECT_EQ(n.count(), 0);
  // The product is 2^48 elements, which would wrap to 0 in 32-bit arithmetic, so an unchecked
  // count could pass for an empty blob.
  EXPECT_DEATH(BlobGeneral<float>({65536, 65536, 65536}, false, 0, "huge"), "blob shape too large");
}

TEST(BlobSSCFloatRuntime, ViewsItsDescriptorsMemoryAndCopiesToFloat) {
  MmzMemory mem(6 * sizeof(float));
  float* f = static_cast<float*>(mem.virAddr());
  for (int i = 0; i < 6; ++i) f[i] = static_cast<float>(i + 1);
  auto info = std::make_shared<ORVI_MODEL_BLOB_INFO_S>();
  info->enBlobType = MI_IPU_FORMAT_FP32;
  info->shape = {1, 2, 3};
  info->u32BufSize = 24;
  info->pVirAddr = mem.virAddr();
  info->u64PhyAddr = mem.phyAddr();
  BlobSSCFloat blob(info, 524288, "out");
  EXPECT_EQ(blob.pBlobInfo(), info);
  EXPECT_EQ(blob.underneath()->pData, f);
  EXPECT_EQ(blob.underneath()->rows, 2);

  auto copy = blob.to_float(false);
  EXPECT_EQ(copy->shape(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(copy->id, 524288u);
  EXPECT_NE(copy->underneath()->pData, f) << "a copy, not a view";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(copy->underneath()->pData[i], f[i]);
  auto unit = blob.to_float(true);
  // The squares of 1 to 6 add up to 91, so the unit copy must be each value divided by sqrt(91).
  const float n = std::sqrt(91.f);
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(unit->underneath()->pData[i], f[i] / n);
  EXPECT_NEAR(blob.distance(*copy), 0.0, 1e-9);

  auto wrongType = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(*info);
  wrongType->enBlobType = MI_IPU_FORMAT_INT16;
  EXPECT_EQ(BlobSSCFloat(wrongType, 1, "x").underneath()->pData, nullptr) << "not a float tensor: no elements";
  auto tooBig = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(*info);
  // 1 * 2 * 4 floats need 32 bytes, 8 more than the descriptor's 24.
  tooBig->shape = {1, 2, 4};
  EXPECT_DEATH(BlobSSCFloat(tooBig, 1, "big"), "blob big: shape larger than its buffer of 24 bytes");
}

TEST(BlobSSCImageRuntime, KeepsItsDescriptorAndIsFoundAsAModelBlob) {
  auto info = std::make_shared<ORVI_MODEL_BLOB_INFO_S>();
  info->enBlobType = MI_IPU_FORMAT_NV12;
  auto blob = std::make_shared<BlobSSCImage>(info, 262144, "in");
  EXPECT_EQ(blob->pBlobInfo(), info);
  EXPECT_EQ(blob->image, nullptr);
  EXPECT_EQ(blob_info_of(*blob), info);
  EXPECT_EQ(blob_info_of(ResourceBase(1, "plain")), nullptr);
  EXPECT_TRUE(convert<ResourceImage>(blob, "x"));
}

}  // namespace
