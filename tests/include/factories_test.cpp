// Task bases and the task factory over the repository's configuration.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "Factories.h"
#include "ParamCfg.h"

namespace {

// Tests building a task through its factory, and the fatal ends when an id or the task enumeration
// is absent. The helpers open global state in layers: path roots and the JSON back-end first, then
// the configuration, then the enumerations that give ids their names. ProbeTask keeps the network
// and resource store it was given, so a test can compare them with what the stores return.
const std::string kRoot = TRK_SOURCE_DIR;

void openDatabase() {
  GlobalPathCfg::set(GlobalPathCfg::kBinaryRoot, kRoot);
  GlobalPathCfg::set(GlobalPathCfg::kUserdataRoot, kRoot);
  // Registered before the open, which looks its back-end up by the file's extension.
  register_DatabaseProducer("json", produce_DatabaseJson);
  init_ParamCfg(kRoot + "/config/common/default.json", false, 0);
}

void openConfiguration() {
  openDatabase();
  singleton_EnumStore(kRoot + "/config/common/enum.json", false, 0);
}

struct Outer {};
struct Inner {};

// A task that records what the factory handed it.
class ProbeTask : public TaskFuncBase<Outer, Inner> {
 public:
  ProbeTask(std::shared_ptr<NetworkWrapperBase> network, std::shared_ptr<FrameResourceStore> resources)
      : TaskFuncBase(5), network(std::move(network)), resources(std::move(resources)) {}
  std::shared_ptr<Inner> produce_inner() override { return std::make_shared<Inner>(); }
  void pre_work(Outer&, Inner&) override {}
  void work(Outer&, Inner&) override {}
  void post_work(Outer&, Inner&) override {}

  std::shared_ptr<NetworkWrapperBase> network;
  std::shared_ptr<FrameResourceStore> resources;
};

TEST(TaskFactory, BuildsTaskWithItsNetwork) {
  openConfiguration();
  const double before = global_elapsed_ms();
  auto task = produce_TaskFuncSpecific<ProbeTask>(5, __FILE__);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->network);
  EXPECT_TRUE(task->resources);
  // Comparing raw pointers shows that the task shares the store's network object for id 5 and did
  // not get one of its own.
  EXPECT_EQ(task->network.get(), singleton_NetworkStore()->fetch(5).get());
  EXPECT_EQ(task->print(), "TASKFUNC_REID");
  EXPECT_EQ(task->id(), 5u);
  EXPECT_GE(task->runStamp(), before);
  EXPECT_EQ(task->resourceIds(), query_TaskFuncResourceUnionNetworkForward(5));
  EXPECT_EQ(task->resourceIds().first, 262144u);
  EXPECT_EQ(task->resourceIds().second, 524288u);
}

TEST(TaskFactoryDeathTest, UnknownTaskIsFatal) {
  openConfiguration();
  EXPECT_DEATH(produce_TaskFuncSpecific<ProbeTask>(6, __FILE__), "cannot find task");
}

TEST(TaskFactoryDeathTest, MissingTaskEnumerationIsFatal) {
  char tmpl[] = "/tmp/factories_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/enum.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // store reads it.
  std::ofstream(file) << R"({"RESOURCE": {"R": 1}})";
  // Stops short of openConfiguration, which would load the repository's enumerations, where
  // TASKFUNC exists.
  openDatabase();
  singleton_EnumStore(file, false, 0);
  struct Plain : TaskFuncTrivial {
    Plain() : TaskFuncTrivial(5) {}
  };
  EXPECT_DEATH(Plain().print(),
               "Check failed: _mapType2EnumBase.find\\(type\\) != _mapType2EnumBase.end\\(\\) TASKFUNC");
  boost::filesystem::remove_all(tmpl);
}

}  // namespace
