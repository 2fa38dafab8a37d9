#pragma once
// The face-feature request server's session: a client on the same device places an NV12
// image in media memory and sends its 40-byte VismatImageInput record (no framing header);
// the answer is the ffd model's 484-byte result.
//
// The byte stream is cut into 40-byte records: every complete record of a receive is
// answered in order, a partial one waits for the rest; a connection that ends with n bytes
// of a record left logs "size not matched, required 40 but recv n".
//
// The record's addresses come from the network, so a record is checked before the model
// sees it: even non-zero width and height, both strides at least the width, and each plane
// (Y: height x Y stride bytes, UV: height / 2 x UV stride bytes) inside one live media-memory
// block, found as the library finds it (by the physical address when it is not 0, the
// virtual address then pointing at the same byte, else by the 32-bit virtual address). A
// refused record gets an error line and no answer; the connection stays. The refusal lines,
// the "size not matched" lines, the "Connect : " and "Disconnect: " lines and the line of a
// connection's end are each written at most 10 times a second per server, the rest counted
// in one line (platform/log/LogRate.h).
//
// Model calls of all connections run one at a time (the process's handler mutex).
//
// The server serves at most kFfdMaxConnections clients at once; when all are taken, the one
// that has had no record answered for the longest, at least 10 s, and has none begun less than
// 30 s ago, is closed (one line) and the newcomer served, else the newcomer is closed at once
// (one line per run of refusals): a refused record, like bytes that make none, does not keep a
// slot, and a record under way keeps it at most 30 s after the first byte since the last
// answered record. A record still not complete 30 s after its first byte closes its connection
// with a line.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "TcpServer.h"
#include "platform/log/LogRate.h"
#include "platform/net/TcpSession.h"
#include "platform/vismat/vismat.h"

constexpr uint16_t kFfdPort = 12393;
constexpr size_t kFfdRequestBytes = 40;
constexpr size_t kFfdResultBytes = 484;
constexpr size_t kFfdMaxConnections = 8;

// The record from its 40 wire bytes (little-endian).
VismatImageInput ffd_request_read(const uint8_t* bytes);

// Why the record's planes may not be handed to the model; empty when they may.
std::string ffd_request_fault(const VismatImageInput& in);
// True when the record's planes may be handed to the model; else logs why, within `refusals`
// (null: always).
bool ffd_request_usable(const VismatImageInput& in, const std::shared_ptr<LogRate>& refusals = nullptr);

class TcpFfdHandlerSession : public TcpSession {
 public:
  explicit TcpFfdHandlerSession(const Socket::Ptr& sock);
  ~TcpFfdHandlerSession() override;

  void onRecv(const std::shared_ptr<Buffer>& buffer) override;
  void onError(const SockException& err) override;
  void onManager() override {}
  bool holdsPartialFrame() const override;
  uint64_t framesHandled() const override;
  uint64_t framesEnded() const override;

  // Runs the model on a checked record and sends the 484-byte result; false (logged) when the
  // model refuses it.
  bool ffdHandler(const VismatImageInput* in);

 private:
  mutable std::mutex _mtx;
  std::string _pending;  // the bytes of a partial record
  std::shared_ptr<LogRate> _disconnectLines;
  std::shared_ptr<LogRate> _endLines;
  std::shared_ptr<LogRate> _partialLines;
  std::shared_ptr<LogRate> _refusalLines;
  uint64_t _records = 0;   // complete records received
  uint64_t _answered = 0;  // of those, the records answered
};

// The server's connection options: the cap above, the 10 s idle time, the 30 s for a record.
TcpServer::Options ffd_server_options();

// The tool's main: `mt_net_ffd cfg_root_dir image_path`, listening on 127.0.0.1:12393.
int ffd_main(int argc, char** argv);
