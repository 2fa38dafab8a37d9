// The framing controller: the box path, the common chain (filters, dead zones, gains), the
// score-map composition, the face points, the target miss counter, and the frames it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DataShared.pb.h"
#include "TaskFunc/CallbackCtrl.h"
#include "TaskFunc/Controller.h"
#include "platform/log/Displayer.h"
#include "tests/TaskFunc/ControllerRig.h"
#include "tests/support/LogCapture.h"

using namespace ctrltest;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The all-zero result of a step that is refused.
void expectRefused(const CtrlOut& o) {
  EXPECT_EQ(o.dx, 0.0f);
  EXPECT_EQ(o.dy, 0.0f);
  EXPECT_EQ(o.scale, 0.0f);
  EXPECT_EQ(o.rawDx, 0.0f);
  EXPECT_EQ(o.rawDy, 0.0f);
  EXPECT_FALSE(o.valid);
  EXPECT_EQ(o.confidence, 0);
}

class Framing : public ::testing::Test {
 public:
  Rig rig;
  std::unique_ptr<Controller> make(const std::string& params) {
    return std::make_unique<Controller>(rig.options(params));
  }
  CtrlIn frame(const BoundBox<float>& b, int ratio = 1, std::shared_ptr<BlobGeneral<float>> map = nullptr,
               SelectType kind = SelectType::Default) {
    CtrlIn in;
    in.target = target(b.xmin, b.ymin, b.xmax, b.ymax, kind);
    in.ratio = ratio;
    in.scoreMap = std::move(map);
    return in;
  }
};

// ---- box path ----

TEST_F(Framing, BoxPathTable) {
  rig.hub.targetType = 1;  // the box path only
  auto c = make(plain());
  EXPECT_EQ(c->single->width_, 64);
  EXPECT_EQ(c->single->height_, 36);
  struct Row {
    BoundBox<float> box;
    float rawDx, rawDy, dx, dy, scale;
  };
  const std::vector<Row> rows = {
      {{0.25f, 0.25f, 0.75f, 0.75f}, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
      {{0.0f, 0.25f, 0.5f, 0.75f}, 0.25f, 0.0f, 0.25f, 0.0f, 1.0f},
      {{0.25f, 0.5f, 0.75f, 1.0f}, 0.0f, -0.25f, 0.0f, 0.25f, 1.0f},
      {{0.6f, 0.0f, 0.8f, 0.4f}, -0.2f, 0.3f, -0.2f, -0.3f, 0.32f},
  };
  for (const Row& r : rows) {
    const CtrlOut o = c->run_once(frame(r.box));
    EXPECT_FLOAT_EQ(o.rawDx, r.rawDx) << r.box.print();
    EXPECT_FLOAT_EQ(o.rawDy, r.rawDy) << r.box.print();
    EXPECT_FLOAT_EQ(o.dx, r.dx) << r.box.print();
    EXPECT_FLOAT_EQ(o.dy, r.dy) << r.box.print();
    EXPECT_FLOAT_EQ(o.scale, r.scale) << r.box.print();
    EXPECT_TRUE(o.valid);
    EXPECT_EQ(o.confidence, 100);
  }
}

TEST_F(Framing, OffsetsScaleWithTheOutputAspect) {
  rig.hub.targetType = 1;
  rig.hub.xoffset = 0.2f;
  rig.hub.yoffset = 0.1f;
  auto c = make(plain());
  struct Row {
    bool vertical;
    int ratio;
    float rawDx, rawDy;
  };
  const std::vector<Row> rows = {
      {false, 1, 0.2f, 0.1f},      {false, 3, 0.15f, 0.1f},   {false, 5, 0.1125f, 0.1f},
      {true, 2, 0.2f, 0.1f},       {true, 4, 0.2f, 0.075f},   {true, 5, 0.2f, 0.05625f},
  };
  for (const Row& r : rows) {
    rig.vertical = r.vertical;
    const CtrlOut o = c->run_once(frame({0.25f, 0.25f, 0.75f, 0.75f}, r.ratio));
    EXPECT_FLOAT_EQ(o.rawDx, r.rawDx) << r.vertical << " " << r.ratio;
    EXPECT_FLOAT_EQ(o.rawDy, r.rawDy) << r.vertical << " " << r.ratio;
  }
}

TEST_F(Framing, RatioOfTheWrongOrientationIsFatal) {
  rig.hub.targetType = 1;
  auto c = make(plain());
  for (int ratio : {2, 4, 0, 6}) {
    rig.vertical = false;
    EXPECT_DEATH(c->run_once(frame({0.25f, 0.25f, 0.75f, 0.75f}, ratio)), "ratio not matched the vertical flag.");
  }
  for (int ratio : {1, 3, -1}) {
    rig.vertical = true;
    EXPECT_DEATH(c->run_once(frame({0.25f, 0.25f, 0.75f, 0.75f}, ratio)), "ratio not matched the vertical flag.");
  }
}

TEST_F(Framing, MotionModeUsesItsOwnVerticalBias) {
  rig.hub.targetType = 1;
  rig.hub.yoffset = 0.1f;
  rig.hub.ctrlMode = 2;
  auto c = make(plain(R"("dy_bias_for_motion_mode": -0.05)"));
  EXPECT_FLOAT_EQ(c->run_once(frame({0.25f, 0.25f, 0.75f, 0.75f})).rawDy, -0.05f);
  rig.hub.ctrlMode = 0;
  EXPECT_FLOAT_EQ(c->run_once(frame({0.25f, 0.25f, 0.75f, 0.75f})).rawDy, 0.1f);
}

TEST_F(Framing, DeadZoneHysteresis) {
  rig.hub.targetType = 1;
  auto c = make(plain(R"("ComWorkSingle_DxThyGap_Min": 0.05, "ComWorkSingle_DxThyGap_Max": 0.1)"));
  const float errors[] = {0.03f, 0.08f, 0.12f, 0.08f, 0.04f, -0.12f};
  const float commands[] = {0.0f, 0.0f, 0.07f, 0.03f, 0.0f, -0.07f};
  for (int k = 0; k < 6; ++k) {
    const float cx = 0.5f - errors[k];  // box centre that gives this error
    const CtrlOut o = c->run_once(frame({cx - 0.1f, 0.4f, cx + 0.1f, 0.6f}));
    EXPECT_NEAR(o.dx, commands[k], 1e-6) << k;
  }
  c->single->resetTarget();
  EXPECT_FALSE(c->single->latchX);
}

TEST_F(Framing, FirstStepSeedsTheFiltersAndResetStartsAgain) {
  rig.hub.targetType = 1;
  auto c = make(R"({"ComWorkSingle_Dx_KLF_Noise": 1, "ComWorkSingle_Dy_KLF_Noise": 1,
                    "ComWorkSingle_Scale_KLF_Noise": 1, "ComWorkSingle_DxDy_KLF_Noise": 1,
                    "ComWorkSingle_Gain_Dx": 2, "ComWorkSingle_Gain_Dy": 2})");
  const BoundBox<float> a(0.0f, 0.25f, 0.5f, 0.75f), b(0.5f, 0.0f, 1.0f, 0.5f);
  CtrlOut o = c->run_once(frame(a));
  EXPECT_FLOAT_EQ(o.dx, 0.5f);  // 0.25 x gain 2, unfiltered
  EXPECT_FLOAT_EQ(o.scale, 1.0f);
  ASSERT_TRUE(c->single->filters.dx && c->single->filters.point);
  o = c->run_once(frame(b));
  EXPECT_GT(o.dx, -0.5f);  // filtered toward -0.5
  EXPECT_LT(o.dx, 0.5f);
  c->single->resetTarget();
  EXPECT_FALSE(c->single->filters.dx || c->single->filters.dy || c->single->filters.scale || c->single->filters.point);
  o = c->run_once(frame(b));
  EXPECT_FLOAT_EQ(o.dx, -0.5f);
  EXPECT_FLOAT_EQ(o.dy, -0.5f);
}

