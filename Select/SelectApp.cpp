// Target selection: see SelectApp.h.
#include "Select/SelectApp.h"

#include <glog/logging.h>

#include <climits>
#include <cmath>
#include <map>

#include "ProcessOptions.h"
#include "Select/SelectStatus.h"
#include "UserInfo/TargetGroup.h"
#include "platform/config/ParamStore.h"
#include "platform/frame/Detections.h"
#include "platform/runtime/CoalescingSlot.h"
#include "platform/runtime/Sleep.h"
#include "platform/runtime/WorkThreadPool.h"
#include "platform/log/PacketLog.h"

namespace commif {
namespace selection {
namespace {

using Mode = datashared::SelectTarget_Mode;

// Returned by value, so a caller that keeps the result works with the same ports from start to
// finish.
Options options() { return ProcessOptions<Options>::get(); }

std::vector<BoundBox<float>> detections(const Options& o) {
  return o.detections ? o.detections() : fetch_detPersonRois();
}

// Calling an empty std::function throws std::bad_function_call; the test turns an unfilled port
// into a no-op.
void call(const std::function<void()>& f) {
  if (f) f();
}
void call(const std::function<void(float)>& f, float v) {
  if (f) f(v);
}

// Busy in `mode` while it lives; busy cleared on every way out, exceptions included.
class StatusGuard {
 public:
  // The shared status holds one flag, not a count, so guards must not nest: the end of an inner
  // one would clear busy for the outer. The mode stays readable after the guard has gone.
  explicit StatusGuard(Mode mode) : _mode(mode) { singleton_SelectStatus()->set(_mode, true); }
  ~StatusGuard() { singleton_SelectStatus()->set(_mode, false); }
  StatusGuard(const StatusGuard&) = delete;
  StatusGuard& operator=(const StatusGuard&) = delete;

