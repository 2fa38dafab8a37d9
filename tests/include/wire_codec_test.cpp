#include "WireCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Each row writes one field and must give exactly these bytes; reading them back gives the
// value again.
struct Row {
  const char* what;
  void (*write)(wire::Writer&);
  bool (*readBack)(wire::Reader&);
  Bytes golden;
};

const Row kRows[] = {
    {"u8", [](wire::Writer& w) { w.u8(0xA5); }, [](wire::Reader& r) { return r.u8() == 0xA5; }, {0xA5}},
    {"i8 -2", [](wire::Writer& w) { w.i8(-2); }, [](wire::Reader& r) { return r.i8() == -2; }, {0xFE}},
    {"u16", [](wire::Writer& w) { w.u16(0x1234); }, [](wire::Reader& r) { return r.u16() == 0x1234; }, {0x34, 0x12}},
    {"i16 -100", [](wire::Writer& w) { w.i16(-100); }, [](wire::Reader& r) { return r.i16() == -100; }, {0x9C, 0xFF}},
    {"i16 0x8000", [](wire::Writer& w) { w.i16(INT16_MIN); }, [](wire::Reader& r) { return r.i16() == INT16_MIN; },
     {0x00, 0x80}},
    {"u32", [](wire::Writer& w) { w.u32(0x000C00AAu); }, [](wire::Reader& r) { return r.u32() == 0x000C00AAu; },
     {0xAA, 0x00, 0x0C, 0x00}},
    {"i32 -1", [](wire::Writer& w) { w.i32(-1); }, [](wire::Reader& r) { return r.i32() == -1; },
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {"u64", [](wire::Writer& w) { w.u64(0x0102030405060708ull); },
     [](wire::Reader& r) { return r.u64() == 0x0102030405060708ull; }, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"f32 1.0", [](wire::Writer& w) { w.f32(1.0f); }, [](wire::Reader& r) { return r.f32() == 1.0f; },
     {0x00, 0x00, 0x80, 0x3F}},
    {"f32 -2.5", [](wire::Writer& w) { w.f32(-2.5f); }, [](wire::Reader& r) { return r.f32() == -2.5f; },
     {0x00, 0x00, 0x20, 0xC0}},
    {"f32 NaN keeps its bits", [](wire::Writer& w) { w.f32(std::numeric_limits<float>::quiet_NaN()); },
     [](wire::Reader& r) { return std::isnan(r.f32()); }, {0x00, 0x00, 0xC0, 0x7F}},
    {"f64 1.0", [](wire::Writer& w) { w.f64(1.0); }, [](wire::Reader& r) { return r.f64() == 1.0; },
     {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
    {"bytes", [](wire::Writer& w) { w.bytes("ab\0c", 4); }, [](wire::Reader& r) { return r.str(4) == std::string("ab\0c", 4); },
     {'a', 'b', 0, 'c'}},
    {"zeros", [](wire::Writer& w) { w.zeros(3); }, [](wire::Reader& r) { return r.u16() == 0 && r.u8() == 0; },
     {0, 0, 0}},
};

TEST(WireCodec, GoldenBytesAndReadBack) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    wire::Writer w;
    row.write(w);
    EXPECT_EQ(w.data(), row.golden);
    EXPECT_EQ(w.size(), row.golden.size());

    // The fixed form writes the same bytes into an area of exactly that size.
    Bytes area(row.golden.size(), 0xEE);
    wire::Writer at(area.data(), area.size());
    row.write(at);
    EXPECT_FALSE(at.failed());
    EXPECT_EQ(area, row.golden);

    // Reading at an odd offset shows that nothing depends on alignment.
    Bytes shifted(1, 0x55);
    shifted.insert(shifted.end(), row.golden.begin(), row.golden.end());
    wire::Reader r(shifted);
    r.skip(1);
    EXPECT_TRUE(row.readBack(r));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(WireCodec, ChainedRecordMatchesItsByteTable) {
  // A request header-like record: u8 type, u16 seq, i16 angle, f32 ratio, u32 word.
  wire::Writer w;
  w.u8(0x12).u16(0xBEEF).i16(-4500).f32(2.0f).u32(7);
  const Bytes golden = {0x12, 0xEF, 0xBE, 0x6C, 0xEE, 0x00, 0x00, 0x00, 0x40, 0x07, 0x00, 0x00, 0x00};
  EXPECT_EQ(w.take(), golden);

  wire::Reader r(golden);
  EXPECT_EQ(r.u8(), 0x12);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.i16(), -4500);
  EXPECT_EQ(r.f32(), 2.0f);
  EXPECT_EQ(r.u32(), 7u);
  EXPECT_TRUE(r.ok());
}

TEST(WireCodec, ShortReadsGiveZeroAndStayFailed) {
  const Bytes three = {1, 2, 3};
  wire::Reader r(three);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_EQ(r.u32(), 0u);  // only one byte left: nothing consumed, zero returned
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0u);   // the error is sticky: the byte that is there is not read any more
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.position(), 2u);

  char out[4] = {'x', 'x', 'x', 'x'};
  wire::Reader r2(three);
  r2.bytes(out, 4);
  EXPECT_FALSE(r2.ok());
  EXPECT_EQ(std::string(out, 4), std::string(4, '\0'));

  wire::Reader none(nullptr, 100);  // a null area has no bytes whatever the size says
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.u8(), 0u);
  EXPECT_FALSE(none.ok());

  wire::Reader s(three);
  s.seek(3);
  EXPECT_TRUE(s.ok());
  s.seek(4);
  EXPECT_FALSE(s.ok());
  wire::Reader k(three);
  k.skip(SIZE_MAX);  // no wrap-around in the bounds test
  EXPECT_FALSE(k.ok());
}

TEST(WireCodec, FixedWriterNeverWritesPastItsArea) {
  uint8_t area[6];
  std::memset(area, 0xEE, sizeof(area));
  wire::Writer w(area + 1, 4);  // guard bytes at both ends
  w.u16(0x0102).u32(0x03040506);  // does not fit: nothing of it written
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.size(), 2u);
  w.u8(9);  // sticky: nothing more is written either
  EXPECT_EQ(w.size(), 2u);
  const uint8_t expect[6] = {0xEE, 0x02, 0x01, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(area, expect, 6));

  uint8_t small[2];
  wire::Writer z(small, 2);
  z.zeros(SIZE_MAX);
  EXPECT_TRUE(z.failed());
  EXPECT_EQ(z.size(), 2u);
}

}  // namespace
