// Target selection: every operation against the same scenes, the tie and bound rules, the
// status guard, and the target-found notices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessOptions.h"
#include "Select/SelectApp.h"
#include "Select/SelectStatus.h"
#include "UserInfo/TargetGroup.h"
#include "platform/config/ParamStore.h"
#include "platform/frame/Detections.h"
#include "platform/runtime/CoalescingSlot.h"
#include "tests/UserInfo/TrackingFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace sel = commif::selection;
using Box = BoundBox<float>;
using Mode = datashared::SelectTarget_Mode;
using MonoClock = std::chrono::steady_clock;

namespace {

// The registry's records read the shipped configuration.
struct ShippedConfig : ::testing::Environment {
  void SetUp() override { trktest::useShippedConfig(); }
};
// Registration happens during static initialisation, before any test runs. GoogleTest takes
// ownership of the environment, so nothing here deletes it.
const auto* const kConfig = ::testing::AddGlobalTestEnvironment(new ShippedConfig);

// The corners go in unchecked, because the bounds test also needs boxes that are reversed, zero
// wide or NaN.
Box box(float l, float t, float r, float b) {
  Box x;
  x.reset(l, t, r, b);
  return x;
}
// The comparison is exact, with no tolerance: a registered box has to carry the very floats of the
// detection it came from. A NaN corner makes the result false, even for a box against itself.
bool same(const Box& a, const Box& b) {
  return a.xmin == b.xmin && a.ymin == b.ymin && a.xmax == b.xmax && a.ymax == b.ymax;
}

// The scene: one registered target R beside two persons; P1 is nearer the centre, P2 larger.
const Box R = box(0.05f, 0.10f, 0.25f, 0.50f);
// Centre (0.40, 0.30), about 0.22 from the image centre (0.5, 0.5); area 0.2 * 0.4 = 0.08.
const Box P1 = box(0.30f, 0.10f, 0.50f, 0.50f);
// Centre (0.75, 0.50), 0.25 from the image centre; area 0.3 * 0.6 = 0.18. Nearest and largest are
// thus different boxes, and a mix-up of the two rules shows.
const Box P2 = box(0.60f, 0.20f, 0.90f, 0.80f);
const Mode kUntouched = datashared::SelectTarget_Mode_SELECTION_PARENT_PROCESS;

// A snapshot of the registered targets. The two vectors run in parallel: ids[i] and boxes[i]
// belong to the same target, in ascending order of the registry's map key.
struct Registry {
  std::vector<uint32_t> ids;
  std::vector<Box> boxes;
};
Registry registry() {
  Registry r;
  for (const auto& kv : singleton_TargetGroup()->fetch_property(0, false)) {
    r.ids.push_back(kv.second.id);
    r.boxes.push_back(kv.second.bodyRoi->box);
  }
  return r;
}

// Registers R alone, publishes the detections and puts the status in a mode no operation
// sets, so that a row can tell whether the operation touched it.
uint32_t resetScene(const std::vector<Box>& detections) {
  // This also drops whatever the previous row of a table left behind, so the rows do not depend on
  // their order.
  singleton_TargetGroup()->store_roi(R, true, SelectType::Default, "");
  publish_detPersonRois(detections);
  singleton_SelectStatus()->set(kUntouched, false);
  // The id lets a test tell R left alone from R registered again with the same box. at() throws if
  // the registration failed, rather than handing out a meaningless id.
  return registry().ids.at(0);
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override { ProcessOptions<sel::Options>::set(sel::Options{}); }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT, so a detector that throws or leftover boxes cannot
    // reach the next case.
    ProcessOptions<sel::Options>::set(sel::Options{});
    publish_detPersonRois({});
    singleton_TargetGroup()->clear();
  }
};

enum Scene { NoDetections, OnNobody, OnRegistered, OnDetection };
const char* sceneName(Scene s) {
  // Indexed by the enumerator's value, so the names must stay in the order of Scene. The same
  // holds for opName and Op.
  static const char* names[] = {"NoDetections", "OnNobody", "OnRegistered", "OnDetection"};
  return names[s];
}
// The point and the box each scene uses.
Point<float> pointOf(Scene s) {
  switch (s) {
    // Below every box: R and P1 end at y = 0.5 and P2 at 0.8.
    case OnNobody: return {0.55f, 0.9f};
    case OnRegistered: return {0.15f, 0.3f};
    // NoDetections uses this point too, so its miss comes from the empty detection list and not
    // from where the point lies.
    default: return {0.4f, 0.3f};  // on P1
  }
}
Box boxOf(Scene s) {
  switch (s) {
    case OnNobody: return box(0.52f, 0.85f, 0.58f, 0.95f);
    case OnRegistered: return R;
    // The box scene aims at P2 while the point scene aims at P1, which is why the OnDetection rows
    // expect OnlyP2 for BBox and OnlyP1 for the point operations.
    case OnDetection: return P2;
    default: return P1;
  }
}

