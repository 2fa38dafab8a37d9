// The camera client: its handlers, the pass of its thread, hybrid zoom with its
// de-duplication, the frame-gap rule and the camera's own requests. The thread stays off
// and the clock is the test's; packets go through the handler centre and the link's send
// hook.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Mix/Wiring.h"
#include "ParamCfg.h"
#include "Proto/UsetPB.h"
#include "platform/frame/FrameReader.h"
#include "platform/runtime/Sleep.h"
#include "tests/Device/CameraTestSupport.h"
#include "tests/support/Wait.h"

using namespace camtest;

namespace {

const std::string kRel = "camera_client_test." + std::to_string(::getpid()) + "/usetting.json";

class CameraClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
    init_ParamCfg("jsonmem:{\"ShareDataCamera\":{\"fps\":30},\"userSettingPB\":{\"relativePath\":\"" + kRel + "\"}}",
                  false, 0);
  }
  void SetUp() override {
    Camera::Options o;
    o.nowMs = [this] { return clockMs.load(); };
    o.startThread = false;
    o.sleepMs = [this](int ms) {
      sleeps.push_back(ms);
      if (onSleep) onSleep();
    };
    o.factoryReset = factoryReset;
    cam.reset(new Camera(o));
    sent.take();
  }
  void TearDown() override { cam.reset(); }

  // What the camera under test does on an accepted factory reset (nothing by default).
  std::function<void()> factoryReset;

  // Sends a status reply with this frame rate, rotation and stream status.
  void statusReply(uint16_t fps = 30, uint8_t rotation = 0, uint8_t stream = 1) {
    std::vector<uint8_t> p(33, 0);
    p[1] = stream;
    p[5] = uint8_t(fps);
    p[6] = uint8_t(fps >> 8);
    p[15] = rotation;
    reply(0xCE, p);
  }
  static std::vector<uint8_t> ratioReply(int32_t v) {
    std::vector<uint8_t> p = {0};
    auto b = i32(v);
    p.insert(p.end(), b.begin(), b.end());
    return p;
  }
  std::vector<Sent> zooms() {
    std::vector<Sent> out;
    for (auto& s : sent.take())
      if (s.header.commandId == 0xD0) out.push_back(s);
    return out;
  }
  static int32_t ratioOf(const Sent& s) {
    int32_t v;
    std::memcpy(&v, s.payload.data() + 2, 4);
    return v;
  }

  std::atomic<double> clockMs{1000.0};
  std::vector<int> sleeps;
  std::function<void()> onSleep;
  LogCapture logs;
  SendCapture sent;
  std::unique_ptr<Camera> cam;
};

TEST_F(CameraClient, RegistersItsHandlersAndRemovesThemWhenGone) {
  const int set3[] = {0xB1, 0xB2, 0xB3, 0xB4, 0xC6, 0xD1, 0xCE, 0xC3, 0xC4, 0xC5, 0xC0,
                      0xC7, 0xC8, 0xC9, 0xCB, 0xCC, 0xCD, 0xC1, 0xC2, 0xD0, 0xD2, 0x7A};
  EXPECT_TRUE(HandlerCenter::Instance()->hasCB(1, 0x1E0));
  for (int id : set3) EXPECT_TRUE(HandlerCenter::Instance()->hasCB(3, id)) << id;
  EXPECT_EQ(logs.count("Camera ctor.", google::GLOG_WARNING), 1);
  EXPECT_EQ(logs.count("Camera Init Successfully.", google::GLOG_WARNING), 1);
  cam.reset();
  EXPECT_FALSE(HandlerCenter::Instance()->hasCB(1, 0x1E0));
  for (int id : set3) EXPECT_FALSE(HandlerCenter::Instance()->hasCB(3, id)) << id;
}

