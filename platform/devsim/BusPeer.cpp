/*
 * Exchanges length-prefixed packets over a Unix stream socket and can lose, delay or double them
 * on purpose. Outgoing packets pass from send() through the filter to sendRaw(); a reader thread
 * started by connect() takes incoming ones through the same filter to deliver(), which calls the
 * callback or fills the queue that next() and request() empty. Delayed packets wait for a second
 * thread, started on first need. _mtx guards the queue, callback, probe and closed state, while
 * sending, filter and delays have a mutex each. close() ends both threads and must not run on
 * either.
 */
#include "platform/devsim/BusPeer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/devsim/DevBytes.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"

namespace devsim {

OrviProtoHeader makeHeader(uint8_t type, uint8_t source, uint8_t destination, uint8_t set, uint16_t id,
                           uint16_t sequence) {
  OrviProtoHeader h;
  // Clears the fields that are not set below, so that equal arguments give equal headers.
  std::memset(&h, 0, sizeof(h));
  h.magic = kOrviMagic;
  h.packetType = type;
  h.source = source;
  h.destination = destination;
  h.commandSet = set;
  h.commandId = id;
  h.sequence = sequence;
  return h;
}

std::shared_ptr<Buffer> toBuffer(const std::vector<uint8_t>& bytes) {
  auto b = std::make_shared<BufferRaw>();
  b->setCapacity(uint32_t(bytes.size()));
  if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
  b->setSize(uint32_t(bytes.size()));
  return b;
}

// The handler counts each call, then answers requests whose low two type bits equal 2 by setting
// bit 0, so type 2 becomes 3. Swapped addresses and an unchanged sequence let the sender match the
// answer. The payload is a zero byte followed by the request's own: {7, 8} comes back as {0, 7,
// 8}. The counter must outlive the handler, which keeps the bare pointer.
void installEchoHandler(int set, int id, std::atomic<int>* calls) {
  HandlerCenter::Instance()->setCB(set, id, [calls](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
    if (calls) ++*calls;
    if ((h.packetType & 3) != 2) return;
    OrviProtoHeader r = h;
    r.packetType |= 1;
    std::swap(r.source, r.destination);
    std::vector<uint8_t> out{0};
    if (p) out.insert(out.end(), p->data(), p->data() + p->size());
    Transceiver::Instance()->sendOrviPacket(r, toBuffer(out), 500, 1);
  }, false);
}

Packet makePacket(uint8_t type, uint8_t source, uint8_t destination, uint8_t set, uint16_t id,
                  std::vector<uint8_t> payload, uint16_t sequence) {
  Packet p;
  p.header = makeHeader(type, source, destination, set, id, sequence);
  p.payload = std::move(payload);
  return p;
}

std::vector<uint8_t> encodeFrame(const Packet& p) {
  // The length covers header and payload but not its own four bytes, as readLoop() expects.
  const uint32_t len = uint32_t(kOrviHeaderSize + p.payload.size());
  std::vector<uint8_t> out(4 + len);
  le::put32(out.data(), len);
  encodeHeader(p.header, out.data() + 4);
  if (!p.payload.empty()) std::memcpy(out.data() + 4 + kOrviHeaderSize, p.payload.data(), p.payload.size());
  return out;
}

// Digits pair up in order and separators are simply passed over, so "A1 b2" and "a1b2" both give
// 161 and 178. An odd digit count or a foreign character gives false, with the bytes decoded so
// far left in out; an empty text succeeds.
bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ',' || c == ':' || c == '-') continue;
    else return false;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return hi < 0;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += d[bytes[i] >> 4];
    s += d[bytes[i] & 15];
  }
  return s;
}

BusPeer::~BusPeer() { close(); }

bool BusPeer::connect(const std::string& path, const std::vector<uint8_t>& devices, int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path must leave room for the terminating zero; a longer one is refused, since cutting it
  // would name another socket.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each attempt uses a new socket, because a socket's state after a failed connect is
    // unspecified. Retrying lets the peer start before the listener does, and even a zero timeout
    // gets one attempt.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      _fd = fd;
      break;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lk(_delayMtx);
    _delayStop = false;
  }
  _firstDevice = devices.empty() ? 0 : devices[0];  // before the reader, which looks for its probe
  _reader = std::thread([this] { readLoop(); });
  if (!devices.empty()) {
    // The declaration carries the device list as payload and uses sendNow(), so a filter cannot
    // lose it.
    Packet decl = makePacket(kBusDeclareType, devices[0], kOrviSelfDevice, 0, 0, devices);
    return sendNow(decl);
  }
  return true;
}

