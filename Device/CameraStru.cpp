/*
 * Converts between the camera's C++ records and the bytes of its packets. Each getPacket4 method
 * writes its arguments in wire order, has the length checked by done() and gets its header from
 * request(); requests without arguments skip the payload. Records such as CameraStatus are copied
 * as raw memory, so their struct layout is the wire layout and must not change. The display status
 * is instead written field by field into a block of fixed size, with zeros in the unused slots.
 */
#include "Device/CameraStru.h"

#include <glog/logging.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "WireCodec.h"

namespace {

// The payload of a request built with the wire codec; `size` is the length its table gives.
std::shared_ptr<Buffer> done(const wire::Writer& w, size_t size) {
  // A wrong length is a programming error, so CHECK ends the process rather than let a malformed
  // packet go out. Change the size at the call together with the fields written.
  CHECK(w.size() == size);
  return orvi::makePayload(w.data());
}

// The defaults suit a plain request to the camera with no payload; notifications and packets for
// another device pass their own type and destination.
OrviPacket request(uint16_t id, uint8_t type = orvi::TYPE_REQUEST, std::shared_ptr<Buffer> payload = nullptr,
                   int destination = orvi::DEV_CAMERA) {
  return OrviPacket(orvi::makeHeader(type, uint8_t(destination), orvi::SET_AI, id), std::move(payload));
}

const char* modeName(uint8_t mode) {
  switch (mode) {
    case 0: return "Video";
    case 1: return "Snap";
    case 2: return "ClapsedVideo";
    case 3: return "Panorama";
    default: return "Unknown Mode";
  }
}

std::shared_ptr<Buffer> bytesOf(const void* data, size_t size) {
  return orvi::makePayload(static_cast<const uint8_t*>(data), size);
}

}  // namespace

bool CameraUtil::ParseFromString(const std::shared_ptr<Buffer>& buf, int offset, CameraStatus* out) {
  if (!buf || !out || offset < 0 || buf->data() == nullptr) return false;
  // The length must match exactly, not just suffice: with offset 1 it is the status size plus one.
  // Widening to 64 bits keeps the sum from overflowing. On any failure *out is left untouched.
  if (int64_t(buf->size()) != int64_t(offset) + kCameraStatusSize) return false;
  std::memcpy(out, buf->data() + offset, kCameraStatusSize);
  return true;
}

std::shared_ptr<Buffer> CameraUtil::SerializeAsString(const CameraStatus& status) {
  return bytesOf(&status, sizeof(status));
}

bool CameraUtil::isVideo(const CameraStatus& s) { return s.mainWorkMode == 1; }
bool CameraUtil::isSnap(const CameraStatus& s) { return s.mainWorkMode == 0; }
// A subWorkMode value has meaning only within its mainWorkMode: 1 is slow motion for a video but
// continuous for a snap. That is why these tests check both fields.
bool CameraUtil::isNormalVideo(const CameraStatus& s) { return isVideo(s) && s.subWorkMode == 0; }
bool CameraUtil::isSlowMotionVideo(const CameraStatus& s) { return isVideo(s) && s.subWorkMode == 1; }
bool CameraUtil::isLoopVideo(const CameraStatus& s) { return isVideo(s) && s.subWorkMode == 2; }
bool CameraUtil::isTimeLapseVideo(const CameraStatus& s) { return isVideo(s) && s.subWorkMode == 3; }
bool CameraUtil::isSingleSnap(const CameraStatus& s) { return isSnap(s) && s.subWorkMode == 0; }
bool CameraUtil::isContinousSnap(const CameraStatus& s) { return isSnap(s) && s.subWorkMode == 1; }
bool CameraUtil::isBurstSnap(const CameraStatus& s) { return isSnap(s) && s.subWorkMode == 2; }

std::pair<float, float> CameraUtil::getFovByRatio(float ratio) {
  // Below 3.5 a cubic in ratio - 1 is used, so a ratio of 1.0 returns the constants 78.572 and
  // 49.329. From 3.5 up the values fall as 1 / ratio: 5.0 gives 18.13 and 10.43. For h the two
  // formulas meet at about 25.9.
  if (ratio < 3.5f) {
    const float x = ratio - 1.0f;
    const float x2 = x * x;
    const float x3 = x2 * x;
    const float h = 1.54182f * x3 - 1.81135f * x2 - 26.1744f * x + 78.572f;
    const float v = 0.7709f * x3 + 0.72454f * x2 - 20.17344f * x + 49.329f;
    return {h, v};
  }
  return {90.65f / ratio, 52.15f / ratio};
}

