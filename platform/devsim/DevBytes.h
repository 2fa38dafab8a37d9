#pragma once
// The simulator's own little-endian byte helpers and packet-header codec. The simulated
// devices are the oracle the tests hold the service against, so they deliberately share no
// encoding code with it (not the wire codec, not the link's header codec): a fault there
// cannot hide itself by agreeing with its own mirror image.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/link/OrviProtoHeader.h"

namespace devsim {
namespace le {

inline uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline int16_t i16(const uint8_t* p) { return int16_t(u16(p)); }
inline uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t i32(const uint8_t* p) { return int32_t(u32(p)); }

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void append16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

}  // namespace le

// The 16 header bytes, written and read byte by byte at their offsets.
inline void encodeHeader(const OrviProtoHeader& h, uint8_t out[16]) {
  le::put32(out, h.magic);
  out[4] = h.packetType;
  out[5] = h.linkByte;
  le::put16(out + 6, h.sequence);
  std::memcpy(out + 8, h.linkBytes, 3);
  out[11] = h.source;
  out[12] = h.destination;
  out[13] = h.commandSet;
  le::put16(out + 14, h.commandId);
}

inline OrviProtoHeader decodeHeader(const uint8_t in[16]) {
  OrviProtoHeader h;
  std::memset(&h, 0, sizeof(h));
  h.magic = le::u32(in);
  h.packetType = in[4];
  h.linkByte = in[5];
  h.sequence = le::u16(in + 6);
  std::memcpy(h.linkBytes, in + 8, 3);
  h.source = in[11];
  h.destination = in[12];
  h.commandSet = in[13];
  h.commandId = le::u16(in + 14);
  return h;
}

}  // namespace devsim
