// Parts of the blend server: the NV12 header checks (64-bit length), the conversion of the
// network's raw maps and the backgrounds.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/media/ImageBase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tools/common/Background.h"
#include "tools/common/FrameChecks.h"
#include "tools/common/GfScaledBlend.h"

namespace {

TEST(FrameChecks, Nv12Header) {
  struct Row {
    uint32_t type, width, height, stride, len;
    bool ok;
    const char* line;
  };
  const Row rows[] = {
      {1, 160, 120, 160, 28800, true, nullptr},
      {1, 12, 8, 12, 144, true, nullptr},
      {7, 160, 120, 160, 28800, false, "Check failed: pheader->type == 1  Only Support 1 while recv type = 7"},
      {1, 160, 120, 176, 31680, false, "Check failed: width == stride width = 160 while stride = 176"},
      {1, 160, 120, 160, 28801, false, "Check failed: pheader->len == height * stride * 3 / 2 len invalid: 28801"},
      // 65536 x 65536 x 3 / 2 is 0 in 32 bits
      {1, 65536, 65536, 65536, 0, false, "len invalid: 0"},
  };
  for (const Row& r : rows) {
    trktest::LogCapture log(google::GLOG_ERROR);
    FrameHeader h;
    h.type = r.type;
    h.width = r.width;
    h.height = r.height;
    h.stride = r.stride;
    h.len = r.len;
    EXPECT_EQ(check_nv12_header(h), r.ok) << r.width << " x " << r.height;
    if (r.line) {
      EXPECT_TRUE(log.has(r.line)) << log.all();
    }
  }
}

// Two blocks (2 x 1) of known values, negatives and both ends of the range included, to the
// 4 x 2 coefficient pixels (A0, A1, B1, 255) and B0 bytes, each byte worked out by hand:
// the value shifted right by 7 (rounding toward minus infinity), its low 8 bits.
TEST(RawMaps, BlocksToCoefficientPixelsAndB0) {
  // Per block: A0, A1, B0, B1 of the top-left, top-right, bottom-left and bottom-right pixel.
  const int16_t blocks[2][16] = {
      {256, -128, 1000, -1000, 12800, -12800, 16383, -32768, 640, -129, 32767, 127, 3200, -3200, 5120, -256},
      {384, -384, 4096, -4096, 8192, -8192, 20000, -20000, 1, 200, -200, 30000, -30000, 25600, -25600, 9999},
  };
  uint8_t raw[64];
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < 16; ++i) {
      raw[32 * b + 2 * i] = uint8_t(uint16_t(blocks[b][i]) & 0xFF);
      raw[32 * b + 2 * i + 1] = uint8_t(uint16_t(blocks[b][i]) >> 8);
    }
  const uint8_t coef[2][4][4] = {
      {{0x02, 0x64, 0x19, 0xFF}, {0xFF, 0x9C, 0xE7, 0xFF}, {0x03, 0x40, 0x15, 0xFF}, {0xFD, 0xC0, 0xC8, 0xFF}},
      {{0x07, 0x7F, 0x28, 0xFF}, {0xF8, 0x00, 0xFE, 0xFF}, {0x20, 0x9C, 0x38, 0xFF}, {0xE0, 0x63, 0x4E, 0xFF}},
  };
  const uint8_t b0[2][4] = {{0x05, 0xFE, 0x00, 0x01}, {0xFF, 0x00, 0xFE, 0xEA}};
  uint8_t outCoef[2 * 4 * 4], outB0[2 * 4];
  std::memset(outCoef, 0xAA, sizeof(outCoef));
  std::memset(outB0, 0xAA, sizeof(outB0));
  gf_raw_maps_to_coefficients(raw, 2, 1, outCoef, outB0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(outCoef[4 * (4 * y + x) + k], coef[y][x][k]) << "pixel " << x << "," << y << " byte " << k;
      EXPECT_EQ(outB0[4 * y + x], b0[y][x]) << "B0 of pixel " << x << "," << y;
    }
}

TEST(Background, PlainBackgroundKeepsItsFirstSize) {
  auto bg = getBackground(4, 6);
  ASSERT_TRUE(bg);
  ASSERT_EQ(bg->size(), 36u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(uint8_t(bg->data()[i]), 255);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(uint8_t(bg->data()[24 + 2 * i]), 0x2C);
    EXPECT_EQ(uint8_t(bg->data()[25 + 2 * i]), 0x15);
  }
  EXPECT_EQ(getBackground(4, 6), bg);
  trktest::LogCapture log(google::GLOG_ERROR);
  EXPECT_EQ(getBackground(8, 6), nullptr);
  EXPECT_TRUE(log.has("4 x 6")) << log.all();
}

// A width of 12 (image rows padded to 16): the buffer holds packed rows of the scaled picture.
TEST(Background, FromFileIsPackedRetriedAndKeepsItsSize) {
  TempDir dir;
  const std::string path = dir.path() + "/bg.jpg";
  trktest::LogCapture log(google::GLOG_ERROR);
  EXPECT_EQ(getBackgroundFromFile(path, 8, 12), nullptr);
  EXPECT_TRUE(log.has(path)) << "the missing file is named: " << log.all();

  auto picture = produce_mmz_ImageYuv420sp(64, 48, nullptr);
  for (int r = 0; r < 48; ++r)
    for (int x = 0; x < 64; ++x) picture->data()[size_t(r) * picture->stride() + x] = uint8_t(4 * x);
  ASSERT_EQ(picture->save(path), 0);
  auto bg = getBackgroundFromFile(path, 8, 12);
  ASSERT_TRUE(bg) << "read again once the file exists";
  ASSERT_EQ(bg->size(), 12u * 8 * 3 / 2);

  auto loaded = produce_mmz_ImageYuv420sp(0, 0, nullptr);
  ASSERT_EQ(loaded->load(path, 0), 0);
  auto scaled = produce_mmz_ImageYuv420sp(12, 8, nullptr);
  ASSERT_EQ(scaled->resize(*loaded, IMAGE_INTERP_BILINEAR, 0), 0);
  ASSERT_EQ(scaled->stride(), 16);
  for (int r = 0; r < 8; ++r)
    EXPECT_EQ(std::memcmp(bg->data() + 12 * r, scaled->data() + 16 * r, 12), 0) << "Y row " << r;
  for (int r = 0; r < 4; ++r)
    EXPECT_EQ(std::memcmp(bg->data() + 96 + 12 * r, scaled->data() + 16 * 8 + 16 * r, 12), 0) << "UV row " << r;

  EXPECT_EQ(getBackgroundFromFile(path, 8, 12), bg);
  EXPECT_EQ(getBackgroundFromFile(path, 8, 16), nullptr);
}

}  // namespace
