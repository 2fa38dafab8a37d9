// The settings store under concurrent edits, at a stop, with its real sync timer, and with a
// persistent medium that stalls.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ParamCfg.h"
#include "UsetFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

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

// The persistent copy's medium as the store's file layer sees it: writes the file as the store
// would, counting the writes that reached it and those that ended. After hold(), the next
// write that reaches it stalls until release() (later ones pass: one stalled write is what a
// card busy with its housekeeping does to the store).
class StallingMedium {
 public:
  explicit StallingMedium(UsetIO io) : _io(std::move(io)) {}

  bool write(const std::string& text) {
    std::unique_lock<std::mutex> lk(_mutex);
    ++_entered;
    if (_holdNext) {
      _holdNext = false;
      _stalled = true;
      _wake.notify_all();
      _wake.wait(lk, [this] { return !_stalled; });
    }
    lk.unlock();
    const bool ok = _io.saveText(text, kUsetPersistentCopy);
    lk.lock();
    ++_ended;
    _wake.notify_all();
    return ok;
  }

  void hold() {
    std::lock_guard<std::mutex> lk(_mutex);
    _holdNext = true;
  }
  // True once a write stalls (within the generous wait).
  bool waitStalled() {
    return trktest::waitFor([this] {
      std::lock_guard<std::mutex> lk(_mutex);
      return _stalled;
    });
  }
  void release() {
    std::lock_guard<std::mutex> lk(_mutex);
    _stalled = false;
    _wake.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _entered;
  }
  int ended() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _ended;
  }

 private:
  const UsetIO _io;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _holdNext = false, _stalled = false;
  int _entered = 0, _ended = 0;
};

class UsetMediumTest : public UsetFixture {
 public:
  // The RAM copy on a RAM file system where there is one (/dev/shm), as on the device, whose
  // /tmp is in RAM: the time a change takes is then the store's, not a disk's.
  void SetUp() override {
    UsetFixture::SetUp();
    std::string shm = "/dev/shm/uset_medium.XXXXXX";
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(&shm[0]) != nullptr) {
      shmFolder = shm;
      ramFolder = shmFolder + "/ai";
      ram = ramFolder + "/config/usetting.json";
    }
    medium = std::make_unique<StallingMedium>(io());
  }
  void TearDown() override {
    medium->release();  // a test that failed half-way must not leave the store's thread stalled
    UsetFixture::TearDown();
    if (!shmFolder.empty()) boost::filesystem::remove_all(shmFolder);
  }

  // A store whose persistent copy goes through `medium`, on the clock `fake`, its sync timer
  // ticked by the test and its ticks not waiting for their writes.
  UsetPB& openOnMedium() {
    UsetPB::Options o;
    o.now = [this] { return fake.load(); };
    o.startTimer = false;
    o.writePersistent = [this](const std::string& text) { return medium->write(text); };
    store = std::make_shared<UsetPB>(io(), o);
    return *store;
  }

  std::string shmFolder;
  std::unique_ptr<StallingMedium> medium;  // from SetUp, on the fixture's folder
  std::atomic<double> fake{100.0};
};

