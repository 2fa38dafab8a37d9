// Parts of the blend server: the NV12 header checks (64-bit length), the conversion of the
// network's raw maps, the backgrounds and the picture size read from a JPEG's frame header,
// and the room a first frame needs in the media pool.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/util/helper.h"
#include "platform/vismat/vismat.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tools/common/Background.h"
#include "tools/common/FrameChecks.h"
#include "tools/common/FrameHeader.h"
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
      // height x stride x 3 is 2^64 + 12115604: wrapped in 64 bits it halves to this length
      {1, 2147516370, 2863267902, 2147516370, 6057802, false, "len invalid: 6057802"},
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

// Frame headers as encoders write them and files that have none where the reader looks.
TEST(Background, JpegPictureSizeFromTheFrameHeader) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved.jpg";
  {
    auto picture = produce_mmz_ImageYuv420sp(64, 48, nullptr);
    ASSERT_EQ(picture->save(saved), 0);
  }
  std::string savedBytes;
  {
    std::ifstream in(saved, std::ios::binary);
    savedBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Row {
    const char* what;
    std::string bytes;  // the file, or "-" for no file
    bool found;
    int width, height;
  };
  const std::string soi = "\xFF\xD8";
  const std::vector<Row> rows = {
      {"a saved picture", savedBytes, true, 64, 48},
      {"progressive, after an application segment and fill bytes",
       soi + std::string("\xFF\xE0\x00\x04\xAA\xBB\xFF\xFF\xC2\x00\x0B\x08\x01\x30\x0A\x00\x01\x01\x11\x00", 20),
       true, 2560, 304},
      {"a Huffman table is no frame header", soi + std::string("\xFF\xC4\x00\x02\xFF\xDA", 6), false, 0, 0},
      {"cut inside the frame header", savedBytes.substr(0, savedBytes.find("\xFF\xC0") + 7), false, 0, 0},
      {"a segment longer than the file", soi + std::string("\xFF\xE1\xFF\xFF\x00", 5), false, 0, 0},
      {"width 0", soi + std::string("\xFF\xC0\x00\x0B\x08\x00\x10\x00\x00\x01\x01\x11\x00", 13), false, 0, 0},
      {"not a JPEG", "P5\n64 48\n255\n", false, 0, 0},
      {"no file", "-", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dir.path() + "/picture.jpg";
    std::remove(path.c_str());
    if (row.bytes != "-") std::ofstream(path, std::ios::binary) << row.bytes;
    int width = 0, height = 0;
    ASSERT_EQ(jpeg_picture_size(path, &width, &height), row.found);
    if (!row.found) continue;
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
  }
}

// A reply caught where the server would send it.
class CaughtReply : public SocketHelper {
 public:
  CaughtReply() : SocketHelper(nullptr) {}
  bool send(const std::shared_ptr<Buffer>& buffer) override {
    reply = buffer;
    return true;
  }
  std::shared_ptr<Buffer> reply;
};

// Takes all of the media pool but `free` bytes (at most a page more).
std::unique_ptr<MmzMemory> leaveFree(size_t free) {
  const MmzPoolStats pool = mmz_pool_stats();
  return std::make_unique<MmzMemory>((pool.capacity - pool.used - free) / 4096 * 4096);
}

// The blend server's first frame asks for room in the media pool for its buffers and for the
// background, whose picture is read into a 1920 x 1080 image that the load replaces with one of
// the picture's own size. With a picture larger than that image and exactly the room the
// refusal names left free, the frame is served (a count short of what is taken ends the
// process on an exhausted pool).
TEST(BlendServer, FirstFrameRoomCountsTheBackgroundAtItsOwnSize) {
  TempDir dir;
  setenv("TRK_BOARD_ROOT", dir.path().c_str(), 1);
  const std::string path = board_path(kBlendBackgroundPath);
  helper::path_create_directory(path.substr(0, path.rfind('/')));
  {
    auto picture = produce_mmz_ImageYuv420sp(2560, 1600, nullptr);
    ASSERT_EQ(picture->save(path), 0);
  }
  ASSERT_EQ(orvi_vismat_lib_init(dir.path().c_str()), 0);  // the library's defaults

  const int w = 64, h = 32;
  FrameHeader fh;
  fh.width = w;
  fh.stride = w;
  fh.height = h;
  fh.type = IMAGE_TYPE_NV12;
  fh.len = uint32_t(w * h * 3 / 2);
  BufferRaw frame;
  frame.setCapacity(uint32_t(kFrameHeaderBytes + fh.len));
  frame.setSize(uint32_t(kFrameHeaderBytes + fh.len));
  fh.write(frame.data());
  for (uint32_t i = 0; i < fh.len; ++i) frame.data()[kFrameHeaderBytes + i] = char(i * 7);

  GfScaledBlendHandler handler;
  CaughtReply out;
  size_t need = 0;
  {
    const auto filler = leaveFree(0);
    trktest::LogCapture log(google::GLOG_ERROR);
    handler(frame, out);
    ASSERT_FALSE(out.reply);
    const std::string text = log.all();
    const std::string key = "refused: its buffers (";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    need = std::stoul(text.substr(at + key.size()));
  }
  const auto filler = leaveFree(need);
  handler(frame, out);
  ASSERT_TRUE(out.reply) << "served with the room it named";
  EXPECT_EQ(out.reply->size(), kFrameHeaderBytes + 2 * fh.len);
}

}  // namespace