TEST_F(CameraClient, PassesWaitForTheFirstStatusThenPollTheRatio) {
  for (int i = 0; i < 3; ++i) cam->threadPass();
  EXPECT_EQ(ids(sent.take()), std::vector<uint16_t>({0xCE, 0xCE, 0xCE}));
  EXPECT_EQ(logs.count("Obtain Camera Status, wait ...", google::GLOG_ERROR), 3);

  // A status that still carries the waiting mark keeps the client waiting.
  statusReply(30, 0, 0xAA);
  cam->threadPass();
  EXPECT_EQ(ids(sent.take()), std::vector<uint16_t>({0xCE}));

  statusReply();
  ASSERT_TRUE(cam->hasStatus());
  cam->threadPass();
  auto first = sent.take();
  ASSERT_EQ(ids(first), std::vector<uint16_t>({0xD1, 0x7A}));
  EXPECT_EQ(first[1].header.destination, 5);
  EXPECT_EQ(first[1].header.packetType, 0x10);
  EXPECT_EQ(first[1].payload, std::vector<uint8_t>({10, 0}));

  // Steady ratio: a query every pass, a push on every tenth, the status every tenth.
  std::vector<uint16_t> got;
  for (int i = 2; i <= 11; ++i) {
    cam->threadPass();
    for (auto id : ids(sent.take())) got.push_back(id);
  }
  std::vector<uint16_t> want;
  for (int i = 2; i <= 11; ++i) {
    want.push_back(0xD1);
    if (i == 10) want.push_back(0xCE);
    if (i == 11) want.push_back(0x7A);
  }
  EXPECT_EQ(got, want);

  // A change in the first decimal is pushed at the next pass.
  reply(0xD1, ratioReply(2345));
  EXPECT_EQ(cam->getZoomStatus().ratio, 2.345f);
  cam->threadPass();
  auto changed = sent.take();
  ASSERT_EQ(ids(changed), std::vector<uint16_t>({0xD1, 0x7A}));
  EXPECT_EQ(changed[1].payload, std::vector<uint8_t>({23, 0}));
  // A change below the first decimal is not.
  reply(0xD1, ratioReply(2349));
  cam->threadPass();
  EXPECT_EQ(ids(sent.take()), std::vector<uint16_t>({0xD1}));
}

TEST_F(CameraClient, ZoomRatiosAreClampedAndScaled) {
  struct {
    float ratio;
    int32_t sent;
  } cases[] = {{0.5f, 1000}, {9.0f, 4000}, {1.2345f, 1234}, {1.0f, 1000}, {4.0f, 4000}, {-3.0f, 1000}};
  for (auto& c : cases) {
    cam->setHybridZoomRatio(20, c.ratio, true);
    auto z = zooms();
    ASSERT_EQ(z.size(), 1u) << c.ratio;
    EXPECT_EQ(ratioOf(z[0]), c.sent) << c.ratio;
    EXPECT_EQ(z[0].payload[0], 20);
    EXPECT_EQ(z[0].header.destination, 1);
  }
  // setZoomRatio is the same call.
  cam->setZoomRatio(7, 2.5f, true);
  auto z = zooms();
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(ratioOf(z[0]), 2500);
  // Not a finite number: refused, nothing sent, nothing recorded.
  for (float bad : {NAN, INFINITY, -INFINITY}) cam->setHybridZoomRatio(7, bad, true);
  EXPECT_TRUE(zooms().empty());
  EXPECT_EQ(cam->lastZoomRatio.load(), 2500);
}

