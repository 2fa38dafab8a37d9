#pragma once
// Configuration for the tracking tests: the shipped configuration, enumerations and network
// file under the source tree, and helpers to capture logs and wait with a watchdog.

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

// Collects the text of the log messages of one severity and above while it lives.
class LogCapture : public google::LogSink {
 public:
  explicit LogCapture(google::LogSeverity min = google::GLOG_ERROR) : min_(min) {
    google::AddLogSink(this);
  }
  ~LogCapture() override { google::RemoveLogSink(this); }
  using google::LogSink::send;
  void send(google::LogSeverity severity, const char*, const char*, int, const std::tm*,
            const char* message, size_t len) override {
    if (severity < min_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(message, len);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  google::LogSeverity min_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs fn on a thread of its own; true when it finished within the limit. A call that
// hangs is left running (the test fails and the process ends with it).
inline bool finishesWithin(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

// Polls cond every millisecond until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace trktest
