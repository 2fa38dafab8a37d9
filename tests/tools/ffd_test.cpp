// The face-feature request server: records cut from the stream, the checks of the record's
// addresses, answers equal to the library's own result, concurrent connections, and the
// built tool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TcpServer.h"
#include "WireCodec.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "tests/platform/net/TcpTestClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/tools/ToolProcess.h"
#include "tools/common/FfdSession.h"

namespace {

// A record's fields, written as a client lays them out.
struct Record {
  uint32_t virY = 0, virUV = 0;
  uint64_t phyY = 0, phyUV = 0;
  uint32_t strideY = 0, strideUV = 0;
  uint16_t height = 0, width = 0;
  std::string bytes() const {
    wire::Writer w;
    w.u32(virY).u32(virUV).u64(phyY).u64(phyUV).u32(strideY).u32(strideUV).u16(height).u16(width).u32(0);
    const auto v = w.take();
    return std::string(v.begin(), v.end());
  }
  VismatImageInput input() const {
    const std::string b = bytes();
    return ffd_request_read(reinterpret_cast<const uint8_t*>(b.data()));
  }
};

// An NV12 picture in media memory and its record.
struct Picture {
  std::shared_ptr<ImageBase> img;
  Record rec;
  Picture(int w, int h, int seed) : img(produce_mmz_ImageYuv420sp(w, h, nullptr)) {
    for (size_t i = 0; i < img->bytes(); ++i) img->data()[i] = uint8_t(i * seed / 7);
    const size_t plane = size_t(img->stride()) * h;
    rec.virY = mmz_addr32(img->data());
    rec.virUV = mmz_addr32(img->data() + plane);
    rec.phyY = img->phyAddr();
    rec.phyUV = img->phyAddr() + plane;
    rec.strideY = rec.strideUV = uint32_t(img->stride());
    rec.height = uint16_t(h);
    rec.width = uint16_t(w);
  }
  // The library's answer for this picture, called directly.
  std::string expected() const {
    VismatFfdResult r{};
    EXPECT_EQ(orvi_vismat_ffd_invoke(rec.input(), &r), 0);
    return std::string(reinterpret_cast<const char*>(r.bytes), sizeof(r.bytes));
  }
};

class FakeFfdSession : public TcpFfdHandlerSession {
 public:
  FakeFfdSession() : TcpFfdHandlerSession(nullptr) {}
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
  std::vector<std::string> replies;
};

class Ffd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(orvi_vismat_lib_init(_cfg.path().c_str()), 0); }
  TempDir _cfg;
};

TEST_F(Ffd, RecordsAnsweredAndRefused) {
  const Picture a(64, 48, 3), b(32, 16, 5);
  const std::string good = a.rec.bytes(), other = b.rec.bytes();
  const std::string wantA = a.expected(), wantB = b.expected();
  ASSERT_EQ(wantA.size(), kFfdResultBytes);
  ASSERT_NE(wantA, wantB);

  auto with = [&](auto change) {
    Record r = a.rec;
    change(r);
    return r.bytes();
  };
  const size_t uvBytes = size_t(a.rec.strideUV) * 24;
  struct Row {
    const char* what;
    std::vector<std::string> receives;
    std::vector<std::string> replies;
    const char* logLine;
  };
  const std::vector<Row> rows = {
      {"40 bytes", {good}, {wantA}, nullptr},
      {"two records in one receive", {good + other}, {wantA, wantB}, nullptr},
      {"39 then 1", {good.substr(0, 39), good.substr(39)}, {wantA}, nullptr},
      {"a record and a half, then the rest", {good + other.substr(0, 20), other.substr(20)}, {wantA, wantB}, nullptr},
      {"Y outside the pool", {with([](Record& r) { r.virY = 0x1000; r.phyY = 0; }), other}, {wantB},
       "Y plane at 0x1000"},
      {"Y physical outside the pool", {with([](Record& r) { r.phyY = 0x1000; }), other}, {wantB}, "Y plane at physical"},
      {"UV past the block's end",
       {with([&](Record& r) { r.phyUV = 0; r.virUV = uint32_t(r.virUV + a.img->memory()->size() - uvBytes / 2); }),
        other},
       {wantB},
       "UV plane at 0x"},
      {"virtual and physical disagree", {with([](Record& r) { r.virY += 16; }), other}, {wantB}, "disagree"},
      {"stride below the width", {with([](Record& r) { r.strideY = 32; }), other}, {wantB}, "below the width 64"},
      {"UV stride below the width", {with([](Record& r) { r.strideUV = 0; }), other}, {wantB}, "below the width 64"},
      {"height 0", {with([](Record& r) { r.height = 0; }), other}, {wantB}, "size 64x0"},
      {"odd width", {with([](Record& r) { r.width = 63; }), other}, {wantB}, "size 63x48"},
      {"height past the block", {with([](Record& r) { r.height = 4000; }), other}, {wantB}, "Y plane at physical"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    trktest::LogCapture log;
    FakeFfdSession s;
    for (const auto& r : row.receives) s.receive(r);
    EXPECT_EQ(s.replies, row.replies);
    if (row.logLine) {
      EXPECT_TRUE(log.has(row.logLine)) << log.all();
    }
    EXPECT_FALSE(log.has("size not matched")) << log.all();
  }
}

TEST_F(Ffd, LeftoverBytesLoggedWhenTheConnectionEnds) {
  const Picture a(64, 48, 3);
  trktest::LogCapture log;
  {
    FakeFfdSession s;
    s.receive(a.rec.bytes() + a.rec.bytes().substr(0, 39));
    EXPECT_EQ(s.replies.size(), 1u);
    EXPECT_FALSE(log.has("size not matched")) << log.all();
  }
  EXPECT_TRUE(log.has("size not matched, required 40 but recv 39")) << log.all();
}

// Counts sessions whose destruction has finished, so the test ends after its sessions.
std::atomic<int> g_sessionsGone{0};
struct GoneSignal {
  ~GoneSignal() { g_sessionsGone.fetch_add(1); }
};
class LoopbackFfdSession : public GoneSignal, public TcpFfdHandlerSession {
 public:
  explicit LoopbackFfdSession(const Socket::Ptr& sock) : TcpFfdHandlerSession(sock) {}
};

TEST_F(Ffd, ConcurrentClientsGetTheirOwnResults) {
  auto server = std::make_shared<TcpServer>(nullptr, false);
  server->start<LoopbackFfdSession>(0, "127.0.0.1", 16);
  const uint16_t port = server->getPort();
  auto client = [port](const Picture* pic, const std::string* want) {
    TestClient c(port);
    ASSERT_TRUE(c.ok());
    std::string all;
    for (int i = 0; i < 20; ++i) all += pic->rec.bytes();
    ASSERT_TRUE(c.send(all));
    const std::string got = c.read(20 * kFfdResultBytes, 60000);
    ASSERT_EQ(got.size(), 20 * kFfdResultBytes);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got.substr(i * kFfdResultBytes, kFfdResultBytes), *want) << i;
  };
  const Picture a(64, 48, 3), b(96, 32, 11);
  const std::string wantA = a.expected(), wantB = b.expected();
  std::thread ta(client, &a, &wantA), tb(client, &b, &wantB);
  ta.join();
  tb.join();
  EXPECT_TRUE(trktest::waitFor([] { return g_sessionsGone.load() >= 2; }));
}

