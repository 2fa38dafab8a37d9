// The DIVP scaler stand-in: exact copies where no scaling happens, constant planes stay
// constant, refusals write nothing, channel calls in order only.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/divp/mi_divp.h"
#include "platform/media/MmzMemory.h"

namespace {

// A buffer of w x h (format 1: 4 bytes a pixel; 11: NV12 with UV right after Y).
struct Buf {
  // Asks for stride * h bytes, or 3/2 of that for NV12, whose UV plane adds h / 2 rows, plus 64
  // spare bytes. With stride 32 and h 16 that is 512 + 64 for format 1 and 768 + 64 for NV12.
  Buf(MI_U32 fmt, int w, int h, int stride) : mem(std::make_shared<MmzMemory>(size_t(stride) * h * (fmt == 11 ? 3 : 2) / 2 + 64)) {
    d.ePixelFormat = fmt;
    d.u32Width = MI_U32(w);
    d.u32Height = MI_U32(h);
    d.u32Stride[0] = MI_U32(stride);
    d.u64PhyAddr[0] = mem->phyAddr();
    if (fmt == 11) {
      d.u32Stride[1] = MI_U32(stride);
      d.u64PhyAddr[1] = mem->phyAddr() + size_t(stride) * h;
    }
  }
  uint8_t* data() const { return mem->data(); }
  size_t bytes() const { return mem->size(); }
  // The descriptor holds only physical addresses into this block, so the Buf has to outlive each
  // call that uses d.
  std::shared_ptr<MmzMemory> mem;
  MI_DIVP_DirectBuf_t d{};
};

// The factor 131 is odd, so 256 bytes in a row all differ; the second term shifts each further run
// by 7 (byte 0 is 0, byte 256 is 7), so a copy displaced by 256 bytes shows too.
void pattern(Buf& b) {
  for (size_t i = 0; i < b.bytes(); ++i) b.data()[i] = uint8_t(i * 131 + (i >> 8) * 7);
}

MI_SYS_WindowRect_t rect(int x, int y, int w, int h) {
  return MI_SYS_WindowRect_t{MI_U16(x), MI_U16(y), MI_U16(w), MI_U16(h)};
}

TEST(Divp, SameSizeCopiesTheWindowExactly) {
  struct Row {
    MI_U32 fmt;
    int bpp;
    MI_SYS_WindowRect_t crop;
  };
  for (const Row& row : {Row{1, 4, rect(0, 0, 24, 16)}, Row{1, 4, rect(4, 2, 10, 6)}, Row{11, 1, rect(0, 0, 24, 16)},
                         Row{11, 1, rect(6, 4, 12, 8)}}) {
    // Source rows have 8 bytes of padding and target rows none, so a copy that mixes up the
    // strides fails.
    Buf src(row.fmt, 24, 16, 24 * row.bpp + 8);
    pattern(src);
    Buf dst(row.fmt, row.crop.u16Width, row.crop.u16Height, row.crop.u16Width * row.bpp);
    ASSERT_EQ(MI_DIVP_StretchBuf(&src.d, &row.crop, &dst.d), MI_SUCCESS);
    const size_t ss = src.d.u32Stride[0], ds = dst.d.u32Stride[0];
    for (int r = 0; r < row.crop.u16Height; ++r) {
      // For the crop at (4, 2) in format 1 the source stride is 104, so row 0 is compared from
      // byte 2 * 104 + 4 * 4 = 224.
      ASSERT_EQ(std::memcmp(dst.data() + r * ds, src.data() + (row.crop.u16Y + r) * ss + row.crop.u16X * row.bpp,
                            size_t(row.crop.u16Width) * row.bpp), 0)
          << "format " << row.fmt << " row " << r;
    }
    if (row.fmt == 11) {
      const uint8_t* suv = src.data() + ss * 16;
      const uint8_t* duv = dst.data() + ds * row.crop.u16Height;
      for (int r = 0; r < row.crop.u16Height / 2; ++r) {
        // UV has half the rows but as many bytes a row as Y, so only the crop's y is halved: a
        // crop at (6, 4) starts at UV row 2, byte 6, which is a U byte because x is even.
        ASSERT_EQ(std::memcmp(duv + r * ds, suv + (row.crop.u16Y / 2 + r) * ss + row.crop.u16X, row.crop.u16Width), 0);
      }
    }
  }
}

TEST(Divp, ConstantPlanesStayConstant) {
  // One exact doubling, one reduction, and one enlargement by uneven ratios (130 / 32 and 98 /
  // 16).
  for (auto [w, h] : {std::pair{64, 32}, std::pair{10, 6}, std::pair{130, 98}}) {
    Buf src(1, 32, 16, 128), dst(1, w, h, 4 * w);
    for (size_t i = 0; i < 32 * 16; ++i) std::memcpy(src.data() + 4 * i, "\x11\x80\xfe\x01", 4);
    auto crop = rect(0, 0, 32, 16);
    ASSERT_EQ(MI_DIVP_StretchBuf(&src.d, &crop, &dst.d), MI_SUCCESS);
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(std::memcmp(dst.data() + 4 * i, "\x11\x80\xfe\x01", 4), 0) << i << " " << int(dst.data()[4 * i]) << " " << int(dst.data()[4 * i + 1]) << " " << int(dst.data()[4 * i + 2]) << " " << int(dst.data()[4 * i + 3]);

    Buf ys(11, 32, 16, 32), yd(11, w, h, w);
    // Y and UV get different values, so a filter that reads across the plane border shows.
    std::memset(ys.data(), 200, 32 * 16);
    std::memset(ys.data() + 32 * 16, 60, 32 * 8);
    ASSERT_EQ(MI_DIVP_StretchBuf(&ys.d, &crop, &yd.d), MI_SUCCESS);
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(yd.data()[i], 200);
    for (int i = 0; i < w * h / 2; ++i) ASSERT_EQ(yd.data()[w * h + i], 60);
  }
}

TEST(Divp, RefusalsWriteNothing) {
  struct Row {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(MI_DIVP_DirectBuf_t& s, MI_SYS_WindowRect_t& c, MI_DIVP_DirectBuf_t& d);
  };
  // Each row breaks one thing in a valid 24 x 16 to 12 x 8 call. The taller target needs 16 * 48 =
  // 768 bytes where 448 were asked for; the moved crop ends at 20 + 24 = 44, past width 24; the
  // short stride is 64 bytes for a 96-byte row.
  const Row rows[] = {
      {"unknown source address", [](auto& s, auto&, auto&) { s.u64PhyAddr[0] = 0x1000; }},
      {"target past its block", [](auto&, auto&, auto& d) { d.u32Height += 8; }},
      {"crop outside the source", [](auto&, auto& c, auto&) { c.u16X = 20; }},
      {"empty crop", [](auto&, auto& c, auto&) { c.u16Width = 0; }},
      {"other format", [](auto& s, auto&, auto& d) { s.ePixelFormat = d.ePixelFormat = 3; }},
      {"formats differ", [](auto&, auto&, auto& d) { d.ePixelFormat = 11; }},
      {"stride shorter than a row", [](auto& s, auto&, auto&) { s.u32Stride[0] = 4 * 16; }},
  };
  for (const Row& row : rows) {
    Buf src(1, 24, 16, 96), dst(1, 12, 8, 48);
    pattern(src);
    // Fills the spare bytes as well, so a write past the picture is also caught.
    std::memset(dst.data(), 0x5A, dst.bytes());
    auto crop = rect(0, 0, 24, 16);
    row.spoil(src.d, crop, dst.d);
    EXPECT_NE(MI_DIVP_StretchBuf(&src.d, &crop, &dst.d), MI_SUCCESS) << row.what;
    for (size_t i = 0; i < dst.bytes(); ++i) ASSERT_EQ(dst.data()[i], 0x5A) << row.what;
  }
}

// Expects channel 3 not to exist yet, so nothing earlier in the process may have created it.
// ERR_UNEXIST means no such channel, ERR_NOT_PERM a call in the wrong state.
TEST(Divp, ChannelCallsInOrderOnly) {
  MI_DIVP_ChnAttr_t attr{1920, 1080, {0, 0, 1920, 1080}};
  MI_DIVP_OutputPortAttr_t port{1920, 1080, 1, 0};
  EXPECT_EQ(MI_DIVP_StartChn(3), MI_DIVP_ERR_UNEXIST);
  ASSERT_EQ(MI_DIVP_CreateChn(3, &attr), MI_SUCCESS);
  EXPECT_EQ(MI_DIVP_CreateChn(3, &attr), MI_DIVP_ERR_BUSY);
  EXPECT_EQ(MI_DIVP_StartChn(3), MI_DIVP_ERR_NOT_PERM) << "no output port yet";
  EXPECT_EQ(MI_DIVP_StopChn(3), MI_DIVP_ERR_NOT_PERM);
  ASSERT_EQ(MI_DIVP_SetOutputPortAttr(3, &port), MI_SUCCESS);
  ASSERT_EQ(MI_DIVP_StartChn(3), MI_SUCCESS);
  EXPECT_EQ(MI_DIVP_StartChn(3), MI_DIVP_ERR_NOT_PERM);
  // The refusal must leave the channel started, or the stop that follows would fail.
  EXPECT_EQ(MI_DIVP_DestroyChn(3), MI_DIVP_ERR_NOT_PERM) << "still started";
  ASSERT_EQ(MI_DIVP_StopChn(3), MI_SUCCESS);
  ASSERT_EQ(MI_DIVP_DestroyChn(3), MI_SUCCESS);
  EXPECT_EQ(MI_DIVP_DestroyChn(3), MI_DIVP_ERR_UNEXIST);
  ASSERT_EQ(MI_DIVP_CreateChn(3, &attr), MI_SUCCESS) << "a destroyed channel can be made again";
}

}  // namespace
