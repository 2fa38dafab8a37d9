// The model library stand-in: each invocation writes exactly its records' extents with the
// documented oracle values, refuses planes it cannot place in one media-memory block, and
// does nothing before lib_init.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/MmzMemory.h"
#include "platform/vismat/vismat.h"
#include "tests/support/TempDir.h"

namespace {

// Fills the whole block, plane included, so one value marks guards, row padding and pixels not yet
// written. A stray write of exactly 0xA5 goes unseen.
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kPad = 64;  // guard bytes before and after every plane

// A plane in its own media-memory block with guard bytes around it.
struct GuardedPlane {
  // The block holds the rows plus one pad at each end: 16 rows of stride 32 need 512 + 128 = 640
  // bytes. The fill runs over the block's full size, so the checks below can start from a known
  // byte everywhere.
  GuardedPlane(size_t rows, size_t stride) : rows(rows), stride(stride), mem(std::make_shared<MmzMemory>(rows * stride + 2 * kPad)) {
    std::memset(mem->data(), kGuard, mem->size());
  }
  uint8_t* data() const { return mem->data() + kPad; }
  uint32_t vir() const { return mmz_addr32(data()); }
  uint64_t phy() const { return mem->phyAddr() + kPad; }
  // Walks inward from both ends at once, so one loop of kPad steps covers the leading and the
  // trailing guard.
  bool guardsIntact() const {
    for (size_t i = 0; i < kPad; ++i) {
      if (mem->data()[i] != kGuard || mem->data()[mem->size() - 1 - i] != kGuard) return false;
    }
    return true;
  }
  // True when no byte of the block changed.
  bool untouched() const {
    // Unlike guardsIntact this includes the plane itself, so it holds only while no call has
    // written there since the fill. A test that reuses a written plane must refill it first.
    for (size_t i = 0; i < mem->size(); ++i) {
      if (mem->data()[i] != kGuard) return false;
    }
    return true;
  }
  size_t rows, stride;
  std::shared_ptr<MmzMemory> mem;
};

// An NV12 input of w x h with a pattern, Y and UV in one block.
struct Input {
  // NV12 needs half as many chroma rows as luma rows, all of one stride: stride 48 and height 16
  // give 768 bytes of Y and 384 of UV, 1152 in all. The bytes between width and stride get no
  // pattern.
  Input(int w, int h, int stride) : w(w), h(h), stride(stride), mem(std::make_shared<MmzMemory>(size_t(stride) * h * 3 / 2)) {
    // Neighbours differ by 7 across and 3 down, so a read that is off by a pixel or a row gives
    // another value. Sums wrap at 256: x 31, r 15 gives 262, stored as 6.
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) y()[size_t(r) * stride + x] = uint8_t(x * 7 + r * 3);
    for (int r = 0; r < h / 2; ++r)
      for (int x = 0; x < w; ++x) uv()[size_t(r) * stride + x] = uint8_t(x * 5 + r * 11 + 1);
  }
  uint8_t* y() const { return mem->data(); }
  uint8_t* uv() const { return mem->data() + size_t(stride) * h; }
  uint8_t Y(int x, int r) const { return y()[size_t(r) * stride + x]; }
  // One U,V pair serves a 2 x 2 group of pixels, so the row is halved and x rounded down to even.
  // Pixel (5, 3) reads row 1, bytes 4 and 5, which hold U 32 and V 37.
  uint8_t U(int x, int r) const { return uv()[size_t(r / 2) * stride + x / 2 * 2]; }
  uint8_t V(int x, int r) const { return uv()[size_t(r / 2) * stride + x / 2 * 2 + 1]; }
  // Without physical addresses the record carries zeros there and describes the planes by virtual
  // address alone. With them, UV sits at the same offset from the block start in both address
  // spaces, because the library refuses a pair that disagrees.
  VismatImageInput record(bool withPhy = true) const {
    VismatImageInput in{};
    in.u32VirAddrY = mmz_addr32(y());
    in.u32VirAddrUV = mmz_addr32(uv());
    in.u64PhyAddrY = withPhy ? mem->phyAddr() : 0;
    in.u64PhyAddrUV = withPhy ? mem->phyAddr() + size_t(stride) * h : 0;
    in.u32StrideY = in.u32StrideUV = uint32_t(stride);
    in.u16Height = uint16_t(h);
    in.u16Width = uint16_t(w);
    return in;
  }
  int w, h, stride;
  std::shared_ptr<MmzMemory> mem;
};

