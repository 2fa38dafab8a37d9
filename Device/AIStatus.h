#pragma once
// The command and status hub: one process-wide object (AIStatus::Instance()) that
//  - owns the 86-byte status block (AIStatusStru) under blockMutex and pushes it to device 5
//    at construction and every 2.0 s;
//  - owns the pitch checker's and automatic zoom's tuning values and the hand-pose action table;
//  - restores all of these from the user settings (loadUserSetting) and persists changes
//    through the settings store's update();
//  - registers the AI command handlers (command set 3) and the car query reply (set 7) with
//    the handler centre, each through one shared handler frame (serveCommand).
//
// Adding a command: write a member `void onXxx(const HubRequest&, HubReply&)`, then add one
// line to hubCommandTable() (AIStatusTable.cpp) in the table's order:
//
//   {3, 0x6C, "TRK_SVC_STATUS_FETCH", kAnyLength, HubCommand::kFetch, &AIStatus::onStatusFetch},
//
// The frame refuses response-typed packets ("<NAME>, must be request"), logs "[CMD] <NAME>",
// checks the payload length exactly (255 and nothing done otherwise), catches whatever the
// handler throws (logged, result 254) and replies when the request wants one. The handler
// only reads the request and fills the result and the reply data.
//
// Rules for every hub command: a float from the wire that is not finite is refused (254, or
// the command's own out-of-range code), tested explicitly; settings edits go through
// UsetPB::update (one read-modify-write under the store's lock).
//
// Lock discipline: the hub takes at most one of its own mutexes at a time and holds none while
// it calls the settings store, the device clients or the packet link.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Buffer.h"
#include "Device/AIStatusStru.h"
#include "Device/AIStru.h"
#include "Device/CameraStru.h"
#include "Device/OrviProto.h"
#include "platform/link/OrviProtoHeader.h"
#include "platform/runtime/CoalescingSlot.h"

class AIStatus;
class Gimbal;
class ParamStore;
class Timer;
class UsetPB;
namespace uset {
class USetting;
class AIFuncSetting;
}

// One received command, as a handler sees it.
struct HubRequest {
  const OrviProtoHeader& header;
  const std::shared_ptr<Buffer>& payload;

  uint32_t size() const { return payload ? payload->size() : 0u; }
  const uint8_t* data() const { return payload ? reinterpret_cast<const uint8_t*>(payload->data()) : nullptr; }
  bool wantsReply() const { return (header.packetType & 3) == 2; }
  // Little-endian fields at a byte offset (read through the wire codec; the frame has
  // checked the length, and a field past the end would read as 0).
  uint8_t u8(uint32_t off) const;
  int32_t i32(uint32_t off) const;
  uint32_t u32(uint32_t off) const;
  float f32(uint32_t off) const;
};

// What a handler answers: the result byte and the data after it.
struct HubReply {
  uint8_t result = orvi::RESULT_OK;
  std::vector<uint8_t> data;
  // A handler that answers later by itself (from a posted task) sets this; the frame then
  // sends nothing.
  bool deferred = false;

  // Little-endian fields appended to `data` (through the wire codec).
  void putU8(uint8_t v);
  void putU32(uint32_t v);
  void putI32(int32_t v) { putU32(uint32_t(v)); }
  void putF32(float v);
  void putBytes(const void* p, size_t n);

 private:
  uint8_t* grow(size_t n);
};

// One line of the registration table.
struct HubCommand {
  enum Kind : uint8_t {
    kAction,   // acts whether or not a reply is wanted
    kFetch,    // only replies: nothing after the log when no reply is wanted
    kNoReply,  // never replies
  };
  using Handler = std::function<void(AIStatus&, const HubRequest&, HubReply&)>;
  // A handler with a frame of its own (the car query reply); the hub frame is not used.
  using RawHandler = std::function<void(AIStatus&, const OrviProtoHeader&, const std::shared_ptr<Buffer>&)>;

  uint8_t set;
  uint16_t id;
  const char* name;
  int length;  // the exact payload length, or kAnyLength: not examined
  Kind kind;
  Handler handler;
  RawHandler raw = nullptr;
  int altLength = -1;         // a second accepted length, or -1
  bool warnLog = false;       // "[CMD]" at warning severity (preset and sleep-or-wake commands)
  uint8_t badLengthPad = 0;   // zero bytes after the 255 of a wrong length

