// The detection feed: lines from another process replace the frame's persons, each line is
// answered, refused lines change nothing, and the socket is taken over only when stale. Its
// bounds: lines taken one at a time with backpressure (a peer that reads gets every answer, one
// that does not stalls and is closed once its answers stop moving), connections beyond the
// cap, accepts that fail.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame/DetectionFeed.h"
#include "platform/frame/Detections.h"
#include "platform/net/AcceptLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnixPeer.h"
#include "tests/support/Wait.h"

namespace {

using Box = BoundBox<float>;

using Peer = trktest::UnixPeer;

bool same(const std::vector<Box>& a, const std::vector<Box>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].xmin != b[i].xmin || a[i].ymin != b[i].ymin || a[i].xmax != b[i].xmax || a[i].ymax != b[i].ymax)
      return false;
  return true;
}
Box box(float l, float t, float r, float b) {
  Box x;
  x.reset(l, t, r, b);
  return x;
}
std::string boxes(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + "[0.1,0.1,0.2,0.2]";
  return s + "]";
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    publish_detPersonRois({});
    path = dir.path() + "/run/detect.sock";
    feed = std::make_unique<DetectionFeed>(path);
    ASSERT_TRUE(feed->start());
  }
  void TearDown() override {
    feed.reset();
    publish_detPersonRois({});
  }
  TempDir dir;
  std::string path;
  std::unique_ptr<DetectionFeed> feed;
};

TEST_F(Feed, EachLineIsAnsweredAndOnlyGoodLinesChangeThePersons) {
  const std::vector<Box> two{box(0.1f, 0.1f, 0.3f, 0.5f), box(0.6f, 0.2f, 0.9f, 0.8f)};
  struct Row {
    const char* what;
    std::string line;
    const char* answer;
    std::vector<Box> persons;  // afterwards; the row before left `two`
  } rows[] = {
      {"good", "[[0.1,0.1,0.3,0.5],[0.6,0.2,0.9,0.8]]", "OK 2", two},
      {"good, CRLF", "[[0.1,0.1,0.3,0.5]]\r", "OK 1", {two[0]}},
      {"nobody in view", "[]", "OK 0", {}},
      {"edges of the frame", "[[0,0,1,1]]", "OK 1", {box(0, 0, 1, 1)}},
      {"malformed", "[[0.1,0.1,0.3", "ERR not a JSON array of boxes", two},
      {"NaN is not JSON", "[[NaN,0.1,0.3,0.5]]", "ERR not a JSON array of boxes", two},
      {"1e400", "[[1e400,0.1,0.3,0.5]]", "ERR not a JSON array of boxes", two},
      {"1.2", "[[0.1,0.1,1.2,0.5]]", "ERR a value outside [0, 1]", two},
      {"negative", "[[-0.1,0.1,0.3,0.5]]", "ERR a value outside [0, 1]", two},
      {"inverted", "[[0.3,0.1,0.1,0.5]]", "ERR a box with left >= right or top >= bottom", two},
      {"flat", "[[0.1,0.5,0.3,0.5]]", "ERR a box with left >= right or top >= bottom", two},
      {"three values", "[[0.1,0.1,0.3]]", "ERR a box is not [left, top, right, bottom]", two},
      {"a string", "[[\"0.1\",0.1,0.3,0.5]]", "ERR a box is not [left, top, right, bottom]", two},
      {"an object", "{\"a\":1}", "ERR not a JSON array of boxes", two},
      {"64 boxes", boxes(64), "OK 64", std::vector<Box>(64, box(0.1f, 0.1f, 0.2f, 0.2f))},
      {"65 boxes", boxes(65), "ERR more than 64 boxes", two},
      {"empty line", "", "ERR not a JSON array of boxes", two},
  };
  Peer peer(path);
  ASSERT_TRUE(peer.connected);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    publish_detPersonRois(two);
    peer.send(row.line + "\n");
    EXPECT_EQ(peer.line(), row.answer);
    EXPECT_TRUE(same(fetch_detPersonRois(), row.persons));
  }
}

