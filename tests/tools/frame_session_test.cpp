// The frame session: cuts the byte stream into frames and hands every complete frame of a
// receive to the handler, in order, through a fake socket (the session's send captured) and
// over loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TcpServer.h"
#include "tests/platform/net/TcpTestClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"

namespace {

// Answers a frame with its header (len 4) and the byte sum of its payload; index 98 is refused
// (no reply), index 99 throws.
struct EchoHandler {
  static constexpr bool kLogValidFrame = true;
  static constexpr size_t maxReplyBytes() { return 36; }
  void operator()(const BufferRaw& frame, SocketHelper& out) {
    FrameHeader h = FrameHeader::read(frame.data());
    if (h.index == 98) return;
    if (h.index == 99) throw std::runtime_error("handler failure");
    EXPECT_EQ(frame.size(), kFrameHeaderBytes + h.len);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < h.len; ++i) sum += uint8_t(frame.data()[kFrameHeaderBytes + i]);
    auto reply = std::make_shared<BufferRaw>();
    reply->setCapacity(36);
    h.len = 4;
    h.write(reply->data());
    wire::Writer(reply->data() + 32, 4).u32(sum);
    reply->setSize(36);
    out.send(reply);
  }
};

std::string frame(uint32_t index, uint32_t len, uint32_t claimed = UINT32_MAX) {
  FrameHeader h;
  h.width = 2;
  h.height = 2;
  h.stride = 2;
  h.type = 1;
  h.index = index;
  h.reserved = 0xABCD0000 | index;
  h.len = claimed == UINT32_MAX ? len : claimed;
  std::string s(kFrameHeaderBytes + len, '\0');
  h.write(&s[0]);
  for (uint32_t i = 0; i < len; ++i) s[kFrameHeaderBytes + i] = char(i * 7 + index);
  return s;
}

uint32_t byte_sum(const std::string& f) {
  uint32_t sum = 0;
  for (size_t i = kFrameHeaderBytes; i < f.size(); ++i) sum += uint8_t(f[i]);
  return sum;
}

// A session without a socket whose replies are kept.
class FakeSession : public FrameSession<EchoHandler> {
 public:
  FakeSession() : FrameSession<EchoHandler>(nullptr) {}
  bool send(const std::shared_ptr<Buffer>& b) override {
    replies.push_back(b->toString());
    return true;
  }
  void receive(const std::string& bytes) {
    auto b = std::make_shared<BufferRaw>();
    b->setCapacity(uint32_t(bytes.size()));
    std::memcpy(b->data(), bytes.data(), bytes.size());
    b->setSize(uint32_t(bytes.size()));
    onRecv(b);
  }
  std::vector<uint32_t> indices() const {
    std::vector<uint32_t> out;
    for (const auto& r : replies) out.push_back(FrameHeader::read(r.data()).index);
    return out;
  }
  std::vector<std::string> replies;
};

std::string garbage(size_t n) { return std::string(n, '\x5A'); }

TEST(FrameSession, CutsTheStreamIntoFrames) {
  const std::string max = frame(1, uint32_t(kMaxFramePayload));
  const std::string second = frame(2, 10);
  struct Row {
    const char* what;
    std::vector<std::string> receives;
    std::vector<uint32_t> replies;
    const char* logLine;
  };
  auto bytes = [](const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) out.push_back(std::string(1, c));
    return out;
  };
  const std::vector<Row> rows = {
      {"a frame in 1-byte receives", bytes(frame(7, 40)), {7}, "Recv a valid frame."},
      {"two frames in one receive", {frame(1, 5) + frame(2, 0)}, {1, 2}, nullptr},
      {"three frames in one receive", {frame(1, 5) + frame(2, 3) + frame(3, 4100)}, {1, 2, 3}, nullptr},
      {"a maximum frame and the next frame's start in one receive",
       {max + second.substr(0, 20), second.substr(20)}, {1, 2}, nullptr},
      {"a maximum frame split at the header", {max.substr(0, 31), max.substr(31) + second}, {1, 2}, nullptr},
      {"31 garbage bytes, then 1", {garbage(31), garbage(1)}, {}, "Frame Data Error, Drop 32 bytes."},
      {"garbage then a good frame in one receive drops both", {garbage(40) + frame(1, 8)}, {},
       "Frame Data Error, Drop 80 bytes."},
      {"garbage, then a good frame in the next receive", {garbage(40), frame(4, 8)}, {4}, "Drop 40 bytes."},
      {"len 0", {frame(5, 0)}, {5}, nullptr},
      {"len 6,220,769 refused, the next frame answered", {frame(1, 0, 6220769) + frame(2, 3)}, {2}, "6220769"},
      {"len 0xFFFFFFF0 refused, the next frame answered", {frame(1, 0, 0xFFFFFFF0u), frame(3, 1)}, {3},
       "4294967280"},
      {"a handler that throws, then a frame", {frame(99, 1) + frame(6, 1)}, {6}, "handler failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    trktest::LogCapture log;
    FakeSession s;
    for (size_t i = 0; i < row.receives.size(); ++i) {
      ASSERT_NO_THROW(s.receive(row.receives[i]));
      if (i + 2 < row.receives.size()) {
        EXPECT_TRUE(s.replies.empty()) << "answered before the frame was complete";
      }
    }
    EXPECT_EQ(s.indices(), row.replies);
    if (row.logLine) {
      EXPECT_TRUE(log.has(row.logLine)) << log.all();
    }
  }
}

