#include "tools/common/FfdSession.h"

#include <glog/logging.h>

#include <cstring>

#include "Buffer.h"
#include "WireCodec.h"
#include "platform/media/MmzMemory.h"
#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"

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

bool plane_usable(const char* what, uint32_t vir, uint64_t phy, uint64_t bytes) {
  if (phy != 0) {
    const void* p = mmz_phy_to_vir(phy, size_t(bytes));
    if (p == nullptr) {
      LOG(ERROR) << "ffd request refused: " << what << " plane at physical 0x" << std::hex << phy << std::dec << " ("
                 << bytes << " bytes) is not inside one media-memory block";
      return false;
    }
    if (reinterpret_cast<uintptr_t>(p) != vir) {
      LOG(ERROR) << "ffd request refused: " << what << " plane virtual 0x" << std::hex << vir << " and physical 0x"
                 << phy << std::dec << " disagree";
      return false;
    }
    return true;
  }
  if (mmz_vir32_to_ptr(vir, size_t(bytes)) == nullptr) {
    LOG(ERROR) << "ffd request refused: " << what << " plane at 0x" << std::hex << vir << std::dec << " (" << bytes
               << " bytes) is not inside one media-memory block";
    return false;
  }
  return true;
}

}  // namespace

bool ffd_request_usable(const VismatImageInput& in) {
  const uint32_t w = in.u16Width, h = in.u16Height;
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0) {
    LOG(ERROR) << "ffd request refused: size " << w << "x" << h << " (even, non-zero)";
    return false;
  }
  if (in.u32StrideY < w || in.u32StrideUV < w) {
    LOG(ERROR) << "ffd request refused: strides " << in.u32StrideY << " and " << in.u32StrideUV << " below the width "
               << w;
    return false;
  }
  return plane_usable("Y", in.u32VirAddrY, in.u64PhyAddrY, uint64_t(h) * in.u32StrideY) &&
         plane_usable("UV", in.u32VirAddrUV, in.u64PhyAddrUV, uint64_t(h / 2) * in.u32StrideUV);
}

TcpFfdHandlerSession::TcpFfdHandlerSession(const Socket::Ptr& sock) : TcpSession(sock) {
  frame_session_setup(sock, kFfdResultBytes);
  LOG(INFO) << "Connect : " << get_peer_ip() << ":" << get_peer_port();
}

TcpFfdHandlerSession::~TcpFfdHandlerSession() {
  if (!_pending.empty())
    LOG(ERROR) << "size not matched, required " << kFfdRequestBytes << " but recv " << _pending.size();
  LOG(INFO) << "Disconnect: " << get_peer_ip() << ":" << get_peer_port();
}

void TcpFfdHandlerSession::onRecv(const std::shared_ptr<Buffer>& buffer) {
  if (!buffer) return;
  std::lock_guard<std::mutex> lock(_mtx);
  const char* p = buffer->data();
  size_t n = buffer->size();
  while (n > 0) {
    const size_t take = std::min(n, kFfdRequestBytes - _pending.size());
    _pending.append(p, take);
    p += take;
    n -= take;
    if (_pending.size() < kFfdRequestBytes) break;
    const VismatImageInput in = ffd_request_read(reinterpret_cast<const uint8_t*>(_pending.data()));
    _pending.clear();
    ++_records;
    if (ffd_request_usable(in)) ffdHandler(&in);
  }
}

bool TcpFfdHandlerSession::holdsPartialFrame() const {
  std::lock_guard<std::mutex> lock(_mtx);
  return !_pending.empty();
}

uint64_t TcpFfdHandlerSession::framesCompleted() const {
  std::lock_guard<std::mutex> lock(_mtx);
  return _records;
}

void TcpFfdHandlerSession::onError(const SockException& err) {
  LOG(ERROR) << getIdentifier() << ": " << err.getErrCode() << " " << err.what();
}

void TcpFfdHandlerSession::ffdHandler(const VismatImageInput* in) {
  VismatFfdResult result{};
  {
    std::lock_guard<std::mutex> handlerLock(frame_handler_mutex());
    if (orvi_vismat_ffd_invoke(*in, &result) != 0) {
      LOG(ERROR) << "orvi_vismat_ffd_invoke refused the request";
      return;
    }
  }
  auto reply = std::make_shared<BufferRaw>();
  reply->setCapacity(uint32_t(kFfdResultBytes));
  std::memcpy(reply->data(), result.bytes, kFfdResultBytes);
  reply->setSize(uint32_t(kFfdResultBytes));
  send(reply);
}

TcpServer::Options ffd_server_options() {
  TcpServer::Options options;
  options.stallTime = std::chrono::seconds(30);  // a record begun, as the frame servers' frames
  options.accept.maxConnections = kFfdMaxConnections;
  options.accept.idleTime = std::chrono::seconds(10);
  return options;
}

int ffd_main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = false;
  google::InitGoogleLogging(argv[0]);
  if (argc < 3) {
    LOG(ERROR) << "2 args must be provided, i.e., cfg_root_dir && image_path";
    return 2;
  }
  LOG(WARNING) << "orvi_vismat_lib_init from cfg file: " << argv[1];
  orvi_vismat_lib_init(argv[1]);
  return frame_tool_serve({[](const std::shared_ptr<TcpServer>& server) {
    server->setOptions(ffd_server_options());
    server->start<TcpFfdHandlerSession>(kFfdPort, "127.0.0.1", 1024);
  }});
}
