/*
 * Drives the re-identification task on one fixed image: run repeats pass, whose sleep starts after
 * run_once_alone returns, so a period is the pause plus the task's own time.
 */
#include "TaskFunc/ReIdRunLoop.h"

#include <glog/logging.h>

#include <utility>

#include "platform/runtime/Sleep.h"

ReIdRunLoop::ReIdRunLoop(std::shared_ptr<TaskFuncReId> task, std::shared_ptr<ImageBase> image,
                         std::chrono::nanoseconds pause)
    : _task(std::move(task)), _image(std::move(image)), _pause(pause) {
  CHECK(_task) << "the run loop needs its task";
}

void ReIdRunLoop::pass() {
  LOG(WARNING) << "Run ipu count: " << _count;
  ++_count;
  _task->run_once_alone(_image);
  sleep_for_resumed(_pause);
}

void ReIdRunLoop::run() {
  for (;;) pass();
}