TEST_F(Framing, DefaultParametersCommandNothing) {
  rig.hub.targetType = 1;
  auto c = make("{}");
  const CtrlOut o = c->run_once(frame({0.0f, 0.5f, 0.5f, 1.0f}));
  EXPECT_FLOAT_EQ(o.rawDx, 0.25f);
  EXPECT_FLOAT_EQ(o.rawDy, -0.25f);
  EXPECT_FLOAT_EQ(o.scale, 1.0f);
  EXPECT_EQ(o.dx, 0.0f);
  EXPECT_EQ(o.dy, 0.0f);
}

// A missing body box or a non-finite one: an all-zero result and nothing of the per-target
// state touched.
TEST_F(Framing, UnusableTargetsAreRefused) {
  trktest::LogCapture logs;
  rig.hub.targetType = 1;
  auto c = make(R"({"ComWorkSingle_Dx_KLF_Noise": 0, "ComWorkSingle_DxThyGap_Min": 0.05,
                    "ComWorkSingle_DxThyGap_Max": 0.1})");
  CtrlIn missing = frame({0.25f, 0.25f, 0.75f, 0.75f});
  missing.target.bodyRoi.reset();
  std::vector<CtrlIn> bad = {missing};
  for (const BoundBox<float>& b : {BoundBox<float>(kNaN, 0.2f, 0.5f, 0.6f), BoundBox<float>(0.1f, 0.2f, INFINITY, 0.6f),
                                   BoundBox<float>(0.1f, -INFINITY, 0.5f, 0.6f), BoundBox<float>(0.1f, 0.2f, 0.5f, kNaN)})
    bad.push_back(frame(b));
  for (const CtrlIn& in : bad) expectRefused(c->run_once(in));
  EXPECT_FALSE(c->single->filters.dx);
  EXPECT_FALSE(c->single->latchX);
  EXPECT_TRUE(singleton_GainAdapter_X()->trace.empty());
  EXPECT_TRUE(logs.has("has no body box"));
  EXPECT_TRUE(logs.has("non-finite body box"));
  // A good frame afterwards starts the filter from its own value.
  EXPECT_FLOAT_EQ(c->run_once(frame({0.0f, 0.25f, 0.5f, 0.75f})).rawDx, 0.25f);
  EXPECT_FLOAT_EQ(c->single->filters.dx->x, 0.25f);
}