// Width is in pixels while stride is in bytes, so an RGBA plane of width 32 needs a stride of at
// least 128. The height is taken from the plane's rows; a caller that wants a bad record changes
// the fields afterwards.
VismatPlaneImage plane_record(const GuardedPlane& p, int width, bool withPhy = false) {
  VismatPlaneImage r{};
  r.u32VirAddr = p.vir();
  r.u64PhyAddr = withPhy ? p.phy() : 0;
  r.u32Stride = uint32_t(p.stride);
  r.u16Height = uint16_t(p.rows);
  r.u16Width = uint16_t(width);
  return r;
}

// Checks the plane's rows of `width` x bpp bytes against fn(x, r, byte) and that the padding
// between row end and stride and the guards stay untouched.
void expect_plane(const GuardedPlane& p, int width, int bpp, const std::function<uint8_t(int, int, int)>& fn,
                  const std::string& what) {
  // A fatal assertion here leaves this helper but not the calling test, which goes on to its next
  // plane. The text in what tells which plane failed.
  ASSERT_TRUE(p.guardsIntact()) << what;
  for (size_t r = 0; r < p.rows; ++r) {
    const uint8_t* row = p.data() + r * p.stride;
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bpp; ++b)
        ASSERT_EQ(row[x * bpp + b], fn(x, int(r), b)) << what << " at " << x << "," << r << " byte " << b;
    // Starts at the first byte after the pixels, so a model that fills whole strides instead of
    // row widths fails here.
    for (size_t i = size_t(width) * bpp; i < p.stride; ++i) ASSERT_EQ(row[i], kGuard) << what << " row padding";
  }
}

// Starts each test with the library initialised on an empty directory, which leaves the default
// sizes in force. A test that needs other sizes writes vismat.json into _dir and calls lib_init
// again.
class Vismat : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(orvi_vismat_lib_init(_dir.path().c_str()), 0); }
  TempDir _dir;
};

TEST(VismatRecords, LayoutMatchesTheBoardsAbi) {
  // The layouts are static_asserted in the header; a C++ caller sees the same sizes.
  EXPECT_EQ(sizeof(VismatImageInput), 40u);
  EXPECT_EQ(sizeof(VismatQuadImage), 72u);
}

TEST_F(Vismat, QueriesGiveTheNetworkSizesAndOutputs) {
  int h = 0, w = 0;
  // The height pointer comes first in these queries; swapping the two would give a 224 wide, 416
  // high input.
  orvi_vismat_mask_gf_input_image_dim_required(&h, &w);
  EXPECT_EQ(w, 416);
  EXPECT_EQ(h, 224);
  orvi_vismat_mask_input_image_dim_required(0, &h, &w);
  EXPECT_EQ(w % 16, 0);
  orvi_vismat_vert_mask_gf_input_image_dim_required(&h, &w);
  EXPECT_EQ(w % 16, 0);

  // The queries take an array of pointers to records, so the records live in mod and pmod points
  // at them.
  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num = 0;
  orvi_vismat_mask_gf_output_info_query(pmod, &num);
  EXPECT_EQ(num, 1);
  EXPECT_EQ(mod[0].u32Height, 224u);
  EXPECT_EQ(mod[0].u32Width, 416u);
  // 416 x 224 pixels at 32 bytes each, which is sixteen two-byte coefficients per pixel.
  EXPECT_EQ(mod[0].bufferSize, 2981888u);

  orvi_vismat_maskblur_rgba_output_info_query(pmod, &num);
  ASSERT_EQ(num, 2);
  EXPECT_NE(mod[1].u32Width, mod[0].u32Width);
  EXPECT_EQ(mod[1].bufferSize, mod[1].u32Width * mod[1].u32Height * 4);
}

TEST(VismatConfig, SizesAndOutputCountComeFromTheFile) {
  TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before lib_init reads it. A named stream still open at that point could leave the text in its
  // buffer.
  std::ofstream(dir.path() + "/vismat.json")
      << R"({"mask_gf": {"width": 64, "height": 32}, "mask": {"width": 50, "height": 32}, "maskblur_outputs": 1})";
  orvi_vismat_lib_init(dir.path().c_str());
  int h = 0, w = 0;
  orvi_vismat_mask_gf_input_image_dim_required(&h, &w);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 32);
  orvi_vismat_mask_input_image_dim_required(0, &h, &w);
  // 50 leaves a remainder of 2 when divided by 16.
  EXPECT_EQ(w, 416) << "a width that is not a multiple of 16 keeps the default";
  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num = 0;
  orvi_vismat_maskblur_rgba_output_info_query(pmod, &num);
  EXPECT_EQ(num, 1);
}

