/*
 * Keeps the process's shared status block and tuning values, restores them from stored settings,
 * serves commands and pushes status on timers. A packet enters serveCommand, which checks its type
 * and length, runs the table line's handler and sends the reply. Setters change the block through
 * updateBlock and the store through persist or persistFuncSet. Background work goes through one
 * slot per kind to postTask, which counts tasks so that teardown can wait for them. Teardown
 * closes the slots, raises the stop flag, removes handlers and timers, and waits for the count to
 * reach zero.
 */
#include "Device/AIStatus.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Device/AIVersion.h"
#include "Device/Camera.h"
#include "ProcessOptions.h"
#include "Proto/UsetPB.h"
#include "WireCodec.h"
#include "platform/link/HandlerCenter.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/WorkThreadPool.h"
#include "platform/log/PacketLog.h"

// ---- request and reply helpers ----

uint8_t HubRequest::u8(uint32_t off) const { return wire::Reader(data(), size()).seek(off).u8(); }

// A new reader is made for each call, so offsets count from the payload's start and fields can be
// read in any order.
uint32_t HubRequest::u32(uint32_t off) const { return wire::Reader(data(), size()).seek(off).u32(); }

int32_t HubRequest::i32(uint32_t off) const { return wire::Reader(data(), size()).seek(off).i32(); }

float HubRequest::f32(uint32_t off) const { return wire::Reader(data(), size()).seek(off).f32(); }

void HubReply::putU8(uint8_t v) { wire::Writer(grow(1), 1).u8(v); }

void HubReply::putU32(uint32_t v) { wire::Writer(grow(4), 4).u32(v); }

void HubReply::putF32(float v) { wire::Writer(grow(4), 4).f32(v); }

// p must not point into this reply's own data: grow may move the vector's storage before the bytes
// are copied.
void HubReply::putBytes(const void* p, size_t n) { wire::Writer(grow(n), n).bytes(p, n); }

// Extends data by n zero bytes and returns where they begin: with 6 bytes held, grow(4) makes 10
// and points at byte 6. The pointer holds only until the next growth, which may reallocate.
uint8_t* HubReply::grow(size_t n) {
  const size_t at = data.size();
  data.resize(at + n);
  return data.data() + at;
}

// ---- the object ----

AIStatus* AIStatus::Instance() { return Instance(ProcessOptions<Options>::get()); }

// The options count only for the call that constructs the hub; later calls return the same object
// and ignore theirs. The static keeps ownership, so callers must not delete the pointer.
AIStatus* AIStatus::Instance(const Options& options) {
  static const std::shared_ptr<AIStatus> hub = std::make_shared<AIStatus>(options);
  return hub.get();
}

// Uses default options, not the process-wide ones that Instance() looks up.
AIStatus::AIStatus() : AIStatus(Options{}) {}

AIStatus::AIStatus(Options options) : opts_(std::move(options)) {
  LOG(WARNING) << "AIStatus ctor";
  static const char* const kSlotNames[] = {"hub: mirror change", "hub: mirror check", "hub: preset trigger",
                                           "hub: preset reach-wait", "hub: aging test"};
  // The assertion checks only the number of names. Their order must follow TaskKind by hand, since
  // slots are found by the enum's value.
  static_assert(sizeof kSlotNames / sizeof kSlotNames[0] == kTaskKinds, "a name for every task kind");
  for (size_t i = 0; i < kTaskKinds; ++i)
    slots_[i] = std::make_unique<CoalescingSlot>(kSlotNames[i],
                                                 [this](std::function<void()> run) { postTask(std::move(run)); });
  {
    // The lock ends with this block, so it is not held when the settings store is called below.
    std::lock_guard<std::recursive_mutex> lk(versionMutex);
    versionWord = toVersionWord();
  }
  settings_ = opts_.settings ? opts_.settings : singleton_UsetPB();
  // Must come before loadUserSetting, which reads what the store holds. It stands outside the try
  // because no handler, timer or task exists yet to take back.
  settings_->reload(versionWord);
  // The handlers exist before the first push, so that a device answering it at once finds
  // them; a step that fails takes back everything before it (the handlers' calls in flight
  // and the tasks posted are waited for).
  try {
    loadUserSetting();
    LOG(WARNING) << "Load UsetPB Successfully.";
    registerCommands();
    startTimers();
    pushStatus(orvi::DEV_APP);
  } catch (...) {
    // C++ does not run the destructor of an object whose constructor throws, so the teardown steps
    // are repeated here.
    closeTaskSlots();
    unregisterCommands();
    stopTimers();
    stopTasks();  // the mirror check posted above holds this object
    throw;
  }
  LOG(WARNING) << "TRKSVC Init Successfully.";
}

