// The device bus behind Transceiver: declarations, routing, handlers, bad input and
// peers that do not read. Bus peers are devsim::BusPeer (plain blocking sockets).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ParamCfg.h"
#include "platform/config/Database.h"
#include "platform/config/GlobalPathCfg.h"
#include "platform/devsim/BusPeer.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "platform/log/PacketLog.h"
#include "platform/net/AcceptLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

using devsim::BusPeer;
using devsim::makeHeader;
using devsim::makePacket;
using devsim::toBuffer;
using devsim::Packet;
using namespace std::chrono_literals;
using trktest::waitFor;

namespace {

class DeviceBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("devbus-%%%%%%%%");
    boost::filesystem::create_directories(_dir);
    _path = (_dir / "bus.sock").string();
    Transceiver::Instance()->setSocketPath(_path);
    ASSERT_TRUE(Transceiver::Instance()->start());
    devsim::installEchoHandler(3, 0x40);
  }
  void TearDown() override {
    Transceiver::Instance()->stop();
    Transceiver::Instance()->setAcceptCheckForTest(nullptr);
    Transceiver::Instance()->setDeclareTimeout(std::chrono::milliseconds(kBusDeclareTimeoutMs));
    Transceiver::Instance()->setIdleTimeForTest(std::chrono::milliseconds(kConnectionIdleMs));
    HandlerCenter::Instance()->drain();
    boost::system::error_code ec;
    boost::filesystem::remove_all(_dir, ec);
  }

  // A peer for device `dev` whose echo request comes back.
  void expectServed(BusPeer& peer, uint8_t dev, uint16_t seq) {
    Packet reply;
    ASSERT_TRUE(peer.request(makePacket(0x12, dev, 3, 3, 0x40, {1, 2, 3}, seq), reply, 3000));
    EXPECT_EQ(reply.header.packetType, 0x13);
    EXPECT_EQ(reply.header.source, 3);
    EXPECT_EQ(reply.header.destination, dev);
    EXPECT_EQ(reply.payload, (std::vector<uint8_t>{0, 1, 2, 3}));
  }

  boost::filesystem::path _dir;
  std::string _path;
};

}  // namespace

TEST_F(DeviceBusTest, RequestReachesHandlerAndReplyGoesBackToTheDeclaredPeer) {
  BusPeer a;
  BusPeer b;
  ASSERT_TRUE(a.connect(_path, {5}));
  ASSERT_TRUE(b.connect(_path, {6, 7}));
  expectServed(a, 5, 11);
  expectServed(b, 7, 12);
  Packet stray;
  EXPECT_FALSE(a.next(stray, 50)) << "b's reply must not reach a";
}

TEST_F(DeviceBusTest, PacketsForAnotherDeviceGoToItsPeerOrAreDropped) {
  BusPeer gimbal;
  BusPeer app;
  ASSERT_TRUE(gimbal.connect(_path, {2}));
  ASSERT_TRUE(app.connect(_path, {5}));
  ASSERT_TRUE(gimbal.waitDeclared());  // a send before that is dropped
  ASSERT_TRUE(app.waitDeclared());
  // From the service to device 2, and from peer 5 to device 2.
  OrviProtoHeader h = makeHeader(0x12, 3, 2, 2, 0x0B);
  EXPECT_EQ(Transceiver::Instance()->sendOrviPacket(h, toBuffer({9}), 500, 1), 0);
  Packet got;
  ASSERT_TRUE(gimbal.next(got, 3000));
  EXPECT_EQ(got.header.commandId, 0x0B);
  EXPECT_EQ(got.payload, std::vector<uint8_t>{9});
  ASSERT_TRUE(app.send(makePacket(0x10, 5, 2, 2, 0x0C, {4, 5})));
  ASSERT_TRUE(gimbal.next(got, 3000));
  EXPECT_EQ(got.header.source, 5);
  EXPECT_EQ(got.header.commandId, 0x0C);
  // Nobody speaks for device 4: dropped, and nobody is disturbed.
  h.destination = 4;
  Transceiver::Instance()->sendOrviPacket(h, nullptr, 500, 1);
  app.send(makePacket(0x10, 5, 4, 7, 1));
  EXPECT_FALSE(gimbal.next(got, 50));
  expectServed(app, 5, 1);
  EXPECT_EQ(Transceiver::Instance()->peerCount(), 2u);
}

TEST_F(DeviceBusTest, SendRetriesTheRouteUntilThePeerDeclares) {
  OrviProtoHeader h = makeHeader(0x10, 3, 1, 3, 0x7A);
  Transceiver::Instance()->sendOrviPacket(h, nullptr, 0, 20);  // looks for device 1 for about 2 s
  std::this_thread::sleep_for(150ms);
  BusPeer camera;
  ASSERT_TRUE(camera.connect(_path, {1}));
  Packet got;
  ASSERT_TRUE(camera.next(got, 3000));
  EXPECT_EQ(got.header.commandId, 0x7A);
}

struct BadInput {
  const char* name;
  std::vector<uint8_t> bytes;
  bool declareFirst;
};

