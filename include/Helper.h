#pragma once
// Helpers of the header library, with the runtime's utilities they build on.

#include <glog/logging.h>

#include <vector>

#include "platform/util/base64.h"
#include "platform/util/filebuffer.h"
#include "platform/util/geometry.h"
#include "platform/util/helper.h"
#include "platform/util/time.h"

namespace helper {

// Scales a box (x1, y1, x2, y2) by sx horizontally and sy vertically: about its centre when
// centred, otherwise keeping its top-left corner. A box of another length is fatal.
template <typename T>
std::vector<T> magnify_by_scale(const std::vector<T>& box, T sx, T sy, bool centred) {
  CHECK(box.size() == 4) << box.size();
  const T w = (box[2] - box[0]) * sx;
  const T h = (box[3] - box[1]) * sy;
  if (!centred) return {box[0], box[1], box[0] + w, box[1] + h};
  const T cx = (box[0] + box[2]) * T(0.5);
  const T cy = (box[1] + box[3]) * T(0.5);
  return {cx - w * T(0.5), cy - h * T(0.5), cx + w * T(0.5), cy + h * T(0.5)};
}

}  // namespace helper
