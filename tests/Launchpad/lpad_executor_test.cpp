// The launch-pad executor on scripted ports (target count, camera work mode, gimbal view),
// stepped by hand (runOnce, play): its supported categories, its three lists, the frame's
// resource sharing, the pan history before a preparation, and the status record it pushes.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Launchpad/LPExecutor.h"
#include "Launchpad/MoveOperator.h"
#include "tests/Launchpad/PadRig.h"
#include "tests/support/Bytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SendCapture.h"

namespace {

using trktest::Bytes;

const std::vector<int> kNoTarget = {2, 12, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 80, 81, 90};
const std::vector<int> kAll = {2,  12, 30, 31, 32, 33, 50, 51, 52, 53, 54, 55,
                               56, 57, 58, 59, 60, 80, 81, 7,  8,  9,  90};

// A pad that answers every phase with a fixed result and counts its calls.
struct Scripted : LPadBase {
  Scripted(int c, std::vector<LPActionCategory> a, LPStep r) : result(std::move(r)) {
    category = c;
    actions = std::move(a);
  }
  LPStep prepare(const CtrlIn&, CtrlOut*) override { return ++prepares, result; }
  LPStep play(const CtrlIn&, CtrlOut*) override { return ++plays, result; }
  LPStep exit(const CtrlIn&, CtrlOut*) override { return ++exits, result; }
  LPStep result;
  int prepares = 0, plays = 0, exits = 0;
};

class Executor : public padtest::PadRig {
 protected:
  void make() {
    start();
    capture = std::make_unique<trktest::SendCapture>();
    LPadExecutor::Options o;
    o.targetCount = [this] { return targets.load(); };
    o.cameraStatus = [this] {
      CameraStatus s{};
      s.mainWorkMode = mode.load();
      return s;
    };
    o.gimbalView = [this] { return view.load(); };
    o.hubBlock = [] { return AIStatus::Instance()->getBlock(); };
    o.startThread = false;
    ex = std::make_unique<LPadExecutor>(o);
  }
  void TearDown() override {
    ex.reset();
    capture.reset();
    padtest::PadRig::TearDown();
  }

  // The 0x68 pushes since the last look (their payloads); other sends are dropped.
  std::vector<Bytes> pushes() {
    std::vector<Bytes> out;
    for (const trktest::Sent& s : capture->take()) {
      if (s.header.commandSet != 3 || s.header.commandId != 0x68) continue;
      EXPECT_EQ(s.header.destination, 5);
      out.push_back(s.payload);
    }
    return out;
  }
  Bytes record() {
    unsigned char buf[1024];
    int n = -1;
    ex->serialize(buf, &n);
    return Bytes(buf, buf + n);
  }
  static std::vector<int> supportedIn(const Bytes& r) {
    std::vector<int> v;
    for (size_t i = 2; i < 52 && r[i] != 0xFF; ++i) v.push_back(r[i]);
    return v;
  }
  // The categories of a list block (0 exit, 1 running, 2 prepared).
  static std::vector<int> listIn(const Bytes& r, int list) {
    const size_t at = 52 + 41 * size_t(list);
    EXPECT_EQ(r[at], list);
    std::vector<int> v;
    for (size_t k = 0; k < 10 && r[at + 1 + 4 * k] != 0xFF; ++k) v.push_back(r[at + 1 + 4 * k]);
    return v;
  }
  std::vector<int> listOf(const LPadExecutor::PadList& l) {
    std::vector<int> v;
    for (const auto& e : l) v.push_back(e.first);
    return v;
  }
  std::vector<int> supportedNow() {
    std::lock_guard<std::mutex> lk(ex->mutex);
    return std::vector<int>(ex->supported.begin(), ex->supported.end());
  }
  int load(int c) { return ex->post(static_cast<LPadCategory>(c), LPAD_LOAD); }
  void playFrame() {
    frame(33);
    ex->play(in, &out);
  }

  std::atomic<int> targets{0};
  std::atomic<uint8_t> mode{1};
  std::atomic<uint8_t> view{0};
  std::unique_ptr<trktest::SendCapture> capture;
  std::unique_ptr<LPadExecutor> ex;
};

TEST_F(Executor, StartsWithTheNoTargetTableAndPushesOnlyOnAChange) {
  make();
  EXPECT_EQ(supportedNow(), kNoTarget);
  ex->runOnce();  // (0 targets, video): as constructed
  EXPECT_EQ(supportedNow(), kNoTarget);
  EXPECT_TRUE(pushes().empty());
  // A post alone pushes nothing.
  EXPECT_EQ(load(2), 0);
  EXPECT_TRUE(pushes().empty());
}

TEST_F(Executor, SnapshotOrAnUprightViewLeavesNothingSupported) {
  make();
  mode = 0;
  ex->runOnce();
  EXPECT_TRUE(supportedNow().empty());
  std::vector<Bytes> got = pushes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Bytes(got[0].begin() + 2, got[0].begin() + 52), Bytes(50, 0xFF));

