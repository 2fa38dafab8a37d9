/*
 * Serves one client: onRecv feeds each receive to the assembler, which calls onFrame for a
 * complete frame, and onFrame parses it, looks its command up in the shared handler table and
 * sends back what the handler returns. The constructor sets the socket's limits and fetches the
 * log rates from the listener, so that its connections share them.
 */
#include "Server/AIPrivateSession.h"

#include <glog/logging.h>

#include <algorithm>

#include "Server/AIPrivateHandler.h"
#include "platform/link/LinkNames.h"

AIPrivateSession::AIPrivateSession(std::shared_ptr<Socket> const& socket) : TcpSession(socket) {
  socket->setSendTimeOutSecond(kSendTimeoutSeconds);
  auto readBuffer = std::make_shared<BufferRaw>();
  readBuffer->setCapacity(kReadBufferBytes);
  socket->setReadBuffer(readBuffer);
  socket->setSendQueueLimit(kSendQueueBytes);
  _disconnectLines = socket->listenerLogRate("\"Disconnect: \" lines");
  _endLines = socket->listenerLogRate("lines of connections ending");
  _receivedLines = socket->listenerLogRate("\"Received:\" lines");
  _assembler.setLogRates(socket->listenerLogRate("lines of bytes that start no frame"),
                         socket->listenerLogRate("lines of oversized frames"));
  if (logAllowed(socket->listenerLogRate("\"Connect : \" lines")))
    LOG(WARNING) << "Connect : " << get_peer_ip() << ":" << get_peer_port();
}

AIPrivateSession::~AIPrivateSession() {
  if (logAllowed(_disconnectLines)) LOG(WARNING) << "Disconnect: " << get_peer_ip() << ":" << get_peer_port();
}

void AIPrivateSession::onRecv(std::shared_ptr<Buffer> const& data) {
  if (!data) return;
  // The dump shows the start of a receive only, and of at most 10 receives a second: a client
  // must not make the log grow with the bytes it sends.
  if (logAllowed(_receivedLines)) {
    // A receive of 100 bytes is dumped as its first 32 and the total; one of 32 or fewer takes the
    // other branch and is dumped whole.
    const size_t shown = std::min<size_t>(data->size(), kDumpBytes);
    if (shown < data->size()) {
      LOG(INFO) << get_peer_ip() << ":" << get_peer_port() << " Received: " << printBuffer(data->data(), shown)
                << " ... (" << data->size() << " bytes)";
    } else {
      LOG(INFO) << get_peer_ip() << ":" << get_peer_port() << " Received: " << printBuffer(data);
    }
  }
  _assembler.feed(data->data(), data->size(), [this](const std::shared_ptr<Buffer>& frame) { onFrame(frame); });
}

void AIPrivateSession::onFrame(std::shared_ptr<Buffer> const& frame) {
  AiPrivateProtoHeader header;
  std::shared_ptr<Buffer> payload = header.parseFromString(frame);
  // A null payload means the frame did not parse, so the header's fields must not be used; this
  // method returns without closing the connection.
  if (!payload) {
    LOG_PEER_CAUSED("lines of frames that fail to parse", ERROR) << "Parse Failed.";
    return;
  }
  AiPrivateHandler* table = AiPrivateHandler::Instance();
  // Only commands in the table raise the count the server reads through framesHandled; an unknown
  // one still gets a handler from get, which is called like the others.
  if (table->has(header.command)) ++_handled;
  AiPrivateHandler::Handler handler = table->get(header.command);
  std::shared_ptr<Buffer> reply = handler(header, payload);
  if (reply) send(reply);
}

void AIPrivateSession::onError(SockException const& error) {
  if (logAllowed(_endLines)) LOG(ERROR) << static_cast<int>(error.getErrCode()) << " " << error.what();
}

void AIPrivateSession::onManager() {}
