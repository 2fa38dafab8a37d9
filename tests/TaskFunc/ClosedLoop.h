#pragma once
// A deterministic closed loop on the control harness: a virtual person (0.5 m x 1.7 m) seen
// through the simulated gimbal's pose and the simulated camera's zoom, detected by a detector
// model and handed to the tracking chain frame by frame, as the per-frame caller does.
//
// Two models of the world (Model): "ideal", the gimbal takes every speed at once and the
// detector reports the exact box in the same frame, even outside the picture; "realistic",
// the gimbal has a small three-axis gimbal's inertia (SimGimbalModel::Config::smallThreeAxis)
// and the detector is late by 2 frames, noisy (centre 0.5 % of the frame, width and height
// 2 % of the box), clips the box to the picture and sees nobody when less than a third of
// the person is inside. Noise and dropouts come from a seeded generator: a run repeats to the
// bit.
//
// On a frame without a detection the loop does what the per-frame caller does: it steps the
// miss counter (check_if_target_is_missing) and sends the gimbal speed controller an all-zero
// output; once the counter says lost it steps nothing until the person is detected again,
// and then runs the selection's refound action (action_after_target_refound) first.
//
// Metrics are taken from the person's true place in the picture (not from what the detector
// or the controller believe) and from the speeds the gimbal was sent; each scenario names the
// windows in which they are taken (windows()). A run can write its trace as CSV (one line a
// frame: time, true error x and y, commanded yaw and pitch speed in effect, gimbal yaw and
// pitch angle and yaw speed, zoom ratio, detection present, the true size measure and the
// zoom band, the detection's error as the caller got it), which scripts/plot-tracking draws.
//
// Signs: a person at a larger azimuth than the gimbal's yaw appears left of centre, one at a
// larger elevation than the gimbal's pitch below it (a larger yaw or pitch brings it back).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/TaskFunc/ControlHarness.h"

namespace ctrlharness {

struct Person {
  float azimuth = 0.0f;    // degrees
  float elevation = 0.0f;  // degrees, of the standing person's centre
  float distance = 4.0f;   // metres
  float seated = 0.0f;     // share of the standing height lost from the top (1/3: sitting)
};

// What the detector does between the picture and the per-frame caller.
struct Detector {
  int latencyFrames = 0;          // the box of frame i reaches the caller with frame i + latency
  float centreSigma = 0.0f;       // Gaussian noise on the box centre, fraction of the frame
  float centreRho = 0.0f;         // its correlation from frame to frame (AR(1); 0: white), its own
                                  // standard deviation staying centreSigma
  int dropFirstFrames = 0;        // frames without a detection right after the selection
  float sizeSigma = 0.0f;         // on its width and height, fraction of the box's own
  float dropProbability = 0.0f;   // a frame starts a dropout with this probability
  int dropBurstFrames = 1;        // frames a dropout lasts
  bool clipToPicture = false;     // the box clipped to the picture, nobody under a third inside
  uint32_t seed = 20240611;
};

struct Model {
  std::string name;
  bool inertia = false;  // the gimbal: a small three-axis gimbal's inertia, or none
  float gimbalLagMs = -1.0f;  // with inertia: the gimbal's speed lag instead of its own (40 ms)
  int frameMs = 33;      // the time between two frames
  Detector detector;
  static Model ideal();
  static Model realistic();
};

struct Scenario {
  std::string id;     // short, for file names and test names
  std::string title;  // what it is
  double seconds = 5.0;
  std::function<Person(double t)> person;  // t in seconds from the start
  std::function<bool(double t)> hidden;    // nobody detected in the picture taken at t
  bool scoreMap = false;                   // a score map that votes for the picture's centre
  bool autoZoom = false;
  int zoomSpeed = 0;                       // the user's auto-zoom speed (0: the hub's, 10)
  float startRatio = 1.0f;
  bool mirror = false;                     // the camera mirrors the picture
  bool slowdown = true;                    // the selection starts the target-change slowdown
  int speedMode = -1;                      // the user's tracking speed mode (-1: the hub's, 5)
  float dropProbability = -1.0f;           // instead of the model's (-1: the model's)
  // Windows, seconds from the start (a negative start: the metric is not taken).
  double stepAt = -1;            // the framing steps here: time to centre, overshoot, reversals
  bool stepWhenFound = false;    // ... or when the lost person is found again
  double lagFrom = -1, lagTo = -1;      // the person moves at a constant speed
  double stillFrom = -1, stillTo = -1;  // the person stands still
  double rmsFrom = -1;                  // RMS error from here to the end
  double zoomFrom = 1.0;                // zoom band time from here (auto zoom)
};

// Plain values: they cross a pipe from the process that ran the scenario.
struct Metrics {
  double centreS = -1;        // s from the step until |true error| < 0.02 on both axes (-1: never)
  double settleS = -1;        // s from the step until it stays so to the end of the run (-1: never)
  double overshoot = -1;      // largest true error past the centre after the step, share of the step
  double past = -1;           // the same, fraction of the frame
  int reversalsAfter = -1;    // commanded speed reversals on the step's axis after centring
  double lag = -1;            // mean |true error| in the lag window
  double rms = -1;            // RMS true error from rmsFrom
  double yawRevPerS = -1;     // commanded yaw speed reversals per second in the still window
  double pitchRevPerS = -1;   // the same for pitch
  double yawSd = -1;          // gimbal yaw standard deviation in the still window, degrees
  double pitchSd = -1;        // the same for pitch
  int outFrames = -1;         // frames with the person's centre outside the picture
  double zoomOutS = -1;       // s with the true size measure outside the zoom band, from zoomFrom
  int zoomReversals = -1;     // changes of the zoom's direction
  int missed = -1;            // frames without a detection
  double foundAt = -1;        // s at which the lost person was found again
  float finalRatio = 1.0f;

