// Target property records: admission under the updater priorities, fetch relabelling,
// defaults, re-identification templates, the face push and the print formats.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Server/AIPrivateStatus.h"
#include "UserInfo/TargetProperty.h"
#include "tests/UserInfo/TrackingFixture.h"

namespace {

// Makes a record whose box starts at (x, x) with sides of 0.1. Tests give each record its own x
// and later read box.xmin to tell which one came back.
std::shared_ptr<TargSubPropBodyRoi> bodyRoi(uint64_t updater, double time, float x = 0.f) {
  auto r = std::make_shared<TargSubPropBodyRoi>(updater);
  r->time = time;
  r->box.reset(x, x, x + 0.1f, x + 0.1f);
  return r;
}

class TargetPropTest : public ::testing::Test {
 protected:
  void SetUp() override { trktest::useShippedConfig(); }
  // The source and the sink are global to the process. The sink of the face push tests captures
  // its fixture, so it has to be taken out before that fixture is destroyed.
  void TearDown() override {
    targetprop_link::set_target_type_source(nullptr);
    targetprop_link::set_face_feature_sink(nullptr);
  }
};

// One row of the admission table. The held records go through the same store call as the
// candidate, so their order has to be one the trace admits.
struct AdmissionCase {
  const char* what;
  std::vector<std::pair<uint64_t, double>> held;  // stored first, in order
  uint64_t updater;
  double time;
  bool accepted;
};

// Found by gtest through argument-dependent lookup, so a failing case is reported with its
// description instead of raw bytes.
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.what; }

class BodyRoiAdmission : public TargetPropTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(BodyRoiAdmission, FollowsPriorityThenStrictlyLaterTime) {
  const AdmissionCase& c = GetParam();
  TargSubPropBaseTrace trace;
  // A held record that is refused stops the case, since the candidate would then be judged against
  // the wrong set.
  for (const auto& h : c.held) ASSERT_TRUE(trace.store(bodyRoi(h.first, h.second))) << c.what;
  // Started after the held records are in, so only a message about the candidate can be caught.
  trktest::LogCapture log(google::GLOG_ERROR);
  // The held records have x = 0, so an xmin of 0.5 further down can only come from this candidate.
  auto candidate = bodyRoi(c.updater, c.time, 0.5f);
  EXPECT_EQ(trace.store(candidate), c.accepted) << c.what;
  // A refusal has to leave an error in the log and an admission must not, so both directions are
  // checked with one comparison.
  EXPECT_EQ(log.contains(" 不可接受,因此丢弃. < already: "), !c.accepted) << c.what;
  if (c.accepted) {
    auto latest = std::static_pointer_cast<TargSubPropBodyRoi>(trace.fetch(0));
    EXPECT_FLOAT_EQ(latest->box.xmin, 0.5f) << c.what;
  }
}

// A candidate passes a held record if its priority is higher, whatever the times, or else if its
// time is strictly later. Updater 3 at 5.0 beats updater 1 at 10.0 by priority and updater 5 at
// 1.0 by time, but fails against updater 5 at 6.0. Test names may hold only letters, digits and
// underscores, so cases are named by index, and a row put in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyRoiAdmission,
    ::testing::Values(
        AdmissionCase{"lower priority, same time, against the selection", {{6, -1.0}}, 3, -1.0, false},
        AdmissionCase{"lower priority, later time", {{6, -1.0}}, 3, 0.5, true},
        AdmissionCase{"higher priority, earlier time", {{3, 5.0}}, 6, 1.0, true},
        AdmissionCase{"same updater, equal time", {{3, 5.0}}, 3, 5.0, false},
        AdmissionCase{"same updater, earlier time", {{3, 5.0}}, 3, 4.0, false},
        AdmissionCase{"same updater, later time", {{3, 5.0}}, 3, 6.0, true},
        AdmissionCase{"must pass against every held record", {{1, 10.0}, {5, 1.0}}, 3, 5.0, true},
        AdmissionCase{"refused by one of two", {{1, 10.0}, {5, 6.0}}, 3, 5.0, false},
        AdmissionCase{"empty trace takes anything", {}, 1, -1.0, true}),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(TargetPropTest, SecondStoreOfOneUpdaterReplacesTheFirst) {
  TargSubPropBaseTrace trace;
  ASSERT_TRUE(trace.store(bodyRoi(3, 1.0, 0.1f)));
  ASSERT_TRUE(trace.store(bodyRoi(3, 2.0, 0.2f)));
  // Only one record of updater 3 is held: a record of updater 3 at time 1.5 is refused
  // against the second one alone.
  EXPECT_FALSE(trace.store(bodyRoi(3, 1.5)));
  // The refused record had x = 0, so 0.2 shows that a refusal leaves the last stored record in
  // place.
  EXPECT_FLOAT_EQ(std::static_pointer_cast<TargSubPropBodyRoi>(trace.fetch(0))->box.xmin, 0.2f);
}

