// The handler centre, its lanes and the handler threads that run them: see HandlerCenter.h.
#include "platform/link/HandlerCenter.h"

#include <algorithm>

#include <glog/logging.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/link/LinkNames.h"
#include "platform/log/PacketLog.h"
#include "platform/runtime/ThreadPtr.h"

// The handler threads: a fixed set that takes the lanes with work in turn (a ring of lanes),
// one packet of a lane at a time, the device lanes (a ring of their own) first; and
// kDeviceLaneThreads threads that take only device lanes.
class HandlerPool {
 public:
  HandlerPool(size_t general, size_t device) : _general(general) {
    for (size_t i = 0; i < general; ++i) _threads.emplace_back([this, i] { run(i, false); });
    for (size_t i = 0; i < device; ++i) _threads.emplace_back([this, i] { run(i, true); });
  }
  ~HandlerPool() {
    {
      std::lock_guard<std::mutex> lk(_mtx);
      _stop = true;
    }
    _cv.notify_all();
    _deviceCv.notify_all();
    for (auto& t : _threads) t.join();
  }
  size_t generalThreads() const { return _general; }
  // The task runs after the lane's earlier ones have returned.
  void post(const HandlerLanePtr& lane, std::function<void()> task) {
    std::condition_variable* wake;
    {
      std::lock_guard<std::mutex> lk(_mtx);
      lane->_tasks.push_back(std::move(task));
      if (lane->_scheduled) return;  // in a ring, or running: it comes round again
      lane->_scheduled = true;
      wake = push(lane);
    }
    wake->notify_one();  // after the unlock: the thread woken does not wait for the mutex
  }
  void setDevice(const HandlerLanePtr& lane, bool on) {
    std::lock_guard<std::mutex> lk(_mtx);
    if (lane->_device == on) return;
    lane->_device = on;
    if (!lane->_scheduled || lane->_running) return;  // it takes its ring when it next waits
    auto& from = on ? _ring : _deviceRing;
    auto it = std::find(from.begin(), from.end(), lane);
    if (it == from.end()) return;
    from.erase(it);
    enqueue(lane);
  }
  void drain() {
    std::unique_lock<std::mutex> lk(_mtx);
    _idle.wait(lk, [&] { return _ring.empty() && _deviceRing.empty() && _busy == 0; });
  }

 private:
  // Under _mtx: the lane waits in its ring; the threads that may take it wait on the result.
  std::condition_variable* push(HandlerLanePtr lane) {
    if (lane->_device) {
      _deviceRing.push_back(std::move(lane));
      return _idleDevice > 0 ? &_deviceCv : &_cv;
    }
    _ring.push_back(std::move(lane));
    return &_cv;
  }
  // Under _mtx: the same, and one of those threads is woken.
  void enqueue(HandlerLanePtr lane) { push(std::move(lane))->notify_one(); }

  void run(size_t i, bool deviceOnly) {
    setThreadName((deviceOnly ? "link device " : "link handler ") + std::to_string(i));
    std::unique_lock<std::mutex> lk(_mtx);
    for (;;) {
      auto ready = [&] { return _stop || !_deviceRing.empty() || (!deviceOnly && !_ring.empty()); };
      if (deviceOnly) {
        ++_idleDevice;
        _deviceCv.wait(lk, ready);
        --_idleDevice;
      } else {
        _cv.wait(lk, ready);
      }
      auto& ring = !_deviceRing.empty() ? _deviceRing : _ring;
      if (ring.empty() || (deviceOnly && &ring != &_deviceRing)) return;  // stopping
      HandlerLanePtr lane = std::move(ring.front());
      ring.pop_front();
      auto task = std::move(lane->_tasks.front());
      lane->_tasks.pop_front();
      lane->_running = true;
      ++_busy;
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
      --_busy;
      lane->_running = false;
      // Its next packet waits behind the lanes already in its ring.
      if (!lane->_tasks.empty())
        enqueue(std::move(lane));
      else
        lane->_scheduled = false;
      if (_ring.empty() && _deviceRing.empty() && _busy == 0) _idle.notify_all();
    }
  }

