// The zoom controllers: the band around the reference, the stepper's transitions and
// commands, the per-frame run, and the camera packets they cause on a simulated camera.

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "Device/Camera.h"
#include "TaskFunc/CallbackZoom.h"
#include "platform/config/ParamStore.h"
#include "platform/devsim/BusPeer.h"
#include "platform/link/Transceiver.h"
#include "tests/Device/GimbalFixture.h"

using trktest::LogCapture;

namespace {

// Hysteresis width of every test here.
constexpr float kT = 0.25f;

void loadThreshold() {
  char tmpl[] = "/tmp/zoom_params.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(tmpl) << "{\"AutoZoomControl_Threshold\": 0.25}";
  singleton_ParamStore(tmpl, false, 0);
  ::unlink(tmpl);
}

// A camera and a hub switch that the test sets, recording the zoom commands.
struct FakeCamera {
  float ratio = 1.0f;
  bool autoZoom = true;
  std::vector<std::pair<int, float>> zooms;
  int stops = 0;

  ZoomPort port() {
    ZoomPort p;
    p.ratio = [this] { return ratio; };
    p.maxRatio = [] { return 4.0f; };
    p.setZoomRatio = [this](int speed, float r, bool force) {
      EXPECT_FALSE(force);
      zooms.emplace_back(speed, r);
    };
    p.stopZoom = [this](bool force) {
      EXPECT_FALSE(force);
      ++stops;
    };
    p.autoZoomOn = [this] { return autoZoom; };
    return p;
  }
  void clear() {
    zooms.clear();
    stops = 0;
  }
};

class Zoom : public ::testing::Test {
 public:
  void SetUp() override { loadThreshold(); }
  FakeCamera cam;
  LogCapture logs;
};

}  // namespace

TEST_F(Zoom, BandAroundTheReference) {
  struct Row {
    float scale, lower, upper;
  };
  StaticZoomController z(1.0f, 10, cam.port());
  for (const Row& r : std::vector<Row>{{1.0f, 0.6f, 1.4f}, {0.3f, 0.15f, 0.45f}, {0.35f, 0.2f, 0.5f},
                                       {0.5f, 0.3f, 0.7f}, {0.375f, 0.225f, 0.525f}}) {
    z.set_zoomscale(r.scale);
    EXPECT_FLOAT_EQ(z.zoomScale.load(), r.scale);
    EXPECT_FLOAT_EQ(z.lowerBound.load(), r.lower) << r.scale;
    EXPECT_FLOAT_EQ(z.upperBound.load(), r.upper) << r.scale;
  }
  EXPECT_EQ(z.zoomSpeed.load(), 10);
  EXPECT_EQ(z.stepper->state, 0);
  EXPECT_FLOAT_EQ(z.stepper->maxRatio, 4.0f);
  EXPECT_FLOAT_EQ(z.stepper->third, 0.1f);
}

TEST_F(Zoom, StepperTable) {
  enum Cmd { NONE, TELE, WIDE, STOP };
  struct Row {
    int state;
    float scale;
    float ratio;
    int next;
    int result;
    Cmd cmd;
    const char* log;
  };
  const float ref = 1.0f;
  const std::vector<Row> rows = {
      {0, 0.5f, 1.0f, 1, 1, TELE, "ZOOM 0 -> +1"},
      {0, 1.5f, 2.0f, -1, 1, WIDE, "ZOOM 0 -> -1"},
      {0, 1.25f, 2.0f, 0, 0, STOP, "ZOOM STOPPED."},  // |d| = T holds
      {0, 0.75f, 2.0f, 0, 0, STOP, "ZOOM STOPPED."},
      {1, 1.75f, 2.0f, -1, 1, WIDE, "ZOOM +1 -> -1"},
      {1, 0.8f, 2.0f, 0, 0, STOP, "ZOOM +1 -> 0"},
      {1, 0.5f, 2.0f, 1, 1, TELE, "ZOOM -> TELE"},
      {1, 0.5f, 3.99f, 1, 0, NONE, nullptr},           // beyond the tele end's margin
      {1, 0.5f, 4.0f - 0.02f, 1, 1, NONE, nullptr},    // exactly at it
      {-1, 0.25f, 1.0f, 1, 1, TELE, "ZOOM -1 -> +1"},
      {-1, 1.2f, 2.0f, 0, 0, STOP, "ZOOM -1 -> 0"},
      {-1, 1.5f, 2.0f, -1, 1, WIDE, "ZOOM -> WIDE"},
      {-1, 1.5f, 1.02f, -1, 1, NONE, nullptr},
      {-1, 1.5f, 1.0f, -1, 0, NONE, nullptr},
      {7, 0.5f, 2.0f, 0, 0, STOP, "ZOOM STOPPED."},
  };
  AutoZoomController stepper(0, 4.0f, 0.1f, cam.port());
  for (const Row& r : rows) {
    SCOPED_TRACE("state " + std::to_string(r.state) + " scale " + std::to_string(r.scale) + " ratio " +
                 std::to_string(r.ratio));
    cam.clear();
    logs.clear();
    cam.ratio = r.ratio;
    stepper.state = r.state;
    EXPECT_EQ(stepper.step(r.scale, ref, 33), r.result);
    EXPECT_EQ(stepper.state, r.next);
    EXPECT_TRUE(logs.has("scale: " + std::to_string(r.scale).substr(0, 3)));
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log, google::GLOG_WARNING)) << r.log;
    }
    switch (r.cmd) {
      case TELE:
        ASSERT_EQ(cam.zooms.size(), 1u);
        EXPECT_EQ(cam.zooms[0], std::make_pair(33, 4.0f));
        EXPECT_EQ(cam.stops, 0);
        break;
      case WIDE:
        ASSERT_EQ(cam.zooms.size(), 1u);
        EXPECT_EQ(cam.zooms[0], std::make_pair(33, 1.0f));
        EXPECT_EQ(cam.stops, 0);
        break;
      case STOP:
        EXPECT_TRUE(cam.zooms.empty());
        EXPECT_EQ(cam.stops, 1);
        break;
      case NONE:
        EXPECT_TRUE(cam.zooms.empty());
        EXPECT_EQ(cam.stops, 0);
        break;
    }
  }
}

