#pragma once
// TCP server for a session class T: start<T>() listens, installs the session creator and
// the 2 s session manager, and repeats the server on every event poller of the pool so that
// each poller accepts and serves connections of the same port.
//
// Options (set before start): the cap of the port's connections and the idle time after which
// a connection gives its slot to a newcomer (shared by the main server and its clones, see
// platform/net/AcceptLoop.h), and the stall time: the session manager closes, with a line, a
// connection whose session holds a frame that is still not complete that long after its first
// byte. What counts as activity for the idle rule is a handled frame (the session's
// framesHandled(): one that passed its checks and was acted on), not any byte nor a frame
// skipped or refused: a connection is idle when it has handled no frame for the idle time and
// holds no frame begun less than the stall time ago, a frame under way being timed for this
// from the first byte received since the last handled frame (frames that are not handled do not
// start that clock again).

#include <glog/logging.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net/IdleTime.h"
#include "platform/net/Socket.h"
#include "platform/net/TcpSession.h"
#include "platform/runtime/EventPoller.h"
#include "platform/runtime/Timer.h"

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  using Ptr = std::shared_ptr<TcpServer>;
  using SessionCreator =
      std::function<std::shared_ptr<TcpSessionHelper>(const std::weak_ptr<TcpServer>&, const Socket::Ptr&)>;
  using SessionMap = std::unordered_map<std::string, std::shared_ptr<TcpSessionHelper>>;

  // A null poller takes one from EventPollerPool. isMain: true for the server its owner
  // made, false for the clones on the other pollers.
  explicit TcpServer(const EventPoller::Ptr& poller = nullptr, bool isMain = true);
  virtual ~TcpServer();

  struct Options {
    AcceptOptions accept;                        // no cap unless set
    std::chrono::milliseconds stallTime{0};      // 0: a partial frame may wait for ever; the frame servers take kFrameStallMs
    std::chrono::milliseconds managerPeriod{2000};
  };
  // Before start(); the clones take the main server's.
  void setOptions(const Options& options) { _options = options; }
  const Options& options() const { return _options; }

  template <typename T>
  void start(uint16_t port, const std::string& host = "0.0.0.0", uint32_t backlog = 1024) {
    start_l<T>(port, host, backlog);
    for (const auto& executor : EventPollerPool::Instance().getExecutors()) {
      EventPoller::Ptr poller = std::dynamic_pointer_cast<EventPoller>(executor);
      if (!poller || poller == _poller) continue;
      Ptr& clone = _cloned_server[poller.get()];
      if (!clone) clone = onCreatServer(poller);
      if (clone) clone->cloneFrom(*this);
    }
  }

  template <typename T>
  void start_l(uint16_t port, const std::string& host = "0.0.0.0", uint32_t backlog = 1024) {
    setSessionCreator([](const std::weak_ptr<TcpServer>& server, const Socket::Ptr& sock) {
      auto session = std::make_shared<T>(sock);
      return std::make_shared<TcpSessionHelper>(server, session);
    });
    _socket->setAcceptOptions(_options.accept);
    if (!_socket->listen(port, host, int(backlog))) {
      throw std::runtime_error("listen on " + host + ":" + std::to_string(port) + " failed: " + get_uv_errmsg(true));
    }
    startManager();
    LOG(INFO) << "TCP Server listening on " << host << ":" << port;
  }

  // The server object of one clone.
  virtual Ptr onCreatServer(const EventPoller::Ptr& poller) { return std::make_shared<TcpServer>(poller, false); }
  // Takes over the listening socket, the session creator and the session list of `that`.
  virtual void cloneFrom(const TcpServer& that);
  // Every 2 s: the send time-out and the stall time of each session of this server's poller,
  // then its onManager().
  void onManagerSession();

  uint16_t getPort() const { return _socket->get_local_port(); }
  // The bounds on the log lines the port's peers cause (shared with the clones; null before
  // listening). Each receive of a session runs in their LogRateScope, so a line written with
  // LOG_PEER_CAUSED anywhere below onRecv is bounded per kind.
  std::shared_ptr<LogRateGroup> logRates() const { return _socket->listenerLogRates(); }
  const EventPoller::Ptr& getPoller() const { return _poller; }
  bool isMain() const { return _isMain; }
  const std::unordered_map<const EventPoller*, Ptr>& getClones() const { return _cloned_server; }

  // The live sessions of the port (shared by the main server and its clones), guarded by
  // getSessionMutex().
  std::mutex& getSessionMutex() const { return _sessions->mtx; }
  SessionMap& getSessionMap() const { return _sessions->map; }
  // The sessions, copied under the mutex.
  std::vector<std::shared_ptr<TcpSession>> getSessions() const;

 protected:
  void setSessionCreator(SessionCreator creator);
  void onAcceptConnection(const Socket::Ptr& sock);
  void startManager();  // the session manager's timer on this server's poller

  struct SessionTable {
    std::mutex mtx;
    SessionMap map;
  };

  EventPoller::Ptr _poller;
  Socket::Ptr _socket;
  std::mutex _creatorMtx;
  SessionCreator _session_alloc;
  std::unordered_map<const EventPoller*, Ptr> _cloned_server;
  std::shared_ptr<SessionTable> _sessions;
  bool _isMain;
  Options _options;
  std::shared_ptr<Timer> _timer;
};
