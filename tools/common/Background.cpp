/*
 * Makes NV12 backgrounds for blending, either a constant fill or a scaled JPEG, and reads a JPEG's
 * dimensions from its headers. Each of the two makers keeps its first good result in its own
 * function-level static and hands the same buffer to later callers, who therefore share its bytes.
 * A failed attempt stores nothing, so a later call starts afresh. The path helper and the header
 * reader keep no state.
 */
#include "tools/common/Background.h"

#include <glog/logging.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/log/LogRate.h"
#include "platform/media/ImageBase.h"

// The root is put in front with no separator added, so the path needs its own leading slash: root
// "/tmp/b" and "/app/x" give "/tmp/b/app/x". An unset or empty variable leaves the path as it is.
std::string board_path(const std::string& path) {
  const char* root = std::getenv("TRK_BOARD_ROOT");
  return root && *root ? std::string(root) + path : path;
}

namespace {

// One maker's result with the two sizes it was made for, in that maker's argument order; mtx
// guards the rest.
struct Kept {
  std::mutex mtx;
  std::shared_ptr<BufferRaw> buffer;
  int a = 0, b = 0;
};

// Order matters: a buffer made for 640 x 360 is refused for 360 x 640. Call with the lock held.
bool same_size(const Kept& k, int a, int b, const char* who) {
  if (k.a == a && k.b == b) return true;
  LOG_PEER_CAUSED("lines of refused frames", ERROR)
      << who << ": made for " << k.a << " x " << k.b << ", refused for " << a << " x " << b;
  return false;
}

}  // namespace

std::shared_ptr<BufferRaw> getBackground(int a, int b) {
  static Kept kept;
  // Held while the buffer is made, so simultaneous first callers wait and get the same one.
  std::lock_guard<std::mutex> lock(kept.mtx);
  if (kept.buffer) return same_size(kept, a, b, "getBackground") ? kept.buffer : nullptr;
  // The chroma loop writes a x b / 4 whole pairs, hence the multiple of 4.
  if (a <= 0 || b <= 0 || (a * b) % 4 != 0) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR) << "getBackground: size " << a << " x " << b << " refused";
    return nullptr;
  }
  const size_t luma = size_t(a) * size_t(b);
  auto buf = std::make_shared<BufferRaw>();
  buf->setCapacity(uint32_t(luma * 3 / 2));
  std::memset(buf->data(), 255, luma);
  for (size_t i = 0; i < luma / 4; ++i) {
    buf->data()[luma + 2 * i] = 0x2C;
    buf->data()[luma + 2 * i + 1] = 0x15;
  }
  buf->setSize(uint32_t(luma * 3 / 2));
  kept.buffer = buf;
  kept.a = a;
  kept.b = b;
  return buf;
}

std::shared_ptr<BufferRaw> getBackgroundFromFile(const std::string& path, int height, int width) {
  static Kept kept;
  std::lock_guard<std::mutex> lock(kept.mtx);
  // Only the sizes are compared; the path plays no part once a picture is kept.
  if (kept.buffer) return same_size(kept, height, width, "getBackgroundFromFile") ? kept.buffer : nullptr;
  // NV12 has one chroma pair for each 2 x 2 pixels, so both sizes must be even.
  if (width <= 0 || height <= 0 || width % 2 || height % 2) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "getBackgroundFromFile: size " << width << " x " << height << " refused";
    return nullptr;
  }
  auto picture = produce_mmz_ImageYuv420sp(kBackgroundImageWidth, kBackgroundImageHeight, nullptr);
  auto scaled = produce_mmz_ImageYuv420sp(width, height, nullptr);
  if (!picture || !scaled) return nullptr;
  if (picture->load(path, 0) != 0) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR)
        << "getBackgroundFromFile: cannot read the background " << path;
    return nullptr;
  }
  if (scaled->resize(*picture, IMAGE_INTERP_BILINEAR, 0) != 0) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR)
        << "getBackgroundFromFile: cannot scale " << path << " to " << width << " x " << height;
    return nullptr;
  }
  // The image's rows are padded to 16 bytes; the buffer's are packed.
  const size_t luma = size_t(width) * size_t(height);
  auto buf = std::make_shared<BufferRaw>();
  buf->setCapacity(uint32_t(luma * 3 / 2));
  const uint8_t* y = scaled->data();
  // Chroma begins after height padded rows: at width 1000 the stride is 1008, so an offset of
  // width x height would land inside the luma.
  const uint8_t* uv = y + size_t(scaled->stride()) * size_t(height);
  for (int r = 0; r < height; ++r) std::memcpy(buf->data() + size_t(r) * width, y + size_t(r) * scaled->stride(), width);
  for (int r = 0; r < height / 2; ++r)
    std::memcpy(buf->data() + luma + size_t(r) * width, uv + size_t(r) * scaled->stride(), width);
  buf->setSize(uint32_t(luma * 3 / 2));
  kept.buffer = buf;
  kept.a = height;
  kept.b = width;
  return buf;
}

// Walks the marker segments up to the first frame header. The outputs are written only there, and
// also when a zero size makes the result false.
bool jpeg_picture_size(const std::string& path, int* width, int* height) {
  std::ifstream in(path, std::ios::binary);
  auto next = [&in]() { return in.get(); };  // a byte, or EOF (negative) at the end
  if (next() != 0xFF || next() != 0xD8) return false;
  for (;;) {
    if (next() != 0xFF) return false;
    int marker = next();
    while (marker == 0xFF) marker = next();  // fill bytes
    if (marker < 0) return false;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length follows
    if (marker == 0xD9 || marker == 0xDA) return false;                  // end, or a scan first
    const int hi = next(), lo = next();
    // Once the stream ends, further reads give EOF too, so testing lo covers hi. The length counts
    // its own two bytes and cannot be below 2.
    if (lo < 0 || (hi << 8 | lo) < 2) return false;
    const int length = hi << 8 | lo;
    // Frame headers: C0 to CF but for the table markers C4 (Huffman), C8 (reserved) and CC
    // (arithmetic conditioning). Precision, then height and width, big-endian.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Two length bytes, one of precision and two each for height and width make 7.
      if (length < 7) return false;
      next();
      const int h1 = next(), h0 = next(), w1 = next(), w0 = next();
      if (w0 < 0) return false;
      *height = h1 << 8 | h0;
      *width = w1 << 8 | w0;
      return *width > 0 && *height > 0;
    }
    // The two length bytes are already consumed, so length - 2 leads to the next marker.
    if (!in.seekg(length - 2, std::ios::cur)) return false;
  }
}
