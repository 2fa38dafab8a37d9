// The device simulator: its helpers, and the bus seen from separate devsim processes
// (this test process plays the service with one handler).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devsim/BusPeer.h"
#include "platform/frame/DetectionFeed.h"
#include "platform/frame/Detections.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "tests/support/Emulator.h"
#include "tests/support/Wait.h"

extern char** environ;

namespace {

// A child process whose standard output (and, when asked, its standard error) is read line by
// line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, bool withStderr = false) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (withStderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    _out = ::fdopen(fds[0], "r");
  }
  ~Child() {
    if (_pid > 0 && !_reaped) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    if (_out) ::fclose(_out);
  }
  bool started() const { return _pid > 0 && _out; }
  // The next line, without its newline; "" at the end of the output.
  std::string line() {
    char buf[4096];
    if (!_out || !::fgets(buf, sizeof(buf), _out)) return std::string();
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void terminate() { ::kill(_pid, SIGTERM); }

 private:
  pid_t _pid = -1;
  FILE* _out = nullptr;
  bool _reaped = false;
};

class DevsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("devsim-%%%%%%%%");
    boost::filesystem::create_directories(_dir);
    _path = (_dir / "bus.sock").string();
    Transceiver::Instance()->setSocketPath(_path);
    ASSERT_TRUE(Transceiver::Instance()->start());
    // The test service's one handler: (3, 0x40) answers result 0 and the request's payload.
    devsim::installEchoHandler(3, 0x40, &_handled);
  }
  void TearDown() override {
    Transceiver::Instance()->stop();
    HandlerCenter::Instance()->drain();
    boost::system::error_code ec;
    boost::filesystem::remove_all(_dir, ec);
  }
  // True once the bus holds exactly n peers (waits up to 1 s).
  static bool peersBecome(size_t n) {
    return trktest::waitFor([n] { return Transceiver::Instance()->peerCount() == n; },
                            std::chrono::milliseconds(1000));
  }
  std::vector<std::string> devsim(std::vector<std::string> args) {
    args.insert(args.begin(), {DEVSIM_PROGRAM, "--bus", _path});
    return trktest::emulated(args);
  }

  boost::filesystem::path _dir;
  std::string _path;
  std::atomic<int> _handled{0};
};

}  // namespace

TEST(DevsimHelpersTest, HexAndFrames) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(devsim::parseHex("0a FF,10", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x0A, 0xFF, 0x10}));
  EXPECT_FALSE(devsim::parseHex("abc", out));
  EXPECT_FALSE(devsim::parseHex("zz", out));
  EXPECT_EQ(devsim::toHex({0xAA, 0x01}), "AA 01");
  auto frame = devsim::encodeFrame(devsim::makePacket(0x12, 5, 3, 3, 0x1E0, {7}, 2));
  const std::vector<uint8_t> expect = {17, 0, 0, 0, 0xAA, 0x00, 0x0C, 0x00, 0x12, 0, 2, 0, 0, 0, 0, 5, 3, 3, 0xE0, 0x01, 7};
  EXPECT_EQ(frame, expect);
}

TEST_F(DevsimTest, FourPeersOfAThousandRequestsWhileGarbageArrives) {
  Child flood(devsim({"flood", "--peers", "4", "--requests", "1000", "3", "0x40"}));
  Child garbage(devsim({"garbage"}));
  ASSERT_TRUE(flood.started());
  ASSERT_TRUE(garbage.started());
  std::string g = garbage.line();
  EXPECT_EQ(g, "GARBAGE CLOSED 5 OF 5");
  EXPECT_EQ(garbage.wait(), 0);
  std::string f = flood.line();
  EXPECT_THAT(f, testing::StartsWith("REPLIES 4000 FAILED 0 "));
  EXPECT_EQ(flood.wait(), 0);
  EXPECT_EQ(_handled.load(), 4000);
}

TEST_F(DevsimTest, SendPrintsTheReply) {
  Child send(devsim({"send", "--as", "5", "--seq", "9", "3", "0x40", "0x12", "0102"}));
  EXPECT_EQ(send.line(),
            "REPLY AI -> APP, CMDSET_AI, RESPONSE, SEQ = 9, COMMAND = 0x40, payload = [00 01 02]");
  EXPECT_EQ(send.wait(), 0);
  Child notify(devsim({"send", "3", "0x40", "0x10", ""}));
  EXPECT_EQ(notify.line(), "SENT");
  EXPECT_EQ(notify.wait(), 0);
  Child none(devsim({"send", "--timeout", "200", "3", "0x41", "0x12", "00"}));
  EXPECT_EQ(none.line(), "NO REPLY");
  EXPECT_EQ(none.wait(), 1);
}

