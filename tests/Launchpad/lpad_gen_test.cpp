// The pad factory: each category gives its class with the category and the constructor
// argument the table names; categories without a class end the process.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Launchpad/CompositionMove.h"
#include "Launchpad/LPShot.h"
#include "Launchpad/LPadGen.h"
#include "Launchpad/MoveOperator.h"
#include "Launchpad/RollActions.h"
#include "Launchpad/TsmActions.h"
#include "Launchpad/ZoomActions.h"
#include "tests/Launchpad/PadRig.h"

namespace {

// Turns a class and an optional test on it into a predicate over the base pointer, so that one
// table can hold rows for unrelated classes. The cast gives null for a null pad or another class,
// and the predicate is then false before check could dereference it. Without a check, the class
// alone decides.
template <typename T>
std::function<bool(const std::shared_ptr<LPadBase>&)> is(std::function<bool(const T&)> check = nullptr) {
  return [check](const std::shared_ptr<LPadBase>& pad) {
    auto t = std::dynamic_pointer_cast<T>(pad);
    return t && (!check || check(*t));
  };
}

class Generator : public padtest::PadRig {};

TEST_F(Generator, EachCategoryGivesItsClassAndArgument) {
  start();
  struct Row {
    int category;
    std::function<bool(const std::shared_ptr<LPadBase>&)> check;
  };
  // These helpers capture the expected value by copy because the predicate is kept in the table
  // after the helper has returned.
  const auto zoomOnce = [](int d) { return is<LPUSZoomInOrOutOnce>([d](const auto& p) { return p.direction == d; }); };
  const auto fixed = [](int s) { return is<FixedZoomController>([s](const auto& p) { return p.scale == s; }); };
  const auto roll = [](int d) { return is<LPRollRotationLOrROnce>([d](const auto& p) { return p.direction == d; }); };
  const auto shot = [](int d) { return is<LPShot>([d](const auto& p) { return p.direction == d; }); };
  const auto comp = [](int d) { return is<CompositionMove>([d](const auto& p) { return p.direction == d; }); };
  // Only usesZoom is compared here, so rows 50 to 57 share one predicate and are told apart by the
  // category comparison in the loop.
  const auto move = [](bool zoom) { return is<MoveOperator>([zoom](const auto& p) { return p.usesZoom == zoom; }); };
  // The argument is not always the category: 8 expects scale 10, and 32 and 33 expect directions
  // 11 and -11.
  const Row rows[] = {
      {0, zoomOnce(1)},  {1, zoomOnce(-1)}, {3, zoomOnce(0)},  {2, is<LPUSZoomInOutCycle>()},
      {6, is<TsmLazy>()}, {7, fixed(7)},     {8, fixed(10)},    {9, fixed(12)},
      {10, roll(1)},     {11, roll(-1)},    {12, is<LPRollRotationLRCycle>()},
      {30, shot(1)},     {31, shot(-1)},    {32, shot(11)},    {33, shot(-11)},
      {40, comp(1)},     {41, comp(2)},     {42, comp(3)},     {43, comp(-1)},
      {44, comp(-2)},    {45, comp(-3)},    {46, comp(0)},
      {50, move(false)}, {51, move(false)}, {52, move(false)}, {53, move(false)},
      {54, move(false)}, {55, move(false)}, {56, move(false)}, {57, move(false)},
      {58, move(true)},  {59, move(true)},  {60, is<ZoomAndRollRatate>()},
      {80, move(false)}, {81, move(true)},  {90, is<TsmSwitch>()}, {91, move(false)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.category);
    std::shared_ptr<LPadBase> pad = lpadGenerator(static_cast<LPadCategory>(r.category));
    // A null pad ends the whole test here, since the lines below dereference it.
    ASSERT_TRUE(pad);
    EXPECT_TRUE(r.check(pad));
    // The category is the number asked for: 54 and 55 swap their operator numbers on the way
    // in and back in MoveOperator, 91 is operator 14.
    EXPECT_EQ(pad->category.load(), r.category);
    // A new pad must be idle: both flags false, and a timer that exists but has not been started.
    EXPECT_FALSE(pad->active.load());
    EXPECT_FALSE(pad->started.load());
    ASSERT_TRUE(pad->timer);
    EXPECT_FALSE(pad->timer->isRunning());
  }
}

// Fixed zoom 8 holds the scale whose tuning parameter is "SCALE_10".
TEST_F(Generator, FixedZoomEightReadsScaleTen) {
  start();
  auto pad = std::dynamic_pointer_cast<FixedZoomController>(lpadGenerator(FIXED_ZOOM_10));
  ASSERT_TRUE(pad);
  EXPECT_STREQ(pad->scaleName(), "SCALE_10");
}

// Each call runs in a child process, so the loop survives the fatal exit and goes on to the next
// category. The message is matched as a pattern anywhere in the child's stderr; the closing
// newline pins the end of the number, so 4 would not match a report of 40.
TEST(GeneratorDeathTest, CategoriesWithoutAClassAreFatal) {
  for (int c : {4, 20, 70, 71, -1, 255}) {
    SCOPED_TRACE(c);
    EXPECT_DEATH(lpadGenerator(static_cast<LPadCategory>(c)), "Error - LPadType Unknown: " + std::to_string(c) + "\n");
  }
}

}  // namespace
