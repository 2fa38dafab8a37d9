#pragma once
// Byte buffers: every device-packet payload and every TCP message is a Buffer handled
// through a std::shared_ptr. BufferRaw owns its bytes; senders size it exactly once.
// An array of kMappedBytes or more (a frame server's answer, a frame) is a mapping of its own,
// returned to the system the moment it is freed: the allocator would keep such arrays once it
// has seen a few of them, and a process that answered many peers at once would hold that
// memory for good. In an AddressSanitizer build such a mapping is followed by a page nobody may
// touch and the bytes between its end and that page are poisoned, so the sanitizer still sees an
// access past the array as it does for the allocator's.

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TRK_BUFFER_GUARD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define TRK_BUFFER_GUARD 1
#endif
#endif
#ifndef TRK_BUFFER_GUARD
#define TRK_BUFFER_GUARD 0
#endif

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace toolkit {

class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace toolkit

class Buffer : public toolkit::noncopyable {
 public:
  Buffer() = default;
  virtual ~Buffer() = default;
  virtual char* data() const = 0;
  virtual uint32_t size() const = 0;
  virtual std::string toString() const { return std::string(data(), size()); }
  virtual uint32_t getCapacity() const = 0;
};

class BufferRaw : public Buffer {
 public:
  static constexpr uint32_t kMappedBytes = 128u << 10;

  BufferRaw() = default;
  ~BufferRaw() override { freeArray(_data, _capacity); }

  char* data() const override { return _data; }
  uint32_t size() const override { return _size; }
  uint32_t getCapacity() const override { return _capacity; }

  // Gives the buffer a new array of n bytes (content uninitialised). An array already
  // held is freed, and the size is clamped so that it never exceeds the new capacity.
  void setCapacity(uint32_t n) {
    char* fresh = newArray(n);
    freeArray(_data, _capacity);
    _data = fresh;
    _capacity = n;
    if (_size > _capacity) _size = _capacity;
  }

  void setSize(uint32_t n) {
    if (n > _capacity) throw std::invalid_argument("Buffer::setSize out of range");
    _size = n;
  }

 private:
  // The mapping behind an array of n bytes: whole pages, and the guard page where there is one.
  static size_t mappedLength(uint32_t n) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size_t(n) + page - 1) / page * page + (TRK_BUFFER_GUARD ? page : 0);
  }
  static char* newArray(uint32_t n) {
    if (n < kMappedBytes) return new char[n == 0 ? 1 : n];
    const size_t len = mappedLength(n);
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* bytes = static_cast<char*>(p);
#if TRK_BUFFER_GUARD
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    ::mprotect(bytes + len - page, page, PROT_NONE);
    ASAN_POISON_MEMORY_REGION(bytes + n, len - page - n);
#endif
    return bytes;
  }
  static void freeArray(char* p, uint32_t n) {
    if (!p) return;
    if (n < kMappedBytes) {
      delete[] p;
      return;
    }
    const size_t len = mappedLength(n);
#if TRK_BUFFER_GUARD
    ASAN_UNPOISON_MEMORY_REGION(p, len);
#endif
    ::munmap(p, len);
  }

  char* _data = nullptr;
  uint32_t _capacity = 0;
  uint32_t _size = 0;
};
