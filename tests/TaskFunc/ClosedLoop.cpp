#include "tests/TaskFunc/ClosedLoop.h"

#include <cmath>
#include <cstdio>

#include "Device/CameraStru.h"
#include "platform/config/ParamStore.h"

namespace ctrlharness {

namespace {
constexpr float kBand = 0.05f;
constexpr double kFrameS = 0.033;
constexpr float kPi = 3.14159265358979f;
float rad(float deg) { return deg * kPi / 180.0f; }
}  // namespace

std::string Metrics::row(const std::string& name) const {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%-26s %8.3f %9.4f %8.3f %5d %9.4f %8.3f %5d %6s %6.3f %7.3f %7.3f", name.c_str(), timeToCentre,
                overshoot, settleTime, oscillations, steadyLag, zoomBandOut, zoomReversals,
                alwaysInFrame ? "yes" : "no", double(finalRatio), double(finalEx), double(finalEy));
  return buf;
}

std::string tableHeader() {
  return "scenario                   centre_s overshoot settle_s  osc  lag_last1s zoomOut_s  zrev inFrame  ratio  end_ex  end_ey";
}

Frame project(const Person& p, float yaw, float pitch, float ratio) {
  const std::pair<float, float> fov = CameraUtil::getFovByRatio(ratio);
  const float th = std::tan(rad(fov.first) / 2), tv = std::tan(rad(fov.second) / 2);
  const float cx = 0.5f - std::tan(rad(p.azimuth - yaw)) / (2 * th);
  const float cy = 0.5f + std::tan(rad(p.elevation - pitch)) / (2 * tv);
  const float w = (0.5f / p.distance) / (2 * th);
  const float h = (1.7f / p.distance) / (2 * tv);
  return personFrame(cx, cy, w, h);
}

Metrics runScenario(const Scenario& s) {
  ControlHarness& h = ControlHarness::instance();
  h.hub().updateBlock([&](AIStatusStru& b) { b.autoZoom = s.autoZoom ? 1 : 0; });
  std::shared_ptr<ParamStore> params = singleton_ParamStore();
  h.startAsASelection(float(params->fetch_single("Gimbal_Pan_Speed_Constraint_For_Target_Changement", 0.0)),
                      float(params->fetch_single("Gimbal_Pitch_Speed_Constraint_For_Target_Changement", 0.0)));

  Metrics m;
  const int frames = int(s.seconds / kFrameS + 0.5);
  int lastOutside = -1;
  int sideX = 0, sideY = 0;  // which side of the band the error was last seen on
  float initialX = 0;
  double lagSum = 0;
  int lagCount = 0;
  float lastRatio = h.camera().ratio();
  int zoomDir = 0;
  for (int i = 0; i < frames; ++i) {
    const double t = i * kFrameS;
    const Person p = s.person(t);
    const float yaw = h.gimbal().angle(devsim::SimGimbalModel::YAW);
    const float pitch = h.gimbal().angle(devsim::SimGimbalModel::PITCH);
    const float ratio = h.camera().ratio();
    Frame f = project(p, yaw, pitch, ratio);
    const BoundBox<float> box = f.target.bodyRoi->box;
    const float cx = (box.xmin + box.xmax) / 2, cy = (box.ymin + box.ymax) / 2;
    // The composition map wants the person's centre at the picture's centre.
    if (s.scoreMap) f.scoreMap = scoreMapVotingFor(0.5f, 0.5f);
    f.ratio = 1;
    // The framing error is the controller's own (where the person is against where the
    // framing wants it), measured in this frame before the gimbal moves on.
    const CtrlOut out = h.step(f);
    const float ex = out.rawDx, ey = out.rawDy;
    if (i == 0) initialX = ex;
    m.finalEx = ex;
    m.finalEy = ey;

    const bool inside = std::fabs(ex) <= kBand && std::fabs(ey) <= kBand;
    if (inside && m.timeToCentre < 0) m.timeToCentre = t;
    if (!inside) lastOutside = i;
    if (m.timeToCentre >= 0 && initialX != 0) {
      const float past = initialX > 0 ? -ex : ex;
      if (past > m.overshoot) m.overshoot = past;
    }
    const int nx = ex > kBand ? 1 : ex < -kBand ? -1 : 0;
    const int ny = ey > kBand ? 1 : ey < -kBand ? -1 : 0;
    if (nx && sideX && nx != sideX) ++m.oscillations;
    if (ny && sideY && ny != sideY) ++m.oscillations;
    if (nx) sideX = nx;
    if (ny) sideY = ny;
    if (cx < 0 || cx > 1 || cy < 0 || cy > 1) m.alwaysInFrame = false;
    if (t >= s.seconds - 1.0) {
      lagSum += std::fabs(ex);
      ++lagCount;
    }
    if (s.autoZoom) {
      const float scale = 4.0f * box.width() * box.height();
      auto zoom = singleton_StaticZoomController();
      if (scale < zoom->lowerBound.load() || scale > zoom->upperBound.load()) m.zoomBandOut += kFrameS;
      const float r = h.camera().ratio();
      const int dir = r > lastRatio ? 1 : r < lastRatio ? -1 : 0;
      if (dir && zoomDir && dir != zoomDir) ++m.zoomReversals;
      if (dir) zoomDir = dir;
      lastRatio = r;
    }
  }
  m.settleTime = lastOutside + 1 < frames ? (lastOutside + 1) * kFrameS : -1;
  m.steadyLag = lagCount ? lagSum / lagCount : 0;
  m.finalRatio = h.camera().ratio();
  return m;
}

std::vector<Scenario> baselineScenarios() {
  std::vector<Scenario> out;
  Scenario step;
  step.name = "pan step 20 deg, map";
  step.seconds = 5.0;
  step.scoreMap = true;
  step.person = [](double) { return Person{20.0f, 0.0f, 4.0f}; };
  out.push_back(step);
  step.name = "pan step 20 deg, box";
  step.scoreMap = false;
  out.push_back(step);
  Scenario pan;
  pan.name = "pan 10 deg/s for 6 s";
  pan.seconds = 7.0;
  pan.person = [](double t) { return Person{float(10.0 * (t < 6.0 ? t : 6.0)), 0.0f, 4.0f}; };
  out.push_back(pan);
  Scenario walk;
  walk.name = "walk away 3 m to 9 m, zoom";
  walk.seconds = 10.0;
  walk.autoZoom = true;
  walk.person = [](double t) { return Person{0.0f, 0.0f, float(3.0 + (t < 6.0 ? t : 6.0))}; };
  out.push_back(walk);
  return out;
}

}  // namespace ctrlharness