TEST_F(DevsimTest, RecorderPrintsEveryPushForDevice5) {
  Child rec(devsim({"record"}));
  ASSERT_EQ(rec.line(), "READY");  // printed once the bus has taken the declaration
  for (uint16_t id : {0x60, 0x61}) {
    OrviProtoHeader h = devsim::makeHeader(0x10, 3, 5, 3, id);
    Transceiver::Instance()->sendOrviPacket(h, devsim::toBuffer({1, 2}), 500, 1);
  }
  EXPECT_EQ(rec.line(), "RECV AI -> APP, CMDSET_AI, REQUEST_NO_REPLY, SEQ = 0, COMMAND = 0x60, payload = [01 02]");
  EXPECT_EQ(rec.line(), "RECV AI -> APP, CMDSET_AI, REQUEST_NO_REPLY, SEQ = 0, COMMAND = 0x61, payload = [01 02]");
  Transceiver::Instance()->stop();
  EXPECT_EQ(rec.line(), "CLOSED");
  EXPECT_EQ(rec.wait(), 0);
}

// Beside a recorder, which speaks for device 5, a send as device 5 is refused by the bus: devsim
// says why and how to speak as another device, which is answered.
TEST_F(DevsimTest, SendBesideARecorderSaysWhyItGotNoReply) {
  Child rec(devsim({"record"}));
  ASSERT_EQ(rec.line(), "READY");
  // A second recorder is refused device 5: no READY, a line saying why, exit status 1.
  Child second(devsim({"record"}), true);
  EXPECT_THAT(second.line(), testing::HasSubstr("another peer may already speak for device 5"));
  EXPECT_EQ(second.wait(), 1);
  Child send(devsim({"send", "3", "0x40", "0x12", "00"}), true);
  EXPECT_EQ(send.line(), "NO REPLY");
  const std::string why = send.line();
  EXPECT_THAT(why, testing::HasSubstr("closed the connection"));
  EXPECT_THAT(why, testing::HasSubstr("device 5"));
  EXPECT_THAT(why, testing::HasSubstr("--as"));
  EXPECT_EQ(send.wait(), 1);
  EXPECT_EQ(_handled.load(), 0);

  Child other(devsim({"send", "--as", "6", "3", "0x40", "0x12", "00"}));
  EXPECT_THAT(other.line(), testing::StartsWith("REPLY AI -> "));
  EXPECT_EQ(other.wait(), 0);
}

// The packet filter of a peer: a dropped request reaches nobody, a duplicated one is served
// twice, a delayed one arrives no sooner than its delay; an incoming packet can be dropped.
TEST_F(DevsimTest, PacketFilterDropsDuplicatesAndDelays) {
  using Verdict = devsim::BusPeer::Verdict;
  using Direction = devsim::BusPeer::Direction;
  devsim::BusPeer peer;
  ASSERT_TRUE(peer.connect(_path, {9}));
  ASSERT_TRUE(peer.waitDeclared());
  auto request = [&](uint16_t seq) { return devsim::makePacket(0x12, 9, 3, 3, 0x40, {uint8_t(seq)}, seq); };
  devsim::Packet reply;

  peer.setFilter(devsim::BusPeer::dropping(100, 1));
  EXPECT_FALSE(peer.request(request(1), reply, 300));
  EXPECT_EQ(_handled.load(), 0);

  peer.setFilter(devsim::BusPeer::duplicatingSends());
  ASSERT_TRUE(peer.request(request(2), reply, 3000));
  EXPECT_TRUE(peer.next(reply, 3000));  // the second answer
  EXPECT_EQ(reply.header.sequence, 2);
  EXPECT_EQ(_handled.load(), 2);

  peer.setFilter([](const devsim::Packet&, Direction d) {
    Verdict v;
    if (d == Direction::Out) {
      v.fate = Verdict::Delay;
      v.delayMs = 300;
    }
    return v;
  });
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.request(request(3), reply, 3000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));

  peer.setFilter([](const devsim::Packet&, Direction d) {
    Verdict v;
    if (d == Direction::In) v.fate = Verdict::Drop;
    return v;
  });
  EXPECT_FALSE(peer.request(request(4), reply, 300));
  EXPECT_EQ(_handled.load(), 4);  // served, but its answer was lost on the way back
  peer.close();
}

