#pragma once
// The hub's commands on the service's own settings and status (command set 3): the switches
// of the status block, the pitch checker, automatic zoom, the framing offsets, the hand-pose
// options, the version, gimbal-version and user-information fetches, the status fetches, and
// the car query reply (command set 7). Each runs inside the hub's handler frame
// (AIStatus::serveCommand), which has already refused responses, logged "[CMD] <NAME>" and
// checked the payload length of the table line; a handler fills the result and the data.
//
// Results: 0 done, 254 refused (a value out of range, or a float that is not finite),
// 255 wrong length; TRK_SVC_SET_AUTOZOOM_SCALE answers 1 for a scale out of range (and for
// one that is not finite) and TRK_SVC_CLIPS_CFG always answers 255.

#include <memory>

#include "Device/AIStatus.h"

struct HubSvcCommands {
  // 0x50: 0, the version word (u32).
  static void onInfoFetch(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x51: key u8, value u8 -> config(key, value, true).
  static void onFuncCfg(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x52: 0, the gimbal version record as serialised for the link.
  static void onGimbalInfoFetch(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x53: x f32, y f32 -> moveViewByPoint.
  static void onMoveViewByPoint(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x54: the hand-pose test mode on; never replies.
  static void onTestHandpose(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x55: mode u8 -> setSpeedMode.
  static void onSetSpeedMode(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x56 / 0x58: one framing offset, |v| <= 0.5.
  static void onSetOffsetX(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onSetOffsetY(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x57: logs a 2-byte payload; always 255.
  static void onClipsCfg(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x5A: 0, the user-information record.
  static void onFetchUserInfo(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x5B: id u8, action u8 -> configHpAction (does nothing).
  static void onHandposeCfg(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x5D: 0, n, then n pairs (key, action), low bytes.
  static void onGetHpInterpList(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x6B: replies 0, then clears the link's upgrade-notice byte.
  static void onUpgradeNotified(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x82 / 0x87: degrees f32, or empty for the gimbal's pitch + / - 1.0.
  static void onSetPitchMax(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onSetPitchMin(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x83: seconds i32.
  static void onSetKeepSeconds(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x85 / 0x88 / 0x86: the pitch checker's values.
  static void onGetPitchMax(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onGetPitchMin(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onGetKeepSeconds(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x90: type u8 (0 hp_ts, 1 hp_zoom), command u8 (non-zero: enable).
  static void onConfigHandposeSpecified(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x91: mode u8, 0..2.
  static void onConfigCtrlMode(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x92: 0, block bytes 0-38.
  static void onFetchShortStatus(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x93: ratio f32 -> setHpZratio(ratio, true).
  static void onSetHandposeZratio(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x9F: marks an image dump as requested.
  static void onDumpImage(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0xA0 / 0xA1: the auto-zoom scale, 0.3..0.6 compared in double precision.
  static void onSetAutoZoomScale(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onGetAutoZoomScale(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0xA2 / 0xA3: the auto-zoom speed, clamped to 1..100.
  static void onSetAutoZoomSpeed(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onGetAutoZoomSpeed(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0xB5: key u8, value u8 -> config(key, value, false), then the status push to device 5.
  static void onCameraCfgAi(AIStatus& hub, const HubRequest& rq, HubReply& out);

  // Set 7, id 0x01: the car's answer to queryCar(); only logged when it is not a clean success.
  static void onQueryCarReply(AIStatus& hub, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);

  // A copy of the gimbal client's version record (or the hub's test port).
  static GimbalVersion gimbalVersion(AIStatus& hub);
  // The pitch checker's upper (0x82) or lower (0x87) bound from a request.
  static void setPitchBound(AIStatus& hub, const HubRequest& rq, HubReply& out, bool upper);
};
