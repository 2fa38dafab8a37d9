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
  bool backToBack = false;    // send all frames first, then read the replies
  size_t raw = 0;             // headerless replies of this many bytes (0: framed replies)
  std::string savePrefix;     // payloads saved as <prefix><index>.bin
  int timeoutMs = 10000;      // wait per reply
};

// The frame payload (NV12: packed Y rows then UV rows; ABGR: 4 bytes a pixel), or an empty
// text with a message in `error`.
std::string make_payload(const Options& o, std::string* error);
// The 32-byte header and the payload; stride = width (NV12) or 4 x width (ABGR).
std::string make_frame(const Options& o, const std::string& payload, uint32_t index);
// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(const void* data, size_t n);

// Sends the frames and prints one line a reply:
//   REPLY index=I width=W height=H stride=S type=T reserved=R len=L fnv=<16 hex digits>
//   RAW bytes=N fnv=<16 hex digits>
//   NO REPLY (timeout or connection closed; for a short raw reply also its byte count)
// Returns 0 when every frame got its reply, 1 when one did not or the connection failed, 2
// when the frames cannot be made.
int run(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace mtclient
