// Request/reply stand-in over ZeroMQ: a round trip, the bounded wait with reconnection, and
// the worker thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/util/helper.h"
#include "platform/zmq/Requester.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Runs the request/reply pair over ipc sockets: a Requester invokes a command with bytes, and a
// Replier's handler, or a bare ZeroMQ socket standing in for one side, answers or stays silent.
// The context and the requesters' worker are process-wide singletons, so tests are kept apart by a
// socket path in a fresh folder. A null reply stands for a time-out. The last test drives a
// FunctionWorker of its own, without sockets.
class ZmqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<TempDir>("trk_zmq");
    // An empty path means mkdtemp failed; the fatal assertion then keeps the test body from
    // running.
    ASSERT_FALSE(tmp->path().empty());
    dir = tmp->path();
    endpoint = "ipc://" + dir + "/svc";
  }
  // Runs after the test body's sockets are destroyed, so the folder outlives their use of the
  // endpoint.
  void TearDown() override { tmp.reset(); }
  std::unique_ptr<TempDir> tmp;  // from SetUp to TearDown
  std::string dir;
  std::string endpoint;
};

TEST_F(ZmqTest, RoundTripCarriesCommandAndBytes) {
  Replier replier(singleton_ZmqContext(), endpoint, true,
                  [](int32_t cmd, const std::string& data) {
                    return std::to_string(cmd) + ":" + data;
                  },
                  "replier");
  Requester req(singleton_FunctionWorker(), singleton_ZmqContext(), endpoint, true, 1000, "t");
  // The explicit length 3 keeps the zero byte, where a plain literal would end at "a".
  auto reply = req.invoke(-7, std::string("a\0b", 3), -1);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(*reply, std::string("-7:a\0b", 6));
  reply = req.invoke(2, "", 1000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(*reply, "2:");
}

TEST_F(ZmqTest, NoPeerGivesNullWithinTheTimeOutAndRecovers) {
  Requester req(singleton_FunctionWorker(), singleton_ZmqContext(), endpoint, true, 100, "t");
  EXPECT_EQ(req.defaultTimeoutMs(), 100);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(req.invoke(1, "x", -1), nullptr);  // -1: the default time-out
  EXPECT_EQ(req.invoke(1, "x", 50), nullptr);  // a second send works after the reconnect
  // The two waits add up to about 150 ms; 5 s leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Once a peer is there, the same requester gets its reply.
  Replier replier(singleton_ZmqContext(), endpoint, true,
                  [](int32_t, const std::string& data) { return data; }, "replier");
  auto reply = req.invoke(1, "back", 2000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(*reply, "back");
}

TEST_F(ZmqTest, SilentPeerTimesOut) {
  // Bound but never answering, so the null comes from a missing reply, not a missing peer.
  zmq::socket_t rep(*singleton_ZmqContext(), zmq::socket_type::rep);
  rep.set(zmq::sockopt::linger, 0);
  rep.bind(endpoint);
  Requester req(singleton_FunctionWorker(), singleton_ZmqContext(), endpoint, true, 1000, "t");
  EXPECT_EQ(req.invoke(1, "x", 100), nullptr);
  zmq::message_t cmd, data;
  ASSERT_TRUE(rep.recv(cmd, zmq::recv_flags::dontwait));
  EXPECT_EQ(cmd.size(), 4u);
  // Command 1 travels as four bytes, lowest first; the length is given because the literal holds
  // zeros.
  EXPECT_EQ(cmd.to_string(), std::string("\x01\x00\x00\x00", 4));
  ASSERT_TRUE(cmd.more());
  ASSERT_TRUE(rep.recv(data, zmq::recv_flags::none));
  EXPECT_EQ(data.to_string(), "x");
}

TEST_F(ZmqTest, MalformedRequestGetsAnEmptyReply) {
  Replier replier(singleton_ZmqContext(), endpoint, true,
                  [](int32_t, const std::string&) { return std::string("handled"); }, "replier");
  zmq::socket_t req(*singleton_ZmqContext(), zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.connect(endpoint);
  req.send(zmq::str_buffer("just one part"), zmq::send_flags::none);
  zmq::message_t reply;
  // Bounds the receive, so a missing reply fails the assertion below instead of hanging.
  req.set(zmq::sockopt::rcvtimeo, 5000);
  ASSERT_TRUE(req.recv(reply, zmq::recv_flags::none));
  EXPECT_EQ(reply.size(), 0u);
}

TEST_F(ZmqTest, AsyncInvokeRunsOnTheWorker) {
  Replier replier(singleton_ZmqContext(), endpoint, true,
                  [](int32_t, const std::string& data) { return data + "!"; }, "replier");
  Requester req(singleton_FunctionWorker(), singleton_ZmqContext(), endpoint, true, 1000, "t");
  std::promise<std::string> got;
  // A null reply still fulfils the promise, as "null", so a time-out shows up as a wrong value.
  req.invoke_async(3, "hi", 2000, [&](std::shared_ptr<std::string> r) { got.set_value(r ? *r : "null"); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "hi!");
}

TEST(FunctionWorker, RunsPostedFunctionsInOrder) {
  std::vector<int> seen;
  std::promise<void> done;
  {
    FunctionWorker worker("w");
    for (int i = 0; i < 5; ++i) worker.post([&seen, i] { seen.push_back(i); });
    // Posted last: once it runs, in-order execution means the five pushes are done.
    worker.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
