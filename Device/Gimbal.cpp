/*
 * Drives the gimbal: sends it requests as packets, takes in its status and version replies, and
 * keeps numbered presets in memory and in the settings store. The constructor loads the presets,
 * registers the packet handlers and then starts two threads, one polling status and one moving to
 * the initial preset. Handlers write the shared status, and the moves, presets and arrival checks
 * read the pose from it, so they depend on those reports coming in. Preset changes are made under
 * a mutex and written to the store after it is released.
 */
#include "Device/Gimbal.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>

#include "Device/GimbalUtil.h"
#include "Device/OrviProto.h"
#include "IntCast.h"
#include "ProcessOptions.h"
#include "Retry.h"
#include "Proto/UsetPB.h"
#include "platform/config/ParamStore.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "platform/runtime/ThreadPtr.h"
#include "platform/log/PacketLog.h"

namespace {

// NaN must be caught here because every comparison with it is false: a later range test such as
// fabs(pitch) > 90 would let it through as a valid angle.
bool finite4(float a, float b, float c, float d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

bool finitePreset(const GimbalPreSet& p) { return finite4(p.roll, p.pitch, p.yaw, p.ratio); }

// The stored message calls the horizontal angle pan, the in-memory preset calls it yaw. The
// message's id is not copied, since the table key carries it.
GimbalPreSet fromMessage(const uset::GimbalPreset& m) {
  GimbalPreSet p;
  p.roll = m.roll();
  p.pitch = m.pitch();
  p.yaw = m.pan();
  p.ratio = m.ratio();
  p.name = m.name();
  return p;
}

// The id comes from the caller because a preset does not hold its own: the table key for ordinary
// presets, -1 or -2 for the initial and lost ones.
void toMessage(int id, const GimbalPreSet& p, uset::GimbalPreset* m) {
  m->set_id(id);
  m->set_pan(p.yaw);
  m->set_pitch(p.pitch);
  m->set_roll(p.roll);
  m->set_ratio(p.ratio);
  m->set_name(p.name);
}

// The initial move's speeds, also the fall-back for a missing or unusable reset speed.
constexpr float kInitPanSpeed = 50.0f;
constexpr float kInitPitchSpeed = 25.0f;
// Largest move time that fits the 16-bit time fields of the gimbal requests.
constexpr float kMaxMoveMs = 65535.0f;

// The command-reply handlers: id and the text logged for a packet that is not a response.
struct ReplyHandler {
  uint16_t id;
  const char* text;
};
const ReplyHandler kReplyHandlers[] = {
    {0x22, "[CMD] Gimbal Lock. (Internal Only)"},
    {0x23, "[CMD] Gimbal Reset. (Internal Only)"},
    {0x26, "[CMD] Gimbal Calibrate. (Internal Only)"},
    {0x27, "[CMD] Gimbal Recovery. (Internal Only)"},
    {0x07, "[CMD] Gimbal Stop. (Internal Only)"},
    {0x20, "[CMD] Gimbal Set View. (Internal Only)"},
    {0x21, "[CMD] Gimbal Set Trim Roll. (Internal Only)"},
    {0x24, "[CMD] Gimbal Set Speed Sensitivity. (Internal Only)"},
    {0x25, "[CMD] Gimbal Set Speed Interp Mode. (Internal Only)"},
    {0x28, "[CMD] Gimbal Set Yaw Range. (Internal Only)"},
    {0x02, "[CMD] Gimbal Set Abs Angle. (Internal Only)"},
    {0x03, "[CMD] Gimbal Set Rel Angle. (Internal Only)"},
    {0x04, "[CMD] Gimbal Set Speed. (Internal Only)"},
    {0x05, "[CMD] Gimbal Set Speed Time. (Internal Only)"},
    {0x06, "[CMD] Gimbal Set Speed Degree. (Internal Only)"},
    {0x09, "[CMD] Gimbal Set Time Degree. (Internal Only)"},
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Life cycle

namespace {
// Built once, on the first call, from the first caller's options or else the wired ones.
Gimbal* gimbalOnce(const Gimbal::Options* options) {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers share
  // one object. Options passed by a later caller have no effect.
  static std::shared_ptr<Gimbal> owner =
      std::make_shared<Gimbal>(options ? *options : ProcessOptions<Gimbal::Options>::get());
  static Gimbal* raw = owner.get();
  return raw;
}
}  // namespace

Gimbal* Gimbal::Instance() { return gimbalOnce(nullptr); }

Gimbal* Gimbal::Instance(const Options& options) { return gimbalOnce(&options); }

Gimbal::Gimbal() : Gimbal(Options{}) {}

Gimbal::Gimbal(Options options) : opts_(std::move(options)) {
  LOG(WARNING) << "Gimbal ctor";
  // Everything the threads and handlers reach is set up here, before them, so it outlives
  // this object at process exit.
  settings_ = opts_.settings ? opts_.settings : singleton_UsetPB();
  camera_ = completeCameraPort(opts_.camera);
  Transceiver::Instance();
  HandlerCenter::Instance();

  LOG(WARNING) << "Load Gimbal Uset ...";
  // Must come before the threads start, because the initial move reads the initial preset and
  // would otherwise aim at its default values.
  loadPreset(settings_->get());
  LOG(WARNING) << "Load Gimbal Uset successfully.";

  // Handlers go in before the polling thread, so the reply to the first query already finds one.
  if (opts_.registerHandlers) registerHandlers();

  if (opts_.startThreads) {
    gimbalThread = produce_ThreadPtr(
        [this] {
          while (running.load()) {
            statusPass();
            pause(opts_.statusPeriod.count());
          }
        },
        "Gimbal");
    // Runs beside the polling thread because the initial move waits for status reports, which that
    // thread keeps requesting.
    initResetThread = produce_ThreadPtr([this] { initResetPass(); }, "GimbalInitReset");
  }
  LOG(WARNING) << "Gimbal Init Successfully.";
}

Gimbal::~Gimbal() {
  {
    // The flag is cleared under the mutex that pause() waits on. Otherwise the notification could
    // fall between a waiter's test of the flag and its sleep, and the thread would sleep out its
    // full period before the join could finish.
    std::lock_guard<std::mutex> lk(stopMutex_);
    running.store(false);
  }
  stopCv_.notify_all();
  // Both threads end at their next check; neither is left running on a freed object.
  for (auto* t : {&gimbalThread, &initResetThread}) {
    // A thread cannot join itself, so the check on the id covers destruction from one of the two
    // threads.
    if (*t && (*t)->joinable() && (*t)->get_id() != std::this_thread::get_id()) (*t)->join();
  }
  // The status and version handlers capture this, so their registrations are given up before the
  // members they use are destroyed.
  registrations_.clear();
}

void Gimbal::registerHandlers() {
  registrations_.add(orvi::SET_GIMBAL, GimbalUtil::CMD_QUERY_STATUS, [this](auto& h, auto& p) { onStatus(h, p); });
  registrations_.add(orvi::SET_GIMBAL, GimbalUtil::CMD_QUERY_VERSION, [this](auto& h, auto& p) { onVersion(h, p); });
  for (const auto& r : kReplyHandlers) {
    // The lambda keeps only this pointer. It points to a string literal, which lives as long as
    // the program, so nothing has to be copied.
    const char* text = r.text;
    registrations_.add(orvi::SET_GIMBAL, r.id, [text](auto& h, auto& p) { onCommandReply(text, h, p); });
  }
}

// Returns true when the caller may go on and false when it should stop. Retry loops test the
// result, so a shutdown ends them early instead of after the full wait. A time below 1 ms returns
// at once, and an injected sleep can also end a loop by returning false.
bool Gimbal::pause(int64_t ms) {
  if (!running.load()) return false;
  if (ms < 1) return true;
  if (opts_.sleep) return opts_.sleep(ms) && running.load();
  std::unique_lock<std::mutex> lk(stopMutex_);
  // The predicate guards against spurious wake-ups and also returns at once if running was cleared
  // before the wait began.
  stopCv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !running.load(); });
  return running.load();
}

double Gimbal::nowSeconds() const {
  if (opts_.now) return opts_.now();
  // The steady clock keeps changes of the system time from shortening or stretching the give-up
  // limit of the initial move.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One round of polling. The version is asked for once, in the first round, and the flag records
// that the query was sent, not that an answer came; status is asked for in every round.
void Gimbal::statusPass() {
  if (!versionQueried.load()) {
    queryVersion();
    versionQueried.store(true);
  }
  queryStatus();
}

void Gimbal::initResetPass() {
  LOG(WARNING) << "Gimbal Init Reset Begin ...";
  resetInitPosition();
  // Set once resetInitPosition() returns, whether the gimbal arrived, the time limit passed or the
  // object is being stopped, so a failed initial move does not hold this flag back.
  ready.store(true);
  LOG(WARNING) << "Gimbal Init Reset Finished.";
}

// ---------------------------------------------------------------------------------------
// Requests

void Gimbal::setAbsoluteDegree(float roll, float pitch, float yaw) {
  // As in the other requests that test readyForCommands(), a call made too early is dropped:
  // nothing is queued or sent later, and the caller gets no sign of it.
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4SetAbsDeg(roll, pitch, yaw));
}
void Gimbal::setRelativeDegree(float roll, float pitch, float yaw) {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4SetRelDeg(roll, pitch, yaw));
}
void Gimbal::setSpeed(float rollSpeed, float pitchSpeed, float yawSpeed) {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4SetSpeed(rollSpeed, pitchSpeed, yawSpeed));
}
void Gimbal::setSpeedTime(float rollSpeed, float pitchSpeed, float yawSpeed, int rollTime, int pitchTime,
                          int yawTime) {
  if (readyForCommands())
    orvi::sendPacket(GimbalUtil::getPacket4SetSpeedTime(rollSpeed, pitchSpeed, yawSpeed, rollTime, pitchTime, yawTime));
}
void Gimbal::setSpeedEulerDegree(float rollSpeed, float pitchSpeed, float yawSpeed, float roll, float pitch,
                                 float yaw) {
  if (readyForCommands())
    orvi::sendPacket(GimbalUtil::getPacket4SetSpeedEulerDegree(rollSpeed, pitchSpeed, yawSpeed, roll, pitch, yaw));
}
void Gimbal::setTimeEulerDegree(float roll, float pitch, float yaw, int rollTime, int pitchTime, int yawTime,
                                int rollAccelMs, int pitchAccelMs, int yawAccelMs) {
  if (readyForCommands())
    orvi::sendPacket(GimbalUtil::getPacket4SetTimeEuler(roll, pitch, yaw, rollTime, pitchTime, yawTime, rollAccelMs,
                                            pitchAccelMs, yawAccelMs));
}
void Gimbal::stop() {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4Stop());
}
void Gimbal::setHorVerMode(int mode) {
  // Any mode above 0 asks for vertical; 0 and negative values ask for horizontal.
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4SetView(mode > 0));
}
void Gimbal::trimRollAngle(float degrees) {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4FTRollDeg(degrees));
}
void Gimbal::saveRollAngle() {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4SaveFTRollDeg());
}
void Gimbal::exitRollAngle() {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4ExitFTRollDeg());
}
void Gimbal::lock() {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4Lock());
}
void Gimbal::unlock() {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4Unlock());
}
void Gimbal::reset() {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4Reset());
}
void Gimbal::setSpeedSensitivity(int value) {
  // The one value is applied to all three axes.
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4SetSpdSensitivity(value, value, value));
}
void Gimbal::setSpeedInterpolationMode(int mode) {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4SetSpdStepInterPolation(mode));
}
void Gimbal::autoCalibrate(int value) {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4Calibrate(value));
}
void Gimbal::reset_factory() {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4Recovery());
}
void Gimbal::setYawRange(int range) {
  if (readyForCommands()) orvi::sendPacket(GimbalUtil::getPacket4SetYawRange(range));
}
void Gimbal::setHeatMode(bool on) { orvi::sendPacket(GimbalUtil::getPacket4SetHeatMode(on)); }
// Sent without the readyForCommands() test, because the initial move itself needs status reports
// to see that it has arrived.
void Gimbal::queryStatus() { orvi::sendPacket(GimbalUtil::getPacket4QueryStatus()); }
void Gimbal::queryVersion() { orvi::sendPacket(GimbalUtil::getPacket4QueryVersion()); }

