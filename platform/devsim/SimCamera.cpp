/*
 * Plays the bus camera in two layers: a model holding the zoom, mirror, rotation and status state,
 * and a wrapper that runs it on a SimDevice. Packets reach the model's handle() on the bus reader
 * thread, while the ticker thread calls advance() to move the ratio toward its target. The
 * wrapper's views and setters go through withModel(), so they share one lock with both threads.
 * The model itself takes no lock; used alone, it needs a single caller at a time.
 */
#include "platform/devsim/SimCamera.h"

#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/devsim/DevBytes.h"

namespace devsim {

namespace {

constexpr uint8_t kCamera = 1;
constexpr uint8_t kSetAi = 3;

void putU16(std::vector<uint8_t>& v, size_t at, uint16_t x) { le::put16(&v[at], x); }

int32_t readI32(const std::vector<uint8_t>& v, size_t at) { return le::i32(&v[at]); }

// Zero or negative speeds become 1, so a zoom request can't set a standstill or reverse the
// direction.
int clampSpeed(int speed) { return speed < 1 ? 1 : (speed > 100 ? 100 : speed); }

}  // namespace

SimCameraModel::SimCameraModel() : SimCameraModel(Config()) {}

SimCameraModel::SimCameraModel(const Config& config) : _config(config) {
  // The negated test also catches NaN, which a plain "< 1.0f" would let through. A maximum of at
  // least 1 keeps the clamp in zoomTo() well ordered.
  if (!(_config.maxRatio >= 1.0f)) _config.maxRatio = 1.0f;
}

uint16_t SimCameraModel::zoomStep() const {
  // Without a zoom range the division below would be by zero.
  if (_config.maxRatio <= 1.0f) return 0;
  // With maximum 4 and ratio 2.5 this is 1.5 / 3 * 255 = 127.5, rounded to 128.
  return uint16_t(std::lround((_ratio - 1.0f) / (_config.maxRatio - 1.0f) * 255.0f));
}

std::vector<uint8_t> SimCameraModel::statusRecord() const {
  std::vector<uint8_t> s(32, 0);
  s[0] = 1;  // streaming
  s[1] = _config.workMode;
  putU16(s, 4, _config.fps);
  putU16(s, 6, _config.width);
  putU16(s, 8, _config.height);
  putU16(s, 10, zoomStep());
  s[12] = _mirror ? 1 : 0;
  s[13] = _flip ? 1 : 0;
  s[14] = _rotation;
  le::put32(&s[17], _statusSent);
  return s;
}

std::vector<uint8_t> SimCameraModel::takeStatusRecord() {
  // Counted before the record is built, so the first one carries 1.
  ++_statusSent;
  return statusRecord();
}

int SimCameraModel::count(uint16_t id) const {
  // Looks up with find() because operator[] would insert an entry and can't be used in a const
  // method.
  auto it = _counts.find(id);
  return it == _counts.end() ? 0 : it->second;
}

void SimCameraModel::zoomTo(int speed, float ratio) {
  // A NaN target would never equal the ratio, so zooming() would stay true; such a call leaves the
  // earlier speed and target in force.
  if (!std::isfinite(ratio)) return;
  _speed = clampSpeed(speed);
  _target = ratio < 1.0f ? 1.0f : (ratio > _config.maxRatio ? _config.maxRatio : ratio);
}

void SimCameraModel::setMirrorFlip(bool mirror, bool flip) {
  _mirror = mirror;
  _flip = flip;
}

void SimCameraModel::advance(int ms) {
  if (ms <= 0 || _ratio == _target) return;
  // At speed 50, rate 0.01 and a 20 ms tick, the step is 0.01.
  const float step = float(_speed) * _config.ratePerSpeed * float(ms) / 1000.0f;
  if (_ratio < _target) {
    // Landing exactly on the target, not past it, is what makes the equality test above end the
    // movement.
    _ratio = _ratio + step >= _target ? _target : _ratio + step;
  } else {
    _ratio = _ratio - step <= _target ? _target : _ratio - step;
  }
}

std::vector<Packet> SimCameraModel::takeReceived() {
  std::vector<Packet> out(std::make_move_iterator(_received.begin()), std::make_move_iterator(_received.end()));
  // Moving the packets out leaves emptied elements behind, so they must be cleared. The counts by
  // id stay.
  _received.clear();
  return out;
}

bool SimCameraModel::handle(const Packet& in, Packet* reply) {
  const OrviProtoHeader& h = in.header;
  // Counting and keeping come before any check, so refused packets and those of other sets show up
  // too.
  ++_counts[h.commandId];
  _received.push_back(in);
  if (_received.size() > kKeptPackets) _received.pop_front();
  const bool wantsReply = (h.packetType & 3) == 2;
  std::vector<uint8_t> out;
  uint8_t result = 0;
  if (h.commandSet != kSetAi) {
    result = 254;
  } else {
    switch (h.commandId) {
      case 0xCE: {
        auto s = takeStatusRecord();
        out.insert(out.end(), s.begin(), s.end());
        break;
      }
      case 0xD1: {
        const int32_t r = int32_t(std::lround(double(_ratio) * 1000.0));
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(r) >> (8 * i)));
        break;
      }
      case 0xC6: {
        const uint16_t step = zoomStep();
        // These two zeros follow the result byte, so the step starts at byte 3 of the reply.
        out = {0, 0};
        le::append16(out, step);
        break;
      }
      case 0xD0:
        // The length is checked before indexing. Payload 0A 00 C4 09 00 00 gives speed 10 and 2500
        // / 1000 = ratio 2.5.
        if (in.payload.size() != 6) {
          result = 255;
        } else {
          const int speed = le::u16(&in.payload[0]);
          zoomTo(speed, float(readI32(in.payload, 2)) / 1000.0f);
        }
        break;
      case 0xD2:
      case 0xCB:
        // With target and ratio equal, advance() returns at once.
        _target = _ratio;
        break;
      case 0xC2:
        if (in.payload.size() != 2) {
          // With a setting of 2, the counter reads 0 and 1 for the ignored requests and 2 for the
          // first one stored. Requests of wrong length don't use up the allowance.
          result = 255;
        } else if (_config.ignoredMirrorRequests < 0 || _mirrorRequests++ < _config.ignoredMirrorRequests) {
          // ignored: answered, nothing stored
        } else {
          _mirror = in.payload[0] != 0;
          _flip = in.payload[1] != 0;
        }
        break;
      case 0xC1:
        if (in.payload.size() != 1) {
          result = 255;
        } else {
          _rotation = in.payload[0];
        }
        break;
      case 0xC0: case 0xC3: case 0xC4: case 0xC5: case 0xC7: case 0xC9: case 0xCC:
      case 0x7A: case 0xCD: case 0xCF:
        break;
      default:
        result = 254;
        break;
    }
  }
  if (!wantsReply || !reply) return false;
  // Copying the header keeps set, id and sequence, by which BusPeer::request() matches a reply;
  // type 2 becomes 3 and the addresses swap.
  reply->header = h;
  reply->header.packetType = uint8_t(h.packetType | 1);
  reply->header.source = h.destination;
  reply->header.destination = h.source;
  reply->payload.clear();
  reply->payload.push_back(result);
  // A refusal carries its result byte alone.
  if (result == 0) reply->payload.insert(reply->payload.end(), out.begin(), out.end());
  return true;
}