// A value the library cannot take is refused with an error line and the default stays: a
// model entry that is not an object, a size of another type, a fraction or out of int range
// (4294967312 would wrap to 16), and a count or latency that is not a whole number.
TEST(VismatConfig, ValuesOfTheWrongKindKeepTheDefaults) {
  TempDir dir;
  std::ofstream(dir.path() + "/vismat.json")
      << R"({"mask_gf": 5, "dcm": {"width": "64"}, "mask_rgba": {"width": 4294967312, "height": 16},
            "mask_aaf": {"width": 64, "height": 1e30}, "mask_rnn": {"width": 64.5, "height": 16},
            "vert_mask_gf": {"width": [[[64]]], "height": 16}, "mask": {"width": 32, "height": 16},
            "maskblur_outputs": 1.0, "latency_ms": 1e300})";
  orvi_vismat_lib_init(dir.path().c_str());
  // These queries share one signature and fit a table. The mask query takes an extra leading
  // argument and is checked on its own below.
  const struct {
    int (*dims)(int*, int*);
    int w, h;
  } rows[] = {{orvi_vismat_mask_gf_input_image_dim_required, 416, 224},
              {orvi_vismat_dcm_input_image_dim_required, 320, 192},
              {orvi_vismat_mask_rgba_input_image_dim_required, 416, 224},
              {orvi_vismat_mask_aaf_input_image_dim_required, 416, 224},
              {orvi_vismat_mask_rnn_input_image_dim_required, 416, 224},
              {orvi_vismat_vert_mask_gf_input_image_dim_required, 224, 416}};
  for (const auto& r : rows) {
    int h = 0, w = 0;
    // A refused entry does not make the query fail: it still returns 0 and reports the default.
    ASSERT_EQ(r.dims(&h, &w), 0);
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h);
  }
  int h = 0, w = 0;
  orvi_vismat_mask_input_image_dim_required(0, &h, &w);
  EXPECT_EQ(w, 32) << "a sound entry next to the refused ones is taken";
  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num = 0;
  orvi_vismat_maskblur_rgba_output_info_query(pmod, &num);
  // The file's count is written 1.0, a floating-point number in JSON, so the default of two
  // outputs stays.
  EXPECT_EQ(num, 2);
}