// A finite box can measure beyond the float range (its centre or area overflows): refused as a
// non-finite box is, so the filter seeded by the frames before keeps its value and the next
// frame is controlled again; the chain itself never keeps a value beyond the range.
TEST_F(Framing, MeasuresBeyondTheFloatRangeAreRefused) {
  trktest::LogCapture logs;
  rig.hub.targetType = 1;
  auto c = make(R"({"ComWorkSingle_Dx_KLF_Noise": 1, "ComWorkSingle_Dy_KLF_Noise": 1,
                    "ComWorkSingle_Scale_KLF_Noise": 1, "ComWorkSingle_DxDy_KLF_Noise": 1,
                    "ComWorkSingle_Gain_Dx": 3e38, "ComWorkSingle_Gain_Dy": 1})");
  const BoundBox<float> good(0.25f, 0.25f, 0.75f, 0.75f);  // centred: error 0
  struct Row {
    const char* what;
    BoundBox<float> box;
  };
  const Row rows[] = {
      {"centre beyond the range", {3e38f, 0.2f, 3.2e38f, 0.6f}},     // l + r overflows: error -inf
      {"area beyond the range", {-3e38f, 0.2f, 3e38f, 0.6f}},        // r - l overflows: scale inf
      {"error x gain beyond the range", {-10.0f, 0.25f, -9.0f, 0.75f}},  // error 10, filtered, x 3e38
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    c->single->resetTarget();
    c->run_once(frame(good));
    c->run_once(frame(good));
    const KLFScalar dx = *c->single->filters.dx, scale = *c->single->filters.scale;
    const KLFSecOrder px = *c->single->filters.point->x;
    expectRefused(c->run_once(frame(r.box)));
    EXPECT_EQ(c->single->filters.dx->x, dx.x);
    EXPECT_EQ(c->single->filters.dx->p, dx.p);
    EXPECT_EQ(c->single->filters.scale->x, scale.x);
    EXPECT_EQ(c->single->filters.point->x->x, px.x);
    EXPECT_EQ(c->single->filters.point->x->p00, px.p00);
    for (int k = 0; k < 3; ++k) {
      const CtrlOut next = c->run_once(frame(good));
      EXPECT_TRUE(std::isfinite(next.dx) && std::isfinite(next.dy) && std::isfinite(next.scale)) << k;
      EXPECT_FLOAT_EQ(next.rawDx, 0.0f);
      EXPECT_TRUE(next.valid);
    }
  }
  EXPECT_TRUE(logs.has("gives a non-finite error or scale"));
  EXPECT_TRUE(logs.has("beyond the float range"));
  // The first frame after a reset made the point filter; refused, it is not kept.
  c->single->resetTarget();
  c->run_once(frame({-10.0f, 0.25f, -9.0f, 0.75f}));
  EXPECT_FALSE(c->single->filters.dx || c->single->filters.point);
  EXPECT_FLOAT_EQ(c->run_once(frame({0.0f, 0.25f, 0.5f, 0.75f})).rawDx, 0.25f);
  EXPECT_FLOAT_EQ(c->single->filters.dx->x, 0.25f);
}

// ---- score map ----

class ScoreMapPath : public Framing {};

TEST_F(ScoreMapPath, GridComesFromTheNetworkBlob) {
  auto c = make(plain());
  EXPECT_EQ(c->single->width_, 64);
  EXPECT_EQ(c->single->height_, 36);
  ASSERT_EQ(c->single->grid.size(), 64u * 36u);
  EXPECT_FLOAT_EQ(c->single->grid[0].x, 0.5f / 64);
  EXPECT_FLOAT_EQ(c->single->grid[65].x, 1.5f / 64);
  EXPECT_FLOAT_EQ(c->single->grid[65].y, 1.5f / 36);
}

