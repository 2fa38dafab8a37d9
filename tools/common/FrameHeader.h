#pragma once
// The 32-byte header of the test-frame protocol: eight little-endian u32 words, the payload
// follows at byte 32. A reply that carries a header starts with a copy of the request's in
// which the handler rewrites width, height, stride and len.

#include <cstddef>
#include <cstdint>

#include "WireCodec.h"

constexpr uint32_t kFrameMagic = 0x768A359F;
constexpr size_t kFrameHeaderBytes = 32;
constexpr size_t kMaxFrameBytes = 6220800;  // 1920 x 1080 x 3, header included
constexpr size_t kMaxFramePayload = kMaxFrameBytes - kFrameHeaderBytes;

constexpr uint32_t IMAGE_TYPE_NV12 = 1;
constexpr uint32_t IMAGE_TYPE_ABGR = 7;

struct FrameHeader {
  uint32_t magic = kFrameMagic;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t type = 0;
  uint32_t index = 0;
  uint32_t reserved = 0;
  uint32_t len = 0;

  // The header at p (at least 32 bytes).
  static FrameHeader read(const void* p) {
    wire::Reader r(p, kFrameHeaderBytes);
    FrameHeader h;
    h.magic = r.u32();
    h.width = r.u32();
    h.height = r.u32();
    h.stride = r.u32();
    h.type = r.u32();
    h.index = r.u32();
    h.reserved = r.u32();
    h.len = r.u32();
    return h;
  }
  // Writes the 32 bytes at p.
  void write(void* p) const {
    wire::Writer w(p, kFrameHeaderBytes);
    w.u32(magic).u32(width).u32(height).u32(stride).u32(type).u32(index).u32(reserved).u32(len);
  }
};
