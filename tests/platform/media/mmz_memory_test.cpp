/*
 * Tests the media memory pool, the blocks and blobs allocated from it, and copying by physical
 * address. Blocks release their memory when they go out of scope, and the tests use that to
 * compare pool statistics and address lookups before and after. Fatal errors are checked with
 * death tests, which run the statement in a child process and leave this process's pool as it was.
 */
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/MiSys.h"
#include "platform/media/MmzBlob.h"
#include "platform/media/MmzMemory.h"

namespace {

// The end is exclusive: a block that stops exactly at 4 GiB still fits.
bool fits32(const void* p, size_t n) { return reinterpret_cast<uint64_t>(p) + n <= (uint64_t(1) << 32); }

TEST(MmzMemory, EveryBlockLiesBelow4GiBZeroFilledWithItsPhysicalAddress) {
  // Keeps every block alive to the end, so the address comparison below is between blocks that
  // exist together, the empty one included.
  std::vector<std::shared_ptr<MmzMemory>> blocks;
  for (size_t bytes : {size_t(0), size_t(1), size_t(4095), size_t(4097), size_t(1) << 20, size_t(12) << 20}) {
    auto m = std::make_shared<MmzMemory>(bytes);
    EXPECT_EQ(m->size(), bytes);
    EXPECT_TRUE(fits32(m->virAddr(), bytes)) << m->virAddr();
    EXPECT_EQ(m->virAddr32(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m->virAddr())));
    EXPECT_EQ(m->phyAddr() % 4096, 0u);
    EXPECT_EQ(mmz_vir_to_phy(m->virAddr()), m->phyAddr());
    // An empty block has no last byte; bytes - 1 would wrap around.
    if (bytes > 0) {
      EXPECT_EQ(mmz_phy_to_vir(m->phyAddr(), bytes), m->virAddr());
      EXPECT_EQ(mmz_phy_to_vir(m->phyAddr() + bytes - 1, 1), m->data() + bytes - 1);
      for (size_t i = 0; i < bytes; i += 997) ASSERT_EQ(m->data()[i], 0);
      std::memset(m->data(), 0xAB, bytes);
    }
    blocks.push_back(m);
  }
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_NE(blocks[i]->phyAddr(), blocks[i - 1]->phyAddr());
}

TEST(MmzMemory, FreedBlocksAreReusedAndHandedOutZeroed) {
  const MmzPoolStats before = mmz_pool_stats();
  uint64_t phyA, phyB;
  {
    MmzMemory a(10000), b(20000);
    phyA = a.phyAddr();
    phyB = b.phyAddr();
    // Dirties the block, so the zeros read after reallocation show that it was cleared.
    std::memset(a.data(), 0x5A, a.size());
    EXPECT_EQ(mmz_pool_stats().blocks, before.blocks + 2);
  }
  EXPECT_EQ(mmz_pool_stats().used, before.used);
  EXPECT_EQ(mmz_phy_to_vir(phyA, 1), nullptr) << "a freed block is no longer media memory";
  // The same sequence of requests gets the same physical addresses: deterministic.
  MmzMemory a(10000), b(20000);
  // Holds because both requests repeat in the same order with the same sizes from the same pool
  // state.
  EXPECT_EQ(a.phyAddr(), phyA);
  EXPECT_EQ(b.phyAddr(), phyB);
  EXPECT_EQ(a.data()[0], 0);
  EXPECT_EQ(a.data()[9999], 0);
}

TEST(MmzMemory, FlushIsCountedAndBoundsChecked) {
  MmzMemory m(100);
  const uint64_t flushes = mmz_pool_stats().flushes;
  m.flush();
  // 10 + 90 ends exactly at the block's 100 bytes and is allowed; 50 + 51 ends at 101 and is
  // fatal.
  m.flush(10, 90);
  EXPECT_EQ(mmz_pool_stats().flushes, flushes + 2);
  EXPECT_DEATH(m.flush(50, 51), "flush beyond the block");
}