  // The optional fields by name, for the table's lines:
  //   {3, 0x82, "TRK_SVC_SET_PC_PITCH_MAX", 4, HubCommand::kAction, &X::onSetPitchMax}.orLength(0),
  HubCommand orLength(int length) const {
    HubCommand c = *this;
    c.altLength = length;
    return c;
  }
  HubCommand loggedAsWarning() const {
    HubCommand c = *this;
    c.warnLog = true;
    return c;
  }
  HubCommand padBadLength(uint8_t zeros) const {
    HubCommand c = *this;
    c.badLengthPad = zeros;
    return c;
  }
  // A line whose handler has a frame of its own (kAnyLength, kAction, no hub frame).
  static HubCommand ownFrame(uint8_t set, uint16_t id, const char* name, RawHandler raw) {
    return HubCommand{set, id, name, -1, kAction, nullptr, std::move(raw)};
  }
};

constexpr int kAnyLength = -1;

// The hub's registration table, in registration order.
const std::vector<HubCommand>& hubCommandTable();

class AIStatus {
 public:
  // Construction knobs. The service's come from the wiring place (Mix/Wiring.cpp), which
  // connects the ports to the device clients and the tracking objects; tests bring their own
  // store, ports and table, and may leave the timers off. An empty port does nothing (a
  // reading port gives the record's defaults).
  struct Options {
    std::shared_ptr<UsetPB> settings;            // null: singleton_UsetPB()
    std::function<GimbalStatus()> gimbalStatus;  // a copy of the gimbal client's status
    std::function<GimbalVersion()> gimbalVersion;  // a copy of the gimbal client's version
    std::function<void(float dx, float dy)> moveByViewOffset;  // the gimbal client's
    std::function<bool()> cameraFlip;            // byte 13 of the camera client's status
    // Whether the camera has reported its status (the camera client's hasStatus); empty: it
    // has not. Until it has, the camera client's record is a placeholder (mirror 0, flip 0).
    std::function<bool()> cameraHasStatus;
    std::function<float()> cameraMaxRatio;       // the camera client's zoom record
    // The camera commands, the mirror change and check and the mirror and flip agreement:
    // copies of the camera client's records and its requests (flip through cameraFlip).
    std::function<CameraStatus()> cameraStatus;
    std::function<CameraZoomStatus()> cameraZoom;
    std::function<void(int speed, float ratio, bool force)> setHybridZoomRatio;
    std::function<void(bool force)> stopZoom;
    std::function<void(bool force)> stopHybridZoom;
    std::function<void(bool mirror, bool flip)> setMirrorAndFlip;
    // Drops every tracked target (the tracking facade's clear).
    std::function<void()> clearTargets;
    // The mirror check posted by loadUserSetting with the stored mirror; null:
    // mirrorCheckTask on the work pool.
    std::function<void(bool mirror)> postMirrorCheck;
    // Side effects on the tracking objects. A persisted auto-zoom scale or speed goes to the
    // zoom controller; after a reload of the settings, a zoom controller that already exists
    // takes the reloaded pair; the keep-outside window (samples) goes to the target monitor.
    std::function<void(float scale)> zoomScaleChanged;
    std::function<void(int speed)> zoomSpeedChanged;
    std::function<void(float scale, int speed)> zoomSettingsReloaded;
    std::function<void(int samples)> keepWindowChanged;
    // The gimbal commands and the aging test: the gimbal client they drive (null, or a port
    // that gives null: nothing is sent), the camera's mirror (byte 12 of the camera client's
    // status), the selection's synthetic target, and the tuning parameters (null:
    // singleton_ParamStore()).
    std::function<Gimbal*()> gimbal;
    std::function<bool()> cameraMirror;
    std::function<void()> fakeSelect;
    std::shared_ptr<ParamStore> params;
    const std::vector<HubCommand>* commands = nullptr;  // null: hubCommandTable()
    bool startTimers = true;
    float statusPeriod = 2.0f;
    float userInfoPeriod = 1.0f;
    float mirrorFlipPeriod = 0.5f;
    // The waits of the hub's tasks on the work pool (aging test, delayed preset trigger,
    // preset reach-wait, mirror change, mirror check); false when the hub is stopping.
    // Null: a wait that the destructor cuts short.
    std::function<bool(int64_t ms)> sleep;
    // Seconds on a steady clock for the tasks' stopwatches. Null: steady_clock.
    std::function<double()> now;
    // Hands a task to the work pool (null: WorkThreadPool::Instance()). It may throw after
    // queuing the task or without queuing it (the work pool throws only when it has not
    // taken the task: no thread at all could be made).
    std::function<void(std::function<void()>)> workPool;
    // The launch pad, above the hub (AIStatusLPadCmds.h): the process's executor's status
    // record written at out (it fits kLPadFetchBufferSize bytes) with its length, the executor
    // made by the first call; and the category and action validators. Empty: no record
    // (length 0), nothing valid.
    std::function<void(unsigned char* out, int* length)> launchpadStatus;
    std::function<bool(int category)> launchpadCategoryValid;
    std::function<bool(int action)> launchpadActionValid;
  };

