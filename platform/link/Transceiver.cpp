#include "platform/link/Transceiver.h"

#include <glog/logging.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <bitset>
#include <boost/filesystem.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ParamCfg.h"
#include "WireCodec.h"
#include "platform/config/GlobalPathCfg.h"
#include "platform/link/BusFrameReader.h"
#include "platform/link/LinkNames.h"
#include "platform/log/LogRate.h"
#include "platform/net/AcceptLoop.h"
#include "platform/runtime/EventPoller.h"

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {
constexpr size_t kPeerQueueMax = 4096;       // frames waiting for one peer
constexpr size_t kPeerQueueBytes = 4u << 20;  // bytes waiting for one peer
constexpr size_t kWriteBatch = 64;       // frames per gathered write
constexpr int kRouteRetryMs = 100;       // pause between route look-ups of one send

std::shared_ptr<std::vector<uint8_t>> encodeFrame(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& payload) {
  const uint32_t psize = payload ? payload->size() : 0;
  const uint32_t len = kOrviHeaderSize + psize;
  auto bytes = std::make_shared<std::vector<uint8_t>>(4 + len);
  uint8_t* p = bytes->data();
  wire::Writer(p, 4).u32(len);
  encodeOrviHeader(h, p + 4);
  if (psize) std::memcpy(p + 4 + kOrviHeaderSize, payload->data(), psize);
  return bytes;
}
}  // namespace

// The bus: a listening Unix socket and its peers, all handled on one poller thread.
class DeviceBus : public std::enable_shared_from_this<DeviceBus> {
 public:
  DeviceBus(std::string path, std::function<int()> acceptCheck, std::chrono::milliseconds idleTime)
      : _path(std::move(path)),
        _poller(std::make_shared<EventPoller>("device bus")),
        _acceptCheck(std::move(acceptCheck)),
        _idleTime(idleTime),
        _selfLane(HandlerCenter::Instance()->newLane("device bus: the service itself")) {}
  ~DeviceBus() {
    if (_poller->isCurrentThread()) {
      // The last holder was a task on the bus's own thread: that thread must not tear down
      // the loop it is running. Another thread stops it, joins it and frees it.
      EventPoller::Ptr poller = std::move(_poller);
      std::thread([poller]() mutable {
        poller->shutdown();
        poller.reset();
      }).detach();
      return;
    }
    _poller->shutdown();
  }

  bool start();
  void stop();
  void send(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& payload, int expireMs, int tries,
            HandlerCenter::ReplyOrigin origin);
  std::vector<BusBacklog> backlogs();
  const std::shared_ptr<LogRateGroup>& lines() const { return _lines; }
  size_t peerCount() const {
    std::lock_guard<std::mutex> lk(_countMtx);
    return _peerCount;
  }
  std::atomic<bool> detail{false};
  std::chrono::milliseconds declareTimeout{kBusDeclareTimeoutMs};  // set before start()

 private:
  struct Out {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::chrono::steady_clock::time_point expire;
  };
  // A connection's packets waiting for the handler threads or being handled; shared with
  // the handler threads, which count them down.
  struct Backlog {
    std::mutex mtx;
    size_t packets = 0;
    size_t bytes = 0;
    bool stalled = false;  // the bus stopped reading the connection at the bound
  };
  struct Peer : std::enable_shared_from_this<Peer> {
    explicit Peer(asio::io_context& ctx) : sock(ctx), declareTimer(ctx), reader(BusFrameReader::Handlers{}) {}
    stream::socket sock;
    asio::steady_timer declareTimer;  // armed at the accept: the time left to declare
    std::string name;       // "connection 7": the accept path's name for it
    BusFrameReader reader;  // its handlers hold the peer and the bus by plain pointer: they run inside reads
    std::vector<uint8_t> devices;  // the devices it holds (routes to it)
    std::bitset<256> declared;     // every device it declared: the sources it may send as
    uint64_t forged = 0;           // packets dropped for a source it did not declare
    HandlerLanePtr lane;           // its packets for device 3, in arrival order
    std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
    bool closed = false;
    std::deque<Out> queue;
    size_t queuedBytes = 0;
    bool writing = false;
    AcceptSlot::Ptr slot;  // its place under the bus's cap, freed with the peer
  };
  using PeerPtr = std::shared_ptr<Peer>;

