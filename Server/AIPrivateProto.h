#pragma once
// The private feature protocol's frame:
//
//   0 head 0xAA | 1 version | 2 type | 3-4 datalen L (LE) | 5 sequence | 6 command |
//   7 CRC8 of bytes 0-6 | 8.. payload (L - 2 bytes) | CRC16 of the payload (LE)
//
// L is the payload size + 2 (the CRC16) when a payload is present and 0 when not, so a
// frame has 8 bytes without a payload and payload size + 10 with one; L = 1 and L = 2 are
// invalid. The CRC16 of a received frame is not verified.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "platform/log/LogRate.h"

enum AiPrivateFrameType : uint8_t {
  AIPRIVATE_TYPE_REQUEST = 0,
  AIPRIVATE_TYPE_PUSH = 1,
  AIPRIVATE_TYPE_RESPONSE = 2,
};

enum AiPrivateCommand : uint8_t {
  AIPRIVATE_CMD_PUSH_SWITCH = 0x10,
  AIPRIVATE_CMD_FACE_FEATURE = 0x20,
};

#pragma pack(push, 1)
struct AiPrivateProtoHeader {
  uint8_t head = 0xAA;
  uint8_t version = 1;
  uint8_t type = 0;
  uint16_t datalen = 0;
  uint8_t sequence = 0;
  uint8_t command = 0;

  static constexpr uint8_t kHead = 0xAA;
  static constexpr size_t kHeaderBytes = 8;  // the seven fields and the CRC8
  static constexpr size_t kCrc16Bytes = 2;
  // The largest payload the 16-bit length field can describe.
  static constexpr size_t kMaxPayload = 0xFFFF - kCrc16Bytes;

  // A new buffer holding the frame of this header and `payload` (null: none); sets
  // `datalen`. A non-null empty payload is a programming error (fatal check). A payload
  // larger than kMaxPayload is refused: error line, null result, header unchanged.
  std::shared_ptr<Buffer> serializeToString(std::shared_ptr<Buffer> payload);

  // Parses the frame at the start of `frame` into this header (`head` keeps its value) and
  // returns its payload (empty, not null, when L = 0); null, with an error line for a bad
  // length or CRC8, when the frame is rejected. Bytes after the frame are ignored.
  std::shared_ptr<Buffer> parseFromString(std::shared_ptr<Buffer> const& frame);
};
#pragma pack(pop)
static_assert(sizeof(AiPrivateProtoHeader) == 7, "AiPrivateProtoHeader must stay packed");

// Reassembles frames from a byte stream: bytes before a start byte are skipped, a header
// whose CRC8 or length field is wrong is skipped one byte at a time (resynchronising on the
// next start byte), a frame declaring more than the size limit is skipped whole, and a
// frame split over several receives is delivered once complete. It never holds more than
// the limit's worth of bytes.
//
// Skipped bytes are logged once per run, however many receives the run spans: one ERROR
// line with the number of bytes and the first bad header's fault, when the next good
// header arrives or the assembler goes away, and one line per kRunReportBytes while a run
// goes on. So a flood of start bytes costs a line per MiB, not a line per byte. Those lines and
// the line of each oversized frame are each bounded by a log rate when given one
// (setLogRates: at most 10 a second, then a count), so that short runs or many oversized
// frames cost at most that many lines either.
class AiPrivateFrameAssembler {
 public:
  using FrameCB = std::function<void(const std::shared_ptr<Buffer>& frame)>;

  // The default limit is the connection's read-buffer size.
  static constexpr size_t kDefaultMaxFrame = 4096;

  // A skipping run still going on is logged each time it grows by this much.
  static constexpr uint64_t kRunReportBytes = 1u << 20;

  explicit AiPrivateFrameAssembler(size_t maxFrameBytes = kDefaultMaxFrame);
  ~AiPrivateFrameAssembler();
  AiPrivateFrameAssembler(const AiPrivateFrameAssembler&) = delete;
  AiPrivateFrameAssembler& operator=(const AiPrivateFrameAssembler&) = delete;

  // The bounds on the lines of skipped bytes and of oversized frames (null: every line).
  void setLogRates(std::shared_ptr<LogRate> skippedLines, std::shared_ptr<LogRate> oversizedLines) {
    _skippedLines = std::move(skippedLines);
    _oversizedLines = std::move(oversizedLines);
  }

  // Consumes the bytes; calls `onFrame` for each complete frame (the frame's bytes alone,
  // L + 8 of them), in stream order.
  void feed(const char* data, size_t size, const FrameCB& onFrame);

  // Bytes held for an incomplete frame.
  size_t pending() const { return _buf.size() - _begin; }
  // An oversized frame whose rest is still being dropped.
  bool skipping() const { return _skipRemaining > 0; }
  // Frames over: delivered, and oversized ones skipped to their last byte.
  uint64_t framesEnded() const { return _stats.frames + _stats.oversized - (skipping() ? 1 : 0); }
  size_t maxFrameBytes() const { return _max; }

  // What was thrown away so far.
  struct Stats {
    uint64_t frames = 0;         // frames delivered
    uint64_t skippedBytes = 0;   // garbage and bad headers
    uint64_t oversized = 0;      // frames above the limit, skipped whole
  };
  const Stats& stats() const { return _stats; }

 private:
  void compact();
  // Drops n bytes at the front into the current run; `badHeader` is the header that failed
  // (null for bytes before a start byte).
  void skip(size_t n, const uint8_t* badHeader);
  // Logs and closes the current run, if any.
  void endRun();

  struct Run {
    uint64_t skipped = 0;
    std::string firstFault;
  };

  size_t _max;
  std::vector<char> _buf;
  size_t _begin = 0;
  size_t _skipRemaining = 0;  // bytes of an oversized frame still to drop
  Stats _stats;
  Run _run;
  std::shared_ptr<LogRate> _skippedLines;
  std::shared_ptr<LogRate> _oversizedLines;
};
