#pragma once
// The frame session of the frame servers: cuts a connection's byte stream into frames (a
// FrameHeader and len payload bytes) and gives each complete frame, in order, to the tool's
// handler, which answers on the same connection.
//
//   struct MyHandler {
//     static constexpr bool kLogValidFrame = true;        // "Recv a valid frame." per frame
//     static size_t maxReplyBytes();                      // largest reply (sizes the send queue)
//     void operator()(const BufferRaw& frame, SocketHelper& out);   // out.send(reply)
//   };
//   using TcpFrameReaderSession = FrameSession<MyHandler>;
//
// A server started with frame_server_options() serves at most kMaxFrameConnections
// connections at once; when all are taken, the one idle the longest, at least 10 s, is closed
// (one line) and the newcomer served, else the newcomer is closed at once (one line per run of
// refusals, naming the first). Idle means no frame answered (bytes alone and frames the handler
// refuses do not count) and none begun less than 30 s ago (timed from the first byte since the
// last answered frame); a frame still not complete 30 s after its first byte closes its
// connection with a line. A connection's send queue holds
// 4 MiB or three of the handler's largest replies, whichever is more.
//
// Framing, per receive (every complete frame of a receive is handled, in order):
//   - bytes are taken into the cache only as far as the current frame needs them, so the
//     cache never overflows;
//   - with 32 bytes held, a wrong magic drops the cache and the rest of the receive
//     ("Frame Data Error, Drop n bytes."; 31 bytes wait for the 32nd);
//   - a header announcing more than kMaxFramePayload bytes is refused once complete (error
//     line with the length); the header is dropped and the connection kept;
//   - those two error lines, the "Connect : " and "Disconnect: " lines, the line of a
//     connection's end, "Recv a valid frame." and every line the handler writes for a frame
//     (refusals, timings, failed calls: LOG_PEER_CAUSED) are each written at most 10 times a
//     second per server and kind, the rest counted in one line (platform/log/LogRate.h), so a
//     peer cannot flood the log;
//   - a complete frame goes to the handler under the process-wide handler mutex (handlers
//     keep their images and buffers in statics shared by all connections).
// Nothing escapes onRecv: a handler that throws is logged.

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "Buffer.h"
#include "TcpServer.h"
#include "platform/log/LogRate.h"
#include "platform/net/TcpSession.h"
#include "tools/common/FrameHeader.h"

// The one mutex around every handler call of the process.
std::mutex& frame_handler_mutex();

// The byte-stream cutter of a frame session, apart from the socket.
class FrameCutter {
 public:
  FrameCutter();
  // Feeds one receive; calls onFrame(frame) for every complete frame, in order.
  template <typename OnFrame>
  void feed(const char* p, size_t n, OnFrame&& onFrame) {
    while (n > 0) {
      const size_t held = _pCache->size();
      if (held < kFrameHeaderBytes) {
        take(p, n, kFrameHeaderBytes - held);
        if (_pCache->size() < kFrameHeaderBytes) return;
        const FrameHeader h = FrameHeader::read(_pCache->data());
        if (h.magic != kFrameMagic) {
          if (logAllowed(_badMagicLines)) LOG(ERROR) << "Frame Data Error, Drop " << (_pCache->size() + n) << " bytes.";
          _pCache->setSize(0);
          return;
        }
        if (h.len > kMaxFramePayload) {
          if (logAllowed(_badLengthLines))
            LOG(ERROR) << "Frame Data Error, len " << h.len << " exceeds " << kMaxFramePayload << ", Drop 32 bytes.";
          _pCache->setSize(0);
          continue;
        }
      }
      const FrameHeader h = FrameHeader::read(_pCache->data());
      take(p, n, kFrameHeaderBytes + size_t(h.len) - _pCache->size());
      if (_pCache->size() < kFrameHeaderBytes + size_t(h.len)) return;
      std::swap(_pFrame, _pCache);
      _pCache->setSize(0);
      onFrame(static_cast<const BufferRaw&>(*_pFrame));
    }
    // A header-only frame (len 0) completes with the 32nd byte, handled above.
  }
  size_t cached() const { return _pCache->size(); }
  // The bounds on its two error lines, shared by the connections of a listener (none: every
  // line is written).
  void setLogRates(std::shared_ptr<LogRate> badMagic, std::shared_ptr<LogRate> badLength) {
    _badMagicLines = std::move(badMagic);
    _badLengthLines = std::move(badLength);
  }

 private:
  // Appends min(want, n) bytes and advances the input.
  void take(const char*& p, size_t& n, size_t want) {
    const size_t k = std::min(want, n);
    if (k == 0) return;
    const uint32_t at = _pCache->size();
    std::memcpy(_pCache->data() + at, p, k);
    _pCache->setSize(at + uint32_t(k));
    p += k;
    n -= k;
  }

