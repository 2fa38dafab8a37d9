/*
 * Keeps the selection mode and busy flag as one pair under a mutex; both setters replace state
 * under the lock, then wake the waiters after releasing it.
 */
#include "Select/SelectStatus.h"

#include <glog/logging.h>

void SelectStatus::set(datashared::SelectTarget_Mode mode, bool busy) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    status = Status(mode, busy);
  }
  condition.notify_all();
}

void SelectStatus::set(bool busy) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    status.second = busy;
  }
  condition.notify_all();
}

SelectStatus::Status SelectStatus::get() const {
  std::lock_guard<std::mutex> lock(mutex);
  return status;
}

SelectStatus::Status SelectStatus::wait_until(bool busy) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is rechecked on every wake, so spurious wakeups and mode-only changes do not end
  // the wait.
  condition.wait(lock, [&] { return status.second == busy; });
  return status;
}

std::shared_ptr<SelectStatus> singleton_SelectStatus() {
  static std::shared_ptr<SelectStatus> instance = [] {
    LOG(WARNING) << "singleton_SelectStatus";
    return std::make_shared<SelectStatus>();
  }();
  return instance;
}
