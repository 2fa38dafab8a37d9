#pragma once
// The log server: named channels of (x, y) samples that the service pushes while it runs
// (control errors, speeds), kept for viewers. Each channel keeps its latest
// kLogServerChannelDepth samples; at most kLogServerMaxChannels channels exist, samples for
// a further channel are dropped (counted). Thread-safe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

constexpr size_t kLogServerChannelDepth = 1024;
constexpr size_t kLogServerMaxChannels = 256;

struct LogSample {
  uint64_t seq = 0;  // position in the server's whole stream of samples, from 1
  float x = 0.f;
  float y = 0.f;
};

class LogServer {
 public:
  // Records one sample on `channel`.
  void push_local(const std::string& channel, float x, float y);
  // The channel's kept samples, oldest first; empty for an unknown channel.
  std::vector<LogSample> samples(const std::string& channel) const;
  std::vector<std::string> channels() const;
  // Samples refused because the channel limit was reached.
  uint64_t dropped() const;

 private:
  struct Ring {
    std::vector<LogSample> items;
    size_t next = 0;  // slot the next sample goes to once the ring is full
  };
  mutable std::mutex _mutex;
  std::map<std::string, Ring> _channels;
  uint64_t _seq = 0;
  uint64_t _dropped = 0;
};

// Starts the process-wide log server; later calls do nothing.
void init_LogServer();
// The log server; null before init_LogServer().
std::shared_ptr<LogServer> singleton_LogServer();
