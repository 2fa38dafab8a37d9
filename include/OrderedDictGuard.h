#pragma once
// A dictionary that remembers the order in which its keys arrived, keeps at most `capacity`
// entries (the oldest go first), and lets threads wait for a condition on its size.
//
// Every operation takes the recursive mutex, so a thread that holds it (through lock())
// may call the others. Waiters are woken after every insertion, every erase that found its
// key, and every clear.

#include <glog/logging.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

template <typename K, typename V>
class OrderedDictGuard {
 public:
  using SizePredicate = std::function<bool(size_t)>;

  explicit OrderedDictGuard(int capacity_) : capacity(capacity_) {}
  OrderedDictGuard(const OrderedDictGuard&) = delete;
  OrderedDictGuard& operator=(const OrderedDictGuard&) = delete;

  // Holds the dictionary's lock for a compound step; the operations below may be called
  // while it is held.
  std::unique_lock<std::recursive_mutex> lock() const {
    return std::unique_lock<std::recursive_mutex>(_mutex);
  }

  // Inserts or replaces; a new key goes to the back. Beyond capacity the oldest keys leave.
  void set(const K& key, const V& value) {
    {
      std::lock_guard<std::recursive_mutex> guard(_mutex);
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
      std::lock_guard<std::recursive_mutex> guard(_mutex);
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
      std::lock_guard<std::recursive_mutex> guard(_mutex);
      _map.clear();
      _keys.clear();
    }
    _cond.notify_all();
  }

  // The value under key; false when there is none.
  bool get(const K& key, V& value) const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    auto it = _map.find(key);
    if (it == _map.end()) return false;
    value = it->second;
    return true;
  }

  // The entries, oldest first. A queued key missing from the map throws std::out_of_range.
  std::vector<std::pair<K, V>> snapshot() const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    std::vector<std::pair<K, V>> out;
    out.reserve(_keys.size());
    for (const K& key : _keys) out.emplace_back(key, _map.at(key));
    return out;
  }

  // The number of entries; the map and the key queue must agree.
  size_t size() const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    const size_t sz1 = _map.size();
    const size_t sz2 = _keys.size();
    CHECK(sz1 == sz2);
    return sz1;
  }

  // Blocks until pred(number of entries) holds; no time-out.
  void wait(const SizePredicate& pred) const {
    std::unique_lock<std::recursive_mutex> guard(_mutex);
    _cond.wait(guard, [&] { return pred(_map.size()); });
  }

  // As wait, but gives up after `timeout`; false when the predicate still fails.
  template <typename Rep, typename Period>
  bool wait_for(const SizePredicate& pred, std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::recursive_mutex> guard(_mutex);
    return _cond.wait_for(guard, timeout, [&] { return pred(_map.size()); });
  }

  const int capacity;

 private:
  mutable std::recursive_mutex _mutex;
  mutable std::condition_variable_any _cond;
  std::unordered_map<K, V> _map;
  std::deque<K> _keys;
};
