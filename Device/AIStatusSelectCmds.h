#pragma once
// The hub's target-selection commands (command set 3, ids 0x63 to 0x67): select by point,
// by box, or the largest person, and drop every target. Each runs inside the hub's handler
// frame (AIStatus::serveCommand), which has refused responses, logged "[CMD] <NAME>" and
// checked the payload length of the table line.
//
// Results: 0 done; 254 when the selection refuses (a point or box outside the picture, nobody
// there, nobody in view) or a coordinate is not finite, in which case nothing changes; 255
// wrong length. After a successful selection the controllers are reset for the new target.
// A refused point or box still drops the earlier targets (the selection clears before it
// looks), except for a coordinate that is not finite.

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