TEST_F(ScoreMapPath, SupportDecidesTheBlend) {
  auto c = make(plain());
  struct Row {
    const char* what;
    BoundBox<float> box;
    int cells;
    bool recomputed;
  };
  // Cells vote for a point 0.1 right of their own: the map's horizontal error is 0.1.
  ScoreMap map(1.0f, 0.1f, 0.0f);
  const std::vector<Row> rows = {
      {"less than a cell", BoundBox<float>(0.50f, 0.50f, 0.51f, 0.51f), 0, false},
      {"20 cells", cellBox(10, 10, 16, 15), 20, false},
      {"21 cells", cellBox(10, 10, 18, 14), 21, true},
      {"300 cells", cellBox(10, 5, 40, 16), 300, true},
  };
  for (const Row& r : rows) {
    c->single->resetTarget();
    const CtrlOut o = c->run_once(frame(r.box, 1, map.blob));
    const float boxDx = 0.5f - (r.box.xmin + r.box.xmax) / 2.0f;
    const float beta = std::min(r.cells * 0.005f, 1.0f);
    const float expected = r.recomputed ? (1 - beta) * boxDx + beta * 0.1f : (1 - beta) * boxDx;
    EXPECT_NEAR(o.rawDx, expected, 1e-5) << r.what;
    EXPECT_FLOAT_EQ(c->single->boxDx, boxDx) << r.what;
    EXPECT_NEAR(c->single->mapDx, r.recomputed ? 0.1f : 0.0f, 1e-5) << r.what;
    EXPECT_EQ(o.confidence, r.cells >= 20 ? std::min(r.cells, 100) : 0) << r.what;
  }
}

TEST_F(ScoreMapPath, MapValuesFadeWithoutSupport) {
  auto c = make(plain());
  ScoreMap map(1.0f, 0.1f, 0.0f);
  c->run_once(frame(cellBox(10, 5, 40, 16), 1, map.blob));
  EXPECT_NEAR(c->single->mapDx, 0.1f, 1e-5);
  const float scale = c->single->mapScale;
  c->run_once(frame(BoundBox<float>(0.50f, 0.50f, 0.51f, 0.51f), 1, map.blob));
  EXPECT_NEAR(c->single->mapDx, 0.09f, 1e-5);
  EXPECT_FLOAT_EQ(c->single->mapScale, scale * 0.9f);
}

TEST_F(ScoreMapPath, TrustTable) {
  struct Row {
    const char* what;
    std::string params;
    BoundBox<float> box;
    bool valid;
    int confidence;
  };
  // 150 cells in a box of area A: K = A x skew.
  const BoundBox<float> b150 = cellBox(10, 5, 26, 16);  // 15 x 10 cells
  const BoundBox<float> b15 = cellBox(10, 5, 16, 9);    // 5 x 3 cells
  const float A150 = b150.width() * b150.height(), A15 = b15.width() * b15.height();
  const std::vector<Row> rows = {
      {"N 150, K 300", plain(R"("ComWorkSingle_Area_Skew": )" + std::to_string(300.5f / A150)), b150, true, 100},
      {"N 15, K 10", plain(R"("ComWorkSingle_Area_Skew": )" + std::to_string(10.5f / A15)), b15, true, 0},
      {"N 15, K 30", plain(R"("ComWorkSingle_Area_Skew": )" + std::to_string(30.5f / A15)), b15, false, 0},
      {"N 15, small box", plain(R"("ComWorkSingle_Area_Skew": )" + std::to_string(30.5f / A15) +
                                R"(, "ComWorkSingle_SmallBoxNeglect": 0.5)"),
       b15, true, 0},
      // K beyond the int range saturates: 15 cells are not the 100 asked for.
      {"N 15, K beyond the int range", plain(R"("ComWorkSingle_Area_Skew": 1e30)"), b15, false, 0},
      {"N 150, K below the int range", plain(R"("ComWorkSingle_Area_Skew": -1e30)"), b150, true, 100},
  };
  ScoreMap map;
  for (const Row& r : rows) {
    SingleController s(std::make_shared<SingleController::ControllerArgs>(
                           SingleController::ControllerArgs::fetch(*ParamStore::from_text(r.params, "t"))),
                       64, 36, {[this] { return rig.hub; }, [] { return false; }, [] { return 0.0f; },
                                ParamStore::from_text(r.params, "t")});
    s.init(64, 36);
    const CtrlOut o = s.run(frame(r.box, 1, map.blob));
    EXPECT_EQ(o.valid, r.valid) << r.what;
    EXPECT_EQ(o.confidence, r.confidence) << r.what;
  }
}

TEST_F(ScoreMapPath, CellsUnderTwoPersonsAndWeights) {
  auto c = make(plain(R"("ComWorkSingle_Scale_Order": 2, "ComWorkSingle_ScoreMap_Scale_Threshold": 0.3)"));
  ScoreMap map(0.5f, 0.1f, 0.0f);  // weight 0.25 each
  const BoundBox<float> box = cellBox(10, 5, 40, 16);  // 29 x 10 cells
  // Below the threshold: not counted.
  for (int j = 11; j < 40; ++j) map.set(6, j, 0.2f, 0.0f, 0.0f);
  CtrlIn in = frame(box, 1, map.blob);
  // A second person over columns 11..20 and the target itself: those cells lie under two boxes.
  in.bodies = {box, BoundBox<float>(10.6f / 64, 0.0f, 20.6f / 64, 1.0f)};
  const CtrlOut o = c->run_once(in);
  const int N = 29 * 9, M = N - 10 * 9;
  EXPECT_EQ(o.confidence, 100);
  EXPECT_FLOAT_EQ(c->single->mapScale, 0.25f);  // the best weight
  const float beta = std::min(M * 0.005f, 1.0f);
  const float boxDx = 0.5f - (box.xmin + box.xmax) / 2.0f;
  EXPECT_NEAR(o.rawDx, (1 - beta) * boxDx + beta * 0.1f, 1e-5);
}