// Every invocation of the image models against its oracle, with guard bytes around and
// padding inside each output plane.
TEST_F(Vismat, InvocationsWriteExactlyTheirExtents) {
  // The stride exceeds the width by 16, so a model that steps rows by width reads the wrong pixels
  // and misses the expected values.
  const Input in(32, 16, 48);
  const VismatImageInput rec = in.record();
  // Nearest-neighbour mapping from an output of W x H back to the input, with integer division.
  // For a 64 x 32 output, pixel (63, 31) maps to 63 * 32 / 64 = 31 and 31 * 16 / 32 = 15, the last
  // input pixel.
  auto sample = [&](int x, int r, int W, int H, auto f) { return f(x * in.w / W, r * in.h / H); };

  using Rgba = int (*)(VismatImageInput, int, VismatPlaneImage*, VismatPlaneImage*);
  const std::vector<std::pair<const char*, Rgba>> rgbaModels = {
      {"mask_rgba", orvi_vismat_mask_rgba_invoke},
      {"vert_mask_rgba", orvi_vismat_vert_mask_rgba_invoke},
      {"mask_aaf", orvi_vismat_mask_aaf_invoke},
      {"mask_rnn", orvi_vismat_mask_rnn_invoke}};
  for (const auto& m : rgbaModels) {
    // The mask is twice the input size with 16 bytes of padding per row; the RGBA plane has the
    // input size, 128 bytes of pixels and 8 of padding.
    GuardedPlane mask(2 * 16, 2 * 32 + 16), rgba(16, 4 * 32 + 8);
    // The mask record has a virtual address alone and the RGBA record has both, so one call covers
    // both ways of naming a plane.
    VismatPlaneImage mr = plane_record(mask, 64), rr = plane_record(rgba, 32, true);
    EXPECT_EQ(m.second(rec, 100, &mr, &rr), 0) << m.first;
    expect_plane(mask, 64, 1, [&](int x, int r, int) { return sample(x, r, 64, 32, [&](int a, int b) { return in.Y(a, b); }); }, m.first);
    expect_plane(rgba, 32, 4, [&](int x, int r, int b) {
      const int sx = x * in.w / 32, sr = r * in.h / 16;
      // The first two bytes both carry luma, followed by U and V.
      const uint8_t v[4] = {in.Y(sx, sr), in.Y(sx, sr), in.U(sx, sr), in.V(sx, sr)};
      return v[b];
    }, m.first);
  }

  {  // blurred RGBA: the second byte is the 3 x 3 luma mean
    GuardedPlane mask(32, 64), rgba(8, 4 * 16);
    VismatPlaneImage mr = plane_record(mask, 64), rr = plane_record(rgba, 16);
    EXPECT_EQ(orvi_vismat_maskblur_rgba_invoke(rec, &mr, &rr), 0);
    expect_plane(rgba, 16, 4, [&](int x, int r, int b) {
      // The output is half the input size each way, so the centre of the mean is input pixel (2x,
      // 2r).
      const int sx = x * in.w / 16, sr = r * in.h / 8;
      if (b != 1) {
        // The zero is a filler for byte 1, which this branch excludes.
        const uint8_t v[4] = {in.Y(sx, sr), 0, in.U(sx, sr), in.V(sx, sr)};
        return v[b];
      }
      int sum = 0;
      // Coordinates outside the image are clamped, so edge pixels count more than once. At (0, 0)
      // the values 0, 7, 3 and 10 count 4, 2, 2 and 1 times: the sum is 30 and the integer mean 3.
      for (int dr = -1; dr <= 1; ++dr)
        for (int dx = -1; dx <= 1; ++dx) sum += in.Y(std::clamp(sx + dx, 0, in.w - 1), std::clamp(sr + dr, 0, in.h - 1));
      return uint8_t(sum / 9);
    }, "maskblur");
  }

  {  // plain mask
    GuardedPlane mask(16, 48);
    VismatPlaneImage mr = plane_record(mask, 32);
    EXPECT_EQ(orvi_vismat_mask_invoke(rec, 100, 0, &mr), 0);
    expect_plane(mask, 32, 1, [&](int x, int r, int) { return in.Y(x, r); }, "mask");
  }

  {  // guided-filter coefficients at twice the network size
    // A second lib_init picks up the new file. With a 16 x 8 network, twice its size is 32 x 16,
    // equal to the input, so the expected values need no scaling.
    std::ofstream(_dir.path() + "/vismat.json") << R"({"mask_gf": {"width": 16, "height": 8}})";
    orvi_vismat_lib_init(_dir.path().c_str());
    std::vector<std::unique_ptr<GuardedPlane>> planes;
    VismatQuadImage q{};
    for (int k = 0; k < 4; ++k) {
      // Strides of 32, 36, 40 and 44 differ on purpose: using one plane's stride for another would
      // misplace rows or overwrite padding.
      planes.push_back(std::make_unique<GuardedPlane>(16, 32 + 4 * k));
      q.u32VirAddr[k] = planes[k]->vir();
      q.u32Stride[k] = uint32_t(planes[k]->stride);
    }
    q.u16Height = 16;
    q.u16Width = 32;
    EXPECT_EQ(orvi_vismat_mask_gf_invoke(rec, 100, &q), 0);
    expect_plane(*planes[0], 32, 1, [&](int x, int r, int) { return in.Y(x, r); }, "gf 0");
    expect_plane(*planes[1], 32, 1, [&](int x, int r, int) { return uint8_t(255 - in.Y(x, r)); }, "gf 1");
    expect_plane(*planes[2], 32, 1, [&](int x, int r, int) { return in.U(x, r); }, "gf 2");
    expect_plane(*planes[3], 32, 1, [&](int x, int r, int) { return in.V(x, r); }, "gf 3");
    q.u16Width = 24;  // neither the network size nor twice it
    // The accepted call has already written this plane, so it is refilled before untouched() can
    // tell anything. The other three are not refilled and are not checked after the refusal.
    std::memset(planes[0]->mem->data(), kGuard, planes[0]->mem->size());
    EXPECT_EQ(orvi_vismat_mask_gf_invoke(rec, 100, &q), -1);
    EXPECT_TRUE(planes[0]->untouched());
  }
}

