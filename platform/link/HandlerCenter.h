#pragma once
// Handler centre of the device link: one handler per (command set, command id). Packets
// for this device are handed to the registered handler on the link's handler threads,
// several at once; a handler that throws is logged and the thread goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Buffer.h"
#include "platform/link/OrviProtoHeader.h"

using OrviHandler = std::function<void(const OrviProtoHeader&, const std::shared_ptr<Buffer>&)>;

class HandlerPool;

class HandlerCenter {
 public:
  static HandlerCenter* Instance();

  // Registers (or replaces) the handler of (set, id). inlineCall false: the handler runs
  // on a handler thread (the usual case); true: it runs on the thread that received the
  // packet, in arrival order, and must not block.
  void setCB(int set, int id, OrviHandler handler, bool inlineCall);
  void removeCB(int set, int id);
  bool hasCB(int set, int id) const;
  // The (set, id) of every registered handler, sorted.
  std::vector<std::pair<int, int>> keys() const;

  // Hands one arrived packet to its handler; a packet without handler is logged and dropped.
  void dispatch(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);

  // Waits until every handler call queued so far has returned (tests and orderly stops).
  void drain();

  // With latency logging on, each handler call logs its queueing and running time.
  void setLogLatency(bool on) { _logLatency = on; }

  HandlerCenter();
  ~HandlerCenter();

 private:
  struct Entry {
    OrviHandler handler;
    bool inlineCall = false;
  };
  static uint32_t key(int set, int id) { return (uint32_t(set & 0xff) << 16) | uint32_t(id & 0xffff); }
  void invoke(const Entry& e, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload,
              std::chrono::steady_clock::time_point arrived);

  mutable std::mutex _mtx;
  std::unordered_map<uint32_t, std::shared_ptr<Entry>> _handlers;
  std::unique_ptr<HandlerPool> _pool;
  std::atomic<bool> _logLatency{false};
};