// The window's half-size is clamped to 3..7; a parameter beyond the int range saturates first.
TEST_F(ScoreMapPath, WindowScaleAroundTheBestCell) {
  struct Row {
    const char* range;
    int R;
  };
  const Row rows[] = {{"1", 3}, {"5", 5}, {"9", 7}, {"1e10", 7}, {"-1e10", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.range);
    auto c = make(plain(std::string(R"("ComWorkSingle_Scale_Order": 1, "ComWorkSingle_Scale_Cal_Mode": 1,)"
                                    R"( "ComWorkSingle_Scale_Statistics_Range": )") +
                        r.range));
    ScoreMap map(0.5f);
    map.set(0, 0, 1.0f, 0.0f, 0.0f);  // outside the box, inside the window of a corner cell
    map.set(1, 1, 0.9f, 1.5f / 64, 1.5f / 36);  // the best cell
    const CtrlOut o = c->run_once(frame(cellBox(0, 0, 30, 10), 1, map.blob));
    // Window rows and columns 0..1+R: one cell of 1.0, one of 0.9, the rest 0.5.
    const int n = (r.R + 2) * (r.R + 2);
    EXPECT_NEAR(c->single->mapScale, (1.0f + 0.9f + float(n - 2) * 0.5f) / float(n), 1e-5);
    EXPECT_TRUE(std::isfinite(o.scale));
  }
}

TEST_F(ScoreMapPath, PortraitCropMapsTheVerticalVote) {
  rig.vertical = true;
  auto c = make(plain());
  const BoundBox<float> box = cellBox(10, 5, 40, 16);
  struct Row {
    int ratio;
    float offset, gain;
  };
  for (const Row& r : std::vector<Row>{{2, 0.0f, 1.0f}, {4, 0.125f, 0.75f}, {5, 0.21875f, 0.5625f}}) {
    ScoreMap map;
    for (int i = 0; i < 36; ++i)
      for (int j = 0; j < 64; ++j) map.set(i, j, 1.0f, (j + 0.5f) / 64, 0.5f);  // every vote: y = 0.5
    c->single->resetTarget();
    c->run_once(frame(box, r.ratio, map.blob));
    // mapDy = mean of (mapped 0.5 - gy) over rows 6..15 + the scaled vertical offset (0).
    float sum = 0;
    for (int i = 6; i < 16; ++i) sum += (r.offset + r.gain * 0.5f) - (i + 0.5f) / 36;
    EXPECT_NEAR(c->single->mapDy, sum / 10, 1e-5) << r.ratio;
  }
}

