/*
 * Closes the control loop in simulation and measures how well it follows a person. In every frame
 * runScenario turns the person's known direction and distance into a true box for the current
 * gimbal angles and zoom, lets DetectorSim delay and spoil it, hands the result to the control
 * harness and reads back the speed requests. Metrics come from the true box, so detector noise
 * counts only through what it makes the loop do. Scenarios, conditions and goals are tables that
 * say what to run, under which model and against which limits. runInChildren gives each run a
 * forked process, because a run leaves the harness changed.
 */
#include "tests/TaskFunc/ClosedLoop.h"

#include <glog/logging.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "Device/CameraStru.h"
#include "Select/SelectApp.h"
#include "platform/config/ParamStore.h"
#include "tests/TaskFunc/ControllerRig.h"

namespace ctrlharness {

namespace {

constexpr float kCentred = 0.02f;  // |true error| below this on both axes: centred
constexpr float kPi = 3.14159265358979f;
// Marks an axis that a speed request leaves alone. It differs from 0, which replaces the held
// speed by a stop.
constexpr int16_t kNotCommanded = INT16_MIN;
constexpr int kSpeedHoldMs = 300;  // a speed request holds for its time (300 ms)

float rad(float deg) { return deg * kPi / 180.0f; }
float centreX(const BoundBox<float>& b) { return (b.xmin + b.xmax) / 2; }
float centreY(const BoundBox<float>& b) { return (b.ymin + b.ymax) / 2; }

// The detector's view of the frames: late, noisy (white, or correlated from frame to frame),
// with dropouts, clipped. Its generator is drawn the same number of times in every frame, so
// one change of a scenario does not move the noise of every later frame.
class DetectorSim {
 public:
  DetectorSim(const Detector& d, float dropProbability) : _d(d), _drop(dropProbability), _rng(d.seed) {}

  // The picture's true box of this frame and whether the person can be seen in it; returns
  // whether the caller gets a detection now, and the box it gets.
  bool next(const BoundBox<float>& truth, bool hidden, BoundBox<float>* out) {
    // The queue keeps latencyFrames + 1 entries, so its front is the delayed view. With a latency
    // of 2, frames 0, 1 and 2 all see frame 0, and frame 3 sees frame 1.
    _history.push_back({truth, hidden});
    while (int(_history.size()) > _d.latencyFrames + 1) _history.pop_front();
    const Seen seen = _history.front();  // latencyFrames ago (the first frame before that)
    // All draws come before any decision or early return. Each normal takes two numbers and the
    // uniform one, nine a frame; a draw moved into a branch below would shift the noise of the
    // frames after it.
    const float nx = normal(), ny = normal(), nw = normal(), nh = normal();
    const float u = uniform();
    // AR(1): the stationary standard deviation stays 1 (times centreSigma); white when rho is 0.
    const float innovation = std::sqrt(std::max(0.0f, 1.0f - _d.centreRho * _d.centreRho));
    // The first frame takes the plain normal, so the noise has its full spread from the start
    // instead of growing into it. With rho 0.9 the innovation is sqrt(1 - 0.81), about 0.44.
    _ax = _frame ? _d.centreRho * _ax + innovation * nx : nx;
    _ay = _frame ? _d.centreRho * _ay + innovation * ny : ny;
    bool dropped = false;
    // The counter moves on here, after the noise above has used it to recognise the first frame.
    // Forced drops come before bursts and random drops, so no burst can start or run down while
    // they last.
    if (_frame++ < _d.dropFirstFrames) {
      dropped = true;
    } else if (_burstLeft > 0) {
      --_burstLeft;
      dropped = true;
    } else if (u < _drop) {
      // This frame is the first of its burst: a length of 3 leaves 2 to drop. A length of 0 or
      // less acts as 1.
      _burstLeft = std::max(1, _d.dropBurstFrames) - 1;
      dropped = true;
    }
    // The hidden flag comes from the delayed entry too, so a person who disappears is still
    // detected for latencyFrames more frames, and is found again that much late.
    if (seen.hidden || dropped) return false;
    const float cx = centreX(seen.box) + _d.centreSigma * _ax;
    const float cy = centreY(seen.box) + _d.centreSigma * _ay;
    // The floor of 0.1 keeps width and height positive however large a negative noise value is
    // drawn.
    const float w = seen.box.width() * std::max(0.1f, 1.0f + _d.sizeSigma * nw);
    const float h = seen.box.height() * std::max(0.1f, 1.0f + _d.sizeSigma * nh);
    BoundBox<float> b(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2);
    if (_d.clipToPicture) {
      const BoundBox<float> in(std::max(0.0f, b.xmin), std::max(0.0f, b.ymin), std::min(1.0f, b.xmax),
                               std::min(1.0f, b.ymax));
      // For a box 0.3 wide that starts at x = -0.25 and lies inside vertically, 0.05 of the width
      // is left, a sixth, so there is no detection. Above a third the cut box is returned, and its
      // centre is then no longer the person's.
      if (in.area() * 3.0f < b.area()) return false;  // less than a third of the person inside
      b = in;
    }
    *out = b;
    return true;
  }

 private:
  struct Seen {
    BoundBox<float> box;
    bool hidden;
  };
  // Uniform in [0, 1) from the generator's 32 bits, and a normal by Box-Muller: the same
  // numbers with every standard library.
  float uniform() { return float(double(_rng()) / 4294967296.0); }
  float normal() {
    // Adding 1 keeps u1 above 0, where the logarithm would be infinite. The two draws are separate
    // declarators and so happen in this order; as operands of one expression their order would be
    // up to the compiler.
    const double u1 = (double(_rng()) + 1.0) / 4294967297.0, u2 = double(_rng()) / 4294967296.0;
    return float(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2));
  }

