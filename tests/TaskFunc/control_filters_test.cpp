// The Kalman-type filters of the control step, against values worked out by hand.

#include <gtest/gtest.h>

#include <vector>

#include "TaskFunc/Controller.h"

namespace {

TEST(KLFScalar, StepTable) {
  struct Row {
    float x, p, q, z, r;
    float x1, p1;  // after one step
  };
  const std::vector<Row> rows = {
      // r = 0: the measurement is taken whole, the variance drops to 0.
      {0.3f, 0.01f, 10.0f, 0.8f, 0.0f, 0.8f, 0.0f},
      // The framing controller's start values with r = 1: k = 10.01 / 20.01.
      {0.0f, 0.01f, 10.0f, 1.0f, 1.0f, 10.01f / 20.01f, (1.0f - 10.01f / 20.01f) * 10.01f},
      // p = 1, q = 1, r = 3: k = 2 / 5.
      {1.0f, 1.0f, 1.0f, 2.0f, 3.0f, 1.4f, 1.2f},
  };
  for (const Row& r : rows) {
    KLFScalar f{r.x, r.p, r.q};
    EXPECT_FLOAT_EQ(f.update(r.z, r.r), r.x1) << r.z << " " << r.r;
    EXPECT_FLOAT_EQ(f.x, r.x1);
    EXPECT_FLOAT_EQ(f.p, r.p1);
  }
}

// x = 1, v = 0.5, P = [1 0.2; 0.5 1], q = 0.01, dt = 0.1, one step toward z = 2 with r = 1:
//   xp = 1.05; P00 = 1 + 0.1 x 0.7 + 0.01 x 1 + 0.01 = 1.09; P01 = 0.3; P10 = 0.6; P11 = 1.01
//   S = 1.1; K0 = 1.09 / 1.1; K1 = 0.6 / 1.1; e = 0.95
// Swapping p01 and p10 gives P10 = 0.3 and a different velocity and covariance.
TEST(KLFSecOrder, HandComputedStep) {
  KLFSecOrder f;
  f.x = 1.0f;
  f.v = 0.5f;
  f.p00 = 1.0f;
  f.p01 = 0.2f;
  f.p10 = 0.5f;
  f.p11 = 1.0f;
  f.q = 0.01f;
  f.dt = 0.1f;
  float x = 0, v = 0;
  f.update(2.0f, 1.0f, &x, &v);
  const double K0 = 1.09 / 1.1, K1 = 0.6 / 1.1, e = 0.95;
  EXPECT_NEAR(x, 1.05 + K0 * e, 1e-5);
  EXPECT_NEAR(v, 0.5 + K1 * e, 1e-5);
  EXPECT_FLOAT_EQ(f.x, x);
  EXPECT_FLOAT_EQ(f.v, v);
  EXPECT_NEAR(f.p00, (1 - K0) * 1.09, 1e-6);
  EXPECT_NEAR(f.p01, (1 - K0) * 0.3, 1e-6);
  EXPECT_NEAR(f.p10, 0.6 - K1 * 1.09, 1e-5);
  EXPECT_NEAR(f.p11, 1.01 - K1 * 0.3, 1e-5);
}

TEST(KLFSecOrder, WithoutTimeStepItIsAScalarFilter) {
  KLFSecOrder f;  // dt = 0, v = 0, p01 = p10 = 0
  f.x = 0.2f;
  f.q = 0.01f;
  KLFScalar s{0.2f, 1.0f, 0.01f};
  const float zs[] = {1.0f, -0.5f, 0.25f, 0.7f};
  for (float z : zs) {
    float x = 0, v = 1;
    f.update(z, 2.0f, &x, &v);
    EXPECT_EQ(v, 0.0f);
    // p grows by q before the gain in both: the scalar filter's p + q x r equals S.
    EXPECT_NEAR(x, s.update(z, 2.0f), 1e-6) << z;
  }
}

}  // namespace
