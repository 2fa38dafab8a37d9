// The hub's launch-pad commands, driven as packets through the handler centre and the hub's
// frame: the axis switches, the two refused commands, and the status fetch, which creates the
// process's launch-pad executor (wired as the service wires it, on scripted device ports).

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "Device/AIStatus.h"
#include "Launchpad/LPExecutor.h"
#include "ProcessOptions.h"
#include "tests/Device/HubFixture.h"
#include "tests/support/Wait.h"

using hubtest::Bytes;
using hubtest::HubFixture;

namespace {

const char kRefusal[] = "Do not support LaunchPad in current version: 3.0.1.49";

// The OS names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.push_back(n);
  }
  ::closedir(d);
  return names;
}
bool hasThread(const std::string& name) {
  for (const std::string& n : threadNames())
    if (n == name) return true;
  return false;
}
// The thread names itself once it runs: wait a little for it.
bool threadAppears(const std::string& name) {
  return trktest::waitFor([&] { return hasThread(name); }, std::chrono::milliseconds(5000));
}

class HubLPad : public HubFixture {
 public:
  void SetUp() override {
    HubFixture::SetUp();
    build();
    // The executor the first fetch makes: the fixture's hub, a camera in video mode, a level gimbal.
    LPadExecutor::Options o;
    o.hubBlock = [this] { return hub->getBlock(); };
    o.cameraStatus = [] {
      CameraStatus s{};
      s.mainWorkMode = 1;
      return s;
    };
    o.gimbalView = [] { return uint8_t(0); };
    ProcessOptions<LPadExecutor::Options>::set(o);
    take();
    logs.clear();
  }

  // One request: the replies it caused (type 0x12 wants one).
  std::vector<hubtest::Sent> send(uint8_t type, uint16_t id, const Bytes& payload) {
    deliver(type, id, payload, 3, 0x2345);
    std::vector<hubtest::Sent> replies;
    for (auto& s : take())
      if (s.header.commandId == id && (s.header.packetType & 1)) replies.push_back(std::move(s));
    return replies;
  }
  // The one reply's payload.
  Bytes ask(uint16_t id, const Bytes& payload) {
    std::vector<hubtest::Sent> r = send(0x12, id, payload);
    EXPECT_EQ(r.size(), 1u);
    if (r.size() != 1) return {};
    EXPECT_EQ(r[0].header.packetType, 0x13);
    EXPECT_EQ(r[0].header.destination, 5);
    EXPECT_EQ(r[0].header.sequence, 0x2345);
    return r[0].payload;
  }
  // The log lines after the command's "[CMD]" line.
  std::vector<std::string> linesAfter(const std::string& name) {
    std::vector<std::string> all = logs.lines(), after;
    bool seen = false;
    for (const std::string& l : all) {
      if (seen) after.push_back(l);
      if (l == "[CMD] " + name) seen = true;
    }
    EXPECT_TRUE(seen) << name;
    return after;
  }
};

TEST_F(HubLPad, Commands) {
  struct Row {
    const char* name;
    uint16_t id;
    Bytes payload;
    uint8_t result;
    int pan, pitch;  // the block's bytes 26 and 27 afterwards
    const char* line;  // the one line after "[CMD]", or null for none
  };
  const Row rows[] = {
      {"AI_LP_GIMBAL_CTRL", 0x71, {0, 1}, 0, 0, 1, "pan = 0, pitch = 1"},
      {"AI_LP_GIMBAL_CTRL", 0x71, {2, 0}, 0, 0, 0, "pan = 2, pitch = 0"},       // 2: pan unchanged
      {"AI_LP_GIMBAL_CTRL", 0x71, {1, 255}, 0, 1, 0, "pan = 1, pitch = 255"},
      {"AI_LP_GIMBAL_CTRL", 0x71, {0, 0, 0}, 255, 1, 0, nullptr},               // wrong length
      {"AI_LP_ACTION", 0x5F, {5, 0}, 254, 1, 0, nullptr},                       // not a category
      {"AI_LP_ACTION", 0x5F, {2, 4}, 254, 1, 0, nullptr},                       // not an action
      {"AI_LP_ACTION", 0x5F, {91, 0}, 254, 1, 0, nullptr},
      {"AI_LP_ACTION", 0x5F, {2, 0}, 254, 1, 0, kRefusal},
      {"AI_LP_ACTION", 0x5F, {20, 3}, 254, 1, 0, kRefusal},
      {"AI_LP_ACTION", 0x5F, {2}, 255, 1, 0, nullptr},
      {"AI_LP_PARAM_SET", 0x62, {1, 2, 3, 4, 5, 6}, 254, 1, 0, kRefusal},
      {"AI_LP_PARAM_SET", 0x62, {1, 2, 3, 4, 5}, 255, 1, 0, nullptr},
  };
  const std::string settingsBefore = store->get().DebugString();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.payload.size()));
    logs.clear();
    EXPECT_EQ(ask(r.id, r.payload), Bytes({r.result}));
    const AIStatusStru b = hub->getBlock();
    EXPECT_EQ(b.pan, r.pan);
    EXPECT_EQ(b.pitch, r.pitch);
    const std::vector<std::string> after = linesAfter(r.name);
    if (r.line) {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0], r.line);
    } else {
      EXPECT_TRUE(after.empty()) << after.front();
    }
    if (r.line == kRefusal) {
      EXPECT_EQ(logs.count(kRefusal, google::GLOG_ERROR), 1u);
    }
  }
  // The axis switches are not settings.
  EXPECT_EQ(store->get().DebugString(), settingsBefore);
  // None of them made the executor.
  EXPECT_FALSE(hasThread("launchpad"));
}

TEST_F(HubLPad, StatusFetchGivesTheRecordWithTheAxes) {
  EXPECT_EQ(ask(0x71, {0, 1}), Bytes({0}));
  const Bytes r = ask(0x69, {});
  ASSERT_EQ(r.size(), 176u);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(r[3], 2);  // the first supported category
  EXPECT_EQ(ask(0x71, {1, 0}), Bytes({0}));
  const Bytes again = ask(0x69, {9, 9, 9});  // any length
  ASSERT_EQ(again.size(), 176u);
  EXPECT_EQ(again[1], 1);
  EXPECT_EQ(again[2], 0);
  EXPECT_TRUE(threadAppears("launchpad"));
}

// A fetch that wants no reply still makes the executor (and its thread).
TEST_F(HubLPad, NoticeFetchCreatesTheExecutor) {
  EXPECT_FALSE(hasThread("launchpad"));
  EXPECT_TRUE(send(0x10, 0x69, {}).empty());
  EXPECT_TRUE(threadAppears("launchpad"));
  EXPECT_TRUE(send(0x13, 0x69, {}).empty());
  EXPECT_TRUE(logs.has("AI_LP_STATUS_FETCH, must be request"));
}

}  // namespace
