// The composition and move pads stepped as the per-frame caller steps them: the hub's
// status-block bytes they write, the requests that reach the simulated camera and gimbal, and
// the pan history.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Launchpad/CompositionMove.h"
#include "Launchpad/MoveOperator.h"
#include "tests/Launchpad/PadRig.h"
#include "tests/support/LogCapture.h"

namespace {

using padtest::kFree;
using padtest::zoomOf;

// Steps the pads by hand through prepare, play and exit. The third element of each result is the
// pad's finished flag. What a pad did is read from the hub's block and from the packets that
// gimbal() and camera() hand over, each call returning those since the last one. Within a test the
// block, pose, ratio and parameter table carry over from one pad to the next, so the order of the
// steps matters, and several rows first reset a byte that the pad before them left set.
class Moves : public padtest::PadRig {
 protected:
  // The block with only the named bytes allowed to differ from `before`.
  void expectOnly(const AIStatusStru& before, const std::function<void(AIStatusStru&)>& allowed) {
    // Applies the permitted edit to a copy of the old block and compares all its bytes with the
    // current one. A stray write to a field nobody thought of therefore fails too, as does a
    // missing permitted write whose value differs from the old one.
    AIStatusStru want = before;
    allowed(want);
    AIStatusStru now = block();
    EXPECT_EQ(std::memcmp(&want, &now, sizeof now), 0);
  }
};

// Maps full parameter names to values. The pair keys only have to differ, so a running number
// beside a fixed 9 is enough. An empty map gives an empty table, which the speed 0 row of the
// gimbal test relies on.
void table(std::map<std::string, int> m) {
  std::map<std::pair<int, int>, std::pair<std::string, int>> t;
  int k = 0;
  for (const auto& e : m) t[{9, k++}] = {e.first, e.second};
  LPadParams::Get()->fillForTest(t);
}

TEST_F(Moves, CompositionSweeps) {
  start();
  struct Row {
    int direction, category;
    float start;
    int finishingStep;
    float last;  // the offset written by that step
  };
  // The rows fit steps of 0.01. Direction 2 runs from -0.3 through 61 steps to 0.31, so a sweep
  // toward an edge ends on the first offset beyond 0.3. Direction 3 returns from 0.3 to the middle
  // in 30 steps and does not overshoot.
  const Row rows[] = {
      {2, 41, -0.3f, 61, 0.31f}, {1, 40, 0.0f, 31, -0.31f}, {3, 42, 0.3f, 30, 0.0f},
      {-2, 44, 0.3f, 61, -0.31f}, {-1, 43, 0.0f, 31, 0.31f}, {-3, 45, -0.3f, 30, 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.direction);
    CompositionMove pad(r.direction);
    EXPECT_EQ(pad.category.load(), r.category);
    // The sign of the direction picks the name and its absolute value the number: -2 has category
    // 44 and reads COMPOSITION_R_TO_L_2/COMPOSITION_MS.
    table({{std::string(r.category <= 42 ? "COMPOSITION_L_TO_R_" : "COMPOSITION_R_TO_L_") +
                std::to_string(std::abs(r.direction)) + "/COMPOSITION_MS",
            2100}});
    // 0.77 is no row's start offset, so prepare's write shows even in the rows that start at 0.
    editBlock([](AIStatusStru& b) { b.xoffset = 0.77f; });
    const AIStatusStru before = block();
    EXPECT_EQ(pad.prepare(in, &out), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(xoffset(), r.start);
    expectOnly(before, [&](AIStatusStru& b) { b.xoffset = r.start; });
    // Within 30 ms of the last step: nothing.
    frame(30);
    EXPECT_EQ(pad.play(in, &out), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(xoffset(), r.start);
    int steps = 0;
    std::vector<bool> res;
    // A frame of 31 ms is just past the 30 ms limit, so each pass makes one step. The cap of 100
    // keeps a pad that never finishes from hanging the test.
    do {
      frame(31);
      res = pad.play(in, &out);
      ++steps;
    } while (!res[2] && steps < 100);
    EXPECT_EQ(steps, r.finishingStep);
    // Thirty float additions need not land exactly on 0, hence a bound instead of equality.
    if (r.last == 0.0f) EXPECT_LT(std::fabs(xoffset()), 1e-6f);
    else EXPECT_NEAR(xoffset(), r.last, 1e-5f);
    EXPECT_EQ(pad.exit(in, &out), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(xoffset(), 0.0f);
  }
}

TEST_F(Moves, CompositionWithoutTimeOrDirection) {
  start();
  // With no positive duration there is no usable step size. The offset must stay at its start
  // value and finite, and the pad must still end.
  for (int ms : {0, -5}) {
    SCOPED_TRACE(ms);
    table({{"COMPOSITION_L_TO_R_2/COMPOSITION_MS", ms}});
    CompositionMove pad(2);
    pad.prepare(in, &out);
    EXPECT_EQ(xoffset(), -0.3f);
    // 10 ms is inside the step interval, so even a pad without time stays busy until its first
    // step is due.
    frame(10);
    EXPECT_EQ(pad.play(in, &out), (std::vector<bool>{true, false, false}));
    frame(31);
    EXPECT_EQ(pad.play(in, &out), (std::vector<bool>{true, false, true}));  // its first step ends it
    EXPECT_EQ(xoffset(), -0.3f);
    EXPECT_TRUE(std::isfinite(xoffset()));
    pad.exit(in, &out);
    EXPECT_EQ(xoffset(), 0.0f);
  }
  // The random pad: keeps its offset and ends at its first step.
  table({{"COMPOSITION_RANDOM/COMPOSITION_MS", 2100}});
  CompositionMove random(0);
  EXPECT_EQ(random.category.load(), 46);
  random.prepare(in, &out);
  // Written after prepare, so the value can only survive if play leaves it alone. This pad is not
  // exited, which keeps 0.2 in the block for the check below.
  editBlock([](AIStatusStru& b) { b.xoffset = 0.2f; });
  frame(31);
  EXPECT_EQ(random.play(in, &out), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(xoffset(), 0.2f);
  // Exit before prepare leaves the offset.
  CompositionMove never(1);
  EXPECT_EQ(never.exit(in, &out), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(xoffset(), 0.2f);
}

TEST_F(Moves, GimbalMovesStartStopAndEnd) {
  start();
  const int kMin = std::numeric_limits<int>::min();
  struct Row {
    int argument, category;
    std::map<std::string, int> params;
    std::vector<int> speeds;  // hundredths sent with 0x04: roll, pitch, yaw
  };
  // Table speeds become hundredths, 10 giving 1000, and the sign carries the direction. The
  // diagonal rows use 10 and 20 so that swapped axes would show. With kMin a packet still goes out
  // but commands no axis, whereas the empty table commands a real pitch speed of 0.
  const Row rows[] = {
      {0, 50, {{"MOVE_OBJECT_UP/MOVE_SPD", 10}}, {kFree, -1000, kFree}},
      {1, 51, {{"MOVE_OBJECT_DOWN/MOVE_SPD", 10}}, {kFree, 1000, kFree}},
      {2, 52, {{"MOVE_OBJECT_LEFT/MOVE_SPD", 10}}, {kFree, kFree, 1000}},
      {3, 53, {{"MOVE_OBJECT_RIGHT/MOVE_SPD", 10}}, {kFree, kFree, -1000}},
      {5, 54, {{"MOVE_OBJECT_UP_RIGHT/MOVE_SPD_Y", 10}, {"MOVE_OBJECT_UP_RIGHT/MOVE_SPD_X", 20}}, {kFree, -1000, -2000}},
      {4, 55, {{"MOVE_OBJECT_UP_LEFT/MOVE_SPD_Y", 10}, {"MOVE_OBJECT_UP_LEFT/MOVE_SPD_X", 20}}, {kFree, -1000, 2000}},
      {8, 56, {{"MOVE_OBJECT_CIRCLE_CW/MOVE_SPD", 10}}, {-1000, kFree, kFree}},
      {9, 57, {{"MOVE_OBJECT_CIRCLE_CCW/MOVE_SPD", 10}}, {1000, kFree, kFree}},
      {0, 50, {{"MOVE_OBJECT_UP/MOVE_SPD", kMin}}, {kFree, kFree, kFree}},  // the negation saturates
      {0, 50, {}, {kFree, 0, kFree}},                                        // empty table: speed 0
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.category);
    table(r.params);
    // The previous row's exit leaves the byte at 1. Without this reset the check after prepare
    // would pass even if prepare wrote nothing.
    editBlock([](AIStatusStru& b) { b.trackingOff = 0; });
    const AIStatusStru before = block();
    MoveOperator pad(r.argument);
    EXPECT_EQ(pad.category.load(), r.category);
    EXPECT_EQ(pad.prepare(in, &out), (std::vector<bool>{true, false, true}));
    expectOnly(before, [](AIStatusStru& b) { b.trackingOff = 1; });
    std::vector<devsim::Packet> got = gimbal();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.commandId, 0x04);
    EXPECT_EQ(padtest::i16s(got[0], 3), r.speeds);
    EXPECT_EQ(pad.exit(in, &out), (std::vector<bool>{true, false, true}));
    got = gimbal();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.commandId, 0x07);
    EXPECT_EQ(got[0].payload, std::vector<uint8_t>{1});
    EXPECT_EQ(block().trackingOff, 1);  // handed over to the user
  }

  // The end tests: strict limits, and the axis' speed under 1.
  struct End {
    int argument;
    float roll, pitch, rollV, pitchV;
    bool finished;
  };
  // Both conditions must hold: -50 is past the -45 limit, but a pitch speed of 1.0 is not below 1,
  // so the move goes on. Roll counts by size, as -120.5 ends pad 8. The diagonals end on pitch
  // alone, and the left move ignores pitch even at -89.
  const End ends[] = {
      {0, 0, -45.0f, 0, 0, false}, {0, 0, -45.1f, 0, 0.5f, true}, {0, 0, -50.0f, 0, 1.0f, false},
      {1, 0, 40.0f, 0, 0, false},  {1, 0, 40.1f, 0, -0.9f, true}, {1, 0, 41.0f, 0, 1.0f, false},
      {8, 120.0f, 0, 0, 0, false}, {8, -120.5f, 0, 0.5f, 0, true}, {9, 121.0f, 0, 1.0f, 0, false},
      {4, 0, -46.0f, 0, 0, true},  {5, 0, -46.0f, 0, 0, true},     {2, 0, -89.0f, 0, 0, false},
  };
  for (const End& e : ends) {
    SCOPED_TRACE(testing::Message() << e.argument << " " << e.roll << " " << e.pitch);
    MoveOperator pad(e.argument);
    pad.prepare(in, &out);
    setPose(e.roll, e.pitch, 0.0f, e.rollV, e.pitchV);
    EXPECT_EQ(pad.play(in, &out), (std::vector<bool>{true, false, e.finished}));
  }
  // Discards the packets of the loop above, so that the emptiness check below sees only the
  // unprepared pad.
  gimbal();

  // Never prepared: the exit sends nothing.
  MoveOperator never(0);
  EXPECT_EQ(never.exit(in, &out), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(gimbal().empty());
}

TEST_F(Moves, ZoomMoves) {
  start();
  table({{"MOVE_OBJECT_IN/ZOOM_SPD", 30}, {"MOVE_OBJECT_OUT/ZOOM_SPD", 40}});
  // Set so that prepare's clearing of the byte is visible.
  editBlock([](AIStatusStru& b) { b.autoZoom = 1; });
  // 58 already at the maximum: one request in prepare, none in play, which ends at once.
  setRatio(4.0f, 4.0f);
  MoveOperator in58(10);
  EXPECT_EQ(in58.category.load(), 58);
  EXPECT_EQ(in58.prepare(in, &out), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(block().autoZoom, 0);
  frame(1);
  EXPECT_EQ(in58.play(in, &out), (std::vector<bool>{false, true, true}));
  std::vector<devsim::Packet> got = camera();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(zoomOf(got[0]).speed, 30);
  EXPECT_EQ(zoomOf(got[0]).ratio1000, 4000);
  EXPECT_EQ(in58.exit(in, &out), (std::vector<bool>{false, true, true}));
  got = camera();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.commandId, 0xD2);

  // 59 zooms out every frame until 1.02.
  setRatio(2.0f);
  MoveOperator out59(11);
  out59.prepare(in, &out);
  frame(1);
  EXPECT_EQ(out59.play(in, &out), (std::vector<bool>{false, true, false}));
  setRatio(1.02f);
  frame(1);
  EXPECT_EQ(out59.play(in, &out), (std::vector<bool>{false, true, true}));
  got = camera();
  // One request from prepare and one from the play at 2.0. The play at 1.02 ends the move without
  // sending, and with no exit called there is no stop packet either.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(zoomOf(got[1]).speed, 40);
  EXPECT_EQ(zoomOf(got[1]).ratio1000, 1000);

  // 81: a pure function of the ratio; at 1x nothing is sent (not speed -1).
  struct Row {
    float ratio;
    int speed;
  };
  // The speeds fit (ratio - 1) x 20: 3.0 gives 40 and 6.0 gives 100. At 1.019 the result is still
  // -1, so a ratio that close to wide counts as reset already.
  for (const Row& r : {Row{1.0f, -1}, Row{1.019f, -1}, Row{3.0f, 40}, Row{6.0f, 100}})
    EXPECT_EQ(MoveOperator::zoomResetSpeed(r.ratio), r.speed) << r.ratio;
  setRatio(1.0f);
  MoveOperator reset81(13);
  EXPECT_EQ(reset81.category.load(), 81);
  frame(1);
  reset81.prepare(in, &out);
  EXPECT_TRUE(camera().empty());
  setRatio(3.0f);
  MoveOperator reset81b(13);
  frame(1);
  reset81b.prepare(in, &out);
  got = camera();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(zoomOf(got[0]).speed, 40);
  EXPECT_EQ(zoomOf(got[0]).ratio1000, 1000);
}

TEST_F(Moves, AxisResetAndPanHistory) {
  start();
  trktest::LogCapture logs;
  table({{"GIMBAL_LP_RESET/AXIS_RESET_MS", 1000}});
  setPose(0, 10.0f, 33.5f);
  MoveOperator reset(12);
  EXPECT_EQ(reset.category.load(), 80);
  EXPECT_EQ(reset.prepare(in, &out), (std::vector<bool>{true, false, true}));
  std::vector<devsim::Packet> got = gimbal();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.commandId, 0x09);
  // No pan has been remembered yet, so yaw stays free although the gimbal stands at 33.5. Its time
  // is sent all the same.
  EXPECT_EQ(padtest::i16s(got[0], 3), (std::vector<int>{0, 0, kFree}));
  EXPECT_EQ(padtest::u16sFrom(got[0], 3, 6), (std::vector<int>{1000, 1000, 1000, 0, 0, 0}));
  EXPECT_FALSE(logs.contains("BACK PAN: "));
  // The pad waits 100 ms beyond its 1000 ms: at 1100 it is still busy, at 1101 it ends.
  frame(1100);
  EXPECT_EQ(reset.play(in, &out), (std::vector<bool>{true, false, false}));
  frame(1);
  EXPECT_EQ(reset.play(in, &out), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(reset.exit(in, &out), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(gimbal().empty());  // the reset sends no stop

  PanHistory::Get()->activate();  // as the executor does before 52's prepare
  EXPECT_TRUE(logs.contains("HISTORY PAN: 33.5"));
  // Turned away only after activate() took the pan, so the 3350 expected below proves that the
  // remembered 33.5 is used and not the current -60. View 1 moves the roll target from 0 to 90
  // degrees.
  setPose(0, 0, -60.0f);
  setView(1);
  MoveOperator back(12);
  back.prepare(in, &out);
  got = gimbal();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(padtest::i16s(got[0], 3), (std::vector<int>{9000, 0, 3350}));
  EXPECT_TRUE(logs.contains("BACK PAN: 33.5"));

  // 91: nothing sent; its exit lets tracking and both axes go again, in one block edit.
  editBlock([](AIStatusStru& b) {
    b.pan = 0;
    b.pitch = 0;
  });
  MoveOperator internal(14);
  EXPECT_EQ(internal.category.load(), 91);
  internal.prepare(in, &out);
  EXPECT_EQ(block().trackingOff, 1);
  EXPECT_EQ(internal.play(in, &out), (std::vector<bool>{true, false, false}));
  internal.exit(in, &out);
  const AIStatusStru b = block();
  EXPECT_EQ(b.trackingOff, 0);
  EXPECT_EQ(b.pan, 1);
  EXPECT_EQ(b.pitch, 1);
  EXPECT_TRUE(gimbal().empty());
}

}  // namespace
