// Start-up of the service program, as a process: each row starts the built trkhost with
// its own binary and user-data roots, reads what it logs, and stops it (or sees it end).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/util/filebuffer.h"
#include "platform/util/helper.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

struct RunResult {
  std::string output;   // stdout and stderr, interleaved
  bool ended = false;   // the process ended by itself
  int status = 0;       // its wait status when it ended
};

// Starts trkhost with `args` and reads its output until `stopAt` appears in it (then the
// process is killed), until it ends, or until `deadline` passes.
RunResult run_trkhost(const std::vector<std::string>& args, const std::string& stopAt,
                      std::chrono::seconds deadline = std::chrono::seconds(60)) {
  RunResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> all{TRKHOST_PATH};
  all.insert(all.end(), args.begin(), args.end());
  all = trktest::emulated(all);
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.output = "cannot start " + std::string(TRKHOST_PATH);
    return r;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool open = true;
  while (open && std::chrono::steady_clock::now() < end) {
    if (!stopAt.empty() && r.output.find(stopAt) != std::string::npos) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
      } else {
        open = false;  // every writer is gone: the process ended
      }
    }
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid || (!open && waitpid(pid, &status, 0) == pid)) {
    r.ended = true;
    r.status = status;
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  // Sanitizer reports of the child fail the test through the test's own output.
  std::cout << "---- trkhost output\n" << r.output << "---- end\n";
  return r;
}

// The binary root: the project's configuration files, with the private server's port off
// so that no test listens beyond this machine's loopback.
class Roots {
 public:
  Roots() : bin("trkhost_bin"), data("trkhost_data") {
    helper::path_create_directory(bin.path() + "/config/common");
    for (const char* f : {"default.json", "enum.json", "param_horizontal.json", "networks.json"}) {
      filebuffer::write(bin.path() + "/config/common/" + f,
                        filebuffer::read(std::string(TRK_SOURCE_DIR) + "/config/common/" + f), true);
    }
    edit_config([](nlohmann::json& j) { j["AIPrivateServer"]["port"] = 0; });
  }
  void edit_config(const std::function<void(nlohmann::json&)>& edit) {
    const std::string file = bin.path() + "/config/common/default.json";
    nlohmann::json j = nlohmann::json::parse(filebuffer::read(file));
    edit(j);
    filebuffer::write(file, j.dump(2), true);
  }
  std::string cfg(const std::string& name) const { return bin.path() + "/config/common/" + name; }

  TempDir bin;
  TempDir data;
};

// True when the patterns match lines of `text` in this order (each on a later line than the
// one before). `missing` gets the first pattern not found.
bool lines_in_order(const std::string& text, const std::vector<std::string>& patterns, std::string* missing) {
  std::istringstream in(text);
  std::string line;
  size_t next = 0;
  while (next < patterns.size() && std::getline(in, line)) {
    if (std::regex_search(line, std::regex(patterns[next]))) ++next;
  }
  if (next < patterns.size()) *missing = patterns[next];
  return next == patterns.size();
}

