#include "Buffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

TEST(BufferRaw, NewBufferIsEmpty) {
  BufferRaw b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.getCapacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.toString(), "");
}

TEST(BufferRaw, SizeBoundsAndExceptionText) {
  auto b = std::make_shared<BufferRaw>();
  b->setCapacity(4);
  std::memcpy(b->data(), "a\0bc", 4);
  b->setSize(4);  // exactly the capacity is fine
  EXPECT_EQ(b->toString(), std::string("a\0bc", 4));  // embedded zero kept
  try {
    b->setSize(5);
    FAIL() << "setSize beyond capacity must throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Buffer::setSize out of range");
  }
  EXPECT_EQ(b->size(), 4u);
  b->setSize(0);
  EXPECT_EQ(b->toString(), "");
  EXPECT_EQ(b->getCapacity(), 4u);
  EXPECT_NE(b->data(), nullptr);
}

TEST(BufferRaw, SetCapacityOnFilledBufferFreesAndClamps) {
  // Under AddressSanitizer a leaked first array fails this test.
  BufferRaw b;
  b.setCapacity(16);
  b.setSize(16);
  b.setCapacity(8);
  EXPECT_EQ(b.getCapacity(), 8u);
  EXPECT_EQ(b.size(), 8u);
  b.setCapacity(32);
  EXPECT_EQ(b.size(), 8u);
  std::shared_ptr<Buffer> asBase = std::make_shared<BufferRaw>();
  EXPECT_EQ(asBase->toString(), "");
}

namespace {
// The process's resident memory, from /proc/self/statm.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}
}  // namespace

// Large arrays (a frame server's answers) go back to the system when their buffers are freed:
// 128 MiB of 4 MiB buffers, filled and freed, leave the resident memory where it was (give or
// take what a sanitizer keeps of its own for those addresses).
TEST(BufferRaw, LargeArraysGoBackToTheSystemWhenFreed) {
  const size_t before = residentBytes();
  {
    std::vector<std::shared_ptr<BufferRaw>> answers;
    for (int i = 0; i < 32; ++i) {
      auto b = std::make_shared<BufferRaw>();
      b->setCapacity(4u << 20);
      std::memset(b->data(), i, b->getCapacity());
      b->setSize(b->getCapacity());
      answers.push_back(b);
    }
    EXPECT_GE(residentBytes(), before + (100u << 20));
    answers[1]->setCapacity(1u << 20);  // a new array for a mapped one
    EXPECT_EQ(answers[1]->size(), 1u << 20);
  }
  EXPECT_LT(residentBytes(), before + (40u << 20));
  BufferRaw small;  // below the mapped size: from the allocator, freed as usual
  small.setCapacity(BufferRaw::kMappedBytes - 1);
  small.setCapacity(BufferRaw::kMappedBytes);
  small.setCapacity(16);
}

// A mapped array is still watched by AddressSanitizer: a byte written just past its end (inside
// the last page) or one page on is reported, as an overflow of an allocator array would be.
TEST(BufferRawDeathTest, AnAccessPastAMappedArrayIsCaught) {
#if !TRK_BUFFER_GUARD
  GTEST_SKIP() << "only an AddressSanitizer build guards the mapped arrays";
#else
  for (uint32_t past : {0u, 4096u}) {
    SCOPED_TRACE(past);
    EXPECT_DEATH(
        {
          BufferRaw b;
          b.setCapacity(BufferRaw::kMappedBytes + 100);
          volatile char* end = b.data() + b.getCapacity() + past;
          *end = 1;
        },
        "");
  }
#endif
}
