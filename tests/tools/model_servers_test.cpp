// The model frame servers in-process: each tool's session on a free loopback port, frames
// from a blocking client, replies checked against the stand-in library's documented output
// formulas; the refusals with their messages; connections at once; dcm and fd.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TcpServer.h"
#include "platform/media/MmzMemory.h"
#include "platform/vismat/vismat.h"
#include "tests/platform/net/TcpTestClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tools/common/DcmFd.h"
#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

namespace {

// Sessions made and gone (their destruction, "Disconnect: " line included, finished).
std::atomic<int> g_sessionsMade{0};
std::atomic<int> g_sessionsGone{0};
struct GoneSignal {
  GoneSignal() { g_sessionsMade.fetch_add(1); }
  ~GoneSignal() { g_sessionsGone.fetch_add(1); }
};
template <typename Handler>
class TestSession : public GoneSignal, public FrameSession<Handler> {
 public:
  explicit TestSession(const Socket::Ptr& sock) : FrameSession<Handler>(sock) {}
};

// The pollers are done with every session before the test (and the process) ends.
class SessionsGone : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(trktest::waitFor([] { return g_sessionsGone.load() >= g_sessionsMade.load(); }));
  }
};
class ModelServers : public SessionsGone {};
class DcmServer : public SessionsGone {};
class FdServer : public SessionsGone {};

// The library set up from a temporary folder (vismat.json when given).
class Library {
 public:
  explicit Library(const std::string& json = "") {
    if (!json.empty()) _dir.file("vismat.json", json);
    orvi_vismat_lib_init(_dir.path().c_str());
  }

 private:
  TempDir _dir;
};

using Starter = std::function<std::shared_ptr<TcpServer>()>;

template <typename Handler>
Starter starter() {
  return [] {
    auto server = std::make_shared<TcpServer>(nullptr, false);
    frame_server<TestSession<Handler>>(0, "127.0.0.1")(server);  // as the tools start theirs
    return server;
  };
}
template <const ModelEntry* S>
Starter model() {
  return starter<ModelHandler<S>>();
}

// An NV12 frame's payload: a pattern, or constant planes.
std::string nv12(int w, int h, int constY = -1, int constU = 0, int constV = 0) {
  std::string p(size_t(w) * h * 3 / 2, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = char(constY >= 0 ? constY : (x * 5 + y * 3) & 255);
  for (int r = 0; r < h / 2; ++r)
    for (int i = 0; i < w / 2; ++i) {
      p[size_t(w) * h + size_t(r) * w + 2 * i] = char(constY >= 0 ? constU : (i * 7 + r) & 255);
      p[size_t(w) * h + size_t(r) * w + 2 * i + 1] = char(constY >= 0 ? constV : (i * 11 + 2 * r + 50) & 255);
    }
  return p;
}

std::string abgr(int w, int h) {
  std::string p(size_t(w) * h * 4, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = char((i * 13 + i / 7) & 255);
  return p;
}

std::string frame(uint32_t w, uint32_t h, uint32_t stride, uint32_t type, uint32_t index, const std::string& payload,
                  uint32_t len = UINT32_MAX) {
  FrameHeader fh;
  fh.width = w;
  fh.height = h;
  fh.stride = stride;
  fh.type = type;
  fh.index = index;
  fh.reserved = 0x5EED0000 | index;
  fh.len = len == UINT32_MAX ? uint32_t(payload.size()) : len;
  std::string s(kFrameHeaderBytes, '\0');
  fh.write(&s[0]);
  return s + payload;
}
std::string nv12_frame(int w, int h, uint32_t index, const std::string& payload) {
  return frame(uint32_t(w), uint32_t(h), uint32_t(w), IMAGE_TYPE_NV12, index, payload);
}

// One framed reply (header and payload), or an empty text after the time-out.
// The deadline is generous: a reply is read as soon as it comes, and under a sanitizer on a
// loaded machine a model call and its reply can take many seconds.
std::string read_reply(TestClient& c, int timeoutMs = 60000) {
  std::string head = c.read(kFrameHeaderBytes, timeoutMs);
  if (head.size() < kFrameHeaderBytes) return "";
  const FrameHeader h = FrameHeader::read(head.data());
  return head + c.read(h.len, timeoutMs);
}

// The library's nearest sampling of the w x h NV12 payload for an output of W x H.
struct Sampler {
  const std::string& p;
  int w, h;
  uint8_t Y(int x, int y) const { return uint8_t(p[size_t(y) * w + x]); }
  uint8_t U(int x, int y) const { return uint8_t(p[size_t(w) * h + size_t(y / 2) * w + 2 * (x / 2)]); }
  uint8_t V(int x, int y) const { return uint8_t(p[size_t(w) * h + size_t(y / 2) * w + 2 * (x / 2) + 1]); }
  uint8_t blurY(int x, int y) const {
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) sum += Y(std::clamp(x + dx, 0, w - 1), std::clamp(y + dy, 0, h - 1));
    return uint8_t(sum / 9);
  }
  // Output pixel (x, y) of W x H reads input pixel (sx, sy).
  template <typename F>
  void each(int W, int H, F f) const {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) f(x * w / W, y * h / H);
  }
};