AIStatus::~AIStatus() {
  closeTaskSlots();  // the hub is going: a request still waiting gets no answer
  {
    std::lock_guard<std::mutex> lk(stopMutex_);
    // Set under the mutex so that a pause cannot test the flag, miss the notice and then sleep its
    // full time. Raising it before the handlers are removed also cuts short waits already running.
    stopping_.store(true);
  }
  stopCv_.notify_all();
  // Handlers and timers hold a plain pointer to this hub, so they have to go while its members
  // still exist.
  unregisterCommands();
  stopTimers();
  stopTasks();
}

void AIStatus::closeTaskSlots() {
  for (auto& slot : slots_)
    if (slot) slot->close();
}

// The enum value is the array index, so the enumerators must run from 0 without gaps and
// kTaskKinds must match their number.
CoalescingSlot& AIStatus::taskSlot(TaskKind kind) { return *slots_[static_cast<size_t>(kind)]; }

// Must not be reached from one of the hub's own tasks: that task would still be counted and the
// wait would not end.
void AIStatus::stopTasks() {
  std::unique_lock<std::mutex> lk(stopMutex_);
  // Set here as well because the constructor's failure path arrives without the destructor's
  // earlier step.
  stopping_.store(true);
  stopCv_.notify_all();
  stopCv_.wait(lk, [this] { return tasks_ == 0; });
}

namespace {

// Held by a posted task for as long as the pool holds it: the hub's count of its tasks drops
// when the pool has run the task or let it go, whatever the pool reported when it took it.
class HubTaskTicket {
 public:
  // The callback runs in a destructor, so an exception leaving it would end the process.
  explicit HubTaskTicket(std::function<void()> gone) : _gone(std::move(gone)) {}
  ~HubTaskTicket() { _gone(); }
  // A copied ticket would lower the count twice for one task.
  HubTaskTicket(const HubTaskTicket&) = delete;
  HubTaskTicket& operator=(const HubTaskTicket&) = delete;

 private:
  std::function<void()> _gone;
};

}  // namespace

void AIStatus::taskGone() {
  std::lock_guard<std::mutex> lk(stopMutex_);
  // Notified while the mutex is held: the waiter in stopTasks cannot return, and the hub cannot
  // destroy the condition variable, until this call is done with it.
  if (--tasks_ == 0) stopCv_.notify_all();
}

void AIStatus::postTask(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(stopMutex_);
    // Once stopping, the task is dropped without an exception or a log line. Checking under the
    // mutex means no task can be counted after stopTasks has seen zero.
    if (stopping_.load()) return;
    // Counted before the pool gets the task, because the task could run and finish before the
    // hand-over returns.
    ++tasks_;
  }
  auto ticket = std::make_shared<HubTaskTicket>([this] { taskGone(); });
  // The only strong reference moves into the callable below, so this expires once the pool has
  // destroyed every copy of it.
  const std::weak_ptr<HubTaskTicket> held = ticket;
  // An expired ticket alone is ambiguous: the task may have run to its end or been discarded
  // unrun. This flag, shared with the callable, tells the two apart when the pool throws.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto run = [this, ticket = std::move(ticket), started, task = std::move(task)] {
    started->store(true);
    try {
      // Asked again because the hub may have begun stopping while the task sat in the queue.
      if (!stopping_.load()) task();
    } catch (const std::exception& e) {
      LOG(ERROR) << "hub task: " << e.what();
    } catch (...) {
      LOG(ERROR) << "hub task: unknown exception";
    }
  };
  try {
    if (opts_.workPool)
      opts_.workPool(std::move(run));
    else
      WorkThreadPool::Instance().getPoller()->async(std::move(run), true);
  } catch (const std::exception& e) {
    // Let go without running: not queued, the caller hears of it. Kept (or already run): the
    // task is the pool's, and the count follows it.
    if (held.expired() && !started->load()) throw;
    LOG(ERROR) << "hub task queued, but the work pool reported: " << e.what();
  } catch (...) {
    if (held.expired() && !started->load()) throw;
    LOG(ERROR) << "hub task queued, but the work pool reported an unknown error";
  }
}