  void accepted(stream::socket&& sock, const stream::endpoint&, const AcceptSlot::Ptr& slot);
  void read(const PeerPtr& p);
  void watchDeclaration(const PeerPtr& p);
  static bool hungUp(const PeerPtr& p);
  void onPacket(const PeerPtr& p, const OrviProtoHeader& h, const uint8_t* data, size_t n);
  void handled(const std::weak_ptr<Peer>& weakPeer, const std::shared_ptr<Backlog>& backlog, size_t bytes);
  static bool stallAtBound(const PeerPtr& p);
  std::string declare(const PeerPtr& p, const uint8_t* data, size_t n);
  void route(std::shared_ptr<std::vector<uint8_t>> bytes, const OrviProtoHeader& h, int expireMs, int tries,
             const HandlerCenter::ReplyOrigin& origin);
  void enqueue(const PeerPtr& p, Out out);
  void writeSome(const PeerPtr& p);
  void close(const PeerPtr& p, const std::string& reason, bool error);
  void setCount() {
    std::lock_guard<std::mutex> lk(_countMtx);
    _peerCount = _peers.size();
  }

  std::string _path;
  EventPoller::Ptr _poller;
  std::shared_ptr<AcceptLoop<stream>> _accept;  // poller thread only, after start()
  std::function<int()> _acceptCheck;            // tests: fails accepts on demand
  bool _undeclaredRun = false;                  // inside a run of peers closed for not declaring (logged once)
  std::chrono::steady_clock::time_point _lastUndeclared;  // the last of them
  std::chrono::milliseconds _idleTime;          // a peer quiet this long may lose its slot to a newcomer
  std::set<PeerPtr> _peers;
  std::map<uint8_t, std::weak_ptr<Peer>> _routes;
  HandlerLanePtr _selfLane;  // packets the service sends to itself
  mutable std::mutex _countMtx;
  size_t _peerCount = 0;
  // Lines that peers cause, each kind at most kLogLinesPerSecond a second (LogRate.h).
  std::shared_ptr<LogRateGroup> _lines = std::make_shared<LogRateGroup>("device bus: ");
  std::shared_ptr<LogRate> _declaredLines = _lines->get("\"speaks for\" lines");
  std::shared_ptr<LogRate> _forgedLines = _lines->get("lines of packets claiming a device not declared");
  std::shared_ptr<LogRate> _expiredLines = _lines->get("\"packet expired in the send queue\" lines");
  std::shared_ptr<LogRate> _closedLines = _lines->get("lines of connections closed for an error");
};

bool DeviceBus::start() {
  namespace fs = boost::filesystem;
  boost::system::error_code ec;
  fs::path path(_path);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (fs::exists(path, ec)) {
    // A bus socket left by a process that ended is replaced; a live one is not taken over.
    asio::io_context probeCtx;
    stream::socket probe(probeCtx);
    probe.connect(stream::endpoint(_path), ec);
    if (!ec) {
      LOG(ERROR) << "device bus: " << _path << " is served by another process";
      return false;
    }
    ::unlink(_path.c_str());
  }
  auto acceptor = std::make_shared<stream::acceptor>(_poller->context());
  acceptor->open(stream(), ec);
  if (!ec) acceptor->bind(stream::endpoint(_path), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    LOG(ERROR) << "device bus: cannot listen on " << _path << ": " << ec.message();
    return false;
  }
  AcceptOptions options;
  options.maxConnections = kBusMaxPeers;
  options.idleTime = _idleTime;
  options.checkForTest = _acceptCheck;
  auto table = std::make_shared<AcceptTable>("device bus", options);
  // The counts of the lines peers cause come a second after a run's last line, not with the
  // next line of its kind.
  table->watchLogRates(_lines);
  table->watchLogRates(HandlerCenter::Instance()->logRates());
  _accept = startAcceptLoop<stream>(acceptor, table, shared_from_this(), &DeviceBus::accepted);
  LOG(INFO) << "device bus listening on " << _path;
  return true;
}

void DeviceBus::stop() {
  auto self = shared_from_this();
  std::promise<void> done;
  auto fut = done.get_future();
  _poller->async([self, &done] {
    if (self->_accept) self->_accept->stop();
    auto peers = self->_peers;
    for (auto& p : peers) self->close(p, "bus stopped", false);
    done.set_value();
  }, true);
  fut.wait();
  ::unlink(_path.c_str());
  // Aborted operations run their handlers and let go of the bus; then the thread ends, so
  // the bus is never destroyed on its own poller thread.
  _poller->finish(std::chrono::milliseconds(1000));
}