  // The process's hub, created on the first call (thread-safe; a construction that throws
  // propagates and the next call tries again) with the options the wiring place set
  // (ProcessOptions<AIStatus::Options>). The first caller may pass options instead.
  static AIStatus* Instance();
  static AIStatus* Instance(const Options& options);

  AIStatus();
  explicit AIStatus(Options options);
  // Stops the timers and removes the handlers this hub registered.
  ~AIStatus();
  AIStatus(const AIStatus&) = delete;
  AIStatus& operator=(const AIStatus&) = delete;

  // ---- the block and the settings ----
  void complete(bool done);
  void loadUserSetting();
  void config(int key, int value, bool persist);
  void setPitchChecker_pitchMax(float degrees, bool persist);
  void setPitchChecker_pitchMin(float degrees, bool persist);
  void setPitchChecker_keepSeconds(int seconds, bool persist);
  void setAutoZoomScale(float scale, bool persist);
  void setAutoZoomSpd(int speed, bool persist);
  void setHpZratio(float ratio, bool persist);
  void setSpeedMode(int mode);
  void setOffset(float x, float y);
  void moveViewByPoint(float x, float y);
  void configHpAction(int id, int action) {}
  void configClips(int key, int value) {}
  void configDefaultView(int view) {}
  int changeViewInternalBlock(int view) { return 1; }

  // A copy of the block, taken under blockMutex.
  AIStatusStru getBlock();
  // One read-modify-write of the block under blockMutex. `edit` must not call the hub.
  void updateBlock(const std::function<void(AIStatusStru&)>& edit);

  // ---- notices ----
  void pushStatus(int destination);
  void pushGimbalStatus(int destination);
  void pushUserInfo(int destination);
  void notifyGimbalMode();
  void targetfoundnotify(int destination);
  void targetmisswarning(int value, int destination);
  void notifySleepRequest(int value, int destination);
  void ack4TestofHandpose(int destination);
  void queryCar();
  // The car control status (set 7, id 0x7F, 13 bytes): a x 1000, b, c x 10, d x 10, e x 10
  // as LE int16, then n, p, q. Kept on purpose: each value is truncated and SATURATED to
  // the 16-bit field, not cut to its low 16 bits, since a wrap would send a = 40.0 as -25.5.
  void pushCarCtrlStatus(float a, float b, float c, float d, float e, int n, bool p, bool q, int destination);

  // Starts the test of a type (only 1, the gimbal aging test, exists): see AIStatusGimbalCmds.h.
  void doTestBlock(unsigned type, const std::shared_ptr<Buffer>& payload);
  // Runs a task of the hub on the work pool. The destructor cuts the tasks' waits short and
  // waits until every task it posted has returned or been let go by the pool; nothing is
  // posted once it has begun. Throws what the pool threw when the pool did not keep the task;
  // a task the pool kept will run, and only a log line tells of the pool's error.
  void postTask(std::function<void()> task);

  // The kinds of the hub's tasks. Each kind runs one task at a time with at most one more
  // waiting (a CoalescingSlot on postTask): a newer request of the kind takes the waiting
  // one's place, so a peer that floods a command holds at most one pool thread per kind.
  //  - mirror change (0x44): a replaced request is answered 254 at once (when it wants a
  //    reply); so is one whose task the work pool refused;
  //  - mirror check (each settings load): the latest stored mirror is checked;
  //  - preset trigger (0x33, 0x3A, 0x3B): only the latest waiting move is made;
  //  - preset reach-wait (triggerPreset): a wait ends at its next poll once a newer one waits;
  //  - aging test (0x2A): a run's task ends at once when a newer run has started; a run whose
  //    task the pool refused ends (its flag cleared), as if stopped.
  enum class TaskKind { kMirrorChange, kMirrorCheck, kPresetTrigger, kPresetWait, kAgingTest };
  static constexpr size_t kTaskKinds = 5;
  CoalescingSlot& taskSlot(TaskKind kind);

  // The body of the 0.5 s timer: the mirror and flip agreement with the camera. Nothing
  // happens until both the gimbal and the camera have reported their status.
  void mirrorFlipAgreement();
  // The mirror check posted by loadUserSetting: waits for the camera's first status (at most
  // kMirrorCheckStatusWaitMs), then sends up to three requests 500 ms apart, with the flip
  // that status shows, until the camera shows the wanted mirror.
  void mirrorCheckTask(bool mirror);
  static constexpr int64_t kMirrorCheckStatusWaitMs = 10000;