TEST_F(DeviceBusTest, BadInputClosesOnlyThatPeer) {
  Packet wrongMagic = makePacket(0x12, 9, 3, 3, 0x40);
  wrongMagic.header.magic = 0x000C00AB;
  const std::vector<BadInput> cases = {
      {"short frame", {3, 0, 0, 0, 1, 2, 3}, true},
      {"length over 64 KiB", {0x01, 0x00, 0x01, 0x00}, true},
      {"wrong magic", devsim::encodeFrame(wrongMagic), true},
      {"declares device 3", devsim::encodeFrame(makePacket(kBusDeclareType, 9, 3, 0, 0, {3})), false},
      {"declares nothing", devsim::encodeFrame(makePacket(kBusDeclareType, 9, 3, 0, 0, {})), false},
      {"declaration with an id", devsim::encodeFrame(makePacket(kBusDeclareType, 9, 3, 0, 1, {9})), false},
      {"device held by another peer", devsim::encodeFrame(makePacket(kBusDeclareType, 5, 3, 0, 0, {5})), false},
      {"packet before declaration", devsim::encodeFrame(makePacket(0x12, 9, 3, 3, 0x40)), false},
  };
  BusPeer good;
  ASSERT_TRUE(good.connect(_path, {5}));
  uint16_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusPeer bad;
    ASSERT_TRUE(bad.connect(_path, c.declareFirst ? std::vector<uint8_t>{9} : std::vector<uint8_t>{}));
    ASSERT_TRUE(bad.sendRaw(c.bytes.data(), c.bytes.size()));
    EXPECT_TRUE(bad.waitClosed(3000));
    expectServed(good, 5, ++seq);
  }
  // The device a closed peer had declared is free again.
  BusPeer again;
  ASSERT_TRUE(again.connect(_path, {9}));
  expectServed(again, 9, 1);
}

// A device that reconnects at once can declare before the bus has read its old peer's end of
// file (here the old peer leaves frames behind, so the bus reads its end of file late): a peer
// that has hung up holds nothing, and the new declaration is taken. A live holder keeps its
// device, and the refusal says why.
TEST_F(DeviceBusTest, ADeviceThatReconnectsAtOnceDeclaresAgain) {
  trktest::LogCapture logs(google::GLOG_ERROR);
  std::vector<uint8_t> backlog;  // packets for device 4, which nobody speaks for: dropped
  for (int i = 0; i < 8000; ++i) {
    const auto frame = devsim::encodeFrame(makePacket(0x10, 8, 4, 7, 1));
    backlog.insert(backlog.end(), frame.begin(), frame.end());
  }
  for (uint16_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    BusPeer old;
    ASSERT_TRUE(old.connect(_path, {8, 9}));
    expectServed(old, 8, round);
    ASSERT_TRUE(old.sendRaw(backlog.data(), backlog.size()));
    old.close();
    BusPeer again;
    ASSERT_TRUE(again.connect(_path, {8}));
    expectServed(again, 8, round);
  }
  EXPECT_EQ(logs.count("device bus:"), 0u) << logs.all();

  BusPeer holder;
  ASSERT_TRUE(holder.connect(_path, {8}));
  expectServed(holder, 8, 1);
  BusPeer second;
  ASSERT_TRUE(second.connect(_path, {7, 8}));
  EXPECT_TRUE(second.waitClosed(3000));
  ASSERT_TRUE(waitFor([&] { return logs.has("already declared"); }));
  EXPECT_TRUE(logs.has(": device 8 already declared by connection ", google::GLOG_ERROR)) << logs.all();
  EXPECT_FALSE(logs.has("unknown declaration")) << logs.all();
  expectServed(holder, 8, 2);
}

// A connection that has not declared its devices in time is closed, with one WARNING line per
// run of such closes; a peer that declares in time stays, and a declaration ends the run.
TEST_F(DeviceBusTest, AConnectionThatDoesNotDeclareInTimeIsClosed) {
  trktest::LogCapture logs(google::GLOG_WARNING);
  Transceiver* link = Transceiver::Instance();
  link->stop();
  link->setDeclareTimeout(200ms);
  ASSERT_TRUE(link->start());
  const std::vector<uint8_t> declaration = devsim::encodeFrame(makePacket(kBusDeclareType, 6, 3, 0, 0, {6}));
  auto silentPeers = [&](size_t n) {
    std::vector<std::unique_ptr<BusPeer>> peers;
    for (size_t i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<BusPeer>());
      EXPECT_TRUE(peers.back()->connect(_path, {}));
    }
    // One has sent part of its declaration and then nothing.
    EXPECT_TRUE(peers.back()->sendRaw(declaration.data(), declaration.size() - 1));
    return peers;
  };
  auto silent = silentPeers(3);
  BusPeer device;
  ASSERT_TRUE(device.connect(_path, {5}));
  for (auto& p : silent) EXPECT_TRUE(p->waitClosed(3000));
  ASSERT_TRUE(waitFor([] { return Transceiver::Instance()->peerCount() == 1; }));
  std::this_thread::sleep_for(300ms);  // past its own time limit too
  expectServed(device, 5, 1);
  EXPECT_EQ(logs.count("no declaration within 200 ms, connection closed", google::GLOG_WARNING), 1u) << logs.all();

  BusPeer late;  // declares: the run is over, the next close is logged again
  ASSERT_TRUE(late.connect(_path, {6}));
  expectServed(late, 6, 1);
  silent = silentPeers(2);
  for (auto& p : silent) EXPECT_TRUE(p->waitClosed(3000));
  ASSERT_TRUE(waitFor([&] { return logs.count("no declaration within") == 2; })) << logs.all();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.count("no declaration within"), 2u);
  expectServed(device, 5, 2);
}

