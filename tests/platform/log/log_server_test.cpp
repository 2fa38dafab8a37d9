/*
 * Checks the shared log server and the limits on what a server keeps. The first test works on the
 * process-wide instance, the second on a local one, so filling it up leaves the shared one alone.
 * Samples go in through push_local and are read back by channel name.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/log/LogServer.h"

namespace {

TEST(LogServer, StartsOnceAndKeepsChannelsInOrder) {
  // Holds only while nothing earlier in the process has called init_LogServer.
  EXPECT_FALSE(singleton_LogServer());
  init_LogServer();
  auto server = singleton_LogServer();
  ASSERT_TRUE(server);
  init_LogServer();
  EXPECT_EQ(singleton_LogServer(), server);

  server->push_local("pan", 1.f, 2.f);
  server->push_local("tilt", 3.f, 4.f);
  server->push_local("pan", 5.f, 6.f);
  const auto pan = server->samples("pan");
  ASSERT_EQ(pan.size(), 2u);
  EXPECT_EQ(pan[0].seq, 1u);
  EXPECT_EQ(pan[0].x, 1.f);
  // Sequence numbers run across channels: the "tilt" sample took 2.
  EXPECT_EQ(pan[1].seq, 3u);
  EXPECT_EQ(pan[1].y, 6.f);
  EXPECT_EQ(server->channels(), (std::vector<std::string>{"pan", "tilt"}));
  EXPECT_TRUE(server->samples("zoom").empty());
}

TEST(LogServer, ChannelsAndDepthAreBounded) {
  LogServer server;
  for (size_t i = 0; i < kLogServerChannelDepth + 10; ++i) server.push_local("c", float(i), 0.f);
  const auto kept = server.samples("c");
  ASSERT_EQ(kept.size(), kLogServerChannelDepth);
  EXPECT_EQ(kept.front().x, 10.f);  // the oldest ten are gone
  EXPECT_EQ(kept.back().x, float(kLogServerChannelDepth + 9));
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].seq, kept[i - 1].seq + 1);

  // Starts at 1 because "c" already takes one of the channel places.
  for (size_t i = 1; i < kLogServerMaxChannels; ++i) server.push_local("c" + std::to_string(i), 0.f, 0.f);
  EXPECT_EQ(server.dropped(), 0u);
  server.push_local("one too many", 0.f, 0.f);
  server.push_local("c", 1.f, 1.f);  // known channels go on
  EXPECT_EQ(server.dropped(), 1u);
  EXPECT_EQ(server.channels().size(), kLogServerMaxChannels);
  EXPECT_EQ(server.samples("c").back().x, 1.f);
}

}  // namespace
