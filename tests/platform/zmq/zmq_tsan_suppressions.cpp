// libzmq is not built with ThreadSanitizer: the handover between its I/O thread and the
// caller's thread goes through its own lock-free pipes and atomics, which the sanitizer
// cannot see, so accesses that libzmq itself makes are not ours to report. Linked into the
// test programs that drive ZeroMQ sockets; without ThreadSanitizer nobody reads it.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "race:libzmq.so.5\n";
}
