// The zoom, roll and speed-switch pads stepped as the per-frame caller steps them: the
// requests that reach the simulated camera and gimbal, and the hub's speed-mode byte.

#include <gtest/gtest.h>

#include <limits>

#include "Launchpad/RollActions.h"
#include "Launchpad/TsmActions.h"
#include "Launchpad/ZoomActions.h"
#include "tests/Launchpad/PadRig.h"

namespace {

using padtest::kFree;
using padtest::zoomOf;
const std::vector<bool> kZoomDone = {false, true, true};
const std::vector<bool> kZoomBusy = {false, true, false};
const std::vector<bool> kRollDone = {true, false, true};
const std::vector<bool> kRollBusy = {true, false, false};

class Pads : public padtest::PadRig {};

TEST_F(Pads, ZoomOnce) {
  start();
  struct Row {
    int direction, category;
    float ratio;
    int ms, step;
    std::vector<std::pair<std::string, int>> params;
    int wantSpeed;  // -1: no request
    int wantRatio1000;
  };
  const Row rows[] = {
      {1, 0, 3.4f, 1000, 30, {{"US_ZOOM_IN_ONCE/ZOOM_MS", 1000}, {"US_ZOOM_IN_ONCE/ZOOM_STEP", 30}}, 6, 3550},
      {-1, 1, 1.1f, 1000, 30, {{"US_ZOOM_OUT_ONCE/ZOOM_MS", 1000}, {"US_ZOOM_OUT_ONCE/ZOOM_STEP", 30}}, 6, 1000},
      {0, 3, 1.0f, 800, 0, {{"US_ZOOM_RESET/ZOOM_MS", 800}}, -1, 0},  // at 1x: nothing to cover
      {0, 3, 2.0f, 1000, 0, {{"US_ZOOM_RESET/ZOOM_MS", 1000}}, 27, 1000},
      {5, 3, 2.0f, 1000, 0, {{"US_ZOOM_RESET/ZOOM_MS", 1000}}, 27, 1000},  // another direction: as 0
      {1, 0, 2.0f, 0, 0, {}, -1, 0},  // empty table: no request, ends at once
      // Steps at the int limits: the target saturates instead of wrapping.
      {1, 0, 2.0f, 1000, 0, {{"US_ZOOM_IN_ONCE/ZOOM_MS", 1000}, {"US_ZOOM_IN_ONCE/ZOOM_STEP", 2147483647}}, 100, 3550},
      {-1, 1, 2.0f, 1000, 0, {{"US_ZOOM_OUT_ONCE/ZOOM_MS", 1000}, {"US_ZOOM_OUT_ONCE/ZOOM_STEP", 2147483647}}, 100, 1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "direction " << r.direction);
    std::map<std::pair<int, int>, std::pair<std::string, int>> table;
    int k = 0;
    for (const auto& p : r.params) table[{1, k++}] = p;
    LPadParams::Get()->fillForTest(table);
    setRatio(r.ratio);
    LPUSZoomInOrOutOnce pad(r.direction);
    EXPECT_EQ(pad.category.load(), r.category);
    frame(0);
    EXPECT_EQ(pad.prepare(in, &out), kZoomDone);
    EXPECT_TRUE(pad.active);
    std::vector<devsim::Packet> got = camera();
    if (r.wantSpeed < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].header.commandId, 0xD0);
      EXPECT_EQ(zoomOf(got[0]).speed, r.wantSpeed);
      EXPECT_EQ(zoomOf(got[0]).ratio1000, r.wantRatio1000);
    }
    // Plays for the duration, then ends; the exit stops the zoom.
    frame(pad.duration_ms);
    EXPECT_EQ(pad.play(in, &out), kZoomBusy);
    frame(1);
    EXPECT_EQ(pad.play(in, &out), kZoomDone);
    EXPECT_EQ(pad.exit(in, &out), kZoomDone);
    got = camera();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.commandId, 0xD2);
  }
  LPUSZoomInOrOutOnce never(1);
  EXPECT_EQ(never.exit(in, &out), kZoomDone);
  EXPECT_TRUE(camera().empty());
}