TEST_F(CameraClient, RepeatedZoomRequestsWithinTheWindowAreDropped) {
  cam->setHybridZoomRatio(10, 2.0f, false);
  EXPECT_EQ(zooms().size(), 1u);
  clockMs = clockMs + 50;
  cam->setHybridZoomRatio(10, 2.0f, false);
  EXPECT_EQ(zooms().size(), 0u) << "same request within 100 ms";
  clockMs = clockMs + 50;  // exactly 100 ms after the send: still inside
  cam->setHybridZoomRatio(10, 2.0f, false);
  EXPECT_EQ(zooms().size(), 0u);
  clockMs = clockMs + 0.5;
  cam->setHybridZoomRatio(10, 2.0f, false);
  EXPECT_EQ(zooms().size(), 1u) << "past 100 ms";
  cam->setHybridZoomRatio(10, 2.0f, true);
  EXPECT_EQ(zooms().size(), 1u) << "forced";
  cam->setHybridZoomRatio(11, 2.0f, false);
  EXPECT_EQ(zooms().size(), 1u) << "another speed";
  cam->setHybridZoomRatio(11, 2.25f, false);
  EXPECT_EQ(zooms().size(), 1u) << "another ratio";
  EXPECT_EQ(cam->lastZoomSpeed.load(), 11);
  EXPECT_EQ(cam->lastZoomRatio.load(), 2250);

  // After a stop the same request goes out again, and a stop after a zoom is never dropped.
  cam->stopHybridZoom(false);
  EXPECT_EQ(ids(sent.take()), std::vector<uint16_t>({0xD2}));
  EXPECT_TRUE(cam->zoomStopSent.load());
  cam->setHybridZoomRatio(11, 2.25f, false);
  EXPECT_EQ(zooms().size(), 1u) << "after a stop";
  EXPECT_FALSE(cam->zoomStopSent.load());
  cam->stopZoom(false);
  EXPECT_EQ(ids(sent.take()), std::vector<uint16_t>({0xD2}));
  // Two stops within 100 ms: the second only when forced.
  cam->stopHybridZoom(false);
  EXPECT_TRUE(sent.take().empty());
  cam->stopHybridZoom(true);
  EXPECT_EQ(ids(sent.take()), std::vector<uint16_t>({0xD2}));
  clockMs = clockMs + 100.5;
  cam->stopHybridZoom(false);
  EXPECT_EQ(ids(sent.take()), std::vector<uint16_t>({0xD2}));
}

TEST_F(CameraClient, ConcurrentCallersSendOneRequest) {
  // The clock stands still: of many identical requests from many threads exactly one goes out.
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) cam->setHybridZoomRatio(30, 3.0f, false);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(zooms().size(), 1u);

  // Stops and zooms interleaved: every send is a state change, so sends alternate.
  threads.clear();
  go = false;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (t % 2) {
          cam->stopHybridZoom(false);
        } else {
          cam->setHybridZoomRatio(30, 3.0f, false);
        }
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  auto all = ids(sent.take());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]) << i;
}

TEST_F(CameraClient, HybridRatioReplies) {
  struct {
    int32_t raw;
    bool stored;
  } cases[] = {{999, false}, {1000, true}, {4100, true}, {4101, false}, {-5, false}, {2500, true}};
  float expect = 1.0f;
  for (auto& c : cases) {
    logs.clear();
    reply(0xD1, ratioReply(c.raw));
    if (c.stored) expect = float(c.raw * 0.001);
    EXPECT_EQ(cam->getZoomStatus().ratio, expect) << c.raw;
    EXPECT_EQ(logs.count("Hybrid Ratio Exceeds Range: ", google::GLOG_ERROR), c.stored ? 0 : 1) << c.raw;
  }
  // Too short: ignored without a log; an error code: logged; a request: "Internal Only".
  logs.clear();
  reply(0xD1, {0, 1, 2, 3});
  EXPECT_EQ(logs.count("", google::GLOG_ERROR), 0);
  reply(0xD1, {3, 0xC4, 0x09, 0, 0});
  EXPECT_EQ(logs.count("ErrorCode: 3", google::GLOG_ERROR), 1);
  reply(0xD1, {});
  EXPECT_EQ(logs.count("Return Data Null", google::GLOG_ERROR), 1);
  deliver(0x13, 1, 3, 0xD1, nullptr);
  EXPECT_EQ(logs.count("Return Data Null", google::GLOG_ERROR), 2);
  deliver(0x12, 1, 3, 0xD1, ratioReply(3000));
  EXPECT_EQ(logs.count("AI_CAMERA_GET_HYBRID_ZOOM_RATIO, Internal Only", google::GLOG_ERROR), 1);
  EXPECT_EQ(cam->getZoomStatus().ratio, 2.5f);
  EXPECT_TRUE(sent.take().empty()) << "reply handlers never answer";
}

