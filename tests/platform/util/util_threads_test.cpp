// Runtime utilities used from several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/util/filebuffer.h"
#include "tests/support/TempDir.h"

// Writers replacing one file at the same time each leave a whole file behind.
TEST(FileBuffer, ConcurrentReplacesNeverTearTheFile) {
  TempDir dir("trk_util");
  const std::string file = dir.path() + "/shared.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const std::string text(4096 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) filebuffer::write(file, text, true);
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = filebuffer::read(file);
  ASSERT_GE(text.size(), 4096u);
  EXPECT_EQ(text, std::string(text.size(), text[0]));
  EXPECT_EQ(text.size(), 4096u + (text[0] - 'a'));
}