std::string CameraUtil::print(const CameraStatus& s) {
  std::ostringstream os;
  os << "\n" << std::string(72, '#') << "\n";
  os << "Camera Status:\n";
  // The casts to unsigned matter for byte fields, which a stream would otherwise print as
  // characters.
  os << "[Stream Status]: " << unsigned(s.streamStatus) << "\n";
  os << "[Record Status]: " << unsigned(s.record) << "\n";
  os << "[OptMode      ]: " << modeName(s.mainWorkMode) << "\n";
  os << "[Resolution   ]: " << unsigned(s.width) << "x" << unsigned(s.height) << "\n";
  os << "[FPS          ]: " << unsigned(s.fps) << "\n";
  os << "[ZoomStep     ]: " << unsigned(s.zoomStep) << "\n";
  os << "[Mirror       ]: " << unsigned(s.mirror) << "\n";
  os << "[Flip         ]: " << unsigned(s.flip) << "\n";
  os << "[RotMode      ]: " << unsigned(s.rotation) << "\n\n";
  return os.str();
}

OrviPacket CameraUtil::getPacket4SetZmspd(int speed) {
  wire::Writer w;
  w.u16(speed);
  return request(camcmd::SET_ZOOM_SPD, orvi::TYPE_NOTIFY, done(w, 2));
}

OrviPacket CameraUtil::getPacket4SetCameraRotMode(int rotation) {
  wire::Writer w;
  w.u8(rotation);
  return request(camcmd::SET_ROTATION, orvi::TYPE_REQUEST, done(w, 1));
}

OrviPacket CameraUtil::getPacket4SetCameraMirrorFlip(bool mirror, bool flip) {
  wire::Writer w;
  w.u8(mirror ? 1 : 0);
  w.u8(flip ? 1 : 0);
  return request(camcmd::SET_MIRROR_FLIP, orvi::TYPE_REQUEST, done(w, 2));
}

OrviPacket CameraUtil::getPacket4StartRecord() { return request(camcmd::START_REC); }
OrviPacket CameraUtil::getPacket4StopRecord() { return request(camcmd::STOP_REC); }

OrviPacket CameraUtil::getPacket4Snapshot(int value) {
  wire::Writer w;
  w.u8(value);
  return request(camcmd::SNAPSHOT, orvi::TYPE_REQUEST, done(w, 1));
}

OrviPacket CameraUtil::getPacket4FetchZmStep() { return request(camcmd::FETCH_ZMSTEP); }

OrviPacket CameraUtil::getPacket4SetZmspdTime(int speed, int time) {
  wire::Writer w;
  w.u16(speed);
  w.u16(time);
  return request(camcmd::SET_ZOOM_SPDTIME, orvi::TYPE_NOTIFY, done(w, 4));
}

OrviPacket CameraUtil::getPacket4SetZmAbsSteps(int first, int second) {
  wire::Writer w;
  w.u16(first);
  w.u16(second);
  return request(camcmd::SET_ZOOM_ABSSTEPS, orvi::TYPE_REQUEST, done(w, 4));
}

OrviPacket CameraUtil::getPacket4StopZoom() { return request(camcmd::STOP_ZOOM); }

OrviPacket CameraUtil::getPacket4IndicateHandpose(int first, int second) {
  wire::Writer w;
  w.u8(first);
  w.u8(second);
  return request(camcmd::INDICATE_HP, orvi::TYPE_REQUEST, done(w, 2));
}

OrviPacket CameraUtil::getPacket4UpdateSDKStatus(const SDKDisplayStatus& status, int destination) {
  return request(camcmd::PUSH_FRAME_STATUS, orvi::TYPE_NOTIFY, Serialize(status), destination);
}

OrviPacket CameraUtil::getPacket4FetchCameraStatus() { return request(camcmd::FETCH_CAMSTATUS); }

OrviPacket CameraUtil::getPacket4NotifyError(int value) {
  wire::Writer w;
  w.u8(value);
  return request(camcmd::NOTIFY_ERROR, orvi::TYPE_NOTIFY, done(w, 1));
}

// The ratio travels in thousandths after the 16-bit speed, 2 + 4 = 6 bytes; 2.5 is passed in as
// 2500. The caller does the scaling and the clamping.
OrviPacket CameraUtil::getPacket4SetHybridZoomRatio(int speed, int ratioX1000) {
  wire::Writer w;
  w.u16(speed);
  w.i32(ratioX1000);
  return request(camcmd::SET_HYBRID_ZOOM_RATIO, orvi::TYPE_REQUEST, done(w, 6));
}

OrviPacket CameraUtil::getPacket4GetHybridZoomRatio() { return request(camcmd::GET_HYBRID_ZOOM_RATIO); }
OrviPacket CameraUtil::getPacket4StopHybridZoom() { return request(camcmd::STOP_HYBRID_ZOOM); }

