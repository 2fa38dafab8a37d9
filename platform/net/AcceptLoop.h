#pragma once
// The one accept path of every listener of the process, TCP and Unix-domain alike: a cap on
// the connections of a listener, idle slots given to newcomers, refusals and failed accepts
// each logged once per run.
//
// An AcceptTable holds the slots of one listener; the acceptors of that listener on several
// pollers share it (it is thread-safe). An AcceptLoop<Protocol> runs one acceptor on its
// poller: it accepts (the peer's address comes from the accept itself, so a peer that has
// already gone is still named), asks the table for a slot and hands the connection and its
// slot to the owner, or refuses it.
//
//   auto table = std::make_shared<AcceptTable>("device bus", options);   // cap, idle time
//   // the owner (held weakly) takes each admitted connection on the acceptor's thread:
//   //   void Bus::accepted(stream::socket&& sock, const stream::endpoint& peer, const AcceptSlot::Ptr& slot)
//   // keeping the slot with the connection: slot->touch() on its activity (here every receive;
//   // a TCP server's: a handled frame, platform/net/TcpSession.h), and at once
//   // slot->setCloser(...) (how to close it when its slot goes to a newcomer); the slot is
//   // freed by release() or when the last holder lets it go.
//   _accept = startAcceptLoop<stream>(acceptor, table, shared_from_this(), &Bus::accepted,
//                                     "ERR too many connections\n");   // sent to a refused newcomer
//   _accept->stop();   // on the acceptor's thread: closes it and cancels a retry under way
//
// When every slot is taken, the slot of the connection idle the longest (no touch() for at
// least the idle time, and no frame under way: keepBusyUntil) goes to the newcomer: that
// connection's closer runs, with one line naming it. When none is idle the newcomer gets the
// refusal bytes and is closed at once, with one line for each run of refusals. A failed accept
// (out of descriptors, most likely: the peer waits in the backlog) is tried again
// kAcceptRetryMs later, with one line for each run of failures across the table's acceptors.
//
// The table also holds the bounds on the log lines its connections' peers cause (logRate(),
// LogRate.h), the lines of idle connections closed for newcomers among them. When a kind
// begins a run of lines left out, an acceptor of the table arms a timer on its own thread that
// logs the run's count once a second has passed without one, so the count comes when the peers
// go quiet, not only with the listener's next line.

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/LogRate.h"
#include "platform/net/IdleTime.h"

constexpr int kAcceptRetryMs = 100;

struct AcceptOptions {
  size_t maxConnections = 0;  // 0: no cap
  // A connection idle this long may give its slot to a newcomer (idle: its owner's rule; the
  // TCP servers count handled frames, the bus and the feed any receive).
  std::chrono::milliseconds idleTime{kConnectionIdleMs};
  // Tests: every accept first calls this; an errno it returns (0: none) is taken as that
  // accept's failure, the peer staying in the backlog, as when the process is out of
  // descriptors. Called on the acceptors' threads.
  std::function<int()> checkForTest;
};

class AcceptTable;

// One accepted connection's place in its listener's table.
class AcceptSlot {
 public:
  using Ptr = std::shared_ptr<AcceptSlot>;

  AcceptSlot(const std::weak_ptr<AcceptTable>& table, std::string label);
  ~AcceptSlot() { release(); }
  AcceptSlot(const AcceptSlot&) = delete;
  AcceptSlot& operator=(const AcceptSlot&) = delete;

  // The connection did something now (the bus, the feed: received bytes; a TCP server: handled
  // a frame). Any thread.
  void touch();
  // A frame under way keeps the connection from counting as idle until `until`, however long
  // ago it last touched the slot; a default time point: none. Any thread.
  void keepBusyUntil(std::chrono::steady_clock::time_point until);
  // The connection ended: the slot is free at once. Idempotent, any thread.
  void release();
  // How to close the connection when its slot goes to a newcomer. Until it is set the slot is
  // never given away. It runs on the thread of the acceptor that took the newcomer, outside
  // the table's lock.
  void setCloser(std::function<void()> closer);
  // Names the connection in log lines (the peer's address until set).
  void setLabel(std::string label);
  std::string label() const;
  // Time since the last touch() (or since the accept).
  std::chrono::steady_clock::duration quietFor() const;
  // The table of its listener; null once the listener is gone.
  std::shared_ptr<AcceptTable> table() const { return _table.lock(); }

