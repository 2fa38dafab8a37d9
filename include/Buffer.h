#pragma once
// Byte buffers: every device-packet payload and every TCP message is a Buffer handled
// through a std::shared_ptr. BufferRaw owns its bytes; senders size it exactly once.

#include <cstdint>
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
  BufferRaw() = default;
  ~BufferRaw() override { delete[] _data; }

  char* data() const override { return _data; }
  uint32_t size() const override { return _size; }
  uint32_t getCapacity() const override { return _capacity; }

  // Gives the buffer a new array of n bytes (content uninitialised). An array already
  // held is freed, and the size is clamped so that it never exceeds the new capacity.
  void setCapacity(uint32_t n) {
    char* fresh = new char[n == 0 ? 1 : n];
    delete[] _data;
    _data = fresh;
    _capacity = n;
    if (_size > _capacity) _size = _capacity;
  }

  void setSize(uint32_t n) {
    if (n > _capacity) throw std::invalid_argument("Buffer::setSize out of range");
    _size = n;
  }

 private:
  char* _data = nullptr;
  uint32_t _capacity = 0;
  uint32_t _size = 0;
};
