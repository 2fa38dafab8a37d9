/*
 * Turns packet fields and raw bytes of the device link into text for log lines, and computes
 * checksums from 256-entry tables built on first use. Apart from those constant tables no state is
 * kept, so threads may call in at the same time. Codes without a name keep their number in the
 * text.
 */
#include "platform/link/LinkNames.h"

#include <array>
#include <cstdio>

#include "platform/link/Transceiver.h"

std::string getPacketType(int type) {
  switch (type) {
    case 0x10: return "REQUEST_NO_REPLY";
    case 0x12: return "REQUEST_NEED_REPLY";
    case 0x11:
    case 0x13: return "RESPONSE";
    case kBusDeclareType: return "DECLARE";
    default: return "UNKNOWN(" + getHexType(type) + ")";
  }
}

std::string getDeviceName(int device) {
  switch (device) {
    case 1: return "CAMERA";
    case 2: return "GIMBAL";
    case 3: return "AI";
    case 4: return "CAR";
    case 5: return "APP";
    default: return "DEVICE_" + std::to_string(device);
  }
}

std::string getCmdSetName(int set) {
  switch (set) {
    case 1: return "CMDSET_CAMERA";
    case 2: return "CMDSET_GIMBAL";
    case 3: return "CMDSET_AI";
    case 7: return "CMDSET_CAR";
    default: return "CMDSET_" + std::to_string(set);
  }
}

std::string getHexType(int value) {
  char buf[16];
  // The cast prints a negative value as its bit pattern: -1 gives 0xffffffff, eleven bytes with
  // the terminator, which fits buf.
  std::snprintf(buf, sizeof(buf), "0x%02x", unsigned(value));
  return buf;
}

std::string printBuffer(const void* data, size_t size) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  if (!data || !size) return s;
  s.reserve(size * 3);
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (i) s += ' ';
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string printBuffer(const std::shared_ptr<Buffer>& buffer) {
  if (!buffer) return std::string();
  return printBuffer(buffer->data(), buffer->size());
}

namespace {

std::array<uint8_t, 256> makeCrc8Table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = uint8_t(i);
    // The top bit is tested before the shift drops it: entry 1 reaches 0x80 after seven shifts and
    // the eighth yields 0x07.
    for (int b = 0; b < 8; ++b) c = uint8_t((c & 0x80) ? (c << 1) ^ 0x07 : (c << 1));
    t[i] = c;
  }
  return t;
}

std::array<uint16_t, 256> makeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i);
    // Bits leave at the low end here, so the polynomial is bit-reversed: 0x8005 becomes 0xA001.
    for (int b = 0; b < 8; ++b) c = uint16_t((c & 1) ? (c >> 1) ^ 0xA001 : (c >> 1));
    t[i] = c;
  }
  return t;
}

}  // namespace

uint8_t getcrc8(const uint8_t* data, size_t size) {
  static const std::array<uint8_t, 256> table = makeCrc8Table();
  uint8_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = table[crc ^ data[i]];
  return crc;
}

uint16_t getcrc16(const uint8_t* data, size_t size) {
  static const std::array<uint16_t, 256> table = makeCrc16Table();
  uint16_t crc = 0xFFFF;
  // The low byte picks the entry while the high byte moves down; for size 0 the result stays
  // 0xFFFF and data is not read.
  for (size_t i = 0; i < size; ++i) crc = uint16_t((crc >> 8) ^ table[(crc ^ data[i]) & 0xff]);
  return crc;
}
