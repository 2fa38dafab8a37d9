#pragma once
// Media memory (MMZ): blocks of one process-wide pool (one shared library, libtrk_mmz, so
// that the program and the shared libraries it loads see the same blocks) that is mapped below 4 GiB, so
// that every virtual address fits the 32-bit address fields of the model and image
// records, as on the 32-bit board. Each block also has a physical address: the pool's
// fixed physical base plus the block's offset in the pool, the same in every run that
// allocates the same blocks in the same order. Fresh blocks are zero-filled.

#include <cstddef>
#include <cstdint>
#include <memory>

// Physical address of the first byte of the pool.
constexpr uint64_t kMmzPhysicalBase = 0x20000000ULL;

class MmzMemory {
 public:
  // A block of `bytes` bytes (at least one alignment unit). An exhausted pool or an
  // address above 32 bits is fatal.
  explicit MmzMemory(size_t bytes);
  ~MmzMemory();
  MmzMemory(const MmzMemory&) = delete;
  MmzMemory& operator=(const MmzMemory&) = delete;

  void* virAddr() const { return _vir; }
  uint8_t* data() const { return static_cast<uint8_t*>(_vir); }
  // The virtual address as the 32-bit value the board's records carry.
  uint32_t virAddr32() const;
  uint64_t phyAddr() const { return _phy; }
  size_t size() const { return _size; }

  // Makes CPU writes visible to the hardware engines (and their writes to the CPU).
  void flush() const;
  void flush(size_t offset, size_t bytes) const;

 private:
  void* _vir = nullptr;
  uint64_t _phy = 0;
  size_t _size = 0;
  size_t _reserved = 0;  // bytes taken from the pool (size rounded up)
};

// The pool's bookkeeping, for tests and diagnostics.
struct MmzPoolStats {
  size_t capacity = 0;  // bytes the pool can hand out
  size_t used = 0;      // bytes held by live blocks
  size_t blocks = 0;    // live blocks
  uint64_t flushes = 0; // flush calls so far
};
MmzPoolStats mmz_pool_stats();

// Virtual address of the physical range [phy, phy + bytes) when it lies inside one
// live block, else nullptr.
void* mmz_phy_to_vir(uint64_t phy, size_t bytes);
// Physical address of a virtual address inside a live block, 0 when outside.
uint64_t mmz_vir_to_phy(const void* vir);
// Pointer for the 32-bit virtual range [vir, vir + bytes) when it lies inside one live
// block, else nullptr. This is how code that only sees the 32-bit address fields of a
// record (the model library, the scaler) finds the memory.
void* mmz_vir32_to_ptr(uint32_t vir, size_t bytes);
// A pointer into the pool as a 32-bit address; fatal when it does not fit.
uint32_t mmz_addr32(const void* vir);