TEST_F(Pads, ZoomCycleTurnsAtBothEnds) {
  start();
  LPadParams::Get()->fillForTest({{{2, 1}, {"US_ZOOM_IN_OUT_CYCLE/ZOOM_STEP", 153}}});
  LPUSZoomInOutCycle pad;
  setRatio(2.0f);
  EXPECT_EQ(pad.prepare(in, &out), kZoomDone);
  EXPECT_FLOAT_EQ(pad.target_ratio, 2.4994f);
  struct Row {
    float ratio;
    int want1000;
  };
  // prepare: toward 2.4994; then 2.0 keeps going, 2.49 turns, 1.5 goes on back, 1.02 turns.
  const Row rows[] = {{2.0f, 2499}, {2.49f, 1000}, {1.5f, 1000}, {1.02f, 2499}, {2.0f, 2499}};
  for (const Row& r : rows) {
    frame(40);
    setRatio(r.ratio);
    EXPECT_EQ(pad.play(in, &out), kZoomBusy);
  }
  std::vector<devsim::Packet> got = camera();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(zoomOf(got[0]).speed, 20);
  EXPECT_EQ(zoomOf(got[0]).ratio1000, 2499);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(zoomOf(got[i + 1]).ratio1000, rows[i].want1000) << i;
  frame(40);
  EXPECT_EQ(pad.exit(in, &out), kZoomDone);
  got = camera();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(zoomOf(got[0]).ratio1000, 1000);

  // Empty table: step 0, target 1.0: 1.0 every frame.
  LPadParams::Get()->fillForTest({});
  LPUSZoomInOutCycle flat;
  setRatio(1.0f);
  frame(40);
  flat.prepare(in, &out);
  for (int i = 0; i < 3; ++i) {
    frame(40);
    flat.play(in, &out);
  }
  got = camera();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& p : got) EXPECT_EQ(zoomOf(p).ratio1000, 1000);
}

TEST_F(Pads, FixedZoomReadsItsScaleAndEndsWithItsTarget) {
  start("{\"SCALE_10\": 0.5, \"SCALE_7\": 0.2, \"AutoZoomControl_Threshold\": 0.1}");
  struct Row {
    int scale, category;
    const char* name;
  };
  const Row rows[] = {{7, 7, "SCALE_7"}, {10, 8, "SCALE_10"}, {12, 9, "SCALE_12"}, {5, 9, "SCALE_5"}, {3, 9, "SCALE_10"}};
  for (const Row& r : rows) {
    FixedZoomController pad(r.scale);
    EXPECT_EQ(pad.category.load(), r.category);
    EXPECT_STREQ(pad.scaleName(), r.name);
  }
  setRatio(1.0f);
  FixedZoomController pad(10);
  EXPECT_EQ(pad.prepare(in, &out), kZoomDone);
  out.scale = 0.1f;  // far below SCALE_10 = 0.5: zoom in toward the maximum
  EXPECT_EQ(pad.play(in, &out), kZoomBusy);
  std::vector<devsim::Packet> got = camera();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(zoomOf(got[0]).speed, 30);
  EXPECT_EQ(zoomOf(got[0]).ratio1000, 4000);
  // No CtrlOut this frame: logged, nothing sent, not finished.
  EXPECT_EQ(pad.play(in, nullptr), kZoomBusy);
  // A target without an alive record counts as not alive: the pad ends, its exit sends nothing.
  CtrlIn lost = in;
  lost.target.alive.reset();
  EXPECT_EQ(pad.play(lost, &out), kZoomDone);
  in.target.alive->alive = false;
  EXPECT_EQ(pad.play(in, &out), kZoomDone);
  EXPECT_EQ(pad.exit(in, &out), kZoomDone);
  EXPECT_TRUE(camera().empty());
}

