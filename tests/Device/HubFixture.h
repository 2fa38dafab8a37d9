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
#include "tests/support/TempDir.h"

namespace hubtest {

using gimbaltest::Bytes;
using gimbaltest::LogLines;
using gimbaltest::Sent;

inline Bytes blockBytes(const AIStatusStru& b) {
  Bytes out(kAIStatusSize);
  statusToBytes(b, out.data());
  return out;
}

class HubFixture : public ::testing::Test {
 public:
  void SetUp() override {
    tmp = std::make_unique<TempDir>("hub_test.");
    ASSERT_FALSE(tmp->path().empty());
    root = tmp->path();
    capture = std::make_unique<trktest::SendCapture>();
    store = openStore();
    wiring::install();
  }

  void TearDown() override {
    HandlerCenter::Instance()->drain();
    hub.reset();
    capture.reset();
    store.reset();
    tmp.reset();
  }

  UsetIO io() const { return UsetIO(root + "/ai", "config/usetting.json", root + "/app/config/usetting.json"); }
  std::string ramPath() const { return io().path(true); }

  std::shared_ptr<UsetPB> openStore() {
    UsetPB::Options o;
    o.now = [] { return 100.0; };
    o.startTimer = false;
    return std::make_shared<UsetPB>(io(), o);
  }

  AIStatus::Options options() {
    AIStatus::Options o = wiring::hubOptions();
    o.settings = store;
    o.gimbalStatus = [this] {
      GimbalStatus s = GimbalStatus::fresh();
      s.pitch_d = pitch.load();
      return s;
    };
    o.cameraFlip = [this] { return flip.load(); };
    o.cameraMaxRatio = [this] { return maxRatio.load(); };
    o.postMirrorCheck = [this](bool m, bool f) {
      std::lock_guard<std::mutex> lk(mtx);
      mirrorChecks.emplace_back(m, f);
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

  std::unique_ptr<TempDir> tmp;  // from SetUp to TearDown
  std::string root;
  std::shared_ptr<UsetPB> store;
  std::unique_ptr<AIStatus> hub;
  std::unique_ptr<trktest::SendCapture> capture;  // from SetUp to TearDown
  std::mutex mtx;
  std::vector<std::pair<bool, bool>> mirrorChecks;
  std::vector<std::pair<float, float>> viewMoves;
  std::atomic<float> pitch{12.5f};
  std::atomic<bool> flip{false};
  std::atomic<float> maxRatio{4.0f};
  LogLines logs;
};

}  // namespace hubtest
