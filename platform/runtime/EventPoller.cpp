#include "platform/runtime/EventPoller.h"

#include <glog/logging.h>

#include <boost/asio/post.hpp>
#include <mutex>

#include "platform/runtime/ThreadPtr.h"

EventPoller::EventPoller(std::string name) : _name(std::move(name)), _guard(boost::asio::make_work_guard(_ctx)) {
  _thread = std::thread([this] {
    setThreadName(_name);
    _threadId.store(std::this_thread::get_id());
    for (;;) {
      try {
        _ctx.run();
        break;
      } catch (const std::exception& e) {
        LOG(ERROR) << "poller " << _name << ": task threw: " << e.what();
      } catch (...) {
        LOG(ERROR) << "poller " << _name << ": task threw";
      }
    }
    std::lock_guard<std::mutex> lk(_endMtx);
    _ended = true;
    _endCv.notify_all();
  });
}

EventPoller::~EventPoller() { shutdown(); }

void EventPoller::shutdown() {
  _guard.reset();
  _ctx.stop();
  if (_thread.joinable()) {
    if (_thread.get_id() == std::this_thread::get_id()) {
      _thread.detach();
    } else {
      _thread.join();
    }
  }
}

void EventPoller::finish(std::chrono::milliseconds timeout) {
  _guard.reset();
  if (!isCurrentThread()) {
    std::unique_lock<std::mutex> lk(_endMtx);
    _endCv.wait_for(lk, timeout, [&] { return _ended; });
  }
  shutdown();
}

bool EventPoller::isCurrentThread() const { return _threadId.load() == std::this_thread::get_id(); }

void EventPoller::async(Task task, bool mayRunNow) {
  if (!task) return;
  if (mayRunNow && isCurrentThread()) {
    task();
    return;
  }
  boost::asio::post(_ctx, std::move(task));
}

namespace {
size_t g_poolSize = 0;
}

void EventPollerPool::setPoolSize(size_t n) { g_poolSize = n; }

EventPollerPool& EventPollerPool::Instance() {
  // Never destroyed: pollers keep running until the process ends.
  static EventPollerPool* pool = [] {
    size_t n = g_poolSize;
    if (n == 0) {
      n = std::thread::hardware_concurrency();
      if (n < 2) n = 2;
    }
    return new EventPollerPool(n);
  }();
  return *pool;
}

EventPollerPool::EventPollerPool(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    _executors.push_back(std::make_shared<EventPoller>("event poller " + std::to_string(i)));
  }
}

EventPoller::Ptr EventPollerPool::getPoller() {
  for (auto& e : _executors) {
    auto p = std::static_pointer_cast<EventPoller>(e);
    if (p->isCurrentThread()) return p;
  }
  size_t i = _next.fetch_add(1) % _executors.size();
  return std::static_pointer_cast<EventPoller>(_executors[i]);
}

EventPoller::Ptr EventPollerPool::getFirstPoller() { return std::static_pointer_cast<EventPoller>(_executors[0]); }