TEST_F(Pads, RollOnce) {
  start();
  struct Row {
    int direction, angle, ms;
    int wantRoll;  // hundredths; 0 with sends false
    bool sends;
  };
  const Row rows[] = {
      {1, 30, 3000, 1000, true},   {-1, 30, 3000, -1000, true},
      {1, 30, 2500, 1500, true},   // whole seconds: 30 / 2
      {1, 400, 2000, kFree, true},  // 200 -> 179 -> not commanded
      {1, 30, 0, 0, false},        {-1, 30, 500, 0, false},  // below a second: no roll request
      {-1, std::numeric_limits<int>::min(), 1000, kFree, true},  // the negation saturates: 179
      {0, 30, 2000, 0, true},  // another direction: no lookup, the built-in angle 0 over 2000 ms
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.direction << " " << r.angle << "/" << r.ms);
    const std::string side = r.direction == 1 ? "ROLL_ROTATE_L_ONCE/" : "ROLL_ROTATE_R_ONCE/";
    LPadParams::Get()->fillForTest({{{1, 1}, {side + "ROLL_ROTATE_MS", r.ms}}, {{1, 2}, {side + "ROLL_ROTATE_ANGLE", r.angle}}});
    LPRollRotationLOrROnce pad(r.direction);
    EXPECT_EQ(pad.category.load(), r.direction == -1 ? 11 : 10);
    EXPECT_EQ(pad.prepare(in, &out), kRollDone);
    std::vector<devsim::Packet> got = gimbal();
    if (!r.sends) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].header.commandId, 0x05);
      EXPECT_EQ(padtest::i16s(got[0], 3), (std::vector<int>{r.wantRoll, kFree, kFree}));
      EXPECT_EQ(padtest::u16sFrom(got[0], 3, 3), (std::vector<int>{r.ms, 0, 0}));
    }
    frame(r.ms);
    EXPECT_EQ(pad.play(in, &out), kRollBusy);
    frame(1);
    EXPECT_EQ(pad.play(in, &out), kRollDone);
    EXPECT_EQ(pad.exit(in, &out), kRollDone);
    EXPECT_FALSE(pad.active);
    got = gimbal();
    ASSERT_EQ(got.size(), 1u);  // the roll stops, even when none was started
    EXPECT_EQ(got[0].header.commandId, 0x04);
    EXPECT_EQ(padtest::i16s(got[0], 3), (std::vector<int>{0, kFree, kFree}));
  }
  LPRollRotationLOrROnce never(1);
  never.active = true;
  EXPECT_EQ(never.exit(in, &out), kRollDone);
  EXPECT_FALSE(never.active);
  EXPECT_TRUE(gimbal().empty());
}

// The roll target of each 0x09 request (hundredths) and its time.
std::vector<std::pair<int, int>> rolls(const std::vector<devsim::Packet>& got) {
  std::vector<std::pair<int, int>> v;
  for (const auto& p : got) {
    EXPECT_EQ(p.header.commandId, 0x09);
    const std::vector<int> a = padtest::i16s(p, 3);
    EXPECT_EQ(a[1], kFree);
    EXPECT_EQ(a[2], kFree);
    v.emplace_back(a[0], padtest::u16sFrom(p, 3, 1)[0]);
  }
  return v;
}

TEST_F(Pads, RollCycle) {
  start();
  struct Row {
    uint8_t view;
    int amplitude;
    std::vector<std::pair<int, int>> want;  // prepare, then two turns (upright: the first stays)
    int exitRoll;
  };
  const Row rows[] = {
      {0, 30, {{3000, 1000}, {-3000, 1000}, {3000, 1000}}, 0},
      {1, 120, {{13400, 1000}, {13400, 1000}, {4600, 1000}}, 9000},  // 210 -> 134, swings 134 / 46
      {1, 45, {{kFree, 1000}, {kFree, 1000}, {4500, 1000}}, 9000},   // 135 kept: the client leaves roll alone
      {255, 30, {{12000, 1000}, {12000, 1000}, {6000, 1000}}, 0},    // 255 is upright; exit at 255 rolls to 0
      {0, std::numeric_limits<int>::min(), {{kFree, 1000}, {kFree, 1000}, {kFree, 1000}}, 0},  // saturates
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.view) << " " << r.amplitude);
    LPadParams::Get()->fillForTest({{{1, 1}, {"ROLL_ROTATE_LR_CYCLE/ROLL_ROTATE_MS", 2000}},
                                    {{1, 2}, {"ROLL_ROTATE_LR_CYCLE/ROLL_ROTATE_ANGLE", r.amplitude}}});
    setView(r.view);
    LPRollRotationLRCycle pad;
    EXPECT_EQ(pad.prepare(in, &out), kRollDone);
    frame(1000);
    EXPECT_EQ(pad.play(in, &out), kRollBusy);  // not yet past half
    frame(1);
    pad.play(in, &out);
    frame(1001);
    pad.play(in, &out);
    EXPECT_EQ(rolls(gimbal()), r.want);
    EXPECT_EQ(pad.exit(in, &out), kRollDone);
    EXPECT_EQ(rolls(gimbal()), (std::vector<std::pair<int, int>>{{r.exitRoll, 1000}}));
  }
  LPRollRotationLRCycle never;
  EXPECT_EQ(never.exit(in, &out), kRollDone);
  EXPECT_TRUE(gimbal().empty());
}

