#pragma once
// The simulated camera: device 1 of the local device bus.
//
// Behaviour (all of it deterministic: time only moves through advance()):
// - Status query (set 3, 0xCE): replies result 0 and the 32-byte status record (stream
//   status 1, work mode, fps, width, height, zoom step, mirror, flip, rotation, and in bytes
//   17-20 the sensor ticks: the number of status records sent so far, this one included, as
//   u32 LE; the other bytes 0). The status update (sendStatusUpdate) is such a record too.
// - Hybrid zoom ratio query (0xD1): replies 0 and the current ratio x 1000, rounded, as i32 LE.
// - Zoom step query (0xC6): replies 0, 0, 0 and the zoom step as u16 LE; the step is the
//   ratio's place between 1.0 and the maximum on 0..255.
// - Hybrid zoom (0xD0: u16 speed, i32 ratio x 1000): the target ratio becomes the given
//   ratio clamped to 1.0 .. the maximum; the ratio then moves toward it by
//   speed x ratePerSpeed per second of advanced time (speed clamped to 1..100), and stops on
//   the target. Replies 0 (255 for a payload that is not 6 bytes).
// - Stop hybrid zoom (0xD2) and stop zoom (0xCB): the ratio stays where it is. Replies 0.
// - Mirror and flip (0xC2: two bytes, non-zero = set) and rotation (0xC1: one byte): stored
//   and shown in the status. Replies 0 (255 for a wrong payload length). A camera configured
//   to ignore mirror requests (Config::ignoredMirrorRequests) answers the first n of them
//   (or every one) with 0 and stores nothing: a camera that never shows, or shows late, the
//   mirror it was asked for.
// - Recording, snapshot, hand-pose and step requests (0xC0, 0xC3, 0xC4, 0xC5, 0xC7, 0xC9,
//   0xCC): reply 0. Notices (0x7A, 0xCD, 0xCF) and every packet whose type asks for no reply
//   are counted and not answered. Any other id that wants a reply gets 254.
// Every arriving packet is counted by command id.
// Every arriving packet is also kept, header and payload, in arrival order (the latest
// kKeptPackets of them): received() copies them, takeReceived() hands them over and forgets them.
// The work mode (status byte 1: 1 video, 0 snapshot, ...) can be switched while the camera
// runs; SimCamera::switchWorkMode announces the new status with the status update 0xB1.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimDevice.h"

namespace devsim {

class SimCameraModel {
 public:
  struct Config {
    float maxRatio = 4.0f;
    // Ratio units per second for each unit of zoom speed: at its full speed 100 the zoom
    // moves 1.0 per second, from 1x to 4x in 3 s, as the optical-and-digital zoom of a small
    // camera does (2 to 4 s end to end); speed 10 takes 30 s for the same way.
    float ratePerSpeed = 0.01f;
    uint16_t fps = 30;
    uint16_t width = 1920;
    uint16_t height = 1080;
    uint8_t workMode = 1;  // video
    // Mirror and flip requests (0xC2) answered 0 but not applied: the first n, or every one
    // when negative. devsim's "camera --ignore-mirror" ignores every one.
    int ignoredMirrorRequests = 0;
  };

  SimCameraModel();
  explicit SimCameraModel(const Config& config);

  // Handles one packet for the camera; true with the reply filled when one is due.
  bool handle(const Packet& in, Packet* reply);
  // Moves the zoom on by this much time.
  void advance(int ms);
  // Zooms as the camera's own controls would: toward ratio at this speed.
  void zoomTo(int speed, float ratio);
  // Sets mirror and flip as the camera's own menu would (not a request: never ignored).
  void setMirrorFlip(bool mirror, bool flip);

  float ratio() const { return _ratio; }
  float target() const { return _target; }
  bool zooming() const { return _ratio != _target; }
  bool mirror() const { return _mirror; }
  bool flip() const { return _flip; }
  uint8_t rotation() const { return _rotation; }
  uint16_t zoomStep() const;
  // The 32-byte status record as the camera sends it (the ticks: records sent so far).
  std::vector<uint8_t> statusRecord() const;
  // The next record to send: the ticks count it.
  std::vector<uint8_t> takeStatusRecord();
  uint32_t statusSent() const { return _statusSent; }
  // Packets seen with this command id.
  int count(uint16_t id) const;
  const Config& config() const { return _config; }
  // The work mode shown in the status (byte 1): 1 video, others not.
  uint8_t workMode() const { return _config.workMode; }
  void setWorkMode(uint8_t mode) { _config.workMode = mode; }
  // The packets that arrived, in order, with their payloads (at most kKeptPackets, the latest).
  static constexpr size_t kKeptPackets = 65536;
  std::vector<Packet> received() const { return {_received.begin(), _received.end()}; }
  std::vector<Packet> takeReceived();

 private:
  Config _config;
  std::deque<Packet> _received;
  float _ratio = 1.0f;
  float _target = 1.0f;
  int _speed = 1;
  bool _mirror = false;
  bool _flip = false;
  uint8_t _rotation = 0;
  uint32_t _statusSent = 0;
  int _mirrorRequests = 0;
  std::map<uint16_t, int> _counts;
};

// The model on the bus as device 1 (SimDevice: answers on the bus reader thread, ticks of
// tickMs every tickMs of wall time).
class SimCamera {
 public:
  explicit SimCamera(const SimCameraModel::Config& config = SimCameraModel::Config(), int tickMs = 20);

  // Connects (retrying until the bus is up or the time-out passes) and starts the ticks.
  bool start(const std::string& busPath, int timeoutMs = 3000);
  void stop();
  // Sends the status record to the service as the camera's status update (0xB1, no reply wanted).
  bool sendStatusUpdate();
  // True once the bus closed the connection (false when the time-out passed first).
  bool waitClosed(int timeoutMs);
  // True once the bus has taken the camera's declaration (BusPeer::waitDeclared).
  bool waitDeclared(int timeoutMs = 3000) { return _device.waitDeclared(timeoutMs); }
  // The packet filter of the camera's peer (a lossy link).
  void setFilter(BusPeer::Filter filter) { _device.setFilter(std::move(filter)); }

  // Thread-safe views of the model.
  float ratio() const;
  int count(uint16_t id) const;
  bool mirror() const;
  bool flip() const;
  // Status records sent so far (replies and updates): the ticks of the last one.
  uint32_t statusSent() const;
  void zoomTo(int speed, float ratio);
  void setMirrorFlip(bool mirror, bool flip);
  uint8_t workMode() const;
  // Switches the work mode (1 video, 0 snapshot) and announces it with the status update
  // 0xB1; false when the update could not be sent (the mode is switched anyway).
  bool switchWorkMode(uint8_t mode);
  // What reached the camera, in order, with payloads: all kept, or those since the last take.
  std::vector<Packet> received() const;
  std::vector<Packet> takeReceived();

 private:
  SimDevice<SimCameraModel> _device;
};

}  // namespace devsim