  Detector _d;
  float _drop;
  std::mt19937 _rng;
  // Oldest entry first; it holds the true boxes, and noise is added only on the way out.
  std::deque<Seen> _history;
  // Frames of the current burst that are still to be dropped, not counting the present one.
  int _burstLeft = 0;
  int _frame = 0;
  float _ax = 0.0f, _ay = 0.0f;  // the centre noise of the last frame, in sigmas
};

// Sign changes of a commanded speed (only sent speeds count; 0 and "not commanded" do not).
struct Reversals {
  // Sign of the last counted speed, 0 before there is one, so the first speed can never count as a
  // reversal.
  int last = 0;
  int count = 0;
  // The speeds 300, 0, not commanded, -200 give one reversal: the two in the middle leave the
  // remembered sign at +1.
  void add(int16_t v) {
    if (v == kNotCommanded || v == 0) return;
    const int s = v > 0 ? 1 : -1;
    if (last && s != last) ++count;
    last = s;
  }
};

// Keeps running sums only, so no samples are stored. Without samples the mean and the deviation
// are 0, which is why callers check n or the time span first.
struct Stats {
  double sum = 0, sum2 = 0;
  int n = 0;
  void add(double v) {
    sum += v;
    sum2 += v * v;
    ++n;
  }
  double mean() const { return n ? sum / n : 0; }
  // Rounding can bring the difference slightly below zero when all values are nearly equal; the
  // clamp keeps sqrt from returning nan.
  double sd() const { return n ? std::sqrt(std::max(0.0, sum2 / n - mean() * mean())) : 0; }
};

// The window includes its start and excludes its end, and a negative start switches it off. The
// slack of 1e-9 absorbs the rounding in t = i * frameS, which could otherwise move a frame on the
// border in or out.
bool inWindow(double t, double from, double to) { return from >= 0 && t >= from - 1e-9 && t < to - 1e-9; }

}  // namespace

// Everything except the name stays at the defaults of Model.
Model Model::ideal() {
  Model m;
  m.name = "ideal";
  return m;
}

// Condition::model starts from these values, so a change here moves every condition of the
// envelope as well.
Model Model::realistic() {
  Model m;
  m.name = "realistic";
  m.inertia = true;
  m.detector.latencyFrames = 2;
  m.detector.centreSigma = 0.005f;
  m.detector.sizeSigma = 0.02f;
  m.detector.clipToPicture = true;
  return m;
}

// A negative value means "not measured" and prints as a dash; the factor 100 on the overshoot
// keeps the sign, so this holds there too. The column order and widths have to match
// tableHeader().
std::string Metrics::row(const std::string& scenario, const std::string& model) const {
  auto num = [](double v, const char* fmt) {
    if (v < 0) return std::string("-");
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return std::string(b);
  };
  char buf[512];
  std::snprintf(buf, sizeof buf, "%-14s %-9s %8s %6s %6s %6s %4s %6s %6s %7s %7s %6s %6s %4d %7s %4s %5d %5.2f",
                scenario.c_str(), model.c_str(), num(centreS, "%.3f").c_str(), num(settleS, "%.3f").c_str(),
                num(overshoot * 100.0, "%.1f").c_str(), num(past, "%.4f").c_str(), num(reversalsAfter, "%.0f").c_str(),
                num(lag, "%.4f").c_str(),
                num(rms, "%.4f").c_str(), num(yawRevPerS, "%.2f").c_str(), num(pitchRevPerS, "%.2f").c_str(),
                num(yawSd, "%.3f").c_str(), num(pitchSd, "%.3f").c_str(), outFrames, num(zoomOutS, "%.2f").c_str(),
                num(zoomReversals, "%.0f").c_str(), missed, double(finalRatio));
  return buf;
}

std::string tableHeader() {
  return "scenario       model     centre_s settle  over%   past  rev    lag    rms yawRv/s pitRv/s  yawSD  pitSD  "
         "out zoomOut zrev  miss ratio";
}

// Built from the same fields that runScenario tests, so the printed legend follows when a
// scenario's windows change.
std::string windows(const Scenario& s) {
  std::string w = "  " + s.id + ": " + s.title + ". Windows:";
  char b[160];
  if (s.stepAt >= 0 || s.stepWhenFound) {
    if (s.stepWhenFound)
      w += " centre_s, settle, over%, past and rev from the frame the person is found again;";
    else {
      std::snprintf(b, sizeof b, " centre_s, settle, over%%, past and rev from %.1f s;", s.stepAt);
      w += b;
    }
  }
  if (s.lagFrom >= 0) {
    std::snprintf(b, sizeof b, " lag %.1f-%.1f s;", s.lagFrom, s.lagTo);
    w += b;
  }
  if (s.rmsFrom >= 0) {
    std::snprintf(b, sizeof b, " rms %.1f s to the end;", s.rmsFrom);
    w += b;
  }
  if (s.stillFrom >= 0) {
    std::snprintf(b, sizeof b, " yawRv/s, pitRv/s, yawSD, pitSD %.1f-%.1f s;", s.stillFrom, s.stillTo);
    w += b;
  }
  if (s.autoZoom) {
    std::snprintf(b, sizeof b, " zoomOut from %.1f s, zrev the whole run;", s.zoomFrom);
    w += b;
  }
  std::snprintf(b, sizeof b, " out and miss the whole run (%.1f s).", s.seconds);
  return w + b;
}