TEST_F(CameraClient, ZoomStepReplies) {
  reply(0xC6, {0, 9, 9, 0x2A, 0x00});
  EXPECT_EQ(cam->getZoomStatus().zoomStep, 42);
  reply(0xC6, {0, 0, 0, 0x00, 0x01});
  EXPECT_EQ(logs.count("Zoom Step Exceeds 255: 256", google::GLOG_ERROR), 1);
  reply(0xC6, {0, 0, 0, 0xFF, 0x00});
  EXPECT_EQ(cam->getZoomStatus().zoomStep, 255);
  reply(0xC6, {0, 0, 0, 7});
  EXPECT_EQ(logs.count("AI_CAMERA_FETCH_ZMSTEP, Return Data must include 5 bytes", google::GLOG_ERROR), 1);
  EXPECT_EQ(cam->getZoomStatus().zoomStep, 255);
}

TEST_F(CameraClient, StatusRepliesAndPlainReplies) {
  reply(0xCE, std::vector<uint8_t>(34, 0));
  EXPECT_EQ(logs.count("AI_CAMERA_FETCH_CAMSTATUS: packet parsed failed.", google::GLOG_ERROR), 1);
  reply(0xCE, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(logs.count("AI_CAMERA_FETCH_CAMSTATUS, Return Data must include 33 bytes", google::GLOG_ERROR), 1);
  EXPECT_FALSE(cam->hasStatus());
  statusReply(25, 1);
  EXPECT_TRUE(cam->hasStatus());
  EXPECT_EQ(cam->getCameraStatus().fps, 25);
  EXPECT_EQ(cam->getCameraStatus().rotation, 1);

  // Plain reply handlers: a request is "Internal Only", an error code is logged, success is quiet.
  deliver(0x12, 1, 3, 0xC3, std::vector<uint8_t>{0});
  EXPECT_EQ(logs.count("AI_CAMERA_START_REC, Internal Only", google::GLOG_ERROR), 1);
  logs.clear();
  reply(0xC2, {5});
  // The bare description line, as the gimbal's replies log it: no handler name before it.
  const std::string line = "CAMERA -> AI, CMDSET_AI, RESPONSE, SEQ = 7, COMMAND = 0xc2, Msg = ErrorCode: 5";
  EXPECT_EQ(logs.count(line, google::GLOG_ERROR), 1);
  EXPECT_EQ(logs.lines(), std::vector<std::string>({line}));
  logs.clear();
  reply(0xCE, {});
  EXPECT_EQ(logs.lines(), std::vector<std::string>(
                              {"CAMERA -> AI, CMDSET_AI, RESPONSE, SEQ = 7, COMMAND = 0xce, Msg = Return Data Null"}));
  logs.clear();
  reply(0x7A, {0});
  reply(0xD0, {0});
  EXPECT_EQ(logs.count("", google::GLOG_ERROR), 0);
  EXPECT_TRUE(sent.take().empty());
}

TEST(CameraFrameGap, Table) {
  struct {
    int fps, configured, gap;
  } cases[] = {{60, 30, 2}, {15, 30, 1}, {30, 30, 1}, {90, 30, 3}, {59, 30, 1}, {60, 0, 1}, {0, 0, 1}, {60, -30, 1}};
  for (auto& c : cases) EXPECT_EQ(cameraFrameGap(c.fps, c.configured), c.gap) << c.fps << "/" << c.configured;
}

TEST_F(CameraClient, StatusSetsTheFrameGap) {
  auto reader = singleton_FrameReader(true);
  ASSERT_EQ(reader->get_gap(), 1);
  statusReply(60);
  EXPECT_EQ(reader->get_gap(), 2);
  EXPECT_EQ(logs.count("Set FrameReader Gap to 2 because camera has changed fps to 60", google::GLOG_WARNING), 1);
  statusReply(60);
  EXPECT_EQ(logs.count("Set FrameReader Gap to", google::GLOG_WARNING), 1) << "same gap: no log";
  // The camera's own status update applies the same rule.
  std::vector<uint8_t> st(32, 0);
  st[0] = 1;
  st[4] = 15;
  deliver(0x12, 1, 3, 0xB1, st);
  EXPECT_EQ(reader->get_gap(), 1);
  EXPECT_EQ(logs.count("Set FrameReader Gap to 1 because camera has changed fps to 15", google::GLOG_WARNING), 1);
}

TEST_F(CameraClient, StatusUpdateRequests) {
  struct {
    size_t size;
    uint8_t result;
  } cases[] = {{31, 255}, {33, 255}, {0, 255}, {32, 0}};
  for (auto& c : cases) {
    logs.clear();
    std::vector<uint8_t> st(c.size, 0);
    if (c.size) st[0] = 1;
    if (c.size > 13) st[12] = 1;
    deliver(0x12, 1, 3, 0xB1, st, 42);
    auto out = sent.take();
    ASSERT_EQ(out.size(), 1u) << c.size;
    EXPECT_EQ(out[0].header.packetType, 0x13);
    EXPECT_EQ(out[0].header.source, 3);
    EXPECT_EQ(out[0].header.destination, 1);
    EXPECT_EQ(out[0].header.sequence, 42);
    EXPECT_EQ(out[0].header.commandId, 0xB1);
    EXPECT_EQ(out[0].payload, std::vector<uint8_t>({c.result})) << c.size;
    EXPECT_EQ(logs.count("[CMD] CAM_CAMERA_STATUS_UPDATE", google::GLOG_INFO), 1);
    EXPECT_EQ(logs.count("Camera Status Update Failed", google::GLOG_ERROR), c.result ? 1 : 0) << c.size;
    EXPECT_EQ(cam->hasStatus(), c.result == 0) << c.size;
  }
  EXPECT_EQ(cam->getCameraStatus().mirror, 1);
  // A missing payload is a failed update too.
  deliver(0x12, 1, 3, 0xB1, nullptr);
  EXPECT_EQ(sent.take().at(0).payload, std::vector<uint8_t>({255}));
  // A notice is acted on and not answered; a response is refused.
  std::vector<uint8_t> st(32, 0);
  st[0] = 1;
  st[13] = 1;
  deliver(0x10, 1, 3, 0xB1, st);
  EXPECT_TRUE(sent.take().empty());
  EXPECT_EQ(cam->getCameraStatus().flip, 1);
  st[13] = 0;
  deliver(0x13, 1, 3, 0xB1, st);
  EXPECT_EQ(logs.count("CAM_CAMERA_STATUS_UPDATE, must be request", google::GLOG_ERROR), 1);
  EXPECT_EQ(cam->getCameraStatus().flip, 1);
  EXPECT_TRUE(sent.take().empty());
}

TEST_F(CameraClient, OtherCameraRequests) {
  struct {
    uint8_t set;
    uint16_t id;
    uint8_t result;
    const char* log;
  } cases[] = {{3, 0xB2, 255, "[CMD] CAM_CAMERA_NOTIFY_SLIP_EVENT (DO NOT SUPPORTED)"},
               {3, 0xB3, 255, "[CMD] CAM_CAMERA_QUERY_CLIPS (DO NOT SUPPORTED)"},
               {1, 0x1E0, 0, nullptr}};
  for (auto& c : cases) {
    deliver(0x12, 1, c.set, c.id, std::vector<uint8_t>{1, 2});
    auto out = sent.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.commandSet, c.set);
    EXPECT_EQ(out[0].header.commandId, c.id);
    EXPECT_EQ(out[0].payload, std::vector<uint8_t>({c.result}));
    if (c.log) {
      EXPECT_EQ(logs.count(c.log, google::GLOG_WARNING), 1);
    }
  }
  deliver(0x13, 1, 1, 0x1E0, nullptr);
  EXPECT_EQ(logs.count("0x1E0, must be request", google::GLOG_ERROR), 1);
  EXPECT_TRUE(sent.take().empty());
}

