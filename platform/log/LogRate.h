#pragma once
// A bound on the log lines of one kind that peers on the network cause ("Connect : " lines of
// one listener, its bad headers): at most kLogLinesPerSecond of them are written in any one
// second; those over the bound are counted, not written. A run of lines left out ends once a
// whole second passes without one; the next line let through then comes after one line giving
// the run's count, and so does the LogRate's end (its listener closed). A run that does not
// end still shows its count so far once a minute. The kinds of one source form a
// LogRateGroup: a line of any of them also brings the counts of the others' ended runs.
//
//   auto connects = std::make_shared<LogRate>("TCP server 0.0.0.0:36800: \"Connect : \" lines");
//   if (logAllowed(connects)) LOG(WARNING) << "Connect : " << peer;
//   // "TCP server 0.0.0.0:36800: "Connect : " lines: 1234 not logged (more than 10 a second)"
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

constexpr int kLogLinesPerSecond = 10;

class LogRateGroup;

class LogRate {
 public:
  explicit LogRate(std::string what, int perSecond = kLogLinesPerSecond);
  ~LogRate();
  LogRate(const LogRate&) = delete;
  LogRate& operator=(const LogRate&) = delete;

  // True when the line may be written now; false when it is counted instead.
  bool allow();
  // Lines counted and not written since the start.
  uint64_t notLogged() const;
  // Logs the count of a run that has ended (a second without a line left out).
  void endQuietRun();

 private:
  friend class LogRateGroup;
  using Clock = std::chrono::steady_clock;
  void reportRun(bool soFar);  // under _mtx
  void endQuietRun(Clock::time_point now);  // under _mtx
  bool leaveOut(Clock::time_point now);     // under _mtx: counts the line; false
  std::weak_ptr<LogRateGroup> _group;

  const std::string _what;
  const int _perSecond;
  mutable std::mutex _mtx;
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
  // `prefix` starts each kind's name ("TCP server 0.0.0.0:36800: ").
  explicit LogRateGroup(std::string prefix) : _prefix(std::move(prefix)) {}
  std::shared_ptr<LogRate> get(const std::string& kind);
  // Logs the counts of the ended runs of every kind but `except`.
  void endQuietRuns(const LogRate* except);

 private:
  const std::string _prefix;
  std::mutex _mtx;
  std::map<std::string, std::shared_ptr<LogRate>> _rates;
};

// True when there is no bound (null) or the bound lets the line through.
inline bool logAllowed(const std::shared_ptr<LogRate>& rate) { return !rate || rate->allow(); }
