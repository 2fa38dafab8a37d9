// The target registry: ids, capacity and eviction, snapshots, record offers and the
// blocking waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "UserInfo/TargetGroup.h"
#include "tests/UserInfo/TrackingFixture.h"

namespace {

using namespace std::chrono_literals;
using trktest::waitFor;
using trktest::finishesWithin;

// Exercises a TargetGroup from outside: boxes go in through the store calls, come back as
// snapshots keyed 0, 1, 2 from oldest to newest, and are changed by offering an edited snapshot
// back under its target's id. The fixture's group is new in each test, so ids and counts start
// afresh, while the singleton registry and the type source outlast a test. The later tests put a
// waiting call on a second thread and check which changes to the group let it return.
BoundBox<float> box(int i) {
  // The index shifts the box by a thousandth, so a box read back tells which store it came from:
  // box(50) runs from 0.05 to 0.55. The largest index used, 149, still ends at 0.649.
  const float x = 0.001f * static_cast<float>(i);
  return BoundBox<float>(x, x, x + 0.5f, x + 0.5f);
}

class TargetGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trktest::useShippedConfig();
    // No re-identification templates: fetches stay cheap.
    targetprop_link::set_target_type_source([] { return uint8_t(1); });
  }
  // The type source is not part of the group and would outlive the fixture, so it is unset here.
  void TearDown() override { targetprop_link::set_target_type_source(nullptr); }
  TargetGroup group;
};

// The exact ids pin both the generator and its seed. Each group draws from its own sequence, which
// is why the singleton's first id below equals this group's first.
TEST_F(TargetGroupTest, FirstIdsFollowTheSeed) {
  for (int i = 0; i < 3; ++i) group.store_roi(box(i), false, SelectType::Default, "");
  auto props = group.fetch_property(0, false);
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[0].id, 282475248u);
  EXPECT_EQ(props[1].id, 2617694917u);
  EXPECT_EQ(props[2].id, 1457850877u);
  // The process-wide registry starts from the same seed.
  singleton_TargetGroup()->store_roi(box(0), true, SelectType::Default, "");
  // Holds only while nothing earlier in the process has stored into the singleton, since a clear
  // does not restart the id sequence.
  EXPECT_EQ(singleton_TargetGroup()->fetch_property(0, false)[0].id, 282475248u);
}

TEST_F(TargetGroupTest, ClearFirstLeavesOneNewTarget) {
  for (int i = 0; i < 3; ++i) group.store_roi(box(i), false, SelectType::Default, "");
  group.store_roi(box(9), true, SelectType::Default, "");
  auto props = group.fetch_property(0, false);
  ASSERT_EQ(props.size(), 1u);
  const TargetProperty& p = props[0];
  // This is the fourth draw: three ids went to the targets that the clearing store removed.
  EXPECT_EQ(p.id, 3262921810u);  // the generator is never reseeded
  EXPECT_EQ(p.bodyRoi->box.vec(true), box(9).vec(true));
  EXPECT_TRUE(p.bodyRoi->genuine);
  EXPECT_EQ(p.bodyRoi->selectType, SelectType::Default);
  EXPECT_EQ(p.bodyRoi->updater, 0u);
  EXPECT_EQ(p.alive->updater, 0u);
  EXPECT_EQ(p.reid->updater, 0u);
  EXPECT_EQ(p.face->updater, 0u);
  EXPECT_TRUE(p.alive->alive);
}

TEST_F(TargetGroupTest, CapacityDropsTheOldestFirst) {
  // Boxes 0 to 100 are one more than the group holds, so box(0) is dropped and positions 0 to 99
  // hold box(1) to box(100).
  for (int i = 0; i < 101; ++i) group.store_roi(box(i), false, SelectType::Default, "");
  EXPECT_EQ(group.size(), 100u);
  auto rois = group.fetch_roi();
  ASSERT_EQ(rois.size(), 100u);
  EXPECT_EQ(rois[0].vec(true), box(1).vec(true));
  EXPECT_EQ(rois[99].vec(true), box(100).vec(true));
}

