#pragma once
// The service's run loop: the re-identification task run on one image again and again,
// with a pause between passes. Each pass logs "Run ipu count: N" (WARNING) with the number
// of passes before it.

#include <chrono>
#include <cstdint>
#include <memory>

#include "TaskFunc/TaskFuncReId.h"

class ReIdRunLoop {
 public:
  static constexpr std::chrono::milliseconds kPause{5};

  ReIdRunLoop(std::shared_ptr<TaskFuncReId> task, std::shared_ptr<ImageBase> image,
              std::chrono::nanoseconds pause = kPause);

  // One pass: the log line, one run_once_alone on the image, the pause (a signal does not
  // shorten it).
  void pass();
  // Passes for as long as the process lives.
  [[noreturn]] void run();

  uint64_t count() const { return _count; }

 private:
  std::shared_ptr<TaskFuncReId> _task;
  std::shared_ptr<ImageBase> _image;
  std::chrono::nanoseconds _pause;
  uint64_t _count = 0;
};
