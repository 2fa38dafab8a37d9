#include "platform/media/MmzMemory.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include <glog/logging.h>

namespace {

constexpr size_t kPoolBytes = size_t(256) << 20;  // 256 MiB reserved, touched on use
constexpr size_t kAlign = 4096;
constexpr uint64_t kAddrLimit = uint64_t(1) << 32;

size_t align_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// The shared pool (TRK_MMZ_SHARED names a POSIX shared-memory object): a header page set
// with the live-block table, then the pool's bytes, mapped by every process at
// kMmzSharedPoolAddress. Each process allocates from an arena of its own, owned through an
// open-file-description lock on the arena's byte of the object: the lock ends with the
// process, and the next process to claim the arena drops the dead owner's blocks.
constexpr int kArenas = 8;
constexpr size_t kArenaBytes = kPoolBytes / kArenas;
constexpr int kArenaBlocks = 1024;

struct SharedEntry {
  uint64_t offset;
  uint64_t reserved;
  uint64_t size;
};
struct SharedArena {
  uint32_t count;
  uint32_t pad;
  SharedEntry entries[kArenaBlocks];
};
struct SharedHeader {
  std::atomic<uint32_t> state;  // 0 fresh, 1 being set up, 2 ready
  uint32_t pad;
  pthread_mutex_t mutex;  // process-shared, robust
  SharedArena arenas[kArenas];
};
constexpr size_t kSharedHeaderBytes = (sizeof(SharedHeader) + kAlign - 1) / kAlign * kAlign;

// One mapping below 4 GiB, handed out first-fit with coalescing free ranges.
class MmzPool {
 public:
  static MmzPool& instance() {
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
      _free.erase(it);
      if (rest > 0) _free.emplace(offset + bytes, rest);
      _live.emplace(offset, Live{bytes, used});
      _used += bytes;
      if (_shared) shared_add(offset, bytes, used);
      return offset;
    }
    LOG(FATAL) << "media memory pool exhausted: " << bytes << " bytes requested, " << _used << " of "
               << capacity() << " in use";
    return 0;
  }

  void give(size_t offset, size_t bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto live = _live.find(offset);
    CHECK(live != _live.end() && live->second.reserved == bytes) << "media memory freed twice or corrupted";
    _live.erase(live);
    _used -= bytes;
    if (_shared) shared_remove(offset);
    auto next = _free.lower_bound(offset);
    if (next != _free.end() && offset + bytes == next->first) {
      bytes += next->second;
      next = _free.erase(next);
    }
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
    if (_shared) return shared_inside(offset, bytes);
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _live.upper_bound(offset);
    if (it == _live.begin()) return false;
    --it;
    const size_t size = it->second.size;
    return offset >= it->first && bytes <= size && offset - it->first <= size - bytes;
  }

  MmzPoolStats stats() const {
    std::lock_guard<std::mutex> lock(_mutex);
    MmzPoolStats s;
    s.capacity = capacity();
    s.used = _used;
    s.blocks = _live.size();
    s.flushes = _flushes.load();
    return s;
  }

  void count_flush() { _flushes.fetch_add(1); }

 private:
  size_t capacity() const { return _shared ? kArenaBytes : kPoolBytes; }

  MmzPool() {
    const char* shared = std::getenv("TRK_MMZ_SHARED");
    if (shared != nullptr && shared[0] != '\0') {
      open_shared(shared);
      return;
    }
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* hint = nullptr;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#else
    hint = reinterpret_cast<void*>(uintptr_t(0x40000000));
#endif
    void* p = mmap(hint, kPoolBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    CHECK(p != MAP_FAILED) << "cannot map the media memory pool of " << kPoolBytes << " bytes: " << strerror(errno);
    const uint64_t end = reinterpret_cast<uintptr_t>(p) + kPoolBytes;
    CHECK(end <= kAddrLimit) << "media memory pool mapped at " << p << ", above 32-bit addresses";
    _base = static_cast<uint8_t*>(p);
    _free.emplace(0, kPoolBytes);
  }

  void open_shared(const std::string& name) {
    _fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    CHECK(_fd >= 0) << "cannot open the shared media memory " << name << ": " << strerror(errno);
    const off_t total = off_t(kSharedHeaderBytes + kPoolBytes);
    struct stat st {};
    CHECK(fstat(_fd, &st) == 0) << "cannot stat the shared media memory " << name << ": " << strerror(errno);
    if (st.st_size < total) {
      CHECK(ftruncate(_fd, total) == 0) << "cannot size the shared media memory " << name << ": " << strerror(errno);
    }
    void* h = mmap(nullptr, kSharedHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, 0);
    CHECK(h != MAP_FAILED) << "cannot map the shared media memory header: " << strerror(errno);
    _shared = static_cast<SharedHeader*>(h);
    void* p = mmap(reinterpret_cast<void*>(kMmzSharedPoolAddress), kPoolBytes, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED_NOREPLACE, _fd, off_t(kSharedHeaderBytes));
    CHECK(p == reinterpret_cast<void*>(kMmzSharedPoolAddress))
        << "cannot map the shared media memory pool at 0x" << std::hex << kMmzSharedPoolAddress << std::dec << ": "
        << (p == MAP_FAILED ? strerror(errno) : "placed elsewhere");
    _base = static_cast<uint8_t*>(p);

    uint32_t fresh = 0;
    if (_shared->state.compare_exchange_strong(fresh, 1)) {
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&_shared->mutex, &attr);
      pthread_mutexattr_destroy(&attr);
      _shared->state.store(2);
    }
    for (int i = 0; _shared->state.load() != 2; ++i) {
      CHECK(i < 5000) << "the shared media memory " << name << " is never set up";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    for (int i = 0; i < kArenas; ++i) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = i;
      fl.l_len = 1;
      if (fcntl(_fd, F_OFD_SETLK, &fl) != 0) continue;
      _arena = i;
      break;
    }
    CHECK(_arena >= 0) << "all " << kArenas << " arenas of the shared media memory " << name << " are taken";
    {
      SharedLock lock(_shared);
      _shared->arenas[_arena].count = 0;  // blocks of an ended owner
    }
    _free.emplace(size_t(_arena) * kArenaBytes, kArenaBytes);
  }