  // ---- presets (AIStatusPresetCmds.cpp) ----
  // Moves to preset id (-1 init, -2 lost, else the table's) and watches it arrive on the
  // work pool: "Preset Finished: <ms> ms." or, past twice the expected move time (at least
  // 2 s), "Gimbal trigger preset failed, ...". An id below -2 is refused with an error line.
  // One such task runs at a time, one more waits: a newer call takes the waiting one's place,
  // and the running one ends at its next check ("Preset wait for preset_id=...  ended ...").
  void triggerPreset(int id);
  // Pushes the preset list to a device (set 3, id 0x34, type 0x10: no reply wanted). The
  // payload is the query reply's data without its leading result byte: i32 count, then one
  // 20-byte entry per preset (i32 id, f32 roll, pitch, yaw, ratio), at most kMaxGimbalPresets.
  void pushGimbalPreset(int destination);

  // ---- the handler frame ----
  // Serves one packet for one table line (what every registered handler does).
  void serveCommand(const HubCommand& command, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);

  // The (set, id) keys of the handlers this hub registered.
  const std::vector<std::pair<int, int>>& handlerKeys() const { return registrations_.keys(); }

  // ---- handlers ----
  void onStatusFetch(const HubRequest& request, HubReply& reply);

  // ---- members ----
  std::shared_ptr<Timer> statusTimer;
  std::shared_ptr<Timer> userInfoTimer;
  std::shared_ptr<Timer> mirrorFlipTimer;
  std::recursive_mutex testMutex;
  AIStatusStru statusBlock;
  std::recursive_mutex blockMutex;
  uint32_t versionWord = 0;
  std::recursive_mutex versionMutex;
  std::unordered_map<int, int> hpActions;
  std::recursive_mutex hpActionMutex;
  std::unordered_map<unsigned, unsigned> testResults;
  std::unordered_map<unsigned, bool> testFlags;
  // test type -> the number of its current run (under testMutex): a test's task goes on only
  // while its flag is set and the run is its own.
  std::unordered_map<unsigned, uint64_t> testRuns;
  // The aging test's current run, as testRuns holds it, for the task's waits to read without
  // the lock: a run's task stops waiting once a newer run has begun.
  std::atomic<uint64_t> agingRun{0};
  std::atomic<float> pitchMax{90.0f};
  std::atomic<float> pitchMin{-90.0f};
  std::atomic<int> keepSeconds{5};
  std::atomic<float> autoZoomScale{0.35f};
  std::atomic<int> autoZoomSpeed{10};
  std::atomic<bool> dumpImageRequested{false};

  // The keep-outside rule's window follows keepSeconds at 15 samples a second, at most an
  // hour of samples.
  static constexpr int kSamplesPerSecond = 15;
  static constexpr int kMaxKeepWindow = 3600 * kSamplesPerSecond;
  static int keepWindowFor(int seconds);

  // The tasks' clock: waits ms (false when the hub is stopping, at once or during the wait)
  // and seconds on a steady clock, through the options' ports when set.
  bool pause(int64_t ms);
  double nowSeconds() const;
  // As pause(ms), but false too once `cut` is true (it is asked when the wait begins and
  // ends, and when wakeTasks() is called; it must take none of the hub's locks).
  bool pause(int64_t ms, const std::function<bool()>& cut);
  // Wakes the tasks' waits so that their `cut` is asked again.
  void wakeTasks();

 private:
  friend struct HubSvcCommands;  // the settings and status commands (AIStatusSvcCmds.cpp)
  friend struct HubGimbalCommands;  // the gimbal commands and the aging test (AIStatusGimbalCmds.cpp)
  friend struct HubPresetCommands;  // the gimbal preset commands (AIStatusPresetCmds.cpp)
  friend struct HubCameraCommands;  // the camera, mirror and flip commands (AIStatusCameraCmds.cpp)
  friend struct HubLPadCommands;  // the launch-pad commands (AIStatusLPadCmds.cpp)
  friend struct HubSelectCommands;  // the target-selection commands (AIStatusSelectCmds.cpp)
  void registerCommands();
  void unregisterCommands();
  void startTimers();
  void stopTimers();
  void persist(const std::function<void(uset::USetting&)>& edit);
  GimbalStatus gimbalStatus();
  float cameraMaxRatio();
  bool cameraFlip();
  bool cameraHasStatus();
  CameraStatus cameraStatus();
  CameraZoomStatus cameraZoom();
  void setMirrorAndFlip(bool mirror, bool flip);
  void clearTargets();
  void stopTasks();
  void taskGone();
  void closeTaskSlots();

  void persistFuncSet(bool (uset::AIFuncSetting::*savable)() const,
                      const std::function<void(uset::AIFuncSetting&)>& set);

  Options opts_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  int tasks_ = 0;  // posted tasks not yet returned (under stopMutex_)
  // One slot per TaskKind, in its order (made first in the constructor: the settings load
  // posts the mirror check).
  std::unique_ptr<CoalescingSlot> slots_[kTaskKinds];
  std::shared_ptr<UsetPB> settings_;
  std::vector<HubCommand> commands_;
  orvi::HandlerRegistrations registrations_;
};