void DeviceBus::accepted(stream::socket&& sock, const stream::endpoint&, const AcceptSlot::Ptr& slot) {
  auto peer = std::make_shared<Peer>(_poller->context());
  peer->sock = std::move(sock);
  // One name in every line: the one the accept path gave it ("connection 7").
  peer->name = slot->label();
  peer->lane = HandlerCenter::Instance()->newLane("device bus: " + peer->name);
  peer->slot = slot;
  std::weak_ptr<DeviceBus> weakBus = shared_from_this();
  std::weak_ptr<Peer> weakPeer = peer;
  slot->setCloser([weakBus, weakPeer] {  // on the bus's thread, which runs the accepts
    auto self = weakBus.lock();
    auto p = weakPeer.lock();
    if (self && p) self->close(p, "idle, its slot went to a newcomer", false);
  });
  Peer* raw = peer.get();
  BusFrameReader::Handlers handlers;
  handlers.declare = [this, raw](const uint8_t* d, size_t n) { return declare(raw->shared_from_this(), d, n); };
  handlers.packet = [this, raw](const OrviProtoHeader& h, const uint8_t* d, size_t n) {
    onPacket(raw->shared_from_this(), h, d, n);
  };
  peer->reader = BusFrameReader(std::move(handlers));
  _peers.insert(peer);
  setCount();
  VLOG(1) << "device bus: " << peer->name << " connected";
  watchDeclaration(peer);
  read(peer);
}

void DeviceBus::read(const PeerPtr& p) {
  auto self = shared_from_this();
  asio::async_read(p->sock, asio::buffer(p->reader.buffer(), p->reader.needed()),
                   [self, p](const boost::system::error_code& ec, size_t) {
    if (p->closed) return;
    if (ec) {
      const bool inFrame = p->reader.inFrame();
      if (ec == asio::error::eof) self->close(p, inFrame ? "disconnected inside a frame" : "disconnected", inFrame);
      else self->close(p, ec.message(), true);
      return;
    }
    p->slot->touch();
    std::string why;
    if (!p->reader.consumed(&why)) {
      self->close(p, why, true);
      return;
    }
    if (!p->closed && !stallAtBound(p)) self->read(p);
  });
}

// At the bound the connection is not read again until the handler threads have taken some
// of its packets (handled() reads it again).
bool DeviceBus::stallAtBound(const PeerPtr& p) {
  std::lock_guard<std::mutex> lk(p->backlog->mtx);
  if (p->backlog->packets < kBusMaxBacklog && p->backlog->bytes < kBusMaxBacklogBytes) return false;
  p->backlog->stalled = true;
  return true;
}

// On a handler thread, after the handler of one of the connection's packets has returned.
void DeviceBus::handled(const std::weak_ptr<Peer>& weakPeer, const std::shared_ptr<Backlog>& backlog, size_t bytes) {
  {
    std::lock_guard<std::mutex> lk(backlog->mtx);
    --backlog->packets;
    backlog->bytes -= bytes;
    if (!backlog->stalled || backlog->packets >= kBusMaxBacklog || backlog->bytes >= kBusMaxBacklogBytes) return;
    backlog->stalled = false;
  }
  std::weak_ptr<DeviceBus> weakBus = shared_from_this();
  _poller->async([weakBus, weakPeer] {
    auto self = weakBus.lock();
    auto p = weakPeer.lock();
    if (self && p && !p->closed) self->read(p);
  }, false);
}

// A peer that has not declared its devices in time is closed; the first of a run of them is
// logged, the run ending when a peer declares or after twice the time without one.
void DeviceBus::watchDeclaration(const PeerPtr& p) {
  p->declareTimer.expires_after(declareTimeout);
  auto self = shared_from_this();
  p->declareTimer.async_wait([self, p](const boost::system::error_code& ec) {
    if (ec || p->closed || p->reader.declared()) return;
    const auto now = std::chrono::steady_clock::now();
    if (self->_undeclaredRun && now - self->_lastUndeclared > 2 * self->declareTimeout) self->_undeclaredRun = false;
    if (!self->_undeclaredRun)
      LOG(WARNING) << "device bus: " << p->name << ": no declaration within " << self->declareTimeout.count()
                   << " ms, connection closed (further ones in this run are closed without a line)";
    self->_undeclaredRun = true;
    self->_lastUndeclared = now;
    self->close(p, "no declaration in time", false);
  });
}

