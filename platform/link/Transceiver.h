#pragma once
// The device packet link. Other devices reach this service over a local bus: a Unix
// stream socket on which the link listens. A peer connects, declares the device numbers
// it speaks for (within kBusDeclareTimeoutMs, or it is closed), then exchanges frames (u32
// little-endian length of what follows, the 16-byte header, the payload). A device is held
// by one peer at a time; a peer that has hung up holds nothing, even before the link has
// read its end of file, so a device that reconnects at once declares again. A packet is taken
// only when its source is a device its connection declared (others are dropped, one line per
// connection). Packets for device 3 go to the HandlerCenter, on a lane of their connection's
// own (handled one at a time, in arrival order; see kBusMaxBacklog for how many may wait;
// the connections holding the camera and the gimbal are served ahead, busDeviceServedAhead);
// packets for another device go to the peer that declared it, or are dropped with a debug line.
// A reply goes back on the connection whose packet it answers, and is dropped when that
// connection has closed, never passed to the device's next holder. A declaration of devices
// the connection already holds changes nothing. Log lines name a connection as the accept
// path does ("connection 7"); the lines peers cause are bounded by kind (LogRate.h).
//
// Send arguments: sendOrviPacket(header, payload, expireMs, tries): a packet that still
// waits in a peer's send queue expireMs after it was sent is dropped with a warning
// (0: never); tries is how many times the link looks for the destination's peer, 100 ms
// apart, before dropping the packet (at least once).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Buffer.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/OrviProtoHeader.h"
#include "platform/net/IdleTime.h"

// Frame bounds on the bus: the length counts the header and the payload.
constexpr uint32_t kBusMaxFrame = 64 * 1024;
// Gimbal presets kept at most: as many as one preset list reply carries in one frame (the
// header, the result byte, the i32 count, then 20 bytes per preset).
constexpr uint32_t kMaxGimbalPresets = (kBusMaxFrame - kOrviHeaderSize - 1 - 4) / 20;
static_assert(kOrviHeaderSize + 1 + 4 + 20 * kMaxGimbalPresets <= kBusMaxFrame, "a full preset list fits a frame");
// Peers served at once. When all are taken, the peer that has sent nothing for the longest,
// at least kConnectionIdleMs, is closed (one line) and the newcomer served; else the newcomer is
// closed at once, one line per run of refusals. A failed accept (out of descriptors, most
// likely) is tried again 100 ms later, logged once per run of failures; the peer waits in the
// listen backlog meanwhile.
constexpr size_t kBusMaxPeers = 32;
// What one connection may have waiting for the handler threads or being handled: at this
// many packets, or this many bytes of them (header and payload), whichever comes first, the
// bus stops reading the connection, and reads it again as its packets are handled. Nothing
// is dropped: the peer's writes wait.
constexpr size_t kBusMaxBacklog = 64;
constexpr size_t kBusMaxBacklogBytes = 1u << 20;
// The devices whose connections are served ahead of the other peers' (HandlerCenter's device
// lanes): the camera (1) and the gimbal (2), whose packets the service's own work waits for.
inline bool busDeviceServedAhead(uint8_t device) { return device == 1 || device == 2; }
// What waits on one connection (Transceiver::backlogs()): its packets waiting for the handler
// threads or being handled, and the frames waiting to be written to it.
struct BusBacklog {
  std::string connection;  // "connection 7"
  size_t packets = 0;
  size_t bytes = 0;
  size_t sendFrames = 0;
  size_t sendBytes = 0;
};
// The declaration: a frame whose header has this packet type, command set 0 and id 0;
// its payload lists the device numbers (one byte each, 1 to 255 except 3, 1 to 32 of them).
constexpr uint8_t kBusDeclareType = 0x7F;
// A connection that has not declared its devices this long after it was accepted is closed,
// one log line per run of such closes (a run ends when a peer declares, or when twice this
// time passes without such a close).
constexpr int kBusDeclareTimeoutMs = 5000;

class DeviceBus;

class NetLinkClient {
 public:
  // Connects the link to the HandlerCenter and opens the bus (configuration key
  // "DeviceBus/socketPath" unless a path was set). Calling it again does nothing.
  void setOnCB();
  virtual ~NetLinkClient() = default;

 protected:
  virtual void openLink() = 0;
};

class Transceiver : public NetLinkClient {
 public:
  static Transceiver* Instance();

  using SendHook = std::function<void(const OrviProtoHeader&, const std::shared_ptr<Buffer>&)>;

  // Queues the packet and returns at once: 0 when accepted, -1 when refused (no bus, a
  // payload over the frame bound). Never blocks the caller.
  int sendOrviPacket(OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload, int expireMs, int tries);

  // latency: each handler call logs its queueing and running time; detail: each packet sent
  // or received on the bus is logged with its header (and sent payloads in hexadecimal).
  void set_log_options(bool latency, bool detail);
  void setVersion(int version);
  int getVersion() const;

  // The bus socket path; a relative path is taken under the user-data root. Set before setOnCB().
  void setSocketPath(const std::string& path);
  std::string getSocketPath() const;
  // Opens the bus now (setOnCB() calls this); false with an error line when it cannot listen.
  bool start();
  // Closes the bus and every peer.
  void stop();
  // Number of peers connected now.
  size_t peerCount() const;
  // What waits on each connection now (empty while the bus is closed); asks the bus's thread.
  std::vector<BusBacklog> backlogs() const;
  // The bounds of the lines the bus's peers cause (the handlers' and, while open, the bus's):
  // their runs under way are counted when the process stops.
  std::vector<std::shared_ptr<LogRateGroup>> logRates() const;

  // In-process hooks for tests: with a send hook set, packets sent by this service go to the
  // hook instead of the bus. inject() hands a packet to the handlers as if it had arrived.
  void setSendHook(SendHook hook);
  void inject(const OrviProtoHeader& header, const std::shared_ptr<Buffer>& payload);
  // Tests, before start(): every accept first calls `check`; an errno it returns (0: none) is
  // taken as that accept's failure, the waiting peer staying in the backlog, as when the
  // process is out of descriptors. Called on the bus's thread.
  void setAcceptCheckForTest(std::function<int()> check);
  // Before start(): how long a new connection may take to declare its devices (tests shorten it).
  void setDeclareTimeout(std::chrono::milliseconds timeout);
  // Tests, before start(): the idle time of the cap's rule (kConnectionIdleMs unless set).
  void setIdleTimeForTest(std::chrono::milliseconds idle);

  // The link's upgrade-notice byte: set (non-zero) while another device has announced an
  // upgrade that this service has not yet acknowledged; the hub's AI_UG_NOTIFIED clears it.
  uint8_t upgradeNotice() const { return _upgradeNotice.load(); }
  void setUpgradeNotice(uint8_t value) { _upgradeNotice.store(value); }
  void clearUpgradeNotice() { _upgradeNotice.store(0); }

  Transceiver();
  ~Transceiver() override;

 protected:
  void openLink() override;

 private:
  mutable std::mutex _mtx;
  std::shared_ptr<DeviceBus> _bus;
  std::string _path;
  SendHook _hook;
  std::function<int()> _acceptCheck;
  std::chrono::milliseconds _declareTimeout{kBusDeclareTimeoutMs};
  std::chrono::milliseconds _idleTime{kConnectionIdleMs};
  bool _latency = false;
  bool _detail = false;
  int _version = 0;
  std::atomic<uint8_t> _upgradeNotice{0};
};