  std::string row(const std::string& scenario, const std::string& model) const;
};

std::string tableHeader();
// The windows in which a scenario's metrics are taken, as printed under its rows.
std::string windows(const Scenario& s);

// The picture's true box of a person at the gimbal's yaw and pitch and the zoom ratio
// (normalised, not clipped; mirrored when the camera mirrors).
BoundBox<float> trueBox(const Person& p, float yaw, float pitch, float ratio, bool mirror = false);
// A frame with that box as the only detection.
Frame project(const Person& p, float yaw, float pitch, float ratio);

// Runs a scenario in this process from a fresh start of the target (as a selection does),
// building the process's harness for the model: one run per process. With traceFile the trace
// is written there.
Metrics runScenario(const Scenario& s, const Model& m, const std::string& paramsFile = "",
                    const std::string& traceFile = "");
// Runs it in a child process (fork) and returns its metrics; ok is false when the child failed.
Metrics runInChild(const Scenario& s, const Model& m, const std::string& paramsFile, const std::string& traceFile,
                   bool* ok);
// Several runs in child processes, at most `parallel` at a time; results in the order given.
struct Run {
  const Scenario* scenario;
  const Model* model;
  std::string paramsFile;
  std::string traceFile;
};
std::vector<Metrics> runInChildren(const std::vector<Run>& runs, int parallel, std::vector<bool>* ok = nullptr);

// The envelope: conditions a scenario can run under, each the realistic model changed in
// one respect ("tuned" is the realistic model itself: the person at 4 m (cross60 3 m), the
// detector 2 frames late with white noise of 0.5 %, a 40 ms gimbal, 30 frames a second).
// A distance condition puts the person of a scenario at 1x without auto zoom at that
// distance (the hub's default: auto zoom off); it does not apply to the others. A condition
// that is not judged is printed only.
struct Condition {
  std::string id;     // short: a column of the tables
  std::string title;
  bool judged = true;
  float distance = 0.0f;  // metres (0: the scenario's own)
  std::function<void(Model&)> change;
  bool appliesTo(const Scenario& s) const;
  // The scenario and the model under the condition (the model: realistic, seeded with seed k).
  Scenario scenario(const Scenario& s) const;
  Model model(int seed = 0) const;
};
std::vector<Condition> envelope();
const Condition& condition(const std::string& id);

// A goal of the realistic model: the metric (lower is better) holds when it is at most the
// limit (below it when strict), under each of the conditions named. A metric that was not
// reached (a step never settled, a window that was never entered) counts as far beyond any
// limit.
struct Goal {
  std::string scenario;  // id
  std::string what;
  std::function<double(const Metrics&)> metric;  // negative: not reached
  double limit;
  bool strict = false;
  std::vector<std::string> conditions = {"tuned"};
  // Where tuning alone cannot meet the limit under these conditions: the best the search
  // reached, which is what ships (the closed-loop tests assert it; the tuner aims at the limit).
  double bestReached = -1;
  double value(const Metrics& m) const;
  bool holds(const Metrics& m) const { return strict ? value(m) < limit : value(m) <= limit; }
  bool holdsAsShipped(const Metrics& m) const { return bestReached >= 0 ? value(m) <= bestReached : holds(m); }
};
std::vector<Goal> goals();

// Every scenario; the speed-mode sweep's are "pan10_mode0" .. "pan10_mode6" (6: beyond the
// shipped list of six gains).
std::vector<Scenario> scenarios();
const Scenario& scenario(const std::string& id);

}  // namespace ctrlharness