// True means the wait ran its course, false that the task should give up. A time below 1 ms
// returns true without sleeping unless the hub is stopping.
bool AIStatus::pause(int64_t ms) {
  if (stopping_.load()) return false;
  if (ms < 1) return true;
  if (opts_.sleep) return opts_.sleep(ms) && !stopping_.load();
  std::unique_lock<std::mutex> lk(stopMutex_);
  // The predicate absorbs notices meant for others: when wakeTasks wakes this wait, the flag is
  // still false and it sleeps on for the remaining time.
  stopCv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  return !stopping_.load();
}

bool AIStatus::pause(int64_t ms, const std::function<bool()>& cut) {
  // Asked before the test for a short time, so pause(0, cut) serves as a poll that does not wait.
  if (stopping_.load() || cut()) return false;
  if (ms < 1) return true;
  if (opts_.sleep) return opts_.sleep(ms) && !stopping_.load() && !cut();
  std::unique_lock<std::mutex> lk(stopMutex_);
  // cut runs here with stopMutex_ held, and that mutex is not recursive: a cut that called
  // postTask or wakeTasks would lock up.
  stopCv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_.load() || cut(); });
  return !stopping_.load() && !cut();
}

// Change whatever a cut reads before calling this; a cut that still gives false sends its wait
// back to sleep.
void AIStatus::wakeTasks() {
  { std::lock_guard<std::mutex> lk(stopMutex_); }  // a wait between its check and its sleep hears it
  stopCv_.notify_all();
}

