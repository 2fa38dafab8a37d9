// The display sink keeps typed copies in order, apart by type, and is safe across threads.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log/Displayer.h"

namespace {

struct Vote {
  int pos;
  std::vector<float> values;
};

TEST(Displayer, KeepsCopiesByTypeInOrder) {
  Displayer d;
  Vote v{7, {0.5f, 0.25f}};
  d.push(v);
  v.values[0] = 9.0f;  // the sink holds its own copy
  d.push(std::string("face"));
  d.push(Vote{-1, {}});
  ASSERT_EQ(d.size(), 3u);
  const auto votes = d.recorded<Vote>();
  ASSERT_EQ(votes.size(), 2u);
  EXPECT_EQ(votes[0].pos, 7);
  EXPECT_EQ(votes[0].values, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(votes[1].pos, -1);
  EXPECT_EQ(d.recorded<std::string>(), std::vector<std::string>{"face"});
  EXPECT_TRUE(d.recorded<int>().empty());
  d.clear();
  EXPECT_EQ(d.size(), 0u);
}

TEST(Displayer, ConcurrentPushesAreAllKept) {
  Displayer d;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 500; ++i) d.push(Vote{t * 1000 + i, {}});
    });
  for (auto& th : threads) th.join();
  const auto votes = d.recorded<Vote>();
  ASSERT_EQ(votes.size(), 2000u);
  std::vector<int> last(4, -1);  // each thread's records keep their order
  for (const auto& v : votes) {
    EXPECT_GT(v.pos % 1000, last[v.pos / 1000]);
    last[v.pos / 1000] = v.pos % 1000;
  }
}

}  // namespace