enum Op { Point_, BBox, Largest, Center, Tap, AppPick, ClearByTap };
const char* opName(Op o) {
  static const char* names[] = {"select_by_point", "select_by_bbox", "select_largest", "select_center",
                                "select_by_tap",   "select_by_app_pick", "clear_by_tap"};
  return names[o];
}
int32_t run(Op op, Scene s) {
  const Point<float> p = pointOf(s);
  switch (op) {
    case Point_: return sel::select_by_point(p.x, p.y);
    case BBox: return sel::select_by_bbox(boxOf(s));
    case Largest: return sel::select_largest();
    case Center: return sel::select_center();
    // All three switches are on, so the Tap rows cover clearing on a miss, deselecting on a hit
    // and replacing the old target. The second switch is the deselecting one.
    case Tap: return sel::select_by_tap(p.x, p.y, true, true, true);
    case AppPick: return sel::select_by_app_pick(p.x, p.y);
    case ClearByTap: return sel::clear_by_tap(p.x, p.y);
  }
  // Reached only with a value outside Op. No row expects -1, so such a row fails.
  return -1;
}

// What the registry must hold afterwards. KeepsR asks for R under its old id; OnlyP1 and OnlyP2
// ask for that one box under a new id.
enum Kept { Empty, KeepsR, OnlyP1, OnlyP2 };
struct Row {
  Op op;
  Scene scene;
  int32_t code;
  Kept registry;
  Mode mode;  // the status afterwards; busy is false in every row
};

// Each row rebuilds the scene, runs one operation and checks its code, the registry and the
// status. The scene's point matters only to operations that take one: select_largest and
// select_center give the same result for all three scenes with detections.
TEST_F(Selection, EveryOperationAgainstEveryScene) {
  const Mode largest = datashared::SelectTarget_Mode_SELECTION_LARGEST;
  const Mode hand = datashared::SelectTarget_Mode_SELECTION_HAND_POSE;
  const Mode pick = datashared::SelectTarget_Mode_SELECTION_APP_PICK;
  // In these rows 512 is a point that hits nothing usable, 513 a box that matches no detection,
  // and 514 an empty detection list for select_largest, select_center and select_by_app_pick. A
  // 514 leaves R registered, while select_by_point and select_by_bbox clear it even when they
  // fail.
  const Row rows[] = {
      // A point or box on nobody still leaves the registry empty: it is cleared first.
      {Point_, NoDetections, 512, Empty, kUntouched},
      {Point_, OnNobody, 512, Empty, kUntouched},
      {Point_, OnRegistered, 0, Empty, kUntouched},  // a tap on the target deselects
      {Point_, OnDetection, 0, OnlyP1, kUntouched},
      {BBox, NoDetections, 513, Empty, kUntouched},
      {BBox, OnNobody, 513, Empty, kUntouched},
      {BBox, OnRegistered, 513, Empty, kUntouched},
      {BBox, OnDetection, 0, OnlyP2, kUntouched},
      {Largest, NoDetections, 514, KeepsR, largest},
      {Largest, OnNobody, 0, OnlyP2, largest},
      {Largest, OnRegistered, 0, OnlyP2, largest},
      {Largest, OnDetection, 0, OnlyP2, largest},
      {Center, NoDetections, 514, KeepsR, hand},
      {Center, OnNobody, 0, OnlyP1, hand},
      {Center, OnRegistered, 0, OnlyP1, hand},
      {Center, OnDetection, 0, OnlyP1, hand},
      {Tap, NoDetections, 512, Empty, pick},  // clear_on_miss
      {Tap, OnNobody, 512, Empty, pick},
      {Tap, OnRegistered, 0, Empty, pick},  // deselect_on_hit
      {Tap, OnDetection, 0, OnlyP1, pick},  // replace_all
      {AppPick, NoDetections, 514, KeepsR, kUntouched},
      {AppPick, OnNobody, 512, KeepsR, kUntouched},
      {AppPick, OnRegistered, 0, Empty, kUntouched},
      {AppPick, OnDetection, 0, OnlyP1, kUntouched},
      {ClearByTap, NoDetections, 512, KeepsR, pick},
      {ClearByTap, OnNobody, 512, KeepsR, pick},
      {ClearByTap, OnRegistered, 0, Empty, pick},
      {ClearByTap, OnDetection, 512, KeepsR, pick},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(opName(row.op)) + " / " + sceneName(row.scene));
    const uint32_t rId = resetScene(row.scene == NoDetections ? std::vector<Box>{} : std::vector<Box>{P1, P2});
    EXPECT_EQ(run(row.op, row.scene), row.code);
    const Registry after = registry();
    switch (row.registry) {
      case Empty: EXPECT_TRUE(after.boxes.empty()); break;
      case KeepsR:
        // ASSERT leaves the whole test, not just this row; it guards the index 0 used below.
        ASSERT_EQ(after.boxes.size(), 1u);
        EXPECT_TRUE(same(after.boxes[0], R));
        EXPECT_EQ(after.ids[0], rId);
        break;
      case OnlyP1:
      case OnlyP2:
        ASSERT_EQ(after.boxes.size(), 1u);
        EXPECT_TRUE(same(after.boxes[0], row.registry == OnlyP1 ? P1 : P2));
        EXPECT_NE(after.ids[0], rId);
        break;
    }
    // Mode and busy are compared together, so an operation that leaves busy set fails here even if
    // its mode is right.
    EXPECT_EQ(singleton_SelectStatus()->get(), SelectStatus::Status(row.mode, false));
  }
}

