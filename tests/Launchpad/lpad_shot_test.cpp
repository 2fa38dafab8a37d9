// The framing shots stepped as the per-frame caller steps them: the control output they
// rewrite, the pitch requests that reach the simulated gimbal, the zoom requests at the
// simulated camera, the hub's tracking byte, and the frames they must skip.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Launchpad/LPShot.h"
#include "TaskFunc/CallbackCtrl.h"
#include "tests/Launchpad/PadRig.h"
#include "tests/support/LogCapture.h"

namespace {

using padtest::kFree;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const std::vector<bool> kBusy = {false, false, false};
const std::vector<bool> kDone = {false, false, true};
const std::vector<bool> kGone = {true, true, true};

// Edges on 0.3 (top) and 0.8 (bottom); a measurement noise of 0 makes the filter follow the
// raw error exactly; the prepare's zoom reference is 0.42 + 0.08 = 0.5, the exit's 0.8.
const char* kParams =
    "{\"SHOT_YMINREF\": 0.3, \"SHOT_YMAXREF\": 0.8, \"SHOT_YKLFNOISE\": 0.0, \"SHOT_YKLFKP\": 2.0,"
    " \"SCALE_5\": 0.42, \"SCALE_12\": 0.8, \"AutoZoomControl_Threshold\": 0.1}";
// The same with a measurement noise of 1: the filtered error lags the raw one.
const char* kSmoothedParams =
    "{\"SHOT_YMINREF\": 0.3, \"SHOT_YMAXREF\": 0.8, \"SHOT_YKLFNOISE\": 1.0, \"SHOT_YKLFKP\": 2.0,"
    " \"SCALE_5\": 0.42, \"SCALE_12\": 0.8, \"AutoZoomControl_Threshold\": 0.1}";

class Shots : public padtest::PadRig {
 protected:
  virtual const char* params() const { return kParams; }
  void SetUp() override {
    padtest::PadRig::SetUp();
    start(params());
    setRatio(1.0f);
    box(0.34f, 0.9f);
    out.scale = 0.5f;
  }
  void box(float top, float bottom) {
    in.target.bodyRoi->box = BoundBox<float>(0.4f, top, 0.6f, bottom);
  }
  std::vector<devsim::Packet> zooms() {
    std::vector<devsim::Packet> z;
    for (const auto& p : camera())
      if (p.header.commandId == 0xD0) z.push_back(p);
    return z;
  }
  // Pitch and yaw hundredths and the three times of each 0x05 request (roll must be free).
  std::vector<std::vector<int>> pitches() {
    std::vector<std::vector<int>> v;
    for (const auto& p : gimbal()) {
      EXPECT_EQ(p.header.commandId, 0x05);
      const std::vector<int> s = padtest::i16s(p, 3);
      EXPECT_EQ(s[0], kFree);
      std::vector<int> row = {s[1], s[2]};
      for (int t : padtest::u16sFrom(p, 3, 3)) row.push_back(t);
      v.push_back(row);
    }
    return v;
  }
};

TEST_F(Shots, PrepareAlignsTheEdgeAndWaitsForTheZoom) {
  struct Row {
    float top;
    float dy;  // written into the output
    bool finished;
  };
  const Row rows[] = {
      {0.36f, 0.01f * 2.0f * 0.3f, false},  // filtered 0.06: beyond the dead zone by 0.01
      {0.34f, 0.0f, true},                   // 0.04: inside it, and the raw error is small
      {0.5f, 0.15f * 2.0f * 0.3f, false},
      {0.1f, -0.15f * 2.0f * 0.3f, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.top);
    LPShot pad(0);
    EXPECT_EQ(pad.category.load(), 30);
    box(r.top, 0.9f);
    out.dx = 0.4f;
    EXPECT_EQ(pad.prepare(in, &out), r.finished ? kDone : kBusy);
    EXPECT_NEAR(out.dy, r.dy, 1e-6f);
    EXPECT_FLOAT_EQ(out.dx, 0.2f);
    EXPECT_TRUE(pad.started);
    EXPECT_EQ(pad.active.load(), r.finished);
  }
  EXPECT_TRUE(gimbal().empty());  // prepare only writes the output; the caller forwards it

  // The zoom stepper must answer 0 too: zoomed in at 2.0 with a large scale, it zooms out.
  setRatio(2.0f);
  box(0.34f, 0.9f);
  LPShot pad(0);
  out.scale = 0.9f;
  EXPECT_EQ(pad.prepare(in, &out), kBusy);
  std::vector<devsim::Packet> z = zooms();
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(padtest::zoomOf(z[0]).speed, 30);
  EXPECT_EQ(padtest::zoomOf(z[0]).ratio1000, 1000);
  out.scale = 0.5f;
  frame(40);
  EXPECT_EQ(pad.prepare(in, &out), kDone);

  // A scale asking to zoom in: the bound is 1.0, so no zoom request and the zoom is done.
  setRatio(1.0f);
  LPShot in0(0);
  out.scale = 0.1f;
  EXPECT_FLOAT_EQ(LPShot::shotZoomBound(), 1.0f);
  EXPECT_EQ(in0.prepare(in, &out), kDone);
  EXPECT_TRUE(zooms().empty());
}

// The preparation ends on the raw error, not on the filtered one that lags it.
class SmoothedShots : public Shots {
 protected:
  const char* params() const override { return kSmoothedParams; }
};

TEST_F(SmoothedShots, PreparationEndsOnTheRawError) {
  struct Row {
    const char* what;
    std::vector<float> tops;
    std::vector<std::vector<bool>> results;
  };
  const Row rows[] = {
      // Raw 0.08, filtered 0.04: not there yet.
      {"filtered inside, raw outside", {0.38f}, {kBusy}},
      // Raw 0.5 then 0.04; filtered about 0.25 then 0.12: there.
      {"raw inside, filtered outside", {0.8f, 0.34f}, {kBusy, kDone}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LPShot pad(0);
    for (size_t i = 0; i < r.tops.size(); ++i) {
      box(r.tops[i], 0.9f);
      frame(40);
      EXPECT_EQ(pad.prepare(in, &out), r.results[i]) << i;
    }
  }
}

TEST_F(Shots, FramesThatCannotBeUsed) {
  LPShot pad(0);
  struct Row {
    const char* what;
    float top, scale, dx;
  };
  const Row rows[] = {{"NaN top", kNaN, 0.5f, 0.0f}, {"inf top", kInf, 0.5f, 0.0f},
                      {"NaN scale", 0.34f, kNaN, 0.0f}, {"inf dx", 0.34f, 0.5f, -kInf}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    box(r.top, 0.9f);
    out.scale = r.scale;
    out.dx = r.dx;
    out.dy = 7.0f;
    EXPECT_EQ(pad.prepare(in, &out), kBusy);
    EXPECT_EQ(out.dy, 7.0f);
    EXPECT_EQ(pad.play(in, &out), kBusy);
    EXPECT_EQ(pad.yFilter->x, 0.0f);  // the filter is intact
  }
  EXPECT_FALSE(pad.started);
  EXPECT_TRUE(gimbal().empty());
  EXPECT_TRUE(zooms().empty());

  // No CtrlOut from the caller: logged, nothing sent, not finished.
  box(0.34f, 0.9f);
  EXPECT_EQ(pad.prepare(in, nullptr), kBusy);
  EXPECT_EQ(pad.play(in, nullptr), kBusy);

  // A target without an alive record, or without a body box, counts as lost.
  CtrlIn noAlive = in;
  noAlive.target.alive.reset();
  CtrlIn noBox = in;
  noBox.target.bodyRoi.reset();
  CtrlIn dead = in;
  dead.target.alive = std::make_shared<TargSubPropAlive>(0);
  dead.target.alive->alive = false;
  for (const CtrlIn* c : {&noAlive, &noBox, &dead}) {
    EXPECT_EQ(pad.prepare(*c, &out), kGone);
    EXPECT_EQ(pad.play(*c, &out), kGone);
  }
  EXPECT_EQ(pad.exit(in, &out), kGone);  // never started: nothing to undo
  EXPECT_TRUE(gimbal().empty());
}

TEST_F(Shots, ShotHoldsTheEdgeEveryFrame) {
  LPShot pad(1);  // lower body: bottom on 0.8
  EXPECT_EQ(pad.category.load(), 31);
  box(0.3f, 0.8f);
  ASSERT_EQ(pad.prepare(in, &out), kDone);
  box(0.3f, 1.1f);  // bottom 0.3 below: d = 0.25, dy = 0.25 x 2 x 0.5
  for (int i = 0; i < 3; ++i) {
    out.dx = 1.0f;
    frame(40);
    EXPECT_EQ(pad.play(in, &out), kBusy);
  }
  const std::vector<std::vector<int>> got = pitches();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& row : got) {
    EXPECT_NEAR(row[0], 25, 1);
    EXPECT_EQ(row[1], 50);
    EXPECT_EQ(std::vector<int>(row.begin() + 2, row.end()), (std::vector<int>{0, 150, 150}));
  }
  // Exit: the pitch decay starts once, the zoom heads for the exit's reference.
  EXPECT_FALSE(singleton_GimbalController()->decayActiveY);
  pad.gimbalDone = false;
  out.scale = kNaN;  // this frame's zoom step is skipped
  EXPECT_EQ(pad.exit(in, &out), kBusy);
  EXPECT_TRUE(singleton_GimbalController()->decayActiveY);
  out.scale = 0.5f;
  EXPECT_EQ(pad.exit(in, &out), kDone);
  EXPECT_FALSE(pad.active);
}

// The exit zooms toward SCALE_12 at speed 10 (the preparation's reference is SCALE_5 + 0.08 at
// speed 30).
TEST_F(Shots, ExitZoomsTowardItsOwnReference) {
  struct Row {
    const char* what;
    float scale;
    int wantSpeed;  // -1: no request, the exit ends
  };
  const Row rows[] = {
      {"below the exit's reference: zoom in, at its bound already", 0.65f, -1},
      {"above it: zoom out", 0.95f, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    setRatio(1.0f);
    LPShot pad(0);
    box(0.34f, 0.9f);
    out.scale = 0.5f;
    ASSERT_EQ(pad.prepare(in, &out), kDone);
    setRatio(2.0f);
    zooms();
    out.scale = r.scale;
    EXPECT_EQ(pad.exit(in, &out), r.wantSpeed < 0 ? kDone : kBusy);
    const std::vector<devsim::Packet> z = zooms();
    if (r.wantSpeed < 0) {
      EXPECT_TRUE(z.empty());
    } else {
      ASSERT_EQ(z.size(), 1u);
      EXPECT_EQ(padtest::zoomOf(z[0]).speed, r.wantSpeed);
      EXPECT_EQ(padtest::zoomOf(z[0]).ratio1000, 1000);
    }
  }
}

// Frames the exit cannot use (no output record; no finite scale while its zoom step is due)
// hold it for at most 30 frames in a row; then it ends as a finished exit does: the scan's
// suspension lifted, the pitch decay started, one line in the log.
TEST_F(Shots, ExitEndsAfterThirtyUnusableFrames) {
  trktest::LogCapture log(google::GLOG_WARNING);
  LPShot scan(2);
  box(0.1f, 0.8f);
  ASSERT_EQ(scan.prepare(in, &out), kDone);
  ASSERT_EQ(block().trackingOff, 1);
  for (int i = 1; i < LPShot::kExitSkipLimit; ++i) ASSERT_EQ(scan.exit(in, nullptr), kBusy) << i;
  EXPECT_EQ(block().trackingOff, 1);
  EXPECT_FALSE(singleton_GimbalController()->decayActiveY);
  EXPECT_EQ(scan.exit(in, nullptr), kDone);
  EXPECT_EQ(block().trackingOff, 0);
  EXPECT_TRUE(singleton_GimbalController()->decayActiveY);
  EXPECT_FALSE(scan.active);
  EXPECT_EQ(log.count("frames in a row without an output record or a finite scale"), 1u);

  // Scales that are not finite, broken by a usable frame (a zoom still under way): the count
  // starts again.
  LPShot shot(0);
  setRatio(1.0f);
  box(0.34f, 0.9f);
  out.scale = 0.5f;
  ASSERT_EQ(shot.prepare(in, &out), kDone);
  setRatio(2.0f);
  out.scale = kNaN;
  for (int i = 1; i < 20; ++i) ASSERT_EQ(shot.exit(in, &out), kBusy) << i;
  out.scale = 0.95f;  // zooming out
  ASSERT_EQ(shot.exit(in, &out), kBusy);
  out.scale = kInf;
  for (int i = 1; i < LPShot::kExitSkipLimit; ++i) ASSERT_EQ(shot.exit(in, &out), kBusy) << i;
  EXPECT_EQ(shot.exit(in, &out), kDone);
  EXPECT_EQ(log.count("frames in a row without an output record or a finite scale"), 2u);
}

TEST_F(Shots, ScanSweepsAndLiftsOnlyItsOwnSuspension) {
  LPShot pad(2);  // scan upper: bottom on 0.8, then up until top > 0.3
  EXPECT_EQ(pad.category.load(), 32);
  box(0.1f, 0.8f);
  ASSERT_EQ(block().trackingOff, 0);
  ASSERT_EQ(pad.prepare(in, &out), kDone);
  EXPECT_EQ(block().trackingOff, 1);  // suspended by the scan
  std::vector<float> progress;
  for (int i = 1; i <= 52; ++i) {
    frame(40);
    ASSERT_EQ(pad.play(in, &out), kBusy) << i;
    progress.push_back(pad.scanProgress);
  }
  EXPECT_NEAR(progress[49], 0.9999996f, 1e-7f);  // 0.999999642
  EXPECT_LT(progress[49], 1.0f);
  EXPECT_EQ(progress[50], 1.0f);
  const std::vector<std::vector<int>> got = pitches();
  ASSERT_EQ(got.size(), 52u);
  // 10 s scan: T 10 x 0.02, just below 0.2 in single precision, truncated to hundredths.
  EXPECT_EQ(got[0], (std::vector<int>{-19, 0, 0, 150, 150}));
  EXPECT_EQ(got[1][0], 0);                                     // then the empty table's 0 ms
  box(0.31f, 1.0f);
  EXPECT_EQ(pad.play(in, &out), kDone);
  EXPECT_TRUE(gimbal().empty());
  EXPECT_EQ(pad.exit(in, &out), kDone);
  EXPECT_EQ(block().trackingOff, 0);  // on -> off again

  // Tracking already suspended when the preparation ended: it stays so.
  editBlock([](AIStatusStru& b) { b.trackingOff = 1; });
  LPShot on(3);
  box(0.3f, 0.9f);
  ASSERT_EQ(on.prepare(in, &out), kDone);
  on.exit(in, &out);
  EXPECT_EQ(block().trackingOff, 1);

  // Ended before its preparation finished, with the byte set by someone else: it stays.
  editBlock([](AIStatusStru& b) { b.trackingOff = 0; });
  LPShot early(2);
  box(0.1f, 0.5f);
  ASSERT_EQ(early.prepare(in, &out), kBusy);
  editBlock([](AIStatusStru& b) { b.trackingOff = 1; });  // the sleep move
  const AIStatusStru before = block();
  early.exit(in, &out);
  const AIStatusStru after = block();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof after), 0);