  std::shared_ptr<BufferRaw> _pFrame;
  std::shared_ptr<BufferRaw> _pCache;
  std::shared_ptr<LogRate> _badMagicLines;
  std::shared_ptr<LogRate> _badLengthLines;
};

// Bytes a frame session's send queue may hold: 4 MiB, or three of the largest replies.
size_t frame_send_queue_bytes(size_t maxReplyBytes);

// Socket set-up of a frame session: 10 s send time-out, 4096-byte reads, the queue limit, and
// the next frame read only while one more of the largest replies fits in the queue (a peer
// that does not read stalls and the send time-out closes it; none of its replies is dropped
// for a full queue).
void frame_session_setup(const Socket::Ptr& sock, size_t maxReplyBytes);
// The queue limit and read-ahead of a connection whose replies are at most maxReplyBytes (a
// handler that learns its reply size from the first frame sets them again).
void frame_queue_for_replies(Socket& sock, size_t maxReplyBytes);

// The bounds on a frame session's per-connection lines, shared with the other connections of
// its listener (null members: every line is written).
struct FrameSessionLogRates {
  std::shared_ptr<LogRate> connects;
  std::shared_ptr<LogRate> disconnects;
  std::shared_ptr<LogRate> ends;         // the line of the connection's end (onError)
  std::shared_ptr<LogRate> validFrames;  // "Recv a valid frame."
};
// Takes the listener's bounds for the session's lines and its cutter's.
void frame_session_log_rates(const Socket::Ptr& sock, FrameCutter& cutter, FrameSessionLogRates& lines);

// Connections a frame server serves at once (a test client or two is its use).
constexpr int kMaxFrameConnections = 8;

// The frame servers' connection options: the cap above, a connection idle after 10 s without
// an answered frame, a partial frame stalled after 30 s.
TcpServer::Options frame_server_options();

template <typename Handler>
class FrameSession : public TcpSession {
 public:
  explicit FrameSession(const Socket::Ptr& sock) : TcpSession(sock), _cutter(std::make_unique<FrameCutter>()) {
    frame_session_setup(sock, Handler::maxReplyBytes());
    frame_session_log_rates(sock, *_cutter, _lines);
    if (logAllowed(_lines.connects)) LOG(INFO) << "Connect : " << get_peer_ip() << ":" << get_peer_port();
  }
  // Bytes a connection's send queue holds (the handler's largest reply asked now, once).
  static size_t sendQueueBytes() { return frame_send_queue_bytes(Handler::maxReplyBytes()); }

  ~FrameSession() override {
    if (logAllowed(_lines.disconnects)) LOG(INFO) << "Disconnect: " << get_peer_ip() << ":" << get_peer_port();
  }

  void onRecv(const std::shared_ptr<Buffer>& buffer) override {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(_mtx);
    _cutter->feed(buffer->data(), buffer->size(), [this](const BufferRaw& frame) {
      ++_frames;
      if (Handler::kLogValidFrame && logAllowed(_lines.validFrames)) LOG(WARNING) << "Recv a valid frame.";
      std::lock_guard<std::mutex> handlerLock(frame_handler_mutex());
      ReplyWatch out(*this);
      try {
        maskHandler(frame, out);
      } catch (const std::exception& e) {
        LOG_PEER_CAUSED("lines of failing handlers", ERROR) << "frame handler failed: " << e.what();
      }
      if (out.replied) ++_answered;
    });
  }
  void onError(const SockException& err) override {
    if (logAllowed(_lines.ends)) LOG(ERROR) << getIdentifier() << ": " << err.getErrCode() << " " << err.what();
  }
  void onManager() override {}
  bool holdsPartialFrame() const override {
    std::lock_guard<std::mutex> lock(_mtx);
    return _cutter->cached() > 0;
  }
  // A frame the handler answered: one it refused (a wrong size or type) does not keep the slot.
  uint64_t framesHandled() const override {
    std::lock_guard<std::mutex> lock(_mtx);
    return _answered;
  }
  uint64_t framesEnded() const override {
    std::lock_guard<std::mutex> lock(_mtx);
    return _frames;
  }

 protected:
  Handler maskHandler;

 private:
  // The session as the handler sees it, noting whether the handler sent a reply.
  class ReplyWatch : public SocketHelper {
   public:
    explicit ReplyWatch(SocketHelper& session) : SocketHelper(session.getSock()), _session(session) {}
    bool send(const std::shared_ptr<Buffer>& buffer) override {
      replied = true;
      return _session.send(buffer);
    }
    void shutdown(const SockException& ex) override { _session.shutdown(ex); }
    bool replied = false;

   private:
    SocketHelper& _session;
  };

  mutable std::mutex _mtx;
  std::unique_ptr<FrameCutter> _cutter;
  FrameSessionLogRates _lines;
  uint64_t _frames = 0;    // complete frames received
  uint64_t _answered = 0;  // of those, the frames the handler sent a reply for
};
