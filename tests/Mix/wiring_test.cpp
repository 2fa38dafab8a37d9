// The service's wiring of the two tracking controllers: built by their argument-less accessors
// after wiring::install(), they read the process's hub and camera client and send through the
// process's gimbal client onto the bus. One process, one scenario: the objects are singletons.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Mix/Wiring.h"
#include "ProcessOptions.h"
#include "TaskFunc/CallbackCtrl.h"
#include "TaskFunc/Controller.h"
#include "WireCodec.h"
#include "platform/config/ParamStore.h"
#include "platform/link/HandlerCenter.h"
#include "platform/log/LogServer.h"
#include "tests/platform/nn/NnFixture.h"
#include "tests/support/SendCapture.h"
#include "tests/support/SettingsStoreFixture.h"

namespace {

struct Speeds {
  int16_t roll, pitch, yaw;
};

// The speed-and-time requests (gimbal command 0x05 to device 2) among the captured packets.
std::vector<Speeds> speedRequests(const std::vector<trktest::Sent>& sent) {
  std::vector<Speeds> out;
  for (const auto& s : sent) {
    if (s.header.commandSet != orvi::SET_GIMBAL || s.header.commandId != 0x05) continue;
    EXPECT_EQ(s.header.destination, 2);
    wire::Reader r(s.payload.data(), s.payload.size());
    Speeds q{};
    q.roll = r.i16();
    q.pitch = r.i16();
    q.yaw = r.i16();
    out.push_back(q);
  }
  return out;
}

void deliver(uint8_t source, uint8_t set, uint16_t id, const std::vector<uint8_t>& payload) {
  OrviProtoHeader h = orvi::makeHeader(0x12, 3, set, id);
  h.source = source;
  HandlerCenter::Instance()->dispatch(h, orvi::makePayload(payload));
  HandlerCenter::Instance()->drain();
}

class Wiring : public trktest::SettingsStoreFixture {};

TEST_F(Wiring, ControllersReachTheProcessHubAndClients) {
  open_project_config();  // LogOptions/showGimbalControl
  init_LogServer();
  trktest::SendCapture bus;
  store = openStore();

  // The process's hub and clients, without their timers and threads; the gimbal made ready
  // through its initial move on a fake clock.
  AIStatus::Options hubOpts = wiring::hubOptions();
  hubOpts.settings = store;
  hubOpts.startTimers = false;
  AIStatus* hub = AIStatus::Instance(hubOpts);
  Camera::Options camOpts = wiring::cameraOptions();
  camOpts.startThread = false;
  Camera::Instance(camOpts);
  Gimbal::Options gOpts = wiring::gimbalOptions();
  gOpts.settings = store;
  gOpts.startThreads = false;
  double clock = 0.0;
  gOpts.sleep = [&clock](int64_t ms) {
    clock += double(ms) / 1000.0;
    return true;
  };
  gOpts.now = [&clock] { return clock; };
  Gimbal* gimbal = Gimbal::Instance(gOpts);
  gimbal->initResetPass();
  ASSERT_TRUE(gimbal->ready.load());

  wiring::install();
  // The service's ports, with gains that make the commands the errors times 100.
  ProcessOptions<GimbalController::Options>::setMaker([] {
    GimbalController::Options o = wiring::gimbalControllerOptions();
    o.params = ParamStore::from_text(
        R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Factor": 1, "Scale_Gain_Min": 100,
            "Scale_Gain_Max": 100, "ComWorkSingle_Gain_Dx": 1, "ComWorkSingle_Gain_Dy": 1})",
        "wiring test");
    return o;
  });
  std::shared_ptr<GimbalController> speed = singleton_GimbalController();
  bus.take();

  CtrlOut cmd;
  cmd.dx = 0.1f;
  cmd.dy = -0.05f;
  cmd.scale = 0.0f;
  speed->run(cmd);
  std::vector<Speeds> sent = speedRequests(bus.take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].roll, int16_t(0x8000));
  EXPECT_EQ(sent[0].yaw, 1000);     // 0.1 x 100 deg/s, in hundredths
  EXPECT_EQ(sent[0].pitch, -500);

  // The hub's block: tracking suspended sends nothing; a speed mode beyond the list uses the
  // gain adapters, not the list.
  hub->updateBlock([](AIStatusStru& b) { b.trackingOff = 1; });
  speed->run(cmd);
  EXPECT_TRUE(speedRequests(bus.take()).empty());
  hub->updateBlock([](AIStatusStru& b) { b.trackingOff = 0; });

  // The camera client's status: mirrored, the pan sign flips.
  std::vector<uint8_t> status(32, 0);
  status[0] = 1;
  status[12] = 1;
  deliver(1, 3, 0xB1, status);
  ASSERT_EQ(Camera::Instance()->getCameraStatus().mirror, 1);
  bus.take();
  speed->run(cmd);
  sent = speedRequests(bus.take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].yaw, -1000);
  EXPECT_EQ(sent[0].pitch, -500);

  // The gimbal client's measured speeds go to channels 55 (yaw) and 54 (pitch).
  gimbal->updateStatus([](GimbalStatus& s) {
    s.pitch_v = 3.5f;
    s.yaw_v = -7.25f;
  });
  speed->run(cmd);
  EXPECT_FLOAT_EQ(singleton_LogServer()->samples("55").back().y, -7.25f);
  EXPECT_FLOAT_EQ(singleton_LogServer()->samples("54").back().y, 3.5f);

  // The framing controller reads the same hub.
  hub->updateBlock([](AIStatusStru& b) {
    b.xoffset = 0.2f;
    b.yoffset = -0.1f;
    b.speedMode = 3;
    b.ctrl_mode = 2;
    b.pan = 0;
  });
  std::shared_ptr<Controller> framing = singleton_Controller();
  ASSERT_TRUE(framing->options().hub);
  ASSERT_TRUE(framing->options().updateAlive);
  const ControlHubView v = framing->options().hub();
  EXPECT_FLOAT_EQ(v.xoffset, 0.2f);
  EXPECT_FLOAT_EQ(v.yoffset, -0.1f);
  EXPECT_EQ(v.speedMode, 3);
  EXPECT_EQ(v.ctrlMode, 2);
  EXPECT_EQ(v.pan, 0);
  EXPECT_EQ(v.pitch, 1);
}

}  // namespace