// Pinhole projection into a picture whose sides run from 0 to 1. Since th is the tangent of half
// the field of view, 2 * th is the picture's width at distance 1. With a 90-degree horizontal view
// th is 1, so a person at azimuth 20 seen from yaw 0 has cx = 0.5 - 0.364 / 2 = 0.318; at yaw 20
// cx is 0.5.
BoundBox<float> trueBox(const Person& p, float yaw, float pitch, float ratio, bool mirror) {
  const std::pair<float, float> fov = CameraUtil::getFovByRatio(ratio);
  const float th = std::tan(rad(fov.first) / 2), tv = std::tan(rad(fov.second) / 2);
  float cx = 0.5f - std::tan(rad(p.azimuth - yaw)) / (2 * th);
  const float cy = 0.5f + std::tan(rad(p.elevation - pitch)) / (2 * tv);
  // The person is 0.5 wide and 1.7 high, in the unit of the distance. At distance 4 with th = 1
  // the width is 0.125 / 2 = 0.0625 of the picture.
  const float w = (0.5f / p.distance) / (2 * th);
  const float h = (1.7f / p.distance) / (2 * tv);
  // Only the centre needs mirroring, as the box is symmetric about it: 0.318 becomes 0.682.
  if (mirror) cx = 1.0f - cx;
  // Seated, the top of the box comes down; the feet stay.
  return BoundBox<float>(cx - w / 2, cy - h / 2 + p.seated * h, cx + w / 2, cy + h / 2);
}

Frame project(const Person& p, float yaw, float pitch, float ratio) {
  const BoundBox<float> b = trueBox(p, yaw, pitch, ratio);
  return personFrame(centreX(b), centreY(b), b.width(), b.height());
}

