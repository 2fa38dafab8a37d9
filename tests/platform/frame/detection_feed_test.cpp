// The detection feed: lines from another process replace the frame's persons, each line is
// answered, refused lines change nothing, and the socket is taken over only when stale.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/frame/DetectionFeed.h"
#include "platform/frame/Detections.h"
#include "tests/support/TempDir.h"

namespace {

using Box = BoundBox<float>;

// A peer of the feed: raw bytes out, answer lines in (waits at most 5 s for each by default).
class Peer {
 public:
  explicit Peer(const std::string& path) {
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Peer() { ::close(_fd); }
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // The next answer line, "" when none came, "<closed>" when the feed closed the connection.
  std::string line(int waitMs = 5000) {
    for (;;) {
      const size_t nl = _in.find('\n');
      if (nl != std::string::npos) {
        std::string l = _in.substr(0, nl);
        _in.erase(0, nl + 1);
        return l;
      }
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      _in.append(buf, size_t(n));
    }
  }
  bool connected = false;

 private:
  int _fd = -1;
  std::string _in;
};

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
