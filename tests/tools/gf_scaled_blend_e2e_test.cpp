// mt_net_gf_scaled_blend as a new user runs it: a generated background under a temporary
// TRK_BOARD_ROOT, frames from mtclient, the replies (one checked against the blend formula)
// and the tool's error lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/mtclient/MtClient.h"
#include "platform/util/helper.h"
#include "platform/vismat/vismat.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"
#include "tools/common/Background.h"
#include "tools/common/Divp.h"
#include "tools/common/GfScaledBlend.h"
#include "tools/common/ModelHandlers.h"

namespace {

class GfScaledBlendTool : public ::testing::Test {
 protected:
  void SetUp() override {
    _cfg = _dir.path() + "/cfg";
    _board = _dir.path() + "/board";
    helper::path_create_directory(_cfg);
    helper::path_create_directory(_board);
  }

  // A 320 x 240 JPEG background with a gradient, where the tool looks for it.
  void makeBackground() {
    const std::string path = _board + kBlendBackgroundPath;
    helper::path_create_directory(path.substr(0, path.rfind('/')));
    auto img = produce_mmz_ImageYuv420sp(320, 240, nullptr);
    ASSERT_TRUE(img);
    for (int r = 0; r < 240; ++r)
      for (int x = 0; x < 320; ++x) img->data()[size_t(r) * img->stride() + x] = uint8_t(x / 2 + r / 4);
    ASSERT_EQ(img->save(path), 0);
  }

  // A second start in one test takes a log of its own (a listening line left in the first
  // one's could be read before the new process has emptied the file).
  void startTool(const std::string& log = "tool.log") {
    _tool = std::make_unique<trktest::ToolProcess>(MT_NET_GF_SCALED_BLEND_PATH, std::vector<std::string>{_cfg},
                                                   std::vector<std::pair<std::string, std::string>>{{"TRK_BOARD_ROOT", _board}},
                                                   _dir.path() + "/" + log);
    ASSERT_TRUE(_tool->startListening("TCP Server listening on 0.0.0.0:36729", 20000)) << _tool->output();
  }