TEST_F(Feed, LinesAreFramedByNewlinesNotByReads) {
  Peer peer(path);
  ASSERT_TRUE(peer.connected);
  peer.send("[[0.1,0.1,0.3,0.5]]\n[[0.2,0.2,0.4,0.6],[0.5,0.5,0.6,0.6]]\n");
  EXPECT_EQ(peer.line(), "OK 1");
  EXPECT_EQ(peer.line(), "OK 2");
  EXPECT_EQ(fetch_detPersonRois().size(), 2u);
  peer.send("[[0.1,0.1,");
  EXPECT_EQ(peer.line(200), "") << "no answer before the newline";
  peer.send("0.3,0.5]]\n");
  EXPECT_EQ(peer.line(), "OK 1");
  EXPECT_TRUE(same(fetch_detPersonRois(), {box(0.1f, 0.1f, 0.3f, 0.5f)}));
}

TEST_F(Feed, ALineOverTheLimitClosesTheConnectionOnly) {
  for (bool withNewline : {false, true}) {
    publish_detPersonRois({box(0.1f, 0.1f, 0.3f, 0.5f)});
    Peer peer(path);
    ASSERT_TRUE(peer.connected);
    std::string big = "[" + std::string(kDetectionMaxLine, ' ') + "]";
    if (withNewline) big += "\n";
    peer.send(big);
    EXPECT_EQ(peer.line(), "ERR line too long");
    EXPECT_EQ(peer.line(), "<closed>");
    EXPECT_EQ(fetch_detPersonRois().size(), 1u);
  }
  Peer again(path);  // the feed still serves
  ASSERT_TRUE(again.connected);
  again.send("[]\n");
  EXPECT_EQ(again.line(), "OK 0");
}

TEST_F(Feed, SocketIsPrivateAndNotTakenOverWhileServed) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DetectionFeed second(path);
  EXPECT_FALSE(second.start());
  Peer peer(path);  // the first feed still answers
  peer.send("[]\n");
  EXPECT_EQ(peer.line(), "OK 0");
}

// Lines are taken one at a time and answered only while the answers fit the bound: however
// short the lines of one read, a peer that writes them all and then reads gets every answer
// and stays connected.
TEST_F(Feed, APeerThatReadsGetsEveryAnswerHoweverShortItsLines) {
  trktest::LogCapture logs(google::GLOG_ERROR);
  const std::string notJson = "ERR not a JSON array of boxes";
  struct Row {
    const char* what;
    std::string unit;
    size_t count;                      // units in one write
    std::vector<std::string> answers;  // to each unit
    size_t rounds;                     // writes, each read before the next
  } rows[] = {
      {"empty lines", "\n", 4096, {notJson}, 1},
      {"CRLF lines", "\r\n", 8192, {notJson}, 1},
      {"a blank line after each", "[]\n\n", 5000, {"OK 0", notJson}, 1},
      {"1000 lines, 20 times", "[]\n", 1000, {"OK 0"}, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Peer peer(path);
    ASSERT_TRUE(peer.connected);
    std::string all;
    for (size_t i = 0; i < row.count; ++i) all += row.unit;
    for (size_t round = 0; round < row.rounds; ++round) {
      ASSERT_TRUE(peer.send(all));
      for (size_t i = 0; i < row.count; ++i)
        for (const std::string& a : row.answers) ASSERT_EQ(peer.line(), a) << round << " " << i;
    }
    ASSERT_TRUE(peer.send("[]\n"));
    EXPECT_EQ(peer.line(), "OK 0");
  }
  EXPECT_EQ(logs.count("detection feed"), 0u) << logs.all();
}

class FeedUnreadLimit : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds unreadLimit) {
    path = dir.path() + "/detect.sock";
    feed = std::make_unique<DetectionFeed>(path, [](const std::vector<Box>&) {});
    feed->setUnreadLimit(unreadLimit);
    ASSERT_TRUE(feed->start());
  }
  TempDir dir;
  std::string path;
  std::unique_ptr<DetectionFeed> feed;
};

