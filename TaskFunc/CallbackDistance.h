#pragma once
// The distance observer: how far away the selected person is, from a measure of the person's
// size in the picture, smoothed over the frames by a scalar Kalman-type filter. The per-frame
// caller feeds it and reads `distance`; the selection code restarts it (samples = 0) from the
// hub's handler threads, hence the atomics. The filter is used by the updating thread only.

#include <atomic>
#include <cstdint>
#include <memory>

#include "TaskFunc/Controller.h"

class DistanceObserver {
 public:
  // "Distance_Noise" from the parameter store (default 0.0).
  DistanceObserver();
  explicit DistanceObserver(float noise);

  // The distance of relative size r under the fit that mode chooses, times k. No state.
  float calDistance(bool mode, float r, float k);
  // One measurement; a negative or non-finite one is ignored.
  void update(float d);
  // calDistance(mode, r, k) as one measurement (no test for a negative value).
  void update(bool mode, float r, float k);

  std::atomic<float> distance{0.0f};
  std::shared_ptr<KLFScalar> filter;
  float noise = 0.0f;
  std::atomic<int32_t> samples{0};

 private:
  void take(float d);
};

// The process's observer, created on the first call.
std::shared_ptr<DistanceObserver> singleton_DistanceObserver();
