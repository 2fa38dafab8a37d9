#pragma once
// The tracking parameters are read as single-precision values (or integers) with 0 for a name the
// parameter file lacks.
#include <cstdint>

#include "platform/config/ParamStore.h"

namespace taskfunc {
inline float param(const ParamStore& params, const char* name) { return float(params.fetch_single(name, 0.0)); }
inline int32_t paramInt(const ParamStore& params, const char* name) {
  return int32_t(params.fetch_single(name, 0.0));
}
}  // namespace taskfunc
