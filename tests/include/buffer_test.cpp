#include "Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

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