TEST_F(Pads, ZoomAndRoll) {
  start();
  LPadParams::Get()->fillForTest({{{1, 1}, {"ZOOM_AND_ROLL_ROTATE/ZOOM_ROLL_MS", 2000}},
                                  {{1, 2}, {"ZOOM_AND_ROLL_ROTATE/ZOOM_ROLL_ANGLE", 30}},
                                  {{1, 3}, {"ZOOM_AND_ROLL_ROTATE/ZOOM_ROLL_STEP", 100}}});
  setRatio(1.0f);
  ZoomAndRollRatate pad;
  EXPECT_EQ(pad.prepare(in, &out), (std::vector<bool>{false, false, true}));
  frame(500);
  pad.play(in, &out);  // toward 3.5
  frame(501);
  pad.play(in, &out);  // turns: 1.0 and the other side
  frame(1001);
  pad.play(in, &out);  // turns again: 3.5 and +angle
  std::vector<devsim::Packet> zooms = camera();
  ASSERT_EQ(zooms.size(), 4u);
  const int want[] = {1980, 3500, 1000, 3500};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zoomOf(zooms[i]).ratio1000, want[i]) << i;
  EXPECT_EQ(rolls(gimbal()), (std::vector<std::pair<int, int>>{{3000, 1000}, {-3000, 1000}, {3000, 1000}}));
  setView(255);  // the zoom-and-roll exit takes 255 as upright
  EXPECT_EQ(pad.exit(in, &out), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(zoomOf(camera().at(0)).ratio1000, 1000);
  EXPECT_EQ(rolls(gimbal()), (std::vector<std::pair<int, int>>{{9000, 1000}}));

  // Empty table: a 0 ms roll and alternating 3.5 / 1.0 every frame.
  LPadParams::Get()->fillForTest({});
  setView(0);
  ZoomAndRollRatate flat;
  frame(1);
  flat.prepare(in, &out);
  for (int i = 0; i < 3; ++i) {
    frame(1);
    flat.play(in, &out);
  }
  std::vector<devsim::Packet> z = camera();
  ASSERT_EQ(z.size(), 4u);
  EXPECT_EQ(zoomOf(z[0]).ratio1000, 1000);
  EXPECT_EQ(zoomOf(z[1]).ratio1000, 3500);
  EXPECT_EQ(zoomOf(z[2]).ratio1000, 1000);
  EXPECT_EQ(zoomOf(z[3]).ratio1000, 3500);
  EXPECT_EQ(rolls(gimbal()), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {0, 0}, {0, 0}}));
}

TEST_F(Pads, SpeedSwitches) {
  start();
  editBlock([](AIStatusStru& b) { b.speedMode = 2; });
  TsmSwitch sw;
  EXPECT_EQ(sw.prepare(in, &out), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(block().speedMode, 4);
  EXPECT_EQ(sw.play(in, &out), (std::vector<bool>{true, true, false}));
  editBlock([](AIStatusStru& b) {
    b.speedMode = 3;  // the user's change is temporary by design
    b.xoffset = 0.25f;
  });
  const AIStatusStru before = block();
  EXPECT_EQ(sw.exit(in, &out), (std::vector<bool>{true, true, true}));
  AIStatusStru after = block();
  EXPECT_EQ(after.speedMode, 2);
  after.speedMode = before.speedMode;  // nothing else changed
  EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);

  TsmLazy lazy;
  lazy.prepare(in, &out);
  EXPECT_EQ(block().speedMode, 0);
  editBlock([](AIStatusStru& b) { b.speedMode = 3; });
  EXPECT_EQ(lazy.play(in, &out), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(block().speedMode, 0);
  lazy.exit(in, &out);
  EXPECT_EQ(block().speedMode, 2);

  // Ended before its prepare: the mode stays.
  TsmSwitch early;
  editBlock([](AIStatusStru& b) { b.speedMode = 1; });
  early.exit(in, &out);
  EXPECT_EQ(block().speedMode, 1);
  EXPECT_EQ(early.active.load(), false);
}

}  // namespace