  // mtclient's output and exit status.
  std::pair<std::string, int> client(const std::string& args) {
    return trktest::run_command(trktest::emulatedCommand(MTCLIENT_PATH) + " " + args + " 2>&1");
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir _dir;
  std::string _cfg, _board;
  std::unique_ptr<trktest::ToolProcess> _tool;
};

TEST_F(GfScaledBlendTool, BlendsFramesAndRefusesAnotherSize) {
  makeBackground();
  startTool();
  const int w = 160, h = 120;
  const auto [out, rc] = client("--width 160 --height 120 --count 3 --index 40 --save " + _dir.path() + "/r");
  EXPECT_EQ(rc, 0) << out << _tool->output();
  const std::string len = "len=" + std::to_string(2 * w * h * 3 / 2);
  EXPECT_EQ(count(out, "REPLY index="), 3) << out;
  EXPECT_EQ(count(out, len), 3) << out;
  for (int i = 40; i < 43; ++i) {
    EXPECT_NE(out.find("REPLY index=" + std::to_string(i) + " width=160 height=120 stride=160 type=1"), std::string::npos)
        << out;
    const std::string payload = readFile(_dir.path() + "/r" + std::to_string(i) + ".bin");
    ASSERT_EQ(payload.size(), size_t(2 * w * h * 3 / 2));
    EXPECT_EQ(payload.substr(0, payload.size() / 2), payload.substr(payload.size() / 2)) << "NEON and scalar differ";
    EXPECT_NE(payload.find_first_not_of(payload[0]), std::string::npos) << "a blend of a pattern is not flat";
  }
  EXPECT_EQ(count(_tool->output(), "Recv a valid frame."), 3);

  const auto [other, rc2] = client("--width 96 --height 64 --timeout 1500");
  EXPECT_NE(rc2, 0);
  EXPECT_NE(other.find("NO REPLY"), std::string::npos) << other;
  EXPECT_TRUE(_tool->waitFor("frame size 96 x 64 refused: the server runs at 160 x 120", 20000)) << _tool->output();

  const auto [again, rc3] = client("--width 160 --height 120 --index 7");
  EXPECT_EQ(rc3, 0) << again << "the first size is still served";
}

// Three frames sent before any reply is read: the replies wait in the send queue, which holds
// three of them at the size the server runs at (4096 x 1012 is the largest frame of that many
// pixels the protocol carries; its replies are 12.4 MB).
TEST_F(GfScaledBlendTool, LargestFramesBackToBack) {
  makeBackground();
  for (const auto& [size, len] : {std::make_pair(std::string("--width 1920 --height 1080"), 6220800),
                                  std::make_pair(std::string("--width 4096 --height 1012"), 12435456)}) {
    SCOPED_TRACE(size);
    startTool(std::to_string(len) + ".log");
    const auto [out, rc] = client(size + " --count 3 --back-to-back --timeout 60000");
    EXPECT_EQ(rc, 0) << out << _tool->output();
    EXPECT_EQ(count(out, "len=" + std::to_string(len)), 3) << out;
    EXPECT_EQ(_tool->output().find("send queue full"), std::string::npos) << _tool->output();
    _tool.reset();
  }
}

// Frames the server cannot serve as its first: a side beyond what an image can hold, a width
// the scaler refuses. Each is refused without a reply, the server goes on, and the size is
// fixed only by the first frame it answers.
TEST_F(GfScaledBlendTool, UnservableFirstFramesDoNotStopOrFixTheServer) {
  makeBackground();
  startTool();
  for (const std::string size : {"--width 16386 --height 2", "--width 2 --height 16386", "--width 8194 --height 2"}) {
    const auto [out, rc] = client(size + " --timeout 1500");
    EXPECT_NE(out.find("NO REPLY"), std::string::npos) << size << "\n" << out << _tool->output();
  }
  EXPECT_TRUE(_tool->waitFor("frame size 16386 x 2 refused", 20000)) << _tool->output();
  EXPECT_TRUE(_tool->waitFor("frame size 2 x 16386 refused", 20000)) << _tool->output();
  EXPECT_TRUE(_tool->waitFor("Check failed: ec == MI_SUCCESS", 20000)) << "the scaler's refusal of 8194 x 2\n"
                                                                       << _tool->output();
  const auto [out, rc] = client("--width 640 --height 360");
  EXPECT_EQ(rc, 0) << out << _tool->output();
  EXPECT_NE(out.find("width=640 height=360 stride=640 type=1 reserved=0 len=691200"), std::string::npos) << out;
  const auto [after, rc2] = client("--width 8194 --height 2 --timeout 1500");
  EXPECT_NE(rc2, 0);
  EXPECT_TRUE(_tool->waitFor("frame size 8194 x 2 refused: the server runs at 640 x 360", 20000)) << _tool->output();
  EXPECT_EQ(_tool->wait(0), -1) << "the tool ended";
}

// The reply of the first frame against the blend formula, pixel by pixel. The server shows
// none of its steps, so their results are made again here from the same frame: a fresh
// library (the network's state starts over, as the server's did before its first frame), the
// frame scaled to the network, the maps converted and scaled to the frame, the background
// read from the same file.
TEST_F(GfScaledBlendTool, ReplyIsTheBlendOverTheBackground) {
  makeBackground();
  startTool();
  const int W = 160, H = 120;
  mtclient::Options o;
  o.width = W;
  o.height = H;
  o.pattern = 3;
  std::string error;
  const std::string frame = mtclient::make_payload(o, &error);
  ASSERT_EQ(frame.size(), size_t(W) * H * 3 / 2) << error;
  const auto [out, rc] = client("--width 160 --height 120 --pattern 3 --save " + _dir.path() + "/r");
  ASSERT_EQ(rc, 0) << out << _tool->output();
  const std::string reply = readFile(_dir.path() + "/r0.bin");
  ASSERT_EQ(reply.size(), 2 * frame.size());

  orvi_vismat_lib_init(_cfg.c_str());
  int ih = 0, iw = 0;
  ASSERT_EQ(orvi_vismat_mask_gf_input_image_dim_required(&ih, &iw), 0);
  const size_t P = size_t(W) * H;
  MmzMemory large(P * 3 / 2), coefS(size_t(16) * iw * ih), b0S(size_t(6) * iw * ih), coef(4 * P), b0(P * 3 / 2);
  std::memcpy(large.data(), frame.data(), frame.size());
  auto small = produce_mmz_ImageYuv420sp(iw, ih, nullptr);
  ASSERT_EQ(mi_divp_nv12(large.phyAddr(), W, H, W, 0, 0, W, H, small->phyAddr(), small->stride(), ih, iw), MI_SUCCESS);
  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num = 0;
  ASSERT_EQ(orvi_vismat_mask_gf_output_info_query(pmod, &num), 0);
  MmzMemory maps(mod[0].bufferSize);
  mod[0].u32VirAddr = maps.virAddr32();
  mod[0].u64PhyAddr = maps.phyAddr();
  ASSERT_EQ(orvi_vismat_mask_gf_network_invoke(vismat_input_of(*small), pmod), 0);
  gf_raw_maps_to_coefficients(maps.data(), iw, ih, coefS.data(), b0S.data());
  ASSERT_EQ(mi_divp_argb(coefS.phyAddr(), 8 * iw, 2 * ih, 2 * iw, 0, 0, 2 * iw, 2 * ih, coef.phyAddr(), 4 * W, H, W),
            MI_SUCCESS);
  ASSERT_EQ(mi_divp_nv12(b0S.phyAddr(), 2 * iw, 2 * ih, 2 * iw, 0, 0, 2 * iw, 2 * ih, b0.phyAddr(), W, H, W),
            MI_SUCCESS);
  const auto bg = getBackgroundFromFile(_board + kBlendBackgroundPath, H, W);
  ASSERT_TRUE(bg);

  // alpha = min(255, B1 + (A1 x I) >> 8), Y = min(255, B0 + (A0 x I) >> 8 + (bg x (255 - alpha)) >> 8),
  // UV = (fg x alpha + bg x (255 - alpha)) >> 8 with the alpha of the pixel above in the even row.
  const auto* fg = reinterpret_cast<const uint8_t*>(frame.data());
  const auto* back = reinterpret_cast<const uint8_t*>(bg->data());
  const uint8_t* c = coef.data();
  auto alpha = [&](size_t p) { return std::min(255, c[4 * p + 2] + ((c[4 * p + 1] * fg[p]) >> 8)); };
  std::string expected(frame.size(), '\0');
  for (size_t p = 0; p < P; ++p) {
    const int front = b0.data()[p] + ((c[4 * p] * fg[p]) >> 8);
    expected[p] = char(std::min(255, front + ((back[p] * (255 - alpha(p))) >> 8)));
  }
  for (int r = 0; r < H / 2; ++r)
    for (int k = 0; k < W; ++k) {
      const size_t at = P + size_t(r) * W + k;
      const int a = alpha(size_t(2 * r) * W + k);
      expected[at] = char((fg[at] * a + back[at] * (255 - a)) >> 8);
    }
  EXPECT_TRUE(reply.compare(0, P, expected, 0, P) == 0) << "NEON luma";
  EXPECT_TRUE(reply.compare(P, P / 2, expected, P, P / 2) == 0) << "NEON chroma";
  EXPECT_TRUE(reply.compare(frame.size(), P, expected, 0, P) == 0) << "scalar luma";
  EXPECT_TRUE(reply.compare(frame.size() + P, P / 2, expected, P, P / 2) == 0) << "scalar chroma";
}

TEST_F(GfScaledBlendTool, WidthTwelveFirstFrame) {
  makeBackground();
  startTool();
  const auto [out, rc] = client("--width 12 --height 8 --pattern 3 --save " + _dir.path() + "/r");
  ASSERT_EQ(rc, 0) << out << _tool->output();
  EXPECT_NE(out.find("width=12 height=8 stride=12 type=1 reserved=0 len=288"), std::string::npos) << out;
  const std::string payload = readFile(_dir.path() + "/r0.bin");
  ASSERT_EQ(payload.size(), 288u);
  EXPECT_EQ(payload.substr(0, 144), payload.substr(144));
}

TEST_F(GfScaledBlendTool, MissingBackgroundIsNamedAndRetried) {
  startTool();
  const auto [out, rc] = client("--width 64 --height 32 --timeout 1500");
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(_tool->waitFor(_board + kBlendBackgroundPath, 20000)) << _tool->output();
  makeBackground();
  const auto [out2, rc2] = client("--width 64 --height 32");
  EXPECT_EQ(rc2, 0) << out2 << _tool->output();
}

TEST_F(GfScaledBlendTool, RefusedHeadersGetNoReply) {
  makeBackground();
  startTool();
  const auto [odd, rc1] = client("--width 33 --height 32 --timeout 1000");
  EXPECT_NE(rc1, 0);
  EXPECT_TRUE(_tool->waitFor("frame size 33 x 32 refused", 20000)) << _tool->output();
  const auto [abgr, rc2] = client("--type abgr --width 32 --height 32 --timeout 1000");
  EXPECT_NE(rc2, 0);
  EXPECT_TRUE(_tool->waitFor("Check failed: pheader->type == 1  Only Support 1 while recv type = 7", 20000))
      << _tool->output();
  const auto [ok, rc3] = client("--width 32 --height 32");
  EXPECT_EQ(rc3, 0) << ok << _tool->output();
}

TEST_F(GfScaledBlendTool, SecondInstanceCannotListen) {
  startTool();
  trktest::ToolProcess second(MT_NET_GF_SCALED_BLEND_PATH, {_cfg}, {}, _dir.path() + "/second.log");
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait(20000), 1);
  EXPECT_NE(second.output().find("listen on 0.0.0.0:36729 failed: "), std::string::npos) << second.output();
}

TEST(GfScaledBlendToolArgs, NoArgumentExitsTwo) {
  TempDir dir;
  trktest::ToolProcess tool(MT_NET_GF_SCALED_BLEND_PATH, {}, {}, dir.path() + "/tool.log");
  ASSERT_TRUE(tool.start());
  EXPECT_EQ(tool.wait(20000), 2);
  EXPECT_NE(tool.output().find("cfg_root_dir must be provided."), std::string::npos) << tool.output();
}

}  // namespace