// Turns an offset given as a fraction of the picture into angles. With a horizontal field of view
// of 60 degrees, dx = 0.25 means 15 degrees of pan. The field of view is taken at the current zoom
// ratio, so the same offset gives a smaller turn when the view is narrower.
void Gimbal::moveByViewOffset(float dx, float dy) {
  // A non-finite offset would clamp to a corner of the range (yaw -179, pitch -45): refused.
  if (!std::isfinite(dx) || !std::isfinite(dy)) {
    PACKET_LOG(ERROR) << "moveByViewOffset: offset " << dx << ", " << dy << " refused";
    return;
  }
  const float ratio = camera_.ratio();
  PACKET_LOG(WARNING) << "Camera Ratio: " << ratio;
  const std::pair<float, float> fov = camera_.fov(ratio);
  PACKET_LOG(WARNING) << "fov:x -> " << fov.first << ", fov:y -> " << fov.second;
  PACKET_LOG(WARNING) << "dx -> " << dx << ", dy -> " << dy;
  const float panOffset = dx * fov.first;
  const float pitchOffset = dy * fov.second;
  PACKET_LOG(WARNING) << "PAN OFFSET: " << panOffset << ", PITCH OFFSET: " << pitchOffset;
  float pitch = 0.0f, yaw = 0.0f;
  currentPose(&pitch, &yaw);
  // The target is clamped, not the offset: from yaw 170, an offset of 15 gives 185 and is cut to
  // 179.
  const float newYaw = std::min(179.0f, std::max(-179.0f, yaw + panOffset));
  const float newPitch = std::min(45.0f, std::max(-45.0f, pitch + pitchOffset));
  PACKET_LOG(WARNING) << "Gimbal Pan: " << yaw << " -> " << newYaw << ", Pitch: " << pitch << " -> " << newPitch;
  setSpeedEulerDegree(1000.0f, 20.0f, 20.0f, 1000.0f, newPitch, newYaw);
}