TEST_F(TargetPropTest, FetchRelabelsTheLastStoredRecord) {
  TargSubPropBaseTrace trace;
  EXPECT_EQ(trace.fetch(4), nullptr);
  // This record has by far the later time, 100 against 1, yet the second one is fetched: the order
  // of storing decides, not the record's own time.
  auto first = bodyRoi(1, 100.0, 0.1f);
  ASSERT_TRUE(trace.store(first));
  // The pause makes the two storage stamps differ, which the strict comparison below needs.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = bodyRoi(5, 1.0, 0.3f);
  ASSERT_TRUE(trace.store(second));
  // The store stamps the caller's record.
  ASSERT_GT(second->storedAt, first->storedAt);
  ASSERT_GE(first->storedAt, 0.0);

  auto got = std::static_pointer_cast<TargSubPropBodyRoi>(trace.fetch(4));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->updater, 4u);
  // The fetched copy carries the moment of storage as its time; the 1.0 set by the caller is gone.
  // The copy's own stamp goes back to -1, as it has not been stored itself.
  EXPECT_EQ(got->time, second->storedAt);
  EXPECT_EQ(got->storedAt, -1.0);
  EXPECT_FLOAT_EQ(got->box.xmin, 0.3f);
  // A fresh copy each time: changing it leaves the trace alone.
  got->box.xmin = 0.9f;
  EXPECT_FLOAT_EQ(std::static_pointer_cast<TargSubPropBodyRoi>(trace.fetch(4))->box.xmin, 0.3f);
  // And the trace keeps its own clone, not the caller's object.
  second->box.xmin = 0.8f;
  EXPECT_FLOAT_EQ(std::static_pointer_cast<TargSubPropBodyRoi>(trace.fetch(4))->box.xmin, 0.3f);
}

