// The launch pad's vocabulary: the validators, the peak zoom speed, the stopwatch, the base
// pad's phases and status entry, and the parameter table.

#include <gtest/gtest.h>

#include <vector>

#include "Launchpad/LPadBase.h"

namespace {

TEST(LPadVocabulary, CategoryValidatorAcceptsTheListedNumbersOnly) {
  std::vector<int> accepted = {0, 1, 2, 3, 20, 70, 71, 80, 81, 90};
  for (int v = 6; v <= 12; ++v) accepted.push_back(v);
  for (int v = 30; v <= 33; ++v) accepted.push_back(v);
  for (int v = 40; v <= 46; ++v) accepted.push_back(v);
  for (int v = 50; v <= 60; ++v) accepted.push_back(v);
  for (int v : accepted) {
    // -7 is not an accepted number, so it shows whether the validator wrote the out-value.
    LPadCategory c = static_cast<LPadCategory>(-7);
    EXPECT_TRUE(getLPadCategory(v, &c)) << v;
    EXPECT_EQ(int(c), v);
  }
  // Most of these sit in the gaps beside accepted ranges, such as 13 after 6 to 12 and 34 after 30
  // to 33, where a wrong bound would show.
  for (int v : {4, 5, 13, 91, -1, 255, 19, 34, 47, 61, 82}) {
    LPadCategory c = static_cast<LPadCategory>(-7);
    EXPECT_FALSE(getLPadCategory(v, &c)) << v;
    EXPECT_EQ(int(c), -7) << "out-value changed for " << v;
  }
}

TEST(LPadVocabulary, SmallEnumerationsAndFinders) {
  struct Row {
    int value;
    bool exe, list, action;
  };
  // The three enumerations accept different ranges: 3 is valid only as an exe action, and 2 is
  // valid for exe and list but not for action.
  const Row rows[] = {{-1, false, false, false}, {0, true, true, true}, {1, true, true, true},
                      {2, true, true, false},    {3, true, false, false}, {4, false, false, false}};
  for (const Row& r : rows) {
    // 9 lies outside every row, so an out-value still at 9 after a refusal was not written.
    LPadExeAction a = static_cast<LPadExeAction>(9);
    LPExeCategory l = static_cast<LPExeCategory>(9);
    LPActionCategory c = static_cast<LPActionCategory>(9);
    EXPECT_EQ(getLPadExeAction(r.value, &a), r.exe) << r.value;
    EXPECT_EQ(int(a), r.exe ? r.value : 9);
    EXPECT_EQ(getLPExeCategory(r.value, &l), r.list) << r.value;
    EXPECT_EQ(int(l), r.list ? r.value : 9);
    EXPECT_EQ(getLPActionCategory(r.value, &c), r.action) << r.value;
    EXPECT_EQ(int(c), r.action ? r.value : 9);
  }
  // An empty list matches nothing, not even 0, so it does not stand for "any category".
  EXPECT_FALSE(findLPadCategory({}, 0));
  EXPECT_TRUE(findLPadCategory({SHOT_UPPER_BODY, TSM_SWITCH}, 90));
  EXPECT_FALSE(findLPadCategory({SHOT_UPPER_BODY, TSM_SWITCH}, 31));
  EXPECT_TRUE(findLPExeCategory({LP_RUNNING_LIST}, 1));
  EXPECT_FALSE(findLPActionCategory({LP_ACTION_GIMBAL}, 0));
}

TEST(LPadVocabulary, PeakSpeed) {
  struct Row {
    int distance, ms, speed;
  };
  // A distance or time of zero or less gives -1. That differs from 0, which a valid but slow move
  // gives, such as 5 in 1000 ms.
  const Row rows[] = {{10, 0, -1}, {0, 500, -1}, {-5, 500, -1}, {10, -3, -1},
                      {100, 100, 100}, {5, 1000, 0}, {50, 1000, 12}, {30, 1000, 6}};
  for (const Row& r : rows) EXPECT_EQ(get_vpeak_speed(r.distance, r.ms), r.speed) << r.distance << "/" << r.ms;
}

class Timer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is shared by all stopwatches and this one reads a member of the fixture, so
    // TearDown must remove it before the fixture is destroyed.
    LPTimer::setClockForTest([this] { return now; });
  }
  void TearDown() override { LPTimer::setClockForTest(nullptr); }
  // Starts away from zero, so a stopwatch that returned the raw clock reading would be noticed.
  double now = 1000.0;
};

