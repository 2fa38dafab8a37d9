// The hub's settings and status commands; the lines of the registration table that name
// them are in AIStatusTable.cpp.

#include "Device/AIStatusSvcCmds.h"

#include <glog/logging.h>

#include <cmath>
#include <cstring>

#include "Device/AIJson.h"
#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "Proto/UsetPB.h"
#include "platform/link/Transceiver.h"
#include "platform/log/PacketLog.h"

namespace {

// The reply data of a fetch: every byte of a buffer built elsewhere.
void putBuffer(HubReply& out, const std::shared_ptr<Buffer>& b) {
  // A null or empty buffer adds no data and leaves the result alone, so the sender has to
  // recognise a missing record by the length of the reply.
  if (b && b->size() > 0) out.putBytes(b->data(), b->size());
}

// One framing offset (x when `horizontal`): |v| above 0.5, or not a number at all, is refused.
void setOneOffset(AIStatus& hub, const HubRequest& rq, HubReply& out, bool horizontal) {
  const float v = rq.f32(0);
  PACKET_LOG(INFO) << (horizontal ? "Offset-X = " : "Offset-Y = ") << v;
  // The limits are inclusive: 0.5 and -0.5 pass, 0.51 does not. The finiteness test is needed
  // because NaN > 0.5 is false, so the range test alone would accept NaN.
  if (!std::isfinite(v) || std::fabs(v) > 0.5f) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  // The axis that is not being set is passed as -1.0. The check above never lets that value
  // through for the requested axis, so it cannot be mistaken for an offset somebody asked for.
  if (horizontal)
    hub.setOffset(v, -1.0f);
  else
    hub.setOffset(-1.0f, v);
}

}  // namespace

// Without a version source in the hub's options the result is a zero-filled record, so
// onGimbalInfoFetch still has a full record to serialise.
GimbalVersion HubSvcCommands::gimbalVersion(AIStatus& hub) {
  return hub.opts_.gimbalVersion ? hub.opts_.gimbalVersion() : GimbalVersion{};
}

void HubSvcCommands::onInfoFetch(AIStatus& hub, const HubRequest&, HubReply& out) {
  uint32_t word;
  {
    // The lock covers just the copy of the word. The reply is built after it is released, so
    // versionMutex is not held during reply work.
    std::lock_guard<std::recursive_mutex> lk(hub.versionMutex);
    word = hub.versionWord;
  }
  out.putU32(word);
}

void HubSvcCommands::onFuncCfg(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const int key = rq.u8(0);
  const int value = rq.u8(1);
  PACKET_LOG(INFO) << "key = " << key << ", val = " << value;
  // onCameraCfgAi takes the same two bytes but passes false as the third argument and pushes the
  // status afterwards. Keep that difference when changing either one.
  hub.config(key, value, true);
}

void HubSvcCommands::onGimbalInfoFetch(AIStatus& hub, const HubRequest&, HubReply& out) {
  putBuffer(out, GimbalUtil::VersionSerializeAsString(gimbalVersion(hub)));
}

void HubSvcCommands::onMoveViewByPoint(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const float x = rq.f32(0);
  const float y = rq.f32(4);
  PACKET_LOG(INFO) << "x = " << x << ", y = " << y;
  // Both coordinates must be finite before the view is moved. No range is tested here, so any
  // finite pair goes on to moveViewByPoint as sent.
  if (!std::isfinite(x) || !std::isfinite(y)) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  hub.moveViewByPoint(x, y);
}

void HubSvcCommands::onTestHandpose(AIStatus& hub, const HubRequest&, HubReply&) {
  // The flags are changed under testMutex. Just element 2 is raised, the other flags keep their
  // state, and this command has no way to lower it again.
  std::lock_guard<std::recursive_mutex> lk(hub.testMutex);
  hub.testFlags[2] = true;
}

void HubSvcCommands::onSetSpeedMode(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const int mode = rq.u8(0);
  PACKET_LOG(INFO) << "SpeedMode = " << mode;
  hub.setSpeedMode(mode);
}

void HubSvcCommands::onSetOffsetX(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  setOneOffset(hub, rq, out, true);
}

void HubSvcCommands::onSetOffsetY(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  setOneOffset(hub, rq, out, false);
}

void HubSvcCommands::onClipsCfg(AIStatus&, const HubRequest& rq, HubReply& out) {
  // The table line accepts any length for this command, so the size has to be checked here before
  // bytes 0 and 1 are read for the log.
  if (rq.size() == 2) PACKET_LOG(INFO) << "cc_key = " << int(rq.u8(0)) << ", cc_val = " << int(rq.u8(1));
  // No clip setting is kept: the block's clip bytes are constants.
  out.result = orvi::RESULT_BAD_LENGTH;
}

void HubSvcCommands::onFetchUserInfo(AIStatus&, const HubRequest&, HubReply& out) { putBuffer(out, getUserInfo()); }