TEST_F(DeviceBusTest, FrameOfExactly64KiBIsAccepted) {
  BusPeer peer;
  ASSERT_TRUE(peer.connect(_path, {5}));
  std::vector<uint8_t> payload(kBusMaxFrame - kOrviHeaderSize, 0x5A);
  Packet reply;
  // The echo would exceed the bound by its result byte: the handler's send is refused, the peer stays.
  ASSERT_TRUE(peer.send(makePacket(0x12, 5, 3, 3, 0x40, payload, 1)));
  EXPECT_FALSE(peer.next(reply, 200));
  EXPECT_FALSE(peer.waitClosed(0));
  expectServed(peer, 5, 2);
}

// Different connections' handlers run at once; a handler that throws costs nothing else.
TEST_F(DeviceBusTest, HandlersRunSeveralAtOnceAndSurviveExceptions) {
  std::mutex mtx;
  std::condition_variable cv;
  int inside = 0;
  int maxInside = 0;
  std::atomic<int> done{0};
  HandlerCenter::Instance()->setCB(3, 0x41, [&](const OrviProtoHeader&, const std::shared_ptr<Buffer>&) {
    std::unique_lock<std::mutex> lk(mtx);
    ++inside;
    maxInside = std::max(maxInside, inside);
    cv.notify_all();
    cv.wait_for(lk, 2s, [&] { return maxInside >= 3; });
    --inside;
    ++done;
  }, false);
  HandlerCenter::Instance()->setCB(3, 0x42, [](const OrviProtoHeader&, const std::shared_ptr<Buffer>&) {
    throw std::runtime_error("handler failure");
  }, false);
  BusPeer peer;
  ASSERT_TRUE(peer.connect(_path, {5}));
  for (int i = 0; i < 8; ++i) peer.send(makePacket(0x10, 5, 3, 3, 0x42));
  BusPeer others[3];
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(others[i].connect(_path, {uint8_t(10 + i)}));
    others[i].send(makePacket(0x10, uint8_t(10 + i), 3, 3, 0x41));
  }
  ASSERT_TRUE(waitFor([&] { return done.load() == 3; }));
  EXPECT_EQ(maxInside, 3);
  expectServed(peer, 5, 1);
}

// Dropped, with one line per connection and command; the rest are counted when it closes.
TEST_F(DeviceBusTest, PacketWithoutHandlerIsDroppedWithOneLinePerConnectionAndCommand) {
  trktest::LogCapture logs(google::GLOG_WARNING);
  BusPeer peer;
  BusPeer other;
  ASSERT_TRUE(peer.connect(_path, {5}));
  ASSERT_TRUE(other.connect(_path, {6}));
  for (int i = 0; i < 5; ++i) peer.send(makePacket(0x12, 5, 3, 3, 0x99));
  for (int i = 0; i < 3; ++i) peer.send(makePacket(0x12, 5, 3, 3, 0x98));
  for (int i = 0; i < 2; ++i) other.send(makePacket(0x10, 6, 3, 3, 0x99));
  Packet reply;
  EXPECT_FALSE(peer.next(reply, 100));
  expectServed(peer, 5, 1);  // after the others: they have been dispatched
  expectServed(other, 6, 1);
  EXPECT_EQ(logs.count("no handler for set 3 id 0x99"), 2u) << logs.all();
  EXPECT_EQ(logs.count("no handler for set 3 id 0x98"), 1u) << logs.all();
  const auto lines = logs.lines();
  const size_t first = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("no handler for set 3 id 0x99") != std::string::npos && l.find("APP ->") != std::string::npos;
  });
  EXPECT_EQ(first, 1u) << logs.all();
  peer.close();
  EXPECT_TRUE(logs.waitFor("6 more packets without handler were dropped without a line")) << logs.all();
  other.close();
  EXPECT_TRUE(logs.waitFor(": 1 more packets without handler")) << logs.all();
}

