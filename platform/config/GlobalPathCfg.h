#pragma once
// Process-wide path texts: 0 is the binary root, 1 the user-data root. Thread-safe.

#include <string>

class GlobalPathCfg {
 public:
  static constexpr int kBinaryRoot = 0;
  static constexpr int kUserdataRoot = 1;

  static void set(int index, const std::string& text);
  // The text stored at index; empty when nothing was stored there.
  static std::string get(int index);
};
