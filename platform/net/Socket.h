#pragma once
// TCP sockets of the runtime over Boost.Asio. Every socket belongs to one event poller
// whose thread runs its reads, writes and callbacks. send() may be called from any thread:
// it queues the buffer and returns at once. Each socket has a bounded send queue; when a
// peer does not read and the queue is full, the socket is closed with an error line.
// A connected socket reads its next bytes only once its queue is empty (or holds at most its
// read-ahead): a peer that does not read its answers is not read either, so it cannot make
// its server build answers that would only be dropped with it (its writes wait in the kernel,
// and the send time-out closes it once it has taken no byte for that long). A peer that ends its
// side (end of file) while still reading gets everything queued for it; the socket is closed
// once the queue is empty. A peer gone altogether (reset, failed write) is closed at once.
// A listening socket accepts through the process's one accept path (AcceptLoop.h): the cap
// and idle time of its connections are shared with its clones on the other pollers.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Buffer.h"
#include "platform/net/AcceptLoop.h"
#include "platform/net/SockException.h"
#include "platform/runtime/EventPoller.h"

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using Ptr = std::shared_ptr<Socket>;
  using onReadCB = std::function<void(const std::shared_ptr<Buffer>&)>;
  using onErrCB = std::function<void(const SockException&)>;
  using onAcceptCB = std::function<void(const Ptr&)>;

  static constexpr size_t kDefaultSendQueueBytes = 4u << 20;
  static constexpr uint32_t kDefaultReadBuffer = 64u << 10;

  // A null poller takes one from EventPollerPool.
  static Ptr createSocket(const EventPoller::Ptr& poller = nullptr);
  explicit Socket(const EventPoller::Ptr& poller);
  ~Socket();

  // Listening. listen() binds host:port (port 0: any) with SO_REUSEADDR; false on failure,
  // with the reason for get_uv_errmsg(); listening again on the same host and port keeps the
  // socket. cloneFrom() accepts on the listening socket of `other` from this socket's poller.
  bool listen(uint16_t port, const std::string& host = "0.0.0.0", int backlog = 1024);
  bool cloneFrom(const Socket& other);
  void setOnAccept(onAcceptCB cb);
  // The cap, idle time (and test hook) of the connections of the port; set before listen().
  // The clones share the listening socket's table.
  void setAcceptOptions(const AcceptOptions& options);

  // A connected socket: callbacks first, then startRead().
  void setOnRead(onReadCB cb);
  void setOnErr(onErrCB cb);
  void startRead();

  // A socket with bytes to send whose peer has taken none of them for this many seconds is
  // closed with an error line (0: never). The clock runs from the start of a write or the last
  // bytes the peer's side took, whichever is later, as between two writes: a peer that does not
  // read is closed, one that reads slowly keeps its connection however large the answer.
  // Checked by checkSendTimeout(), which the server's session manager calls (every 2 s).
  void setSendTimeOutSecond(uint32_t seconds);
  // The buffer each receive is read into; one receive delivers at most its capacity.
  void setReadBuffer(const std::shared_ptr<BufferRaw>& buffer);
  void setSendQueueLimit(size_t bytes);
  // The next read waits while more than this many bytes wait to be sent (default 0: until the
  // queue is empty). A server whose answers are at most R bytes and whose queue holds Q sets
  // Q - R: a client that sends several requests before reading is read on while one more
  // answer fits.
  void setReadAhead(size_t bytes);

  // Queues the bytes (a null or empty buffer is ignored); false when the socket is closed or
  // its queue is full (the socket is then closed).
  bool send(const std::shared_ptr<Buffer>& buffer);
  // Closes the socket; the error callback gets `ex` once (on the poller thread).
  void shutdown(const SockException& ex = SockException(Err_shutdown, "self shutdown"));
  void checkSendTimeout();

  // A connected socket: the bound on its listener's log lines of one kind (AcceptTable::
  // logRate); null when it has none.
  std::shared_ptr<LogRate> listenerLogRate(const std::string& kind) const;
  // All the bounds of its listener (a listening socket: its own); null when it has none.
  std::shared_ptr<LogRateGroup> listenerLogRates() const;
  // A connected socket, poller thread, after each receive its owner has cut into frames: whether
  // the receive handled a frame (that is what counts as activity for the idle rule of the
  // accept path), whether it ended one (handled or not) and whether part of a frame is now
  // held. A frame under way is timed from the receive that brought its first byte
  // (partialFrameAge()), and keeps the connection from counting as idle until `partialLimit`
  // after the first byte received since the last handled frame (for a peer that sends good
  // frames, the frame's own first byte; zero: not at all).
  void noteFrames(bool handled, bool ended, bool partial, std::chrono::milliseconds partialLimit);
  // How long the frame under way has been under way (zero when none). Poller thread.
  std::chrono::steady_clock::duration partialFrameAge() const;

  bool alive() const { return !_closed.load(); }
  std::string get_peer_ip() const { return _peerIp; }
  uint16_t get_peer_port() const { return _peerPort; }
  std::string get_local_ip() const { return _localIp; }
  uint16_t get_local_port() const { return _localPort; }
  const EventPoller::Ptr& getPoller() const { return _poller; }
  size_t queuedBytes() const;

 private:
  void replaceAcceptor(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acc);
  void accepted(boost::asio::ip::tcp::socket&& peer, const boost::asio::ip::tcp::endpoint& from,
                const AcceptSlot::Ptr& slot);  // poller thread
  void readSome();
  void readNext();     // after a receive: the next read, unless answers wait to be sent
  void endOfInput();   // the peer's end of file
  void writeSome();
  void closeWith(const SockException& ex);  // poller thread

  EventPoller::Ptr _poller;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> _acceptor;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> _cloneSource;
  std::shared_ptr<AcceptLoop<boost::asio::ip::tcp>> _accept;
  AcceptOptions _acceptOptions;
  std::shared_ptr<AcceptTable> _acceptTable;  // shared with the clones
  AcceptSlot::Ptr _slot;                      // a connected socket's, set before it reads
  std::string _listenHost;
  uint16_t _listenPort = 0;
  std::unique_ptr<boost::asio::ip::tcp::socket> _sock;
  std::string _peerIp;
  uint16_t _peerPort = 0;
  std::string _localIp;
  uint16_t _localPort = 0;

  std::mutex _cbMtx;
  onReadCB _onRead;
  onErrCB _onErr;
  onAcceptCB _onAccept;

  std::shared_ptr<BufferRaw> _readBuffer;
  std::atomic<bool> _closed{false};
  std::atomic<int64_t> _partialSince{0};  // steady clock, nanoseconds; 0: no frame under way
  int64_t _unhandledSince = 0;  // the first byte since the last handled frame (0: none); poller thread

  mutable std::mutex _sendMtx;
  std::deque<std::shared_ptr<Buffer>> _queue;
  size_t _queued = 0;
  size_t _queueLimit = kDefaultSendQueueBytes;
  bool _writing = false;
  size_t _readAhead = 0;
  bool _readPaused = false;  // the next read waits for the queue to go down to _readAhead
  bool _inputEnded = false;  // the peer's end of file: closed once the queue is empty
  size_t _inFlight = 0;  // buffers of the write under way
  std::chrono::steady_clock::time_point _lastProgress{};  // the write's start or the last bytes taken
  uint32_t _sendTimeout = 0;
};

// What sessions see of their socket.
class SocketHelper {
 public:
  explicit SocketHelper(const Socket::Ptr& sock) : _sock(sock) {}
  virtual ~SocketHelper() = default;

  virtual bool send(const std::shared_ptr<Buffer>& buffer) { return _sock && _sock->send(buffer); }
  virtual void shutdown(const SockException& ex = SockException(Err_shutdown, "self shutdown")) {
    if (_sock) _sock->shutdown(ex);
  }

  std::string get_peer_ip() const { return _sock ? _sock->get_peer_ip() : std::string(); }
  uint16_t get_peer_port() const { return _sock ? _sock->get_peer_port() : 0; }
  std::string get_local_ip() const { return _sock ? _sock->get_local_ip() : std::string(); }
  uint16_t get_local_port() const { return _sock ? _sock->get_local_port() : 0; }
  const Socket::Ptr& getSock() const { return _sock; }
  const EventPoller::Ptr& getPoller() const { return _sock->getPoller(); }

 private:
  Socket::Ptr _sock;
};
