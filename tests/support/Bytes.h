#pragma once
// Byte helpers shared by the tests: payloads are spelled out here byte by byte, on purpose
// without the service's wire codec, so that a test never agrees with the code under test by
// sharing its encoder.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Buffer.h"

namespace trktest {

using Bytes = std::vector<uint8_t>;

// Each value as a little-endian 16-bit field (negative values as their two's complement).
inline Bytes le16(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) {
    out.push_back(uint8_t(v & 0xff));
    out.push_back(uint8_t((v >> 8) & 0xff));
  }
  return out;
}

inline Bytes i32(int32_t v) {
  const uint32_t u = uint32_t(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

inline Bytes f32(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The little-endian float at a byte offset.
inline float readF32(const Bytes& b, size_t off) {
  const uint32_t u = uint32_t(b.at(off)) | uint32_t(b.at(off + 1)) << 8 | uint32_t(b.at(off + 2)) << 16 |
                     uint32_t(b.at(off + 3)) << 24;
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// The bytes a buffer holds (none for a null pointer).
inline Bytes bytesOf(const std::shared_ptr<Buffer>& b) {
  if (!b) return {};
  return Bytes(b->data(), b->data() + b->size());
}

}  // namespace trktest