// Blocks until the reported view matches the request or the tries run out; returns 0 on success
// and -1 otherwise. Success is judged by status reports, so those must keep arriving while this
// call waits.
int Gimbal::setToViewBlock(int mode) {
  // The request asks for vertical exactly when mode > 0; the status shows 1 for vertical.
  const uint8_t want = mode > 0 ? 1 : 0;
  // Reads the status anew on each call, so that every check sees the latest report and not the one
  // from when the method began.
  auto view = [this] { return status().view; };
  if (view() == want) return 0;
  if (retryUntil(
          5, [&] { return view() == want; }, [&] { setHorVerMode(mode); },
          [&] { return pause(opts_.viewRetryPeriod.count()); })) {
    LOG(WARNING) << "Gimbal Set to " << (want == 0 ? "HORI" : "VERT") << " successfully.";
    return 0;
  }
  LOG(ERROR) << "[Gimbal] Hor/Ver Mode Changed Failed: after trying " << 3 << " times.";
  return -1;
}

// ---------------------------------------------------------------------------------------
// Handlers

void Gimbal::onCommandReply(const char* text, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload) {
  orvi::checkReply(header, payload, text);
}

void Gimbal::onStatus(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload) {
  // Only the gimbal reports the gimbal's status.
  if (!senders_.accept(header, orvi::DEV_GIMBAL, "Gimbal Status")) return;
  // Parsed into a separate record, so a malformed packet leaves the shared status as it was.
  GimbalStatus fresh = GimbalStatus::fresh();
  bool parsed;
  // With the low bit set, the result is checked first and the record is read from offset 1.
  // Otherwise the record starts at offset 0 and the expected size is two bytes larger.
  if (header.packetType & 1) {
    if (!orvi::resultOk(header, payload)) return;
    parsed = GimbalUtil::StatusParseFromString(payload, 1, kGimbalWireStatusSize, &fresh);
  } else {
    parsed = GimbalUtil::StatusParseFromString(payload, 0, kGimbalWireStatusSize + 2, &fresh);
  }
  if (!parsed) {
    PACKET_LOG(ERROR) << "Gimbal Status Parsed Failed";
    return;
  }
  // Read before the update below, so a change of orientation is logged once and not with every
  // report. Values other than 0 and 1 are stored without a log line.
  const uint8_t old = status().baseStatus;
  if (fresh.baseStatus != old) {
    if (fresh.baseStatus == 1)
      PACKET_LOG(WARNING) << "Gimbal Changed to INVERT: from " << int(old) << " to " << int(fresh.baseStatus);
    else if (fresh.baseStatus == 0)
      PACKET_LOG(WARNING) << "Gimbal Changed to NORMAL: from " << int(old) << " to " << int(fresh.baseStatus);
  }
  updateStatus([&fresh](GimbalStatus& s) { s = fresh; });
  // The observer has its own mutex, taken only after the status has been updated.
  std::lock_guard<std::mutex> lk(observerMutex_);
  pitchObserver->update(fresh.pitch_d);
}

