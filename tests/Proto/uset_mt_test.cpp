// The settings store under concurrent edits, at a stop, and with its real sync timer.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ParamCfg.h"
#include "UsetFixture.h"

namespace {

using namespace usettest;

TEST_F(UsetFixture, ConcurrentUpdatesLoseNothing) {
  UsetPB& s = open();
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  // Every edit runs on the store's one writer thread, none on a caller's: what a save
  // allocates is that thread's, however many threads change settings.
  std::mutex idsMutex;
  std::set<std::thread::id> editThreads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        s.update([&](uset::USetting& d) {
          {
            std::lock_guard<std::mutex> lk(idsMutex);
            editThreads.insert(std::this_thread::get_id());
          }
          d.mutable_func_set()->set_autozoom_speed(d.func_set().autozoom_speed() + 1);
          d.mutable_func_set()->add_masternames("t" + std::to_string(t) + "-" + std::to_string(i));
        });
        if (i % 8 == 0) s.syncTick();
        (void)s.get();
      }
    });
  }
  std::set<std::thread::id> callers;
  for (auto& th : threads) {
    callers.insert(th.get_id());
    th.join();
  }
  ASSERT_EQ(editThreads.size(), 1u);
  EXPECT_EQ(callers.count(*editThreads.begin()), 0u);
  EXPECT_NE(*editThreads.begin(), std::this_thread::get_id());
  const uset::USetting got = s.get();
  EXPECT_EQ(got.func_set().autozoom_speed(), 10 + kThreads * kEach);
  EXPECT_EQ(got.func_set().masternames_size(), kThreads * kEach);
  bool ok = false;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parseFile(ram, &ok), got));
  clock += 2;
  s.syncTick();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parseFile(persistent, &ok), got));
}

// The stop's write: a change still owed to the persistent copy is written at once, whatever
// the quiet time; nothing is written when nothing is owed; a write that fails is reported and
// stays owed. The last step runs with the store's lock held: a change from another thread
// waits until it returns.
TEST_F(UsetFixture, WritePendingForAStop) {
  struct Row {
    const char* what;
    bool change;      // a setting changed 0.1 s before the stop
    bool blockWrite;  // a folder stands where the persistent file goes
    bool pending, written;
  };
  const std::vector<Row> rows = {
      {"a change waiting for the quiet time", true, false, true, true},
      {"nothing changed", false, false, false, false},
      {"a change whose write fails", true, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UsetPB& s = open();
    const std::string before = readText(persistent);
    if (row.change) s.update([](uset::USetting& d) { d.mutable_func_set()->set_speedmode(4); });
    clock += 0.1;
    if (row.blockWrite) {
      ::unlink(persistent.c_str());
      boost::filesystem::create_directories(persistent + "/blocker");
    }
    ::unlink(ram.c_str());  // written from the document in memory, not from the RAM copy
    int calls = 0;
    std::atomic<bool> changed{false};
    std::thread other;
    s.writePendingThen([&](bool pending, bool written) {
      ++calls;
      EXPECT_EQ(pending, row.pending);
      EXPECT_EQ(written, row.written);
      EXPECT_EQ(s.dirty(), row.pending && !row.written);
      bool ok = false;
      if (row.written) {
        EXPECT_EQ(parseFile(persistent, &ok).func_set().speedmode(), 4);
      }
      if (!row.pending) {
        EXPECT_EQ(readText(persistent), before);
      }
      other = std::thread([&] {
        s.update([](uset::USetting& d) { d.mutable_func_set()->set_speedmode(2); });
        changed = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(changed.load());
    });
    other.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(changed.load());
    if (row.blockWrite) boost::filesystem::remove_all(persistent);
  }
}

// The runtime timer drives the sync: with the clock moved past the second, the next tick
// writes the persistent copy.
TEST_F(UsetFixture, TimerWritesPersistentCopy) {
  UsetPB::Options options;
  std::atomic<double> fake{100.0};
  options.now = [&fake] { return fake.load(); };
  options.timerPeriod = 0.02;
  store = std::make_unique<UsetPB>(io(), options);
  store->update([](uset::USetting& d) { d.mutable_func_set()->set_speedmode(4); });
  fake = 102.0;
  for (int i = 0; i < 500 && store->dirty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(store->dirty());
  store.reset();
  bool ok = false;
  EXPECT_EQ(parseFile(persistent, &ok).func_set().speedmode(), 4);
}

// The store's files from the configuration: user-data root + "userSettingPB/relativePath"
// for the persistent copy, the RAM folder + the same relative path for the RAM copy.
TEST_F(UsetFixture, ConfiguredPaths) {
  GlobalPathCfg::set(GlobalPathCfg::kUserdataRoot, root + "/userdata");
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  init_ParamCfg(R"(jsonmem:{"userSettingPB": {"relativePath": "cfg/u.json"}})", false, 0);
  EXPECT_EQ(usetPersistentPath(), root + "/userdata/cfg/u.json");
  EXPECT_EQ(usetRamPath(), std::string(kUsetRamFolder) + "/cfg/u.json");
  UsetPB s(ramFolder);
  EXPECT_EQ(s.io().path(kUsetPersistentCopy), root + "/userdata/cfg/u.json");
  EXPECT_EQ(s.io().path(kUsetRamCopy), ramFolder + "/cfg/u.json");
  bool ok = false;
  parseFile(root + "/userdata/cfg/u.json", &ok);
  EXPECT_TRUE(ok);
  parseFile(ramFolder + "/cfg/u.json", &ok);
  EXPECT_TRUE(ok);
}

}  // namespace