// ---------------------------------------------------------------------------------------

SimCamera::SimCamera(const SimCameraModel::Config& config, int tickMs)
    : _device(kCamera, SimCameraModel(config), tickMs) {}

bool SimCamera::start(const std::string& busPath, int timeoutMs) { return _device.start(busPath, timeoutMs); }

void SimCamera::stop() { _device.stop(); }

bool SimCamera::sendStatusUpdate() {
  // The lock is released before sending, so a slow send doesn't hold up the model.
  auto record = _device.withModel([](SimCameraModel& m) { return m.takeStatusRecord(); });
  return _device.send(makePacket(0x10, kCamera, 3, kSetAi, 0xB1, record));
}

bool SimCamera::waitClosed(int timeoutMs) { return _device.waitClosed(timeoutMs); }

float SimCamera::ratio() const {
  return _device.withModel([](const SimCameraModel& m) { return m.ratio(); });
}

int SimCamera::count(uint16_t id) const {
  return _device.withModel([id](const SimCameraModel& m) { return m.count(id); });
}

bool SimCamera::mirror() const {
  return _device.withModel([](const SimCameraModel& m) { return m.mirror(); });
}

bool SimCamera::flip() const {
  return _device.withModel([](const SimCameraModel& m) { return m.flip(); });
}

uint32_t SimCamera::statusSent() const {
  return _device.withModel([](const SimCameraModel& m) { return m.statusSent(); });
}

void SimCamera::zoomTo(int speed, float ratio) {
  _device.withModel([speed, ratio](SimCameraModel& m) { m.zoomTo(speed, ratio); });
}

void SimCamera::setMirrorFlip(bool mirror, bool flip) {
  _device.withModel([mirror, flip](SimCameraModel& m) { m.setMirrorFlip(mirror, flip); });
}

uint8_t SimCamera::workMode() const {
  return _device.withModel([](const SimCameraModel& m) { return m.workMode(); });
}

bool SimCamera::switchWorkMode(uint8_t mode) {
  // The mode must be stored first, since the update reads it from the model.
  _device.withModel([mode](SimCameraModel& m) { m.setWorkMode(mode); });
  return sendStatusUpdate();
}

std::vector<Packet> SimCamera::received() const {
  return _device.withModel([](const SimCameraModel& m) { return m.received(); });
}

std::vector<Packet> SimCamera::takeReceived() {
  return _device.withModel([](SimCameraModel& m) { return m.takeReceived(); });
}

}  // namespace devsim
