/*
 * Registers the selected targets: each gets a random id and a recorder, and its body box goes into
 * the recorder's body trace before the recorder enters the dictionary. Updates find the recorder
 * by id and hand it the new record; fetches ask a snapshot of the recorders for copies. Work of
 * several steps holds the dictionary's recursive lock throughout. idMutex may be taken while that
 * lock is held, never the other way round.
 */
#include "UserInfo/TargetGroup.h"

#include <glog/logging.h>

TargetGroup::TargetGroup() = default;

uint32_t TargetGroup::draw_id() {
  std::lock_guard<std::mutex> lock(idMutex);
  // An id still in the set is drawn again, so it is not handed out twice. The engine runs on after
  // clear(), which empties only the set.
  uint32_t id = idDist(idEngine);
  while (usedIds.count(id) != 0) id = idDist(idEngine);
  usedIds.insert(id);
  return id;
}

// Caller holds the dictionary's lock.
void TargetGroup::store_one_locked(std::shared_ptr<TargSubPropBodyRoi> record,
                                   const std::string& name) {
  const uint32_t id = draw_id();
  auto recorder = std::make_shared<TargetPropRecorder>(id, name);
  // A new trace holds nothing that could outrank this record, but its updater must still be in the
  // body box's priority table, as kSelectUpdater is.
  recorder->bodyRoiTrace->store(record);
  dict.set(id, recorder);
}

namespace {
std::shared_ptr<TargSubPropBodyRoi> select_record(const BoundBox<float>& box, SelectType type,
                                                  bool genuine) {
  auto record = std::make_shared<TargSubPropBodyRoi>(TargetGroup::kSelectUpdater);
  record->box = box;
  record->selectType = type;
  record->genuine = genuine;
  return record;
}
}  // namespace

void TargetGroup::store_roi(const BoundBox<float>& box, bool clearFirst, SelectType type,
                            const std::string& name) {
  auto record = select_record(box, type, true);
  auto hold = dict.lock();
  if (clearFirst) clear();
  store_one_locked(record, name);
}

void TargetGroup::store_roi(const std::vector<BoundBox<float>>& boxes, bool clearFirst,
                            SelectType type) {
  // Held over the whole batch, so no other holder gets in between the clear and the last box; the
  // nested call locks again. An empty list with clearFirst leaves no targets.
  auto hold = dict.lock();
  if (clearFirst) clear();
  for (const auto& box : boxes) store_roi(box, false, type, std::string());
}

void TargetGroup::store_roi(const std::map<int, BoundBox<float>>& boxes, bool clearFirst,
                            SelectType type) {
  std::vector<BoundBox<float>> seq;
  seq.reserve(boxes.size());
  // Only the order of the keys counts: boxes under 3 and 7 are registered first and second.
  for (const auto& kv : boxes) seq.push_back(kv.second);
  store_roi(seq, clearFirst, type);
}

void TargetGroup::store_fake_target(const BoundBox<float>& box) {
  auto record = select_record(box, SelectType::Default, false);
  auto hold = dict.lock();
  clear();
  store_one_locked(record, std::string());
}

void TargetGroup::erase(uint32_t id) {
  {
    std::lock_guard<std::mutex> lock(idMutex);
    usedIds.erase(id);
  }
  dict.erase(id);
}

void TargetGroup::clear() {
  {
    std::lock_guard<std::mutex> lock(idMutex);
    usedIds.clear();
  }
  dict.clear();
}

bool TargetGroup::update_one(const TargetProperty& prop,
                             bool (TargetPropRecorder::*update)(const TargetProperty&)) {
  // Keeps lookup and update in one hold; an id no longer registered gives false.
  auto hold = dict.lock();
  Recorder recorder;
  if (!dict.get(prop.id, recorder)) return false;
  return ((*recorder).*update)(prop);
}

bool TargetGroup::update_BodyRoi(const TargetProperty& prop) {
  return update_one(prop, &TargetPropRecorder::update_BodyRoi);
}
bool TargetGroup::update_Alive(const TargetProperty& prop) {
  return update_one(prop, &TargetPropRecorder::update_Alive);
}
bool TargetGroup::update_Reid(const TargetProperty& prop) {
  return update_one(prop, &TargetPropRecorder::update_Reid);
}
bool TargetGroup::update_Face(const TargetProperty& prop) {
  return update_one(prop, &TargetPropRecorder::update_Face);
}

void TargetGroup::update_BodyRoi(const std::map<int, TargetProperty>& props) {
  // The target is found by prop.id, not by the map's key, and a refused record does not stop the
  // rest.
  for (const auto& kv : props) update_BodyRoi(kv.second);
}
void TargetGroup::update_ALive(const std::map<int, TargetProperty>& props) {
  for (const auto& kv : props) update_Alive(kv.second);
}
void TargetGroup::update_Reid(const std::map<int, TargetProperty>& props) {
  for (const auto& kv : props) update_Reid(kv.second);
}
void TargetGroup::update_Face(const std::map<int, TargetProperty>& props) {
  for (const auto& kv : props) update_Face(kv.second);
}

std::map<int, TargetProperty> TargetGroup::fetch_property(uint64_t updater, bool block) const {
  std::vector<std::pair<uint32_t, Recorder>> entries;
  if (block) {
    // Another thread may clear the registry between the wait and the snapshot, so an empty
    // snapshot goes back to waiting.
    do {
      dict.wait([](size_t n) { return n > 0; });
      entries = dict.snapshot();
    } while (entries.empty());
  } else {
    entries = dict.snapshot();
  }
  std::map<int, TargetProperty> out;
  int key = 0;
  // The snapshot's shared pointers keep a recorder alive here even if its target is erased
  // meanwhile.
  for (const auto& entry : entries) out.emplace(key++, entry.second->fetch(updater));
  return out;
}

std::map<int, BoundBox<float>> TargetGroup::fetch_roi() const {
  std::map<int, BoundBox<float>> out;
  for (const auto& kv : fetch_property(0, false)) out.emplace(kv.first, kv.second.bodyRoi->box);
  return out;
}

void TargetGroup::wait_targetnum(uint32_t n) {
  // Needs exactly n: a wait for 1 goes on while 2 are registered.
  dict.wait([n](size_t count) { return count == n; });
}

void TargetGroup::wait_targetnum(const std::function<bool(uint32_t)>& pred) {
  dict.wait([&pred](size_t count) { return pred(static_cast<uint32_t>(count)); });
}

std::shared_ptr<TargetGroup> singleton_TargetGroup() {
  static std::shared_ptr<TargetGroup> group = [] {
    LOG(WARNING) << "singleton_TargetGroup";
    return std::make_shared<TargetGroup>();
  }();
  return group;
}

void update_roi(const std::map<int, TargetProperty>& props,
                const std::vector<BoundBox<float>>& roiVec) {
  const size_t size = props.size();
  CHECK(size == roiVec.size());
  size_t i = 0;
  // Writes through the pointers of a const map. After fetch_property these are copies, so the
  // registry sees the new boxes only through update_BodyRoi.
  for (const auto& kv : props) kv.second.bodyRoi->box = roiVec[i++];
}

std::vector<BoundBox<float>> select_roi(const std::map<int, TargetProperty>& props) {
  std::vector<BoundBox<float>> out;
  out.reserve(props.size());
  for (const auto& kv : props) out.push_back(kv.second.bodyRoi->box);
  return out;
}
