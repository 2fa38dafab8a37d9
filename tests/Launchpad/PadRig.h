#pragma once
// Plays the per-frame caller of the launch pads: the process's hub (on a private settings
// store, no timers), camera client and gimbal client (no threads, the gimbal's gate open) on
// a private device bus, with two bus peers standing for the camera (device 1) and the gimbal
// (device 2) that keep every packet they receive, with its payload, in order. The pads'
// stopwatch and the camera client's clock are the rig's; tuning parameters come from the
// text given to start().
//
//   PadRig rig;  (a fixture member)   rig.start("{\"SCALE_10\": 0.5}");
//   LPUSZoomInOutCycle pad;  rig.setRatio(2.0f);  pad.prepare(rig.in, &rig.out);
//   std::vector<devsim::Packet> got = rig.camera();   // what reached the camera since the last look

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Launchpad/LPadBase.h"
#include "Mix/Wiring.h"
#include "ParamCfg.h"
#include "ProcessOptions.h"
#include "WireCodec.h"
#include "platform/config/Database.h"
#include "platform/config/ParamStore.h"
#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimCamera.h"
#include "platform/devsim/SimGimbal.h"
#include "platform/link/Transceiver.h"
#include "tests/support/SettingsStoreFixture.h"

namespace padtest {

constexpr int16_t kFree = int16_t(0x8000);
constexpr uint16_t kMarker = 0x7FFE;  // a notice the rig sends after the pads' packets

// Decoded device requests.
struct Zoom {  // camera 0xD0
  int speed;
  int ratio1000;
};
inline Zoom zoomOf(const devsim::Packet& p) {
  wire::Reader r(p.payload.data(), p.payload.size());
  Zoom z;
  z.speed = r.u16();
  z.ratio1000 = r.i32();
  return z;
}
inline std::vector<int> i16s(const devsim::Packet& p, size_t n) {
  wire::Reader r(p.payload.data(), p.payload.size());
  std::vector<int> v;
  for (size_t i = 0; i < n; ++i) v.push_back(r.i16());
  return v;
}
inline std::vector<int> u16sFrom(const devsim::Packet& p, size_t skip, size_t n) {
  wire::Reader r(p.payload.data(), p.payload.size());
  for (size_t i = 0; i < skip; ++i) r.u16();
  std::vector<int> v;
  for (size_t i = 0; i < n; ++i) v.push_back(r.u16());
  return v;
}

class PadRig : public trktest::SettingsStoreFixture {
 public:
  // moving: the simulated camera and gimbal models answer on the bus in wall-clock time (the
  // gimbal client takes their status replies) instead of the two recording peers.
  void start(const std::string& params = "{}", bool moving = false) {
    char tmpl[] = "/tmp/lpad_params.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(tmpl) << params;
    singleton_ParamStore(tmpl, false, 0);
    ::unlink(tmpl);

    // The configuration the gimbal speed controller reads when it is first made, and the
    // frame rate the camera client reads at the camera's first status update.
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
    init_ParamCfg(R"(jsonmem:{"LogOptions": {"showGimbalControl": false}, "ShareDataCamera": {"fps": 30}})", false, 0);

    store = openStore();
    wiring::install();
    AIStatus::Options hub = wiring::hubOptions();
    hub.settings = store;
    hub.startTimers = false;
    ProcessOptions<AIStatus::Options>::set(hub);
    ProcessOptions<Gimbal::Options>::setMaker([this, moving] {
      Gimbal::Options o = wiring::gimbalOptions();
      o.settings = store;
      o.params = ParamStore::from_text("{}", "test");
      o.startThreads = false;
      o.registerHandlers = moving;
      return o;
    });
    Camera::Options co = wiring::cameraOptions();
    co.startThread = false;
    co.nowMs = [this] { return cameraMs.load(); };
    ProcessOptions<Camera::Options>::set(co);
    LPTimer::setClockForTest([this] { return padMs.load(); });

    bus = root + "/bus.sock";
    Transceiver::Instance()->setSocketPath(bus);
    ASSERT_TRUE(Transceiver::Instance()->start());
    if (moving) {
      simCamera = std::make_unique<devsim::SimCamera>(devsim::SimCameraModel::Config(), 10);
      simGimbal = std::make_unique<devsim::SimGimbal>(devsim::SimGimbalModel::Config(), 10);
      ASSERT_TRUE(simCamera->start(bus));
      ASSERT_TRUE(simGimbal->start(bus));
      ASSERT_TRUE(simCamera->waitDeclared());
      ASSERT_TRUE(simGimbal->waitDeclared());
    } else {
      ASSERT_TRUE(cameraPeer.connect(bus, {1}));
      ASSERT_TRUE(gimbalPeer.connect(bus, {2}));
      // What the hub and the clients send to a device before its declaration is taken is dropped.
      ASSERT_TRUE(cameraPeer.waitDeclared());
      ASSERT_TRUE(gimbalPeer.waitDeclared());
    }

    Camera::Instance();
    Gimbal::Instance()->ready = true;
    AIStatus::Instance();
    setView(0);
    in.target.alive = std::make_shared<TargSubPropAlive>(0);
    in.target.bodyRoi = std::make_shared<TargSubPropBodyRoi>(0);
  }

