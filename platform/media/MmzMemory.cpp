/*
 * Serves media memory from a single mapping that is set up on first use and shared by the whole
 * process. An MmzMemory takes a page-aligned range from the pool when constructed and gives it
 * back when destroyed. A block's physical address is a fixed base plus its offset in the mapping,
 * so the translations are plain arithmetic followed by a lookup among the live blocks. One mutex
 * guards the free and live maps; the flush counter is atomic and does without it.
 */
#include "platform/media/MmzMemory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include <glog/logging.h>

namespace {

constexpr size_t kPoolBytes = size_t(256) << 20;  // 256 MiB reserved, touched on use
constexpr size_t kAlign = 4096;
constexpr uint64_t kAddrLimit = uint64_t(1) << 32;

// 1 becomes 4096, 4096 stays, and 4097 becomes 8192.
size_t align_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// One mapping below 4 GiB, handed out first-fit with coalescing free ranges.
class MmzPool {
 public:
  static MmzPool& instance() {
    // Not being destroyed at exit, the pool is still there for blocks released by static objects.
    static MmzPool* pool = new MmzPool();  // lives until the process ends
    return *pool;
  }

  // Offset of a fresh range of `bytes` (a multiple of kAlign); fatal when full.
  // `used` is the block's own size (at most `bytes`): lookups stop there.
  size_t take(size_t bytes, size_t used) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _free.begin(); it != _free.end(); ++it) {
      if (it->second < bytes) continue;
      const size_t offset = it->first;
      const size_t rest = it->second - bytes;
      // Offset and remainder were copied out above because erasing invalidates the iterator. What
      // is left of the range goes back under its new start.
      _free.erase(it);
      if (rest > 0) _free.emplace(offset + bytes, rest);
      _live.emplace(offset, Live{bytes, used});
      _used += bytes;
      return offset;
    }
    LOG(FATAL) << "media memory pool exhausted: " << bytes << " bytes requested, " << _used << " of "
               << kPoolBytes << " in use";
    return 0;
  }

  void give(size_t offset, size_t bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto live = _live.find(offset);
    CHECK(live != _live.end() && live->second.reserved == bytes) << "media memory freed twice or corrupted";
    _live.erase(live);
    _used -= bytes;
    // The first free range behind the block. Merging both ways keeps free neighbours joined:
    // freeing 8192 to 12288 between free ranges ending at 8192 and starting at 12288 leaves one
    // range.
    auto next = _free.lower_bound(offset);
    if (next != _free.end() && offset + bytes == next->first) {
      bytes += next->second;
      next = _free.erase(next);
    }
    // After the erase `next` still marks the place behind the block, so the entry before it is the
    // nearest free range below.
    if (next != _free.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == offset) {
        prev->second += bytes;
        return;
      }
    }
    _free.emplace(offset, bytes);
  }

  uint8_t* base() const { return _base; }

  // True when [offset, offset + bytes) lies inside the own size of one live block.
  bool inside_live(size_t offset, size_t bytes) const {
    std::lock_guard<std::mutex> lock(_mutex);
    // Finds the first block starting after `offset`; the one before it is the only block that can
    // contain the offset.
    auto it = _live.upper_bound(offset);
    if (it == _live.begin()) return false;
    --it;
    const size_t size = it->second.size;
    // `bytes <= size` comes first so that the subtraction cannot wrap. The size is the block's
    // own: one of 5000 bytes reserves 8192, yet a lookup of one byte at offset 5000 fails.
    return offset >= it->first && bytes <= size && offset - it->first <= size - bytes;
  }

  MmzPoolStats stats() const {
    std::lock_guard<std::mutex> lock(_mutex);
    MmzPoolStats s;
    s.capacity = kPoolBytes;
    s.used = _used;
    s.blocks = _live.size();
    s.flushes = _flushes.load();
    return s;
  }

  void count_flush() { _flushes.fetch_add(1); }

 private:
  MmzPool() {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* hint = nullptr;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#else
    // Only a hint, which the kernel may ignore; the check of the end address below is what
    // enforces the limit.
    hint = reinterpret_cast<void*>(uintptr_t(0x40000000));
#endif
    void* p = mmap(hint, kPoolBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    CHECK(p != MAP_FAILED) << "cannot map the media memory pool of " << kPoolBytes << " bytes: " << strerror(errno);
    const uint64_t end = reinterpret_cast<uintptr_t>(p) + kPoolBytes;
    CHECK(end <= kAddrLimit) << "media memory pool mapped at " << p << ", above 32-bit addresses";
    _base = static_cast<uint8_t*>(p);
    _free.emplace(0, kPoolBytes);
  }

  mutable std::mutex _mutex;
  uint8_t* _base = nullptr;
  std::map<size_t, size_t> _free;  // offset -> bytes
  struct Live {
    size_t reserved;  // bytes taken from the pool
    size_t size;      // bytes the block was made with
  };
  std::map<size_t, Live> _live;  // offset -> block
  size_t _used = 0;
  std::atomic<uint64_t> _flushes{0};
};

}  // namespace

