/*
 * Builds and parses single protocol frames, and cuts a received byte stream into such frames.
 * Received bytes go through feed() into a buffer, where a start byte and a valid header open a
 * frame; the callback gets a copy once all its bytes are there. Bytes that cannot start a frame
 * are counted into a run, which the next valid header or the destructor closes with a log line.
 * The consumed front of the buffer is only marked by an offset and erased later.
 */
#include "Server/AIPrivateProto.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "WireCodec.h"
#include "platform/link/LinkNames.h"

namespace {

uint16_t readLe16(const uint8_t* p) { return wire::Reader(p, 2).u16(); }

// Why the eight header bytes at `p` (p[0] is the start byte) start no frame, in the
// parser's words; empty when they do.
std::string headerFault(const uint8_t* p) {
  const uint16_t len = readLe16(p + 3);
  if (len == 1 || len == 2) return "datalen must include crc16, so it should be zero or greater than 2.";
  const uint8_t crc = getcrc8(p, 7);
  if (crc != p[7]) {
    return "CRC8 Checked Failed, recieved " + std::to_string(p[7]) + ", but calc is " + std::to_string(crc);
  }
  return std::string();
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
    // A payload of 10 bytes gives a length of 12 and a frame of 20 bytes. The size check above
    // keeps this sum within 16 bits.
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
  // Must follow the writes of bytes 0 to 6, which it covers.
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
    LOG_PEER_CAUSED("lines of frames that fail to parse", ERROR)
        << "datalen must include crc16, so it should be zero or greater than 2.";
    return nullptr;
  }
  // A length of 12 needs 20 bytes in the buffer; without this test the copy below would read past
  // its end.
  if (frame->size() < kHeaderBytes + len) {
    LOG_PEER_CAUSED("lines of frames that fail to parse", ERROR)
        << "packet not recieved finished: require " << (kHeaderBytes + len) << " bytes, but recieved "
        << frame->size() << " bytes.";
    return nullptr;
  }
  const uint8_t crc = getcrc8(p, 7);
  if (crc != p[7]) {
    LOG_PEER_CAUSED("lines of frames that fail to parse", ERROR)
        << "CRC8 Checked Failed, recieved " << static_cast<int>(p[7]) << ", but calc is " << static_cast<int>(crc);
    return nullptr;
  }
  // The fields are assigned only after every check has passed, so a rejected frame leaves this
  // header as it was.
  version = p[1];
  type = p[2];
  datalen = len;
  sequence = p[5];
  command = p[6];

  // Lengths 1 and 2 were refused above, so the subtraction cannot wrap and leaves at least one
  // byte.
  const size_t payloadSize = len > 0 ? len - kCrc16Bytes : 0;
  auto payload = std::make_shared<BufferRaw>();
  payload->setCapacity(static_cast<uint32_t>(payloadSize));
  if (payloadSize > 0) std::memcpy(payload->data(), p + kHeaderBytes, payloadSize);
  payload->setSize(static_cast<uint32_t>(payloadSize));
  return payload;
}

// The limit is never below 8 bytes, since feed() must be able to hold a whole header to judge it.
AiPrivateFrameAssembler::AiPrivateFrameAssembler(size_t maxFrameBytes)
    : _max(std::max(maxFrameBytes, AiPrivateProtoHeader::kHeaderBytes)) {}

AiPrivateFrameAssembler::~AiPrivateFrameAssembler() {
  // Bytes still held never became a frame: they belong to the run, if one is open.
  if (_run.skipped > 0) {
    _run.skipped += pending();
    _stats.skippedBytes += pending();
  }
  endRun();
}

