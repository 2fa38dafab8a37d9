/*
 * Checks that the string, array and word forms give the same version; the word holds one byte per
 * part, so 49 ends it as 0x31.
 */
#include "Device/AIVersion.h"

#include <gtest/gtest.h>

TEST(Version, AllForms) {
  EXPECT_EQ(toVersionString(), "3.0.1.49");
  EXPECT_EQ(toVersionArray(), (std::vector<int>{3, 0, 1, 49}));
  EXPECT_EQ(toVersionWord(), 0x03000131u);
}
