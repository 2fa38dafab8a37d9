#pragma once
// A hub on a private settings store, wired as the service wires it except for the device
// ports, which the test sets by hand; no timers, and every packet it sends captured instead
// of going to the bus.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Device/AIStatus.h"
#include "Mix/Wiring.h"
#include "Proto/UsetPB.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "tests/Device/GimbalFixture.h"
#include "tests/support/SettingsStoreFixture.h"
#include "tests/support/TempDir.h"

namespace hubtest {

using gimbaltest::Bytes;
using trktest::LogCapture;
using gimbaltest::Sent;

inline Bytes blockBytes(const AIStatusStru& b) {
  Bytes out(kAIStatusSize);
  statusToBytes(b, out.data());
  return out;
}

class HubFixture : public trktest::SettingsStoreFixture {
 public:
  void SetUp() override {
    trktest::SettingsStoreFixture::SetUp();
    capture = std::make_unique<trktest::SendCapture>();
    store = openStore();
    wiring::install();
  }

  void TearDown() override {
    HandlerCenter::Instance()->drain();
    hub.reset();
    capture.reset();
    trktest::SettingsStoreFixture::TearDown();
  }

  std::string ramPath() const { return io().path(kUsetRamCopy); }

  AIStatus::Options options() {
    AIStatus::Options o = wiring::hubOptions();
    o.settings = store;
    o.gimbalStatus = [this] {
      GimbalStatus s = GimbalStatus::fresh();
      if (gimbalReported.load()) {
        s.view = 0;
        s.pitch_d = pitch.load();
      }
      return s;
    };
    o.cameraFlip = [this] { return flip.load(); };
    o.cameraHasStatus = [this] { return cameraReported.load(); };
    o.cameraMaxRatio = [this] { return maxRatio.load(); };
    o.postMirrorCheck = [this](bool m) {
      std::lock_guard<std::mutex> lk(mtx);
      mirrorChecks.push_back(m);
    };
    o.moveByViewOffset = [this](float dx, float dy) {
      std::lock_guard<std::mutex> lk(mtx);
      viewMoves.emplace_back(dx, dy);
    };
    o.startTimers = false;
    return o;
  }

  AIStatus& build() { return build(options()); }
  AIStatus& build(AIStatus::Options o) {
    hub.reset();
    hub = std::make_unique<AIStatus>(std::move(o));
    return *hub;
  }

  std::vector<Sent> take() { return capture->take(); }

  // Hands a packet to the handlers as if it had arrived, and waits until they are done.
  void deliver(uint8_t type, uint16_t id, const Bytes& payload, uint8_t set = 3, uint16_t seq = 7) {
    OrviProtoHeader h = orvi::makeHeader(type, 3, set, id);
    h.source = 5;
    h.sequence = seq;
    HandlerCenter::Instance()->dispatch(h, orvi::makePayload(payload));
    HandlerCenter::Instance()->drain();
  }

  void editSettings(const std::function<void(uset::USetting&)>& edit) { store->update(edit); }

  std::unique_ptr<AIStatus> hub;
  std::unique_ptr<trktest::SendCapture> capture;  // from SetUp to TearDown
  std::mutex mtx;
  std::vector<bool> mirrorChecks;  // the stored mirror of each check posted
  std::vector<std::pair<float, float>> viewMoves;
  std::atomic<float> pitch{12.5f};
  std::atomic<bool> gimbalReported{true};  // false: no gimbal status has arrived
  std::atomic<bool> flip{false};
  std::atomic<bool> cameraReported{true};  // false: no camera status has arrived
  std::atomic<float> maxRatio{4.0f};
  LogCapture logs;
};

}  // namespace hubtest