BusPeer::Filter BusPeer::dropping(int percent, uint32_t seed) {
  struct State {
    std::mutex m;
    std::mt19937 rng;
  };
  // judge() copies the filter for each packet, so the generator sits behind a shared pointer to
  // keep one running sequence. Its mutex is needed because senders and the reader thread may draw
  // at once.
  auto state = std::make_shared<State>();
  state->rng.seed(seed);
  return [state, percent](const Packet&, Direction) {
    std::lock_guard<std::mutex> lk(state->m);
    Verdict v;
    // The draw lies in 0 to 99: percent 30 drops on 0 to 29, 0 drops nothing and 100 drops
    // everything.
    if (int(state->rng() % 100) < percent) v.fate = Verdict::Drop;
    return v;
  };
}

BusPeer::Filter BusPeer::duplicatingSends() {
  return [](const Packet&, Direction d) {
    Verdict v;
    if (d == Direction::Out) v.fate = Verdict::Duplicate;
    return v;
  };
}

void BusPeer::setFilter(Filter filter) {
  std::lock_guard<std::mutex> lk(_filterMtx);
  _filter = std::move(filter);
}

BusPeer::Verdict BusPeer::judge(const Packet& p, Direction d) {
  Filter f;
  {
    std::lock_guard<std::mutex> lk(_filterMtx);
    // Calling a copy outside the lock lets a filter call setFilter() itself without deadlock.
    f = _filter;
  }
  return f ? f(p, d) : Verdict{};
}

void BusPeer::later(int ms, std::function<void()> f) {
  std::lock_guard<std::mutex> lk(_delayMtx);
  if (_delayStop) return;
  _delayed.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(f));
  if (!_delayer.joinable()) {
    _delayer = std::thread([this] {
      std::unique_lock<std::mutex> lk(_delayMtx);
      while (!_delayStop) {
        if (_delayed.empty()) {
          _delayCv.wait(lk);
          continue;
        }
        // The first entry is taken as the earliest due. After each wait the loop looks again,
        // because an earlier entry or a stop may have arrived meanwhile.
        const auto due = _delayed.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
          _delayCv.wait_until(lk, due);
          continue;
        }
        auto f = std::move(_delayed.begin()->second);
        _delayed.erase(_delayed.begin());
        // The action may run a packet callback that sends and so reaches later() again, which
        // would deadlock if the lock were still held.
        lk.unlock();
        f();
        lk.lock();
      }
    });
  }
  _delayCv.notify_all();
}

void BusPeer::setOnPacket(OnPacket cb) {
  // Packets already queued stay there for next(); the callback gets those delivered from now on.
  std::lock_guard<std::mutex> lk(_mtx);
  _onPacket = std::move(cb);
}