TEST_F(Selection, BoundsAreInclusiveAndAnythingElseChangesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rounds to the first float above 1, so the smallest possible step past the bound is already
  // refused.
  const float above = 1.0000001f;
  // The box touches the image corner, so the point (1, 1) tests two inclusive edges at once: that
  // of the valid range and that of the box.
  const Box corner = box(0.8f, 0.8f, 1.0f, 1.0f);
  struct PointRow {
    float x, y;
    int32_t code;
  } points[] = {{1.0f, 1.0f, 0}, {above, 0.9f, 512}, {0.9f, above, 512}, {nan, 0.9f, 512}, {0.9f, nan, 512}};
  for (const PointRow& row : points) {
    // to_string prints six decimals, so the value just above 1 shows up as 1.000000 in the trace.
    SCOPED_TRACE(std::to_string(row.x) + ", " + std::to_string(row.y));
    const uint32_t rId = resetScene({corner});
    EXPECT_EQ(sel::select_by_point(row.x, row.y), row.code);
    const Registry after = registry();
    ASSERT_EQ(after.boxes.size(), 1u);
    if (row.code == 0) {
      EXPECT_TRUE(same(after.boxes[0], corner));
    } else {
      // The code alone cannot show this: an ordinary miss also returns 512 but empties the
      // registry. A point out of range is turned away before anything is cleared.
      EXPECT_EQ(after.ids[0], rId) << "a rejected point must keep the target";
    }
  }
  struct BoxRow {
    Box b;
    int32_t code;
  } boxes[] = {{corner, 0},
               {box(0.8f, 0.8f, above, 1.0f), 513},
               {box(0.8f, 0.8f, 0.8f, 1.0f), 513},  // xmin == xmax
               {box(0.8f, 0.9f, 1.0f, 0.8f), 513},
               {box(nan, 0.8f, 1.0f, 1.0f), 513},
               {box(-0.1f, 0.8f, 1.0f, 1.0f), 513}};
  for (const BoxRow& row : boxes) {
    const uint32_t rId = resetScene({corner});
    // Only the first box is valid. The others are refused for an edge past 1, zero width, top
    // below bottom, a NaN and a negative edge, and each must leave R under its old id.
    EXPECT_EQ(sel::select_by_bbox(row.b), row.code);
    const Registry after = registry();
    ASSERT_EQ(after.boxes.size(), 1u);
    if (row.code != 0) {
      EXPECT_EQ(after.ids[0], rId);
    }
  }
}

