// The hub's gimbal commands and the gimbal aging test; the lines of the registration table
// that name them are in AIStatusTable.cpp.

#include "Device/AIStatusGimbalCmds.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "Proto/UsetPB.h"
#include "WireCodec.h"
#include "platform/config/ParamStore.h"
#include "platform/log/PacketLog.h"

namespace {

constexpr unsigned kAgingTest = 1;
constexpr uint8_t kFailedAnswer = 255;
// A roll value outside its limits: the roll axis is left alone.
constexpr float kLeaveAxis = 1000.0f;
// The longest wait of one cycle: the gimbal's move times are 16-bit milliseconds.
constexpr float kMaxWaitMs = 65535.0f;
constexpr float kEndToEndSpeed = 40.0f;
constexpr float kEndToEndTolerance = 5.0f;

bool allFinite(std::initializer_list<float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// The aging test's state for the life of the process: the targets carry over from one run to
// the next. Guarded by its mutex, which is never held across a wait or a gimbal call.
struct AgingState {
  std::mutex mtx;
  float pitchTarget = 0.0f;
  float panTarget = 0.0f;
  float pitchStep = 10.0f;
  float panStep = 50.0f;
  bool paramsRead = false;
  float pitchSpeed = 0.0f;
  float panSpeed = 0.0f;
  float waitFactor = 0.0f;
  float tolerance = 0.0f;
  float endPitchTarget = -80.0f;
  float endPanTarget = -140.0f;
};

AgingState& aging() {
  static AgingState state;
  return state;
}

// The stepping pattern's parameters, read once.
struct SteppingParams {
  float pitchSpeed, panSpeed, waitFactor, tolerance;
  bool usable() const {
    return std::isfinite(pitchSpeed) && pitchSpeed > 0.0f && std::isfinite(panSpeed) && panSpeed > 0.0f &&
           std::isfinite(waitFactor) && waitFactor >= 0.0f && std::isfinite(tolerance) && tolerance >= 0.0f;
  }
};

SteppingParams steppingParams(const std::shared_ptr<ParamStore>& given) {
  AgingState& a = aging();
  std::lock_guard<std::mutex> lk(a.mtx);
  if (!a.paramsRead) {
    const std::shared_ptr<ParamStore> params = given ? given : singleton_ParamStore();
    a.pitchSpeed = float(params->fetch_single("Gimbal_AGT_Pitch_Spd", 0.0));
    a.panSpeed = float(params->fetch_single("Gimbal_AGT_Pan_Spd", 0.0));
    a.waitFactor = float(params->fetch_single("Gimbal_AGT_Check_Interval_Factor", 0.0));
    a.tolerance = float(params->fetch_single("Gimbal_AGT_Check_Error", 0.0));
    a.paramsRead = true;
  }
  return {a.pitchSpeed, a.panSpeed, a.waitFactor, a.tolerance};
}

// One cycle's targets and the values it moves and checks with.
struct Cycle {
  float pitchTarget, panTarget;
  float pitchSpeed, panSpeed;
  float waitFactor;  // the wait is the move's time times this
  float tolerance;
};

Cycle nextSteppingCycle(const SteppingParams& p) {
  AgingState& a = aging();
  std::lock_guard<std::mutex> lk(a.mtx);
  if (a.pitchTarget > 25.0f)
    a.pitchStep = -10.0f;
  else if (a.pitchTarget < -35.0f)
    a.pitchStep = 10.0f;
  if (a.panTarget > 70.0f)
    a.panStep = -50.0f;
  else if (a.panTarget < -70.0f)
    a.panStep = 50.0f;
  a.panTarget += a.panStep;
  a.pitchTarget += a.pitchStep;
  return {a.pitchTarget, a.panTarget, p.pitchSpeed, p.panSpeed, p.waitFactor, p.tolerance};
}

Cycle nextEndToEndCycle() {
  AgingState& a = aging();
  std::lock_guard<std::mutex> lk(a.mtx);
  a.endPitchTarget = -a.endPitchTarget;
  a.endPanTarget = -a.endPanTarget;
  return {a.endPitchTarget, a.endPanTarget, kEndToEndSpeed, kEndToEndSpeed, 2.0f, kEndToEndTolerance};
}

// Milliseconds to turn |from - to| at speed, truncated, in single precision.
float moveMs(float from, float to, float speed) { return std::trunc(std::fabs(from - to) / speed * 1000.0f); }

}  // namespace

// ---- ports ----

Gimbal* HubGimbalCommands::gimbal(AIStatus& hub) { return hub.opts_.gimbal ? hub.opts_.gimbal() : nullptr; }

bool HubGimbalCommands::cameraMirrored(AIStatus& hub) {
  return hub.opts_.cameraMirror ? hub.opts_.cameraMirror() : false;
}

// ---- moves and settings ----

void HubGimbalCommands::onTrigger(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const int cmd = rq.u8(0);
  PACKET_LOG(INFO) << "cmd = " << cmd;
  Gimbal* g = gimbal(hub);
  if (!g) return;
  switch (cmd) {
    case 1:
      g->autoCalibrate(4);
      break;
    case 2:
      g->reset_factory();
      break;
    case 3:
      g->reset();
      break;
    case 4:
      g->stop();
      break;
    case 5:
      g->lock();
      break;
    case 6:
      g->unlock();
      break;
    default:
      break;  // nothing, answered 0
  }
}

void HubGimbalCommands::onSetAngleOrSpeed(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const int cmd = rq.u8(0);
  const float roll = rq.f32(1), pitch = rq.f32(5), yaw = rq.f32(9);
  PACKET_LOG(INFO) << "cmd = " << cmd << ", roll/pitch/yaw = " << roll << "/" << pitch << "/" << yaw;
  const float yawSign = cameraMirrored(hub) ? -1.0f : 1.0f;
  const float pitchSign = GimbalUtil::isInverted(hub.gimbalStatus()) ? -1.0f : 1.0f;
  if (cmd < 1 || cmd > 3) return;  // nothing, answered 0
  if (!allFinite({roll, pitch, yaw})) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  Gimbal* g = gimbal(hub);
  if (!g) return;
  if (cmd == 1)
    g->setAbsoluteDegree(roll, pitch, yaw);
  else if (cmd == 2)
    g->setRelativeDegree(roll, pitch, yaw);
  else
    g->setSpeed(roll, pitch * pitchSign, yaw * yawSign);
}

void HubGimbalCommands::onSpeedTime(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const float rs = rq.f32(0), ps = rq.f32(4), ys = rq.f32(8);
  const int32_t rt = rq.i32(12), pt = rq.i32(16), yt = rq.i32(20);
  PACKET_LOG(INFO) << "roll/pitch/yaw = " << rs << "/" << ps << "/" << ys << ", time = " << rt << "/" << pt << "/" << yt;
  if (!allFinite({rs, ps, ys})) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  const float yawSign = cameraMirrored(hub) ? -1.0f : 1.0f;
  if (Gimbal* g = gimbal(hub)) g->setSpeedTime(rs, ps, ys * yawSign, rt, pt, yt);
}

void HubGimbalCommands::onSpeedDegree(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const float rs = rq.f32(0), ps = rq.f32(4), ys = rq.f32(8);
  const float r = rq.f32(12), p = rq.f32(16), y = rq.f32(20);
  PACKET_LOG(INFO) << "speed = " << rs << "/" << ps << "/" << ys << ", degree = " << r << "/" << p << "/" << y;
  if (!allFinite({rs, ps, ys, r, p, y})) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  if (Gimbal* g = gimbal(hub)) g->setSpeedEulerDegree(rs, ps, ys, r, p, y);
}

void HubGimbalCommands::onTimeDegree(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const float r = rq.f32(0), p = rq.f32(4), y = rq.f32(8);
  const int32_t rt = rq.i32(12), pt = rq.i32(16), yt = rq.i32(20);
  const int32_t ra = rq.i32(24), pa = rq.i32(28), ya = rq.i32(32);
  PACKET_LOG(INFO) << "degree = " << r << "/" << p << "/" << y << ", Time = " << rt << "/" << pt << "/" << yt
            << ", AccelMs = " << ra << "/" << pa << "/" << ya;
  if (!allFinite({r, p, y})) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  if (Gimbal* g = gimbal(hub)) g->setTimeEulerDegree(r, p, y, rt, pt, yt, ra, pa, ya);
}

void HubGimbalCommands::onCfg(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const int cmd = rq.u8(0);
  const int value = int8_t(rq.u8(1));
  PACKET_LOG(INFO) << "cmd = " << cmd << ", val = " << value;
  Gimbal* g = gimbal(hub);
  switch (cmd) {
    case 3: {
      const int v = value > 0 ? 1 : 0;
      if (g) g->setYawRange(v);
      // The stored value only; its _savable flag is neither read nor set.
      hub.persist([v](uset::USetting& s) { s.mutable_func_set()->set_gimbalpanlimited(v); });
      break;
    }
    case 4:
      if (value < 0 || value > 20) {
        out.result = orvi::RESULT_REFUSED;
        return;
      }
      if (g) g->setSpeedSensitivity(value);
      break;
    case 5:
      if (value < 0 || value > 2) {
        out.result = orvi::RESULT_REFUSED;
        return;
      }
      if (g) g->setSpeedInterpolationMode(value);
      break;
    default:
      out.result = orvi::RESULT_REFUSED;
      break;
  }
}

void HubGimbalCommands::onStatusFetch(AIStatus& hub, const HubRequest&, HubReply& out) {
  const std::shared_ptr<Buffer> b = GimbalUtil::StatusSerializeAsString(hub.gimbalStatus());
  if (b && b->size() > 0) out.putBytes(b->data(), b->size());
}

void HubGimbalCommands::onSleepOrWake(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const uint8_t flags = rq.u8(0);
  const bool sleep = (flags & 0x0F) != 0;
  const bool keepTracking = (flags >> 4) != 0;
  const float speed = rq.f32(1), target = rq.f32(5), ratio = rq.f32(9);
  PACKET_LOG(WARNING) << "mode: " << (sleep ? "sleep" : "wake") << ", "
               << "spd=" << speed << ", target=" << target << ", ref_time_ratio=" << ratio;
  float value = 0.0f;
  if (Gimbal::sleepOrWakeRefuses(speed, target, ratio)) {
    PACKET_LOG(ERROR) << "sleep or wake move refused: speed=" << speed << ", target=" << target << ", ratio=" << ratio;
    out.result = orvi::RESULT_REFUSED;
  } else if (Gimbal* g = gimbal(hub)) {
    value = g->move_to_sleep_or_wake(sleep, keepTracking, speed, target, ratio);
  }
  out.putF32(value);
}

// ---- the aging test ----

void HubGimbalCommands::onGetTestResult(AIStatus& hub, const HubRequest&, HubReply& out) {
  unsigned result = 0;
  {
    std::lock_guard<std::recursive_mutex> lk(hub.testMutex);
    auto it = hub.testResults.find(kAgingTest);
    if (it != hub.testResults.end()) result = it->second;
  }
  out.putU8(result == 0 ? 0 : kFailedAnswer);
}

void HubGimbalCommands::onTest(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  PACKET_LOG(INFO) << "Gimbal Aging Test!!!";
  out.result = startAgingTest(hub, rq.payload);
}

void HubGimbalCommands::onTestStop(AIStatus& hub, const HubRequest&, HubReply&) {
  std::lock_guard<std::recursive_mutex> lk(hub.testMutex);
  hub.testFlags[kAgingTest] = false;
}

void AIStatus::doTestBlock(unsigned type, const std::shared_ptr<Buffer>& payload) {
  if (type != kAgingTest) {
    PACKET_LOG(ERROR) << "Undefined Test Type: " << type;
    return;
  }
  HubGimbalCommands::startAgingTest(*this, payload);
}

uint8_t HubGimbalCommands::startAgingTest(AIStatus& hub, const std::shared_ptr<Buffer>& payload) {
  const size_t size = payload ? payload->size() : 0;
  wire::Reader r(payload ? reinterpret_cast<const uint8_t*>(payload->data()) : nullptr, size);
  const int mode = r.u8();
  const int32_t duration = r.i32();

  auto running = [&hub] {
    auto it = hub.testFlags.find(kAgingTest);
    return it != hub.testFlags.end() && it->second;
  };
  {
    // A start while a test runs changes nothing and is answered 0, whatever its parameters.
    std::lock_guard<std::recursive_mutex> lk(hub.testMutex);
    if (running()) return orvi::RESULT_OK;
  }
  // Refusals come before the start is claimed.
  if (mode == 0) {
    const SteppingParams p = steppingParams(hub.opts_.params);
    if (!p.usable()) {
      PACKET_LOG(ERROR) << "Aging Test refused: Gimbal_AGT_Pitch_Spd=" << p.pitchSpeed << ", Gimbal_AGT_Pan_Spd="
                 << p.panSpeed << ", Gimbal_AGT_Check_Interval_Factor=" << p.waitFactor
                 << ", Gimbal_AGT_Check_Error=" << p.tolerance;
      return orvi::RESULT_REFUSED;
    }
  }

  // The check and the start in one hold: a second start cannot pass the check too.
  uint64_t run = 0;
  {
    std::lock_guard<std::recursive_mutex> lk(hub.testMutex);
    if (running()) return orvi::RESULT_OK;  // one started meanwhile
    hub.testFlags[kAgingTest] = true;
    hub.testResults[kAgingTest] = 0;
    run = ++hub.testRuns[kAgingTest];
    hub.agingRun.store(run);
  }
  hub.wakeTasks();  // an earlier run's task, waiting, ends now

  hub.config(0, 1, true);
  if (hub.opts_.fakeSelect) hub.opts_.fakeSelect();
  AIStatus* self = &hub;
  // The earlier run's task still holds the slot until it sees the new run; this one waits
  // behind it. A run whose task is let go (a newer run took its place, or the work pool
  // refused it) ends as a stopped one does, unless a newer run owns the flag.
  hub.taskSlot(AIStatus::TaskKind::kAgingTest)
      .post([self, mode, duration, run] { agingTask(*self, mode, duration, run); },
            [self, run] {
              std::lock_guard<std::recursive_mutex> lk(self->testMutex);
              auto current = self->testRuns.find(kAgingTest);
              if (current != self->testRuns.end() && current->second == run) self->testFlags[kAgingTest] = false;
            });
  return orvi::RESULT_OK;
}

void HubGimbalCommands::agingTask(AIStatus& hub, int mode, int32_t duration, uint64_t run) {
  // Whether the flag is set and the run is still this one; and the end of this run.
  auto mine = [&hub, run](bool requireFlag) {
    auto flag = hub.testFlags.find(kAgingTest);
    auto current = hub.testRuns.find(kAgingTest);
    const bool own = current != hub.testRuns.end() && current->second == run;
    return own && (!requireFlag || (flag != hub.testFlags.end() && flag->second));
  };
  auto going = [&] {
    std::lock_guard<std::recursive_mutex> lk(hub.testMutex);
    return mine(true);
  };
  struct EndOfRun {
    AIStatus& hub;
    std::function<bool(bool)> mine;
    ~EndOfRun() {
      std::lock_guard<std::recursive_mutex> lk(hub.testMutex);
      if (mine(false)) hub.testFlags[kAgingTest] = false;
    }
  } end{hub, mine};

  // The waits end early once a newer run has begun (its task waits for this one).
  const auto superseded = [&hub, run] { return hub.agingRun.load() != run; };
  if (!hub.pause(3000, superseded)) return;
  const double start = hub.nowSeconds();
  const SteppingParams params = mode == 0 ? steppingParams(hub.opts_.params) : SteppingParams{};
  for (;;) {
    if (!(hub.nowSeconds() - start < double(duration))) return;
    if (!going()) return;

    const Cycle c = mode == 0 ? nextSteppingCycle(params) : nextEndToEndCycle();
    GimbalStatus now = hub.gimbalStatus();
    const float t = std::max(moveMs(now.pitch_d, c.pitchTarget, c.pitchSpeed),
                             moveMs(now.yaw_d, c.panTarget, c.panSpeed));
    LOG(WARNING) << "Aging Test: set pitch to " << c.pitchTarget << ", now pitch is " << now.pitch_d;
    LOG(WARNING) << "Aging Test: set pan to " << c.panTarget << ", now pan is " << now.yaw_d;
    if (Gimbal* g = gimbal(hub))
      g->setSpeedEulerDegree(kLeaveAxis, c.pitchSpeed, c.panSpeed, kLeaveAxis, c.pitchTarget, c.panTarget);
    const float waitMs = std::min(std::trunc(t * c.waitFactor), kMaxWaitMs);
    const int wait = waitMs > 0.0f ? int(waitMs) : 0;
    if (wait > 0 && !hub.pause(wait, superseded)) return;

    now = hub.gimbalStatus();
    const float pitchError = std::fabs(now.pitch_d - c.pitchTarget);
    const float panError = std::fabs(now.yaw_d - c.panTarget);
    const bool pitchFailed = pitchError > c.tolerance;
    const bool panFailed = panError > c.tolerance;
    if (!pitchFailed && !panFailed) continue;
    // The failure lines are written before the flag and the result change, so whoever sees the
    // run end also finds why it failed.
    std::lock_guard<std::recursive_mutex> lk(hub.testMutex);
    if (!mine(false)) return;  // a later run owns the result
    if (pitchFailed)
      LOG(ERROR) << "Aging Test Failed: set pitch to " << c.pitchTarget << ", now pitch is " << now.pitch_d
                 << ", after operation time " << wait << " ms.";
    if (panFailed)
      LOG(ERROR) << "Aging Test Failed: set pan to " << c.panTarget << ", now pan is " << now.yaw_d
                 << ", after operation time " << wait << " ms.";
    hub.testFlags[kAgingTest] = false;
    hub.testResults[kAgingTest] = 1;
    return;
  }
}
