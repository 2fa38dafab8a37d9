/*
 * Records the steady and the wall clock once at load; elapsed time is measured from the first, the
 * printed start time comes from the second, so a changed system time does not disturb the elapsed
 * time.
 */
#include "platform/util/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

struct StartTime {
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
};

// A function-local static, so another static initialiser that asks earlier still gets a
// constructed value.
const StartTime& start_time() {
  static const StartTime t;
  return t;
}

// Taken when the library is loaded, before main.
const StartTime& g_pinned = start_time();

}  // namespace

double global_elapsed_ms() {
  (void)g_pinned;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                   start_time().steady)
      .count();
}

std::string global_inittime_str(int fractionDigits, bool utc) {
  if (fractionDigits < 0) fractionDigits = 0;
  if (fractionDigits > 9) fractionDigits = 9;
  const auto wall = start_time().wall;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  long long fraction = ns % 1000000000;
  std::tm parts{};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  std::string out(text);
  if (fractionDigits > 0) {
    // Digits are cut, not rounded, so the seconds need no carry: 5000000 ns with 3 digits becomes
    // 5, which the zero padding prints as ".005".
    for (int i = fractionDigits; i < 9; ++i) fraction /= 10;
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%0*lld", fractionDigits, fraction);
    out += frac;
  }
  return out;
}
