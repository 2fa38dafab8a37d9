// The test client against a scripted loopback peer: the frames it sends (header fields,
// payload sizes, back to back), the lines it prints for framed and headerless replies, and
// its exit status when a reply is missing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "WireCodec.h"
#include "platform/mtclient/MtClient.h"

namespace {

// One connection on an ephemeral port; `serve` gets the accepted socket (with socket buffers of
// `bufferBytes` each way when given, so that a side that does not read blocks the other soon).
class Peer {
 public:
  explicit Peer(std::function<void(int)> serve, int bufferBytes = 0) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (bufferBytes > 0) {
      ::setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
      ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(_fd, 1);
    socklen_t len = sizeof(a);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    _thread = std::thread([this, serve] {
      const int c = ::accept(_fd, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        ::close(c);
      }
    });
  }
  ~Peer() {
    _thread.join();
    ::close(_fd);
  }
  uint16_t port = 0;

 private:
  int _fd = -1;
  std::thread _thread;
};

std::string read_n(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

bool send_all(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

struct Header {
  uint32_t magic, width, height, stride, type, index, reserved, len;
};
Header parse(const std::string& s) {
  wire::Reader r(s.data(), s.size());
  Header h{};
  h.magic = r.u32();
  h.width = r.u32();
  h.height = r.u32();
  h.stride = r.u32();
  h.type = r.u32();
  h.index = r.u32();
  h.reserved = r.u32();
  h.len = r.u32();
  return h;
}

TEST(MtClient, FramedRepliesBackToBack) {
  std::vector<Header> seen;
  std::ostringstream out, err;
  {
    Peer peer([&](int fd) {
      for (int i = 0; i < 3; ++i) {
        const Header h = parse(read_n(fd, 32));
        seen.push_back(h);
        read_n(fd, h.len);
      }
      for (const Header& h : seen) {  // replies only after all three frames arrived
        std::string reply(32 + 3, 'x');
        wire::Writer(&reply[0], 32).u32(h.magic).u32(1).u32(2).u32(3).u32(h.type).u32(h.index).u32(9).u32(3);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
    mtclient::Options o;
    o.port = peer.port;
    o.width = 20;
    o.height = 6;
    o.type = 7;
    o.index = 5;
    o.count = 3;
    o.backToBack = true;
    EXPECT_EQ(mtclient::run(o, out, err), 0) << err.str();
  }  // the peer's thread is joined before its record is read
  ASSERT_EQ(seen.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].magic, 0x768A359Fu);
    EXPECT_EQ(seen[i].index, 5 + i);
    EXPECT_EQ(seen[i].stride, 80u) << "ABGR rows are 4 x width";
    EXPECT_EQ(seen[i].len, 20u * 6 * 4);
  }
  const std::string hash = [] {
    char s[17];
    std::snprintf(s, sizeof(s), "%016llx", static_cast<unsigned long long>(mtclient::fnv1a64("xxx", 3)));
    return std::string(s);
  }();
  EXPECT_NE(out.str().find("REPLY index=7 width=1 height=2 stride=3 type=7 reserved=9 len=3 fnv=" + hash),
            std::string::npos)
      << out.str();
}

// A reply of `len` bytes of `fill` to the frame of header `h`.
std::string reply_to(const Header& h, uint32_t len, char fill = 'r') {
  std::string reply(32 + len, fill);
  wire::Writer(&reply[0], 32).u32(h.magic).u32(h.width).u32(h.height).u32(h.stride).u32(h.type).u32(h.index).u32(0).u32(len);
  return reply;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Back to back against a peer that serves as the frame servers do: it reads the next frame only
// once its reply to the last one is sent, and drops a client that does not read its reply
// within 3 s. Every frame is answered: the client reads while it sends.
TEST(MtClient, BackToBackReadsWhileItSends) {
  constexpr int kFrames = 80;
  constexpr uint32_t kReplyBytes = 1 << 20;
  std::ostringstream out, err;
  int served = 0;
  {
    Peer peer(
        [&](int fd) {
          timeval limit{3, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
          for (int i = 0; i < kFrames; ++i) {
            const Header h = parse(read_n(fd, 32));
            if (read_n(fd, h.len).size() != h.len || !send_all(fd, reply_to(h, kReplyBytes))) return;
            ++served;
          }
        },
        64 << 10);
    mtclient::Options o;
    o.port = peer.port;
    o.width = 416;
    o.height = 224;
    o.count = kFrames;
    o.backToBack = true;
    o.timeoutMs = 5000;
    EXPECT_EQ(mtclient::run(o, out, err), 0) << out.str() << err.str();
  }
  EXPECT_EQ(served, kFrames);
  EXPECT_EQ(count(out.str(), "REPLY index="), size_t(kFrames)) << out.str();
  EXPECT_EQ(count(out.str(), "len=" + std::to_string(kReplyBytes)), size_t(kFrames)) << out.str();
  EXPECT_EQ(out.str().find("NO REPLY"), std::string::npos) << out.str();
}

// Back to back, a frame the server does not answer (index 2 of 0-4), frames after it answered,
// the connection closed instead of the last answer: every frame without an answer gets its
// line, whatever its place, and the status is 1.
TEST(MtClient, BackToBackNamesEveryFrameLeftWithoutAReply) {
  std::ostringstream out, err;
  {
    Peer peer([](int fd) {
      for (int i = 0; i < 5; ++i) {
        const Header h = parse(read_n(fd, 32));
        read_n(fd, h.len);
        if (h.index != 2 && h.index != 4) send_all(fd, reply_to(h, 8));
      }
    });
    mtclient::Options o;
    o.port = peer.port;
    o.width = 16;
    o.height = 8;
    o.count = 5;
    o.backToBack = true;
    o.timeoutMs = 5000;
    EXPECT_EQ(mtclient::run(o, out, err), 1);
  }
  EXPECT_EQ(count(out.str(), "REPLY index="), 5u) << out.str();
  for (const char* line : {"\nREPLY index=0 ", "\nREPLY index=1 ", "\nREPLY index=3 ", "NO REPLY index=2\n", "NO REPLY index=4\n"})
    EXPECT_EQ(count("\n" + out.str(), line), 1u) << line << "\n" << out.str();
  EXPECT_NE(err.str().find("the server closed the connection; 2 of 5 frames not answered"), std::string::npos)
      << err.str();
}

TEST(MtClient, RawRepliesAndAMissingOne) {
  Peer peer([](int fd) {
    const Header h = parse(read_n(fd, 32));
    read_n(fd, h.len);
    EXPECT_EQ(h.len, 16u * 8 * 3 / 2) << "NV12";
    ::send(fd, "0123456789", 10, MSG_NOSIGNAL);
    read_n(fd, 32 + h.len);  // the second frame gets 4 bytes of 10
    ::send(fd, "abcd", 4, MSG_NOSIGNAL);
  });
  mtclient::Options o;
  o.port = peer.port;
  o.width = 16;
  o.height = 8;
  o.count = 2;
  o.raw = 10;
  o.timeoutMs = 2000;
  std::ostringstream out, err;
  EXPECT_EQ(mtclient::run(o, out, err), 1);
  EXPECT_NE(out.str().find("RAW bytes=10 fnv="), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("NO REPLY bytes=4 of 10"), std::string::npos) << out.str();
}

TEST(MtClient, RefusedOptions) {
  std::ostringstream out, err;
  mtclient::Options bad;
  bad.type = 3;
  EXPECT_EQ(mtclient::run(bad, out, err), 2);
  mtclient::Options missing;
  missing.jpeg = "/nonexistent/picture.jpg";
  EXPECT_EQ(mtclient::run(missing, out, err), 1) << "a picture that cannot be read is not a bad option";
  EXPECT_NE(err.str().find("/nonexistent/picture.jpg"), std::string::npos) << err.str();
}

}  // namespace
