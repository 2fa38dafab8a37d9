#pragma once
// A dictionary that remembers the order in which its keys arrived, keeps at most `capacity`
// entries (the oldest go first), and lets threads wait for a condition on its size.
//
// Every operation takes the recursive mutex, so a thread that holds it (through lock())
// may call the others, EXCEPT the waits: wait and wait_for release the lock only once, so
// under an outer lock() no other thread could ever change the dictionary and the wait would
// never end. They refuse that with a fatal check. Waiters are woken after every insertion,
// every erase that found its key, and every clear.

#include <glog/logging.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// A recursive mutex that knows whether the calling thread holds it (BasicLockable, so the
// dictionary's condition variable works with it).
class OwnedRecursiveMutex {
 public:
  void lock() {
    _m.lock();
    if (_depth++ == 0) _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!_m.try_lock()) return false;
    if (_depth++ == 0) _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    if (--_depth == 0) _owner.store(std::thread::id(), std::memory_order_relaxed);
    _m.unlock();
  }
  // Only the calling thread itself stores its own id, so a relaxed read answers for it.
  bool heldByThisThread() const { return _owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::recursive_mutex _m;
  int _depth = 0;  // changed only under _m
  std::atomic<std::thread::id> _owner{};
};

template <typename K, typename V>
class OrderedDictGuard {
 public:
  using SizePredicate = std::function<bool(size_t)>;

  explicit OrderedDictGuard(int capacity_) : capacity(capacity_) {}
  OrderedDictGuard(const OrderedDictGuard&) = delete;
  OrderedDictGuard& operator=(const OrderedDictGuard&) = delete;

  // Holds the dictionary's lock for a compound step; the operations below, but not the
  // waits, may be called while it is held.
  std::unique_lock<OwnedRecursiveMutex> lock() const { return std::unique_lock<OwnedRecursiveMutex>(_mutex); }

  // Inserts or replaces; a new key goes to the back. Beyond capacity the oldest keys leave.
  void set(const K& key, const V& value) {
    {
      std::lock_guard<OwnedRecursiveMutex> guard(_mutex);
      auto it = _map.find(key);
      if (it == _map.end()) {
        _map.emplace(key, value);
        _keys.push_back(key);
      } else {
        it->second = value;
      }
      while (_keys.size() > static_cast<size_t>(std::max(capacity, 0))) {
        _map.erase(_keys.front());
        _keys.pop_front();
      }
    }
    _cond.notify_all();
  }

  // Deletes a key; true (and waiters woken) when it was there.
  bool erase(const K& key) {
    bool found = false;
    {
      std::lock_guard<OwnedRecursiveMutex> guard(_mutex);
      _map.erase(key);
      auto it = std::find(_keys.begin(), _keys.end(), key);
      if (it != _keys.end()) {
        _keys.erase(it);
        found = true;
      }
    }
    if (found) _cond.notify_all();
    return found;
  }

  // Empties the dictionary and wakes every waiter, also when it was empty.
  void clear() {
    {
      std::lock_guard<OwnedRecursiveMutex> guard(_mutex);
      _map.clear();
      _keys.clear();
    }
    _cond.notify_all();
  }

  // The value under key; false when there is none.
  bool get(const K& key, V& value) const {
    std::lock_guard<OwnedRecursiveMutex> guard(_mutex);
    auto it = _map.find(key);
    if (it == _map.end()) return false;
    value = it->second;
    return true;
  }

  // The entries, oldest first. A queued key missing from the map throws std::out_of_range.
  std::vector<std::pair<K, V>> snapshot() const {
    std::lock_guard<OwnedRecursiveMutex> guard(_mutex);
    std::vector<std::pair<K, V>> out;
    out.reserve(_keys.size());
    for (const K& key : _keys) out.emplace_back(key, _map.at(key));
    return out;
  }

  // The number of entries; the map and the key queue must agree.
  size_t size() const {
    std::lock_guard<OwnedRecursiveMutex> guard(_mutex);
    const size_t sz1 = _map.size();
    const size_t sz2 = _keys.size();
    CHECK(sz1 == sz2);
    return sz1;
  }

  // Blocks until pred(number of entries) holds; no time-out. Fatal when the calling thread
  // holds the lock (see above).
  void wait(const SizePredicate& pred) const {
    refuseWaitUnderLock();
    std::unique_lock<OwnedRecursiveMutex> guard(_mutex);
    _cond.wait(guard, [&] { return pred(_map.size()); });
  }

  // As wait, but gives up after `timeout`; false when the predicate still fails.
  template <typename Rep, typename Period>
  bool wait_for(const SizePredicate& pred, std::chrono::duration<Rep, Period> timeout) const {
    refuseWaitUnderLock();
    std::unique_lock<OwnedRecursiveMutex> guard(_mutex);
    return _cond.wait_for(guard, timeout, [&] { return pred(_map.size()); });
  }

  const int capacity;

 private:
  void refuseWaitUnderLock() const {
    CHECK(!_mutex.heldByThisThread())
        << "OrderedDictGuard: a wait by the thread that holds the dictionary's lock would never end; "
           "release lock() before waiting";
  }

  mutable OwnedRecursiveMutex _mutex;
  mutable std::condition_variable_any _cond;
  std::unordered_map<K, V> _map;
  std::deque<K> _keys;
};