// waitDeclared: once it returns, a packet the service sends to the device once (no route
// retries) reaches it; its probe reaches neither next() nor the filter. False for a peer whose
// declaration the bus refused (device 10 is held) and for one that declared nothing.
TEST_F(DevsimTest, WaitDeclaredReturnsOnceTheBusRoutesToTheDevice) {
  devsim::BusPeer peer;
  std::atomic<int> filtered{0};
  peer.setFilter([&filtered](const devsim::Packet&, devsim::BusPeer::Direction) {
    ++filtered;
    return devsim::BusPeer::Verdict{};
  });
  ASSERT_TRUE(peer.connect(_path, {9, 10}));
  ASSERT_TRUE(peer.waitDeclared());
  OrviProtoHeader h = devsim::makeHeader(0x10, 3, 9, 3, 0x41);
  ASSERT_EQ(Transceiver::Instance()->sendOrviPacket(h, devsim::toBuffer({7}), 500, 1), 0);
  devsim::Packet p;
  ASSERT_TRUE(peer.next(p, 3000));
  EXPECT_EQ(p.header.commandId, 0x41);
  EXPECT_EQ(p.payload, std::vector<uint8_t>{7});
  EXPECT_FALSE(peer.next(p, 200)) << "the probe came out, command " << p.header.commandId;
  EXPECT_EQ(filtered.load(), 1);

  devsim::BusPeer refused;
  ASSERT_TRUE(refused.connect(_path, {10}));
  EXPECT_FALSE(refused.waitDeclared());
  devsim::BusPeer silent;
  ASSERT_TRUE(silent.connect(_path, {}));
  EXPECT_FALSE(silent.waitDeclared(100));
}

// devsim --detect: "SENT" only after the feed's "OK"; otherwise the feed's error line (or what
// went wrong) and exit status 1.
TEST(DevsimDetectTest, SendsOneLineAndReportsTheAnswer) {
  const boost::filesystem::path dir =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("devsim-detect-%%%%%%%%");
  const std::string path = (dir / "detect.sock").string();
  std::vector<std::vector<BoundBox<float>>> applied;
  std::mutex mtx;
  DetectionFeed feed(path, [&](const std::vector<BoundBox<float>>& boxes) {
    std::lock_guard<std::mutex> lk(mtx);
    applied.push_back(boxes);
  });
  ASSERT_TRUE(feed.start());
  struct Row {
    std::vector<std::string> boxes;
    const char* printed;
    int status;
    size_t applied;  // boxes applied, or -1 for nothing
  } rows[] = {
      {{"0.1,0.1,0.3,0.5", "0.6,0.2,0.9,0.8"}, "SENT", 0, 2},
      {{}, "SENT", 0, 0},
      {{"0.1,0.1,1.2,0.5"}, "ERR a value outside [0, 1]", 1, size_t(-1)},
      {{"0.3,0.1,0.1,0.5"}, "ERR a box with left >= right or top >= bottom", 1, size_t(-1)},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{DEVSIM_PROGRAM, "--detect", path, "persons"};
    args.insert(args.end(), row.boxes.begin(), row.boxes.end());
    {
      std::lock_guard<std::mutex> lk(mtx);
      applied.clear();
    }
    Child child(trktest::emulated(args));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.line(), row.printed);
    EXPECT_EQ(child.wait(), row.status);
    std::lock_guard<std::mutex> lk(mtx);
    if (row.applied == size_t(-1)) {
      EXPECT_TRUE(applied.empty());
    } else {
      ASSERT_EQ(applied.size(), 1u);
      EXPECT_EQ(applied[0].size(), row.applied);
    }
  }
  feed.stop();
  Child gone(trktest::emulated({DEVSIM_PROGRAM, "--detect", path, "persons"}));
  EXPECT_EQ(gone.line(), "ERR cannot connect to " + path);
  EXPECT_EQ(gone.wait(), 1);
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
}

