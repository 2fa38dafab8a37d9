// Arbitrary bytes, cut into receives of arbitrary sizes, at the frame session's framing: every
// frame handed on is a whole frame (32 + len bytes, len within the largest payload, the
// magic first), and nothing escapes. Each frame then meets the NV12 handlers' header check,
// which passes only a header whose length is exactly the image's (no size that wraps).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "tools/common/FrameChecks.h"
#include "tools/common/FrameSession.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;  // the refusals' error lines would flood the output
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FrameCutter* cutter = new FrameCutter();  // one stream across inputs, as a long connection
  size_t at = 0;
  while (at < size) {
    // The first byte of each step picks the receive's size (1 to 4096, as the socket reads).
    const size_t n = std::min(size - at, size_t(1) + size_t(data[at]) * 16);
    const char* p = reinterpret_cast<const char*>(data + at);
    cutter->feed(p, n, [](const BufferRaw& frame) {
      const FrameHeader h = FrameHeader::read(frame.data());
      if (h.magic != kFrameMagic || h.len > kMaxFramePayload || frame.size() != kFrameHeaderBytes + h.len) abort();
      if (check_nv12_header(h)) {
        if (h.type != IMAGE_TYPE_NV12 || h.width != h.stride || uint64_t(h.height) * h.stride * 3 / 2 != h.len) abort();
      }
    });
    at += n;
    if (cutter->cached() > kMaxFrameBytes) abort();
  }
  return 0;
}
