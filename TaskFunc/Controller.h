#pragma once
// The framing controller: once per camera frame it measures where the selected person stands
// in the picture against where the framing wants them, and how large they are, and turns that
// into a CtrlOut (filtered horizontal and vertical commands, a size measure, a trust flag and a
// confidence). The box path uses the centre and area of the person's body box; the score-map
// path lets a composition score map pull the framing point and blends it with the box values.
// Both end in the same chain of filters, dead zones and gains.
//
// The per-frame caller is outside the service; inside it, the selection code resets the
// per-target state (SingleController::resetTarget) from the hub's handler threads, so a step
// and a reset are serialised by the SingleController's mutex.
//
// Also here: the records of one control step (CtrlIn, CtrlOut), the Kalman-type filters the
// tracking code shares (KLFScalar, KLFSecOrder, KLFPoint), the face-point extraction and the
// target miss counter (check_if_target_is_missing).
//
// What the controller reads of the hub and the camera frame comes in through Controller::Options;
// the service's wiring fills them in, tests plug in their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "BlobBase.h"
#include "Factories.h"
#include "UserInfo/TargetProperty.h"
#include "platform/util/geometry.h"

class Displayer;
class ParamStore;

// ---- one control step ----

// The input of one control step, filled by the per-frame caller.
struct CtrlIn {
  // The frame's composition score map, shape [n, c, H, W], c >= 3: channel 0 the cell's score,
  // channels 1 and 2 a horizontal and a vertical frame position (0..1). H x W must be the
  // framing controller's grid. Null: no map this frame (the box path is taken).
  std::shared_ptr<BlobGeneral<float>> scoreMap;
  // Every person box of the frame, normalised corners.
  std::vector<BoundBox<float>> bodies;
  // The output picture's aspect: 1 and 3 in a landscape frame, 2 and 4 in a portrait one, 5 in
  // both; it scales the user's offset along the frame's long side by 1.0, 0.75 or 0.5625.
  int32_t ratio = 5;
  // The selected target; its body-box record (box, selectType) is read.
  TargetProperty target;
};

// The output of one control step. Plain record of seven fields.
struct CtrlOut {
  float dx = 0.0f;       // horizontal command: positive when the target is left of where it should be
  float dy = 0.0f;       // vertical command: positive when the target is below where it should be
  float scale = 0.0f;    // filtered size measure: 4 x the box's normalised area (or a blend)
  bool valid = false;    // the step trusts its result
  int32_t confidence = 0;  // 0..100
  float rawDx = 0.0f;    // unfiltered horizontal error
  float rawDy = 0.0f;    // unfiltered vertical error, raw sign
};

// ---- filters ----

// Scalar Kalman-type filter: estimate x, its variance p, process noise q.
struct KLFScalar {
  float x = 0.0f;
  float p = 0.0f;
  float q = 0.0f;

  // One step with measurement z; the measurement noise is q x r. Returns the new estimate.
  float update(float z, float r);
};

// Constant-velocity Kalman-type filter: position x, velocity v, covariance (row by row),
// process noise q, time step dt.
struct KLFSecOrder {
  float x = 0.0f;
  float v = 0.0f;
  float p00 = 1.0f;
  float p01 = 0.0f;
  float p10 = 0.0f;
  float p11 = 1.0f;
  float q = 0.0f;
  float dt = 0.0f;

  // One step; writes the new position to *xOut and the new velocity to *vOut.
  void update(float z, float r, float* xOut, float* vOut);
};

// A point filter: one constant-velocity filter per axis.
struct KLFPoint {
  std::shared_ptr<KLFSecOrder> x;
  std::shared_ptr<KLFSecOrder> y;
};

// The framing controller's filters; each is null until the step that first uses it.
struct ControlFilters {
  std::shared_ptr<KLFScalar> dx;
  std::shared_ptr<KLFScalar> dy;
  std::shared_ptr<KLFScalar> scale;
  std::shared_ptr<KLFPoint> point;
};

// ---- what the tracking controllers read of the hub ----

// A copy of the hub's status-block values the controllers read, taken in one hold of the
// hub's mutex. The defaults are a hub's values at its start.
struct ControlHubView {
  float xoffset = 0.0f;     // byte 10: the user's horizontal framing offset
  float yoffset = 0.0f;     // byte 14: the user's vertical framing offset
  uint8_t trackingOff = 0;  // byte 2: tracking suspended when non-zero
  uint8_t speedMode = 5;    // byte 9: tracking speed mode
  uint8_t targetType = 0;   // byte 23
  uint8_t pan = 1;          // byte 26: pan axis switch
  uint8_t pitch = 1;        // byte 27: pitch axis switch
  uint8_t ctrlMode = 0;     // byte 32: control mode 0..2
};

// ---- face points ----

struct FacePoints {
  std::vector<Point<float>> leyes;
  std::vector<Point<float>> reyes;
  std::vector<Point<float>> noses;
};

// ---- the controller ----

