/*
 * Simulates a three-axis gimbal and puts it on the device bus. Requests enter through handle(),
 * which mostly just gives each axis a mode (idle, timed or endless turn, move to a target); the
 * angles then change as advance() is called, through step() for ideal axes or stepInertial() once
 * any inertia value is set. Status records read the same axis state, so they show the pose as of
 * the last advance. SimGimbal holds the model inside its device object and reaches it through
 * withModel(), both for outside callers and for notices sent after ticks.
 */
#include "platform/devsim/SimGimbal.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <iterator>

#include "platform/devsim/DevBytes.h"

namespace devsim {

namespace {

constexpr uint8_t kGimbal = 2;
constexpr uint8_t kSetGimbal = 2;
// Outgoing values are limited to -32767 in putI16, so a reported angle or speed can't be mistaken
// for this marker.
constexpr int16_t kNotGiven = INT16_MIN;

// Neither reader checks bounds; handle() compares the payload size with expectedLength() before it
// uses them.
int16_t readI16(const std::vector<uint8_t>& p, size_t at) { return le::i16(&p[at]); }
uint16_t readU16(const std::vector<uint8_t>& p, size_t at) { return le::u16(&p[at]); }

void putI16(std::vector<uint8_t>& out, float v) {
  // Hundredths are cut toward zero and saturate: 12.345 goes out as 1234, and a speed of 400 as
  // 32767, that is 327.67.
  const float x = std::trunc(v * 100.0f);
  const int16_t s = x >= 32767.0f ? int16_t(32767) : (x <= -32767.0f ? int16_t(-32767) : int16_t(x));
  le::append16(out, uint16_t(s));
}

// Payload lengths of the requests that carry one; -1: any length.
int expectedLength(uint16_t id) {
  // Multi-axis payloads are groups of three 16-bit values, 6 bytes a group: 6 is one group, 12
  // two, 18 three. For 0x09 the third group has to be present though it is not read.
  switch (id) {
    case 0x01: case 0x40: case 0x41: return 0;
    case 0x02: case 0x03: case 0x04: return 6;
    case 0x05: case 0x06: return 12;
    case 0x09: return 18;
    case 0x07: case 0x20: case 0x21: case 0x22: case 0x23: case 0x25: case 0x26: case 0x27: case 0x28:
    case 0x2A: case 0x2B: return 1;
    case 0x24: return 3;
    default: return -2;  // unknown
  }
}

}  // namespace

std::array<uint8_t, 64> SimGimbalModel::Config::defaultVersion() {
  std::array<uint8_t, 64> v{};
  const uint8_t head[16] = {1, 2, 3, 4, 1, 0, 0, 7, 1, 0, 0, 8, 1, 0, 0, 9};
  std::copy(head, head + 16, v.begin());
  for (int i = 16; i < 64; ++i) v[size_t(i)] = uint8_t(0xA0 + (i - 16) % 12);
  return v;
}

SimGimbalModel::Config SimGimbalModel::Config::smallThreeAxis() {
  Config c;
  c.speedLagMs = 40.0f;
  c.maxAccel = 400.0f;
  c.maxSpeed = 150.0f;
  return c;
}

SimGimbalModel::SimGimbalModel() : SimGimbalModel(Config()) {}

SimGimbalModel::SimGimbalModel(const Config& config) : _config(config), _baseStatus(config.baseStatus) {
  // Goes through setFollow() so that shares from the configuration get the same 0..1 clamp as
  // later changes.
  for (int axis = 0; axis < 3; ++axis) setFollow(axis, config.follow[axis]);
  // Negative or non-finite inertia values leave that part out.
  for (float* v : {&_config.speedLagMs, &_config.maxAccel, &_config.maxSpeed})
    if (!(*v > 0.0f) || !std::isfinite(*v)) *v = 0.0f;
  // Must come after the clean-up above. With a 40 ms lag the share is 1 - exp(-1/40), about 0.0247
  // per millisecond, which closes some 63 % of a speed gap in 40 steps; without a lag the whole
  // gap closes in one step.
  _lagShare = _config.speedLagMs > 0.0f ? float(1.0 - std::exp(-1.0 / double(_config.speedLagMs))) : 1.0f;
}

void SimGimbalModel::setFollow(int axis, float share) {
  _config.follow[axis] = share >= 1.0f ? 1.0f : (share > 0.0f ? share : 0.0f);  // NaN: sticks
}

float SimGimbalModel::clampAngle(int axis, float v) const {
  return std::min(_config.maxAngle[axis], std::max(_config.minAngle[axis], v));
}

// Leaves velocity alone on purpose of the inertial case: the asked speed becomes 0 and
// stepInertial() runs the axis down. The old target and rate stay behind but are not read while
// idle.
void SimGimbalModel::stopAxis(int axis) {
  _axes[axis].mode = Axis::IDLE;
  _axes[axis].turnSpeed = 0.0f;
}

void SimGimbalModel::moveTo(int axis, float target, float rate) {
  Axis& a = _axes[axis];
  // The target is clamped here, so a yaw move to 200 becomes a move to 180 that can arrive and
  // end.
  a.target = clampAngle(axis, target);
  // A rate of 0 stands for "no speed given"; request 0x06 relies on this.
  a.rate = rate > 0.0f ? rate : _config.defaultSpeed;
  a.mode = a.target == a.angle ? Axis::IDLE : Axis::TARGET;
  a.turnSpeed = 0.0f;
}

// A negative time turns without end, 0 stops the axis at once, and a positive one is counted down
// by the steps.
void SimGimbalModel::turn(int axis, float speed, int64_t ms) {
  if (speed == 0.0f || ms == 0) {
    stopAxis(axis);
    return;
  }
  Axis& a = _axes[axis];
  a.mode = Axis::TURN;
  a.turnSpeed = speed;
  a.turnLeftMs = ms;
}

void SimGimbalModel::setAngle(int axis, float degrees) {
  _axes[axis].angle = clampAngle(axis, degrees);
  // Without this an axis with inertia would coast away from where it was just placed.
  _axes[axis].velocity = 0.0f;
  stopAxis(axis);
}

float SimGimbalModel::speed(int axis) const {
  const Axis& a = _axes[axis];
  if (_config.inertial()) return a.velocity;
  const float share = _config.follow[axis];
  if (a.mode == Axis::TURN) return a.turnSpeed * share;
  if (a.mode == Axis::TARGET) return (a.target > a.angle ? a.rate : -a.rate) * share;
  return 0.0f;
}

// An axis that sticks (share 0) keeps its TARGET mode short of the target and so counts as moving
// until it is stopped or placed. With inertia, an idle axis still running down counts too.
bool SimGimbalModel::moving() const {
  for (const auto& a : _axes)
    if (a.mode != Axis::IDLE || a.velocity != 0.0f) return true;
  return false;
}

// The braking cap shrinks with the distance left: at 400 deg/s^2, 8 degrees away allows 80 deg/s
// and 2 degrees away allows 40.
float SimGimbalModel::askedSpeed(int axis) const {
  const Axis& a = _axes[axis];
  const float share = _config.follow[axis];
  if (a.mode == Axis::TURN) return a.turnSpeed * share;
  if (a.mode != Axis::TARGET) return 0.0f;
  const float left = a.target - a.angle;
  float v = a.rate * share;
  // Brake so as to stop on the target: v^2 = 2 a d.
  if (_config.maxAccel > 0.0f) v = std::min(v, std::sqrt(2.0f * _config.maxAccel * std::fabs(left)));
  return left > 0.0f ? v : -v;
}

void SimGimbalModel::stepInertial(int axis) {
  Axis& a = _axes[axis];
  const float asked = askedSpeed(axis);
  // The lag proposes a change and the acceleration limit then cuts it. From rest toward 60 deg/s
  // with a 40 ms lag, the proposal is about 1.48 deg/s, but 400 deg/s^2 allows only 0.4 in one
  // millisecond.
  float dv = (asked - a.velocity) * _lagShare;
  const float maxDv = _config.maxAccel / 1000.0f;
  if (_config.maxAccel > 0.0f) dv = std::min(maxDv, std::max(-maxDv, dv));
  float v = a.velocity + dv;
  if (_config.maxSpeed > 0.0f) v = std::min(_config.maxSpeed, std::max(-_config.maxSpeed, v));
  // The lag closes only a share of the gap each step, so without this cut-off a tiny speed would
  // linger and moving() would stay true long after the stop.
  if (std::fabs(v) < 1e-4f && asked == 0.0f) v = 0.0f;  // at rest
  a.velocity = v;
  const float next = a.angle + v / 1000.0f;
  if (a.mode == Axis::TARGET) {
    const float left = a.target - a.angle;
    // The target counts as passed when it lies on the other side of the next angle: with target
    // 10, angle 9.99 and next 10.05, the axis is put on 10 instead of swinging around it.
    if (left == 0.0f || (left > 0.0f) != (a.target - next > 0.0f) || a.target == next) {
      a.angle = a.target;  // reached or passed: placed on it
      a.velocity = 0.0f;
      a.mode = Axis::IDLE;
      return;
    }
  }
  a.angle = clampAngle(axis, next);
  if (a.angle != next) {
    a.velocity = 0.0f;  // ran into the mechanical limit
    stopAxis(axis);
    return;
  }
  // The test for > 0 keeps an endless turn, marked -1, from being counted down.
  if (a.mode == Axis::TURN && a.turnLeftMs > 0 && --a.turnLeftMs == 0) stopAxis(axis);
}

void SimGimbalModel::step(int axis, int ms) {
  Axis& a = _axes[axis];
  const float share = _config.follow[axis];
  if (a.mode == Axis::TARGET) {
    // At 60 deg/s a 20 ms step covers 1.2 degrees, or 0.6 with a share of 0.5. When no more than
    // that is left, the axis lands exactly on its target.
    const float d = a.rate * share * float(ms) / 1000.0f;
    const float left = a.target - a.angle;
    if (std::fabs(left) <= d) {
      a.angle = a.target;
      a.mode = Axis::IDLE;
    } else {
      a.angle += left > 0 ? d : -d;
    }
  } else if (a.mode == Axis::TURN) {
    // Only the time still left is travelled: a 30 ms turn in 20 ms steps moves for 20 ms, then for
    // 10.
    const int64_t dt = a.turnLeftMs < 0 ? ms : std::min<int64_t>(ms, a.turnLeftMs);
    const float next = a.angle + a.turnSpeed * share * float(dt) / 1000.0f;
    a.angle = clampAngle(axis, next);
    if (a.angle != next) {
      stopAxis(axis);  // ran into the mechanical limit
      return;
    }
    if (a.turnLeftMs >= 0) {
      a.turnLeftMs -= dt;
      if (a.turnLeftMs == 0) stopAxis(axis);
    }
  }
}

void SimGimbalModel::advance(int ms) {
  if (ms <= 0) return;
  if (!_config.inertial()) {
    for (int axis = 0; axis < 3; ++axis) step(axis, ms);
    return;
  }
  // Fixed 1 ms steps make the motion independent of how time is sliced: two calls with 20 give the
  // same pose as one with 40.
  for (int t = 0; t < ms; ++t)
    for (int axis = 0; axis < 3; ++axis) stepInertial(axis);
}

std::vector<uint8_t> SimGimbalModel::statusRecord() const {
  std::vector<uint8_t> r;
  r.reserve(26);
  for (int axis = 0; axis < 3; ++axis) putI16(r, _axes[axis].angle);
  for (int axis = 0; axis < 3; ++axis) putI16(r, speed(axis));
  putI16(r, 0.0f);  // roll reference
  // The angles, speeds and roll reference fill bytes 0 to 13, so lock is byte 14, system state 18
  // and yaw range 23. The order of these pushes is the wire layout.
  r.push_back(_lock);
  r.push_back(_baseStatus);
  r.push_back(_view);
  r.push_back(0);  // calibrate
  r.push_back(moving() ? 1 : 0);  // system state: 1 while moving
  r.push_back(uint8_t(_trim));    // roll bias, horizontal
  r.push_back(0);                 // roll bias, vertical
  r.push_back(0);
  r.push_back(0);
  r.push_back(_yawRange);
  r.push_back(0);
  r.push_back(0);
  return r;
}

Packet SimGimbalModel::statusNotice() const {
  std::vector<uint8_t> p = statusRecord();
  p.push_back(0);
  p.push_back(0);
  return makePacket(0x10, kGimbal, 3, kSetGimbal, 0x01, p);
}

int SimGimbalModel::count(uint16_t id) const {
  // Uses find() because operator[] would insert an entry for each id asked about, and can't be
  // called on a const map.
  auto it = _counts.find(id);
  return it == _counts.end() ? 0 : it->second;
}

std::vector<Packet> SimGimbalModel::takeReceived() {
  std::vector<Packet> out(std::make_move_iterator(_received.begin()), std::make_move_iterator(_received.end()));
  _received.clear();
  return out;
}

bool SimGimbalModel::handle(const Packet& in, Packet* reply) {
  const OrviProtoHeader& h = in.header;
  // Kept before any filtering, so packets for other sets and responses show up in received() too.
  _received.push_back(in);
  if (_received.size() > kKeptPackets) _received.pop_front();
  if (h.commandSet != kSetGimbal || (h.packetType & 1)) return false;
  const uint16_t id = h.commandId;
  // Counted before the length check, so unknown ids and malformed requests are included.
  ++_counts[id];
  const std::vector<uint8_t>& p = in.payload;
  std::vector<uint8_t> data;
  uint8_t result = 0;
  const int want = expectedLength(id);
  if (want == -2) {
    result = 254;
  } else if (int(p.size()) != want) {
    result = 255;
  } else {
    switch (id) {
      case 0x01:
        data = statusRecord();
        break;
      case 0x40:
        data.assign(_config.version.begin(), _config.version.end());
        break;
      case 0x02:
      case 0x03:
        for (int axis = 0; axis < 3; ++axis) {
          const int16_t v = readI16(p, size_t(2 * axis));
          if (v == kNotGiven) continue;
          const float deg = float(v) / 100.0f;
          // A relative move starts from the present angle, not from a pending target: an axis at
          // 10 on its way to 30 that gets +5 now heads for 15.
          moveTo(axis, id == 0x02 ? deg : _axes[axis].angle + deg, _config.defaultSpeed);
        }
        break;
      case 0x04:
      case 0x05:
        for (int axis = 0; axis < 3; ++axis) {
          const int16_t v = readI16(p, size_t(2 * axis));
          if (v == kNotGiven) continue;
          // The time is read only for 0x05; a 0x04 payload ends after the three speeds.
          turn(axis, float(v) / 100.0f, id == 0x04 ? -1 : int64_t(readU16(p, size_t(6 + 2 * axis))));
        }
        break;
      case 0x06:
        for (int axis = 0; axis < 3; ++axis) {
          const int16_t a = readI16(p, size_t(6 + 2 * axis));
          if (a == kNotGiven) continue;
          const int16_t s = readI16(p, size_t(2 * axis));
          moveTo(axis, float(a) / 100.0f, s == kNotGiven ? 0.0f : std::fabs(float(s) / 100.0f));
        }
        break;
      case 0x09:
        for (int axis = 0; axis < 3; ++axis) {
          const int16_t a = readI16(p, size_t(2 * axis));
          if (a == kNotGiven) continue;
          // Clamped before the rate is worked out, so the time still fits: yaw from 0 to 200 in
          // 2000 ms becomes 180 at 90 deg/s.
          const float target = clampAngle(axis, float(a) / 100.0f);
          const uint16_t t = readU16(p, size_t(6 + 2 * axis));
          if (t == 0) {
            if (_config.follow[axis] > 0.0f) setAngle(axis, target);  // a stuck axis stays
          } else {
            const float rate = std::fabs(target - _axes[axis].angle) * 1000.0f / float(t);
            if (rate > 0.0f) moveTo(axis, target, rate);
          }
        }
        break;
      case 0x07:
        for (int axis = 0; axis < 3; ++axis) stopAxis(axis);
        break;
      case 0x20:
        _view = p[0] != 0 ? 1 : 0;
        break;
      case 0x21:
        // These two values leave the stored trim as it was, and the result is still 0.
        if (p[0] != 0x79 && p[0] != 0x87) _trim = int8_t(p[0]);
        break;
      case 0x22:
        _lock = p[0];
        break;
      case 0x23:
        for (int axis = 0; axis < 3; ++axis) moveTo(axis, 0.0f, _config.defaultSpeed);
        break;
      case 0x28:
        _yawRange = std::min<uint8_t>(p[0], 5);
        break;
      default:
        break;  // accepted, nothing to model
    }
  }
  // The request has already taken effect here; a packet type that asks for no reply only
  // suppresses the answer.
  if ((h.packetType & 3) != 2) return false;
  std::vector<uint8_t> payload;
  payload.push_back(result);
  payload.insert(payload.end(), data.begin(), data.end());
  *reply = makePacket(uint8_t(h.packetType | 1), h.destination, h.source, h.commandSet, h.commandId, payload,
                      h.sequence);
  reply->header.linkByte = h.linkByte;
  std::copy(h.linkBytes, h.linkBytes + 3, reply->header.linkBytes);
  return true;
}

// ---------------------------------------------------------------------------------------

SimGimbal::SimGimbal(const SimGimbalModel::Config& config, int tickMs, int notifyEveryTicks)
    : _dev(kGimbal, SimGimbalModel(config), tickMs), _notifyEveryTicks(notifyEveryTicks) {}

bool SimGimbal::start(const std::string& busPath, int timeoutMs) {
  std::function<void(int)> afterTick;
  if (_notifyEveryTicks > 0) {
    // The enclosing check for > 0 also keeps this modulo from dividing by zero. With 20 ms ticks
    // and a value of 5, a notice goes out every 100 ms. The callback holds this object's address,
    // so the object must outlive the ticks.
    afterTick = [this](int ticks) {
      if (ticks % _notifyEveryTicks == 0) sendStatusNotice();
    };
  }
  return _dev.start(busPath, timeoutMs, afterTick);
}

bool SimGimbal::sendStatusNotice() {
  // The notice is built inside withModel() and sent after that call has returned, so the model
  // isn't held during the send.
  return _dev.send(_dev.withModel([](const SimGimbalModel& m) { return m.statusNotice(); }));
}

float SimGimbal::angle(int axis) const {
  return _dev.withModel([axis](const SimGimbalModel& m) { return m.angle(axis); });
}

int SimGimbal::count(uint16_t id) const {
  return _dev.withModel([id](const SimGimbalModel& m) { return m.count(id); });
}

uint8_t SimGimbal::view() const {
  return _dev.withModel([](const SimGimbalModel& m) { return m.view(); });
}

void SimGimbal::setAngle(int axis, float degrees) {
  _dev.withModel([axis, degrees](SimGimbalModel& m) { m.setAngle(axis, degrees); });
}

void SimGimbal::setFollow(int axis, float share) {
  _dev.withModel([axis, share](SimGimbalModel& m) { m.setFollow(axis, share); });
}

std::vector<Packet> SimGimbal::received() const {
  return _dev.withModel([](const SimGimbalModel& m) { return m.received(); });
}

std::vector<Packet> SimGimbal::takeReceived() {
  return _dev.withModel([](SimGimbalModel& m) { return m.takeReceived(); });
}

}  // namespace devsim
