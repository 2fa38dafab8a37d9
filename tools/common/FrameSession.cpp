#include "tools/common/FrameSession.h"

std::mutex& frame_handler_mutex() {
  static std::mutex m;
  return m;
}

FrameCutter::FrameCutter() : _pFrame(std::make_shared<BufferRaw>()), _pCache(std::make_shared<BufferRaw>()) {
  _pFrame->setCapacity(uint32_t(kMaxFrameBytes));
  _pCache->setCapacity(uint32_t(kMaxFrameBytes));
}

void frame_session_log_rates(const Socket::Ptr& sock, FrameCutter& cutter, FrameSessionLogRates& lines) {
  if (!sock) return;
  lines.connects = sock->listenerLogRate("\"Connect : \" lines");
  lines.disconnects = sock->listenerLogRate("\"Disconnect: \" lines");
  lines.ends = sock->listenerLogRate("lines of connections ending");
  lines.validFrames = sock->listenerLogRate("\"Recv a valid frame.\" lines");
  cutter.setLogRates(sock->listenerLogRate("lines of headers with a wrong magic"),
                     sock->listenerLogRate("lines of headers with a length past the bound"));
}

size_t frame_send_queue_bytes(size_t maxReplyBytes) { return std::max<size_t>(size_t(4) << 20, 3 * maxReplyBytes); }

void frame_session_setup(const Socket::Ptr& sock, size_t maxReplyBytes) {
  if (!sock) return;
  sock->setSendTimeOutSecond(10);
  auto readBuffer = std::make_shared<BufferRaw>();
  readBuffer->setCapacity(4096);
  sock->setReadBuffer(readBuffer);
  frame_queue_for_replies(*sock, maxReplyBytes);
}

void frame_queue_for_replies(Socket& sock, size_t maxReplyBytes) {
  const size_t queue = frame_send_queue_bytes(maxReplyBytes);
  sock.setSendQueueLimit(queue);
  // The next frame is read while one more reply fits: a client may send a few frames before
  // it reads, but one that does not read gets no reply built that its queue cannot take.
  sock.setReadAhead(queue - std::min(maxReplyBytes, queue));
}

TcpServer::Options frame_server_options() {
  TcpServer::Options options;
  options.accept.maxConnections = kMaxFrameConnections;
  options.stallTime = std::chrono::milliseconds(kFrameStallMs);
  return options;
}
