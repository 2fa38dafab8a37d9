#pragma once
// Floating-point values made into ints where the value comes from outside the code (a tuning
// parameter, a stored setting, a device's record) or from arithmetic on such a value. A plain
// conversion of a value beyond the int's range, or of NaN, has no defined result; these give
// the nearer end of the range instead, and 0 for NaN. Within the range they truncate toward
// zero exactly as a plain conversion does.
//
//   const int size = intcast::truncToInt(params.fetch_single("Some_Window_Size", 0.0));
#include <cstdint>
#include <limits>

namespace intcast {

// v truncated toward zero; beyond the int range the nearer end of it; NaN gives 0.
inline int32_t truncToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

}  // namespace intcast
