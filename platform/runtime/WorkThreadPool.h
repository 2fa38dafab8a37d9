#pragma once
// The work pool: posted one-off tasks run once on a pool thread. The pool keeps a few
// threads and adds one whenever a task is queued while every thread is busy, so a task
// that blocks for a long time never holds up the others. Spare threads leave after a
// few idle seconds.
//
// A thread that cannot be created (the process is out of threads) is logged once per run of
// failures; the task then waits for one of the threads there are. With no thread at all the
// post throws std::system_error and the task is not taken: it is destroyed without running.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/EventPoller.h"

class WorkThreadPool {
 public:
  static WorkThreadPool& Instance();

  // An executor of the pool: async(task, true) queues the task and returns at once.
  TaskExecutor::Ptr getPoller();
  TaskExecutor::Ptr getExecutor() { return getPoller(); }
  // Queues one task.
  void post(TaskExecutor::Task task);

  // Tests: every thread creation first calls `check` (with the pool's lock held); an errno it
  // returns (0: none) is taken as that creation's failure.
  void setThreadCheckForTest(std::function<int()> check);

  // Threads alive now, and threads running a task now.
  size_t threadCount() const;
  size_t busyCount() const;

  WorkThreadPool(size_t minThreads, size_t maxThreads);
  ~WorkThreadPool();

  struct Core;

 private:
  std::shared_ptr<Core> _core;
  TaskExecutor::Ptr _executor;
};
