// What a user may give the file tools and mtclient by mistake, run as processes: an input that
// is not a regular file (a FIFO nobody writes to, an endless device, a folder) or a file larger
// than the media pool is refused at once, exit status 1 with a line naming the file, before a
// byte of it is read; an argument that looks like an option is a usage error (2), not a
// file or folder to act on.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/util/filebuffer.h"
#include "platform/util/helper.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"

namespace {

// A tool and its arguments, "@" standing for the input under test.
struct Use {
  const char* path;
  std::vector<std::string> args;
};

std::vector<std::string> with_input(std::vector<std::string> args, const std::string& input) {
  for (auto& a : args)
    if (a == "@") a = input;
  return args;
}

class ToolInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    _cfg = _dir.path() + "/cfg";
    helper::path_create_directory(_cfg);
    helper::path_create_directory(_dir.path() + "/board");
    _large = _dir.file("large.yuv", std::string(64 * 32 * 3 / 2, '\x50'));
    _small = _dir.file("small.yuv", std::string(416 * 224 * 3 / 2, '\x60'));
    _other = _dir.file("other.bin", "abc");
  }
  // Every reader of a file a user names: the tools' inputs and mtclient's picture.
  std::vector<Use> uses() const {
    return {
        {MT_FILE_MASK_PATH, {_cfg, "@"}},
        {MT_FILE_AAF_PATH, {_cfg, "@"}},
        {MT_FILE_RNN_PATH, {_cfg, "@"}},
        {MT_FILE_ARGB_PATH, {_cfg, "@"}},
        {MT_FILE_RGBA_PATH, {_cfg, "@"}},
        {MT_FILE_BLUR_RGBA_PATH, {_cfg, "@"}},
        {MT_BYTEDIFF_PATH, {"@", _other}},
        {MT_BYTEDIFF_PATH, {_other, "@"}},
        {MT_FILE_GF_BLEND_PATH, {_cfg, "@", _small, "32", "64"}},
        {MT_FILE_GF_BLEND_PATH, {_cfg, _large, "@", "32", "64"}},
        {MT_FILE_GF_BLEND_MAPS_PATH, {_cfg, _large, _small, "32", "64", "@"}},
        {MT_BLUR_BENCH_PATH, {"16", "16", "@"}},
        {MTCLIENT_PATH, {"--width", "64", "--height", "64", "--port", "9", "--jpeg", "@"}},
        {MTCLIENT_PATH, {"--type", "abgr", "--width", "64", "--height", "64", "--port", "9", "--jpeg", "@"}},
    };
  }
  // Runs the tool; its exit status (-1 when it had not ended after 30 s) and its output.
  int run(const Use& use, const std::string& input, std::string* out) {
    trktest::ToolProcess tool(use.path, with_input(use.args, input), {{"TRK_BOARD_ROOT", _dir.path() + "/board"}},
                              _dir.path() + "/tool.log");
    EXPECT_TRUE(tool.start());
    const int rc = tool.wait(30000);
    tool.stop();
    *out = tool.output();
    return rc;
  }

  TempDir _dir;
  std::string _cfg, _large, _small, _other;
};

TEST_F(ToolInputs, NotARegularFileOrOneLargerThanThePoolIsRefusedAtOnce) {
  const std::string fifo = _dir.path() + "/fifo.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = _dir.path() + "/folder.jpg";
  helper::path_create_directory(folder);
  // Sparse: one byte more than a tool reads, without taking the disk.
  const std::string huge = _dir.file("huge.jpg", "x");
  ASSERT_EQ(::truncate(huge.c_str(), off_t(filebuffer::kMaxReadBytes) + 1), 0);
  struct Input {
    std::string path, why;
  };
  const Input inputs[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {folder, "not a regular file"},
      {huge, std::to_string(filebuffer::kMaxReadBytes + 1) + " bytes, more than the " +
                 std::to_string(filebuffer::kMaxReadBytes)},
  };
  for (const Use& use : uses()) {
    for (const Input& input : inputs) {
      SCOPED_TRACE(std::string(use.path) + " with " + input.path);
      std::string out;
      EXPECT_EQ(run(use, input.path, &out), 1) << out;
      EXPECT_NE(out.find("cannot read " + input.path + ": " + input.why), std::string::npos) << out;
    }
  }
}

// No tool takes a flag: "--help", "--bogus" or "-h" before, among or after the arguments is
// refused with the usage, exit status 2, before a configuration folder is set up or a port taken.
TEST_F(ToolInputs, AnArgumentLikeAnOptionIsAUsageError) {
  const std::vector<Use> tools = {
      {MT_NET_RGBA_PATH, {"@"}},
      {MT_NET_RGBA_PATH, {"@", "x"}},
      {MT_NET_RGBA_PATH, {_cfg, "@"}},
      {MT_NET_GF_SCALED_BLEND_PATH, {"@"}},
      {MT_NET_RGBA_GF_PAIR_PATH, {"@"}},
      {MT_NET_FFD_PATH, {"@", "x"}},
      {MT_FILE_MASK_PATH, {"@", "x"}},
      {MT_FILE_MASK_PATH, {_cfg, "@"}},
      {MT_FILE_GF_BLEND_PATH, {_cfg, _large, _small, "32", "64", "@"}},
      {MT_FILE_GF_BLEND_MAPS_PATH, {"@", _large, _small, "32", "64", _other}},
      {MT_BYTEDIFF_PATH, {"@", _other}},
      {MT_BLUR_BENCH_PATH, {"16", "16", "@"}},
  };
  for (const Use& use : tools) {
    for (const std::string flag : {"--help", "--bogus", "-h"}) {
      SCOPED_TRACE(std::string(use.path) + " with " + flag);
      std::string out;
      EXPECT_EQ(run(use, flag, &out), 2) << out;
      EXPECT_NE(out.find("unknown option " + flag + "; usage: "), std::string::npos) << out;
      EXPECT_EQ(out.find("orvi_vismat_lib_init"), std::string::npos) << out;
      EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    }
  }
}

}  // namespace
