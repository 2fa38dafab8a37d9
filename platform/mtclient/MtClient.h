#pragma once
// The test-frame client: sends NV12 or ABGR frames (32-byte header, magic 0x768A359F, then
// the payload) to a frame server and reports its replies. Not a tool of the board: it plays
// the simulator that feeds the frame servers.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace mtclient {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 36729;
  int width = 1280;
  int height = 720;
  uint32_t type = 1;          // 1 NV12, 7 ABGR
  std::string jpeg;           // picture scaled to width x height; empty: the pattern
  int pattern = 0;            // pattern number
  uint32_t index = 0;         // index of the first frame, the next ones count up
  int count = 1;              // frames to send
  bool backToBack = false;    // send every frame without waiting for replies (read as they come)
  size_t raw = 0;             // headerless replies of this many bytes (0: framed replies)
  std::string savePrefix;     // payloads saved as <prefix><index>.bin
  int timeoutMs = 10000;      // wait per reply
  int ffd = 0;                // face-feature requests: 0 off, 1 the record, 2 a corrupted copy
};

// Face-feature mode (mt_net_ffd, port 12393): the NV12 picture (the JPEG or the pattern) is
// placed in media memory, which must be the shared pool (TRK_MMZ_SHARED, the server's
// name), and its 40-byte record is sent `count` times (the corrupted copy points its Y plane
// outside the pool). One line a request:
//   FFD bytes=484 fnv=<16 hex digits>
//   NO REPLY
// Returns as run() does; 2 also without TRK_MMZ_SHARED.
int run_ffd(const Options& o, std::ostream& out, std::ostream& err);

// The frame payload (NV12: packed Y rows then UV rows; ABGR: 4 bytes a pixel), or an empty
// text with a message in `error`; `unreadable` (when given) is set when the cause is the
// picture file (missing, not a regular file, larger than the media pool, not a JPEG).
std::string make_payload(const Options& o, std::string* error, bool* unreadable = nullptr);
// The 32-byte header and the payload; stride = width (NV12) or 4 x width (ABGR).
std::string make_frame(const Options& o, const std::string& payload, uint32_t index);
// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(const void* data, size_t n);

// The 32-byte header of a frame server's reply (the request's header with its fields rewritten).
struct ReplyHeader {
  uint32_t magic = 0, width = 0, height = 0, stride = 0, type = 0, index = 0, reserved = 0, len = 0;
  static constexpr size_t kBytes = 32;
  static constexpr uint32_t kMagic = 0x768A359F;
  static constexpr uint32_t kMaxLen = 64u << 20;  // more is no frame server's answer
  static ReplyHeader read(const char* bytes);      // kBytes bytes, little-endian
  // The magic, and a length of at most kMaxLen.
  bool valid() const { return magic == kMagic && len <= kMaxLen; }
};

// Cuts the replies out of the bytes a frame server sends, as they arrive: framed replies (a
// ReplyHeader, then len payload bytes) or, with `raw`, headerless replies of that many bytes.
//   reader.feed(bytes, n);
//   while ((got = reader.next(header, payload)) != ReplyReader::Next::None) ...
// It holds the bytes of the reply under way (and those after it until next() takes them).
class ReplyReader {
 public:
  enum class Next { None, Reply, Bad };
  explicit ReplyReader(size_t raw = 0) : _raw(raw) {}
  void feed(const char* data, size_t n);
  // Reply: a whole reply (the header is left as it was for headerless replies); Bad: a header
  // that is not valid(), in `header` (the stream cannot be cut past it: nothing more comes);
  // None: no whole reply held.
  Next next(ReplyHeader& header, std::string& payload);
  // Bytes held of the reply under way; its header when the whole header is held (framed).
  size_t held() const { return _in.size(); }
  bool pendingHeader(ReplyHeader& header) const;

 private:
  size_t _raw;
  std::string _in;
  bool _bad = false;
};

// The 40-byte face-feature request record of an NV12 picture in media memory.
std::string ffd_record(uint32_t virY, uint32_t virUV, uint64_t phyY, uint64_t phyUV, uint32_t stride, int width,
                       int height);

// Sends the frames and prints one line a reply:
//   REPLY index=I width=W height=H stride=S type=T reserved=R len=L fnv=<16 hex digits>
//   RAW bytes=N fnv=<16 hex digits>
//   NO REPLY (timeout or connection closed; for a short raw reply also its byte count)
// One frame at a time, each after the previous one's reply (the run stops at the first frame
// without one), or back to back: all sent while the replies are read as they come, then a
// "NO REPLY" line for every frame left without an answer (after a line on `err` saying why).
// Returns 0 when every frame got its reply, 1 when one did not, the connection failed or the
// picture file cannot be read (before anything is sent), 2 when the options cannot make
// frames.
int run(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace mtclient
