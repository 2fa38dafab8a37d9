// The TCP framework and the server template over loopback.

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "TcpServer.h"
#include "TcpTestClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {

std::shared_ptr<Buffer> bufferOf(const std::string& s) {
  auto b = std::make_shared<BufferRaw>();
  b->setCapacity(uint32_t(s.size()));
  std::memcpy(b->data(), s.data(), s.size());
  b->setSize(uint32_t(s.size()));
  return b;
}

std::atomic<int> g_errors{0};
std::atomic<int> g_managed{0};
std::atomic<int> g_heavy{0};
constexpr size_t kHeavyBytes = 1u << 20;
constexpr size_t kSlowBytes = 16u << 20;

// Frames of one length byte and that many bytes; each frame is answered with its bytes
// upper-cased. "F" answers with 16 MiB in 64 buffers, "H" with one buffer of 1 MiB (counted in
// g_heavy), "S" with one buffer of 16 MiB; the read buffer is small so that frames split.
class FrameSession : public TcpSession {
 public:
  explicit FrameSession(const Socket::Ptr& sock) : TcpSession(sock) {
    auto buf = std::make_shared<BufferRaw>();
    buf->setCapacity(7);
    sock->setReadBuffer(buf);
    sock->setSendTimeOutSecond(10);
  }
  void onRecv(const std::shared_ptr<Buffer>& data) override {
    _pending.append(data->data(), data->size());
    while (!_pending.empty() && _pending.size() >= size_t(uint8_t(_pending[0])) + 1) {
      std::string frame = _pending.substr(1, uint8_t(_pending[0]));
      _pending.erase(0, frame.size() + 1);
      ++_frames;
      if (frame == "F") {
        std::string chunk(256 * 1024, 'x');
        for (int i = 0; i < 64; ++i) send(bufferOf(chunk));
        continue;
      }
      if (frame == "S") {
        send(bufferOf(std::string(kSlowBytes, 's')));
        continue;
      }
      if (frame == "H") {
        ++g_heavy;
        send(bufferOf(std::string(kHeavyBytes, 'h')));
        continue;
      }
      for (char& c : frame) c = char(toupper(c));
      send(bufferOf(frame));
    }
  }
  void onError(const SockException& err) override { ++g_errors; }
  void onManager() override { ++g_managed; }
  bool holdsPartialFrame() const override { return !_pending.empty(); }
  uint64_t framesHandled() const override { return _frames; }

 private:
  std::string _pending;
  uint64_t _frames = 0;
};

std::string frame(const std::string& s) { return std::string(1, char(s.size())) + s; }

// A free loopback port (taken and released).
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CountingServer : public TcpServer {
 public:
  using TcpServer::TcpServer;
  static std::atomic<int> created;
  Ptr onCreatServer(const EventPoller::Ptr& poller) override {
    ++created;
    return std::make_shared<CountingServer>(poller, false);
  }
};
std::atomic<int> CountingServer::created{0};

// A server of FrameSession on loopback with the options `edit` sets.
std::shared_ptr<TcpServer> startWith(const std::function<void(TcpServer::Options&)>& edit) {
  auto server = std::make_shared<TcpServer>();
  TcpServer::Options options;
  edit(options);
  server->setOptions(options);
  server->start<FrameSession>(0, "127.0.0.1", 64);
  return server;
}

// FrameSession with a send time-out of 1 s.
class ShortSendTimeoutSession : public FrameSession {
 public:
  explicit ShortSendTimeoutSession(const Socket::Ptr& sock) : FrameSession(sock) { sock->setSendTimeOutSecond(1); }
};

// The peers as their sessions were told at construction.
std::mutex g_peersMtx;
std::vector<std::string> g_peers;
class NamingSession : public FrameSession {
 public:
  explicit NamingSession(const Socket::Ptr& sock) : FrameSession(sock) {
    std::lock_guard<std::mutex> lk(g_peersMtx);
    g_peers.push_back(get_peer_ip() + ":" + std::to_string(get_peer_port()));
  }
};

