#pragma once
// The work pool: posted one-off tasks run once on a pool thread. The pool keeps a few
// threads and adds one whenever a task is queued while every thread is busy, so a task
// that blocks for a long time never holds up the others. Spare threads leave after a
// few idle seconds.

#include <condition_variable>
#include <cstddef>
#include <deque>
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
