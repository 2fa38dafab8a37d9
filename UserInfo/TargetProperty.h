#pragma once
// The evidence kept for every registered target: its body box, whether it is alive, its
// re-identification features and its face feature. Several producers ("updaters", numbers of
// the enumeration "TARGETUPDATER") write records of each kind; a trace keeps the latest
// record of every updater and admits a new one only under the kind's priority table.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "BlobBase.h"
#include "platform/runtime/Clock.h"
#include "platform/util/geometry.h"

// How a target was selected. Kept in its body-box record, read by the framing controller.
enum class SelectType : int32_t { Default = 0 };

using SteadyClock = Clock<std::chrono::steady_clock>;
using UpdaterPriorityTable = std::unordered_map<uint64_t, int>;

class TargSubPropBase {
 public:
  explicit TargSubPropBase(uint64_t updater_) : updater(updater_) {}
  virtual ~TargSubPropBase() = default;

  virtual std::string print() const = 0;
  // The kind's updater -> priority table; an updater missing from it may not write the kind.
  virtual const UpdaterPriorityTable& mapUpdater2Priority() const = 0;
  // A new record of the same class with every field copied (shared handles are shared).
  virtual std::shared_ptr<TargSubPropBase> clone() const = 0;

  // Whether this record may replace peer: a strictly higher priority, or a strictly later
  // time. An updater missing from the table ends the process.
  bool acceptable_comparedto(const TargSubPropBase& peer) const;

  uint64_t updater = 0;
  double time = -1.0;
  double storedAt = -1.0;
};

class TargSubPropBodyRoi : public TargSubPropBase {
 public:
  explicit TargSubPropBodyRoi(uint64_t updater_) : TargSubPropBase(updater_) {}
  std::string print() const override;
  const UpdaterPriorityTable& mapUpdater2Priority() const override;
  std::shared_ptr<TargSubPropBase> clone() const override;

  BoundBox<float> box;
  SelectType selectType = SelectType::Default;
  bool genuine = true;
};

class TargSubPropAlive : public TargSubPropBase {
 public:
  explicit TargSubPropAlive(uint64_t updater_) : TargSubPropBase(updater_) {}
  std::string print() const override;
  const UpdaterPriorityTable& mapUpdater2Priority() const override;
  std::shared_ptr<TargSubPropBase> clone() const override;

  bool alive = true;
};

class TargSubPropReid : public TargSubPropBase {
 public:
  struct CachedFeatTmpl {
    bool filled = false;
    float scale = 0.0f;
    std::shared_ptr<BlobGeneral<float>> feature;
  };

  // With the hub's target type 0: one empty template per scale of scaleTable(), each
  // feature shaped like the re-identification network's output; otherwise no templates.
  explicit TargSubPropReid(uint64_t updater_);
  std::string print() const override;
  const UpdaterPriorityTable& mapUpdater2Priority() const override;
  std::shared_ptr<TargSubPropBase> clone() const override;

  // 0.05 to 0.5 in steps of 0.05, then 0.6 to 1.0 in steps of 0.1.
  static std::vector<float> scaleTable();

  uint32_t aux0 = 0;
  uint32_t aux1 = 0;
  std::vector<CachedFeatTmpl> templates;
  SteadyClock clock;
  std::shared_ptr<void> auxHandle0;
  std::shared_ptr<void> auxHandle1;
};

class TargSubPropFace : public TargSubPropBase {
 public:
  explicit TargSubPropFace(uint64_t updater_)
      : TargSubPropBase(updater_), pushClock(std::make_shared<SteadyClock>()) {}
  std::string print() const override;
  const UpdaterPriorityTable& mapUpdater2Priority() const override;
  std::shared_ptr<TargSubPropBase> clone() const override;

  // Hands a face feature (given, or this record's own when the given one is null) to the
  // private feature server when more than `seconds` passed on pushClock since the last
  // push, or when forced; restarts pushClock then. Safe from several threads at once, also
  // through clones that share pushClock.
  void push(float seconds, bool force, std::shared_ptr<BlobGeneral<float>> feature);

  uint32_t aux0 = 0;
  uint32_t aux1 = 0;
  std::shared_ptr<BlobGeneral<float>> feature;
  std::shared_ptr<void> auxHandle;
  std::shared_ptr<SteadyClock> pushClock;
};

// The latest record of every updater of one kind, for one target.
class TargSubPropBaseTrace {
 public:
  // Takes a clone of the record when it is acceptable against every record held; stamps
  // pRecord->storedAt. False, logged, when refused, or when pRecord is null.
  bool store(const std::shared_ptr<TargSubPropBase>& pRecord);
  // A copy of the most recently stored record, labelled for `updater` (time = when it was
  // stored, storedAt = -1); null when the trace is empty.
  std::shared_ptr<TargSubPropBase> fetch(uint64_t updater);

 private:
  std::unordered_map<uint64_t, std::shared_ptr<TargSubPropBase>> records;
  std::mutex mutex;
};

// One target's records, as callers exchange them. Copies share the records.
struct TargetProperty {
  uint32_t id = 0;
  std::string name;
  std::shared_ptr<TargSubPropBodyRoi> bodyRoi;
  std::shared_ptr<TargSubPropAlive> alive;
  std::shared_ptr<TargSubPropReid> reid;
  std::shared_ptr<TargSubPropFace> face;

  // "<id>(<name>):\tbodyRoi: ...;\talive: ...;\treid: ...;\tface: ..."; a missing record
  // prints as "null".
  std::string print() const;
};

std::string print(const std::map<int, TargetProperty>& props);

// One registered target: its id, name and the four traces.
class TargetPropRecorder {
 public:
  TargetPropRecorder(uint32_t id_, std::string name_);

  // The target's records for `updater`; a kind with no record gets a fresh default.
  TargetProperty fetch(uint64_t updater) const;

  // The matching trace's store of prop's record of that kind; false for a null record.
  bool update_BodyRoi(const TargetProperty& prop);
  bool update_Alive(const TargetProperty& prop);
  bool update_Reid(const TargetProperty& prop);
  bool update_Face(const TargetProperty& prop);

  uint32_t id;
  std::string name;
  std::shared_ptr<TargSubPropBaseTrace> bodyRoiTrace;
  std::shared_ptr<TargSubPropBaseTrace> aliveTrace;
  std::shared_ptr<TargSubPropBaseTrace> reidTrace;
  std::shared_ptr<TargSubPropBaseTrace> faceTrace;
};

// A copy of the process-wide synthetic target (id 0, zero box, not alive, updater 0).
TargetProperty getVirtualTarget();

// The printable name of an updater number ("TARGETUPDATER" enumeration).
std::string updater_name(uint64_t updater);

// Where the records meet the rest of the service. The hub's target-type byte decides the
// re-identification templates (0 until a source is set); the face push goes to the private
// feature server (AIPrivateStatus::pushFaceFeat) unless a sink is set.
namespace targetprop_link {
using TargetTypeSource = std::function<uint8_t()>;
using FaceFeatureSink = std::function<void(const std::shared_ptr<BlobGeneral<float>>&)>;
// Replaces the source / sink; an empty function restores the built-in one.
void set_target_type_source(TargetTypeSource source);
void set_face_feature_sink(FaceFeatureSink sink);
uint8_t target_type();
void push_face_feature(const std::shared_ptr<BlobGeneral<float>>& feature);
}  // namespace targetprop_link
