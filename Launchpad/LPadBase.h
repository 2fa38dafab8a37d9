#pragma once
// The launch pad's shared vocabulary: the category numbers and the executor's small
// enumerations with their validators, the abstract pad `LPadBase` with its three phases
// (prepare, play, exit) and its three-flag step result, the per-pad stopwatch `LPTimer`, the
// pad parameter table `LPadParams` and the zoom peak-speed function `get_vpeak_speed`.
//
// A pad is built by the generator, then stepped once per frame by the executor: prepare
// until it reports finished, play until finished, exit until finished. Each phase takes the
// frame's CtrlIn and the framing controller's CtrlOut (which it may rewrite) and returns
// {zoom free, gimbal free, finished}.
//
// What the pads use beyond the device clients and the hub comes in through LaunchpadOptions,
// set by the wiring place (Mix/Wiring.cpp) through ProcessOptions<LaunchpadOptions>.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TaskFunc/CallbackZoom.h"
#include "TaskFunc/Controller.h"

enum LPadCategory : int32_t {
  US_ZOOM_IN_ONCE = 0,
  US_ZOOM_OUT_ONCE = 1,
  US_ZOOM_IN_OUT_CYCLE = 2,
  US_ZOOM_RESET = 3,
  TSM_LAZY = 6,
  FIXED_ZOOM_7 = 7,
  FIXED_ZOOM_10 = 8,
  FIXED_ZOOM_12 = 9,
  ROLL_ROTATE_L_ONCE = 10,
  ROLL_ROTATE_R_ONCE = 11,
  ROLL_ROTATE_LR_CYCLE = 12,
  LPAD_CATEGORY_20 = 20,
  SHOT_UPPER_BODY = 30,
  SHOT_LOWER_BODY = 31,
  SCAN_UPPER = 32,
  SCAN_LOWER = 33,
  COMPOSITION_L_TO_R_1 = 40,
  COMPOSITION_L_TO_R_2 = 41,
  COMPOSITION_L_TO_R_3 = 42,
  COMPOSITION_R_TO_L_1 = 43,
  COMPOSITION_R_TO_L_2 = 44,
  COMPOSITION_R_TO_L_3 = 45,
  COMPOSITION_RANDOM = 46,
  MOVE_OBJECT_UP = 50,
  MOVE_OBJECT_DOWN = 51,
  MOVE_OBJECT_LEFT = 52,
  MOVE_OBJECT_RIGHT = 53,
  MOVE_OBJECT_UP_RIGHT = 54,
  MOVE_OBJECT_UP_LEFT = 55,
  MOVE_OBJECT_CIRCLE_CW = 56,
  MOVE_OBJECT_CIRCLE_CCW = 57,
  MOVE_OBJECT_IN = 58,
  MOVE_OBJECT_OUT = 59,
  ZOOM_AND_ROLL_ROTATE = 60,
  LPAD_CATEGORY_70 = 70,
  LPAD_CATEGORY_71 = 71,
  GIMBAL_LP_RESET = 80,
  ZOOM_LP_RESET = 81,
  TSM_SWITCH = 90,
  MOVE_INTERNAL = 91,  // made only by calling the generator directly; refused by the validator
};

enum LPadExeAction : int32_t { LPAD_LOAD = 0, LPAD_EXIT = 1, LPAD_RESTART = 2, LPAD_PAUSE = 3 };
enum LPExeCategory : int32_t { LP_EXIT_LIST = 0, LP_RUNNING_LIST = 1, LP_PREPARED_LIST = 2 };
enum LPActionCategory : int32_t { LP_ACTION_ZOOM = 0, LP_ACTION_GIMBAL = 1 };

// Validators: true with *out = value when the value is accepted; else false, *out untouched.
bool getLPadCategory(int value, LPadCategory* out);
bool getLPadExeAction(int value, LPadExeAction* out);
bool getLPExeCategory(int value, LPExeCategory* out);
bool getLPActionCategory(int value, LPActionCategory* out);
bool findLPadCategory(const std::vector<LPadCategory>& v, int value);
bool findLPExeCategory(const std::vector<LPExeCategory>& v, int value);
bool findLPActionCategory(const std::vector<LPActionCategory>& v, int value);

// Zoom speed for covering `distance` zoom steps in `ms` milliseconds; -1 (send nothing) when
// either is 0 or negative, else 0..100.
int get_vpeak_speed(int distance, int ms);

// What the pads use beyond the device clients and the hub. Set by the wiring place.
struct LaunchpadOptions {
  // The camera zoom and the hub's switch, for the zoom steppers of FixedZoomController and
  // LPShot (AutoZoomController).
  ZoomPort zoom;
};

// A pad's stopwatch on the steady clock (one source, LPTimer::setClockForTest replaces it).
class LPTimer {
 public:
  void start();
  void restart();
  // Adds the time since the last start; does nothing unless running.
  void pause();
  float elapsed_ms() const;
  bool isRunning() const { return running; }

  // Replaces the clock of every timer (milliseconds); null puts the steady clock back.
  static void setClockForTest(std::function<double()> nowMs);

 private:
  static double nowMs();
  double startMs = 0.0;
  bool running = false;
  float accumulated_ms = 0.0f;
};

using LPStep = std::vector<bool>;  // {zoom free, gimbal free, finished}

class LPadBase {
 public:
  LPadBase();
  virtual ~LPadBase();
  LPadBase(const LPadBase&) = delete;
  LPadBase& operator=(const LPadBase&) = delete;

  virtual LPStep prepare(const CtrlIn& in, CtrlOut* out);
  virtual LPStep play(const CtrlIn& in, CtrlOut* out);
  virtual LPStep exit(const CtrlIn& in, CtrlOut* out);

  // The 4-byte status entry: category's low byte, active (0/1), 0xFF, 0xFF; *len = 4.
  void serialize(unsigned char* out, int* len) const;

  std::atomic<int32_t> category{0};
  std::vector<LPActionCategory> actions;
  std::atomic<bool> active{false};
  std::shared_ptr<LPTimer> timer;
  std::atomic<bool> started{false};
};

// The pad parameter table, one per process; empty in this version (every lookup gives 0).
class LPadParams {
 public:
  static std::shared_ptr<LPadParams> Get();
  // The first entry in key order whose name equals `name`; 0 when there is none. No lock:
  // the table does not change after its creation.
  int lookup(const std::string& name) const;
  // Fills the table; tests only (the service never calls it).
  void fillForTest(std::map<std::pair<int, int>, std::pair<std::string, int>> entries);

  std::mutex mutex;
  std::map<std::pair<int, int>, std::pair<std::string, int>> params;

 private:
  void create() {}
  void load() {}
};

namespace lpad {

// 64-bit value saturated to int.
int saturate(int64_t v);
// The frame's target is alive: an alive record that says so (no record: not alive).
bool targetAlive(const CtrlIn& in);
// A null CtrlOut from the caller: logged (with the pad's name), true.
bool nullOut(const CtrlOut* out, const char* who);
// The zoom port as wired (ProcessOptions<LaunchpadOptions>); an unwired port is fatal.
ZoomPort wiredZoomPort();
// The step results.
inline LPStep step(bool zoomFree, bool gimbalFree, bool finished) { return {zoomFree, gimbalFree, finished}; }

}  // namespace lpad