std::string mask_of(const Sampler& s, int W, int H) {
  std::string out;
  s.each(W, H, [&](int x, int y) { out += char(s.Y(x, y)); });
  return out;
}
std::string rgb_of(const Sampler& s, int W, int H) {
  std::string out;
  s.each(W, H, [&](int x, int y) { out += {char(s.Y(x, y)), char(s.U(x, y)), char(s.V(x, y))}; });
  return out;
}
std::string blur_rgb_of(const Sampler& s, int W, int H) {
  std::string out;
  s.each(W, H, [&](int x, int y) { out += {char(s.blurY(x, y)), char(s.U(x, y)), char(s.V(x, y))}; });
  return out;
}
std::string gf_planes_of(const Sampler& s) {
  std::string p0, p1, p2, p3;
  s.each(s.w, s.h, [&](int x, int y) {
    p0 += char(s.Y(x, y));
    p1 += char(255 - s.Y(x, y));
    p2 += char(s.U(x, y));
    p3 += char(s.V(x, y));
  });
  return p0 + p1 + p2 + p3;
}

struct Variant {
  const char* tool;
  Starter start;
  int w, h;  // the network size, and the frame's
  std::function<std::string(const Sampler&)> oracle;
};

std::vector<Variant> nv12_variants() {
  auto maskRgb = [](const Sampler& s) { return mask_of(s, 2 * s.w, 2 * s.h) + rgb_of(s, s.w, s.h); };
  auto blur2 = [](const Sampler& s) { return mask_of(s, 2 * s.w, 2 * s.h) + blur_rgb_of(s, s.w / 2, s.h / 2); };
  auto mask = [](const Sampler& s) { return mask_of(s, s.w, s.h); };
  return {
      {"mt_net_rgba", model<&kEntryRgba>(), 416, 224, maskRgb},
      {"mt_net_rgba_portrait", model<&kEntryRgbaPortrait>(), 224, 416, maskRgb},
      {"mt_net_aaf", model<&kEntryAaf>(), 416, 224, maskRgb},
      {"mt_net_rnn", model<&kEntryRnn>(), 416, 224, maskRgb},
      {"mt_net_gf", model<&kEntryGf>(), 416, 224, gf_planes_of},
      {"mt_net_gf_portrait", model<&kEntryGfPortrait>(), 224, 416, gf_planes_of},
      {"mt_net_blur_rgba", model<&kEntryBlurRgba>(), 416, 224, blur2},
      {"mt_net_blur_rgba_portrait", model<&kEntryBlurRgbaPortrait>(), 224, 416, blur2},
      {"mt_net_mask", model<&kEntryMask>(), 416, 224, mask},
  };
}

// Two frames a variant on one connection: the reply's header (sizes rewritten, index and
// reserved echoed) and payload.
TEST_F(ModelServers, AnswersWithTheModelOutput) {
  Library lib;
  const auto variants = nv12_variants();
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.tool);
    auto server = v.start();
    TestClient c(server->getPort());
    ASSERT_TRUE(c.ok());
    for (uint32_t index : {7u, 8u}) {
      std::string payload = nv12(v.w, v.h);
      payload[0] = char(index);  // frames differ
      ASSERT_TRUE(c.send(nv12_frame(v.w, v.h, index, payload)));
      const std::string reply = read_reply(c);
      ASSERT_GT(reply.size(), kFrameHeaderBytes);
      const FrameHeader h = FrameHeader::read(reply.data());
      EXPECT_EQ(h.magic, kFrameMagic);
      EXPECT_EQ(h.width, uint32_t(v.w));
      EXPECT_EQ(h.height, uint32_t(v.h));
      EXPECT_EQ(h.stride, uint32_t(v.w));
      EXPECT_EQ(h.type, IMAGE_TYPE_NV12);
      EXPECT_EQ(h.index, index);
      EXPECT_EQ(h.reserved, 0x5EED0000 | index);
      const std::string expected = v.oracle(Sampler{payload, v.w, v.h});
      EXPECT_EQ(h.len, expected.size());
      EXPECT_TRUE(reply.substr(kFrameHeaderBytes) == expected) << "payload differs from the library's output";
    }
  }
}