// The steady clock's starting point is arbitrary, so only differences between two readings mean
// anything.
double AIStatus::nowSeconds() const {
  if (opts_.now) return opts_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void AIStatus::startTimers() {
  // The timer pointers then stay null, which stopTimers accepts.
  if (!opts_.startTimers) return;
  statusTimer = std::make_shared<Timer>(
      opts_.statusPeriod,
      [this] {
        pushStatus(orvi::DEV_APP);
        pushGimbalStatus(orvi::DEV_APP);
        notifyGimbalMode();
        return true;
      },
      nullptr, true);
  userInfoTimer = std::make_shared<Timer>(
      opts_.userInfoPeriod,
      [this] {
        pushUserInfo(orvi::DEV_APP);
        return true;
      },
      nullptr, true);
  mirrorFlipTimer = std::make_shared<Timer>(
      opts_.mirrorFlipPeriod,
      [this] {
        mirrorFlipAgreement();
        return true;
      },
      nullptr, true);
}

void AIStatus::stopTimers() {
  statusTimer.reset();
  userInfoTimer.reset();
  mirrorFlipTimer.reset();
}

void AIStatus::registerCommands() {
  // Copied into the hub because the registered handlers keep pointers to the elements. The vector
  // must not be resized or replaced while they are registered.
  commands_ = opts_.commands ? *opts_.commands : hubCommandTable();
  try {
    for (const HubCommand& c : commands_) {
      const HubCommand* command = &c;
      registrations_.add(c.set, c.id, [this, command](auto& h, auto& p) { serveCommand(*command, h, p); });
    }
  } catch (...) {
    // Takes back the lines already registered when a later one fails, so the table is registered
    // whole or not at all.
    unregisterCommands();
    throw;
  }
}

void AIStatus::unregisterCommands() { registrations_.clear(); }

// ---- the handler frame ----

void AIStatus::serveCommand(const HubCommand& command, const OrviProtoHeader& header,
                            const std::shared_ptr<Buffer>& payload) {
  // A raw handler gets no type check, length check or "[CMD]" log line, and a failure inside it is
  // only logged, not answered.
  if (command.raw) {
    try {
      command.raw(*this, header, payload);
    } catch (const std::exception& e) {
      PACKET_LOG(ERROR) << command.name << ": " << e.what();
    } catch (...) {
      PACKET_LOG(ERROR) << command.name << ": unknown exception";
    }
    return;
  }
  if (!orvi::mustBeRequest(header, command.name)) return;
  if (command.warnLog)
    PACKET_LOG(WARNING) << "[CMD] " << command.name;
  else
    PACKET_LOG(INFO) << "[CMD] " << command.name;

  const HubRequest request{header, payload};
  if (command.kind == HubCommand::kFetch && !request.wantsReply()) return;

  HubReply out;
  // Held in 64 bits so that the unsigned size and the int lengths compare as plain numbers.
  const int64_t size = request.size();
  // With length 4 and altLength 0, sizes 0 and 4 pass and 3 is refused. The test for a
  // non-negative altLength keeps its -1 meaning "none".
  const bool sizeOk = command.length == kAnyLength || size == command.length ||
                      (command.altLength >= 0 && size == command.altLength);
  if (!sizeOk) {
    out.result = orvi::RESULT_BAD_LENGTH;
    out.data.assign(command.badLengthPad, 0);
  } else {
    try {
      command.handler(*this, request, out);
    } catch (const std::exception& e) {
      PACKET_LOG(ERROR) << command.name << ": " << e.what();
      // Throws away whatever the handler had filled in, including a deferred flag set before the
      // exception, so the failure is still answered.
      out = HubReply{};
      out.result = orvi::RESULT_REFUSED;
    } catch (...) {
      PACKET_LOG(ERROR) << command.name << ": unknown exception";
      out = HubReply{};
      out.result = orvi::RESULT_REFUSED;
    }
  }
  // A deferred reply is the handler's own duty from here on. For kNoReply lines the result is
  // simply discarded, bad lengths included.
  if (out.deferred || command.kind == HubCommand::kNoReply) return;
  orvi::reply(header, out.result, out.data);
}

void AIStatus::onStatusFetch(const HubRequest&, HubReply& reply) {
  uint8_t bytes[kAIStatusSize];
  // Serialised from a copy, so the bytes all belong to one moment and the lock is not held during
  // the conversion.
  statusToBytes(getBlock(), bytes);
  reply.putBytes(bytes, kAIStatusSize);
}

// ---- the block ----

AIStatusStru AIStatus::getBlock() {
  std::lock_guard<std::recursive_mutex> lk(blockMutex);
  return statusBlock;
}

// The edit works on a copy stored back at the end, so one that throws leaves the block as it was.
// The mutex is recursive, so an edit that called updateBlock again would not block, but its change
// would be overwritten by the outer store.
void AIStatus::updateBlock(const std::function<void(AIStatusStru&)>& edit) {
  std::lock_guard<std::recursive_mutex> lk(blockMutex);
  AIStatusStru next = statusBlock;
  edit(next);
  statusBlock = next;
}

void AIStatus::complete(bool done) {
  updateBlock([done](AIStatusStru& b) { b.ready = done ? 1 : 0; });
}

void AIStatus::pushStatus(int destination) {
  uint8_t bytes[kAIStatusSize];
  statusToBytes(getBlock(), bytes);
  orvi::sendPacket(OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_AI, 0x6A),
                              orvi::makePayload(bytes, kAIStatusSize)));
}

// ---- device ports ----

GimbalStatus AIStatus::gimbalStatus() { return opts_.gimbalStatus ? opts_.gimbalStatus() : GimbalStatus::fresh(); }