TEST_F(Selection, IouOfExactlyFloatPointTwoIsAccepted) {
  const Box det = box(0.0f, 0.0f, 1.0f, 0.5f);
  const Box asked = box(0.0f, 0.0f, 1.0f, 0.1f);
  // The overlap is 0.1 and the union 0.5. Exact equality is asserted first, because the acceptance
  // below says something about the threshold only if the IoU is precisely 0.2f.
  ASSERT_EQ(det.compute_iou(asked), 0.2f);
  resetScene({det});
  EXPECT_EQ(sel::select_by_bbox(asked), 0);
  ASSERT_EQ(registry().boxes.size(), 1u);
  EXPECT_TRUE(same(registry().boxes[0], det));
  // Now the overlap is 0.1 and the union 0.6, about 0.167.
  resetScene({box(0.0f, 0.0f, 1.0f, 0.6f)});  // just below
  EXPECT_EQ(sel::select_by_bbox(asked), 513);
}

TEST_F(Selection, TiesChooseTheEarliest) {
  // Equal areas, equal distances from the centre, equal overlaps with the asked box.
  const Box leftA = box(0.0f, 0.0f, 0.25f, 0.5f), rightA = box(0.5f, 0.0f, 0.75f, 0.5f);
  // The centres are (0.375, 0.2) and (0.625, 0.2), each 0.125 to the side of the image centre and
  // 0.3 above it.
  const Box leftC = box(0.25f, 0.0f, 0.5f, 0.4f), rightC = box(0.5f, 0.0f, 0.75f, 0.4f);
  const Box leftI = box(0.0f, 0.0f, 0.5f, 1.0f), rightI = box(0.5f, 0.0f, 1.0f, 1.0f);
  // Overlaps each half by 0.25 with a union of 0.75, so both have an IoU of one third.
  const Box asked = box(0.25f, 0.0f, 0.75f, 1.0f);
  ASSERT_EQ(leftI.compute_iou(asked), rightI.compute_iou(asked));

  // The right-hand box is published first, so a rule that preferred the leftmost box would fail.
  resetScene({rightA, leftA});
  EXPECT_EQ(sel::select_largest(), 0);
  EXPECT_TRUE(same(registry().boxes.at(0), rightA));
  resetScene({rightC, leftC});
  EXPECT_EQ(sel::select_center(), 0);
  EXPECT_TRUE(same(registry().boxes.at(0), rightC));
  // Up to 16 and beyond: the first of the tied best is the one taken.
  for (size_t n : {2u, 16u, 40u}) {
    std::vector<Box> dets;
    // Even indices hold rightI, so the first of the tied boxes is rightI for every n. The longer
    // list matters because a plain std::sort may keep ties in order on short ranges and shuffle
    // them on long ones.
    for (size_t i = 0; i < n; ++i) dets.push_back(i % 2 ? leftI : rightI);
    resetScene(dets);
    EXPECT_EQ(sel::select_by_bbox(asked), 0);
    EXPECT_TRUE(same(registry().boxes.at(0), rightI)) << n << " detections";
  }
}

TEST_F(Selection, TapWithoutReplaceRegistersEveryTargetAgainUnderNewIds) {
  singleton_TargetGroup()->store_roi(std::vector<Box>{R, P2}, true, SelectType::Default);
  const Registry before = registry();
  publish_detPersonRois({P1});
  // The point lies on P1 and on neither registered box. The old targets keep their order and P1 is
  // added at the end.
  EXPECT_EQ(sel::select_by_tap(0.4f, 0.3f, false, true, false), 0);
  const Registry after = registry();
  ASSERT_EQ(after.boxes.size(), 3u);
  EXPECT_TRUE(same(after.boxes[0], R));
  EXPECT_TRUE(same(after.boxes[1], P2));
  EXPECT_TRUE(same(after.boxes[2], P1));
  for (uint32_t id : after.ids)
    for (uint32_t old : before.ids) {
      EXPECT_NE(id, old);
    }

  // A hit without deselect_on_hit changes nothing.
  EXPECT_EQ(sel::select_by_tap(0.15f, 0.3f, true, false, true), 0);
  // Comparing ids, not boxes, also catches a registration of the same targets again, which the tap
  // above has just done.
  EXPECT_EQ(registry().ids, after.ids);
}