// A connection speaks only for the devices it declared: a packet claiming another source is
// neither handled nor routed nor answered, with one line per connection; a packet from a
// declared device is served as before.
TEST_F(DeviceBusTest, APacketFromADeviceTheConnectionDidNotDeclareIsDropped) {
  trktest::LogCapture logs(google::GLOG_WARNING);
  std::atomic<int> calls{0};
  devsim::installEchoHandler(3, 0xB4, &calls);
  BusPeer gimbal;
  BusPeer forger;
  BusPeer camera;
  ASSERT_TRUE(gimbal.connect(_path, {2}));
  ASSERT_TRUE(forger.connect(_path, {10}));
  ASSERT_TRUE(camera.connect(_path, {1}));
  for (BusPeer* p : {&gimbal, &forger, &camera}) ASSERT_TRUE(p->waitDeclared());  // else a forgery could miss by luck
  Packet reply;
  EXPECT_FALSE(forger.request(makePacket(0x12, 1, 3, 3, 0xB4, {}, 1), reply, 300));
  forger.send(makePacket(0x12, 1, 3, 3, 0xB4, {}, 2));
  forger.send(makePacket(0x10, 5, 2, 2, 0x0C, {4}));  // to the gimbal, as device 5
  forger.send(makePacket(0x10, 3, 3, 3, 0xB4, {}));   // as the service itself
  expectServed(forger, 10, 3);                       // its own device still works
  EXPECT_FALSE(gimbal.next(reply, 100)) << "a forged packet was routed";
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(logs.count("claiming to come from device"), 1u) << logs.all();
  EXPECT_TRUE(logs.has(": a packet claiming to come from device 1 dropped: the connection speaks for 0A only",
                       google::GLOG_WARNING))
      << logs.all();
  ASSERT_TRUE(camera.request(makePacket(0x12, 1, 3, 3, 0xB4, {}, 4), reply, 3000));
  EXPECT_EQ(reply.payload, std::vector<uint8_t>{0});
  EXPECT_EQ(calls.load(), 1);
  forger.close();
  EXPECT_TRUE(logs.waitFor(": 3 more packets claiming a device it did not declare were dropped")) << logs.all();
  HandlerCenter::Instance()->removeCB(3, 0xB4);
}

// A connection's packets are handled one at a time, in the order they arrived, and the
// replies go back in that order.
TEST_F(DeviceBusTest, AConnectionsPacketsAreHandledOneAtATimeInOrder) {
  std::mutex mtx;
  std::vector<uint16_t> seen;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  HandlerCenter::Instance()->setCB(3, 0x43, [&](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
    const int now = ++inside;
    int m = maxInside.load();
    while (now > m && !maxInside.compare_exchange_weak(m, now)) {
    }
    if (h.sequence % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    {
      std::lock_guard<std::mutex> lk(mtx);
      seen.push_back(h.sequence);
    }
    --inside;
    OrviProtoHeader r = h;
    r.packetType |= 1;
    std::swap(r.source, r.destination);
    Transceiver::Instance()->sendOrviPacket(r, toBuffer({0}), 500, 1);
  }, false);
  BusPeer peer;
  ASSERT_TRUE(peer.connect(_path, {5}));
  constexpr uint16_t kCount = 400;
  std::vector<uint8_t> bytes;
  for (uint16_t i = 1; i <= kCount; ++i) {
    const auto frame = devsim::encodeFrame(makePacket(0x12, 5, 3, 3, 0x43, {}, i));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(peer.sendRaw(bytes.data(), bytes.size()));
  std::vector<uint16_t> replies;
  Packet reply;
  while (replies.size() < kCount && peer.next(reply, 5000)) replies.push_back(reply.header.sequence);
  std::vector<uint16_t> sent(kCount);
  for (uint16_t i = 0; i < kCount; ++i) sent[i] = uint16_t(i + 1);
  EXPECT_EQ(replies, sent);
  {
    std::lock_guard<std::mutex> lk(mtx);
    EXPECT_EQ(seen, sent);
  }
  EXPECT_EQ(maxInside.load(), 1);
  HandlerCenter::Instance()->removeCB(3, 0x43);
}

// A connection whose packets pile up is not read past the bound: its writes wait (nothing is
// dropped), it holds one handler thread, and the other connections are served meanwhile.
TEST_F(DeviceBusTest, AFloodingConnectionIsReadNoFurtherThanItsBoundAndOthersAreServed) {
  std::mutex mtx;
  std::condition_variable cv;
  bool open = false;
  std::atomic<uint32_t> handled{0};
  std::atomic<bool> inOrder{true};
  HandlerCenter::Instance()->setCB(3, 0x44, [&](const OrviProtoHeader&, const std::shared_ptr<Buffer>& p) {
    {
      std::unique_lock<std::mutex> lk(mtx);
      cv.wait(lk, [&] { return open; });
    }
    uint32_t value = 0;
    std::memcpy(&value, p->data(), 4);
    if (value != handled.load()) inOrder = false;
    ++handled;
  }, false);
  BusPeer flooder;
  ASSERT_TRUE(flooder.connect(_path, {31}));
  // 3 MB of notices: far past what the socket holds, so the writer waits unless the bus reads on.
  constexpr uint32_t kCount = 3000;
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    std::vector<uint8_t> payload(1000, 0);
    for (uint32_t i = 0; i < kCount; ++i) {
      std::memcpy(payload.data(), &i, 4);
      if (!flooder.send(makePacket(0x10, 31, 3, 3, 0x44, payload))) break;
    }
    sent = true;
  });
  BusPeer other;
  ASSERT_TRUE(other.connect(_path, {5}));
  for (uint16_t i = 1; i <= 5; ++i) expectServed(other, 5, i);
  EXPECT_FALSE(waitFor([&] { return sent.load(); }, 3s)) << "the bus read the whole flood while none of it was handled";
  EXPECT_EQ(handled.load(), 0u);
  {
    std::lock_guard<std::mutex> lk(mtx);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waitFor([&] { return handled.load() == kCount; }, 60s)) << handled.load();
  writer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_TRUE(inOrder.load());
  expectServed(other, 5, 6);
  HandlerCenter::Instance()->removeCB(3, 0x44);
}