// devsim --detect beside eight held connections: the feed answers "ERR too many connections"
// and closes without reading, and devsim prints that line also when its send fails on the
// closed connection (a line longer than the socket's buffer makes the send fail every time).
TEST(DevsimDetectTest, PrintsTheFeedsRefusalWhenItsSendFails) {
  const boost::filesystem::path dir =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("devsim-detect-%%%%%%%%");
  const std::string path = (dir / "detect.sock").string();
  DetectionFeed feed(path, [](const std::vector<BoundBox<float>>&) {});
  ASSERT_TRUE(feed.start());
  std::vector<int> held;
  for (size_t i = 0; i < kDetectionMaxConnections; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    held.push_back(fd);
    ASSERT_EQ(::send(fd, "[]\n", 3, MSG_NOSIGNAL), 3);
    char answer[5];
    ASSERT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), 5);  // "OK 0\n": served
  }
  for (bool longLine : {false, true}) {
    SCOPED_TRACE(longLine ? "a line longer than the socket's buffer" : "a short line");
    std::vector<std::string> args{DEVSIM_PROGRAM, "--detect", path, "persons"};
    if (longLine) args.insert(args.end(), 30000, "0.1,0.1,0.2,0.2");  // 540 KB
    Child child(trktest::emulated(args));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.line(), "ERR too many connections");
    EXPECT_EQ(child.wait(), 1);
  }
  for (int fd : held) ::close(fd);
  feed.stop();
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
}

// devsim's camera applies mirror and flip requests; with --ignore-mirror it answers them and
// its status keeps showing what it started with (--mirror, --flip).
TEST_F(DevsimTest, CameraAppliesOrIgnoresMirrorRequests) {
  struct Row {
    std::vector<std::string> args;
    int mirror, flip;  // shown after a request for both
  } rows[] = {
      {{"camera"}, 1, 1},
      {{"camera", "--ignore-mirror"}, 0, 0},
      {{"camera", "--ignore-mirror", "--flip"}, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    Child cam(devsim(row.args));
    ASSERT_EQ(cam.line(), "READY");
    devsim::BusPeer other;
    ASSERT_TRUE(other.connect(_path, {9}));
    devsim::Packet reply;
    ASSERT_TRUE(other.request(devsim::makePacket(0x12, 9, 1, 3, 0xC2, {1, 1}, 1), reply, 3000));
    EXPECT_EQ(reply.payload, std::vector<uint8_t>({0}));
    ASSERT_TRUE(other.request(devsim::makePacket(0x12, 9, 1, 3, 0xCE, {}, 2), reply, 3000));
    ASSERT_EQ(reply.payload.size(), 33u);
    EXPECT_EQ(reply.payload[1 + 12], row.mirror);
    EXPECT_EQ(reply.payload[1 + 13], row.flip);
    other.close();
    cam.terminate();
    cam.wait();
    ASSERT_TRUE(peersBecome(0));
  }
}

// The gimbal's inertia flags reach the model: a yaw told to turn at 100 deg/s is held to
// --max-speed, or gathers speed at --accel degrees per second squared; a bad value is a
// usage error.
TEST_F(DevsimTest, GimbalTakesItsInertiaFromTheFlags) {
  struct Row {
    std::vector<std::string> flags;
    int16_t lowest, highest;  // the yaw speed reported once it moves, hundredths
  };
  const Row rows[] = {
      {{"--max-speed", "5"}, 500, 500},
      {{"--inertia", "--accel", "1", "--max-speed", "0"}, 1, 500},  // 5 s would pass first
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags[0] + " " + r.flags[1]);
    std::vector<std::string> args{"gimbal"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    Child gimbal(devsim(args));
    ASSERT_EQ(gimbal.line(), "READY");
    devsim::BusPeer other;
    ASSERT_TRUE(other.connect(_path, {9}));
    devsim::Packet reply;
    const std::vector<uint8_t> yaw100 = {0x00, 0x80, 0x00, 0x80, 0x10, 0x27};  // 0x04: yaw 100.00
    ASSERT_TRUE(other.request(devsim::makePacket(0x12, 9, 2, 2, 0x04, yaw100, 1), reply, 3000));
    EXPECT_EQ(reply.payload, std::vector<uint8_t>({0}));
    int16_t speed = 0;
    for (uint16_t seq = 2; seq < 2000 && speed == 0; ++seq) {
      ASSERT_TRUE(other.request(devsim::makePacket(0x12, 9, 2, 2, 0x01, {}, seq), reply, 3000));
      ASSERT_EQ(reply.payload.size(), 27u);
      speed = int16_t(uint16_t(reply.payload[1 + 10] | (reply.payload[1 + 11] << 8)));
      usleep(5000);
    }
    EXPECT_GE(speed, r.lowest);
    EXPECT_LE(speed, r.highest);
    other.close();
    gimbal.terminate();
    gimbal.wait();
    ASSERT_TRUE(peersBecome(0));
  }
  Child bad(devsim({"gimbal", "--lag", "x"}));
  EXPECT_EQ(bad.wait(), 2);
}
