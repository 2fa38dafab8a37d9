// The offline blend checks run as a new user runs them: generated NV12 files, results under a
// temporary TRK_BOARD_ROOT, exit statuses and error lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/util/filebuffer.h"
#include "platform/util/helper.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"
#include "tools/common/Background.h"
#include "tools/common/Blend.h"
#include "tools/common/Divp.h"
#include "tools/common/FileGfBlend.h"
#include "tools/common/GfScaledBlend.h"

namespace {

// An NV12 picture whose luma is a gradient, so that a shifted row or column changes the values:
// with seed 9, pixel (29, 37) is 29 * 3 + 37 * 5 + 9 = 281, stored as 25 in its byte. Both sizes
// must be even for the 3/2 size to fit the chroma rows.
std::string nv12(int w, int h, int seed) {
  std::string p(size_t(w) * h * 3 / 2, '\0');
  for (size_t i = 0; i < size_t(w) * h; ++i) p[i] = char((i % w) * 3 + (i / w) * 5 + seed);
  for (size_t i = size_t(w) * h; i < p.size(); ++i) p[i] = char(i * 7 + seed);
  return p;
}

class FileGfBlend : public ::testing::Test {
 protected:
  void SetUp() override {
    _cfg = _dir.path() + "/cfg";
    // The tools run with TRK_BOARD_ROOT set to the board folder, and their results are looked for
    // in this folder beneath it. It has to exist before a run, since a missing folder ends the
    // tool with a write error.
    _tmp = _dir.path() + "/board/app/sd/nfsroot/tmp";
    helper::path_create_directory(_cfg);
    helper::path_create_directory(_tmp);
  }
  // Input files for a large image of w x h; their paths.
  void inputs(int w, int h) {
    _large = _dir.file("large.yuv", nv12(w, h, 1));
    // The small image keeps the network's input size of 416 x 224 whatever the large size is:
    // 139,776 bytes.
    _small = _dir.file("small.yuv", nv12(416, 224, 9));
  }
  // Runs a tool to its end, waiting up to 60 s, and returns its exit status. When log is given it
  // is replaced by this run's output, so one string can serve several runs.
  int run(const char* path, std::vector<std::string> args, std::string* log = nullptr) {
    trktest::ToolProcess tool(path, args, {{"TRK_BOARD_ROOT", _dir.path() + "/board"}}, _dir.path() + "/tool.log");
    EXPECT_TRUE(tool.start());
    const int rc = tool.wait(60000);
    if (log) *log = tool.output();
    return rc;
  }
  // A missing result reads as an empty string, which lets the tests check for absence with
  // empty().
  std::string out(const std::string& name) const {
    return helper::path_exists(_tmp + "/" + name) ? filebuffer::read(_tmp + "/" + name) : std::string();
  }

