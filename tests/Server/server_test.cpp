#include "Server/AIPrivateServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ParamCfg.h"
#include "Server/AIPrivateSession.h"
#include "Server/AIPrivateStatus.h"
#include "ServerTestSupport.h"
#include "platform/config/Database.h"

using srvtest::Bytes;
using srvtest::Client;
using srvtest::concat;
using trktest::LogCapture;
using srvtest::makeFrame;
using trktest::waitFor;

namespace {

// Each case runs in a process of its own: the configuration and the singletons start clean.
class AIPrivateServerTest : public ::testing::Test {
 protected:
  void openConfig(const std::string& portValue) {
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
    init_ParamCfg("jsonmem:{\"AIPrivateServer\": {\"port\": " + portValue + "}}", false, 0);
    AIPrivateServer::listenHost() = "127.0.0.1";
  }
  // Configures a free port and starts the service's side.
  void start() {
    port = srvtest::freePort();
    openConfig(std::to_string(port));
    ASSERT_TRUE(AIPrivateServer::startFromConfig());
    started = true;
    ASSERT_EQ(singleton_AIPrivateServer()->port(), port);
  }
  void waitForSessions(size_t n) {
    ASSERT_TRUE(waitFor([&] { return singleton_AIPrivateServer()->sessionCount() == n; }))
        << singleton_AIPrivateServer()->sessionCount() << " sessions, expected " << n;
  }
  // Sends the switch command and checks the status-0 reply.
  void setSwitch(Client& c, bool on, uint8_t seq = 1) {
    ASSERT_TRUE(c.write(makeFrame(0, seq, 0x10, {uint8_t(on ? 1 : 0)})));
    EXPECT_EQ(c.read(11), makeFrame(2, seq, 0x10, {0x00}));
    EXPECT_EQ(AIPrivateStatus::Instance()->pushEnabled(), on);
  }

