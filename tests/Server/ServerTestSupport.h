#pragma once
// Helpers of the private-protocol tests: a log collector, frame builders and a blocking
// loopback client.

#include <arpa/inet.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/link/LinkNames.h"
#include "tests/support/LogCapture.h"

namespace srvtest {

using Bytes = std::vector<uint8_t>;

// Every log line while it lives.

// A frame as a client would build it: header, CRC8, payload and its CRC16.
inline Bytes makeFrame(uint8_t type, uint8_t seq, uint8_t cmd, const Bytes& payload, uint8_t version = 1) {
  const uint16_t len = payload.empty() ? 0 : static_cast<uint16_t>(payload.size() + 2);
  Bytes f = {0xAA, version, type, static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8), seq, cmd};
  f.push_back(getcrc8(f.data(), 7));
  if (!payload.empty()) {
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = getcrc16(payload.data(), payload.size());
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
  }
  return f;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A TCP port on loopback that nobody listens on right now.
inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking client on 127.0.0.1.
class Client {
 public:
  // rcvbuf > 0 shrinks the receive buffer before connecting.
  explicit Client(uint16_t port, int rcvbuf = 0) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    sockaddr_in l{};
    socklen_t n = sizeof(l);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&l), &n);
    _localPort = ntohs(l.sin_port);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return _connected; }
  uint16_t localPort() const { return _localPort; }
  void close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

  // Ends this side (shutdown(SHUT_WR)): the server sees the end of file, the client reads on.
  void endWriting() { ::shutdown(_fd, SHUT_WR); }

  bool write(const Bytes& b) { return ::send(_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

  // Reads exactly n bytes, waiting at most `ms` in all; fewer on time-out or close.
  Bytes read(size_t n, int ms = 5000) {
    Bytes out;
    out.reserve(n);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[65536];
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      const ssize_t r = ::recv(_fd, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  // True when nothing arrives within `ms`.
  bool silent(int ms) {
    Bytes b = read(1, ms);
    return b.empty();
  }

  // True when the server closes the connection within `ms` (bytes before the end are skipped).
  bool closedByServer(int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      const ssize_t r = ::recv(_fd, buf, sizeof(buf), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
  }

 private:
  int _fd = -1;
  bool _connected = false;
  uint16_t _localPort = 0;
};

}  // namespace srvtest
