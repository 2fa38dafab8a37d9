#pragma once
// Catches, while it lives, every packet the link would send, in place of putting it on the bus.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Buffer.h"
#include "platform/link/Transceiver.h"

namespace trktest {

struct Sent {
  OrviProtoHeader header;
  std::vector<uint8_t> payload;
  bool hasPayload;
};

// The captured packets live as long as the hook, which a sending thread may still hold.
class SendCapture {
 public:
  SendCapture() : _state(std::make_shared<State>()) {
    std::shared_ptr<State> state = _state;
    Transceiver::Instance()->setSendHook([state](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
      Sent s{h, {}, p != nullptr};
      if (p) s.payload.assign(p->data(), p->data() + p->size());
      std::lock_guard<std::mutex> lk(state->mtx);
      state->sent.push_back(std::move(s));
    });
  }
  ~SendCapture() { Transceiver::Instance()->setSendHook(nullptr); }
  SendCapture(const SendCapture&) = delete;
  SendCapture& operator=(const SendCapture&) = delete;

  // What was sent since the last take, which it clears.
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lk(_state->mtx);
    std::vector<Sent> out;
    out.swap(_state->sent);
    return out;
  }
  // What was sent since the last take, kept.
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lk(_state->mtx);
    return _state->sent;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lk(_state->mtx);
    return _state->sent.size();
  }

 private:
  struct State {
    std::mutex mtx;
    std::vector<Sent> sent;
  };
  std::shared_ptr<State> _state;
};

}  // namespace trktest