TEST_F(Timer, Sequences) {
  LPTimer t;
  now += 50;
  EXPECT_EQ(t.elapsed_ms(), 0.0f);  // never started
  t.pause();                        // a stopped timer adds nothing
  now += 70;
  EXPECT_EQ(t.elapsed_ms(), 0.0f);

  t.start();
  now += 100;
  EXPECT_FLOAT_EQ(t.elapsed_ms(), 100.0f);
  t.pause();
  now += 500;
  EXPECT_FLOAT_EQ(t.elapsed_ms(), 100.0f);  // constant while paused
  t.pause();                                 // pause twice: still 100, not 600
  EXPECT_FLOAT_EQ(t.elapsed_ms(), 100.0f);
  now += 300;
  // The 800 ms since the first pause are not counted: 100 from before plus the next 40 gives 140.
  // start() keeps the earlier reading, while restart() below drops it.
  t.start();  // continues from the paused reading
  now += 40;
  EXPECT_FLOAT_EQ(t.elapsed_ms(), 140.0f);
  t.restart();  // from 0 again
  now += 25;
  EXPECT_FLOAT_EQ(t.elapsed_ms(), 25.0f);
}

TEST(LPadBaseTest, PhasesAndStatusEntry) {
  LPadBase pad;
  CtrlIn in;
  CtrlOut out;
  // Each base phase reports all three parts done on its first call, so a pad that overrides none
  // of them holds nothing up.
  const std::vector<bool> done = {true, true, true};
  EXPECT_EQ(pad.prepare(in, &out), done);
  EXPECT_EQ(pad.play(in, &out), done);
  EXPECT_EQ(pad.exit(in, &out), done);
  ASSERT_NE(pad.timer, nullptr);
  // The stopwatch exists as soon as the pad does, but the base phases leave it at 0.
  EXPECT_EQ(pad.timer->elapsed_ms(), 0.0f);

  // The entry takes four bytes; the last two keep their 0xAA fill, which shows that serialize()
  // writes no further.
  unsigned char entry[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  int len = 0;
  pad.category = 0x1FF;  // only the low byte goes out
  pad.active = true;
  pad.serialize(entry, &len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::vector<unsigned char>(entry, entry + 6),
            (std::vector<unsigned char>{0xFF, 1, 0xFF, 0xFF, 0xAA, 0xAA}));
  pad.category = 33;
  pad.active = false;
  pad.serialize(entry, &len);
  EXPECT_EQ(std::vector<unsigned char>(entry, entry + 4), (std::vector<unsigned char>{33, 0, 0xFF, 0xFF}));
}

// A pad destroyed through its base pointer runs its own destructor.
struct Counted : LPadBase {
  explicit Counted(int* n) : n(n) {}
  ~Counted() override { ++*n; }
  // Points at the test's counter, which must outlive the pad because the destructor writes to it.
  int* n;
};
TEST(LPadBaseTest, DestroyedThroughTheBase) {
  int n = 0;
  std::unique_ptr<LPadBase> pad(new Counted(&n));
  pad.reset();
  EXPECT_EQ(n, 1);
}

TEST(LPadParamsTest, EmptyThenFirstMatchInKeyOrder) {
  std::shared_ptr<LPadParams> params = LPadParams::Get();
  // Callers share one table, so what fillForTest() puts in stays visible to later users in the
  // process. The lookups on an empty table must therefore come before it.
  EXPECT_EQ(params, LPadParams::Get());
  // An unknown name gives 0, so a caller cannot tell it from a stored 0.
  EXPECT_EQ(params->lookup("US_ZOOM_IN_ONCE/ZOOM_MS"), 0);
  EXPECT_EQ(params->lookup(""), 0);
  // The rows are given out of key order on purpose: taking the first one listed would give 20 for
  // "A/X".
  params->fillForTest({{{2, 1}, {"A/X", 20}}, {{1, 5}, {"A/X", 15}}, {{1, 7}, {"A/XY", 7}}});
  EXPECT_EQ(params->lookup("A/X"), 15);  // key (1,5) comes before (2,1)
  EXPECT_EQ(params->lookup("A/XY"), 7);
  EXPECT_EQ(params->lookup("A/"), 0);
  // The explicit length 4 keeps the trailing zero byte in the name. A comparison that stopped at
  // that zero would match "A/X" and give 15.
  EXPECT_EQ(params->lookup(std::string("A/X\0", 4)), 0);  // same bytes, other length
}

}  // namespace
