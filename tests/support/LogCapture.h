#pragma once
// Collects the log lines (text and severity) written while it lives, optionally only those
// of a minimum severity and above. Safe to read while other threads log.

#include <glog/logging.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Wait.h"

namespace trktest {

class LogCapture : public google::LogSink {
 public:
  explicit LogCapture(google::LogSeverity minSeverity = google::GLOG_INFO) : _min(minSeverity) {
    google::AddLogSink(this);
  }
  ~LogCapture() override { google::RemoveLogSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  using google::LogSink::send;
  void send(google::LogSeverity severity, const char*, const char*, int, const std::tm*, const char* message,
            size_t length) override {
    if (severity < _min) return;
    std::lock_guard<std::mutex> lk(_mtx);
    _lines.emplace_back(int(severity), std::string(message, length));
  }

  // Lines of this severity (or any, with -1) that hold the text.
  size_t count(const std::string& text, int severity = -1) const {
    std::lock_guard<std::mutex> lk(_mtx);
    size_t n = 0;
    for (const auto& l : _lines)
      if ((severity < 0 || l.first == severity) && l.second.find(text) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& text, int severity = -1) const { return count(text, severity) > 0; }
  bool contains(const std::string& text) const { return has(text); }

  // Waits up to `ms` for a line that holds the text.
  bool waitFor(const std::string& text, int ms = 20000) const {
    return trktest::waitFor([&] { return contains(text); }, std::chrono::milliseconds(ms));
  }

  // The lines of a bounded kind left out so far, as its count lines give them ("<kind>: N not
  // logged", LogRate.h), summed over its runs; the lines of a run still under way are not in it.
  uint64_t notLogged(const std::string& kind) const {
    const std::string head = kind + ": ";
    uint64_t sum = 0;
    for (const auto& l : lines()) {
      const size_t at = l.find(head);
      if (at == std::string::npos || l.find(" not logged (", at) == std::string::npos) continue;
      sum += std::stoull(l.substr(at + head.size()));
    }
    return sum;
  }

  // The texts of the lines so far, oldest first.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lk(_mtx);
    std::vector<std::string> out;
    out.reserve(_lines.size());
    for (const auto& l : _lines) out.push_back(l.second);
    return out;
  }
  // All lines so far, each ended by a newline (for failure messages).
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(_mtx);
    _lines.clear();
  }

 private:
  const google::LogSeverity _min;
  mutable std::mutex _mtx;
  std::vector<std::pair<int, std::string>> _lines;
};

}  // namespace trktest