TEST_F(DeviceBusTest, PeerThatDoesNotReadIsClosedWhileOthersAreServed) {
  BusPeer slow;
  BusPeer fast;
  ASSERT_TRUE(slow.connect(_path, {6}));
  ASSERT_TRUE(fast.connect(_path, {5}));
  ASSERT_TRUE(slow.waitDeclared());
  ASSERT_TRUE(fast.waitDeclared());
  // `slow` stops reading: its packets pile up in the kernel, then in its send queue.
  std::atomic<bool> release{false};
  slow.setOnPacket([&](const Packet&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  OrviProtoHeader h = makeHeader(0x10, 3, 6, 3, 0x50);
  auto big = toBuffer(std::vector<uint8_t>(8192, 1));
  // The sends come from another thread while `slow` is held: a send that waited for the peer
  // would wait until the release below, long past the deadline.
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1200; ++i) Transceiver::Instance()->sendOrviPacket(h, big, 0, 1);
  });
  EXPECT_EQ(sending.wait_for(20s), std::future_status::ready) << "sends never block the caller";
  EXPECT_TRUE(waitFor([] { return Transceiver::Instance()->peerCount() == 1; }));
  expectServed(fast, 5, 1);
  release = true;
  sending.wait();
}

TEST_F(DeviceBusTest, SendHookCapturesAndInjectDispatches) {
  std::vector<OrviProtoHeader> sent;
  std::mutex mtx;
  Transceiver::Instance()->setSendHook([&](const OrviProtoHeader& h, const std::shared_ptr<Buffer>&) {
    std::lock_guard<std::mutex> lk(mtx);
    sent.push_back(h);
  });
  OrviProtoHeader req = makeHeader(0x12, 5, 3, 3, 0x40, 77);
  Transceiver::Instance()->inject(req, toBuffer({8}));
  HandlerCenter::Instance()->drain();
  Transceiver::Instance()->setSendHook(nullptr);
  std::lock_guard<std::mutex> lk(mtx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sequence, 77);
  EXPECT_EQ(sent[0].destination, 5);
}

TEST_F(DeviceBusTest, SecondBusOnALivePathIsRefusedAndAStaleFileIsReplaced) {
  Transceiver other;
  other.setSocketPath(_path);
  EXPECT_FALSE(other.start());
  // A socket file nobody listens on.
  Transceiver::Instance()->stop();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, _path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  ASSERT_TRUE(Transceiver::Instance()->start());
  BusPeer peer;
  ASSERT_TRUE(peer.connect(_path, {5}));
  expectServed(peer, 5, 1);
}

// Accepts that fail (as when out of descriptors): the peer waits in the backlog and the bus
// tries again every 100 ms instead of spinning, with one log line per run of failures; the
// peer is served once accepts work again, and so is a later one after another run.
TEST_F(DeviceBusTest, AFailedAcceptWaitsInsteadOfSpinning) {
  struct Accepts {
    std::atomic<bool> failing{true};
    std::atomic<int> tries{0};
  };
  auto accepts = std::make_shared<Accepts>();  // the bus's thread may call the check after a failed assertion
  trktest::LogCapture logs;
  Transceiver* link = Transceiver::Instance();
  link->stop();
  link->setAcceptCheckForTest([accepts] {
    ++accepts->tries;
    return accepts->failing.load() ? EMFILE : 0;
  });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(link->start());
  BusPeer late;
  ASSERT_TRUE(late.connect(_path, {5}));
  Packet reply;
  EXPECT_FALSE(late.request(makePacket(0x12, 5, 3, 3, 0x40, {1}, 1), reply, 500)) << "served while accepts fail";
  // At most one try each 100 ms however slowly the machine runs (a spinning loop makes
  // thousands in that time).
  const int tried = accepts->tries.load();
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(tried, elapsedMs / kAcceptRetryMs + 2) << "in " << elapsedMs << " ms";
  EXPECT_GE(tried, 1);
  EXPECT_EQ(link->peerCount(), 0u);
  accepts->failing = false;
  expectServed(late, 5, 2);
  EXPECT_EQ(logs.count("device bus: accept failed: "), 1u) << logs.all();
  EXPECT_TRUE(logs.has("trying again every 100 ms", google::GLOG_ERROR));

  accepts->failing = true;  // a second run of failures: one more line
  BusPeer later;
  ASSERT_TRUE(later.connect(_path, {6}));
  ASSERT_TRUE(waitFor([&] { return logs.count("device bus: accept failed: ") == 2; }));
  accepts->failing = false;
  expectServed(later, 6, 1);
  link->stop();
}

