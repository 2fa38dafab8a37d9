/*
 * Builds one picture payload, from a JPEG or a computed pattern, sends it as numbered frames over
 * TCP and prints the replies. run() makes the payload before it connects, then either alternates
 * send_all() and read_reply() or hands the socket to run_back_to_back(), which sends and receives
 * in one poll loop and cuts replies with ReplyReader. run_ffd() is a separate path: it puts the
 * picture in media memory and sends just a record of its addresses. The frames of a run share the
 * payload and differ in the header's index.
 */
#include "platform/mtclient/MtClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "WireCodec.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"

namespace mtclient {

namespace {

constexpr uint32_t kMagic = ReplyHeader::kMagic;
constexpr size_t kHeader = ReplyHeader::kBytes;
// The largest payload made (8192 x 8192 ABGR): frames beyond the protocol's length can be sent.
constexpr size_t kMaxPayload = size_t(256) << 20;

// Copies o.width bytes a row and so drops the padding of the scaled picture. 1280 x 720 gives 720
// rows of Y and 360 of UV, 1382400 bytes.
std::string nv12_from_jpeg(const Options& o, std::string* error) {
  auto picture = produce_mmz_ImageYuv420sp(0, 0, nullptr);
  auto scaled = produce_mmz_ImageYuv420sp(o.width, o.height, nullptr);
  if (!picture || !scaled || picture->load(o.jpeg, 0) != 0 || scaled->resize(*picture, IMAGE_INTERP_BILINEAR, 0) != 0) {
    *error = "cannot read or scale " + o.jpeg;
    return std::string();
  }
  std::string out;
  const uint8_t* y = scaled->data();
  const uint8_t* uv = y + size_t(scaled->stride()) * size_t(o.height);
  for (int r = 0; r < o.height; ++r) out.append(reinterpret_cast<const char*>(y + size_t(r) * scaled->stride()), size_t(o.width));
  for (int r = 0; r < o.height / 2; ++r)
    out.append(reinterpret_cast<const char*>(uv + size_t(r) * scaled->stride()), size_t(o.width));
  return out;
}

std::string abgr_from_jpeg(const Options& o, std::string* error) {
  auto picture = produce_mmz_ImageRgb(0, 0, nullptr);
  auto scaled = produce_mmz_ImageRgb(o.width, o.height, nullptr);
  if (!picture || !scaled || picture->load(o.jpeg, 0) != 0 || scaled->resize(*picture, IMAGE_INTERP_BILINEAR, 0) != 0) {
    *error = "cannot read or scale " + o.jpeg;
    return std::string();
  }
  // The source holds three planes of this size; the output interleaves them, last plane first,
  // after a constant 255. With a width of 4, the pixel at r = 1, x = 2 starts at byte 4 * (4 + 2)
  // = 24.
  const size_t plane = size_t(scaled->stride()) * size_t(o.height);
  std::string out(size_t(o.width) * o.height * 4, '\0');
  for (int r = 0; r < o.height; ++r) {
    for (int x = 0; x < o.width; ++x) {
      const size_t at = size_t(r) * scaled->stride() + x;
      char* p = &out[4 * (size_t(r) * o.width + x)];
      p[0] = char(255);
      p[1] = char(scaled->data()[2 * plane + at]);
      p[2] = char(scaled->data()[plane + at]);
      p[3] = char(scaled->data()[at]);
    }
  }
  return out;
}

int connect_to(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // send() may take just part of the data, so the loop goes on from what was taken. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads n bytes; fewer when the time-out passes between two reads or the peer closes.
std::string read_n(int fd, size_t n, int timeoutMs) {
  std::string out;
  std::vector<char> buf(1 << 16);
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh at every read, so timeoutMs limits the silence between two pieces and
    // not the whole transfer.
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    // Asking for no more than is still missing leaves the start of the next reply in the socket.
    const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf.data(), size_t(r));
  }
  return out;
}

std::string hex64(uint64_t v) {
  char s[17];
  std::snprintf(s, sizeof(s), "%016llx", static_cast<unsigned long long>(v));
  return s;
}

void save(const Options& o, uint32_t index, const std::string& payload) {
  if (o.savePrefix.empty()) return;
  std::ofstream(o.savePrefix + std::to_string(index) + ".bin", std::ios::binary) << payload;
}

void print_reply(const ReplyHeader& h, const std::string& payload, std::ostream& out) {
  out << "REPLY index=" << h.index << " width=" << h.width << " height=" << h.height << " stride=" << h.stride
      << " type=" << h.type << " reserved=" << h.reserved << " len=" << h.len
      << " fnv=" << hex64(fnv1a64(payload.data(), payload.size())) << std::endl;
}

void print_bad(const ReplyHeader& h, std::ostream& out) {
  out << "BAD REPLY magic=0x" << std::hex << h.magic << std::dec << " len=" << h.len << std::endl;
}

// One reply; false when none came.
bool read_reply(int fd, const Options& o, uint32_t expected, std::ostream& out) {
  if (o.raw > 0) {
    const std::string bytes = read_n(fd, o.raw, o.timeoutMs);
    if (bytes.size() < o.raw) {
      out << "NO REPLY bytes=" << bytes.size() << " of " << o.raw << std::endl;
      return false;
    }
    out << "RAW bytes=" << bytes.size() << " fnv=" << hex64(fnv1a64(bytes.data(), bytes.size())) << std::endl;
    save(o, expected, bytes);
    return true;
  }
  const std::string head = read_n(fd, kHeader, o.timeoutMs);
  if (head.size() < kHeader) {
    out << "NO REPLY index=" << expected << std::endl;
    return false;
  }
  const ReplyHeader h = ReplyHeader::read(head.data());
  // The check comes before the payload is read, so a wrong length cannot make read_n() wait for or
  // gather more than kMaxLen bytes.
  if (!h.valid()) {
    print_bad(h, out);
    return false;
  }
  const std::string payload = read_n(fd, h.len, o.timeoutMs);
  if (payload.size() < h.len) {
    out << "NO REPLY index=" << expected << " bytes=" << payload.size() << " of " << h.len << std::endl;
    return false;
  }
  print_reply(h, payload, out);
  save(o, h.index, payload);
  return true;
}

// Back to back: every frame is sent while the replies are read as they come. A frame server
// reads a connection's next frame only while one more reply fits in its queue, so a client that
// sent everything before reading would block in its send while the server waits for it to read.
// Each reply is matched by the index in its header (headerless replies: in order). The run ends
// when every frame is answered, when the server closes the connection, at a bad reply, or when
// no byte has moved either way for the time-out; every frame left without an answer then gets
// its "NO REPLY" line, after a line on `err` saying why. False when a frame got no answer.
bool run_back_to_back(int fd, const Options& o, const std::string& payload, std::ostream& out, std::ostream& err) {
  using Clock = std::chrono::steady_clock;
  const size_t count = size_t(o.count);
  std::vector<bool> answered(count, false);
  size_t answers = 0;
  size_t oldest = 0;  // the first frame not answered
  auto answer = [&](size_t i) {
    answered[i] = true;
    ++answers;
    while (oldest < count && answered[oldest]) ++oldest;
  };
  size_t sent = 0;  // frames sent whole
  std::string frame = make_frame(o, payload, o.index);
  size_t frameAt = 0;
  bool sendFailed = false;
  ReplyReader replies(o.raw);
  std::vector<char> buf(1 << 16);
  std::string why;
  auto last = Clock::now();
  while (answers < count && why.empty()) {
    const bool sending = !sendFailed && sent < count;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
    if (waited >= o.timeoutMs) {
      why = "no byte sent or received for " + std::to_string(o.timeoutMs) + " ms";
      break;
    }
    // POLLOUT is asked for just while a frame is left to send; otherwise a writable socket would
    // make poll() return at once, over and over. The wait is what remains since the last byte
    // moved: 4000 ms of silence out of 10000 leave 6000. After a time-out or a signal, revents is
    // 0 and the loop comes round to the check above.
    pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, int(o.timeoutMs - waited)) < 0 && errno != EINTR) {
      why = std::string("poll failed: ") + std::strerror(errno);
      break;
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      // MSG_DONTWAIT keeps a full socket buffer from blocking the loop, which must go on reading;
      // frameAt marks where the rest of the frame starts.
      const ssize_t n = ::send(fd, frame.data() + frameAt, frame.size() - frameAt, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        last = Clock::now();
        frameAt += size_t(n);
        if (frameAt == frame.size() && ++sent < count) {
          frame = make_frame(o, payload, o.index + uint32_t(sent));
          frameAt = 0;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        err << "mtclient: sending frame index=" << o.index + uint32_t(sent) << " failed: " << std::strerror(errno)
            << std::endl;
        sendFailed = true;  // what the server sent before is still read
      }
    }
    if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      why = r == 0 ? "the server closed the connection" : std::string("receiving failed: ") + std::strerror(errno);
      break;
    }
    if (r < 0) continue;
    last = Clock::now();
    replies.feed(buf.data(), size_t(r));
    // Every whole reply received so far.
    ReplyHeader h;
    std::string body;
    // One recv() can bring several replies or a piece of one, so next() runs until it holds no
    // whole reply. The part left over stays in `replies` for the next round.
    for (ReplyReader::Next got; why.empty() && (got = replies.next(h, body)) != ReplyReader::Next::None;) {
      if (got == ReplyReader::Next::Bad) {
        print_bad(h, out);
        if (oldest < count) answer(oldest);
        why = "a reply that is not a frame server's";
        break;
      }
      // Headerless replies answer the frames in order, framed ones the frame of their index.
      const size_t at = size_t(h.index - o.index);  // wraps like the indices sent
      // The subtraction above is done in 32 bits: with a first index of 0xFFFFFFFF, a reply of
      // index 1 gives 2, the third frame. An index outside the run, or one already answered, is
      // put down to the oldest open frame.
      const size_t i = o.raw == 0 && at < count && !answered[at] ? at : oldest;
      if (i >= count) {
        why = "a reply to no frame sent";
        break;
      }
      if (o.raw > 0) {
        out << "RAW bytes=" << body.size() << " fnv=" << hex64(fnv1a64(body.data(), body.size())) << std::endl;
        save(o, o.index + uint32_t(i), body);
      } else {
        print_reply(h, body, out);
        save(o, h.index, body);
      }
      answer(i);
    }
  }
  if (answers == count) return true;
  err << "mtclient: " << (why.empty() ? "stopped" : why) << "; " << count - answers << " of " << count
      << " frames not answered" << std::endl;
  // The reply under way, if any, belongs to the oldest frame not answered.
  for (size_t i = 0; i < count; ++i) {
    if (answered[i]) continue;
    const uint32_t index = o.index + uint32_t(i);
    ReplyHeader under;
    if (o.raw > 0) {
      out << "NO REPLY bytes=" << (i == oldest ? replies.held() : 0) << " of " << o.raw << std::endl;
    } else if (i == oldest && replies.pendingHeader(under)) {
      // pendingHeader() is true just when the whole header is held, so the subtraction cannot go
      // below zero: 1032 bytes held are 1000 of the payload.
      out << "NO REPLY index=" << index << " bytes=" << replies.held() - kHeader << " of " << under.len << std::endl;
    } else {
      out << "NO REPLY index=" << index << std::endl;
    }
  }
  return false;
}

}  // namespace