  mode = 1;
  ex->runOnce();
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(supportedNow(), kNoTarget);

  // The view is read only when the count or the mode changes.
  view = 1;
  ex->runOnce();
  EXPECT_EQ(supportedNow(), kNoTarget);
  EXPECT_TRUE(pushes().empty());
  targets = 2;
  ex->runOnce();
  EXPECT_TRUE(supportedNow().empty());
  got = pushes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Bytes(got[0].begin() + 2, got[0].begin() + 52), Bytes(50, 0xFF));
  // View 255 (no gimbal status yet) counts as horizontal.
  view = 255;
  targets = 1;
  ex->runOnce();
  EXPECT_EQ(supportedNow(), kAll);
}

// Pads that need a target leave for the exit list when the last target goes; one at a time,
// since they all occupy the zoom.
TEST_F(Executor, LosingTheTargetsSendsTargetPadsToTheExitList) {
  make();
  setRatio(1.0f);
  for (int c : {30, 31, 32, 33, 7, 8, 9}) {
    SCOPED_TRACE(c);
    targets = 1;
    ex->runOnce();
    EXPECT_EQ(supportedNow(), kAll);
    pushes();
    ASSERT_EQ(load(c), 0);
    targets = 0;
    ex->runOnce();
    EXPECT_EQ(supportedNow(), kNoTarget);
    EXPECT_TRUE(ex->prepared_list.empty());
    EXPECT_EQ(listOf(ex->exit_list), std::vector<int>({c}));
    std::vector<Bytes> got = pushes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(listIn(got[0], 0), std::vector<int>({c}));
    EXPECT_TRUE(listIn(got[0], 2).empty());
    ex->exit_list.clear();
  }
  // Running pads too; a pad still supported stays.
  targets = 1;
  ex->runOnce();
  for (int c : {2, 30, 9})
    ex->running_list[static_cast<LPadCategory>(c)] =
        std::make_shared<Scripted>(c, std::vector<LPActionCategory>{}, LPStep{true, true, false});
  targets = 0;
  ex->runOnce();
  EXPECT_EQ(listOf(ex->running_list), std::vector<int>({2}));
  EXPECT_EQ(listOf(ex->exit_list), std::vector<int>({9, 30}));
}

TEST_F(Executor, LoadRefusesAPadAlreadyThereAndPreemptsItsResource) {
  make();
  trktest::LogCapture log(google::GLOG_WARNING);
  setRatio(1.0f);
  EXPECT_EQ(load(2), 0);
  EXPECT_EQ(load(2), -1);
  EXPECT_TRUE(log.has("Found in Prepared List."));
  playFrame();  // the cycle prepares in one frame
  EXPECT_EQ(listOf(ex->running_list), std::vector<int>({2}));
  EXPECT_EQ(load(2), -1);
  EXPECT_TRUE(log.has("Found in Running List."));
  EXPECT_TRUE(ex->is_running(US_ZOOM_IN_OUT_CYCLE));

  // 12 (gimbal) leaves 2 (zoom) alone; 7 (zoom, needs a target) sends it to the exit list.
  EXPECT_EQ(load(12), 0);
  EXPECT_EQ(listOf(ex->running_list), std::vector<int>({2}));
  targets = 1;
  ex->runOnce();
  EXPECT_EQ(load(7), 0);
  EXPECT_EQ(listOf(ex->exit_list), std::vector<int>({2}));
  EXPECT_EQ(listOf(ex->prepared_list), std::vector<int>({7, 12}));
  EXPECT_FALSE(ex->is_running(US_ZOOM_IN_OUT_CYCLE));
  EXPECT_EQ(load(2), -1);
  EXPECT_TRUE(log.has("Found in Exit List."));
  EXPECT_EQ(ex->post(FIXED_ZOOM_7, LPAD_EXIT), 0);
  EXPECT_EQ(listOf(ex->exit_list), std::vector<int>({2, 7}));
  // A prepared pad is pre-empted as a running one is: 60 (zoom and gimbal) sends 12 (gimbal) off.
  EXPECT_EQ(load(60), 0);
  EXPECT_EQ(listOf(ex->prepared_list), std::vector<int>({60}));
  EXPECT_EQ(listOf(ex->exit_list), std::vector<int>({2, 7, 12}));
}

