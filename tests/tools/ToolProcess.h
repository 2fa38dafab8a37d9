#pragma once
// A built tool as a child process: arguments, extra environment, its stdout and stderr in a
// log file; and a helper that runs a program to its end and returns its output.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Emulator.h"

namespace trktest {

class ToolProcess {
 public:
  ToolProcess(std::string path, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
              std::string log)
      : _path(std::move(path)), _args(std::move(args)), _env(std::move(env)), _log(std::move(log)) {}
  ~ToolProcess() { stop(); }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  bool start() {
    std::vector<std::string> cmd{_path};
    cmd.insert(cmd.end(), _args.begin(), _args.end());
    cmd = emulated(cmd);
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    _pid = ::fork();
    if (_pid < 0) return false;
    if (_pid == 0) {
      const int fd = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& kv : _env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return true;
  }

  // Waits for the process to end by itself; its exit status, or -1 after the time-out.
  int wait(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (_pid > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Sends the signal and reaps the process; its wait status, or -1 when it is not running.
  int signal(int sig) {
    if (_pid <= 0) return -1;
    ::kill(_pid, sig);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    return status;
  }

  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

  std::string output() const {
    std::ifstream in(_log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Starts the tool and waits up to `timeoutMs` for `text` (its listening line). The frame
  // servers' fixed ports lie in the range the system hands out to outgoing connections, so a
  // connection of another test (or of anything else on the machine) can hold one: open, or, once
  // its client closed it first, in TIME_WAIT for 60 s, which even SO_REUSEADDR does not get past
  // when the client did not set it. The tool then ends with "Address already in use" and is
  // started again, for up to 65 s in all. Any other early end is a failure.
  bool startListening(const std::string& text, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto retryEnd = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, kPortHeldMs));
    for (;;) {
      if (!start()) return false;
      const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
      bool ended = false;
      while (Clock::now() < end) {
        if (output().find(text) != std::string::npos) return true;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
          _pid = -1;
          ended = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended || output().find("Address already in use") == std::string::npos) return false;
      if (Clock::now() >= retryEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  bool waitFor(const std::string& text, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string _path;
  std::vector<std::string> _args;
  std::vector<std::pair<std::string, std::string>> _env;
  std::string _log;
  pid_t _pid = -1;
  static constexpr int kPortHeldMs = 65000;  // TIME_WAIT (60 s) and a margin
};

// Runs a shell command to its end; its standard output and exit status.
inline std::pair<std::string, int> run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {out, -1};
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace trktest