// True when the peer's end of the socket has closed (or failed): whatever it sent before is
// still to be read, but it can no longer take packets for the devices it declared.
bool DeviceBus::hungUp(const PeerPtr& p) {
  pollfd fd{p->sock.native_handle(), POLLRDHUP, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void DeviceBus::onPacket(const PeerPtr& p, const OrviProtoHeader& h, const uint8_t* data, size_t n) {
  // A connection speaks only for the devices it declared: a packet claiming another source
  // would make every sender check believe it. Dropped unanswered; the first one is logged.
  if (!p->declared.test(h.source)) {
    if (p->forged++ == 0 && logAllowed(_forgedLines)) {
      std::vector<uint8_t> declared;
      for (size_t d = 0; d < p->declared.size(); ++d)
        if (p->declared.test(d)) declared.push_back(uint8_t(d));
      LOG(WARNING) << "device bus: " << p->name << ": a packet claiming to come from device " << int(h.source)
                   << " dropped: the connection speaks for " << printBuffer(declared.data(), declared.size())
                   << " only (further ones from it are dropped without a line)";
    }
    return;
  }
  if (detail) LOG(INFO) << "bus <- " << p->name << ": " << getDeviceName(h.source) << " -> "
                        << getDeviceName(h.destination) << ", " << getCmdSetName(h.commandSet) << ", "
                        << getPacketType(h.packetType) << ", SEQ = " << h.sequence
                        << ", COMMAND = " << getHexType(h.commandId);
  if (h.destination == kOrviSelfDevice) {
    const uint32_t psize = uint32_t(n - kOrviHeaderSize);
    auto payload = std::make_shared<BufferRaw>();
    payload->setCapacity(psize);
    if (psize) std::memcpy(payload->data(), data + kOrviHeaderSize, psize);
    payload->setSize(psize);
    {
      std::lock_guard<std::mutex> lk(p->backlog->mtx);
      ++p->backlog->packets;
      p->backlog->bytes += n;
    }
    std::weak_ptr<DeviceBus> weakBus = shared_from_this();
    std::weak_ptr<Peer> weakPeer = p;
    auto backlog = p->backlog;
    HandlerCenter::Instance()->dispatch(h, payload, p->lane, [weakBus, weakPeer, backlog, n] {
      if (auto self = weakBus.lock()) {
        self->handled(weakPeer, backlog, n);
      } else {
        std::lock_guard<std::mutex> lk(backlog->mtx);
        --backlog->packets;
        backlog->bytes -= n;
      }
    });
    return;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(4 + n);
  std::memcpy(bytes->data(), p->reader.lengthWord(), 4);
  std::memcpy(bytes->data() + 4, data, n);
  route(std::move(bytes), h, 0, 1, HandlerCenter::ReplyOrigin());
}

std::string DeviceBus::declare(const PeerPtr& p, const uint8_t* data, size_t n) {
  // A device reconnecting at once may declare before the bus has read its old peer's end of
  // file: a holder that has hung up gives its devices up; a live one keeps them.
  std::vector<PeerPtr> gone;
  bool adds = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t d = data[i];
    if (p->declared.test(d)) continue;  // its own already
    adds = true;
    auto it = _routes.find(d);
    auto holder = it == _routes.end() ? nullptr : it->second.lock();
    if (!holder || holder == p) continue;
    if (!hungUp(holder))
      return "device " + std::to_string(d) + " already declared by " + holder->name;
    gone.push_back(holder);
  }
  // A declaration of devices it already holds changes nothing and logs nothing.
  if (!adds) return std::string();
  for (const PeerPtr& old : gone) {
    if (old->devices.empty()) continue;  // listed once per device it held
    VLOG(1) << "device bus: " << old->name << " has hung up, its devices "
            << printBuffer(old->devices.data(), old->devices.size()) << " are free";
    for (uint8_t d : old->devices) {
      auto it = _routes.find(d);
      if (it != _routes.end() && it->second.lock() == old) _routes.erase(it);
    }
    old->devices.clear();
    HandlerCenter::Instance()->setDeviceLane(old->lane, false);
  }
  _undeclaredRun = false;
  p->declareTimer.cancel();
  bool servedAhead = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t d = data[i];
    if (p->declared.test(d)) continue;
    _routes[d] = p;
    p->devices.push_back(d);
    p->declared.set(d);
    servedAhead = servedAhead || busDeviceServedAhead(d);
  }
  if (servedAhead) HandlerCenter::Instance()->setDeviceLane(p->lane, true);
  if (logAllowed(_declaredLines))
    LOG(INFO) << "device bus: " << p->name << " speaks for " << printBuffer(p->devices.data(), p->devices.size());
  return std::string();
}

void DeviceBus::route(std::shared_ptr<std::vector<uint8_t>> bytes, const OrviProtoHeader& h, int expireMs, int tries,
                      const HandlerCenter::ReplyOrigin& origin) {
  auto it = _routes.find(h.destination);
  PeerPtr peer = it == _routes.end() ? nullptr : it->second.lock();
  if (origin.bound) {
    // A reply goes to the connection whose packet it answers, or nowhere: never to the next
    // holder of the device.
    const HandlerLanePtr lane = origin.lane.lock();
    if (!lane || !peer || peer->closed || peer->lane != lane) {
      VLOG(1) << "device bus: a reply to " << getDeviceName(h.destination)
              << " dropped: the connection it answers has closed: " << getCmdSetName(h.commandSet)
              << ", COMMAND = " << getHexType(h.commandId) << ", SEQ = " << h.sequence;
      return;
    }
  } else if (!peer || peer->closed) {
    if (tries > 1) {
      auto timer = std::make_shared<asio::steady_timer>(_poller->context(), std::chrono::milliseconds(kRouteRetryMs));
      std::weak_ptr<DeviceBus> weak = shared_from_this();
      timer->async_wait([weak, timer, bytes, h, expireMs, tries](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self) self->route(bytes, h, expireMs, tries - 1, HandlerCenter::ReplyOrigin());
      });
      return;
    }
    VLOG(1) << "device bus: nobody speaks for " << getDeviceName(h.destination) << ", packet dropped: "
            << getCmdSetName(h.commandSet) << ", COMMAND = " << getHexType(h.commandId);
    return;
  }
  Out out;
  out.bytes = std::move(bytes);
  out.expire = expireMs > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(expireMs)
                            : std::chrono::steady_clock::time_point::max();
  enqueue(peer, std::move(out));
}

