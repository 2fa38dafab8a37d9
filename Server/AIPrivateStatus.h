#pragma once
// The face-feature feature of the private protocol: command 0x10 switches the push on or
// off (one switch for all clients, off at every start, not persisted), and pushFaceFeat
// sends each face feature (command 0x20, type 1) to every connected client while it is on.

#include <atomic>
#include <cstdint>
#include <memory>

#include "BlobBase.h"
#include "Buffer.h"
#include "Server/AIPrivateProto.h"

class AIPrivateStatus {
 public:
  // The process-wide object, created on the first call; creating it registers command 0x10.
  static AIPrivateStatus* Instance();

  AIPrivateStatus();

  // Sends the feature to every client while the push switch is on (no-op for a null
  // feature). Payload: the u32 model level (LE), then the elements as LE floats. Never
  // blocks: each connection queues the frame. Creates the server on first use.
  void pushFaceFeat(std::shared_ptr<BlobGeneral<float>> const& feature);

  // Command 0x10. Status byte of the reply: 0 set from the 1-byte payload, 1 no payload
  // object, 2 a payload of another size (switch unchanged). Only type 0 is answered;
  // type 2 changes nothing. A change of the switch logs "face feature push switched on" (or
  // "off") at INFO, a request that leaves it as it was nothing.
  std::shared_ptr<Buffer> onPushSwitch(AiPrivateProtoHeader const& header, std::shared_ptr<Buffer> const& payload);

  bool pushEnabled() const { return _pushOn.load(); }
  // The sequence of the last push (0 before the first).
  uint8_t lastSequence() const { return _sequence.load(); }

 private:
  std::atomic<bool> _pushOn{false};
  std::atomic<uint8_t> _sequence{0};
};
