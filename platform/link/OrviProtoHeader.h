#pragma once
// The 16-byte header of every packet on the device link. Multi-byte fields are
// little-endian on the wire; encode/decode go byte by byte so the layout never depends
// on the host.

#include <cstdint>
#include <cstring>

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
  out[0] = uint8_t(h.magic);
  out[1] = uint8_t(h.magic >> 8);
  out[2] = uint8_t(h.magic >> 16);
  out[3] = uint8_t(h.magic >> 24);
  out[4] = h.packetType;
  out[5] = h.linkByte;
  out[6] = uint8_t(h.sequence);
  out[7] = uint8_t(h.sequence >> 8);
  std::memcpy(out + 8, h.linkBytes, 3);
  out[11] = h.source;
  out[12] = h.destination;
  out[13] = h.commandSet;
  out[14] = uint8_t(h.commandId);
  out[15] = uint8_t(h.commandId >> 8);
}

// Reads a header from its 16 wire bytes.
inline OrviProtoHeader decodeOrviHeader(const uint8_t in[16]) {
  OrviProtoHeader h;
  std::memset(&h, 0, sizeof(h));
  h.magic = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
  h.packetType = in[4];
  h.linkByte = in[5];
  h.sequence = uint16_t(in[6] | in[7] << 8);
  std::memcpy(h.linkBytes, in + 8, 3);
  h.source = in[11];
  h.destination = in[12];
  h.commandSet = in[13];
  h.commandId = uint16_t(in[14] | in[15] << 8);
  return h;
}
