// The six single-image mask tools as processes, over generated JPEG images (one larger than
// 1920 x 1080): the mask file's size and greyness, the timing lines, the result path, and the
// refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/media/ImageBase.h"
#include "platform/util/filebuffer.h"
#include "platform/util/helper.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"

namespace {

struct Tool {
  const char* path;
  const char* invoke;
  int maskW, maskH, runs;
};

const Tool kTools[] = {
    {MT_FILE_AAF_PATH, "orvi_vismat_mask_aaf_invoke", 832, 448, 10},
    {MT_FILE_RNN_PATH, "orvi_vismat_mask_rnn_invoke", 832, 448, 10},
    {MT_FILE_ARGB_PATH, "orvi_vismat_mask_argb_invoke", 416, 224, 10},
    {MT_FILE_RGBA_PATH, "orvi_vismat_mask_rgba_invoke", 832, 448, 10},
    {MT_FILE_BLUR_RGBA_PATH, "orvi_vismat_maskblur_rgba_invoke", 832, 448, 10},
    {MT_FILE_MASK_PATH, "orvi_vismat_mask_invoke", 416, 224, 1},
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A JPEG of one grey level (luma 150, neutral chroma).
void grey_jpeg(const std::string& path, int w, int h) {
  auto img = produce_mmz_ImageYuv420sp(w, h, nullptr);
  ASSERT_TRUE(img);
  std::fill(img->data(), img->data() + size_t(img->stride()) * h, uint8_t(150));
  std::fill(img->data() + size_t(img->stride()) * h, img->data() + img->bytes(), uint8_t(128));
  ASSERT_EQ(img->save(path), 0);
}

class MaskFileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    _cfg = _dir.path() + "/cfg";
    helper::path_create_directory(_cfg);
    helper::path_create_directory(_dir.path() + "/set.2");
  }
  std::pair<std::string, int> run(const Tool& t, const std::string& args) {
    return trktest::run_command(trktest::emulatedCommand(t.path) + " " + args + " 2>&1");
  }
  TempDir _dir;
  std::string _cfg;
};

TEST_F(MaskFileTools, GreyMaskOfTheModelSizeBesideTheImage) {
  struct Picture {
    int w, h;
  };
  for (const Picture pic : {Picture{1920, 1080}, Picture{2048, 1152}}) {
    const std::string image = _dir.path() + "/set.2/img.jpg", mask = _dir.path() + "/set.2/img_mask.jpg";
    grey_jpeg(image, pic.w, pic.h);
    for (const Tool& t : kTools) {
      std::remove(mask.c_str());
      const std::string what = std::string(t.path) + " " + std::to_string(pic.w);
      const auto [out, status] = run(t, _cfg + " " + image);
      ASSERT_EQ(status, 0) << what << "\n" << out;
      EXPECT_EQ(count(out, std::string(" elapsed ")), t.runs) << what << "\n" << out;
      EXPECT_NE(out.find(std::to_string(t.runs - 1) + ": " + t.invoke + " elapsed "), std::string::npos) << what;
      EXPECT_NE(out.find("save mask image to " + mask), std::string::npos) << what << "\n" << out;
      auto back = produce_mmz_ImageRgb(0, 0, nullptr);
      ASSERT_EQ(back->load(mask, 0), 0) << what;
      EXPECT_EQ(back->width(), t.maskW) << what;
      EXPECT_EQ(back->height(), t.maskH) << what;
      // Grey: the three planes alike, and the model's bytes (about the picture's level).
      const size_t plane = size_t(back->stride()) * back->height();
      int worstSpread = 0, minV = 255, maxV = 0;
      for (int y = 0; y < back->height(); ++y)
        for (int x = 0; x < back->width(); ++x) {
          const size_t at = size_t(y) * back->stride() + x;
          const int r = back->data()[at], g = back->data()[plane + at], b = back->data()[2 * plane + at];
          worstSpread = std::max({worstSpread, std::abs(r - g), std::abs(g - b)});
          minV = std::min(minV, r);
          maxV = std::max(maxV, r);
        }
      EXPECT_LE(worstSpread, 2) << what;
      EXPECT_GE(minV, 140) << what;
      EXPECT_LE(maxV, 170) << what;
    }
  }
}