void Gimbal::onVersion(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload) {
  // Only the gimbal reports the gimbal's version.
  if (!senders_.accept(header, orvi::DEV_GIMBAL, "Gimbal Version")) return;
  if (!orvi::checkReply(header, payload, "[CMD] Get Gimbal Version. (Internal Only)")) return;
  GimbalVersion v{};
  // A refused or unparsable reply returns before the update, so the last good version stays in
  // place.
  if (!GimbalUtil::VersionParseFromString(payload, 1, &v)) return;
  guarded::update(versionMutex, gimbalVersion, [&v](GimbalVersion& g) { g = v; });
}

// Moving average kept through a running sum, so the samples need not be added up again each time.
// With a window of 3 holding 1, 2 and 3, a new 6 drops the 1, the sum goes 6, 5, 11 and the
// average is about 3.67. A window of 0 drops nothing and averages all samples.
void Gimbal::PitchRegularObserver::update(float pitch) {
  while (window > 0 && samples.size() >= window) {
    sum -= samples.front();
    samples.pop_front();
  }
  sum += pitch;
  samples.push_back(pitch);
  average = sum / float(samples.size());
}

// ---------------------------------------------------------------------------------------
// Test bookkeeping

int Gimbal::get_test_result(int id) {
  std::lock_guard<std::mutex> lk(testsMutex);
  auto it = tests.find(id);
  return it == tests.end() ? -1 : it->second;
}

