#pragma once
// A feed of person detections from another process: a stand-in for the runtime's detector
// that a test or `devsim --detect` plays.
//
// The feed listens on a Unix-domain socket (mode 0600; a socket file left by a process that
// ended is replaced, one that another process serves is not taken over). Each line a peer
// sends is a JSON array of [left, top, right, bottom] boxes, normalised to 0..1, that
// replaces the current frame's persons; "[]" means nobody in view. Every line is answered
// with "OK n" (n boxes applied) or an error line beginning "ERR ", in which case nothing
// changed and the connection stays. A line longer than kDetectionMaxLine bytes is answered
// with an error line and the connection is closed.
//
// Bounds, so that no peer can take the service's memory or a core: lines are taken one at a
// time, at most kDetectionMaxQueued bytes of answers wait for a connection, and it is read
// only once none does (a peer that writes and does not read stalls in its own send); while
// answers wait to be written, a peer that has taken none of the bytes the socket holds for it
// for kDetectionUnreadLimitMs (the unread limit) is closed with an ERROR line in the log
// giving what it left unread, and a peer that reads at any pace stays (answers are written a
// line at a time, so each line it reads shows); at most kDetectionMaxConnections connections
// are served: when all are taken, the one that has sent nothing for the longest, at least
// kConnectionIdleMs, is closed (one log line) and the newcomer served, else the newcomer is
// answered "ERR too many connections" and closed (one log line per run of refusals); a
// failed accept (out of descriptors) is tried again 100 ms later, logged once per run of
// failures.
//
//   DetectionFeed feed("/data/run/detect.sock");
//   feed.start();   // false (logged) when it cannot listen
//
// Connections are served on one poller thread of the feed's own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/IdleTime.h"
#include "platform/util/geometry.h"

// The outcome of one line: the boxes, or the error line to answer.
struct DetectionLine {
  bool ok = false;
  std::vector<BoundBox<float>> boxes;
  std::string error;  // "ERR ..." when !ok
};

constexpr size_t kDetectionMaxBoxes = 64;
constexpr size_t kDetectionMaxLine = 64 * 1024;
constexpr size_t kDetectionMaxQueued = 64 * 1024;
constexpr size_t kDetectionMaxConnections = 8;
// The unread limit: a connection whose peer has read none of its answers this long, while
// more wait to be written, is closed.
constexpr int kDetectionUnreadLimitMs = 10000;

// Parses one line (without its newline; a trailing '\r' is ignored). Never throws.
DetectionLine parseDetectionLine(const std::string& line);
// The answer to a line that parsed.
std::string detectionOkLine(size_t boxes);

class DetectionFeed {
 public:
  // Where accepted boxes go; null: publish_detPersonRois.
  using Apply = std::function<void(const std::vector<BoundBox<float>>&)>;
  explicit DetectionFeed(std::string path, Apply apply = nullptr);
  ~DetectionFeed();
  DetectionFeed(const DetectionFeed&) = delete;
  DetectionFeed& operator=(const DetectionFeed&) = delete;

  bool start();
  // Closes the socket and every connection and removes the socket file.
  void stop();

  // Tests, before start(): every accept first calls `check`; an errno it returns (0: none) is
  // taken as that accept's failure, the waiting connection staying in the backlog, as when
  // the process is out of descriptors. Called on the feed's thread.
  void setAcceptCheckForTest(std::function<int()> check);
  // Before start(): the unread limit, after which a peer that does not read is closed (tests
  // shorten it).
  void setUnreadLimit(std::chrono::milliseconds limit);
  // Tests, before start(): the idle time of the cap's rule (kConnectionIdleMs unless set).
  void setIdleTimeForTest(std::chrono::milliseconds idle);

  struct Core;

 private:
  std::shared_ptr<Core> _core;
};
