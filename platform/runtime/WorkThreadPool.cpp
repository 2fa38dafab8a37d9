#include "platform/runtime/WorkThreadPool.h"

#include <glog/logging.h>

#include <functional>
#include <system_error>
#include <thread>

#include "platform/runtime/ThreadPtr.h"

struct WorkThreadPool::Core : std::enable_shared_from_this<WorkThreadPool::Core> {
  size_t minThreads;
  size_t maxThreads;
  mutable std::mutex mtx;
  std::condition_variable cv;
  std::deque<TaskExecutor::Task> tasks;
  size_t threads = 0;
  size_t idle = 0;
  size_t busy = 0;
  size_t serial = 0;
  bool stopping = false;
  bool spawnFailing = false;         // inside a run of failed thread creations (logged once)
  std::function<int()> threadCheck;  // tests: fails thread creations on demand
  std::condition_variable gone;

  // Called with mtx held. Counts the thread only once it exists: a failed creation throws
  // and leaves the count as it was.
  void spawn() {
    if (threadCheck) {
      if (const int err = threadCheck()) throw std::system_error(err, std::system_category(), "thread creation");
    }
    const size_t n = serial;
    std::shared_ptr<Core> self = shared_from_this();
    std::thread thread([self, n] { self->run(n); });
    ++threads;
    ++serial;
    spawnFailing = false;
    thread.detach();
  }

  void run(size_t n) {
    setThreadName("work pool " + std::to_string(n));
    std::unique_lock<std::mutex> lk(mtx);
    for (;;) {
      ++idle;
      bool timedOut = !cv.wait_for(lk, std::chrono::seconds(5), [&] { return stopping || !tasks.empty(); });
      --idle;
      if (stopping || (timedOut && tasks.empty() && threads > minThreads)) break;
      if (tasks.empty()) continue;
      TaskExecutor::Task task = std::move(tasks.front());
      tasks.pop_front();
      ++busy;
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        LOG(ERROR) << "work pool task threw: " << e.what();
      } catch (...) {
        LOG(ERROR) << "work pool task threw an unknown exception";
      }
      task = nullptr;
      lk.lock();
      --busy;
    }
    --threads;
    gone.notify_all();
  }

  // Queues the task, or throws with the task not taken (destroyed, never run) when no thread
  // could run it.
  void post(TaskExecutor::Task task) {
    TaskExecutor::Task refused;  // destroyed after the lock is let go: its captures may take other locks
    std::unique_lock<std::mutex> lk(mtx);
    tasks.push_back(std::move(task));
    // A thread for every queued task that no idle thread will take.
    if (idle < tasks.size() && threads < maxThreads) {
      try {
        spawn();
      } catch (const std::exception& e) {
        if (threads == 0) {
          refused = std::move(tasks.back());
          tasks.pop_back();
          throw;
        }
        // The task waits for one of the threads there are.
        if (!spawnFailing)
          LOG(ERROR) << "work pool: cannot start another thread (" << e.what() << "); queued tasks wait for the "
                     << threads << " there are";
        spawnFailing = true;
      }
    }
    cv.notify_one();
  }
};

namespace {
class WorkExecutor : public TaskExecutor {
 public:
  explicit WorkExecutor(std::weak_ptr<WorkThreadPool::Core> core) : _core(std::move(core)) {}
  void async(Task task, bool) override;

 private:
  std::weak_ptr<WorkThreadPool::Core> _core;
};
}  // namespace

void WorkExecutor::async(Task task, bool) {
  if (auto c = _core.lock()) c->post(std::move(task));
}

WorkThreadPool& WorkThreadPool::Instance() {
  // Never destroyed: posted tasks may still run when the process ends.
  static WorkThreadPool* pool = new WorkThreadPool(4, 256);
  return *pool;
}

WorkThreadPool::WorkThreadPool(size_t minThreads, size_t maxThreads) : _core(std::make_shared<Core>()) {
  _core->minThreads = minThreads;
  _core->maxThreads = maxThreads < 1 ? 1 : maxThreads;
  _executor = std::make_shared<WorkExecutor>(_core);
}

WorkThreadPool::~WorkThreadPool() {
  std::unique_lock<std::mutex> lk(_core->mtx);
  _core->stopping = true;
  _core->cv.notify_all();
  _core->gone.wait(lk, [&] { return _core->threads == 0; });
}

TaskExecutor::Ptr WorkThreadPool::getPoller() { return _executor; }

void WorkThreadPool::setThreadCheckForTest(std::function<int()> check) {
  std::lock_guard<std::mutex> lk(_core->mtx);
  _core->threadCheck = std::move(check);
}

void WorkThreadPool::post(TaskExecutor::Task task) { _core->post(std::move(task)); }

size_t WorkThreadPool::threadCount() const {
  std::lock_guard<std::mutex> lk(_core->mtx);
  return _core->threads;
}

size_t WorkThreadPool::busyCount() const {
  std::lock_guard<std::mutex> lk(_core->mtx);
  return _core->busy;
}
