// devsim: plays devices of the local device bus.
//
//   devsim --bus PATH record [DEVICE...]        print every packet sent to the devices (default 5)
//   devsim --bus PATH send [--as DEV] [--seq N] [--timeout MS] SET ID TYPE HEX
//                                               send one packet to device 3, print the reply;
//                                               speaks as device 5 unless --as names another
//                                               (the service closes a second peer for device
//                                               5, e.g. beside a running record)
//   devsim --bus PATH flood [--peers N] [--requests M] [--first-device D] SET ID
//                                               N peers send M requests each, concurrently
//   devsim --bus PATH camera [--ignore-mirror] [--mirror] [--flip]
//                                               play the camera (device 1) until the bus closes;
//                                               --ignore-mirror: mirror and flip requests are
//                                               answered 0 and never applied; --mirror, --flip:
//                                               it starts mirrored, flipped
//   devsim --bus PATH gimbal [--follow PCT] [--upside-down] [--inertia] [--lag MS]
//                            [--accel DEG_S2] [--max-speed DEG_S] [NOTIFY_MS]
//                                               play the gimbal (device 2) until the bus closes,
//                                               pushing status notices every NOTIFY_MS (0: none);
//                                               pitch and yaw make PCT % of each move (default
//                                               100; below it lags, 0 sticks); --upside-down: it
//                                               reports hanging upside down; --inertia gives
//                                               every axis a small gimbal's inertia (speed lag
//                                               40 ms, 400 deg/s^2, 150 deg/s), --lag, --accel
//                                               and --max-speed set each part (0: none)
//   devsim --bus PATH garbage                   send malformed frames, one connection each
//   devsim --detect PATH persons [L,T,R,B ...]  send one line of person boxes to the service's
//                                               detection feed; "SENT" after its "OK", else its
//                                               error line (read also when the send failed)
//                                               and exit status 1
//
// record, camera and gimbal print "READY" once the bus has taken their declaration (what the
// service sends to the device reaches it from then on) and "CLOSED" when the bus closes; a
// declaration the bus refuses (another peer speaks for the device) ends them with exit status 1.
// Numbers may be decimal or 0x-hexadecimal.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimCamera.h"
#include "platform/devsim/SimGimbal.h"
#include "platform/link/LinkNames.h"
#include "platform/link/Transceiver.h"

using devsim::BusPeer;
using devsim::Packet;

namespace {

int usage() {
  std::cerr << "usage: devsim --bus PATH record [DEVICE...]\n"
               "       devsim --bus PATH send [--as DEV (5)] [--seq N] [--timeout MS] SET ID TYPE HEX\n"
               "       devsim --bus PATH flood [--peers N] [--requests M] [--first-device D] SET ID\n"
               "       devsim --bus PATH camera [--ignore-mirror] [--mirror] [--flip]\n"
               "       devsim --bus PATH gimbal [--follow PCT] [--upside-down] [--inertia] [--lag MS]\n"
               "                                [--accel DEG_S2] [--max-speed DEG_S] [NOTIFY_MS]\n"
               "       devsim --bus PATH garbage\n"
               "       devsim --detect PATH persons [L,T,R,B ...]\n";
  return 2;
}

bool number(const std::string& s, long& out) {
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 0);
  return !s.empty() && end && *end == '\0';
}

// After connect(): "READY" once the bus has taken the declaration of `devices` (as "device 5"),
// else a line on stderr saying why not and false.
template <typename Peer>
bool ready(Peer& peer, const std::string& devices) {
  if (peer.waitDeclared(3000)) {
    std::cout << "READY" << std::endl;
    return true;
  }
  // The probe's send can fail on the closed socket before the reader has seen the end.
  if (peer.waitClosed(1000))
    std::cerr << "devsim: the service closed the connection: another peer may already speak for " << devices << "\n";
  else
    std::cerr << "devsim: the bus has not taken the declaration of " << devices << " within 3 s\n";
  return false;
}

