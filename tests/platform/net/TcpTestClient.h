#pragma once
// A blocking loopback TCP client for the server tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class TestClient {
 public:
  explicit TestClient(uint16_t port, int rcvbuf = 0) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _ok = ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~TestClient() {
    if (_fd >= 0) ::close(_fd);
  }
  bool ok() const { return _ok; }
  // This end's port: the peer's port as the server sees it.
  uint16_t localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  int fd() const { return _fd; }
  // Closes with a reset: the client is gone altogether.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(_fd);
    _fd = -1;
  }
  bool send(const std::string& s) { return ::send(_fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads exactly n bytes, or fewer when the time-out (between arrivals) passes or the peer
  // closes. The default is generous: a read returns as soon as the bytes are there.
  std::string read(size_t n, int timeoutMs = 20000) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      ssize_t r = ::recv(_fd, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }
  // True when the server closed the connection within the time-out (data before the end is skipped).
  bool closedByPeer(int timeoutMs = 20000) {
    char buf[65536];
    for (;;) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      ssize_t r = ::recv(_fd, buf, sizeof(buf), 0);
      if (r <= 0) return true;
    }
  }

 private:
  int _fd = -1;
  bool _ok = false;
};
