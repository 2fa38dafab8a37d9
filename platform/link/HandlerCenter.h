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
// Device lanes (setDeviceLane): the lanes of the connections that hold the camera and the
// gimbal are served ahead of the others (a ring of their own, which every handler thread
// looks at first), and kDeviceLaneThreads threads take nothing else, so their packets never
// wait for a thread that other peers' packets hold.
//
// Replies: a reply goes back on the lane of the packet it answers (replyOrigin()). While a
// handler runs, its thread knows the packet and its lane; and a request that wants a reply is
// remembered with its lane until it is answered, so that a task answering later (the mirror
// change, the camera's factory reset) finds it: at most kMaxAwaitingReplies of them, the
// oldest forgotten first (its reply then goes to the device's holder, as a notice does).
//
// Lines: a handler's PACKET_LOG lines (platform/log/PacketLog.h) are bounded per command: the
// lines of at most 10 packets of one set and id a second are written.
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
#include "platform/log/LogRate.h"

using OrviHandler = std::function<void(const OrviProtoHeader&, const std::shared_ptr<Buffer>&)>;

class HandlerPool;
class HandlerCenter;

// One connection's place on the handler threads (see above). Made by HandlerCenter::newLane.
class HandlerLane : public std::enable_shared_from_this<HandlerLane> {
 public:
  // bindsReplies: replies to its packets go back on its connection (a bus connection's lane).
  explicit HandlerLane(std::string name, bool bindsReplies = false)
      : _name(std::move(name)), _bindsReplies(bindsReplies) {}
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
  const bool _bindsReplies;
  std::mutex _dropMtx;
  std::set<uint32_t> _dropped;  // the commands already logged
  bool _otherDropped = false;   // past kMaxLoggedCommands: one line for all
  uint64_t _unlogged = 0;       // drops after the first of their command

  // The pool's, under its mutex: packets waiting, whether the lane is in a ring or running,
  // whether it is running, and whether it is a device lane.
  std::deque<std::function<void()>> _tasks;
  bool _scheduled = false;
  bool _running = false;
  bool _device = false;
};
using HandlerLanePtr = std::shared_ptr<HandlerLane>;

// Threads kept for the device lanes: one each for the camera's and the gimbal's connection.
constexpr size_t kDeviceLaneThreads = 2;
// Requests left to be answered later that are remembered with their lane (see above).
constexpr size_t kMaxAwaitingReplies = 1024;

class HandlerCenter {
 public:
  static HandlerCenter* Instance();

  // Where a reply goes (see above): `bound` with the lane of the packet it answers (which may
  // have gone since: the reply is then dropped), or not bound (sent to whoever holds the
  // destination device).
  struct ReplyOrigin {
    bool bound = false;
    std::weak_ptr<HandlerLane> lane;
  };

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
  // A lane for one connection's packets; `name` names it in log lines. Replies to its
  // packets go back on it (see above).
  HandlerLanePtr newLane(const std::string& name);
  // Makes the lane a device lane (served ahead, on threads kept for it) or a plain one again.
  // A packet already waiting moves with it; one running finishes where it is.
  void setDeviceLane(const HandlerLanePtr& lane, bool on);
  // The lane that `reply` (a response the service sends) answers, as said above: the packet
  // handled on this thread when the reply matches it (the request's source, set, id and
  // sequence), else a remembered request that it matches (forgotten once answered).
  ReplyOrigin replyOrigin(const OrviProtoHeader& reply);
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
  // The bounds of the lines packets cause here (a kind per command, and packets without
  // handler); the bus's acceptor logs a run's count once it has ended.
  const std::shared_ptr<LogRateGroup>& logRates() const { return _lines; }

  // Handler threads that take any lane (tests: to hold them all); kDeviceLaneThreads more
  // take only device lanes.
  size_t threadCount() const;

  HandlerCenter();
  ~HandlerCenter();

 private:
  struct Entry {
    OrviHandler handler;
    bool inlineCall = false;
  };
  static uint32_t key(int set, int id) { return (uint32_t(set & 0xff) << 16) | uint32_t(id & 0xffff); }
  void invoke(const Entry& e, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload,
              const HandlerLanePtr& lane, std::chrono::steady_clock::time_point arrived);
  // Remembers a request that wants a reply with its lane; its serial.
  uint64_t awaitReply(const OrviProtoHeader& request, const HandlerLanePtr& lane);

  mutable std::mutex _mtx;
  std::unordered_map<uint32_t, std::shared_ptr<Entry>> _handlers;
  std::unique_ptr<HandlerPool> _pool;
  std::atomic<bool> _logLatency{false};
  // Handlers' lines, one kind per set and id, and the lines of packets without handler.
  std::shared_ptr<LogRateGroup> _lines = std::make_shared<LogRateGroup>("device bus: ");
  std::shared_ptr<LogRate> _noHandlerLines;
  std::shared_ptr<LogRate> _uncountedLines;  // a closing lane's count of packets without handler
  friend class HandlerLane;

  // Requests that want a reply, in the order they came: a ring of kMaxAwaitingReplies slots,
  // the oldest written over first; a slot is cleared once its request is answered. Kept
  // without allocation: a reply from its handler clears its own slot, and only a reply sent
  // from elsewhere (a task) looks through them.
  struct Awaiting {
    uint64_t key = 0;     // requester's device, set, id and sequence
    uint64_t serial = 0;  // 0: free
    std::weak_ptr<HandlerLane> lane;
  };
  std::mutex _awaitMtx;
  std::vector<Awaiting> _awaiting = std::vector<Awaiting>(kMaxAwaitingReplies);
  uint64_t _awaitSerial = 0;
};
