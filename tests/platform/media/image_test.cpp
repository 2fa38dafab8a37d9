/*
 * Tests the image classes and the plane scaler against a reference computed here in floating
 * point. paint fills an image with a smooth picture, the code under test crops, resizes, saves or
 * loads it, and sample reads single values back so that NV12 and planar RGB go through the same
 * checks. expect_crop maps each destination pixel back into the source window and compares it with
 * ref_bilinear or with the fill colour. The parameterised tests run once per format through a
 * producer function; the remaining ones cover NV12 rules and scaler calls on bare planes.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/media/ImageBase.h"
#include "platform/media/MiSys.h"
#include "platform/media/MmzBlob.h"
#include "tests/support/LogCapture.h"

namespace {

// A smooth test picture: Y and each chroma channel vary slowly and differently.
uint8_t pattern(int plane, int x, int y) {
  // The value stays between 18 and 238 (128 plus or minus 60 and 50), so the clamp below does not
  // flatten the picture. The steepest slope is 60 * 0.05 = 3 levels a pixel across and 50 * 0.037
  // = 1.85 down; the tolerances of the crop tests depend on it. The phase differs per plane, so
  // swapped planes show up as wrong values.
  const double v = 128 + 60 * std::sin(0.05 * x + 0.8 * plane) + 50 * std::cos(0.037 * y + 0.3 * plane);
  return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
}

// Fills an image: NV12 (Y plane 0, U plane 1, V plane 2 at half resolution) or planar RGB.
// Each plane gets the same slopes per pixel of its own.
void paint(ImageBase& img) {
  uint8_t* d = img.data();
  const int s = img.stride();
  if (img.format() == ImageFormat::NV12) {
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) d[y * s + x] = pattern(0, x, y);
    // Chroma starts after height full strides, not height * width, and keeps the luma stride: U on
    // even bytes, V on odd ones. Padding between width and stride is left alone.
    uint8_t* uv = d + img.height() * s;
    for (int y = 0; y < img.height() / 2; ++y)
      for (int x = 0; x < img.width() / 2; ++x) {
        uv[y * s + 2 * x] = pattern(1, x, y);
        uv[y * s + 2 * x + 1] = pattern(2, x, y);
      }
  } else {
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) d[p * img.height() * s + y * s + x] = pattern(p, x, y);
  }
}

// Sample of plane p (0..2) at pixel (x, y), in the plane's own resolution for NV12 chroma.
int sample(const ImageBase& img, int p, int x, int y) {
  const uint8_t* d = img.data();
  const int s = img.stride();
  if (img.format() == ImageFormat::NV12) {
    if (p == 0) return d[y * s + x];
    // p - 1 selects the byte of the pair, 0 for U and 1 for V. This must stay in step with the
    // layout paint writes.
    return d[img.height() * s + y * s + 2 * x + (p - 1)];
  }
  return d[p * img.height() * s + y * s + x];
}

// Reference bilinear value of the source plane at a fractional position (pixel centres at
// integer + 0.5), clamped at the edges.
double ref_bilinear(const ImageBase& img, int p, double fx, double fy) {
  const bool sub = img.format() == ImageFormat::NV12 && p > 0;
  const int w = sub ? img.width() / 2 : img.width();
  const int h = sub ? img.height() / 2 : img.height();
  // Turns a position into a sample index: fx = 101 becomes 100.5, which blends columns 100 and 101
  // in equal parts.
  double x = fx - 0.5, y = fy - 0.5;
  x = std::min(std::max(x, 0.0), w - 1.0);
  y = std::min(std::max(y, 0.0), h - 1.0);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  // At the last column x0 is already w - 1, so the neighbour is held there too and no read leaves
  // the plane.
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double ax = x - x0, ay = y - y0;
  return (1 - ay) * ((1 - ax) * sample(img, p, x0, y0) + ax * sample(img, p, x1, y0)) +
         ay * ((1 - ax) * sample(img, p, x0, y1) + ax * sample(img, p, x1, y1));
}

// One expected level per plane, indexed by the same p that sample takes.
struct Fill {
  int v[3];
};

// The fill is given as RGB for both formats; an NV12 image stores its converted value, so exact
// comparisons need the same conversion.
Fill fill_of(const ImageBase& img, uint8_t r, uint8_t g, uint8_t b) {
  if (img.format() == ImageFormat::NV12) {
    const Yuv8 c = rgb_to_yuv601(r, g, b);
    return {{c.y, c.u, c.v}};
  }
  return {{r, g, b}};
}

// Checks dst against the reference crop-resize of the window (normalised l, t, r, b) of
// src: inside the source within `tol` levels, outside exactly the fill. Pixels within
// two of the border between the two are skipped. The runtime cuts windows at whole
// pixels of each plane: up to half a pixel of shift, on this picture's steepest slope
// (3 levels a pixel) a few levels, a little more through the UV scaler.
void expect_crop(const ImageBase& src, const ImageBase& dst, const std::vector<float>& roi, Fill fill, int tol) {
  const int planes = 3;
  int bad = 0;
  double worst = 0;
  for (int p = 0; p < planes; ++p) {
    const bool sub = dst.format() == ImageFormat::NV12 && p > 0;
    const int dw = sub ? dst.width() / 2 : dst.width(), dh = sub ? dst.height() / 2 : dst.height();
    const int sw = sub ? src.width() / 2 : src.width(), sh = sub ? src.height() / 2 : src.height();
    // The window is scaled by the size of the plane itself, so one normalised roi serves luma and
    // half-size chroma alike.
    const double x0 = roi[0] * sw, y0 = roi[1] * sh, x1 = roi[2] * sw, y1 = roi[3] * sh;
    for (int v = 0; v < dh; ++v) {
      for (int u = 0; u < dw; ++u) {
        // Maps the centre of destination pixel (u, v) into source pixels. With roi 0.25 to 0.45 of
        // a 320 wide source and dw = 128, the window runs from 80 to 144, the step is 0.5 and u =
        // 0 lands on 80.25.
        const double fx = x0 + (u + 0.5) * (x1 - x0) / dw, fy = y0 + (v + 0.5) * (y1 - y0) / dh;
        // Two destination steps, measured in source pixels, plus one source pixel. A window of 64
        // x 168 source pixels drawn into 128 x 256 has steps of 0.5 and 0.656, which gives a
        // margin of about 2.3.
        const double margin = 2.0 * std::max((x1 - x0) / dw, (y1 - y0) / dh) + 1.0;
        const bool inside = fx >= margin && fx <= sw - margin && fy >= margin && fy <= sh - margin;
        const bool outside = fx < -margin || fx > sw + margin || fy < -margin || fy > sh + margin;
        const int got = sample(dst, p, u, v);
        if (inside) {
          const double want = ref_bilinear(src, p, fx, fy);
          worst = std::max(worst, std::fabs(got - want));
          // bad++ runs only on a mismatch, and the count is shared by all planes and both kinds of
          // check. The first five mismatches are reported, which is enough to fail the test
          // without flooding the log.
          if (std::fabs(got - want) > tol && bad++ < 5)
            ADD_FAILURE() << "plane " << p << " at (" << u << ", " << v << "): " << got << ", reference " << want;
        } else if (outside) {
          if (got != fill.v[p] && bad++ < 5)
            ADD_FAILURE() << "plane " << p << " at (" << u << ", " << v << "): " << got << ", fill " << fill.v[p];
        }
      }
    }
  }
  // The worst difference covers the inside pixels only; it shows how much of the tolerance a run
  // uses.
  if (getenv("IMAGE_TEST_VERBOSE")) printf("worst difference %.2f\n", worst);
}

using Producer = std::shared_ptr<ImageBase> (*)(int, int, const std::shared_ptr<MmzBlob>&);

// A format under test: the producer makes its images, and the name becomes the last part of the
// test name.
struct FormatCase {
  const char* name;
  Producer produce;
};

// Holds no state. Bodies get images from GetParam().produce and ask format() where the two formats
// differ.
class ImageFormats : public ::testing::TestWithParam<FormatCase> {};

// Covers size, stride, zeroing and address range of a fresh image, then placement in a caller's
// blob, then the sizes a producer takes or refuses.
TEST_P(ImageFormats, LayoutStrideAndPlacement) {
  auto img = GetParam().produce(100, 50, nullptr);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 100);
  EXPECT_EQ(img->height(), 50);
  // A row of 100 pixels takes 112 bytes, the next multiple of 16. That makes 5600 bytes a plane,
  // so 8400 for NV12 and 16800 for RGB.
  EXPECT_EQ(img->stride(), 112);
  const size_t planeBytes = size_t(112) * 50;
  EXPECT_EQ(img->bytes(), img->format() == ImageFormat::NV12 ? planeBytes * 3 / 2 : planeBytes * 3);
  EXPECT_EQ(img->data(), img->memory()->data());
  EXPECT_EQ(img->phyAddr(), img->memory()->phyAddr());
  // The end is exclusive, so an image may finish exactly at 4 GiB.
  EXPECT_LE(reinterpret_cast<uint64_t>(img->data()) + img->bytes(), uint64_t(1) << 32);
  for (size_t i = 0; i < img->bytes(); i += 31) ASSERT_EQ(img->data()[i], 0) << "fresh images are zeroed";

  // 100000 bytes hold the 100 x 50 image in either format but not 1000 x 1000, which needs at
  // least 1.5 million.
  auto blob = std::make_shared<MmzBlob>(std::vector<int>{1, 100000}, 8);
  blob->data()[0] = 77;
  auto placed = GetParam().produce(100, 50, blob);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->data(), blob->data());
  EXPECT_EQ(placed->data()[0], 77) << "an image placed in a blob uses its bytes as they are";
  EXPECT_EQ(GetParam().produce(1000, 1000, blob), nullptr) << "blob too small";

  // 0 x 0 is a valid image without memory, which load can later give a size. One zero side alone
  // is refused, as the list below shows. The sizes there are all even, so NV12 does not refuse
  // them for being odd.
  auto empty = GetParam().produce(0, 0, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data(), nullptr);
  for (auto wh : {std::pair<int, int>{-2, 4}, {4, -2}, {0, 4}, {20000, 2}}) {
    EXPECT_EQ(GetParam().produce(wh.first, wh.second, nullptr), nullptr) << wh.first << "x" << wh.second;
  }
}

TEST_P(ImageFormats, CropResizeMatchesBilinearReferenceAndPadsOutside) {
  auto src = GetParam().produce(320, 240, nullptr);
  ASSERT_TRUE(src);
  paint(*src);
  auto dst = GetParam().produce(128, 256, nullptr);
  ASSERT_TRUE(dst);
  const Fill fill = fill_of(*dst, 123, 117, 104);
  // The windows run from fully inside to fully outside. In the far cases 1e8 * 320 is 3.2e10
  // pixels, above the int limit of about 2.1e9, and the whole destination must still come out as
  // fill.
  struct Case {
    const char* what;
    std::vector<float> roi;
  } cases[] = {
      {"inside, enlarged", {0.25f, 0.2f, 0.45f, 0.9f}},
      {"inside, reduced", {0.f, 0.f, 1.f, 1.f}},
      {"leaves on the left and top", {-0.3f, -0.2f, 0.4f, 0.7f}},
      {"leaves on the right and bottom", {0.6f, 0.5f, 1.3f, 1.4f}},
      {"larger than the image on all sides", {-0.5f, -0.5f, 1.5f, 1.5f}},
      {"entirely outside", {1.2f, 0.1f, 1.9f, 0.8f}},
      {"far to the right, beyond the int range in pixels", {1e8f, 0.1f, 2e8f, 0.8f}},
      {"far above, beyond the int range in pixels", {0.1f, -2e8f, 0.8f, -1e8f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the destination, so pixels left over from the previous case cannot pass for output of
    // this one.
    std::memset(dst->data(), 0x11, dst->bytes());
    ASSERT_EQ(dst->crop_resize(*src, c.roi, nullptr, 123, 117, 104, IMAGE_INTERP_BILINEAR, 0), 0);
    expect_crop(*src, *dst, c.roi, fill, 7);
  }
}

TEST_P(ImageFormats, ResizeKeepsAspectWithBlackMarginsOnRequest) {
  auto src = GetParam().produce(200, 100, nullptr);
  paint(*src);
  auto dst = GetParam().produce(100, 100, nullptr);
  ASSERT_EQ(dst->resize(*src, IMAGE_INTERP_BILINEAR, 1), 0);
  // Black differs by format: luma 16 in NV12, 0 in RGB.
  const Fill black = fill_of(*dst, 0, 0, 0);
  // 200 x 100 into 100 x 100: the picture fills rows 25 to 74, black above and below.
  EXPECT_EQ(sample(*dst, 0, 50, 10), black.v[0]);
  EXPECT_EQ(sample(*dst, 0, 50, 90), black.v[0]);
  // The scale is 2 and the picture starts at row 25, so pixel (50, 50) has its centre at x = 50.5
  // * 2 = 101 and y = (50 - 25 + 0.5) * 2 = 51 in the source.
  EXPECT_NEAR(sample(*dst, 0, 50, 50), ref_bilinear(*src, 0, 101, 51), 4);
  // Stretched: the whole image holds the picture.
  ASSERT_EQ(dst->resize(*src, IMAGE_INTERP_BILINEAR, 0), 0);
  expect_crop(*src, *dst, {0, 0, 1, 1}, black, 4);
}

TEST_P(ImageFormats, CropIntoItselfGoesThroughTheScratchBlob) {
  auto img = GetParam().produce(64, 64, nullptr);
  paint(*img);
  // The crop overwrites its own source, so the reference has to come from a copy taken beforehand.
  auto copy = GetParam().produce(64, 64, nullptr);
  std::memcpy(copy->data(), img->data(), img->bytes());
  // 64 * 64 elements of 32 bits are 16384 bytes, more than the 12288 pixel bytes of three 64 x 64
  // planes.
  auto scratch = std::make_shared<MmzBlob>(std::vector<int>{1, 64, 64}, 32);
  const std::vector<float> roi{0.25f, 0.25f, 0.75f, 0.75f};
  ASSERT_EQ(img->crop_resize(*img, roi, scratch, 0, 0, 0, IMAGE_INTERP_BILINEAR, 0), 0);
  expect_crop(*copy, *img, roi, fill_of(*img, 0, 0, 0), 4);
  // Without a scratch blob the runtime stages in its own memory.
  std::memcpy(img->data(), copy->data(), img->bytes());
  ASSERT_EQ(img->crop_resize(*img, roi, nullptr, 0, 0, 0, IMAGE_INTERP_BILINEAR, 0), 0);
  expect_crop(*copy, *img, roi, fill_of(*img, 0, 0, 0), 4);
}

TEST_P(ImageFormats, CropResizeRefusesBadRequestsWithoutWriting) {
  auto src = GetParam().produce(64, 64, nullptr);
  auto dst = GetParam().produce(32, 32, nullptr);
  auto empty = GetParam().produce(0, 0, nullptr);
  std::memset(dst->data(), 0x42, dst->bytes());
  // Ordered comparisons with NaN are false, so a check that only looks for bottom <= top would let
  // it through.
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    std::vector<float> roi;
    int interp, aspect;
  } cases[] = {
      {"three values", {0, 0, 1}, 0, 0},
      {"reversed", {0.6f, 0, 0.4f, 1}, 0, 0},
      {"zero height", {0, 0.5f, 1, 0.5f}, 0, 0},
      {"not a number", {0, nan, 1, 1}, 0, 0},
      {"unknown interpolation", {0, 0, 1, 1}, 7, 0},
      {"unknown aspect mode", {0, 0, 1, 1}, 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dst->crop_resize(*src, c.roi, nullptr, 1, 2, 3, c.interp, c.aspect), -1) << c.what;
  }
  // An empty image is refused on either side, as source and as destination.
  EXPECT_EQ(dst->crop_resize(*empty, {0, 0, 1, 1}, nullptr, 1, 2, 3, 0, 0), -1);
  EXPECT_EQ(empty->crop_resize(*src, {0, 0, 1, 1}, nullptr, 1, 2, 3, 0, 0), -1);
  // Looks at every byte, padding included, after all the refused calls together.
  for (size_t i = 0; i < dst->bytes(); ++i) ASSERT_EQ(dst->data()[i], 0x42);
}

TEST_P(ImageFormats, RawFilesRoundTripExactly) {
  auto img = GetParam().produce(30, 20, nullptr);
  paint(*img);
  const std::string path = testing::TempDir() + "/img_" + std::to_string(getpid()) + ".raw";
  ASSERT_EQ(img->save(path), 0);
  auto back = GetParam().produce(30, 20, nullptr);
  ASSERT_EQ(back->load(path, 0), 0);
  // Compares pixels through sample rather than whole buffers, so row padding does not matter.
  // Chroma is 15 x 10 here.
  for (int p = 0; p < 3; ++p) {
    const int sub = img->format() == ImageFormat::NV12 && p > 0 ? 2 : 1;
    for (int y = 0; y < 20 / sub; ++y)
      for (int x = 0; x < 30 / sub; ++x) ASSERT_EQ(sample(*back, p, x, y), sample(*img, p, x, y));
  }
  // Only the width differs, 640 pixels a plane against 600, so the mismatch has to be noticed from
  // the file's size.
  auto other = GetParam().produce(32, 20, nullptr);
  EXPECT_EQ(other->load(path, 0), -1) << "a raw file of another size";
  EXPECT_EQ(back->load(path, 1), -1) << "unknown flags";
  EXPECT_EQ(back->load(path + ".missing", 0), -1);
  std::remove(path.c_str());
}

TEST_P(ImageFormats, JpegFilesRoundTripAndSetTheSize) {
  auto img = GetParam().produce(96, 64, nullptr);
  paint(*img);
  // Grey chroma keeps every NV12 pixel inside the RGB gamut the file goes through.
  if (img->format() == ImageFormat::NV12) {
    // Covers the whole chroma plane, which has half as many rows at the full stride.
    std::memset(img->data() + img->height() * img->stride(), 128, img->height() / 2 * img->stride());
  }
  const std::string path = testing::TempDir() + "/img_" + std::to_string(getpid()) + ".jpg";
  ASSERT_EQ(img->save(path), 0);
  // Starts from an empty image, so size and memory must both come from the picture.
  auto back = GetParam().produce(0, 0, nullptr);
  ASSERT_EQ(back->load(path, 0), 0);
  ASSERT_EQ(back->width(), 96);
  ASSERT_EQ(back->height(), 64);
  ASSERT_NE(back->data(), nullptr);
  // JPEG is lossy, so this takes the mean over the 6144 pixels of plane 0 (Y or R) instead of
  // asking for equal values.
  double err = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) err += std::fabs(sample(*back, 0, x, y) - sample(*img, 0, x, y));
  EXPECT_LT(err / (96 * 64), 4.0) << "mean error of the first plane";
  auto sized = GetParam().produce(1920, 1080, nullptr);
  ASSERT_EQ(sized->load(path, 0), 0);
  EXPECT_EQ(sized->width(), 96) << "the image takes the picture's size";
  // Not a JPEG: refused, the image unchanged.
  const std::string junk = testing::TempDir() + "/junk_" + std::to_string(getpid()) + ".jpg";
  FILE* f = std::fopen(junk.c_str(), "wb");
  std::fputs("not a jpeg", f);
  std::fclose(f);
  EXPECT_EQ(back->load(junk, 0), -1);
  EXPECT_EQ(back->width(), 96);
  std::remove(path.c_str());
  std::remove(junk.c_str());
}

// Reads that fail part-way (a folder, an I/O error) are refused like an unreadable file:
// -1, the "cannot read" line naming the path, the image unchanged.
TEST_P(ImageFormats, FoldersAndFailingReadsAreRefused) {
  // A folder with a JPEG name and one read as raw planes.
  const std::string jpegFolder = testing::TempDir() + "/folder_" + std::to_string(getpid()) + ".jpg";
  // On Linux a folder can be opened for reading and only the read itself fails, so a check of the
  // open alone would miss it.
  const std::string rawFolder = testing::TempDir() + "/folder_" + std::to_string(getpid());
  ASSERT_EQ(::mkdir(jpegFolder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(rawFolder.c_str(), 0755), 0);
  auto img = GetParam().produce(30, 20, nullptr);
  // /proc/self/mem opens, but its first page cannot be read (EIO).
  for (const std::string& path : {jpegFolder, rawFolder, std::string("/proc/self/mem")}) {
    // Created anew for each path, so a line logged for an earlier one cannot satisfy the check.
    trktest::LogCapture log(google::GLOG_ERROR);
    EXPECT_EQ(img->load(path, 0), -1) << path;
    EXPECT_TRUE(log.has("image load: cannot read " + path)) << log.all();
    EXPECT_EQ(img->width(), 30);
  }
  ::rmdir(jpegFolder.c_str());
  ::rmdir(rawFolder.c_str());
}

// The lambda makes readable names such as Media/ImageFormats.RawFilesRoundTripExactly/Nv12.
INSTANTIATE_TEST_SUITE_P(Media, ImageFormats,
                         ::testing::Values(FormatCase{"Nv12", &produce_mmz_ImageYuv420sp},
                                           FormatCase{"Rgb", &produce_mmz_ImageRgb}),
                         [](const auto& info) { return std::string(info.param.name); });

// NV12 chroma has half the rows and columns, so both sides must be even. A producer refuses odd
// sizes, while load trims the picture: 33 x 21 becomes 32 x 20.
TEST(ImageNv12, OddSizesAreRefusedAndOddJpegsLoseTheirLastRowAndColumn) {
  EXPECT_EQ(produce_mmz_ImageYuv420sp(101, 50, nullptr), nullptr);
  EXPECT_EQ(produce_mmz_ImageYuv420sp(100, 51, nullptr), nullptr);
  auto rgb = produce_mmz_ImageRgb(33, 21, nullptr);
  paint(*rgb);
  const std::string path = testing::TempDir() + "/odd_" + std::to_string(getpid()) + ".jpeg";
  ASSERT_EQ(rgb->save(path), 0);
  auto nv12 = produce_mmz_ImageYuv420sp(0, 0, nullptr);
  ASSERT_EQ(nv12->load(path, 0), 0);
  EXPECT_EQ(nv12->width(), 32);
  EXPECT_EQ(nv12->height(), 20);
  std::remove(path.c_str());
}

TEST(ImageNv12, FillColourIsTheBt601ValueOfTheRgbFill) {
  // The studio-range values of a few colours.
  EXPECT_EQ(rgb_to_yuv601(0, 0, 0).y, 16);
  EXPECT_EQ(rgb_to_yuv601(0, 0, 0).u, 128);
  EXPECT_EQ(rgb_to_yuv601(255, 255, 255).y, 235);
  EXPECT_EQ(rgb_to_yuv601(255, 0, 0).v, 240);
  EXPECT_EQ(rgb_to_yuv601(0, 0, 255).u, 240);
  auto src = produce_mmz_ImageYuv420sp(16, 16, nullptr);
  auto dst = produce_mmz_ImageYuv420sp(16, 16, nullptr);
  // The window spans pixels 32 to 48 of a 16 x 16 source, entirely outside it, so every
  // destination pixel is fill.
  ASSERT_EQ(dst->crop_resize(*src, {2, 2, 3, 3}, nullptr, 123, 117, 104, 0, 0), 0);
  const Yuv8 c = rgb_to_yuv601(123, 117, 104);
  EXPECT_EQ(sample(*dst, 0, 5, 5), c.y);
  EXPECT_EQ(sample(*dst, 1, 3, 3), c.u);
  EXPECT_EQ(sample(*dst, 2, 3, 3), c.v);
}

TEST(MiiveResize, ScalesPlanesAndRefusesMemoryOutsideThePool) {
  auto src = produce_mmz_ImageRgb(64, 48, nullptr);
  paint(*src);
  auto dst = produce_mmz_ImageRgb(32, 24, nullptr);
  // Bytes from one plane to the next; the physical and the virtual address of plane i must advance
  // by the same amount.
  const size_t sp = size_t(src->stride()) * src->height(), dp = size_t(dst->stride()) * dst->height();
  MiivePlane s[3], d[3];
  for (int i = 0; i < 3; ++i) {
    s[i] = {src->phyAddr() + i * sp, src->data() + i * sp, 64, src->stride(), 48};
    d[i] = {dst->phyAddr() + i * dp, dst->data() + i * dp, 32, dst->stride(), 24};
  }
  ASSERT_EQ(miive_u8c3_resize(s, d), 0);
  // The window is the full image, so no pixel counts as outside and the zero fill is not compared.
  expect_crop(*src, *dst, {0, 0, 1, 1}, {{0, 0, 0}}, 4);
  ASSERT_EQ(miive_u8c1_resize(s[0], d[0]), 0);

  // Ordinary heap memory with no physical address in the pool.
  std::vector<uint8_t> heap(64 * 48);
  MiivePlane outside{0, heap.data(), 64, 64, 48};
  EXPECT_EQ(miive_u8c1_resize(outside, d[0]), -1);
  MiivePlane mismatched = s[0];
  mismatched.phyAddr += 4096;
  EXPECT_EQ(miive_u8c1_resize(mismatched, d[0]), -1) << "virtual and physical addresses disagree";
  MiivePlane tooTall = d[0];
  // 100000 rows of 32 pixels need at least 3.2 million bytes, far beyond the destination's block.
  tooTall.height = 100000;
  EXPECT_EQ(miive_u8c1_resize(s[0], tooTall), -1);
  MiivePlane narrowStride = s[0];
  // A row of 64 pixels cannot fit a stride of 10.
  narrowStride.stride = 10;
  EXPECT_EQ(miive_u8c1_resize(narrowStride, d[0]), -1);
}

}  // namespace