float AIStatus::cameraMaxRatio() {
  return opts_.cameraMaxRatio ? opts_.cameraMaxRatio() : CameraZoomStatus{}.ratioRange;
}

bool AIStatus::cameraFlip() { return opts_.cameraFlip ? opts_.cameraFlip() : false; }

bool AIStatus::cameraHasStatus() { return opts_.cameraHasStatus ? opts_.cameraHasStatus() : false; }

CameraStatus AIStatus::cameraStatus() { return opts_.cameraStatus ? opts_.cameraStatus() : CameraStatus{}; }

CameraZoomStatus AIStatus::cameraZoom() { return opts_.cameraZoom ? opts_.cameraZoom() : CameraZoomStatus{}; }

void AIStatus::setMirrorAndFlip(bool mirror, bool flip) {
  if (opts_.setMirrorAndFlip) opts_.setMirrorAndFlip(mirror, flip);
}

void AIStatus::clearTargets() {
  if (opts_.clearTargets) opts_.clearTargets();
}

void AIStatus::moveViewByPoint(float x, float y) {
  // The centre (0.5, 0.5) gives no movement. The x axis is reversed and y is not: the point (0.75,
  // 0.25) gives -0.25 for both offsets.
  const float dx = 0.5f - x;
  const float dy = y - 0.5f;
  if (opts_.moveByViewOffset) opts_.moveByViewOffset(dx, dy);
}

// ---- settings ----