void DeviceBus::enqueue(const PeerPtr& p, Out out) {
  if (p->queue.size() >= kPeerQueueMax || p->queuedBytes + out.bytes->size() > kPeerQueueBytes) {
    close(p, "send queue full (" + std::to_string(p->queue.size()) + " frames, " + std::to_string(p->queuedBytes) +
                 " bytes): the peer does not read",
          true);
    return;
  }
  p->queuedBytes += out.bytes->size();
  p->queue.push_back(std::move(out));
  if (!p->writing) writeSome(p);
}

void DeviceBus::writeSome(const PeerPtr& p) {
  const auto now = std::chrono::steady_clock::now();
  while (!p->queue.empty() && p->queue.front().expire < now) {
    if (logAllowed(_expiredLines)) LOG(WARNING) << "device bus: " << p->name << ": packet expired in the send queue, dropped";
    p->queuedBytes -= p->queue.front().bytes->size();
    p->queue.pop_front();
  }
  if (p->queue.empty()) {
    p->writing = false;
    return;
  }
  p->writing = true;
  const size_t count = std::min(p->queue.size(), kWriteBatch);
  std::vector<asio::const_buffer> bufs;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> hold;  // the bytes outlive a close during the write
  bufs.reserve(count);
  hold.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    bufs.emplace_back(asio::buffer(*p->queue[i].bytes));
    hold.push_back(p->queue[i].bytes);
  }
  auto self = shared_from_this();
  asio::async_write(p->sock, bufs, [self, p, count, hold](const boost::system::error_code& ec, size_t) {
    if (p->closed) return;
    if (ec) {
      self->close(p, "write failed: " + ec.message(), true);
      return;
    }
    for (size_t i = 0; i < count && !p->queue.empty(); ++i) {
      p->queuedBytes -= p->queue.front().bytes->size();
      p->queue.pop_front();
    }
    self->writeSome(p);
  });
}