TEST_F(TargetPropTest, RecorderFetchFillsEmptyKindsWithFreshDefaults) {
  TargetPropRecorder rec(77, "ann");
  // Only the body box is stored, so the other three kinds in the fetched property have to come
  // from defaults.
  auto box = bodyRoi(6, -1.0, 0.25f);
  ASSERT_TRUE(rec.bodyRoiTrace->store(box));

  TargetProperty p = rec.fetch(2);
  EXPECT_EQ(p.id, 77u);
  EXPECT_EQ(p.name, "ann");
  EXPECT_FLOAT_EQ(p.bodyRoi->box.xmin, 0.25f);
  // The stored record had updater 6; both stored and default parts are labelled with the updater
  // passed to fetch.
  EXPECT_EQ(p.bodyRoi->updater, 2u);

  EXPECT_TRUE(p.alive->alive);
  EXPECT_EQ(p.alive->updater, 2u);
  EXPECT_EQ(p.alive->time, -1.0);
  EXPECT_EQ(p.alive->storedAt, -1.0);

  ASSERT_EQ(p.reid->templates.size(), 15u);
  // Templates and scales match index by index, so the table's order is part of what callers rely
  // on.
  const std::vector<float> scales = TargSubPropReid::scaleTable();
  for (size_t i = 0; i < scales.size(); ++i) {
    EXPECT_FALSE(p.reid->templates[i].filled);
    EXPECT_EQ(p.reid->templates[i].scale, scales[i]);
    // An unfilled template still owns a feature blob of shape 1 by 256; the filled flag, not a
    // null pointer, tells whether it holds data.
    ASSERT_NE(p.reid->templates[i].feature, nullptr);
    EXPECT_EQ(p.reid->templates[i].feature->shape(), (std::vector<int>{1, 256}));
  }
  EXPECT_EQ(p.reid->aux0, 0u);
  EXPECT_EQ(p.reid->auxHandle0, nullptr);

  EXPECT_EQ(p.face->feature, nullptr);
  // A default face has no feature but does have its own clock, so it can be pushed without a null
  // check on the clock.
  EXPECT_NE(p.face->pushClock, nullptr);
  EXPECT_EQ(p.face->updater, 2u);

  // Defaults are made anew and never stored.
  TargetProperty q = rec.fetch(2);
  EXPECT_NE(p.alive.get(), q.alive.get());
  EXPECT_NE(p.face->pushClock.get(), q.face->pushClock.get());
  // Writing to a fetched default changes that copy alone; the next fetch makes another one that is
  // alive.
  p.alive->alive = false;
  EXPECT_TRUE(rec.fetch(2).alive->alive);
}

TEST_F(TargetPropTest, EmptyBodyRoiDefaultIsAZeroGenuineBox) {
  TargetPropRecorder rec(1, "");
  TargetProperty p = rec.fetch(0);
  EXPECT_EQ(p.bodyRoi->box.vec(true), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_TRUE(p.bodyRoi->genuine);
  EXPECT_EQ(p.bodyRoi->selectType, SelectType::Default);
  EXPECT_EQ(p.bodyRoi->time, -1.0);
}

TEST_F(TargetPropTest, ReidTemplatesOnlyForTargetTypeZero) {
  EXPECT_EQ(TargSubPropReid(4).templates.size(), 15u);
  // Replaced after the first object is built, as the type is asked for on construction. With type
  // 1 the template list stays empty while the base fields are set as usual.
  targetprop_link::set_target_type_source([] { return uint8_t(1); });
  TargSubPropReid other(4);
  EXPECT_TRUE(other.templates.empty());
  EXPECT_EQ(other.updater, 4u);
  EXPECT_EQ(other.time, -1.0);
}

TEST_F(TargetPropTest, ScaleTable) {
  EXPECT_EQ(TargSubPropReid::scaleTable(),
            (std::vector<float>{0.05f, 0.1f, 0.15f, 0.2f, 0.25f, 0.3f, 0.35f, 0.4f, 0.45f, 0.5f,
                                0.6f, 0.7f, 0.8f, 0.9f, 1.0f}));
}

TEST_F(TargetPropTest, NullRecordIsRefusedNotDereferenced) {
  TargetPropRecorder rec(5, "");
  // No record is made for any kind, so each update below passes a null handle on to its trace.
  TargetProperty p;  // every handle null
  p.id = 5;
  trktest::LogCapture log(google::GLOG_ERROR);
  EXPECT_FALSE(rec.update_BodyRoi(p));
  EXPECT_FALSE(rec.update_Alive(p));
  EXPECT_FALSE(rec.update_Reid(p));
  EXPECT_FALSE(rec.update_Face(p));
  EXPECT_FALSE(rec.bodyRoiTrace->store(nullptr));
  // Four updates and one direct store, each refused with one error line.
  EXPECT_EQ(log.lines().size(), 5u);
}

TEST_F(TargetPropTest, RecorderUpdatesUseEachKindsTable) {
  TargetPropRecorder rec(5, "");
  TargetProperty p = rec.fetch(0);
  // fetch(0) labels the parts with updater 0, so each is given an updater that its own kind
  // admits: 1 for alive, 4 for reid and 5 for face.
  p.alive->updater = 1;
  p.alive->time = 3.0;
  p.alive->alive = false;
  EXPECT_TRUE(rec.update_Alive(p));
  EXPECT_FALSE(rec.fetch(0).alive->alive);
  p.reid->updater = 4;
  // The time is still -1, which is enough because this trace is empty and there is nothing to
  // compare with.
  EXPECT_TRUE(rec.update_Reid(p));
  p.face->updater = 5;
  EXPECT_TRUE(rec.update_Face(p));
}

// ---- face push ----

class FacePushTest : public TargetPropTest {
 protected:
  void SetUp() override {
    TargetPropTest::SetUp();
    // Pushes may arrive from several threads at once, so the list is changed only under the mutex,
    // and count() takes the same lock.
    targetprop_link::set_face_feature_sink([this](const std::shared_ptr<BlobGeneral<float>>& f) {
      std::lock_guard<std::mutex> lock(mutex);
      pushed.push_back(f);
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return pushed.size();
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<BlobGeneral<float>>> pushed;
};

TEST_F(FacePushTest, ForcedOrElapsedPushesAndRestartsTheClock) {
  TargSubPropFace face(5);
  face.feature = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 4}, false, 0, "own");
  auto given = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 4}, false, 0, "given");

  // The clock starts with the record, so an hour cannot have passed and nothing is sent.
  face.push(3600.0f, false, nullptr);  // throttled
  EXPECT_EQ(count(), 0u);
  face.push(3600.0f, true, nullptr);  // forced: the record's own feature
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(pushed[0], face.feature);
  face.push(3600.0f, true, given);  // the given one wins
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(pushed[1], given);

  // After 250 ms a 0.2 s window has passed once; the push restarts the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  face.push(0.2f, false, nullptr);
  EXPECT_EQ(count(), 3u);
  // The push just before restarted the clock, so the same window now holds this one back.
  face.push(0.2f, false, nullptr);
  EXPECT_EQ(count(), 3u);
}

