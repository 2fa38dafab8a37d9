#pragma once
// Task functions: one neural-network job of the service each, known by its 64-bit task id
// (the "TASKFUNC" enumeration names it), and the factory that builds a task with its
// network and frame resources.

#include <glog/logging.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "EnumStore.h"
#include "platform/nn/Network.h"
#include "platform/nn/Resources.h"
#include "platform/util/time.h"

// The root of every task.
class TaskFuncTrivial {
 public:
  explicit TaskFuncTrivial(uint64_t kind)
      : _kind(kind), _resourceIds(resource_ids_of(kind)), _createdMs(global_elapsed_ms()) {}
  // The task's name in the "TASKFUNC" enumeration.
  virtual std::string print() const { return fetch_EnumBase("TASKFUNC")->convert(_kind); }
  virtual ~TaskFuncTrivial() = default;

  uint64_t kind() const { return _kind; }
  // The union of the kind's network input (first) and output (second) resource ids.
  const std::pair<uint64_t, uint64_t>& resourceIds() const { return _resourceIds; }
  double createdMs() const { return _createdMs; }

 protected:
  // Asked of the runtime once per kind and kept.
  static std::pair<uint64_t, uint64_t> resource_ids_of(uint64_t kind) {
    static std::mutex mutex;
    static std::map<uint64_t, std::pair<uint64_t, uint64_t>> known;
    std::lock_guard<std::mutex> guard(mutex);
    auto it = known.find(kind);
    if (it == known.end()) it = known.emplace(kind, query_TaskFuncResourceUnionNetworkForward(kind)).first;
    return it->second;
  }

  uint64_t _kind;
  std::pair<uint64_t, uint64_t> _resourceIds;
  double _createdMs;
  std::shared_ptr<void> _reserved;
};

// A task with its per-call record Outer and per-run record Inner.
template <typename Outer, typename Inner>
class TaskFuncBase : public TaskFuncTrivial {
 public:
  explicit TaskFuncBase(uint64_t id) : TaskFuncTrivial(id), _id(id), _runStamp(global_elapsed_ms()) {}
  ~TaskFuncBase() override = default;

  virtual std::shared_ptr<Inner> produce_inner() = 0;
  virtual void pre_work(Outer& outer, Inner& inner) = 0;
  virtual void work(Outer& outer, Inner& inner) = 0;
  virtual void post_work(Outer& outer, Inner& inner) = 0;

  uint64_t id() const { return _id; }
  // global_elapsed_ms() of the construction or of the last completed run.
  double runStamp() const { return _runStamp.load(); }

 protected:
  uint64_t _id;
  std::vector<std::shared_ptr<Inner>> _inners;
  std::atomic<double> _runStamp;
};

// Builds task T for `id` with the network and the frame resource store the runtime holds
// for it. An id outside the "TASKFUNC" enumeration, or one without a network or resource
// store, is logged as "cannot find task" and ends the process. `name` is the caller's
// location, for the log.
template <typename T>
std::shared_ptr<T> produce_TaskFuncSpecific(uint64_t id, const std::string& name) {
  const bool named = fetch_EnumBase("TASKFUNC")->contains(id);
  std::shared_ptr<NetworkWrapperBase> network;
  std::shared_ptr<FrameResourceStore> resources;
  if (named) {
    network = singleton_NetworkStore()->fetch(id);
    resources = singleton_NetworkStore()->get_FrameResourceStore(id, true);
  }
  if (!named || !network || !resources) {
    LOG(ERROR) << "cannot find task " << id << " (" << name << ")";
    CHECK(named && network && resources) << "cannot find task";
  }
  return std::make_shared<T>(network, resources);
}