// At most 32 peers: while all of them are busy one more is closed at once (one line per run of
// refusals); once one has sent nothing for the idle time, a newcomer takes its slot (one line
// naming it) and is served, and the busy ones keep theirs.
TEST_F(DeviceBusTest, CapRefusesWhileBusyAndGivesAnIdleSlotToANewcomer) {
  Transceiver* link = Transceiver::Instance();
  link->stop();
  link->setIdleTimeForTest(std::chrono::milliseconds(3000));
  ASSERT_TRUE(link->start());
  trktest::LogCapture logs;
  std::vector<std::unique_ptr<BusPeer>> peers;
  for (size_t i = 0; i < kBusMaxPeers; ++i) {
    peers.push_back(std::make_unique<BusPeer>());
    ASSERT_TRUE(peers.back()->connect(_path, {uint8_t(10 + i)}));
  }
  ASSERT_TRUE(waitFor([&] { return link->peerCount() == kBusMaxPeers; }));
  for (int i = 0; i < 2; ++i) {
    BusPeer extra;
    ASSERT_TRUE(extra.connect(_path, {}));  // a declaration could meet the closed socket
    EXPECT_TRUE(extra.waitClosed(3000)) << "served beyond the cap while none was idle";
  }
  EXPECT_EQ(logs.count("device bus: all 32 connections are taken"), 1u) << logs.all();

  uint16_t seq = 1;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3300ms) {  // all but the first keep talking
    for (size_t i = 1; i < peers.size(); ++i) expectServed(*peers[i], uint8_t(10 + i), seq);
    ++seq;
    std::this_thread::sleep_for(100ms);
  }
  BusPeer newcomer;
  ASSERT_TRUE(newcomer.connect(_path, {5}));
  expectServed(newcomer, 5, 1);
  EXPECT_TRUE(peers[0]->waitClosed(3000));
  EXPECT_TRUE(logs.has("device bus: connection 1 has been idle for ")) << logs.all();
  EXPECT_EQ(logs.count("has been idle for "), 1u) << logs.all();
  // One numbering: the bus's own lines name a connection as the accept lines do (the two
  // refused ones were 33 and 34).
  EXPECT_TRUE(logs.has("device bus: connection 1 speaks for 0A")) << logs.all();
  EXPECT_TRUE(logs.has("refusing connection 33 ")) << logs.all();
  EXPECT_TRUE(logs.has("its slot goes to connection 35")) << logs.all();
  EXPECT_TRUE(logs.has("device bus: connection 35 speaks for 05")) << logs.all();
  for (size_t i = 1; i < peers.size(); ++i) expectServed(*peers[i], uint8_t(10 + i), seq);
}

