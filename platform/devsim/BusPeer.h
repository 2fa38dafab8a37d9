#pragma once
// A peer of the local device bus, written on plain blocking sockets (independent of the
// link's own transport): connects, declares its devices, sends frames and receives them on
// a reader thread.

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "platform/link/OrviProtoHeader.h"

namespace devsim {

struct Packet {
  OrviProtoHeader header;
  std::vector<uint8_t> payload;
};

// A header with magic, type, source, destination, set, id and sequence, the rest zero.
OrviProtoHeader makeHeader(uint8_t type, uint8_t source, uint8_t destination, uint8_t set, uint16_t id,
                           uint16_t sequence = 0);
// A BufferRaw holding exactly these bytes.
std::shared_ptr<Buffer> toBuffer(const std::vector<uint8_t>& bytes);
// The test service's handler for (set, id): answers a request that wants a reply with result 0
// followed by the request's payload, sent through the link. Counts calls when given a counter.
void installEchoHandler(int set, int id, std::atomic<int>* calls = nullptr);

// A packet with magic, type, source, destination, set, id and sequence.
Packet makePacket(uint8_t type, uint8_t source, uint8_t destination, uint8_t set, uint16_t id,
                  std::vector<uint8_t> payload = {}, uint16_t sequence = 0);
// The wire frame of a packet: u32 LE length, header, payload.
std::vector<uint8_t> encodeFrame(const Packet& p);
// "0a ff" / "0AFF" / "0a,ff" -> bytes; false on a bad digit or an odd count.
bool parseHex(const std::string& text, std::vector<uint8_t>& out);
std::string toHex(const std::vector<uint8_t>& bytes);

class BusPeer {
 public:
  using OnPacket = std::function<void(const Packet&)>;

  // A packet filter plays a lossy link: it decides, for each packet this peer sends (Out) or
  // receives (In), whether it passes, is dropped, is delayed by delayMs, or goes twice. The
  // declaration of connect() is never filtered.
  enum class Direction { Out, In };
  struct Verdict {
    enum Fate { Pass, Drop, Delay, Duplicate } fate = Pass;
    int delayMs = 0;
  };
  using Filter = std::function<Verdict(const Packet&, Direction)>;
  // Drops each packet, both ways, with the given percentage, from a fixed seed: the same seed
  // makes the same choices for the same sequence of packets.
  static Filter dropping(int percent, uint32_t seed);
  // Sends every packet twice (Out only); received packets pass.
  static Filter duplicatingSends();

  BusPeer() = default;
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Connects (retrying while the bus is not up, until the time-out) and, when devices is
  // not empty, sends the declaration. The reader thread starts at once.
  bool connect(const std::string& path, const std::vector<uint8_t>& devices, int timeoutMs = 3000);
  // With a callback set, arriving packets go to it (on the reader thread); otherwise they queue for next().
  void setOnPacket(OnPacket cb);
  // Sets (or, with an empty function, removes) the packet filter.
  void setFilter(Filter filter);

  bool send(const Packet& p);
  bool sendRaw(const void* data, size_t size);
  // The next queued packet, waiting up to the time-out.
  bool next(Packet& out, int timeoutMs);
  // Sends a request and waits for the response with the same set, id and sequence.
  bool request(const Packet& req, Packet& reply, int timeoutMs);
  // True once the bus has taken this peer's declaration, which connect() only sends: a probe
  // this peer sends to its own first device comes back (the bus reads a connection's frames in
  // order and routes a packet for a declared device to its holder). Until then the bus drops
  // what others send to the device. The probe passes no filter and reaches neither next() nor
  // the callback. False when the bus closed the connection (a refused declaration) or the
  // time-out passed first.
  bool waitDeclared(int timeoutMs = 3000);
  // True once the bus closed this connection (or the time-out passed first: false).
  bool waitClosed(int timeoutMs);
  void close();

 private:
  void readLoop();
  void deliver(Packet p);
  bool sendNow(const Packet& p);
  // Runs f after ms on the peer's delay thread (started on first use; pending calls are
  // dropped by close()).
  void later(int ms, std::function<void()> f);
  Verdict judge(const Packet& p, Direction d);

  int _fd = -1;
  uint8_t _firstDevice = 0;   // the first device declared (0: none), the probe's address
  uint16_t _probeSent = 0;    // sequence of the last probe sent (_mtx)
  uint16_t _probeSeen = 0;    // sequence of the last probe back (_mtx)
  std::thread _reader;
  std::mutex _sendMtx;
  std::mutex _mtx;
  std::condition_variable _cv;
  std::deque<Packet> _queue;
  OnPacket _onPacket;
  bool _closed = false;

  std::mutex _filterMtx;
  Filter _filter;
  std::mutex _delayMtx;
  std::condition_variable _delayCv;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> _delayed;
  bool _delayStop = false;
  std::thread _delayer;
};

}  // namespace devsim
