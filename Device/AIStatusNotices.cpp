// The notices that the hub's timers send besides the status block.

#include <glog/logging.h>

#include "Device/AIJson.h"
#include "Device/AIJson.h"
#include "Device/AIStatus.h"
#include "Device/GimbalUtil.h"

// Only the low 8 bits of destination reach the packet header.
void AIStatus::pushGimbalStatus(int destination) {
  const GimbalStatus status = gimbalStatus();
  orvi::sendPacket(OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_AI, 0x2F),
                              GimbalUtil::StatusSerializeAsString(status)));
}

void AIStatus::notifyGimbalMode() {
  const uint8_t car = getBlock().car;
  // This scope releases testMutex before the packet is sent.
  bool agingTest = false;
  {
    std::lock_guard<std::recursive_mutex> lk(testMutex);
    // Uses find, not operator[], so a missing entry for test type 1 counts as not running and is
    // not inserted.
    auto it = testFlags.find(1);
    agingTest = it != testFlags.end() && it->second;
  }
  // The aging test outranks car: flag set with car 1 gives 2; flag clear gives 1 for any nonzero
  // car, else 0.
  const int mode = agingTest ? 2 : (car != 0 ? 1 : 0);
  orvi::sendPacket(GimbalUtil::getPacket4SetGimbalMode(mode));
}

void AIStatus::targetfoundnotify(int destination) {
  // No payload: the id 0x81 alone carries the message.
  orvi::sendPacket(OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_AI, 0x81), nullptr));
}

// The registered users, as the user-information record (1 + 18 bytes a target).
void AIStatus::pushUserInfo(int destination) {
  orvi::sendPacket(
      OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_AI, 0x59), getUserInfo()));
}
