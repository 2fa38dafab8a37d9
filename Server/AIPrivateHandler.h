#pragma once
// The private protocol's command table: command byte -> handler. A handler gets the parsed
// header and payload of a received frame and returns the complete reply frame, or null
// for no reply. Handlers run on the thread that received the frame, outside the table's lock.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Buffer.h"
#include "Server/AIPrivateProto.h"
#include "platform/runtime/EventPoller.h"

class AiPrivateHandler {
 public:
  using Handler =
      std::function<std::shared_ptr<Buffer>(AiPrivateProtoHeader const&, std::shared_ptr<Buffer> const&)>;

  // The process-wide table, created on the first call; lives until exit.
  static AiPrivateHandler* Instance();

  // A null poller is replaced by one of the runtime's pollers.
  explicit AiPrivateHandler(std::shared_ptr<EventPoller> poller);

  // Registers `cb` for `command`. False for an empty function, and for a command already
  // registered unless `overwrite` is set.
  bool setCB(int command, Handler const& cb, bool overwrite);

  // A copy of the handler for `command`; for an unknown command, one that logs
  // "CommandID = 0x.. is not found." (a line its client causes: bounded by the listener's
  // "lines of unknown commands", LogRate.h) and returns null.
  Handler get(int command);
  // Whether a handler is registered for `command`.
  bool has(int command);

  const std::shared_ptr<EventPoller>& poller() const { return _poller; }

 private:
  std::shared_ptr<EventPoller> _poller;
  std::mutex _mtx;
  std::unordered_map<int, Handler> _handlers;
};