// Takes every free descriptor of the process (its limit lowered to 512 first) until released,
// as a process out of descriptors is.
class DescriptorHog {
 public:
  DescriptorHog() {
    ::getrlimit(RLIMIT_NOFILE, &_saved);
    rlimit lower = _saved;
    if (lower.rlim_cur > 512) lower.rlim_cur = 512;
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) _fds.push_back(fd);
    full = errno == EMFILE;
  }
  ~DescriptorHog() { release(); }
  void release() {
    for (int fd : _fds) ::close(fd);
    _fds.clear();
    ::setrlimit(RLIMIT_NOFILE, &_saved);
  }
  bool full = false;

 private:
  rlimit _saved{};
  std::vector<int> _fds;
};

// A client socket made now and connected later (when the process may have no descriptor left).
class LateClient {
 public:
  LateClient() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~LateClient() {
    if (_fd >= 0) ::close(_fd);
  }
  bool connect(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  uint16_t localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // Closes with a reset: the peer is gone before the server may have accepted it.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(_fd);
    _fd = -1;
  }
  int fd() const { return _fd; }

 private:
  int _fd;
};

}  // namespace

TEST(TcpServerTest, ManyClientsWithSplitAndCoalescedFrames) {
  auto server = std::make_shared<TcpServer>(nullptr, true);
  testing::internal::CaptureStderr();
  server->start<FrameSession>(0, "127.0.0.1", 64);
  const uint16_t port = server->getPort();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("TCP Server listening on 127.0.0.1:0"));
  ASSERT_NE(port, 0);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&, i] {
      TestClient c(port);
      if (!c.ok()) return;
      // Two frames in one write, then one frame split in two writes.
      std::string two = frame("abc" + std::to_string(i)) + frame("defghijkl");
      if (!c.send(two)) return;
      std::string expect = "ABC" + std::to_string(i) + "DEFGHIJKL";
      if (c.read(expect.size()) != expect) return;
      std::string split = frame("split-frame-" + std::to_string(i));
      c.send(split.substr(0, 5));
      std::this_thread::sleep_for(5ms);
      c.send(split.substr(5));
      std::string up = "SPLIT-FRAME-" + std::to_string(i);
      if (c.read(up.size()) == up) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 24);
}

TEST(TcpServerTest, ClientThatNeverReadsIsClosedWhileOthersAreServed) {
  const int errorsBefore = g_errors.load();
  auto server = std::make_shared<TcpServer>();
  server->start<FrameSession>(0, "127.0.0.1", 64);
  const uint16_t port = server->getPort();
  TestClient stuck(port, 4096);
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(stuck.send(frame("F")));  // 16 MiB answer that it never reads
  TestClient other(port);
  ASSERT_TRUE(other.send(frame("still")));
  EXPECT_EQ(other.read(5), "STILL");
  EXPECT_TRUE(stuck.closedByPeer(10000));
  ASSERT_TRUE(other.send(frame("there")));
  EXPECT_EQ(other.read(5), "THERE");
  // The session hears of the close on its poller thread, right after the socket closed.
  auto t0 = std::chrono::steady_clock::now();
  while (g_errors.load() == errorsBefore && std::chrono::steady_clock::now() - t0 < 20s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(g_errors.load(), errorsBefore + 1);
}

TEST(TcpServerTest, SendFromAnotherThreadReachesEverySession) {
  auto server = std::make_shared<TcpServer>();
  server->start<FrameSession>(0, "127.0.0.1", 64);
  TestClient a(server->getPort());
  TestClient b(server->getPort());
  ASSERT_TRUE(a.send(frame("x")));
  ASSERT_TRUE(b.send(frame("y")));
  EXPECT_EQ(a.read(1), "X");
  EXPECT_EQ(b.read(1), "Y");
  std::vector<std::shared_ptr<TcpSession>> sessions;
  {
    std::lock_guard<std::mutex> lk(server->getSessionMutex());
    for (auto& kv : server->getSessionMap()) sessions.push_back(kv.second->session());
  }
  ASSERT_EQ(sessions.size(), 2u);
  auto push = bufferOf("push");
  for (auto& s : sessions) s->send(push);
  EXPECT_EQ(a.read(4), "push");
  EXPECT_EQ(b.read(4), "push");
}

TEST(TcpServerTest, PortInUseGivesTheExactMessage) {
  const uint16_t port = freePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto server = std::make_shared<CountingServer>(nullptr, true);
  try {
    server->start<FrameSession>(port, "127.0.0.1", 1024);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "listen on 127.0.0.1:" + std::to_string(port) + " failed: Address already in use");
  }
  EXPECT_EQ(CountingServer::created.load(), 0) << "nothing is cloned after a failed listen";
  ::close(fd);
}