// While a persistent write hangs, changes and reads from several threads are answered from
// memory (the RAM copy written as ever), a tick starts no second write, and the write is
// logged as slow once; released, the file holds the change of the stalled write (whole), and
// the next write the last change.
TEST_F(UsetMediumTest, ChangesAndReadsGoOnWhileTheMediumHangs) {
  UsetPB& s = openOnMedium();
  const int firstStart = medium->ended();  // the defaults of the first start
  s.update([](uset::USetting& d) { d.mutable_func_set()->set_xoffset(-1.0f); });
  medium->hold();
  fake = 102.0;
  trktest::LogCapture log(google::GLOG_WARNING);
  // The tick on a thread of its own, as the timer's: it may not return while the write hangs.
  std::thread timer([&] { s.syncTick(); });
  ASSERT_TRUE(medium->waitStalled());

  constexpr int kThreads = 3;
  constexpr int kChanges = 100;
  std::atomic<int> next{0}, doneThreads{0};
  std::atomic<long long> slowestUs{0};
  int sequence = 0;  // edits run one at a time on the store's writer thread
  auto timed = [&](const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    long long seen = slowestUs.load();
    while (us > seen && !slowestUs.compare_exchange_weak(seen, us)) {
    }
  };
  std::vector<std::thread> changers;
  for (int t = 0; t < kThreads; ++t) {
    changers.emplace_back([&] {
      while (next.fetch_add(1) < kChanges) {
        timed([&] {
          s.update([&](uset::USetting& d) {
            d.mutable_func_set()->set_xoffset(static_cast<float>(++sequence));
            d.mutable_func_set()->set_autozoom_speed(d.func_set().autozoom_speed() + 1);
          });
        });
        timed([&] { (void)s.get(); });
        timed([&] { s.syncTick(); });  // the timer ticking meanwhile asks for no second write
      }
      ++doneThreads;
    });
  }
  // The property itself: every change and read ends while the medium still holds the write.
  const bool allDone = trktest::waitFor([&] { return doneThreads.load() == kThreads; });
  EXPECT_TRUE(allDone) << "changes and reads wait for the stalled persistent write";
  if (!allDone) medium->release();
  for (auto& th : changers) th.join();
  if (!allDone) {
    timer.join();
    return;
  }
  std::printf("slowest change, read or tick while the medium hung: %.1f ms\n", slowestUs.load() / 1000.0);
  EXPECT_LT(slowestUs.load(), 1000000) << "a call took longer than a second";
  EXPECT_EQ(medium->entered(), firstStart + 1);
  EXPECT_EQ(medium->ended(), firstStart);
  const uset::USetting got = s.get();
  EXPECT_EQ(got.func_set().xoffset(), static_cast<float>(kChanges));
  EXPECT_EQ(got.func_set().autozoom_speed(), 10 + kChanges);
  bool ok = false;
  EXPECT_EQ(parseFile(ram, &ok).func_set().xoffset(), static_cast<float>(kChanges));
  EXPECT_TRUE(s.dirty());

  // Logged once when it has taken 5 s, and once more when it ends.
  fake = 107.0;
  s.syncTick();
  fake = 109.0;
  s.syncTick();
  EXPECT_EQ(log.count("the settings medium has not finished a write for 5 s"), 1u) << log.all();
  EXPECT_EQ(log.count("the settings medium has not finished a write"), 1u) << log.all();

  medium->release();
  timer.join();
  ASSERT_TRUE(trktest::waitFor([&] { return medium->ended() == firstStart + 1; }));
  EXPECT_TRUE(log.waitFor("the settings medium finished a write after 7 s")) << log.all();
  // The stalled write held the document as it was when it began.
  EXPECT_EQ(parseFile(persistent, &ok).func_set().xoffset(), -1.0f);
  EXPECT_TRUE(ok);

  // The changes made meanwhile follow by the same rule.
  EXPECT_TRUE(s.dirty());
  fake = 111.0;
  s.syncTick();
  ASSERT_TRUE(trktest::waitFor([&] { return medium->ended() == firstStart + 2; }));
  const uset::USetting onMedium = parseFile(persistent, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(onMedium, got));
  EXPECT_FALSE(s.dirty());
}

// A clear (the factory reset) keeps its order with a write under way: it waits for it, so the
// stalled write's older document never lands over the defaults.
TEST_F(UsetMediumTest, ClearWaitsForTheWriteUnderWay) {
  UsetPB& s = openOnMedium();
  s.update([](uset::USetting& d) { d.mutable_func_set()->set_speedmode(2); });
  medium->hold();
  fake = 102.0;
  s.syncTick();
  ASSERT_TRUE(medium->waitStalled());
  std::atomic<bool> cleared{false};
  std::thread resetter([&] {
    s.clear();
    cleared = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cleared.load());
  medium->release();
  resetter.join();
  ASSERT_TRUE(trktest::waitFor([&] { return medium->ended() == medium->entered(); }));
  bool ok = false;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parseFile(persistent, &ok), defaults()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(s.get(), defaults()));
  EXPECT_FALSE(s.dirty());
}