TEST_F(ModelServers, AbgrMask) {
  Library lib;
  auto server = model<&kEntryAbgr>()();
  TestClient c(server->getPort());
  const std::string payload = abgr(416, 224);
  ASSERT_TRUE(c.send(frame(416, 224, 4 * 416, IMAGE_TYPE_ABGR, 3, payload)));
  const std::string reply = read_reply(c);
  ASSERT_EQ(reply.size(), kFrameHeaderBytes + 416 * 224);
  const FrameHeader h = FrameHeader::read(reply.data());
  EXPECT_EQ(h.width, 416u);
  EXPECT_EQ(h.stride, 416u);
  EXPECT_EQ(h.type, IMAGE_TYPE_ABGR);
  EXPECT_EQ(h.index, 3u);
  // Bytes 1, 2, 3 (B, G, R) of each pixel differ, and the library weighs them apart.
  std::string expected;
  for (size_t i = 0; i < 416 * 224; ++i)
    expected += char((29 * uint8_t(payload[4 * i + 1]) + 150 * uint8_t(payload[4 * i + 2]) +
                      77 * uint8_t(payload[4 * i + 3])) >> 8);
  EXPECT_TRUE(reply.substr(kFrameHeaderBytes) == expected);
}

// A blur model that reports one output: ih x iw RGB triples.
TEST_F(ModelServers, BlurWithOneOutput) {
  Library lib(R"({"maskblur_outputs": 1})");
  auto server = model<&kEntryBlurRgba>()();
  TestClient c(server->getPort());
  const std::string payload = nv12(416, 224);
  ASSERT_TRUE(c.send(nv12_frame(416, 224, 1, payload)));
  const std::string reply = read_reply(c);
  const Sampler s{payload, 416, 224};
  const std::string expected = mask_of(s, 832, 448) + blur_rgb_of(s, 416, 224);
  ASSERT_EQ(reply.size(), kFrameHeaderBytes + expected.size());
  EXPECT_EQ(FrameHeader::read(reply.data()).len, 4u * 416 * 224 + 3u * 416 * 224);
  EXPECT_TRUE(reply.substr(kFrameHeaderBytes) == expected);
}

