#pragma once
// The work pool: posted one-off tasks run once on a pool thread. The pool adds a thread
// whenever a task is queued while every thread is busy, up to a cap, so a task that blocks for
// a long time does not hold up the others while the cap is not reached; spare threads (beyond
// the few it keeps) leave after a few idle seconds.
//
// Bounds. Whatever a peer on the bus can make the service post ends up here, so the pool is
// bounded on both sides: at most `maxThreads` threads, each with a stack of kThreadStackBytes
// (not the system's default of 8 MiB: on the 32-bit board 256 default stacks took 2 GiB of
// address space), and at most `maxWaiting` tasks waiting for a thread (queued beyond those
// that `maxThreads` threads would take: at most maxThreads + maxWaiting are queued or running,
// whatever comes). A task posted while that many wait is refused: it is destroyed without
// running, after the pool's lock is let go (so its captures may take other locks), and post()
// returns false. The first refusal of a run is logged (one WARNING line), the run's count when
// the pool takes a task again (or so far, once a minute, while the run lasts); refusedCount()
// counts them all.
//
// The process's pool (Instance) keeps kMinThreads, grows to kMaxThreads and lets
// kMaxWaiting tasks wait. The service's own posters coalesce their tasks by kind before they
// reach it (CoalescingSlot: one task of a kind running, one waiting), so it never posts more
// than a handful at once; the caps are there for what no one foresaw.
//
// A thread that cannot be created (the process is out of threads) is logged once per run of
// failures; the task then waits for one of the threads there are. With no thread at all the
// post throws std::system_error and the task is not taken: it is destroyed without running.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/EventPoller.h"

class WorkThreadPool {
 public:
  // The process's pool: one thread kept, at most 8, and 64 tasks waiting. The service's
  // posters use at most six threads at once (one per task kind); 8 leave room for a burst
  // without letting a flood take the board's memory. 64 waiting tasks cost a few KiB.
  static constexpr size_t kMinThreads = 1;
  static constexpr size_t kMaxThreads = 8;
  static constexpr size_t kMaxWaiting = 64;
  // Every pool thread's stack. The deepest task (a gimbal or camera request with its log
  // line) uses a few KiB; the sanitizers' larger frames still fit with room to spare.
  static constexpr size_t kThreadStackBytes = 512 * 1024;

  static WorkThreadPool& Instance();

  // An executor of the pool: async(task, true) queues the task and returns at once (a refused
  // task is destroyed without running; the executor does not report it).
  TaskExecutor::Ptr getPoller();
  TaskExecutor::Ptr getExecutor() { return getPoller(); }
  // Queues one task: true when it was taken, false when it was refused (maxWaiting tasks
  // wait already) and destroyed.
  bool post(TaskExecutor::Task task);

  // Tests: every thread creation first calls `check` (with the pool's lock held); an errno it
  // returns (0: none) is taken as that creation's failure.
  void setThreadCheckForTest(std::function<int()> check);

  // Threads alive now, threads running a task now, tasks waiting now for a busy thread (the
  // cap reached), and tasks refused since the pool was made.
  size_t threadCount() const;
  size_t busyCount() const;
  size_t waitingCount() const;
  uint64_t refusedCount() const;

  WorkThreadPool(size_t minThreads, size_t maxThreads, size_t maxWaiting = kMaxWaiting);
  ~WorkThreadPool();

  struct Core;

 private:
  std::shared_ptr<Core> _core;
  TaskExecutor::Ptr _executor;
};
