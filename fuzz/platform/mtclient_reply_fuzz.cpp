// mtclient's reply reader on arbitrary bytes in receives of arbitrary sizes: every framed reply
// it hands on has a valid header and exactly its len payload bytes, a headerless one exactly
// its size; after a bad header nothing more comes; what it holds never exceeds what was fed.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/mtclient/MtClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte: framed replies (even) or headerless ones of 1 to 128 bytes (odd).
  const size_t raw = data[0] % 2 == 0 ? 0 : 1 + data[0] / 2;
  mtclient::ReplyReader reader(raw);
  size_t at = 1, fed = 0, taken = 0;
  bool bad = false;
  while (at < size) {
    // A byte picks the next receive's size (1 to 256), the bytes after it are the receive.
    const size_t n = std::min(size - at - 1, size_t(1) + data[at]);
    reader.feed(reinterpret_cast<const char*>(data + at + 1), n);
    at += 1 + n;
    fed += n;
    mtclient::ReplyHeader h;
    std::string payload;
    for (mtclient::ReplyReader::Next got; (got = reader.next(h, payload)) != mtclient::ReplyReader::Next::None;) {
      if (bad) std::abort();
      if (got == mtclient::ReplyReader::Next::Bad) {
        if (raw > 0 || h.valid()) std::abort();
        bad = true;
        continue;
      }
      if (raw > 0 ? payload.size() != raw : !h.valid() || payload.size() != h.len) std::abort();
      taken += payload.size() + (raw > 0 ? 0 : mtclient::ReplyHeader::kBytes);
    }
    if (!bad && taken + reader.held() != fed) std::abort();
  }
  return 0;
}
