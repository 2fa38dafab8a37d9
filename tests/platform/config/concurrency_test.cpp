// The stores and the configuration are loaded once and then read from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EnumStore.h"
#include "ParamCfg.h"
#include "platform/config/ParamStore.h"

// Eight threads open the same configuration and stores at once, then read them and write the path
// roots in a loop. They meet at a start flag, count bad reads in one atomic, and leave the object
// pointers they got in their own slots; after the joins, equal slots show that the racing loads
// produced one shared object of each kind.
TEST(ConfigThreads, FirstLoadsRaceAndReadsRunTogether) {
  const std::string root = TRK_SOURCE_DIR;
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  register_DatabaseProducer("json", produce_DatabaseJson);
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<const void*> enumStores(8), paramStores(8), cfgs(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      init_ParamCfg(root + "/config/common/default.json", false, 0);
      enumStores[t] = singleton_EnumStore(root + "/config/common/enum.json", false, 0).get();
      paramStores[t] = singleton_ParamStore(root + "/config/common/param_horizontal.json", false, 0).get();
      cfgs[t] = singleton_ParamCfg().get();
      for (int i = 0; i < 200; ++i) {
        GlobalPathCfg::set(t % 2, "/root" + std::to_string(t));
        // Four threads write each root, so thread 0 may read back /root2; only the prefix common
        // to every writer can be checked.
        if (GlobalPathCfg::get(t % 2).compare(0, 5, "/root") != 0) ++wrong;
        if (singleton_ParamCfg()->select_single<int>("ShareDataCamera/fps", true, 0) != 30) ++wrong;
        if (enum_convert("TASKFUNC", 5) != "TASKFUNC_REID") ++wrong;
        if (!(singleton_ParamStore()->fetch_single("Gimbal_Reached_Gap", 0.0) > 0.0)) ++wrong;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 1; t < 8; ++t) {
    EXPECT_EQ(enumStores[t], enumStores[0]);
    EXPECT_EQ(paramStores[t], paramStores[0]);
    EXPECT_EQ(cfgs[t], cfgs[0]);
  }
}
