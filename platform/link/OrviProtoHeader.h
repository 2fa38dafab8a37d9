#pragma once
// The 16-byte header of every packet on the device link. Multi-byte fields are
// little-endian on the wire; encode/decode go field by field through the wire codec, so
// the layout never depends on the host.

#include <cstdint>
#include <cstring>

#include "WireCodec.h"

#pragma pack(push, 1)
struct OrviProtoHeader {
  uint32_t magic;         // 0x000C00AA: AA 00 0C 00 on the wire
  uint8_t packetType;     // bit 0: response; bit 1: wants a reply; high nibble 1
  uint8_t linkByte;       // the link layer's byte
  uint16_t sequence;
  uint8_t linkBytes[3];
  uint8_t source;         // device numbers: 1 camera, 2 gimbal, 3 this service, 4 car, 5 push receiver
  uint8_t destination;
  uint8_t commandSet;
  uint16_t commandId;
};
#pragma pack(pop)
static_assert(sizeof(OrviProtoHeader) == 16, "OrviProtoHeader must be 16 bytes");

constexpr uint32_t kOrviMagic = 0x000C00AAu;
constexpr uint8_t kOrviSelfDevice = 3;
constexpr uint32_t kOrviHeaderSize = 16;

// Writes the header as its 16 wire bytes.
inline void encodeOrviHeader(const OrviProtoHeader& h, uint8_t out[16]) {
  wire::Writer w(out, kOrviHeaderSize);
  w.u32(h.magic).u8(h.packetType).u8(h.linkByte).u16(h.sequence).bytes(h.linkBytes, 3);
  w.u8(h.source).u8(h.destination).u8(h.commandSet).u16(h.commandId);
}

// Reads a header from its 16 wire bytes.
inline OrviProtoHeader decodeOrviHeader(const uint8_t in[16]) {
  OrviProtoHeader h;
  std::memset(&h, 0, sizeof(h));
  wire::Reader r(in, kOrviHeaderSize);
  h.magic = r.u32();
  h.packetType = r.u8();
  h.linkByte = r.u8();
  h.sequence = r.u16();
  r.bytes(h.linkBytes, 3);
  h.source = r.u8();
  h.destination = r.u8();
  h.commandSet = r.u8();
  h.commandId = r.u16();
  return h;
}