 private:
  friend class AcceptTable;

  std::weak_ptr<AcceptTable> _table;
  std::atomic<int64_t> _lastReceived;  // steady clock, nanoseconds
  std::atomic<int64_t> _busyUntil{0};  // steady clock, nanoseconds
  std::atomic<bool> _closable{false};
  mutable std::mutex _mtx;  // the label and the closer
  std::string _label;
  std::function<void()> _closer;
};

class AcceptTable : public std::enable_shared_from_this<AcceptTable> {
 public:
  // `name` starts the table's log lines ("device bus", "TCP server 0.0.0.0:36800").
  AcceptTable(std::string name, AcceptOptions options);

  // A slot for the newcomer named `peer`, giving it the idle slot of another connection if
  // need be; null when refused (logged once per run of refusals).
  AcceptSlot::Ptr admit(const std::string& peer);
  // The outcome of each accept: failures are logged once per run.
  void acceptFailed(const std::string& error);
  void acceptWorked();

  size_t taken() const;
  const std::string& name() const { return _name; }
  const AcceptOptions& options() const { return _options; }
  // A number for a connection whose peer has no address (Unix-domain peers).
  uint64_t nextSerial() { return ++_serial; }
  // The bound on the listener's log lines of one kind (LogRate.h), shared by its connections:
  // "\"Connect : \" lines", "bad headers".
  std::shared_ptr<LogRate> logRate(const std::string& kind);
  // All of them; its acceptors watch for runs of lines left out.
  const std::shared_ptr<LogRateGroup>& logRates() const { return _logRates; }
  // Before the acceptor starts: another group of lines its connections' peers cause that the
  // acceptors watch as they watch logRates() (the device bus's handler lines).
  void watchLogRates(std::shared_ptr<LogRateGroup> group);
  // logRates() and the groups given to watchLogRates().
  std::vector<std::shared_ptr<LogRateGroup>> watchedLogRates() const;

 private:
  friend class AcceptSlot;
  void release(AcceptSlot* slot);

  const std::string _name;
  const AcceptOptions _options;
  mutable std::mutex _mtx;
  std::map<AcceptSlot*, std::weak_ptr<AcceptSlot>> _slots;
  bool _refusing = false;                // inside a run of refusals
  std::atomic<bool> _failing{false};     // inside a run of failed accepts
  std::atomic<uint64_t> _serial{0};
  std::shared_ptr<LogRateGroup> _logRates = std::make_shared<LogRateGroup>(_name + ": ");  // after _name
  std::vector<std::shared_ptr<LogRateGroup>> _watched;  // under _mtx
};

// The text naming a peer in log lines.
std::string acceptPeerText(const boost::asio::ip::tcp::endpoint& peer, AcceptTable& table);
std::string acceptPeerText(const boost::asio::local::stream_protocol::endpoint& peer, AcceptTable& table);

