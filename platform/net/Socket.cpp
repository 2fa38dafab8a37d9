/*
 * Runs one TCP socket on its poller, either as a listener or as a connection. A listener gives its
 * acceptor to an accept loop, and each admitted peer arrives in accepted(), which wraps it in a
 * new Socket on the same poller, holding a slot of the listener's table. On a connection, reads
 * follow one another and pause while too much output waits; send() queues, and a single chain of
 * writes drains the queue. Errors, time-outs and the peer's end of input lead to closeWith(),
 * which acts once and reports the reason. Sockets must be owned by a shared_ptr, through which
 * pending work keeps them alive.
 */
#include "platform/net/Socket.h"

#include <glog/logging.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
thread_local std::string t_lastError;
constexpr size_t kWriteBatch = 64;
// The most one write call of a batch is given (asio's own default for a whole write).
constexpr size_t kWriteChunk = 64u << 10;
}  // namespace

std::string get_uv_errmsg(bool) { return t_lastError; }
void set_uv_errmsg(const std::string& text) { t_lastError = text; }

Socket::Ptr Socket::createSocket(const EventPoller::Ptr& poller) {
  return std::make_shared<Socket>(poller ? poller : EventPollerPool::Instance().getPoller());
}

Socket::Socket(const EventPoller::Ptr& poller) : _poller(poller ? poller : EventPollerPool::Instance().getPoller()) {}

Socket::~Socket() {
  if (_accept) {
    auto loop = _accept;
    // A loop is stopped on its acceptor's thread. The task holds the loop and not this Socket,
    // which may be gone when it runs.
    _poller->async([loop] { loop->stop(); });
  }
  if (_sock) {
    boost::system::error_code ec;
    _sock->close(ec);
  }
}

bool Socket::listen(uint16_t port, const std::string& host, int backlog) {
  // A repeated call for the address already listened on changes nothing. If listen(0) was given
  // port 40001, listen(40001) on the same host returns here too, while another listen(0) opens a
  // new acceptor.
  if (_acceptor && port != 0 && port == _listenPort && host == _listenHost) return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    set_uv_errmsg(ec.message());
    return false;
  }
  auto acc = std::make_shared<tcp::acceptor>(_poller->context());
  tcp::endpoint ep(addr, port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(backlog, ec);
  if (ec) {
    set_uv_errmsg(ec.message());
    return false;
  }
  tcp::endpoint bound = acc->local_endpoint(ec);
  _localIp = bound.address().to_string();
  _localPort = bound.port();
  // Made before the loop that uses it, with the options as they are now: a later
  // setAcceptOptions() does not reach this table.
  _acceptTable = std::make_shared<AcceptTable>("TCP server " + host + ":" + std::to_string(_localPort), _acceptOptions);
  replaceAcceptor(acc);
  _listenHost = host;
  _listenPort = _localPort;
  return true;
}

void Socket::replaceAcceptor(const std::shared_ptr<tcp::acceptor>& acc) {
  if (auto old = _accept) _poller->async([old] { old->stop(); }, false);
  _acceptor = acc;
  _accept = startAcceptLoop<tcp>(acc, _acceptTable, shared_from_this(), &Socket::accepted);
}

bool Socket::cloneFrom(const Socket& other) {
  if (!other._acceptor) return false;
  if (_cloneSource == other._acceptor) return true;
  // The duplicate descriptor refers to the same listening socket, so both loops take peers from
  // one backlog, each on its own Socket's poller.
  int fd = ::dup(const_cast<tcp::acceptor&>(*other._acceptor).native_handle());
  if (fd < 0) {
    set_uv_errmsg(std::strerror(errno));
    return false;
  }
  auto acc = std::make_shared<tcp::acceptor>(_poller->context());
  boost::system::error_code ec;
  tcp::endpoint local = other._acceptor->local_endpoint(ec);
  acc->assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    set_uv_errmsg(ec.message());
    return false;
  }
  _cloneSource = other._acceptor;
  _acceptOptions = other._acceptOptions;
  // Sharing the table makes the cap count the connections of the source and its clones together.
  _acceptTable = other._acceptTable;
  _localIp = other._localIp;
  _localPort = other._localPort;
  replaceAcceptor(acc);
  return true;
}

void Socket::setOnAccept(onAcceptCB cb) {
  std::lock_guard<std::mutex> lk(_cbMtx);
  _onAccept = std::move(cb);
}

void Socket::setAcceptOptions(const AcceptOptions& options) { _acceptOptions = options; }