void DeviceBus::close(const PeerPtr& p, const std::string& reason, bool error) {
  if (p->closed) return;
  p->closed = true;
  if (error) {
    if (logAllowed(_closedLines)) LOG(ERROR) << "device bus: " << p->name << ": " << reason << ", connection closed";
  } else {
    VLOG(1) << "device bus: " << p->name << ": " << reason;
  }
  if (p->forged > 1 && logAllowed(_forgedLines))
    LOG(WARNING) << "device bus: " << p->name << ": " << p->forged - 1
                 << " more packets claiming a device it did not declare were dropped without a line";
  p->lane->close();
  boost::system::error_code ec;
  p->sock.shutdown(stream::socket::shutdown_both, ec);
  p->sock.close(ec);
  p->declareTimer.cancel();
  for (uint8_t d : p->devices) {
    auto it = _routes.find(d);
    if (it != _routes.end() && it->second.lock() == p) _routes.erase(it);
  }
  HandlerCenter::Instance()->setDeviceLane(p->lane, false);  // its backlog is still handled, in turn
  p->queue.clear();
  p->queuedBytes = 0;
  _peers.erase(p);
  setCount();
}

void DeviceBus::send(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& payload, int expireMs, int tries,
                     HandlerCenter::ReplyOrigin origin) {
  auto bytes = encodeFrame(h, payload);
  // Held weakly: a send queued while the bus stops must not keep the bus alive.
  std::weak_ptr<DeviceBus> weak = shared_from_this();
  _poller->async([weak, bytes, h, expireMs, tries, origin = std::move(origin)] {
    auto self = weak.lock();
    if (!self) return;
    if (h.destination == kOrviSelfDevice) {
      const uint32_t psize = uint32_t(bytes->size() - 4 - kOrviHeaderSize);
      auto payload = std::make_shared<BufferRaw>();
      payload->setCapacity(psize);
      if (psize) std::memcpy(payload->data(), bytes->data() + 4 + kOrviHeaderSize, psize);
      payload->setSize(psize);
      HandlerCenter::Instance()->dispatch(h, payload, self->_selfLane, nullptr);
      return;
    }
    self->route(bytes, h, expireMs, tries, origin);
  }, false);
}

std::vector<BusBacklog> DeviceBus::backlogs() {
  std::promise<std::vector<BusBacklog>> done;
  auto fut = done.get_future();
  auto self = shared_from_this();
  _poller->async([self, &done] {
    std::vector<BusBacklog> out;
    for (const PeerPtr& p : self->_peers) {
      BusBacklog b;
      b.connection = p->name;
      {
        std::lock_guard<std::mutex> lk(p->backlog->mtx);
        b.packets = p->backlog->packets;
        b.bytes = p->backlog->bytes;
      }
      b.sendFrames = p->queue.size();
      b.sendBytes = p->queuedBytes;
      out.push_back(std::move(b));
    }
    done.set_value(std::move(out));
  }, true);
  return fut.get();
}

// ---------------------------------------------------------------------------------------

void NetLinkClient::setOnCB() { openLink(); }

Transceiver* Transceiver::Instance() {
  // Never destroyed: handlers and timers may send until the process ends.
  static Transceiver* link = new Transceiver();
  return link;
}

Transceiver::Transceiver() = default;

Transceiver::~Transceiver() { stop(); }

int Transceiver::sendOrviPacket(OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload, int expireMs,
                                int tries) {
  if (payload && payload->size() > kBusMaxFrame - kOrviHeaderSize) {
    LOG(ERROR) << "sendOrviPacket: payload of " << payload->size() << " bytes is over the frame bound, dropped";
    return -1;
  }
  std::shared_ptr<DeviceBus> bus;
  SendHook hook;
  bool detail;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    hook = _hook;
    detail = _detail;
    bus = _bus;
  }
  if (detail) {
    LOG(INFO) << "bus -> " << getDeviceName(header.destination) << ", " << getCmdSetName(header.commandSet) << ", "
              << getPacketType(header.packetType) << ", SEQ = " << header.sequence
              << ", COMMAND = " << getHexType(header.commandId) << ", " << printBuffer(payload);
  }
  // A reply is bound to the connection whose packet it answers (HandlerCenter.h).
  HandlerCenter::ReplyOrigin origin;
  if (header.packetType & 1) origin = HandlerCenter::Instance()->replyOrigin(header);
  if (hook) {
    hook(header, payload);
    return 0;
  }
  if (!bus) {
    VLOG(1) << "sendOrviPacket: the bus is not open, packet dropped";
    return -1;
  }
  bus->send(header, payload, expireMs, tries < 1 ? 1 : tries, std::move(origin));
  return 0;
}

