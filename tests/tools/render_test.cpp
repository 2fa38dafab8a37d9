// The NV12 mask renderer: its bands, the three kernels against the documented formula, its
// fatal checks, and mt_render_bench as a process (status and message per case).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/media/ImageBase.h"
#include "platform/vismat/vismat_render.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"
#include "tools/common/RenderMask.h"

namespace {

// An NV12 picture in plain memory with row padding, and the expected render.
struct Nv12Buf {
  int w, h, stride;
  std::vector<uint8_t> bytes;
  Nv12Buf(int w_, int h_, int pad, uint8_t fill) : w(w_), h(h_), stride(w_ + pad), bytes(size_t(stride) * h_ * 3 / 2, fill) {}
  uint8_t* y() { return bytes.data(); }
  uint8_t* uv() { return bytes.data() + size_t(stride) * h; }
  void randomise(std::mt19937& rng) {
    for (auto& b : bytes) b = uint8_t(rng());
  }
};

uint8_t mix(uint8_t in, uint8_t bg, uint8_t m) { return uint8_t((in * m + bg * (255 - m)) >> 8); }

// The formula written out pixel by pixel over the whole picture.
Nv12Buf oracle(Nv12Buf& in, Nv12Buf& bg, Nv12Buf& m) {
  Nv12Buf out(in.w, in.h, 0, 0);
  for (int r = 0; r < in.h; ++r)
    for (int x = 0; x < in.w; ++x)
      out.y()[r * out.stride + x] = mix(in.y()[r * in.stride + x], bg.y()[r * bg.stride + x], m.y()[r * m.stride + x]);
  for (int r = 0; r < in.h / 2; ++r)
    for (int x = 0; x < in.w; ++x)
      out.uv()[r * out.stride + x] =
          mix(in.uv()[r * in.stride + x], bg.uv()[r * bg.stride + x], m.y()[2 * r * m.stride + (x & ~1)]);
  return out;
}

// Rows of `got` against `want`, plane by plane (strides may differ).
void expect_same(Nv12Buf& got, Nv12Buf& want, const std::string& what) {
  for (int r = 0; r < want.h; ++r)
    for (int x = 0; x < want.w; ++x)
      ASSERT_EQ(got.y()[r * got.stride + x], want.y()[r * want.stride + x]) << what << " Y row " << r << " col " << x;
  for (int r = 0; r < want.h / 2; ++r)
    for (int x = 0; x < want.w; ++x)
      ASSERT_EQ(got.uv()[r * got.stride + x], want.uv()[r * want.stride + x]) << what << " UV row " << r << " col " << x;
}

const VismatRenderKernel kKernels[3] = {mask_render_nv12_cpu, mask_render_nv12_neon, mask_render_nv12_neon_asm};
const char* const kKernelNames[3] = {"cpu", "neon", "neon_asm"};

TEST(RenderBands, StartsAreEvenAndCoverEveryRow) {
  const int four[] = {0, 270, 540, 810, 1080};
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(render_band_start(i, 4, 1080), four[i]);
  for (int n : {3, 7, 64, 540}) {
    int prev = render_band_start(0, n, 1080);
    EXPECT_EQ(prev, 0);
    for (int i = 1; i <= n; ++i) {
      const int s = render_band_start(i, n, 1080);
      EXPECT_EQ(s % 2, 0) << n << " " << i;
      EXPECT_GT(s, prev) << n << " " << i;
      prev = s;
    }
    EXPECT_EQ(prev, 1080);
  }
}

TEST(RenderKernels, EqualTheFormulaAndWriteOnlyTheirBand) {
  std::mt19937 rng(11);
  for (int w : {16, 32, 1920})
    for (int h : {4, 8, 1080}) {
      Nv12Buf in(w, h, 16, 0), bg(w, h, 32, 0), m(w, h, 0, 0);
      in.randomise(rng);
      bg.randomise(rng);
      m.randomise(rng);
      Nv12Buf want = oracle(in, bg, m);
      for (int k = 0; k < 3; ++k) {
        const std::string what = std::string(kKernelNames[k]) + " " + std::to_string(w) + "x" + std::to_string(h);
        Nv12Buf out(w, h, 48, 0xA5);
        kKernels[k](in.y(), in.uv(), in.stride, in.stride, h, w, bg.y(), bg.uv(), bg.stride, bg.stride, h, w, m.y(),
                    m.stride, h, w, out.y(), out.uv(), out.stride, out.stride, h, w);
        expect_same(out, want, what);
        // Row padding untouched.
        for (int r = 0; r < h; ++r) ASSERT_EQ(out.y()[r * out.stride + w], 0xA5) << what;
        // A middle band (rows 2..h-2) writes those rows and nothing else.
        if (h >= 8) {
          Nv12Buf band(w, h, 0, 0xA5);
          const int s = 2, rows = h - 4;
          kKernels[k](in.y() + s * in.stride, in.uv() + s / 2 * in.stride, in.stride, in.stride, rows, w,
                      bg.y() + s * bg.stride, bg.uv() + s / 2 * bg.stride, bg.stride, bg.stride, rows, w,
                      m.y() + s * m.stride, m.stride, rows, w, band.y() + s * band.stride,
                      band.uv() + s / 2 * band.stride, band.stride, band.stride, rows, w);
          for (int r = 0; r < h; ++r) {
            const bool inside = r >= s && r < s + rows;
            for (int x = 0; x < w; ++x) {
              const uint8_t expect = inside ? want.y()[r * want.stride + x] : 0xA5;
              ASSERT_EQ(band.y()[r * band.stride + x], expect) << what << " band Y row " << r;
            }
          }
          for (int r = 0; r < h / 2; ++r) {
            const bool inside = r >= s / 2 && r < (s + rows) / 2;
            for (int x = 0; x < w; ++x) {
              const uint8_t expect = inside ? want.uv()[r * want.stride + x] : 0xA5;
              ASSERT_EQ(band.uv()[r * band.stride + x], expect) << what << " band UV row " << r;
            }
          }
        }
      }
    }
}

void render(int n, int type, Nv12Buf& in, Nv12Buf& bg, Nv12Buf& m, Nv12Buf& out) {
  orvi_vismat_render_mask_nv12(n, type, in.y(), in.uv(), in.stride, in.stride, in.h, in.w, bg.y(), bg.uv(), bg.stride,
                               bg.stride, bg.h, bg.w, m.y(), m.stride, m.h, m.w, out.y(), out.uv(), out.stride,
                               out.stride, out.h, out.w);
}

// Thread counts that do not divide the height still write every row; any compute type,
// out-of-range ones included, gives the same bytes.
TEST(RenderMask, EveryRowWrittenForAnyThreadCount) {
  std::mt19937 rng(5);
  Nv12Buf in(64, 1080, 0, 0), bg(64, 1080, 16, 0), m(64, 1080, 0, 0);
  in.randomise(rng);
  bg.randomise(rng);
  m.randomise(rng);
  Nv12Buf want = oracle(in, bg, m);
  for (int n : {1, 3, 4, 7, 540})
    for (int type : {0, 1, 2, 3, -1}) {
      Nv12Buf out(64, 1080, 0, 0xA5);
      render(n, type, in, bg, m, out);
      expect_same(out, want, "n=" + std::to_string(n) + " type=" + std::to_string(type));
    }
}

TEST(RenderMaskDeathTest, ChecksStopBeforeAnyBand) {
  struct Case {
    int n, inW, inH, mW, mH;
    const char* message;
  };
  const Case cases[] = {
      {0, 32, 8, 32, 8, "Check failed: numThreads > 0 numThreads must be positive: 0"},
      {-1, 32, 8, 32, 8, "numThreads must be positive: -1"},
      {1, 32, 8, 32, 12, "Check failed: XHeight == MHeight && XWidth == MWidth"},
      {1, 32, 10, 32, 10, "Check failed: XHeight % 4 == 0"},
      {1, 24, 8, 24, 8, "Check failed: XWidth % 16 == 0"},
      {5, 32, 8, 32, 8, "numThreads must not exceed half the height: 5 vs. 8"},
  };
  for (const auto& c : cases) {
    Nv12Buf in(c.inW, c.inH, 0, 0), bg(c.inW, c.inH, 0, 0), m(c.mW, c.mH, 0, 0), out(c.inW, c.inH, 0, 0);
    EXPECT_DEATH(render(c.n, 0, in, bg, m, out), c.message) << c.message;
  }
}

// mt_render_bench as a process.
class RenderTool : public ::testing::Test {
 protected:
  // A JPEG whose luma follows the row, the column and `seed`; seed 0 leaves the picture as
  // made (all zero), quick for a large one.
  std::string jpeg(const std::string& name, int w, int h, int seed) {
    auto img = produce_mmz_ImageYuv420sp(w, h, nullptr);
    for (int r = 0; seed != 0 && r < h; ++r)
      for (int x = 0; x < w; ++x) img->data()[size_t(r) * img->stride() + x] = uint8_t(x * seed + r);
    const std::string path = _dir.path() + "/" + name;
    EXPECT_EQ(img->save(path), 0);
    return path;
  }
  std::pair<std::string, int> run(const std::string& args) {
    return trktest::run_command(trktest::emulatedCommand(MT_RENDER_BENCH_PATH) + " " + args + " 2>&1");
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  TempDir _dir;
};

TEST_F(RenderTool, RefusalsEndWithTheirLine) {
  const std::string in = jpeg("in.jpg", 64, 32, 1), bg = jpeg("bg.jpg", 64, 32, 2), m = jpeg("m.jpg", 64, 32, 3);
  const std::string tall = jpeg("tall.jpg", 64, 34, 1), tallBg = jpeg("tallbg.jpg", 64, 34, 2),
                    tallM = jpeg("tallm.jpg", 64, 34, 3);
  const std::string narrow = jpeg("narrow.jpg", 40, 32, 1), narrowBg = jpeg("narrowbg.jpg", 40, 32, 2),
                    narrowM = jpeg("narrowm.jpg", 40, 32, 3);
  const std::string smallM = jpeg("small.jpg", 64, 16, 3);
  // Four NV12 images of this size (three loaded, the output) take more than the media pool
  // holds; one fits.
  const std::string huge = jpeg("huge.jpg", 8192, 6000, 0);
  const std::string broken = _dir.file("broken.jpg", "not a jpeg");
  const std::string folder = _dir.path() + "/pictures.jpg";
  helper::path_create_directory(folder);
  const std::string three = "--image " + in + " --bg " + bg + " --mask " + m;
  struct Case {
    std::string args;
    bool ok;
    std::string line;
    int status = -1;  // the exit status, where it is not a fatal check's
  };
  const Case cases[] = {
      {three + " --threads 0", false, "numThreads must be positive: 0"},
      {three + " --threads -1", false, "numThreads must be positive: -1"},
      {three + " --threads 17", false, "numThreads must not exceed half the height: 17 vs. 32"},
      {"--image " + tall + " --bg " + tallBg + " --mask " + tallM, false, "Check failed: XHeight % 4 == 0"},
      {"--image " + narrow + " --bg " + narrowBg + " --mask " + narrowM, false, "Check failed: XWidth % 16 == 0"},
      {"--image " + in + " --bg " + bg + " --mask " + smallM, false,
       "Check failed: pImage->height() == pM->height() Input/Mask Image height not matched: 32 vs. 16"},
      {three + " --type NEON", false, "compute type not supported: NEON, only <cpu, neon, neon_asm> allowed."},
      {"", false, "Input image file not exists: \n"},
      {"--image " + in + " --bg " + _dir.path() + "/none.jpg --mask " + m, false, "Background image file not exists: "},
      {"--image " + broken + " --bg " + bg + " --mask " + m, false, "cannot load image: " + broken, 1},
      {"--image " + in + " --bg " + folder + " --mask " + m, false, "cannot load image: " + folder, 1},
      {"--image " + huge + " --bg " + huge + " --mask " + huge, false,
       "the buffers of 8192 x 6000 (221196288 bytes) do not fit the media pool", 1},
      {three + " --output " + _dir.path() + "/no/such/out.jpg", false, "cannot save the output image: ", 1},
      {three + " --type neon_asm --threads 3", true, "Render Test Finished."},
  };
  for (const auto& c : cases) {
    const auto [out, status] = run(c.args);
    EXPECT_EQ(status == 0, c.ok) << c.args << "\n" << out;
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status) << c.args << "\n" << out;
    }
    EXPECT_NE(out.find(c.line), std::string::npos) << c.args << "\n" << out;
    if (!c.ok) {
      EXPECT_EQ(out.find("Render Test Finished."), std::string::npos) << c.args;
    }
  }
}

TEST_F(RenderTool, ThirtyRunsAndTheOutputSavedOnce) {
  const std::string in = jpeg("in.jpg", 64, 32, 1), bg = jpeg("bg.jpg", 64, 32, 2), m = jpeg("m.jpg", 64, 32, 3);
  const std::string output = _dir.path() + "/out.jpg";
  const auto [out, status] = run("--image " + in + " --bg " + bg + " --mask " + m + " --type neon --threads 4 --output " + output);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(count(out, "render with neon (num_threads=4) elapsed "), 30) << out;
  EXPECT_NE(out.find("29: 64x32: render with neon"), std::string::npos) << out;
  EXPECT_NE(out.find("30 times elapsed "), std::string::npos) << out;
  auto saved = produce_mmz_ImageYuv420sp(0, 0, nullptr);
  ASSERT_EQ(saved->load(output, 0), 0);
  EXPECT_EQ(saved->width(), 64);
  EXPECT_EQ(saved->height(), 32);

  const auto [quiet, quietStatus] = run("--image " + in + " --bg " + bg + " --mask " + m);
  EXPECT_EQ(quietStatus, 0) << quiet;
  EXPECT_EQ(count(quiet, "no output path given, the result is not saved."), 1) << quiet;
}

}  // namespace
