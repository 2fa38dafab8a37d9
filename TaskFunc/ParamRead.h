#pragma once
// The tracking parameters are read as single-precision values (or integers) with 0 for a name the
// parameter file lacks. Integers are truncated toward zero and saturated to the int range (NaN
// gives 0): a value beyond the range has no int of its own.
#include <cstdint>

#include "IntCast.h"
#include "platform/config/ParamStore.h"

namespace taskfunc {
using intcast::truncToInt;
inline float param(const ParamStore& params, const char* name) { return float(params.fetch_single(name, 0.0)); }
inline int32_t paramInt(const ParamStore& params, const char* name) {
  return truncToInt(params.fetch_single(name, 0.0));
}
}  // namespace taskfunc