TEST_F(ScoreMapPath, ControlModeOneBiasFollowsTheGimbalScale) {
  struct Row {
    const char* what;
    std::string params;
    float lastScale;
    float bias;
  };
  const std::string s0 = R"("dy_bias_satu_limited": 0.2, "dy_bias_patch_scale_start": 0.5, )";
  const std::vector<Row> rows = {
      {"half way", s0 + R"("dy_bias_patch_scale_end": 1.0)", 0.75f, 0.1f},
      {"saturated", s0 + R"("dy_bias_patch_scale_end": 1.0)", 3.0f, 0.2f},
      {"below the start", s0 + R"("dy_bias_patch_scale_end": 1.0)", 0.4f, 0.0f},
      {"end below the start", s0 + R"("dy_bias_patch_scale_end": 0.4)", 0.75f, 0.0f},
      {"end at the start", s0 + R"("dy_bias_patch_scale_end": 0.5)", 0.75f, 0.0f},
  };
  for (const Row& r : rows) {
    if (::testing::Test::HasFailure()) break;
    // The bias values are read once per process: each row in a child of its own.
    EXPECT_EXIT(
        {
          rig.hub.ctrlMode = 1;
          rig.lastScale = r.lastScale;
          auto c = make(plain(r.params));
          ScoreMap map;
          const BoundBox<float> small(0.50f, 0.40f, 0.51f, 0.41f);
          const CtrlOut o = c->run_once(frame(small, 1, map.blob));
          const float expected = 0.5f - (small.ymin + small.ymax) / 2.0f + r.bias;
          if (std::fabs(o.rawDy - expected) > 1e-6f || rig.lastScaleReads != 1) {
            fprintf(stderr, "rawDy %f expected %f reads %d\n", o.rawDy, expected, rig.lastScaleReads);
            std::exit(1);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << r.what;
  }
}

TEST_F(ScoreMapPath, BoxPathStepsNeverReadTheGimbalController) {
  rig.hub.ctrlMode = 1;
  auto c = make(plain());
  ScoreMap map;
  c->run_once(frame(cellBox(10, 5, 40, 16), 1, map.blob, SelectType(1)));  // not a default selection
  c->run_once(frame(cellBox(10, 5, 40, 16), 1, nullptr));                 // no map this frame
  EXPECT_EQ(rig.lastScaleReads, 0);
  c->run_once(frame(cellBox(10, 5, 40, 16), 1, map.blob));
  EXPECT_EQ(rig.lastScaleReads, 1);
}

// A map due but not given: the box values, as in the box path.
TEST_F(ScoreMapPath, MissingMapTakesTheBoxPath) {
  auto c = make(plain());
  const CtrlOut o = c->run_once(frame({0.0f, 0.25f, 0.5f, 0.75f}, 1, nullptr));
  EXPECT_FLOAT_EQ(o.rawDx, 0.25f);
  EXPECT_TRUE(o.valid);
  EXPECT_EQ(o.confidence, 100);
}

// A box reaching beyond the frame takes the cells inside it only (ASan catches reads past
// the map).
TEST_F(ScoreMapPath, BoxBeyondTheFrameStaysOnTheGrid) {
  auto c = make(plain());
  ScoreMap map(1.0f, 0.1f, 0.0f);
  for (const BoundBox<float>& b : {BoundBox<float>(-0.5f, -0.5f, 1.5f, 1.5f), BoundBox<float>(-40.f, 0.2f, 0.3f, 90.f),
                                   BoundBox<float>(0.9f, -1e10f, 1e10f, 0.5f)}) {
    c->single->resetTarget();
    const CtrlOut o = c->run_once(frame(b, 1, map.blob));
    EXPECT_TRUE(std::isfinite(o.rawDx)) << b.print();
    EXPECT_NEAR(c->single->mapDx, 0.1f, 1e-5) << b.print();
  }
  // An area beyond the float range: read on the grid only, then refused.
  c->single->resetTarget();
  EXPECT_FALSE(c->run_once(frame(BoundBox<float>(0.9f, -1e30f, 1e30f, 0.5f), 1, map.blob)).valid);
  EXPECT_EQ(c->single->mapDx, 0.0f);
  const CtrlOut whole = c->run_once(frame(BoundBox<float>(-0.5f, -0.5f, 1.5f, 1.5f), 1, map.blob));
  EXPECT_EQ(whole.confidence, 100);
}

TEST_F(ScoreMapPath, NonFiniteCellsAreSkipped) {
  auto c = make(plain());
  ScoreMap map(1.0f, 0.1f, 0.0f);
  const BoundBox<float> box = cellBox(10, 5, 40, 16);
  map.set(6, 11, kNaN, 0.5f, 0.5f);
  map.set(7, 12, 1.0f, INFINITY, 0.5f);
  map.set(8, 13, 1.0f, 0.5f, -INFINITY);
  const CtrlOut o = c->run_once(frame(box, 1, map.blob));
  EXPECT_NEAR(c->single->mapDx, 0.1f, 1e-5);
  EXPECT_EQ(o.confidence, 100);
  EXPECT_TRUE(std::isfinite(o.dx) && std::isfinite(o.dy) && std::isfinite(o.scale));
}

// Two cells voting near the largest float make the map's error overflow: the step is refused
// and the map values stay as they were, so the frames with too little support that follow fade
// finite values (a kept inf would make their blend 0 x inf = NaN, which the dead zone turns
// into a silent dx 0 with valid 1).
TEST_F(ScoreMapPath, VotesBeyondTheFloatRangeAreRefusedAndNotKept) {
  trktest::LogCapture logs;
  auto c = make(plain());
  ScoreMap map(1.0f, 0.1f, 0.0f);
  const BoundBox<float> wide = cellBox(10, 5, 40, 16);  // 290 cells
  c->run_once(frame(wide, 1, map.blob));
  ASSERT_NEAR(c->single->mapDx, 0.1f, 1e-5);
  const float boxDx = c->single->boxDx, mapScale = c->single->mapScale;
  map.set(6, 11, 1.0f, 3e38f, 0.5f);
  map.set(6, 12, 1.0f, 3e38f, 0.5f);
  expectRefused(c->run_once(frame(cellBox(10, 5, 38, 16), 1, map.blob)));
  EXPECT_TRUE(logs.has("gives a non-finite error or scale"));
  EXPECT_NEAR(c->single->mapDx, 0.1f, 1e-5);  // nothing of the step kept
  EXPECT_EQ(c->single->boxDx, boxDx);
  EXPECT_EQ(c->single->mapScale, mapScale);
  // Frames of 20 cells or fewer: the map values fade, the box steers.
  const BoundBox<float> small = cellBox(10, 10, 16, 15);  // 20 cells, centred left of the frame
  float fade = 0.1f;
  for (int k = 0; k < 3; ++k) {
    fade *= 0.9f;
    const CtrlOut o = c->run_once(frame(small, 1, map.blob));
    const float expected = 0.9f * (0.5f - (small.xmin + small.xmax) / 2.0f) + 0.1f * fade;
    EXPECT_NEAR(o.rawDx, expected, 1e-5) << k;
    EXPECT_NEAR(o.dx, expected, 1e-5) << k;
    EXPECT_NEAR(c->single->mapDx, fade, 1e-6) << k;
  }
}

// The map's average needs a total weight other than 0 and within the float range; a negative
// total (scores below 0 weighed by the score) averages as any other.
TEST_F(ScoreMapPath, TotalWeightTable) {
  struct Row {
    const char* what;
    std::string params;
    float score;
    bool mapSteers;
  };
  const std::vector<Row> rows = {
      {"zero", plain(R"("ComWorkSingle_Scale_Order": 1)"), 0.0f, false},
      {"negative", plain(R"("ComWorkSingle_Scale_Order": 1, "ComWorkSingle_ScoreMap_Scale_Threshold": -1)"), -0.5f,
       true},
      {"beyond the range", plain(R"("ComWorkSingle_Scale_Order": 2)"), 1e20f, false},  // each weight 1e40: inf
  };
  const BoundBox<float> box = cellBox(10, 5, 40, 16);  // 290 cells: beta 1
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto c = make(r.params);
    ScoreMap map(r.score, 0.3f, 0.2f);
    const CtrlOut o = c->run_once(frame(box, 1, map.blob));
    if (r.mapSteers) {
      EXPECT_NEAR(o.rawDx, 0.3f, 1e-5);
      EXPECT_NEAR(o.rawDy, 0.2f, 1e-5);
      EXPECT_EQ(o.scale, 0.0f);  // no weight above 0: the best weight stays 0
    } else {
      EXPECT_FLOAT_EQ(o.rawDx, 0.5f - (box.xmin + box.xmax) / 2.0f);
      EXPECT_FLOAT_EQ(o.rawDy, 0.5f - (box.ymin + box.ymax) / 2.0f);
      EXPECT_FLOAT_EQ(o.scale, 4.0f * box.width() * box.height());
    }
    EXPECT_TRUE(o.valid);
  }
}

TEST_F(ScoreMapPath, DisplaySinkGetsEveryVote) {
  auto c = make(plain());
  c->single->displayer = std::make_shared<Displayer>();
  ScoreMap map(1.0f, 0.1f, 0.0f);
  c->run_once(frame(cellBox(10, 5, 13, 8), 1, map.blob));  // rows 6..7, columns 11..12
  const auto votes = c->single->displayer->recorded<datashared::ComPointInfo>();
  ASSERT_EQ(votes.size(), 5u);
  EXPECT_EQ(votes[0].xypos(), 6 + 11 * 65536);
  EXPECT_EQ(votes[3].xypos(), 7 + 12 * 65536);
  ASSERT_EQ(votes[0].xysw_size(), 4);
  EXPECT_NEAR(votes[0].xysw(0), 0.1f, 1e-6);
  EXPECT_EQ(votes[0].xysw(2), 1.0f);
  EXPECT_EQ(votes[4].xypos(), -1);
  EXPECT_EQ(votes[4].xysw(3), 4.0f);  // SW
}

TEST_F(ScoreMapPath, MapsOfAnotherShapeAreFatal) {
  auto c = make(plain());
  const BoundBox<float> box = cellBox(10, 5, 40, 16);
  EXPECT_DEATH(c->run_once(frame(box, 1, ScoreMap(1, 0, 0, 36, 63).blob)), "Check failed: width == width_ ");
  EXPECT_DEATH(c->run_once(frame(box, 1, ScoreMap(1, 0, 0, 35, 64).blob)), "Check failed: height == height_ ");
  EXPECT_DEATH(c->run_once(frame(box, 1, ScoreMap(1, 0, 0, 36, 64, 2).blob)), "Check failed: channels >= 3");
  auto flat = std::make_shared<BlobGeneral<float>>(std::vector<int>{3, 36, 64}, false, 0, "flat");
  EXPECT_DEATH(c->run_once(frame(box, 1, flat)), "Check failed: dims >= 4");
  ScoreMap shrunk;
  shrunk.blob->underneath()->count = 2 * 36 * 64;  // data for two channels only
  EXPECT_DEATH(c->run_once(frame(box, 1, shrunk.blob)), "Check failed: available >= elements");
}

// ---- face points ----

TEST_F(Framing, FacePointTable) {
  rig.hub.targetType = 1;
  auto c = make(plain());
  struct Peak {
    int c, i, j;
    float v;
  };
  struct Row {
    const char* what;
    std::vector<Peak> peaks;
    size_t noses, leyes, reyes;
  };
  const std::vector<Row> rows = {
      {"3 cells apart: one", {{0, 2, 2, 0.9f}, {0, 3, 4, 0.8f}}, 1, 0, 0},
      {"5 cells apart: two", {{0, 2, 2, 0.9f}, {0, 4, 5, 0.8f}}, 2, 0, 0},
      {"exactly 0.4: none", {{1, 2, 2, 0.4f}}, 0, 0, 0},
      {"each channel", {{0, 1, 1, 0.5f}, {1, 5, 5, 0.6f}, {2, 8, 8, 0.7f}, {2, 1, 1, 0.9f}}, 1, 1, 2},
  };
  for (const Row& r : rows) {
    auto maps = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 3, 10, 20}, false, 0, "faces");
    for (const Peak& p : r.peaks) maps->underneath()->pData[(p.c * 10 + p.i) * 20 + p.j] = p.v;
    const FacePoints f = c->getFacePoints(maps, {});
    EXPECT_EQ(f.noses.size(), r.noses) << r.what;
    EXPECT_EQ(f.leyes.size(), r.leyes) << r.what;
    EXPECT_EQ(f.reyes.size(), r.reyes) << r.what;
  }
  auto maps = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 3, 10, 20}, false, 0, "faces");
  maps->underneath()->pData[(2 * 10 + 8) * 20 + 8] = 0.7f;
  maps->underneath()->pData[(2 * 10 + 1) * 20 + 1] = 0.9f;
  c->single->displayer = std::make_shared<Displayer>();
  const FacePoints f = c->getFacePoints(maps, {});
  ASSERT_EQ(f.reyes.size(), 2u);  // highest first
  EXPECT_FLOAT_EQ(f.reyes[0].x, 1.5f / 20);
  EXPECT_FLOAT_EQ(f.reyes[0].y, 1.5f / 10);
  EXPECT_FLOAT_EQ(f.reyes[1].x, 8.5f / 20);
  const auto shown = c->single->displayer->recorded<datashared::EyesNoseInfo>();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].reyes_size(), 4);
  EXPECT_FLOAT_EQ(shown[0].reyes(0), 1.5f / 20);
}

