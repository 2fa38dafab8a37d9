// Every frame server and offline check as a built program, run as a new user runs it: without
// an argument it names what is missing and ends with status 2; each server, started with an empty
// configuration folder, answers a good frame from mtclient on its port(s) and keeps running; a
// stop signal ends a server after the count of its peers' lines left out.

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"

namespace {

std::pair<std::string, int> client(const std::string& args) {
  return trktest::run_command(trktest::emulatedCommand(MTCLIENT_PATH) + " " + args + " 2>&1");
}

TEST(FrameTools, NoArgumentNamesWhatIsMissing) {
  struct Row {
    const char* path;
    const char* line;
  };
  const char* cfg = "cfg_root_dir must be provided.";
  const std::vector<Row> rows = {
      {MT_NET_RGBA_PATH, cfg}, {MT_NET_RGBA_PORTRAIT_PATH, cfg}, {MT_NET_AAF_PATH, cfg}, {MT_NET_RNN_PATH, cfg},
      {MT_NET_GF_PATH, cfg}, {MT_NET_GF_PORTRAIT_PATH, cfg}, {MT_NET_BLUR_RGBA_PATH, cfg},
      {MT_NET_BLUR_RGBA_PORTRAIT_PATH, cfg}, {MT_NET_MASK_PATH, cfg}, {MT_NET_ABGR_PATH, cfg},
      {MT_NET_GF_RESIZED_PATH, cfg}, {MT_NET_GF_SCALED_PATH, cfg}, {MT_NET_RGBA_GF_PAIR_PATH, cfg},
      {MT_NET_DCM_PATH, cfg}, {MT_NET_FD_PATH, cfg},
      {MT_FILE_GF_BLEND_PATH, "cfg_root_dir / large_yuv / small_yuv / height / width must be provided."},
      {MT_FILE_GF_BLEND_MAPS_PATH,
       "cfg_root_dir / large_yuv / small_yuv / height / width / a0a1b0b1_file must be provided."},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    trktest::ToolProcess tool(row.path, {}, {}, dir.path() + "/tool.log");
    ASSERT_TRUE(tool.start());
    EXPECT_EQ(tool.wait(20000), 2) << "a missing argument ends a tool with status 2";
    EXPECT_NE(tool.output().find(row.line), std::string::npos) << tool.output();
  }
}

TEST(FrameTools, ServersAnswerMtclient) {
  struct Ask {
    std::string args;   // mtclient's
    std::string reply;  // a text of its reply line
  };
  struct Row {
    const char* path;
    std::vector<Ask> asks;
  };
  const std::string net = "--width 416 --height 224";
  const std::string vert = "--width 224 --height 416";
  const std::string dcm = "--width 320 --height 192";
  const std::vector<Row> rows = {
      {MT_NET_RGBA_PATH, {{net, "len=" + std::to_string(7 * 416 * 224)}}},
      {MT_NET_RGBA_PORTRAIT_PATH, {{vert, "len=" + std::to_string(7 * 416 * 224)}}},
      {MT_NET_AAF_PATH, {{net, "len=" + std::to_string(7 * 416 * 224)}}},
      {MT_NET_RNN_PATH, {{net, "len=" + std::to_string(7 * 416 * 224)}}},
      {MT_NET_GF_PATH, {{net, "len=" + std::to_string(4 * 416 * 224)}}},
      {MT_NET_GF_PORTRAIT_PATH, {{vert, "len=" + std::to_string(4 * 416 * 224)}}},
      {MT_NET_BLUR_RGBA_PATH, {{net, "len=" + std::to_string(4 * 416 * 224 + 3 * 208 * 112)}}},
      {MT_NET_BLUR_RGBA_PORTRAIT_PATH, {{vert, "len=" + std::to_string(4 * 416 * 224 + 3 * 208 * 112)}}},
      {MT_NET_MASK_PATH, {{net, "len=" + std::to_string(416 * 224)}}},
      {MT_NET_ABGR_PATH, {{net + " --type abgr", "stride=416 type=7"}}},
      {MT_NET_GF_RESIZED_PATH, {{net, "width=1280 height=720 stride=1280 type=1 reserved=0 len=3686400"}}},
      {MT_NET_GF_SCALED_PATH, {{net, "width=1280 height=720 stride=1280 type=1 reserved=0 len=3686400"}}},
      {MT_NET_RGBA_GF_PAIR_PATH,
       {{net + " --port 36729", "len=" + std::to_string(7 * 416 * 224)},
        {net + " --port 36730", "len=" + std::to_string(4 * 416 * 224)}}},
      {MT_NET_DCM_PATH, {{dcm + " --raw 1124", "RAW bytes=1124"}}},
      {MT_NET_FD_PATH, {{dcm, "width=320 height=192 stride=320 type=1 reserved=0 len=484"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    TempDir dir;
    trktest::ToolProcess tool(row.path, {dir.path()}, {}, dir.path() + "/tool.log");
    ASSERT_TRUE(tool.startListening("TCP Server listening on 0.0.0.0:36729", 20000)) << tool.output();
    for (const Ask& ask : row.asks) {
      const auto [out, rc] = client(ask.args + " --index 5");
      EXPECT_EQ(rc, 0) << out << tool.output();
      EXPECT_NE(out.find(ask.reply), std::string::npos) << out;
      if (ask.args.find("--raw") == std::string::npos) {
        EXPECT_NE(out.find("REPLY index=5"), std::string::npos) << out;
      }
    }
    // Still running: a second frame is answered.
    const auto [again, rc2] = client(row.asks[0].args);
    EXPECT_EQ(rc2, 0) << again << tool.output();
    EXPECT_EQ(tool.wait(0), -1) << "the tool ended";
    if (std::string(row.path) == MT_NET_DCM_PATH) {
      const std::string log = tool.output();
      const size_t table = log.find("control table of 27 words taken");
      ASSERT_NE(table, std::string::npos) << log;
      EXPECT_EQ(log.find("control table of 27 words taken", table + 1), std::string::npos) << "passed twice";
      EXPECT_LT(table, log.find("TCP Server listening")) << "passed after the server started";
      EXPECT_EQ(log.find("Recv a valid frame."), std::string::npos);
    }
    tool.stop();
  }
}

// A server's fixed port held by another socket (as a closed client connection holds its port in
// TIME_WAIT for a minute) makes the server end with "Address already in use"; the tests start it
// again until the port is free, for longer than their wait for its listening line.
TEST(FrameTools, ServerStartsOnceAPortHeldElsewhereIsFree) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(36729);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << "port 36729 taken";
  // The port stays held longer than one start's wait for its listening line, and that wait is
  // long enough for a loaded machine (a sanitizer build on two cores) to start the tool.
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ::close(held);
  });
  TempDir dir;
  trktest::ToolProcess tool(MT_NET_MASK_PATH, {dir.path()}, {}, dir.path() + "/tool.log");
  const bool listening = tool.startListening("TCP Server listening on 0.0.0.0:36729", 5000);
  release.join();
  ASSERT_TRUE(listening) << tool.output();
  const auto [out, rc] = client("--width 416 --height 224");
  EXPECT_EQ(rc, 0) << out << tool.output();
  EXPECT_NE(out.find("len=" + std::to_string(416 * 224)), std::string::npos) << out;
}

// A stop signal while a peer floods the server with frames it refuses: the count of the lines
// left out comes before the tool ends by the signal (no quiet second could have brought it).
TEST(FrameTools, AStopSignalLogsTheCountOfTheLinesLeftOut) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    trktest::ToolProcess tool(MT_NET_MASK_PATH, {dir.path()}, {}, dir.path() + "/tool.log");
    ASSERT_TRUE(tool.startListening("TCP Server listening on 0.0.0.0:36729", 20000)) << tool.output();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(36729);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    // Header-only frames (len 0): each one refused with "len invalid: 0", until the tool is gone.
    std::string frames;
    for (int i = 0; i < 256; ++i) {
      const uint32_t words[8] = {0x768A359F, 416, 224, 416, 1, uint32_t(i), 0, 0};
      frames.append(reinterpret_cast<const char*>(words), sizeof(words));
    }
    std::thread peer([fd, &frames] {
      while (::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    ASSERT_TRUE(tool.waitFor("len invalid: 0", 20000)) << tool.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lines being left out by now
    const int status = tool.signal(sig);
    ::shutdown(fd, SHUT_RDWR);
    peer.join();
    ::close(fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    const std::string out = tool.output();
    EXPECT_NE(out.find("len invalid: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("TCP server 0.0.0.0:36729: lines of refused frames: "), std::string::npos) << out;
  }
}

}  // namespace
