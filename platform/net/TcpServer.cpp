/*
 * Accepts TCP connections, builds a session for each and holds it in a table while the connection
 * lasts. onAcceptConnection wires a socket's read and error callbacks to its session: received
 * bytes go to onRecv, and the error callback takes the session out of the table. Clones on other
 * pollers share that table and copy the creator and options, while each server's timer looks after
 * only the sessions of its own poller.
 */
#include "TcpServer.h"

#include <glog/logging.h>

#include <iomanip>

TcpServer::TcpServer(const EventPoller::Ptr& poller, bool isMain)
    : _poller(poller ? poller : EventPollerPool::Instance().getPoller()),
      _socket(Socket::createSocket(_poller)),
      _sessions(std::make_shared<SessionTable>()),
      _isMain(isMain) {
  // The accept callback holds the server weakly: it is installed by start_l/cloneFrom, once
  // the server is shared.
}

TcpServer::~TcpServer() {
  // The timer's callback holds a raw this, so the timer is dropped before anything it uses.
  _timer.reset();
  _socket->setOnAccept(nullptr);
  _cloned_server.clear();
  // The table is shared with the clones, so a clone that closed its sessions would end connections
  // of the other pollers too.
  if (_isMain) {
    for (auto& s : getSessions()) s->shutdown(SockException(Err_shutdown, "server closed"));
  }
}

void TcpServer::setSessionCreator(SessionCreator creator) {
  {
    std::lock_guard<std::mutex> lk(_creatorMtx);
    _session_alloc = std::move(creator);
  }
  // weak_from_this() is empty until a shared_ptr owns the server; called from the constructor,
  // this would leave a callback that ignores each accepted socket.
  std::weak_ptr<TcpServer> weak = weak_from_this();
  _socket->setOnAccept([weak](const Socket::Ptr& sock) {
    if (auto self = weak.lock()) self->onAcceptConnection(sock);
  });
}

void TcpServer::cloneFrom(const TcpServer& that) {
  SessionCreator creator;
  {
    std::lock_guard<std::mutex> lk(const_cast<TcpServer&>(that)._creatorMtx);
    creator = that._session_alloc;
  }
  // Table, options and creator are in place before the socket starts accepting, so the first
  // connection already gets them.
  if (_sessions != that._sessions) _sessions = that._sessions;
  _options = that._options;
  setSessionCreator(std::move(creator));
  if (!_socket->cloneFrom(*that._socket)) {
    LOG(ERROR) << "TCP server clone on " << _poller->name() << " failed: " << get_uv_errmsg(true);
    return;
  }
  if (!_timer) startManager();
}

void TcpServer::startManager() {
  _timer = std::make_shared<Timer>(float(_options.managerPeriod.count()) / 1000.0f, [this]() {
    onManagerSession();
    return true;
  }, _poller, true);
}

// Copies the owners out, so that callers run session code without the mutex, which the error
// callback also takes.
std::vector<std::shared_ptr<TcpSession>> TcpServer::getSessions() const {
  std::vector<std::shared_ptr<TcpSession>> out;
  std::lock_guard<std::mutex> lk(_sessions->mtx);
  out.reserve(_sessions->map.size());
  for (auto& kv : _sessions->map) out.push_back(kv.second->session());
  return out;
}

void TcpServer::onManagerSession() {
  for (auto& s : getSessions()) {
    // The table also holds sessions of the other pollers; those are left to the server on their
    // own thread.
    if (s->getPoller() != _poller) continue;
    const Socket::Ptr& sock = s->getSock();
    sock->checkSendTimeout();
    // With a stall time of 10 s, a frame still incomplete 10 s after its first byte ends the
    // connection; zero turns the check off.
    if (_options.stallTime.count() > 0 && s->holdsPartialFrame() && sock->partialFrameAge() >= _options.stallTime) {
      LOG_BOUNDED(sock->listenerLogRate("lines of stalled frames"), WARNING)
          << "TCP " << s->get_peer_ip() << ":" << s->get_peer_port() << ": part of a frame has waited "
          << std::fixed << std::setprecision(1) << std::chrono::duration<double>(sock->partialFrameAge()).count()
          << " s for the rest, closing";
      s->shutdown(SockException(Err_timeout, "partial frame stalled"));
      continue;
    }
    try {
      s->onManager();
    } catch (const std::exception& e) {
      LOG_BOUNDED(sock->listenerLogRate("lines of failing sessions"), ERROR)
          << "session " << s->getIdentifier() << " onManager threw: " << e.what();
    }
  }
}

