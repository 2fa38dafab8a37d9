#pragma once
// A feed of person detections from another process: a stand-in for the runtime's detector
// that a test or `devsim --detect` plays.
//
// The feed listens on a Unix-domain socket (mode 0600; a socket file left by a process that
// ended is replaced, one that another process serves is not taken over). Each line a peer
// sends is a JSON array of [left, top, right, bottom] boxes, normalised to 0..1, that
// replaces the current frame's persons; "[]" means nobody in view. Every line is answered
// with "OK n" (n boxes applied) or an error line beginning "ERR ", in which case nothing
// changed and the connection stays. A line longer than kMaxLine bytes is answered with an
// error line and the connection is closed.
//
//   DetectionFeed feed("/data/run/detect.sock");
//   feed.start();   // false (logged) when it cannot listen
//
// Connections are served on one poller thread of the feed's own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/util/geometry.h"

// The outcome of one line: the boxes, or the error line to answer.
struct DetectionLine {
  bool ok = false;
  std::vector<BoundBox<float>> boxes;
  std::string error;  // "ERR ..." when !ok
};

constexpr size_t kDetectionMaxBoxes = 64;
constexpr size_t kDetectionMaxLine = 64 * 1024;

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

  struct Core;

 private:
  std::shared_ptr<Core> _core;
};
