// Selection end to end, as a black box: the real trkhost on temporary roots, `devsim --detect`
// playing the detector with two persons, and `devsim send` playing device 5. A tap on a
// person selects exactly that box; a tap on empty space is refused and leaves no target; the
// removal command drops the selection.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Bytes.h"
#include "tests/support/Emulator.h"
#include "tests/support/TrkhostProcess.h"

namespace {

using trktest::Bytes;
using trktest::cat;
using trktest::f32;

// Runs a program to its end; its first line of output and its exit status.
struct Outcome {
  std::string line;
  int status = -1;
};
Outcome runTool(const std::vector<std::string>& program) {
  const std::vector<std::string> args = trktest::emulated(program);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  Outcome out;
  FILE* f = ::fdopen(fds[0], "r");
  char buf[8192];
  if (f && ::fgets(buf, sizeof buf, f)) {
    out.line = buf;
    if (!out.line.empty() && out.line.back() == '\n') out.line.pop_back();
  }
  if (f) ::fclose(f);
  if (spawned) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return out;
}

std::string hex(const Bytes& b) {
  std::string s;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02X", v);
    s += two;
  }
  return s;
}
// The payload of a "REPLY ..., payload = [AA 01]" line; empty when the line is not a reply.
Bytes replyPayload(const std::string& line) {
  Bytes out;
  if (line.rfind("REPLY ", 0) != 0) return out;
  const size_t open = line.rfind('['), close = line.rfind(']');
  if (open == std::string::npos || close == std::string::npos) return out;
  std::istringstream in(line.substr(open + 1, close - open - 1));
  std::string byte;
  while (in >> byte) out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
  return out;
}

class SelectionEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override { std::cout << "---- trkhost output\n" << host.output() << "---- end\n"; }

  Outcome detect(const std::vector<std::string>& boxes) {
    std::vector<std::string> args{DEVSIM_PATH, "--detect", host.dataRoot + "/run/detect.sock", "persons"};
    args.insert(args.end(), boxes.begin(), boxes.end());
    return runTool(args);
  }
  // One request of set 3 from device 5; the reply's payload (empty when none came).
  Bytes send(uint16_t id, const Bytes& payload) {
    const Outcome o = runTool({DEVSIM_PATH, "--bus", host.bus, "send", "--seq", std::to_string(++seq), "3",
                               std::to_string(id), "0x12", hex(payload)});
    return replyPayload(o.line);
  }
  // The body boxes TRK_SVC_FETCH_USER_INFO lists, as their 16 bytes each.
  std::vector<Bytes> userBoxes() {
    const Bytes r = send(0x5A, {});
    std::vector<Bytes> boxes;
    if (r.size() < 2 || r[0] != 0 || r.size() != 2 + 18 * size_t(r[1])) {
      ADD_FAILURE() << "user information: " << hex(r);
      return boxes;
    }
    for (size_t i = 0; i < r[1]; ++i) boxes.emplace_back(r.begin() + 2 + 18 * i + 2, r.begin() + 2 + 18 * (i + 1));
    return boxes;
  }

  trktest::TrkhostProcess host;
  int seq = 200;
};

Bytes boxBytes(float l, float t, float r, float b) { return cat(cat(f32(l), f32(t)), cat(f32(r), f32(b))); }
Bytes point(float x, float y) { return cat(f32(x), f32(y)); }

TEST_F(SelectionEndToEnd, TapSelectsThePersonUnderItAndRemovalDropsIt) {
  ASSERT_TRUE(host.start());
  // The feed comes up with the service: send until it answers.
  Outcome fed;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    fed = detect({"0.1,0.1,0.3,0.5", "0.6,0.2,0.9,0.8"});
    if (fed.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(fed.line, "SENT");
  // The hub comes up too: ask until it answers.
  Bytes answer;
  while (std::chrono::steady_clock::now() < end && (answer = send(0x50, {})).empty()) {
  }
  ASSERT_FALSE(answer.empty()) << "the hub never answered";

  const Bytes right = boxBytes(0.6f, 0.2f, 0.9f, 0.8f);
  EXPECT_EQ(send(0x63, point(0.75f, 0.5f)), Bytes{0});
  EXPECT_EQ(userBoxes(), std::vector<Bytes>{right});

  EXPECT_EQ(send(0x63, point(0.5f, 0.9f)), Bytes{254}) << "empty space";
  EXPECT_TRUE(userBoxes().empty());

  EXPECT_EQ(send(0x63, point(0.75f, 0.5f)), Bytes{0});
  EXPECT_EQ(userBoxes(), std::vector<Bytes>{right});
  EXPECT_EQ(send(0x66, {}), Bytes{0});
  EXPECT_TRUE(userBoxes().empty());

  // A line the feed refuses is reported and changes nothing.
  const Outcome bad = detect({"0.1,0.1,1.2,0.5"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.line, "ERR a value outside [0, 1]");
  EXPECT_EQ(send(0x63, point(0.2f, 0.3f)), Bytes{0});
  EXPECT_EQ(userBoxes(), std::vector<Bytes>{boxBytes(0.1f, 0.1f, 0.3f, 0.5f)});
}

}  // namespace