TEST_F(FacePushTest, ClonesShareTheStopwatch) {
  TargSubPropFace face(5);
  auto copy = std::static_pointer_cast<TargSubPropFace>(face.clone());
  EXPECT_EQ(copy->pushClock, face.pushClock);
  // The record has no feature and none is given, yet the sink is still called, with a null
  // pointer; the count of 1 below includes it.
  face.push(3600.0f, true, nullptr);
  copy->push(3600.0f, false, nullptr);  // the shared clock was just restarted
  EXPECT_EQ(count(), 1u);
}

TEST_F(FacePushTest, ConcurrentPushesThroughClonesAreSerialised) {
  TargSubPropFace face(5);
  std::vector<std::shared_ptr<TargSubPropFace>> clones;
  for (int i = 0; i < 4; ++i) clones.push_back(std::static_pointer_cast<TargSubPropFace>(face.clone()));
  std::vector<std::thread> threads;
  for (auto& c : clones)
    threads.emplace_back([c] {
      // Even steps ask for an hour and odd ones for zero seconds, and each seventh step is forced.
      // That gives 29 forced pushes per thread, 116 in all; how many others get through depends on
      // timing, so only a loose bound is checked.
      for (int i = 0; i < 200; ++i) c->push(i % 2 ? 0.0f : 3600.0f, i % 7 == 0, nullptr);
    });
  // All threads have to be finished before the count is read and before the fixture's list goes
  // away.
  for (auto& t : threads) t.join();
  EXPECT_GT(count(), 0u);
}

TEST_F(TargetPropTest, WithoutASinkThePrivateServerGetsThePush) {
  // The private protocol's push switch is off: the server sends nothing.
  TargSubPropFace face(5);
  face.feature = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 4}, false, 0, "own");
  // Forced and with a zero window, so throttling cannot be what keeps the server's sequence at 0.
  face.push(0.0f, true, nullptr);
  EXPECT_FALSE(AIPrivateStatus::Instance()->pushEnabled());
  EXPECT_EQ(AIPrivateStatus::Instance()->lastSequence(), 0u);
}

