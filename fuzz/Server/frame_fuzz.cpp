// The private protocol's frame parser and stream reassembly on arbitrary bytes. Byte 0 sets
// the receive size, byte 1 the reassembly limit; the rest is the stream. Every frame that
// comes out is a well-formed frame within the limit that the parser accepts and that
// serialises back to the same bytes (the CRC16 aside); cutting the stream differently
// yields the same frames; the reassembly never holds more than its limit.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Server/AIPrivateProto.h"
#include "platform/link/LinkNames.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

std::shared_ptr<Buffer> toBuffer(const uint8_t* data, size_t size) {
  auto b = std::make_shared<BufferRaw>();
  b->setCapacity(static_cast<uint32_t>(size));
  if (size) std::memcpy(b->data(), data, size);
  b->setSize(static_cast<uint32_t>(size));
  return b;
}

Frames run(const uint8_t* data, size_t size, size_t chunk, size_t limit) {
  AiPrivateFrameAssembler asmb(limit);
  Frames frames;
  auto onFrame = [&](const std::shared_ptr<Buffer>& f) {
    const auto* p = reinterpret_cast<const uint8_t*>(f->data());
    frames.emplace_back(p, p + f->size());
  };
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    asmb.feed(reinterpret_cast<const char*>(data + at), n, onFrame);
    if (asmb.pending() > asmb.maxFrameBytes()) std::abort();
  }
  return frames;
}

void checkFrame(const std::vector<uint8_t>& f, size_t limit) {
  if (f.size() < 8 || f.size() > limit || f[0] != 0xAA) std::abort();
  const size_t len = f[3] | (f[4] << 8);
  if (f.size() != 8 + len || len == 1 || len == 2) std::abort();
  if (getcrc8(f.data(), 7) != f[7]) std::abort();

  AiPrivateProtoHeader h;
  std::shared_ptr<Buffer> payload = h.parseFromString(toBuffer(f.data(), f.size()));
  if (!payload) std::abort();
  if (payload->size() != (len ? len - 2 : 0)) std::abort();
  std::shared_ptr<Buffer> again = h.serializeToString(payload->size() ? payload : nullptr);
  if (!again || again->size() != f.size()) std::abort();
  const size_t compared = len ? f.size() - 2 : f.size();
  if (std::memcmp(again->data(), f.data(), compared) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;  // rejected frames log an error line each
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0];
  const size_t limit = data[1] & 1 ? 4096 : 8 + data[1];
  data += 2;
  size -= 2;

  // The parser alone: a frame at the start of the bytes, or nothing.
  AiPrivateProtoHeader h;
  std::shared_ptr<Buffer> payload = h.parseFromString(toBuffer(data, size));
  if (payload && payload->size() + 8 > size) std::abort();

  const Frames cut = run(data, size, chunk, limit);
  for (const auto& f : cut) checkFrame(f, limit);
  if (run(data, size, size ? size : 1, limit) != cut) std::abort();
  return 0;
}