  // The clients of a case are gone by now: let the sessions finish closing (and logging)
  // before the process exits and tears down the logging library under the pollers.
  void TearDown() override {
    if (!started) return;
    EXPECT_TRUE(waitFor([] { return singleton_AIPrivateServer()->sessionCount() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  uint16_t port = 0;
  bool started = false;
};

std::shared_ptr<BlobGeneral<float>> feature(int n, float base) {
  auto f = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, n}, false, 0, "face");
  auto s = f->underneath();
  for (int i = 0; i < n; ++i) s->pData[i] = base + 0.25f * float(i);
  return f;
}

// The push frame a client must receive for `f` with sequence `seq`.
Bytes expectedPush(const std::shared_ptr<BlobGeneral<float>>& f, uint8_t seq) {
  auto s = f->underneath();
  Bytes payload(4, 0);  // model level 0
  for (size_t i = 0; i < s->count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, s->pData + i, 4);
    for (int k = 0; k < 4; ++k) payload.push_back(uint8_t(bits >> (8 * k)));
  }
  return makeFrame(1, seq, 0x20, payload);
}

}  // namespace

TEST_F(AIPrivateServerTest, AnswersRequestsWholeSplitCoalescedAndAfterGarbage) {
  start();
  trktest::LogCapture log;
  Client c(port);
  ASSERT_TRUE(c.connected());
  const Bytes on = makeFrame(0, 7, 0x10, {0x01});
  const Bytes off = makeFrame(0, 8, 0x10, {0x00});

  ASSERT_TRUE(c.write(on));
  EXPECT_EQ(c.read(11), makeFrame(2, 7, 0x10, {0x00}));

  // Split over two writes (the service used to drop both halves).
  ASSERT_TRUE(c.write(Bytes(off.begin(), off.begin() + 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(c.write(Bytes(off.begin() + 5, off.end())));
  EXPECT_EQ(c.read(11), makeFrame(2, 8, 0x10, {0x00}));
  EXPECT_FALSE(AIPrivateStatus::Instance()->pushEnabled());

  // Two in one write: both answered, in order.
  ASSERT_TRUE(c.write(concat({on, off})));
  EXPECT_EQ(c.read(22), concat({makeFrame(2, 7, 0x10, {0x00}), makeFrame(2, 8, 0x10, {0x00})}));

  // Garbage, an unknown command (no reply), then a request.
  ASSERT_TRUE(c.write(concat({Bytes{0x01, 0x02, 0xAA, 0x00}, makeFrame(0, 9, 0x55, {}), makeFrame(0, 3, 0x10, {})})));
  EXPECT_EQ(c.read(11), makeFrame(2, 3, 0x10, {0x02}));
  EXPECT_TRUE(log.contains("CommandID = 0x55 is not found."));
  EXPECT_TRUE(log.contains("bytes that start no valid frame"));

  // A frame larger than a receive buffer is skipped whole; the next one is answered.
  ASSERT_TRUE(c.write(concat({makeFrame(0, 4, 0x10, Bytes(5000, 0xAA)), makeFrame(0, 5, 0x10, {0x01})})));
  EXPECT_EQ(c.read(11), makeFrame(2, 5, 0x10, {0x00}));
  EXPECT_TRUE(log.contains("frame of 5010 bytes is larger than the limit of 4096 bytes: skipped"));
  EXPECT_TRUE(c.silent(50));
}

// 4 KiB of start bytes from a client make a handful of short lines, not one per byte, and
// the next request is still answered.
TEST_F(AIPrivateServerTest, FloodOfStartBytesKeepsTheLogBounded) {
  start();
  AIPrivateStatus::Instance();
  {
    trktest::LogCapture log;
    Client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.write(Bytes(4096, 0xAA)));
    ASSERT_TRUE(c.write(makeFrame(0, 6, 0x10, {0x01})));
    EXPECT_EQ(c.read(11), makeFrame(2, 6, 0x10, {0x00}));
    const std::vector<std::string> lines = log.lines();
    size_t received = 0;
    for (const auto& l : lines) {
      EXPECT_LE(l.size(), 200u) << l;
      if (l.find(" Received: ") != std::string::npos) ++received;
    }
    EXPECT_EQ(log.count("bytes that start no valid frame"), 1u) << log.all();
    EXPECT_TRUE(log.has("skipped 4096 bytes that start no valid frame")) << log.all();
    // One INFO line per receive, and the service reads at least 4 KiB at a time.
    EXPECT_LE(received, 8u);
    EXPECT_LE(lines.size(), received + 4) << log.all();
  }
}

// What a client sends as fast as it can floods no log: of each kind of line its frames cause
// at most 10 are written a second, and once it goes quiet one line a kind gives the count of
// those left out, with no other line to bring it.
TEST_F(AIPrivateServerTest, AClientsFramesLogAtMostTenLinesASecondOfEachKind) {
  start();
  struct Line {
    const char* text;  // the line
    const char* kind;  // how the count line names it
    uint64_t caused;   // lines the row causes
  };
  struct Row {
    const char* what;
    std::function<void(Client&)> play;
    std::vector<Line> lines;
  };
  const int n = 2000;
  auto oneWrite = [](std::function<Bytes(int)> frame, int count) {
    return [frame, count](Client& c) {
      Bytes all;
      for (int i = 0; i < count; ++i) all = concat({all, frame(i)});
      ASSERT_TRUE(c.write(all));
    };
  };
  const std::vector<Row> rows = {
      {"an unknown command", oneWrite([](int i) { return makeFrame(0, uint8_t(i), 0x33, {}); }, n),
       {{"CommandID = 0x33 is not found.", "lines of unknown commands", n}}},
      {"frames of 4,097 bytes", oneWrite([](int i) { return makeFrame(0, uint8_t(i), 0x10, Bytes(4087, 1)); }, 300),
       {{"frame of 4097 bytes is larger than the limit of 4096 bytes: skipped", "lines of oversized frames", 300}}},
      {"a byte that starts no frame before each frame",
       oneWrite([](int i) { return concat({Bytes{0x00}, makeFrame(1, uint8_t(i), 0x10, {0x01})}); }, n),
       {{"skipped 1 bytes that start no valid frame", "lines of bytes that start no frame", n}}},
      {"the push switched on and off, each answer read before the next request",
       [](Client& c) {
         for (int i = 0; i < 1000; ++i) {
           const uint8_t on = uint8_t(i % 2 == 0);
           ASSERT_TRUE(c.write(makeFrame(0, uint8_t(i), 0x10, {on})));
           ASSERT_EQ(c.read(11), makeFrame(2, uint8_t(i), 0x10, {0x00}));
         }
       },
       {{"face feature push switched", "lines of push switches", 1000}, {" Received: ", "\"Received:\" lines", 1000}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    {
      Client c(port);
      ASSERT_TRUE(c.connected());
      row.play(c);
      // Every byte before it has been taken once a request sent after them is answered.
      setSwitch(c, false, 200);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (const Line& line : row.lines) {
      const uint64_t logged = log.count(line.text);
      EXPECT_GE(logged, 1u) << line.text;
      EXPECT_LE(logged, uint64_t(10 * (seconds + 1))) << line.text << " in " << seconds << " s";
      EXPECT_TRUE(waitFor([&] { return log.notLogged(std::string("TCP server 127.0.0.1:") + std::to_string(port) + ": " +
                                                     line.kind) >= line.caused - logged; }))
          << line.kind << ", " << logged << " of " << line.caused << " logged:\n" << log.all();
    }
  }
}

TEST_F(AIPrivateServerTest, ThreeClientsGetEveryPushWhileTheSwitchIsOn) {
  start();
  Client a(port), b(port), c(port);
  waitForSessions(3);
  AIPrivateStatus* status = AIPrivateStatus::Instance();
  auto f = feature(128, -3.5f);

  status->pushFaceFeat(f);  // off: nothing
  for (Client* x : {&a, &b, &c}) EXPECT_TRUE(x->silent(50));
  EXPECT_EQ(status->lastSequence(), 0);

  setSwitch(b, true);  // any client switches it for all
  for (uint8_t seq = 1; seq <= 3; ++seq) status->pushFaceFeat(f);
  status->pushFaceFeat(nullptr);  // ignored
  for (Client* x : {&a, &b, &c}) {
    for (uint8_t seq = 1; seq <= 3; ++seq) {
      const Bytes got = x->read(526);
      ASSERT_EQ(got.size(), 526u);  // 8 + 4 + 512 + 2
      EXPECT_EQ(got[3] | (got[4] << 8), 518);
      EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 12), Bytes(4, 0));
      EXPECT_EQ(got, expectedPush(f, seq));
    }
  }

  setSwitch(c, false, 2);
  status->pushFaceFeat(f);
  for (Client* x : {&a, &b, &c}) EXPECT_TRUE(x->silent(100));
  EXPECT_EQ(status->lastSequence(), 3);
}

TEST_F(AIPrivateServerTest, The256thPushCarriesSequenceZero) {
  start();
  Client c(port);
  waitForSessions(1);
  setSwitch(c, true);
  auto f = feature(1, 1.0f);
  for (int i = 0; i < 256; ++i) AIPrivateStatus::Instance()->pushFaceFeat(f);
  const Bytes got = c.read(256 * 18);
  ASSERT_EQ(got.size(), 256u * 18);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(got[size_t(i) * 18 + 5], uint8_t(i + 1)) << "push " << i + 1;
  EXPECT_EQ(got[255 * 18 + 5], 0);
}

TEST_F(AIPrivateServerTest, ClientThatStopsReadingIsDroppedOthersKeepReceiving) {
  start();
  trktest::LogCapture log;
  Client a(port), b(port);
  Client stalled(port, 4096);
  waitForSessions(3);
  setSwitch(a, true);

  auto f = feature(16000, 0.5f);  // 64 014-byte frames
  const Bytes frame = expectedPush(f, 1);
  std::atomic<bool> done{false};
  std::atomic<size_t> bytesA{0}, bytesB{0};
  auto reader = [&](Client& c, std::atomic<size_t>& total) {
    while (!done.load()) {
      Bytes got = c.read(65536, 20);
      total += got.size();
    }
  };
  std::thread ta(reader, std::ref(a), std::ref(bytesA));
  std::thread tb(reader, std::ref(b), std::ref(bytesB));

  int pushes = 0;
  // Frames the readers may fall behind: a quarter of a session's send bound (4 frames, 256 KB
  // of 1 MiB), so that with the frame being pushed a reader's queue stays well below it.
  const int lag = int(AIPrivateSession::kSendQueueBytes / 4 / frame.size());
  ASSERT_GE(lag, 1);
  while (pushes < 400 && singleton_AIPrivateServer()->sessionCount() == 3) {
    // Slow readers (emulation, a loaded machine) must not overflow their own queues: only the
    // stalled client may.
    const size_t floor = pushes > lag ? size_t(pushes - lag) * frame.size() : 0;
    if (!waitFor([&] { return bytesA.load() >= floor && bytesB.load() >= floor; })) break;
    AIPrivateStatus::Instance()->pushFaceFeat(f);
    ++pushes;
  }
  EXPECT_TRUE(waitFor([] { return singleton_AIPrivateServer()->sessionCount() == 2; }));
  EXPECT_TRUE(log.waitFor("send queue full"));
  EXPECT_TRUE(log.waitFor("Disconnect: 127.0.0.1:" + std::to_string(stalled.localPort())));

  // The two readers keep receiving: everything pushed so far, then one more.
  const size_t expected = size_t(pushes + 1) * frame.size();
  AIPrivateStatus::Instance()->pushFaceFeat(f);
  EXPECT_TRUE(waitFor([&] { return bytesA.load() == expected && bytesB.load() == expected; },
                      std::chrono::milliseconds(20000)))
      << bytesA.load() << " / " << bytesB.load() << " of " << expected << " after " << pushes << " pushes";
  done = true;
  ta.join();
  tb.join();
}

TEST_F(AIPrivateServerTest, ConnectAndDisconnectAreLogged) {
  start();
  trktest::LogCapture log;
  uint16_t clientPort;
  {
    Client c(port);
    clientPort = c.localPort();
    waitForSessions(1);
  }
  waitForSessions(0);
  const std::string peer = "127.0.0.1:" + std::to_string(clientPort);
  EXPECT_TRUE(log.waitFor("Disconnect: " + peer));
  EXPECT_EQ(log.count("Connect : " + peer), 1u);
  EXPECT_EQ(log.count("Disconnect: " + peer), 1u);
}

// Clients connecting in a loop cannot flood the log: of each kind of a connection's lines
// ("Connect : ", "Disconnect: ", its end) at most 10 a second are written, and once the run
// ends (a second without a connection) a line gives the count of those left out, with no
// further connection to bring it.
TEST_F(AIPrivateServerTest, ConnectionsInALoopLogAtMostTenLinesASecondThenTheirCount) {
  start();
  trktest::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  const int batches = 10, perBatch = 10;  // within the cap of 16, so that none is refused
  for (int b = 0; b < batches; ++b) {
    {
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < perBatch; ++i) clients.push_back(std::make_unique<Client>(port));
      waitForSessions(size_t(perBatch));
    }
    waitForSessions(0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const size_t bound = size_t(10 * (seconds + 1));
  const size_t connects = log.count("Connect : 127.0.0.1:"), disconnects = log.count("Disconnect: 127.0.0.1:");
  EXPECT_LE(connects, bound) << seconds << " s";
  EXPECT_LE(disconnects, bound) << seconds << " s";
  const size_t left = size_t(batches * perBatch) - connects;
  ASSERT_GT(left, 0u);
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_TRUE(log.waitFor("\"Connect : \" lines: " + std::to_string(left) + " not logged (more than 10 a second)"))
      << log.all();
  EXPECT_LT(std::chrono::steady_clock::now() - quiet, std::chrono::seconds(3));
  EXPECT_EQ(log.count("Connect : 127.0.0.1:"), connects) << "no connection brought it";
}

// The service's server serves 16 clients at most: while none of them has been quiet for 10 s,
// a 17th is closed at once, with one line for the run of refusals.
TEST_F(AIPrivateServerTest, SixteenClientsAtMost) {
  start();
  trktest::LogCapture log;
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < AIPrivateServer::kMaxConnections; ++i) {
    held.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(held.back()->connected());
  }
  waitForSessions(AIPrivateServer::kMaxConnections);
  for (int i = 0; i < 2; ++i) {
    Client extra(port);
    extra.write(makeFrame(0, 1, 0x10, {1}));
    EXPECT_TRUE(extra.closedByServer()) << "a 17th client was served";
  }
  EXPECT_EQ(log.count("all 16 connections are taken and none has been idle 10.0 s: refusing 127.0.0.1:"), 1u)
      << log.all();
  held.pop_back();
  waitForSessions(AIPrivateServer::kMaxConnections - 1);
  Client next(port);  // a slot is free again
  setSwitch(next, true);
  held.clear();
}

// With the idle and stall times shortened: a client that has sent nothing for the idle time
// gives its slot to a newcomer, and one that stops in the middle of a frame is closed after
// the stall time; a quiet client without a partial frame stays.
TEST_F(AIPrivateServerTest, IdleClientsGiveWayAndAStalledFrameIsClosed) {
  AIPrivateStatus::Instance();
  port = srvtest::freePort();
  TcpServer::Options options = AIPrivateServer::defaultOptions();
  options.accept.idleTime = std::chrono::milliseconds(800);
  options.stallTime = std::chrono::milliseconds(300);
  options.managerPeriod = std::chrono::milliseconds(50);
  AIPrivateServer server(port, "127.0.0.1", options);
  ASSERT_TRUE(server.listening());
  trktest::LogCapture log;

  Client partial(port);
  Client whole(port);
  setSwitch(whole, true, 1);
  const Bytes request = makeFrame(0, 2, 0x10, {0});
  ASSERT_TRUE(partial.write(Bytes(request.begin(), request.begin() + 5)));
  EXPECT_TRUE(partial.closedByServer());
  EXPECT_TRUE(log.has("TCP 127.0.0.1:" + std::to_string(partial.localPort()) + ": part of a frame has waited "))
      << log.all();
  EXPECT_FALSE(whole.closedByServer(300)) << "closed without a partial frame";
  ASSERT_TRUE(waitFor([&] { return server.sessionCount() == 1; }));

  std::vector<std::unique_ptr<Client>> silent;  // fill the other 15 slots
  for (size_t i = 1; i < AIPrivateServer::kMaxConnections; ++i) silent.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(waitFor([&] { return server.sessionCount() == AIPrivateServer::kMaxConnections; }));
  const auto start = std::chrono::steady_clock::now();
  uint8_t seq = 3;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {  // `whole` stays busy
    setSwitch(whole, true, seq++);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Client newcomer(port);
  setSwitch(newcomer, false, 1);
  EXPECT_EQ(log.count("has been idle for "), 1u) << log.all();
  setSwitch(whole, true, seq++);
}

// What keeps a slot is a handled frame, one of a known command: bytes that start no frame,
// whole frames over the size limit (skipped) and frames of an unknown command, sent all along,
// do not (random bytes make the last two now and then), nor do they when each receive also
// begins the next frame (that frame under way is timed from the first byte sent since the last
// handled frame, so it keeps the slot no longer than the stall time); a frame announcing more
// than the size limit is being skipped, so it is a frame under way and its connection is closed
// when the rest has not come within the stall time.
TEST_F(AIPrivateServerTest, OnlyHandledFramesHoldTheServer) {
  AIPrivateStatus::Instance();
  port = srvtest::freePort();
  TcpServer::Options options = AIPrivateServer::defaultOptions();
  options.accept.maxConnections = 1;
  options.accept.idleTime = std::chrono::milliseconds(400);
  options.stallTime = std::chrono::milliseconds(600);
  options.managerPeriod = std::chrono::milliseconds(50);
  AIPrivateServer server(port, "127.0.0.1", options);
  ASSERT_TRUE(server.listening());
  trktest::LogCapture log;

  const Bytes unknown = makeFrame(0, 2, 0x33, {0x01});
  struct Row {
    const char* what;
    Bytes first;  // sent once, before the steps
    Bytes bytes;  // sent every 50 ms
    size_t reply;  // bytes of the answer, read before the next send
    bool keeps;
  } rows[] = {
      {"bytes that start no frame", {}, Bytes{0x00}, 0, false},
      {"whole frames over the size limit", {}, makeFrame(0, 2, 0x10, Bytes(5000, 0x01)), 0, false},
      {"frames of an unknown command", {}, unknown, 0, false},
      {"frames of an unknown command, the next always begun", Bytes(unknown.begin(), unknown.begin() + 4),
       concat({Bytes(unknown.begin() + 4, unknown.end()), Bytes(unknown.begin(), unknown.begin() + 4)}), 0, false},
      {"push-switch requests", {}, makeFrame(0, 2, 0x10, {0x01}), 11, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(waitFor([&] { return server.sessionCount() == 0; }));
    Client holder(port);
    setSwitch(holder, true, 1);
    if (!row.first.empty()) {
      ASSERT_TRUE(holder.write(row.first));
    }
    for (int i = 0; i < 16; ++i) {  // 800 ms, longer than the idle and the stall time
      const bool sent = holder.write(row.bytes);  // a holder that gives way may be closed by now
      if (row.reply) {
        ASSERT_TRUE(sent);
        ASSERT_EQ(holder.read(row.reply).size(), row.reply);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Client newcomer(port);
    if (row.keeps) {
      EXPECT_TRUE(newcomer.closedByServer()) << "a client handling requests gave its slot away";
      setSwitch(holder, true, 3);
    } else {
      setSwitch(newcomer, false, 1);  // served: the holder's bytes did not keep the slot
      EXPECT_TRUE(holder.closedByServer());
    }
  }
  EXPECT_TRUE(log.has("frame of 5010 bytes is larger than the limit of 4096 bytes: skipped")) << log.all();
  EXPECT_TRUE(log.has("CommandID = 0x33 is not found.")) << log.all();

  ASSERT_TRUE(waitFor([&] { return server.sessionCount() == 0; }));
  Client newcomer(port);
  setSwitch(newcomer, false, 1);

  const Bytes oversized = makeFrame(0, 2, 0x10, Bytes(5000, 0x01));
  ASSERT_TRUE(newcomer.write(Bytes(oversized.begin(), oversized.begin() + 8)));  // then silence
  EXPECT_TRUE(newcomer.closedByServer()) << "an oversized frame waited for ever";
  EXPECT_TRUE(log.has("TCP 127.0.0.1:" + std::to_string(newcomer.localPort()) + ": part of a frame has waited "))
      << log.all();
  ASSERT_TRUE(waitFor([&] { return server.sessionCount() == 0; }));
}

// A client that ends its side after its requests (shutdown(SHUT_WR)) gets every reply.
TEST_F(AIPrivateServerTest, AClientThatEndsItsSideGetsEveryReply) {
  start();
  Client c(port);
  Bytes requests, replies;
  for (uint8_t seq = 1; seq <= 20; ++seq) {
    requests = concat({requests, makeFrame(0, seq, 0x10, {uint8_t(seq % 2)})});
    replies = concat({replies, makeFrame(2, seq, 0x10, {0x00})});
  }
  ASSERT_TRUE(c.write(requests));
  c.endWriting();
  EXPECT_EQ(c.read(replies.size()), replies);
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(AIPrivateServerTest, PortInUseIsLoggedAndTheProcessRunsOn) {
  port = srvtest::freePort();
  Client probe(port);  // nothing listens yet
  EXPECT_FALSE(probe.connected());
  AIPrivateServer holder(port, "127.0.0.1");
  ASSERT_TRUE(holder.listening());

  openConfig(std::to_string(port));
  trktest::LogCapture log;
  EXPECT_FALSE(AIPrivateServer::startFromConfig());
  EXPECT_TRUE(log.contains("AIPrivate Server ctor"));
  EXPECT_TRUE(log.contains("listen on 127.0.0.1:" + std::to_string(port) + " failed: ")) << log.all();
  EXPECT_FALSE(singleton_AIPrivateServer()->listening());
  auto frame = std::make_shared<BufferRaw>();
  frame->setCapacity(8);
  frame->setSize(8);
  singleton_AIPrivateServer()->push(frame);  // no listener: nothing to do, no failure
  // The command table still works for the rest of the service.
  EXPECT_FALSE(AIPrivateStatus::Instance()->pushEnabled());
}

TEST_F(AIPrivateServerTest, PortOutsideTheRangeIsRefused) {
  EXPECT_EQ(AIPrivateServer::listenHost(), "0.0.0.0");  // the service listens on every IPv4 address
  openConfig("70000");
  trktest::LogCapture log;
  EXPECT_FALSE(AIPrivateServer::startFromConfig());
  EXPECT_TRUE(log.contains("port 70000 is outside 1..65535, not listening")) << log.all();
  EXPECT_FALSE(singleton_AIPrivateServer()->listening());  // not 70000 cut to 16 bits (4464)
  for (int bad : {0, -1, 65536}) {
    AIPrivateServer s(bad, "127.0.0.1");
    EXPECT_FALSE(s.listening()) << bad;
    EXPECT_EQ(s.port(), 0) << bad;
    EXPECT_EQ(s.sessionCount(), 0u);
  }
}
