#pragma once
// The tracking parameters are read as single-precision values (or integers) with 0 for a name the
// parameter file lacks. Integers are truncated toward zero and saturated to the int range (NaN
// gives 0): a value beyond the range has no int of its own.
#include <cstdint>
#include <limits>

#include "platform/config/ParamStore.h"

namespace taskfunc {
// v truncated toward zero; beyond the int range the nearer end of it; NaN gives 0.
inline int32_t truncToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}
inline float param(const ParamStore& params, const char* name) { return float(params.fetch_single(name, 0.0)); }
inline int32_t paramInt(const ParamStore& params, const char* name) {
  return truncToInt(params.fetch_single(name, 0.0));
}
}  // namespace taskfunc