ReplyHeader ReplyHeader::read(const char* bytes) {
  wire::Reader r(bytes, kBytes);
  ReplyHeader h;
  h.magic = r.u32();
  h.width = r.u32();
  h.height = r.u32();
  h.stride = r.u32();
  h.type = r.u32();
  h.index = r.u32();
  h.reserved = r.u32();
  h.len = r.u32();
  return h;
}

void ReplyReader::feed(const char* data, size_t n) {
  if (!_bad) _in.append(data, n);
}

// Hands out at most one reply a call and removes its bytes from the front of _in. `header` and
// `payload` are left alone on None, so a caller can try again after the next feed().
ReplyReader::Next ReplyReader::next(ReplyHeader& header, std::string& payload) {
  if (_bad) return Next::None;
  if (_raw > 0) {
    if (_in.size() < _raw) return Next::None;
    payload.assign(_in, 0, _raw);
    _in.erase(0, _raw);
    return Next::Reply;
  }
  if (_in.size() < ReplyHeader::kBytes) return Next::None;
  const ReplyHeader h = ReplyHeader::read(_in.data());
  if (!h.valid()) {
    header = h;
    // _bad makes Bad come once: later calls return None, which ends a loop that drains the reader.
    _bad = true;
    _in.clear();
    return Next::Bad;
  }
  // The size check above keeps this subtraction from wrapping. With a len of 100, 131 bytes held
  // are one too few and 132 are a whole reply.
  if (_in.size() - ReplyHeader::kBytes < h.len) return Next::None;
  header = h;
  payload.assign(_in, ReplyHeader::kBytes, h.len);
  _in.erase(0, ReplyHeader::kBytes + size_t(h.len));
  return Next::Reply;
}

