#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // With TZ unset, glibc re-reads the zone on every log line's time conversion under a lock
  // that ThreadSanitizer cannot see; naming the zone once keeps logging threads quiet.
  setenv("TZ", ":/etc/localtime", 0);
#ifdef TRK_EMULATOR
  // Under user-mode emulation a program cannot start another emulated program (the thread-safe
  // style re-executes the test program): death tests fork without exec there.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = false;
  google::InitGoogleLogging(argv[0]);
  return RUN_ALL_TESTS();
}
