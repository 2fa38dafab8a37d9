/*
 * Turns a shape and an element width into one block of media memory, with an empty shape or a zero
 * entry giving 0 bytes.
 */
#include "platform/media/MmzBlob.h"

#include <glog/logging.h>

#include <limits>

MmzBlob::MmzBlob(const std::vector<int>& shape, int type) : _shape(shape), _type(type) {
  CHECK(type == 8 || type == 16 || type == 32) << "MmzBlob: element type " << type << " is not 8, 16 or 32 bits";
  uint64_t count = shape.empty() ? 0 : 1;
  for (int d : shape) {
    CHECK(d >= 0) << "MmzBlob: negative shape entry " << d;
    count *= static_cast<uint64_t>(d);
    // Checked after each factor: a count of at most 2^32 times an int stays below 2^63, so the
    // product cannot wrap unnoticed.
    CHECK(count <= (uint64_t(1) << 32)) << "MmzBlob: shape too large";
  }
  const uint64_t bytes = count * static_cast<uint64_t>(type / 8);
  CHECK(bytes <= std::numeric_limits<size_t>::max()) << "MmzBlob: shape too large";  // 32-bit size_t
  _memory = std::make_shared<MmzMemory>(static_cast<size_t>(bytes));
}
