/*
 * Holds one process-wide list of person boxes behind a mutex: publishing replaces the whole list
 * and fetching copies it out, so callers work on their own copy without the lock.
 */
#include "platform/frame/Detections.h"

#include <cmath>
#include <mutex>

namespace {

std::mutex& det_mutex() {
  static std::mutex m;
  return m;
}

// Allocated once and never freed, so threads still running at process exit can use it.
std::vector<BoundBox<float>>& det_boxes() {
  static auto* boxes = new std::vector<BoundBox<float>>();
  return *boxes;
}

}  // namespace

std::vector<BoundBox<float>> fetch_detPersonRois() {
  std::lock_guard<std::mutex> lock(det_mutex());
  return det_boxes();
}

void publish_detPersonRois(const std::vector<BoundBox<float>>& boxes) {
  std::lock_guard<std::mutex> lock(det_mutex());
  det_boxes() = boxes;
}

int best_match_bodyroi_by_point(const Point<float>& point, const std::vector<BoundBox<float>>& boxes) {
  if (std::isnan(point.x) || std::isnan(point.y)) return -1;
  int best = -1;
  float bestArea = 0.f;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const BoundBox<float>& b = boxes[i];
    // Negated as a whole so that a box with a NaN edge is skipped.
    if (!(point.x >= b.xmin && point.x <= b.xmax && point.y >= b.ymin && point.y <= b.ymax)) continue;
    const float area = b.area();
    if (best < 0 || area < bestArea) {
      best = static_cast<int>(i);
      bestArea = area;
    }
  }
  return best;
}
