#pragma once
// Named threads. The name is set for the OS (at most 15 characters show in ps and top).
// The handle the owner keeps may be dropped at any time: a thread still running is then
// detached, never terminated.

#include <functional>
#include <memory>
#include <string>
#include <thread>

std::shared_ptr<std::thread> produce_ThreadPtr(std::function<void()> body, const std::string& name);

// Sets the OS name of the calling thread.
void setThreadName(const std::string& name);
// The OS name of the calling thread.
std::string getThreadName();
