#pragma once
// The session base of the TCP framework: one object per accepted connection, built from
// its socket. onRecv, onError and onManager are called one at a time on the connection's
// poller thread; send() may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/Socket.h"

class TcpServer;

class TcpSession : public SocketHelper {
 public:
  using Ptr = std::shared_ptr<TcpSession>;

  explicit TcpSession(const Socket::Ptr& sock);
  ~TcpSession() override = default;

  // One receive: at most the capacity of the socket's read buffer.
  virtual void onRecv(const std::shared_ptr<Buffer>& buffer) = 0;
  // The connection ended (peer closed, error, time-out, shutdown); the framework then
  // releases the session.
  virtual void onError(const SockException& err) = 0;
  // Every 2 s while the connection lives.
  virtual void onManager() = 0;
  virtual void attachServer(const TcpServer& server) {}
  // Unique among the sessions of the process.
  virtual std::string getIdentifier() const { return _id; }
  // True while part of a frame has arrived and the rest has not (a frame being skipped counts
  // too): a server with a stall time closes the connection when the frame is still not
  // complete that long after its first byte (TcpServer::Options). Poller thread.
  virtual bool holdsPartialFrame() const { return false; }
  // The frames handled so far: those that passed the session's checks and were acted on (a
  // known command, an answered frame). A receive that handles one is what counts as activity
  // for the idle rule: bytes that do not make a frame (a trickle, garbage) and frames skipped or
  // refused do not keep a slot. A session that does not cut its stream into frames returns
  // kEveryReceive: each receive counts. Poller thread.
  static constexpr uint64_t kEveryReceive = ~uint64_t(0);
  virtual uint64_t framesHandled() const { return kEveryReceive; }
  // The frames over so far, handled or not (skipped, refused): part of a frame held after a
  // receive that ended one is the next frame's, timed from that receive. Poller thread.
  virtual uint64_t framesEnded() const { return framesHandled(); }

 private:
  std::string _id;
};

// What a server keeps of each connection.
class TcpSessionHelper {
 public:
  TcpSessionHelper(const std::weak_ptr<TcpServer>& server, std::shared_ptr<TcpSession> session)
      : _server(server), _session(std::move(session)) {}
  const std::shared_ptr<TcpSession>& session() const { return _session; }
  std::shared_ptr<TcpServer> server() const { return _server.lock(); }

 private:
  std::weak_ptr<TcpServer> _server;
  std::shared_ptr<TcpSession> _session;
};
