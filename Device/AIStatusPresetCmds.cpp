// The hub's gimbal preset commands and tasks: see AIStatusPresetCmds.h.
#include "Device/AIStatusPresetCmds.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Device/Gimbal.h"
#include "WireCodec.h"
#include "platform/config/ParamStore.h"
#include "platform/link/Transceiver.h"
#include "platform/util/base64.h"
#include "platform/log/PacketLog.h"

namespace {

// Commands 0x3A and 0x3B, and the trigger tasks, use this id for the init preset.
constexpr int kInitPresetId = -1;
constexpr int kLostPresetId = -2;
// The delayed trigger waits this long before the move, so that tracking has let go.
constexpr int64_t kTriggerDelayMs = 100;
// The reach-wait: one check every poll, at least this long a wait, and a last pause after
// arrival.
constexpr int64_t kReachPollMs = 500;
constexpr int kMinExpectedMoveMs = 1000;
constexpr int64_t kAfterArrivalMs = 1000;
// The longest preset name taken, in bytes: generous for a label a person types, and every
// name change rewrites the whole settings document.
constexpr int32_t kMaxPresetNameBytes = 255;

bool finite(float a, float b, float c, float d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

}  // namespace

// ---- helpers ----

Gimbal& HubPresetCommands::gimbal(AIStatus& hub) {
  Gimbal* g = hub.opts_.gimbal ? hub.opts_.gimbal() : nullptr;
  if (!g) throw std::runtime_error("no gimbal client");
  return *g;
}

void HubPresetCommands::putEntry(std::vector<uint8_t>& out, int id, const GimbalPreSet& p) {
  wire::Writer w;
  w.i32(id).f32(p.roll).f32(p.pitch).f32(p.yaw).f32(p.ratio);
  const std::vector<uint8_t> entry = w.take();
  out.insert(out.end(), entry.begin(), entry.end());
}

std::vector<uint8_t> HubPresetCommands::listBytes(const std::unordered_map<int, GimbalPreSet>& table) {
  const size_t n = std::min<size_t>(table.size(), kMaxGimbalPresets);
  if (table.size() > n)
    PACKET_LOG(WARNING) << "gimbal preset list: " << table.size() << " presets stored, the list carries the first " << n
                 << ".";
  std::vector<uint8_t> out;
  out.reserve(4 + 20 * n);
  wire::Writer w;
  w.i32(int32_t(n));
  out = w.take();
  size_t i = 0;
  for (const auto& kv : table) {
    if (i++ == n) break;
    putEntry(out, kv.first, kv.second);
  }
  return out;
}

void HubPresetCommands::delayedTrigger(AIStatus& hub, int id) {
  Gimbal* g = &gimbal(hub);
  if (hub.opts_.clearTargets) hub.opts_.clearTargets();
  // One move waits at most: a newer trigger takes its place (the last one asked for wins).
  hub.taskSlot(AIStatus::TaskKind::kPresetTrigger).post([&hub, g, id] {
    if (!hub.pause(kTriggerDelayMs)) return;
    g->triggerPreset(id, -1.0f, -1.0f);
  });
}

// ---- the commands ----

void HubPresetCommands::onAdd(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const int32_t id = rq.i32(0);
  const float roll = rq.f32(4), pitch = rq.f32(8), yaw = rq.f32(12), ratio = rq.f32(16);
  PACKET_LOG(WARNING) << "id=" << id << ", yaw=" << yaw << ", pitch=" << pitch << ", roll=" << roll << ", ratio = " << ratio;
  if (!finite(roll, pitch, yaw, ratio)) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  // A negative id is only logged by the client and answered 0, as it always was.
  if (!gimbal(hub).addPreset(id, yaw, pitch, roll, ratio) && id >= 0) out.result = orvi::RESULT_REFUSED;
}

void HubPresetCommands::onRemove(AIStatus& hub, const HubRequest& rq, HubReply&) { gimbal(hub).removePreset(rq.i32(0)); }

void HubPresetCommands::onQuery(AIStatus& hub, const HubRequest&, HubReply& out) {
  out.data = listBytes(gimbal(hub).queryPreset());
}

void HubPresetCommands::onTrigger(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const int32_t id = rq.i32(0);
  PACKET_LOG(WARNING) << "Trigger Preset ID: " << id;
  delayedTrigger(hub, id);
}

void HubPresetCommands::onTriggerInit(AIStatus& hub, const HubRequest&, HubReply&) {
  delayedTrigger(hub, kInitPresetId);
}

namespace {

// 0x35 / 0x37: roll, pitch, yaw, ratio; a value that is not finite changes nothing.
template <typename Set>
void setSpecial(const HubRequest& rq, HubReply& out, Set set) {
  const float roll = rq.f32(0), pitch = rq.f32(4), yaw = rq.f32(8), ratio = rq.f32(12);
  PACKET_LOG(WARNING) << "yaw=" << yaw << ", pitch=" << pitch << ", roll=" << roll << ", ratio = " << ratio;
  if (!finite(roll, pitch, yaw, ratio)) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  set(yaw, pitch, roll, ratio);
}

}  // namespace

void HubPresetCommands::onSetInit(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  Gimbal& g = gimbal(hub);
  setSpecial(rq, out, [&g](float yaw, float pitch, float roll, float ratio) {
    g.setPresetInit(yaw, pitch, roll, ratio, true);
  });
}

void HubPresetCommands::onSetLost(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  Gimbal& g = gimbal(hub);
  setSpecial(rq, out, [&g](float yaw, float pitch, float roll, float ratio) {
    g.setPresetLost(yaw, pitch, roll, ratio, true);
  });
}

void HubPresetCommands::onGetInit(AIStatus& hub, const HubRequest&, HubReply& out) {
  putEntry(out.data, kInitPresetId, gimbal(hub).initialPreset());
}

void HubPresetCommands::onGetLost(AIStatus& hub, const HubRequest&, HubReply& out) {
  putEntry(out.data, kLostPresetId, gimbal(hub).lostPreset());
}

void HubPresetCommands::onSetName(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const int64_t size = rq.size();
  if (size <= 7) {
    out.result = orvi::RESULT_BAD_LENGTH;
    return;
  }
  const int32_t id = rq.i32(0);
  const int32_t length = rq.i32(4);
  if (length <= 0) {
    PACKET_LOG(ERROR) << "(gimbal preset set name) name len: " << length;
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  // In 64 bits: a length near 2^31 must not wrap into a match.
  const int64_t wanted = int64_t(length) + 8;
  if (size != wanted) {
    PACKET_LOG(ERROR) << "(gimbal preset set name) packet size check failed, req " << wanted << ", but recv " << size;
    out.result = orvi::RESULT_BAD_LENGTH;
    return;
  }
  if (length > kMaxPresetNameBytes) {
    PACKET_LOG(ERROR) << "(gimbal preset set name) name len: " << length << ", longer than " << kMaxPresetNameBytes
               << " bytes";
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  const std::string text = encode_base64(rq.data() + 8, size_t(length));
  if (!gimbal(hub).setPresetName(id, text)) out.result = orvi::RESULT_REFUSED;
}

void HubPresetCommands::onGetName(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  bool found = false;
  const std::string text = gimbal(hub).getPresetName(rq.i32(0), &found);
  if (!found) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  const std::string name = text.empty() ? std::string() : decode_base64(text);
  out.putI32(int32_t(name.size()));
  out.putBytes(name.data(), name.size());
}

// ---- the hub's operations ----

void AIStatus::triggerPreset(int id) {
  if (id < kLostPresetId) {
    PACKET_LOG(ERROR) << "invalid preset id: " << id;
    return;
  }
  static const float tolerance = float(singleton_ParamStore()->fetch_single("Gimbal_Reached_Gap", 0.0));
  Gimbal* g = opts_.gimbal ? opts_.gimbal() : nullptr;
  if (!g) {
    PACKET_LOG(ERROR) << "preset " << id << " not triggered: no gimbal client";
    return;
  }
  CoalescingSlot& slot = taskSlot(TaskKind::kPresetWait);
  slot.post([this, g, id, &slot] {
    int t = g->triggerPreset(id, -1.0f, -1.0f);
    // An id that names no preset sent nothing: it is never reached, whatever the client's
    // reach test says of an unknown id, and ends with the failure line.
    const bool sent = t >= 0;
    if (t < kMinExpectedMoveMs) t = kMinExpectedMoveMs;
    const int limit = int(std::trunc(2.0f * float(t)));
    const double start = nowSeconds();
    for (;;) {
      if (!pause(kReachPollMs)) return;
      const double elapsedMs = (nowSeconds() - start) * 1000.0;
      if (sent && g->hasReachedPreset(id, tolerance)) {
        LOG(WARNING) << "Preset Finished: " << elapsedMs << " ms.";
        pause(kAfterArrivalMs);
        return;
      }
      if (slot.newerWaiting()) {
        LOG(WARNING) << "Preset wait for preset_id=" << id << " ended after " << elapsedMs
                     << " ms: another preset move was asked for.";
        return;
      }
      if (elapsedMs > limit) {
        LOG(ERROR) << "Gimbal trigger preset failed, preset_id=" << id << ", after waiting for " << limit << " ms.";
        return;
      }
    }
  });
}

// The push carries what the query reply carries after its result byte: the count, then the
// entries.
void AIStatus::pushGimbalPreset(int destination) {
  Gimbal* g = opts_.gimbal ? opts_.gimbal() : nullptr;
  if (!g) {
    LOG(ERROR) << "preset list not pushed: no gimbal client";
    return;
  }
  const std::vector<uint8_t> bytes = HubPresetCommands::listBytes(g->queryPreset());
  orvi::sendPacket(OrviPacket(orvi::makeHeader(orvi::TYPE_NOTIFY, uint8_t(destination), orvi::SET_AI, 0x34),
                              orvi::makePayload(bytes)));
}
