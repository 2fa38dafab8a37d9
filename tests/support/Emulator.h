#pragma once
// Tests that start another program of the tree (trkhost, devsim) start it through the tree's
// emulator when the tree is cross-built: an emulated program cannot start another one by itself.
// TRK_EMULATOR (defined by the build of such a tree) is the emulator's command, its words
// separated by spaces; elsewhere the program starts directly.

#include <sstream>
#include <string>
#include <vector>

namespace trktest {

// The command line that runs `argv` (a program and its arguments): the emulator's words first
// where there is one. Its first element is the program to start.
inline std::vector<std::string> emulated(std::vector<std::string> argv) {
#ifdef TRK_EMULATOR
  std::istringstream words(TRK_EMULATOR);
  std::vector<std::string> prefix;
  for (std::string w; words >> w;) prefix.push_back(w);
  argv.insert(argv.begin(), prefix.begin(), prefix.end());
#endif
  return argv;
}

// The same for a shell command line: `program` with the emulator's words in front.
inline std::string emulatedCommand(const std::string& program) {
#ifdef TRK_EMULATOR
  return std::string(TRK_EMULATOR) + " " + program;
#else
  return program;
#endif
}

}  // namespace trktest
