// The control step against the calls that other threads make: the selection's reset of the
// framing controller and its target-change decays of the gimbal speed controller.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "TaskFunc/CallbackCtrl.h"
#include "TaskFunc/Controller.h"
#include "tests/TaskFunc/ControllerRig.h"

using namespace ctrltest;

namespace {

TEST(ControlThreads, ResetTargetAgainstTheStep) {
  Rig rig;
  Controller::Options o = rig.options(R"({"ComWorkSingle_Dx_KLF_Noise": 1, "ComWorkSingle_Dy_KLF_Noise": 1,
      "ComWorkSingle_Scale_KLF_Noise": 1, "ComWorkSingle_DxDy_KLF_Noise": 1, "ComWorkSingle_Gain_Dx": 1,
      "ComWorkSingle_Gain_Dy": 1, "ComWorkSingle_DxThyGap_Min": 0.01, "ComWorkSingle_DxThyGap_Max": 0.02})");
  // The fake hub is read by the step only; the reset never reads it.
  Controller c(o);
  ScoreMap map(1.0f, 0.05f, 0.0f);
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    while (!done.load()) c.single->resetTarget();
  });
  for (int k = 0; k < 2000; ++k) {
    CtrlIn in;
    const float x = 0.1f + 0.0002f * k;
    in.target = target(x, 0.2f, x + 0.4f, 0.8f);
    in.ratio = 1;
    in.scoreMap = k % 2 ? map.blob : nullptr;
    const CtrlOut out = c.run_once(in);
    ASSERT_TRUE(std::isfinite(out.dx) && std::isfinite(out.dy) && std::isfinite(out.scale)) << k;
  }
  done = true;
  resetter.join();
}

TEST(ControlThreads, TargetChangeDecayAgainstTheStep) {
  open_project_config();
  GimbalController::Options o;
  o.params = ParamStore::from_text(R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Min": 1,
      "Scale_Gain_Max": 1, "ComWorkSingle_Gain_Dx": 1, "ComWorkSingle_Gain_Dy": 1})",
                                   "t");
  std::atomic<int> sent{0};
  o.setSpeedTime = [&sent](float, float, float, int, int, int) { sent.fetch_add(1); };
  GimbalController g(o);
  std::atomic<bool> done{false};
  std::thread selector([&] {
    while (!done.load()) {
      g.decayXSpd(0.5f);
      g.decayYSpd(0.5f);
      g.decayY(0.25f, 5.0f);
      (void)g.lastScale();
    }
  });
  CtrlOut out;
  out.scale = 1.0f;
  for (int k = 0; k < 3000; ++k) {
    out.dx = float(k % 7);
    out.dy = float(k % 5);
    g.run(out);
  }
  done = true;
  selector.join();
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