TEST_F(Framing, FaceMapsThatCannotBeReadAreRefused) {
  rig.hub.targetType = 1;
  auto c = make(plain());
  const FacePoints none = c->getFacePoints(nullptr, {});
  EXPECT_TRUE(none.noses.empty() && none.leyes.empty() && none.reyes.empty());
  auto two = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 2, 10, 20}, false, 0, "faces");
  EXPECT_DEATH(c->getFacePoints(two, {}), "Check failed: channels >= 3");
  auto flat = std::make_shared<BlobGeneral<float>>(std::vector<int>{10, 20}, false, 0, "faces");
  EXPECT_DEATH(c->getFacePoints(flat, {}), "Check failed: dims >= 3");
}

// ---- miss counter ----

TEST(MissCounter, DeclaresTheTargetLostEvery31Misses) {
  std::vector<TargetProperty> stored;
  auto store = [&stored](const TargetProperty& p) { stored.push_back(p); };
  TargetProperty t = target(0.1f, 0.1f, 0.2f, 0.2f);
  for (int k = 1; k <= 30; ++k) EXPECT_FALSE(check_if_target_is_missing(false, t, store)) << k;
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(check_if_target_is_missing(false, t, store));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].alive->alive);
  for (int k = 1; k <= 30; ++k) EXPECT_FALSE(check_if_target_is_missing(false, t, store));
  EXPECT_TRUE(check_if_target_is_missing(false, t, store));  // the 62nd
  EXPECT_EQ(stored.size(), 2u);
  for (int k = 1; k <= 20; ++k) check_if_target_is_missing(false, t, store);
  EXPECT_FALSE(check_if_target_is_missing(true, t, store));  // seen: the count restarts
  for (int k = 1; k <= 30; ++k) EXPECT_FALSE(check_if_target_is_missing(false, t, store));
  EXPECT_TRUE(check_if_target_is_missing(false, t, store));
}

