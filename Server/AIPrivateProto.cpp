#include "Server/AIPrivateProto.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "WireCodec.h"
#include "platform/link/LinkNames.h"

namespace {

uint16_t readLe16(const uint8_t* p) { return wire::Reader(p, 2).u16(); }

enum class HeaderCheck { Ok, BadLength, BadCrc8 };

// Checks the eight header bytes at `p` (p[0] is the start byte); logs why a header is bad.
HeaderCheck checkHeader(const uint8_t* p) {
  const uint16_t len = readLe16(p + 3);
  if (len == 1 || len == 2) {
    LOG(ERROR) << "datalen must include crc16, so it should be zero or greater than 2.";
    return HeaderCheck::BadLength;
  }
  const uint8_t crc = getcrc8(p, 7);
  if (crc != p[7]) {
    LOG(ERROR) << "CRC8 Checked Failed, recieved " << static_cast<int>(p[7]) << ", but calc is "
               << static_cast<int>(crc);
    return HeaderCheck::BadCrc8;
  }
  return HeaderCheck::Ok;
}

}  // namespace

std::shared_ptr<Buffer> AiPrivateProtoHeader::serializeToString(std::shared_ptr<Buffer> pBuf) {
  size_t payloadSize = 0;
  uint16_t len = 0;
  if (pBuf) {
    CHECK(pBuf->size() > 0);
    payloadSize = pBuf->size();
    if (payloadSize > kMaxPayload) {
      LOG(ERROR) << "payload of " << payloadSize << " bytes does not fit the frame's length field (at most "
                 << kMaxPayload << " bytes): frame not built";
      return nullptr;
    }
    len = static_cast<uint16_t>(payloadSize + kCrc16Bytes);
  }
  datalen = len;
  const size_t frameSize = kHeaderBytes + len;

  auto frame = std::make_shared<BufferRaw>();
  frame->setCapacity(static_cast<uint32_t>(frameSize));
  auto* out = reinterpret_cast<uint8_t*>(frame->data());
  out[0] = head;
  out[1] = version;
  out[2] = type;
  wire::Writer(out + 3, 2).u16(len);
  out[5] = sequence;
  out[6] = command;
  out[7] = getcrc8(out, 7);
  if (pBuf) {
    std::memcpy(out + kHeaderBytes, pBuf->data(), payloadSize);
    const uint16_t crc = getcrc16(out + kHeaderBytes, payloadSize);
    wire::Writer(out + kHeaderBytes + payloadSize, 2).u16(crc);
  }
  frame->setSize(static_cast<uint32_t>(frameSize));
  return frame;
}

std::shared_ptr<Buffer> AiPrivateProtoHeader::parseFromString(std::shared_ptr<Buffer> const& frame) {
  if (!frame || frame->size() < kHeaderBytes) return nullptr;
  const auto* p = reinterpret_cast<const uint8_t*>(frame->data());
  if (p[0] != kHead) return nullptr;
  const uint16_t len = readLe16(p + 3);
  if (len == 1 || len == 2) {
    LOG(ERROR) << "datalen must include crc16, so it should be zero or greater than 2.";
    return nullptr;
  }
  if (frame->size() < kHeaderBytes + len) {
    LOG(ERROR) << "packet not recieved finished: require " << (kHeaderBytes + len) << " bytes, but recieved "
               << frame->size() << " bytes.";
    return nullptr;
  }
  const uint8_t crc = getcrc8(p, 7);
  if (crc != p[7]) {
    LOG(ERROR) << "CRC8 Checked Failed, recieved " << static_cast<int>(p[7]) << ", but calc is "
               << static_cast<int>(crc);
    return nullptr;
  }
  version = p[1];
  type = p[2];
  datalen = len;
  sequence = p[5];
  command = p[6];

  const size_t payloadSize = len > 0 ? len - kCrc16Bytes : 0;
  auto payload = std::make_shared<BufferRaw>();
  payload->setCapacity(static_cast<uint32_t>(payloadSize));
  if (payloadSize > 0) std::memcpy(payload->data(), p + kHeaderBytes, payloadSize);
  payload->setSize(static_cast<uint32_t>(payloadSize));
  return payload;
}

AiPrivateFrameAssembler::AiPrivateFrameAssembler(size_t maxFrameBytes)
    : _max(std::max(maxFrameBytes, AiPrivateProtoHeader::kHeaderBytes)) {}

void AiPrivateFrameAssembler::compact() {
  if (_begin == 0) return;
  _buf.erase(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(_begin));
  _begin = 0;
}

void AiPrivateFrameAssembler::feed(const char* data, size_t size, const FrameCB& onFrame) {
  constexpr size_t kHdr = AiPrivateProtoHeader::kHeaderBytes;
  uint64_t skipped = 0;
  while (size > 0) {
    // The rest of an oversized frame goes straight to the floor.
    if (_skipRemaining > 0) {
      const size_t n = std::min(_skipRemaining, size);
      _skipRemaining -= n;
      data += n;
      size -= n;
      continue;
    }
    // Take no more than a frame's worth at a time, so the buffer stays bounded.
    const size_t room = _max - pending();
    const size_t n = std::min(room, size);
    compact();
    _buf.insert(_buf.end(), data, data + n);
    data += n;
    size -= n;

    for (;;) {
      const auto* p = reinterpret_cast<const uint8_t*>(_buf.data()) + _begin;
      const size_t have = pending();
      if (have == 0) break;
      if (p[0] != AiPrivateProtoHeader::kHead) {
        const auto* start = static_cast<const uint8_t*>(std::memchr(p, AiPrivateProtoHeader::kHead, have));
        const size_t drop = start ? static_cast<size_t>(start - p) : have;
        _begin += drop;
        skipped += drop;
        continue;
      }
      if (have < kHdr) break;
      if (checkHeader(p) != HeaderCheck::Ok) {
        _begin += 1;  // resynchronise on the next start byte
        skipped += 1;
        continue;
      }
      const size_t frameBytes = kHdr + readLe16(p + 3);
      if (frameBytes > _max) {
        LOG(ERROR) << "frame of " << frameBytes << " bytes is larger than the limit of " << _max
                   << " bytes: skipped";
        ++_stats.oversized;
        const size_t drop = std::min(frameBytes, have);
        _begin += drop;
        _skipRemaining = frameBytes - drop;
        break;  // the outer loop drops the remainder from the input
      }
      if (have < frameBytes) break;
      auto frame = std::make_shared<BufferRaw>();
      frame->setCapacity(static_cast<uint32_t>(frameBytes));
      std::memcpy(frame->data(), p, frameBytes);
      frame->setSize(static_cast<uint32_t>(frameBytes));
      _begin += frameBytes;
      ++_stats.frames;
      onFrame(frame);
    }
    if (_begin == _buf.size()) {
      _buf.clear();
      _begin = 0;
    }
  }
  if (skipped > 0) {
    _stats.skippedBytes += skipped;
    LOG(ERROR) << "skipped " << skipped << " bytes that start no valid frame";
  }
}
