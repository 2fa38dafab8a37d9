#pragma once
// The header checks of the NV12 frame handlers. Each logs the refusal's message at error
// level (check text first) and returns false.

#include "tools/common/FrameHeader.h"

// type 1, width == stride, len == height x stride x 3 / 2 (computed so that no size wraps
// to a small length, whatever the two u32 fields hold).
bool check_nv12_header(const FrameHeader& h);