TEST(MmzMemory, ExhaustedPoolIsFatal) {
  // The two deaths differ: one request is larger than the whole pool, the other would fit an empty
  // pool but not with one byte already held.
  const size_t capacity = mmz_pool_stats().capacity;
  EXPECT_DEATH(MmzMemory(capacity + 1), "exceeds the pool");
  EXPECT_DEATH(
      {
        MmzMemory held(1);
        MmzMemory all(capacity);
      },
      "media memory pool exhausted");
}

TEST(MmzMemory, ConcurrentAllocationsNeverShareBytes) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread fills its blocks with its own value, 1 to 4, so a foreign value means shared
    // bytes. It counts in its own slot of failures, which needs no lock, and the slots are read
    // after the joins.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        MmzMemory m(1000 + 37 * i);
        std::memset(m.data(), t + 1, m.size());
        for (size_t k = 0; k < m.size(); k += 101) {
          if (m.data()[k] != t + 1) ++failures[t];
        }
        if (!fits32(m.virAddr(), m.size())) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(MmzBlob, BytesFollowShapeAndBitsPerElement) {
  MmzBlob scratch({1, 2160, 2560}, 16);
  EXPECT_EQ(scratch.bytes(), size_t(2160) * 2560 * 2);
  EXPECT_TRUE(fits32(scratch.data(), scratch.bytes()));
  EXPECT_EQ(MmzBlob({3, 5}, 8).bytes(), 15u);
  EXPECT_EQ(MmzBlob({3, 5}, 32).bytes(), 60u);
  EXPECT_DEATH(MmzBlob({2}, 12), "not 8, 16 or 32 bits");
  EXPECT_DEATH(MmzBlob({2, -1}, 8), "negative shape entry");
  // 2^32 elements of 4 bytes: the byte count must not wrap where size_t has 32 bits.
  EXPECT_DEATH(MmzBlob({1 << 30, 4}, 32), "shape too large|exceeds the pool");
  // 2^31 elements of 2 bytes make 2^32 bytes, which is 0 in 32 bits. Either message will do,
  // depending on which limit is met first.
  EXPECT_DEATH(MmzBlob({1 << 30, 2}, 16), "shape too large|exceeds the pool");
}

TEST(MisysCopy, CopiesBetweenBlocksAndRefusesWhatLeavesMediaMemory) {
  MmzMemory a(8192), b(8192);
  for (size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(misys_1d_copy(b.phyAddr() + 100, a.phyAddr() + 10, 5000), 0);
  EXPECT_EQ(std::memcmp(b.data() + 100, a.data() + 10, 5000), 0);
  // The copy covers bytes 100 to 5099; the neighbours on both sides must keep their zeros.
  EXPECT_EQ(b.data()[99], 0);
  EXPECT_EQ(b.data()[5100], 0);
  EXPECT_EQ(misys_1d_copy(b.phyAddr(), a.phyAddr(), 0), 0);

  // Both blocks have 8192 bytes, so 8000 + 200 runs 8 past the end. The overlapping case copies
  // bytes 0 to 63 onto 8 to 71 of one block.
  struct Case {
    const char* what;
    uint64_t dst, src;
    uint32_t bytes;
  } cases[] = {
      {"source runs past its block", b.phyAddr(), a.phyAddr() + 8000, 200},
      {"destination runs past its block", b.phyAddr() + 8000, a.phyAddr(), 200},
      {"source below the pool", b.phyAddr(), 0x1000, 16},
      {"overlapping ranges", a.phyAddr() + 8, a.phyAddr(), 64},
  };
  for (const Case& c : cases) EXPECT_EQ(misys_1d_copy(c.dst, c.src, c.bytes), -1) << c.what;
  // The address outlives its block, which is released at the end of the inner scope.
  uint64_t freed;
  {
    MmzMemory gone(4096);
    freed = gone.phyAddr();
  }
  EXPECT_EQ(misys_1d_copy(freed, a.phyAddr(), 16), -1) << "freed block";
}

}  // namespace
