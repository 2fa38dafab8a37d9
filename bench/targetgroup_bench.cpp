// The registry's snapshot of every target's records, with 100 targets: with the
// re-identification templates that target type 0 gives every default record, and without.
// Baseline: the same 100 recorders fetched directly, without the registry.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "EnumStore.h"
#include "ParamCfg.h"
#include "UserInfo/TargetGroup.h"
#include "platform/config/GlobalPathCfg.h"

namespace {

// Times fetching the records of 100 targets, once through the group and once recorder by recorder.
// Both benchmarks load the project configuration first, then install a target type source, build
// their targets, and take the source out after the loop. Whichever runs first loads the
// configuration, and later calls find it done.
void setup_config() {
  static const bool done = [] {
    FLAGS_minloglevel = 2;
    GlobalPathCfg::set(GlobalPathCfg::kBinaryRoot, TRK_SOURCE_DIR);
    register_DatabaseProducer("json", produce_DatabaseJson);
    init_ParamCfg(std::string(TRK_SOURCE_DIR) + "/config/common/default.json", false, 0);
    singleton_EnumStore(std::string(TRK_SOURCE_DIR) + "/config/common/enum.json", false, 0);
    return true;
  }();
  (void)done;
}

void fill(TargetGroup& group) {
  for (int i = 0; i < 100; ++i) {
    // The boxes slide diagonally and stay inside 0 to 1: target 99 starts at 0.495 and ends at
    // 0.795.
    const float x = 0.005f * static_cast<float>(i);
    group.store_roi(BoundBox<float>(x, x, x + 0.3f, x + 0.3f), false, SelectType::Default, "");
  }
}

void BM_FetchProperty100(benchmark::State& state) {
  setup_config();
  const uint8_t targetType = static_cast<uint8_t>(state.range(0));
  // Installed before the group is filled, so that storing and fetching run under the same type;
  // the value is captured by copy.
  targetprop_link::set_target_type_source([targetType] { return targetType; });
  TargetGroup group;
  fill(group);
  for (auto _ : state) {
    auto props = group.fetch_property(0, false);
    benchmark::DoNotOptimize(props);
  }
  targetprop_link::set_target_type_source(nullptr);
}
BENCHMARK(BM_FetchProperty100)->Arg(0)->Arg(1)->ArgName("targetType");

void BM_Baseline_RecorderFetch100(benchmark::State& state) {
  setup_config();
  const uint8_t targetType = static_cast<uint8_t>(state.range(0));
  targetprop_link::set_target_type_source([targetType] { return targetType; });
  std::vector<std::shared_ptr<TargetPropRecorder>> recorders;
  for (uint32_t i = 0; i < 100; ++i) {
    auto r = std::make_shared<TargetPropRecorder>(i, "");
    auto box = std::make_shared<TargSubPropBodyRoi>(TargetGroup::kSelectUpdater);
    r->bodyRoiTrace->store(box);
    recorders.push_back(r);
  }
  for (auto _ : state) {
    // The map is built and destroyed in every iteration, so both count in the baseline's time; its
    // keys run from 0 to 99 in recorder order.
    std::map<int, TargetProperty> props;
    int key = 0;
    for (const auto& r : recorders) props.emplace(key++, r->fetch(0));
    benchmark::DoNotOptimize(props);
  }
  targetprop_link::set_target_type_source(nullptr);
}
BENCHMARK(BM_Baseline_RecorderFetch100)->Arg(0)->Arg(1)->ArgName("targetType");

}  // namespace