TEST_F(Selection, StartKeepsBusyUntilAnAcceptedTap) {
  resetScene({P1});
  EXPECT_EQ(sel::select_start(), 0);
  EXPECT_TRUE(registry().boxes.empty());
  EXPECT_TRUE(sel::is_app_picking());
  EXPECT_EQ(sel::select_by_tap(1.5f, 0.3f, true, true, true), 512);  // rejected: status untouched
  EXPECT_TRUE(sel::is_busy());
  EXPECT_EQ(sel::select_by_tap(0.4f, 0.3f, true, true, true), 0);
  EXPECT_FALSE(sel::is_busy());
  // An accepted tap leaves the mode at APP_PICK, so is_app_picking must depend on the busy flag as
  // well as the mode.
  EXPECT_FALSE(sel::is_app_picking());
  // Started again so that select_stop has a busy flag to drop; it leaves the mode as it was.
  sel::select_start();
  EXPECT_EQ(sel::select_stop(), 0);
  EXPECT_EQ(singleton_SelectStatus()->get(),
            SelectStatus::Status(datashared::SelectTarget_Mode_SELECTION_APP_PICK, false));
}

TEST_F(Selection, AFailingDetectorStillClearsBusy) {
  sel::Options o;
  // The return type must be spelled out: a lambda that only throws is deduced to return void and
  // would not fit the option.
  o.detections = []() -> std::vector<Box> { throw std::runtime_error("detector gone"); };
  ProcessOptions<sel::Options>::set(o);
  resetScene({});
  EXPECT_THROW(sel::select_largest(), std::runtime_error);
  // The exception reaches the caller, yet the mode stays set and busy is dropped on the way out.
  // Otherwise one detector failure would leave the selection busy.
  EXPECT_EQ(singleton_SelectStatus()->get(),
            SelectStatus::Status(datashared::SelectTarget_Mode_SELECTION_LARGEST, false));
  EXPECT_THROW(sel::select_by_tap(0.4f, 0.3f, true, true, true), std::runtime_error);
  EXPECT_FALSE(sel::is_busy());
}

TEST_F(Selection, FakeSelectRegistersTheSyntheticBox) {
  resetScene({});
  EXPECT_EQ(sel::fake_select(), 0);
  const Registry after = registry();
  ASSERT_EQ(after.boxes.size(), 1u);
  EXPECT_TRUE(same(after.boxes[0], box(0.1f, 0.1f, 0.9f, 0.9f)));
}

// The tap operations name a hit by its index in the registered boxes; an index beyond the
// registry's map (the two out of step) stops the process.
TEST_F(Selection, AHitBeyondTheRegisteredTargetsIsFatal) {
  singleton_TargetGroup()->store_roi(std::vector<Box>{R, P1}, true, SelectType::Default);
  const std::map<int, TargetProperty> map = singleton_TargetGroup()->fetch_property(0, false);
  ASSERT_EQ(map.size(), 2u);
  // The index is a position in the map's order, not a key. With two targets, 1 is the last valid
  // index and 2 the first that is fatal.
  EXPECT_EQ(sel::registered_id_at(map, 1), std::next(map.begin())->second.id);
  // The call runs in a child process, so the test itself carries on after the abort. The pattern
  // is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(sel::registered_id_at(map, 2), "Check failed: matchIdx < int\\(mapId2Prop.size\\(\\)\\) ");
}

// Seconds become whole milliseconds, cut down rather than rounded up: 0.0005 gives 0 and 0.3 gives
// 300. Negative, NaN and infinite values give 0, and a huge finite one stops at INT32_MAX, since
// converting an out-of-range float to an integer is undefined.
TEST(SelectionRefound, WaitIsDefinedForEveryLatency) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    float latency;
    int32_t ms;
  } rows[] = {{nan, 0}, {-1.0f, 0}, {0.0f, 0}, {0.0005f, 0}, {0.3f, 300}, {2.5f, 2500}, {1e30f, INT32_MAX}, {inf, 0},
              {-inf, 0}};
  for (const auto& row : rows) EXPECT_EQ(sel::refound_wait_ms(row.latency), row.ms) << row.latency;
}

// Records the notices the port receives, with their times.
struct Notices {
  std::mutex mutex;
  std::vector<std::pair<int, MonoClock::time_point>> seen;
  sel::Options options() {
    sel::Options o;
    // The callback holds a pointer to this object, so it must outlive the installed options and
    // any notice still on its way.
    o.up.targetFoundNotify = [this](int destination) {
      std::lock_guard<std::mutex> lk(mutex);
      seen.emplace_back(destination, MonoClock::now());
    };
    return o;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mutex);
    return seen.size();
  }
};

