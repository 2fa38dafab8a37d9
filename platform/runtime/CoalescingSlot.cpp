// The coalescing slot: see CoalescingSlot.h.
#include "platform/runtime/CoalescingSlot.h"

#include <glog/logging.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

struct CoalescingSlot::State : std::enable_shared_from_this<CoalescingSlot::State> {
  struct Entry {
    Task task;
    Task dropped;
  };

  State(std::string n, Poster p) : name(std::move(n)), poster(std::move(p)) {}

  const std::string name;
  const Poster poster;
  mutable std::mutex mtx;
  std::unique_ptr<Entry> waiting;
  bool active = false;   // a runner has been handed to the pool and has not ended
  bool running = false;  // a task runs now
  bool closed = false;
  uint64_t replaced = 0;
  uint64_t lost = 0;

  // Held by the one runner the pool has: when the runner goes without having run, the task
  // waiting for it goes too.
  struct Token {
    explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Token() {
      if (!ran.load()) state->runnerLost();
    }
    std::shared_ptr<State> state;
    std::atomic<bool> ran{false};
  };

  void callDropped(Entry& e) {
    if (!e.dropped) return;
    try {
      e.dropped();
    } catch (const std::exception& x) {
      LOG(ERROR) << name << ": a replaced task's callback threw: " << x.what();
    } catch (...) {
      LOG(ERROR) << name << ": a replaced task's callback threw an unknown exception";
    }
  }

  void post(Task task, Task dropped) {
    std::unique_ptr<Entry> entry(new Entry{std::move(task), std::move(dropped)});
    std::unique_ptr<Entry> replacedEntry;
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lk(mtx);
      if (!closed) {
        if (waiting) ++replaced;
        replacedEntry = std::move(waiting);
        waiting = std::move(entry);
        if (!active) active = schedule = true;
      }
    }
    entry.reset();  // posted after close(): its owner is going, let go without a word
    if (replacedEntry) {
      callDropped(*replacedEntry);
      replacedEntry.reset();
    }
    if (!schedule) return;
    auto token = std::make_shared<Token>(shared_from_this());
    Task runner = [token] {
      token->ran.store(true);
      token->state->runAll();
    };
    token.reset();  // the runner holds it alone
    try {
      poster(std::move(runner));
    } catch (const std::exception& e) {
      LOG(ERROR) << name << ": the work pool reported: " << e.what();
    } catch (...) {
      LOG(ERROR) << name << ": the work pool reported an unknown error";
    }
  }

  void runAll() {
    for (;;) {
      std::unique_ptr<Entry> next;
      bool end = false;
      {
        std::lock_guard<std::mutex> lk(mtx);
        running = false;
        next = std::move(waiting);
        if (!next || closed) {
          active = false;
          end = true;
        } else {
          running = true;
        }
      }
      if (end) return;  // a task left by close() goes without a word
      try {
        next->task();
      } catch (const std::exception& e) {
        LOG(ERROR) << name << " task threw: " << e.what();
      } catch (...) {
        LOG(ERROR) << name << " task threw an unknown exception";
      }
    }
  }

  void runnerLost() {
    std::unique_ptr<Entry> e;
    bool quiet = false;
    {
      std::lock_guard<std::mutex> lk(mtx);
      active = false;
      running = false;
      e = std::move(waiting);
      quiet = closed;
      if (e && !quiet) ++lost;
    }
    if (e && !quiet) callDropped(*e);
  }

  void close() {
    std::unique_ptr<Entry> e;
    std::lock_guard<std::mutex> lk(mtx);
    closed = true;
    e = std::move(waiting);
    // `e` goes after the lock is let go (declared before it): its captures may take locks.
  }
};

CoalescingSlot::CoalescingSlot(std::string name, Poster poster)
    : _state(std::make_shared<State>(std::move(name), std::move(poster))) {}

CoalescingSlot::~CoalescingSlot() { _state->close(); }

void CoalescingSlot::post(Task task, Task dropped) { _state->post(std::move(task), std::move(dropped)); }

void CoalescingSlot::close() { _state->close(); }

bool CoalescingSlot::newerWaiting() const {
  std::lock_guard<std::mutex> lk(_state->mtx);
  return _state->waiting != nullptr;
}

size_t CoalescingSlot::waitingCount() const { return newerWaiting() ? 1 : 0; }

bool CoalescingSlot::isRunning() const {
  std::lock_guard<std::mutex> lk(_state->mtx);
  return _state->running;
}

uint64_t CoalescingSlot::replacedCount() const {
  std::lock_guard<std::mutex> lk(_state->mtx);
  return _state->replaced;
}

uint64_t CoalescingSlot::droppedCount() const {
  std::lock_guard<std::mutex> lk(_state->mtx);
  return _state->lost;
}