bool BusPeer::sendRaw(const void* data, size_t size) {
  // Held until the whole buffer is out, so frames from the caller and the delay thread cannot mix
  // when send() takes just part of one.
  std::lock_guard<std::mutex> lk(_sendMtx);
  if (_fd < 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(_fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool BusPeer::sendNow(const Packet& p) {
  auto frame = encodeFrame(p);
  return sendRaw(frame.data(), frame.size());
}

bool BusPeer::send(const Packet& p) {
  const Verdict v = judge(p, Direction::Out);
  switch (v.fate) {
    case Verdict::Drop:
      return true;  // lost on the way, as far as the sender can tell
    case Verdict::Delay:
      // The packet is captured by value because the caller's may be gone when the delay ends.
      later(v.delayMs, [this, p] { sendNow(p); });
      return true;
    case Verdict::Duplicate:
      return sendNow(p) && sendNow(p);
    case Verdict::Pass:
      break;
  }
  return sendNow(p);
}

namespace {

// waitDeclared()'s probe: a notice from the peer's first device to itself, set 0, id 0, marked
// by its payload.
const std::vector<uint8_t> kProbeMark{'d', 'e', 'c', 'l', 'a', 'r', 'e', 'd', '?'};

Packet probePacket(uint8_t device, uint16_t sequence) {
  return makePacket(0x10, device, device, 0, 0, kProbeMark, sequence);
}

bool isProbe(const Packet& p, uint8_t device) {
  const OrviProtoHeader& h = p.header;
  return device != 0 && h.packetType == 0x10 && h.source == device && h.destination == device && h.commandSet == 0 &&
         h.commandId == 0 && p.payload == kProbeMark;
}

}  // namespace

// A stream may hand over fewer bytes than asked for, so this loops until n have arrived; end of
// stream or an error gives false.
static bool readAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

void BusPeer::readLoop() {
  std::vector<uint8_t> frame;
  for (;;) {
    uint8_t lenBuf[4];
    if (!readAll(_fd, lenBuf, 4)) break;
    const uint32_t len = le::u32(lenBuf);
    // A shorter length would make the header decode run past the frame, and a larger one would
    // size the buffer from an unchecked number. Frame boundaries are lost after either, so reading
    // ends.
    if (len < kOrviHeaderSize || len > kBusMaxFrame) break;
    frame.resize(len);
    if (!readAll(_fd, frame.data(), len)) break;
    Packet p;
    p.header = decodeHeader(frame.data());
    p.payload.assign(frame.begin() + kOrviHeaderSize, frame.end());
    // Probes are taken out before the filter and the queue, so neither a drop filter nor next()
    // can swallow one.
    if (isProbe(p, _firstDevice)) {
      std::lock_guard<std::mutex> lk(_mtx);
      _probeSeen = p.header.sequence;
      _cv.notify_all();
      continue;
    }
    const Verdict v = judge(p, Direction::In);
    switch (v.fate) {
      case Verdict::Drop:
        break;
      case Verdict::Delay:
        later(v.delayMs, [this, p] { deliver(p); });
        break;
      case Verdict::Duplicate:
        deliver(p);
        deliver(std::move(p));
        break;
      case Verdict::Pass:
        deliver(std::move(p));
        break;
    }
  }
  std::lock_guard<std::mutex> lk(_mtx);
  _closed = true;
  _cv.notify_all();
}

void BusPeer::deliver(Packet p) {
  OnPacket cb;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    cb = _onPacket;
    if (!cb) {
      _queue.push_back(std::move(p));
      _cv.notify_all();
      return;
    }
  }
  // Runs without _mtx, so the callback may call setOnPacket() or send(). It is on the reader or
  // delay thread, which close() joins, so it must not call close().
  cb(p);
}

bool BusPeer::next(Packet& out, int timeoutMs) {
  std::unique_lock<std::mutex> lk(_mtx);
  // Packets queued before the connection closed are still handed out; false means a timeout or a
  // closed, empty queue.
  if (!_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !_queue.empty() || _closed; })) return false;
  if (_queue.empty()) return false;
  out = std::move(_queue.front());
  _queue.pop_front();
  return true;
}

// Works from the queue, so no packet callback may be set. Packets that do not match in set, id and
// sequence, or lack the reply bit, are taken off and discarded, and the time left shrinks with
// each one.
bool BusPeer::request(const Packet& req, Packet& reply, int timeoutMs) {
  if (!send(req)) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0 || !next(reply, left)) return false;
    const auto& h = reply.header;
    if ((h.packetType & 1) && h.commandSet == req.header.commandSet && h.commandId == req.header.commandId &&
        h.sequence == req.header.sequence)
      return true;
  }
}

bool BusPeer::waitDeclared(int timeoutMs) {
  if (_firstDevice == 0) return false;
  uint16_t seq;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    // A fresh number per call keeps a late echo of an earlier, timed-out probe from counting as
    // this one's.
    seq = ++_probeSent;
  }
  if (!sendNow(probePacket(_firstDevice, seq))) return false;
  std::unique_lock<std::mutex> lk(_mtx);
  // The wait also ends on a closed connection, hence the second test of the sequence.
  return _cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return _probeSeen == seq || _closed; }) &&
         _probeSeen == seq;
}

bool BusPeer::waitClosed(int timeoutMs) {
  std::unique_lock<std::mutex> lk(_mtx);
  return _cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return _closed; });
}

void BusPeer::close() {
  // Shutdown wakes the reader out of recv(). The descriptor is closed only after the joins, so its
  // number cannot be reused under a running thread.
  if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
  if (_reader.joinable()) _reader.join();
  {
    // The delay thread stops after the reader, which could still start it through later(). Packets
    // still waiting are dropped, and the lock is released before the join because that thread
    // needs it to leave.
    std::lock_guard<std::mutex> lk(_delayMtx);
    _delayStop = true;
    _delayed.clear();
  }
  _delayCv.notify_all();
  if (_delayer.joinable()) _delayer.join();
  std::lock_guard<std::mutex> lk(_sendMtx);
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

}  // namespace devsim
