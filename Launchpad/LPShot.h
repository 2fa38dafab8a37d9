#pragma once
// The framing shots (categories 30 to 33): tilt the gimbal until one edge of the selected
// person's body box stands at a configured height of the picture while the zoom steps toward
// a configured scale; the two scans then sweep the tilt toward the other edge.
//
//   kind 0 (30) SHOT_UPPER_BODY: top edge on SHOT_YMINREF, held there
//   kind 1 (31) SHOT_LOWER_BODY: bottom edge on SHOT_YMAXREF, held there
//   kind 2 (32) SCAN_UPPER: bottom edge on SHOT_YMAXREF, then tilt up until top > SHOT_YMINREF
//   kind 3 (33) SCAN_LOWER: top edge on SHOT_YMINREF, then tilt down until bottom < SHOT_YMAXREF
//
// A scan suspends tracking (hub block byte 2) when its preparation ends and, at its exit,
// resumes it only when it was this pad that suspended it. The exit ends after kExitSkipLimit
// frames in a row that it cannot use (no output record, or no finite scale while its zoom step
// is due), as a finished exit ends, so that such frames cannot hold the zoom and the gimbal for
// good. The zoom stepper takes the zoom
// port the wiring place set (LaunchpadOptions); its upper bound is the zoom record's first
// ratio field (shotZoomBound), so shots only ever zoom out.

#include <memory>

#include "Launchpad/LPadBase.h"
#include "TaskFunc/CallbackZoom.h"
#include "TaskFunc/Controller.h"

class LPShot : public LPadBase {
 public:
  explicit LPShot(int kind);
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  // The stepper's upper ratio: the first ratio field of the camera's zoom record.
  static float shotZoomBound();

  std::shared_ptr<AutoZoomController> zoomer;
  std::shared_ptr<KLFScalar> yFilter;
  int32_t direction;
  int32_t shotMs = 2000;
  int32_t scanMs = 10000;
  bool zoomDone = false;
  bool gimbalDone = false;
  bool hadTracking = false;
  float scanProgress = 0.0f;
  // This pad switched the hub's tracking byte on (and so may switch it off again).
  bool setTracking = false;

  static constexpr int kExitSkipLimit = 30;

 private:
  // The exit's undoing of the tilt and of the scan's tracking suspension (each once).
  void endTiltAndTracking();
  int _exitSkips = 0;  // frames in a row the exit could not use

  bool scan() const { return direction == 11 || direction == -11; }
  // The vertical error step: writes dy (error x kp x gain) and halves dx; returns the raw error.
  float verticalStep(bool topEdge, float yMinRef, float yMaxRef, float noise, float kp, float gain, const CtrlIn& in,
                     CtrlOut* out);
};
