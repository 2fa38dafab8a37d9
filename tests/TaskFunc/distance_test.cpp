// The distance observer: the piecewise fit, the first unfiltered sample, restarts and the
// measurements it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "TaskFunc/CallbackDistance.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(DistanceObserver, FitTable) {
  struct Row {
    bool mode;
    float r, k, expected, tolerance;
  };
  const std::vector<Row> rows = {
      {true, 0.02f, 1, 672.38525f, 0},
      {true, 0.05f, 1, 672.385f, 0.01f},
      {true, 0.2f, 1, float(3556.1 * 0.04 - 3074.5 * 0.2 + 817.22), 0.01f},
      {true, 0.3f, 3, 3 * float(3556.1 * 0.09 - 3074.5 * 0.3 + 817.22), 0.01f},
      {true, 0.4f, 1, float(133.33 * 0.16 - 420.0 * 0.4 + 310.67), 0.01f},
      {true, 0.9f, 1, 40.667f, 0.01f},
      {true, 0.95f, 2, 81.3346f, 0.001f},
      {false, 0.05f, 1, 750.40497f, 0},
      {false, 0.2f, 1, float(2228.5 * 0.04 - 2808.8 * 0.2 + 1009.0), 0.01f},
      {false, 1.4f, 1, 48.002f, 0.01f},
      {false, 2.0f, 1, 48.002f, 0},
  };
  DistanceObserver d(0.0f);
  for (const Row& r : rows) {
    EXPECT_NEAR(d.calDistance(r.mode, r.r, r.k), r.expected, r.tolerance) << r.mode << " " << r.r;
  }
  EXPECT_EQ(d.samples.load(), 0);  // no state touched
}

TEST(DistanceObserver, FirstSampleSeedsThenFilters) {
  DistanceObserver d(1.0f);
  d.update(5.0f);
  EXPECT_EQ(d.distance.load(), 5.0f);
  EXPECT_EQ(d.samples.load(), 1);
  EXPECT_EQ(d.filter->x, 5.0f);
  d.update(-1.0f);  // ignored
  EXPECT_EQ(d.distance.load(), 5.0f);
  // The gain is about 0.50025, so the output lands near 6.0005, between the old 5 and the new 7.
  d.update(7.0f);  // filtered: p = 10.01, k = 10.01 / 20.01
  EXPECT_NEAR(d.distance.load(), 5.0f + 2.0f * 10.01f / 20.01f, 1e-5);
  d.samples = 0;  // the selection restarts it
  d.update(9.0f);
  EXPECT_EQ(d.distance.load(), 9.0f);
  // The fit form takes no negative test and seeds in the same way.
  d.samples = 0;
  d.update(true, 0.02f, -1.0f);
  EXPECT_EQ(d.distance.load(), -672.38525f);
}

TEST(DistanceObserver, NoiseZeroFollowsEveryMeasurement) {
  DistanceObserver d(0.0f);
  // Without noise the gain is 1, so the output must equal the input exactly, on the way down as
  // well as up.
  for (float v : {3.0f, 4.5f, 2.0f}) {
    d.update(v);
    EXPECT_EQ(d.distance.load(), v);
  }
}

TEST(DistanceObserver, NonFiniteMeasurementsAreIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  DistanceObserver d(1.0f);
  d.update(nan);  // would otherwise seed the filter with NaN
  EXPECT_EQ(d.samples.load(), 0);
  d.update(4.0f);
  for (float bad : {nan, inf}) d.update(bad);
  d.update(false, 0.5f, nan);
  EXPECT_EQ(d.distance.load(), 4.0f);
  // A good reading after the bad ones exposes a filter whose inner state was spoiled while the
  // published distance still read 4.
  d.update(4.0f);
  EXPECT_TRUE(std::isfinite(d.distance.load()));
  EXPECT_FLOAT_EQ(d.distance.load(), 4.0f);
}

TEST(DistanceObserver, SingletonReadsItsNoiseOnce) {
  // The capture must exist before the first call, which logs the construction. The count of 1 also
  // needs that nothing earlier in the process built the singleton.
  trktest::LogCapture logs;
  auto a = singleton_DistanceObserver();
  EXPECT_EQ(a, singleton_DistanceObserver());
  EXPECT_EQ(logs.count("singleton_DistanceObserver ctor"), 1u);
  EXPECT_EQ(a->noise, 0.0f);  // no parameter store loaded
  EXPECT_EQ(a->filter->p, 0.01f);
  EXPECT_EQ(a->filter->q, 10.0f);
}

}  // namespace