TEST_F(Vismat, RefusedPlanesWriteNothing) {
  const Input in(32, 16, 32);
  GuardedPlane mask(16, 32);
  // Ordinary heap memory, filled with the guard value so that a write through the bad record would
  // show.
  std::vector<uint8_t> heap(16 * 32 + 64, kGuard);
  struct Row {
    const char* what;
    // Changes a valid pair of records in place so that a single condition is broken.
    std::function<void(VismatImageInput&, VismatPlaneImage&)> spoil;
  };
  // The height row uses 19 because 18 rows would still end inside the block: 64 + 18 * 32 = 640,
  // while 19 rows reach 672.
  const std::vector<Row> rows = {
      {"output outside the pool", [&](VismatImageInput&, VismatPlaneImage& m) {
         m.u32VirAddr = uint32_t(reinterpret_cast<uintptr_t>(heap.data()));
       }},
      {"output past its block", [&](VismatImageInput&, VismatPlaneImage& m) { m.u16Height = 16 + 3; }},
      {"stride under the width", [&](VismatImageInput&, VismatPlaneImage& m) { m.u32Stride = 16; }},
      {"virtual and physical disagree", [&](VismatImageInput&, VismatPlaneImage& m) {
         // Both addresses must be set for them to disagree; the record starts with a physical
         // address of zero.
         m.u64PhyAddr = mask.phy();
         m.u32VirAddr += 1;
       }},
      {"physical address of no block", [&](VismatImageInput&, VismatPlaneImage& m) {
         m.u64PhyAddr = 0x10;
       }},
      {"input UV past its block", [&](VismatImageInput& i, VismatPlaneImage&) {
         // Clearing both physical addresses leaves the bounds check to the virtual ones. UV then
         // starts at 576 and needs 256 bytes, ending at 832 in a block of 768.
         i.u64PhyAddrY = i.u64PhyAddrUV = 0;
         i.u32VirAddrUV += 32 * 2;
       }},
      {"input physical Y not the virtual one", [&](VismatImageInput& i, VismatPlaneImage&) { i.u64PhyAddrY += 32; }},
  };
  for (const auto& row : rows) {
    // Fresh records for each row keep one row's damage out of the next. The mask plane itself is
    // shared, which works because each call must leave it unwritten.
    VismatImageInput rec = in.record();
    VismatPlaneImage m = plane_record(mask, 32);
    row.spoil(rec, m);
    EXPECT_EQ(orvi_vismat_mask_invoke(rec, 100, 0, &m), -1) << row.what;
    EXPECT_TRUE(mask.untouched()) << row.what;
  }
  for (uint8_t b : heap) ASSERT_EQ(b, kGuard);
}

// Needs a process in which lib_init has not yet run, while other tests here call it.
TEST(VismatBeforeInit, ModelEntryPointsDoNothing) {
  const Input in(32, 16, 32);
  GuardedPlane mask(16, 32);
  VismatPlaneImage m = plane_record(mask, 32);
  EXPECT_EQ(orvi_vismat_mask_invoke(in.record(), 100, 0, &m), -1);
  EXPECT_TRUE(mask.untouched());
  // -7 is no possible size, so finding it again shows that the query did not store a result.
  int h = -7, w = -7;
  orvi_vismat_mask_gf_input_image_dim_required(&h, &w);
  EXPECT_EQ(h, -7);
  VismatFfdResult r;
  std::memset(&r, kGuard, sizeof(r));
  EXPECT_EQ(orvi_vismat_ffd_invoke(in.record(), &r), -1);
  EXPECT_EQ(r.bytes[0], kGuard);
}