  // Already past the end: the first play frame ends without a request.
  LPShot past(2);
  box(0.35f, 0.8f);
  ASSERT_EQ(past.prepare(in, &out), kDone);
  gimbal();
  EXPECT_EQ(past.play(in, &out), kDone);
  EXPECT_TRUE(gimbal().empty());
}

// The lower scan: top on 0.3, then a growing positive pitch speed until the bottom is above 0.8.
TEST_F(Shots, LowerScanSweepsUntilTheBottomIsAboveItsLine) {
  LPShot pad(3);
  EXPECT_EQ(pad.category.load(), 33);
  box(0.3f, 0.9f);
  ASSERT_EQ(pad.prepare(in, &out), kDone);
  gimbal();
  frame(40);
  EXPECT_EQ(pad.play(in, &out), kBusy);
  EXPECT_GT(out.dy, 0.0f);
  EXPECT_EQ(out.dx, 0.0f);
  const std::vector<std::vector<int>> got = pitches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<int>{19, 0, 0, 150, 150}));  // T 10 x 0.02
  box(0.3f, 0.81f);
  frame(40);
  EXPECT_EQ(pad.play(in, &out), kBusy);
  EXPECT_EQ(pitches().size(), 1u);
  box(0.2f, 0.79f);
  frame(40);
  EXPECT_EQ(pad.play(in, &out), kDone);
  EXPECT_TRUE(gimbal().empty());
}

}  // namespace
