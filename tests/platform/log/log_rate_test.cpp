// The bound on log lines of one kind: at most 10 a second are let through, the rest counted,
// and the count of a run of lines left out is logged once the run ends (a quiet second, or the
// bound's end), from however many threads the lines come. The lines of one packet
// (PacketLog.h) share one decision.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/log/LogRate.h"
#include "platform/log/PacketLog.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(LogRate, TenLinesASecondThenOneLineWithTheCountWhenTheRunEnds) {
  trktest::LogCapture logs;
  auto rate = std::make_unique<LogRate>("test \"Connect : \" lines");
  int allowed = 0;
  for (int i = 0; i < 25; ++i) allowed += rate->allow() ? 1 : 0;
  EXPECT_EQ(allowed, kLogLinesPerSecond);
  EXPECT_EQ(rate->notLogged(), 15u);
  EXPECT_EQ(logs.count("not logged"), 0u) << logs.all();  // the run has not ended
  // A second without a line left out ends the run: its count comes before the next line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(rate->allow());
  EXPECT_EQ(logs.count("test \"Connect : \" lines: 15 not logged (more than 10 a second)"), 1u) << logs.all();
  // A run still under way when the bound goes is counted then.
  for (int i = 0; i < 30; ++i) rate->allow();
  EXPECT_EQ(rate->notLogged(), 15u + 21u);
  rate.reset();
  EXPECT_EQ(logs.count("test \"Connect : \" lines: 21 not logged (more than 10 a second)"), 1u) << logs.all();
  EXPECT_EQ(logs.count("not logged"), 2u) << logs.all();
}

// The kinds of one listener: a line of any kind brings the count of another's ended run, so a
// flood of one kind that stops is counted at the listener's next line of whatever kind.
TEST(LogRate, ALineOfAnyKindOfTheGroupBringsTheCountsOfTheOthers) {
  trktest::LogCapture logs;
  auto group = std::make_shared<LogRateGroup>("server: ");
  auto headers = group->get("bad headers");
  EXPECT_EQ(group->get("bad headers"), headers) << "one bound per kind";
  for (int i = 0; i < 15; ++i) headers->allow();
  auto connects = group->get("connects");
  EXPECT_TRUE(connects->allow());
  EXPECT_EQ(logs.count("not logged"), 0u) << "the run has not ended: " << logs.all();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(connects->allow());
  EXPECT_EQ(logs.count("server: bad headers: 5 not logged (more than 10 a second)"), 1u) << logs.all();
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