std::string lines(const std::string& line, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += line;
  return s;
}

// A peer that writes and does not read: the feed stops reading it, so the peer stalls in its
// own send after a bounded amount instead of the feed's queue growing, and stays connected;
// once it reads, every line it wrote is answered.
TEST_F(FeedUnreadLimit, APeerThatDoesNotReadStallsAndIsAnsweredOnceItReads) {
  trktest::LogCapture logs(google::GLOG_ERROR);
  start(std::chrono::milliseconds(60000));
  Peer peer(path);
  ASSERT_TRUE(peer.connected);
  const std::string chunk = lines("[]\n", 4096);
  size_t sent = 0;
  // The socket takes more while the feed is still reading: keep filling until it has stopped.
  for (size_t more = 1; more > 0 && sent < (16u << 20);) {
    more = peer.fill(chunk);
    sent += more;
    if (more) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, 4u << 20) << "the feed kept reading a peer that does not read";
  EXPECT_FALSE(peer.closedByFeed(100));
  size_t answered = 0;
  ASSERT_TRUE(trktest::waitFor([&] {
    answered += peer.takeLines("OK 0");
    return answered >= sent / 3;
  })) << answered << " of " << sent / 3;
  if (const size_t cut = sent % 3) {  // the line cut by the last send
    ASSERT_TRUE(peer.send(std::string("[]\n").substr(cut)));
    EXPECT_EQ(peer.line(), "OK 0");
  }
  ASSERT_TRUE(peer.send("[]\n"));
  EXPECT_EQ(peer.line(), "OK 0");
  EXPECT_EQ(logs.count("detection feed"), 0u) << logs.all();
}

// A peer that reads none of its answers for the unread limit is closed with one ERROR line
// saying what it left unread; the feed goes on serving others.
TEST_F(FeedUnreadLimit, APeerWhoseAnswersDoNotMoveIsClosed) {
  trktest::LogCapture logs(google::GLOG_ERROR);
  start(std::chrono::milliseconds(300));
  Peer deaf(path);
  ASSERT_TRUE(deaf.connected);
  deaf.fill(lines("[]\n", 4096));
  EXPECT_TRUE(deaf.closedByFeed(20000));
  EXPECT_TRUE(logs.waitFor("ms (unread limit), connection closed; it left "));
  EXPECT_EQ(logs.count("detection feed: the peer has read nothing for 300 ms", google::GLOG_ERROR), 1u)
      << logs.all();
  EXPECT_EQ(logs.count(" bytes unread in the socket and "), 1u) << logs.all();
  Peer other(path);
  ASSERT_TRUE(other.send("[]\n"));
  EXPECT_EQ(other.line(), "OK 0");
}

// A peer that reads slowly, a few answers at a time, while the socket is full: the kernel
// wakes the feed's blocked write only once the peer has taken a good part of the socket, far
// later than the unread limit, yet the peer is taking bytes all along and is not closed.
TEST_F(FeedUnreadLimit, APeerThatReadsSlowlyIsNotClosed) {
  trktest::LogCapture logs(google::GLOG_ERROR);
  const auto limit = std::chrono::milliseconds(500);
  start(limit);
  Peer peer(path);
  ASSERT_TRUE(peer.connected);
  const std::string input = lines("[]\n", 4096);
  size_t sent = peer.fill(input);
  ASSERT_TRUE(trktest::waitFor([&] {  // the feed's write waits on the full socket
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t more = peer.fill(input);
    sent += more;
    return more == 0;
  }));
  size_t read = 0;
  for (int i = 0; i < 40; ++i) {  // 20 bytes every 100 ms: 8 times the limit in all
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    read += peer.readUpTo(20);
    ASSERT_FALSE(peer.closedByFeed(0)) << "closed after " << (i + 1) * 100 << " ms, " << read << " bytes read";
  }
  EXPECT_GT(read, 0u);
  EXPECT_EQ(logs.count("detection feed"), 0u) << logs.all();
}