  class SharedLock {
   public:
    explicit SharedLock(SharedHeader* h) : _h(h) {
      if (pthread_mutex_lock(&_h->mutex) == EOWNERDEAD) pthread_mutex_consistent(&_h->mutex);
    }
    ~SharedLock() { pthread_mutex_unlock(&_h->mutex); }

   private:
    SharedHeader* _h;
  };

  void shared_add(size_t offset, size_t reserved, size_t size) {
    SharedLock lock(_shared);
    SharedArena& a = _shared->arenas[_arena];
    CHECK(a.count < uint32_t(kArenaBlocks)) << "more than " << kArenaBlocks << " blocks in one media memory arena";
    a.entries[a.count++] = SharedEntry{offset, reserved, size};
  }

  void shared_remove(size_t offset) {
    SharedLock lock(_shared);
    SharedArena& a = _shared->arenas[_arena];
    for (uint32_t i = 0; i < a.count; ++i) {
      if (a.entries[i].offset != offset) continue;
      a.entries[i] = a.entries[--a.count];
      return;
    }
  }

  bool shared_inside(size_t offset, size_t bytes) const {
    SharedLock lock(_shared);
    for (const SharedArena& a : _shared->arenas) {
      for (uint32_t i = 0; i < a.count && i < uint32_t(kArenaBlocks); ++i) {
        const SharedEntry& e = a.entries[i];
        if (offset >= e.offset && bytes <= e.size && offset - e.offset <= e.size - bytes) return true;
      }
    }
    return false;
  }

  mutable std::mutex _mutex;
  SharedHeader* _shared = nullptr;  // the shared pool's header, null for a private pool
  int _fd = -1;
  int _arena = -1;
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
  _reserved = align_up(bytes == 0 ? 1 : bytes);
  const size_t offset = pool.take(_reserved, bytes == 0 ? 1 : bytes);
  _vir = pool.base() + offset;
  _phy = kMmzPhysicalBase + offset;
  const uint64_t end = reinterpret_cast<uintptr_t>(_vir) + _reserved;
  CHECK(end <= kAddrLimit) << "media memory block at " << _vir << " beyond 32-bit addresses";
  std::memset(_vir, 0, _reserved);
}

MmzMemory::~MmzMemory() {
  MmzPool& pool = MmzPool::instance();
  pool.give(static_cast<uint8_t*>(_vir) - pool.base(), _reserved);
}

uint32_t MmzMemory::virAddr32() const { return mmz_addr32(_vir); }

void MmzMemory::flush() const { flush(0, _size); }

void MmzMemory::flush(size_t offset, size_t bytes) const {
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
  if (offset >= kPoolBytes || bytes > kPoolBytes - offset) return nullptr;
  if (!pool.inside_live(offset, bytes)) return nullptr;
  return pool.base() + offset;
}

uint64_t mmz_vir_to_phy(const void* vir) {
  MmzPool& pool = MmzPool::instance();
  const uintptr_t p = reinterpret_cast<uintptr_t>(vir);
  const uintptr_t b = reinterpret_cast<uintptr_t>(pool.base());
  if (p < b || p - b >= kPoolBytes) return 0;
  if (!pool.inside_live(p - b, 1)) return 0;
  return kMmzPhysicalBase + (p - b);
}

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
  CHECK(p < kAddrLimit) << "address " << vir << " does not fit 32 bits";
  return static_cast<uint32_t>(p);
}
