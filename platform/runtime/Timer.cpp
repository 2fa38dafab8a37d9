/*
 * Runs a callback repeatedly by re-arming one Asio timer on a poller thread. The constructor
 * queues the first arm(); each expiry enters fire(), which runs the callback, works out the next
 * deadline and arms again. The owner's thread and the poller share alive and running under mtx,
 * while the timer itself is touched on the poller alone.
 */
#include "platform/runtime/Timer.h"

#include <glog/logging.h>

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  EventPoller::Ptr poller;
  boost::asio::steady_timer timer;
  std::function<bool()> callback;
  std::chrono::nanoseconds period;
  bool fixedRate;
  std::chrono::steady_clock::time_point next;

  std::mutex mtx;
  std::condition_variable cv;
  bool alive = true;
  bool running = false;
  std::thread::id runner;

  State(EventPoller::Ptr p, std::function<bool()> cb, float seconds, bool rate)
      : poller(std::move(p)), timer(poller->context()), callback(std::move(cb)), fixedRate(rate) {
    double s = seconds > 0.f ? double(seconds) : 0.0;
    period = std::chrono::nanoseconds(int64_t(s * 1e9));
    // fire() divides by the period, so it must not be zero.
    if (period.count() < 1000000) period = std::chrono::milliseconds(1);
  }

  // Poller thread only.
  void arm() {
    timer.expires_at(next);
    // Weak, so a pending wait does not keep the state alive.
    std::weak_ptr<State> weak = shared_from_this();
    timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    {
      std::lock_guard<std::mutex> lk(mtx);
      // An expiry already queued when cancel() runs still arrives without an error.
      if (!alive) return;
      running = true;
      runner = std::this_thread::get_id();
    }
    // The callback runs unlocked because ~Timer, which it may trigger, takes mtx.
    bool again = true;
    try {
      again = callback();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Timer callback threw: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Timer callback threw an unknown exception";
    }
    {
      std::lock_guard<std::mutex> lk(mtx);
      running = false;
      cv.notify_all();
      if (!alive || !again) {
        alive = false;
        return;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (fixedRate) {
      next += period;
      if (next <= now) {
        // Behind: skip the ticks that were missed, keep the phase.
        auto behind = (now - next) / period + 1;
        next += behind * period;
      }
    } else {
      next = now + period;
    }
    arm();
  }
};

Timer::Timer(float seconds, std::function<bool()> callback, const EventPoller::Ptr& poller, bool fixedRate) {
  EventPoller::Ptr p = poller ? poller : EventPollerPool::Instance().getPoller();
  _state = std::make_shared<State>(p, std::move(callback), seconds, fixedRate);
  _state->next = std::chrono::steady_clock::now() + _state->period;
  std::shared_ptr<State> st = _state;
  p->async([st] { st->arm(); }, false);
}

Timer::~Timer() {
  std::shared_ptr<State> st = _state;
  {
    std::unique_lock<std::mutex> lk(st->mtx);
    st->alive = false;
    // On the callback's own thread this wait would never end.
    if (st->running && st->runner != std::this_thread::get_id()) {
      st->cv.wait(lk, [&] { return !st->running; });
    }
  }
  // Queued behind the constructor's arm(), so it cancels that wait too.
  st->poller->async([st] { st->timer.cancel(); }, false);
}
