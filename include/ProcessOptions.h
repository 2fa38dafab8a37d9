#pragma once
// The options a process-wide object is built with when its accessor (Instance(),
// singleton_*()) creates it. The one wiring place (Mix/Wiring.cpp) sets them before first
// use; a module never fills in its own collaborators. Unset, the accessor builds the object
// from default-constructed options, whose empty ports do nothing.
//
//   // in the module:
//   AIStatus* AIStatus::Instance() { return Instance(ProcessOptions<Options>::get()); }
//   // in the wiring place, a value or a maker run when the object is created (so that what
//   // the maker brings up is created just before the object, as a direct call would):
//   ProcessOptions<AIStatus::Options>::set(hubOptions());
//   ProcessOptions<Gimbal::Options>::setMaker([] { return gimbalOptions(); });

#include <functional>
#include <mutex>
#include <utility>

template <typename Options>
class ProcessOptions {
 public:
  static void set(Options options) {
    setMaker([options] { return options; });
  }
  static void setMaker(std::function<Options()> maker) {
    std::lock_guard<std::mutex> lk(state().mutex);
    state().maker = std::move(maker);
  }
  // The options as wired now (the maker runs on the caller's thread, outside any lock).
  static Options get() {
    std::function<Options()> maker;
    {
      std::lock_guard<std::mutex> lk(state().mutex);
      maker = state().maker;
    }
    return maker ? maker() : Options{};
  }

 private:
  struct State {
    std::mutex mutex;
    std::function<Options()> maker;
  };
  static State& state() {
    static State s;
    return s;
  }
};