uint16_t CameraUtil::pushedRatioTenths(float ratio) {
  // Single precision on purpose: 2.35f * 10.0f is exactly 23.5 and rounds to 24.
  float tenths = ratio * 10.0f;
  // Infinity and NaN cannot be converted to an integer and are sent as 0.
  if (!std::isfinite(tenths)) return 0;
  // The two limits keep the value inside int32_t, where the conversion below is defined. The
  // result is then cut to its low 16 bits, so a ratio of 7000 gives 70000 and is returned as 4464.
  if (tenths > 1.0e9f) tenths = 1.0e9f;
  if (tenths < -1.0e9f) tenths = -1.0e9f;
  return uint16_t(int32_t(std::roundf(tenths)));
}

OrviPacket CameraUtil::getPacket4PushZoomRatio(float ratio, int destination) {
  wire::Writer w;
  // Camera::threadPass compares the result of this same function, so its idea of a changed ratio
  // agrees with what is sent here.
  w.u16(pushedRatioTenths(ratio));
  return request(camcmd::PUSH_CURRENT_RATIO, orvi::TYPE_NOTIFY, done(w, 2), destination);
}

std::shared_ptr<Buffer> Serialize(const CaptureScoreArgs& args) { return bytesOf(&args, sizeof(args)); }

std::shared_ptr<Buffer> Serialize(const SDKTarget& target) { return bytesOf(&target, sizeof(target)); }

// Sends only the leading bytes of the box, so the order of its first fields is part of the format.
std::shared_ptr<Buffer> Serialize(const SDKBBox& box, bool full) { return bytesOf(&box, full ? 20 : 16); }

std::shared_ptr<Buffer> Serialize(const SDKDisplayStatus& s) {
  auto buf = std::make_shared<BufferRaw>();
  // The capacity is set before data() is taken, because the writer below works directly in that
  // memory.
  buf->setCapacity(1024);
  uint8_t* out = reinterpret_cast<uint8_t*>(buf->data());
  std::memset(out, 0, 1024);
  wire::Writer w(out, 1024);

  w.u8(s.lead);
  w.bytes(s.word64, 8);
  w.u8(s.byte9);
  w.u8(s.byte10);
  w.u16(s.half11);
  w.u8(s.byte13);
  // The fields before this take 14 bytes and word23 starts at offset 23, so CaptureScoreArgs has
  // to be exactly 9 bytes.
  w.bytes(&s.captureScore, sizeof(CaptureScoreArgs));
  w.u32(s.word23);
  w.u32(s.word27);
  // Only the first target is sent; the flag tells a real target from a slot of zeros.
  const uint8_t hasTarget = s.targets.empty() ? 0 : 1;
  w.u8(hasTarget);
  w.u8(uint8_t(s.boxesA.size())).u8(uint8_t(s.boxesB.size())).u8(uint8_t(s.boxesC.size()));
  // One target slot of 36 bytes.
  if (hasTarget) {
    w.bytes(&s.targets[0], sizeof(SDKTarget));
    // SDKTarget must not grow past 36 bytes: the subtraction is unsigned and would wrap to a huge
    // count.
    w.zeros(36 - sizeof(SDKTarget));
  } else {
    w.zeros(36);
  }
  // Box slots: `slots` entries of `n` bytes taken at `from` in each box.
  auto boxSlots = [&](const std::vector<SDKBBox>& boxes, size_t slots, size_t from, size_t n) {
    for (size_t i = 0; i < slots; ++i) {
      if (i < boxes.size()) {
        w.bytes(reinterpret_cast<const uint8_t*>(&boxes[i]) + from, n);
      } else {
        w.zeros(n);
      }
    }
  };
  boxSlots(s.boxesA, 9, 0, 16);
  w.zeros(6);
  // boxesB is sent in two runs: first bytes 20 to 28 of each box, then bytes 0 to 15. Entry i of
  // both runs belongs to the same box.
  boxSlots(s.boxesB, 10, 20, 9);
  boxSlots(s.boxesB, 10, 0, 16);
  boxSlots(s.boxesC, 10, 0, 16);
  w.zeros(160);
  // The parts add up as 35 bytes up to the counts, 36 for the target, 144 + 6 for boxesA and
  // padding, 90 + 160 for boxesB, 160 for boxesC and 160 zeros: 791. Any change of a struct's size
  // stops here.
  CHECK(!w.failed() && w.size() == 791);
  // Cuts the 1024-byte block down to the bytes written, so the unused tail is not part of the
  // payload.
  buf->setSize(uint32_t(w.size()));
  return buf;
}