TEST(TcpServerTest, ClonesOnePerOtherPollerAndNoSecondCloneOnRestart) {
  auto server = std::make_shared<CountingServer>(nullptr, true);
  server->start<FrameSession>(0, "127.0.0.1", 64);
  const size_t pollers = EventPollerPool::Instance().getExecutorSize();
  EXPECT_EQ(server->getClones().size(), pollers - 1);
  EXPECT_EQ(CountingServer::created.load(), int(pollers - 1));
  for (auto& kv : server->getClones()) EXPECT_FALSE(kv.second->isMain());
  server->start<FrameSession>(server->getPort(), "127.0.0.1", 64);
  EXPECT_EQ(CountingServer::created.load(), int(pollers - 1));
  EXPECT_EQ(server->getClones().size(), pollers - 1);
  // Connections accepted by any clone are served and listed with the main server.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back(new TestClient(server->getPort()));
    ASSERT_TRUE(clients.back()->send(frame("q")));
    EXPECT_EQ(clients.back()->read(1), "Q");
  }
  EXPECT_EQ(server->getSessions().size(), 16u);
}

TEST(TcpServerTest, ManagerRunsEveryTwoSecondsAndClosedSessionsLeave) {
  const int errorsBefore = g_errors.load();
  g_managed = 0;
  auto server = std::make_shared<TcpServer>();
  server->start<FrameSession>(0, "127.0.0.1", 64);
  {
    TestClient c(server->getPort());
    ASSERT_TRUE(c.send(frame("m")));
    EXPECT_EQ(c.read(1), "M");
    auto t0 = std::chrono::steady_clock::now();
    while (g_managed.load() == 0 && std::chrono::steady_clock::now() - t0 < 20s) std::this_thread::sleep_for(10ms);
    EXPECT_GE(g_managed.load(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms) << "the first call comes one period after the start";
  }
  auto t0 = std::chrono::steady_clock::now();
  while (!server->getSessions().empty() && std::chrono::steady_clock::now() - t0 < 20s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(server->getSessions().empty());
  EXPECT_EQ(g_errors.load(), errorsBefore + 1);
}

// With every slot taken, a newcomer is refused at once (one line per run) while the others
// keep talking; once one has received nothing for the idle time, the newcomer gets its slot
// (one line naming it) and the others are untouched.
TEST(TcpServerTest, CapGivesTheSlotOfAnIdleConnectionToANewcomer) {
  auto server = startWith([](TcpServer::Options& o) {
    o.accept.maxConnections = 2;
    o.accept.idleTime = 500ms;
  });
  const uint16_t port = server->getPort();
  trktest::LogCapture logs;
  TestClient quiet(port);
  TestClient talker(port);
  ASSERT_TRUE(talker.send(frame("a")));
  ASSERT_EQ(talker.read(1), "A");
  ASSERT_TRUE(trktest::waitFor([&] { return server->getSessions().size() == 2; }));
  for (int i = 0; i < 2; ++i) {
    TestClient early(port);
    EXPECT_TRUE(early.closedByPeer(5000)) << "served beyond the cap while none was idle";
  }
  EXPECT_EQ(logs.count("refusing"), 1u) << logs.all();
  EXPECT_TRUE(logs.has("TCP server 127.0.0.1:" + std::to_string(port) + ": all 2 connections are taken"))
      << logs.all();

  const auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < 700ms) {  // the talker stays busy
    ASSERT_TRUE(talker.send(frame("b")));
    ASSERT_EQ(talker.read(1), "B");
    std::this_thread::sleep_for(50ms);
  }
  TestClient newcomer(port);
  ASSERT_TRUE(newcomer.send(frame("c")));
  EXPECT_EQ(newcomer.read(1), "C") << logs.all();
  EXPECT_TRUE(quiet.closedByPeer(5000));
  EXPECT_TRUE(logs.has("127.0.0.1:" + std::to_string(quiet.localPort()) + " has been idle for ")) << logs.all();
  EXPECT_EQ(logs.count("has been idle for "), 1u) << logs.all();
  ASSERT_TRUE(talker.send(frame("d")));
  EXPECT_EQ(talker.read(1), "D");
}

// A connection whose session holds part of a frame and receives nothing more for the stall
// time is closed with a line; quiet connections without a partial frame stay.
TEST(TcpServerTest, APartialFrameThatStallsClosesItsConnection) {
  auto server = startWith([](TcpServer::Options& o) {
    o.stallTime = 300ms;
    o.managerPeriod = 50ms;
  });
  const uint16_t port = server->getPort();
  trktest::LogCapture logs;
  TestClient partial(port);
  TestClient whole(port);
  TestClient silent(port);
  ASSERT_TRUE(whole.send(frame("done")));
  ASSERT_EQ(whole.read(4), "DONE");
  ASSERT_TRUE(partial.send(frame("unfinished").substr(0, 4)));
  EXPECT_TRUE(partial.closedByPeer(5000));
  EXPECT_TRUE(logs.has("TCP 127.0.0.1:" + std::to_string(partial.localPort()) + ": part of a frame has waited "))
      << logs.all();
  EXPECT_FALSE(whole.closedByPeer(200));
  EXPECT_FALSE(silent.closedByPeer(0));
  ASSERT_TRUE(whole.send(frame("more")));
  EXPECT_EQ(whole.read(4), "MORE");
  EXPECT_EQ(logs.count("part of a frame has waited"), 1u) << logs.all();
}

// Out of descriptors, the acceptors of every poller fail together: one line for the run, not
// one per poller and retry; the waiting client is served once descriptors are free again.
TEST(TcpServerTest, OutOfDescriptorsIsLoggedOncePerRun) {
  auto server = std::make_shared<TcpServer>();
  server->start<FrameSession>(0, "127.0.0.1", 64);
  ASSERT_GE(server->getClones().size(), 1u);
  trktest::LogCapture logs;
  LateClient client;
  DescriptorHog hog;
  ASSERT_TRUE(hog.full);
  ASSERT_TRUE(client.connect(server->getPort()));  // waits in the backlog
  std::this_thread::sleep_for(500ms);
  const size_t lines = logs.count("accept failed");
  hog.release();
  EXPECT_EQ(lines, 1u) << logs.all();
  EXPECT_TRUE(logs.has(": accept failed: Too many open files; trying again every 100 ms")) << logs.all();
  const std::string f = frame("late");
  ASSERT_EQ(::send(client.fd(), f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
  char reply[4] = {};
  ASSERT_TRUE(trktest::waitFor([&] { return ::recv(client.fd(), reply, 4, MSG_DONTWAIT) == 4; }));
  EXPECT_EQ(std::string(reply, 4), "LATE");
}

// A peer that reset its connection before the server accepted it is still named by its
// address (from the accept itself), not ":0".
TEST(TcpServerTest, ThePeerIsNamedEvenWhenItHasAlreadyGone) {
  auto server = std::make_shared<TcpServer>();
  server->start<NamingSession>(0, "127.0.0.1", 64);
  LateClient client;
  DescriptorHog hog;
  ASSERT_TRUE(hog.full);
  ASSERT_TRUE(client.connect(server->getPort()));  // in the backlog
  const uint16_t peerPort = client.localPort();
  client.reset();
  hog.release();
  ASSERT_TRUE(trktest::waitFor([] {
    std::lock_guard<std::mutex> lk(g_peersMtx);
    return !g_peers.empty();
  }));
  std::lock_guard<std::mutex> lk(g_peersMtx);
  EXPECT_EQ(g_peers, std::vector<std::string>{"127.0.0.1:" + std::to_string(peerPort)});
}

// A frame trickled a byte at a time is timed from its first byte: while it is younger than the
// stall time its connection keeps its slot (a large frame on a slow link), and once it is that
// old the connection is closed however recently its last byte came. Then a newcomer is served.
TEST(TcpServerTest, ATrickledFrameIsTimedFromItsFirstByte) {
  auto server = startWith([](TcpServer::Options& o) {
    o.accept.maxConnections = 1;
    o.accept.idleTime = 200ms;
    o.stallTime = 1500ms;
    o.managerPeriod = 50ms;
  });
  const uint16_t port = server->getPort();
  trktest::LogCapture logs;
  TestClient trickle(port);
  ASSERT_TRUE(trickle.send(std::string(1, char(200))));  // a frame of 200 bytes begins
  const auto firstByte = std::chrono::steady_clock::now();
  ASSERT_TRUE(trktest::waitFor([&] { return server->getSessions().size() == 1; }));
  bool refusedWhileYoung = false;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - firstByte < 10s) {
    trickle.send("b");
    if (!refusedWhileYoung && std::chrono::steady_clock::now() - firstByte >= 500ms &&
        std::chrono::steady_clock::now() - firstByte < 1000ms) {
      TestClient early(port);  // the frame under way is younger than the stall time
      refusedWhileYoung = early.closedByPeer(5000);
    }
    closed = trickle.closedByPeer(50);
  }
  const auto openFor = std::chrono::steady_clock::now() - firstByte;
  EXPECT_TRUE(refusedWhileYoung) << logs.all();
  ASSERT_TRUE(closed) << "a byte every 50 ms kept a frame open for ever";
  EXPECT_GE(openFor, 1400ms);
  EXPECT_TRUE(logs.has("TCP 127.0.0.1:" + std::to_string(trickle.localPort()) + ": part of a frame has waited "))
      << logs.all();
  TestClient newcomer(port);
  ASSERT_TRUE(newcomer.send(frame("n")));
  EXPECT_EQ(newcomer.read(1), "N");
}

// Activity is a handled frame (here every complete one), not a byte: a connection that trickles
// the bytes of a frame it does not complete (here without a stall time, so the frame under way
// does not keep it) gives its slot to a newcomer after the idle time, while one that completes
// frames keeps its own.
TEST(TcpServerTest, OnlyCompletedFramesKeepASlot) {
  auto server = startWith([](TcpServer::Options& o) {
    o.accept.maxConnections = 1;
    o.accept.idleTime = 300ms;
  });
  const uint16_t port = server->getPort();
  {
    // Without a stall time a frame under way does not keep the slot: bytes alone do not count.
    TestClient bytes(port);
    ASSERT_TRUE(bytes.send(frame("x")));
    ASSERT_EQ(bytes.read(1), "X");
    ASSERT_TRUE(bytes.send(std::string(1, char(100))));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(60ms);
      ASSERT_TRUE(bytes.send("b"));
    }
    TestClient newcomer(port);
    ASSERT_TRUE(newcomer.send(frame("n")));
    EXPECT_EQ(newcomer.read(1), "N") << "bytes that completed no frame kept the slot";
    EXPECT_TRUE(bytes.closedByPeer(5000));
  }
  ASSERT_TRUE(trktest::waitFor([&] { return server->getSessions().empty(); }));
  TestClient talker(port);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(talker.send(frame("t")));
    ASSERT_EQ(talker.read(1), "T");
    std::this_thread::sleep_for(60ms);
  }
  TestClient late(port);
  EXPECT_TRUE(late.closedByPeer(5000)) << "a connection completing frames gave its slot away";
  ASSERT_TRUE(talker.send(frame("u")));
  EXPECT_EQ(talker.read(1), "U");
}