void Gimbal::set_test_result(int id, int result) {
  std::lock_guard<std::mutex> lk(testsMutex);
  tests[id] = result;
}

void Gimbal::add_test(int id) {
  std::lock_guard<std::mutex> lk(testsMutex);
  tests[id] = -1;
}

// ---------------------------------------------------------------------------------------
// Presets

void Gimbal::currentPose(float* pitch, float* yaw) {
  // Both angles come from a single status() call; two calls could mix the pitch of one report with
  // the yaw of the next.
  const GimbalStatus s = status();
  *pitch = s.pitch_d;
  *yaw = s.yaw_d;
}

void Gimbal::loadPreset(const uset::USetting& settings) {
  // Built aside and swapped in under the lock, so readers see either the old table or the complete
  // new one. If an id occurs twice, the later entry wins.
  std::unordered_map<int, GimbalPreSet> table;
  for (const auto& m : settings.gimbal_preset()) {
    GimbalPreSet p = fromMessage(m);
    if (!finitePreset(p)) {
      LOG(ERROR) << "gimbal preset id = " << m.id() << " has a non-finite value, not loaded.";
      continue;
    }
    table[m.id()] = p;
  }
  {
    std::lock_guard<std::recursive_mutex> lk(presetsMutex);
    presets.swap(table);
  }
  // Loads the initial or lost preset. A non-finite value leaves the preset as it was, and a ratio
  // below 1 is raised to 1, so a stored 0 becomes 1.
  auto special = [](const uset::GimbalPreset& m, GimbalPreSet& dst, std::recursive_mutex& mtx) {
    GimbalPreSet p = fromMessage(m);
    if (!finitePreset(p)) {
      LOG(ERROR) << "gimbal preset id = " << m.id() << " has a non-finite value, not loaded.";
      return;
    }
    p.ratio = std::max(p.ratio, 1.0f);
    std::lock_guard<std::recursive_mutex> lk(mtx);
    dst = p;
  };
  special(settings.gpreset_init(), presetInit, presetInitMutex);
  special(settings.gpreset_lost(), presetLost, presetLostMutex);
}