  void TearDown() override {
    LPTimer::setClockForTest(nullptr);
    cameraPeer.close();
    gimbalPeer.close();
    if (simCamera) simCamera->stop();
    if (simGimbal) simGimbal->stop();
    // The bus's poller logs; it stops before the process's exit takes the logger down.
    Transceiver::Instance()->stop();
    HandlerCenter::Instance()->drain();
    trktest::SettingsStoreFixture::TearDown();
  }

  // One frame of ms milliseconds on the pads' stopwatch; the camera client's clock moves on
  // past its 100 ms repeat filter.
  void frame(double ms) {
    padMs = padMs.load() + ms;
    cameraMs = cameraMs.load() + 150.0;
  }

  void setRatio(float r, float maxRatio = 4.0f) {
    Camera* c = Camera::Instance();
    std::lock_guard<std::recursive_mutex> lk(c->zoomMutex);
    c->zoomStatus.ratio = r;
    c->zoomStatus.ratioRange = maxRatio;
  }
  void setView(uint8_t view) {
    Gimbal::Instance()->updateStatus([view](GimbalStatus& s) { s.view = view; });
  }
  void setPose(float roll, float pitch, float yaw, float rollV = 0, float pitchV = 0) {
    Gimbal::Instance()->updateStatus([&](GimbalStatus& s) {
      s.roll_d = roll;
      s.pitch_d = pitch;
      s.yaw_d = yaw;
      s.roll_v = rollV;
      s.pitch_v = pitchV;
    });
  }
  AIStatusStru block() { return AIStatus::Instance()->getBlock(); }
  // The block's xoffset by value (the packed field cannot be bound to a reference).
  float xoffset() {
    const float x = block().xoffset;
    return x;
  }
  void editBlock(const std::function<void(AIStatusStru&)>& e) { AIStatus::Instance()->updateBlock(e); }

  // Everything that reached the camera / the gimbal since the last look, in order.
  std::vector<devsim::Packet> camera() { return drain(cameraPeer, 1, 3); }
  std::vector<devsim::Packet> gimbal() { return drain(gimbalPeer, 2, 2); }

  CtrlIn in;
  CtrlOut out;
  std::unique_ptr<devsim::SimCamera> simCamera;
  std::unique_ptr<devsim::SimGimbal> simGimbal;
  std::atomic<double> padMs{10000.0};
  std::atomic<double> cameraMs{10000.0};

 private:
  // Sends a marker after whatever the pads sent; what arrives before it is theirs.
  std::vector<devsim::Packet> drain(devsim::BusPeer& peer, uint8_t device, uint8_t set) {
    orvi::sendPacket({orvi::makeHeader(0x10, device, set, kMarker), nullptr});
    std::vector<devsim::Packet> got;
    devsim::Packet p;
    while (peer.next(p, 3000)) {
      if (p.header.commandId == kMarker) return got;
      // Only motion and zoom requests: the hub's start-up may post a mirror check.
      const uint16_t id = p.header.commandId;
      const bool motion = device == 1 ? (id == 0xD0 || id == 0xD2) : (id == 0x04 || id == 0x05 || id == 0x07 || id == 0x09);
      if (motion) got.push_back(p);
    }
    ADD_FAILURE() << "the marker never reached device " << int(device);
    return got;
  }

  std::string bus;
  devsim::BusPeer cameraPeer;
  devsim::BusPeer gimbalPeer;
};

}  // namespace padtest