TEST_F(MaskFileTools, RefusalsLeaveNoMaskFile) {
  const std::string broken = _dir.file("broken.jpg", "not a jpeg");
  const std::string folder = _dir.path() + "/pictures.jpg";
  helper::path_create_directory(folder);
  const std::string empty = _dir.file("empty.jpg", ""), missing = _dir.path() + "/missing.jpg";
  struct Refused {
    std::string image, why;  // why: the image loader's line
    bool unreadable;
  };
  const Refused refused[] = {
      {missing, "image load: cannot read " + missing, true},
      {broken, "image load " + broken + ": not a decodable JPEG", false},
      {folder, "image load: cannot read " + folder, true},
      {empty, "image load " + empty + ": the file is empty", false},  // read whole: 0 bytes
  };
  for (const Tool& t : kTools) {
    const auto [one, oneStatus] = run(t, _cfg);
    EXPECT_EQ(oneStatus, 2) << t.path << "\n" << one;
    EXPECT_NE(one.find("2 args must be provided, i.e., cfg_root_dir && image_path"), std::string::npos) << one;
    EXPECT_EQ(one.find("orvi_vismat_lib_init"), std::string::npos) << one;

    for (const Refused& r : refused) {
      const auto [out, status] = run(t, _cfg + " " + r.image);
      EXPECT_EQ(status, 1) << t.path << " " << r.image << "\n" << out;
      EXPECT_NE(out.find(r.why), std::string::npos) << out;
      EXPECT_EQ(out.find("image load: cannot read " + r.image) != std::string::npos, r.unreadable) << out;
      EXPECT_NE(out.find("cannot load image: " + r.image), std::string::npos) << out;
      EXPECT_FALSE(helper::path_exists(r.image.substr(0, r.image.rfind('.')) + "_mask.jpg")) << t.path;
    }
  }
  // A folder that cannot take the mask file: the save fails, the status says so.
  const std::string image = _dir.path() + "/set.2/img.jpg";
  grey_jpeg(image, 64, 32);
  const std::string blocker = _dir.path() + "/set.2/img_mask.jpg";
  helper::path_create_directory(blocker);  // a folder in the way of the file
  const auto [out, status] = run(kTools[5], _cfg + " " + image);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("cannot save the mask image: " + blocker), std::string::npos) << out;
  EXPECT_TRUE(helper::path_is_directory(blocker)) << "the folder in the way was removed";
}

// A save that fails (here under a file-size limit, the limit's signal ignored as a shell
// may) leaves the earlier result whole and no file of its own.
TEST_F(MaskFileTools, FailedSaveKeepsTheEarlierResult) {
  const std::string image = _dir.path() + "/set.2/img.jpg", mask = _dir.path() + "/set.2/img_mask.jpg";
  auto img = produce_mmz_ImageYuv420sp(640, 360, nullptr);
  ASSERT_TRUE(img);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 640; ++x) img->data()[size_t(y) * img->stride() + x] = uint8_t((x * 7) ^ (y * 13));
  ASSERT_EQ(img->save(image), 0);
  const Tool& t = kTools[0];
  ASSERT_EQ(run(t, _cfg + " " + image).second, 0);
  const std::string earlier = filebuffer::read(mask);
  ASSERT_GT(earlier.size(), 2048u) << "the mask must outgrow the limit";
  const auto [out, status] = trktest::run_command("ulimit -f 1; trap '' XFSZ; " + trktest::emulatedCommand(t.path) +
                                                  " " + _cfg + " " + image + " 2>&1");
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("cannot save the mask image: " + mask), std::string::npos) << out;
  ASSERT_TRUE(helper::path_exists(mask)) << "the earlier result was removed";
  EXPECT_TRUE(filebuffer::read(mask) == earlier) << "the earlier result changed";
  EXPECT_EQ(trktest::run_command("ls " + _dir.path() + "/set.2").first, "img.jpg\nimg_mask.jpg\n")
      << "a temporary file was left";
}

// mt_file_argb hands the model the colour bytes (0, B, G, R) of each pixel: a picture whose
// channels differ gives the library's weighing of exactly those bytes, (29 B + 150 G + 77 R) >> 8.
TEST_F(MaskFileTools, ArgbToolPassesTheColourBytesInOrder) {
  const std::string image = _dir.path() + "/colour.jpg", mask = _dir.path() + "/colour_mask.jpg";
  auto img = produce_mmz_ImageRgb(640, 360, nullptr);
  ASSERT_TRUE(img);
  const size_t plane = size_t(img->stride()) * img->height();
  std::fill(img->data(), img->data() + plane, uint8_t(200));                 // R
  std::fill(img->data() + plane, img->data() + 2 * plane, uint8_t(100));     // G
  std::fill(img->data() + 2 * plane, img->data() + 3 * plane, uint8_t(30));  // B
  ASSERT_EQ(img->save(image), 0);
  const auto [out, status] = run(kTools[2], _cfg + " " + image);
  ASSERT_EQ(status, 0) << out;
  auto back = produce_mmz_ImageRgb(0, 0, nullptr);
  ASSERT_EQ(back->load(mask, 0), 0);
  const int want = (29 * 30 + 150 * 100 + 77 * 200) >> 8;  // 122; B and R swapped would give 90
  for (int y = 0; y < back->height(); y += 7)
    for (int x = 0; x < back->width(); x += 5)
      ASSERT_NEAR(back->data()[size_t(y) * back->stride() + x], want, 3) << x << "," << y;
}

}  // namespace