// Call it without holding presetsMutex. The callback takes that mutex inside the store's update,
// and entering with it held would reverse the lock order and could deadlock with another thread
// that is saving.
void Gimbal::savePreset() {
  // The table is copied inside the store's read-modify-write, so the last save always
  // carries the latest table, whichever thread saves last.
  settings_->update([this](uset::USetting& s) {
    std::unordered_map<int, GimbalPreSet> copy;
    {
      std::lock_guard<std::recursive_mutex> lk(presetsMutex);
      copy = presets;
    }
    // Cleared first because the loop appends: without this, old entries would be duplicated and
    // removed presets would stay in the store.
    s.clear_gimbal_preset();
    for (const auto& kv : copy) toMessage(kv.first, kv.second, s.add_gimbal_preset());
  });
}

void Gimbal::savePresetInit() { savePresetSpecial(-1); }

void Gimbal::savePresetLost() { savePresetSpecial(-2); }

// The preset is read inside the callback, so the store gets its value at the time of writing. Any
// id other than -1 saves the lost preset.
void Gimbal::savePresetSpecial(int id) {
  settings_->update([this, id](uset::USetting& s) {
    if (id == -1)
      toMessage(-1, initialPreset(), s.mutable_gpreset_init());
    else
      toMessage(-2, lostPreset(), s.mutable_gpreset_lost());
  });
}

// Adds or overwrites a preset and saves the table. Arguments come as yaw, pitch, roll, ratio,
// whereas GimbalPreSet is filled as roll, pitch, yaw, ratio. Negative ids are refused because
// selectPreset() uses -1 and -2 for the initial and lost presets.
bool Gimbal::addPreset(int id, float yaw, float pitch, float roll, float ratio) {
  if (id < 0) {
    PACKET_LOG(ERROR) << "invalid preset id: " << id;
    return false;
  }
  if (!finite4(yaw, pitch, roll, ratio)) {
    PACKET_LOG(ERROR) << "gimbal preset id = " << id << " refused: non-finite value.";
    return false;
  }
  float curPitch = 0.0f, curYaw = 0.0f;
  currentPose(&curPitch, &curYaw);
  // An out-of-range angle stands for the current one: pitch 100 with the gimbal at 12 stores 12,
  // while exactly 90 is kept. A ratio below 1 likewise takes the camera's current ratio.
  if (std::fabs(pitch) > 90.0f) pitch = curPitch;
  if (std::fabs(yaw) > 180.0f) yaw = curYaw;
  if (ratio < 1.0f) ratio = camera_.ratio();
  {
    std::lock_guard<std::recursive_mutex> lk(presetsMutex);
    auto it = presets.find(id);
    // The limit applies to new ids only, so an existing preset can still be overwritten when the
    // table is full.
    if (it == presets.end() && presets.size() >= kMaxGimbalPresets) {
      PACKET_LOG(ERROR) << "gimbal preset id = " << id << " refused: " << presets.size() << " presets stored, at most "
                 << kMaxGimbalPresets << ".";
      return false;
    }
    // Overwriting a position keeps the name given earlier through setPresetName().
    std::string name = it == presets.end() ? std::string() : it->second.name;
    presets[id] = GimbalPreSet{roll, pitch, yaw, ratio, name};
  }
  savePreset();
  return true;
}

void Gimbal::removePreset(int id) {
  if (id < 0) {
    PACKET_LOG(ERROR) << "invalid preset id: " << id;
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lk(presetsMutex);
    // An unknown id changes nothing, so the store is not rewritten.
    if (presets.erase(id) == 0) return;
  }
  savePreset();
}

bool Gimbal::setPresetName(int id, const std::string& name) {
  if (id < 0) {
    PACKET_LOG(ERROR) << "invalid preset id: " << id;
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> lk(presetsMutex);
    auto it = presets.find(id);
    if (it == presets.end()) {
      PACKET_LOG(ERROR) << "gimbal preset id = " << id << " not found.";
      return false;
    }
    it->second.name = name;
  }
  savePreset();
  return true;
}

std::string Gimbal::getPresetName(int id, bool* found) {
  bool dummy;
  // A null pointer is redirected to a local, so the code below can write the flag without testing
  // it. Callers who must tell an unnamed preset from an unknown id need the flag, since both give
  // an empty string.
  if (!found) found = &dummy;
  *found = false;
  if (id < 0) {
    PACKET_LOG(ERROR) << "invalid preset id: " << id;
    return std::string();
  }
  {
    std::lock_guard<std::recursive_mutex> lk(presetsMutex);
    auto it = presets.find(id);
    if (it != presets.end()) {
      *found = true;
      return it->second.name;
    }
  }
  PACKET_LOG(ERROR) << "gimbal preset id = " << id << " not found.";
  return std::string();
}

