// The tracking chain stepped by an outside caller against the simulated gimbal and camera:
// what arrives at the devices. Each test is a process of its own (the chain's objects are the
// process's singletons).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "WireCodec.h"
#include "platform/link/Transceiver.h"
#include "tests/TaskFunc/ClosedLoop.h"
#include "tests/TaskFunc/ControlHarness.h"

namespace {

using ctrlharness::ControlHarness;
using ctrlharness::personFrame;

int sign(int v) { return (v > 0) - (v < 0); }

TEST(ControlOnTheBus, AnOffCentrePersonTurnsTheGimbalTowardsIt) {
  ControlHarness& h = ControlHarness::instance();
  const struct {
    const char* where;
    float cx, cy;
    int yawSign, pitchSign;
  } rows[] = {
      {"right", 0.8f, 0.5f, -1, 0},
      {"left", 0.2f, 0.5f, +1, 0},
      {"above", 0.5f, 0.2f, 0, -1},
      {"below", 0.5f, 0.8f, 0, +1},
  };
  for (const auto& r : rows) {
    // Each row a person of its own: the framing filters start from its first frame.
    singleton_Controller()->single->resetTarget();
    h.take(2);
    h.step(personFrame(r.cx, r.cy, 0.1f, 0.2f));
    const auto sent = ControlHarness::speedRequests(h.take(2));
    ASSERT_EQ(sent.size(), 1u) << r.where;
    EXPECT_EQ(sent[0].roll, int16_t(0x8000)) << r.where;
    if (r.yawSign) {
      EXPECT_EQ(sign(sent[0].yaw), r.yawSign) << r.where << " yaw " << sent[0].yaw;
    }
    if (r.pitchSign) {
      EXPECT_EQ(sign(sent[0].pitch), r.pitchSign) << r.where << " pitch " << sent[0].pitch;
    }
  }
}

TEST(ControlOnTheBus, AMirroredCameraFlipsThePanSign) {
  ControlHarness& h = ControlHarness::instance();
  Camera::Instance()->setMirrorAndFlip(true, false);
  h.pump();
  ASSERT_TRUE(h.camera().mirror());
  h.advance(1100);  // the camera client's status pass reads the new status
  ASSERT_EQ(Camera::Instance()->getCameraStatus().mirror, 1);
  h.take(2);
  h.step(personFrame(0.8f, 0.5f, 0.1f, 0.2f));
  const auto sent = ControlHarness::speedRequests(h.take(2));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GT(sent[0].yaw, 0);
}

TEST(ControlOnTheBus, SuspendedTrackingOrBothAxesOffSendNoSpeeds) {
  ControlHarness& h = ControlHarness::instance();
  const struct {
    const char* what;
    uint8_t trackingOff, pan, pitch;
    bool sends;
  } rows[] = {
      {"tracking", 0, 1, 1, true},     {"suspended", 1, 1, 1, false}, {"both off", 0, 0, 0, false},
      {"pan only", 0, 1, 0, true},     {"pitch only", 0, 0, 1, true},
  };
  for (const auto& r : rows) {
    h.hub().updateBlock([&](AIStatusStru& b) {
      b.trackingOff = r.trackingOff;
      b.pan = r.pan;
      b.pitch = r.pitch;
    });
    h.take(2);
    h.step(personFrame(0.8f, 0.8f, 0.1f, 0.2f));
    EXPECT_EQ(ControlHarness::speedRequests(h.take(2)).size(), r.sends ? 1u : 0u) << r.what;
  }
}

// The zoom requests: 0xD0 (hybrid zoom: u16 speed, i32 ratio x1000), 0xD2 (stop).
TEST(ControlOnTheBus, AutoZoomClosesInOnASmallPersonAndStopsInTheBand) {
  ControlHarness& h = ControlHarness::instance();
  h.hub().updateBlock([](AIStatusStru& b) { b.autoZoom = 1; });
  h.hub().setAutoZoomSpd(100, true);  // the camera's full speed: 1x to 4x in 3 s
  h.take(1);
  bool zoomIn = false, stopped = false;
  for (int i = 0; i < 300 && !stopped; ++i) {
    // The person's apparent size grows with the camera's ratio.
    const float k = h.camera().ratio();
    h.step(personFrame(0.5f, 0.5f, 0.06f * k, 0.18f * k));
    for (const auto& p : h.take(1)) {
      if (p.header.commandId == 0xD0 && !zoomIn) {
        zoomIn = true;
        ASSERT_EQ(p.payload.size(), 6u);
        wire::Reader r(p.payload.data(), p.payload.size());
        r.u16();  // speed
        EXPECT_EQ(r.i32(), 4000) << "zooms in towards the tele end";
      }
      if (p.header.commandId == 0xD2 && zoomIn) stopped = true;
    }
  }
  EXPECT_TRUE(zoomIn);
  EXPECT_TRUE(stopped);
  // Stopped inside the zoom controller's band around the hub's reference.
  const float k = h.camera().ratio();
  const float scale = 4.0f * 0.06f * 0.18f * k * k;
  EXPECT_GT(k, 1.0f);
  EXPECT_LT(k, 4.0f);
  EXPECT_GE(scale, singleton_StaticZoomController()->lowerBound.load());
  EXPECT_LE(scale, singleton_StaticZoomController()->upperBound.load());
}

}  // namespace

namespace {

// A peer moves the framing point: after TRK_SVC_SET_OFFSET_FLOAT_X 0.2 (landscape frame, ratio
// 1, box path) the person settles within the centring band around x 0.7.
TEST(ControlOnTheBus, AHorizontalOffsetFromAPeerMovesWhereThePersonSettles) {
  ControlHarness& h = ControlHarness::instance();
  std::vector<uint8_t> payload(4);
  const float offset = 0.2f;
  std::memcpy(payload.data(), &offset, 4);
  OrviProtoHeader cmd = devsim::makeHeader(0x12, 5, 3, 3, 0x56, 9);
  Transceiver::Instance()->inject(cmd, devsim::toBuffer(payload));
  h.pump();
  ASSERT_FLOAT_EQ(h.hub().getBlock().xoffset, 0.2f);

  const ctrlharness::Person person{0.0f, 0.0f, 4.0f};
  float cx = 0.5f;
  for (int i = 0; i < 150; ++i) {
    ctrlharness::Frame f = ctrlharness::project(person, h.gimbal().angle(devsim::SimGimbalModel::YAW),
                                                h.gimbal().angle(devsim::SimGimbalModel::PITCH), h.camera().ratio());
    f.ratio = 1;
    const BoundBox<float> box = f.target.bodyRoi->box;
    cx = (box.xmin + box.xmax) / 2;
    h.step(f);
  }
  EXPECT_NEAR(cx, 0.7f, 0.05f);
}

}  // namespace
