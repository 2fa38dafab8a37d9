// The guarded-value helper: copies out, edits in one piece, and loses no edit under
// concurrent writers.

#include "Guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "ProcessOptions.h"

namespace {

struct Pair {
  int a = 0;
  int b = 0;
};

TEST(Guarded, EditThatThrowsChangesNothing) {
  std::recursive_mutex m;
  Pair p{1, 2};
  EXPECT_THROW(guarded::update(m, p,
                               [](Pair& x) {
                                 x.a = 10;
                                 throw std::runtime_error("half-way");
                               }),
               std::runtime_error);
  EXPECT_EQ(p.a, 1);
  guarded::update(m, p, [](Pair& x) { x.b = 20; });
  const Pair c = guarded::copy(m, p);
  EXPECT_EQ(c.a, 1);
  EXPECT_EQ(c.b, 20);
}

// Both fields move together: a reader never sees one edit half done, and no increment is lost.
TEST(Guarded, ConcurrentEditsAreWholeAndNoneIsLost) {
  Guarded<Pair> g;
  constexpr int kThreads = 4, kEdits = 2000;
  std::vector<std::thread> threads;
  bool torn = false;
  std::thread reader([&] {
    for (int i = 0; i < kEdits; ++i) {
      const Pair p = g.get();
      if (p.a != p.b) torn = true;
    }
  });
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEdits; ++i) g.update([](Pair& p) {
          ++p.a;
          ++p.b;
        });
    });
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(g.get().a, kThreads * kEdits);
}

struct Knobs {
  int period = 7;
};

// Unset, the process's options are the defaults; a maker runs each time options are asked for.
TEST(ProcessOptions, DefaultsUntilWiredThenTheMakerRunsPerRequest) {
  EXPECT_EQ(ProcessOptions<Knobs>::get().period, 7);
  int made = 0;
  ProcessOptions<Knobs>::setMaker([&made] {
    ++made;
    return Knobs{100 + made};
  });
  EXPECT_EQ(ProcessOptions<Knobs>::get().period, 101);
  EXPECT_EQ(ProcessOptions<Knobs>::get().period, 102);
  ProcessOptions<Knobs>::set(Knobs{3});
  EXPECT_EQ(ProcessOptions<Knobs>::get().period, 3);
}

}  // namespace