MmzMemory::MmzMemory(size_t bytes) {
  CHECK(bytes <= kPoolBytes) << "media memory of " << bytes << " bytes exceeds the pool";
  MmzPool& pool = MmzPool::instance();
  _size = bytes;
  // A block of 0 bytes still takes one page and is entered with a length of 1, so it has an
  // address of its own that can be looked up, while its size stays 0.
  _reserved = align_up(bytes == 0 ? 1 : bytes);
  const size_t offset = pool.take(_reserved, bytes == 0 ? 1 : bytes);
  _vir = pool.base() + offset;
  _phy = kMmzPhysicalBase + offset;
  const uint64_t end = reinterpret_cast<uintptr_t>(_vir) + _reserved;
  CHECK(end <= kAddrLimit) << "media memory block at " << _vir << " beyond 32-bit addresses";
  // Ranges are reused, so a previous owner's data has to be cleared; this covers the padding up to
  // the page end too.
  std::memset(_vir, 0, _reserved);
}

MmzMemory::~MmzMemory() {
  MmzPool& pool = MmzPool::instance();
  // The reserved length must be passed, not the size, because give() compares it with the entry
  // made by take().
  pool.give(static_cast<uint8_t*>(_vir) - pool.base(), _reserved);
}

uint32_t MmzMemory::virAddr32() const { return mmz_addr32(_vir); }

void MmzMemory::flush() const { flush(0, _size); }

void MmzMemory::flush(size_t offset, size_t bytes) const {
  // Written as a subtraction so that a huge `bytes` cannot wrap round; 0 bytes at the very end is
  // accepted.
  CHECK(offset <= _size && bytes <= _size - offset) << "flush beyond the block: offset " << offset << ", "
                                                    << bytes << " bytes of " << _size;
  // The engines here are the CPU itself; the counter's sequentially consistent update is
  // the barrier that orders the writes.
  MmzPool::instance().count_flush();
}

MmzPoolStats mmz_pool_stats() { return MmzPool::instance().stats(); }

void* mmz_phy_to_vir(uint64_t phy, size_t bytes) {
  MmzPool& pool = MmzPool::instance();
  if (phy < kMmzPhysicalBase) return nullptr;
  const uint64_t offset = phy - kMmzPhysicalBase;
  // The offset is tested first, which keeps the subtraction from wrapping and the offset within
  // size_t for the lookup.
  if (offset >= kPoolBytes || bytes > kPoolBytes - offset) return nullptr;
  if (!pool.inside_live(offset, bytes)) return nullptr;
  return pool.base() + offset;
}

uint64_t mmz_vir_to_phy(const void* vir) {
  MmzPool& pool = MmzPool::instance();
  const uintptr_t p = reinterpret_cast<uintptr_t>(vir);
  const uintptr_t b = reinterpret_cast<uintptr_t>(pool.base());
  if (p < b || p - b >= kPoolBytes) return 0;
  // Looks up a single byte, so a pointer into a free range or into the padding behind a block
  // gives 0 as well.
  if (!pool.inside_live(p - b, 1)) return 0;
  return kMmzPhysicalBase + (p - b);
}

// The 32-bit counterpart of mmz_phy_to_vir: the same range and live-block checks, starting from a
// virtual address as mmz_addr32 makes it.
void* mmz_vir32_to_ptr(uint32_t vir, size_t bytes) {
  MmzPool& pool = MmzPool::instance();
  const uintptr_t b = reinterpret_cast<uintptr_t>(pool.base());
  const uintptr_t p = vir;
  if (p < b || p - b >= kPoolBytes) return nullptr;
  const size_t offset = p - b;
  if (bytes > kPoolBytes - offset) return nullptr;
  if (!pool.inside_live(offset, bytes)) return nullptr;
  return pool.base() + offset;
}

uint32_t mmz_addr32(const void* vir) {
  const uint64_t p = reinterpret_cast<uintptr_t>(vir);
  // An address that does not fit ends the process, since cutting it to 32 bits would yield a
  // different address.
  CHECK(p < kAddrLimit) << "address " << vir << " does not fit 32 bits";
  return static_cast<uint32_t>(p);
}