void HubSvcCommands::onHandposeCfg(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const int id = rq.u8(0);
  const int action = rq.u8(1);
  PACKET_LOG(INFO) << "hpID = " << id << ", hpAction = " << action;
  hub.configHpAction(id, action);
}

void HubSvcCommands::onGetHpInterpList(AIStatus& hub, const HubRequest&, HubReply& out) {
  std::unordered_map<int, int> actions;
  {
    // The map is copied under its lock and the copy is walked afterwards. A change made by another
    // thread meanwhile therefore cannot invalidate the iteration or make the count disagree with
    // the pairs.
    std::lock_guard<std::recursive_mutex> lk(hub.hpActionMutex);
    actions = hub.hpActions;
  }
  // Three entries give 1 + 3 * 2 = 7 data bytes. The pairs come in the order of an unordered map,
  // so a reader must go by the key and not by the position.
  out.putU8(uint8_t(actions.size() & 0xFF));
  for (const auto& kv : actions) {
    // Just the low byte is sent: a key of 5 goes out as 0x05, and -1 would go out as 0xFF.
    out.putU8(uint8_t(kv.first & 0xFF));
    out.putU8(uint8_t(kv.second & 0xFF));
  }
}

void HubSvcCommands::onUpgradeNotified(AIStatus&, const HubRequest& rq, HubReply& out) {
  // The answer goes out first; the link's byte is cleared whether or not one was wanted.
  orvi::reply(rq.header, orvi::RESULT_OK);
  // The reply has already been sent by the call above. This mark tells the frame that the answer
  // is not left to it, which keeps the sender from getting a second one.
  out.deferred = true;
  Transceiver::Instance()->clearUpgradeNotice();
}

void HubSvcCommands::setPitchBound(AIStatus& hub, const HubRequest& rq, HubReply& out, bool upper) {
  // Both the empty payload and an out-of-range value take the gimbal's current pitch: while no
  // gimbal status has arrived there is none, and the bound is refused unchanged.
  const bool haveGimbalPitch = hub.gimbalStatus().received();
  // An empty payload takes the gimbal's current pitch, one degree beyond it.
  if (rq.size() == 0) {
    // A record from GimbalStatus::fresh() has a pitch of 0. Without this test an empty request
    // would set the upper bound to 1.0 or the lower one to -1.0 from a pose that was never
    // measured.
    if (!haveGimbalPitch) {
      PACKET_LOG(ERROR) << "No gimbal status yet: pitch bound unchanged";
      out.result = orvi::RESULT_REFUSED;
      return;
    }
    const float p = hub.gimbalStatus().pitch_d;
    PACKET_LOG(WARNING) << "Use Gimbal Current Status Instead, pitch degree is " << p;
    // The margin widens the allowed range on the side being set: at a pitch of 20 degrees the
    // upper bound becomes 21 and the lower one 19, so the present pose stays inside.
    if (upper)
      hub.setPitchChecker_pitchMax(p + 1.0f, true);
    else
      hub.setPitchChecker_pitchMin(p - 1.0f, true);
    return;
  }
  const float d = rq.f32(0);
  PACKET_LOG(INFO) << (upper ? "Set pitch_max : " : "Set pitch_min : ") << d;
  // A value that is not finite is refused in every case, while one outside the range is refused
  // just when no gimbal status exists. For example, 100 passes, and 120 is refused without a
  // status but handed to the setter unchanged with one. The replacement by the current pitch is
  // therefore not made in this method.
  if (!std::isfinite(d) || ((d < -100.0f || d > 100.0f) && !haveGimbalPitch)) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  if (upper)
    hub.setPitchChecker_pitchMax(d, true);
  else
    hub.setPitchChecker_pitchMin(d, true);
}

void HubSvcCommands::onSetPitchMax(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  setPitchBound(hub, rq, out, true);
}

void HubSvcCommands::onSetPitchMin(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  setPitchBound(hub, rq, out, false);
}

void HubSvcCommands::onSetKeepSeconds(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const int32_t seconds = rq.i32(0);
  PACKET_LOG(INFO) << "Set keep_seconds : " << seconds;
  hub.setPitchChecker_keepSeconds(seconds, true);
}

// The bound is read with a single load and no mutex. The two bounds are fetched by separate
// commands, so a client that reads both may see a change made between the two requests.
void HubSvcCommands::onGetPitchMax(AIStatus& hub, const HubRequest&, HubReply& out) { out.putF32(hub.pitchMax.load()); }

void HubSvcCommands::onGetPitchMin(AIStatus& hub, const HubRequest&, HubReply& out) { out.putF32(hub.pitchMin.load()); }

void HubSvcCommands::onGetKeepSeconds(AIStatus& hub, const HubRequest&, HubReply& out) {
  out.putI32(hub.keepSeconds.load());
}