void Socket::accepted(tcp::socket&& peer, const tcp::endpoint& from, const AcceptSlot::Ptr& slot) {
  auto sock = std::make_shared<Socket>(_poller);
  // The peer's address is the accept's own: asked afterwards, it is gone with a peer that has
  // already closed.
  sock->_peerIp = from.address().to_string();
  sock->_peerPort = from.port();
  boost::system::error_code ec;
  auto lep = peer.local_endpoint(ec);
  if (!ec) {
    sock->_localIp = lep.address().to_string();
    sock->_localPort = lep.port();
  }
  peer.set_option(tcp::no_delay(true), ec);
  sock->_sock.reset(new tcp::socket(std::move(peer)));
  sock->_slot = slot;
  // Weak, because the socket holds the slot and the slot holds the closer: a strong pointer would
  // keep both alive for good.
  std::weak_ptr<Socket> weakSock = sock;
  slot->setCloser([weakSock] {
    if (auto s = weakSock.lock()) s->shutdown(SockException(Err_shutdown, "idle: its slot went to a newcomer"));
  });
  onAcceptCB cb;
  {
    std::lock_guard<std::mutex> lk(_cbMtx);
    cb = _onAccept;
  }
  if (!cb) {
    sock->shutdown(SockException(Err_shutdown, "nobody takes the connection"));
    return;
  }
  try {
    // Nothing here keeps `sock` afterwards: unless the callback stores it or starts reading, it is
    // destroyed on return and the connection closes.
    cb(sock);
  } catch (const std::exception& ex) {
    LOG_BOUNDED(sock->listenerLogRate("lines of failing sessions"), ERROR) << "accept callback threw: " << ex.what();
    sock->shutdown(SockException(Err_other, ex.what()));
  }
}

void Socket::setOnRead(onReadCB cb) {
  std::lock_guard<std::mutex> lk(_cbMtx);
  _onRead = std::move(cb);
}

void Socket::setOnErr(onErrCB cb) {
  std::lock_guard<std::mutex> lk(_cbMtx);
  _onErr = std::move(cb);
}

void Socket::startRead() {
  auto self = shared_from_this();
  _poller->async([self] { self->readSome(); }, true);
}

void Socket::setSendTimeOutSecond(uint32_t seconds) {
  std::lock_guard<std::mutex> lk(_sendMtx);
  _sendTimeout = seconds;
}

void Socket::setReadBuffer(const std::shared_ptr<BufferRaw>& buffer) {
  std::lock_guard<std::mutex> lk(_cbMtx);
  _readBuffer = buffer;
}

void Socket::setSendQueueLimit(size_t bytes) {
  std::lock_guard<std::mutex> lk(_sendMtx);
  _queueLimit = bytes;
}

void Socket::setReadAhead(size_t bytes) {
  std::lock_guard<std::mutex> lk(_sendMtx);
  _readAhead = bytes;
}

namespace {
int64_t steadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// For example, with a limit of 30 s: part of a frame arrives at 5 s, so the slot is busy until 35
// s. At 20 s that frame ends unhandled and another begins: its age counts from 20 s, but the slot
// stays busy only until 35 s. At 25 s a frame is handled and part of the next is left: both clocks
// restart and the slot is busy until 55 s.
void Socket::noteFrames(bool handled, bool ended, bool partial, std::chrono::milliseconds partialLimit) {
  const int64_t now = steadyNs(std::chrono::steady_clock::now());
  if (handled && _slot) _slot->touch();
  // The frame under way: a receive that ended a frame and left part of one holds the first byte
  // of the next.
  int64_t frameSince = _partialSince.load(std::memory_order_relaxed);
  if (!partial) {
    frameSince = 0;
  } else if (ended || frameSince == 0) {
    frameSince = now;
  }
  _partialSince.store(frameSince, std::memory_order_relaxed);
  // What keeps the slot busy is timed from the first byte received since the last handled frame:
  // frames that are not handled (garbage, frames skipped or refused) do not start that clock
  // again, so a peer that ends an unhandled frame and begins the next in every receive keeps
  // its slot no longer than `partialLimit`.
  int64_t unhandledSince = _unhandledSince;
  if (handled) {
    unhandledSince = partial ? now : 0;
  } else if (unhandledSince == 0) {
    unhandledSince = now;
  }
  _unhandledSince = unhandledSince;
  if (!_slot) return;
  if (!partial || partialLimit.count() <= 0) {
    _slot->keepBusyUntil(std::chrono::steady_clock::time_point());
  } else {
    _slot->keepBusyUntil(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(unhandledSince)) +
                         partialLimit);
  }
}

