/*
 * Converts a relative size r into a distance through one of two piecewise quadratic fits, then
 * smooths it. Both update() overloads end in take(), which publishes to the atomic distance: the
 * first sample is stored unfiltered and seeds the filter, and later ones pass through it. Setting
 * samples to 0 makes the next sample a seed again.
 */
#include "TaskFunc/CallbackDistance.h"

#include <glog/logging.h>

#include <cmath>

#include "platform/config/ParamStore.h"

DistanceObserver::DistanceObserver()
    : DistanceObserver(float(singleton_ParamStore()->fetch_single("Distance_Noise", 0.0))) {}

DistanceObserver::DistanceObserver(float noise_) : filter(std::make_shared<KLFScalar>()), noise(noise_) {
  filter->x = 0.0f;
  filter->p = 0.01f;
  filter->q = 10.0f;
}

float DistanceObserver::calDistance(bool mode, float r, float k) {
  const float r2 = r * r;
  double f;
  // Beyond each fit's limits the result is held at the fit's own end value, so the curve has no
  // jump there: at r = 0.05 the first fit gives 8.89 - 153.73 + 817.22 = 672.385.
  if (mode) {
    if (r < 0.05)
      f = 672.38525f;
    else if (r < 0.35)
      f = 3556.1 * r2 - 3074.5 * r + 817.22;
    else if (r <= 0.9)
      f = 133.33 * r2 - double(420.0f * r) + 310.67;
    else
      f = 40.667294f;
  } else {
    if (r < 0.1)
      f = 750.40497f;
    else if (r < 0.4)
      f = 2228.5 * r2 - 2808.8 * r + 1009.0;
    else if (r <= 1.4)
      f = 170.45 * r2 - 500.45 * r + 414.55;
    else
      f = 48.002f;
  }
  return float(f) * k;
}

void DistanceObserver::update(float d) {
  if (!std::isfinite(d)) {
    LOG(ERROR) << "DistanceObserver: non-finite distance ignored";
    return;
  }
  if (d < 0.0f) return;
  take(d);
}

void DistanceObserver::update(bool mode, float r, float k) {
  const float d = calDistance(mode, r, k);
  if (!std::isfinite(d)) {
    LOG(ERROR) << "DistanceObserver: non-finite distance ignored";
    return;
  }
  take(d);
}

void DistanceObserver::take(float d) {
  // With noise 0 the filter's gain is 1, so later samples pass unchanged as well.
  if (samples.load() > 0) {
    distance.store(filter->update(d, noise));
  } else {
    distance.store(d);
    samples.fetch_add(1);
    filter->x = d;
  }
}

std::shared_ptr<DistanceObserver> singleton_DistanceObserver() {
  static const std::shared_ptr<DistanceObserver> observer = [] {
    LOG(INFO) << "singleton_DistanceObserver ctor";
    return std::make_shared<DistanceObserver>();
  }();
  return observer;
}
