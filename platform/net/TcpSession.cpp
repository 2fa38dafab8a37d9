#include "platform/net/TcpSession.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_sessionSerial{0};
}

TcpSession::TcpSession(const Socket::Ptr& sock) : SocketHelper(sock) {
  _id = std::to_string(++g_sessionSerial) + "-" + get_peer_ip() + ":" + std::to_string(get_peer_port());
}