std::unordered_map<int, GimbalPreSet> Gimbal::queryPreset() {
  std::lock_guard<std::recursive_mutex> lk(presetsMutex);
  return presets;
}

// Looks only in the table, without the special handling of -1 and -2 in selectPreset(). An unknown
// id gives a default preset, so use hasPresetId() to tell it from a stored one.
GimbalPreSet Gimbal::queryPreset(int id) {
  std::lock_guard<std::recursive_mutex> lk(presetsMutex);
  auto it = presets.find(id);
  return it == presets.end() ? GimbalPreSet() : it->second;
}

bool Gimbal::hasPresetId(int id) {
  std::lock_guard<std::recursive_mutex> lk(presetsMutex);
  return presets.count(id) != 0;
}

// Copies the preset out under its own mutex, so the caller works on a stable copy with no lock
// held. When the id is unknown, it returns false and leaves out untouched.
bool Gimbal::selectPreset(int id, GimbalPreSet* out) {
  if (id == -1) {
    std::lock_guard<std::recursive_mutex> lk(presetInitMutex);
    *out = presetInit;
    return true;
  }
  if (id == -2) {
    std::lock_guard<std::recursive_mutex> lk(presetLostMutex);
    *out = presetLost;
    return true;
  }
  std::lock_guard<std::recursive_mutex> lk(presetsMutex);
  auto it = presets.find(id);
  if (it == presets.end()) return false;
  *out = it->second;
  return true;
}

// True when pitch and yaw are within tolerance degrees of the preset and the zoom ratio within
// 0.03; roll is not compared. An id without a preset also counts as reached, so a loop waiting for
// arrival ends.
bool Gimbal::hasReachedPreset(int id, float tolerance) {
  GimbalPreSet p;
  if (!selectPreset(id, &p)) {
    PACKET_LOG(ERROR) << "invalid preset id: " << id;
    return true;
  }
  const GimbalStatus now = status();
  const float pitch = now.pitch_d;
  const float yaw = now.yaw_d;
  const uint8_t view = now.view;
  // Before the first status the record's zero angles are no pose at all.
  if (view == 0xFF) return false;
  const float dp = p.pitch - pitch;
  const float dy = p.yaw - yaw;
  // Straight-line distance over both angles, not a limit for each. At a tolerance of 4, errors of
  // 3 and 2 degrees give 3.61 and pass, while 3 and 3 give 4.24 and fail.
  const double d = std::sqrt(double(dp) * double(dp) + double(dy) * double(dy));
  const float ratio = camera_.ratio();
  return d < tolerance && std::fabs(ratio - p.ratio) < 0.03f;
}

void Gimbal::setPresetSpecial(int id, float yaw, float pitch, float roll, float ratio, bool save) {
  if (!finite4(yaw, pitch, roll, ratio)) {
    PACKET_LOG(ERROR) << "gimbal preset id = " << id << " refused: non-finite value.";
    return;
  }
  const float current = camera_.ratio();
  // Unlike addPreset(), this also checks the upper end: a ratio above the camera's maximum is
  // replaced by the current one, not cut to the maximum.
  if (ratio < 1.0f || ratio > camera_.maxRatio()) ratio = current;
  float curPitch = 0.0f, curYaw = 0.0f;
  currentPose(&curPitch, &curYaw);
  if (std::fabs(pitch) > 90.0f) pitch = curPitch;
  if (std::fabs(yaw) > 180.0f) yaw = curYaw;
  // Only the reference is bound here; the preset, including the name carried over, is read and
  // written under the matching mutex below.
  GimbalPreSet& preset = id == -1 ? presetInit : presetLost;
  {
    std::lock_guard<std::recursive_mutex> lk(id == -1 ? presetInitMutex : presetLostMutex);
    preset = GimbalPreSet{roll, pitch, yaw, ratio, preset.name};
  }
  // Runs after the mutex is released, in the same order as the other saves. With save false, the
  // change lives in memory only.
  if (save) savePresetSpecial(id);
}