// A client that ends its side after its requests (shutdown(SHUT_WR), as `nc -N` does) gets
// every answer, and what is queued for it from another thread when its end of file comes is
// sent before the connection closes; a client that is gone altogether is closed at once.
TEST(TcpServerTest, AClientThatEndsItsSideGetsEverythingQueuedForIt) {
  auto server = std::make_shared<TcpServer>();
  server->start<FrameSession>(0, "127.0.0.1", 64);
  const uint16_t port = server->getPort();
  {
    TestClient c(port);
    std::string requests;
    for (int i = 0; i < 20; ++i) requests += frame("r" + std::to_string(i % 10));
    requests += frame("H");
    ASSERT_TRUE(c.send(requests));
    ::shutdown(c.fd(), SHUT_WR);
    std::string expect;
    for (int i = 0; i < 20; ++i) expect += "R" + std::to_string(i % 10);
    expect += std::string(kHeavyBytes, 'h');
    EXPECT_TRUE(c.read(expect.size()) == expect);
    EXPECT_TRUE(c.closedByPeer(5000));
  }
  {
    TestClient c(port, 4096);
    ASSERT_TRUE(c.send(frame("x")));
    ASSERT_EQ(c.read(1), "X");  // the server reads on
    ASSERT_TRUE(trktest::waitFor([&] { return server->getSessions().size() == 1; }));
    const size_t pushed = 16u << 20;
    server->getSessions()[0]->send(bufferOf(std::string(pushed, 'p')));  // more than the socket buffers hold
    ::shutdown(c.fd(), SHUT_WR);
    std::this_thread::sleep_for(300ms);  // the server has the end of file while the push waits
    EXPECT_EQ(c.read(pushed).size(), pushed);
    EXPECT_TRUE(c.closedByPeer(5000));
  }
  ASSERT_TRUE(trktest::waitFor([&] { return server->getSessions().empty(); }));
  {
    TestClient gone(port, 4096);
    ASSERT_TRUE(gone.send(frame("F")));  // 16 MiB it will never read
    ASSERT_TRUE(trktest::waitFor([&] { return server->getSessions().size() == 1; }));
    gone.reset();
  }
  EXPECT_TRUE(trktest::waitFor([&] { return server->getSessions().empty(); }, 5000ms))
      << "a reset peer waited for its answers";
}