template <typename Protocol>
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop<Protocol>> {
 public:
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;
  using Acceptor = typename Protocol::acceptor;

  struct Hooks {
    // An admitted connection; runs on the acceptor's thread.
    std::function<void(Socket&&, const Endpoint&, const AcceptSlot::Ptr&)> accepted;
    std::string refusal;  // bytes a refused newcomer is sent before it is closed
  };

  AcceptLoop(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<AcceptTable> table, Hooks hooks)
      : _acceptor(std::move(acceptor)),
        _table(std::move(table)),
        _hooks(std::move(hooks)),
        _retry(_acceptor->get_executor()),
        _runTimer(_acceptor->get_executor()) {}

  void start() {
    auto self = this->shared_from_this();
    std::weak_ptr<AcceptLoop> weak = self;
    for (const auto& group : _table->watchedLogRates())
      group->addRunWatcher([weak] {
        auto loop = weak.lock();
        if (!loop || loop->_stopped) return false;
        boost::asio::post(loop->_acceptor->get_executor(), [loop] { loop->armRunTimer(LogRate::kQuiet); });
        return true;
      });
    boost::asio::post(_acceptor->get_executor(), [self] { self->acceptNext(); });
  }

  // On the acceptor's thread.
  void stop() {
    _stopped = true;
    boost::system::error_code ec;
    _acceptor->close(ec);
    _retry.cancel();
    _runTimer.cancel();
  }

  const std::shared_ptr<Acceptor>& acceptor() const { return _acceptor; }

 private:
  void acceptNext() {
    if (_stopped || !_acceptor->is_open()) return;
    auto self = this->shared_from_this();
    auto sock = std::make_shared<Socket>(_acceptor->get_executor());
    auto peer = std::make_shared<Endpoint>();
    if (_table->options().checkForTest) {
      if (const int err = _table->options().checkForTest()) {
        boost::asio::post(_acceptor->get_executor(), [self, sock, peer, err] {
          self->accepted(boost::system::error_code(err, boost::system::system_category()), sock, peer);
        });
        return;
      }
    }
    _acceptor->async_accept(*sock, *peer, [self, sock, peer](const boost::system::error_code& ec) {
      self->accepted(ec, sock, peer);
    });
  }

  void accepted(const boost::system::error_code& ec, const std::shared_ptr<Socket>& sock,
                const std::shared_ptr<Endpoint>& peer) {
    if (_stopped || ec == boost::asio::error::operation_aborted || !_acceptor->is_open()) return;
    if (ec) {
      // Accepting again at once would only spin while the process is out of descriptors.
      _table->acceptFailed(ec.message());
      auto self = this->shared_from_this();
      _retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
      _retry.async_wait([self](const boost::system::error_code& e) {
        if (!e) self->acceptNext();
      });
      return;
    }
    _table->acceptWorked();
    AcceptSlot::Ptr slot = _table->admit(acceptPeerText(*peer, *_table));
    if (slot) {
      if (_hooks.accepted) _hooks.accepted(std::move(*sock), *peer, slot);
    } else {
      refuse(*sock);
    }
    acceptNext();
  }

  // Logs the counts of the table's runs of lines left out that have ended, `wait` from now,
  // and again until none is under way. On the acceptor's thread.
  void armRunTimer(std::chrono::steady_clock::duration wait) {
    if (_stopped || _runTimerArmed) return;
    _runTimerArmed = true;
    auto self = this->shared_from_this();
    _runTimer.expires_after(wait);
    _runTimer.async_wait([self](const boost::system::error_code& e) {
      self->_runTimerArmed = false;
      if (e || self->_stopped) return;
      std::optional<std::chrono::steady_clock::duration> next;
      for (const auto& group : self->_table->watchedLogRates())
        if (const auto wait = group->endQuietRuns()) next = next ? std::min(*next, *wait) : *wait;
      if (next) self->armRunTimer(*next);
    });
  }

  void refuse(Socket& sock) {
    boost::system::error_code ec;
    if (!_hooks.refusal.empty()) {
      sock.non_blocking(true, ec);
      if (!ec) sock.write_some(boost::asio::buffer(_hooks.refusal), ec);
    }
    sock.shutdown(Socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::shared_ptr<Acceptor> _acceptor;
  std::shared_ptr<AcceptTable> _table;
  Hooks _hooks;
  boost::asio::steady_timer _retry;     // the pause after a failed accept
  boost::asio::steady_timer _runTimer;  // the end of the table's runs of lines left out
  bool _runTimerArmed = false;
  std::atomic<bool> _stopped{false};    // read by the run watcher on other threads
};

// Builds and starts the loop of a listener whose owner, held weakly, takes each admitted
// connection through `take` (a member of the owner; it may be private).
template <typename Protocol, typename Owner>
std::shared_ptr<AcceptLoop<Protocol>> startAcceptLoop(
    std::shared_ptr<typename Protocol::acceptor> acceptor, std::shared_ptr<AcceptTable> table,
    const std::shared_ptr<Owner>& owner,
    void (Owner::*take)(typename Protocol::socket&&, const typename Protocol::endpoint&, const AcceptSlot::Ptr&),
    std::string refusal = std::string()) {
  typename AcceptLoop<Protocol>::Hooks hooks;
  std::weak_ptr<Owner> weak = owner;
  hooks.accepted = [weak, take](typename Protocol::socket&& sock, const typename Protocol::endpoint& peer,
                                const AcceptSlot::Ptr& slot) {
    if (auto self = weak.lock()) ((*self).*take)(std::move(sock), peer, slot);
  };
  hooks.refusal = std::move(refusal);
  auto loop = std::make_shared<AcceptLoop<Protocol>>(std::move(acceptor), std::move(table), std::move(hooks));
  loop->start();
  return loop;
}