// Malformed records as fast as a peer can send them do not flood the log: at most 10 refusal
// lines a second per server, then one line with the count of those left out once the run ends.
TEST_F(Ffd, MalformedRecordsLogAtMostTenLinesASecond) {
  trktest::LogCapture log(google::GLOG_WARNING);  // the count line is a warning
  auto server = std::make_shared<TcpServer>(nullptr, false);
  server->start<LoopbackFfdSession>(0, "127.0.0.1", 16);
  const Picture a(64, 48, 3);
  const std::string want = a.expected();
  const auto began = std::chrono::steady_clock::now();
  {
    TestClient c(server->getPort());
    ASSERT_TRUE(c.ok());
    std::string all;
    for (int i = 0; i < 500; ++i) all += Record().bytes();  // size 0x0
    ASSERT_TRUE(c.send(all + a.rec.bytes()));
    ASSERT_EQ(c.read(kFfdResultBytes), want);  // every record before it has been taken
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const size_t logged = log.count("ffd request refused: size 0x0");
  EXPECT_GE(logged, 1u);
  EXPECT_LE(logged, size_t(10 * (seconds + 1))) << seconds << " s";
  server.reset();  // the server's end ends the run
  EXPECT_TRUE(log.waitFor("lines of refused records: " + std::to_string(500 - logged) + " not logged")) << log.all();
}

// What keeps a slot is an answered record: records refused for their fields, sent all along,
// do not (any 40 bytes make a record, so random bytes would otherwise hold every slot), nor do
// they when each receive also begins the next record: that record under way is timed from the
// first byte sent since the last answered record, so it keeps the slot no longer than the
// stall time.
TEST_F(Ffd, OnlyAnsweredRecordsKeepASlot) {
  auto server = std::make_shared<TcpServer>(nullptr, false);
  TcpServer::Options options = ffd_server_options();
  options.accept.maxConnections = 1;
  options.accept.idleTime = std::chrono::milliseconds(300);
  options.stallTime = std::chrono::milliseconds(600);
  options.managerPeriod = std::chrono::milliseconds(50);
  server->setOptions(options);
  server->start<LoopbackFfdSession>(0, "127.0.0.1", 16);
  const uint16_t port = server->getPort();
  const Picture a(64, 48, 3);
  const std::string want = a.expected();
  const std::string refused = Record().bytes();
  const struct Row {
    const char* what;
    std::string first;  // sent once, before the steps
    std::string step;   // sent every 50 ms
    bool keeps;
  } rows[] = {
      {"refused records", "", refused, false},
      {"refused records, the next always begun", refused.substr(0, 20), refused.substr(20) + refused.substr(0, 20),
       false},
      {"answered records", "", a.rec.bytes(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(trktest::waitFor([&] { return server->getSessions().empty(); }));
    TestClient holder(port);
    ASSERT_TRUE(holder.send(a.rec.bytes()));
    ASSERT_EQ(holder.read(kFfdResultBytes), want);
    if (!row.first.empty()) {
      ASSERT_TRUE(holder.send(row.first));
    }
    for (int i = 0; i < 16; ++i) {  // 800 ms, longer than the idle and the stall time
      const bool sent = holder.send(row.step);  // a holder that gives way may be closed by now
      if (row.keeps) {
        ASSERT_TRUE(sent);
        ASSERT_EQ(holder.read(kFfdResultBytes), want);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    TestClient newcomer(port);
    ASSERT_TRUE(newcomer.send(a.rec.bytes()));
    EXPECT_EQ(newcomer.read(kFfdResultBytes, 2000), row.keeps ? "" : want);
    EXPECT_EQ(holder.closedByPeer(row.keeps ? 0 : 5000), !row.keeps);
  }
}

// A record trickled a byte at a time is closed once it has been under way the stall time (the
// server's 30 s, shortened here), while the bytes still come.
TEST_F(Ffd, ATrickledRecordIsClosedAfterTheStallTime) {
  const int goneBefore = g_sessionsGone.load();
  auto server = std::make_shared<TcpServer>(nullptr, false);
  TcpServer::Options options = ffd_server_options();
  EXPECT_EQ(options.stallTime, std::chrono::seconds(30));
  options.stallTime = std::chrono::milliseconds(500);
  options.managerPeriod = std::chrono::milliseconds(50);
  server->setOptions(options);
  server->start<LoopbackFfdSession>(0, "127.0.0.1", 16);
  TestClient c(server->getPort());
  bool closed = false;
  for (size_t i = 0; i + 1 < kFfdRequestBytes && !closed; ++i) {  // 39 bytes: never a record
    c.send(std::string(1, '\0'));
    closed = c.closedByPeer(100);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(trktest::waitFor([&] { return g_sessionsGone.load() > goneBefore; }));
}

TEST(FfdTool, ArgumentErrorAndServingAfterStartUp) {
  const auto [usage, status] = trktest::run_command(trktest::emulatedCommand(MT_NET_FFD_PATH) + " /tmp 2>&1");
  EXPECT_EQ(status, 2) << usage;
  EXPECT_NE(usage.find("2 args must be provided, i.e., cfg_root_dir && image_path"), std::string::npos) << usage;

  TempDir dir;
  trktest::ToolProcess tool(MT_NET_FFD_PATH, {dir.path(), "unused.jpg"}, {}, dir.path() + "/tool.log");
  ASSERT_TRUE(tool.start());
  ASSERT_TRUE(tool.waitFor("TCP Server listening on 127.0.0.1:12393", 20000)) << tool.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tool.wait(0), -1) << "the server ended after start-up\n" << tool.output();
  {
    TestClient c(kFfdPort);
    ASSERT_TRUE(c.ok());
    Record bad;
    bad.virY = 0x1000;
    bad.strideY = bad.strideUV = 64;
    bad.width = 64;
    bad.height = 48;
    ASSERT_TRUE(c.send(bad.bytes() + bad.bytes().substr(0, 39)));
    EXPECT_TRUE(tool.waitFor("Y plane at 0x1000", 10000)) << tool.output();
    EXPECT_EQ(c.read(1, 300), "");
  }
  EXPECT_TRUE(tool.waitFor("size not matched, required 40 but recv 39", 10000)) << tool.output();
  EXPECT_EQ(tool.wait(0), -1) << tool.output();
}

// The tool serves eight clients at most: while none has been quiet for 10 s, a ninth is closed
// at once with one line.
TEST(FfdTool, EightClientsAtMost) {
  TempDir dir;
  trktest::ToolProcess tool(MT_NET_FFD_PATH, {dir.path(), "unused.jpg"}, {}, dir.path() + "/tool.log");
  ASSERT_TRUE(tool.start());
  ASSERT_TRUE(tool.waitFor("TCP Server listening on 127.0.0.1:12393", 20000)) << tool.output();
  std::vector<std::unique_ptr<TestClient>> held;
  for (size_t i = 0; i < kFfdMaxConnections; ++i) {
    held.push_back(std::make_unique<TestClient>(kFfdPort));
    ASSERT_TRUE(held.back()->ok());
    ASSERT_TRUE(tool.waitFor("Connect : 127.0.0.1:" + std::to_string(held.back()->localPort()), 10000))
        << tool.output();
  }
  TestClient ninth(kFfdPort);
  EXPECT_TRUE(ninth.closedByPeer(10000)) << tool.output();
  EXPECT_TRUE(tool.waitFor("TCP server 127.0.0.1:12393: all 8 connections are taken and none has been idle 10.0 s: "
                           "refusing 127.0.0.1:" + std::to_string(ninth.localPort()),
                           10000))
      << tool.output();
  EXPECT_FALSE(held.front()->closedByPeer(0));
}

}  // namespace