// The raw coefficient maps: their documented values, a state that advances with every call
// and that reset clears; the same input after a reset gives the same bytes.
TEST_F(Vismat, NetworkInvokeStateAndReset) {
  std::ofstream(_dir.path() + "/vismat.json") << R"({"mask_gf": {"width": 16, "height": 8}})";
  orvi_vismat_lib_init(_dir.path().c_str());
  const Input in(16, 8, 16);
  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num = 0;
  orvi_vismat_mask_gf_output_info_query(pmod, &num);
  // 16 x 8 pixels of sixteen two-byte coefficients, 4096 bytes.
  ASSERT_EQ(mod[0].bufferSize, 16u * 8 * 32);
  // The output is one flat buffer, so it is modelled as a single row whose stride is the whole
  // size.
  GuardedPlane out(1, mod[0].bufferSize);
  // The record filled by the query is passed back to the invocation with the addresses added; its
  // sizes must stay as the query gave them.
  mod[0].u32VirAddr = out.vir();
  mod[0].u64PhyAddr = out.phy();

  // Returns a copy because each run writes into the same plane. The checks inside are non-fatal,
  // since a fatal one cannot be used in a lambda that returns a value.
  auto run = [&] {
    EXPECT_EQ(orvi_vismat_mask_gf_network_invoke(in.record(), pmod), 0);
    EXPECT_TRUE(out.guardsIntact());
    return std::vector<uint8_t>(out.data(), out.data() + mod[0].bufferSize);
  };
  const std::vector<uint8_t> first = run();
  for (int by = 0; by < 8; ++by)
    for (int bx = 0; bx < 16; ++bx)
      for (int i = 0; i < 16; ++i) {
        // Coefficients are stored pixel by pixel: pixel (1, 0), coefficient 2 starts at byte 2 *
        // (16 + 2) = 36.
        const size_t at = 2 * (16 * (size_t(by) * 16 + bx) + i);
        // Each coefficient is little-endian, low byte first.
        const int v = first[at] | first[at + 1] << 8;
        const int g = i / 4, j = i % 4;
        // For pixel (1, 2) and i = 6, luma is 13, g is 1 and j is 2: (13 + 64 + 32) * 128 + 3 =
        // 13955. This holds for the first run after initialisation or a reset.
        ASSERT_EQ(v, ((in.Y(bx, by) + 64 * g + 16 * j) % 256) * 128 + (bx + by) % 128);
      }
  const std::vector<uint8_t> second = run();
  EXPECT_NE(first, second) << "the state advances";
  orvi_vismat_mask_gf_reset();
  EXPECT_EQ(run(), first) << "reset restores the first output";

  mod[0].bufferSize -= 2;  // a record that disagrees with the query
  std::memset(out.data(), kGuard, 16);
  EXPECT_EQ(orvi_vismat_mask_gf_network_invoke(in.record(), pmod), -1);
  EXPECT_EQ(out.data()[0], kGuard);
}

TEST_F(Vismat, DcmControlMovesTheRegionTowardTheCentroid) {
  Input in(32, 16, 32);
  std::memset(in.y(), 0, 32 * 16);
  // The stride equals the width here, so this is the last of the 512 luma bytes.
  in.y()[15 * 32 + 31] = 255;  // all luma in the bottom-right pixel
  VismatDcmResult result;
  ASSERT_EQ(orvi_vismat_dcm_s_update(in.record(), &result), 0);
  VismatDcmControl control{};
  // The region goes in as the bit patterns of four floats in words 0 to 3; the moved region comes
  // back in words 4 to 7.
  const float roi[4] = {0.f, 0.f, 1.f, 1.f};
  std::memcpy(control.words, roi, 16);
  // A marker in a word outside both regions, to show that the control step leaves it alone.
  control.words[9] = 77;
  ASSERT_EQ(orvi_vismat_dcm_s_control(&result, &control), 0);
  float next[4];
  std::memcpy(next, control.words + 4, 16);
  // The centroid uses pixel centres, hence the half: cx is 0.984375 and cy 0.96875. The region
  // moves half the distance from its centre at 0.5, so its origin becomes 0.2421875 and 0.234375.
  const float cx = 31.5f / 32, cy = 15.5f / 16;
  EXPECT_FLOAT_EQ(next[0], (cx - 0.5f) / 2);
  EXPECT_FLOAT_EQ(next[1], (cy - 0.5f) / 2);
  EXPECT_FLOAT_EQ(next[2], 1.f) << "clamped";
  EXPECT_EQ(control.words[9], 77u);

  VismatFfdResult a, b;
  ASSERT_EQ(orvi_vismat_ffd_invoke(in.record(), &a), 0);
  ASSERT_EQ(orvi_vismat_dcm_invoke(in.record(), &b), 0);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
  float last;
  // Reads the float at index 119 after a four-byte lead, at byte 480. Copying avoids reading a
  // float through a byte pointer.
  std::memcpy(&last, a.bytes + 4 + 4 * 119, 4);
  EXPECT_GT(last, 0.f) << "the bottom-right cell holds the bright pixel";
}

}  // namespace
