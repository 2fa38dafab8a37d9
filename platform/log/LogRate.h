#pragma once
// A bound on the log lines of one kind that peers on the network cause ("Connect : " lines of
// one listener, its bad headers, the frames a peer sends): at most kLogLinesPerSecond of them
// are written in any one second; those over the bound are counted, not written. A run of lines
// left out ends once a whole second passes without one; its count is then logged in one line
// by whatever comes first: the next line let through (of its kind or another of its group), the
// timer of its listener's acceptor (AcceptLoop.h), or the LogRate's end. The process's stop
// counts the runs under way (LogRunsAtStop below). A run that does not end still shows its
// count so far once a minute. The kinds of one source (a listener) form a LogRateGroup.
//
//   auto connects = std::make_shared<LogRate>("TCP server 0.0.0.0:36800: \"Connect : \" lines");
//   if (logAllowed(connects)) LOG(WARNING) << "Connect : " << peer;
//   LOG_BOUNDED(connects, WARNING) << "Connect : " << peer;          // the same
//   // "TCP server 0.0.0.0:36800: "Connect : " lines: 1234 not logged (more than 10 a second)"
//
// Code a peer's bytes reach deep down (a frame server's model handler, the private protocol's
// command table) names the kind only; the group is the one of the listener whose connection is
// being served on this thread (LogRateScope, set by the TCP server around each receive):
//
//   LOG_PEER_CAUSED("lines of refused frames", ERROR) << "len invalid: " << len;
//
// Outside a scope (a test calling a handler, a file tool) such a line is always written.
//
// Thread-safe. Time comes from a LogClock, the steady clock unless a test gives its own.

#include <glog/logging.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

constexpr int kLogLinesPerSecond = 10;

using LogClock = std::function<std::chrono::steady_clock::time_point()>;

class LogRateGroup;

class LogRate {
 public:
  using Clock = std::chrono::steady_clock;
  // A second without a line left out ends a run.
  static constexpr Clock::duration kQuiet = std::chrono::seconds(1);

  // A null clock: the steady clock.
  explicit LogRate(std::string what, int perSecond = kLogLinesPerSecond, LogClock clock = nullptr);
  // Logs the count of the run under way.
  ~LogRate();
  LogRate(const LogRate&) = delete;
  LogRate& operator=(const LogRate&) = delete;

  // True when the line may be written now; false when it is counted instead.
  bool allow();
  // Lines counted and not written since the start.
  uint64_t notLogged() const;
  // Logs the count of a run that has ended (a second without a line left out). Returns how
  // long until the run still under way, if any, can end.
  std::optional<Clock::duration> endQuietRun();
  // Logs the count of the run under way as it stands (its source stops).
  void endRun();

 private:
  friend class LogRateGroup;
  void reportRun(bool soFar);  // under _mtx
  std::optional<Clock::duration> endQuietRun(Clock::time_point now);  // under _mtx
  bool leaveOut(Clock::time_point now);     // under _mtx: counts the line; true when it starts a run
  Clock::time_point now() const { return _clock ? _clock() : Clock::now(); }
  std::weak_ptr<LogRateGroup> _group;

  const std::string _what;
  const int _perSecond;
  const LogClock _clock;
  mutable std::mutex _mtx;
  bool _windowOpen = false;
  Clock::time_point _windowStart{};   // the second in which _inWindow lines were written
  int _inWindow = 0;
  uint64_t _run = 0;                  // lines left out in the run under way
  Clock::time_point _lastLeftOut{};   // the last line left out
  Clock::time_point _lastReport{};    // the run's start or its last "so far" line
  uint64_t _total = 0;
};

// The bounds of the kinds of one source (a listener), one per kind, made on first use.
class LogRateGroup : public std::enable_shared_from_this<LogRateGroup> {
 public:
  // `prefix` starts each kind's name ("TCP server 0.0.0.0:36800: "); the clock is its kinds'.
  explicit LogRateGroup(std::string prefix, LogClock clock = nullptr)
      : _prefix(std::move(prefix)), _clock(std::move(clock)) {}
  std::shared_ptr<LogRate> get(const std::string& kind);
  std::shared_ptr<LogRate> get(const char* kind);
  // Logs the counts of the ended runs of every kind but `except`. Returns how long until the
  // earliest run still under way can end (none when no run is under way).
  std::optional<LogRate::Clock::duration> endQuietRuns(const LogRate* except = nullptr);
  // Logs the count of every run under way (the source stops).
  void endRuns();
  // `watcher` is called, on the thread of the line, each time a kind of the group begins a run
  // of lines left out, so that something calls endQuietRuns() once the run can have ended
  // (the listener's acceptor arms a timer). Watchers are asked in the order they came until one
  // returns true; one that returns false (its owner is gone) is dropped.
  void addRunWatcher(std::function<bool()> watcher);

 private:
  friend class LogRate;
  void runStarted();

  const std::string _prefix;
  const LogClock _clock;
  std::mutex _mtx;
  std::map<std::string, std::shared_ptr<LogRate>, std::less<>> _rates;
  std::mutex _watchMtx;
  std::vector<std::function<bool()>> _watchers;
};

// While it lives, LOG_PEER_CAUSED lines written on this thread are bounded by `group`'s kinds
// (null: not bounded). Scopes nest; the innermost counts.
class LogRateScope {
 public:
  explicit LogRateScope(std::shared_ptr<LogRateGroup> group);
  ~LogRateScope();
  LogRateScope(const LogRateScope&) = delete;
  LogRateScope& operator=(const LogRateScope&) = delete;

  // The bound of `kind` in the current scope's group; null outside a scope.
  static std::shared_ptr<LogRate> current(const char* kind);

 private:
  std::shared_ptr<LogRateGroup> _group;
  LogRateGroup* _outer;
};

// The groups whose runs under way are counted when the process stops: a main makes one, adds
// the group of each listener once it listens, and its stop-signal thread calls endRuns() before
// the process ends.
class LogRunsAtStop {
 public:
  void add(const std::shared_ptr<LogRateGroup>& group);
  void endRuns() const;

 private:
  mutable std::mutex _mtx;
  std::vector<std::weak_ptr<LogRateGroup>> _groups;
};

// True when there is no bound (null) or the bound lets the line through.
inline bool logAllowed(const std::shared_ptr<LogRate>& rate) { return !rate || rate->allow(); }

// LOG(severity) when the bound lets the line through; else nothing is formatted or written.
#define LOG_BOUNDED(rate, severity) \
  !logAllowed(rate) ? (void)0 : google::LogMessageVoidify() & LOG(severity)
// A line a peer's bytes cause, bounded by its kind in the listener of the current scope.
#define LOG_PEER_CAUSED(kind, severity) LOG_BOUNDED(LogRateScope::current(kind), severity)
