// The detection feed: see DetectionFeed.h.
#include "platform/frame/DetectionFeed.h"

#include <glog/logging.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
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
    explicit Conn(asio::io_context& ctx) : sock(ctx), unreadCheck(ctx) {}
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
    // Armed while writing: looks every tenth of the unread limit whether the peer has taken
    // bytes, and closes a peer that has taken none for the limit.
    asio::steady_timer unreadCheck;
    bool checkArmed = false;
    std::chrono::steady_clock::time_point lastTaken;  // the peer last took bytes, or the wait began
    int socketUnread = -1;  // the socket's count of bytes the peer has not read, at the last look
    size_t waiting() const { return out.size() + sending.size() - sent; }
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
  std::chrono::milliseconds unreadLimit{kDetectionUnreadLimitMs};  // set before start
  std::chrono::milliseconds idleTime{kConnectionIdleMs};  // set before start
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
      c->slot->touch();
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

  // Hands the answers to the socket one line per write: the kernel frees a write's memory
  // only once the peer has read all of it, so a write as short as a line lets even a slow
  // reader's progress show (unreadCheck). Once everything is written, the next lines are taken.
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
      c->lastTaken = std::chrono::steady_clock::now();
      c->socketUnread = unreadInSocket(c);
      if (!c->checkArmed) armUnreadCheck(c);
    }
    const size_t nl = c->sending.find('\n', c->sent);
    const size_t len = (nl == std::string::npos ? c->sending.size() : nl + 1) - c->sent;
    auto self = shared_from_this();
    c->sock.async_write_some(asio::buffer(c->sending.data() + c->sent, len),
                             [self, c](const boost::system::error_code& ec, size_t n) {
      if (c->closed) return;
      if (ec) {
        self->close(c);
        return;
      }
      c->sent += n;
      if (n > 0) {  // the socket had room again: the peer has taken bytes
        c->lastTaken = std::chrono::steady_clock::now();
        c->socketUnread = self->unreadInSocket(c);
      }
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

  // The bytes the socket holds that the peer has not read (the kernel's count, which includes
  // its bookkeeping for each write); -1 when it cannot tell.
  static int unreadInSocket(const ConnPtr& c) {
    int n = 0;
    return ::ioctl(c->sock.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
  }

  // While answers wait to be written: the peer has taken bytes when the socket's unread count
  // has gone down since the last look (or a write went through). A peer that has taken none
  // for unreadLimit does not read, and is closed; one that reads at any pace stays.
  void armUnreadCheck(const ConnPtr& c) {
    c->checkArmed = true;
    c->unreadCheck.expires_after(std::max(unreadLimit / 10, std::chrono::milliseconds(10)));
    auto self = shared_from_this();
    c->unreadCheck.async_wait([self, c](const boost::system::error_code& ec) {
      c->checkArmed = false;
      if (ec || c->closed || !c->writing) return;
      const auto now = std::chrono::steady_clock::now();
      const int unread = unreadInSocket(c);
      if (unread >= 0 && unread < c->socketUnread) c->lastTaken = now;
      c->socketUnread = unread;
      if (now - c->lastTaken < self->unreadLimit) {
        self->armUnreadCheck(c);
        return;
      }
      LOG(ERROR) << "detection feed: the peer has read nothing for "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(self->unreadLimit).count()
                 << " ms (unread limit), connection closed; it left " << unread
                 << " bytes unread in the socket and " << c->waiting() << " bytes of answers waiting";
      self->close(c);
    });
  }

  void close(const ConnPtr& c) {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ec;
    c->sock.shutdown(stream::socket::shutdown_both, ec);
    c->sock.close(ec);
    c->unreadCheck.cancel();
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

void DetectionFeed::setUnreadLimit(std::chrono::milliseconds limit) { _core->unreadLimit = limit; }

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