TEST_F(Executor, PostRefusals) {
  make();
  trktest::LogCapture log(google::GLOG_WARNING);
  for (int action : {5, 2, 3, -1}) EXPECT_EQ(ex->post(US_ZOOM_IN_OUT_CYCLE, static_cast<LPadExeAction>(action)), -1);
  EXPECT_TRUE(ex->prepared_list.empty());
  for (int t : {0, 3}) {
    targets = t;
    ex->runOnce();
    for (int c : {6, 0}) {
      SCOPED_TRACE(c);
      EXPECT_EQ(load(c), -1);
      EXPECT_TRUE(log.has("Found in Non-Support List."));
      EXPECT_FALSE(ex->support(static_cast<LPadCategory>(c)));
    }
  }
  EXPECT_TRUE(ex->prepared_list.empty());
}

// The exit list first, then the running list, then the prepared list, each by category: a pad
// whose resource an earlier pad claimed this frame is not stepped and stays where it is.
TEST_F(Executor, AClaimedResourceHoldsAPadBackForTheFrame) {
  make();
  auto zoomBusy = std::make_shared<Scripted>(2, std::vector<LPActionCategory>{LP_ACTION_ZOOM}, LPStep{false, true, false});
  auto zoomNext = std::make_shared<Scripted>(7, std::vector<LPActionCategory>{LP_ACTION_ZOOM}, LPStep{true, true, true});
  auto gimbal = std::make_shared<Scripted>(12, std::vector<LPActionCategory>{LP_ACTION_GIMBAL}, LPStep{true, true, true});
  auto none = std::make_shared<Scripted>(90, std::vector<LPActionCategory>{}, LPStep{true, true, true});
  ex->exit_list[US_ZOOM_IN_OUT_CYCLE] = zoomBusy;
  ex->running_list[FIXED_ZOOM_7] = zoomNext;
  ex->prepared_list[ROLL_ROTATE_LR_CYCLE] = gimbal;
  ex->prepared_list[TSM_SWITCH] = none;
  const std::vector<bool> free = ex->play(in, &out);
  EXPECT_EQ(free, std::vector<bool>({false, true}));
  EXPECT_EQ(zoomBusy->exits, 1);
  EXPECT_EQ(zoomNext->plays, 0);
  EXPECT_EQ(listOf(ex->running_list), std::vector<int>({7, 12, 90}));
  EXPECT_EQ(gimbal->prepares, 1);
  EXPECT_EQ(none->prepares, 1);
  // A pad moves one list per frame: the prepared ones play from the next frame.
  EXPECT_EQ(gimbal->plays, 0);
  EXPECT_EQ(pushes().size(), 1u);

  zoomBusy->result = {true, true, true};
  ex->play(in, &out);
  EXPECT_TRUE(ex->running_list.empty());
  EXPECT_EQ(listOf(ex->exit_list), std::vector<int>({7, 12, 90}));
  EXPECT_EQ(zoomNext->plays, 1);
  ex->play(in, &out);
  EXPECT_TRUE(ex->exit_list.empty());
  EXPECT_EQ(pushes().size(), 2u);
  // Nothing moved: nothing pushed.
  ex->play(in, &out);
  EXPECT_TRUE(pushes().empty());
}

TEST_F(Executor, PanHistoryBeforeAPreparation) {
  make();
  setPose(0, 0, 33.5f);
  struct Row {
    int category;
    bool activeBefore;
    bool activeAfter;
  };
  const Row rows[] = {{52, false, true}, {53, false, true}, {54, false, true}, {55, false, true},
                      {80, true, true},  {80, false, false}, {50, true, false}, {2, true, false}};
  const std::shared_ptr<PanHistory> history = PanHistory::Get();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.category);
    history->pan = -1.0f;
    history->active = r.activeBefore;
    ex->prepared_list[static_cast<LPadCategory>(r.category)] =
        std::make_shared<Scripted>(r.category, std::vector<LPActionCategory>{}, LPStep{true, true, false});
    ex->play(in, &out);
    EXPECT_EQ(history->active.load(), r.activeAfter);
    EXPECT_FLOAT_EQ(history->pan.load(), r.category >= 52 && r.category <= 55 ? 33.5f : -1.0f);
    ex->prepared_list.clear();
  }
}

