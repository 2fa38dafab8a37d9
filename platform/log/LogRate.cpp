// The bound on log lines of one kind: see LogRate.h.
#include "platform/log/LogRate.h"

#include <glog/logging.h>

LogRate::LogRate(std::string what, int perSecond) : _what(std::move(what)), _perSecond(perSecond) {}

LogRate::~LogRate() {
  std::lock_guard<std::mutex> lk(_mtx);
  reportRun(false);
}

bool LogRate::allow() {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lk(_mtx);
  if (_run > 0 && now - _lastLeftOut >= std::chrono::seconds(1)) reportRun(false);
  if (now - _windowStart >= std::chrono::seconds(1)) {
    _windowStart = now;
    _inWindow = 0;
  }
  if (_inWindow < _perSecond) {
    ++_inWindow;
    return true;
  }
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
