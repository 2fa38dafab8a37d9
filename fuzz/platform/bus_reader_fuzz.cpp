// Arbitrary bytes from one device-bus peer, cut into reads of sizes the input chooses, at the
// peer's reading side (length word, frame, header, declaration): no fault, no frame over
// the bound, every packet handed on comes after a sound declaration with the magic, and
// cutting the bytes differently gives the same packets and the same verdict.
//
// Input: byte 0 sets the read size (1 to 256), byte 1 bit 0 makes device 9 another peer's
// (a declaration of it is refused); the rest is the stream.

#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/link/BusFrameReader.h"
#include "platform/link/Transceiver.h"

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<uint8_t>> declarations;
  bool ok = true;
  std::string why;
  bool operator==(const Outcome& o) const {
    return packets == o.packets && declarations == o.declarations && ok == o.ok && why == o.why;
  }
};

Outcome run(const uint8_t* data, size_t size, size_t chunk, bool nineTaken) {
  Outcome out;
  BusFrameReader::Handlers h;
  h.declare = [&](const uint8_t* d, size_t n) -> std::string {
    if (n == 0 || n > 32) abort();
    for (size_t i = 0; i < n; ++i) {
      if (d[i] == 0 || d[i] == kOrviSelfDevice) abort();
      if (nineTaken && d[i] == 9) return "device 9 already declared by peer 2";
    }
    out.declarations.emplace_back(d, d + n);
    return std::string();
  };
  h.packet = [&](const OrviProtoHeader& header, const uint8_t* f, size_t n) {
    if (out.declarations.empty() || header.magic != kOrviMagic || header.packetType == kBusDeclareType) abort();
    if (n < kOrviHeaderSize || n > kBusMaxFrame) abort();
    out.packets.emplace_back(f, f + n);
  };
  BusFrameReader reader(h);
  for (size_t at = 0; at < size && out.ok; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    out.ok = reader.feed(data + at, n, &out.why);
    if (reader.needed() > kBusMaxFrame || reader.partial() >= reader.needed()) abort();
  }
  if (!out.ok && out.why.empty()) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0];
  const bool nineTaken = data[1] & 1;
  data += 2;
  size -= 2;
  const Outcome cut = run(data, size, chunk, nineTaken);
  if (!(run(data, size, size ? size : 1, nineTaken) == cut)) abort();
  return 0;
}