void HubSvcCommands::onConfigHandposeSpecified(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const uint8_t type = rq.u8(0);
  // Any non-zero command byte means enable, and it is reduced to a bool here so that the status
  // block holds exactly 0 or 1: a command of 7 is stored as 1.
  const bool e = rq.u8(1) != 0;
  PACKET_LOG(INFO) << "Set type : " << int(type) << ", cmd=" << (e ? "ENABLE" : "DISABLE");
  if (type == 0) {
    // The switch goes to two places, first the live status block and then the function settings
    // through persistFuncSet. The savable accessor and the setter passed there must name the same
    // field as the block write, or the live and the stored switch drift apart.
    hub.updateBlock([e](AIStatusStru& b) { b.hp_ts = e ? 1 : 0; });
    hub.persistFuncSet(&uset::AIFuncSetting::hp_ts_savable, [e](uset::AIFuncSetting& f) { f.set_hp_ts(e); });
  } else if (type == 1) {
    hub.updateBlock([e](AIStatusStru& b) { b.hp_zoom = e ? 1 : 0; });
    hub.persistFuncSet(&uset::AIFuncSetting::hp_zoom_savable, [e](uset::AIFuncSetting& f) { f.set_hp_zoom(e); });
  } else {
    PACKET_LOG(ERROR) << "type error: " << char(type);
    out.result = orvi::RESULT_REFUSED;
  }
}

void HubSvcCommands::onConfigCtrlMode(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const uint8_t mode = rq.u8(0);
  PACKET_LOG(INFO) << "Set mode : " << int(mode);
  // The mode is unsigned, so one comparison covers the range. It comes before both writes, so a
  // mode of 3 leaves the block and the stored setting as they were.
  if (mode > 2) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  hub.updateBlock([mode](AIStatusStru& b) { b.ctrl_mode = mode; });
  hub.persistFuncSet(&uset::AIFuncSetting::ctrl_mode_savable,
                     [mode](uset::AIFuncSetting& f) { f.set_ctrl_mode(mode); });
}

void HubSvcCommands::onFetchShortStatus(AIStatus& hub, const HubRequest&, HubReply& out) {
  constexpr size_t kShortStatusSize = 39;  // block bytes 0-38
  uint8_t bytes[kAIStatusSize];
  statusToBytes(hub.getBlock(), bytes);
  // The whole block is first copied out, then cut. The 39 bytes reach past hp_zratio at 33 to 36
  // and take in the first two bytes of reserved37. Moving a field across that edge changes this
  // reply as well as the full status.
  out.putBytes(bytes, kShortStatusSize);
}

void HubSvcCommands::onSetHandposeZratio(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const float ratio = rq.f32(0);
  PACKET_LOG(INFO) << "handpose zoom ratio = " << ratio;
  // Just NaN and the infinities are stopped here. Any finite ratio goes to setHpZratio as sent.
  if (!std::isfinite(ratio)) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  hub.setHpZratio(ratio, true);
}

// The handler raises a flag and returns, so the reply does not mean that an image has been
// written. Being a flag and not a counter, it merges requests that arrive while it is still set.
void HubSvcCommands::onDumpImage(AIStatus& hub, const HubRequest&, HubReply&) { hub.dumpImageRequested.store(true); }

void HubSvcCommands::onSetAutoZoomScale(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  constexpr uint8_t kScaleOutOfRange = 1;
  const float s = rq.f32(0);
  PACKET_LOG(INFO) << "Set scale : " << s;
  // Compared in double precision against the double constants: 0.3 in single precision lies
  // above 0.3 and is taken, 0.6 in single precision lies above 0.6 and is refused.
  const double d = s;
  // Widening a float to double is exact. The float nearest 0.3 becomes about 0.300000012 and
  // passes; the one nearest 0.6 becomes about 0.600000024 and fails, so the largest scale taken is
  // the next float below, about 0.59999996.
  if (!std::isfinite(d) || d < 0.3 || d > 0.6) {
    PACKET_LOG(ERROR) << "scale invalid: " << s;
    out.result = kScaleOutOfRange;
    return;
  }
  hub.setAutoZoomScale(s, true);
}

void HubSvcCommands::onGetAutoZoomScale(AIStatus& hub, const HubRequest&, HubReply& out) {
  out.putF32(hub.autoZoomScale.load());
}

void HubSvcCommands::onSetAutoZoomSpeed(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const int32_t speed = rq.i32(0);
  PACKET_LOG(INFO) << "Set speed : " << speed;
  // The raw number goes to the setter, and the clamping is not done here. This handler has no
  // refusal, so a speed of 500 is still answered as done; onGetAutoZoomSpeed tells the sender
  // which speed is in force.
  hub.setAutoZoomSpd(speed, true);
}

void HubSvcCommands::onGetAutoZoomSpeed(AIStatus& hub, const HubRequest&, HubReply& out) {
  out.putI32(hub.autoZoomSpeed.load());
}

void HubSvcCommands::onCameraCfgAi(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const int key = rq.u8(0);
  const int value = rq.u8(1);
  PACKET_LOG(INFO) << "key = " << key << ", val = " << value;
  hub.config(key, value, false);
  // The push must follow config, so that the status sent out already reflects the change. It goes
  // out whatever config made of the key, even if nothing changed.
  hub.pushStatus(orvi::DEV_APP);
}
