#pragma once
// The built service program as a child process for end-to-end tests: a temporary binary root
// with the project's configuration (private server off unless given a port, device bus at
// "run/devbus.sock"), a temporary user-data root where the bus opens, and the program's output
// in a log file; signals can be ignored from its start, as a script's background job ignores
// SIGINT.
// Needs TRK_SOURCE_DIR and TRKHOST_PATH defined by the test's build.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Emulator.h"

namespace trktest {

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TrkhostProcess {
 public:
  TrkhostProcess() {
    char binTmpl[] = "/tmp/trkhost_bin.XXXXXX";
    char dataTmpl[] = "/tmp/trkhost_data.XXXXXX";
    if (::mkdtemp(binTmpl)) binRoot = binTmpl;
    if (::mkdtemp(dataTmpl)) dataRoot = dataTmpl;
    const std::string cfgDir = binRoot + "/config/common";
    boost::filesystem::create_directories(cfgDir);
    // Copied through streams: copy_file fails across file systems (a tmpfs /tmp) on some kernels.
    for (const char* f : {"enum.json", "param_horizontal.json", "networks.json"})
      std::ofstream(cfgDir + "/" + f) << readText(std::string(TRK_SOURCE_DIR) + "/config/common/" + f);
    nlohmann::json cfg = nlohmann::json::parse(readText(std::string(TRK_SOURCE_DIR) + "/config/common/default.json"));
    cfg["AIPrivateServer"]["port"] = 0;
    cfg["DeviceBus"]["socketPath"] = "run/devbus.sock";
    std::ofstream(cfgDir + "/default.json") << cfg.dump(2);
    bus = dataRoot + "/run/devbus.sock";
    log = dataRoot + "/trkhost.log";
  }

  ~TrkhostProcess() {
    kill(SIGKILL);
    boost::system::error_code ec;
    boost::filesystem::remove_all(binRoot, ec);
    boost::filesystem::remove_all(dataRoot, ec);
  }

  TrkhostProcess(const TrkhostProcess&) = delete;
  TrkhostProcess& operator=(const TrkhostProcess&) = delete;

  // The private feature server on `port` instead of off; before start().
  void setPrivatePort(uint16_t port) {
    const std::string file = binRoot + "/config/common/default.json";
    nlohmann::json cfg = nlohmann::json::parse(readText(file));
    cfg["AIPrivateServer"]["port"] = port;
    std::ofstream(file) << cfg.dump(2);
  }

  // Starts the program with warnings and worse on its stderr, appended to the log (a restart
  // keeps the earlier run's output before the new one); false when fork fails.
  bool start() {
    std::vector<std::string> args = emulated({TRKHOST_PATH, "--binaryRootPath=" + binRoot,
                                              "--userdataRootPath=" + dataRoot, "--glogStderrThreshold=WARNING"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const int sig : ignoredSignals) ::signal(sig, SIG_IGN);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return true;
  }

  // Sends the signal and reaps the process; its wait status, or -1 when it is not running.
  int kill(int sig) {
    if (pid <= 0) return -1;
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  std::string output() const { return readText(log); }

  // Waits for a text in the output; true with the time it was first seen.
  bool waitFor(const std::string& text, int timeoutMs,
               std::chrono::steady_clock::time_point* seen = nullptr) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) {
        if (seen) *seen = std::chrono::steady_clock::now();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string binRoot, dataRoot, bus, log;
  pid_t pid = -1;
  // Signals the program starts with ignored, as a background job of a script does SIGINT.
  std::vector<int> ignoredSignals;
};

}  // namespace trktest
