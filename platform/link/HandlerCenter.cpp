#include "platform/link/HandlerCenter.h"

#include <algorithm>

#include <glog/logging.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/link/LinkNames.h"
#include "platform/runtime/ThreadPtr.h"

// The handler threads: a fixed set fed from one queue.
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
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lk(_mtx);
      _tasks.push_back(std::move(task));
    }
    _cv.notify_one();
  }
  void drain() {
    std::unique_lock<std::mutex> lk(_mtx);
    _idle.wait(lk, [&] { return _tasks.empty() && _busy == 0; });
  }

 private:
  void run(size_t i) {
    setThreadName("link handler " + std::to_string(i));
    std::unique_lock<std::mutex> lk(_mtx);
    for (;;) {
      _cv.wait(lk, [&] { return _stop || !_tasks.empty(); });
      if (_tasks.empty()) return;  // stopping
      auto task = std::move(_tasks.front());
      _tasks.pop_front();
      ++_busy;
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
      --_busy;
      if (_tasks.empty() && _busy == 0) _idle.notify_all();
    }
  }

  std::mutex _mtx;
  std::condition_variable _cv;
  std::condition_variable _idle;
  std::deque<std::function<void()>> _tasks;
  size_t _busy = 0;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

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
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    auto it = _handlers.find(key(header.commandSet, header.commandId));
    if (it != _handlers.end()) e = it->second;
  }
  if (!e || !e->handler) {
    LOG(WARNING) << "no handler for set " << int(header.commandSet) << " id " << getHexType(header.commandId)
                 << ", packet dropped: " << getDeviceName(header.source) << " -> "
                 << getDeviceName(header.destination) << ", " << getPacketType(header.packetType);
    return;
  }
  const auto arrived = std::chrono::steady_clock::now();
  if (e->inlineCall) {
    invoke(*e, header, payload, arrived);
    return;
  }
  _pool->post([this, e, header, payload, arrived] { invoke(*e, header, payload, arrived); });
}

void HandlerCenter::drain() { _pool->drain(); }
