#pragma once
// Shared records are read by copying them out under their owner's mutex and changed by one
// edit under that mutex; a caller never holds the lock while it acts on what it read.
//
//   GimbalStatus s = guarded::copy(statusMutex, gimbalStatus);
//   guarded::update(statusMutex, gimbalStatus, [](GimbalStatus& g) { g.view = 1; });
//
// Records whose member and mutex are public by name stay so; their owner offers accessors
// built on these two (Gimbal::status(), AIStatus::getBlock()/updateBlock()). New records can
// use Guarded<T>, which keeps the value and its mutex together and offers nothing else.
// An edit must not call back into the record's owner.

#include <mutex>
#include <utility>

namespace guarded {

template <typename T, typename Mutex>
T copy(Mutex& mutex, const T& value) {
  std::lock_guard<Mutex> lk(mutex);
  return value;
}

// The edit works on a copy, which replaces the value when the edit returns (an edit that
// throws changes nothing).
template <typename T, typename Mutex, typename Edit>
void update(Mutex& mutex, T& value, Edit&& edit) {
  std::lock_guard<Mutex> lk(mutex);
  T next = value;
  std::forward<Edit>(edit)(next);
  value = std::move(next);
}

}  // namespace guarded

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const { return guarded::copy(mutex_, value_); }
  void set(T value) {
    std::lock_guard<Mutex> lk(mutex_);
    value_ = std::move(value);
  }
  template <typename Edit>
  void update(Edit&& edit) {
    guarded::update(mutex_, value_, std::forward<Edit>(edit));
  }

 private:
  mutable Mutex mutex_;
  T value_{};
};