std::chrono::steady_clock::duration Socket::partialFrameAge() const {
  const int64_t since = _partialSince.load(std::memory_order_relaxed);
  if (since == 0) return std::chrono::steady_clock::duration::zero();
  return std::chrono::nanoseconds(steadyNs(std::chrono::steady_clock::now()) - since);
}

size_t Socket::queuedBytes() const {
  std::lock_guard<std::mutex> lk(_sendMtx);
  return _queued;
}

void Socket::readSome() {
  if (_closed || !_sock) return;
  std::shared_ptr<BufferRaw> buf;
  {
    std::lock_guard<std::mutex> lk(_cbMtx);
    if (!_readBuffer || _readBuffer->getCapacity() == 0) {
      _readBuffer = std::make_shared<BufferRaw>();
      _readBuffer->setCapacity(kDefaultReadBuffer);
    }
    buf = _readBuffer;
  }
  auto self = shared_from_this();
  _sock->async_read_some(asio::buffer(buf->data(), buf->getCapacity()),
                         [self, buf](const boost::system::error_code& ec, size_t n) {
                           if (self->_closed) return;
                           if (ec) {
                             if (ec == asio::error::eof) {
                               self->endOfInput();
                             } else {
                               self->closeWith(SockException(Err_other, ec.message(), ec.value()));
                             }
                             return;
                           }
                           buf->setSize(uint32_t(n));
                           onReadCB cb;
                           {
                             std::lock_guard<std::mutex> lk(self->_cbMtx);
                             cb = self->_onRead;
                           }
                           // The next read fills the same buffer unless it was replaced, so the
                           // callback must use or copy the bytes before it returns.
                           if (cb) cb(buf);
                           self->readNext();
                         });
}

void Socket::readNext() {
  {
    // With a read-ahead of 1000 bytes, 1500 waiting pause the reads, and the writeSome() that
    // finds 800 left resumes them. The check and the flag belong under one lock: otherwise the
    // last write could finish in between and nobody would read again.
    std::lock_guard<std::mutex> lk(_sendMtx);
    if (_closed) return;
    // writeSome() reads on once the queue is down to the read-ahead.
    if (!_queue.empty() && _queued > _readAhead) {
      _readPaused = true;
      return;
    }
  }
  readSome();
}

void Socket::endOfInput() {
  bool idle = false;
  {
    std::lock_guard<std::mutex> lk(_sendMtx);
    _inputEnded = true;
    // _writing stays set between the end of a batch and the next writeSome(), which then sees
    // _inputEnded and closes.
    idle = !_writing && _queue.empty();
  }
  // Every frame received was answered in its receive: what waits is sent first (writeSome()
  // closes once the queue is empty).
  if (idle) closeWith(SockException(Err_eof, "end of file"));
}

// True means queued, not sent: a later failure shows only through the error callback. The buffer
// must keep its size until it is written, since that size is added here and subtracted after the
// write.
bool Socket::send(const std::shared_ptr<Buffer>& buffer) {
  if (!buffer || buffer->size() == 0) return true;
  bool start = false;
  bool full = false;
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lk(_sendMtx);
    if (_closed) return false;
    // An empty queue takes a buffer of any size, or one larger than the limit could never go out.
    // With a limit of 1000 and 900 waiting, 100 more fit and 101 do not.
    if (!_queue.empty() && _queued + buffer->size() > _queueLimit) {
      full = true;
      waiting = _queued;
    } else {
      _queue.push_back(buffer);
      _queued += buffer->size();
      // Two writes under way on one socket could mix their bytes, so only a send() that finds no
      // chain running starts one.
      if (!_writing) {
        _writing = true;
        start = true;
      }
    }
  }
  if (full) {
    LOG_BOUNDED(listenerLogRate("lines of full send queues"), ERROR)
        << "TCP " << _peerIp << ":" << _peerPort << ": send queue full (" << waiting
        << " bytes waiting), the peer does not read: closing";
    shutdown(SockException(Err_shutdown, "send queue full"));
    return false;
  }
  if (start) {
    auto self = shared_from_this();
    _poller->async([self] { self->writeSome(); }, false);
  }
  return true;
}

