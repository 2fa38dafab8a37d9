// The accept path's table and slots: see AcceptLoop.h.
#include "platform/net/AcceptLoop.h"

#include <glog/logging.h>

#include <cstdio>
#include <vector>

namespace {

// The steady clock as one integer, so that a time fits an atomic field of a slot and is compared
// without a lock; changes to the wall clock do not move it.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "12.3 s"
std::string acceptSecondsText(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

// A slot counts as active from its creation, so a connection that has not sent anything yet is not
// idle before the idle time has passed.
AcceptSlot::AcceptSlot(const std::weak_ptr<AcceptTable>& table, std::string label)
    : _table(table), _lastReceived(steadyNowNs()), _label(std::move(label)) {}

void AcceptSlot::touch() { _lastReceived.store(steadyNowNs(), std::memory_order_relaxed); }

void AcceptSlot::keepBusyUntil(std::chrono::steady_clock::time_point until) {
  // admit() passes over a slot while this value is later than now, so the 0 stored for a default
  // time point holds nothing.
  const int64_t ns =
      until == std::chrono::steady_clock::time_point()
          ? 0
          : std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  _busyUntil.store(ns, std::memory_order_relaxed);
}

void AcceptSlot::release() {
  if (auto table = _table.lock()) table->release(this);
}

void AcceptSlot::setCloser(std::function<void()> closer) {
  {
    std::lock_guard<std::mutex> lk(_mtx);
    _closer = std::move(closer);
  }
  // Set after the closer is stored: admit() picks only slots with this flag, and so finds the
  // closer in place.
  _closable = true;
}

void AcceptSlot::setLabel(std::string label) {
  std::lock_guard<std::mutex> lk(_mtx);
  _label = std::move(label);
}

std::string AcceptSlot::label() const {
  std::lock_guard<std::mutex> lk(_mtx);
  return _label;
}

std::chrono::steady_clock::duration AcceptSlot::quietFor() const {
  return std::chrono::nanoseconds(steadyNowNs() - _lastReceived.load(std::memory_order_relaxed));
}

AcceptTable::AcceptTable(std::string name, AcceptOptions options) : _name(std::move(name)), _options(std::move(options)) {}

AcceptSlot::Ptr AcceptTable::admit(const std::string& peer) {
  AcceptSlot::Ptr idle;  // the connection whose slot the newcomer takes
  std::chrono::steady_clock::duration idleFor{};
  // Declared outside the locked block, so that on a refusal it is destroyed once the lock is gone:
  // its destructor takes that lock through release(). The table must be owned by a shared_ptr, or
  // weak_from_this() gives the slot no table to return to.
  AcceptSlot::Ptr slot = std::make_shared<AcceptSlot>(weak_from_this(), peer);
  // The slots looked at are held here until the lock is gone: one whose connection let go of
  // it meanwhile dies with its last holder, and its destructor frees it through release(),
  // which takes the lock.
  std::vector<AcceptSlot::Ptr> seen;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    const size_t cap = _options.maxConnections;
    if (cap && _slots.size() >= cap) {
      seen.reserve(_slots.size());
      for (auto& kv : _slots) {
        seen.push_back(kv.second.lock());
        const AcceptSlot::Ptr& s = seen.back();
        if (!s || !s->_closable || s->_busyUntil.load(std::memory_order_relaxed) > steadyNowNs()) continue;
        const auto quiet = s->quietFor();
        // With an idle time of 10 s and slots quiet for 4, 12 and 15 s, the one quiet for 15 s is
        // picked; of equals the first met stays.
        if (quiet >= _options.idleTime && (!idle || quiet > idleFor)) {
          idle = s;
          idleFor = quiet;
        }
      }
      if (!idle) {
        if (!_refusing)
          LOG(WARNING) << _name << ": all " << cap << " connections are taken and none has been idle "
                       << acceptSecondsText(_options.idleTime) << ": refusing " << peer
                       << " and any more until one closes or goes idle";
        _refusing = true;
        return nullptr;  // `slot` was never in the table: its release finds nothing
      }
      // Taking the entry out now keeps the count at the cap. The old connection's later release()
      // finds no entry, so it does not free the newcomer's.
      _slots.erase(idle.get());
    }
    _refusing = false;
    _slots.emplace(slot.get(), slot);
  }
  if (idle) {
    // A burst of newcomers can close every idle connection at once: one line each, within the bound.
    LOG_BOUNDED(logRate("lines of idle connections closed"), WARNING)
        << _name << ": " << idle->label() << " has been idle for " << acceptSecondsText(idleFor)
        << ": closed, its slot goes to " << peer;
    std::function<void()> closer;
    {
      std::lock_guard<std::mutex> lk(idle->_mtx);
      closer = idle->_closer;
    }
    // Runs with neither mutex held: closing a connection releases its slot, which locks the
    // table's mutex again.
    if (closer) closer();
  }
  return slot;
}

void AcceptTable::acceptFailed(const std::string& error) {
  // exchange() gives the former value, so of several acceptors failing at once just one logs.
  if (!_failing.exchange(true))
    LOG(ERROR) << _name << ": accept failed: " << error << "; trying again every " << kAcceptRetryMs << " ms";
}

void AcceptTable::acceptWorked() { _failing = false; }

size_t AcceptTable::taken() const {
  std::lock_guard<std::mutex> lk(_mtx);
  return _slots.size();
}

void AcceptTable::release(AcceptSlot* slot) {
  std::lock_guard<std::mutex> lk(_mtx);
  // Erasing a key that is not there does nothing, which is what makes a slot's release()
  // repeatable.
  _slots.erase(slot);
}

std::string acceptPeerText(const boost::asio::ip::tcp::endpoint& peer, AcceptTable&) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

std::string acceptPeerText(const boost::asio::local::stream_protocol::endpoint& peer, AcceptTable& table) {
  const std::string path = peer.path();
  // A Unix-domain client that has not bound its socket has no path; the first such peer is named
  // "connection 1".
  return path.empty() ? "connection " + std::to_string(table.nextSerial()) : path;
}

std::shared_ptr<LogRate> AcceptTable::logRate(const std::string& kind) { return _logRates->get(kind); }

void AcceptTable::watchLogRates(std::shared_ptr<LogRateGroup> group) {
  std::lock_guard<std::mutex> lk(_mtx);
  _watched.push_back(std::move(group));
}

std::vector<std::shared_ptr<LogRateGroup>> AcceptTable::watchedLogRates() const {
  std::lock_guard<std::mutex> lk(_mtx);
  std::vector<std::shared_ptr<LogRateGroup>> all{_logRates};
  all.insert(all.end(), _watched.begin(), _watched.end());
  return all;
}
