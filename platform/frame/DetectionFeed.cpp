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
#include "platform/runtime/EventPoller.h"

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {
// Room kept for one more answer: every answer line is shorter ("ERR a box with left >= right
// or top >= bottom" is the longest).
constexpr size_t kMaxAnswer = 64;
}  // namespace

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
    explicit Conn(asio::io_context& ctx) : sock(ctx), stall(ctx) {}
    stream::socket sock;
    std::string pending;  // bytes read and not yet answered
    std::array<char, 4096> buf{};
    std::string out;      // answers not yet handed to the socket
    std::string sending;  // answers being written, from `sent` on
    size_t sent = 0;
    bool reading = false;
    bool writing = false;
    bool closeAfterWrite = false;
    bool closed = false;
    asio::steady_timer stall;  // armed while writing: closes a peer whose answers do not move
    bool stallArmed = false;
    std::chrono::steady_clock::time_point lastWritten;  // the last bytes written, or the start of the wait
    size_t waiting() const { return out.size() + sending.size() - sent; }
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Core(std::string p, Apply a) : path(std::move(p)), apply(std::move(a)), poller(std::make_shared<EventPoller>("detect feed")) {}

  std::string path;
  Apply apply;
  std::shared_ptr<EventPoller> poller;
  std::unique_ptr<stream::acceptor> acceptor;  // poller thread only, after start
  std::unique_ptr<asio::steady_timer> retry;   // the pause after a failed accept
  std::set<ConnPtr> conns;
  std::function<int()> acceptCheck;  // set before start
  std::chrono::milliseconds stallLimit{kDetectionStallMs};  // set before start
  bool started = false;
  bool refusing = false;      // inside a run of refused connections (logged once)
  bool acceptFailing = false; // inside a run of failed accepts (logged once)

  bool listening() const { return acceptor && acceptor->is_open(); }

  void accept() {
    auto self = shared_from_this();
    auto conn = std::make_shared<Conn>(poller->context());
    if (acceptCheck) {
      if (const int err = acceptCheck()) {
        asio::post(poller->context(), [self, conn, err] {
          self->accepted(boost::system::error_code(err, boost::system::system_category()), conn);
        });
        return;
      }
    }
    acceptor->async_accept(conn->sock,
                           [self, conn](const boost::system::error_code& ec) { self->accepted(ec, conn); });
  }

  void accepted(const boost::system::error_code& ec, const ConnPtr& conn) {
    if (ec == asio::error::operation_aborted || !listening()) return;
    if (ec) {
      // Out of descriptors, most likely: the connection waits in the backlog while accepting
      // again at once would only spin.
      if (!acceptFailing)
        LOG(ERROR) << "detection feed: accept failed: " << ec.message() << "; trying again every "
                   << kDetectionAcceptRetryMs << " ms";
      acceptFailing = true;
      retryAccept();
      return;
    }
    acceptFailing = false;
    if (conns.size() >= kDetectionMaxConnections) {
      refuse(conn);
    } else {
      refusing = false;
      conns.insert(conn);
      read(conn);
    }
    accept();
  }

  void retryAccept() {
    if (!retry) retry = std::make_unique<asio::steady_timer>(poller->context());
    retry->expires_after(std::chrono::milliseconds(kDetectionAcceptRetryMs));
    auto self = shared_from_this();
    retry->async_wait([self](const boost::system::error_code& ec) {
      if (ec || !self->listening()) return;
      self->accept();
    });
  }

  // A connection over the cap: told so and closed at once; one line per run of refusals.
  void refuse(const ConnPtr& c) {
    if (!refusing)
      LOG(WARNING) << "detection feed: already " << kDetectionMaxConnections
                   << " connections, refusing more until one closes";
    refusing = true;
    boost::system::error_code ec;
    static const std::string kRefusal = "ERR too many connections\n";
    c->sock.non_blocking(true, ec);
    if (!ec) c->sock.write_some(asio::buffer(kRefusal), ec);
    c->sock.shutdown(stream::socket::shutdown_both, ec);
    c->sock.close(ec);
  }

  // Reads only while no line waits to be answered and no answer waits to be written: a peer
  // that does not read its answers stalls in its own send, and the feed holds at most a line
  // and the bounded answers for it.
  void read(const ConnPtr& c) {
    c->reading = true;
    auto self = shared_from_this();
    c->sock.async_read_some(asio::buffer(c->buf), [self, c](const boost::system::error_code& ec, size_t n) {
      if (c->closed) return;
      if (ec) {
        self->close(c);
        return;
      }
      c->reading = false;
      c->pending.append(c->buf.data(), n);
      self->pump(c);
    });
  }

  // Answers the complete lines one at a time while their answers fit the bound, then writes
  // them; reads again once every line is answered and every answer written.
  void pump(const ConnPtr& c) {
    size_t start = 0;
    bool lineLeft = false;
    for (size_t nl; (nl = c->pending.find('\n', start)) != std::string::npos;) {
      if (nl - start > kDetectionMaxLine) {
        write(c, "ERR line too long", true);
        break;
      }
      if (c->waiting() + kMaxAnswer > kDetectionMaxQueued) {
        lineLeft = true;  // the rest waits until the peer has taken these answers
        break;
      }
      answer(c, c->pending.substr(start, nl - start));
      start = nl + 1;
    }
    c->pending.erase(0, start);
    if (!lineLeft && !c->closeAfterWrite && c->pending.size() > kDetectionMaxLine) write(c, "ERR line too long", true);
    if (!c->writing) writeNext(c);
    if (!c->closed && !c->closeAfterWrite && !lineLeft && !c->reading && !c->writing) read(c);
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
    c->out += line;
    c->out += '\n';
    if (thenClose) c->closeAfterWrite = true;
  }

  // Hands the answers to the socket; whatever part it takes counts as progress for the stall
  // check. Once everything is written, the next lines are taken.
  void writeNext(const ConnPtr& c) {
    if (c->sent == c->sending.size()) {
      c->sending.clear();
      c->sent = 0;
      c->sending.swap(c->out);
    }
    if (c->sending.empty()) {
      c->writing = false;
      if (c->closeAfterWrite) close(c);
      return;
    }
    if (!c->writing) {
      c->writing = true;
      c->lastWritten = std::chrono::steady_clock::now();
      if (!c->stallArmed) armStall(c, stallLimit);
    }
    auto self = shared_from_this();
    c->sock.async_write_some(asio::buffer(c->sending.data() + c->sent, c->sending.size() - c->sent),
                             [self, c](const boost::system::error_code& ec, size_t n) {
      if (c->closed) return;
      if (ec) {
        self->close(c);
        return;
      }
      c->sent += n;
      if (n > 0) c->lastWritten = std::chrono::steady_clock::now();
      if (c->sent < c->sending.size() || !c->out.empty()) {
        self->writeNext(c);
        return;
      }
      c->writing = false;
      c->sending.clear();
      c->sent = 0;
      if (c->closeAfterWrite) {
        self->close(c);
        return;
      }
      self->pump(c);
    });
  }

  // While answers are being written: a peer none of whose answer bytes have been written for
  // stallLimit does not read, and is closed.
  void armStall(const ConnPtr& c, std::chrono::steady_clock::duration after) {
    c->stallArmed = true;
    c->stall.expires_after(after);
    auto self = shared_from_this();
    c->stall.async_wait([self, c](const boost::system::error_code& ec) {
      c->stallArmed = false;
      if (ec || c->closed || !c->writing) return;
      const auto quiet = std::chrono::steady_clock::now() - c->lastWritten;
      if (quiet < self->stallLimit) {
        self->armStall(c, self->stallLimit - quiet);
        return;
      }
      LOG(ERROR) << "detection feed: send queue full (" << c->waiting() << " bytes of answers): the peer does not read, "
                 << "connection closed";
      self->close(c);
    });
  }

  void close(const ConnPtr& c) {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ec;
    c->sock.shutdown(stream::socket::shutdown_both, ec);
    c->sock.close(ec);
    c->stall.cancel();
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
  auto acceptor = std::make_unique<stream::acceptor>(core.poller->context());
  acceptor->open(stream(), ec);
  if (!ec) acceptor->bind(stream::endpoint(core.path), ec);
  if (!ec && ::chmod(core.path.c_str(), 0600) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    LOG(ERROR) << "detection feed: cannot listen on " << core.path << ": " << ec.message();
    ::unlink(core.path.c_str());
    return false;
  }
  core.acceptor = std::move(acceptor);
  core.started = true;
  auto self = _core;
  core.poller->async([self] { self->accept(); }, false);
  LOG(INFO) << "detection feed listening on " << core.path;
  return true;
}

void DetectionFeed::setAcceptCheckForTest(std::function<int()> check) { _core->acceptCheck = std::move(check); }

void DetectionFeed::setStallLimit(std::chrono::milliseconds limit) { _core->stallLimit = limit; }

void DetectionFeed::stop() {
  auto self = _core;
  if (!self->started) return;
  self->started = false;
  std::promise<void> done;
  auto fut = done.get_future();
  self->poller->async([self, &done] {
    boost::system::error_code ec;
    if (self->acceptor) self->acceptor->close(ec);
    if (self->retry) self->retry->cancel();
    auto conns = self->conns;
    for (auto& c : conns) self->close(c);
    done.set_value();
  }, true);
  fut.wait();
  ::unlink(self->path.c_str());
  self->poller->finish(std::chrono::milliseconds(1000));
}
