// glibc guards its time-zone state with an internal lock that ThreadSanitizer cannot see;
// glog reads that state for every log line, so two threads logging at once are reported as
// a race inside tzset. Nothing of ours is involved.
extern "C" const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n"
         "race:google::LogMessageTime::CalcGmtOffset\n";
}
