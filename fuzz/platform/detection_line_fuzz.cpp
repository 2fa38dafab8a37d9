// The detection feed's line parser on arbitrary bytes: it never throws, an accepted line
// holds at most the allowed number of boxes, each inside the frame with left < right and
// top < bottom, and a refused line carries an error line and no boxes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/frame/DetectionFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const DetectionLine parsed = parseDetectionLine(line);
  if (!parsed.ok) {
    if (!parsed.boxes.empty() || parsed.error.rfind("ERR ", 0) != 0) std::abort();
    return 0;
  }
  if (parsed.boxes.size() > kDetectionMaxBoxes) std::abort();
  for (const auto& b : parsed.boxes) {
    if (!(b.xmin >= 0.f && b.xmax <= 1.f && b.ymin >= 0.f && b.ymax <= 1.f)) std::abort();
    if (!(b.xmin < b.xmax && b.ymin < b.ymax)) std::abort();
  }
  return 0;
}
