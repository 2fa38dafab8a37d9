#pragma once
// The handler of the guided-filter blend server (mt_net_gf_scaled_blend): runs the
// guided-filter network on the frame scaled to the network size, enlarges the coefficients
// to the frame size with the scaler, blends the frame over the background with the NEON and
// the scalar form and answers with both results.
//
// Reply: the request's header with width kW, height kH, stride kW, len 2 x kW x kH x 3 / 2,
// then the NEON result, then the scalar result (NV12, packed rows).
//
// The buffers are made for the size of the frame at hand (kW x kH) and shared by all
// connections; the first answered frame fixes the size. A frame is refused (error line, no
// reply) when its header fails the NV12 checks, its width or height is odd or zero, its size
// differs from the first answered frame's (both sizes in the line), its buffers do not fit
// the media pool or cannot be made, a scaler call fails, the network reports another number
// of outputs than 1 or gives no coefficients, or the background cannot be read (its path in
// the line; tried again next frame). The buffers of a refused frame whose size has not been
// answered are freed, and the next frame may bring another size.
// The background is board_path("/app/sd/nfsroot/trksvc.masklib.SSC336Q/samples/1_bg.jpg").
//
// The send queue of a connection holds three replies of the running size (at least 4 MiB).

#include <cstddef>
#include <cstdint>

#include "Buffer.h"
#include "platform/net/Socket.h"

struct GfScaledBlendHandler {
  static constexpr bool kLogValidFrame = true;
  // Not known before a frame fixes the size (0): a connection starts with the 4 MiB queue,
  // and each reply sets its connection's bound (three replies of the running size) before it
  // is sent.
  static size_t maxReplyBytes();
  void operator()(const BufferRaw& frame, SocketHelper& out);
};

extern const char* const kBlendBackgroundPath;

// The network's raw maps (koH x koW blocks of sixteen little-endian int16: A0, A1, B0, B1 of
// the block's top-left, top-right, bottom-left and bottom-right pixel) into coefficient
// pixels (A0, A1, B1, 255; 2koW x 2koH, packed rows) and the B0 plane (2koW x 2koH); each
// value becomes its bits 7..14.
void gf_raw_maps_to_coefficients(const uint8_t* raw, int koW, int koH, uint8_t* coef, uint8_t* b0);
