#pragma once
// The process's stop signals, SIGINT and SIGTERM, taken by one thread ("StopSignals"), so that
// what the process still owes the medium is written before it ends:
//
//   int main() {
//     const StopSignals stop = StopSignals::blockAtStart();  // first, before any thread starts
//     ...
//     stop.startThread([](int sig) { /* write what is owed */ });  // then the process ends by sig
//   }
//
// A stop signal that was ignored when the process started (a background job of a script
// ignores SIGINT) stays ignored: it is neither blocked nor taken, and nothing changes its
// action. On the first signal taken, the thread restores the default action of every stop
// signal it takes and unblocks them in itself before it calls `onStop`: a second stop signal
// then ends the process at once, even while `onStop` waits (on a write stalled on the medium,
// say). Every other thread keeps them blocked, so they reach only this one.

#include <signal.h>

#include <functional>

class StopSignals {
 public:
  // Notes which stop signals are ignored and blocks the others in the calling thread, whose
  // mask every thread started later inherits. Call it before any thread starts.
  static StopSignals blockAtStart();

  // True for a stop signal that this process takes (it was not ignored at start).
  bool takes(int sig) const;

  // Starts the detached thread that waits for the first stop signal taken and then calls
  // `onStop(sig)` as described above. `onStop` may end the process itself (endBy); when it
  // returns, the thread ends the process by the signal. Nothing is started when every stop
  // signal is ignored.
  void startThread(std::function<void(int sig)> onStop) const;

  // Ends the process by `sig` with its default action, as if it had never been blocked.
  [[noreturn]] static void endBy(int sig);

 private:
  sigset_t _taken;
};