void Transceiver::set_log_options(bool latency, bool detail) {
  std::shared_ptr<DeviceBus> bus;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    _latency = latency;
    _detail = detail;
    bus = _bus;
  }
  HandlerCenter::Instance()->setLogLatency(latency);
  if (bus) bus->detail = detail;
}

void Transceiver::setVersion(int version) {
  std::lock_guard<std::mutex> lk(_mtx);
  _version = version;
}

int Transceiver::getVersion() const {
  std::lock_guard<std::mutex> lk(_mtx);
  return _version;
}

void Transceiver::setSocketPath(const std::string& path) {
  std::lock_guard<std::mutex> lk(_mtx);
  _path = path;
}

std::string Transceiver::getSocketPath() const {
  std::lock_guard<std::mutex> lk(_mtx);
  return _path;
}

bool Transceiver::start() {
  std::string path;
  bool detail;
  std::function<int()> acceptCheck;
  std::chrono::milliseconds declareTimeout;
  std::chrono::milliseconds idleTime;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    if (_bus) return true;
    path = _path;
    detail = _detail;
    acceptCheck = _acceptCheck;
    declareTimeout = _declareTimeout;
    idleTime = _idleTime;
  }
  if (path.empty()) {
    LOG(ERROR) << "device bus: no socket path";
    return false;
  }
  auto bus = std::make_shared<DeviceBus>(path, acceptCheck, idleTime);
  bus->detail = detail;
  bus->declareTimeout = declareTimeout;
  if (!bus->start()) return false;
  std::lock_guard<std::mutex> lk(_mtx);
  if (_bus) {
    bus->stop();
    return true;
  }
  _bus = bus;
  return true;
}

void Transceiver::stop() {
  std::shared_ptr<DeviceBus> bus;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    bus.swap(_bus);
  }
  if (bus) bus->stop();
}

std::vector<std::shared_ptr<LogRateGroup>> Transceiver::logRates() const {
  std::shared_ptr<DeviceBus> bus;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    bus = _bus;
  }
  std::vector<std::shared_ptr<LogRateGroup>> groups{HandlerCenter::Instance()->logRates()};
  if (bus) groups.push_back(bus->lines());
  return groups;
}

std::vector<BusBacklog> Transceiver::backlogs() const {
  std::shared_ptr<DeviceBus> bus;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    bus = _bus;
  }
  return bus ? bus->backlogs() : std::vector<BusBacklog>();
}

size_t Transceiver::peerCount() const {
  std::shared_ptr<DeviceBus> bus;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    bus = _bus;
  }
  return bus ? bus->peerCount() : 0;
}

void Transceiver::setSendHook(SendHook hook) {
  std::lock_guard<std::mutex> lk(_mtx);
  _hook = std::move(hook);
}

void Transceiver::setAcceptCheckForTest(std::function<int()> check) {
  std::lock_guard<std::mutex> lk(_mtx);
  _acceptCheck = std::move(check);
}

void Transceiver::setDeclareTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lk(_mtx);
  _declareTimeout = timeout;
}

void Transceiver::setIdleTimeForTest(std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> lk(_mtx);
  _idleTime = idle;
}

void Transceiver::inject(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload) {
  HandlerCenter::Instance()->dispatch(header, payload);
}

void Transceiver::openLink() {
  if (getSocketPath().empty()) {
    std::string path = singleton_ParamCfg()->select_single("DeviceBus/socketPath", false, std::string("run/devbus.sock"));
    if (!path.empty() && path[0] != '/') {
      std::string root = GlobalPathCfg::get(GlobalPathCfg::kUserdataRoot);
      if (!root.empty()) path = root + "/" + path;
    }
    setSocketPath(path);
  }
  start();
}