// The camera's messages and replies are taken from the camera alone. Another device's packet
// changes nothing, is answered with nothing, and is logged once per sender and command.
TEST_F(CameraClient, MessagesAndRepliesOnlyFromTheCamera) {
  statusReply(30, 0, 1);
  cam->threadPass();
  ASSERT_EQ(ids(sent.take()), (std::vector<uint16_t>{0xD1, 0x7A}));
  reply(0xD1, ratioReply(2000));
  logs.clear();

  // A status update from device 5 whose stream byte says "no status yet": ignored.
  std::vector<uint8_t> st(32, 0);
  st[0] = 0xAA;
  st[12] = 1;
  deliver(0x12, 5, 3, 0xB1, st);
  deliver(0x12, 5, 3, 0xB1, st);
  deliver(0x10, 4, 3, 0xB1, st);
  EXPECT_TRUE(cam->hasStatus());
  EXPECT_EQ(cam->getCameraStatus().mirror, 0);
  // Replies to our requests from another device: status, ratio, zoom step, a plain reply.
  std::vector<uint8_t> status(33, 0);
  status[1] = 0xAA;
  deliver(0x13, 5, 3, 0xCE, status);
  deliver(0x13, 5, 3, 0xD1, ratioReply(3000));
  deliver(0x13, 5, 3, 0xC6, {0, 0, 0, 9, 0});
  deliver(0x13, 5, 3, 0xC2, {5});
  deliver(0x13, 5, 3, 0xC2, {5});
  deliver(0x12, 5, 3, 0xB2, std::vector<uint8_t>{});
  deliver(0x12, 5, 1, 0x1E0, std::vector<uint8_t>{});
  EXPECT_TRUE(cam->hasStatus());
  EXPECT_FLOAT_EQ(cam->getZoomStatus().ratio, 2.0f);
  EXPECT_EQ(cam->getZoomStatus().zoomStep, 0);
  EXPECT_TRUE(sent.take().empty()) << "nothing is answered";
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "CAM_CAMERA_STATUS_UPDATE from device 5 ignored",
                              "CAM_CAMERA_STATUS_UPDATE from device 4 ignored",
                              "AI_CAMERA_FETCH_CAMSTATUS from device 5 ignored",
                              "AI_CAMERA_GET_HYBRID_ZOOM_RATIO from device 5 ignored",
                              "AI_CAMERA_FETCH_ZMSTEP from device 5 ignored",
                              "AI_CAMERA_SET_MIRROR_FLIP from device 5 ignored",
                              "CAM_CAMERA_NOTIFY_SLIP_EVENT from device 5 ignored",
                              "0x1E0 from device 5 ignored",
                          }));

  // The zoom pushes go on as before.
  for (int i = 0; i < 9; ++i) cam->threadPass();
  auto out = ids(sent.take());
  EXPECT_EQ(std::count(out.begin(), out.end(), 0x7A), 1) << "ratio change pushed";
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xD1), 9);
}