  const size_t _general;
  std::mutex _mtx;
  std::condition_variable _cv;        // the general threads
  std::condition_variable _deviceCv;  // the threads kept for device lanes
  std::condition_variable _idle;
  std::deque<HandlerLanePtr> _ring;        // lanes with a packet waiting and none running
  std::deque<HandlerLanePtr> _deviceRing;  // the same, device lanes
  size_t _busy = 0;
  size_t _idleDevice = 0;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

namespace {

// The packet whose handler runs on this thread, and its entry among the requests awaiting a
// reply (0: none).
struct Handling {
  const OrviProtoHeader* header;
  HandlerLane* lane;
  uint64_t awaiting;
};
thread_local Handling* t_handling = nullptr;

// Requests and replies are matched by the requester's device, set, id and sequence.
uint64_t replyKey(uint8_t requester, uint8_t set, uint16_t id, uint16_t sequence) {
  return (uint64_t(requester) << 40) | (uint64_t(set) << 32) | (uint64_t(id) << 16) | sequence;
}

bool answers(const OrviProtoHeader& reply, const OrviProtoHeader& request) {
  return reply.destination == request.source && reply.source == request.destination &&
         reply.commandSet == request.commandSet && reply.commandId == request.commandId &&
         reply.sequence == request.sequence;
}

std::string packetKindName(uint32_t key) {
  return "the lines of packets of set " + std::to_string(key >> 16) + " id " + getHexType(int(key & 0xffff));
}

}  // namespace

bool HandlerLane::firstDrop(uint32_t key) {
  std::lock_guard<std::mutex> lk(_dropMtx);
  if (_dropped.count(key)) {
    ++_unlogged;
    return false;
  }
  if (_dropped.size() >= kMaxLoggedCommands) {
    if (_otherDropped) {
      ++_unlogged;
      return false;
    }
    _otherDropped = true;
    return true;
  }
  _dropped.insert(key);
  return true;
}

void HandlerLane::close() {
  uint64_t unlogged;
  {
    std::lock_guard<std::mutex> lk(_dropMtx);
    unlogged = _unlogged;
    _unlogged = 0;
  }
  if (unlogged && logAllowed(HandlerCenter::Instance()->_uncountedLines))
    LOG(WARNING) << _name << ": " << unlogged << " more packets without handler were dropped without a line";
}

HandlerCenter* HandlerCenter::Instance() {
  // Never destroyed: handlers may still be queued when the process ends.
  static HandlerCenter* center = new HandlerCenter();
  return center;
}

HandlerCenter::HandlerCenter()
    : _noHandlerLines(_lines->get("\"no handler\" lines")),
      _uncountedLines(_lines->get("\"more packets without handler\" lines")) {
  size_t n = std::thread::hardware_concurrency();
  if (n < 4) n = 4;
  _pool.reset(new HandlerPool(n, kDeviceLaneThreads));
}

HandlerCenter::~HandlerCenter() = default;

void HandlerCenter::setCB(int set, int id, OrviHandler handler, bool inlineCall) {
  auto e = std::make_shared<Entry>();
  e->handler = std::move(handler);
  e->inlineCall = inlineCall;
  std::lock_guard<std::mutex> lk(_mtx);
  _handlers[key(set, id)] = std::move(e);
}

void HandlerCenter::removeCB(int set, int id) {
  std::lock_guard<std::mutex> lk(_mtx);
  _handlers.erase(key(set, id));
}

bool HandlerCenter::hasCB(int set, int id) const {
  std::lock_guard<std::mutex> lk(_mtx);
  return _handlers.count(key(set, id)) != 0;
}

std::vector<std::pair<int, int>> HandlerCenter::keys() const {
  std::vector<std::pair<int, int>> out;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    out.reserve(_handlers.size());
    for (const auto& h : _handlers) out.emplace_back(int(h.first >> 16), int(h.first & 0xffff));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void HandlerCenter::invoke(const Entry& e, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload,
                           const HandlerLanePtr& lane, std::chrono::steady_clock::time_point arrived) {
  const auto start = std::chrono::steady_clock::now();
  {
    // A request that wants a reply is remembered with its lane before its handler runs: a
    // task the handler starts may answer before the handler has returned.
    uint64_t awaiting = 0;
    if (lane && lane->_bindsReplies && (header.packetType & 3) == 2) awaiting = awaitReply(header, lane);
    Handling handling{&header, lane.get(), awaiting};
    Handling* const outer = t_handling;
    t_handling = &handling;
    PacketLogScope lines(_lines.get(), key(header.commandSet, header.commandId), &packetKindName);
    try {
      e.handler(header, payload);
    } catch (const std::exception& ex) {
      PACKET_LOG(ERROR) << "handler of set " << int(header.commandSet) << " id " << getHexType(header.commandId)
                        << " threw: " << ex.what();
    } catch (...) {
      PACKET_LOG(ERROR) << "handler of set " << int(header.commandSet) << " id " << getHexType(header.commandId)
                        << " threw an unknown exception";
    }
    t_handling = outer;
  }
  // An option for measurements (LogOptions/showCommLatency): every call, not under the bound.
  if (_logLatency) {
    using ms = std::chrono::duration<double, std::milli>;
    LOG(INFO) << "handler of set " << int(header.commandSet) << " id " << getHexType(header.commandId)
              << ": queued " << ms(start - arrived).count() << " ms, ran "
              << ms(std::chrono::steady_clock::now() - start).count() << " ms";
  }
}

void HandlerCenter::dispatch(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload) {
  dispatch(header, payload, nullptr, nullptr);
}

HandlerLanePtr HandlerCenter::newLane(const std::string& name) { return std::make_shared<HandlerLane>(name, true); }

void HandlerCenter::setDeviceLane(const HandlerLanePtr& lane, bool on) { _pool->setDevice(lane, on); }

size_t HandlerCenter::threadCount() const { return _pool->generalThreads(); }

uint64_t HandlerCenter::awaitReply(const OrviProtoHeader& request, const HandlerLanePtr& lane) {
  const uint64_t k = replyKey(request.source, request.commandSet, request.commandId, request.sequence);
  std::lock_guard<std::mutex> lk(_awaitMtx);
  const uint64_t serial = ++_awaitSerial;
  Awaiting& slot = _awaiting[serial % kMaxAwaitingReplies];
  slot.key = k;
  slot.serial = serial;
  slot.lane = lane;
  return serial;
}

HandlerCenter::ReplyOrigin HandlerCenter::replyOrigin(const OrviProtoHeader& reply) {
  ReplyOrigin origin;
  if (!(reply.packetType & 1)) return origin;
  const uint64_t k = replyKey(reply.destination, reply.commandSet, reply.commandId, reply.sequence);
  Handling* const h = t_handling;
  if (h && answers(reply, *h->header)) {
    // The packet this thread handles: its own lane, even when a later holder of the device
    // sent a request of the same key meanwhile.
    if (h->lane && h->lane->_bindsReplies) {
      origin.bound = true;
      origin.lane = h->lane->weak_from_this();
    }
    if (h->awaiting) {
      std::lock_guard<std::mutex> lk(_awaitMtx);
      Awaiting& slot = _awaiting[h->awaiting % kMaxAwaitingReplies];
      if (slot.serial == h->awaiting) {
        slot.serial = 0;
        slot.lane.reset();
      }
      h->awaiting = 0;
    }
    return origin;
  }
  // From elsewhere: the latest request of that key still waiting.
  std::lock_guard<std::mutex> lk(_awaitMtx);
  Awaiting* found = nullptr;
  for (Awaiting& slot : _awaiting)
    if (slot.serial != 0 && slot.key == k && (!found || slot.serial > found->serial)) found = &slot;
  if (!found) return origin;
  origin.bound = true;
  origin.lane = std::move(found->lane);
  found->serial = 0;
  return origin;
}

bool HandlerCenter::dispatch(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload,
                             const HandlerLanePtr& lane, std::function<void()> done) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    auto it = _handlers.find(key(header.commandSet, header.commandId));
    if (it != _handlers.end()) e = it->second;
  }
  if (!e || !e->handler) {
    // On a lane, the first of each command is logged; the rest are counted when it closes.
    if ((!lane || lane->firstDrop(key(header.commandSet, header.commandId))) && logAllowed(_noHandlerLines)) {
      LOG(WARNING) << (lane ? lane->name() + ": " : std::string()) << "no handler for set "
                   << int(header.commandSet) << " id " << getHexType(header.commandId)
                   << ", packet dropped: " << getDeviceName(header.source) << " -> "
                   << getDeviceName(header.destination) << ", " << getPacketType(header.packetType)
                   << (lane ? " (further ones of this command from it are dropped without a line)" : "");
    }
    if (done) done();
    return false;
  }
  const auto arrived = std::chrono::steady_clock::now();
  if (e->inlineCall) {
    invoke(*e, header, payload, lane, arrived);
    if (done) done();
    return true;
  }
  // Without a lane the packet has a lane of its own: it runs beside everything else.
  HandlerLanePtr own = lane ? lane : std::make_shared<HandlerLane>(std::string());
  _pool->post(own, [this, e, header, payload, arrived, raw = own.get(), done = std::move(done)] {
    invoke(*e, header, payload, raw->shared_from_this(), arrived);
    if (done) done();
  });
  return true;
}

void HandlerCenter::drain() { _pool->drain(); }
