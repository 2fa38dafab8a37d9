#pragma once
// A simulated device on the local device bus: a model, the peer that speaks for it, and a
// ticker that moves the model on by tickMs every tickMs of wall time (the model's state
// after n ticks is always the same; in manual-tick mode the owner ticks it instead). Packets
// for the device are answered on the bus reader thread with the model's handle(); the model
// is only ever touched under one lock.
//
// A model offers:
//   bool handle(const Packet& in, Packet* reply);   // true with the reply filled when one is due
//   void advance(int ms);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/devsim/BusPeer.h"

namespace devsim {

template <typename Model>
class SimDevice {
 public:
  SimDevice(uint8_t device, Model model, int tickMs)
      : _device(device), _model(std::move(model)), _tickMs(tickMs < 1 ? 1 : tickMs) {}
  ~SimDevice() { stop(); }
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Connects (retrying until the bus is up or the time-out passes) and starts the ticks;
  // afterTick, when given, runs on the ticker thread after each tick with the tick count.
  bool start(const std::string& busPath, int timeoutMs, std::function<void(int)> afterTick = nullptr) {
    _peer.setOnPacket([this](const Packet& p) { onPacket(p); });
    if (!_peer.connect(busPath, {_device}, timeoutMs)) return false;
    _running = true;
    _ticker = std::thread([this, afterTick] {
      std::unique_lock<std::mutex> lk(_tickMtx);
      int ticks = 0;
      while (_running.load()) {
        _tickCv.wait_for(lk, std::chrono::milliseconds(_tickMs), [this] { return !_running.load(); });
        if (!_running.load()) break;
        {
          std::lock_guard<std::mutex> model(_mtx);
          _model.advance(_tickMs);
        }
        if (afterTick) afterTick(++ticks);
      }
    });
    return true;
  }

  // Manual ticks: connects without a ticker; the owner moves the model on with tick(), so the
  // model's time is the owner's alone. Packets are still answered on the bus reader thread.
  bool startManual(const std::string& busPath, int timeoutMs) {
    _peer.setOnPacket([this](const Packet& p) { onPacket(p); });
    return _peer.connect(busPath, {_device}, timeoutMs);
  }
  void tick(int ms) {
    std::lock_guard<std::mutex> lk(_mtx);
    _model.advance(ms);
  }
  // The model without the lock, for an owner that knows no packet is being handled.
  Model& model() { return _model; }

  void stop() {
    {
      std::lock_guard<std::mutex> lk(_tickMtx);
      _running = false;
    }
    _tickCv.notify_all();
    if (_ticker.joinable()) _ticker.join();
    _peer.close();
  }

  bool send(const Packet& p) { return _peer.send(p); }
  // The packet filter of the device's peer (a lossy link); see BusPeer::setFilter.
  void setFilter(BusPeer::Filter filter) { _peer.setFilter(std::move(filter)); }
  // True once the bus closed the connection (false when the time-out passed first).
  bool waitClosed(int timeoutMs) { return _peer.waitClosed(timeoutMs); }
  // True once the bus has taken the device's declaration (BusPeer::waitDeclared): from then on
  // what the service sends to the device reaches it.
  bool waitDeclared(int timeoutMs = 3000) { return _peer.waitDeclared(timeoutMs); }

  // Runs f on the model under the lock and returns its result.
  template <typename F>
  auto withModel(F&& f) -> decltype(f(std::declval<Model&>())) {
    std::lock_guard<std::mutex> lk(_mtx);
    return f(_model);
  }
  template <typename F>
  auto withModel(F&& f) const -> decltype(f(std::declval<const Model&>())) {
    std::lock_guard<std::mutex> lk(_mtx);
    return f(_model);
  }

 private:
  void onPacket(const Packet& p) {
    Packet reply;
    bool due;
    {
      std::lock_guard<std::mutex> lk(_mtx);
      due = _model.handle(p, &reply);
    }
    if (due) _peer.send(reply);
  }

  const uint8_t _device;
  mutable std::mutex _mtx;
  Model _model;
  const int _tickMs;
  BusPeer _peer;
  std::atomic<bool> _running{false};
  std::mutex _tickMtx;
  std::condition_variable _tickCv;
  std::thread _ticker;
};

}  // namespace devsim
