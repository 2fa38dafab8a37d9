/*
 * Runs a Gimbal against fixture members instead of real devices. options() wires the client's
 * camera, clock and sleep hooks to these members, build() makes the client from them, and take()
 * returns the packets it has sent since. The hooks read the members when called, so a test can
 * change the camera ratio or the clock after building. SetUp must have run before a client is
 * built.
 */
#pragma once
// A gimbal client on a private settings store and parameter store, with a fake camera, a
// fake clock and sleep, and every packet it sends captured instead of going to the bus.

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "Device/OrviProto.h"
#include "Proto/UsetPB.h"
#include "platform/config/ParamStore.h"
#include "platform/link/Transceiver.h"
#include "tests/support/Bytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SendCapture.h"
#include "tests/support/SettingsStoreFixture.h"
#include "tests/support/TempDir.h"

namespace gimbaltest {

using trktest::Bytes;
using trktest::le16;

using trktest::Sent;

using trktest::LogCapture;

inline std::shared_ptr<Buffer> payload(const Bytes& b) { return orvi::makePayload(b); }

// A 26-byte wire status record with the given angles (degrees) and status bytes 14-25.
inline Bytes wireStatus(float roll, float pitch, float yaw, uint8_t baseStatus = 0, uint8_t view = 0) {
  // Angles travel as hundredths of a degree in 16 bits, cut towards zero: 12.345 becomes 1234.
  // Seven such values fill bytes 0-13.
  Bytes w = le16({int(roll * 100), int(pitch * 100), int(yaw * 100), 0, 0, 0, 0});
  Bytes tail(12, 0);
  // The tail starts at byte 14, so this is byte 15 of the record and the view is byte 16.
  tail[1] = baseStatus;
  tail[2] = view;
  w.insert(w.end(), tail.begin(), tail.end());
  return w;
}

inline OrviProtoHeader header(uint8_t type, uint8_t source, uint16_t id) {
  OrviProtoHeader h = orvi::makeHeader(type, 3, orvi::SET_GIMBAL, id);
  // Replaces whatever source makeHeader put in, so a test can pose as any sender.
  h.source = source;
  return h;
}

class GimbalFixture : public trktest::SettingsStoreFixture {
 public:
  void SetUp() override {
    trktest::SettingsStoreFixture::SetUp();
    capture = std::make_unique<trktest::SendCapture>();
  }

  void TearDown() override {
    // The client goes first, while the capture still catches anything it sends on closing and its
    // settings store is still in place.
    gimbal.reset();
    capture.reset();
    trktest::SettingsStoreFixture::TearDown();
  }

  Gimbal::Options options() {
    Gimbal::Options o;
    // Opened once and then reused, so a second build() sees the settings the first client left.
    if (!store) store = openStore();
    o.settings = store;
    // The text is read here; a change to paramsText affects only later calls of options().
    o.params = ParamStore::from_text(paramsText, "test");
    o.camera.ratio = [this] { return camRatio.load(); };
    o.camera.maxRatio = [this] { return camMax.load(); };
    o.camera.setHybridZoomRatio = [this](int speed, float ratio, bool force) {
      std::lock_guard<std::mutex> lk(zoomMtx);
      zooms.push_back({speed, ratio, force});
    };
    // Nothing runs by itself: the test calls the client's methods directly.
    o.startThreads = false;
    o.registerHandlers = false;
    o.sleep = [this](int64_t ms) {
      sleeps.push_back(ms);
      // Sleeping takes no real time: sleep(250) moves the clock from 1000.0 to 1000.25. onSleep
      // runs after the move, so it can change the pose a waiting loop looks at next.
      clock += double(ms) / 1000.0;
      if (onSleep) onSleep();
      return true;
    };
    o.now = [this] { return clock; };
    return o;
  }

  Gimbal& build() { return build(options()); }
  Gimbal& build(Gimbal::Options o) {
    // The old client is gone before the new one is constructed, so the two never overlap.
    // References from an earlier build() become invalid.
    gimbal.reset();
    gimbal = std::make_unique<Gimbal>(std::move(o));
    return *gimbal;
  }

  void setPose(float pitch, float yaw, uint8_t view = 0) {
    // Needs a built client. Fields other than these three keep their values.
    gimbal->updateStatus([&](GimbalStatus& s) {
      s.pitch_d = pitch;
      s.yaw_d = yaw;
      s.view = view;
    });
  }

  std::vector<Sent> take() { return capture->take(); }
  size_t sentCount() { return capture->size(); }
  static std::vector<Sent> withId(const std::vector<Sent>& all, uint16_t id) {
    std::vector<Sent> out;
    for (const auto& s : all)
      if (s.header.commandId == id) out.push_back(s);
    return out;
  }

  struct Zoom {
    int speed;
    float ratio;
    bool force;
  };

  std::string paramsText = "{}";
  std::unique_ptr<Gimbal> gimbal;
  std::unique_ptr<trktest::SendCapture> capture;  // from SetUp to TearDown
  std::mutex zoomMtx;
  std::vector<Zoom> zooms;
  std::atomic<float> camRatio{1.0f};
  std::atomic<float> camMax{4.0f};
  double clock = 1000.0;
  std::vector<int64_t> sleeps;
  std::function<void()> onSleep;
  LogCapture logs;
};

}  // namespace gimbaltest