std::string describe(const Packet& p) {
  const auto& h = p.header;
  return getDeviceName(h.source) + " -> " + getDeviceName(h.destination) + ", " + getCmdSetName(h.commandSet) +
         ", " + getPacketType(h.packetType) + ", SEQ = " + std::to_string(h.sequence) +
         ", COMMAND = " + getHexType(h.commandId) + ", payload = [" + devsim::toHex(p.payload) + "]";
}

int record(const std::string& bus, std::vector<uint8_t> devices) {
  if (devices.empty()) devices.push_back(5);
  BusPeer peer;
  if (!peer.connect(bus, devices)) {
    std::cerr << "devsim: cannot connect to " << bus << "\n";
    return 1;
  }
  std::string named = devices.size() == 1 ? "device" : "one of the devices";
  for (size_t i = 0; i < devices.size(); ++i) named += (i == 0 ? " " : ", ") + std::to_string(devices[i]);
  if (!ready(peer, named)) return 1;
  Packet p;
  for (;;) {
    if (peer.next(p, 1000)) {
      std::cout << "RECV " << describe(p) << std::endl;
    } else if (peer.waitClosed(1000)) {
      std::cout << "CLOSED" << std::endl;
      return 0;
    }
  }
}

int sendOne(const std::string& bus, long as, long seq, long timeout, long set, long id, long type,
            const std::vector<uint8_t>& payload) {
  BusPeer peer;
  if (!peer.connect(bus, {uint8_t(as)})) {
    std::cerr << "devsim: cannot connect to " << bus << "\n";
    return 1;
  }
  Packet req = devsim::makePacket(uint8_t(type), uint8_t(as), kOrviSelfDevice, uint8_t(set), uint16_t(id), payload,
                                  uint16_t(seq));
  if ((type & 3) != 2) {
    bool ok = peer.send(req);
    // Let the bus read the packet before the connection goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << (ok ? "SENT" : "SEND FAILED") << std::endl;
    return ok ? 0 : 1;
  }
  Packet reply;
  if (!peer.request(req, reply, int(timeout))) {
    std::cout << "NO REPLY" << std::endl;
    // The bus closes a peer whose declaration it refuses: a device another peer speaks for.
    // The send can fail on the closed socket before the reader has seen the end: give it a
    // moment.
    if (peer.waitClosed(1000))
      std::cerr << "devsim: the service closed the connection: another peer may already speak for device " << as
                << " (\"devsim record\" takes device 5); send as another device with --as DEV\n";
    return 1;
  }
  std::cout << "REPLY " << describe(reply) << std::endl;
  return 0;
}