std::string quote(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// Lines of the start-up, in order, with the roots given.
std::vector<std::string> startup_lines(const std::string& bin, const std::string& data) {
  return {"W.*\\] Config Global Path$",
          "W.*\\] Binary path: " + quote(bin) + "$",
          "W.*\\] Userdata path: " + quote(data) + "$",
          "W.*\\] ParamCfg Config$",
          "W.*\\] loading configure file from " + quote(bin) + "/config/common/default\\.json$",
          "W.*\\] ParamCfg init successfully\\.$",
          "W.*\\] Load Enum Configuration$",
          "W.*\\] Load Enum Successfully\\.$",
          "W.*\\] Load ParamStore$",
          "W.*\\] Load ParamStore Successfully\\.$",
          "W.*\\] Load UsetPB$",
          "W.*\\] Load UsetPB Successfully\\.$",
          "W.*\\] Init LogServer$",
          "W.*\\] Init LogServer Successfully\\.$",
          "W.*\\] Init Transceiver$",
          "W.*\\] Init Transceiver Successfully\\.$",
          "W.*\\] Collect NetworkDetail$",
          "W.*\\] Collect NetworkDetail Successfully\\.$",
          "W.*\\] Init Network$",
          "W.*\\] Init Network Successfully\\.$",
          "W.*\\] TRKSVC Initialized Successfully\\.$"};
}

struct Row {
  const char* what;
  // Arguments from the roots (bin, data).
  std::function<std::vector<std::string>(const std::string&, const std::string&)> args;
  std::function<void(Roots&)> setup;
  // Patterns expected in order; the last one ends the run when the service keeps running.
  std::function<std::vector<std::string>(const std::string&, const std::string&)> expect;
  bool fatal;           // the process ends with a fatal check
  const char* absent;   // a pattern that must not appear (empty: none)
};

std::vector<std::string> flags(const std::string& bin, const std::string& data) {
  return {"--glogStderrThreshold=WARNING", "--binaryRootPath=" + bin, "--userdataRootPath=" + data};
}

TEST(TrkhostStartup, Table) {
  rlimit files{};  // the service inherits the limit it logs
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_max, rlim_t(256));
  files.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  const std::vector<Row> rows = {
      {"binary root missing, reported before the user-data root",
       [](const std::string&, const std::string&) { return std::vector<std::string>{"--glogStderrThreshold=WARNING"}; },
       nullptr,
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"Config Global Path$", "F.*Check failed: not binaryRoot\\.empty\\(\\) "};
       },
       true, "userdataRoot"},
      {"user-data root missing",
       [](const std::string& b, const std::string&) {
         return std::vector<std::string>{"--glogStderrThreshold=WARNING", "--binaryRootPath=" + b};
       },
       nullptr,
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"F.*Check failed: not userdataRoot\\.empty\\(\\) "};
       },
       true, "Binary path"},
      {"threshold in lower case",
       [](const std::string& b, const std::string& d) {
         return std::vector<std::string>{"--glogStderrThreshold=warning", "--binaryRootPath=" + b,
                                         "--userdataRootPath=" + d};
       },
       nullptr,
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"Check failed: it != mapDesc2Type\\.end\\(\\) warning"};
       },
       true, "Config Global Path"},
      {"root of /",
       [](const std::string&, const std::string& d) { return flags("/", d); }, nullptr,
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"W.*\\] Binary path: $", "W.*\\] cannot find /config/common/default\\.json$",
                                         "F.*Check failed: helper::path_exists\\(cfgfile\\) cannot find "
                                         "/config/common/default\\.ep$"};
       },
       true, ""},
      {"roots ending in //: one slash is cut",
       [](const std::string& b, const std::string& d) { return flags(b + "//", d + "//"); }, nullptr,
       [](const std::string& b, const std::string& d) {
         return std::vector<std::string>{"W.*\\] Binary path: " + quote(b) + "/$",
                                         "W.*\\] Userdata path: " + quote(d) + "/$",
                                         "W.*\\] loading configure file from " + quote(b) +
                                             "//config/common/default\\.json$",
                                         "W.*\\] TRKSVC Initialized Successfully\\.$"};
       },
       false, ""},
      {"only default.ep: refused, encrypted files are not supported",
       flags,
       [](Roots& r) {
         filebuffer::write(r.cfg("default.ep"), filebuffer::read(r.cfg("default.json")), true);
         helper::path_remove(r.cfg("default.json"));
       },
       [](const std::string& b, const std::string&) {
         return std::vector<std::string>{"W.*\\] cannot find " + quote(b) + "/config/common/default\\.json$",
                                         "W.*\\] loading configure file from " + quote(b) + "/config/common/default\\.ep$",
                                         "F.*default\\.ep: encrypted files are not supported by this runtime"};
       },
       true, "ParamCfg init successfully"},
      {"both configuration files: the JSON one wins",
       flags, [](Roots& r) { filebuffer::write(r.cfg("default.ep"), "\x01\x02 not JSON", true); },
       [](const std::string& b, const std::string&) {
         return std::vector<std::string>{"W.*\\] loading configure file from " + quote(b) + "/config/common/default\\.json$",
                                         "W.*\\] ParamCfg init successfully\\.$",
                                         "W.*\\] Load Enum Successfully\\.$"};
       },
       false, "cannot find .*default\\.json"},
      {"enumeration file missing",
       flags, [](Roots& r) { helper::path_remove(r.cfg("enum.json")); },
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"W.*\\] Load Enum Configuration$",
                                         "F.*Check failed: helper::path_exists\\(file\\) "};
       },
       true, "Load Enum Successfully"},
      {"a LogOptions key absent",
       flags, [](Roots& r) { r.edit_config([](nlohmann::json& j) { j["LogOptions"].erase("showCommDetail"); }); },
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"W.*\\] Init Transceiver$",
                                         "F.*Check failed: ! \\(exactOneValue && value\\.size\\(\\) != 1\\) "
                                         "LogOptions/showCommDetail: $"};
       },
       true, "Init Transceiver Successfully"},
      {"success: every start-up line in order, then the run loop",
       [](const std::string& b, const std::string& d) {
         auto a = flags(b, d);
         a.push_back("--interval=-1");  // accepted, changes nothing
         a.push_back("--autoTestOpt=SimulateCamera");
         return a;
       },
       nullptr,
       [](const std::string& b, const std::string& d) {
         auto lines = startup_lines(b, d);
         // The descriptor limit (set below) and the listeners' caps, once.
         lines.push_back("W.*\\] Descriptor limit 256; connections at most: private server 16, device bus 32, "
                         "detection feed 8 \\(a connection idle 10 s gives its slot to a newcomer\\)$");
         for (const char* n : {"0", "1", "2"}) lines.push_back(std::string("W.*\\] Run ipu count: ") + n + "$");
         return lines;
       },
       false, "^F"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Roots roots;
    if (row.setup) row.setup(roots);
    const std::string& b = roots.bin.path();
    const std::string& d = roots.data.path();
    const std::vector<std::string> expect = row.expect(b, d);
    // A running service is stopped once the last expected line is out (with its newline).
    std::string stopAt;
    if (!row.fatal) {
      const std::string last = expect.back();
      stopAt = last.substr(last.find("\\] ") + 3);
      stopAt = std::regex_replace(stopAt, std::regex(R"(\\(.))"), "$1");
      if (!stopAt.empty() && stopAt.back() == '$') stopAt.back() = '\n';
    }
    const RunResult r = run_trkhost(row.args(b, d), stopAt);
    std::string missing;
    EXPECT_TRUE(lines_in_order(r.output, expect, &missing)) << "missing, in order: " << missing;
    if (row.fatal) {
      EXPECT_TRUE(r.ended && WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT)
          << "expected an end by a fatal check";
    } else {
      EXPECT_FALSE(r.ended) << "the service ended";
    }
    if (row.absent[0] != '\0') {
      std::string unused;
      EXPECT_FALSE(lines_in_order(r.output, {row.absent}, &unused)) << "unexpected: " << row.absent;
    }
  }
}

}  // namespace