TEST_F(Executor, ListBlocksReportTheFirstTenByCategory) {
  make();
  const Bytes empty = record();
  for (int list = 0; list < 3; ++list) {
    EXPECT_EQ(empty[52 + 41 * list], list);
    EXPECT_EQ(Bytes(empty.begin() + 53 + 41 * list, empty.begin() + 93 + 41 * list), Bytes(40, 0xFF));
  }
  const int cats[] = {59, 50, 58, 51, 57, 52, 56, 53, 55, 54, 81, 80};
  for (int c : cats) {
    auto pad = std::make_shared<Scripted>(c, std::vector<LPActionCategory>{}, LPStep{true, true, false});
    pad->active = c % 2 == 0;
    ex->running_list[static_cast<LPadCategory>(c)] = pad;
  }
  const Bytes r = record();
  ASSERT_EQ(r.size(), 175u);
  EXPECT_EQ(listIn(r, 1), std::vector<int>({50, 51, 52, 53, 54, 55, 56, 57, 58, 59}));
  EXPECT_EQ(Bytes(r.begin() + 94, r.begin() + 102), Bytes({50, 1, 0xFF, 0xFF, 51, 0, 0xFF, 0xFF}));
}

// The record of a fixed state, byte for byte, with the push's header; parameter entries in
// key order; a table of 60 entries capped at 511 bytes.
TEST_F(Executor, GoldenRecord) {
  make();
  editBlock([](AIStatusStru& b) {
    b.pan = 7;
    b.pitch = 0;
  });
  auto running = std::make_shared<Scripted>(2, std::vector<LPActionCategory>{LP_ACTION_ZOOM}, LPStep{true, true, false});
  running->active = true;
  ex->running_list[US_ZOOM_IN_OUT_CYCLE] = running;
  ex->exit_list[ROLL_ROTATE_LR_CYCLE] =
      std::make_shared<Scripted>(12, std::vector<LPActionCategory>{LP_ACTION_GIMBAL}, LPStep{true, true, false});
  ex->pushStatus(5);
  const std::vector<trktest::Sent> sent = capture->take();
  ASSERT_EQ(sent.size(), 1u);
  const OrviProtoHeader& h = sent[0].header;
  EXPECT_EQ(h.packetType, 0x10);
  EXPECT_EQ(h.sequence, 0);
  EXPECT_EQ(h.source, 3);
  EXPECT_EQ(h.destination, 5);
  EXPECT_EQ(h.commandSet, 3);
  EXPECT_EQ(h.commandId, 0x68);

  Bytes want = {1, 0};
  for (int c : kNoTarget) want.push_back(uint8_t(c));
  want.resize(52, 0xFF);
  const Bytes none(36, 0xFF);
  want = trktest::cat(want, Bytes{0, 12, 0, 0xFF, 0xFF});
  want = trktest::cat(want, none);
  want = trktest::cat(want, Bytes{1, 2, 1, 0xFF, 0xFF});
  want = trktest::cat(want, none);
  want = trktest::cat(want, Bytes{2});
  want = trktest::cat(want, Bytes(40, 0xFF));
  ASSERT_EQ(want.size(), 175u);
  EXPECT_EQ(sent[0].payload, want);

  // Parameter entries: pad number, parameter number, value (i32), in key order.
  LPadParams::Get()->fillForTest({{{9, 2}, {"B/Y", -2}}, {{3, 7}, {"A/X", 70000}}});
  Bytes r = record();
  ASSERT_EQ(r.size(), 187u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 175), want);
  EXPECT_EQ(Bytes(r.begin() + 175, r.end()),
            trktest::cat(trktest::cat(Bytes{3, 7}, trktest::i32(70000)), trktest::cat(Bytes{9, 2}, trktest::i32(-2))));

  // 60 entries: the first 56 kept, the record at most 511 bytes, and the push still goes.
  std::map<std::pair<int, int>, std::pair<std::string, int>> many;
  for (int i = 0; i < 60; ++i) many[{1, i}] = {"P/" + std::to_string(i), i};
  LPadParams::Get()->fillForTest(many);
  trktest::LogCapture log(google::GLOG_ERROR);
  r = record();
  ASSERT_EQ(r.size(), 511u);
  EXPECT_EQ(Bytes(r.begin() + 505, r.end()), trktest::cat(Bytes{1, 55}, trktest::i32(55)));
  EXPECT_EQ(log.count("parameter entries"), 1u);
  ex->pushStatus(5);
  const std::vector<Bytes> got = pushes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], r);
  LPadParams::Get()->fillForTest({});
}

}  // namespace
