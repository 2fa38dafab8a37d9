#pragma once
// A bound on the log lines of one kind that peers on the network cause ("Connect : " lines of
// one listener, its bad headers): at most kLogLinesPerSecond of them are written in any one
// second; those over the bound are counted, not written. A run of lines left out ends once a
// whole second passes without one; the next line let through is then preceded by one line
// giving the run's count, and so is the LogRate's end (its listener closed). A run that does
// not end still shows its count so far once a minute.
//
//   auto connects = std::make_shared<LogRate>("TCP server 0.0.0.0:36800: \"Connect : \" lines");
//   if (logAllowed(connects)) LOG(WARNING) << "Connect : " << peer;
//   // "TCP server 0.0.0.0:36800: "Connect : " lines: 1234 not logged (more than 10 a second)"
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

constexpr int kLogLinesPerSecond = 10;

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

 private:
  using Clock = std::chrono::steady_clock;
  void reportRun(bool soFar);  // under _mtx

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

// True when there is no bound (null) or the bound lets the line through.
inline bool logAllowed(const std::shared_ptr<LogRate>& rate) { return !rate || rate->allow(); }