class CameraFactoryReset : public CameraClient {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/camera_reset.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    GlobalPathCfg::set(GlobalPathCfg::kUserdataRoot, root);
    // The reset hands the presets to the process's gimbal client, whose initial move uses
    // the process's camera client: both exist before the camera under test registers its
    // handlers, so that its handlers are the ones that answer.
    wiring::install();
    Camera::Instance();
    Gimbal::Instance();
    factoryReset = wiring::cameraOptions().factoryReset;
    CameraClient::SetUp();
    singleton_UsetPB()->update([](uset::USetting& s) { s.mutable_func_set()->set_autozoom_speed(77); });
  }
  void TearDown() override {
    CameraClient::TearDown();
    boost::system::error_code ec;
    boost::filesystem::remove_all(root, ec);
    boost::filesystem::remove_all(std::string(kUsetRamFolder) + "/" + kRel.substr(0, kRel.find('/')), ec);
  }
  int speed() { return singleton_UsetPB()->get().func_set().autozoom_speed(); }
  // The reset also hands the presets to the gimbal client, whose own traffic (its initial
  // move included) is not under test here: only the answers to the reset request count.
  std::vector<Sent> cameraSent() {
    std::vector<Sent> out;
    for (auto& s : sent.take())
      if (s.header.commandSet == 3 && s.header.commandId == 0xB4) out.push_back(s);
    return out;
  }
  std::string root;
};

