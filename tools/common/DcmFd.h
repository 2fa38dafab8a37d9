#pragma once
// The dcm and fd frame servers' handlers (port 36729). Both take NV12 frames of the dcm
// network's size (the checks of the model handlers, same messages).
//
//   DcmHandler  runs the tracking pair on the frame: the update, then the control call with
//               the current region of interest in words 0..3; the region becomes words 4..7
//               of the control record. The region starts as (0, 0, 1, 1) and carries from
//               frame to frame across connections. Reply: 1124 bytes without a header, the
//               1060-byte result record then the 64-byte control record.
//   FdHandler   runs the single invocation. Reply: the request's header (width, height,
//               stride = the network's, len 484) and the 484-byte result.
// Both run under the session's handler mutex, which also guards the region.

#include <cstddef>

#include "Buffer.h"
#include "platform/net/Socket.h"
#include "platform/vismat/vismat.h"

constexpr size_t kDcmReplyBytes = sizeof(VismatDcmResult) + sizeof(VismatDcmControl);  // 1124
constexpr size_t kFdReplyBytes = 32 + sizeof(VismatFfdResult);                           // 516

struct DcmHandler {
  static constexpr bool kLogValidFrame = false;
  static constexpr size_t maxReplyBytes() { return kDcmReplyBytes; }
  void operator()(const BufferRaw& frame, SocketHelper& out);
};

struct FdHandler {
  static constexpr bool kLogValidFrame = true;
  static constexpr size_t maxReplyBytes() { return kFdReplyBytes; }
  void operator()(const BufferRaw& frame, SocketHelper& out);
};

// The dcm control table passed once after the library's set-up.
VismatDcmControlArgs dcm_control_args();
// Passes the table to the library.
void dcm_set_control_args();