void TcpServer::onAcceptConnection(const Socket::Ptr& sock) {
  SessionCreator creator;
  {
    std::lock_guard<std::mutex> lk(_creatorMtx);
    creator = _session_alloc;
  }
  if (!creator) {
    sock->shutdown(SockException(Err_shutdown, "no session creator"));
    return;
  }
  std::shared_ptr<TcpSessionHelper> helper = creator(weak_from_this(), sock);
  std::shared_ptr<TcpSession> session = helper ? helper->session() : nullptr;
  if (!session) {
    sock->shutdown(SockException(Err_shutdown, "no session"));
    return;
  }
  session->attachServer(*this);
  const std::string id = session->getIdentifier();
  // The session owns its socket and the socket owns these callbacks, so a strong pointer here
  // would form a cycle.
  std::weak_ptr<TcpSession> weakSession = session;
  std::weak_ptr<SessionTable> weakTable = _sessions;
  const std::chrono::milliseconds partialLimit = _options.stallTime;
  std::shared_ptr<LogRateGroup> peerLines = sock->listenerLogRates();
  sock->setOnRead([weakSession, partialLimit, peerLines](const std::shared_ptr<Buffer>& buf) {
    auto s = weakSession.lock();
    if (!s) return;
    // Whatever the peer's bytes make the session log is bounded by the listener's kinds.
    const LogRateScope peerCaused(peerLines);
    const uint64_t handledBefore = s->framesHandled();
    const uint64_t endedBefore = s->framesEnded();
    try {
      s->onRecv(buf);
    } catch (const std::exception& e) {
      LOG_PEER_CAUSED("lines of failing sessions", ERROR)
          << "session " << s->getIdentifier() << " onRecv threw: " << e.what() << ", closing";
      s->shutdown(SockException(Err_shutdown, e.what()));
    }
    const uint64_t handled = s->framesHandled();
    const uint64_t ended = s->framesEnded();
    // A count going from 7 to 9 means frames were handled; kEveryReceive is equal before and
    // after, so it is tested by itself.
    s->getSock()->noteFrames(handled == TcpSession::kEveryReceive || handled != handledBefore,
                             ended == TcpSession::kEveryReceive || ended != endedBefore, s->holdsPartialFrame(),
                             partialLimit);
  });
  // The id is captured by value because the table entry must be found even when the session can no
  // longer be locked.
  sock->setOnErr([weakSession, weakTable, id, peerLines](const SockException& ex) {
    const LogRateScope peerCaused(peerLines);  // the end, and the session's release below
    if (auto s = weakSession.lock()) {
      try {
        s->onError(ex);
      } catch (const std::exception& e) {
        LOG_PEER_CAUSED("lines of failing sessions", ERROR) << "session " << id << " onError threw: " << e.what();
      }
    }
    std::shared_ptr<TcpSessionHelper> gone;
    if (auto table = weakTable.lock()) {
      std::lock_guard<std::mutex> lk(table->mtx);
      auto it = table->map.find(id);
      if (it != table->map.end()) {
        gone = std::move(it->second);
        table->map.erase(it);
      }
    }
    // The session is released here, outside the table's mutex.
  });
  {
    std::lock_guard<std::mutex> lk(_sessions->mtx);
    _sessions->map[id] = helper;
  }
  // Reading starts last: the callbacks hold the session weakly, so the table entry must already
  // keep it alive.
  sock->startRead();
}
