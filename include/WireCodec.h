#pragma once
// The one way code reads or writes the fields of a wire payload or record: little-endian,
// any alignment, fixed-width types.
//
//   wire::Writer w;                 // appends to its own bytes
//   w.u8(0).u16(id).f32(ratio);
//   std::vector<uint8_t> bytes = w.take();
//
//   wire::Writer at(buf, size);     // or writes into a fixed area; a write past its end
//                                   // writes nothing and sets failed()
//
//   wire::Reader r(data, size);
//   uint16_t id = r.u16();
//   float ratio = r.f32();
//   if (!r.ok()) ...                // a read past the end gives 0 and sets the sticky error
//
// Floats are IEEE-754 single precision (f64: double) moved bit for bit. Nothing here
// allocates on reads, and no read or write ever touches a byte outside its range.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wire {

class Writer {
 public:
  // Appends to bytes of its own.
  Writer() = default;
  // Writes into [out, out + size); nothing is written past it.
  Writer(void* out, size_t size) : fixed_(static_cast<uint8_t*>(out)), cap_(size) {}

  Writer& u8(uint8_t v) { return put(&v, 1); }
  Writer& i8(int8_t v) { return u8(uint8_t(v)); }
  Writer& u16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return put(b, 2);
  }
  Writer& i16(int16_t v) { return u16(uint16_t(v)); }
  Writer& u32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return put(b, 4);
  }
  Writer& i32(int32_t v) { return u32(uint32_t(v)); }
  Writer& u64(uint64_t v) {
    u32(uint32_t(v));
    return u32(uint32_t(v >> 32));
  }
  Writer& i64(int64_t v) { return u64(uint64_t(v)); }
  Writer& f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u32(u);
  }
  Writer& f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u64(u);
  }
  Writer& bytes(const void* p, size_t n) { return put(p, n); }
  Writer& bytes(const std::vector<uint8_t>& v) { return put(v.data(), v.size()); }
  Writer& zeros(size_t n) {
    for (size_t i = 0; i < n && !failed_; ++i) u8(0);
    return *this;
  }

  // Bytes written so far.
  size_t size() const { return fixed_ ? pos_ : own_.size(); }
  // True once a write did not fit a fixed area.
  bool failed() const { return failed_; }
  // The appended bytes (appending form).
  const std::vector<uint8_t>& data() const { return own_; }
  std::vector<uint8_t> take() { return std::move(own_); }

 private:
  Writer& put(const void* p, size_t n) {
    if (n == 0) return *this;
    if (!fixed_) {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      own_.insert(own_.end(), b, b + n);
    } else if (!failed_ && n <= cap_ - pos_) {
      std::memcpy(fixed_ + pos_, p, n);
      pos_ += n;
    } else {
      failed_ = true;
    }
    return *this;
  }

  std::vector<uint8_t> own_;
  uint8_t* fixed_ = nullptr;
  size_t cap_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};

class Reader {
 public:
  Reader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
  explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}

  uint8_t u8() {
    uint8_t v = 0;
    get(&v, 1);
    return v;
  }
  int8_t i8() { return int8_t(u8()); }
  uint16_t u16() {
    uint8_t b[2] = {0, 0};
    get(b, 2);
    return uint16_t(b[0] | b[1] << 8);
  }
  int16_t i16() { return int16_t(u16()); }
  uint32_t u32() {
    uint8_t b[4] = {0, 0, 0, 0};
    get(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  int32_t i32() { return int32_t(u32()); }
  uint64_t u64() {
    const uint64_t lo = u32();
    const uint64_t hi = u32();
    return lo | hi << 32;
  }
  int64_t i64() { return int64_t(u64()); }
  float f32() {
    const uint32_t u = u32();
    float v;
    std::memcpy(&v, &u, 4);
    return v;
  }
  double f64() {
    const uint64_t u = u64();
    double v;
    std::memcpy(&v, &u, 8);
    return v;
  }
  // Copies n bytes out; on a short read nothing is copied and `out` is zero-filled.
  Reader& bytes(void* out, size_t n) {
    get(out, n);
    return *this;
  }
  std::string str(size_t n) {
    std::string s(n, '\0');
    get(&s[0], n);
    return s;
  }
  Reader& skip(size_t n) {
    if (!failed_ && n <= size_ - pos_) {
      pos_ += n;
    } else {
      failed_ = true;
    }
    return *this;
  }
  // Moves to an absolute offset (an offset past the end sets the error).
  Reader& seek(size_t offset) {
    if (offset <= size_) {
      pos_ = offset;
    } else {
      failed_ = true;
    }
    return *this;
  }

  bool ok() const { return !failed_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  size_t size() const { return size_; }

 private:
  void get(void* out, size_t n) {
    if (n == 0) return;
    if (!failed_ && n <= size_ - pos_) {
      std::memcpy(out, p_ + pos_, n);
      pos_ += n;
    } else {
      failed_ = true;
      std::memset(out, 0, n);
    }
  }

  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace wire
