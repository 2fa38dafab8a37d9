// The bound on log lines of one kind: see LogRate.h.
#include "platform/log/LogRate.h"

#include <glog/logging.h>

#include <vector>

LogRate::LogRate(std::string what, int perSecond) : _what(std::move(what)), _perSecond(perSecond) {}

LogRate::~LogRate() {
  std::lock_guard<std::mutex> lk(_mtx);
  reportRun(false);
}

bool LogRate::allow() {
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lk(_mtx);
    endQuietRun(now);
    if (now - _windowStart >= std::chrono::seconds(1)) {
      _windowStart = now;
      _inWindow = 0;
    }
    if (_inWindow >= _perSecond) return leaveOut(now);
    ++_inWindow;
  }
  // Outside this one's lock: the group locks the others one at a time.
  if (auto group = _group.lock()) group->endQuietRuns(this);
  return true;
}

bool LogRate::leaveOut(Clock::time_point now) {
  if (_run == 0) _lastReport = now;
  ++_run;
  ++_total;
  _lastLeftOut = now;
  if (now - _lastReport >= std::chrono::minutes(1)) {
    reportRun(true);
    _lastReport = now;
  }
  return false;
}

void LogRate::endQuietRun() {
  std::lock_guard<std::mutex> lk(_mtx);
  endQuietRun(Clock::now());
}

void LogRate::endQuietRun(Clock::time_point now) {
  if (_run > 0 && now - _lastLeftOut >= std::chrono::seconds(1)) reportRun(false);
}

uint64_t LogRate::notLogged() const {
  std::lock_guard<std::mutex> lk(_mtx);
  return _total;
}

void LogRate::reportRun(bool soFar) {
  if (_run == 0) return;
  LOG(WARNING) << _what << ": " << _run << " not logged" << (soFar ? " so far" : "") << " (more than "
               << _perSecond << " a second)";
  if (!soFar) _run = 0;
}

std::shared_ptr<LogRate> LogRateGroup::get(const std::string& kind) {
  std::lock_guard<std::mutex> lk(_mtx);
  auto& rate = _rates[kind];
  if (!rate) {
    rate = std::make_shared<LogRate>(_prefix + kind);
    rate->_group = weak_from_this();
  }
  return rate;
}

void LogRateGroup::endQuietRuns(const LogRate* except) {
  std::vector<std::shared_ptr<LogRate>> rates;
  {
    std::lock_guard<std::mutex> lk(_mtx);
    for (auto& kv : _rates)
      if (kv.second.get() != except) rates.push_back(kv.second);
  }
  for (auto& r : rates) r->endQuietRun();
}