TEST_F(TargetGroupTest, SequenceAndMapFormsKeepOrder) {
  group.store_roi(box(0), false, SelectType::Default, "");
  // The clear happens once, before the first box of the sequence; clearing per box would leave
  // box(2) alone.
  group.store_roi(std::vector<BoundBox<float>>{box(1), box(2)}, true, SelectType::Default);
  auto rois = group.fetch_roi();
  ASSERT_EQ(rois.size(), 2u);
  EXPECT_EQ(rois[0].vec(true), box(1).vec(true));
  // A std::map iterates by key, so box(3) is stored before box(5) although it is listed second.
  // The keys set the order and do not become positions: the boxes land at 2 and 3.
  group.store_roi(std::map<int, BoundBox<float>>{{5, box(5)}, {3, box(3)}}, false, SelectType::Default);
  rois = group.fetch_roi();
  ASSERT_EQ(rois.size(), 4u);
  EXPECT_EQ(rois[2].vec(true), box(3).vec(true));
  EXPECT_EQ(rois[3].vec(true), box(5).vec(true));
}

TEST_F(TargetGroupTest, FakeTargetIsNotGenuine) {
  group.store_roi(box(1), false, SelectType::Default, "");
  // The fake target replaces what was there, so box(1) is gone and one target remains.
  group.store_fake_target(BoundBox<float>(0.1f, 0.1f, 0.9f, 0.9f));
  auto props = group.fetch_property(0, false);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_FALSE(props[0].bodyRoi->genuine);
  EXPECT_EQ(props[0].bodyRoi->selectType, SelectType::Default);
  EXPECT_FLOAT_EQ(props[0].bodyRoi->box.xmax, 0.9f);
}

TEST_F(TargetGroupTest, OffersGoToTheNamedTarget) {
  group.store_roi(box(1), false, SelectType::Default, "");
  group.store_roi(box(2), false, SelectType::Default, "");
  auto props = group.fetch_property(0, false);

  TargetProperty offer = props[1];
  offer.alive->updater = 3;
  offer.alive->time = 10.0;
  offer.alive->alive = false;
  // The target is found by the offer's id, so the second one changes and the first stays alive.
  EXPECT_TRUE(group.update_Alive(offer));
  EXPECT_FALSE(group.update_Alive(offer));  // same time again: refused
  auto after = group.fetch_property(0, false);
  EXPECT_TRUE(after[0].alive->alive);
  EXPECT_FALSE(after[1].alive->alive);

  // The result differs from both registered ids as long as neither of them is 1.
  offer.id = props[0].id ^ props[1].id ^ 1u;  // registered by nobody
  // A later time than the accepted 10.0, so the refusal must come from the unknown id and not from
  // the time check.
  offer.alive->time = 20.0;
  EXPECT_FALSE(group.update_Alive(offer));

  // A body box of any updater is taken over the selection's as soon as its time is set.
  TargetProperty moved = props[0];
  moved.bodyRoi->updater = 1;
  moved.bodyRoi->time = 0.0;
  moved.bodyRoi->box = box(50);
  EXPECT_TRUE(group.update_BodyRoi(moved));
  EXPECT_EQ(group.fetch_roi()[0].vec(true), box(50).vec(true));

  TargetProperty empty;
  // A registered id, so that the refusal is due to the missing face record.
  empty.id = props[0].id;
  EXPECT_FALSE(group.update_Face(empty));  // null record: refused, not dereferenced
}

TEST_F(TargetGroupTest, UpdateRoiAndSelectRoi) {
  group.store_roi(box(1), false, SelectType::Default, "");
  group.store_roi(box(2), false, SelectType::Default, "");
  auto props = group.fetch_property(0, false);
  // Boxes are matched to the snapshot's entries by position, so the counts must agree; a mismatch
  // aborts the process.
  update_roi(props, {box(7), box(8)});
  EXPECT_EQ(props[0].bodyRoi->box.vec(true), box(7).vec(true));
  auto rois = select_roi(props);
  ASSERT_EQ(rois.size(), 2u);
  EXPECT_EQ(rois[1].vec(true), box(8).vec(true));
  EXPECT_TRUE(select_roi({}).empty());
  // The death test runs the call in a child process, so the abort does not end this one. The
  // pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(update_roi(props, {box(1)}), "Check failed: size == roiVec.size\\(\\) ");
}

