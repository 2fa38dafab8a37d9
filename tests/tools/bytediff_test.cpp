// The byte comparison: the lane count against a plain loop, and mt_bytediff's lines and exit
// statuses.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"
#include "tools/common/ByteDiff.h"

namespace {

// Counts differing bytes in random and constant buffers, then runs the command-line tool on small
// files and reads its merged output and exit status. The first test calls the counting function
// directly, at lengths around its 16-byte lanes and counter folds. The table test writes each
// case's files into a fresh directory and covers what only the process can show: the argument
// count, unequal sizes and a file that is not there.
TEST(ByteDiffCount, EqualsPlainCountOverLaneAndTailSizes) {
  std::mt19937 rng(7);
  // 255 * 16 and beyond reach the fold of the lane counters into the total.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 4079u, 4080u, 4081u, 100000u}) {
    std::string a(n, '\0'), b(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      a[i] = char(rng());
      // About a third of the bytes are redrawn and may come out equal by chance, so the expected
      // number has to be counted.
      b[i] = rng() % 3 == 0 ? char(rng()) : a[i];
    }
    uint64_t plain = 0;
    for (size_t i = 0; i < n; ++i) plain += a[i] != b[i];
    EXPECT_EQ(count_different_bytes(reinterpret_cast<const uint8_t*>(a.data()),
                                    reinterpret_cast<const uint8_t*>(b.data()), n),
              plain)
        << n;
  }
  // Every byte different over many folds.
  std::string x(70000, 'x'), y(70000, 'y');
  EXPECT_EQ(count_different_bytes(reinterpret_cast<const uint8_t*>(x.data()), reinterpret_cast<const uint8_t*>(y.data()),
                                  x.size()),
            70000u);
}

struct DiffCase {
  const char* name;
  std::string first, second;  // file contents; "<missing>" leaves the file out
  int argc;                   // file arguments given
  int status;
  std::string expect;         // a line the output holds
  bool finished;              // "Finished." logged
};

TEST(ByteDiffTool, Table) {
  const std::string s17a(17, 'a');
  std::string s17b = s17a;
  // Index 16 is the first byte after a full 16-byte lane, so this case fails if the tail is
  // skipped.
  s17b[16] = 'b';
  const DiffCase cases[] = {
      {"empty", "", "", 2, 0, "0 bytes are different.", true},
      {"last of 17", s17a, s17b, 2, 0, "1 bytes are different.", true},
      {"15 all", std::string(15, 'a'), std::string(15, 'b'), 2, 0, "15 bytes are different.", true},
      {"16 all", std::string(16, 'a'), std::string(16, 'b'), 2, 0, "16 bytes are different.", true},
      {"17 all", std::string(17, 'a'), std::string(17, 'b'), 2, 0, "17 bytes are different.", true},
      {"33 all", std::string(33, 'a'), std::string(33, 'b'), 2, 0, "33 bytes are different.", true},
      {"sizes", "abc", "abcd", 2, 0, " has 3 bytes, while ", false},
      {"one argument", "abc", "abc", 1, 2, "files must be provided.", false},
      {"missing", "abc", "<missing>", 2, 1, "second.bin", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string a = dir.file("first.bin", c.first);
    const std::string b = c.second == "<missing>" ? dir.path() + "/second.bin" : dir.file("second.bin", c.second);
    std::string cmd = trktest::emulatedCommand(MT_BYTEDIFF_PATH) + " " + a;
    // With argc 1 the second file exists but is not named, and the expected status is 2.
    if (c.argc > 1) cmd += " " + b;
    const auto [out, status] = trktest::run_command(cmd + " 2>&1");
    EXPECT_EQ(status, c.status) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find("Finished.") != std::string::npos, c.finished) << c.name << "\n" << out;
    if (std::string(c.name) == "sizes") {
      // Unequal sizes still end with status 0, so the absent count line is what shows that no
      // result was reported.
      EXPECT_EQ(out.find("bytes are different"), std::string::npos);
    }
  }
}

}  // namespace
