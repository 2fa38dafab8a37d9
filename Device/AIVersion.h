#pragma once
// The service's version: 3.0.1.49.

#include <cstddef>
#include <string>
#include <vector>

inline std::vector<int> toVersionArray() { return {3, 0, 1, 49}; }

inline std::string toVersionString() {
  const std::vector<int> v = toVersionArray();
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(v[i]);
  }
  return s;
}

// The version packed one number a byte, the first in the most significant byte.
inline unsigned int toVersionWord() {
  unsigned int w = 0;
  for (int n : toVersionArray()) w = (w << 8) | (static_cast<unsigned int>(n) & 0xFFu);
  return w;
}