  TempDir _dir;
  std::string _cfg, _tmp, _large, _small;
};

// Width 200 (even, not a multiple of 8 or 16): the maps file is the network's output after a
// reset, the NEON and scalar JPEGs are identical, the maps tool gives the same JPEGs, and the
// result equals the blend done here on packed buffers and saved the same way.
TEST_F(FileGfBlend, BlendsAndSavesTheSameResultsFromTheMaps) {
  const int W = 200, H = 120;
  inputs(W, H);
  std::string log;
  ASSERT_EQ(run(MT_FILE_GF_BLEND_PATH, {_cfg, _large, _small, std::to_string(H), std::to_string(W)}, &log), 0) << log;
  EXPECT_NE(log.find("Save A0/A1/B0/B1 (S16 format) to " + _tmp + "/a0a1b0b1_cpu.bin"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished."), std::string::npos);
  const std::string maps = out("a0a1b0b1_cpu.bin");
  // Each pixel has 16 values of 2 bytes, hence 32 bytes: four maps of four channels.
  ASSERT_EQ(maps.size(), size_t(32) * 416 * 224);
  // The library's maps of the small image, first call after a reset.
  const std::string small = filebuffer::read(_small);
  // The steps of 37 rows and 29 columns sample 7 x 15 pixels, with all 16 values of each.
  for (int by = 0; by < 224; by += 37)
    for (int bx = 0; bx < 416; bx += 29)
      for (int k = 0; k < 16; ++k) {
        int16_t v;
        std::memcpy(&v, maps.data() + 2 * (16 * (size_t(by) * 416 + bx) + k), 2);
        const int Y = uint8_t(small[size_t(by) * 416 + bx]);
        // Worked value at bx 29, by 37, k 6: Y is 25, plus 64 for the second map and 32 for its
        // third channel gives 121; 121 * 128 + 66 = 15554. The largest possible value, 255 * 128 +
        // 127 = 32767, still fits an int16_t.
        ASSERT_EQ(v, int16_t(((Y + 64 * (k / 4) + 16 * (k % 4)) % 256) * 128 + (bx + by) % 128)) << bx << "," << by;
      }
  const std::string jpgAsm = out("blend_output_asm.jpg"), jpgCpu = out("blend_output_cpu.jpg");
  ASSERT_FALSE(jpgAsm.empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole JPEGs.
  EXPECT_TRUE(jpgAsm == jpgCpu) << "NEON and scalar JPEGs differ";

  const std::string mapsCopy = _dir.file("maps.bin", maps);
  ASSERT_EQ(run(MT_FILE_GF_BLEND_MAPS_PATH, {_cfg, _large, _small, std::to_string(H), std::to_string(W), mapsCopy}, &log),
            0)
      << log;
  // The maps tool saves under names of its own, so the first run's JPEGs are not replaced and both
  // pairs can be compared.
  EXPECT_TRUE(out("blend_output_asm_instead.jpg") == jpgAsm);
  EXPECT_TRUE(out("blend_output_cpu_instead.jpg") == jpgCpu);

  // Independent result: maps converted, scaled and blended on packed buffers, copied into an
  // image row by row and saved.
  const size_t P = size_t(W) * H;
  // The S buffers hold the maps at twice the network's size, 832 x 448: 4 coefficient bytes a
  // pixel, and b0 as NV12. The other two hold them at the output size with packed rows.
  MmzMemory raw(maps.size()), coefS(4 * 832 * 448), b0S(832 * 448 * 3 / 2), coef(4 * P), b0(P * 3 / 2);
  std::memcpy(raw.data(), maps.data(), maps.size());
  gf_raw_maps_to_coefficients(raw.data(), 416, 224, coefS.data(), b0S.data());
  // The scaler is given physical addresses and strides in bytes: 3328 is 832 pixels of 4 bytes,
  // and the output rows are 4 * 200 = 800 bytes. The whole source is taken as the crop.
  ASSERT_EQ(mi_divp_argb(coefS.phyAddr(), 3328, 448, 832, 0, 0, 832, 448, coef.phyAddr(), 4 * W, H, W), MI_SUCCESS);
  ASSERT_EQ(mi_divp_nv12(b0S.phyAddr(), 832, 448, 832, 0, 0, 832, 448, b0.phyAddr(), W, H, W), MI_SUCCESS);
  const std::string large = filebuffer::read(_large);
  // Luma 255 and one repeated chroma pair. This has to equal the background the tool blends over,
  // or the final JPEG comparison fails.
  std::vector<uint8_t> bg(P * 3 / 2, 255), dst(P * 3 / 2);
  for (size_t i = P; i < bg.size(); i += 2) {
    bg[i] = 0x2C;
    bg[i + 1] = 0x15;
  }
  _Orvi_Media_Blend_Data_s_ d{};
  d.dstY = dst.data();
  d.dstUV = dst.data() + P;
  d.fgY = reinterpret_cast<const uint8_t*>(large.data());
  d.fgUV = d.fgY + P;
  d.bgY = bg.data();
  d.bgUV = bg.data() + P;
  d.coef = coef.data();
  d.b0 = b0.data();
  d.width = W;
  d.height = H;
  blend_nv12_using_cpu(&d);
  auto img = produce_mmz_ImageYuv420sp(W, H, nullptr);
  // With a stride equal to W, a mistake in handling padded rows would leave the result unchanged
  // and go unnoticed.
  ASSERT_GT(img->stride(), W) << "the case needs padded image rows";
  for (int r = 0; r < H * 3 / 2; ++r)
    std::memcpy(img->data() + size_t(r) * img->stride(), dst.data() + size_t(r) * W, W);
  const std::string oracle = _dir.path() + "/oracle.jpg";
  // Saved through the same encoder as the tool's result, so equal pixels are expected to give
  // equal files.
  ASSERT_EQ(img->save(oracle), 0);
  EXPECT_TRUE(filebuffer::read(oracle) == jpgCpu) << "the saved result differs from the packed blend";
}

TEST_F(FileGfBlend, RefusedInputsEndWithTheirLine) {
  inputs(64, 32);
  const std::string shortMaps = _dir.file("short.bin", std::string(size_t(32) * 416 * 224 - 1, '\x11'));
  // One byte less than the 139,776 that 416 x 224 needs.
  const std::string smallWrong = _dir.file("small_wrong.yuv", std::string(139775, '\0'));
  struct Row {
    const char* what;
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // Status 2 goes with wrong arguments, status 1 with inputs that fail later. The size 60000 is an
  // acceptable argument, so that row gets as far as the pool: 60000 * 60000 * 3 / 2 is 5.4 billion
  // bytes.
  const std::vector<Row> rows = {
      {"no argument", MT_FILE_GF_BLEND_PATH, {}, 2,
       "cfg_root_dir / large_yuv / small_yuv / height / width must be provided."},
      {"maps: five arguments", MT_FILE_GF_BLEND_MAPS_PATH, {_cfg, _large, _small, "32", "64"}, 2,
       "cfg_root_dir / large_yuv / small_yuv / height / width / a0a1b0b1_file must be provided."},
      {"height 0", MT_FILE_GF_BLEND_PATH, {_cfg, _large, _small, "0", "64"}, 2, "positive even decimal"},
      {"odd width", MT_FILE_GF_BLEND_PATH, {_cfg, _large, _small, "32", "63"}, 2, "positive even decimal"},
      {"abc", MT_FILE_GF_BLEND_PATH, {_cfg, _large, _small, "abc", "64"}, 2, "positive even decimal"},
      {"-2", MT_FILE_GF_BLEND_MAPS_PATH, {_cfg, _large, _small, "32", "-2", shortMaps}, 2, "positive even decimal"},
      {"a map file one byte short", MT_FILE_GF_BLEND_MAPS_PATH, {_cfg, _large, _small, "32", "64", shortMaps}, 1,
       "Check failed: pA0A1B0B1_Bytes->size() == pmod[0]->bufferSize "},
      {"a small image of the wrong size", MT_FILE_GF_BLEND_PATH, {_cfg, _large, smallWrong, "32", "64"}, 1,
       "Check failed: pSmallYuvData->size() == koH * koW * 3 / 2 "},
      {"a large image of another size", MT_FILE_GF_BLEND_PATH, {_cfg, _large, _small, "34", "64"}, 1,
       "Check failed: pLargeYuvData->size() == kH * kW * 3 / 2 "},
      {"a missing input file", MT_FILE_GF_BLEND_PATH, {_cfg, _large + ".none", _small, "32", "64"}, 1,
       _large + ".none"},
      {"buffers beyond the media pool", MT_FILE_GF_BLEND_PATH, {_cfg, _large, _small, "60000", "60000"}, 1,
       "do not fit the media pool"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string log;
    EXPECT_EQ(run(row.tool, row.args, &log), row.status) << log;
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Save blend image"), std::string::npos) << "went on to the blend";
    // The rows cover both tools, so both output names are checked. The rows share one folder, so a
    // file written by one row would also fail those after it.
    EXPECT_TRUE(out("blend_output_asm_instead.jpg").empty() && out("blend_output_asm.jpg").empty());
  }
}

// The result folder missing: the failed write is named, exit 1.
TEST_F(FileGfBlend, UnwritableResultEndsTheTool) {
  inputs(64, 32);
  // Removing the folder makes the write fail for root too, whom permission bits would not stop.
  helper::path_remove(_tmp);
  std::string log;
  EXPECT_EQ(run(MT_FILE_GF_BLEND_PATH, {_cfg, _large, _small, "32", "64"}, &log), 1) << log;
  EXPECT_NE(log.find("cannot write " + _tmp + "/a0a1b0b1_cpu.bin"), std::string::npos) << log;
}

// The result JPEGs are written beside the path and renamed over it: a write that fails (in a
// child under a file-size limit, standing in for a full disk) leaves the previous file whole
// and no temporary file; a name of 250 characters is saved.
TEST(ImageSave, FailedWriteKeepsThePreviousFileAndLongNamesAreSaved) {
  TempDir dir;
  auto img = produce_mmz_ImageYuv420sp(320, 160, nullptr);
  ASSERT_TRUE(img);
  const std::string path = dir.path() + "/result.jpg";
  ASSERT_EQ(img->save(path), 0);
  const std::string before = filebuffer::read(path);
  // The picture must differ from the one already saved; otherwise an overwritten file would look
  // the same as a kept one.
  for (size_t i = 0; i < size_t(img->stride()) * 160; ++i) img->data()[i] = uint8_t(i * 7 ^ i / 320 * 13);
  // The size limit and the ignored signal stay in the child, so the parent can still save
  // afterwards. SIGXFSZ would by default kill the child at the limit; ignored, it lets the write
  // return an error that save() can report.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, to 1024 bytes. The child exits with 0 when save() fails as
    // wanted, and _exit skips the exit handlers and buffers it shares with the test process.
    const rlimit small{1024, RLIM_INFINITY};
    ::_exit(::setrlimit(RLIMIT_FSIZE, &small) == 0 && img->save(path) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not fail";
  EXPECT_TRUE(filebuffer::read(path) == before) << "the previous result was overwritten";
  // -A also lists names that begin with a dot, so a hidden temporary file would be seen.
  EXPECT_EQ(trktest::run_command("ls -A " + dir.path()).first, "result.jpg\n") << "a temporary file was left";
  ASSERT_EQ(img->save(path), 0);
  // Shows that the new picture does give a different file, which the earlier check for an
  // unchanged result depends on.
  EXPECT_FALSE(filebuffer::read(path) == before);
  // 246 characters and ".jpg" make 250. With the usual limit of 255 for a name, a temporary name
  // made by adding more than 5 characters to it would be refused.
  const std::string longName = dir.path() + "/" + std::string(246, 'n') + ".jpg";
  ASSERT_EQ(img->save(longName), 0);
  EXPECT_TRUE(filebuffer::read(longName) == filebuffer::read(path));
}

// Text that is not a plain even decimal from 2 to 65534 gives -1. 4294967298 is 2^32 + 2, which
// would pass as 2 if the value were cut to 32 bits before the range check.
TEST(FileGfBlendArgs, SizeParsing) {
  struct Row {
    const char* text;
    int value;
  };
  for (const Row& r : std::vector<Row>{{"2", 2}, {"1080", 1080}, {"65534", 65534}, {"0", -1}, {"7", -1},
                                       {"-2", -1}, {"+2", -1}, {"2x", -1}, {"", -1}, {"65536", -1}, {"4294967298", -1}})
    EXPECT_EQ(parse_even_size(r.text), r.value) << r.text;
}

}  // namespace