TEST(FrameSession, HandlerSeesTheWholePayload) {
  FakeSession s;
  const std::string f = frame(3, 5000);
  s.receive(f.substr(0, 4096));
  s.receive(f.substr(4096));
  ASSERT_EQ(s.replies.size(), 1u);
  uint32_t sum = 0;
  std::memcpy(&sum, s.replies[0].data() + 32, 4);
  EXPECT_EQ(sum, byte_sum(f));
}

TEST(FrameSessionQueue, HoldsThreeOfTheLargestReplies) {
  EXPECT_EQ(frame_send_queue_bytes(100), size_t(4) << 20);
  EXPECT_EQ(frame_send_queue_bytes(6220832), size_t(3) * 6220832);
}

// Counts sessions whose destruction (the frame session's "Disconnect: " line included) has
// finished: a base destroyed after the frame session.
std::atomic<int> g_sessionsGone{0};
struct GoneSignal {
  ~GoneSignal() { g_sessionsGone.fetch_add(1); }
};
class LoopbackSession : public GoneSignal, public FrameSession<EchoHandler> {
 public:
  explicit LoopbackSession(const Socket::Ptr& sock) : FrameSession<EchoHandler>(sock) {}
};

// Started as the tools start theirs, with the frame servers' options (`edit` may change them).
std::shared_ptr<TcpServer> start_echo_server(const std::function<void(TcpServer::Options&)>& edit = nullptr) {
  auto server = std::make_shared<TcpServer>(nullptr, false);
  if (!edit) {
    frame_server<LoopbackSession>(0, "127.0.0.1")(server);
    return server;
  }
  TcpServer::Options options = frame_server_options();
  edit(options);
  server->setOptions(options);
  server->start<LoopbackSession>(0, "127.0.0.1", 16);
  return server;
}

// A new connection whose frame was answered, or null when it was refused.
std::unique_ptr<TestClient> served(uint16_t port, uint32_t index) {
  auto c = std::make_unique<TestClient>(port);
  const std::string f = frame(index, 3);
  if (c->send(f) && c->read(36, 1000).size() == 36) return c;
  return nullptr;
}

// The sessions' threads are done with them before the test (and the process) ends.
void wait_sessions_gone(int n) {
  EXPECT_TRUE(trktest::waitFor([n] { return g_sessionsGone.load() >= n; }));
}

// Sends `count` frames back to back and checks that the replies come in order.
void pipeline(uint16_t port, uint32_t first, int count) {
  TestClient c(port);
  ASSERT_TRUE(c.ok());
  std::string all;
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) {
    frames.push_back(frame(first + uint32_t(i), uint32_t(100 * i + 3)));
    all += frames.back();
  }
  ASSERT_TRUE(c.send(all));
  const std::string replies = c.read(size_t(count) * 36, 60000);
  ASSERT_EQ(replies.size(), size_t(count) * 36);
  for (int i = 0; i < count; ++i) {
    const FrameHeader h = FrameHeader::read(replies.data() + 36 * i);
    EXPECT_EQ(h.index, first + uint32_t(i));
    EXPECT_EQ(h.reserved, 0xABCD0000 | (first + uint32_t(i)));
    uint32_t sum = 0;
    std::memcpy(&sum, replies.data() + 36 * i + 32, 4);
    EXPECT_EQ(sum, byte_sum(frames[size_t(i)]));
  }
}

