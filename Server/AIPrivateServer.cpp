/*
 * Owns the listener of the private protocol and hands frames to its sessions. The constructor
 * keeps the TcpServer only after a successful start, so a non-null _server means listening, and
 * the accessors and push rest on that one test. Start-up goes through startFromConfig, which
 * creates the process-wide instance.
 */
#include "Server/AIPrivateServer.h"

#include <glog/logging.h>

#include <exception>

#include "ParamCfg.h"
#include "Server/AIPrivateSession.h"
#include "Server/AIPrivateStatus.h"

// Returned by reference so that it can be changed, but the constructor reads it as a default
// argument, so a change counts only for servers built afterwards.
std::string& AIPrivateServer::listenHost() {
  static std::string host = "0.0.0.0";
  return host;
}

TcpServer::Options AIPrivateServer::defaultOptions() {
  TcpServer::Options options;
  options.accept.maxConnections = kMaxConnections;
  options.stallTime = std::chrono::milliseconds(kFrameStallMs);
  return options;
}

AIPrivateServer::AIPrivateServer(int port, const std::string& host, const TcpServer::Options& options) {
  if (port < 1 || port > 65535) {
    LOG(ERROR) << "AIPrivate Server: port " << port << " is outside 1..65535, not listening";
    return;
  }
  auto server = std::make_shared<TcpServer>(nullptr, true);
  server->setOptions(options);
  try {
    server->start<AIPrivateSession>(static_cast<uint16_t>(port), host, kBacklog);
  } catch (const std::exception& e) {
    LOG(ERROR) << "AIPrivate Server: " << e.what();
    return;
  }
  _server = std::move(server);
}

void AIPrivateServer::push(std::shared_ptr<Buffer> const& frame) {
  if (!_server || !frame) return;
  for (const auto& session : _server->getSessions()) session->send(frame);
}

uint16_t AIPrivateServer::port() const { return _server ? _server->getPort() : 0; }

size_t AIPrivateServer::sessionCount() const { return _server ? _server->getSessions().size() : 0; }

bool AIPrivateServer::startFromConfig() {
  // The status object comes first so that its command handler is registered before a client can
  // connect.
  AIPrivateStatus::Instance();
  return singleton_AIPrivateServer()->listening();
}

std::shared_ptr<AIPrivateServer> singleton_AIPrivateServer() {
  static std::shared_ptr<AIPrivateServer> instance = [] {
    LOG(WARNING) << "AIPrivate Server ctor";
    const int port = singleton_ParamCfg()->select_single<int>(AIPrivateServer::kPortKey, true, 0);
    return std::make_shared<AIPrivateServer>(port);
  }();
  return instance;
}
