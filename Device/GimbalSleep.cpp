// The gimbal's sleep and wake move: a sleep move turns the pitch toward a resting angle and,
// unless the caller keeps tracking, switches target tracking off in the hub's status block
// for the time of the sleep; the following wake move turns the pitch back and restores
// tracking as it was.

#include <glog/logging.h>

#include <cmath>
#include <mutex>

#include "Device/AIStatus.h"
#include "Device/Gimbal.h"
#include "platform/log/PacketLog.h"

namespace {

// Guards the two values below; never held while sleeping or sending.
std::mutex g_sleepMutex;
// A sleep move switched tracking off and no wake move has restored it yet.
bool trackingPausedBySleep = false;
// The hub's trackingOff byte before that sleep move.
uint8_t savedTrackingOff = 0;

// The move time field of the speed-and-time request is 16 bits of milliseconds.
constexpr float kMaxMoveSeconds = 65.535f;

}  // namespace

bool Gimbal::sleepOrWakeRefuses(float speed, float target, float ratio) {
  return !std::isfinite(speed) || speed <= 0.0f || !std::isfinite(ratio) || ratio < 0.0f || !std::isfinite(target);
}

float Gimbal::move_to_sleep_or_wake(bool sleep, bool keepTracking, float speed, float target, float ratio) {
  // A speed of 0, a negative or non-finite speed or ratio, or a target that is not a number
  // would give an undefined time or a move the wrong way: nothing is sent.
  if (sleepOrWakeRefuses(speed, target, ratio)) {
    PACKET_LOG(ERROR) << "sleep or wake move refused: speed=" << speed << ", target=" << target << ", ratio=" << ratio;
    return 0.0f;
  }
  const float current = status().pitch_d;
  float t = std::fabs(current - target) / speed * ratio;
  if (!(t <= kMaxMoveSeconds)) t = kMaxMoveSeconds;
  const float signedSpeed = target < current ? -speed : speed;

  if (sleep) {
    bool paused = false;
    if (!keepTracking) {
      std::lock_guard<std::mutex> lk(g_sleepMutex);
      if (!trackingPausedBySleep) {
        PACKET_LOG(WARNING) << "Disable Tracking.";
        AIStatus::Instance()->updateBlock([](AIStatusStru& b) {
          savedTrackingOff = b.trackingOff;
          b.trackingOff = 1;
        });
        trackingPausedBySleep = true;
        paused = true;
      }
    }
    if (paused) pause(250);
    setSpeedTime(1000.0f, signedSpeed, 1000.0f, 0, int(std::trunc(t * 1000.0f)), 0);
  } else {
    if (!keepTracking) {
      std::lock_guard<std::mutex> lk(g_sleepMutex);
      if (trackingPausedBySleep) {
        const uint8_t restore = savedTrackingOff;
        PACKET_LOG(WARNING) << "Restore Tracking: " << int(restore);
        AIStatus::Instance()->updateBlock([restore](AIStatusStru& b) { b.trackingOff = restore; });
        trackingPausedBySleep = false;
      }
    }
    setSpeedEulerDegree(1000.0f, speed, 1000.0f, 1000.0f, target, 1000.0f);
  }
  return t;
}
