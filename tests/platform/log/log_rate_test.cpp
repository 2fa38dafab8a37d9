// The bound on log lines of one kind: at most 10 a second are let through, the rest counted,
// and the count of a run of lines left out is logged once the run ends (a quiet second, seen by
// the next line, the group's check or the bound's end) or its source stops, from however many
// threads the lines come. The lines of one packet (PacketLog.h) share one decision. Time is the
// test's own clock: nothing here sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/log/LogRate.h"
#include "platform/log/PacketLog.h"
#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

// A steady clock the test moves by hand.
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(int64_t(1) << 40);
  LogClock clock() const {
    auto t = ns;
    return [t] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t->load())); };
  }
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

TEST(LogRate, TenLinesASecondThenOneLineWithTheCountWhenTheRunEnds) {
  trktest::LogCapture logs;
  TestClock t;
  auto rate = std::make_unique<LogRate>("test \"Connect : \" lines", kLogLinesPerSecond, t.clock());
  int allowed = 0;
  for (int i = 0; i < 25; ++i) allowed += rate->allow() ? 1 : 0;
  EXPECT_EQ(allowed, kLogLinesPerSecond);
  EXPECT_EQ(rate->notLogged(), 15u);
  t.advance(999ms);
  EXPECT_EQ(rate->endQuietRun(), std::optional<LogRate::Clock::duration>(1ms)) << "1 ms of the quiet second left";
  EXPECT_EQ(logs.count("not logged"), 0u) << logs.all();  // the run has not ended
  // A second without a line left out ends the run: its count comes before the next line.
  t.advance(1ms);
  EXPECT_TRUE(rate->allow());
  EXPECT_EQ(logs.count("test \"Connect : \" lines: 15 not logged (more than 10 a second)"), 1u) << logs.all();
  // A run still under way when the bound goes is counted then.
  for (int i = 0; i < 30; ++i) rate->allow();
  EXPECT_EQ(rate->notLogged(), 15u + 21u);
  rate.reset();
  EXPECT_EQ(logs.count("test \"Connect : \" lines: 21 not logged (more than 10 a second)"), 1u) << logs.all();
  EXPECT_EQ(logs.count("not logged"), 2u) << logs.all();
}

// A run that never ends shows its count so far once a minute.
TEST(LogRate, ARunThatGoesOnShowsItsCountSoFarOnceAMinute) {
  trktest::LogCapture logs;
  TestClock t;
  LogRate rate("steady lines", kLogLinesPerSecond, t.clock());
  // 20 lines a second, 2 every 100 ms: those of the second half of each second are left out,
  // the first at 0.5 s, so the run never has a quiet second.
  for (int step = 0; step < 610; ++step) {
    rate.allow();
    rate.allow();
    t.advance(100ms);
  }
  EXPECT_EQ(logs.count("steady lines: 601 not logged so far (more than 10 a second)"), 1u) << logs.all();
  EXPECT_EQ(logs.count("not logged"), 1u) << logs.all();
}

// The kinds of one listener: the count of an ended run comes with a line of any kind, with the
// group's own check (the listener's timer calls it) or, for runs under way, when the source
// stops; the check tells how long until the earliest run under way can end.
TEST(LogRate, TheGroupEndsTheRunsOfItsKinds) {
  trktest::LogCapture logs;
  TestClock t;
  auto group = std::make_shared<LogRateGroup>("server: ", t.clock());
  auto headers = group->get("bad headers");
  EXPECT_EQ(group->get(std::string("bad headers")), headers) << "one bound per kind";
  auto connects = group->get("connects");
  EXPECT_EQ(group->endQuietRuns(), std::nullopt) << "no run under way";

  for (int i = 0; i < 15; ++i) headers->allow();
  t.advance(400ms);
  for (int i = 0; i < 12; ++i) connects->allow();
  EXPECT_EQ(group->endQuietRuns(), std::optional<LogRate::Clock::duration>(600ms));
  t.advance(700ms);  // the headers' run has ended, the connects' has not
  EXPECT_EQ(group->endQuietRuns(), std::optional<LogRate::Clock::duration>(300ms));
  EXPECT_EQ(logs.count("server: bad headers: 5 not logged (more than 10 a second)"), 1u) << logs.all();
  EXPECT_EQ(logs.count("not logged"), 1u) << logs.all();

  // A line of another kind brings the ended runs of the others.
  for (int i = 0; i < 10; ++i) headers->allow();  // a new window: all let through, no run
  t.advance(1s);
  auto other = group->get("others");
  EXPECT_TRUE(other->allow());
  EXPECT_EQ(logs.count("server: connects: 2 not logged (more than 10 a second)"), 1u) << logs.all();

  // The source stops: the runs under way are counted as they stand.
  for (int i = 0; i < 13; ++i) headers->allow();
  group->endRuns();
  EXPECT_EQ(logs.count("server: bad headers: 3 not logged (more than 10 a second)"), 1u) << logs.all();
  group->endRuns();
  EXPECT_EQ(logs.count("not logged"), 3u) << "a run is counted once: " << logs.all();
}