namespace {

// NaN passes through unchanged, since comparisons with it are false; callers test for it first.
float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

void AIStatus::loadUserSetting() {
  // Starting from defaults means that fields not read below, such as ready and trksvc, are reset
  // on every load.
  AIStatusStru b;  // the default block
  const uset::USetting s = settings_->get();
  const uset::AIFuncSetting& f = s.func_set();  // the default instance when absent
  // In this group a clear savable flag means the fallback is used, even if the store holds a
  // value.
  b.speedMode = f.speedmode_savable() ? uint8_t(f.speedmode() & 0xFF) : 5;
  b.trackingOff = f.tracking_savable() ? uint8_t(!f.tracking()) : 0;
  b.handpose = f.handpose_savable() ? uint8_t(f.handpose()) : 1;
  b.autoZoom = f.autozoom_savable() ? uint8_t(f.autozoom()) : 0;
  b.pan = f.pan_savable() ? uint8_t(f.pan()) : 1;
  b.pitch = f.pitch_savable() ? uint8_t(f.pitch()) : 1;
  // A stored offset that is not finite reads as the fallback.
  b.xoffset = f.xoffset_savable() && std::isfinite(f.xoffset()) ? clampf(f.xoffset(), -0.2f, 0.2f) : 0.0f;
  // A stored 0.3 is cut to 0.15, the same limit setOffset applies.
  b.yoffset = f.yoffset_savable() && std::isfinite(f.yoffset()) ? clampf(f.yoffset(), -0.15f, 0.15f) : 0.0f;
  b.hp_ts = f.hp_ts_savable() ? uint8_t(f.hp_ts()) : 1;
  b.hp_zoom = f.hp_zoom_savable() ? uint8_t(f.hp_zoom()) : 1;
  b.ctrl_mode = f.ctrl_mode_savable() ? uint8_t(f.ctrl_mode() & 0xFF) : 0;
  // No savable flag is consulted here: a stored 0.5 or a NaN reads as 2.0. The camera's maximum is
  // not applied on load, unlike in setHpZratio.
  b.hp_zratio = std::isfinite(f.hp_zratio()) && f.hp_zratio() >= 1.0f ? f.hp_zratio() : 2.0f;
  {
    // The block is replaced in one step, so readers do not see a half-loaded one.
    std::lock_guard<std::recursive_mutex> lk(blockMutex);
    statusBlock = b;
  }

  const uset::HpActionSetting& h = s.hpaction_set();
  std::unordered_map<int, int> actions{
      {0, h.hp_palm()}, {1, h.hp_ok()}, {2, h.hp_scissor()}, {3, h.hp_l_mirror()}, {4, h.hp_iou()}};
  {
    std::lock_guard<std::recursive_mutex> lk(hpActionMutex);
    hpActions = std::move(actions);
  }

  const uset::PitchCheckSetting& pc = s.pitch_checker();
  // Loading passes false throughout, so a bound or speed corrected on the way in changes only the
  // value in memory and is not written back.
  setPitchChecker_pitchMax(pc.pitch_max(), false);
  setPitchChecker_pitchMin(pc.pitch_min(), false);
  setPitchChecker_keepSeconds(pc.keep_seconds(), false);
  setAutoZoomScale(f.autozoom_scale(), false);
  setAutoZoomSpd(f.autozoom_speed(), false);
  // After a factory reset a zoom controller that already exists takes the reloaded values
  // (it is never created from here: its construction reads this hub).
  if (opts_.zoomSettingsReloaded) opts_.zoomSettingsReloaded(autoZoomScale.load(), autoZoomSpeed.load());

  const bool flip = cameraFlip();
  const bool mirror = f.mirror();
  PACKET_LOG(WARNING) << "Camera Setting Check: mirror=" << int(mirror) << ", flip=" << int(flip);
  // The check reads the camera's flip itself, once the camera has reported.
  if (opts_.postMirrorCheck) {
    opts_.postMirrorCheck(mirror);
  } else {
    taskSlot(TaskKind::kMirrorCheck).post([this, mirror] { mirrorCheckTask(mirror); });
  }
}

// Writes whatever the savable flags say; setters that must respect them use persistFuncSet or test
// the flag in their edit.
void AIStatus::persist(const std::function<void(uset::USetting&)>& edit) { settings_->update(edit); }

void AIStatus::persistFuncSet(bool (uset::AIFuncSetting::*savable)() const,
                              const std::function<void(uset::AIFuncSetting&)>& set) {
  // Written only while the stored flag is set; an absent func_set counts as all flags clear.
  const uset::USetting snapshot = settings_->get();
  // Leaves early without a store update when there is nothing to write. The test is repeated
  // inside the update because the settings may change between the snapshot and the edit.
  if (!snapshot.has_func_set() || !(snapshot.func_set().*savable)()) return;
  settings_->update([&](uset::USetting& s) {
    if (s.has_func_set() && (s.func_set().*savable)()) set(*s.mutable_func_set());
  });
}

namespace {

// The switches of TRK_SVC_FUNC_CFG: key, block byte, and the settings flag and field that
// persist it (none for key 0). Tracking is stored inverted: the block keeps "tracking off".
struct FuncSwitch {
  int key;
  uint8_t AIStatusStru::*field;
  bool (uset::AIFuncSetting::*savable)() const;
  void (uset::AIFuncSetting::*set)(bool);
  bool inverted;
};

// Member pointers let one loop in config serve every row, so a new switch needs only a line here.
// Keys must be unique, as the search stops at the first match.
const FuncSwitch kFuncSwitches[] = {
    {0, &AIStatusStru::trksvc, nullptr, nullptr, false},
    {1, &AIStatusStru::capture, &uset::AIFuncSetting::capture_savable, &uset::AIFuncSetting::set_capture, false},
    {2, &AIStatusStru::capsf, &uset::AIFuncSetting::capsf_savable, &uset::AIFuncSetting::set_capsf, false},
    {3, &AIStatusStru::capsa, &uset::AIFuncSetting::capsa_savable, &uset::AIFuncSetting::set_capsa, false},
    {5, &AIStatusStru::handpose, &uset::AIFuncSetting::handpose_savable, &uset::AIFuncSetting::set_handpose, false},
    {7, &AIStatusStru::trackingOff, &uset::AIFuncSetting::tracking_savable, &uset::AIFuncSetting::set_tracking, true},
    {9, &AIStatusStru::autoZoom, &uset::AIFuncSetting::autozoom_savable, &uset::AIFuncSetting::set_autozoom, false},
};

}  // namespace

void AIStatus::config(int key, int value, bool persistIt) {
  if (key == 8) {
    PACKET_LOG(ERROR) << "Roll removed. DO NOT configure this option.";
    return;
  }
  if (key == 10) {
    PACKET_LOG(ERROR) << "Pet disabled, DO NOT configure this option.";
    return;
  }
  // Any non-zero value switches on, so -3 counts as 1.
  const bool v = value != 0;
  for (const FuncSwitch& sw : kFuncSwitches) {
    if (sw.key != key) continue;
    uint8_t AIStatusStru::*field = sw.field;
    updateBlock([field, v](AIStatusStru& b) { b.*field = v ? 1 : 0; });
    if (persistIt && sw.savable) {
      const auto set = sw.set;
      // Only the stored form is inverted. Key 7 with value 1 sets trackingOff to 1 and stores
      // tracking as false.
      const bool stored = sw.inverted ? !v : v;
      persistFuncSet(sw.savable, [set, stored](uset::AIFuncSetting& f) { (f.*set)(stored); });
    }
    return;
  }
  // 4, 6, negative or above 10: nothing.
}

namespace {

// The factory bounds of the pitch checker, for an out-of-range bound while no gimbal status
// has arrived (a pitch of 0 that was never measured is no substitute).
constexpr float kFactoryPitchMax = 90.0f;
constexpr float kFactoryPitchMin = -90.0f;

// The limits are inclusive and wider than the factory bounds: 95 is kept as given, while 100.5 is
// replaced.
bool pitchBoundInRange(float degrees) { return std::isfinite(degrees) && degrees >= -100.0f && degrees <= 100.0f; }

}  // namespace

void AIStatus::setPitchChecker_pitchMax(float degrees, bool persistIt) {
  if (!pitchBoundInRange(degrees)) {
    const GimbalStatus g = gimbalStatus();
    // With a measured pitch of 20, an out-of-range request becomes 19. The replacement, not the
    // request, is what gets persisted below.
    degrees = g.received() ? g.pitch_d - 1.0f : kFactoryPitchMax;
  }
  pitchMax.store(degrees);
  if (persistIt) persist([degrees](uset::USetting& s) { s.mutable_pitch_checker()->set_pitch_max(degrees); });
}

void AIStatus::setPitchChecker_pitchMin(float degrees, bool persistIt) {
  if (!pitchBoundInRange(degrees)) {
    const GimbalStatus g = gimbalStatus();
    // Takes the current pitch itself, without the one-degree step used for the upper bound.
    degrees = g.received() ? g.pitch_d : kFactoryPitchMin;
  }
  pitchMin.store(degrees);
  if (persistIt) persist([degrees](uset::USetting& s) { s.mutable_pitch_checker()->set_pitch_min(degrees); });
}

int AIStatus::keepWindowFor(int seconds) {
  // Multiplied in 64 bits because large second counts would overflow an int. 5 seconds give 75
  // samples, 0 gives the minimum of 1, and 7200 is cut to 54000.
  const int64_t samples = int64_t(seconds) * kSamplesPerSecond;
  return int(std::min<int64_t>(std::max<int64_t>(samples, 1), kMaxKeepWindow));
}

void AIStatus::setPitchChecker_keepSeconds(int seconds, bool persistIt) {
  if (seconds <= 0) seconds = 5;
  keepSeconds.store(seconds);
  if (persistIt) persist([seconds](uset::USetting& s) { s.mutable_pitch_checker()->set_keep_seconds(seconds); });
  // Called even when nothing is persisted, so a settings load reaches the monitor too. keepSeconds
  // itself stays uncapped; only the window is limited.
  if (opts_.keepWindowChanged) opts_.keepWindowChanged(keepWindowFor(seconds));
}

void AIStatus::setAutoZoomScale(float scale, bool persistIt) {
  // The previous scale stays in force. Finite values are moved to the nearest limit instead: 0.9
  // becomes 0.6.
  if (!std::isfinite(scale)) {
    PACKET_LOG(ERROR) << "auto-zoom scale refused: " << scale;
    return;
  }
  float stored = scale;
  if (double(scale) < double(0.3f))
    stored = 0.3f;
  else if (double(scale) > double(0.6f))
    stored = 0.6f;
  autoZoomScale.store(stored);
  // A settings load stops here, and loadUserSetting reports scale and speed together once both are
  // set.
  if (!persistIt) return;
  if (opts_.zoomScaleChanged) opts_.zoomScaleChanged(stored);
  persistFuncSet(&uset::AIFuncSetting::autozoom_scale_savable,
                 [stored](uset::AIFuncSetting& f) { f.set_autozoom_scale(stored); });
}

void AIStatus::setAutoZoomSpd(int speed, bool persistIt) {
  // Out-of-range speeds are moved to the nearest limit: 0 becomes 1 and 250 becomes 100.
  speed = std::min(std::max(speed, 1), 100);
  autoZoomSpeed.store(speed);
  if (!persistIt) return;
  // The controller hears of the speed even when the savable flag keeps it out of the store.
  if (opts_.zoomSpeedChanged) opts_.zoomSpeedChanged(speed);
  persistFuncSet(&uset::AIFuncSetting::autozoom_speed_savable,
                 [speed](uset::AIFuncSetting& f) { f.set_autozoom_speed(speed); });
}

void AIStatus::setHpZratio(float ratio, bool persistIt) {
  // Only NaN is refused. Infinities fall to the limits below: minus infinity gives 1, plus
  // infinity the camera's maximum.
  if (std::isnan(ratio)) {
    PACKET_LOG(ERROR) << "hand-pose zoom ratio refused: " << ratio;
    return;
  }
  // Read before updateBlock, so the port is not called with blockMutex held. With a maximum of 4,
  // a request for 5 becomes 4.
  const float m = cameraMaxRatio();
  float v = ratio;
  if (ratio <= 1.0f)
    v = 1.0f;
  else if (ratio > m)
    v = m;
  updateBlock([v](AIStatusStru& b) { b.hp_zratio = v; });
  // Needs no savable flag and creates func_set when absent, matching the load, which reads this
  // field without a flag.
  if (persistIt) persist([v](uset::USetting& s) { s.mutable_func_set()->set_hp_zratio(v); });
}

void AIStatus::setSpeedMode(int mode) {
  // The block keeps the low byte while the store gets the full number. Mode 261 gives 5 here, and
  // loading masks the stored 261 to 5 again.
  updateBlock([mode](AIStatusStru& b) { b.speedMode = uint8_t(mode & 0xFF); });
  persistFuncSet(&uset::AIFuncSetting::speedmode_savable, [mode](uset::AIFuncSetting& f) { f.set_speedmode(mode); });
}

void AIStatus::setOffset(float x, float y) {
  // Strictly inside (-0.5, 0.5) is applied; anything else (the -1.0 of "not this axis",
  // or a value that is not a number) leaves the axis alone.
  const bool applyX = x > -0.5f && x < 0.5f;
  const bool applyY = y > -0.5f && y < 0.5f;
  // The 0.0 for an axis left alone is a filler that the edits below skip. An x of 0.4 is applied
  // as 0.2; an x of 0.5 is not applied.
  const float cx = applyX ? clampf(x, -0.2f, 0.2f) : 0.0f;
  const float cy = applyY ? clampf(y, -0.15f, 0.15f) : 0.0f;
  // Both axes change in one edit, so a reader does not see a new x beside an old y.
  updateBlock([&](AIStatusStru& b) {
    if (applyX) b.xoffset = cx;
    if (applyY) b.yoffset = cy;
  });
  // Saved on every call, changed or not.
  persist([&](uset::USetting& s) {
    // Tested first because mutable_func_set would create the missing message.
    if (!s.has_func_set()) return;
    uset::AIFuncSetting* f = s.mutable_func_set();
    // Each axis has its own flag, so one may be stored while the other changes only in the block.
    if (applyX && f->xoffset_savable()) f->set_xoffset(cx);
    if (applyY && f->yoffset_savable()) f->set_yoffset(cy);
  });
}