// A declaration of devices the connection already holds changes nothing and logs nothing; one
// that adds devices logs one line, at most 10 a second, then a line with the count.
TEST_F(DeviceBusTest, ARepeatedDeclarationChangesNothingAndNewOnesAreLoggedAtARate) {
  trktest::LogCapture logs(google::GLOG_INFO);
  BusPeer peer;
  ASSERT_TRUE(peer.connect(_path, {5, 6}));
  std::vector<uint8_t> repeats;
  for (int i = 0; i < 20000; ++i) {
    const auto frame = devsim::encodeFrame(makePacket(kBusDeclareType, 5, 3, 0, 0, i % 2 ? std::vector<uint8_t>{6, 5}
                                                                                         : std::vector<uint8_t>{5}));
    repeats.insert(repeats.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(peer.sendRaw(repeats.data(), repeats.size()));
  expectServed(peer, 6, 1);
  EXPECT_EQ(logs.count(" speaks for "), 1u) << "repeats logged";
  EXPECT_TRUE(logs.has(" speaks for 05 06")) << logs.all();

  // 30 declarations that each add a device, back to back: 10 lines a second, then the count.
  std::vector<uint8_t> adding;
  for (uint8_t d = 40; d < 70; ++d) {
    const auto frame = devsim::encodeFrame(makePacket(kBusDeclareType, 5, 3, 0, 0, {5, d}));
    adding.insert(adding.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(peer.sendRaw(adding.data(), adding.size()));
  expectServed(peer, 69, 2);
  const size_t logged = logs.count(" speaks for ") - 1;
  EXPECT_GE(logged, 1u) << logs.all();
  EXPECT_LE(logged, 2u * kLogLinesPerSecond) << logs.all();  // the burst may cross into a second second
  // The count comes a second after the run's last line, without another line to bring it.
  EXPECT_TRUE(logs.waitFor("device bus: \"speaks for\" lines: " + std::to_string(30 - logged) +
                           " not logged (more than 10 a second)", 5000))
      << logs.all();
  ASSERT_TRUE(peer.send(makePacket(kBusDeclareType, 5, 3, 0, 0, {70})));
  expectServed(peer, 70, 3);
  expectServed(peer, 5, 4);
}

// The connections holding the camera (1) and the gimbal (2) are served ahead of the others, on
// threads kept for them: with every other handler thread held by other peers' packets (and
// more waiting), the camera's and the gimbal's packets are still handled, both at once.
TEST_F(DeviceBusTest, TheCamerasAndGimbalsPacketsNeverWaitForOtherPeersThreads) {
  const size_t threads = HandlerCenter::Instance()->threadCount();
  if (threads + 4 > kBusMaxPeers) GTEST_SKIP() << threads << " handler threads: more than the peers to hold them";
  std::mutex mtx;
  std::condition_variable cv;
  bool release = false;
  size_t held = 0;
  int devicesInside = 0;
  HandlerCenter::Instance()->setCB(3, 0x45, [&](const OrviProtoHeader&, const std::shared_ptr<Buffer>&) {
    std::unique_lock<std::mutex> lk(mtx);
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  }, false);
  // Answers once the camera's and the gimbal's handlers are inside together.
  HandlerCenter::Instance()->setCB(3, 0x46, [&](const OrviProtoHeader& h, const std::shared_ptr<Buffer>&) {
    {
      std::unique_lock<std::mutex> lk(mtx);
      ++devicesInside;
      cv.notify_all();
      if (!cv.wait_for(lk, 10s, [&] { return devicesInside == 2; })) return;
    }
    OrviProtoHeader r = h;
    r.packetType |= 1;
    std::swap(r.source, r.destination);
    Transceiver::Instance()->sendOrviPacket(r, toBuffer({0}), 500, 1);
  }, false);
  auto releaseAll = [&] {
    {
      std::lock_guard<std::mutex> lk(mtx);
      release = true;
    }
    cv.notify_all();
  };
  std::vector<std::unique_ptr<BusPeer>> others;
  for (size_t i = 0; i < threads + 2; ++i) {  // two more than the threads: their packets wait
    others.push_back(std::make_unique<BusPeer>());
    ASSERT_TRUE(others.back()->connect(_path, {uint8_t(10 + i)}));
    ASSERT_TRUE(others.back()->send(makePacket(0x10, uint8_t(10 + i), 3, 3, 0x45)));
    ASSERT_TRUE(others.back()->send(makePacket(0x10, uint8_t(10 + i), 3, 3, 0x45)));
  }
  {
    std::unique_lock<std::mutex> lk(mtx);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held == threads; })) << held;
  }
  BusPeer camera;
  BusPeer gimbal;
  ASSERT_TRUE(camera.connect(_path, {1}));
  ASSERT_TRUE(gimbal.connect(_path, {2, 7}));
  auto answered = std::async(std::launch::async, [&] {
    Packet reply;
    return gimbal.request(makePacket(0x12, 2, 3, 3, 0x46, {}, 1), reply, 5000);
  });
  Packet reply;
  const bool cameraServed = camera.request(makePacket(0x12, 1, 3, 3, 0x46, {}, 1), reply, 5000);
  const bool gimbalServed = answered.get();
  {
    std::lock_guard<std::mutex> lk(mtx);
    EXPECT_EQ(held, threads) << "the other peers' packets were still held";
  }
  releaseAll();
  EXPECT_TRUE(cameraServed);
  EXPECT_TRUE(gimbalServed);
  HandlerCenter::Instance()->drain();
  // Closed, the camera's connection is a plain one again; the next camera is served ahead too.
  camera.close();
  BusPeer next;
  ASSERT_TRUE(next.connect(_path, {1}));
  expectServed(next, 1, 2);
  HandlerCenter::Instance()->removeCB(3, 0x45);
  HandlerCenter::Instance()->removeCB(3, 0x46);
}

// A reply goes to the connection whose packet it answers: when that connection has closed, its
// packets are still handled but their replies are dropped, never passed to the next holder of
// the device; so are the replies a task sends later for it (here the test's thread).
TEST_F(DeviceBusTest, RepliesOfAClosedConnectionNeverReachTheDevicesNextHolder) {
  std::mutex mtx;
  std::condition_variable cv;
  bool open = false;
  std::vector<OrviProtoHeader> later;  // requests of 0x48, answered by the test
  std::atomic<int> handled{0};
  HandlerCenter::Instance()->setCB(3, 0x47, [&](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
    {
      std::unique_lock<std::mutex> lk(mtx);
      cv.wait(lk, [&] { return open; });
    }
    ++handled;
    OrviProtoHeader r = h;
    r.packetType |= 1;
    std::swap(r.source, r.destination);
    Transceiver::Instance()->sendOrviPacket(r, p, 500, 1);
  }, false);
  HandlerCenter::Instance()->setCB(3, 0x48, [&](const OrviProtoHeader& h, const std::shared_ptr<Buffer>&) {
    std::lock_guard<std::mutex> lk(mtx);
    later.push_back(h);
  }, false);
  auto answerLater = [&](uint16_t seq) {
    std::lock_guard<std::mutex> lk(mtx);
    for (const OrviProtoHeader& h : later) {
      if (h.sequence != seq) continue;
      OrviProtoHeader r = h;
      r.packetType |= 1;
      std::swap(r.source, r.destination);
      Transceiver::Instance()->sendOrviPacket(r, toBuffer({0}), 500, 1);
    }
  };
  auto requested = [&](size_t n) {
    return waitFor([&] {
      std::lock_guard<std::mutex> lk(mtx);
      return later.size() >= n;
    });
  };

  BusPeer first;
  ASSERT_TRUE(first.connect(_path, {13}));
  for (uint16_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(first.send(makePacket(0x12, 13, 3, 3, 0x47, {uint8_t(seq)}, seq)));
  ASSERT_TRUE(first.send(makePacket(0x12, 13, 3, 3, 0x48, {}, 100)));
  ASSERT_TRUE(first.send(makePacket(0x12, 13, 3, 3, 0x48, {}, 101)));
  // Answered later while the connection is open: it gets the reply.
  {
    std::lock_guard<std::mutex> lk(mtx);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(requested(2));
  answerLater(100);
  Packet reply;
  std::vector<uint16_t> got;
  while (got.size() < 6 && first.next(reply, 3000)) got.push_back(reply.header.sequence);
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3, 4, 5, 100}));

  // Now its packets wait, and it closes before they are handled.
  {
    std::lock_guard<std::mutex> lk(mtx);
    open = false;
  }
  for (uint16_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(first.send(makePacket(0x12, 13, 3, 3, 0x47, {uint8_t(seq)}, seq)));
  ASSERT_TRUE(waitFor([&] {
    for (const auto& b : Transceiver::Instance()->backlogs())
      if (b.packets == 5) return true;
    return false;
  }));
  first.close();
  ASSERT_TRUE(waitFor([] { return Transceiver::Instance()->peerCount() == 0; }));
  BusPeer next;
  ASSERT_TRUE(next.connect(_path, {13}));
  expectServed(next, 13, 7);  // it holds device 13 now
  {
    std::lock_guard<std::mutex> lk(mtx);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitFor([&] { return handled.load() == 10; })) << "the closed connection's packets are handled";
  answerLater(101);
  HandlerCenter::Instance()->drain();
  EXPECT_FALSE(next.next(reply, 300)) << "the next holder got seq " << reply.header.sequence << " of the closed one";
  // Its own requests of the same keys are its own.
  ASSERT_TRUE(next.request(makePacket(0x12, 13, 3, 3, 0x47, {1}, 1), reply, 3000));
  ASSERT_TRUE(next.send(makePacket(0x12, 13, 3, 3, 0x48, {}, 102)));
  ASSERT_TRUE(requested(3));
  answerLater(102);
  ASSERT_TRUE(next.next(reply, 3000));
  EXPECT_EQ(reply.header.sequence, 102);
  HandlerCenter::Instance()->removeCB(3, 0x47);
  HandlerCenter::Instance()->removeCB(3, 0x48);
}

// The lines a handler writes for a packet (PACKET_LOG) are bounded per command: a flood of one
// command from a peer has the lines of 10 packets a second written, then one line with the
// count; another command's lines are not held back by it.
TEST_F(DeviceBusTest, AHandlersLinesAreBoundedPerCommand) {
  trktest::LogCapture logs;
  HandlerCenter::Instance()->setCB(3, 0x49, [](const OrviProtoHeader& h, const std::shared_ptr<Buffer>&) {
    PACKET_LOG(ERROR) << "packet " << h.sequence << ", must be request";
    PACKET_LOG(INFO) << "packet " << h.sequence << ", second line";
  }, false);
  BusPeer peer;
  ASSERT_TRUE(peer.connect(_path, {5}));
  for (uint16_t seq = 1; seq <= 300; ++seq) ASSERT_TRUE(peer.send(makePacket(0x13, 5, 3, 3, 0x49, {}, seq)));
  expectServed(peer, 5, 1);
  HandlerCenter::Instance()->drain();
  // 10 a second: 300 packets handled within a second or two.
  const size_t logged = logs.count(", must be request");
  EXPECT_GE(logged, 1u) << logs.all();
  EXPECT_LE(logged, 2u * kLogLinesPerSecond) << logs.all();
  EXPECT_EQ(logs.count(", second line"), logged) << "a packet's lines are written together or not at all";
  // The count comes a second after the run's last line, without another packet to bring it.
  EXPECT_TRUE(logs.waitFor("device bus: the lines of packets of set 3 id 0x49: " + std::to_string(300 - logged) +
                           " not logged (more than 10 a second)", 5000))
      << logs.all();
  ASSERT_TRUE(peer.send(makePacket(0x13, 5, 3, 3, 0x49, {}, 301)));
  ASSERT_TRUE(logs.waitFor("packet 301, second line"));
  HandlerCenter::Instance()->removeCB(3, 0x49);
}

TEST(DeviceBusConfigTest, SetOnCBOpensTheConfiguredPathUnderTheUserDataRoot) {
  auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("devbus-cfg-%%%%%%%%");
  boost::filesystem::create_directories(dir);
  GlobalPathCfg::set(GlobalPathCfg::kUserdataRoot, dir.string());
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  init_ParamCfg("jsonmem:{\"DeviceBus\": {\"socketPath\": \"run/devbus.sock\"}}", false, 0);
  Transceiver* link = Transceiver::Instance();
  link->setOnCB();
  link->set_log_options(true, true);
  link->setVersion(2);
  EXPECT_EQ(link->getVersion(), 2);
  const std::string path = (dir / "run" / "devbus.sock").string();
  EXPECT_EQ(link->getSocketPath(), path);
  devsim::installEchoHandler(3, 0x40);
  BusPeer peer;
  ASSERT_TRUE(peer.connect(path, {5}));
  Packet reply;
  ASSERT_TRUE(peer.request(makePacket(0x12, 5, 3, 3, 0x40, {}, 1), reply, 3000));
  EXPECT_EQ(reply.payload, std::vector<uint8_t>{0});
  link->stop();
  HandlerCenter::Instance()->drain();
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
}
