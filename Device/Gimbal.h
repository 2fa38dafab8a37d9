#pragma once
// The service's client of the gimbal (device 2, command set 2).
//
// Sends every gimbal request, receives the gimbal's replies and status notices, keeps the
// latest status and version records, polls the gimbal on the thread "Gimbal" (version once,
// status every 2 s) and drives it once to its initial preset (-1) on the thread
// "GimbalInitReset". Until that initial move has ended (reached, or given up after 10 s)
// every motion and configuration request is dropped: the ready gate. Status and version
// queries and preset moves are not gated.
//
// Presets: a table by id plus preset -1 (initial pose) and -2 (lost pose), persisted in the
// user settings document (gimbal_preset, gpreset_init, gpreset_lost).
//
// Other code reads the records through the accessors, which copy them out under their
// mutexes: status(), version(), initialPreset(), lostPreset(), queryPreset(). The members and
// their mutexes stay public under their names (gimbalStatus under statusMutex, gimbalVersion
// under versionMutex, presetInit and presetLost under their own mutexes).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Buffer.h"
#include "Device/AIStru.h"
#include "Device/OrviProto.h"
#include "Guarded.h"
#include "platform/link/OrviProtoHeader.h"

class UsetPB;
class ParamStore;
namespace uset {
class USetting;
}

// What the gimbal client uses of the camera client; the wiring place (Mix/Wiring.cpp)
// connects the service's to the camera client. Members left empty read the zoom record's
// defaults, send nothing, and take the field of view from CameraUtil::getFovByRatio.
struct GimbalCameraPort {
  std::function<float()> ratio;     // current hybrid zoom ratio
  std::function<float()> maxRatio;  // maximum hybrid zoom ratio
  std::function<void(int speed, float ratio, bool force)> setHybridZoomRatio;
  std::function<std::pair<float, float>(float ratio)> fov;  // horizontal, vertical field of view
};

// Fills the empty members of a port as told above.
GimbalCameraPort completeCameraPort(GimbalCameraPort port);

class Gimbal {
 public:
  // Construction knobs. The service's come from the wiring place (Mix/Wiring.cpp) through
  // ProcessOptions<Gimbal::Options>; tests shorten the periods, bring their own stores and
  // call the thread passes themselves.
  struct Options {
    std::shared_ptr<UsetPB> settings;    // null: singleton_UsetPB()
    std::shared_ptr<ParamStore> params;  // null: singleton_ParamStore()
    GimbalCameraPort camera;
    std::chrono::milliseconds statusPeriod{2000};  // thread "Gimbal"
    std::chrono::milliseconds viewRetryPeriod{500};  // setToViewBlock
    double initGiveUpSeconds = 10.0;                 // initial move
    // Sleeps of the initial move and of setToViewBlock; false when the client is stopping.
    // Null: a wait that the destructor cuts short.
    std::function<bool(int64_t ms)> sleep;
    // Seconds on a steady clock for the initial move's stopwatch. Null: steady_clock.
    std::function<double()> now;
    bool startThreads = true;      // start "Gimbal" and "GimbalInitReset"
    bool registerHandlers = true;  // register the 18 handlers of set 2
  };

  // The process's client, created on first call (handlers registered, threads started) with
  // the wired options.
  static Gimbal* Instance();
  // The same, but the first caller's options replace the wired ones (a harness that drives
  // the process's client); later callers' options are ignored.
  static Gimbal* Instance(const Options& options);

  Gimbal();
  explicit Gimbal(Options options);
  ~Gimbal();
  Gimbal(const Gimbal&) = delete;
  Gimbal& operator=(const Gimbal&) = delete;

  // Moving average of the pitch over a window of samples.
  class PitchRegularObserver {
   public:
    explicit PitchRegularObserver(uint32_t window = 200) : window(window) {}
    void update(float pitch);

    uint32_t window;
    std::list<float> samples;
    float average = 0.0f;
    float sum = 0.0f;
  };

  // ---- motion and configuration (gated: dropped while not ready) ----
  void setAbsoluteDegree(float roll, float pitch, float yaw);
  void setRelativeDegree(float roll, float pitch, float yaw);
  void setSpeed(float rollSpeed, float pitchSpeed, float yawSpeed);
  void setSpeedTime(float rollSpeed, float pitchSpeed, float yawSpeed, int rollTime, int pitchTime, int yawTime);
  void setSpeedEulerDegree(float rollSpeed, float pitchSpeed, float yawSpeed, float roll, float pitch, float yaw);
  void setTimeEulerDegree(float roll, float pitch, float yaw, int rollTime, int pitchTime, int yawTime,
                          int rollAccelMs, int pitchAccelMs, int yawAccelMs);
  void stop();
  void setHorVerMode(int mode);  // vertical when mode > 0
  void trimRollAngle(float degrees);
  void saveRollAngle();
  void exitRollAngle();
  void lock();
  void unlock();
  void reset();
  void setSpeedSensitivity(int value);
  void setSpeedInterpolationMode(int mode);
  void autoCalibrate(int value);
  void reset_factory();
  void setYawRange(int range);
  void setMotionTest(int) {}
  void testNotification(int) {}
  void accessoryNotification(int) {}

  // ---- not gated ----
  void setHeatMode(bool on);
  void queryStatus();
  void queryVersion();
  void queryLog() {}

