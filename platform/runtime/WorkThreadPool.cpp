// The work pool: see WorkThreadPool.h.
#include "platform/runtime/WorkThreadPool.h"

#include <glog/logging.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <system_error>

#include "platform/runtime/ThreadPtr.h"

namespace {
// A run of refusals that lasts shows its count so far this often.
constexpr auto kRefusalReportPeriod = std::chrono::seconds(60);
}  // namespace

struct WorkThreadPool::Core : std::enable_shared_from_this<WorkThreadPool::Core> {
  size_t minThreads = 0;
  size_t maxThreads = 1;
  size_t maxWaiting = 1;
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
  // Tasks queued beyond what the thread cap lets run at once: those waiting for a busy thread
  // to be free. (A queued task that an idle thread, or one the pool may still make, will take
  // does not wait.) Called with mtx held.
  size_t waiting() const {
    const size_t free = maxThreads > busy ? maxThreads - busy : 0;
    return tasks.size() > free ? tasks.size() - free : 0;
  }

  // Refusals: the total, the run under way (0: none) and when its count was last shown.
  uint64_t refused = 0;
  uint64_t refusedInRun = 0;
  std::chrono::steady_clock::time_point runReported{};

  struct Start {
    std::shared_ptr<Core> core;
    size_t n;
  };

  static void* threadMain(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    const std::shared_ptr<Core> core = std::move(start->core);
    const size_t n = start->n;
    start.reset();
    core->run(n);
    return nullptr;
  }

  // Called with mtx held. Counts the thread only once it exists: a failed creation throws
  // and leaves the count as it was.
  void spawn() {
    if (threadCheck) {
      if (const int err = threadCheck()) throw std::system_error(err, std::system_category(), "thread creation");
    }
    pthread_attr_t attr;
    if (const int err = pthread_attr_init(&attr)) throw std::system_error(err, std::system_category(), "thread attributes");
    int err = pthread_attr_setstacksize(&attr, kThreadStackBytes);
    if (!err) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    std::unique_ptr<Start> start(new Start{shared_from_this(), serial});
    pthread_t id;
    if (!err) err = pthread_create(&id, &attr, &Core::threadMain, start.get());
    pthread_attr_destroy(&attr);
    if (err) throw std::system_error(err, std::system_category(), "thread creation");
    start.release();  // the thread's now
    ++threads;
    ++serial;
    spawnFailing = false;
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

  // Called with mtx held: counts a refusal, logging the first of a run and, while the run
  // lasts, its count once a period.
  void refuse() {
    ++refused;
    const auto now = std::chrono::steady_clock::now();
    if (refusedInRun++ == 0) {
      runReported = now;
      LOG(WARNING) << "work pool: " << waiting() << " tasks wait already, the most it takes: task refused, "
                   << "and any more until a thread takes one (" << threads << " threads, at most " << maxThreads
                   << ", all busy)";
    } else if (now - runReported >= kRefusalReportPeriod) {
      runReported = now;
      LOG(WARNING) << "work pool: " << refusedInRun << " tasks refused so far while full";
    }
  }

  // Called with mtx held when a task is taken: ends a run of refusals with its count.
  void endRefusals() {
    if (refusedInRun == 0) return;
    LOG(WARNING) << "work pool: taking tasks again; " << refusedInRun << " refused while it was full";
    refusedInRun = 0;
  }

  // Queues the task (true); refuses it when maxWaiting tasks wait (false); or throws with the
  // task not taken when no thread could run it. A task not taken is destroyed after the lock
  // is let go, without running.
  bool post(TaskExecutor::Task task) {
    TaskExecutor::Task refusedTask;  // destroyed after the lock is let go: its captures may take other locks
    std::unique_lock<std::mutex> lk(mtx);
    if (waiting() >= maxWaiting) {
      refuse();
      refusedTask = std::move(task);
      lk.unlock();
      return false;
    }
    tasks.push_back(std::move(task));
    // A thread for every queued task that no idle thread will take.
    if (idle < tasks.size() && threads < maxThreads) {
      try {
        spawn();
      } catch (const std::exception& e) {
        if (threads == 0) {
          refusedTask = std::move(tasks.back());
          tasks.pop_back();
          lk.unlock();
          throw;
        }
        // The task waits for one of the threads there are.
        if (!spawnFailing)
          LOG(ERROR) << "work pool: cannot start another thread (" << e.what() << "); queued tasks wait for the "
                     << threads << " there are";
        spawnFailing = true;
      }
    }
    endRefusals();
    cv.notify_one();
    return true;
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
  static WorkThreadPool* pool = new WorkThreadPool(kMinThreads, kMaxThreads, kMaxWaiting);
  return *pool;
}

WorkThreadPool::WorkThreadPool(size_t minThreads, size_t maxThreads, size_t maxWaiting)
    : _core(std::make_shared<Core>()) {
  _core->minThreads = minThreads;
  _core->maxThreads = maxThreads < 1 ? 1 : maxThreads;
  _core->maxWaiting = maxWaiting < 1 ? 1 : maxWaiting;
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

bool WorkThreadPool::post(TaskExecutor::Task task) { return _core->post(std::move(task)); }

size_t WorkThreadPool::threadCount() const {
  std::lock_guard<std::mutex> lk(_core->mtx);
  return _core->threads;
}

size_t WorkThreadPool::busyCount() const {
  std::lock_guard<std::mutex> lk(_core->mtx);
  return _core->busy;
}

size_t WorkThreadPool::waitingCount() const {
  std::lock_guard<std::mutex> lk(_core->mtx);
  return _core->waiting();
}

uint64_t WorkThreadPool::refusedCount() const {
  std::lock_guard<std::mutex> lk(_core->mtx);
  return _core->refused;
}
