#include "platform/runtime/EventPoller.h"

#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdlib>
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

bool EventPoller::stopAndJoin(std::chrono::milliseconds timeout) {
  _guard.reset();
  _ctx.stop();
  if (!_thread.joinable() || isCurrentThread()) return false;
  {
    std::unique_lock<std::mutex> lk(_endMtx);
    if (!_endCv.wait_for(lk, timeout, [&] { return _ended; })) return false;
  }
  _thread.join();
  return true;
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
  // Never destroyed: pollers run until the process ends. They are stopped when exit()
  // begins: the pool is built after static initialisation, so the stop registered here runs
  // before any static object built before it is destroyed. Among those is the I/O library's
  // record of the running thread's handlers (a thread-specific key on targets without the
  // thread keyword, such as 32-bit ARM): a completion handled after its destruction reads a
  // null record and crashes.
  static EventPollerPool* pool = [] {
    size_t n = g_poolSize;
    if (n == 0) {
      n = std::thread::hardware_concurrency();
      if (n < 2) n = 2;
    }
    auto* p = new EventPollerPool(n);
    std::atexit([] { EventPollerPool::Instance().stopAtExit(); });
    return p;
  }();
  return *pool;
}

void EventPollerPool::stopAtExit() {
  // A forked child (a death test) has the pool's memory but none of its threads.
  if (::getpid() != _pid) return;
  // Every loop stops first, so none goes on feeding another while it is waited for. A
  // thread whose task is still busy after the bound is not joined; exit goes on. The bound is
  // wide: under a sanitizer on a loaded machine, a task that frees a closed connection's
  // queued megabytes was seen to take two seconds.
  for (auto& e : _executors) std::static_pointer_cast<EventPoller>(e)->context().stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000);
  for (auto& e : _executors) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::static_pointer_cast<EventPoller>(e)->stopAndJoin(std::max(left, std::chrono::milliseconds(0)));
  }
}

EventPollerPool::EventPollerPool(size_t n) : _pid(int(::getpid())) {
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