// Runs one scenario from set-up to metrics. The mirror, zoom ratio, hub settings and gimbal
// position it leaves behind are not put back, so a second run in the same process would not start
// from the same state.
Metrics runScenario(const Scenario& s, const Model& model, const std::string& paramsFile,
                    const std::string& traceFile) {
  ControlHarness::Options ho;
  ho.paramsFile = paramsFile;
  if (model.inertia) {
    ho.gimbal = devsim::SimGimbalModel::Config::smallThreeAxis();
    // A negative lag keeps the one of the gimbal configuration. The setting has no effect on a
    // model without inertia.
    if (model.gimbalLagMs >= 0) ho.gimbal.speedLagMs = model.gimbalLagMs;
  }
  ho.frameMs = model.frameMs;
  ControlHarness& h = ControlHarness::instance(ho);
  // Taken from the harness rather than the model, so that the times here follow the frame length
  // the harness really steps with.
  const double frameS = h.frameMs() / 1000.0;

  // The framing point is the picture's centre (the user's offsets 0): the person's place is
  // judged against it whether or not the picture holds the whole person.
  h.hub().updateBlock([&](AIStatusStru& b) {
    b.autoZoom = s.autoZoom ? 1 : 0;
    b.xoffset = 0.0f;
    b.yoffset = 0.0f;
    // A negative mode leaves the hub's own speed mode in force.
    if (s.speedMode >= 0) b.speedMode = uint8_t(s.speedMode);
  });
  if (s.startRatio != 1.0f) {  // after the initial move, which zooms to its preset's ratio
    h.camera().zoomTo(100, s.startRatio);
    h.advance(4000);
  }
  if (s.zoomSpeed > 0) h.hub().setAutoZoomSpd(s.zoomSpeed, true);  // as the hub command does
  if (s.mirror) {
    Camera::Instance()->setMirrorAndFlip(true, false);
    h.pump();
  }
  h.advance(1100);  // the camera client's status pass has read the ratio and the mirror
  // The results are thrown away: what the set-up sent must not be counted as speed requests of the
  // first frame.
  h.take(1);
  h.take(2);
  std::shared_ptr<ParamStore> params = singleton_ParamStore();
  h.startAsASelection(float(params->fetch_single("Gimbal_Pan_Speed_Constraint_For_Target_Changement", 0.0)),
                      float(params->fetch_single("Gimbal_Pitch_Speed_Constraint_For_Target_Changement", 0.0)),
                      s.slowdown);

  std::ofstream trace;
  if (!traceFile.empty()) {
    trace.open(traceFile);
    trace << "t,ex,ey,cmd_yaw,cmd_pitch,yaw,pitch,yaw_speed,ratio,detected,size,band_lo,band_hi,det_ex,det_ey\n";
  }

  // A scenario's own drop probability, when not negative, replaces the model's; drop10 relies on
  // this.
  DetectorSim detector(model.detector, s.dropProbability >= 0 ? s.dropProbability : model.detector.dropProbability);
  TargetProperty target = ctrltest::target(0.4f, 0.3f, 0.6f, 0.7f);  // the selected person (id 7)
  Metrics m;
  m.outFrames = 0;
  m.missed = 0;
  // Rounds instead of truncating: 4.0 s in frames of 40 ms must give 100 frames even if the
  // division comes out just below 100.
  const int frames = int(s.seconds / frameS + 0.5);
  bool lost = false;
  // Negative while no step is due. For a scenario with stepWhenFound it is set in the loop, at the
  // frame of the first detection after the loss.
  double stepStart = s.stepAt;
  double stepT0 = -1;
  float e0x = 0, e0y = 0;
  bool stepAxisX = true;
  bool centred = false;
  double settledAt = -1;  // the first frame of the last run inside the band (-1: outside now)
  Reversals stepRev, stillYaw, stillPitch;
  Stats lag, rms2, yawAngle, pitchAngle;
  double stillSpan = 0;
  float lastRatio = h.camera().ratio();
  int zoomDir = 0;
  if (s.autoZoom) {
    m.zoomOutS = 0;
    m.zoomReversals = 0;
  }
  int16_t cmdYaw = 0, cmdPitch = 0;  // the speeds in effect (a request holds for 300 ms)
  int yawLeftMs = 0, pitchLeftMs = 0;

  for (int i = 0; i < frames; ++i) {
    const double t = i * frameS;
    // Angles and ratio are read before the harness steps. The true box, the error and the
    // detection of a frame therefore all belong to the same picture, and the loop's answer shows
    // from the next frame on.
    const float yaw = h.gimbal().angle(devsim::SimGimbalModel::YAW);
    const float pitch = h.gimbal().angle(devsim::SimGimbalModel::PITCH);
    const float ratio = h.camera().ratio();
    const BoundBox<float> truth = trueBox(s.person(t), yaw, pitch, ratio, s.mirror);
    // Positive ex means the person is left of the centre, which without mirroring is an azimuth
    // greater than the yaw.
    const float ex = 0.5f - centreX(truth), ey = 0.5f - centreY(truth);

    BoundBox<float> seen;
    const bool detected = detector.next(truth, s.hidden && s.hidden(t), &seen);
    if (detected) {
      // Runs only after a declared loss, not after a short dropout, and before the frame is
      // stepped. Setting stepStart here makes this same frame the first one of the step in the
      // metrics below.
      if (lost) {
        commif::selection::action_after_target_refound();
        lost = false;
        m.foundAt = t;
        if (s.stepWhenFound) stepStart = t;
      }
      check_if_target_is_missing(true, target);
      Frame f;
      target.bodyRoi->box = seen;
      f.target = target;
      f.bodies = {seen};
      f.ratio = 1;
      if (s.scoreMap) f.scoreMap = scoreMapVotingFor(0.5f, 0.5f);
      h.step(f);
    } else {
      ++m.missed;
      // Until the loss is declared, each missed frame asks again and steps with true, including
      // the frame that declares it. Later misses skip the check and step with false until a
      // detection returns.
      if (!lost) {
        const bool declared = check_if_target_is_missing(false, target);
        h.stepWithoutDetection(true);
        lost = declared;
      } else {
        h.stepWithoutDetection(false);
      }
    }
    h.take(1);
    // The held speeds age before the new requests are read, so a request lasts its full time. With
    // 40 ms frames it is in effect in the frame that sent it and the seven after it. These values
    // go only into the trace.
    yawLeftMs = std::max(0, yawLeftMs - h.frameMs());
    pitchLeftMs = std::max(0, pitchLeftMs - h.frameMs());
    if (!yawLeftMs) cmdYaw = 0;
    if (!pitchLeftMs) cmdPitch = 0;
    // The frame's last request decides what the reversal counters see, even where it leaves an
    // axis alone; the held speeds above change only for a commanded axis.
    int16_t sentYaw = kNotCommanded, sentPitch = kNotCommanded;
    for (const ControlHarness::SpeedRequest& q : ControlHarness::speedRequests(h.take(2))) {
      sentYaw = q.yaw;
      sentPitch = q.pitch;
      if (q.yaw != kNotCommanded) {
        cmdYaw = q.yaw;
        yawLeftMs = kSpeedHoldMs;
      }
      if (q.pitch != kNotCommanded) {
        cmdPitch = q.pitch;
        pitchLeftMs = kSpeedHoldMs;
      }
    }

    // Metrics, from the true error of this frame's picture and the speeds sent in this frame.
    if (std::fabs(ex) > 0.5f || std::fabs(ey) > 0.5f) ++m.outFrames;
    const double err = std::hypot(double(ex), double(ey));
    if (stepStart >= 0 && t >= stepStart - 1e-9) {
      if (stepT0 < 0) {  // the step's first frame: its error is the step
        stepT0 = t;
        e0x = ex;
        e0y = ey;
        // The axis with the larger error at the start of the step is used throughout: overshoot,
        // past and reversals ignore the other one, while centring and settling need both.
        stepAxisX = std::fabs(ex) >= std::fabs(ey);
        m.overshoot = 0;
        m.past = 0;
        m.reversalsAfter = 0;
      }
      const float e0 = stepAxisX ? e0x : e0y, e = stepAxisX ? ex : ey;
      const bool inBand = std::fabs(ex) < kCentred && std::fabs(ey) < kCentred;
      // Centring is latched at the first frame inside the band, settling restarts whenever the
      // band is left. Inside from 0.8 s, outside at 1.0 s and back for good at 1.2 s gives centreS
      // 0.8 and settleS 1.2.
      if (!centred && inBand) {
        centred = true;
        m.centreS = t - stepT0;
      }
      if (!inBand)
        settledAt = -1;
      else if (settledAt < 0)
        settledAt = t;
      // Without an initial error there is no side to pass to and nothing to divide by. Otherwise
      // the sign is turned so that only an error beyond the centre is positive: a start of 0.25
      // and a later -0.02 give past 0.02 and overshoot 0.08.
      if (e0 != 0.0f) {
        m.past = std::max(m.past, double(e0 > 0 ? -e : e));
        m.overshoot = std::max(m.overshoot, double(e0 > 0 ? -e : e) / std::fabs(e0));
      }
      // Speeds sent before centring are left out, so the first one sent from then on only sets the
      // sign.
      if (centred) stepRev.add(stepAxisX ? sentYaw : sentPitch);
    }
    if (inWindow(t, s.lagFrom, s.lagTo)) lag.add(err);
    // Collects squared errors; the root is taken once, from their mean, after the loop.
    if (s.rmsFrom >= 0 && t >= s.rmsFrom - 1e-9) rms2.add(err * err);
    if (inWindow(t, s.stillFrom, s.stillTo)) {
      stillYaw.add(sentYaw);
      stillPitch.add(sentPitch);
      yawAngle.add(yaw);
      pitchAngle.add(pitch);
      stillSpan += frameS;
    }
    if (s.autoZoom) {
      auto zoom = singleton_StaticZoomController();
      // The size measure compared with the zoom band: a box half as wide and half as high as the
      // picture gives 1. It uses the true box, so clipping and noise do not count as being out of
      // the band.
      const float scale = 4.0f * truth.width() * truth.height();
      if (t >= s.zoomFrom - 1e-9 && (scale < zoom->lowerBound.load() || scale > zoom->upperBound.load()))
        m.zoomOutS += frameS;
      // Read after the step and compared with the previous frame. A frame with an unchanged ratio
      // keeps the last direction, so zooming in, pausing and zooming out counts as one reversal.
      const float r = h.camera().ratio();
      const int dir = r > lastRatio ? 1 : r < lastRatio ? -1 : 0;
      if (dir && zoomDir && dir != zoomDir) ++m.zoomReversals;
      if (dir) zoomDir = dir;
      lastRatio = r;
    }
    if (trace.is_open()) {
      auto zoom = singleton_StaticZoomController();
      char line[320];
      // The detection's error as the caller got it (nan without one).
      const double dex = detected ? 0.5 - double(centreX(seen)) : std::nan("");
      const double dey = detected ? 0.5 - double(centreY(seen)) : std::nan("");
      // The values must stay in the order of the header line written above. Commands are held in
      // hundredths, hence the division by 100.
      std::snprintf(line, sizeof line, "%.3f,%.5f,%.5f,%.2f,%.2f,%.4f,%.4f,%.2f,%.3f,%d,%.4f,%.4f,%.4f,%.5f,%.5f\n", t,
                    double(ex), double(ey), cmdYaw / 100.0, cmdPitch / 100.0, double(yaw), double(pitch),
                    double(h.gimbal().speed(devsim::SimGimbalModel::YAW)), double(ratio), detected ? 1 : 0,
                    double(4.0f * truth.width() * truth.height()), double(zoom->lowerBound.load()),
                    double(zoom->upperBound.load()), dex, dey);
      trace << line;
    }
  }
  // A step that was never centred gets -1 rather than 0, so that it is not mistaken for a run
  // without reversals.
  if (stepT0 >= 0) m.reversalsAfter = centred ? stepRev.count : -1;
  // Set only if the run ended inside the band; a person who is outside in the last frame counts as
  // not settled.
  if (settledAt >= 0) m.settleS = settledAt - stepT0;
  if (lag.n) m.lag = lag.mean();
  if (rms2.n) m.rms = std::sqrt(rms2.mean());
  if (stillSpan > 0) {
    m.yawRevPerS = stillYaw.count / stillSpan;
    m.pitchRevPerS = stillPitch.count / stillSpan;
    m.yawSd = yawAngle.sd();
    m.pitchSd = pitchAngle.sd();
  }
  m.finalRatio = h.camera().ratio();
  return m;
}

