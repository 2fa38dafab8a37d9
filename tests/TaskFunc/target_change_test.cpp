// The selection's resets after a change of target, as they reach the process's real framing
// controller, distance observer, gimbal speed controller and hub: the selection's port is the
// one the service's wiring fills, and the chain is stepped by the control harness. Each test is
// a process of its own (the chain's objects, and the parameters the selection reads once, are
// the process's).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessOptions.h"
#include "Select/SelectApp.h"
#include "TaskFunc/CallbackCtrl.h"
#include "TaskFunc/CallbackDistance.h"
#include "TaskFunc/Controller.h"
#include "tests/TaskFunc/ControlHarness.h"
#include "tests/support/TempDir.h"

namespace sel = commif::selection;
using ctrlharness::ControlHarness;
using ctrlharness::personFrame;
using MonoClock = std::chrono::steady_clock;

namespace {

// The shipped parameters.
nlohmann::json shipped() {
  nlohmann::json params;
  std::ifstream(std::string(TRK_SOURCE_DIR) + "/config/common/param_horizontal.json") >> params;
  return params;
}

// The factor by which a target-change decay scales an axis's speeds at the hub's speed mode 5:
// the target-change limit over the framing gain times the speed level's gain.
float decayFactor(const char* limit, const char* gain) {
  const nlohmann::json p = shipped();
  return p[limit].get<float>() / float(double(p[gain].get<float>()) * p["General_Tsm_Gain"][5].get<double>());
}
const float kDecayX = decayFactor("Gimbal_Pan_Speed_Constraint_For_Target_Changement", "ComWorkSingle_Gain_Dx");
const float kDecayY = decayFactor("Gimbal_Pitch_Speed_Constraint_For_Target_Changement", "ComWorkSingle_Gain_Dy");

// The shipped parameters with the framing filters and dead zones on (so that a reset shows)
// and a notice latency of 0.3 s.
ControlHarness& harness() {
  static TempDir dir("trk_target_change");
  static ControlHarness& h = [] () -> ControlHarness& {
    nlohmann::json params = shipped();
    for (const char* key : {"ComWorkSingle_Dx_KLF_Noise", "ComWorkSingle_Dy_KLF_Noise",
                            "ComWorkSingle_Scale_KLF_Noise", "ComWorkSingle_DxDy_KLF_Noise"})
      params[key] = 1.0;
    params["ComWorkSingle_DxThyGap_Min"] = 0.01;
    params["ComWorkSingle_DxThyGap_Max"] = 0.03;
    params["ComWorkSingle_DyThyGap_Min"] = 0.01;
    params["ComWorkSingle_DyThyGap_Max"] = 0.03;
    params["TargetReturnNotification_Time_Latency"] = 0.3;
    const std::string file = dir.path() + "/params.json";
    std::ofstream(file) << params.dump(2);
    ControlHarness::Options o;
    o.paramsFile = file;
    return ControlHarness::instance(o);
  }();
  return h;
}

SingleController& framing() { return *singleton_Controller()->single; }

bool framingStateIsClear() {
  SingleController& s = framing();
  std::lock_guard<std::mutex> lk(s.mutex);
  return !s.filters.dx && !s.filters.dy && !s.filters.scale && !s.filters.point && !s.latchX && !s.latchY &&
         s.boxDx == 0.0f && s.boxDy == 0.0f && s.boxScale == 0.0f;
}

// Two persons: F, where the checks are made, and G, where the state is built up.
const ctrlharness::Frame kF = personFrame(0.75f, 0.3f, 0.2f, 0.5f);
const ctrlharness::Frame kG = personFrame(0.35f, 0.7f, 0.2f, 0.5f);

void expectSameOut(const CtrlOut& a, const CtrlOut& b, const char* what) {
  EXPECT_EQ(a.dx, b.dx) << what;
  EXPECT_EQ(a.dy, b.dy) << what;
  EXPECT_EQ(a.scale, b.scale) << what;
}

TEST(TargetChange, AChangedTargetStartsTheChainAfresh) {
  ControlHarness& h = harness();
  std::shared_ptr<GimbalController> gimbal = singleton_GimbalController();
  // The first step of the process: no filter holds anything and no decay runs.
  const CtrlOut fresh = h.step(kF);
  const CtrlOut sentFresh = gimbal->lastRecord();
  ASSERT_NE(sentFresh.dx, 0.0f);
  ASSERT_NE(sentFresh.dy, 0.0f);
  for (int k = 0; k < 5; ++k) h.step(kG);
  ASSERT_FALSE(framingStateIsClear());
  singleton_DistanceObserver()->samples.store(7);

  sel::action_after_target_change(true);
  EXPECT_TRUE(framingStateIsClear());
  EXPECT_EQ(singleton_DistanceObserver()->samples.load(), 0);
  {
    std::lock_guard<std::mutex> lk(gimbal->stateMutex);
    EXPECT_TRUE(gimbal->decayActiveX && gimbal->decayActiveY);
    EXPECT_EQ(gimbal->decayFactorX, kDecayX);
    EXPECT_EQ(gimbal->decayFactorY, kDecayY);
    EXPECT_EQ(gimbal->decayThresholdX, 10.0f);
    EXPECT_EQ(gimbal->decayThresholdY, 5.0f);
  }

  // The next step is the first step's again (unfiltered), and its speeds go out decayed.
  h.take(2);
  expectSameOut(h.step(kF), fresh, "after a change");
  const CtrlOut sent = gimbal->lastRecord();
  EXPECT_EQ(sent.dx, sentFresh.dx * kDecayX);
  EXPECT_EQ(sent.dy, sentFresh.dy * kDecayY);
  const auto requests = ControlHarness::speedRequests(h.take(2));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NEAR(requests[0].yaw, sent.dx * 100.0f, 1.0f);
}

TEST(TargetChange, TheSameTargetKeepsTheFramingStateButDecays) {
  ControlHarness& h = harness();
  std::shared_ptr<GimbalController> gimbal = singleton_GimbalController();
  const CtrlOut fresh = h.step(kF);
  for (int k = 0; k < 5; ++k) h.step(kG);
  singleton_DistanceObserver()->samples.store(7);

  sel::action_after_target_change(false);
  EXPECT_FALSE(framingStateIsClear());
  EXPECT_EQ(singleton_DistanceObserver()->samples.load(), 0);
  {
    std::lock_guard<std::mutex> lk(gimbal->stateMutex);
    EXPECT_TRUE(gimbal->decayActiveX && gimbal->decayActiveY);
    EXPECT_EQ(gimbal->decayFactorX, kDecayX);
    EXPECT_EQ(gimbal->decayCountX, 0);
  }
  // Still filtered towards G: not the first step's result.
  const CtrlOut kept = h.step(kF);
  EXPECT_NE(kept.dx, fresh.dx);
  std::lock_guard<std::mutex> lk(gimbal->stateMutex);
  EXPECT_EQ(gimbal->decayCountX, 1) << "the decay ran in the next step";
}

TEST(TargetChange, AgainstTheControlStep) {
  ControlHarness& h = harness();
  std::atomic<bool> done{false};
  std::thread hubHandler([&] {
    for (int k = 0; !done.load(); ++k) sel::action_after_target_change(k % 2 == 0);
  });
  for (int k = 0; k < 150; ++k) {
    const CtrlOut out = h.step(k % 2 ? kF : kG);
    ASSERT_TRUE(std::isfinite(out.dx) && std::isfinite(out.dy) && std::isfinite(out.scale)) << k;
  }
  done = true;
  hubHandler.join();
}

// The target-found notices, as they leave the hub for the camera (device 1).
std::vector<devsim::Packet> notices(ControlHarness& h) {
  std::vector<devsim::Packet> out;
  for (const devsim::Packet& p : h.take(1))
    if (p.header.commandId == 0x81) out.push_back(p);
  return out;
}

TEST(TargetFound, TheNoticeLeavesThroughTheHub) {
  ControlHarness& h = harness();
  h.take(1);
  const sel::Options wired = ProcessOptions<sel::Options>::get();
  ASSERT_TRUE(bool(wired.up.targetFoundNotify));
  wired.up.targetFoundNotify(1);
  h.pump();
  const std::vector<devsim::Packet> sent = notices(h);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.packetType, 0x10);
  EXPECT_EQ(sent[0].header.source, 3);
  EXPECT_EQ(sent[0].header.destination, 1);
  EXPECT_EQ(sent[0].header.commandSet, 3);
  EXPECT_TRUE(sent[0].payload.empty());
}

TEST(TargetFound, RefoundNotifiesAfterTheLatencyAndResetsAtOnce) {
  ControlHarness& h = harness();
  for (int k = 0; k < 3; ++k) h.step(kG);
  singleton_DistanceObserver()->samples.store(7);
  h.take(1);

  const MonoClock::time_point start = MonoClock::now();
  sel::action_after_target_refound();
  const int64_t returnedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start).count();
  EXPECT_LT(returnedMs, 300) << "the notices wait on the work pool";
  EXPECT_TRUE(framingStateIsClear());
  EXPECT_EQ(singleton_DistanceObserver()->samples.load(), 0);

  std::vector<int64_t> at;  // arrival of each notice, ms after the call
  while (at.size() < 3 && MonoClock::now() - start < std::chrono::seconds(10)) {
    h.pump();
    for (const devsim::Packet& p : notices(h)) {
      EXPECT_EQ(p.header.packetType, 0x10);
      EXPECT_EQ(p.header.commandSet, 3);
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[0], 300);
  EXPECT_LT(at[0], 1500) << "about the latency, on a loaded machine";
  EXPECT_GE(at[1], 400);
  EXPECT_GE(at[2], 500);
}

}  // namespace