// gf_resized and gf_scaled on frames of constant planes: four constant 1280 x 720 planes
// (Y, 255 - Y, U, V); gf_resized's per-frame memory is freed after each reply.
TEST_F(ModelServers, EnlargedCoefficientsOfConstantFrames) {
  Library lib;
  struct Row {
    const char* tool;
    Starter start;
  };
  const std::vector<Row> rows = {{"mt_net_gf_resized", model<&kEntryGfResized>()},
                                 {"mt_net_gf_scaled", model<&kEntryGfScaled>()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    auto server = row.start();
    TestClient c(server->getPort());
    size_t blocksAfterFirst = 0;
    for (int k = 0; k < 3; ++k) {
      const int Y = 40 + 50 * k, U = 17 + k, V = 230 - k;
      ASSERT_TRUE(c.send(nv12_frame(416, 224, uint32_t(k), nv12(416, 224, Y, U, V))));
      const std::string reply = read_reply(c);
      ASSERT_EQ(reply.size(), kFrameHeaderBytes + 3686400);
      const FrameHeader h = FrameHeader::read(reply.data());
      EXPECT_EQ(h.width, 1280u);
      EXPECT_EQ(h.height, 720u);
      EXPECT_EQ(h.stride, 1280u);
      EXPECT_EQ(h.len, 3686400u);
      EXPECT_EQ(h.index, uint32_t(k));
      const int want[4] = {Y, 255 - Y, U, V};
      for (int p = 0; p < 4; ++p) {
        const std::string plane = reply.substr(kFrameHeaderBytes + size_t(p) * 921600, 921600);
        EXPECT_EQ(plane, std::string(921600, char(want[p]))) << "plane " << p << " at " << p * 921600;
      }
      if (k == 0) blocksAfterFirst = mmz_pool_stats().blocks;
      else EXPECT_EQ(mmz_pool_stats().blocks, blocksAfterFirst) << "media memory kept across frames";
    }
  }
}

// Each refusal: its message with both numbers, no reply, and the next good frame on the same
// connection answered.
TEST_F(ModelServers, RefusedFramesGetNoReply) {
  Library lib;
  const std::string good = nv12(416, 224);
  struct Row {
    const char* what;
    Starter start;
    std::string bad;
    const char* message;
    std::string next;
  };
  const std::string goodFrame = nv12_frame(416, 224, 9, good);
  const std::vector<Row> rows = {
      {"type 7 to an NV12 tool", model<&kEntryRgba>(), frame(416, 224, 416, 7, 1, good),
       "Check failed: pheader->type == 1  Only Support 1 while recv type = 7", goodFrame},
      {"type 1 to the ABGR tool", model<&kEntryAbgr>(), frame(416, 224, 1664, 1, 1, abgr(416, 224)),
       "Check failed: pheader->type == IMAGE_TYPE_ABGR  Only Support 7 while recv type = 1",
       frame(416, 224, 1664, 7, 9, abgr(416, 224))},
      {"ABGR stride not 4 x width", model<&kEntryAbgr>(), frame(416, 224, 1660, 7, 1, abgr(416, 224)),
       "Check failed: width * 4 == stride width = 416 while stride = 1660, stride must be equal with 4 * width",
       frame(416, 224, 1664, 7, 9, abgr(416, 224))},
      {"width != stride", model<&kEntryGf>(), frame(416, 224, 432, 1, 1, std::string(224 * 432 * 3 / 2, '\0')),
       "Check failed: width == stride width = 416 while stride = 432", goodFrame},
      {"wrong len", model<&kEntryMask>(), frame(416, 224, 416, 1, 1, good.substr(1)),
       "Check failed: pheader->len == height * stride * 3 / 2 len invalid: 139775", goodFrame},
      {"65536 x 65536 (len wraps to 0 in 32 bits)", model<&kEntryRgba>(), frame(65536, 65536, 65536, 1, 1, ""),
       "Check failed: pheader->len == height * stride * 3 / 2 len invalid: 0", goodFrame},
      {"ABGR 32768 x 65536 (len wraps to 0 in 32 bits)", model<&kEntryAbgr>(), frame(32768, 65536, 131072, 7, 1, ""),
       "Check failed: pheader->len == height * stride len invalid: 0", frame(416, 224, 1664, 7, 9, abgr(416, 224))},
      {"width != network width", model<&kEntryBlurRgba>(), nv12_frame(400, 224, 1, nv12(400, 224)),
       "Check failed: width == iwidth width invalid: width = 400, while network width = 416", goodFrame},
      {"height != network height", model<&kEntryGfScaled>(), nv12_frame(416, 220, 1, nv12(416, 220)),
       "Check failed: height == iheight height invalid: height = 220, while network height = 224", goodFrame},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    trktest::LogCapture log;
    auto server = row.start();
    TestClient c(server->getPort());
    ASSERT_TRUE(c.send(row.bad));
    ASSERT_TRUE(c.send(row.next));
    const std::string reply = read_reply(c);
    ASSERT_GE(reply.size(), kFrameHeaderBytes);
    EXPECT_EQ(FrameHeader::read(reply.data()).index, 9u) << "the refused frame was answered";
    EXPECT_EQ(log.count(row.message, google::GLOG_ERROR), 1u) << log.all();
  }
}

// A peer sending frames as fast as it can floods no log: of each kind of line its frames cause
// ("Recv a valid frame.", a refusal, a frame's timing) at most 10 are written a second per
// server, and once the peer is quiet one line a kind gives the count of those left out.
// Header-only frames (len 0) to an NV12 tool are each valid and refused; fd frames are answered,
// each with its timing line.
TEST_F(ModelServers, APeersFramesLogAtMostTenLinesASecondOfEachKind) {
  Library lib;
  struct Line {
    const char* text;  // the line
    const char* kind;  // how the count line names it
    uint64_t caused;   // lines the row's frames cause
  };
  struct Row {
    const char* what;
    Starter start;
    std::string frame;  // sent `count` times in one write, then `last`, whose reply is awaited
    int count;
    std::string last;
    size_t replyBytes;  // of each answered frame
    std::vector<Line> lines;
  };
  const std::string fdFrame = nv12_frame(320, 192, 2, nv12(320, 192));
  const std::vector<Row> rows = {
      {"mt_net_rgba, header-only frames", model<&kEntryRgba>(), frame(416, 224, 416, 1, 1, "", 0), 2000,
       nv12_frame(416, 224, 9, nv12(416, 224)), 0,
       {{"Recv a valid frame.", "\"Recv a valid frame.\" lines", 2001},
        {"len invalid: 0", "lines of refused frames", 2000}}},
      {"mt_net_fd, answered frames", starter<FdHandler>(), fdFrame, 40, fdFrame, kFdReplyBytes,
       {{": elapsed ", "lines of frame timings", 41}, {"Recv a valid frame.", "\"Recv a valid frame.\" lines", 41}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    trktest::LogCapture log;
    auto server = row.start();
    const auto began = std::chrono::steady_clock::now();
    {
      TestClient c(server->getPort());
      std::string all;
      for (int i = 0; i < row.count; ++i) all += row.frame;
      ASSERT_TRUE(c.send(all + row.last));
      if (row.replyBytes) {
        ASSERT_EQ(c.read(row.replyBytes * size_t(row.count), 60000).size(), row.replyBytes * row.count);
      }
      ASSERT_GE(read_reply(c).size(), kFrameHeaderBytes) << "the last frame was not answered";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string listener = "TCP server 127.0.0.1:" + std::to_string(server->getPort()) + ": ";
    for (const Line& line : row.lines) {
      uint64_t logged = 0;  // the line itself, not a count line naming it
      for (const std::string& l : log.lines())
        logged += l.find(line.text) != std::string::npos && l.find(" not logged") == std::string::npos;
      EXPECT_GE(logged, 1u) << line.text;
      EXPECT_LE(logged, uint64_t(10 * (seconds + 1))) << line.text << " in " << seconds << " s";
      EXPECT_TRUE(trktest::waitFor([&] { return log.notLogged(listener + line.kind) == line.caused - logged; }))
          << line.kind << ", " << logged << " of " << line.caused << " logged:\n" << log.all();
    }
  }
}

// Two connections sending different frames at once: each gets the result of its own frames.
TEST_F(ModelServers, ConnectionsAtOnceGetTheirOwnResults) {
  Library lib;
  auto server = model<&kEntryRgba>()();
  const uint16_t port = server->getPort();
  auto run = [port](int seed) {
    TestClient c(port);
    ASSERT_TRUE(c.ok());
    for (int k = 0; k < 6; ++k) {
      std::string payload = nv12(416, 224);
      for (size_t i = 0; i < payload.size(); i += 97) payload[i] = char(seed + k + i);
      ASSERT_TRUE(c.send(nv12_frame(416, 224, uint32_t(seed + k), payload)));
      const std::string reply = read_reply(c);
      ASSERT_GT(reply.size(), kFrameHeaderBytes);
      EXPECT_EQ(FrameHeader::read(reply.data()).index, uint32_t(seed + k));
      const Sampler s{payload, 416, 224};
      EXPECT_TRUE(reply.substr(kFrameHeaderBytes) == mask_of(s, 832, 448) + rgb_of(s, 416, 224))
          << "connection " << seed << " frame " << k << " got another frame's result";
    }
  };
  std::thread a(run, 1000), b(run, 2000);
  a.join();
  b.join();
}

// The largest reply of each tool from its model's sizes (and the blur models' output query),
// and the send queue it sizes: 4 MiB, or three such replies.
TEST(ModelReplies, LargestReplyFromTheModelSizes) {
  struct Row {
    const char* tool;
    const ModelEntry* entry;
    size_t bytes;
  };
  {
    Library lib;
    const size_t n = 416 * 224;
    const std::vector<Row> rows = {
        {"mt_net_rgba", &kEntryRgba, 32 + 7 * n},
        {"mt_net_rgba_portrait", &kEntryRgbaPortrait, 32 + 7 * n},
        {"mt_net_gf", &kEntryGf, 32 + 4 * n},
        {"mt_net_blur_rgba", &kEntryBlurRgba, 32 + 4 * n + 3 * 208 * 112},
        {"mt_net_mask", &kEntryMask, 32 + n},
        {"mt_net_abgr", &kEntryAbgr, 32 + n},
        {"mt_net_gf_resized", &kEntryGfResized, 32 + 4 * 1280 * 720},
        {"mt_net_gf_scaled", &kEntryGfScaled, 32 + 4 * 1280 * 720},
    };
    for (const Row& row : rows) EXPECT_EQ(model_max_reply_bytes(*row.entry), row.bytes) << row.tool;
  }
  {
    Library lib(R"({"mask_rgba": {"width": 640, "height": 480}, "maskblur_rgba": {"width": 64, "height": 32},
                    "maskblur_outputs": 1})");
    EXPECT_EQ(model_max_reply_bytes(kEntryRgba), 32u + 7 * 640 * 480);
    EXPECT_EQ(model_max_reply_bytes(kEntryBlurRgba), 32u + 7 * 64 * 32);
  }
  EXPECT_EQ(FrameSession<ModelHandler<&kEntryGfResized>>::sendQueueBytes(), 3u * (32 + 4 * 1280 * 720));
  EXPECT_EQ(FrameSession<DcmHandler>::sendQueueBytes(), size_t(4) << 20);
}

// A client that sends frames and reads nothing: its frames are read only while one more reply
// fits in its queue, so it stalls with a few replies built (not one for each of the 60 frames
// it tries to send, 39 MB of replies for mt_net_rgba) and the send time-out closes it; no reply
// is dropped for a full queue.
TEST_F(ModelServers, PeerThatDoesNotReadIsClosed) {
  Library lib;
  trktest::LogCapture log;
  auto server = model<&kEntryRgba>()();
  TestClient c(server->getPort());
  const std::string one = nv12_frame(416, 224, 1, nv12(416, 224));
  for (int k = 0; k < 60 && !log.has("send time-out"); ++k) {
    if (!c.send(one)) break;  // blocks while the server does not read; fails once it closed
  }
  EXPECT_TRUE(log.waitFor("send time-out, closing", 60000)) << log.all();
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_FALSE(log.has("send queue full")) << log.all();
  EXPECT_LE(log.count("Recv a valid frame."), 20u) << "frames read while their replies could only wait";
}

// Eight connections are served at once; while none has been quiet for 10 s a ninth is closed
// with one line naming it, and one is served once another has gone.
TEST_F(ModelServers, ConnectionsBeyondEightAreRefused) {
  Library lib;
  trktest::LogCapture log;
  auto server = model<&kEntryMask>()();
  const uint16_t port = server->getPort();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int k = 0; k < kMaxFrameConnections; ++k) {
    clients.push_back(std::make_unique<TestClient>(port));
    ASSERT_TRUE(clients.back()->ok());
  }
  ASSERT_TRUE(trktest::waitFor([&] { return log.count("Connect : ") == size_t(kMaxFrameConnections); })) << log.all();
  const std::string good = nv12_frame(416, 224, 4, nv12(416, 224));
  {
    TestClient ninth(port);
    ninth.send(good);
    EXPECT_TRUE(ninth.closedByPeer()) << "the ninth connection was kept";
    EXPECT_TRUE(log.has("all 8 connections are taken and none has been idle 10.0 s: refusing 127.0.0.1:" +
                        std::to_string(ninth.localPort())))
        << log.all();
  }
  EXPECT_EQ(log.count("all 8 connections are taken"), 1u) << log.all();
  EXPECT_EQ(log.count("Connect : "), size_t(kMaxFrameConnections)) << log.all();
  for (auto& c : clients) {
    ASSERT_TRUE(c->send(good));
    EXPECT_EQ(read_reply(*c).size(), kFrameHeaderBytes + 416 * 224) << "a served connection";
  }
  clients.pop_back();
  ASSERT_TRUE(log.waitFor("Disconnect: ")) << log.all();
  TestClient next(port);
  ASSERT_TRUE(next.send(good));
  EXPECT_EQ(read_reply(next).size(), kFrameHeaderBytes + 416 * 224) << "served once another has gone";
}

float word_float(const std::string& bytes, size_t offset) {
  float f;
  std::memcpy(&f, bytes.data() + offset, 4);
  return f;
}

// dcm: 1124-byte headerless replies, the result record first; the region of interest starts
// at (0, 0, 1, 1) and the next frame, on another connection, gets the previous words 4..7.
TEST_F(DcmServer, RegionCarriesAcrossConnections) {
  Library lib;
  dcm_set_control_args();
  trktest::LogCapture log;
  auto server = starter<DcmHandler>()();
  const std::string payload = nv12(320, 192);
  std::vector<std::string> replies;
  for (int k = 0; k < 3; ++k) {
    TestClient c(server->getPort());
    ASSERT_TRUE(c.send(nv12_frame(320, 192, uint32_t(k), payload)));
    replies.push_back(c.read(kDcmReplyBytes, 60000));
    ASSERT_EQ(replies.back().size(), kDcmReplyBytes);
    EXPECT_EQ(c.read(1, 300), "") << "a dcm reply is 1124 bytes";
  }
  // The result record, as the library writes it for this frame.
  int ih = 0, iw = 0;
  orvi_vismat_dcm_input_image_dim_required(&ih, &iw);
  ASSERT_EQ(iw, 320);
  auto img = produce_mmz_ImageYuv420sp(320, 192, nullptr);
  std::memcpy(img->data(), payload.data(), payload.size());
  VismatDcmResult result{};
  ASSERT_EQ(orvi_vismat_dcm_s_update(vismat_input_of(*img), &result), 0);
  EXPECT_EQ(replies[0].substr(0, 1060), std::string(reinterpret_cast<const char*>(&result), 1060));

  const size_t ctl = 1060;
  const float first[4] = {0.f, 0.f, 1.f, 1.f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(word_float(replies[0], ctl + 4 * i), first[i]) << "word " << i;
  for (int k = 1; k < 3; ++k)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(word_float(replies[k], ctl + 4 * i), word_float(replies[k - 1], ctl + 16 + 4 * i))
          << "frame " << k << " word " << i;
  EXPECT_NE(word_float(replies[0], ctl + 16), 0.f) << "the region moved toward the centroid";
  EXPECT_FALSE(log.has("Recv a valid frame.")) << log.all();
}

TEST(DcmControlTable, Words) {
  const VismatDcmControlArgs a = dcm_control_args();
  auto f = [&](int i) {
    float v;
    std::memcpy(&v, &a.words[i], 4);
    return v;
  };
  EXPECT_EQ(a.words[2], 1u);
  EXPECT_EQ(a.words[16], 1u);
  EXPECT_EQ(a.words[25], 15u);
  const float floats[27] = {4.0f, 1.2f, 0, 1.2f, 0.32f, 0, 2.5f, 0.05f, 0.01f, 0.05f, 0.01f, 0.05f, 0.03f, 0.05f,
                            0.03f, 0.1f, 0, 0, 0.25f, 0.09f, 0.09f, 0.01f, 3.0f, 0.02f, 0, 0, 3.0f};
  for (int i = 0; i < 27; ++i) {
    if (i != 2 && i != 16 && i != 25) {
      EXPECT_EQ(f(i), floats[i]) << "word " << i;
    }
  }
}

// fd: the request's header (index kept, sizes of the network, len 484) and the result.
TEST_F(FdServer, AnswersWithHeaderAndResult) {
  Library lib;
  trktest::LogCapture log;
  auto server = starter<FdHandler>()();
  TestClient c(server->getPort());
  const std::string payload = nv12(320, 192);
  ASSERT_TRUE(c.send(nv12_frame(320, 192, 77, payload)));
  const std::string reply = c.read(kFdReplyBytes, 60000);
  ASSERT_EQ(reply.size(), 516u);
  const FrameHeader h = FrameHeader::read(reply.data());
  EXPECT_EQ(h.index, 77u);
  EXPECT_EQ(h.reserved, 0x5EED0000u | 77);
  EXPECT_EQ(h.width, 320u);
  EXPECT_EQ(h.height, 192u);
  EXPECT_EQ(h.stride, 320u);
  EXPECT_EQ(h.len, 484u);
  auto img = produce_mmz_ImageYuv420sp(320, 192, nullptr);
  std::memcpy(img->data(), payload.data(), payload.size());
  VismatFfdResult result{};
  ASSERT_EQ(orvi_vismat_dcm_invoke(vismat_input_of(*img), &result), 0);
  EXPECT_EQ(reply.substr(32), std::string(reinterpret_cast<const char*>(&result), 484));
  EXPECT_TRUE(log.has("Recv a valid frame.")) << log.all();
  // A refused frame: no reply, the connection kept.
  ASSERT_TRUE(c.send(nv12_frame(416, 224, 78, nv12(416, 224))));
  EXPECT_TRUE(log.waitFor("width invalid: width = 416, while network width = 320")) << log.all();
  EXPECT_EQ(c.read(1, 1000), "");
}

}  // namespace
