/*
 * Exercises the shared frame reader, the published person boxes with the lookup of a box by point,
 * and the timing totals kept per identifier. The reader, the boxes and the totals outlive a single
 * test, so what one test leaves behind is what a later one starts from.
 */
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frame/Detections.h"
#include "platform/frame/FrameReader.h"
#include "platform/nn/Benchmark.h"

namespace {

TEST(FrameReader, BaseFormsAndTheRuntimeReadersGapAndOrientation) {
  FrameReader base;
  base.set_gap(4);
  EXPECT_EQ(base.get_gap(), 1) << "the base form ignores the gap";

  auto reader = singleton_FrameReader(true);
  ASSERT_EQ(reader, singleton_FrameReader(true));
  EXPECT_EQ(reader->get_gap(), 1);
  // Calls through the base pointer must reach the runtime reader's overrides.
  std::shared_ptr<FrameReader> asBase = reader;
  asBase->set_gap(3);
  EXPECT_EQ(asBase->get_gap(), 3) << "the runtime's reader overrides both";
  // A gap of 0 reads back as 1.
  asBase->set_gap(0);
  EXPECT_EQ(reader->get_gap(), 1);
  EXPECT_FALSE(reader->is_vertical()) << "1920 x 1080 until told otherwise";
  reader->set_frame_size(1080, 1920);
  EXPECT_TRUE(asBase->is_vertical());
  // A square frame is not vertical: height must exceed width.
  reader->set_frame_size(1000, 1000);
  EXPECT_FALSE(reader->is_vertical());
}

TEST(FrameReader, GapIsSafeAcrossThreads) {
  auto reader = singleton_FrameReader(true);
  std::thread writer([&] {
    // Writes 2, 3, 4, 1 in turn, so a reader may see only 1 to 4; the last, i = 1000, leaves the
    // shared gap at 1.
    for (int i = 1; i <= 1000; ++i) reader->set_gap(i % 4 + 1);
  });
  for (int i = 0; i < 1000; ++i) {
    const int g = reader->get_gap();
    ASSERT_TRUE(g >= 1 && g <= 4) << g;
  }
  writer.join();
}

TEST(Detections, PublishedBoxesAreFetchedInOrder) {
  EXPECT_TRUE(fetch_detPersonRois().empty());
  const std::vector<BoundBox<float>> boxes{{0.1f, 0.1f, 0.4f, 0.9f}, {0.5f, 0.2f, 0.8f, 0.7f}};
  publish_detPersonRois(boxes);
  const auto got = fetch_detPersonRois();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].xmin, 0.5f);
  // Publishing replaces the previous list, so an empty one clears it.
  publish_detPersonRois({});
  EXPECT_TRUE(fetch_detPersonRois().empty());
}

TEST(Detections, PointSelectsTheSmallestBoxHoldingIt) {
  const std::vector<BoundBox<float>> boxes{
      {0.0f, 0.0f, 0.6f, 1.0f},  // large
      {0.2f, 0.2f, 0.4f, 0.6f},  // inside the first
      {0.5f, 0.1f, 0.9f, 0.5f},  // overlaps the first on the right
      {0.2f, 0.2f, 0.4f, 0.6f},  // equal to the second
  };
  struct Case {
    float x, y;
    int want;
  } cases[] = {
      {0.3f, 0.3f, 1},  {0.1f, 0.9f, 0},   {0.55f, 0.3f, 2}, {0.7f, 0.3f, 2},
      {0.95f, 0.5f, -1}, {0.4f, 0.6f, 1},   {0.9f, 0.5f, 2},  {-0.1f, 0.5f, -1},
      {std::nanf(""), 0.5f, -1},
  };
  // (0.3, 0.3) lies in boxes 0, 1 and 3 with areas 0.6, 0.08 and 0.08: the smallest wins and the
  // tie goes to the lower index, 1. (0.4, 0.6) and (0.9, 0.5) are corners, which count as inside.
  // NaN matches no box.
  for (const Case& c : cases) {
    EXPECT_EQ(best_match_bodyroi_by_point(Point<float>(c.x, c.y), boxes), c.want) << c.x << ", " << c.y;
  }
  EXPECT_EQ(best_match_bodyroi_by_point(Point<float>(0.5f, 0.5f), {}), -1);
}

TEST(Benchmark, ProbesAddTheirTimeToTheirIdentifier) {
  Benchmark::reset_all();
  for (int i = 0; i < 3; ++i) {
    // Its time is added when it goes out of scope, once per pass; three sleeps of at least 1 ms
    // give the 3.0 lower bound.
    Benchmark probe(10013);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  { Benchmark other(10014); }
  const BenchmarkStats s = Benchmark::stats(10013);
  EXPECT_EQ(s.count, 3u);
  EXPECT_GE(s.totalMs, 3.0);
  EXPECT_GE(s.maxMs, 1.0);
  EXPECT_LE(s.maxMs, s.totalMs);
  EXPECT_EQ(Benchmark::stats(10014).count, 1u);
  EXPECT_EQ(Benchmark::stats(99).count, 0u);
}

}  // namespace