// ---- print formats and the synthetic target ----

TEST_F(TargetPropTest, PrintFormats) {
  // The time has more digits than are printed: six significant digits turn 1234.5678 into 1234.57.
  auto b = bodyRoi(6, 1234.5678, 0.f);
  b->box.reset(0.1f, 0.2f, 0.5f, 0.75f);
  EXPECT_EQ(b->print(), "BodyRoi(@1234.57), [0.1, 0.2, 0.5, 0.75]");
  TargSubPropAlive a(1);
  a.time = 2.5;
  EXPECT_EQ(a.print(), "Alive, 2.5");
  TargSubPropFace f(5);
  EXPECT_EQ(f.print(), "Face, -1");

  std::map<int, TargetProperty> m{{0, getVirtualTarget()}, {3, getVirtualTarget()}};
  const std::string one =
      "0():\tbodyRoi: BodyRoi(@-1), [0, 0, 0, 0];\talive: Alive, -1;\treid: Reid, -1;\tface: Face, -1";
  EXPECT_EQ(getVirtualTarget().print(), one);
  // Entries follow each other with no separator, so the key 3 comes directly after the -1 that
  // ends the first target.
  EXPECT_EQ(print(m), "0 --> " + one + "3 --> " + one);
}

TEST_F(TargetPropTest, VirtualTargetIsOneSharedSetOfRecords) {
  TargetProperty a = getVirtualTarget();
  TargetProperty b = getVirtualTarget();
  // Equal handles mean shared records: a change made through one copy would be seen by each other
  // holder. The id and the name belong to the copy.
  EXPECT_EQ(a.bodyRoi, b.bodyRoi);
  EXPECT_EQ(a.alive, b.alive);
  EXPECT_EQ(a.reid, b.reid);
  EXPECT_EQ(a.face, b.face);
  // Unlike the default that a recorder makes, which is alive, this target is marked dead.
  EXPECT_FALSE(a.alive->alive);
  EXPECT_EQ(a.bodyRoi->box.vec(true), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(a.bodyRoi->updater, 0u);
  EXPECT_EQ(a.id, 0u);
  EXPECT_TRUE(a.name.empty());
}

// ---- fatal checks ----

TEST_F(TargetPropTest, UnknownUpdaterEndsTheProcess) {
  TargSubPropBaseTrace trace;
  // The expected text is a regular expression, so parentheses and dots are escaped. Updater 7 has
  // no name and is printed by number.
  EXPECT_DEATH(trace.store(bodyRoi(7, 1.0)),
               "Check failed: pTargSubProp->mapUpdater2Priority\\(\\)\\.find\\(pTargSubProp->updater\\) "
               "!= pTargSubProp->mapUpdater2Priority\\(\\)\\.end\\(\\) 尝试以 TARGETUPDATER#7 的身份更新 "
               "BodyRoi");
  auto alive = std::make_shared<TargSubPropAlive>(2);  // tracker may not write alive
  EXPECT_DEATH(trace.store(alive), "尝试以 TARGETUPDATER_TRACK 的身份更新 Alive, -1");
}

TEST_F(TargetPropTest, AcceptanceChecksBothUpdaters) {
  // Updater 4 may write reid records but is missing from the face table. As self it trips the
  // first check, even though the peer's 5 is valid.
  TargSubPropFace self(4), peer(5);
  EXPECT_DEATH(self.acceptable_comparedto(peer),
               "Check failed: itSelf != mapUpdater2Priority\\(\\)\\.end\\(\\) 尝试以 "
               "TARGETUPDATER_REID 的身份更新 Face, -1");
  // Here self is valid and the peer is not, so only the second check can fire.
  TargSubPropFace ok(5), bad(1);
  EXPECT_DEATH(ok.acceptable_comparedto(bad), "Check failed: itPeer != mapUpdater2Priority\\(\\)\\.end\\(\\) ");
}

}  // namespace