 private:
  Mode _mode;
};

bool inUnit(float v) { return v >= 0.f && v <= 1.f; }  // false for NaN

// The tap operations' range test: logged, and the caller returns 512.
bool tapPointAccepted(float x, float y) {
  if (inUnit(x) && inUnit(y)) return true;
  PACKET_LOG(ERROR) << "userpick point: x = " << x << ", y = " << y;
  return false;
}

float areaOf(const BoundBox<float>& b) { return (b.ymax - b.ymin) * (b.xmax - b.xmin); }

void storeOnly(const BoundBox<float>& box) {
  singleton_TargetGroup()->store_roi(box, true, SelectType::Default, "");
}

// The registered targets and their body boxes, in the registry's order.
struct Registered {
  std::map<int, TargetProperty> mapId2Prop;
  std::vector<BoundBox<float>> boxes;
};
// The boxes are derived from the same map copy that idAt() later walks. Fetching the map a second
// time for the id could pair a box index with another target if the registry changed in between.
Registered registered() {
  Registered r;
  r.mapId2Prop = singleton_TargetGroup()->fetch_property(0, false);
  r.boxes = select_roi(r.mapId2Prop);
  return r;
}
uint32_t idAt(const Registered& r, int matchIdx) { return registered_id_at(r.mapId2Prop, matchIdx); }

// Keeps the first box whose key is strictly better than every earlier one's.
template <typename Better>
int bestIndex(const std::vector<BoundBox<float>>& boxes, Better better) {
  // Stays -1 for an empty list, so callers test for that before indexing. Equal keys keep the
  // earlier box: areas 0.2, 0.3, 0.3 give index 1.
  int best = -1;
  for (size_t i = 0; i < boxes.size(); ++i)
    if (best < 0 || better(boxes[i], boxes[size_t(best)])) best = int(i);
  return best;
}

// With nobody detected it returns before touching the registry, so the current targets stay. The
// guard is taken first so that busy also covers fetching the detections.
int32_t selectByRule(Mode mode, bool (*better)(const BoundBox<float>&, const BoundBox<float>&)) {
  StatusGuard guard(mode);
  const std::vector<BoundBox<float>> dets = detections(options());
  if (dets.empty()) return kNoPerson;
  storeOnly(dets[size_t(bestIndex(dets, better))]);
  return kSelectDone;
}

struct Constraints {
  float pan, pitch;
};
Constraints readConstraints() {
  const ParamStore& p = *singleton_ParamStore();
  return {float(p.fetch_single("Gimbal_Pan_Speed_Constraint_For_Target_Changement", 0.0)),
          float(p.fetch_single("Gimbal_Pitch_Speed_Constraint_For_Target_Changement", 0.0))};
}

// The ports run one after another on the caller's thread, and an unfilled one is passed over
// without stopping the rest.
void resetAfterChange(const Options& o, bool changed, const Constraints& c) {
  if (changed) call(o.up.resetTarget);
  call(o.up.restartDistance);
  call(o.up.decayXSpd, c.pan);
  call(o.up.decayYSpd, c.pitch);
}

}  // namespace

// Works as a toggle. A point on a registered target drops all targets and succeeds; elsewhere the
// person under the point becomes the target. Once the coordinates are accepted the old targets go
// in either case, so a 512 for a point on nobody still leaves the registry cleared, while a 512
// for bad coordinates leaves it alone.
int32_t select_by_point(float x, float y) {
  // A NaN passes the range test below; refuse it before anything is dropped.
  if (!std::isfinite(x) || !std::isfinite(y)) return kPointRejected;
  if (x < 0.f || x > 1.f || y < 0.f || y > 1.f) return kPointRejected;
  const Point<float> point{x, y};
  // The registered boxes must be read before clear(), or a tap on a current target could not be
  // recognised.
  if (best_match_bodyroi_by_point(point, registered().boxes) >= 0) {
    singleton_TargetGroup()->clear();
    return kSelectDone;
  }
  singleton_TargetGroup()->clear();
  const std::vector<BoundBox<float>> dets = detections(options());
  const int hit = best_match_bodyroi_by_point(point, dets);
  if (hit < 0) return kPointRejected;
  storeOnly(dets[size_t(hit)]);
  return kSelectDone;
}

// NaN coordinates and boxes of zero width or height fail this test, and the registry is then
// untouched. Past it the old targets are dropped first, so a later 513 means no target is left.
int32_t select_by_bbox(const BoundBox<float>& box) {
  if (!(inUnit(box.xmin) && inUnit(box.ymin) && inUnit(box.xmax) && inUnit(box.ymax) &&
        box.xmin < box.xmax && box.ymin < box.ymax))
    return kBoxRejected;
  singleton_TargetGroup()->clear();
  const std::vector<BoundBox<float>> dets = detections(options());
  if (dets.empty()) return kBoxRejected;
  // The first of equal best overlaps wins, however many detections there are.
  const int best = bestIndex(dets, [&box](const BoundBox<float>& a, const BoundBox<float>& b) {
    return a.compute_iou(box) > b.compute_iou(box);
  });
  // The overlap must exceed 0.2. A box (0.25, 0, 0.75, 1) against a detection (0, 0, 0.5, 1)
  // shares 0.25 of a union of 0.75, about 0.33, and is accepted. The comparison is in double,
  // where the float nearest 0.2 is slightly larger than 0.2 and so passes.
  if (double(dets[size_t(best)].compute_iou(box)) > 0.2) {
    storeOnly(dets[size_t(best)]);
    return kSelectDone;
  }
  return kBoxRejected;
}

int32_t select_largest() {
  return selectByRule(datashared::SelectTarget_Mode_SELECTION_LARGEST,
                      [](const BoundBox<float>& a, const BoundBox<float>& b) { return areaOf(a) > areaOf(b); });
}

int32_t select_center() {
  return selectByRule(datashared::SelectTarget_Mode_SELECTION_HAND_POSE,
                      [](const BoundBox<float>& a, const BoundBox<float>& b) {
                        // Only the horizontal centre counts; height in the frame is ignored. A box
                        // from x 0.2 to 0.6 has its centre at 0.4, 0.1 from the middle, and beats
                        // one from 0.7 to 0.9, which is 0.3 away.
                        return std::fabs((a.xmin + a.xmax) * 0.5f - 0.5f) <
                               std::fabs((b.xmin + b.xmax) * 0.5f - 0.5f);
                      });
}

// Registered targets are tried before detections, so a tap on a tracked person is never taken as a
// new pick. The range test precedes the guard, so a tap out of range leaves the status unchanged.
int32_t select_by_tap(float x, float y, bool replace_all, bool deselect_on_hit, bool clear_on_miss) {
  if (!tapPointAccepted(x, y)) return kPointRejected;
  StatusGuard guard(datashared::SelectTarget_Mode_SELECTION_APP_PICK);
  const Point<float> point{x, y};
  Registered reg = registered();
  const int regHit = best_match_bodyroi_by_point(point, reg.boxes);
  if (regHit >= 0) {
    const uint32_t id = idAt(reg, regHit);
    // Drops only the target that was hit. Without the flag the tap still counts as done and
    // changes nothing.
    if (deselect_on_hit) singleton_TargetGroup()->erase(id);
    return kSelectDone;
  }
  const std::vector<BoundBox<float>> dets = detections(options());
  const int hit = best_match_bodyroi_by_point(point, dets);
  if (hit < 0) {
    if (clear_on_miss) singleton_TargetGroup()->clear();
    return kPointRejected;
  }
  // With two targets registered and replace_all false, three boxes are stored, the new one last.
  std::vector<BoundBox<float>> list = replace_all ? std::vector<BoundBox<float>>{} : reg.boxes;
  list.push_back(dets[size_t(hit)]);
  singleton_TargetGroup()->store_roi(list, true, SelectType::Default);
  return kSelectDone;
}

// Takes no StatusGuard, unlike select_by_tap, so the mode and busy flag stay as they were. It also
// tells an empty frame (514) from a tap that misses everyone (512), and neither case alters the
// registry.
int32_t select_by_app_pick(float x, float y) {
  if (!tapPointAccepted(x, y)) return kPointRejected;
  const Point<float> point{x, y};
  Registered reg = registered();
  const int regHit = best_match_bodyroi_by_point(point, reg.boxes);
  if (regHit >= 0) {
    singleton_TargetGroup()->erase(idAt(reg, regHit));
    return kSelectDone;
  }
  const std::vector<BoundBox<float>> dets = detections(options());
  if (dets.empty()) return kNoPerson;
  const int hit = best_match_bodyroi_by_point(point, dets);
  if (hit < 0) return kPointRejected;
  // At most one target: the picked person.
  singleton_TargetGroup()->store_roi(std::vector<BoundBox<float>>{dets[size_t(hit)]}, true,
                                     SelectType::Default);
  return kSelectDone;
}

int32_t clear_by_tap(float x, float y) {
  if (!tapPointAccepted(x, y)) return kPointRejected;
  StatusGuard guard(datashared::SelectTarget_Mode_SELECTION_APP_PICK);
  Registered reg = registered();
  const int regHit = best_match_bodyroi_by_point(Point<float>{x, y}, reg.boxes);
  if (regHit < 0) return kPointRejected;
  singleton_TargetGroup()->erase(idAt(reg, regHit));
  return kSelectDone;
}

int32_t fake_select() {
  singleton_TargetGroup()->clear();
  BoundBox<float> box;
  box.reset(0.1f, 0.1f, 0.9f, 0.9f);
  singleton_TargetGroup()->store_fake_target(box);
  return kSelectDone;
}

// Busy outlasts this call, since no guard clears it; select_stop() does. The guard of another
// selecting operation also clears it when that operation ends.
int32_t select_start() {
  singleton_TargetGroup()->clear();
  singleton_SelectStatus()->set(datashared::SelectTarget_Mode_SELECTION_APP_PICK, true);
  return kSelectDone;
}

int32_t select_stop() {
  singleton_SelectStatus()->set(false);
  return kSelectDone;
}

// Mode and flag come from a single get(), so they belong to the same moment; two separate reads
// could mix two states.
bool is_app_picking() {
  const SelectStatus::Status s = singleton_SelectStatus()->get();
  return s.first == datashared::SelectTarget_Mode_SELECTION_APP_PICK && s.second;
}

bool is_busy() { return singleton_SelectStatus()->get().second; }

void action_after_target_change(bool changed) {
  // Initialised on the first call and kept for the life of the process, so a later change in the
  // parameter store has no effect here.
  static const Constraints constraints = readConstraints();
  resetAfterChange(options(), changed, constraints);
}

int32_t refound_wait_ms(float latency) {
  const float ms = latency * 1000.0f;
  if (!std::isfinite(ms) || ms <= 0.f) return 0;
  // The float nearest INT32_MAX is 2147483648, which does not fit, and converting such a value is
  // undefined; hence the comparison in double. 1.5 s gives 1500, 0.0005 s gives 0, and 3000000 s
  // gives INT32_MAX.
  if (double(ms) >= double(INT32_MAX)) return INT32_MAX;
  return int32_t(ms);
}

uint32_t registered_id_at(const std::map<int, TargetProperty>& mapId2Prop, int matchIdx) {
  CHECK(matchIdx < int(mapId2Prop.size()));
  auto it = mapId2Prop.begin();
  // The index is a position in key order, not a key: with keys 3 and 7, index 1 yields the id
  // stored in the entry of key 7.
  std::advance(it, matchIdx);
  return it->second.id;
}

// Blocks its thread for the latency plus about 300 ms, as the pause also follows the last notice.
// The pauses are kept even when the notice port is empty.
void notify_target_refound_task(float latency) {
  const Options o = options();
  const int32_t ms = refound_wait_ms(latency);
  if (ms > 0) sleep_ms(ms);
  for (int i = 0; i < 3; ++i) {
    if (o.up.targetFoundNotify) o.up.targetFoundNotify(1);
    sleep_ms(100);
  }
}

CoalescingSlot& refound_notice_slot() {
  // Never destroyed: a runner the pool holds may outlive the process's statics.
  static CoalescingSlot* const slot =
      new CoalescingSlot("selection: target-found notices", [](std::function<void()> run) {
        // Read at each post rather than when the slot is built, so the slot does not freeze the
        // wiring of its first use.
        const Options o = options();
        if (o.post)
          o.post(std::move(run));
        else
          WorkThreadPool::Instance().post(std::move(run));
      });
  return *slot;
}

void action_after_target_refound() {
  static const float latency =
      float(singleton_ParamStore()->fetch_single("TargetReturnNotification_Time_Latency", 0.0));
  static const Constraints constraints = readConstraints();
  const Options o = options();
  // The lambda needs no capture because latency is static. The wait happens inside the task, so
  // the resets below are not delayed by it.
  refound_notice_slot().post([] { notify_target_refound_task(latency); });
  resetAfterChange(o, true, constraints);
}

}  // namespace selection
}  // namespace commif
