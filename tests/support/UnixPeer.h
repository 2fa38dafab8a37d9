#pragma once
// A test's client of a Unix-domain stream socket (the detection feed, an accept loop): raw bytes
// out, lines or everything until the close in; every wait is bounded.
//
//   trktest::UnixPeer peer(path);            // peer.connected
//   peer.send("[]\n");  peer.line();         // "OK 0", "" after 5 s of nothing, "<closed>"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace trktest {

class UnixPeer {
 public:
  explicit UnixPeer(const std::string& path) {
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~UnixPeer() { ::close(_fd); }
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;
  // False once the server has closed the connection.
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Sends what the socket takes now without waiting: the bytes taken (0 when it is full).
  size_t trySend(const std::string& bytes, size_t from = 0) {
    const ssize_t n = ::send(_fd, bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? size_t(n) : 0;
  }
  // Sends until the socket takes no more: the bytes taken.
  size_t fill(const std::string& chunk) {
    size_t total = 0;
    for (size_t n; (n = trySend(chunk)) > 0;) total += n;
    return total;
  }
  // The answer lines that have arrived, without waiting; each is checked against `expected`.
  size_t takeLines(const std::string& expected) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) _in.append(buf, size_t(n));
    size_t lines = 0;
    size_t start = 0;
    for (size_t nl; (nl = _in.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
      EXPECT_EQ(_in.compare(start, nl - start, expected), 0) << _in.substr(start, nl - start);
    _in.erase(0, start);
    return lines;
  }
  // Reads at most `max` bytes that have arrived, without waiting: the bytes read.
  size_t readUpTo(size_t max) {
    char buf[4096];
    const ssize_t n = ::recv(_fd, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
    return n > 0 ? size_t(n) : 0;
  }
  // True once the server has closed the connection (read nothing meanwhile); waits at most waitMs.
  bool closedByFeed(int waitMs) {
    pollfd p{_fd, POLLRDHUP, 0};
    return ::poll(&p, 1, waitMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  // The next answer line, "" when none came, "<closed>" when the server closed the connection.
  std::string line(int waitMs = 5000) {
    for (;;) {
      const size_t nl = _in.find('\n');
      if (nl != std::string::npos) {
        std::string l = _in.substr(0, nl);
        _in.erase(0, nl + 1);
        return l;
      }
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      _in.append(buf, size_t(n));
    }
  }
  // The bytes until the server closes (closed = true), or until `waitMs` passes without any.
  std::string readUntilClosed(bool* closed, int waitMs = 5000) {
    std::string in;
    in.swap(_in);
    *closed = false;
    for (;;) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return in;
      char buf[4096];
      const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        return in;
      }
      in.append(buf, size_t(n));
    }
  }
  bool connected = false;

 private:
  int _fd = -1;
  std::string _in;
};

}  // namespace trktest