TEST_F(CameraFactoryReset, OnlyTheCameraMayResetTheSettings) {
  ASSERT_EQ(speed(), 77);
  // Another device: refused with 254, settings kept.
  deliver(0x12, 5, 3, 0xB4, nullptr);
  auto out = cameraSent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header.destination, 5);
  EXPECT_EQ(out[0].payload, std::vector<uint8_t>({254}));
  EXPECT_EQ(speed(), 77);
  // A response-typed packet from the camera: refused, nothing answered.
  deliver(0x13, 1, 3, 0xB4, nullptr);
  EXPECT_EQ(logs.count("CAM_CAMERA_RESET_FACTORY, must be request", google::GLOG_ERROR), 1);
  EXPECT_TRUE(cameraSent().empty());
  EXPECT_EQ(speed(), 77);
  // The camera: reset, answered 0 once done (on the reset's own thread).
  deliver(0x12, 1, 3, 0xB4, nullptr);
  out.clear();
  ASSERT_TRUE(trktest::waitFor([&] {
    for (auto& s : cameraSent()) out.push_back(s);
    return !out.empty();
  }));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header.destination, 1);
  EXPECT_EQ(out[0].payload, std::vector<uint8_t>({0}));
  EXPECT_EQ(logs.count("[CMD] CAM_CAMERA_RESET_FACTORY", google::GLOG_INFO), 2);
  EXPECT_EQ(speed(), 10);
  // A notice from the camera: reset, no reply.
  singleton_UsetPB()->update([](uset::USetting& s) { s.mutable_func_set()->set_autozoom_speed(55); });
  deliver(0x10, 1, 3, 0xB4, nullptr);
  EXPECT_TRUE(trktest::waitFor([&] { return speed() == 10; }));
  EXPECT_TRUE(cameraSent().empty());
}

// The reset waits for the settings store (its lock, a persistent write under way): it runs on
// a thread of its own, so the camera's later packets on its connection's lane are handled
// meanwhile. Each request is answered when its reset has ended; those that come while one runs
// share one more reset.
TEST_F(CameraClient, FactoryResetDoesNotHoldTheCamerasLaterPackets) {
  std::mutex mtx;
  std::condition_variable cv;
  bool open = false;
  int resets = 0;
  cam.reset();
  factoryReset = [&] {
    std::unique_lock<std::mutex> lk(mtx);
    ++resets;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  };
  SetUp();
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lk(mtx);
      open = true;
    }
    cv.notify_all();
  };
  // The camera's connection: one lane, its packets handled one at a time in order.
  const HandlerLanePtr lane = HandlerCenter::Instance()->newLane("the camera");
  auto onLane = [&](uint8_t type, uint16_t id, std::vector<uint8_t> payload, uint16_t seq) {
    OrviProtoHeader h;
    std::memset(&h, 0, sizeof(h));
    h.magic = kOrviMagic;
    h.packetType = type;
    h.sequence = seq;
    h.source = 1;
    h.destination = 3;
    h.commandSet = 3;
    h.commandId = id;
    HandlerCenter::Instance()->dispatch(h, orvi::makePayload(payload), lane, nullptr);
  };
  auto answers = [&] {
    std::vector<uint16_t> seqs;
    for (auto& s : sent.take())
      if (s.header.commandId == 0xB4) {
        EXPECT_EQ(s.payload, std::vector<uint8_t>({0}));
        seqs.push_back(s.header.sequence);
      }
    return seqs;
  };
  onLane(0x12, 0xB4, {}, 1);
  {
    std::unique_lock<std::mutex> lk(mtx);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return resets == 1; }));
  }
  std::vector<uint8_t> status(33, 0);
  status[1] = 1;
  status[5] = 30;
  onLane(0x13, 0xCE, status, 9);
  const bool served = trktest::waitFor([&] { return cam->hasStatus(); }, std::chrono::milliseconds(3000));
  if (!served) release();
  ASSERT_TRUE(served) << "the status reply waited behind the factory reset";
  onLane(0x12, 0xB4, {}, 2);
  onLane(0x12, 0xB4, {}, 3);
  HandlerCenter::Instance()->drain();
  EXPECT_TRUE(answers().empty()) << "answered before the reset ended";
  release();
  std::vector<uint16_t> seqs;
  ASSERT_TRUE(trktest::waitFor([&] {
    for (uint16_t q : answers()) seqs.push_back(q);
    return seqs.size() >= 3;
  }));
  EXPECT_EQ(seqs, std::vector<uint16_t>({1, 2, 3}));
  cam.reset();  // joins the reset thread
  EXPECT_EQ(resets, 2);
}

