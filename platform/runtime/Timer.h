#pragma once
// A repeating timer on an event poller. The callback runs once per period for as long as
// it returns true and the owner holds the Timer; releasing the Timer stops it, also from
// inside its own callback. A callback that throws is logged and the timer goes on.
//
// fixedRate true: periods are counted from the timer's start (no drift, missed ticks are
// not made up); false: each period starts when the previous callback returned.

#include <functional>
#include <memory>

#include "platform/runtime/EventPoller.h"

class Timer {
 public:
  using Ptr = std::shared_ptr<Timer>;

  // A null poller takes one from EventPollerPool.
  Timer(float seconds, std::function<bool()> callback, const EventPoller::Ptr& poller, bool fixedRate = true);
  // Stops the timer; waits for a callback running on another thread to return.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  struct State;

 private:
  std::shared_ptr<State> _state;
};
