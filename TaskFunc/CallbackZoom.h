#pragma once
// Automatic zoom. StaticZoomController compares each frame's target size measure with a band
// around the user's reference scale and, once the measure has left the band, drives an
// AutoZoomController: a three-state stepper (zoom in toward tele, hold, zoom out toward
// wide) that commands the camera's hybrid zoom with hysteresis. Launch-pad actions drive
// steppers of their own through AutoZoomController::step.
//
// The hub sets the reference (set_zoomscale) and the speed (zoomSpeed) from its handler
// threads while run() reads them on the per-frame caller's thread: they are atomics.
// `zooming` and the stepper's state belong to the caller of run()/step().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// What the zoom code uses of the camera client and the hub. The wiring place (Mix/Wiring.cpp)
// connects the process's port (ProcessOptions<ZoomPort>) to the camera client and the hub;
// a controller built with a port whose members are empty takes those members from it.
struct ZoomPort {
  std::function<float()> ratio;     // current hybrid zoom ratio
  std::function<float()> maxRatio;  // maximum hybrid zoom ratio
  std::function<void(int speed, float ratio, bool force)> setZoomRatio;
  std::function<void(bool force)> stopZoom;
  std::function<bool()> autoZoomOn;  // the hub's auto-zoom switch (block byte 22)
  std::function<float()> refScale;   // the hub's reference scale (default controller)
  std::function<int32_t()> refSpeed;  // the hub's zoom speed (default controller)
};

// Fills the empty members from the process's port; what is still empty then does nothing
// (ratios read 1.0, the switch reads off, the reference 0.35 at speed 10).
ZoomPort completeZoomPort(ZoomPort port);

class AutoZoomController {
 public:
  AutoZoomController(int32_t state, float maxRatio, float third, ZoomPort port = {});

  // One step toward the reference: 1 while a commanded zoom is under way, 0 when holding or
  // at the end of the zoom range.
  int32_t step(float scale, float ref, int32_t speed);

  int32_t state;
  float maxRatio;
  float third;

 private:
  ZoomPort port_;
};

class StaticZoomController {
 public:
  // Reference scale and speed from the hub, the tele end from the camera client (through
  // the process's port).
  // Kept on purpose: the tele end (the camera's maximum hybrid zoom ratio) is read ONCE,
  // here; a controller made before the camera has reported keeps the client's initial 4.0
  // for its whole life.
  StaticZoomController();
  explicit StaticZoomController(const ZoomPort& port);
  StaticZoomController(float scale, int32_t speed, ZoomPort port = {});

  void set_zoomscale(float scale);
  // One frame: starts a zoom once the measure leaves the band and steps it until the
  // stepper reports 0. Always 0.
  int32_t run(float scale);

  bool zooming = false;
  std::atomic<float> lowerBound{0.0f};
  std::atomic<float> upperBound{0.0f};
  std::atomic<float> zoomScale{0.0f};
  std::shared_ptr<AutoZoomController> stepper;
  std::atomic<int32_t> zoomSpeed{0};

 private:
  ZoomPort port_;
};

// The process's static zoom controller, created on the first call.
std::shared_ptr<StaticZoomController> singleton_StaticZoomController();
// The controller if it has been created, else null; never creates it.
std::shared_ptr<StaticZoomController> existing_StaticZoomController();