TEST_F(CameraClient, RotationWaitsForTheStatusToShowIt) {
  // No status yet: waits (500 ms sleeps) until one arrives.
  int waits = 0;
  onSleep = [&] {
    if (++waits == 2) statusReply(30, 0);
  };
  EXPECT_EQ(cam->setToRotationTypeBlock(0), 0);
  EXPECT_EQ(logs.count("Camera not connected, wait ...", google::GLOG_ERROR), 2);
  EXPECT_TRUE(sent.take().empty()) << "already in that mode";

  // The camera never turns: four requests, then -1.
  sleeps.clear();
  onSleep = nullptr;
  EXPECT_EQ(cam->setToRotationTypeBlock(1), -1);
  auto out = sent.take();
  ASSERT_EQ(ids(out), std::vector<uint16_t>({0xC1, 0xC1, 0xC1, 0xC1}));
  EXPECT_EQ(out[0].payload, std::vector<uint8_t>({1}));
  EXPECT_EQ(sleeps, std::vector<int>({500, 500, 500, 500}));
  EXPECT_EQ(logs.count("Camera Rotation Failed: After Trying 3 times.", google::GLOG_ERROR), 1);

  // The camera turns after the second request.
  int requests = 0;
  onSleep = [&] {
    if (++requests == 2) statusReply(30, 1);
  };
  EXPECT_EQ(cam->setToRotationTypeBlock(1), 0);
  EXPECT_EQ(ids(sent.take()).size(), 2u);
  EXPECT_EQ(logs.count("Camera Set to ROTATE successfully.", google::GLOG_WARNING), 1);
}

TEST_F(CameraClient, PlainRequestsGoToTheCamera) {
  SDKDisplayStatus display;
  cam->startRecord();
  cam->stopRecord();
  cam->snapshot(3);
  cam->setMirrorAndFlip(true, true);
  cam->setRotation(1);
  cam->indicateHandpose(1, 2);
  cam->pushFrameStatus(display, 4);
  cam->notify_error(9);
  cam->fetchCameraStatus();
  cam->fetchHybridRatio();
  cam->fetchCurrStep();
  CameraZoomStatus z;
  z.ratio = 3.0f;
  cam->pushZoomStatus(z, 6);
  auto out = sent.take();
  EXPECT_EQ(ids(out), std::vector<uint16_t>({0xC3, 0xC4, 0xC5, 0xC2, 0xC1, 0xCC, 0xCD, 0xCF, 0xCE, 0xD1, 0xC6, 0x7A}));
  for (auto& s : out) {
    const bool pushed = s.header.commandId == 0xCD || s.header.commandId == 0x7A;
    if (!pushed) {
      EXPECT_EQ(s.header.destination, 1) << s.header.commandId;
    }
  }
  EXPECT_EQ(out[6].header.destination, 4);
  EXPECT_EQ(out[6].payload.size(), 791u);
  EXPECT_EQ(out[11].header.destination, 6);
  EXPECT_EQ(out[11].payload, std::vector<uint8_t>({30, 0}));
}

TEST(CameraThread, RunsItsPassesAndStopsWhenDestroyed) {
  // The real thread on the real clock: it asks for the status every 100 ms until one comes.
  LogCapture logs;
  SendCapture sent;
  {
    Camera cam;
    for (int i = 0; i < 50 && logs.count("Obtain Camera Status, wait ...") < 2; ++i) sleep_ms(20);
    EXPECT_GE(logs.count("Obtain Camera Status, wait ..."), 2);
  }
  auto out = sent.take();
  ASSERT_FALSE(out.empty());
  for (auto& s : out) EXPECT_EQ(s.header.commandId, 0xCE);
  const size_t after = out.size();
  sleep_ms(250);
  EXPECT_TRUE(sent.take().empty()) << after << " sends, then none once destroyed";
}

}  // namespace
