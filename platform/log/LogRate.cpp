// The bound on log lines of one kind: see LogRate.h.
#include "platform/log/LogRate.h"

LogRate::LogRate(std::string what, int perSecond, LogClock clock)
    : _what(std::move(what)), _perSecond(perSecond), _clock(std::move(clock)) {}

LogRate::~LogRate() {
  std::lock_guard<std::mutex> lk(_mtx);
  reportRun(false);
}

bool LogRate::allow() {
  const auto t = now();
  bool allowed = false;
  bool runStarted = false;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    // A run that has gone quiet is closed before this line is judged, so its count is written
    // ahead of the line, and a line left out now starts a new run instead of lengthening the old
    // one.
    endQuietRun(t);
    // The window opens with the first line to arrive after the previous one expired, not on clock
    // seconds.
    if (!_windowOpen || t - _windowStart >= std::chrono::seconds(1)) {
      _windowOpen = true;
      _windowStart = t;
      _inWindow = 0;
    }
    if (_inWindow < _perSecond) {
      ++_inWindow;
      allowed = true;
    } else {
      runStarted = leaveOut(t);
    }
  }
  // Outside this one's lock: the group locks the others one at a time.
  if (allowed || runStarted) {
    if (auto group = _group.lock()) {
      if (allowed) {
        // Skips this kind, whose own quiet run was already closed above under its lock.
        group->endQuietRuns(this);
      } else {
        group->runStarted();
      }
    }
  }
  return allowed;
}

bool LogRate::leaveOut(Clock::time_point t) {
  const bool starts = _run == 0;
  // Counting the minute from the run's start keeps a short run from writing a "so far" line. If
  // lines keep being left out from 0 s, the first one at or after 60 s writes the count, itself
  // included.
  if (starts) _lastReport = t;
  ++_run;
  ++_total;
  _lastLeftOut = t;
  if (t - _lastReport >= std::chrono::minutes(1)) {
    reportRun(true);
    _lastReport = t;
  }
  return starts;
}

std::optional<LogRate::Clock::duration> LogRate::endQuietRun() {
  const auto t = now();
  std::lock_guard<std::mutex> lk(_mtx);
  return endQuietRun(t);
}

// If the last line was left out 0.3 s ago, the run stays open and 0.7 s is returned. Once a full
// second has passed, the count is logged and nothing is returned.
std::optional<LogRate::Clock::duration> LogRate::endQuietRun(Clock::time_point t) {
  if (_run == 0) return std::nullopt;
  const Clock::duration quietFor = t - _lastLeftOut;
  if (quietFor >= kQuiet) {
    reportRun(false);
    return std::nullopt;
  }
  return kQuiet - quietFor;
}

void LogRate::endRun() {
  std::lock_guard<std::mutex> lk(_mtx);
  reportRun(false);
}

uint64_t LogRate::notLogged() const {
  std::lock_guard<std::mutex> lk(_mtx);
  return _total;
}

void LogRate::reportRun(bool soFar) {
  if (_run == 0) return;
  LOG(WARNING) << _what << ": " << _run << " not logged" << (soFar ? " so far" : "") << " (more than "
               << _perSecond << " a second)";
  // A "so far" report keeps the count, so later reports are cumulative. A final one clears it, so
  // ending the same run twice logs it once.
  if (!soFar) _run = 0;
}

std::shared_ptr<LogRate> LogRateGroup::get(const std::string& kind) { return get(kind.c_str()); }

std::shared_ptr<LogRate> LogRateGroup::get(const char* kind) {
  std::lock_guard<std::mutex> lk(_mtx);
  auto it = _rates.find(kind);
  if (it != _rates.end()) return it->second;
  auto rate = std::make_shared<LogRate>(_prefix + kind, kLogLinesPerSecond, _clock);
  // Weak, because the group's map owns the rate and a strong pointer back would keep both alive
  // for good. A group not held by a shared_ptr leaves this empty, and its kinds then neither close
  // each other's runs nor wake watchers.
  rate->_group = weak_from_this();
  _rates.emplace(kind, rate);
  return rate;
}

std::optional<LogRate::Clock::duration> LogRateGroup::endQuietRuns(const LogRate* except) {
  // The pointers are copied so that the group's lock is not held while each rate takes its own
  // lock and writes its line.
  std::vector<std::shared_ptr<LogRate>> rates;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    for (auto& kv : _rates)
      if (kv.second.get() != except) rates.push_back(kv.second);
  }
  std::optional<LogRate::Clock::duration> next;
  for (auto& r : rates) {
    const auto left = r->endQuietRun();
    if (left && (!next || *left < *next)) next = left;
  }
  return next;
}

void LogRateGroup::endRuns() {
  std::vector<std::shared_ptr<LogRate>> rates;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    for (auto& kv : _rates) rates.push_back(kv.second);
  }
  for (auto& r : rates) r->endRun();
}

void LogRateGroup::addRunWatcher(std::function<bool()> watcher) {
  std::lock_guard<std::mutex> lk(_watchMtx);
  _watchers.push_back(std::move(watcher));
}

void LogRateGroup::runStarted() {
  std::lock_guard<std::mutex> lk(_watchMtx);
  while (!_watchers.empty()) {
    // Runs with _watchMtx held, so a watcher must not add a watcher or start a run in this group,
    // or it would deadlock.
    if (_watchers.front()()) return;
    _watchers.erase(_watchers.begin());
  }
}

namespace {
thread_local LogRateGroup* t_scopeGroup = nullptr;
}  // namespace

LogRateScope::LogRateScope(std::shared_ptr<LogRateGroup> group) : _group(std::move(group)), _outer(t_scopeGroup) {
  t_scopeGroup = _group.get();
}

// Scopes must end in reverse order on the thread that made them, or a stale pointer would be put
// back.
LogRateScope::~LogRateScope() { t_scopeGroup = _outer; }

std::shared_ptr<LogRate> LogRateScope::current(const char* kind) {
  return t_scopeGroup ? t_scopeGroup->get(kind) : nullptr;
}

void LogRunsAtStop::add(const std::shared_ptr<LogRateGroup>& group) {
  if (!group) return;
  std::lock_guard<std::mutex> lk(_mtx);
  _groups.push_back(group);
}

void LogRunsAtStop::endRuns() const {
  std::vector<std::shared_ptr<LogRateGroup>> groups;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    // A group that has already gone is skipped.
    for (const auto& g : _groups)
      if (auto live = g.lock()) groups.push_back(live);
  }
  for (auto& g : groups) g->endRuns();
}
