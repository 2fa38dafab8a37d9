#pragma once
// The one sleep of the code base: a sleep interrupted by a signal resumes for the time
// that remains.

#include <chrono>
#include <cstdint>

void sleep_for_resumed(std::chrono::nanoseconds duration);
inline void sleep_ms(int64_t ms) { sleep_for_resumed(std::chrono::milliseconds(ms)); }
