#pragma once
// How the current selection is made and whether one is in progress, for the thread that
// runs a selection and the threads that ask about it or wait for it to end.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "Proto.gen/DataShared.pb.h"

class SelectStatus {
 public:
  using Status = std::pair<datashared::SelectTarget_Mode, bool>;

  void set(datashared::SelectTarget_Mode mode, bool busy);
  // The busy flag only; the mode stays.
  void set(bool busy);
  Status get() const;
  // Blocks until the busy flag equals `busy` (no time-out); the status then.
  Status wait_until(bool busy);

 private:
  Status status{datashared::SelectTarget_Mode_SELECTION_APP_PICK, false};
  mutable std::mutex mutex;
  std::condition_variable condition;
};

std::shared_ptr<SelectStatus> singleton_SelectStatus();
