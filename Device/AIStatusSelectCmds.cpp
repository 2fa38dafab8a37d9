// The hub's target-selection commands: see AIStatusSelectCmds.h.
#include "Device/AIStatusSelectCmds.h"

#include <glog/logging.h>

#include <cmath>

#include "Select/SelectApp.h"
#include "platform/log/PacketLog.h"

namespace {

namespace sel = commif::selection;

// 0 from the selection: the controllers start again for the new target; else refused.
void finish(int32_t r, HubReply& out) {
  // Every code other than kSelectDone becomes the same refusal, and the controllers are then not
  // restarted. On success the result is left as it came in.
  if (r != sel::kSelectDone) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  sel::action_after_target_change(true);
}

}  // namespace

void HubSelectCommands::onSelectByPoint(AIStatus&, const HubRequest& rq, HubReply& out) {
  const float x = rq.f32(0);
  const float y = rq.f32(4);
  PACKET_LOG(INFO) << "x = " << x << ", y = " << y;
  // NaN compares false with everything, so a plain range test further on could let it through. It
  // is stopped here, before the selection can clear the earlier targets.
  if (!std::isfinite(x) || !std::isfinite(y)) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  finish(sel::select_by_point(x, y), out);
}

void HubSelectCommands::onSelectByBox(AIStatus&, const HubRequest& rq, HubReply& out) {
  const float xmin = rq.f32(0), ymin = rq.f32(4), xmax = rq.f32(8), ymax = rq.f32(12);
  PACKET_LOG(INFO) << "xmin = " << xmin << ", ymin = " << ymin << ", xmax = " << xmax << ", ymax = " << ymax;
  // Only finiteness is tested here. The order of the corners and their place in the picture are
  // left to select_by_bbox, whose refusal comes back through finish.
  if (!std::isfinite(xmin) || !std::isfinite(ymin) || !std::isfinite(xmax) || !std::isfinite(ymax)) {
    out.result = orvi::RESULT_REFUSED;
    return;
  }
  BoundBox<float> box;
  box.reset(xmin, ymin, xmax, ymax);
  finish(sel::select_by_bbox(box), out);
}

void HubSelectCommands::onRemove(AIStatus& hub, const HubRequest&, HubReply&) { hub.clearTargets(); }

void HubSelectCommands::onSelectByDefault(AIStatus&, const HubRequest& rq, HubReply& out) {
  const uint8_t type = rq.u8(0);
  PACKET_LOG(INFO) << "type = " << int(type);
  // A non-zero type skips finish too, so the controllers are not restarted and the sender sees no
  // refusal.
  if (type == 0) finish(sel::select_largest(), out);
}
