/*
 * Keeps recent samples per channel in fixed-size rings behind one mutex and hands out copies, so a
 * reader never holds up a writer after the copy is made. A separate mutex guards the process-wide
 * pointer, which stays null until the init call creates the server.
 */
#include "platform/log/LogServer.h"

#include <glog/logging.h>

namespace {

std::mutex& server_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<LogServer>& server_slot() {
  static std::shared_ptr<LogServer> server;
  return server;
}

}  // namespace

void LogServer::push_local(const std::string& channel, float x, float y) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _channels.find(channel);
  if (it == _channels.end()) {
    if (_channels.size() >= kLogServerMaxChannels) {
      // Only the first refused sample logs a warning; later ones are just counted. Known channels
      // still record.
      if (_dropped++ == 0) LOG(WARNING) << "log server: more than " << kLogServerMaxChannels << " channels, dropping";
      return;
    }
    it = _channels.emplace(channel, Ring()).first;
  }
  Ring& ring = it->second;
  // Numbered after the channel check, so refused samples leave no gaps in the sequence.
  const LogSample sample{++_seq, x, y};
  if (ring.items.size() < kLogServerChannelDepth) {
    ring.items.push_back(sample);
  } else {
    ring.items[ring.next] = sample;
    ring.next = (ring.next + 1) % kLogServerChannelDepth;
  }
}

std::vector<LogSample> LogServer::samples(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _channels.find(channel);
  if (it == _channels.end()) return {};
  const Ring& ring = it->second;
  std::vector<LogSample> out;
  out.reserve(ring.items.size());
  // Until the ring fills, next is 0 and the order is that of insertion. Once full, next is the
  // oldest slot: after 1026 pushes it is 2, which holds the third sample.
  for (size_t i = 0; i < ring.items.size(); ++i) out.push_back(ring.items[(ring.next + i) % ring.items.size()]);
  return out;
}

std::vector<std::string> LogServer::channels() const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<std::string> out;
  for (const auto& c : _channels) out.push_back(c.first);
  return out;
}

uint64_t LogServer::dropped() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _dropped;
}

void init_LogServer() {
  std::lock_guard<std::mutex> lock(server_mutex());
  if (!server_slot()) server_slot() = std::make_shared<LogServer>();
}

std::shared_ptr<LogServer> singleton_LogServer() {
  std::lock_guard<std::mutex> lock(server_mutex());
  return server_slot();
}
