#pragma once
// Test support for the camera client: captured log lines, captured sent packets, and
// packets handed to the handlers as if the link had received them.

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Device/OrviProto.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "tests/support/Bytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SendCapture.h"

namespace camtest {

// With TZ unset, every glibc time conversion frees and re-allocates its zone name under a lock
// that ThreadSanitizer cannot see; glog's time stamps then show as a race between any two
// threads that log. A set TZ keeps the name once.
inline const int kTzFixed = [] {
  ::setenv("TZ", "UTC", 0);
  ::tzset();
  return 0;
}();

using trktest::LogCapture;

using trktest::SendCapture;
using trktest::Sent;

inline std::vector<uint16_t> ids(const std::vector<Sent>& sent) {
  std::vector<uint16_t> out;
  for (const auto& s : sent) out.push_back(s.header.commandId);
  return out;
}

// Hands a packet to the handlers and waits until they have run.
inline void deliver(uint8_t type, uint8_t source, uint8_t set, uint16_t id, const std::vector<uint8_t>* payload,
                    uint16_t sequence = 7) {
  OrviProtoHeader h;
  std::memset(&h, 0, sizeof(h));
  h.magic = kOrviMagic;
  h.packetType = type;
  h.sequence = sequence;
  h.source = source;
  h.destination = 3;
  h.commandSet = set;
  h.commandId = id;
  std::shared_ptr<Buffer> p;
  if (payload) p = orvi::makePayload(*payload);
  Transceiver::Instance()->inject(h, p);
  HandlerCenter::Instance()->drain();
}

inline void deliver(uint8_t type, uint8_t source, uint8_t set, uint16_t id, const std::vector<uint8_t>& payload,
                    uint16_t sequence = 7) {
  deliver(type, source, set, id, &payload, sequence);
}

// A reply from the camera to one of our requests.
inline void reply(uint16_t id, const std::vector<uint8_t>& payload) { deliver(0x13, 1, 3, id, payload); }

using trktest::i32;

}  // namespace camtest