// A single run through runInChildren, with the same isolation. When the child fails, the returned
// Metrics are default ones, and only ok tells this apart.
Metrics runInChild(const Scenario& s, const Model& model, const std::string& paramsFile,
                   const std::string& traceFile, bool* ok) {
  std::vector<bool> oks;
  const std::vector<Metrics> out = runInChildren({{&s, &model, paramsFile, traceFile}}, 1, &oks);
  if (ok) *ok = oks[0];
  return out[0];
}

// Results come back in the order of runs, whichever child ends first. A run that fails keeps
// default Metrics and a false entry in ok, and the others go on.
std::vector<Metrics> runInChildren(const std::vector<Run>& runs, int parallel, std::vector<bool>* ok) {
  std::vector<Metrics> out(runs.size());
  std::vector<bool> good(runs.size(), false);
  std::map<pid_t, std::pair<size_t, int>> running;  // pid -> (run, read end)
  size_t next = 0;
  // Waits for any child to end and then reads its pipe. By then the child has written all it ever
  // will, so the read gives the whole record or, with every write end closed, end of file.
  // Children that are not in the map are ignored.
  auto reap = [&] {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    auto it = running.find(pid);
    if (it == running.end()) return;
    const size_t i = it->second.first;
    const int fd = it->second.second;
    Metrics got;
    const ssize_t n = ::read(fd, &got, sizeof got);
    ::close(fd);
    // Both are required: a complete record and a clean exit.
    if (n == ssize_t(sizeof got) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // The record crosses the process border as raw bytes, so Metrics must not hold pointers or
      // members that own memory, such as strings.
      std::memcpy(static_cast<void*>(&out[i]), &got, sizeof got);
      good[i] = true;
    }
    running.erase(it);
  };
  while (next < runs.size() || !running.empty()) {
    // Free places are filled before anything is waited for; a parallel value below 1 acts as 1.
    if (next < runs.size() && int(running.size()) < std::max(1, parallel)) {
      int fds[2];
      if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
      const pid_t pid = ::fork();
      // The child leaves through _exit, which neither flushes output buffers copied from the
      // parent nor runs static destructors. The trace file is complete all the same, because it
      // closes when runScenario returns.
      if (pid == 0) {
        ::close(fds[0]);
        FLAGS_minloglevel = google::GLOG_ERROR;  // the zoom's per-frame lines: thousands a run
        const Run& r = runs[next];
        const Metrics m = runScenario(*r.scenario, *r.model, r.paramsFile, r.traceFile);
        const ssize_t n = ::write(fds[1], &m, sizeof m);  // one write, smaller than a pipe's buffer
        ::_exit(n == ssize_t(sizeof m) ? 0 : 1);
      }
      ::close(fds[1]);
      if (pid < 0) {
        ::close(fds[0]);
        throw std::runtime_error("fork failed");
      }
      // The index moves on only in the parent and after the fork, so the child's runs[next] is
      // still its own run.
      running[pid] = {next++, fds[0]};
      continue;
    }
    reap();
  }
  if (ok) *ok = good;
  return out;
}

