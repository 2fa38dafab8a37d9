// The detection feed: see DetectionFeed.h.
#include "platform/frame/DetectionFeed.h"

#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/frame/Detections.h"
#include "platform/net/AcceptLoop.h"
#include "platform/runtime/EventPoller.h"

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

DetectionLine parseDetectionLine(const std::string& text) {
  DetectionLine out;
  std::string line = text;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto refuse = [&out](const std::string& why) {
    out.ok = false;
    out.boxes.clear();
    out.error = "ERR " + why;
    return out;
  };
  if (line.size() > kDetectionMaxLine) return refuse("line too long");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(line);
  } catch (const std::exception&) {  // parse_error, and out_of_range for a number like 1e400
    return refuse("not a JSON array of boxes");
  }
  if (!doc.is_array()) return refuse("not a JSON array of boxes");
  if (doc.size() > kDetectionMaxBoxes) return refuse("more than " + std::to_string(kDetectionMaxBoxes) + " boxes");
  for (const auto& b : doc) {
    if (!b.is_array() || b.size() != 4) return refuse("a box is not [left, top, right, bottom]");
    double v[4];
    for (size_t i = 0; i < 4; ++i) {
      if (!b[i].is_number()) return refuse("a box is not [left, top, right, bottom]");
      v[i] = b[i].get<double>();
      if (!(v[i] >= 0.0 && v[i] <= 1.0)) return refuse("a value outside [0, 1]");
    }
    BoundBox<float> box;
    box.reset(float(v[0]), float(v[1]), float(v[2]), float(v[3]));
    if (!(box.xmin < box.xmax) || !(box.ymin < box.ymax)) return refuse("a box with left >= right or top >= bottom");
    out.boxes.push_back(box);
  }
  out.ok = true;
  return out;
}

std::string detectionOkLine(size_t boxes) { return "OK " + std::to_string(boxes); }

struct DetectionFeed::Core : std::enable_shared_from_this<DetectionFeed::Core> {
  struct Conn {
    explicit Conn(asio::io_context& ctx) : sock(ctx) {}
    stream::socket sock;
    std::string pending;  // bytes after the last newline
    std::array<char, 4096> buf{};
    std::string out;      // answers not yet handed to the socket
    std::string sending;  // answers being written
    bool writing = false;
    bool closeAfterWrite = false;
    bool closed = false;
    AcceptSlot::Ptr slot;  // its place under the feed's cap, freed with the connection
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Core(std::string p, Apply a) : path(std::move(p)), apply(std::move(a)), poller(std::make_shared<EventPoller>("detect feed")) {}

  std::string path;
  Apply apply;
  std::shared_ptr<EventPoller> poller;
  std::shared_ptr<AcceptLoop<stream>> acceptLoop;  // poller thread only, after start
  std::set<ConnPtr> conns;
  std::function<int()> acceptCheck;  // set before start
  std::chrono::milliseconds idleTime{kDetectionIdleMs};  // set before start
  bool started = false;

  void startAccepting(const std::shared_ptr<stream::acceptor>& acceptor) {
    AcceptOptions options;
    options.maxConnections = kDetectionMaxConnections;
    options.idleTime = idleTime;
    options.checkForTest = acceptCheck;
    acceptLoop = startAcceptLoop<stream>(acceptor, std::make_shared<AcceptTable>("detection feed", options),
                                         shared_from_this(), &Core::accepted, "ERR too many connections\n");
  }

  void accepted(stream::socket&& sock, const stream::endpoint&, const AcceptSlot::Ptr& slot) {
    auto conn = std::make_shared<Conn>(poller->context());
    conn->sock = std::move(sock);
    conn->slot = slot;
    std::weak_ptr<Core> weakSelf = shared_from_this();
    std::weak_ptr<Conn> weakConn = conn;
    slot->setCloser([weakSelf, weakConn] {  // on the feed's thread, which runs the accepts
      auto self = weakSelf.lock();
      auto c = weakConn.lock();
      if (self && c) self->close(c);
    });
    conns.insert(conn);
    read(conn);
  }