void AiPrivateFrameAssembler::skip(size_t n, const uint8_t* badHeader) {
  if (_run.skipped == 0 && badHeader) _run.firstFault = headerFault(badHeader);
  // Comparing the quotients before and after detects crossing a multiple of kRunReportBytes, even
  // when a skip does not land on it: 1048570 plus 10 takes the quotient from 0 to 1.
  const uint64_t before = _run.skipped;
  _run.skipped += n;
  _stats.skippedBytes += n;
  _begin += n;
  // A run that does not end still shows, once per kRunReportBytes.
  if (before / kRunReportBytes != _run.skipped / kRunReportBytes) {
    LOG_BOUNDED(_skippedLines, ERROR) << "skipped " << _run.skipped << " bytes that start no valid frame so far";
  }
}

void AiPrivateFrameAssembler::endRun() {
  if (_run.skipped == 0) return;
  LOG_BOUNDED(_skippedLines, ERROR) << "skipped " << _run.skipped << " bytes that start no valid frame"
                                    << (_run.firstFault.empty() ? "" : " (first bad header: ") << _run.firstFault
                                    << (_run.firstFault.empty() ? "" : ")");
  _run = Run();
}

void AiPrivateFrameAssembler::compact() {
  if (_begin == 0) return;
  // Shifts the remaining bytes to the front. This is done once per chunk of input rather than per
  // frame, which keeps many small frames cheap.
  _buf.erase(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(_begin));
  _begin = 0;
}

void AiPrivateFrameAssembler::feed(const char* data, size_t size, const FrameCB& onFrame) {
  constexpr size_t kHdr = AiPrivateProtoHeader::kHeaderBytes;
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
    // There is room for at least one byte, so the loop always advances: what the parsing below
    // leaves is either less than a header or less than a frame that fits the limit.
    const size_t n = std::min(room, size);
    compact();
    _buf.insert(_buf.end(), data, data + n);
    data += n;
    size -= n;

    for (;;) {
      // Recomputed on each pass because skips and delivered frames move _begin.
      const auto* p = reinterpret_cast<const uint8_t*>(_buf.data()) + _begin;
      const size_t have = pending();
      if (have == 0) break;
      if (p[0] != AiPrivateProtoHeader::kHead) {
        // Jumps to the next possible start byte, or drops everything held when there is none.
        const auto* start = static_cast<const uint8_t*>(std::memchr(p, AiPrivateProtoHeader::kHead, have));
        skip(start ? static_cast<size_t>(start - p) : have, nullptr);
        continue;
      }
      if (have < kHdr) break;
      // Only one byte is dropped on failure, because the true start byte may lie among the other
      // seven.
      if (getcrc8(p, 7) != p[7] || readLe16(p + 3) == 1 || readLe16(p + 3) == 2) {
        skip(1, p);  // resynchronise on the next start byte
        continue;
      }
      endRun();  // a header that holds: whatever was skipped before it is one run
      const size_t frameBytes = kHdr + readLe16(p + 3);
      if (frameBytes > _max) {
        LOG_BOUNDED(_oversizedLines, ERROR)
            << "frame of " << frameBytes << " bytes is larger than the limit of " << _max << " bytes: skipped";
        ++_stats.oversized;
        // With a limit of 4096, a declared frame of 5000 bytes and 4096 held, 4096 are dropped now
        // and 904 remain to be dropped from later input.
        const size_t drop = std::min(frameBytes, have);
        _begin += drop;
        _skipRemaining = frameBytes - drop;
        break;  // the outer loop drops the remainder from the input
      }
      // The bytes stay in the buffer, and the header is checked again when more arrive.
      if (have < frameBytes) break;
      auto frame = std::make_shared<BufferRaw>();
      frame->setCapacity(static_cast<uint32_t>(frameBytes));
      // Delivers a copy, so the callback may keep the frame after the stream buffer is reused.
      std::memcpy(frame->data(), p, frameBytes);
      frame->setSize(static_cast<uint32_t>(frameBytes));
      // The frame is consumed and counted before the callback runs, so an exception from it does
      // not cause the same frame to be delivered again.
      _begin += frameBytes;
      ++_stats.frames;
      onFrame(frame);
    }
    if (_begin == _buf.size()) {
      _buf.clear();
      _begin = 0;
    }
  }
}
