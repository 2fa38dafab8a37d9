#pragma once
// Process clock: the moment the runtime was loaded, and the time since.

#include <string>

// Milliseconds (steady clock) since the runtime was loaded.
double global_elapsed_ms();

// The wall-clock time at which the runtime was loaded, "YYYY-MM-DD HH:MM:SS" followed by
// '.' and `fractionDigits` (0..9) digits of the second; local time, or UTC with `utc`.
std::string global_inittime_str(int fractionDigits, bool utc);