// A peer that sends requests and does not read its answers is not read either: the server
// builds one answer at a time for it (not one for every request it sent, only to drop them
// all with the connection when its queue is full), and everything reaches it once it reads.
TEST(TcpServerTest, APeerThatDoesNotReadIsNotReadEither) {
  auto server = std::make_shared<TcpServer>();
  server->start<FrameSession>(0, "127.0.0.1", 64);
  const uint16_t port = server->getPort();
  TestClient c(port, 4096);
  const int heavyBefore = g_heavy.load();
  std::string requests;
  for (int i = 0; i < 40; ++i) requests += frame("H");  // 40 MiB of answers, the queue holds 4
  ASSERT_TRUE(c.send(requests));
  std::this_thread::sleep_for(1000ms);
  EXPECT_LE(g_heavy.load() - heavyBefore, 12) << "requests read while their answers could only wait";
  size_t got = 0;
  for (std::string part; got < 40 * kHeavyBytes && !(part = c.read(1u << 20, 5000)).empty();) got += part.size();
  EXPECT_EQ(got, 40 * kHeavyBytes);
  EXPECT_EQ(g_heavy.load() - heavyBefore, 40);
}

// The send time-out runs from the last bytes the peer took, not from the start of the answer:
// a peer that reads a 16 MiB answer slowly, for well over the time-out (1 s here), gets all of
// it; a peer that stops reading in the middle of one is closed about the time-out later.
TEST(TcpServerTest, TheSendTimeOutClosesAPeerThatStopsReadingNotOneThatReadsSlowly) {
  auto server = std::make_shared<TcpServer>();
  TcpServer::Options options;
  options.managerPeriod = 50ms;
  server->setOptions(options);
  server->start<ShortSendTimeoutSession>(0, "127.0.0.1", 64);
  const uint16_t port = server->getPort();
  trktest::LogCapture logs;
  {
    TestClient slow(port, 64 << 10);
    ASSERT_TRUE(slow.send(frame("S")));
    const auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    for (std::string part; got < kSlowBytes && !(part = slow.read(std::min<size_t>(64 << 10, kSlowBytes - got), 5000)).empty();) {
      got += part.size();
      std::this_thread::sleep_for(10ms);  // about 6 MB/s at most
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got, kSlowBytes) << logs.all();
    EXPECT_GE(took, 1500ms) << "the reader was not slower than the time-out: the case shows nothing";
    ASSERT_TRUE(slow.send(frame("ok")));
    EXPECT_EQ(slow.read(2), "OK");
  }
  EXPECT_FALSE(logs.has("send time-out")) << logs.all();

  TestClient stops(port, 64 << 10);
  ASSERT_TRUE(stops.send(frame("S")));
  ASSERT_EQ(stops.read(1u << 20).size(), 1u << 20);
  const std::string line = "TCP 127.0.0.1:" + std::to_string(stops.localPort()) + ": send time-out, closing";
  EXPECT_TRUE(trktest::waitFor([&] { return logs.has(line); }, 20000ms)) << logs.all();
  EXPECT_TRUE(trktest::waitFor([&] { return server->getSessions().empty(); }));
}