// A peer that reads, but only now and then: each time it reads, its answers move, so it is
// never closed, though its answers keep waiting longer in all than the unread limit.
TEST_F(FeedUnreadLimit, APeerThatReadsNowAndThenIsNotClosed) {
  trktest::LogCapture logs(google::GLOG_ERROR);
  const auto limit = std::chrono::milliseconds(400);
  start(limit);
  Peer peer(path);
  ASSERT_TRUE(peer.connected);
  const std::string refused = "ERR a box with left >= right or top >= bottom";
  const size_t count = 50000;  // 2.3 MB of answers: more than three pauses let through
  const std::string input = lines("[[0.5,0,0.1,1]]\n", count);
  size_t sent = peer.trySend(input);
  size_t answered = 0;
  for (int pause = 0; pause < 3; ++pause) {  // 1.8 times the unread limit in all
    std::this_thread::sleep_for(limit * 3 / 5);
    answered += peer.takeLines(refused);
    sent += peer.trySend(input, sent);
  }
  EXPECT_LT(answered, sent / 16) << "answers ran out: the pauses tested nothing";
  ASSERT_FALSE(peer.closedByFeed(0));
  ASSERT_TRUE(trktest::waitFor([&] {
    answered += peer.takeLines(refused);
    if (sent < input.size()) sent += peer.trySend(input, sent);
    return answered == count;
  })) << answered;
  ASSERT_TRUE(peer.send("[]\n"));
  EXPECT_EQ(peer.line(), "OK 0");
  EXPECT_EQ(logs.count("detection feed"), 0u) << logs.all();
}

// Eight connections are served; one more is told so and closed, one log line for each run of
// refusals; once a connection closes, a new one is served.
TEST_F(Feed, ConnectionsBeyondTheCapAreRefused) {
  trktest::LogCapture logs;
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < kDetectionMaxConnections; ++i) {
    peers.push_back(std::make_unique<Peer>(path));
    ASSERT_TRUE(peers.back()->send("[]\n"));
    ASSERT_EQ(peers.back()->line(), "OK 0") << i;
  }
  for (int i = 0; i < 2; ++i) {
    Peer extra(path);
    EXPECT_EQ(extra.line(), "ERR too many connections");
    EXPECT_EQ(extra.line(), "<closed>");
  }
  EXPECT_EQ(logs.count("detection feed: all 8 connections are taken and none has been idle 10.0 s: refusing"), 1u)
      << logs.all();
  for (auto& p : peers) {  // the served ones are untouched
    ASSERT_TRUE(p->send("[[0.1,0.1,0.3,0.5]]\n"));
    EXPECT_EQ(p->line(), "OK 1");
  }

  peers.pop_back();
  std::unique_ptr<Peer> next;
  ASSERT_TRUE(trktest::waitFor([&] {  // refused until the feed has seen the close
    next = std::make_unique<Peer>(path);
    return next->send("[]\n") && next->line() == "OK 0";
  }));
  Peer extra(path);
  EXPECT_EQ(extra.line(), "ERR too many connections");
  EXPECT_EQ(logs.count("detection feed: all 8 connections are taken"), 2u) << "a new run of refusals";
}

