#pragma once
// The registry of the targets the selection chose: a random 32-bit id and a recorder per
// target, kept in registration order (at most 100; the oldest go first).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrderedDictGuard.h"
#include "UserInfo/TargetProperty.h"

class TargetGroup {
 public:
  static constexpr int kCapacity = 100;
  // The updater under which the registry stores the selection's body boxes.
  static constexpr uint64_t kSelectUpdater = 6;

  TargetGroup();
  TargetGroup(const TargetGroup&) = delete;
  TargetGroup& operator=(const TargetGroup&) = delete;

  void store_roi(const BoundBox<float>& box, bool clearFirst, SelectType type,
                 const std::string& name);
  void store_roi(const std::vector<BoundBox<float>>& boxes, bool clearFirst, SelectType type);
  void store_roi(const std::map<int, BoundBox<float>>& boxes, bool clearFirst, SelectType type);
  // Clears, then registers one target whose body box is not genuine.
  void store_fake_target(const BoundBox<float>& box);

  void erase(uint32_t id);
  void clear();

  bool update_BodyRoi(const TargetProperty& prop);
  bool update_Alive(const TargetProperty& prop);
  bool update_Reid(const TargetProperty& prop);
  bool update_Face(const TargetProperty& prop);
  void update_BodyRoi(const std::map<int, TargetProperty>& props);
  void update_ALive(const std::map<int, TargetProperty>& props);
  void update_Reid(const std::map<int, TargetProperty>& props);
  void update_Face(const std::map<int, TargetProperty>& props);

  // Every target's records, keyed 0, 1, ... in registration order. With block, waits until
  // at least one target exists (no time-out).
  std::map<int, TargetProperty> fetch_property(uint64_t updater, bool block) const;
  std::map<int, BoundBox<float>> fetch_roi() const;

  void wait_targetnum(uint32_t n);
  void wait_targetnum(const std::function<bool(uint32_t)>& pred);

  // The number of targets; ends the process when the dictionary's two views disagree.
  size_t size() const { return dict.size(); }
  // The dictionary's lock, for callers that need several steps in one hold.
  std::unique_lock<OwnedRecursiveMutex> lock() const { return dict.lock(); }

 private:
  using Recorder = std::shared_ptr<TargetPropRecorder>;
  void store_one_locked(std::shared_ptr<TargSubPropBodyRoi> record, const std::string& name);
  bool update_one(const TargetProperty& prop,
                  bool (TargetPropRecorder::*update)(const TargetProperty&));
  uint32_t draw_id();

  std::mutex idMutex;
  std::unordered_set<uint32_t> usedIds;
  std::linear_congruential_engine<uint32_t, 16807, 0, 2147483647> idEngine{1};
  std::uniform_int_distribution<uint32_t> idDist{0, 4294967295u};
  OrderedDictGuard<uint32_t, Recorder> dict{kCapacity};
};

std::shared_ptr<TargetGroup> singleton_TargetGroup();

// Writes roiVec[i] into the body box of the i-th entry (key order); sizes must agree.
void update_roi(const std::map<int, TargetProperty>& props,
                const std::vector<BoundBox<float>>& roiVec);
// The body boxes of the entries, in key order.
std::vector<BoundBox<float>> select_roi(const std::map<int, TargetProperty>& props);