bool ReplyReader::pendingHeader(ReplyHeader& header) const {
  if (_raw > 0 || _bad || _in.size() < ReplyHeader::kBytes) return false;
  header = ReplyHeader::read(_in.data());
  return true;
}

uint64_t fnv1a64(const void* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string make_payload(const Options& o, std::string* error, bool* unreadable) {
  if (o.width <= 0 || o.height <= 0 || o.width > 65535 || o.height > 65535) {
    *error = "width and height must be 1 to 65535";
    return std::string();
  }
  // Bytes a pixel: 4 for ABGR, 3/2 for NV12. 8192 x 8192 ABGR is 268435456 bytes, exactly
  // kMaxPayload, and passes. Another type is measured as NV12 here and refused by the next check.
  if (size_t(o.width) * size_t(o.height) * (o.type == 7 ? 4 : 3) / (o.type == 7 ? 1 : 2) > kMaxPayload) {
    *error = "a payload of " + std::to_string(o.width) + " x " + std::to_string(o.height) + " exceeds " +
             std::to_string(kMaxPayload) + " bytes";
    return std::string();
  }
  if (o.type != 1 && o.type != 7) {
    *error = "type must be 1 (NV12) or 7 (ABGR)";
    return std::string();
  }
  // A pattern may have odd sides. One of 3 x 3 has 27 / 2 = 13 bytes: 9 of Y, one UV row of 3 and
  // a last byte that stays 0.
  if (o.type == 1 && (o.width % 2 || o.height % 2) && !o.jpeg.empty()) {
    *error = "an NV12 picture needs an even width and height";
    return std::string();
  }
  if (!o.jpeg.empty()) {
    std::string out = o.type == 1 ? nv12_from_jpeg(o, error) : abgr_from_jpeg(o, error);
    // The options have passed the checks by now, so an empty text means that the picture failed;
    // the callers turn this into exit code 1 instead of 2.
    if (out.empty() && unreadable) *unreadable = true;
    return out;
  }
  const size_t w = size_t(o.width), h = size_t(o.height);
  if (o.type == 7) {
    std::string out(w * h * 4, '\0');
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        char* p = &out[4 * (y * w + x)];
        p[0] = char(255);
        p[1] = char(x + 13 * o.pattern);
        p[2] = char(y + 29 * o.pattern);
        p[3] = char((x + y) / 2);
      }
    return out;
  }
  // NV12: a diagonal ramp in Y, slow gradients in U and V.
  std::string out(w * h * 3 / 2, '\0');
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) out[y * w + x] = char(x + 2 * y + 17 * size_t(o.pattern));
  // Even bytes of a row are U and grow along x, odd ones are V and grow down the rows: in row 1,
  // byte 4 is 130 and byte 5 is 129. The pattern number changes Y alone.
  for (size_t r = 0; r < h / 2; ++r)
    for (size_t x = 0; x < w; ++x) out[w * h + r * w + x] = char(x % 2 ? 128 + r : 128 + x / 2);
  return out;
}

