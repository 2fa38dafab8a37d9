#pragma once
// The reading side of one device-bus peer, apart from the socket: the length word, the
// frame, its header, and the declaration that must come before any packet. The bus reads
// exactly needed() bytes into buffer() and calls consumed(); a false answer closes the
// peer with the reason given. feed() takes bytes as they come (any cut), for callers that
// hold a stream rather than a socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/link/OrviProtoHeader.h"

class BusFrameReader {
 public:
  struct Handlers {
    // A declaration whose own bytes are sound (1 to 32 devices, none 0 or 3): the bus's
    // answer, "" to accept it or why it is refused (a device another peer speaks for), which
    // consumed() gives as its reason unchanged.
    std::function<std::string(const uint8_t* devices, size_t n)> declare;
    // A packet after a declaration: its header and the whole frame (header first); the
    // frame's length word is lengthWord().
    std::function<void(const OrviProtoHeader& header, const uint8_t* frame, size_t n)> packet;
  };

  explicit BusFrameReader(Handlers handlers) : _handlers(std::move(handlers)) {}

  uint8_t* buffer() { return _inFrame ? _frame.data() : _len; }
  size_t needed() const { return _inFrame ? _frame.size() : sizeof _len; }
  // The bytes of buffer() have been read: false with the reason when the peer must go.
  bool consumed(std::string* why);
  // Bytes in any cut; false with the reason at the first fault (the rest is not read).
  bool feed(const uint8_t* data, size_t n, std::string* why);

  const uint8_t* lengthWord() const { return _len; }
  bool declared() const { return _declared; }
  // Between a frame's length word and its last byte.
  bool inFrame() const { return _inFrame; }
  // Bytes of the step under way that feed() holds.
  size_t partial() const { return _have; }

 private:
  bool onFrame(std::string* why);

  Handlers _handlers;
  bool _inFrame = false;
  bool _declared = false;
  uint8_t _len[4] = {0, 0, 0, 0};
  std::vector<uint8_t> _frame;
  size_t _have = 0;  // feed(): bytes of needed() already in buffer()
};
