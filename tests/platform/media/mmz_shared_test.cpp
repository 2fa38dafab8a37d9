// The shared media-memory pool (TRK_MMZ_SHARED): processes that allocate at once get disjoint
// blocks, one process reads another's block by its addresses, and an ended process's arena
// is taken over. Every case is a fresh process that has not touched the pool before it sets
// the variable; the allocating processes are forked children.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/MmzMemory.h"

namespace {

class MmzShared : public ::testing::Test {
 protected:
  void SetUp() override {
    _name = "/trk_mmz_test_" + std::to_string(getpid());
    shm_unlink(_name.c_str());
    setenv("TRK_MMZ_SHARED", _name.c_str(), 1);
  }
  void TearDown() override { shm_unlink(_name.c_str()); }

  // Runs `body` in a child; the child's exit status is what body returns.
  template <typename Body>
  static pid_t child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  }
  static int status_of(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
  static bool read_all(int fd, void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t r = read(fd, b, n);
      if (r <= 0) return false;
      b += r;
      n -= size_t(r);
    }
    return true;
  }
  std::string _name;
};

struct Range {
  uint64_t phy;
  uint64_t size;
};

TEST_F(MmzShared, ProcessesAllocatingAtOnceNeverOverlap) {
  constexpr int kBlocks = 60;
  int pipes[2][2];
  std::vector<pid_t> pids;
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(pipe(pipes[c]), 0);
    pids.push_back(child([&, c] {
      std::vector<std::unique_ptr<MmzMemory>> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::make_unique<MmzMemory>(size_t(1000 + 7919 * i % 200000)));
        std::memset(blocks.back()->data(), 'A' + c, blocks.back()->size());
        const Range r{blocks.back()->phyAddr(), blocks.back()->size()};
        if (write(pipes[c][1], &r, sizeof(r)) != sizeof(r)) return 3;
      }
      usleep(200000);  // both children hold their blocks
      for (const auto& b : blocks)
        for (size_t i = 0; i < b->size(); ++i)
          if (b->data()[i] != 'A' + c) return 4;
      return 0;
    }));
  }
  std::vector<Range> all;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kBlocks; ++i) {
      Range r{};
      ASSERT_TRUE(read_all(pipes[c][0], &r, sizeof(r)));
      all.push_back(r);
    }
  }
  for (pid_t p : pids) EXPECT_EQ(status_of(p), 0);
  std::sort(all.begin(), all.end(), [](const Range& a, const Range& b) { return a.phy < b.phy; });
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].phy + all[i - 1].size, all[i].phy) << i;
}

TEST_F(MmzShared, OneProcessReadsAnothersBlock) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = child([&] {
    MmzMemory block(4096 * 3 + 5);
    for (size_t i = 0; i < block.size(); ++i) block.data()[i] = uint8_t(i * 13);
    const uint64_t msg[3] = {block.phyAddr(), block.virAddr32(), block.size()};
    if (write(toParent[1], msg, sizeof(msg)) != sizeof(msg)) return 3;
    char done;
    return read(toChild[0], &done, 1) == 1 ? 0 : 5;
  });
  uint64_t msg[3] = {};
  ASSERT_TRUE(read_all(toParent[0], msg, sizeof(msg)));
  const auto* byPhy = static_cast<const uint8_t*>(mmz_phy_to_vir(msg[0], size_t(msg[2])));
  ASSERT_NE(byPhy, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(byPhy), msg[1]);
  EXPECT_EQ(mmz_vir32_to_ptr(uint32_t(msg[1]), size_t(msg[2])), byPhy);
  EXPECT_EQ(mmz_phy_to_vir(msg[0], size_t(msg[2]) + 1), nullptr);  // one byte past the block
  for (size_t i = 0; i < msg[2]; ++i) ASSERT_EQ(byPhy[i], uint8_t(i * 13)) << i;
  // This process's own blocks lie elsewhere.
  MmzMemory mine(100);
  EXPECT_TRUE(mine.phyAddr() + 100 <= msg[0] || msg[0] + msg[2] <= mine.phyAddr());
  EXPECT_EQ(uintptr_t(mine.data()) - kMmzSharedPoolAddress, mine.phyAddr() - kMmzPhysicalBase);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  EXPECT_EQ(status_of(pid), 0);
}

TEST_F(MmzShared, AnEndedProcessArenaIsTakenOver) {
  // More processes than arenas, one after another, each leaving its block allocated.
  uint64_t lastPhy = 0;
  for (int i = 0; i < 12; ++i) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = child([&] {
      auto* block = new MmzMemory(size_t(1) << 20);  // never freed
      const uint64_t phy = block->phyAddr();
      return write(p[1], &phy, sizeof(phy)) == sizeof(phy) ? 0 : 3;
    });
    ASSERT_TRUE(read_all(p[0], &lastPhy, sizeof(lastPhy)));
    ASSERT_EQ(status_of(pid), 0) << "process " << i;
    close(p[0]);
    close(p[1]);
  }
  // This process takes over the ended owner's arena: its blocks are gone.
  EXPECT_EQ(mmz_phy_to_vir(lastPhy, 1), nullptr);
  MmzMemory mine(size_t(1) << 20);
  EXPECT_EQ(mine.phyAddr(), lastPhy);
}

}  // namespace