// The order matters: find sees only scenarios already added, so one that is derived from another
// has to come after it.
std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  auto still = [](float az, float dist) { return [az, dist](double) { return Person{az, 0.0f, dist}; }; };
  // Moves at v deg/s from t0 for d seconds, then stands.
  auto pan = [](float v, double t0, double d, float dist) {
    // The clamp holds the person at the start before t0 and at the end after t0 + d. With 5 deg/s
    // from 1 s for 2 s the azimuth is 0 until 1 s, 5 at 2 s and 10 from 3 s on.
    return [=](double t) { return Person{float(v * std::min(std::max(t - t0, 0.0), d)), 0.0f, dist}; };
  };

  // The reference points into out, and the next push_back may move the elements, so callers copy
  // the scenario into s first.
  auto find = [&out](const char* id) -> const Scenario& {
    for (const Scenario& s : out)
      if (s.id == id) return s;
    throw std::invalid_argument(id);
  };
  Scenario s;
  s.id = "step20";
  s.title = "20-degree step at 1x, the person at 4 m";
  s.seconds = 4.0;
  s.person = still(20.0f, 4.0f);
  s.stepAt = 0;
  out.push_back(s);

  s = Scenario();
  s.id = "step5x4";
  s.title = "5-degree step at 4x, the person at 4 m";
  s.seconds = 4.0;
  s.startRatio = 4.0f;
  s.person = still(5.0f, 4.0f);
  s.stepAt = 0;
  out.push_back(s);

  // A person moving at v deg/s for d seconds from 0.5 s, its lag taken from lagFrom to the end
  // of the motion.
  auto addPan = [&](const char* id, const char* title, float v, double d, float dist, double lagFrom) {
    Scenario p;
    p.id = id;
    p.title = title;
    // Half a second before the motion and one second after it: pan10 lasts 7.5 s, with its lag
    // taken from 2.5 to 6.5 s, after the start-up has passed.
    p.seconds = 0.5 + d + 1.0;
    p.person = pan(v, 0.5, d, dist);
    p.lagFrom = lagFrom;
    p.lagTo = 0.5 + d;
    out.push_back(p);
  };
  addPan("pan10", "pan at 10 deg/s for 6 s from 0.5 s, 4 m", 10.0f, 6.0, 4.0f, 2.5);
  addPan("pan30", "pan at 30 deg/s for 4 s from 0.5 s, 4 m", 30.0f, 4.0, 4.0f, 2.0);
  addPan("cross60", "crossing at 60 deg/s for 1.5 s from 0.5 s, 3 m", 60.0f, 1.5, 3.0f, 1.0);
  // Replaces the 3.0 s that addPan works out, leaving two seconds after the crossing ends.
  out.back().seconds = 4.0;

  s = Scenario();
  s.id = "backforth";
  s.title = "back and forth +-15 degrees, period 4 s, 4 m";
  s.seconds = 8.5;
  // The sine is fastest at the centre, about 23.6 deg/s (15 * 2 * pi / 4), and t = 0 is such a
  // moment; the RMS window leaves out the first second, in which the loop catches up.
  s.person = [](double t) { return Person{float(15.0 * std::sin(2.0 * 3.14159265358979 * t / 4.0)), 0.0f, 4.0f}; };
  s.rmsFrom = 1.0;
  out.push_back(s);

  s = Scenario();
  s.id = "still";
  s.title = "standing still for 6 s, 4 m";
  s.seconds = 6.0;
  s.person = still(0.0f, 4.0f);
  s.stillFrom = 1.0;
  s.stillTo = 6.0;
  out.push_back(s);

  auto walk = [](double d0, double d1) {
    return [=](double t) {
      // The share of the walk done, from 0 to 1 over six seconds: at 3.5 s it is 0.5, so a walk
      // from 3 to 9 is at 6.
      const double k = std::min(std::max(t - 0.5, 0.0), 6.0) / 6.0;
      return Person{0.0f, 0.0f, float(d0 + (d1 - d0) * k)};
    };
  };
  s = Scenario();
  s.id = "walkaway";
  s.title = "walk away 3 m -> 9 m at 1 m/s from 0.5 s, auto zoom at speed 100";
  s.seconds = 10.0;
  s.person = walk(3.0, 9.0);
  s.autoZoom = true;
  s.zoomSpeed = 100;
  out.push_back(s);

  // Continues from walkaway without a reset, so the walk, the duration and auto zoom carry over. A
  // zoomSpeed of 0 makes runScenario leave the hub's speed as it is.
  s.id = "walkaway10";
  s.title = "walk away 3 m -> 9 m at 1 m/s from 0.5 s, auto zoom at the default speed 10";
  s.zoomSpeed = 0;
  out.push_back(s);

  s = Scenario();
  s.id = "walktoward";
  s.title = "walk toward 9 m -> 3 m at 1 m/s from 0.5 s, from 3.5x, auto zoom at speed 100";
  s.seconds = 10.0;
  s.person = walk(9.0, 3.0);
  s.startRatio = 3.5f;
  s.autoZoom = true;
  s.zoomSpeed = 100;
  out.push_back(s);

  s = Scenario();
  s.id = "sit";
  s.title = "sitting down at 1 s (the box loses the top third of its height), 4 m";
  s.seconds = 4.0;
  s.person = [](double t) { return Person{0.0f, 0.0f, 4.0f, t >= 1.0 ? 1.0f / 3.0f : 0.0f}; };
  s.stepAt = 1.0;
  out.push_back(s);

  s = find("pan10");
  s.id = "drop10";
  s.title = "pan at 10 deg/s as pan10, 10 % of the frames dropped at random";
  s.dropProbability = 0.1f;
  out.push_back(s);

  s = Scenario();
  s.id = "lostfound";
  s.title = "lost 1-3 s (no detection) while walking 10 degrees aside at 5 deg/s, found again, 4 m";
  s.seconds = 5.0;
  s.person = pan(5.0f, 1.0, 2.0, 4.0f);
  // The motion ends just as the person becomes visible again, so the loop finds a standing person
  // about 10 degrees from where they were lost. With a late detector the finding, and with it the
  // step, starts that many frames after 3 s.
  s.hidden = [](double t) { return t >= 1.0 && t < 3.0; };
  s.stepWhenFound = true;
  out.push_back(s);

  s = find("step20");
  s.id = "mirror";
  s.title = "20-degree step at 1x as step20, the camera mirrors the picture";
  s.mirror = true;
  out.push_back(s);

  s = find("step20");
  s.id = "step20map";
  s.title = "20-degree step at 1x as step20, on the score-map path (a map voting for the centre)";
  s.scoreMap = true;
  out.push_back(s);

  s = find("step20");
  s.id = "step20bare";
  s.title = "20-degree step at 1x as step20, without the target-change slowdown (the loop's own margin)";
  s.slowdown = false;
  out.push_back(s);

  s = Scenario();
  s.id = "walkstop";
  s.title = "walks 10 degrees aside at 20 deg/s from 1.0 s and stops at 1.5 s, 4 m";
  s.seconds = 4.0;
  s.person = pan(20.0f, 1.0, 0.5, 4.0f);
  // The step starts when the person stops, so its initial error is the lag built up while
  // following, and past tells how far the picture runs on beyond the person.
  s.stepAt = 1.5;
  out.push_back(s);

  for (int mode = 0; mode <= 6; ++mode) {
    s = find("pan10");
    s.id = "pan10_mode" + std::to_string(mode);
    s.title = "pan at 10 deg/s as pan10, tracking speed mode " + std::to_string(mode) +
              (mode == 6 ? " (beyond the list: the gain adapters)" : "");
    s.speedMode = mode;
    out.push_back(s);
  }
  return out;
}