class SingleController {
 public:
  // Tuning values, read once at construction (parameter store, default 0.0 each).
  struct ControllerArgs {
    float scoreMapScaleThreshold = 0.0f;  // "ComWorkSingle_ScoreMap_Scale_Threshold"
    int32_t scaleOrder = 0;               // "ComWorkSingle_Scale_Order"
    float occlusionWeight = 0.0f;         // "ComWorkSingle_Occlusion_Weight" (kept, unused)
    int32_t vPointsMin = 0;               // "ComWorkSingle_VPoints_Min" (kept, unused)
    float smallBoxNeglect = 0.0f;         // "ComWorkSingle_SmallBoxNeglect"
    float areaSkew = 0.0f;                // "ComWorkSingle_Area_Skew"
    int32_t scaleCalMode = 0;             // "ComWorkSingle_Scale_Cal_Mode"
    int32_t scaleStatisticsRange = 0;     // "ComWorkSingle_Scale_Statistics_Range"
    float dxKlfNoise = 0.0f;              // "ComWorkSingle_Dx_KLF_Noise"
    float dyKlfNoise = 0.0f;              // "ComWorkSingle_Dy_KLF_Noise"
    float scaleKlfNoise = 0.0f;           // "ComWorkSingle_Scale_KLF_Noise"
    float dxThyGapMin = 0.0f;             // "ComWorkSingle_DxThyGap_Min"
    float dxThyGapMax = 0.0f;             // "ComWorkSingle_DxThyGap_Max"
    float dyThyGapMin = 0.0f;             // "ComWorkSingle_DyThyGap_Min"
    float dyThyGapMax = 0.0f;             // "ComWorkSingle_DyThyGap_Max"
    float gainDx = 0.0f;                  // "ComWorkSingle_Gain_Dx"
    float gainDy = 0.0f;                  // "ComWorkSingle_Gain_Dy"
    float dxDyKlfNoise = 0.0f;            // "ComWorkSingle_DxDy_KLF_Noise"

    // The 18 values from a store, in this order.
    static ControllerArgs fetch(const ParamStore& params);
  };

  // What a step reads outside the controller. Null members: see Controller::Options.
  struct Ports {
    std::function<ControlHubView()> hub;
    std::function<bool()> isVertical;
    std::function<float()> gimbalLastScale;
    std::shared_ptr<ParamStore> params;
  };

  SingleController(std::shared_ptr<ControllerArgs> args, int32_t width, int32_t height, Ports ports);

  // Builds the grid: the centre of every cell, normalised, row by row.
  void init(int w, int h);
  // The control step.
  CtrlOut run(const CtrlIn& in);
  // Clears the per-target state: filters, box and map values, dead-zone latches.
  void resetTarget();
  FacePoints getFacePoints(std::shared_ptr<BlobGeneral<float>> heatMaps, const std::vector<BoundBox<float>>& boxes);

  std::shared_ptr<ControllerArgs> args;
  std::shared_ptr<Displayer> displayer;  // null: nothing is displayed
  std::vector<Point<float>> grid;
  // Per-target state, guarded by mutex.
  float boxDx = 0.0f, boxDy = 0.0f, boxScale = 0.0f;
  float mapDx = 0.0f, mapDy = 0.0f, mapScale = 0.0f;
  ControlFilters filters;
  bool latchX = false, latchY = false;
  int32_t width_ = 0, height_ = 0;
  // Serialises a step and a reset of the per-target state.
  std::mutex mutex;

 private:
  // What a score-map step measured, and the box and map values it would keep: nothing of
  // the per-target state changes until the step has a finite result.
  struct MapValues {
    float boxDx, boxDy, boxScale;
    float mapDx, mapDy, mapScale;
    bool finite() const;
  };
  struct MapResult {
    float ex, ey, s;
    bool valid;
    int32_t confidence;
    MapValues kept;
  };
  MapValues mapValues() const { return {boxDx, boxDy, boxScale, mapDx, mapDy, mapScale}; }
  void setMapValues(const MapValues& v);
  MapResult composeScoreMap(const CtrlIn& in, const BoundBox<float>& box, float X0, float Y0, bool portrait);
  // The chain of filters, gain adapters, dead zones and gains; false (the per-target state as
  // it was before) when its result or a filter would turn non-finite.
  bool commonChain(float ex, float ey, float s, CtrlOut& out);
  Ports ports_;
};

class Controller : public TaskFuncTrivial {
 public:
  // The service's wiring fills these in; tests bring fakes.
  struct Options {
    // A copy of the hub's block values, taken under the hub's mutex. Null: a hub at its start.
    std::function<ControlHubView()> hub;
    // Whether the camera frame is portrait. Null: the runtime's frame reader.
    std::function<bool()> isVertical;
    // The `scale` of the gimbal speed controller's last record (control mode 1 of the
    // score-map path). Null: singleton_GimbalController()'s.
    std::function<float()> gimbalLastScale;
    // Stores a target's alive record in the target registry (commif::update_alive). Null:
    // nothing is stored (logged).
    std::function<void(const TargetProperty&)> updateAlive;
    // Null: singleton_ParamStore().
    std::shared_ptr<ParamStore> params;
  };

  Controller();
  explicit Controller(Options options);
  ~Controller() override;

  CtrlOut run_once(const CtrlIn& in);
  FacePoints getFacePoints(std::shared_ptr<BlobGeneral<float>> heatMaps, const std::vector<BoundBox<float>>& boxes);
  const Options& options() const { return opts_; }

  std::shared_ptr<SingleController> single;

 private:
  Options opts_;
};

// The process's framing controller, created on the first call. The first caller may pass
// options (the service's wiring does); later options are ignored.
std::shared_ptr<Controller> singleton_Controller();
std::shared_ptr<Controller> singleton_Controller(const Controller::Options& options);

// ---- target miss counter ----

// Called once per frame with whether the selected target was seen; on the 31st miss in a row
// marks the target not alive, stores its alive record and returns true (the count restarts).
// The two-argument form stores through singleton_Controller()'s updateAlive port.
bool check_if_target_is_missing(bool seen, TargetProperty& target);
bool check_if_target_is_missing(bool seen, TargetProperty& target,
                                const std::function<void(const TargetProperty&)>& updateAlive);
