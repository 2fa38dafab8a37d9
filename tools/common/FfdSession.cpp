/*
 * Serves model requests that name image planes by address instead of carrying pixels. Received
 * bytes gather in a per-connection buffer until a record is complete; the record is then decoded,
 * its planes are checked against media memory, the model runs and the result is sent back. A
 * refused record or a failed call produces no answer but does not stop the records behind it. The
 * session's own mutex guards the buffer and the counters, and a process-wide mutex taken inside it
 * serialises the model calls. The start-up code initialises the model library before the server
 * starts.
 */
#include "tools/common/FfdSession.h"

#include <glog/logging.h>

#include <cstring>
#include <sstream>

#include "Buffer.h"
#include "WireCodec.h"
#include "platform/media/MmzMemory.h"
#include "tools/common/FileTool.h"
#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"

// The caller must supply all 40 bytes. Reading field by field keeps the wire layout independent of
// the struct's padding, so the order of these reads is the format: the named fields take
// 4+4+8+8+4+4+2+2 = 36 bytes and the reserved ones follow.
VismatImageInput ffd_request_read(const uint8_t* bytes) {
  wire::Reader r(bytes, kFfdRequestBytes);
  VismatImageInput in{};
  in.u32VirAddrY = r.u32();
  in.u32VirAddrUV = r.u32();
  in.u64PhyAddrY = r.u64();
  in.u64PhyAddrUV = r.u64();
  in.u32StrideY = r.u32();
  in.u32StrideUV = r.u32();
  in.u16Height = r.u16();
  in.u16Width = r.u16();
  for (auto& b : in.reserved) b = r.u8();
  return in;
}

namespace {

// Why the plane cannot be handed to the model; empty when it can.
std::string plane_fault(const char* what, uint32_t vir, uint64_t phy, uint64_t bytes) {
  std::ostringstream why;
  if (phy != 0) {
    // A non-zero physical address decides the lookup, and the whole range of `bytes` is asked for,
    // not just its first byte.
    const void* p = mmz_phy_to_vir(phy, size_t(bytes));
    if (p == nullptr) {
      // The virtual address must match the mapping found, because the record passes both addresses
      // to the model and they have to name the same memory.
      why << what << " plane at physical 0x" << std::hex << phy << std::dec << " (" << bytes
          << " bytes) is not inside one media-memory block";
    } else if (reinterpret_cast<uintptr_t>(p) != vir) {
      why << what << " plane virtual 0x" << std::hex << vir << " and physical 0x" << phy << std::dec << " disagree";
    }
  } else if (mmz_vir32_to_ptr(vir, size_t(bytes)) == nullptr) {
    why << what << " plane at 0x" << std::hex << vir << std::dec << " (" << bytes
        << " bytes) is not inside one media-memory block";
  }
  return why.str();
}

}  // namespace

std::string ffd_request_fault(const VismatImageInput& in) {
  const uint32_t w = in.u16Width, h = in.u16Height;
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0)
    return "size " + std::to_string(w) + "x" + std::to_string(h) + " (even, non-zero)";
  // Rows may be padded but not shorter than the width. The UV stride is held to the full width
  // too, since a row of w / 2 interleaved pairs takes w bytes.
  if (in.u32StrideY < w || in.u32StrideUV < w) {
    return "strides " + std::to_string(in.u32StrideY) + " and " + std::to_string(in.u32StrideUV) +
           " below the width " + std::to_string(w);
  }
  // Widened to 64 bits before multiplying, so a large stride cannot wrap to a small size and pass
  // the check. For 640x480 with strides of 640, the planes are 307,200 and 153,600 bytes. The UV
  // plane is examined only if Y is fine, so the first fault is the one reported.
  std::string why = plane_fault("Y", in.u32VirAddrY, in.u64PhyAddrY, uint64_t(h) * in.u32StrideY);
  if (why.empty()) why = plane_fault("UV", in.u32VirAddrUV, in.u64PhyAddrUV, uint64_t(h / 2) * in.u32StrideUV);
  return why;
}

bool ffd_request_usable(const VismatImageInput& in, const std::shared_ptr<LogRate>& refusals) {
  const std::string why = ffd_request_fault(in);
  if (why.empty()) return true;
  // The limiter decides only whether the line is written; the record is refused either way.
  if (logAllowed(refusals)) LOG(ERROR) << "ffd request refused: " << why;
  return false;
}