// Accepts that fail (as when out of descriptors): the connection waits in the backlog and the
// feed tries again every 100 ms instead of spinning, with one log line per run of failures;
// it is served once accepts work again.
TEST(FeedAccept, AFailedAcceptWaitsInsteadOfSpinning) {
  TempDir dir;
  const std::string path = dir.path() + "/detect.sock";
  std::atomic<bool> failing{true};
  std::atomic<int> tries{0};
  trktest::LogCapture logs;
  DetectionFeed feed(path, [](const std::vector<Box>&) {});
  feed.setAcceptCheckForTest([&] {
    ++tries;
    return failing.load() ? EMFILE : 0;
  });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(feed.start());
  Peer late(path);
  ASSERT_TRUE(late.connected);
  ASSERT_TRUE(late.send("[]\n"));
  EXPECT_EQ(late.line(500), "") << "served while accepts fail";
  // At most one try each 100 ms however slowly the machine runs (a spinning loop makes
  // thousands in that time).
  const int tried = tries.load();
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(tried, elapsedMs / kAcceptRetryMs + 2) << "in " << elapsedMs << " ms";
  EXPECT_GE(tried, 1);
  failing = false;
  EXPECT_EQ(late.line(), "OK 0");
  EXPECT_EQ(logs.count("detection feed: accept failed: "), 1u) << logs.all();
  EXPECT_TRUE(logs.has("trying again every 100 ms", google::GLOG_ERROR));

  failing = true;  // a second run of failures: one more line
  Peer later(path);
  ASSERT_TRUE(later.connected);
  ASSERT_TRUE(trktest::waitFor([&] { return logs.count("detection feed: accept failed: ") == 2; }));
  failing = false;
  ASSERT_TRUE(later.send("[]\n"));
  EXPECT_EQ(later.line(), "OK 0");
  feed.stop();
}

// With all eight connections taken, one that has sent nothing for the idle time gives its slot
// to a newcomer (one line naming it); until then a newcomer is refused.
TEST(FeedIdle, AConnectionThatSendsNothingGivesItsSlotToANewcomer) {
  TempDir dir;
  const std::string path = dir.path() + "/detect.sock";
  trktest::LogCapture logs;
  DetectionFeed feed(path, [](const std::vector<Box>&) {});
  feed.setIdleTimeForTest(std::chrono::milliseconds(1500));
  ASSERT_TRUE(feed.start());
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < kDetectionMaxConnections; ++i) {
    peers.push_back(std::make_unique<Peer>(path));
    if (i == 0) continue;  // the first holds its connection and sends nothing
    ASSERT_TRUE(peers.back()->send("[]\n"));
    ASSERT_EQ(peers.back()->line(), "OK 0") << i;
  }
  {
    Peer early(path);
    EXPECT_EQ(early.line(), "ERR too many connections") << "refused while none is idle";
  }
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1800)) {  // the others detect
    for (size_t i = 1; i < peers.size(); ++i) {
      ASSERT_TRUE(peers[i]->send("[]\n"));
      ASSERT_EQ(peers[i]->line(), "OK 0");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Peer detector(path);
  ASSERT_TRUE(detector.send("[[0.1,0.1,0.3,0.5]]\n"));
  EXPECT_EQ(detector.line(), "OK 1") << logs.all();
  EXPECT_EQ(peers[0]->line(), "<closed>");
  EXPECT_TRUE(logs.has("detection feed: connection 1 has been idle for ")) << logs.all();
  EXPECT_EQ(logs.count("has been idle for "), 1u) << logs.all();
  for (size_t i = 1; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i]->send("[]\n"));
    EXPECT_EQ(peers[i]->line(), "OK 0") << "a busy connection kept its slot";
  }
  feed.stop();
}

TEST(FeedStale, ASocketFileLeftBehindIsReplaced) {
  TempDir dir;
  const std::string path = dir.path() + "/detect.sock";
  {  // a socket file nobody serves
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  DetectionFeed feed(path);
  ASSERT_TRUE(feed.start());
  Peer peer(path);
  peer.send("[[0.1,0.1,0.3,0.5]]\n");
  EXPECT_EQ(peer.line(), "OK 1");
  feed.stop();
  publish_detPersonRois({});
}

}  // namespace