// Copies the payload behind a fresh header, so the caller can reuse it with another index. A width
// of 1280 gives a stride of 1280, or 5120 for ABGR.
std::string make_frame(const Options& o, const std::string& payload, uint32_t index) {
  std::string f(kHeader, '\0');
  wire::Writer(&f[0], kHeader)
      .u32(kMagic)
      .u32(uint32_t(o.width))
      .u32(uint32_t(o.height))
      .u32(uint32_t(o.type == 7 ? 4 * o.width : o.width))
      .u32(o.type)
      .u32(index)
      .u32(0)
      .u32(uint32_t(payload.size()));
  return f + payload;
}

// The fields add up to 4 + 4 + 8 + 8 + 4 + 4 + 2 + 2 + 4 = 40 bytes. The same stride is written
// twice, and height goes before width.
std::string ffd_record(uint32_t virY, uint32_t virUV, uint64_t phyY, uint64_t phyUV, uint32_t stride, int width,
                       int height) {
  std::string r(40, '\0');
  wire::Writer(&r[0], r.size())
      .u32(virY)
      .u32(virUV)
      .u64(phyY)
      .u64(phyUV)
      .u32(stride)
      .u32(stride)
      .u16(uint16_t(height))
      .u16(uint16_t(width))
      .u32(0);
  return r;
}

