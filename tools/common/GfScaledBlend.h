#pragma once
// The handler of the guided-filter blend server (mt_net_gf_scaled_blend): runs the
// guided-filter network on the frame scaled to the network size, enlarges the coefficients
// to the frame size with the scaler, blends the frame over the background with the NEON and
// the scalar form and answers with both results.
//
// Reply: the request's header with width kW, height kH, stride kW, len 2 x kW x kH x 3 / 2,
// then the NEON result, then the scalar result (NV12, packed rows).
//
// The buffers are made by the first accepted frame, for its size (kW x kH), and shared by
// all connections. A frame is refused (error line, no reply) when its header fails the NV12
// checks, its width or height is odd or zero, its size differs from the first frame's (both
// sizes in the line), a scaler call fails, the network reports another number of outputs
// than 1, or the background cannot be read (its path in the line; tried again next frame).
// The background is board_path("/app/sd/nfsroot/trksvc.masklib.SSC336Q/samples/1_bg.jpg").

#include <cstddef>

#include "Buffer.h"
#include "platform/net/Socket.h"

struct GfScaledBlendHandler {
  static constexpr bool kLogValidFrame = true;
  static constexpr size_t kMaxReplyBytes = 32 + 2 * size_t(1920) * 1080 * 3 / 2;
  void operator()(const BufferRaw& frame, SocketHelper& out);
};

extern const char* const kBlendBackgroundPath;
