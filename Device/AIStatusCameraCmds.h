#pragma once
// The hub's camera commands (command set 3): the zoom ratio, step and sensor ticks fetches,
// the zoom and its stops, and the mirror change, which a task on the work pool carries out
// and answers. Each runs inside the hub's handler frame (AIStatus::serveCommand), which has
// refused responses, logged "[CMD] <NAME>" and checked the payload length of the table line.
// The mirror check posted at each settings load and the 0.5 s mirror and flip agreement are
// the hub's own (AIStatus::mirrorCheckTask, AIStatus::mirrorFlipAgreement), defined beside
// these handlers.
//
// Results: 0 done; 254 refused (a zoom speed outside 0..100, or a ratio below 1.0, above the
// camera's largest ratio or not a number; a mirror change replaced by a newer one before it
// began); 255 wrong length, or a mirror the camera did not show after the fifth request.
//
// Mirror changes run one at a time (the hub's mirror-change slot): while one runs, the
// latest request waits and any request it replaces is answered 254 at once, so a flood of
// 0x44 holds one pool thread and ends at the last mirror asked for.

#include <memory>

#include "Device/AIStatus.h"

struct HubCameraCommands {
  // 0x44: the wanted mirror u8 (not 0: mirrored). The reply, 0 or 255, comes from the task;
  // 254 when a newer request replaced this one before its task began.
  static void onSetMirror(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x47 / 0x48: speed i8, ratio f32 -> the camera's hybrid zoom, forced.
  static void onSetZoomRatio(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x49 / 0x4F: the camera's zoom stop / hybrid zoom stop, forced.
  static void onStopZoom(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onStopHybridZoom(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x4A: 0, the zoom step (u16).
  static void onFetchZoomStep(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x4B: 0, the current ratio x 10, rounded (u16).
  static void onFetchZoomRatio(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x4C: 0, bytes 17-20 of the camera's status as they are.
  static void onFetchSensorTicks(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x4D: 0, the current ratio (f32).
  static void onFetchHybridZoomRatio(AIStatus& hub, const HubRequest& rq, HubReply& out);

  // The mirror change of one 0x44 request: nothing when the camera already shows the wanted
  // mirror; else the targets dropped and the request sent, again every 500 ms up to four
  // times, until the camera's status shows it. Answers 0 or 255 when the request wants it.
  static void mirrorChangeTask(AIStatus& hub, const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);
};