// The watchers hear of each run that begins (not of each line left out), the first live one
// only; one that says it is gone is dropped.
TEST(LogRate, TheFirstLiveWatcherHearsOfEachRunThatBegins) {
  TestClock t;
  auto group = std::make_shared<LogRateGroup>("server: ", t.clock());
  int gone = 0, live = 0;
  group->addRunWatcher([&gone] {
    ++gone;
    return false;
  });
  group->addRunWatcher([&live] {
    ++live;
    return true;
  });
  auto rate = group->get("frames");
  for (int i = 0; i < 50; ++i) rate->allow();
  EXPECT_EQ(live, 1);
  EXPECT_EQ(gone, 1);
  t.advance(1s);
  group->endQuietRuns();
  for (int i = 0; i < 50; ++i) rate->allow();
  EXPECT_EQ(live, 2) << "a second run";
  EXPECT_EQ(gone, 1) << "dropped after it said it was gone";
}

// Lines written deep down name their kind only: the scope's group bounds them; outside a
// scope every line is written.
TEST(LogRate, ALineOfAKindIsBoundedByTheGroupOfTheScope) {
  trktest::LogCapture logs;
  TestClock t;
  auto group = std::make_shared<LogRateGroup>("listener: ", t.clock());
  for (int i = 0; i < 15; ++i) LOG_PEER_CAUSED("refusals", ERROR) << "refused " << i;
  EXPECT_EQ(logs.count("refused "), 15u);
  {
    const LogRateScope scope(group);
    for (int i = 0; i < 15; ++i) LOG_PEER_CAUSED("refusals", ERROR) << "refused again " << i;
    {
      const LogRateScope unbounded(nullptr);
      LOG_PEER_CAUSED("refusals", ERROR) << "refused inside";
    }
    LOG_PEER_CAUSED("refusals", ERROR) << "refused after";
  }
  EXPECT_EQ(logs.count("refused again "), 10u) << logs.all();
  EXPECT_EQ(logs.count("refused inside"), 1u) << "an inner scope without a group bounds nothing";
  EXPECT_EQ(logs.count("refused after"), 0u) << "the outer scope is back";
  EXPECT_EQ(group->get("refusals")->notLogged(), 6u);
  LogRunsAtStop atStop;
  atStop.add(group);
  atStop.endRuns();
  EXPECT_TRUE(logs.has("listener: refusals: 6 not logged (more than 10 a second)")) << logs.all();
}

TEST(LogRate, NoCountLineWhenNothingWasLeftOut) {
  trktest::LogCapture logs;
  {
    LogRate rate("quiet lines");
    for (int i = 0; i < kLogLinesPerSecond; ++i) EXPECT_TRUE(rate.allow());
  }
  EXPECT_EQ(logs.count("not logged"), 0u) << logs.all();
}

TEST(LogRate, ThreadsShareOneBound) {
  LogRate rate("shared lines");
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) allowed += rate.allow() ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  // 4,000 lines in well under a few seconds: a few seconds' worth let through at most.
  EXPECT_GE(allowed.load(), kLogLinesPerSecond);
  EXPECT_LE(allowed.load(), 5 * kLogLinesPerSecond);
  EXPECT_EQ(rate.notLogged(), uint64_t(4000 - allowed.load()));
}

// The lines of one packet: all written or none, at most 10 packets of a kind a second, the
// rest counted per packet; a thread working for the packet's handler counts with it; outside
// a scope every line is written.
TEST(PacketLog, APacketsLinesShareOneDecisionPerKind) {
  trktest::LogCapture logs;
  auto group = std::make_shared<LogRateGroup>("bus: ");
  auto name = [](uint32_t key) { return "packets of kind " + std::to_string(key); };
  auto packet = [&](uint32_t key) {
    PacketLogScope scope(group.get(), key, name);
    PACKET_LOG(WARNING) << "first line of " << key;
    std::thread([scope = PacketLogScope::current(), key] {
      PacketLogAdopt adopt(scope);
      PACKET_LOG(WARNING) << "second line of " << key;
    }).join();
  };
  for (int i = 0; i < 25; ++i) packet(7);
  packet(8);  // another kind has a bound of its own
  EXPECT_EQ(logs.count("first line of 7"), size_t(kLogLinesPerSecond)) << logs.all();
  EXPECT_EQ(logs.count("second line of 7"), size_t(kLogLinesPerSecond)) << logs.all();
  EXPECT_EQ(logs.count("line of 8"), 2u) << logs.all();
  PACKET_LOG(WARNING) << "no packet";
  EXPECT_EQ(logs.count("no packet"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  packet(7);
  EXPECT_EQ(logs.count("bus: packets of kind 7: 15 not logged (more than 10 a second)"), 1u) << logs.all();
}

}  // namespace
