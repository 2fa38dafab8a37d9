// mtclient: feeds a frame server with NV12 or ABGR frames and prints its replies (see the
// README's "Test client" section).

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/mtclient/MtClient.h"

namespace {

// Turns the command line into an Options record and hands it to mtclient::run(), whose result
// becomes the exit code. main() takes the arguments from left to right, sends numeric values
// through number() for a range check, and stops with the usage text and code 2 at the first one it
// cannot use, before anything is sent.
void usage() {
  std::cerr << "usage: mtclient [--host H] [--port P] [--width W] [--height H] [--type nv12|abgr|N]\n"
               "                [--jpeg FILE | --pattern N] [--index I] [--count N] [--back-to-back]\n"
               "                [--raw BYTES] [--save PREFIX] [--timeout MS]\n"
               "       mtclient --ffd record|corrupt [--port P (12393)] [--width W] [--height H]\n"
               "                [--jpeg FILE | --pattern N] [--count N] [--timeout MS]   (needs TRK_MMZ_SHARED)\n";
}

// Base 0 lets strtoll() take decimal, 0x hex and leading-0 octal, so "010" is 8. Empty text and
// trailing characters are refused, and a value too large for long long is clamped to its limit,
// which the ranges used here exclude. `out` is written on success alone.
bool number(const char* s, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 0);
  if (!s[0] || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mtclient::Options o;
  bool portGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--back-to-back") {
      o.backToBack = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    // Every option from here on takes a value, so the index moves past it; the check above has
    // made sure that there is one.
    const char* v = argv[++i];
    long long n = 0;
    bool ok = true;
    if (a == "--host") o.host = v;
    else if (a == "--jpeg") o.jpeg = v;
    else if (a == "--save") o.savePrefix = v;
    else if (a == "--type" && std::strcmp(v, "nv12") == 0) o.type = 1;
    else if (a == "--type" && std::strcmp(v, "abgr") == 0) o.type = 7;
    else if (a == "--type" && (ok = number(v, 0, 0xFFFFFFFFLL, &n))) o.type = uint32_t(n);
    else if (a == "--port" && (ok = number(v, 1, 65535, &n))) o.port = uint16_t(n), portGiven = true;
    else if (a == "--ffd" && std::strcmp(v, "record") == 0) o.ffd = 1;
    else if (a == "--ffd" && std::strcmp(v, "corrupt") == 0) o.ffd = 2;
    else if (a == "--width" && (ok = number(v, 1, 65535, &n))) o.width = int(n);
    else if (a == "--height" && (ok = number(v, 1, 65535, &n))) o.height = int(n);
    else if (a == "--pattern" && (ok = number(v, 0, 255, &n))) o.pattern = int(n);
    else if (a == "--index" && (ok = number(v, 0, 0xFFFFFFFFLL, &n))) o.index = uint32_t(n);
    else if (a == "--count" && (ok = number(v, 1, 1000000, &n))) o.count = int(n);
    else if (a == "--raw" && (ok = number(v, 1, 1LL << 30, &n))) o.raw = size_t(n);
    else if (a == "--timeout" && (ok = number(v, 1, 3600000, &n))) o.timeoutMs = int(n);
    else ok = false;
    if (!ok) {
      std::cerr << "mtclient: bad argument " << a << " " << v << "\n";
      usage();
      return 2;
    }
  }
  // Done after the loop so that --port wins whether it stands before or after --ffd.
  if (o.ffd != 0 && !portGiven) o.port = 12393;
  return mtclient::run(o, std::cout, std::cerr);
}