TEST_F(TargetGroupTest, EraseFreesTheTarget) {
  group.store_roi(box(1), false, SelectType::Default, "");
  group.store_roi(box(2), false, SelectType::Default, "");
  const uint32_t first = group.fetch_property(0, false)[0].id;
  group.erase(first);
  auto props = group.fetch_property(0, false);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_NE(props[0].id, first);
  group.erase(first);  // gone already: nothing changes
  EXPECT_EQ(group.size(), 1u);
}

// ---- blocking waits (each bounded by a watchdog) ----

TEST_F(TargetGroupTest, BlockingFetchWakesOnAStore) {
  std::map<int, TargetProperty> got;
  std::thread storer([this] {
    // Gives the fetch time to start waiting on the empty group before the store arrives.
    std::this_thread::sleep_for(20ms);
    group.store_roi(box(4), false, SelectType::Default, "");
  });
  EXPECT_TRUE(finishesWithin([&] { got = group.fetch_property(0, true); }, 10s));
  storer.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bodyRoi->box.vec(true), box(4).vec(true));
}

TEST_F(TargetGroupTest, WaitTargetNumZero) {
  // An empty group already meets the condition, so the wait returns without any change to wake it.
  EXPECT_TRUE(finishesWithin([&] { group.wait_targetnum(0u); }, 10s));
  group.store_roi(box(1), false, SelectType::Default, "");
  group.store_roi(box(2), false, SelectType::Default, "");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    group.wait_targetnum(0u);
    returned = true;
  });
  const uint32_t id = group.fetch_property(0, false)[0].id;
  group.erase(id);
  // One target is left after the erase, so the waiter must stay blocked; the pause gives a wrong
  // return time to show.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load());
  group.clear();
  EXPECT_TRUE(waitFor([&] { return returned.load(); }, 10s));
  waiter.join();
}

TEST_F(TargetGroupTest, OnlyRealChangesWakeWaiters) {
  group.store_roi(box(1), false, SelectType::Default, "");
  std::atomic<int> tests{0};
  std::atomic<bool> release{false};
  std::thread waiter([&] {
    // The counter records how often the condition is tested: once on entry, then once for each
    // wake-up.
    group.wait_targetnum([&](uint32_t) {
      ++tests;
      return release.load();
    });
  });
  // The waiter must have made its first test before the erase, or that test could be mistaken for
  // a wake-up.
  ASSERT_TRUE(waitFor([&] { return tests.load() == 1; }));
  group.erase(12345u);  // not registered: wakes nobody
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tests.load(), 1);
  group.clear();  // wakes, also when nothing is left to clear later
  // Waiting for the count before clearing again keeps two wake-ups from merging into one test.
  ASSERT_TRUE(waitFor([&] { return tests.load() == 2; }));
  group.clear();
  ASSERT_TRUE(waitFor([&] { return tests.load() == 3; }));
  // Set before the last clear: in the other order the waiter could test false, sleep again and
  // leave the join hanging.
  release = true;
  group.clear();
  waiter.join();
}

TEST_F(TargetGroupTest, ConcurrentUse) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      // Each writer clears the group at i = 0, 50 and 100, so clears, stores and evictions overlap
      // with the fourth thread's updates and erases.
      for (int i = 0; i < 150; ++i) group.store_roi(box(i), i % 50 == 0, SelectType::Default, "");
      (void)t;
    });
  threads.emplace_back([&] {
    while (!stop) {
      for (auto& kv : group.fetch_property(0, false)) {
        TargetProperty p = kv.second;
        p.alive->updater = 3;
        p.alive->time = 1.0;
        // The result is ignored because a writer may have removed the target since the snapshot
        // was taken.
        group.update_Alive(p);
        group.erase(p.id);
        // One target per snapshot, then a new fetch, so the ids used stay recent.
        break;
      }
    }
  });
  // The writers are joined first because the fourth thread loops until stop is set.
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  // The final count depends on how the threads interleave, so only the capacity limit can be
  // checked.
  EXPECT_LE(group.size(), 100u);
}

}  // namespace
