#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // With TZ unset, glibc re-reads the zone on every log line's time conversion under a lock
  // that ThreadSanitizer cannot see; naming the zone once keeps logging threads quiet.
  setenv("TZ", ":/etc/localtime", 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = false;
  google::InitGoogleLogging(argv[0]);
  return RUN_ALL_TESTS();
}
