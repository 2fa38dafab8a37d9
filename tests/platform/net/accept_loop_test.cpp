// The one accept path of the listeners: the cap with idle slots given to newcomers, refusals
// and failed accepts logged once per run, one table shared by acceptors on several threads,
// and an acceptor on a Unix-domain socket (refusal bytes, the retry ended by stop, the counts
// of the peers' lines left out logged by its timer).

#include "platform/net/AcceptLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/runtime/EventPoller.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnixPeer.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using stream = boost::asio::local::stream_protocol;

namespace {

AcceptOptions capOf(size_t cap, std::chrono::milliseconds idle) {
  AcceptOptions o;
  o.maxConnections = cap;
  o.idleTime = idle;
  return o;
}

TEST(AcceptTable, NewcomersAreRefusedWhileNoSlotIsIdleOneLinePerRun) {
  trktest::LogCapture logs;
  auto table = std::make_shared<AcceptTable>("test listener", capOf(2, 1h));
  auto a = table->admit("10.0.0.1:1");
  auto b = table->admit("10.0.0.2:2");
  ASSERT_TRUE(a && b);
  a->setCloser([] { ADD_FAILURE() << "a busy slot was given away"; });
  b->setCloser([] { ADD_FAILURE() << "a busy slot was given away"; });
  EXPECT_EQ(table->admit("10.0.0.3:3"), nullptr);
  EXPECT_EQ(table->admit("10.0.0.4:4"), nullptr);
  EXPECT_EQ(logs.count("refusing"), 1u) << logs.all();
  EXPECT_TRUE(logs.has("test listener: all 2 connections are taken and none has been idle 3600.0 s: refusing "
                       "10.0.0.3:3 and any more until one closes or goes idle"))
      << logs.all();
  EXPECT_EQ(table->taken(), 2u);

  a->release();  // the connection ended: its slot is free at once
  auto c = table->admit("10.0.0.5:5");
  ASSERT_TRUE(c);
  EXPECT_EQ(table->taken(), 2u);
  a->release();  // twice: nothing more is freed
  EXPECT_EQ(table->admit("10.0.0.6:6"), nullptr);
  EXPECT_EQ(logs.count("refusing"), 2u) << "a new run of refusals";
  c.reset();  // the last holder letting go frees it too
  EXPECT_EQ(table->taken(), 1u);
}

TEST(AcceptTable, TheConnectionIdleTheLongestGivesItsSlotToTheNewcomer) {
  trktest::LogCapture logs;
  auto table = std::make_shared<AcceptTable>("test listener", capOf(3, 300ms));
  std::vector<std::string> closed;
  std::vector<AcceptSlot::Ptr> slots;
  for (const char* peer : {"a", "b", "c"}) {
    slots.push_back(table->admit(peer));
    ASSERT_TRUE(slots.back());
    slots.back()->setCloser([&closed, peer] { closed.push_back(peer); });
    std::this_thread::sleep_for(2ms);
  }
  slots[1]->setLabel("peer b");
  std::this_thread::sleep_for(350ms);
  slots[0]->touch();  // a has just received: c and b are idle, b the longest
  auto d = table->admit("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, std::vector<std::string>{"b"});
  EXPECT_TRUE(logs.has("test listener: peer b has been idle for ")) << logs.all();
  EXPECT_TRUE(logs.has(" s: closed, its slot goes to d")) << logs.all();
  EXPECT_EQ(table->taken(), 3u);
  slots[1]->release();  // the evicted connection's own end frees nothing more
  EXPECT_EQ(table->taken(), 3u);

  // A slot whose closer is not set yet is never given away: d has none, c is idle.
  std::this_thread::sleep_for(350ms);
  slots[0]->touch();
  auto e = table->admit("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(closed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(table->admit("f"), nullptr) << "a touched, d and e without a closer";
  EXPECT_TRUE(logs.has("refusing f and any more")) << logs.all();
}

// Many acceptors admit and release at once on one table: never more than the cap, every slot
// freed in the end (and, under the thread sanitizer, no race).
TEST(AcceptTable, SharedByAcceptorsOnSeveralThreads) {
  auto table = std::make_shared<AcceptTable>("shared", capOf(4, 1h));
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        AcceptSlot::Ptr s = table->admit("thread " + std::to_string(t));
        if (!s) continue;
        ++admitted;
        s->setCloser([] {});
        s->touch();
        const int now = ++held;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --held;
        s->release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 4);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(table->taken(), 0u);
}

// A connection lets go of its slot while a newcomer's admit, with every slot taken, looks at
// it: the slot then dies in that admit, on its thread, and its destructor frees it through
// release(), which must not wait for the lock the scan holds. Played in a child with a
// watchdog, so that a hang fails the case instead of holding ctest.
TEST(AcceptTableDeathTest, ASlotLetGoDuringTheScanDoesNotHangTheAdmit) {
  EXPECT_EXIT(
      {
        std::thread([] {
          std::this_thread::sleep_for(20s);
          std::_Exit(3);  // hung
        }).detach();
        auto table = std::make_shared<AcceptTable>("scan", capOf(8, 1h));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([&] {  // newcomers, let go at once
            while (!stop.load()) table->admit("newcomer");
          });
          threads.emplace_back([&] {  // connections that fill the table, then all let go at once
            std::vector<AcceptSlot::Ptr> held;
            while (!stop.load()) {
              while (held.size() < 8) {
                AcceptSlot::Ptr s = table->admit("held");
                if (!s) break;
                held.push_back(std::move(s));
              }
              held.clear();  // without release(): the last holder frees each
            }
          });
        }
        std::this_thread::sleep_for(3s);
        stop = true;
        for (auto& t : threads) t.join();
        std::_Exit(table->taken() == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

class UnixAcceptLoop : public ::testing::Test {
 protected:
  void TearDown() override {
    if (loop) onPoller([this] { loop->stop(); });
    loop.reset();
    poller->finish(1000ms);
  }
  // Listens at a fresh path and starts the loop; the accepted sockets are kept.
  void start(AcceptOptions options, std::string refusal) {
    path = dir.path() + "/accept.sock";
    auto acceptor = std::make_shared<stream::acceptor>(poller->context(), stream::endpoint(path));
    AcceptLoop<stream>::Hooks hooks;
    hooks.accepted = [this](stream::socket&& s, const stream::endpoint&, const AcceptSlot::Ptr& slot) {
      slot->setCloser([] {});
      kept.push_back(std::make_shared<stream::socket>(std::move(s)));
      slots.push_back(slot);
      ++accepted;
    };
    hooks.refusal = std::move(refusal);
    table = std::make_shared<AcceptTable>("unix listener", std::move(options));
    loop = std::make_shared<AcceptLoop<stream>>(acceptor, table, std::move(hooks));
    loop->start();
  }
  void onPoller(std::function<void()> task) {
    std::promise<void> done;
    poller->async([&] {
      task();
      done.set_value();
    }, true);
    done.get_future().wait();
  }

  TempDir dir;
  std::string path;
  EventPoller::Ptr poller = std::make_shared<EventPoller>("accept test");
  std::shared_ptr<AcceptTable> table;
  std::shared_ptr<AcceptLoop<stream>> loop;
  std::vector<std::shared_ptr<stream::socket>> kept;  // poller thread
  std::vector<AcceptSlot::Ptr> slots;                 // poller thread
  std::atomic<int> accepted{0};
};

TEST_F(UnixAcceptLoop, ARefusedNewcomerGetsTheRefusalAndIsClosed) {
  trktest::LogCapture logs;
  start(capOf(1, 1h), "ERR full\n");
  trktest::UnixPeer first(path);
  ASSERT_TRUE(first.connected);
  ASSERT_TRUE(trktest::waitFor([&] { return accepted.load() == 1; }));
  trktest::UnixPeer second(path);
  bool closed = false;
  EXPECT_EQ(second.readUntilClosed(&closed), "ERR full\n");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(logs.has("unix listener: all 1 connections are taken and none has been idle 3600.0 s: refusing "
                       "connection 2 and any more"))
      << logs.all();
  EXPECT_EQ(first.readUntilClosed(&closed, 50), "") << "the served one is untouched";
  EXPECT_FALSE(closed);
  EXPECT_EQ(accepted.load(), 1);
}

// Accepts that fail (out of descriptors): tried again every 100 ms, one line per run; stop
// ends the retries.
TEST_F(UnixAcceptLoop, FailedAcceptsAreTriedAgainUntilStopped) {
  trktest::LogCapture logs;
  std::atomic<int> tries{0};
  AcceptOptions options = capOf(1, 1h);
  options.checkForTest = [&tries] {
    ++tries;
    return EMFILE;
  };
  const auto started = std::chrono::steady_clock::now();
  start(options, "");
  trktest::UnixPeer waiting(path);
  ASSERT_TRUE(waiting.connected);  // in the backlog
  ASSERT_TRUE(trktest::waitFor([&] { return tries.load() >= 3; }));
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(tries.load(), elapsedMs / kAcceptRetryMs + 2) << "in " << elapsedMs << " ms";
  EXPECT_EQ(logs.count("unix listener: accept failed: Too many open files; trying again every 100 ms"), 1u)
      << logs.all();
  onPoller([this] { loop->stop(); });
  const int atStop = tries.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kAcceptRetryMs));
  EXPECT_EQ(tries.load(), atStop) << "tried again after stop";
  EXPECT_EQ(accepted.load(), 0);
}

// The counts of the lines a listener's peers cause come once the peers go quiet, with no other
// line to carry them: the acceptor's timer logs each run's count a second after its last line
// left out, and keeps watching while another kind's run goes on.
TEST_F(UnixAcceptLoop, TheCountOfARunComesASecondAfterItsLastLineWithoutAnotherLine) {
  trktest::LogCapture logs(google::GLOG_WARNING);
  start(capOf(4, 1h), "");
  auto connects = table->logRate("connects");
  auto frames = table->logRate("frames");
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 15; ++i) connects->allow();
  std::this_thread::sleep_for(600ms);
  const auto framesLast = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) frames->allow();

  ASSERT_TRUE(logs.waitFor("unix listener: connects: 5 not logged (more than 10 a second)", 5000)) << logs.all();
  const auto connectsCounted = std::chrono::steady_clock::now();
  ASSERT_TRUE(logs.waitFor("unix listener: frames: 2 not logged (more than 10 a second)", 5000)) << logs.all();
  const auto framesCounted = std::chrono::steady_clock::now();
  EXPECT_GE(connectsCounted - began, 1s);
  EXPECT_LT(connectsCounted - began, 3s);
  EXPECT_GE(framesCounted - framesLast, 1s);
  EXPECT_LT(framesCounted - framesLast, 3s);
  EXPECT_EQ(logs.count("not logged"), 2u) << logs.all();

  // A run after a quiet time is watched again.
  for (int i = 0; i < 25; ++i) connects->allow();
  EXPECT_TRUE(logs.waitFor("unix listener: connects: 15 not logged (more than 10 a second)", 5000)) << logs.all();
}

}  // namespace
