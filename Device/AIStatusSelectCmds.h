#pragma once
// The hub's target-selection commands (command set 3, ids 0x63 to 0x67): select by point,
// by box, or the largest person, and drop every target. Each runs inside the hub's handler
// frame (AIStatus::serveCommand), which has refused responses, logged "[CMD] <NAME>" and
// checked the payload length of the table line.
//
// Results: 0 done; 254 when the selection refuses (a coordinate that is not finite, a point or
// box outside the picture, a box with xmin >= xmax or ymin >= ymax, nobody there, nobody in
// view); 255 wrong length. After a successful selection the controllers are reset for the new
// target. A coordinate that is not finite, a point or box outside the picture and a box with
// its corners the wrong way round are refused before anything changes; a point on nobody and
// a box that matches nobody drop the earlier targets all the same (the selection clears
// before it looks among the detections). 0x67 with nobody in view changes nothing.

#include "Device/AIStatus.h"

struct HubSelectCommands {
  // 0x63 / 0x64: x f32, y f32.
  static void onSelectByPoint(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x65: xmin, ymin, xmax, ymax f32.
  static void onSelectByBox(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x66: any payload; every target dropped, the controllers left alone.
  static void onRemove(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x67: type u8; 0 selects the largest person, any other type does nothing.
  static void onSelectByDefault(AIStatus& hub, const HubRequest& rq, HubReply& out);
};