TEST(MissCounter, TargetWithoutAliveRecord) {
  trktest::LogCapture logs;
  int stores = 0;
  auto store = [&stores](const TargetProperty&) { ++stores; };
  TargetProperty t = target(0.1f, 0.1f, 0.2f, 0.2f);
  t.alive.reset();
  for (int k = 1; k <= 30; ++k) check_if_target_is_missing(false, t, store);
  EXPECT_TRUE(check_if_target_is_missing(false, t, store));
  EXPECT_EQ(stores, 0);
  EXPECT_TRUE(logs.has("has no alive record"));
  for (int k = 1; k <= 30; ++k) EXPECT_FALSE(check_if_target_is_missing(false, t, store));  // count restarted
}

TEST(MissCounter, StoresThroughTheControllersPort) {
  Rig rig;
  rig.hub.targetType = 1;
  trktest::LogCapture logs;
  auto c = singleton_Controller(rig.options("{}"));
  EXPECT_EQ(c, singleton_Controller());
  EXPECT_EQ(logs.count("singleton_Controller ctor"), 1u);
  EXPECT_EQ(c->kind(), 10u);
  EXPECT_EQ(c->print(), "TASKFUNC_COMPOSITION_CONTROL");
  TargetProperty t = target(0.1f, 0.1f, 0.2f, 0.2f);
  for (int k = 1; k <= 31; ++k) check_if_target_is_missing(false, t);
  ASSERT_EQ(rig.stored.size(), 1u);
  EXPECT_EQ(rig.stored[0].id, 7u);
}

}  // namespace
