#pragma once
// A deterministic closed loop on the control harness: a virtual person (0.5 m x 1.7 m) seen
// through the simulated gimbal's pose and the simulated camera's zoom, its box published as
// the frame's detection (and, on the score-map path, a map whose every cell votes for the picture's centre), stepped
// frame by frame; the framing controller's raw error (CtrlOut rawDx, rawDy: fractions of the
// frame) is scored as the baseline for tuning.
//
// Signs: a person at a larger azimuth than the gimbal's yaw appears left of centre, one at a
// larger elevation than the gimbal's pitch below it (a larger yaw or pitch brings it back).

#include <functional>
#include <string>
#include <vector>

#include "tests/TaskFunc/ControlHarness.h"

namespace ctrlharness {

struct Person {
  float azimuth = 0.0f;    // degrees
  float elevation = 0.0f;  // degrees
  float distance = 4.0f;   // metres
};

struct Scenario {
  std::string name;
  double seconds = 5.0;
  bool scoreMap = false;
  bool autoZoom = false;
  std::function<Person(double t)> person;  // t in seconds from the start
};

struct Metrics {
  double timeToCentre = -1;  // s until |error| <= 0.05 of the frame on both axes (-1: never)
  double overshoot = 0;      // largest pan error past the centre, after the first centring
  double settleTime = -1;    // s after which the error stays inside the band (-1: ends outside)
  int oscillations = 0;      // sign changes of the error outside the band (both axes)
  double steadyLag = 0;      // mean |pan error| over the last second
  double zoomBandOut = 0;    // s with the size measure outside the zoom band (auto zoom on)
  int zoomReversals = 0;     // changes of the zoom's direction
  bool alwaysInFrame = true;  // the person's centre never left the picture
  float finalRatio = 1.0f;
  float finalEx = 0.0f, finalEy = 0.0f;  // the error in the last frame

  std::string row(const std::string& name) const;
  bool operator==(const Metrics& o) const { return row("") == o.row(""); }
};

// The frame the camera sees of a person at the gimbal's yaw and pitch and the zoom ratio.
Frame project(const Person& p, float yaw, float pitch, float ratio);

// Runs a scenario from a fresh start of the target (as a selection does). The harness is the
// process's, so one scenario per process.
Metrics runScenario(const Scenario& s);

// The scenarios of the baseline.
std::vector<Scenario> baselineScenarios();
std::string tableHeader();

}  // namespace ctrlharness