// A clear whose own write of the defaults stalls holds up no change and no read; the change
// made meanwhile is kept and owed to the persistent copy, which holds the defaults.
TEST_F(UsetMediumTest, ClearOnAStalledMediumHoldsUpNoChange) {
  UsetPB& s = openOnMedium();
  s.update([](uset::USetting& d) { d.mutable_func_set()->set_speedmode(2); });
  medium->hold();
  std::atomic<bool> cleared{false};
  std::thread resetter([&] {
    s.clear();
    cleared = true;
  });
  ASSERT_TRUE(medium->waitStalled());
  auto changed = std::async(std::launch::async, [&] {
    s.update([](uset::USetting& d) { d.mutable_func_set()->set_autozoom_speed(33); });
    return s.get();
  });
  const bool answered = changed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a change waits for the factory reset's stalled write";
  EXPECT_FALSE(cleared.load());
  medium->release();
  resetter.join();
  const uset::USetting got = changed.get();
  EXPECT_EQ(got.func_set().autozoom_speed(), 33);
  EXPECT_EQ(got.func_set().speedmode(), defaults().func_set().speedmode());
  bool ok = false;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parseFile(persistent, &ok), defaults()));
  EXPECT_TRUE(s.dirty());
  fake = 102.0;
  s.syncTick();
  ASSERT_TRUE(trktest::waitFor([&] { return !s.dirty() && medium->ended() == medium->entered(); }));
  EXPECT_EQ(parseFile(persistent, &ok).func_set().autozoom_speed(), 33);
}

// Steady changes, one every 0.1 s, with a healthy medium and changes coming in while each write
// is under way: at every moment (where a SIGKILL could land) the persistent copy is a whole
// document missing no change older than about 6 s.
TEST_F(UsetMediumTest, SteadyChangesLoseAtMostSixSeconds) {
  UsetPB::Options o;
  o.now = [this] { return fake.load(); };
  o.startTimer = false;
  o.waitForSync = true;
  std::mutex timesMutex;
  std::vector<double> times;  // times[k]: when the change that set xoffset k + 1 was made
  auto change = [&](UsetPB& s) {
    s.update([&](uset::USetting& d) {
      std::lock_guard<std::mutex> lk(timesMutex);
      d.mutable_func_set()->set_xoffset(static_cast<float>(times.size() + 1));
      times.push_back(fake.load());
    });
  };
  // The healthy medium: three changes from another thread come in while it writes.
  o.writePersistent = [&](const std::string& text) {
    if (store) {
      auto meanwhile = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) change(*store);
      });
      if (meanwhile.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "changes wait for the persistent write";
      }
    }
    return io().saveText(text, kUsetPersistentCopy);
  };
  store = std::make_shared<UsetPB>(io(), o);
  UsetPB& s = *store;
  double worst = 0.0;
  auto check = [&] {
    bool ok = false;
    const uset::USetting onMedium = parseFile(persistent, &ok);
    ASSERT_TRUE(ok);
    std::lock_guard<std::mutex> lk(timesMutex);
    const size_t next = static_cast<size_t>(onMedium.func_set().xoffset());  // the defaults hold 0
    if (next < times.size()) worst = std::max(worst, fake.load() - times[next]);
  };
  change(s);
  for (int step = 1; step < 300; ++step) {
    fake = 100.0 + 0.1 * step;
    change(s);
    check();
    if (step % 10 == 0) {
      s.syncTick();
      check();
    }
  }
  std::printf("oldest change missing from the persistent copy: %.2f s\n", worst);
  EXPECT_GT(worst, 4.0);  // the rule's longest wait was reached
  EXPECT_LE(worst, 6.05);
  store.reset();  // before what its medium uses goes
}

}  // namespace
