#pragma once
// The simulated gimbal: device 2 of the local device bus, command set 2.
//
// Behaviour (deterministic: the pose only moves through advance()). Axes are roll, pitch,
// yaw; angles and speeds on the wire are int16 hundredths, 0x8000 meaning "axis not given",
// which leaves that axis doing whatever it was doing.
// - Status query (0x01): replies result 0 and the 26-byte status record: the three angles,
//   the three current speeds (signed, degrees per second), roll reference 0, then lock,
//   mounting (baseStatus), view, calibrate, system state, roll biases, two zero bytes, yaw
//   range and two error-flag bytes (0).
// - Version query (0x40): replies 0 and the 64-byte version record of the configuration.
// - Absolute angles (0x02) and relative angles (0x03): each given axis moves to its target
//   at the configured default speed.
// - Speeds (0x04): each given axis turns at that speed until told otherwise; speed 0 stops it.
// - Speeds with times (0x05): each given axis turns at its speed for its time (u16 ms), then
//   stops; time 0 stops it at once.
// - Speeds and angles (0x06): each axis whose angle is given moves to it at |speed| (the
//   default speed when the speed is not given or 0).
// - Angles with times (0x09): each given axis reaches its angle after its time (u16 ms) at a
//   constant speed; time 0 jumps there. The acceleration times are accepted and ignored.
// - Stop (0x07): every axis stops where it is.
// - View (0x20), trim (0x21), lock (0x22), yaw range (0x28, clamped to 0..5) are stored;
//   reset (0x23) moves every axis to 0 at the default speed; sensitivity (0x24),
//   interpolation (0x25), calibrate (0x26), recovery (0x27), mode (0x2A), heat (0x2B) and
//   log (0x41) are accepted.
// A gimbal that lags or sticks (Config::follow, setFollow): each axis covers only its share
// of the way it is told to move in a given time: 1 follows, a share between 0 and 1 moves at
// that share of the asked speed (it arrives late, or runs short in a timed turn), 0 sticks:
// the axis accepts every move and stays where it is. Its reported speed is scaled alike.
// Inertia (Config::speedLagMs, maxAccel, maxSpeed; all 0 by default: every axis takes each
// speed at once, the ideal gimbal the tests were written against): each axis's speed follows
// the speed it is asked for through a first-order lag of that time constant (no dead time),
// changes by at most maxAccel degrees per second squared and stays within +-maxSpeed; the
// angle integrates that speed in steps of 1 ms, and the status reports it. A move to an angle
// brakes within the acceleration limit so as to arrive (it is placed on its target when it
// reaches or passes it); a stop or the end of a timed turn lets the axis run down through the
// same lag. Config::smallThreeAxis() gives the values of a plausible small three-axis gimbal:
// 40 ms (a brushless motor under its position loop settles a speed change in about 0.1 s),
// 400 deg/s^2 (a phone- or camera-sized payload; full speed in under 0.4 s) and 150 deg/s (the
// fastest a small gimbal turns on command).
// Targets and positions stay within the mechanical ranges (roll -135..135, pitch -90..90,
// yaw -180..180); an axis that turns into a limit stops there. A request that wants a reply
// (type & 3 == 2) gets one: result 0, 255 for a payload of the wrong length (nothing is
// changed then), 254 for an unknown id. Responses and packets for other sets are ignored.
// Every packet for set 2 is counted by command id.
// Every arriving packet (any set, any type) is kept, header and payload, in arrival order
// (the latest kKeptPackets of them): received() copies them, takeReceived() hands them over
// and forgets them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimDevice.h"

namespace devsim {

class SimGimbalModel {
 public:
  enum AxisId { ROLL = 0, PITCH = 1, YAW = 2 };

  struct Config {
    float minAngle[3] = {-135.0f, -90.0f, -180.0f};
    float maxAngle[3] = {135.0f, 90.0f, 180.0f};
    float defaultSpeed = 60.0f;  // degrees per second for moves that name no speed
    uint8_t baseStatus = 0;      // 1: mounted upside down
    float follow[3] = {1.0f, 1.0f, 1.0f};  // share of each move an axis makes: < 1 lags, 0 sticks
    // Inertia of every axis; 0 leaves each out (see above).
    float speedLagMs = 0.0f;  // time constant of the speed's first-order lag, ms
    float maxAccel = 0.0f;    // degrees per second squared
    float maxSpeed = 0.0f;    // degrees per second
    std::array<uint8_t, 64> version = defaultVersion();
    static std::array<uint8_t, 64> defaultVersion();
    // A plausible small three-axis gimbal: 40 ms, 400 deg/s^2, 150 deg/s.
    static Config smallThreeAxis();
    bool inertial() const { return speedLagMs > 0.0f || maxAccel > 0.0f || maxSpeed > 0.0f; }
  };

