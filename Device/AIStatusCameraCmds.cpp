// The hub's camera commands, the mirror change and check, and the mirror and flip agreement:
// see AIStatusCameraCmds.h.
#include "Device/AIStatusCameraCmds.h"

#include <glog/logging.h>

#include <cmath>
#include <cstring>

#include "WireCodec.h"
#include "platform/log/PacketLog.h"

namespace {

// The mirror change's poll, its resend period and how many resends it makes.
constexpr int64_t kMirrorPollMs = 10;
constexpr double kMirrorResendMs = 500.0;
constexpr int kMirrorResends = 4;
constexpr uint8_t kMirrorNotShown = 255;
// The mirror check's rounds and their wait, and how often it looks for the camera's first
// status (the camera client asks for it every 100 ms until it comes).
constexpr int kMirrorCheckRounds = 3;
constexpr int64_t kMirrorCheckWaitMs = 500;
constexpr int64_t kMirrorCheckStatusPollMs = 100;

// Byte offsets in the camera's 32-byte status record.
constexpr size_t kTicksOffset = 17;

void putU16(HubReply& out, uint16_t v) {
  uint8_t b[2];
  wire::Writer(b, sizeof b).u16(v);
  out.putBytes(b, sizeof b);
}

}  // namespace

void HubCameraCommands::onFetchZoomRatio(AIStatus& hub, const HubRequest&, HubReply& out) {
  const float ratio = hub.cameraZoom().ratio;
  const uint32_t tenths = static_cast<uint32_t>(roundf(ratio * 10.0f));
  putU16(out, uint16_t(tenths & 0xFFFFu));
}

void HubCameraCommands::onFetchHybridZoomRatio(AIStatus& hub, const HubRequest&, HubReply& out) {
  out.putF32(hub.cameraZoom().ratio);
}

void HubCameraCommands::onFetchSensorTicks(AIStatus& hub, const HubRequest&, HubReply& out) {
  const CameraStatus status = hub.cameraStatus();
  uint8_t record[sizeof(CameraStatus)];
  std::memcpy(record, &status, sizeof record);
  out.putBytes(record + kTicksOffset, 4);
}

void HubCameraCommands::onFetchZoomStep(AIStatus& hub, const HubRequest&, HubReply& out) {
  putU16(out, uint16_t(uint32_t(hub.cameraZoom().zoomStep) & 0xFFFFu));
}

void HubCameraCommands::onSetZoomRatio(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  const int speed = int8_t(rq.u8(0));
  const float ratio = rq.f32(1);
  PACKET_LOG(INFO) << "zmspd = " << speed << ", ratio = " << ratio;
  const float maxRatio = hub.cameraMaxRatio();
  // Written so that a ratio that is not a number is refused too.
  if (!(ratio >= 1.0f && ratio <= maxRatio) || speed < 0 || speed > 100) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  if (hub.opts_.setHybridZoomRatio) hub.opts_.setHybridZoomRatio(speed, ratio, true);
}

void HubCameraCommands::onStopZoom(AIStatus& hub, const HubRequest&, HubReply&) {
  if (hub.opts_.stopZoom) hub.opts_.stopZoom(true);
}

void HubCameraCommands::onStopHybridZoom(AIStatus& hub, const HubRequest&, HubReply&) {
  if (hub.opts_.stopHybridZoom) hub.opts_.stopHybridZoom(true);
}

void HubCameraCommands::onSetMirror(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  PACKET_LOG(INFO) << "Mirror = " << int(rq.u8(0));
  const OrviProtoHeader header = rq.header;
  const std::shared_ptr<Buffer> payload = rq.payload;
  AIStatus* h = &hub;
  // The task answers; a request replaced by a newer one before its task began, or whose task
  // the work pool refused, is answered 254 here and now.
  hub.taskSlot(AIStatus::TaskKind::kMirrorChange)
      .post([h, header, payload] { mirrorChangeTask(*h, header, payload); },
            [header] {
              if ((header.packetType & 3) == 2) orvi::reply(header, orvi::RESULT_REFUSED);
            });
  out.deferred = true;
}

void HubCameraCommands::mirrorChangeTask(AIStatus& hub, const OrviProtoHeader& header,
                                         const std::shared_ptr<Buffer>& payload) {
  const bool wanted = HubRequest{header, payload}.u8(0) != 0;
  bool current = hub.cameraStatus().mirror != 0;
  uint8_t result = orvi::RESULT_OK;
  if (current != wanted) {
    hub.clearTargets();
    const bool flip = hub.cameraFlip();
    hub.setMirrorAndFlip(wanted, flip);
    double since = hub.nowSeconds();
    int resends = 0;
    for (;;) {
      if (!hub.pause(kMirrorPollMs)) return;  // the hub is going: no answer
      current = hub.cameraStatus().mirror != 0;
      if ((hub.nowSeconds() - since) * 1000.0 > kMirrorResendMs) {
        hub.setMirrorAndFlip(wanted, flip);
        ++resends;
        since = hub.nowSeconds();
        if (resends == kMirrorResends) {
          result = current == wanted ? uint8_t(orvi::RESULT_OK) : kMirrorNotShown;
          break;
        }
      }
      if (current == wanted) break;
    }
  }
  if ((header.packetType & 3) == 2) orvi::reply(header, result);
}

// ---- the hub's own mirror and flip work ----

void AIStatus::mirrorCheckTask(bool mirror) {
  LOG(WARNING) << "Camera Check Begin ...";
  // Until the camera has reported, its record is a placeholder (mirror 0, flip 0): comparing
  // with it would leave a mirrored camera as it is, and a request would un-flip the camera.
  const double since = nowSeconds();
  while (!cameraHasStatus()) {
    if ((nowSeconds() - since) * 1000.0 >= double(kMirrorCheckStatusWaitMs)) {
      LOG(ERROR) << "Camera Check: no camera status after " << kMirrorCheckStatusWaitMs / 1000
                 << " s, mirror not checked.";
      return;
    }
    if (!pause(kMirrorCheckStatusPollMs)) return;  // the hub is going
  }
  const bool flip = cameraStatus().flip != 0;
  bool shown = false;
  for (int round = 0; round < kMirrorCheckRounds; ++round) {
    if ((cameraStatus().mirror != 0) == mirror) {
      shown = true;
      break;
    }
    setMirrorAndFlip(mirror, flip);
    if (!pause(kMirrorCheckWaitMs)) return;  // the hub is going
  }
  if (!shown) LOG(ERROR) << "Camera Change to Mirror " << (mirror ? 1 : 0) << " Failed.";
  LOG(WARNING) << "Camera Check finished.";
}

void AIStatus::mirrorFlipAgreement() {
  // Nothing to agree on until both have reported: before its first status the gimbal's record
  // reads "upright" and the camera's "neither mirrored nor flipped", whatever they are.
  const GimbalStatus gimbal = gimbalStatus();
  if (!gimbal.received() || !cameraHasStatus()) return;
  // The gimbal's mounting byte: 1 hangs upside down, 0 upright; any other value says nothing.
  const uint8_t mounting = gimbal.baseStatus;
  const bool flip = cameraFlip();
  if ((mounting == 0 && flip) || (mounting == 1 && !flip)) {
    clearTargets();
    const bool mirror = cameraStatus().mirror != 0;
    setMirrorAndFlip(!mirror, mounting != 0);
  }
}
