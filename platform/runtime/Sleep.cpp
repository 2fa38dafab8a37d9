/*
 * Blocks the calling thread through nanosleep; 1500 ms, for example, becomes tv_sec 1 and tv_nsec
 * 500000000.
 */
#include <cerrno>
#include <ctime>

#include "platform/runtime/Sleep.h"

void sleep_for_resumed(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  timespec req;
  req.tv_sec = time_t(duration.count() / 1000000000);
  req.tv_nsec = long(duration.count() % 1000000000);
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}