TEST(SelectionRefound, ThreeNoticesAHundredMillisecondsApartAfterTheLatency) {
  for (float latency : {0.0005f, 0.3f}) {
    Notices notices;
    ProcessOptions<sel::Options>::set(notices.options());
    const MonoClock::time_point start = MonoClock::now();
    // Runs on this thread and returns after the third notice, so seen can be read below without
    // the lock.
    sel::notify_target_refound_task(latency);
    ASSERT_EQ(notices.count(), 3u);
    const auto sinceStart = [&](size_t i) {
      EXPECT_EQ(notices.seen[i].first, 1) << "to device 1";
      return std::chrono::duration_cast<std::chrono::milliseconds>(notices.seen[i].second - start);
    };
    const int64_t first = latency < 0.1f ? 0 : 300;
    // For a latency of 0.3 the notices may come no earlier than 300, 400 and 500 ms. Only the
    // first also has an upper limit.
    for (size_t i = 0; i < 3; ++i) EXPECT_GE(sinceStart(i).count(), first + int64_t(100 * i)) << i;
    EXPECT_LT(sinceStart(0).count(), first + 100);
  }
  ProcessOptions<sel::Options>::set(sel::Options{});
}

TEST(SelectionRefound, RefoundReturnsAtOnceAndResetsTheControllers) {
  // Parameters from the store, read on the first call.
  TempDir dir;
  const std::string file = dir.path() + "/params.json";
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the store opens it.
  std::ofstream(file) << R"({"TargetReturnNotification_Time_Latency": 0.0005,
      "Gimbal_Pan_Speed_Constraint_For_Target_Changement": 12.5,
      "Gimbal_Pitch_Speed_Constraint_For_Target_Changement": 7.25})";
  singleton_ParamStore(file, false, 0);

  Notices notices;
  sel::Options o = notices.options();
  std::vector<std::string> calls;  // on this thread only
  o.up.resetTarget = [&] { calls.push_back("reset"); };
  o.up.restartDistance = [&] { calls.push_back("distance"); };
  o.up.decayXSpd = [&](float v) { calls.push_back("x " + std::to_string(v)); };
  o.up.decayYSpd = [&](float v) { calls.push_back("y " + std::to_string(v)); };
  ProcessOptions<sel::Options>::set(o);

  sel::action_after_target_refound();
  EXPECT_LT(notices.count(), 3u) << "the notices run on the work pool";
  EXPECT_EQ(calls, (std::vector<std::string>{"reset", "distance", "x 12.500000", "y 7.250000"}));
  calls.clear();
  // With false the target reset is left out, while the distance restart and both speed limits
  // still happen.
  sel::action_after_target_change(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"distance", "x 12.500000", "y 7.250000"}));
  // The callbacks refer to locals of this test, so it waits for the last notice before leaving.
  EXPECT_TRUE(trktest::waitFor([&] { return notices.count() == 3; }, std::chrono::milliseconds(10000)));
  ProcessOptions<sel::Options>::set(sel::Options{});
}

// A target that flickers in and out of view: refound after refound, the notice tasks hold one
// runner on the pool; a refound while one waits takes its place, so one round of three
// notices is sent for the lot.
TEST(SelectionRefound, AFlickeringTargetHoldsOneNoticeTask) {
  Notices notices;
  sel::Options o = notices.options();
  std::vector<std::function<void()>> held;  // the pool: keeps what it is handed
  o.post = [&](std::function<void()> run) { held.push_back(std::move(run)); };
  CoalescingSlot& slot = sel::refound_notice_slot();
  // The slot is shared by the whole process; a runner still active from before would take the
  // refounds and nothing would be posted to held.
  ASSERT_TRUE(trktest::waitFor([&] { return !slot.isRunning() && slot.waitingCount() == 0; }));  // an earlier case's
  ProcessOptions<sel::Options>::set(o);
  // The first call posts the runner and leaves its task waiting; each of the other 49 replaces the
  // waiting task. That gives one held function, one waiting and 49 replaced.
  for (int i = 0; i < 50; ++i) sel::action_after_target_refound();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(slot.waitingCount(), 1u);
  EXPECT_EQ(slot.replacedCount(), 49u);
  // Runs the held function on this thread, so all three notices are in when it returns.
  held[0]();
  EXPECT_EQ(notices.count(), 3u);
  EXPECT_EQ(slot.waitingCount(), 0u);
  ProcessOptions<sel::Options>::set(sel::Options{});
}

}  // namespace
