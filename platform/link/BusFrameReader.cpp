/*
 * Turns a peer's bytes into frames in two alternating steps: a length word sizes the frame buffer,
 * then the filled frame is decoded and goes to the declare or packet handler. A false return
 * leaves its reason in why.
 */
#include "platform/link/BusFrameReader.h"

#include <algorithm>
#include <cstring>

#include "WireCodec.h"
#include "platform/link/LinkNames.h"
#include "platform/link/Transceiver.h"

namespace {
constexpr size_t kMaxDeclared = 32;
}  // namespace

bool BusFrameReader::consumed(std::string* why) {
  if (!_inFrame) {
    const uint32_t len = wire::Reader(_len, 4).u32();
    if (len < kOrviHeaderSize) {
      *why = "short frame of " + std::to_string(len) + " bytes";
      return false;
    }
    if (len > kBusMaxFrame) {
      *why = "frame length " + std::to_string(len) + " over " + std::to_string(kBusMaxFrame);
      return false;
    }
    // The length counts the header too; both bounds are checked before this, so a peer cannot
    // force a larger allocation.
    _frame.resize(len);
    _inFrame = true;
    return true;
  }
  _inFrame = false;
  return onFrame(why);
}

bool BusFrameReader::onFrame(std::string* why) {
  const uint8_t* data = _frame.data();
  const size_t n = _frame.size();
  const OrviProtoHeader h = decodeOrviHeader(data);
  if (h.magic != kOrviMagic) {
    *why = "wrong magic " + getHexType(int(h.magic));
    return false;
  }
  if (h.packetType == kBusDeclareType) {
    const uint8_t* devices = data + kOrviHeaderSize;
    const size_t count = n - kOrviHeaderSize;
    std::string refused;
    if (h.commandSet != 0 || h.commandId != 0) refused = "declaration with command set/id";
    else if (count == 0 || count > kMaxDeclared) refused = "declaration of " + std::to_string(count) + " devices";
    for (size_t i = 0; refused.empty() && i < count; ++i) {
      if (devices[i] == 0 || devices[i] == kOrviSelfDevice) refused = "declaration of device " + std::to_string(devices[i]);
    }
    if (!refused.empty()) {
      *why = "unknown declaration: " + refused;
      return false;
    }
    // Without a declare handler, refused stays empty and the declaration is accepted.
    if (_handlers.declare) refused = _handlers.declare(devices, count);
    if (!refused.empty()) {
      *why = refused;  // the bus says why (a device another peer holds)
      return false;
    }
    _declared = true;
    return true;
  }
  if (!_declared) {
    *why = "packet before declaration";
    return false;
  }
  if (_handlers.packet) _handlers.packet(h, data, n);
  return true;
}

bool BusFrameReader::feed(const uint8_t* data, size_t n, std::string* why) {
  while (n > 0) {
    // The step decides needed() and buffer(), so both are asked again each round: 10 bytes given
    // to a fresh reader fill the 4-byte length word, and the other 6 start the frame.
    const size_t take = std::min(n, needed() - _have);
    std::memcpy(buffer() + _have, data, take);
    _have += take;
    data += take;
    n -= take;
    if (_have < needed()) break;
    // The next step fills its buffer from the start; a count left over would shift its bytes.
    _have = 0;
    if (!consumed(why)) return false;
  }
  return true;
}
