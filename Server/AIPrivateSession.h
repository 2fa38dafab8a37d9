#pragma once
// One client connection of the private feature server. Received bytes are reassembled into
// frames (a frame may arrive in pieces, several may arrive together); each frame is
// dispatched through the command table and its reply, if any, is sent back on the same
// connection. Sends never block: the socket queues them, and a client that stops reading
// until its queue is full is dropped with an error line, as is one that takes no byte of what
// waits for it for the send time-out (10 s). Every line a client can cause is bounded per kind
// by the listener's log rate (at most 10 a second, then a count: platform/log/LogRate.h): the
// "Connect : " and "Disconnect: " lines, the line of a connection's end, each receive's
// "Received:" line, the assembler's lines of skipped bytes and oversized frames, and what the
// command table's handlers log (unknown commands, the push switch), so that neither clients
// connecting in a loop nor a stream of frames floods the log.

#include <memory>

#include "Buffer.h"
#include "Server/AIPrivateProto.h"
#include "platform/log/LogRate.h"
#include "platform/net/SockException.h"
#include "platform/net/TcpSession.h"

class AIPrivateSession : public TcpSession {
 public:
  static constexpr uint32_t kReadBufferBytes = 4096;
  static constexpr uint32_t kSendTimeoutSeconds = 10;
  // Bytes that may wait in one client's send queue; about 2000 pushes of a 128-float feature.
  static constexpr size_t kSendQueueBytes = 1u << 20;
  // Bytes of a receive shown in its INFO line; the rest is counted, not dumped.
  static constexpr size_t kDumpBytes = 32;

  explicit AIPrivateSession(std::shared_ptr<Socket> const& socket);
  ~AIPrivateSession() override;

  void onRecv(std::shared_ptr<Buffer> const& data) override;
  void onError(SockException const& error) override;
  void onManager() override;
  // A frame started and not yet complete, or an oversized one still being skipped (the server
  // closes it when it is not over its stall time after its first byte).
  bool holdsPartialFrame() const override { return _assembler.pending() > 0 || _assembler.skipping(); }
  // Frames of a known command: what keeps the connection's slot. A skipped oversized frame or
  // one of an unknown command does not (random bytes make such frames now and then).
  uint64_t framesHandled() const override { return _handled; }
  uint64_t framesEnded() const override { return _assembler.framesEnded(); }

 private:
  void onFrame(std::shared_ptr<Buffer> const& frame);

  AiPrivateFrameAssembler _assembler{kReadBufferBytes};
  uint64_t _handled = 0;
  std::shared_ptr<LogRate> _disconnectLines;
  std::shared_ptr<LogRate> _endLines;
  std::shared_ptr<LogRate> _receivedLines;
};
