/*
 * Renders status records as JSON text, packs the target registry into a byte payload, and
 * announces the service's version to the camera. Each to_json fills an object key by key and
 * passes it to dump, which fixes the layout for all texts. The binary and JSON views of the
 * registry both draw on target_values, so they agree on how a missing record looks. Their
 * overloads without arguments take a registry snapshot and hand it to the overloads that do the
 * work. No state is kept between calls.
 */
#include "Device/AIJson.h"

#include <glog/logging.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "Device/AIVersion.h"
#include "Device/GimbalUtil.h"
#include "Device/OrviProto.h"
#include "UserInfo/TargetGroup.h"

namespace {

using json = nlohmann::json;

// The 2 is the indent width. nlohmann's dump throws on text that is not valid UTF-8, so string
// values put into an object have to be valid.
std::string dump(const json& j) { return j.dump(2); }

// A target's alive byte and box; zeros for a missing record.
void target_values(const TargetProperty& p, uint8_t* alive, float box[4]) {
  *alive = p.alive ? (p.alive->alive ? 1 : 0) : 0;
  // The box is tested apart from the alive record, so a target can give alive 1 with four zeros.
  // Both branches fill all four floats, because callers pass an uninitialised array.
  if (p.bodyRoi) {
    box[0] = p.bodyRoi->box.xmin;
    box[1] = p.bodyRoi->box.ymin;
    box[2] = p.bodyRoi->box.xmax;
    box[3] = p.bodyRoi->box.ymax;
  } else {
    box[0] = box[1] = box[2] = box[3] = 0.0f;
  }
}

}  // namespace

std::string to_json(const AIStatusStru& b) {
  json j = json::object();
  j["trksvc"] = unsigned(b.trksvc);
  j["tracking"] = int(b.trackingOff == 0 ? 1 : 0);
  j["capture"] = unsigned(b.capture);
  j["capsf"] = unsigned(b.capsf);
  j["capsa"] = unsigned(b.capsa);
  j["handpose"] = unsigned(b.handpose);
  j["speedMode"] = unsigned(b.speedMode);
  // Widening shows the float's exact value: a stored 0.1f prints as 0.10000000149011612.
  j["xoffset"] = double(b.xoffset);
  j["yoffset"] = double(b.yoffset);
  j["ready"] = unsigned(b.ready);
  j["clipSec"] = unsigned(b.clipSec);
  j["clipMaxNo"] = unsigned(b.clipMaxNo);
  j["defaultView"] = unsigned(b.defaultView);
  j["autoZoom"] = unsigned(b.autoZoom);
  j["targetType"] = unsigned(b.targetType);
  j["pan"] = unsigned(b.pan);
  j["pitch"] = unsigned(b.pitch);
  j["car"] = unsigned(b.car);
  // Taken from the service's version functions, not from the block passed in.
  j["version"] = toVersionString();
  return dump(j);
}

std::string to_json(const GimbalStatus& s, const GimbalVersion& v) {
  json j = json::object();
  j["roll_d"] = double(s.roll_d);
  j["pitch_d"] = double(s.pitch_d);
  j["yaw_d"] = double(s.yaw_d);
  j["roll_v"] = double(s.roll_v);
  j["pitch_v"] = double(s.pitch_v);
  j["yaw_v"] = double(s.yaw_v);
  j["roll_ref"] = double(s.roll_ref);
  j["lock"] = unsigned(s.lock);
  j["baseStatus"] = unsigned(s.baseStatus);
  j["calibrate"] = unsigned(s.calibrate);
  j["sysState"] = unsigned(s.sysState);
  j["yawRange"] = unsigned(s.yawRange);
  j["errFlag1"] = unsigned(s.errFlag1);
  j["errFlag2"] = unsigned(s.errFlag2);
  // The biases go through int, unlike the flags above, so a negative one keeps its sign; through
  // unsigned, -1 would print as 4294967295.
  j["rollBiasH"] = int(s.rollBiasH);
  j["rollBiasV"] = int(s.rollBiasV);
  // Any non-zero view reads as "Vert", not only 1.
  j["view"] = s.view == 0 ? "Hor" : "Vert";
  // The length is the size of the member itself, so it follows the field's declaration as long as
  // the field is an array.
  j["mainVersion"] = GimbalUtil::to_Versionstring(v.mainVersion, sizeof(v.mainVersion));
  j["escRollVersion"] = GimbalUtil::to_Versionstring(v.escRollVersion, sizeof(v.escRollVersion));
  j["escPitchVersion"] = GimbalUtil::to_Versionstring(v.escPitchVersion, sizeof(v.escPitchVersion));
  j["escYawVersion"] = GimbalUtil::to_Versionstring(v.escYawVersion, sizeof(v.escYawVersion));
  j["mainSeqID"] = GimbalUtil::to_SeqIDstring(v.mainSeqID, sizeof(v.mainSeqID));
  j["escRollSeqID"] = GimbalUtil::to_SeqIDstring(v.escRollSeqID, sizeof(v.escRollSeqID));
  j["escPitchSeqID"] = GimbalUtil::to_SeqIDstring(v.escPitchSeqID, sizeof(v.escPitchSeqID));
  j["escYawSeqID"] = GimbalUtil::to_SeqIDstring(v.escYawSeqID, sizeof(v.escYawSeqID));
  return dump(j);
}