void Gimbal::setPresetInit(float yaw, float pitch, float roll, float ratio, bool save) {
  setPresetSpecial(-1, yaw, pitch, roll, ratio, save);
}

void Gimbal::setPresetLost(float yaw, float pitch, float roll, float ratio, bool save) {
  setPresetSpecial(-2, yaw, pitch, roll, ratio, save);
}

// Starts the zoom and the move and returns at once with the estimated move time in milliseconds,
// or -1 if the preset does not exist. A negative speed asks for the configured one.
int Gimbal::triggerPreset(int id, float panSpeed, float pitchSpeed) {
  GimbalPreSet p;
  if (!selectPreset(id, &p)) return -1;
  // The parameters are read at the first trigger and kept, so later changes to them have no effect
  // on this object.
  std::call_once(speedsOnce_, [this] {
    const std::shared_ptr<ParamStore> params = opts_.params ? opts_.params : singleton_ParamStore();
    defaultPanSpeed_ = float(params->fetch_single("GimbalReset_Pan_Speed", 0.0));
    defaultPitchSpeed_ = float(params->fetch_single("GimbalReset_Pitch_Speed", 0.0));
    presetZoomSpeed_ = intcast::truncToInt(params->fetch_single("ZoomReset_Speed", 0.0));
  });
  if (panSpeed < 0.0f) panSpeed = defaultPanSpeed_;
  if (pitchSpeed < 0.0f) pitchSpeed = defaultPitchSpeed_;
  // A speed of 0 (a missing parameter) or one that is not a number would make the move
  // time unbounded: move at the initial move's speeds instead.
  if (!(panSpeed > 0.0f) || !std::isfinite(panSpeed)) panSpeed = kInitPanSpeed;
  if (!(pitchSpeed > 0.0f) || !std::isfinite(pitchSpeed)) pitchSpeed = kInitPitchSpeed;

  float pitch = 0.0f, yaw = 0.0f;
  currentPose(&pitch, &yaw);
  const float tPitch = std::fabs(pitch - p.pitch) / pitchSpeed * 1000.0f;
  const float tYaw = std::fabs(yaw - p.yaw) / panSpeed * 1000.0f;
  // Both axes move at the same time, so the slower one sets the duration: 20 degrees of pitch at
  // 25 take 800 ms, 90 degrees of yaw at 50 take 1800 ms, and the result is 1800.
  float t = tYaw > tPitch ? tYaw : tPitch;
  if (!(t <= kMaxMoveMs)) t = kMaxMoveMs;  // also catches NaN
  const int ms = int(t);

  camera_.setHybridZoomRatio(presetZoomSpeed_, p.ratio, true);
  OrviPacket packet = GimbalUtil::getPacket4SetSpeedEulerDegree(0.0f, pitchSpeed, panSpeed, p.roll, p.pitch, p.yaw);
  // Sent directly, without the readyForCommands() test, so the initial move does not depend on the
  // flag that is set only after it ends.
  orvi::sendPacket(std::move(packet), 3);
  return ms;
}

// Repeats the move to the initial preset until the gimbal arrives, the time limit passes or the
// object is stopped. The first move uses the fixed initial speeds, the repeats the configured
// ones.
void Gimbal::resetInitPosition() {
  const int t = triggerPreset(-1, kInitPanSpeed, kInitPitchSpeed);
  const double start = nowSeconds();
  // Half as long again as the estimate, taken as at least 1000 ms: 1800 gives 2700 ms, and a
  // gimbal already in place still gets 1500 ms. The wait is worked out once and reused for the
  // repeats.
  const int64_t wait = int64_t(float(std::max(t, 1000)) * 1.5f);
  for (;;) {
    if (!pause(wait)) return;
    if (hasReachedPreset(-1, 4.0f)) return;
    triggerPreset(-1, -1.0f, -1.0f);
    // Tested only after a failed arrival check and a fresh command, so arrival counts even when it
    // is seen after the limit, and one last move is still sent before giving up.
    if (nowSeconds() - start > opts_.initGiveUpSeconds) {
      LOG(ERROR) << "Gimbal Init reset to preset -1 failed.";
      return;
    }
  }
}
