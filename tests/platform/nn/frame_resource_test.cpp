/*
 * Runs the frame resource store against the configured network of kind 5. A set is fetched by
 * resource bits, its image is filled, the picked input and output go through forward, and the
 * feature is read from the output blob. A set counts as in use while someone holds its shared
 * pointer, and returns to the store's idle ones when the last holder lets go. The store comes from
 * a process-wide singleton, so sets can outlive the test that fetched them.
 */
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BlobBase.h"
#include "NnFixture.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Network.h"

namespace {

// Resource identifiers are single bits (1 << 18 and 1 << 19), so a request for several is their
// OR.
constexpr uint64_t kIn = 262144, kOut = 524288;

class FrameResources : public ::testing::Test {
 protected:
  // The configuration has to be open before the network store is first asked for. A failed ASSERT
  // here makes gtest skip the test body, so the tests use both pointers unchecked.
  void SetUp() override {
    open_project_config();
    store = singleton_NetworkStore()->get_FrameResourceStore(5, true);
    net = singleton_NetworkStore()->fetch(5);
    ASSERT_TRUE(store);
    ASSERT_TRUE(net);
  }
  std::shared_ptr<FrameResourceStore> store;
  std::shared_ptr<NetworkWrapperBase> net;
};

TEST_F(FrameResources, SetHoldsTheInputImageAndTheOutputOverMediaMemory) {
  auto set = store->fetch(kIn | kOut | 1, 1, 2);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u) << "an unknown bit is left out";
  auto image = convert<ResourceImage>(set->at(kIn), "test");
  ASSERT_TRUE(image->image);
  EXPECT_EQ(image->image->width(), 128);
  EXPECT_EQ(image->image->height(), 256);
  EXPECT_EQ(image->readCnt, 1);
  auto inInfo = blob_info_of(*set->at(kIn));
  ASSERT_TRUE(inInfo);
  EXPECT_EQ(inInfo->pVirAddr, image->image->data()) << "the input blob is the image itself";
  EXPECT_EQ(inInfo->u64PhyAddr, image->image->phyAddr());

  auto out = convert<BlobSSCFloat>(set->at(kOut), "test");
  auto storage = out->underneath();
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->rows, 1);
  EXPECT_EQ(storage->cols, 256);
  EXPECT_EQ(static_cast<void*>(storage->pData), out->pBlobInfo()->pVirAddr);
  EXPECT_EQ(mmz_phy_to_vir(out->pBlobInfo()->u64PhyAddr, 1024), out->pBlobInfo()->pVirAddr);
  EXPECT_EQ(out->shape(), (std::vector<int>{1, 256}));
}

TEST_F(FrameResources, ForwardOverPickedResourcesFillsTheOutput) {
  auto set = store->fetch(kIn | kOut, 1, 2);
  auto image = convert<ResourceImage>(set->at(kIn), "test")->image;
  auto picture = smooth_picture(320, 240, 3);
  ASSERT_EQ(image->crop_resize(*picture, {0.2f, 0.1f, 0.5f, 0.9f}, nullptr, 123, 117, 104, 0, 0), 0);
  net->forward(pick(set, kIn), pick(set, kOut));
  // Asked not to normalise, so the unit length checked below comes from the network itself.
  auto feature = convert<BlobSSCFloat>(set->at(kOut), "test")->to_float(false);
  ASSERT_EQ(feature->count(), 256);
  float norm = 0;
  for (int i = 0; i < 256; ++i) norm += feature->underneath()->pData[i] * feature->underneath()->pData[i];
  EXPECT_NEAR(norm, 1.f, 1e-5f);
}

TEST_F(FrameResources, IdleSetsAreReusedAndAtMostKeepAreKept) {
  const void* first;
  {
    auto set = store->fetch(kIn | kOut, 1, 2);
    // A bare pointer, because a shared one would keep the set in use and it could not be handed
    // out again.
    first = set.get();
    auto held = store->fetch(kIn | kOut, 1, 2);
    EXPECT_NE(held.get(), first) << "a set in use is not handed out twice";
  }
  EXPECT_EQ(store->fetch(kIn | kOut, 3, 2).get(), first) << "an idle set is handed out again";
  EXPECT_EQ(store->fetch(kIn | kOut, 3, 2)->at(kIn)->readCnt, 3);

  const size_t base = mmz_pool_stats().used;
  {
    std::vector<std::shared_ptr<ResourceMap>> many;
    for (int i = 0; i < 6; ++i) many.push_back(store->fetch(kIn | kOut, 1, 1));
    EXPECT_GT(mmz_pool_stats().used, base);
  }
  // Six idle sets now; the next fetch reuses one and trims the others to `keep` = 1 idle.
  auto one = store->fetch(kIn | kOut, 1, 1);
  const size_t afterTrim = mmz_pool_stats().used;
  // 49152 is one 128 x 256 NV12 image (128 * 256 * 3 / 2). The bound allows three sets of growth,
  // well short of the six just held.
  EXPECT_LT(afterTrim, base + 3 * (49152 + 4096)) << "idle sets beyond keep were freed";
  for (int i = 0; i < 50; ++i) store->fetch(kIn | kOut, 1, 1);
  EXPECT_EQ(mmz_pool_stats().used, afterTrim) << "steady use does not grow media memory";
}

TEST_F(FrameResources, ConcurrentUsersNeverShareASet) {
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto set = store->fetch(kIn | kOut, 1, 2);
        auto image = convert<ResourceImage>(set->at(kIn), "test")->image;
        // Each thread writes its own value, 1 to 4, so a set shared with another thread shows up
        // as a foreign byte after forward. Clashes are counted in an atomic and judged after the
        // join.
        std::memset(image->data(), t + 1, 64);
        net->forward(pick(set, kIn), pick(set, kOut));
        for (int k = 0; k < 64; ++k) {
          if (image->data()[k] != t + 1) clashes.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
