#pragma once
// The hub's gimbal commands (command set 3): the moves and settings it passes to the gimbal
// client (0x21, 0x23, 0x25, 0x27, 0x28, 0x29), the sleep and wake move (0x3E), the gimbal
// status fetch (0x2C), and the gimbal aging test (start 0x2A, stop 0x2B, result 0x24). Each
// runs inside the hub's handler frame (AIStatus::serveCommand), which has refused responses,
// logged "[CMD] <NAME>" and checked the payload length of the table line.
//
// Results: 0 done (also for a command value that does nothing, and when the gimbal client
// drops the request because its start-up move has not ended); 254 refused: an angle, speed
// or ratio that is not finite (nothing sent), a configuration value out of range, a sleep or
// wake move the gimbal client refuses (then with the value 0.0), an aging test whose
// parameters would give no sane wait; 255 wrong length.
//
// The gimbal aging test (type 1 of the hub's test maps) moves the gimbal back and forth on a
// work-pool thread and checks after each move that it arrived within a tolerance:
//  - mode 0, stepping: pitch 10, 20, 30, 20, ..., -40, -30, ... and pan 50, 100, 50, 0, -50,
//    -100, -50, ..., at the speeds "Gimbal_AGT_Pitch_Spd" / "Gimbal_AGT_Pan_Spd", waiting the
//    move's time times "Gimbal_AGT_Check_Interval_Factor", tolerance "Gimbal_AGT_Check_Error"
//    (read once; a start is refused unless both speeds are finite and above 0 and the factor
//    and the tolerance finite and at least 0);
//  - any other mode, end to end: pitch +-80 and pan +-140 at 40 degrees per second, waiting
//    twice the move's time, tolerance 5.0.
// A wait is at most 65535 ms. The targets carry over from one run to the next for the life of
// the process. A start checks the flag and claims a new run in one hold of testMutex; the task
// waits 3 s, then runs cycles until its duration has passed, the flag is cleared (0x2B) or
// the run is no longer its own, or a cycle fails (flag cleared and result 1 in one hold).
// The runs' tasks go through the hub's aging-test slot, one at a time with one more waiting:
// a start after a stop waits for the old run's task, whose waits end as soon as the new run
// has begun, so stop-start floods hold one pool thread. A run whose task never runs (a newer
// run took its place, or the work pool refused it) ends as a stopped one.

#include <memory>

#include "Device/AIStatus.h"

struct HubGimbalCommands {
  // 0x21: command u8: 1 autoCalibrate(4), 2 reset_factory, 3 reset, 4 stop, 5 lock, 6 unlock.
  static void onTrigger(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x23: command u8, roll, pitch, yaw f32: 1 absolute, 2 relative, 3 speeds (the pitch speed
  // negated while the gimbal hangs upside down, the yaw speed while the camera is mirrored).
  static void onSetAngleOrSpeed(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x24: 0, then 0 (no failure recorded) or 255 (the last aging test failed).
  static void onGetTestResult(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x25: three speeds f32, three times i32 (the yaw speed negated while mirrored).
  static void onSpeedTime(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x27: three speeds f32, three angles f32.
  static void onSpeedDegree(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x28: three angles f32, three times i32, three acceleration times i32.
  static void onTimeDegree(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x29: command u8, value i8: 3 yaw range (stored as gimbalPanLimited), 4 speed
  // sensitivity 0..20, 5 interpolation mode 0..2; anything else 254.
  static void onCfg(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x2A: mode u8, duration i32 (seconds), 4 bytes not read.
  static void onTest(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x2B: clears the aging test's flag; the task stops at its next check.
  static void onTestStop(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x2C: 0, then the 46-byte gimbal status record.
  static void onStatusFetch(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x3E: flags u8 (low nibble: sleep, high nibble: keep tracking), speed, target pitch, time
  // ratio f32; answers the result and the move's value f32.
  static void onSleepOrWake(AIStatus& hub, const HubRequest& rq, HubReply& out);

  // Starts an aging test: 254 (with an error line) for parameters it refuses, else 0, whether
  // it started one or one already runs.
  static uint8_t startAgingTest(AIStatus& hub, const std::shared_ptr<Buffer>& payload);
  // The task's body for one run.
  static void agingTask(AIStatus& hub, int mode, int32_t duration, uint64_t run);

  static Gimbal* gimbal(AIStatus& hub);
  static bool cameraMirrored(AIStatus& hub);
};
