/*
 * Keeps the command handlers in a map behind one mutex. Lookups return copies, so a handler runs
 * without the lock and may itself call setCB() or get() without deadlocking.
 */
#include "Server/AIPrivateHandler.h"

#include <glog/logging.h>

#include <sstream>

#include "platform/log/LogRate.h"

namespace {
std::string hex(int value) {
  std::ostringstream os;
  os << std::hex << value;
  return os.str();
}
}  // namespace

AiPrivateHandler* AiPrivateHandler::Instance() {
  static std::shared_ptr<AiPrivateHandler> instance = std::make_shared<AiPrivateHandler>(nullptr);
  return instance.get();
}

// Instance() passes null and so takes its poller from the pool.
AiPrivateHandler::AiPrivateHandler(std::shared_ptr<EventPoller> poller)
    : _poller(poller ? std::move(poller) : EventPollerPool::Instance().getPoller()) {}

bool AiPrivateHandler::setCB(int command, Handler const& cb, bool overwrite) {
  std::lock_guard<std::mutex> lock(_mtx);
  if (!cb) return false;
  auto it = _handlers.find(command);
  if (it != _handlers.end()) {
    if (!overwrite) {
      LOG(ERROR) << "This Command Handler has been created already: CommandID = 0x" << hex(command);
      return false;
    }
    // Affects later lookups only; a copy already handed out by get() keeps running the old
    // handler.
    it->second = cb;
    LOG(WARNING) << "This Command Handler has been over-written: CommandID = 0x" << hex(command);
    return true;
  }
  _handlers.emplace(command, cb);
  LOG(INFO) << "Create Private Command Handler: " << "CommandID = 0x" << hex(command);
  return true;
}

bool AiPrivateHandler::has(int command) {
  std::lock_guard<std::mutex> lock(_mtx);
  return _handlers.count(command) != 0;
}

AiPrivateHandler::Handler AiPrivateHandler::get(int command) {
  std::lock_guard<std::mutex> lock(_mtx);
  auto it = _handlers.find(command);
  if (it != _handlers.end()) return it->second;
  // The command is captured by value because this closure outlives the call. Callers can therefore
  // invoke the result of get() without testing it for empty.
  return [command](AiPrivateProtoHeader const&, std::shared_ptr<Buffer> const&) -> std::shared_ptr<Buffer> {
    LOG_PEER_CAUSED("lines of unknown commands", ERROR) << "CommandID = 0x" << hex(command) << " is not found.";
    return nullptr;
  };
}