TEST_F(Zoom, RunStartsOutsideTheBandAndStepsUntilDone) {
  StaticZoomController z(1.0f, 20, cam.port());
  // Switched off: nothing logged or commanded.
  cam.autoZoom = false;
  EXPECT_EQ(z.run(0.1f), 0);
  EXPECT_FALSE(logs.has("Scale: "));
  EXPECT_TRUE(cam.zooms.empty());
  cam.autoZoom = true;

  // On the band's edges: no zoom starts.
  for (float edge : {0.6f, 1.4f}) {
    EXPECT_EQ(z.run(edge), 0);
    EXPECT_FALSE(z.zooming);
  }
  EXPECT_FALSE(logs.has("ZOOM STARTS ..."));
  EXPECT_TRUE(logs.has("$$$$$$$$$$$$$$$$$$$$$$$ Scale: 0.6", google::GLOG_WARNING));
  EXPECT_TRUE(cam.zooms.empty());
  EXPECT_EQ(cam.stops, 0);

  // Below the band: the zoom starts toward tele and goes on inside the band until it stops.
  EXPECT_EQ(z.run(0.5f), 0);
  EXPECT_TRUE(z.zooming);
  EXPECT_EQ(logs.count("ZOOM STARTS ..."), 1u);
  EXPECT_EQ(cam.zooms, (std::vector<std::pair<int, float>>{{20, 4.0f}}));
  z.run(0.7f);  // inside the band, still short of ref - T
  EXPECT_TRUE(z.zooming);
  EXPECT_EQ(logs.count("ZOOM STARTS ..."), 1u);
  EXPECT_EQ(cam.zooms.size(), 2u);
  z.run(0.9f);
  EXPECT_FALSE(z.zooming);
  EXPECT_EQ(z.stepper->state, 0);
  EXPECT_EQ(cam.stops, 1);

  // At the tele end the zoom ends and the stepper is reset.
  cam.ratio = 3.99f;
  z.run(0.2f);
  EXPECT_FALSE(z.zooming);
  EXPECT_EQ(z.stepper->state, 0);
  EXPECT_EQ(cam.zooms.size(), 2u);

  // A threshold wider than the band: every such frame starts, stops and sends a stop.
  z.set_zoomscale(0.3f);
  cam.clear();
  logs.clear();
  for (int frame = 0; frame < 2; ++frame) {
    z.run(0.46f);
    EXPECT_FALSE(z.zooming);
  }
  EXPECT_EQ(logs.count("ZOOM STARTS ..."), 2u);
  EXPECT_EQ(logs.count("ZOOM STOPPED."), 2u);
  EXPECT_EQ(cam.stops, 2);
}

// The controller's commands reach the camera as camera requests 0xD0 and 0xD2.
TEST_F(Zoom, CommandsReachTheSimulatedCamera) {
  char tmpl[] = "/tmp/zoom_bus.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string bus = root + "/bus.sock";
  Transceiver::Instance()->setSocketPath(bus);
  ASSERT_TRUE(Transceiver::Instance()->start());
  devsim::BusPeer camera;
  ASSERT_TRUE(camera.connect(bus, {1}));
  ASSERT_TRUE(camera.waitDeclared());  // what is sent to device 1 before that is dropped

  double nowMs = 1000.0;
  Camera::Options co;
  co.startThread = false;
  co.nowMs = [&nowMs] { return nowMs; };
  {
    Camera client(co);
    ZoomPort port = cam.port();
    port.setZoomRatio = [&client](int speed, float r, bool force) { client.setZoomRatio(speed, r, force); };
    port.stopZoom = [&client](bool force) { client.stopZoom(force); };
    port.maxRatio = [&client] { return client.getZoomStatus().ratioRange; };
    StaticZoomController z(1.0f, 25, port);
    z.run(0.5f);   // toward tele
    nowMs += 200;
    z.run(0.9f);   // stop
    nowMs += 200;
    cam.ratio = 3.0f;
    z.run(1.6f);   // toward wide

    struct Want {
      uint16_t id;
      std::vector<uint8_t> payload;
    };
    const std::vector<Want> wants = {
        {0xD0, {25, 0, 0xA0, 0x0F, 0, 0}},  // speed 25, ratio 4000
        {0xD2, {}},
        {0xD0, {25, 0, 0xE8, 0x03, 0, 0}},  // ratio 1000
    };
    for (const Want& w : wants) {
      devsim::Packet p;
      ASSERT_TRUE(camera.next(p, 2000));
      EXPECT_EQ(p.header.destination, 1);
      EXPECT_EQ(p.header.commandSet, 3);
      EXPECT_EQ(p.header.commandId, w.id);
      EXPECT_EQ(p.payload, w.payload);
    }
  }
  camera.close();
  Transceiver::Instance()->stop();
  boost::system::error_code ec;
  boost::filesystem::remove_all(root, ec);
}