TEST(FrameSessionLoopback, PipelinedFramesAnsweredInOrder) {
  auto server = start_echo_server();
  pipeline(server->getPort(), 100, 20);
  wait_sessions_gone(1);
}

// A peer sending bad headers as fast as it can does not flood the log: each kind of error line
// is written at most 10 times a second per server, and the count of those left out follows
// once the run ends (a second without one), while the server runs on. Headers with a length past the bound: 500 in one send, each refused;
// all-zero headers (a wrong magic): 100 sends of 32 bytes, one line per receive.
TEST(FrameSessionLoopback, BadHeadersLogAtMostTenLinesASecond) {
  struct Case {
    const char* line;  // the error line
    const char* kind;  // how the count line names them
    std::string bytes;
    int sends;
  };
  const Case cases[] = {
      {"Frame Data Error, len ", "lines of headers with a length past the bound", [] {
         std::string all;
         for (int i = 0; i < 500; ++i) all += frame(uint32_t(i), 0, uint32_t(kMaxFramePayload) + 1);
         return all;
       }(), 1},
      {"Frame Data Error, Drop ", "lines of headers with a wrong magic", std::string(kFrameHeaderBytes, '\0'), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    trktest::LogCapture log(google::GLOG_WARNING);  // the count line is a warning
    auto server = start_echo_server();
    const auto began = std::chrono::steady_clock::now();
    {
      TestClient client(server->getPort());
      for (int i = 0; i < c.sends; ++i) {
        ASSERT_TRUE(client.send(c.bytes));
        if (c.sends > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // receives of their own
      }
      // The server has taken every byte once a good frame sent after them is answered.
      ASSERT_TRUE(client.send(frame(7, 3)));
      ASSERT_EQ(client.read(36).size(), 36u);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const size_t logged = log.count(c.line);
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, size_t(10 * (seconds + 1))) << seconds << " s";
    // The peer is quiet: the count comes on its own a second later, no other line bringing it.
    const std::string kind = "TCP server 127.0.0.1:" + std::to_string(server->getPort()) + ": " + c.kind;
    EXPECT_TRUE(trktest::waitFor([&] { return log.notLogged(kind) > 0; }, std::chrono::seconds(3))) << log.all();
  }
}

TEST(FrameSessionLoopback, TwoConnectionsAtOnce) {
  auto server = start_echo_server();
  const uint16_t port = server->getPort();
  std::thread a([&] { pipeline(port, 1000, 20); });
  std::thread b([&] { pipeline(port, 2000, 20); });
  a.join();
  b.join();
  wait_sessions_gone(2);
}

// A connection's slot is free as soon as it ends, even while its session object is still held
// (by a push, a handler): a closed client does not stay counted. A ninth connection is refused
// with one line naming it.
TEST(FrameSessionLoopback, TheSlotIsFreedWhenTheConnectionEnds) {
  auto server = start_echo_server();
  const uint16_t port = server->getPort();
  trktest::LogCapture log;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int k = 0; k < kMaxFrameConnections; ++k) {
    clients.push_back(std::make_unique<TestClient>(port));
    ASSERT_TRUE(clients.back()->send(frame(uint32_t(k), 2)));
    ASSERT_EQ(clients.back()->read(36).size(), 36u) << k;
  }
  {
    TestClient ninth(port);
    EXPECT_TRUE(ninth.closedByPeer()) << "a ninth connection was served";
    EXPECT_TRUE(log.has("all 8 connections are taken and none has been idle 10.0 s: refusing 127.0.0.1:" +
                        std::to_string(ninth.localPort())))
        << log.all();
  }
  std::vector<std::shared_ptr<TcpSession>> held = server->getSessions();
  ASSERT_EQ(held.size(), size_t(kMaxFrameConnections));
  for (int round = 0; round < 3; ++round) {  // the server may not have seen the close yet
    clients.pop_back();
    std::unique_ptr<TestClient> next;
    EXPECT_TRUE(trktest::waitFor([&] { return (next = served(port, uint32_t(100 + round))) != nullptr; },
                                 std::chrono::milliseconds(5000)))
        << "refused after a client closed, round " << round;
    clients.push_back(std::move(next));
  }
  clients.clear();
  held.clear();
  wait_sessions_gone(kMaxFrameConnections + 3);
}

// A frame partly received that then waits the stall time for the rest closes its connection
// with a line; a connection between frames stays, however quiet.
TEST(FrameSessionLoopback, APartialFrameThatStallsClosesItsConnection) {
  auto server = start_echo_server([](TcpServer::Options& o) {
    o.stallTime = std::chrono::milliseconds(300);
    o.managerPeriod = std::chrono::milliseconds(50);
  });
  const uint16_t port = server->getPort();
  const std::string f = frame(1, 100);
  struct Row {
    const char* what;
    std::string bytes;
    bool closed;
  } rows[] = {
      {"part of the header", f.substr(0, 20), true},
      {"the header and part of the payload", f.substr(0, 60), true},
      {"a whole frame", f, false},
      {"nothing", "", false},
  };
  trktest::LogCapture log;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const Row& row : rows) {
    clients.push_back(std::make_unique<TestClient>(port));
    if (!row.bytes.empty()) {
      ASSERT_TRUE(clients.back()->send(row.bytes));
    }
  }
  ASSERT_EQ(clients[2]->read(36).size(), 36u);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(clients[i]->closedByPeer(rows[i].closed ? 5000 : 400), rows[i].closed);
  }
  EXPECT_EQ(log.count("part of a frame has waited"), 2u) << log.all();
  ASSERT_TRUE(clients[3]->send(f));
  EXPECT_EQ(clients[3]->read(36).size(), 36u);
  clients.clear();
  wait_sessions_gone(int(clients.size()) + 4);
}

