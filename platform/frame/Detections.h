#pragma once
// Person detections of the current frame. The runtime's detector publishes them; on this
// machine a simulator or a test does, through publish_detPersonRois.

#include <vector>

#include "platform/util/geometry.h"

// The person boxes of the current frame, normalised (0..1), in detection order.
std::vector<BoundBox<float>> fetch_detPersonRois();
// Replaces the current frame's person boxes.
void publish_detPersonRois(const std::vector<BoundBox<float>>& boxes);

// The index of the box the point selects: of the boxes that contain the point (edges
// included) the one of smallest area, the first of equal ones; -1 when none contains
// it or the point is not a number.
int best_match_bodyroi_by_point(const Point<float>& point, const std::vector<BoundBox<float>>& boxes);