  SimGimbalModel();
  explicit SimGimbalModel(const Config& config);

  // Handles one packet for the gimbal; true with the reply filled when one is due.
  bool handle(const Packet& in, Packet* reply);
  // Moves every axis on by this much time.
  void advance(int ms);
  // Places an axis (clamped to its range) and stops it, as a hand would.
  void setAngle(int axis, float degrees);

  float angle(int axis) const { return _axes[axis].angle; }
  float speed(int axis) const;
  bool moving() const;
  uint8_t view() const { return _view; }
  uint8_t lock() const { return _lock; }
  int8_t trim() const { return _trim; }
  uint8_t yawRange() const { return _yawRange; }
  void setBaseStatus(uint8_t b) { _baseStatus = b; }
  // The share of its moves an axis makes from now on (clamped to 0..1): < 1 lags, 0 sticks.
  void setFollow(int axis, float share);
  // The 26-byte status record as the gimbal sends it.
  std::vector<uint8_t> statusRecord() const;
  // The unsolicited status notice: type 0x10, device 2 to 3, set 2, id 0x01, the record and
  // two zero bytes (28 bytes).
  Packet statusNotice() const;
  // Packets seen with this command id.
  int count(uint16_t id) const;
  const Config& config() const { return _config; }
  // The packets that arrived, in order, with their payloads (at most kKeptPackets, the latest).
  static constexpr size_t kKeptPackets = 65536;
  std::vector<Packet> received() const { return {_received.begin(), _received.end()}; }
  std::vector<Packet> takeReceived();

 private:
  struct Axis {
    enum Mode { IDLE, TURN, TARGET } mode = IDLE;
    float angle = 0.0f;
    float turnSpeed = 0.0f;  // TURN: signed degrees per second
    int64_t turnLeftMs = -1;  // TURN: time left, -1 without end
    float target = 0.0f;     // TARGET
    float rate = 0.0f;       // TARGET: degrees per second, > 0
    float velocity = 0.0f;   // with inertia: the axis's own speed, degrees per second
  };

  float clampAngle(int axis, float v) const;
  void moveTo(int axis, float target, float rate);
  void turn(int axis, float speed, int64_t ms);
  void stopAxis(int axis);
  void step(int axis, int ms);
  // One millisecond of an axis with inertia.
  void stepInertial(int axis);
  // The speed an axis is asked for now (with inertia).
  float askedSpeed(int axis) const;

  Config _config;
  float _lagShare = 1.0f;  // share of the gap to the asked speed closed in 1 ms
  Axis _axes[3];
  uint8_t _view = 0;
  uint8_t _lock = 0;
  int8_t _trim = 0;
  uint8_t _yawRange = 0;
  uint8_t _baseStatus = 0;
  std::map<uint16_t, int> _counts;
  std::deque<Packet> _received;
};

// The model on the bus: connects as device 2, answers on the bus reader thread, moves the
// axes by tickMs every tickMs of wall time and, when notifyEveryTicks > 0, pushes a status
// notice every that many ticks.
class SimGimbal {
 public:
  explicit SimGimbal(const SimGimbalModel::Config& config = SimGimbalModel::Config(), int tickMs = 20,
                     int notifyEveryTicks = 0);

  // Connects (retrying until the bus is up or the time-out passes) and starts the ticks.
  bool start(const std::string& busPath, int timeoutMs = 3000);
  void stop() { _dev.stop(); }
  // Pushes one status notice to the service.
  bool sendStatusNotice();
  bool waitClosed(int timeoutMs) { return _dev.waitClosed(timeoutMs); }
  // True once the bus has taken the gimbal's declaration (BusPeer::waitDeclared).
  bool waitDeclared(int timeoutMs = 3000) { return _dev.waitDeclared(timeoutMs); }
  // The packet filter of the gimbal's peer (a lossy link).
  void setFilter(BusPeer::Filter filter) { _dev.setFilter(std::move(filter)); }

  // Thread-safe views of the model.
  float angle(int axis) const;
  int count(uint16_t id) const;
  uint8_t view() const;
  void setAngle(int axis, float degrees);
  void setFollow(int axis, float share);
  // What reached the gimbal, in order, with payloads: all kept, or those since the last take.
  std::vector<Packet> received() const;
  std::vector<Packet> takeReceived();

 private:
  SimDevice<SimGimbalModel> _dev;
  const int _notifyEveryTicks;
};

}  // namespace devsim
