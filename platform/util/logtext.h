#pragma once
// A log line put together in a fixed buffer, for lines written every frame. Numbers come out
// as a std::ostream with default flags writes them (what `LOG(...) << double(v)` gives: "%g",
// six significant digits, '.' as the decimal point, no grouping), at a fraction of the
// stream's cost; the finished text goes to the log stream in one insertion.
//
//   helper::LogText line;
//   line << "scale: " << double(scale) << ", ref: " << double(ref);
//   LOG(WARNING) << line.view();
//
// Text beyond the buffer is cut off (kCapacity is far above any line this is used for).

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace helper {

class LogText {
 public:
  static constexpr size_t kCapacity = 240;

  LogText& operator<<(std::string_view text) {
    const size_t n = text.size() < kCapacity - size_ ? text.size() : kCapacity - size_;
    std::memcpy(buf_ + size_, text.data(), n);
    size_ += n;
    return *this;
  }
  LogText& operator<<(const char* text) { return *this << std::string_view(text); }
  // As `std::ostream << v` with the stream's default format.
  LogText& operator<<(double v) {
    const std::to_chars_result r = std::to_chars(buf_ + size_, buf_ + kCapacity, v, std::chars_format::general, 6);
    if (r.ec == std::errc()) size_ = size_t(r.ptr - buf_);
    return *this;
  }

  std::string_view view() const { return std::string_view(buf_, size_); }

 private:
  char buf_[kCapacity];
  size_t size_ = 0;
};

}  // namespace helper