std::string to_json(const CameraStatus& s, const CameraZoomStatus& z) {
  json j = json::object();
  j["mainWorkMode"] = unsigned(s.mainWorkMode);
  j["subWorkMode"] = unsigned(s.subWorkMode);
  j["record"] = unsigned(s.record);
  j["mirror"] = unsigned(s.mirror);
  j["flip"] = unsigned(s.flip);
  j["rotation"] = unsigned(s.rotation);
  j["delayTime"] = unsigned(s.delayTime);
  j["outDoor"] = unsigned(s.outDoor);
  j["width"] = unsigned(s.width);
  j["height"] = unsigned(s.height);
  j["fps"] = unsigned(s.fps);
  j["ticks"] = int32_t(s.ticks);
  j["iso"] = uint32_t(s.iso);
  j["ratio"] = double(z.ratio);
  j["ratioRange"] = double(z.ratioRange);
  return dump(j);
}

// Takes a snapshot of its own, so bytes and JSON from two separate calls may describe different
// moments. For matching views, fetch once and use the overloads that take a map.
std::shared_ptr<Buffer> getUserInfo() { return getUserInfo(singleton_TargetGroup()->fetch_property(0, false)); }

std::string userinfo_tojson() { return userinfo_tojson(singleton_TargetGroup()->fetch_property(0, false)); }

std::shared_ptr<Buffer> getUserInfo(const std::map<int, TargetProperty>& props) {
  const uint32_t n = static_cast<uint32_t>(props.size());
  auto buffer = std::make_shared<BufferRaw>();
  // Room must exist before data() is taken, since out is written through directly. Two targets
  // need 1 + 36 = 37 bytes.
  buffer->setCapacity(1 + 18 * n);
  uint8_t* out = reinterpret_cast<uint8_t*>(buffer->data());
  out[0] = static_cast<uint8_t>(n);
  // Records start at 1, 19, 37 and so on: one index byte, one alive byte and 16 bytes of floats.
  size_t at = 1;
  for (const auto& kv : props) {
    uint8_t alive = 0;
    float box[4];
    target_values(kv.second, &alive, box);
    out[at] = static_cast<uint8_t>(kv.first);
    out[at + 1] = alive;
    // The first box starts at byte 3, which is not aligned for a float, so the bytes are copied
    // instead of stored through a float pointer.
    std::memcpy(out + at + 2, box, sizeof(box));
    at += 18;
  }
  // An empty map leaves a payload of one zero byte.
  buffer->setSize(1 + 18 * n);
  return buffer;
}

std::string userinfo_tojson(const std::map<int, TargetProperty>& props) {
  json arr = json::array();
  for (const auto& kv : props) {
    uint8_t alive = 0;
    float box[4];
    target_values(kv.second, &alive, box);
    json o = json::object();
    o["id"] = kv.first;
    // A JSON boolean here, while the byte payload carries 0 or 1.
    o["alive"] = alive != 0;
    o["xmin"] = double(box[0]);
    o["ymin"] = double(box[1]);
    o["xmax"] = double(box[2]);
    o["ymax"] = double(box[3]);
    arr.push_back(o);
  }
  return dump(arr);
}

void trksvc_ready_notify() {
  const std::vector<int> verVec = toVersionArray();
  // The loop below reads exactly four entries; any other count ends the process here.
  CHECK(verVec.size() == 4);
  std::vector<uint8_t> payload(16);
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t u = static_cast<uint32_t>(verVec[i]);
    // Shifting the unsigned value gives the low byte first on any host: 0x01020304 becomes 04 03
    // 02 01.
    for (int b = 0; b < 4; ++b) payload[4 * i + b] = static_cast<uint8_t>(u >> (8 * b));
  }
  orvi::sendPacket(OrviPacket(orvi::makeHeader(0x12, orvi::DEV_CAMERA, 3, 0x8A), orvi::makePayload(payload)));
}
