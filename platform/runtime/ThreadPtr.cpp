/*
 * Names threads through pthread calls and hands out shared thread handles.
 */
#include "platform/runtime/ThreadPtr.h"

#include <pthread.h>

void setThreadName(const std::string& name) {
  // Linux refuses a name over 15 characters outright, so it is cut first.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

std::string getThreadName() {
  char buf[32] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

std::shared_ptr<std::thread> produce_ThreadPtr(std::function<void()> body, const std::string& name) {
  auto* t = new std::thread([body = std::move(body), name] {
    setThreadName(name);
    body();
  });
  // Destroying a joinable std::thread would call std::terminate.
  return std::shared_ptr<std::thread>(t, [](std::thread* th) {
    if (th->joinable()) th->detach();
    delete th;
  });
}
