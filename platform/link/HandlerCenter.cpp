// The handler centre, its lanes and the handler threads that run them: see HandlerCenter.h.
#include "platform/link/HandlerCenter.h"

#include <algorithm>

#include <glog/logging.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/link/LinkNames.h"
#include "platform/runtime/ThreadPtr.h"

// The handler threads: a fixed set that takes the lanes with work in turn (a ring of lanes),
// one packet of a lane at a time.
class HandlerPool {
 public:
  explicit HandlerPool(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      _threads.emplace_back([this, i] { run(i); });
    }
  }
  ~HandlerPool() {
    {
      std::lock_guard<std::mutex> lk(_mtx);
      _stop = true;
    }
    _cv.notify_all();
    for (auto& t : _threads) t.join();
  }
  // The task runs after the lane's earlier ones have returned.
  void post(const HandlerLanePtr& lane, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lk(_mtx);
      lane->_tasks.push_back(std::move(task));
      if (lane->_scheduled) return;  // in the ring, or running: it comes round again
      lane->_scheduled = true;
      _ring.push_back(lane);
    }
    _cv.notify_one();
  }
  void drain() {
    std::unique_lock<std::mutex> lk(_mtx);
    _idle.wait(lk, [&] { return _ring.empty() && _busy == 0; });
  }

 private:
  void run(size_t i) {
    setThreadName("link handler " + std::to_string(i));
    std::unique_lock<std::mutex> lk(_mtx);
    for (;;) {
      _cv.wait(lk, [&] { return _stop || !_ring.empty(); });
      if (_ring.empty()) return;  // stopping
      HandlerLanePtr lane = std::move(_ring.front());
      _ring.pop_front();
      auto task = std::move(lane->_tasks.front());
      lane->_tasks.pop_front();
      ++_busy;
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
      --_busy;
      // Its next packet waits behind the lanes already in the ring.
      if (!lane->_tasks.empty()) {
        _ring.push_back(std::move(lane));
        _cv.notify_one();
      } else {
        lane->_scheduled = false;
      }
      if (_ring.empty() && _busy == 0) _idle.notify_all();
    }
  }

  std::mutex _mtx;
  std::condition_variable _cv;
  std::condition_variable _idle;
  std::deque<HandlerLanePtr> _ring;  // lanes with a packet waiting and none running
  size_t _busy = 0;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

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
  if (unlogged)
    LOG(WARNING) << _name << ": " << unlogged << " more packets without handler were dropped without a line";
}

HandlerCenter* HandlerCenter::Instance() {
  // Never destroyed: handlers may still be queued when the process ends.
  static HandlerCenter* center = new HandlerCenter();
  return center;
}

HandlerCenter::HandlerCenter() {
  size_t n = std::thread::hardware_concurrency();
  if (n < 4) n = 4;
  _pool.reset(new HandlerPool(n));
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
                           std::chrono::steady_clock::time_point arrived) {
  const auto start = std::chrono::steady_clock::now();
  try {
    e.handler(header, payload);
  } catch (const std::exception& ex) {
    LOG(ERROR) << "handler of set " << int(header.commandSet) << " id " << getHexType(header.commandId)
               << " threw: " << ex.what();
  } catch (...) {
    LOG(ERROR) << "handler of set " << int(header.commandSet) << " id " << getHexType(header.commandId)
               << " threw an unknown exception";
  }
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

HandlerLanePtr HandlerCenter::newLane(const std::string& name) { return std::make_shared<HandlerLane>(name); }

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
    if (!lane || lane->firstDrop(key(header.commandSet, header.commandId))) {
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
    invoke(*e, header, payload, arrived);
    if (done) done();
    return true;
  }
  // Without a lane the packet has a lane of its own: it runs beside everything else.
  _pool->post(lane ? lane : std::make_shared<HandlerLane>(std::string()),
              [this, e, header, payload, arrived, done = std::move(done)] {
                invoke(*e, header, payload, arrived);
                if (done) done();
              });
  return true;
}

void HandlerCenter::drain() { _pool->drain(); }