TcpFfdHandlerSession::TcpFfdHandlerSession(const Socket::Ptr& sock) : TcpSession(sock) {
  frame_session_setup(sock, kFfdResultBytes);
  if (sock) {
    // The limiters come from the listener, not the session, so reconnecting does not give a client
    // a fresh allowance of lines. Without a socket they stay null.
    _disconnectLines = sock->listenerLogRate("\"Disconnect: \" lines");
    _endLines = sock->listenerLogRate("lines of connections ending");
    _partialLines = sock->listenerLogRate("lines of records left partial");
    _refusalLines = sock->listenerLogRate("lines of refused records");
  }
  if (logAllowed(sock ? sock->listenerLogRate("\"Connect : \" lines") : nullptr))
    LOG(INFO) << "Connect : " << get_peer_ip() << ":" << get_peer_port();
}

TcpFfdHandlerSession::~TcpFfdHandlerSession() {
  // Bytes still pending here belong to a record whose rest never arrived.
  if (!_pending.empty() && logAllowed(_partialLines))
    LOG(ERROR) << "size not matched, required " << kFfdRequestBytes << " but recv " << _pending.size();
  if (logAllowed(_disconnectLines)) LOG(INFO) << "Disconnect: " << get_peer_ip() << ":" << get_peer_port();
}

void TcpFfdHandlerSession::onRecv(const std::shared_ptr<Buffer>& buffer) {
  if (!buffer) return;
  // Held across the model call and the send, which keeps answers in record order; the counter
  // getters below wait meanwhile. The handler mutex is taken inside this one, so code holding the
  // handler mutex must not call those getters.
  std::lock_guard<std::mutex> lock(_mtx);
  const char* p = buffer->data();
  size_t n = buffer->size();
  while (n > 0) {
    // Never zero, since a full buffer is cleared before the loop repeats. With 10 bytes pending
    // and 100 received, the takes are 30, 40 and 30: two records are handled and 30 bytes wait.
    const size_t take = std::min(n, kFfdRequestBytes - _pending.size());
    _pending.append(p, take);
    p += take;
    n -= take;
    if (_pending.size() < kFfdRequestBytes) break;
    // Decoded into a separate struct, so the buffer can be cleared before the model runs.
    const VismatImageInput in = ffd_request_read(reinterpret_cast<const uint8_t*>(_pending.data()));
    _pending.clear();
    // Counts refused and failed records as well; _answered grows only after a result was passed to
    // send, so the two may differ.
    ++_records;
    if (ffd_request_usable(in, _refusalLines) && ffdHandler(&in)) ++_answered;
  }
}

bool TcpFfdHandlerSession::holdsPartialFrame() const {
  std::lock_guard<std::mutex> lock(_mtx);
  return !_pending.empty();
}

uint64_t TcpFfdHandlerSession::framesHandled() const {
  std::lock_guard<std::mutex> lock(_mtx);
  return _answered;
}

uint64_t TcpFfdHandlerSession::framesEnded() const {
  std::lock_guard<std::mutex> lock(_mtx);
  return _records;
}

void TcpFfdHandlerSession::onError(const SockException& err) {
  if (logAllowed(_endLines)) LOG(ERROR) << getIdentifier() << ": " << err.getErrCode() << " " << err.what();
}

bool TcpFfdHandlerSession::ffdHandler(const VismatImageInput* in) {
  VismatFfdResult result{};
  {
    // Scoped to the model call alone, so building and sending the reply does not hold up other
    // connections.
    std::lock_guard<std::mutex> handlerLock(frame_handler_mutex());
    if (orvi_vismat_ffd_invoke(*in, &result) != 0) {
      LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "orvi_vismat_ffd_invoke refused the request";
      return false;
    }
  }
  auto reply = std::make_shared<BufferRaw>();
  reply->setCapacity(uint32_t(kFfdResultBytes));
  std::memcpy(reply->data(), result.bytes, kFfdResultBytes);
  reply->setSize(uint32_t(kFfdResultBytes));
  send(reply);
  return true;
}

TcpServer::Options ffd_server_options() {
  TcpServer::Options options;
  options.stallTime = std::chrono::milliseconds(kFrameStallMs);
  options.accept.maxConnections = kFfdMaxConnections;
  return options;
}

int ffd_main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = false;
  google::InitGoogleLogging(argv[0]);
  if (hasUnknownFlag(argc, argv, "<cfg_root_dir> <image_path>")) return 2;
  if (argc < 3) {
    LOG(ERROR) << "2 args must be provided, i.e., cfg_root_dir && image_path";
    return 2;
  }
  LOG(WARNING) << "orvi_vismat_lib_init from cfg file: " << argv[1];
  orvi_vismat_lib_init(argv[1]);
  // The options are set before start, so they are in force from the first connection. Listening on
  // loopback limits clients to this device.
  return frame_tool_serve({[](const std::shared_ptr<TcpServer>& server) {
    server->setOptions(ffd_server_options());
    server->start<TcpFfdHandlerSession>(kFfdPort, "127.0.0.1", 1024);
  }});
}
