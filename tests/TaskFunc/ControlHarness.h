#pragma once
// The outside caller of one frame of tracking, for tests and the control benchmark: the
// process's hub, camera and gimbal clients (threads and timers off) talk to a simulated
// camera and gimbal (manual ticks) over a temporary device bus, on the harness's own clock.
// step() runs one frame: Controller::run_once -> GimbalController::run ->
// StaticZoomController::run, then waits until the devices have handled every packet of the
// frame and the clients every reply, then moves the clock and the devices on by a frame (33 ms
// unless the options say otherwise).
// Nothing depends on wall time, so runs repeat to the bit.
//
// Waiting: after the frame the harness sends a marker to each device. The device's link
// filter, on the bus reader thread that handles the device's packets in order, records every
// packet before the marker, and on the marker sends an echo back to the service on the same
// connection, after the replies; the echo's handler (inline on the bus thread) wakes the
// harness, which then drains the handler threads. Rounds repeat until a round in which the
// devices received nothing but the markers.
//
// The harness owns process-wide objects (the singletons): one harness per process, made by
// the first call of ControlHarness::instance().
//
// Its parameters are the shipped config/common/param_horizontal.json (loaded as the process's
// parameter store; it also holds the gimbal's reset speeds that the initial move uses), or a
// file the options name; each shipped value is explained in the README's "Tracking control".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BlobBase.h"
#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "TaskFunc/CallbackCtrl.h"
#include "TaskFunc/CallbackZoom.h"
#include "TaskFunc/Controller.h"
#include <condition_variable>

#include "platform/devsim/SimCamera.h"
#include "platform/devsim/SimDevice.h"
#include "platform/devsim/SimGimbal.h"

namespace ctrlharness {

// One frame as the outside caller sees it.
struct Frame {
  TargetProperty target;                          // the selected person (body box)
  std::vector<BoundBox<float>> bodies;            // every detection of the frame
  int32_t ratio = 1;                              // the picture's aspect (1: landscape)
  std::shared_ptr<BlobGeneral<float>> scoreMap;   // null: the box path
};

// A frame with one person whose box is centred at (cx, cy) and is w x h (normalised).
Frame personFrame(float cx, float cy, float w, float h);
// A [1, 3, 36, 64] score map in which every cell scores 1 and votes for the point (x, y).
std::shared_ptr<BlobGeneral<float>> scoreMapVotingFor(float x, float y);

class ControlHarness {
 public:
  struct Options {
    std::string paramsFile;  // empty: the shipped config/common/param_horizontal.json
    bool vertical = false;   // portrait frames
    devsim::SimGimbalModel::Config gimbal;  // the simulated gimbal (default: without inertia)
    int frameMs = 33;        // the time between two frames (33: 30 frames a second)
  };

  // The process's harness, built by the first call (later options are ignored).
  static ControlHarness& instance();
  static ControlHarness& instance(const Options& options);

  // One frame; returns the framing controller's result.
  CtrlOut step(const Frame& frame);
  // One frame without a detection: with sendZero, the gimbal speed controller gets an
  // all-zero output (as a per-frame caller sends while it counts misses); then the clock
  // moves on by a frame.
  void stepWithoutDetection(bool sendZero);
  // Moves the clock and both devices on by ms, with the camera client's pass every 100 ms and
  // the gimbal client's status pass every 2 s of harness time.
  void advance(int ms);
  // Waits until the devices have handled every packet sent so far and the clients every
  // reply, and nothing more is sent.
  void pump();

  // The packets device `device` received since the last take, in order.
  std::vector<devsim::Packet> take(uint8_t device);
  // The speed-and-time requests (gimbal 0x05) among packets: roll, pitch, yaw in hundredths.
  struct SpeedRequest {
    int16_t roll, pitch, yaw;
  };
  static std::vector<SpeedRequest> speedRequests(const std::vector<devsim::Packet>& packets);
  static int countId(const std::vector<devsim::Packet>& packets, uint16_t id);

  // The device models (read them between steps: after pump() nothing else touches them).
  devsim::SimGimbalModel& gimbal() { return gimbal_.model(); }
  devsim::SimCameraModel& camera() { return camera_.model(); }
  AIStatus& hub() { return *hub_; }
  int64_t nowMs() const { return clockMs_; }

  // A selection: the framing controller's per-target state reset, the distance observer's
  // samples 0 and both target-change decays started with the given speeds (without
  // slowdown: the resets alone, the loop's own response to the step).
  void startAsASelection(float panSpeed, float pitchSpeed, bool slowdown = true);
  int frameMs() const { return frameMs_; }

 private:
  explicit ControlHarness(const Options& options);
  // One round: a marker to each device, then its echo, then the handler threads drained.
  void syncRound();
  devsim::BusPeer::Filter recorder(uint8_t device);

  std::string busPath_;
  devsim::SimDevice<devsim::SimGimbalModel> gimbal_;
  devsim::SimDevice<devsim::SimCameraModel> camera_;
  AIStatus* hub_ = nullptr;
  Camera* cameraClient_ = nullptr;
  Gimbal* gimbalClient_ = nullptr;
  int64_t clockMs_ = 0;
  int frameMs_ = 33;
  std::mutex mutex_;  // what the bus threads record and signal
  std::condition_variable echoed_;
  uint16_t round_ = 0;           // the current marker's sequence number
  uint16_t echoed_by_[3] = {};   // per device (1, 2): the last round it echoed
  uint64_t received_ = 0;  // packets the devices received, markers left out
  std::vector<devsim::Packet> sent_;
};

}  // namespace ctrlharness
