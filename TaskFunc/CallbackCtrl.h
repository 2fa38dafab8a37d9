#pragma once
// The gimbal speed controller and the gain adapters.
//
// GimbalController turns the framing controller's CtrlOut into pan and pitch speeds and sends
// them as one speed-and-time request (gimbal command 0x05). Between the framing error and the
// request lie the gain of the current tracking speed level, an optional soft stop, a gain that
// follows the target's size, a gain that falls with the zoom ratio, a temporary decay after a
// change of target, a minimum speed and a speed limit. It also pushes the commanded and the
// measured speeds to the log server's channels "23", "24", "55" and "54" (skipped while no log
// server is started).
//
// A GainAdapter turns the recent size of one axis's framing error into a gain between 0 and 1;
// the framing controller feeds them, the speed controller uses them when the speed mode has no
// entry in the gain list.
//
// Threads: run() on the per-frame caller's thread; decayXSpd/decayYSpd on the hub's handler
// threads; decayY on the launch-pad thread. stateMutex guards the soft-stop and decay fields,
// outMutex (taken inside stateMutex, never the other way) guards lastOut. The hub, camera and
// gimbal are reached through Options and never while one of these mutexes is held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TaskFunc/Controller.h"

class ParamStore;

class GainAdapter {
 public:
  GainAdapter(int32_t traceSamples, float traceNoise, float baseGain, float offsetThreshold, float offsetGainCoeff);

  // One sample of the axis's framing error.
  void update(float sample);

  std::atomic<float> gain{1.0f};
  std::vector<float> trace;  // oldest first
  int32_t traceSamples;
  float traceNoise;
  float baseGain;
  std::shared_ptr<KLFScalar> filter;
  float offsetThreshold;
  float offsetGainCoeff;
};

// The horizontal (pan) and vertical (pitch) adapters, created on first use from
// "GainAdapter_*_X" / "GainAdapter_*_Y".
std::shared_ptr<GainAdapter> singleton_GainAdapter_X();
std::shared_ptr<GainAdapter> singleton_GainAdapter_Y();

class GimbalController {
 public:
  struct ControllerGainArgs {
    float teleZoomGainDecay = 0.0f;  // "TeleZoom_Gain_Decay" (kept, unused)
    float teleZoomGainSlope = 0.0f;  // (decay - 1) / (max zoom ratio - 1) (kept, unused)
    float scaleGainFactor = 0.0f;    // "Scale_Gain_Factor"
    float scaleGainMin = 0.0f;       // "Scale_Gain_Min"
    float scaleGainMax = 0.0f;       // "Scale_Gain_Max"
    std::vector<double> speedLevelGains;  // "General_Tsm_Gain", one gain per speed level
  };

  // The camera client's mirror and flip flags (status bytes 12 and 13).
  struct CameraFlags {
    bool mirror = false;
    bool flip = false;
  };
  // The gimbal's measured speeds, degrees per second.
  struct MeasuredSpeeds {
    float pitch_v = 0.0f;
    float yaw_v = 0.0f;
  };

  // The service's wiring fills these in; tests bring fakes. A null member acts as a device
  // that is not there: a hub at its start, no mirror or flip, zoom ratio 1 of 4, measured
  // speeds 0, and requests that go nowhere.
  struct Options {
    std::function<ControlHubView()> hub;        // copy of the block values, under the hub's mutex
    std::function<CameraFlags()> cameraFlags;   // under the camera client's status mutex
    std::function<float()> zoomRatio;           // current hybrid zoom ratio
    std::function<float()> maxZoomRatio;        // maximum hybrid zoom ratio (read at construction)
    std::function<MeasuredSpeeds()> gimbalSpeeds;  // under the gimbal client's status mutex
    // Gimbal::setSpeedTime: roll, pitch, yaw speed, then the three times.
    std::function<void(float, float, float, int, int, int)> setSpeedTime;
    std::shared_ptr<ParamStore> params;  // null: singleton_ParamStore()
  };

  GimbalController();
  explicit GimbalController(Options options);

  // One control step with the framing controller's result.
  void run(CtrlOut out);
  void softStop(float factor, int32_t frames);
  void updateSoftStop();
  void decayX(float factor, float threshold);
  void decayY(float factor, float threshold);
  // The target-change decays: factor speed / (gain x speed-level gain), threshold 10 / 5.
  void decayXSpd(float speed);
  void decayYSpd(float speed);
  void decay(float panSpeed, float pitchSpeed, float* panOut, float* pitchOut);
  void decay_once(float* pan, float* pitch);

  // The `scale` of lastOut, read under outMutex.
  float lastScale();
  // A copy of lastOut, read under outMutex.
  CtrlOut lastRecord();

  CtrlOut lastOut;
  std::recursive_mutex outMutex;
  float softStopFactor = 0.0f;
  bool softStopActive = false;
  int32_t softStopFrames = 10;
  int32_t softStopCount = 0;
  float decayFactorX = 1.0f, decayFactorY = 1.0f;
  int32_t decayFramesX = 10, decayFramesY = 10;
  int32_t decayCountX = 0, decayCountY = 0;
  float decayThresholdX = 5.0f, decayThresholdY = 3.0f;
  bool decayActiveX = false, decayActiveY = false;
  std::atomic<float> onceFactorX{1.0f}, onceFactorY{1.0f};
  std::mutex stateMutex;
  std::shared_ptr<ControllerGainArgs> gainArgs;
  bool showControlLog = false;
  float gainDx = 0.0f, gainDy = 0.0f;

 private:
  // updateSoftStop and decay with stateMutex already held.
  void updateSoftStopLocked();
  void decayLocked(float panSpeed, float pitchSpeed, float* panOut, float* pitchOut);
  // The speed-level gain for mode m, or null when the list has no usable entry.
  const double* levelGain(int index) const;
  // decayXSpd / decayYSpd: the factor, or false (logged) when it cannot be formed.
  bool targetChangeFactor(float speed, float axisGain, const char* axis, float* factor);
  // Channels 23 and 24 (commanded pan and pitch), 55 and 54 (measured yaw and pitch), in
  // this order, each with the time just before its push.
  void pushSpeeds(float pan, float pitch, const MeasuredSpeeds& measured);

  Options opts_;
};

// The process's gimbal speed controller, created on the first call ("Gimbal Controler ctor").
// The first caller may pass options (the service's wiring does); later options are ignored.
std::shared_ptr<GimbalController> singleton_GimbalController();
std::shared_ptr<GimbalController> singleton_GimbalController(const GimbalController::Options& options);
