#pragma once
// The private feature server: accepts clients of the private protocol on the configured
// port ("AIPrivateServer/port", every IPv4 address) and sends the face-feature pushes to
// all of them. A port outside 1..65535 or a failed listen is logged and leaves the server
// without a listener; the rest of the service runs on.
//
// It listens without authentication, so no client may hold it: at most kMaxConnections
// clients are served (the board has one or two); when all are taken, the one idle the longest,
// at least 10 s, is closed (one line) and the newcomer served, else the newcomer is closed at
// once (one line per run of refusals). Idle means no frame handled (a frame of a known command:
// bytes that make no frame, a skipped oversized frame and a frame of an unknown command do not
// count) and none begun less than 30 s ago (timed from the first byte since the last handled
// frame: frames not handled do not start that clock again). A frame still not complete 30 s
// after its first byte closes its connection with a line, however its bytes trickle in; an
// oversized frame that arrives whole is skipped with an error line and the connection stays.

#include <cstdint>
#include <memory>
#include <string>

#include "Buffer.h"
#include "TcpServer.h"

class AIPrivateServer {
 public:
  static constexpr const char* kPortKey = "AIPrivateServer/port";
  static constexpr int kBacklog = 1024;
  static constexpr size_t kMaxConnections = 16;

  // The connection options above (tests shorten the times).
  static TcpServer::Options defaultOptions();

  // Listens on `port` at `host`; on failure logs the reason and stays without a listener.
  explicit AIPrivateServer(int port, const std::string& host = listenHost(),
                           const TcpServer::Options& options = defaultOptions());

  // Queues the frame on every connected client; never blocks, results are ignored.
  void push(std::shared_ptr<Buffer> const& frame);

  bool listening() const { return _server != nullptr; }
  // The port listened on (0 when not listening).
  uint16_t port() const;
  // The connected clients.
  size_t sessionCount() const;
  const std::shared_ptr<TcpServer>& tcpServer() const { return _server; }

  // Start-up: creates the private protocol's status object (so that clients can switch the
  // push on) and the server from the configuration. Returns whether the server listens.
  // Never throws for a bad port or a failed listen.
  static bool startFromConfig();

  // The address the server listens on: "0.0.0.0" (tests set loopback before first use).
  static std::string& listenHost();

 private:
  std::shared_ptr<TcpServer> _server;
};

// The process-wide server, created from the configuration on the first call.
std::shared_ptr<AIPrivateServer> singleton_AIPrivateServer();
