#pragma once
// Configuration for the tracking tests: the shipped configuration, enumerations and network
// file under the source tree, and a watchdog for calls that may hang; the shared log capture
// and polling wait come with it.

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EnumStore.h"
#include "ParamCfg.h"
#include "platform/config/GlobalPathCfg.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace trktest {

inline const std::string& sourceRoot() {
  static const std::string root = TRK_SOURCE_DIR;
  return root;
}

// Opens the shipped configuration (once per process) with the source tree as binary root, or
// the given JSON text in its place.
inline void useShippedConfig(const std::string& overrideText = std::string()) {
  GlobalPathCfg::set(GlobalPathCfg::kBinaryRoot, sourceRoot());
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  register_DatabaseProducer("json", produce_DatabaseJson);
  if (overrideText.empty()) {
    init_ParamCfg(sourceRoot() + "/config/common/default.json", false, 0);
  } else {
    init_ParamCfg("jsonmem:" + overrideText, false, 0);
  }
  singleton_EnumStore(sourceRoot() + "/config/common/enum.json", false, 0);
}

// Runs fn on a thread of its own; true when it finished within the limit. A call that
// hangs is left running (the test fails and the process ends with it).
inline bool finishesWithin(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace trktest