int run_ffd(const Options& o, std::ostream& out, std::ostream& err) {
  const char* shared = std::getenv("TRK_MMZ_SHARED");
  if (shared == nullptr || shared[0] == '\0') {
    err << "mtclient: the ffd mode needs TRK_MMZ_SHARED (the server's shared media memory)" << std::endl;
    return 2;
  }
  // make_payload() refuses odd sides for a JPEG alone, so a pattern has to be checked here.
  if (o.width % 2 || o.height % 2) {
    err << "mtclient: an NV12 picture needs an even width and height" << std::endl;
    return 2;
  }
  Options nv12 = o;
  nv12.type = 1;
  std::string error;
  bool unreadable = false;
  const std::string payload = make_payload(nv12, &error, &unreadable);
  if (payload.empty()) {
    err << "mtclient: " << error << std::endl;
    return unreadable ? 1 : 2;
  }
  // The record carries addresses and no pixels, so the picture has to stay in place until the last
  // reply; img is held to the end of the function.
  auto img = produce_mmz_ImageYuv420sp(o.width, o.height, nullptr);
  if (!img) {
    err << "mtclient: no media memory for the picture" << std::endl;
    return 2;
  }
  const size_t w = size_t(o.width), h = size_t(o.height), stride = size_t(img->stride());
  // The payload is packed while image rows lie stride bytes apart, so each row is copied on its
  // own. The copy and the flush must come before the record is sent.
  for (size_t r = 0; r < h * 3 / 2; ++r) std::memcpy(img->data() + r * stride, payload.data() + r * w, w);
  img->flush();
  const size_t plane = stride * h;
  std::string record = ffd_record(mmz_addr32(img->data()), mmz_addr32(img->data() + plane), img->phyAddr(),
                                  img->phyAddr() + plane, uint32_t(stride), o.width, o.height);
  // Rewrites the first 16 bytes of the record: the virtual Y address becomes 0x1000 and the
  // physical one 0, while the virtual UV address is written back unchanged.
  if (o.ffd == 2) {
    wire::Writer(&record[0], 16).u32(0x1000).u32(mmz_addr32(img->data() + plane)).u64(0);
  }
  const int fd = connect_to(o.host, o.port);
  if (fd < 0) {
    err << "mtclient: cannot connect to " << o.host << ":" << o.port << std::endl;
    return 1;
  }
  bool ok = true;
  for (int i = 0; ok && i < o.count; ++i) {
    ok = send_all(fd, record);
    const std::string reply = ok ? read_n(fd, 484, o.timeoutMs) : std::string();
    if (reply.size() == 484) {
      out << "FFD bytes=484 fnv=" << hex64(fnv1a64(reply.data(), reply.size())) << std::endl;
    } else {
      out << "NO REPLY" << std::endl;
      ok = false;
    }
  }
  ::close(fd);
  return ok ? 0 : 1;
}

int run(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.ffd != 0) return run_ffd(o, out, err);
  std::string error;
  bool unreadable = false;
  const std::string payload = make_payload(o, &error, &unreadable);
  if (payload.empty()) {
    err << "mtclient: " << error << std::endl;
    return unreadable ? 1 : 2;
  }
  const int fd = connect_to(o.host, o.port);
  if (fd < 0) {
    err << "mtclient: cannot connect to " << o.host << ":" << o.port << std::endl;
    return 1;
  }
  bool ok = true;
  if (o.backToBack) {
    ok = run_back_to_back(fd, o, payload, out, err);
  } else {
    for (int i = 0; ok && i < o.count; ++i) {
      // The && keeps the order: no reply is awaited after a failed send, and the first failure
      // ends the loop. The index wraps to 0 after 0xFFFFFFFF.
      ok = send_all(fd, make_frame(o, payload, o.index + uint32_t(i))) && read_reply(fd, o, o.index + uint32_t(i), out);
    }
  }
  ::close(fd);
  return ok ? 0 : 1;
}

}  // namespace mtclient