// A fixed distance would cancel the walks that auto zoom is tested with and change the picture
// size that a zoomed start was chosen for. Such conditions therefore skip step5x4 and the walking
// scenarios; a distance of 0 or less applies to all.
bool Condition::appliesTo(const Scenario& s) const {
  return distance <= 0.0f || (!s.autoZoom && s.startRatio == 1.0f);
}

Scenario Condition::scenario(const Scenario& s) const {
  Scenario out = s;
  if (distance > 0.0f) {
    const float d = distance;
    // Wraps the scenario's motion and overrides only the distance, keeping angles and posture. The
    // original function is captured by value, so the result does not depend on s staying alive.
    out.person = [person = s.person, d](double t) {
      Person p = person(t);
      p.distance = d;
      return p;
    };
  }
  return out;
}

Model Condition::model(int seed) const {
  Model m = Model::realistic();
  m.name = id;
  m.detector.seed += 7919u * uint32_t(seed);  // seed 0 is the closed-loop test's
  // Applied last, so a condition can override whatever the realistic model or the seed offset has
  // set.
  if (change) change(m);
  return m;
}

// Each entry departs from the realistic model in one respect; a distance of 0 keeps the scenario's
// own, and a null change leaves the model alone.
std::vector<Condition> envelope() {
  std::vector<Condition> out;
  out.push_back({"tuned", "the realistic model: 4 m (cross60 3 m), 2 frames late, noise 0.5 %, 40 ms, 30 fps", true,
                 0.0f, nullptr});
  for (float d : {2.0f, 6.0f, 8.0f}) {
    out.push_back({std::to_string(int(d)) + "m", "the person at " + std::to_string(int(d)) + " m, 1x, auto zoom off",
                   true, d, nullptr});
  }
  // The loop variable is captured by value because the change runs long after the loop has ended.
  // A latency of 2 is missing here, being the tuned case.
  for (int late : {1, 4})
    out.push_back({"late" + std::to_string(late), "the detector " + std::to_string(late) + " frame(s) late", true,
                   0.0f, [late](Model& m) { m.detector.latencyFrames = late; }});
  out.push_back({"noise0.25", "white centre noise 0.25 % of the frame", true, 0.0f,
                 [](Model& m) { m.detector.centreSigma = 0.0025f; }});
  out.push_back({"noise1", "white centre noise 1 % of the frame", true, 0.0f,
                 [](Model& m) { m.detector.centreSigma = 0.01f; }});
  // The 0.5 in the id is the noise in percent, which stays at the realistic model's 0.005; rho is
  // 0.9.
  out.push_back({"ar0.5", "centre noise correlated from frame to frame (AR(1), rho 0.9), 0.5 % of the frame", true,
                 0.0f, [](Model& m) { m.detector.centreRho = 0.9f; }});
  for (int lag : {20, 80})
    out.push_back({"lag" + std::to_string(lag), "gimbal speed lag " + std::to_string(lag) + " ms", true, 0.0f,
                   [lag](Model& m) { m.gimbalLagMs = float(lag); }});
  out.push_back({"fps25", "25 frames a second", true, 0.0f, [](Model& m) { m.frameMs = 40; }});
  out.push_back({"fps15", "15 frames a second (printed, not judged)", false, 0.0f, [](Model& m) { m.frameMs = 67; }});
  out.push_back({"burst5", "5 frames dropped right after the selection", true, 0.0f,
                 [](Model& m) { m.detector.dropFirstFrames = 5; }});
  return out;
}