void Socket::writeSome() {
  std::vector<std::shared_ptr<Buffer>> batch;
  std::vector<asio::const_buffer> bufs;
  bool readOn = false;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lk(_sendMtx);
    if (_closed || !_sock) {
      _writing = false;
      _inFlight = 0;
      return;
    }
    // A read held back goes on once the queue is down to the read-ahead.
    if (_readPaused && !_inputEnded && _queued <= _readAhead) {
      _readPaused = false;
      readOn = true;
    }
    if (_queue.empty()) {
      // All sent: a peer that ended its side is done with.
      _writing = false;
      _inFlight = 0;
      finished = _inputEnded;
    } else {
      const size_t count = std::min(_queue.size(), kWriteBatch);
      for (size_t i = 0; i < count; ++i) {
        // `bufs` only points at the bytes: `batch` keeps them alive until the write ends, even if
        // closeWith() clears the queue meanwhile.
        batch.push_back(_queue[i]);
        bufs.emplace_back(asio::buffer(_queue[i]->data(), _queue[i]->size()));
      }
      _inFlight = count;
      // Time spent with nothing to send must not count towards the send time-out.
      _lastProgress = std::chrono::steady_clock::now();
    }
  }
  if (finished) {
    closeWith(SockException(Err_eof, "end of file"));
    return;
  }
  if (readOn) readSome();
  if (batch.empty()) return;
  auto self = shared_from_this();
  // The completion condition runs after each partial write: bytes the peer's side took are
  // progress, and the send time-out counts from the last of them (checkSendTimeout()).
  auto progress = [self, taken = size_t(0)](const boost::system::error_code& ec, size_t total) mutable -> size_t {
    if (ec) return 0;
    // The condition is also asked before the first write, with a total of 0, which is no progress.
    if (total > taken) {
      taken = total;
      std::lock_guard<std::mutex> lk(self->_sendMtx);
      self->_lastProgress = std::chrono::steady_clock::now();
    }
    return kWriteChunk;
  };
  asio::async_write(*_sock, bufs, progress, [self, batch](const boost::system::error_code& ec, size_t) {
    {
      std::lock_guard<std::mutex> lk(self->_sendMtx);
      // send() appends at the back only, so the batch is still the front of the queue unless
      // closeWith() has emptied it; hence the second test.
      for (size_t i = 0; i < batch.size() && !self->_queue.empty(); ++i) {
        self->_queued -= self->_queue.front()->size();
        self->_queue.pop_front();
      }
      self->_inFlight = 0;
    }
    if (self->_closed) return;
    if (ec) {
      self->closeWith(SockException(Err_other, "send failed: " + ec.message(), ec.value()));
      return;
    }
    // Called even when the queue is empty: that pass clears _writing, resumes a paused read and
    // closes after the peer's end of input.
    self->writeSome();
  });
}

void Socket::checkSendTimeout() {
  bool late = false;
  {
    std::lock_guard<std::mutex> lk(_sendMtx);
    // With a time-out of 10 s, a batch taking 40 s passes as long as some bytes are taken at least
    // every 10 s. A time-out of 0 turns the check off.
    late = _sendTimeout && _inFlight &&
           std::chrono::steady_clock::now() - _lastProgress > std::chrono::seconds(_sendTimeout);
  }
  if (late) {
    LOG_BOUNDED(listenerLogRate("lines of send time-outs"), ERROR)
        << "TCP " << _peerIp << ":" << _peerPort << ": send time-out, closing";
    shutdown(SockException(Err_timeout, "send timeout"));
  }
}

void Socket::shutdown(const SockException& ex) {
  auto self = shared_from_this();
  _poller->async([self, ex] { self->closeWith(ex); }, true);
}

void Socket::closeWith(const SockException& ex) {
  // Several causes can come together, such as a failed write and a shutdown(): the first is
  // reported, the rest do nothing.
  if (_closed.exchange(true)) return;
  boost::system::error_code ec;
  if (_sock) {
    _sock->shutdown(tcp::socket::shutdown_both, ec);
    _sock->close(ec);
  }
  if (_accept) _accept->stop();
  // Freed before the error callback, so a newcomer can have the place even if the owner keeps this
  // Socket.
  if (_slot) _slot->release();
  {
    std::lock_guard<std::mutex> lk(_sendMtx);
    _queue.clear();
    _queued = 0;
  }
  onErrCB cb;
  {
    std::lock_guard<std::mutex> lk(_cbMtx);
    // Swapped out, the callback runs without the mutex and at most once. Dropping the others frees
    // what they captured, which may include this Socket.
    cb.swap(_onErr);
    _onRead = nullptr;
    _onAccept = nullptr;
  }
  if (cb) cb(ex);
}

std::shared_ptr<LogRate> Socket::listenerLogRate(const std::string& kind) const {
  auto table = _slot ? _slot->table() : nullptr;
  return table ? table->logRate(kind) : nullptr;
}

std::shared_ptr<LogRateGroup> Socket::listenerLogRates() const {
  // A listener has the table itself; an accepted connection reaches it through its slot, and gets
  // null once the table is gone.
  if (_acceptTable) return _acceptTable->logRates();
  auto table = _slot ? _slot->table() : nullptr;
  return table ? table->logRates() : nullptr;
}
