#pragma once
// Event loops of the runtime: an EventPoller is one thread running a Boost.Asio
// io_context; EventPollerPool holds one per core (at least two) and hands them out in turn.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Something that runs tasks on its own thread(s).
class TaskExecutor {
 public:
  using Ptr = std::shared_ptr<TaskExecutor>;
  using Task = std::function<void()>;
  virtual ~TaskExecutor() = default;
  // Queues the task and returns at once. mayRunNow: when the caller is already on this
  // executor's thread, the task may run before async returns.
  virtual void async(Task task, bool mayRunNow = true) = 0;
};

class EventPoller : public TaskExecutor, public std::enable_shared_from_this<EventPoller> {
 public:
  using Ptr = std::shared_ptr<EventPoller>;

  // Starts the poller's thread, named after the poller (at most 15 characters show).
  explicit EventPoller(std::string name);
  ~EventPoller() override;

  void async(Task task, bool mayRunNow = true) override;
  bool isCurrentThread() const;
  boost::asio::io_context& context() { return _ctx; }
  const std::string& name() const { return _name; }
  // Stops the loop and joins its thread (not from the poller's own thread).
  void shutdown();
  // Lets the loop run out of work (pending operations complete or are cancelled by their
  // owners first), waiting up to `timeout`; then stops it and joins its thread.
  void finish(std::chrono::milliseconds timeout);
  // Stops the loop at once (the task under way completes, queued ones never run) and waits
  // up to `timeout` for its thread to leave the loop, then joins it. True when the thread
  // was joined; false when it is still busy, or this is the poller's own thread.
  bool stopAndJoin(std::chrono::milliseconds timeout);

 private:
  std::string _name;
  boost::asio::io_context _ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
  std::thread _thread;
  std::atomic<std::thread::id> _threadId{};
  std::mutex _endMtx;
  std::condition_variable _endCv;
  bool _ended = false;
};

class EventPollerPool {
 public:
  static EventPollerPool& Instance();
  // The pool size used when Instance() first builds the pool (0: one per core, at least 2).
  static void setPoolSize(size_t n);

  // The next poller in turn; a caller already on a poller thread gets that poller.
  EventPoller::Ptr getPoller();
  // The first poller, always the same one.
  EventPoller::Ptr getFirstPoller();
  // All pollers, in pool order.
  const std::vector<TaskExecutor::Ptr>& getExecutors() const { return _executors; }
  size_t getExecutorSize() const { return _executors.size(); }

  explicit EventPollerPool(size_t n);

 private:
  // At process exit, before the static objects of the program and its libraries are
  // destroyed: the pollers stop and their threads are joined (up to a bound), so that no
  // task or I/O completion runs against objects that exit is tearing down.
  void stopAtExit();

  std::vector<TaskExecutor::Ptr> _executors;
  int _pid = 0;  // the process that started the pollers (a forked child has no such threads)
  std::atomic<size_t> _next{0};
};