// What keeps a slot is an answered frame: frames the handler refuses or fails on, sent all
// along, do not (a peer must not hold a slot with frames of the wrong size).
TEST(FrameSessionLoopback, OnlyAnsweredFramesKeepASlot) {
  auto server = start_echo_server([](TcpServer::Options& o) {
    o.accept.maxConnections = 1;
    o.accept.idleTime = std::chrono::milliseconds(300);
  });
  const uint16_t port = server->getPort();
  const struct Row {
    const char* what;
    uint32_t index;
    bool keeps;
  } rows[] = {{"refused frames", 98, false}, {"frames the handler fails on", 99, false}, {"answered frames", 1, true}};
  int sessions = g_sessionsGone.load();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(trktest::waitFor([&] { return server->getSessions().empty(); }));
    auto holder = served(port, 0);
    ASSERT_TRUE(holder);
    for (int i = 0; i < 10; ++i) {  // 500 ms, longer than the idle time
      ASSERT_TRUE(holder->send(frame(row.index, 3)));
      if (row.keeps) {
        ASSERT_EQ(holder->read(36).size(), 36u);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto newcomer = served(port, 2);
    EXPECT_EQ(newcomer == nullptr, row.keeps);
    EXPECT_EQ(holder->closedByPeer(row.keeps ? 0 : 5000), !row.keeps);
    sessions += newcomer ? 2 : 1;
  }
  wait_sessions_gone(sessions);
}

// A frame trickled a byte at a time is timed from its first byte, not its last: it is closed
// once the stall time has passed, while the bytes still come.
TEST(FrameSessionLoopback, ATrickledFrameIsClosedAfterTheStallTime) {
  auto server = start_echo_server([](TcpServer::Options& o) {
    o.stallTime = std::chrono::milliseconds(500);
    o.managerPeriod = std::chrono::milliseconds(50);
  });
  TestClient c(server->getPort());
  const std::string f = frame(1, 1000);
  ASSERT_TRUE(c.send(f.substr(0, kFrameHeaderBytes)));
  bool closed = false;
  for (size_t i = kFrameHeaderBytes; i < f.size() && !closed; ++i) {  // 50 s at most
    c.send(f.substr(i, 1));
    closed = c.closedByPeer(50);
  }
  EXPECT_TRUE(closed);
  wait_sessions_gone(1);
}

}  // namespace
