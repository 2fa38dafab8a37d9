// The ordered dictionary on its own: order and capacity, its two checks of the map and the
// key queue agreeing, who is woken, and the waits that refuse to run under the lock.
#include "OrderedDictGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/Wait.h"

namespace {

using Dict = OrderedDictGuard<int, std::string>;
using trktest::waitFor;

TEST(OrderedDictGuard, KeepsArrivalOrderAndCapacity) {
  struct Row {
    int capacity;
    std::vector<int> keys;  // set in this order, value = key as text
    std::vector<int> kept;  // snapshot order
  };
  const std::vector<Row> rows = {
      {3, {1, 2, 3, 4}, {2, 3, 4}},  // the oldest goes first
      {3, {1, 2, 1, 5}, {1, 2, 5}},  // replacing keeps the key's place
      {0, {1, 2}, {}},               // no room at all
      {-3, {1, 2}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.capacity);
    Dict d(r.capacity);
    for (int k : r.keys) d.set(k, std::to_string(k));
    std::vector<int> got;
    for (const auto& kv : d.snapshot()) {
      got.push_back(kv.first);
      EXPECT_EQ(kv.second, std::to_string(kv.first));
    }
    EXPECT_EQ(got, r.kept);
    EXPECT_EQ(d.size(), r.kept.size());
    std::string v;
    EXPECT_EQ(d.get(r.keys.back(), v), !r.kept.empty());
  }
}

// A NaN key is never equal to itself: the map cannot find what the queue holds, which is
// how the two views can come apart.
TEST(OrderedDictGuard, SnapshotOfAQueuedKeyMissingFromTheMapThrows) {
  OrderedDictGuard<float, int> d(10);
  d.set(1.0f, 1);
  d.set(std::nanf(""), 2);
  EXPECT_THROW(d.snapshot(), std::out_of_range);
}

TEST(OrderedDictGuardDeathTest, SizeChecksThatMapAndQueueAgree) {
  OrderedDictGuard<float, int> d(1);
  d.set(std::nanf(""), 1);
  d.set(std::nanf(""), 2);  // the queue drops its front, the map cannot find it
  EXPECT_DEATH(d.size(), "Check failed: sz1 == sz2 ");
}

// The predicate runs once per wake-up: an erase that finds nothing wakes nobody, one that
// finds its key wakes the waiter.
TEST(OrderedDictGuard, EraseWakesOnlyWhenTheKeyWasThere) {
  Dict d(10);
  d.set(1, "one");
  std::atomic<int> calls{0};
  std::thread waiter([&] {
    d.wait([&](size_t n) {
      ++calls;
      return n == 0;
    });
  });
  ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
  EXPECT_FALSE(d.erase(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(d.erase(1));
  waiter.join();
  EXPECT_EQ(calls.load(), 2);
}

// The holder of lock() may use every other operation; another thread's wait just blocks
// until the holder lets go.
TEST(OrderedDictGuard, HolderMayCallTheOperationsOthersMayWait) {
  Dict d(10);
  std::atomic<bool> done{false};
  auto hold = d.lock();
  d.set(1, "one");
  std::string v;
  EXPECT_TRUE(d.get(1, v));
  EXPECT_EQ(d.snapshot().size(), 1u);
  EXPECT_EQ(d.size(), 1u);
  std::thread waiter([&] {
    d.wait([](size_t n) { return n == 2; });
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d.set(2, "two");
  EXPECT_FALSE(done.load());
  hold.unlock();
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST(OrderedDictGuardDeathTest, WaitsRefuseUnderTheCallersOwnLock) {
  Dict d(10);
  auto hold = d.lock();
  EXPECT_DEATH(d.wait([](size_t n) { return n > 0; }), "a wait by the thread that holds the dictionary's lock");
  EXPECT_DEATH(d.wait_for([](size_t n) { return n > 0; }, std::chrono::milliseconds(1)),
               "a wait by the thread that holds the dictionary's lock");
  hold.unlock();
  EXPECT_TRUE(d.wait_for([](size_t n) { return n == 0; }, std::chrono::milliseconds(1)));
}

}  // namespace
