#pragma once
// Handler centre of the device link: one handler per (command set, command id). Packets
// for this device are handed to the registered handler on the link's handler threads; a
// handler that throws is logged and the thread goes on.
//
// Lanes: each bus connection dispatches on a lane of its own (newLane()). A lane's packets
// are handled one at a time, in the order they were dispatched; different lanes run at once,
// and the threads take the lanes with work in turn, one packet each, so a lane with a long
// backlog does not delay the others. A handler therefore holds its connection's later
// packets for as long as it runs: a long wait belongs on the work pool, and a handler never
// waits for a packet of its own connection. dispatch() without a lane runs the handler
// beside everything else, in no order.
//
//   auto lane = HandlerCenter::Instance()->newLane("connection 7");
//   HandlerCenter::Instance()->dispatch(header, payload, lane, [] { /* handled (or dropped) */ });
//   lane->close();   // the connection has gone: one line counts the drops not logged

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Buffer.h"
#include "platform/link/OrviProtoHeader.h"

using OrviHandler = std::function<void(const OrviProtoHeader&, const std::shared_ptr<Buffer>&)>;

class HandlerPool;
class HandlerCenter;

// One connection's place on the handler threads (see above). Made by HandlerCenter::newLane.
class HandlerLane {
 public:
  explicit HandlerLane(std::string name) : _name(std::move(name)) {}
  const std::string& name() const { return _name; }
  // The connection has gone: logs how many packets without handler were dropped without a
  // line (none: nothing). Packets already dispatched are still handled.
  void close();

 private:
  friend class HandlerCenter;
  friend class HandlerPool;
  // A packet without handler: true when it is the first of its command on this lane (the one
  // that is logged). At most kMaxLoggedCommands commands are told apart; the others share one
  // line.
  bool firstDrop(uint32_t key);
  static constexpr size_t kMaxLoggedCommands = 64;

  const std::string _name;
  std::mutex _dropMtx;
  std::set<uint32_t> _dropped;  // the commands already logged
  bool _otherDropped = false;   // past kMaxLoggedCommands: one line for all
  uint64_t _unlogged = 0;       // drops after the first of their command

  // The pool's, under its mutex: packets waiting, and whether the lane is in the turn or running.
  std::deque<std::function<void()>> _tasks;
  bool _scheduled = false;
};
using HandlerLanePtr = std::shared_ptr<HandlerLane>;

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
  // A lane for one connection's packets; `name` names it in log lines.
  HandlerLanePtr newLane(const std::string& name);
  // The same on a lane: the handler runs after every packet dispatched on the lane before it.
  // A packet without handler is dropped, logged once per lane and command. `done` (may be
  // empty) runs once the handler has returned, on its thread, or at once when the packet is
  // dropped; true when the packet went to a handler.
  bool dispatch(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload, const HandlerLanePtr& lane,
                std::function<void()> done);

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
