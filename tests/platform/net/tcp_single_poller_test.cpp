// A pool of one poller: the server on that poller makes no clone.

#include <gtest/gtest.h>

#include "TcpServer.h"

namespace {
class NullSession : public TcpSession {
 public:
  using TcpSession::TcpSession;
  void onRecv(const std::shared_ptr<Buffer>&) override {}
  void onError(const SockException&) override {}
  void onManager() override {}
};
}  // namespace

TEST(TcpSinglePollerTest, OnePollerCreatesNoClone) {
  EventPollerPool::setPoolSize(1);
  ASSERT_EQ(EventPollerPool::Instance().getExecutorSize(), 1u);
  auto server = std::make_shared<TcpServer>(nullptr, true);
  server->start<NullSession>(0, "127.0.0.1", 16);
  EXPECT_TRUE(server->getClones().empty());
}
