#pragma once
// Polling wait for tests that watch another thread or process: checks a condition every
// millisecond until it holds or the time-out passes.

#include <chrono>
#include <thread>

namespace trktest {

// True as soon as pred() holds; false when `timeout` passes first. The default deadline is
// generous: it only matters when the condition never comes, or comes late on a loaded machine.
template <typename P>
bool waitFor(P pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace trktest