int flood(const std::string& bus, long peers, long requests, long first, long set, long id) {
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(peers));
  std::vector<std::thread> threads;
  for (long i = 0; i < peers; ++i) {
    threads.emplace_back([&, i] {
      BusPeer peer;
      const uint8_t dev = uint8_t(first + i);
      if (!peer.connect(bus, {dev})) {
        failed += requests;
        return;
      }
      for (long k = 0; k < requests; ++k) {
        std::vector<uint8_t> payload = {uint8_t(k), uint8_t(k >> 8), uint8_t(i), 0};
        Packet req = devsim::makePacket(0x12, dev, kOrviSelfDevice, uint8_t(set), uint16_t(id), payload, uint16_t(k));
        Packet reply;
        auto t0 = std::chrono::steady_clock::now();
        if (peer.request(req, reply, 5000) && reply.header.destination == dev && reply.header.source == kOrviSelfDevice) {
          lat[size_t(i)].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          ++ok;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  double p50 = all.empty() ? 0 : all[all.size() / 2];
  double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::cout << "REPLIES " << ok.load() << " FAILED " << failed.load() << " p50_us " << p50 << " p99_us " << p99
            << std::endl;
  return failed.load() == 0 ? 0 : 1;
}

int camera(const std::string& bus, bool ignoreMirror, bool mirror, bool flip) {
  devsim::SimCameraModel::Config config;
  if (ignoreMirror) config.ignoredMirrorRequests = -1;
  devsim::SimCamera cam(config);
  cam.setMirrorFlip(mirror, flip);
  if (!cam.start(bus)) {
    std::cerr << "devsim: cannot connect to " << bus << "\n";
    return 1;
  }
  if (!ready(cam, "device 1")) return 1;
  while (!cam.waitClosed(1000)) {
  }
  std::cout << "CLOSED" << std::endl;
  return 0;
}

int gimbal(const std::string& bus, long notifyMs, long followPercent, bool upsideDown,
           const devsim::SimGimbalModel::Config& inertia) {
  devsim::SimGimbalModel::Config config;
  config.baseStatus = upsideDown ? 1 : 0;
  config.speedLagMs = inertia.speedLagMs;
  config.maxAccel = inertia.maxAccel;
  config.maxSpeed = inertia.maxSpeed;
  config.follow[devsim::SimGimbalModel::PITCH] = config.follow[devsim::SimGimbalModel::YAW] =
      float(followPercent) / 100.0f;
  devsim::SimGimbal sim(config, 20, notifyMs > 0 ? int((notifyMs + 19) / 20) : 0);
  if (!sim.start(bus)) {
    std::cerr << "devsim: cannot connect to " << bus << "\n";
    return 1;
  }
  if (!ready(sim, "device 2")) return 1;
  while (!sim.waitClosed(1000)) {
  }
  std::cout << "CLOSED" << std::endl;
  return 0;
}

int garbage(const std::string& bus) {
  std::vector<std::vector<uint8_t>> cases;
  cases.push_back({4, 0, 0, 0, 1, 2, 3, 4});                      // short frame
  cases.push_back({0x01, 0x00, 0x01, 0x00});                      // 65537 bytes announced
  Packet bad = devsim::makePacket(0x12, 9, 3, 3, 1);
  bad.header.magic = 0xDEADBEEF;
  cases.push_back(devsim::encodeFrame(bad));                      // wrong magic
  cases.push_back(devsim::encodeFrame(devsim::makePacket(kBusDeclareType, 3, 3, 0, 0, {3})));  // declares device 3
  cases.push_back(devsim::encodeFrame(devsim::makePacket(0x12, 9, 3, 3, 1)));  // no declaration first
  int closed = 0;
  for (auto& bytes : cases) {
    BusPeer peer;
    if (!peer.connect(bus, {})) return 1;
    peer.sendRaw(bytes.data(), bytes.size());
    if (peer.waitClosed(3000)) ++closed;
  }
  std::cout << "GARBAGE CLOSED " << closed << " OF " << cases.size() << std::endl;
  return closed == int(cases.size()) ? 0 : 1;
}

// One line of boxes to the detection feed at `path`; "SENT" once the feed answered "OK",
// otherwise its answer (or what went wrong) and 1. Waits at most `timeoutMs` for the answer.
int detect(const std::string& path, const std::vector<std::string>& boxes, long timeoutMs) {
  std::string line = "[";
  for (size_t i = 0; i < boxes.size(); ++i) {
    // Each box is four numbers "L,T,R,B"; the feed judges their values.
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t comma; (comma = boxes[i].find(',', start)) != std::string::npos; start = comma + 1)
      parts.push_back(boxes[i].substr(start, comma - start));
    parts.push_back(boxes[i].substr(start));
    if (parts.size() != 4) return usage();
    line += i ? ",[" : "[";
    for (size_t k = 0; k < 4; ++k) {
      char* end = nullptr;
      std::strtod(parts[k].c_str(), &end);
      if (parts[k].empty() || !end || *end != '\0') return usage();
      line += (k ? "," : "") + parts[k];
    }
    line += "]";
  }
  line += "]\n";

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::cout << "ERR socket path too long" << std::endl;
    return 1;
  }
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cout << "ERR cannot connect to " << path << std::endl;
    if (fd >= 0) ::close(fd);
    return 1;
  }
  bool sent = true;
  for (size_t off = 0; off < line.size();) {
    const ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      sent = false;  // the feed may have said why before it closed ("ERR too many connections")
      break;
    }
    off += size_t(n);
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    ssize_t n = 0;
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0 || (n = ::recv(fd, buf, sizeof buf, 0)) <= 0) {
      std::cout << (sent ? "ERR no answer" : "ERR send failed") << std::endl;
      ::close(fd);
      return 1;
    }
    answer.append(buf, size_t(n));
  }
  ::close(fd);
  answer.erase(answer.find('\n'));
  if (answer.rfind("OK", 0) == 0) {
    std::cout << "SENT" << std::endl;
    return 0;
  }
  std::cout << answer << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "--detect") {
    if (args[2] != "persons") return usage();
    return detect(args[1], std::vector<std::string>(args.begin() + 3, args.end()), 2000);
  }
  std::string bus;
  long as = 5, seq = 0, timeout = 2000, peers = 4, requests = 1000, first = 10, follow = 100;
  bool ignoreMirror = false, mirror = false, flip = false, upsideDown = false;
  devsim::SimGimbalModel::Config inertia;  // the gimbal's: none unless asked
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](long& out) {
      if (i + 1 >= args.size() || !number(args[i + 1], out)) return false;
      ++i;
      return true;
    };
    if (a == "--bus" && i + 1 < args.size()) {
      bus = args[++i];
    } else if (a == "--as") {
      if (!value(as)) return usage();
    } else if (a == "--seq") {
      if (!value(seq)) return usage();
    } else if (a == "--timeout") {
      if (!value(timeout)) return usage();
    } else if (a == "--peers") {
      if (!value(peers)) return usage();
    } else if (a == "--requests") {
      if (!value(requests)) return usage();
    } else if (a == "--first-device") {
      if (!value(first)) return usage();
    } else if (a == "--follow") {
      if (!value(follow)) return usage();
    } else if (a == "--inertia") {
      const devsim::SimGimbalModel::Config small = devsim::SimGimbalModel::Config::smallThreeAxis();
      inertia.speedLagMs = small.speedLagMs;
      inertia.maxAccel = small.maxAccel;
      inertia.maxSpeed = small.maxSpeed;
    } else if (a == "--lag" || a == "--accel" || a == "--max-speed") {
      long v;
      if (!value(v) || v < 0) return usage();
      (a == "--lag" ? inertia.speedLagMs : a == "--accel" ? inertia.maxAccel : inertia.maxSpeed) = float(v);
    } else if (a == "--ignore-mirror") {
      ignoreMirror = true;
    } else if (a == "--mirror") {
      mirror = true;
    } else if (a == "--flip") {
      flip = true;
    } else if (a == "--upside-down") {
      upsideDown = true;
    } else {
      rest.push_back(a);
    }
  }
  if (bus.empty() || rest.empty()) return usage();
  const std::string cmd = rest[0];
  std::vector<long> nums;
  for (size_t i = 1; i < rest.size(); ++i) {
    long v;
    if (cmd == "send" && i == 4) break;
    if (!number(rest[i], v)) return usage();
    nums.push_back(v);
  }
  if (cmd == "record") {
    std::vector<uint8_t> devices;
    for (long v : nums) devices.push_back(uint8_t(v));
    return record(bus, devices);
  }
  if (cmd == "send") {
    if (rest.size() < 4 || nums.size() < 3) return usage();
    std::vector<uint8_t> payload;
    if (rest.size() > 4 && !devsim::parseHex(rest[4], payload)) return usage();
    return sendOne(bus, as, seq, timeout, nums[0], nums[1], nums[2], payload);
  }
  if (cmd == "flood") {
    if (nums.size() != 2) return usage();
    return flood(bus, peers, requests, first, nums[0], nums[1]);
  }
  if (cmd == "camera") return camera(bus, ignoreMirror, mirror, flip);
  if (cmd == "gimbal") return gimbal(bus, nums.empty() ? 0 : nums[0], follow, upsideDown, inertia);
  if (cmd == "garbage") return garbage(bus);
  return usage();
}
