// Checksums, log names and the header's wire bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/link/LinkNames.h"
#include "platform/link/OrviProtoHeader.h"
#include "platform/link/Transceiver.h"

namespace {
// Nine characters with no terminating zero, so a length of 9 covers the whole array.
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
}

TEST(CrcTest, PublishedCheckValues) {
  EXPECT_EQ(getcrc8(kCheck, 9), 0xF4);      // CRC-8 (poly 0x07)
  EXPECT_EQ(getcrc16(kCheck, 9), 0x4B37);   // CRC-16/MODBUS
  // With no input the starting value comes back unchanged: 0x00 for the 8-bit sum, 0xFFFF for the
  // 16-bit one.
  EXPECT_EQ(getcrc8(kCheck, 0), 0x00);
  EXPECT_EQ(getcrc16(kCheck, 0), 0xFFFF);
}

TEST(CrcTest, TableMatchesBitwiseDefinition) {
  uint8_t data[256];
  // 37 is odd, so the 256 results differ modulo 256 and each byte value occurs once; i = 7 gives
  // 270, stored as 14.
  for (int i = 0; i < 256; ++i) data[i] = uint8_t(i * 37 + 11);
  uint8_t c8 = 0;
  uint16_t c16 = 0xFFFF;
  for (uint8_t b : data) {
    c8 ^= b;
    // The 8-bit sum shifts left and tests the top bit; the 16-bit one below shifts right and tests
    // the low bit, so its polynomial 0x8005 is written bit-reversed as 0xA001.
    for (int k = 0; k < 8; ++k) c8 = uint8_t((c8 & 0x80) ? (c8 << 1) ^ 0x07 : c8 << 1);
    c16 ^= b;
    for (int k = 0; k < 8; ++k) c16 = uint16_t((c16 & 1) ? (c16 >> 1) ^ 0xA001 : c16 >> 1);
  }
  EXPECT_EQ(getcrc8(data, sizeof(data)), c8);
  EXPECT_EQ(getcrc16(data, sizeof(data)), c16);
}

TEST(LinkNamesTest, NamesForLogLines) {
  EXPECT_EQ(getPacketType(0x12), "REQUEST_NEED_REPLY");
  EXPECT_EQ(getPacketType(0x10), "REQUEST_NO_REPLY");
  EXPECT_EQ(getPacketType(0x13), "RESPONSE");
  EXPECT_EQ(getPacketType(0x55), "UNKNOWN(0x55)");
  EXPECT_EQ(getDeviceName(2), "GIMBAL");
  EXPECT_EQ(getDeviceName(5), "APP");
  EXPECT_EQ(getDeviceName(42), "DEVICE_42");
  EXPECT_EQ(getCmdSetName(7), "CMDSET_CAR");
  EXPECT_EQ(getCmdSetName(9), "CMDSET_9");
  // Hex is padded to two digits but never cut: 0x1e0 keeps all three.
  EXPECT_EQ(getHexType(5), "0x05");
  EXPECT_EQ(getHexType(0x1e0), "0x1e0");
}

TEST(LinkNamesTest, PrintBuffer) {
  auto buf = std::make_shared<BufferRaw>();
  buf->setCapacity(3);
  // The explicit length matters: a string copy would stop at the 0x00 after 0xAA.
  std::memcpy(buf->data(), "\xAA\x00\x0C", 3);
  buf->setSize(3);
  EXPECT_EQ(printBuffer(buf), "AA 00 0C");
  EXPECT_EQ(printBuffer(std::shared_ptr<Buffer>()), "");
}

TEST(OrviHeaderTest, WireBytesRoundTrip) {
  OrviProtoHeader h;
  // Fields not set below must be zero, since the comparisons cover all 16 bytes.
  std::memset(&h, 0, sizeof(h));
  h.magic = kOrviMagic;
  h.packetType = 0x12;
  h.linkByte = 0x7E;
  h.sequence = 0x0102;
  h.linkBytes[0] = 9;
  h.source = 3;
  h.destination = 2;
  h.commandSet = 2;
  h.commandId = 0x01E0;
  uint8_t wire[16];
  encodeOrviHeader(h, wire);
  // Two-byte fields go low byte first: sequence 0x0102 becomes 02 01, commandId 0x01E0 becomes E0
  // 01.
  const uint8_t expect[16] = {0xAA, 0x00, 0x0C, 0x00, 0x12, 0x7E, 0x02, 0x01, 9, 0, 0, 3, 2, 2, 0xE0, 0x01};
  EXPECT_EQ(0, std::memcmp(wire, expect, 16));
  OrviProtoHeader back = decodeOrviHeader(wire);
  EXPECT_EQ(0, std::memcmp(&back, &h, 16));
  // The packed struct's memory is the wire form on this little-endian target.
  EXPECT_EQ(0, std::memcmp(&h, expect, 16));
}
