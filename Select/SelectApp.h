#pragma once
// Target selection: which detected person becomes the tracked target, or which registered
// target is dropped, from a point, a box or a rule (largest person, person nearest the
// centre); and the controller resets that follow a change of target.
//
// The hub calls select_by_point, select_by_bbox, select_largest, fake_select and
// action_after_target_change from its handlers; the other operations are for the caller
// outside the service that steps tracking. Coordinates are normalised (0..1). The
// operations take no lock of their own: each registry, status and controller call is atomic
// by itself, and serialising an outside caller with the hub is that caller's business.
//
// What the selection needs of modules above it (the framing controller, the distance
// observer, the gimbal speed controller, the hub's target-found notice) comes through the
// port in Options, which the service's wiring fills (ProcessOptions<Options>). An empty
// port does nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/util/geometry.h"

struct TargetProperty;
class CoalescingSlot;

namespace commif {
namespace selection {

// Result codes of the selecting operations.
constexpr int32_t kSelectDone = 0;
constexpr int32_t kPointRejected = 512;  // outside 0..1, or no person box under the point
constexpr int32_t kBoxRejected = 513;    // invalid box, or no detection overlaps it enough
constexpr int32_t kNoPerson = 514;       // nobody detected in the frame

// The calls that go up from the selection.
struct SelectionPort {
  // Resets the framing controller's per-target state (filters, values, dead-zone latches).
  std::function<void()> resetTarget;
  // Restarts the distance observer (its sample count back to 0).
  std::function<void()> restartDistance;
  // The gimbal speed controller's target-change decays, with the speed constraint.
  std::function<void(float)> decayXSpd;
  std::function<void(float)> decayYSpd;
  // The hub's target-found notice to a device.
  std::function<void(int destination)> targetFoundNotify;
};

struct Options {
  SelectionPort up;
  // The current frame's person boxes; empty: the runtime's (fetch_detPersonRois).
  std::function<std::vector<BoundBox<float>>()> detections;
  // Runs a task later on a work-pool thread; empty: the runtime's work pool.
  std::function<void(std::function<void()>)> post;
};

int32_t select_by_point(float x, float y);
int32_t select_by_bbox(const BoundBox<float>& box);
int32_t select_largest();
int32_t select_center();
int32_t select_by_tap(float x, float y, bool replace_all, bool deselect_on_hit, bool clear_on_miss);
int32_t select_by_app_pick(float x, float y);
int32_t clear_by_tap(float x, float y);
// Drops every target and registers a synthetic one (0.1, 0.1, 0.9, 0.9); always 0.
int32_t fake_select();
int32_t select_start();
int32_t select_stop();
bool is_app_picking();
bool is_busy();

// Resets the controllers after a change of target (the framing controller only when
// `changed`); the speed constraints are read once.
void action_after_target_change(bool changed);
// Posts the target-found notices to the work pool and returns at once, then resets the
// controllers as after a change of target. The notices of one refound run while at most one
// more waits (refound_notice_slot()): a refound while one waits takes its place, so a target
// that flickers in and out of view cannot pile up notice tasks.
void action_after_target_refound();
// The slot the notice tasks go through, on the `post` port (or the work pool): for its counts.
CoalescingSlot& refound_notice_slot();
// Waits `latency` seconds, then sends three target-found notices to device 1, 100 ms apart.
void notify_target_refound_task(float latency);
// The first wait of the notice task in milliseconds: 0 for a non-finite or non-positive
// latency, INT32_MAX beyond it, else latency x 1000 (single precision) truncated.
int32_t refound_wait_ms(float latency);

// The id of the registered target that a tap hit: index matchIdx of the registered boxes,
// which list the map's entries in its order. An index beyond the map is a fatal check.
uint32_t registered_id_at(const std::map<int, TargetProperty>& mapId2Prop, int matchIdx);

}  // namespace selection
}  // namespace commif
