/*
 * Measures time since construction or the last reset(); reading it does not restart it, so
 * successive readings cover overlapping spans.
 */
#pragma once
// A stopwatch over a std::chrono clock.

#include <chrono>

template <typename C>
class Clock {
 public:
  Clock() : _start(C::now()) {}
  void reset() { _start = C::now(); }
  double elapsed_ms() const { return std::chrono::duration<double, std::milli>(C::now() - _start).count(); }
  double elapsed_s() const { return std::chrono::duration<double>(C::now() - _start).count(); }

 private:
  typename C::time_point _start;
};
