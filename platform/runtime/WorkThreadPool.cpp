#include "platform/runtime/WorkThreadPool.h"

#include <glog/logging.h>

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
  std::condition_variable gone;

  // Called with mtx held.
  void spawn() {
    ++threads;
    size_t n = serial++;
    std::shared_ptr<Core> self = shared_from_this();
    std::thread([self, n] { self->run(n); }).detach();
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

  void post(TaskExecutor::Task task) {
    std::lock_guard<std::mutex> lk(mtx);
    tasks.push_back(std::move(task));
    // A thread for every queued task that no idle thread will take.
    if (idle < tasks.size() && threads < maxThreads) spawn();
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

void WorkThreadPool::post(TaskExecutor::Task task) { _core->post(std::move(task)); }

size_t WorkThreadPool::threadCount() const {
  std::lock_guard<std::mutex> lk(_core->mtx);
  return _core->threads;
}

size_t WorkThreadPool::busyCount() const {
  std::lock_guard<std::mutex> lk(_core->mtx);
  return _core->busy;
}
