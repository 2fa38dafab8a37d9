#include "platform/runtime/StopSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "platform/runtime/ThreadPtr.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

void setDefaultAction(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

}  // namespace

StopSignals StopSignals::blockAtStart() {
  StopSignals stop;
  sigemptyset(&stop._taken);
  for (const int sig : kStopSignals) {
    struct sigaction now {};
    // A blocked signal is queued even when its action is to ignore it: an ignored one is
    // left out of the mask, or sigwait would take it.
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&stop._taken, sig);
  }
  pthread_sigmask(SIG_BLOCK, &stop._taken, nullptr);
  return stop;
}

bool StopSignals::takes(int sig) const { return sigismember(&_taken, sig) == 1; }

void StopSignals::startThread(std::function<void(int sig)> onStop) const {
  bool any = false;
  for (const int sig : kStopSignals) any = any || takes(sig);
  if (!any) return;
  const StopSignals self = *this;
  std::thread([self, onStop = std::move(onStop)] {
    setThreadName("StopSignals");
    int sig = 0;
    while (sigwait(&self._taken, &sig) != 0) {
    }
    // From here on a second stop signal ends the process by its default action, whatever
    // onStop waits for.
    for (const int s : kStopSignals) {
      if (self.takes(s)) setDefaultAction(s);
    }
    pthread_sigmask(SIG_UNBLOCK, &self._taken, nullptr);
    onStop(sig);
    endBy(sig);
  }).detach();
}

void StopSignals::endBy(int sig) {
  setDefaultAction(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);  // pending for this thread while it is blocked here, delivered once unblocked
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);  // not reached
}
