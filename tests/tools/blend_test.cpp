// The guided-filter blends: the NEON form (with its scalar tail), the scalar form and an
// independent per-pixel oracle agree byte for byte, and nothing outside the destination
// planes is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tools/common/Blend.h"

namespace {

// Blends random or constant NV12 pictures through the implementations and checks the bytes that
// come out. A Planes object owns the inputs and recomputes expected pixels from them; its nested
// Dst owns one output. The record that joins the two holds bare pointers, so both objects have to
// outlive the blend call. Each test fills the inputs, makes a Dst for each implementation it runs,
// then compares.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xC3;

struct Planes {
  Planes(int w, int h, uint32_t seed) : w(w), h(h) {
    std::mt19937 rng(seed);
    auto fill = [&](std::vector<uint8_t>& v, size_t n) {
      v.resize(n);
      for (auto& b : v) b = uint8_t(rng());
    };
    const size_t luma = size_t(w) * size_t(h);
    fill(fg, luma * 3 / 2);
    fill(bg, luma * 3 / 2);
    fill(coef, 4 * luma);
    fill(b0, luma);
    for (size_t i = 0; i < luma; ++i) coef[4 * i + 3] = 255;
    // Some pixels saturate, some are pure background.
    for (size_t i = 0; i < luma; i += 7) {
      // A1 and B1 of 255 give alpha 255 whatever the foreground is, so the background weight 255 -
      // alpha is 0.
      coef[4 * i + 1] = 255;
      coef[4 * i + 2] = 255;
    }
    for (size_t i = 3; i < luma; i += 11) {
      // Runs after the saturating loop and wins where both hit, as at pixel 14. Alpha and front
      // are then 0, leaving bg x 255 >> 8.
      coef[4 * i] = coef[4 * i + 1] = coef[4 * i + 2] = 0;
      b0[i] = 0;
    }
  }
  // A destination with guard bytes around the Y and UV planes.
  struct Dst {
    // luma is declared before the vectors and so is initialised first; their sizes depend on that
    // order.
    Dst(int w, int h) : luma(size_t(w) * size_t(h)), y(luma + 2 * kGuard, kGuardByte), uv(luma / 2 + 2 * kGuard, kGuardByte) {}
    uint8_t* Y() { return y.data() + kGuard; }
    uint8_t* UV() { return uv.data() + kGuard; }
    bool guards() const {
      for (size_t i = 0; i < kGuard; ++i) {
        if (y[i] != kGuardByte || y[y.size() - 1 - i] != kGuardByte) return false;
        if (uv[i] != kGuardByte || uv[uv.size() - 1 - i] != kGuardByte) return false;
      }
      return true;
    }
    size_t luma;
    std::vector<uint8_t> y, uv;
  };
  _Orvi_Media_Blend_Data_s_ record(Dst& d) const {
    _Orvi_Media_Blend_Data_s_ r{};
    const size_t luma = size_t(w) * size_t(h);
    r.dstY = d.Y();
    r.dstUV = d.UV();
    r.fgY = fg.data();
    r.fgUV = fg.data() + luma;
    r.bgY = bg.data();
    r.bgUV = bg.data() + luma;
    r.coef = coef.data();
    r.b0 = b0.data();
    r.width = w;
    r.height = h;
    return r;
  }
  // The formula, one pixel at a time.
  int alpha(int x, int y) const {
    // B1 100, A1 128 and foreground 200 give 100 + (25600 >> 8) = 200. The sum can reach 509,
    // hence the cap.
    const size_t p = size_t(y) * w + x;
    return std::min(255, coef[4 * p + 2] + ((coef[4 * p + 1] * fg[p]) >> 8));
  }
  uint8_t oracleY(int x, int y) const {
    const size_t p = size_t(y) * w + x;
    const int front = b0[p] + ((coef[4 * p] * fg[p]) >> 8);
    return uint8_t(std::min(255, front + ((bg[p] * (255 - alpha(x, y))) >> 8)));
  }
  // k counts bytes in the interleaved row, so U takes alpha from an even luma column and V from
  // the odd one beside it. The products are summed before the one shift, unlike in oracleY; the
  // weights add up to 255, so the result never passes 254 and needs no cap.
  uint8_t oracleUV(int k, int r, int lumaRow) const {
    const size_t luma = size_t(w) * size_t(h);
    const size_t p = luma + size_t(r) * w + k;
    const int a = alpha(k, lumaRow);
    return uint8_t((fg[p] * a + bg[p] * (255 - a)) >> 8);
  }
  int w, h;
  std::vector<uint8_t> fg, bg, coef, b0;
};

TEST(Blend, NeonScalarAndOracleAgree) {
  for (int w : {2, 8, 12, 16, 24, 1920, 1922}) {
    for (int h : {2, 4, 1080}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
      const Planes p(w, h, uint32_t(w * 31 + h));
      Planes::Dst neon(w, h), cpu(w, h);
      _Orvi_Media_Blend_Data_s_ rn = p.record(neon), rc = p.record(cpu);
      Orvi_Media_Blend_NV12_Asm_GF(&rn);
      blend_nv12_using_cpu(&rc);
      ASSERT_TRUE(neon.guards());
      ASSERT_TRUE(cpu.guards());
      // Compares whole buffers, so the oracle below needs to check the scalar output alone.
      ASSERT_EQ(neon.y, cpu.y);
      ASSERT_EQ(neon.uv, cpu.uv);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(cpu.Y()[size_t(y) * w + x], p.oracleY(x, y)) << x << "," << y;
      for (int r = 0; r < h / 2; ++r)
        for (int k = 0; k < w; ++k) ASSERT_EQ(cpu.UV()[size_t(r) * w + k], p.oracleUV(k, r, 2 * r)) << k << "," << r;
    }
  }
}

TEST(Blend, SaturatedAndBackgroundPixels) {
  struct Row {
    uint8_t a0, a1, b1, b0;
    uint8_t fgY, bgY, fgUV, bgUV;
    uint8_t y, uv;
  };
  // Worked out, the first row gives Y 108 and UV 89; in the second, front reaches 508 and is
  // capped; the third gives Y 200 and UV 98.
  const Row rows[] = {
      // alpha saturates: Y = min(255, front), UV = fg x 255 >> 8
      {100, 255, 255, 30, 200, 77, 90, 10, uint8_t(30 + (100 * 200 >> 8)), uint8_t(90 * 255 >> 8)},
      {255, 255, 255, 254, 255, 255, 255, 0, 255, 254},
      // (0, 0, 0, 255) and B0 0: the background x 255 >> 8
      {0, 0, 0, 0, 180, 201, 40, 99, uint8_t(201 * 255 >> 8), uint8_t(99 * 255 >> 8)},
  };
  for (const Row& row : rows) {
    const int w = 10, h = 2;  // one step of 8 and a tail of 2
    // The random contents are overwritten below except for the fourth coefficient byte, which
    // keeps its 255.
    Planes p(w, h, 1);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      p.coef[4 * i] = row.a0;
      p.coef[4 * i + 1] = row.a1;
      p.coef[4 * i + 2] = row.b1;
      p.b0[i] = row.b0;
      p.fg[i] = row.fgY;
      p.bg[i] = row.bgY;
    }
    std::fill(p.fg.begin() + w * h, p.fg.end(), row.fgUV);
    std::fill(p.bg.begin() + w * h, p.bg.end(), row.bgUV);
    Planes::Dst neon(w, h), cpu(w, h);
    _Orvi_Media_Blend_Data_s_ rn = p.record(neon), rc = p.record(cpu);
    Orvi_Media_Blend_NV12_Asm_GF(&rn);
    blend_nv12_using_cpu(&rc);
    for (int i = 0; i < w * h; ++i) {
      ASSERT_EQ(neon.Y()[i], row.y) << i;
      ASSERT_EQ(cpu.Y()[i], row.y) << i;
    }
    for (int i = 0; i < w; ++i) {
      ASSERT_EQ(neon.UV()[i], row.uv) << i;
      ASSERT_EQ(cpu.UV()[i], row.uv) << i;
    }
  }
}

// Odd heights: the NEON form blends UV row r from luma row 2r + 1 and stays in the plane.
TEST(Blend, NeonOddHeightTakesTheLowerRow) {
  // Five luma rows leave two chroma rows, which take alpha from luma rows 1 and 3.
  const int w = 20, h = 5;
  const Planes p(w, h, 9);
  Planes::Dst neon(w, h);
  _Orvi_Media_Blend_Data_s_ rn = p.record(neon);
  Orvi_Media_Blend_NV12_Asm_GF(&rn);
  ASSERT_TRUE(neon.guards());
  for (int r = 0; r < h / 2; ++r)
    for (int k = 0; k < w; ++k) ASSERT_EQ(neon.UV()[size_t(r) * w + k], p.oracleUV(k, r, 2 * r + 1)) << k << "," << r;
}

}  // namespace