  void read(const ConnPtr& c) {
    auto self = shared_from_this();
    c->sock.async_read_some(asio::buffer(c->buf), [self, c](const boost::system::error_code& ec, size_t n) {
      if (c->closed) return;
      if (!ec) c->slot->touch();
      if (ec) {
        self->close(c);
        return;
      }
      c->pending.append(c->buf.data(), n);
      size_t start = 0;
      for (size_t nl; (nl = c->pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl - start > kDetectionMaxLine) {
          self->write(c, "ERR line too long", true);
          return;
        }
        self->answer(c, c->pending.substr(start, nl - start));
        if (c->closed) return;
      }
      c->pending.erase(0, start);
      if (c->pending.size() > kDetectionMaxLine) {
        self->write(c, "ERR line too long", true);
        return;
      }
      self->read(c);
    });
  }

  void answer(const ConnPtr& c, const std::string& line) {
    const DetectionLine parsed = parseDetectionLine(line);
    if (!parsed.ok) {
      write(c, parsed.error, false);
      return;
    }
    if (apply)
      apply(parsed.boxes);
    else
      publish_detPersonRois(parsed.boxes);
    write(c, detectionOkLine(parsed.boxes.size()), false);
  }

  void write(const ConnPtr& c, const std::string& line, bool thenClose) {
    const size_t queued = c->out.size() + c->sending.size();
    if (queued + line.size() + 1 > kDetectionMaxQueued) {
      LOG(ERROR) << "detection feed: send queue full (" << queued << " bytes of answers): the peer does not read, "
                 << "connection closed";
      close(c);
      return;
    }
    c->out += line;
    c->out += '\n';
    if (thenClose) c->closeAfterWrite = true;
    if (!c->writing) writeNext(c);
  }

  void writeNext(const ConnPtr& c) {
    if (c->out.empty()) {
      c->writing = false;
      if (c->closeAfterWrite) close(c);
      return;
    }
    c->writing = true;
    c->sending.swap(c->out);
    c->out.clear();
    auto self = shared_from_this();
    asio::async_write(c->sock, asio::buffer(c->sending), [self, c](const boost::system::error_code& ec, size_t) {
      if (c->closed) return;
      if (ec) {
        self->close(c);
        return;
      }
      c->sending.clear();
      self->writeNext(c);
    });
  }

  void close(const ConnPtr& c) {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ec;
    c->sock.shutdown(stream::socket::shutdown_both, ec);
    c->sock.close(ec);
    conns.erase(c);
  }
};

DetectionFeed::DetectionFeed(std::string path, Apply apply)
    : _core(std::make_shared<Core>(std::move(path), std::move(apply))) {}

DetectionFeed::~DetectionFeed() { stop(); }

bool DetectionFeed::start() {
  namespace fs = boost::filesystem;
  Core& core = *_core;
  if (core.started) return true;
  boost::system::error_code ec;
  fs::path path(core.path);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (fs::exists(path, ec)) {
    // A socket left by a process that ended is replaced; a live one is not taken over.
    asio::io_context probeCtx;
    stream::socket probe(probeCtx);
    probe.connect(stream::endpoint(core.path), ec);
    if (!ec) {
      LOG(ERROR) << "detection feed: " << core.path << " is served by another process";
      return false;
    }
    ::unlink(core.path.c_str());
  }
  auto acceptor = std::make_shared<stream::acceptor>(core.poller->context());
  acceptor->open(stream(), ec);
  if (!ec) acceptor->bind(stream::endpoint(core.path), ec);
  if (!ec && ::chmod(core.path.c_str(), 0600) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    LOG(ERROR) << "detection feed: cannot listen on " << core.path << ": " << ec.message();
    ::unlink(core.path.c_str());
    return false;
  }
  core.started = true;
  core.startAccepting(acceptor);
  LOG(INFO) << "detection feed listening on " << core.path;
  return true;
}

void DetectionFeed::setAcceptCheckForTest(std::function<int()> check) { _core->acceptCheck = std::move(check); }

void DetectionFeed::setIdleTimeForTest(std::chrono::milliseconds idle) { _core->idleTime = idle; }

void DetectionFeed::stop() {
  auto self = _core;
  if (!self->started) return;
  self->started = false;
  std::promise<void> done;
  auto fut = done.get_future();
  self->poller->async([self, &done] {
    if (self->acceptLoop) self->acceptLoop->stop();
    auto conns = self->conns;
    for (auto& c : conns) self->close(c);
    done.set_value();
  }, true);
  fut.wait();
  ::unlink(self->path.c_str());
  self->poller->finish(std::chrono::milliseconds(1000));
}
