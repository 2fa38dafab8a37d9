// Arbitrary face-feature request records at the record reader and the media-memory check:
// a record that passes has even non-zero sizes, strides at least the width, and both
// planes wholly inside one live media-memory block (checked here against the blocks this
// process holds); anything else is refused.
//
// Input: byte 0 picks the block the Y addresses are relative to, byte 1 the UV block
// (0 to 3: one of the process's blocks, physical and virtual alike; any other: the
// addresses stand as they are), then the 40-byte record (short input: zeros after it).

#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "WireCodec.h"
#include "platform/media/MmzMemory.h"
#include "tools/common/FfdSession.h"

namespace {

std::vector<std::unique_ptr<MmzMemory>>& blocks() {
  static auto* b = [] {
    auto* v = new std::vector<std::unique_ptr<MmzMemory>>;
    for (size_t bytes : {size_t(64), size_t(4096), size_t(640 * 480 * 3 / 2), size_t(100000)})
      v->push_back(std::make_unique<MmzMemory>(bytes));
    return v;
  }();
  return *b;
}

// The range lies inside one of the process's blocks.
bool inside(uint64_t start, uint64_t bytes) {
  for (const auto& b : blocks()) {
    const uint64_t base = b->virAddr32();
    if (start >= base && bytes <= b->size() && start - base <= b->size() - bytes) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;  // every refusal logs a line
  blocks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t rec[kFfdRequestBytes] = {};
  std::memcpy(rec, data + 2, std::min(size - 2, kFfdRequestBytes));
  VismatImageInput in = ffd_request_read(rec);

  // Addresses relative to a chosen block: the same offset on the virtual and the physical side.
  auto& b = blocks();
  if (data[0] < b.size()) {
    in.u32VirAddrY += b[data[0]]->virAddr32();
    if (in.u64PhyAddrY) in.u64PhyAddrY = b[data[0]]->phyAddr() + (in.u64PhyAddrY & 0xFFFFFFFFu);
  }
  if (data[1] < b.size()) {
    in.u32VirAddrUV += b[data[1]]->virAddr32();
    if (in.u64PhyAddrUV) in.u64PhyAddrUV = b[data[1]]->phyAddr() + (in.u64PhyAddrUV & 0xFFFFFFFFu);
  }

  if (!ffd_request_usable(in)) return 0;
  const uint64_t w = in.u16Width, h = in.u16Height;
  if (w == 0 || h == 0 || w % 2 || h % 2 || in.u32StrideY < w || in.u32StrideUV < w) abort();
  if (!inside(in.u32VirAddrY, h * in.u32StrideY) || !inside(in.u32VirAddrUV, h / 2 * in.u32StrideUV)) abort();
  // What the model reads of each plane is there to read.
  const auto* y = static_cast<const volatile uint8_t*>(mmz_vir32_to_ptr(in.u32VirAddrY, h * in.u32StrideY));
  const auto* uv = static_cast<const volatile uint8_t*>(mmz_vir32_to_ptr(in.u32VirAddrUV, h / 2 * in.u32StrideUV));
  if (!y || !uv) abort();
  (void)y[h * in.u32StrideY - 1];
  (void)uv[h / 2 * in.u32StrideUV - 1];
  return 0;
}