  // Turns the gimbal so that the picture point at (dx, dy) from the centre, in fractions of
  // the picture, comes to the centre (pitch and yaw at 20 degrees per second).
  void moveByViewOffset(float dx, float dy);
  // Sets horizontal (0) or vertical (> 0) mode and waits until the status shows it:
  // 0 on success, -1 after five checks (four requests, one retry period apart).
  int setToViewBlock(int mode);
  // Sleep (pitch to a resting angle, tracking paused unless keepTracking) or wake (pitch
  // back, tracking restored); the expected duration in seconds times ratio (GimbalSleep.cpp).
  float move_to_sleep_or_wake(bool sleep, bool keepTracking, float speed, float target, float ratio);
  // The arguments that move refuses (nothing sent, 0.0 returned): a speed that is 0, negative
  // or not finite, a ratio that is negative or not finite, a target that is not finite.
  static bool sleepOrWakeRefuses(float speed, float target, float ratio);

  // The (set, id) keys of the handlers this client registered.
  const std::vector<std::pair<int, int>>& handlerKeys() const { return registrations_.keys(); }

  // ---- records: copies taken under their mutexes ----
  GimbalStatus status() { return guarded::copy(statusMutex, gimbalStatus); }
  GimbalVersion version() { return guarded::copy(versionMutex, gimbalVersion); }
  GimbalPreSet initialPreset() { return guarded::copy(presetInitMutex, presetInit); }
  GimbalPreSet lostPreset() { return guarded::copy(presetLostMutex, presetLost); }
  // One edit of the status record under its mutex (the edit must not call the client).
  template <typename Edit>
  void updateStatus(Edit&& edit) {
    guarded::update(statusMutex, gimbalStatus, std::forward<Edit>(edit));
  }

  // ---- test bookkeeping ----
  int get_test_result(int id);
  void set_test_result(int id, int result);
  void add_test(int id);

  // ---- presets ----
  void loadPreset(const uset::USetting& settings);
  void savePreset();
  void savePresetInit();
  void savePresetLost();
  // True when stored. Refused (false, logged): a negative id, a value that is not finite, and
  // a new id while the table already holds kMaxGimbalPresets (what one list reply carries);
  // an id already in the table is always replaced.
  bool addPreset(int id, float yaw, float pitch, float roll, float ratio);
  void removePreset(int id);
  bool setPresetName(int id, const std::string& name);
  std::string getPresetName(int id, bool* found);
  std::unordered_map<int, GimbalPreSet> queryPreset();
  GimbalPreSet queryPreset(int id);
  bool hasPresetId(int id);
  bool hasReachedPreset(int id, float tolerance);
  void setPresetInit(float yaw, float pitch, float roll, float ratio, bool save);
  void setPresetLost(float yaw, float pitch, float roll, float ratio, bool save);
  // Moves gimbal and zoom to a preset (not gated); the expected move time in ms, or -1 for
  // an unknown id.
  int triggerPreset(int id, float panSpeed, float pitchSpeed);
  // The initial move to preset -1; returns when it arrived or after the give-up time.
  void resetInitPosition();

  // ---- thread bodies, callable by tests ----
  // One pass of the thread "Gimbal": the version query on the first pass, the status query.
  void statusPass();
  // The body of "GimbalInitReset": the initial move, then the ready gate opens.
  void initResetPass();

  // ---- handlers (set 2) ----
  void onStatus(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);
  void onVersion(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);
  // The shape of the 16 command-reply handlers; `text` is logged for a non-response.
  static void onCommandReply(const char* text, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);

  // Members. Records are public: read them under their mutexes.
  std::atomic<bool> running{true};
  std::shared_ptr<std::thread> gimbalThread;
  std::shared_ptr<std::thread> initResetThread;
  std::mutex testsMutex;
  GimbalStatus gimbalStatus = GimbalStatus::fresh();
  std::recursive_mutex statusMutex;
  GimbalVersion gimbalVersion{};
  std::recursive_mutex versionMutex;
  std::map<int, int> tests;
  std::shared_ptr<PitchRegularObserver> pitchObserver = std::make_shared<PitchRegularObserver>(200);
  std::unordered_map<int, GimbalPreSet> presets;
  std::recursive_mutex presetsMutex;
  GimbalPreSet presetInit;
  std::recursive_mutex presetInitMutex;
  GimbalPreSet presetLost;
  std::recursive_mutex presetLostMutex;
  std::atomic<bool> ready{false};
  // Set once the version query has been sent.
  std::atomic<bool> versionQueried{false};

 private:
  // True once the initial move has ended: motion and configuration requests go out.
  bool readyForCommands() const { return ready.load(); }
  bool pause(int64_t ms);
  double nowSeconds() const;
  void registerHandlers();
  // Presets -1 and -2: out-of-range values replaced by the current ones, non-finite refused.
  void setPresetSpecial(int id, float yaw, float pitch, float roll, float ratio, bool save);
  // Writes preset -1 (gpreset_init) or -2 (gpreset_lost) into the settings.
  void savePresetSpecial(int id);
  bool selectPreset(int id, GimbalPreSet* out);
  void currentPose(float* pitch, float* yaw);

  Options opts_;
  std::shared_ptr<UsetPB> settings_;
  GimbalCameraPort camera_;
  std::mutex observerMutex_;  // one status handler updates the observer at a time
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  // Read once, on the first preset move.
  std::once_flag speedsOnce_;
  float defaultPanSpeed_ = 0.0f;
  float defaultPitchSpeed_ = 0.0f;
  int presetZoomSpeed_ = 0;
  // Senders of the status and version other than the gimbal, logged once each.
  orvi::SenderCheck senders_;
  // The handlers this client registered (removed by the destructor).
  orvi::HandlerRegistrations registrations_;
};
