// The box blur: the four integral builders, the blur against a plain window sum, large planes,
// the result path beside the input, and mt_blur_bench as a process.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/media/ImageBase.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"
#include "tools/common/BoxBlur.h"
#include "tools/common/FileTool.h"

namespace {

std::vector<uint8_t> random_plane(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// The table written out from its definition.
std::vector<int> plain_integral(const uint8_t* s, int n, int step, int height, int pitch) {
  std::vector<int> I(size_t(n) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < n; ++x) {
      long sum = 0;
      for (int yy = 0; yy <= y; ++yy)
        for (int xx = 0; xx <= x; ++xx) sum += s[yy * step + xx * pitch];
      I[size_t(y) * n + x] = int(sum);
    }
  return I;
}

TEST(BoxBlurIntegral, FourBuildersGiveTheSameTable) {
  struct Size {
    int w, h, pad;
  };
  const Size sizes[] = {{1, 1, 0}, {1, 9, 3}, {9, 1, 0}, {7, 5, 2}, {16, 16, 0}, {33, 12, 15}};
  for (const auto& sz : sizes) {
    const int step = sz.w + sz.pad;
    const auto src = random_plane(size_t(step) * sz.h, uint32_t(sz.w * 100 + sz.h));
    const auto want = plain_integral(src.data(), sz.w, step, sz.h, 1);
    for (auto fn : {integ_image_impl_cpu_v0, integ_image_impl_cpu_v1, integ_image_impl_cpu_v2}) {
      std::vector<int> got(want.size(), -7);
      fn(src.data(), got.data(), sz.w, step, sz.h);
      EXPECT_EQ(got, want) << sz.w << "x" << sz.h;
    }
  }
  // The interleaved form over widths with an odd last byte: width / 2 elements of even bytes.
  for (int width : {2, 3, 7, 8, 33}) {
    const int step = width + 4, h = 6;
    const auto src = random_plane(size_t(step) * h, uint32_t(width));
    const auto want = plain_integral(src.data(), width / 2, step, h, 2);
    std::vector<int> got(want.size(), -7);
    integ_image_impl_stride_cpu_v1(src.data(), got.data(), width, step, h);
    EXPECT_EQ(got, want) << width;
  }
  int untouched = -7;
  integ_image_impl_stride_cpu_v1(nullptr, &untouched, 1, 1, 1);
  integ_image_impl_cpu_v1(nullptr, &untouched, 0, 1, 1);
  EXPECT_EQ(untouched, -7);
}

// The blur by its definition: the mean of rows top + 1..bottom and columns left + 1..right,
// the pixel's own value for an empty window. Only every rowStep-th row is computed.
std::vector<uint8_t> plain_blur(const std::vector<uint8_t>& s, int w, int h, int r, int rowStep = 1) {
  std::vector<uint8_t> out(s.size());
  for (int y = 0; y < h; y += rowStep)
    for (int x = 0; x < w; ++x) {
      const int top = y <= r ? 0 : y - r, bottom = y < h - r - 1 ? y + r : h - 1;
      const int left = x <= r ? 0 : x - r, right = x < w - r - 1 ? x + r : w - 1;
      const long count = long(bottom - top) * (right - left);
      if (count == 0) {
        out[size_t(y) * w + x] = s[size_t(y) * w + x];
        continue;
      }
      long sum = 0;
      for (int yy = top + 1; yy <= bottom; ++yy)
        for (int xx = left + 1; xx <= right; ++xx) sum += s[size_t(yy) * w + xx];
      out[size_t(y) * w + x] = uint8_t(sum / count);
    }
  return out;
}

TEST(BoxBlurPlane, EqualsThePlainWindowMean) {
  struct Size {
    int w, h, r;
  };
  const Size sizes[] = {{2, 2, 19}, {4, 4, 19}, {1, 5, 9}, {5, 1, 9}, {64, 20, 19}, {45, 50, 9}, {120, 90, 19}};
  for (const auto& sz : sizes) {
    const auto src = random_plane(size_t(sz.w) * sz.h, uint32_t(sz.w + sz.h));
    std::vector<int> I(src.size());
    integ_image_impl_cpu_v1(src.data(), I.data(), sz.w, sz.w, sz.h);
    std::vector<uint8_t> got(src.size(), 0xA5);
    box_blur_plane(I.data(), sz.w, sz.h, sz.r, src.data(), sz.w, got.data(), sz.w, 1);
    EXPECT_EQ(got, plain_blur(src, sz.w, sz.h, sz.r)) << sz.w << "x" << sz.h;
  }
}

// The benchmark's whole run at 1080p against the plain blur of each plane, with row padding.
TEST(BoxBlurPlane, FullHdNv12RunMatchesPerPlane) {
  const int W = 1920, H = 1080, stride = 1936;
  const auto nv12 = random_plane(size_t(stride) * H * 3 / 2, 3);
  std::vector<int> iy(size_t(W) * H), iu(size_t(W / 2) * (H / 2)), iv(iu.size());
  const BoxBlurNv12 t{iy.data(), iu.data(), iv.data()};
  std::vector<uint8_t> out(nv12.size(), 0);
  box_blur_integrals(nv12.data(), nv12.data() + size_t(stride) * H, stride, W, H, t);
  box_blur_planes(nv12.data(), nv12.data() + size_t(stride) * H, stride, W, H, t, out.data(),
                  out.data() + size_t(stride) * H, stride);
  std::vector<uint8_t> y(size_t(W) * H), u(size_t(W / 2) * (H / 2)), v(u.size());
  for (int r = 0; r < H; ++r)
    for (int x = 0; x < W; ++x) y[size_t(r) * W + x] = nv12[size_t(r) * stride + x];
  for (int r = 0; r < H / 2; ++r)
    for (int x = 0; x < W / 2; ++x) {
      u[size_t(r) * (W / 2) + x] = nv12[size_t(stride) * H + size_t(r) * stride + 2 * x];
      v[size_t(r) * (W / 2) + x] = nv12[size_t(stride) * H + size_t(r) * stride + 2 * x + 1];
    }
  // The plain blur is slow: every 97th luma and every 31st chroma row, edges included.
  const auto wantY = plain_blur(y, W, H, kBlurRadiusY, 97);
  for (int r = 0; r < H; r += 97)
    for (int x = 0; x < W; ++x)
      ASSERT_EQ(out[size_t(r) * stride + x], wantY[size_t(r) * W + x]) << "Y " << r << " " << x;
  const auto wantU = plain_blur(u, W / 2, H / 2, kBlurRadiusUV, 31);
  const auto wantV = plain_blur(v, W / 2, H / 2, kBlurRadiusUV, 31);
  for (int r = 0; r < H / 2; r += 31)
    for (int x = 0; x < W / 2; ++x) {
      ASSERT_EQ(out[size_t(stride) * H + size_t(r) * stride + 2 * x], wantU[size_t(r) * (W / 2) + x]) << r;
      ASSERT_EQ(out[size_t(stride) * H + size_t(r) * stride + 2 * x + 1], wantV[size_t(r) * (W / 2) + x]) << r;
    }
}

// A plane of one value stays that value: at 1080p, and at 4096 x 2160 of 255, whose sums pass
// the signed 32-bit range.
TEST(BoxBlurPlane, UniformStaysUniformBeyondTheSignedRange) {
  struct Case {
    int W, H;
    uint8_t value;
  };
  for (const Case c : {Case{1920, 1080, 77}, Case{4096, 2160, 255}, Case{2, 2, 9}}) {
    std::vector<uint8_t> nv12(size_t(c.W) * c.H * 3 / 2, c.value), out(nv12.size(), 0);
    std::vector<int> iy(size_t(c.W) * c.H), iu(size_t(c.W / 2) * (c.H / 2)), iv(iu.size());
    const BoxBlurNv12 t{iy.data(), iu.data(), iv.data()};
    const uint8_t* uv = nv12.data() + size_t(c.W) * c.H;
    box_blur_integrals(nv12.data(), uv, c.W, c.W, c.H, t);
    box_blur_planes(nv12.data(), uv, c.W, c.W, c.H, t, out.data(), out.data() + size_t(c.W) * c.H, c.W);
    size_t wrong = 0;
    for (uint8_t b : out) wrong += b != c.value;
    EXPECT_EQ(wrong, 0u) << c.W << "x" << c.H;
  }
}

// The vector builders against the scalar form: every row length around the 16-element blocks,
// the interleaved form with its last element at the very end of the source (an exact-size
// buffer, so a read past it is an error under the address sanitizer), and guard entries
// around the table that must stay untouched.
TEST(BoxBlurVector, IntegralsEqualTheScalarForm) {
  constexpr int kGuard = 8, kSentinel = -12345;
  for (int pitch : {1, 2})
    for (int n : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 960})
      for (int h : {1, 3, 6}) {
        const int step = n * pitch + 3;
        // Last row ends at its last element's byte.
        const auto src = random_plane(size_t(step) * (h - 1) + size_t(n - 1) * pitch + 1, uint32_t(n * 7 + h));
        std::vector<int> want(size_t(n) * h);
        box_blur_integral_reference(src.data(), want.data(), n, step, h, pitch);
        std::vector<int> got(want.size() + 2 * kGuard, kSentinel);
        if (pitch == 1)
          integ_image_impl_cpu_v1(src.data(), got.data() + kGuard, n, step, h);
        else  // width n * 2 + 1: still n elements
          integ_image_impl_stride_cpu_v1(src.data(), got.data() + kGuard, n * 2 + (n % 2), step, h);
        EXPECT_EQ(std::vector<int>(got.begin() + kGuard, got.end() - kGuard), want) << pitch << " " << n << "x" << h;
        for (int g = 0; g < kGuard; ++g) {
          EXPECT_EQ(got[size_t(g)], kSentinel) << pitch << " " << n << "x" << h;
          EXPECT_EQ(got[got.size() - 1 - size_t(g)], kSentinel) << pitch << " " << n << "x" << h;
        }
      }
}

// The vector blur against the scalar one with a division per pixel, for one plane, one
// chroma component and both at once: widths with no inner columns, a few, and every count
// around the 8- and 16-pixel steps; radius 0 and 1; a radius whose full windows exceed the
// float reciprocal's exact range (those divide); random, all-255 and all-0 planes. Row padding
// and the bytes of the other component must keep their sentinel.
TEST(BoxBlurVector, BlurEqualsTheScalarForm) {
  struct Size {
    int w, h, r;
  };
  const Size sizes[] = {{1, 1, 9},   {2, 2, 19},  {20, 7, 9},  {21, 21, 9}, {22, 30, 9},  {37, 25, 9},
                        {44, 20, 9}, {45, 9, 9},  {53, 60, 19}, {95, 41, 19}, {100, 3, 1}, {17, 5, 0},
                        {160, 150, 70}};
  enum Fill { Random, Full, Empty };
  for (const auto& sz : sizes)
    for (Fill fill : {Random, Full, Empty}) {
      const int step = 2 * sz.w + 5;
      auto src = random_plane(size_t(step) * sz.h, uint32_t(sz.w * 31 + sz.h));
      if (fill != Random) std::fill(src.begin(), src.end(), uint8_t(fill == Full ? 255 : 0));
      std::vector<int> iu(size_t(sz.w) * sz.h), iv(iu.size()), iy(iu.size());
      integ_image_impl_stride_cpu_v1(src.data(), iu.data(), 2 * sz.w, step, sz.h);
      integ_image_impl_stride_cpu_v1(src.data() + 1, iv.data(), 2 * sz.w, step, sz.h);
      integ_image_impl_cpu_v1(src.data(), iy.data(), sz.w, step, sz.h);
      const std::string what = std::to_string(sz.w) + "x" + std::to_string(sz.h) + " r" + std::to_string(sz.r) +
                               " fill " + std::to_string(int(fill));

      std::vector<uint8_t> want(src.size(), 0xA5), got(src.size(), 0xA5);
      box_blur_plane_reference(iy.data(), sz.w, sz.h, sz.r, src.data(), step, want.data(), step, 1);
      box_blur_plane(iy.data(), sz.w, sz.h, sz.r, src.data(), step, got.data(), step, 1);
      EXPECT_EQ(got, want) << "plane " << what;

      std::fill(want.begin(), want.end(), 0xA5);
      box_blur_plane_reference(iu.data(), sz.w, sz.h, sz.r, src.data(), step, want.data(), step, 2);
      std::fill(got.begin(), got.end(), 0xA5);
      box_blur_plane(iu.data(), sz.w, sz.h, sz.r, src.data(), step, got.data(), step, 2);
      EXPECT_EQ(got, want) << "U alone " << what;
      box_blur_plane_reference(iv.data(), sz.w, sz.h, sz.r, src.data() + 1, step, want.data() + 1, step, 2);
      std::fill(got.begin(), got.end(), 0xA5);
      box_blur_chroma(iu.data(), iv.data(), sz.w, sz.h, sz.r, src.data(), step, got.data(), step);
      EXPECT_EQ(got, want) << "U and V " << what;
    }
}

TEST(BlurOutputPath, BesideTheInputWithOnlyTheExtensionStripped) {
  const std::pair<const char*, const char*> cases[] = {
      {"/data/set.2/img.jpg", "/data/set.2/img_blur.jpg"},
      {"photo.jpg", "photo_blur.jpg"},
      {"./x.jpg", "./x_blur.jpg"},
      {"/data/noext", "/data/noext_blur.jpg"},
      {"/data/set.2/noext", "/data/set.2/noext_blur.jpg"},
      {"a.b.jpg", "a.b_blur.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(sibling_output_path(c.first, "_blur.jpg"), c.second) << c.first;
}

std::pair<std::string, int> run_blur(const std::string& args) {
  return trktest::run_command(trktest::emulatedCommand(MT_BLUR_BENCH_PATH) + " " + args + " 2>&1");
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BlurTool, ArgumentTable) {
  TempDir dir;
  helper::path_create_directory(dir.path() + "/pictures.jpg");
  struct Case {
    std::string args;
    int status;
    std::string line;
  };
  const std::string hw = "input h & w.";
  const Case cases[] = {
      {"", 2, hw}, {"1080", 2, hw}, {"abc 1920", 2, hw}, {"1081 1920", 2, hw}, {"1080 -1920", 2, hw}, {"0 16", 2, hw},
      {"1080 19x20", 2, hw}, {"0x10 16", 2, hw}, {"99999999999 16", 2, hw},
      {"16 16 " + dir.path() + "/missing.jpg", 1, "cannot load image: " + dir.path() + "/missing.jpg"},
      {"16 16 " + dir.path() + "/pictures.jpg", 1, "cannot load image: " + dir.path() + "/pictures.jpg"},
      // Two images of these sizes take more than the media pool.
      {"10000 10000", 1, "the buffers of 10000 x 10000 (300000000 bytes) do not fit the media pool"},
      {"16384 16384", 1, "the buffers of 16384 x 16384 (805306368 bytes) do not fit the media pool"},
  };
  for (const auto& c : cases) {
    const auto [out, status] = run_blur(c.args);
    EXPECT_EQ(status, c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.args << "\n" << out;
    EXPECT_EQ(out.find("Mean Time"), std::string::npos) << c.args;
  }
}

TEST(BlurTool, TenRunsWithoutAFileAndTheResultBesideAGivenFile) {
  TempDir dir;
  const auto [out, status] = run_blur("1080 1920");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(count(out, "Integ (YUV) (cpu v1) elapsed "), 10) << out;
  EXPECT_EQ(count(out, "Blur (YUV) elapsed "), 10) << out;
  EXPECT_NE(out.find("[ 9] Blur (YUV) elapsed "), std::string::npos) << out;
  EXPECT_EQ(count(out, "Mean Time: "), 1) << out;
  EXPECT_EQ(out.find("save mask image to "), std::string::npos) << out;

  helper::path_create_directory(dir.path() + "/set.2");
  auto img = produce_mmz_ImageYuv420sp(96, 64, nullptr);
  std::fill(img->data(), img->data() + img->bytes(), uint8_t(128));
  ASSERT_EQ(img->save(dir.path() + "/set.2/img.jpg"), 0);
  const auto [fileOut, fileStatus] = run_blur("2 2 " + dir.path() + "/set.2/img.jpg");
  EXPECT_EQ(fileStatus, 0) << fileOut;
  const std::string saved = dir.path() + "/set.2/img_blur.jpg";
  EXPECT_NE(fileOut.find("save mask image to " + saved), std::string::npos) << fileOut;
  auto back = produce_mmz_ImageYuv420sp(0, 0, nullptr);
  ASSERT_EQ(back->load(saved, 0), 0);
  EXPECT_EQ(back->width(), 96);
  EXPECT_EQ(back->height(), 64);
}

}  // namespace
