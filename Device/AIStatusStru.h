#pragma once
// The hub's status block: 86 bytes, packed, little-endian. It is the payload of the status
// push (set 3, id 0x6A) and follows the result byte of the status fetch reply, so its layout
// is a wire format. Read and write it only under the hub's blockMutex (AIStatus::getBlock,
// AIStatus::updateBlock).

#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct AIStatusStru {
  uint8_t trksvc = 1;         // 0: service switch
  uint8_t reserved1 = 0;      // 1: reserved
  uint8_t trackingOff = 0;    // 2: 1 = target tracking switched off ("tracking" is its inverse)
  uint8_t capture = 0;        // 3
  uint8_t capsf = 0;          // 4
  uint8_t capsa = 0;          // 5
  uint8_t reserved6 = 0;      // 6: always 0
  uint8_t handpose = 1;       // 7: hand-pose control
  uint8_t reserved8 = 0;      // 8: always 0
  uint8_t speedMode = 5;      // 9: tracking speed mode
  float xoffset = 0.0f;       // 10-13: horizontal framing offset
  float yoffset = 0.0f;       // 14-17: vertical framing offset
  uint8_t ready = 0;          // 18
  uint8_t clipSec = 2;        // 19: constant
  uint8_t clipMaxNo = 1;      // 20: constant
  uint8_t defaultView = 0;    // 21: constant
  uint8_t autoZoom = 0;       // 22: automatic zoom
  uint8_t targetType = 0;     // 23: constant
  uint8_t reserved24 = 20;    // 24: constant
  uint8_t reserved25 = 0;     // 25: constant
  uint8_t pan = 1;            // 26: pan axis enabled
  uint8_t pitch = 1;          // 27: pitch axis enabled
  uint8_t car = 0;            // 28: constant; selects the gimbal mode
  uint8_t reserved29 = 0;     // 29: constant
  uint8_t hp_ts = 1;          // 30: hand-pose switch "ts"
  uint8_t hp_zoom = 1;        // 31: hand-pose zoom
  uint8_t ctrl_mode = 0;      // 32: control mode 0..2
  float hp_zratio = 2.0f;     // 33-36: hand-pose zoom ratio
  uint8_t reserved37[49] = {};  // 37-85: always 0
};
#pragma pack(pop)

static_assert(sizeof(AIStatusStru) == 86, "AIStatusStru must be 86 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the status block is copied as little-endian bytes");

constexpr uint32_t kAIStatusSize = 86;

// The block's wire bytes, and a block from them.
inline void statusToBytes(const AIStatusStru& block, uint8_t out[kAIStatusSize]) {
  std::memcpy(out, &block, kAIStatusSize);
}
inline AIStatusStru statusFromBytes(const uint8_t in[kAIStatusSize]) {
  AIStatusStru block;
  std::memcpy(&block, in, kAIStatusSize);
  return block;
}