// The list is built once and kept for the life of the program, so the returned reference stays
// valid. An unknown id throws, which exposes a misspelt one at once.
const Condition& condition(const std::string& id) {
  static const std::vector<Condition> all = envelope();
  for (const Condition& c : all)
    if (c.id == id) return c;
  throw std::invalid_argument("no condition " + id);
}

// A negative metric means the event did not happen or was not measured. Returned as it is, it
// would lie below every limit and look like a success, so it becomes a value far above all of
// them.
double Goal::value(const Metrics& m) const {
  constexpr double kNever = 1e9;
  const double v = metric(m);
  return v < 0 ? kNever : v;
}

std::vector<Goal> goals() {
  auto centre = [](const Metrics& m) { return m.centreS; };
  auto settle = [](const Metrics& m) { return m.settleS; };
  auto over = [](const Metrics& m) { return m.overshoot; };
  auto revAfter = [](const Metrics& m) { return double(m.reversalsAfter); };
  auto lag = [](const Metrics& m) { return m.lag; };
  auto out = [](const Metrics& m) { return double(m.outFrames); };
  auto zrev = [](const Metrics& m) { return double(m.zoomReversals); };
  auto zoomOut = [](const Metrics& m) { return m.zoomOutS; };
  // These must match ids from envelope(). The distance conditions among them are usable because
  // step20 runs at 1x without auto zoom.
  const std::vector<std::string> steps = {"tuned", "2m", "6m", "8m", "late1", "late4"};
  // Each entry names a scenario, a text, a metric and its limit. The flag is true where the text
  // says "below" or "less than", and the list after it names conditions. Limits are in the
  // metric's own unit, so 10 % overshoot is 0.10.
  return {
      {"step20", "centred within 1.0 s", centre, 1.0},
      {"step20", "settled within 1.2 s", settle, 1.2, false, steps},
      {"step20", "overshoot below 10 %", over, 0.10, true, steps},
      {"step5x4", "overshoot below 10 %", over, 0.10, true},
      {"step5x4", "at most one reversal after centring", revAfter, 1},
      {"still", "at most one commanded yaw reversal a second", [](const Metrics& m) { return m.yawRevPerS; }, 1.0,
       false, {"tuned", "noise1"}},
      {"still", "gimbal yaw standard deviation at most 0.1 degree", [](const Metrics& m) { return m.yawSd; }, 0.1,
       false, {"tuned", "noise1"}},
      {"pan10", "steady lag at most 0.03", lag, 0.03, false, {"tuned", "2m"}},
      {"pan10", "steady lag at most 0.03 at 6 and 8 m (best reached: 0.032)", lag, 0.03, false, {"6m", "8m"}, 0.032},
      {"cross60", "the person's centre never leaves the picture", out, 0, false, {"tuned", "late4"}},
      {"backforth", "RMS error at most 0.05", [](const Metrics& m) { return m.rms; }, 0.05},
      {"walkaway", "at most one zoom reversal", zrev, 1},
      {"walkaway", "at most 2 s out of the zoom band", zoomOut, 2.0},
      {"walktoward", "at most one zoom reversal", zrev, 1},
      {"walktoward", "at most 2 s out of the zoom band", zoomOut, 2.0},
      {"drop10", "steady lag at most 0.04", lag, 0.04},
      {"lostfound", "settled within 1.0 s of being found", settle, 1.0},
      {"lostfound", "overshoot below 10 %", over, 0.10, true},
      {"step20bare", "overshoot below 25 % without the slowdown", over, 0.25, true},
      {"walkstop", "past the stopped person by less than 0.03 of the frame", [](const Metrics& m) { return m.past; },
       0.03, true},
      {"walkstop", "settled within 1.0 s of the stop", settle, 1.0},
  };
}

// Builds its list once, like condition(), so references handed to child runs stay good.
const Scenario& scenario(const std::string& id) {
  static const std::vector<Scenario> all = scenarios();
  for (const Scenario& s : all)
    if (s.id == id) return s;
  throw std::invalid_argument("no scenario " + id);
}

}  // namespace ctrlharness
