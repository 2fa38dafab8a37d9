// The hub's target-selection commands, driven as packets through the handler centre: one
// table of every command with the right length, a wrong length and a notice (0x10), then
// the cases the peers rely on.

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "Device/AIStatus.h"
#include "ProcessOptions.h"
#include "Select/SelectApp.h"
#include "UserInfo/TargetGroup.h"
#include "platform/frame/Detections.h"
#include "tests/Device/HubFixture.h"
#include "tests/UserInfo/TrackingFixture.h"

using hubtest::Bytes;
using hubtest::HubFixture;
using trktest::cat;
using trktest::f32;

namespace sel = commif::selection;
using Box = BoundBox<float>;

namespace {

// Drives the selection commands end to end: a test puts P1 in as the target, sends one packet
// through send(), then compares the result byte, the stored targets and the recorded callbacks.
// The target group, the published persons and the selection options outlive a test, so SetUp()
// fills them and TearDown() puts them back. The "reset", "distance" and "clear" notes share one
// list, which takeCalls() empties, so a test must drain it before the step it wants to judge.
struct ShippedConfig : ::testing::Environment {
  void SetUp() override { trktest::useShippedConfig(); }
};
// Registered while statics are initialised, so its SetUp() runs before the first test of the
// program. GoogleTest owns and deletes the object; the pointer exists only to make the call
// happen.
const auto* const kConfig = ::testing::AddGlobalTestEnvironment(new ShippedConfig);

Box box(float l, float t, float r, float b) {
  Box x;
  x.reset(l, t, r, b);
  return x;
}
// Two persons: P1 on the left, P2 on the right and larger.
const Box P1 = box(0.10f, 0.10f, 0.30f, 0.50f);
const Box P2 = box(0.60f, 0.20f, 0.90f, 0.80f);

std::vector<Box> targets() {
  std::vector<Box> out;
  for (const auto& kv : singleton_TargetGroup()->fetch_property(0, false)) out.push_back(kv.second.bodyRoi->box);
  return out;
}
// Exact float comparison in list order: the boxes are expected back bit for bit as they were
// published, so no tolerance is wanted. The size check keeps b[i] in range.
bool same(const std::vector<Box>& a, const std::vector<Box>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].xmin != b[i].xmin || a[i].ymin != b[i].ymin || a[i].xmax != b[i].xmax || a[i].ymax != b[i].ymax)
      return false;
  return true;
}
Bytes boxBytes(const Box& b) { return cat(cat(f32(b.xmin), f32(b.ymin)), cat(f32(b.xmax), f32(b.ymax))); }
Bytes pointBytes(float x, float y) { return cat(f32(x), f32(y)); }

class HubSelect : public HubFixture {
 public:
  void SetUp() override {
    HubFixture::SetUp();
    AIStatus::Options ho = options();
    // The init-capture copies the fixture's own callback before the assignment replaces it, so
    // "clear" is noted and the targets are still really cleared.
    ho.clearTargets = [this, wired = ho.clearTargets] {
      note("clear");
      wired();
    };
    build(ho);
    sel::Options o;
    o.up.resetTarget = [this] { note("reset"); };
    o.up.restartDistance = [this] { note("distance"); };
    ProcessOptions<sel::Options>::set(o);
    publish_detPersonRois({P1, P2});
    singleton_TargetGroup()->store_roi(P1, true, SelectType::Default, "");
    // Drops the packets and log lines of the set-up, so a test sees only what its own requests
    // cause.
    take();
    logs.clear();
  }
  void TearDown() override {
    // The installed callbacks capture this fixture, so they must be gone before it is destroyed.
    ProcessOptions<sel::Options>::set(sel::Options{});
    publish_detPersonRois({});
    singleton_TargetGroup()->clear();
    HubFixture::TearDown();
  }
  void note(const std::string& s) {
    std::lock_guard<std::mutex> lk(mtx);
    calls.push_back(s);
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> lk(mtx);
    // The return value is built by the move before the lock is released, so a concurrent note()
    // can't slip in between; the list is left empty for the next step.
    return std::move(calls);
  }
  // The result bytes of the replies to one request (empty: no reply).
  Bytes send(uint8_t type, uint16_t id, const Bytes& payload) {
    deliver(type, id, payload, 3, 0x4321);
    Bytes out;
    for (const auto& s : take()) {
      // Bit 0 of the packet type marks a response, so pushes and other commands are skipped. A
      // request 0x12 must be answered as 0x13 with the request's sequence number.
      if (s.header.commandId != id || !(s.header.packetType & 1)) continue;
      EXPECT_EQ(s.header.packetType, type | 1);
      EXPECT_EQ(s.header.destination, 5);
      EXPECT_EQ(s.header.sequence, 0x4321);
      EXPECT_EQ(s.payload.size(), 1u);
      if (!s.payload.empty()) out.push_back(s.payload[0]);
    }
    return out;
  }
  std::vector<std::string> calls;
};

const std::vector<std::string> kReset{"reset", "distance"};

TEST_F(HubSelect, EveryCommandThroughTheFrame) {
  struct Row {
    const char* name;
    uint16_t id;
    Bytes good;   // a request that selects (or drops)
    Bytes wrong;  // another length (none for the command that takes any)
    std::vector<Box> after;
    std::vector<std::string> calls;  // the controllers' resets, the hub's clear of the targets
  } rows[] = {
      {"TRK_SVC_SEL_BY_POINT", 0x63, pointBytes(0.7f, 0.5f), pointBytes(0.7f, 0.5f), {P2}, kReset},
      {"TRK_SVC_DIRECT_SEL_BY_POINT", 0x64, pointBytes(0.7f, 0.5f), pointBytes(0.7f, 0.5f), {P2}, kReset},
      {"TRK_SVC_SEL_BY_BBOX", 0x65, boxBytes(P2), Bytes(15, 0), {P2}, kReset},
      {"TRK_SVC_DIRECT_REMOVE", 0x66, {1, 2, 3}, {}, {}, {"clear"}},
      {"TRK_SVC_SEL_BY_DEFAULT", 0x67, {0}, {0, 0}, {P2}, kReset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (uint8_t type : {uint8_t(0x12), uint8_t(0x10)}) {
      // The pass before left P2 or nobody as the target; without P1 back in place the second
      // packet type would start from the expected result and prove nothing.
      singleton_TargetGroup()->store_roi(P1, true, SelectType::Default, "");
      takeCalls();
      logs.clear();
      EXPECT_EQ(send(type, row.id, row.good), type == 0x12 ? Bytes{0} : Bytes{});
      EXPECT_TRUE(same(targets(), row.after));
      EXPECT_EQ(takeCalls(), row.calls);
      EXPECT_TRUE(logs.has(std::string("[CMD] ") + row.name, google::GLOG_INFO));
    }
    if (row.id == 0x66) continue;
    Bytes wrong = row.wrong;
    // The table holds the full 8 bytes for the two point commands; one is dropped here.
    if (row.id == 0x63 || row.id == 0x64) wrong.pop_back();  // 7 bytes
    singleton_TargetGroup()->store_roi(P1, true, SelectType::Default, "");
    logs.clear();
    // 255 is the answer to a bad length, unlike the 254 for a bad value. The callbacks were
    // drained by the last pass, so the empty list below covers this request alone.
    EXPECT_EQ(send(0x12, row.id, wrong), Bytes{255});
    EXPECT_TRUE(same(targets(), {P1}));
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_FALSE(logs.has("x = ")) << "nothing is read from a wrong length";
    EXPECT_FALSE(logs.has("type = "));
  }
}

TEST_F(HubSelect, RefusalsAndWhatTheyLeave) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* what;
    uint16_t id;
    Bytes payload;
    uint8_t result;
    std::vector<Box> after;  // P1 is the target before
    bool resets;
  } rows[] = {
      {"x 1.5", 0x63, pointBytes(1.5f, 0.3f), 254, {P1}, false},
      {"the tracked person deselects", 0x63, pointBytes(0.2f, 0.3f), 0, {}, true},
      {"0x64 the same", 0x64, pointBytes(0.2f, 0.3f), 0, {}, true},
      {"a point on nobody still drops the target", 0x63, pointBytes(0.5f, 0.9f), 254, {}, false},
      {"NaN keeps the target", 0x63, pointBytes(nan, 0.3f), 254, {P1}, false},
      {"NaN y keeps the target", 0x64, pointBytes(0.2f, nan), 254, {P1}, false},
      {"xmin >= xmax", 0x65, boxBytes(box(0.9f, 0.2f, 0.6f, 0.8f)), 254, {P1}, false},
      {"a box on nobody still drops the target", 0x65, boxBytes(box(0.4f, 0.85f, 0.5f, 0.95f)), 254, {}, false},
      {"a NaN box keeps the target", 0x65, boxBytes(box(0.6f, 0.2f, nan, 0.8f)), 254, {P1}, false},
      {"type 1 does nothing", 0x67, {1}, 0, {P1}, false},
  };
  // A bad value is refused before the target is touched, while a valid point or box that hits
  // nobody drops the target first and then answers 254. So (0.5, 0.9), outside P1 and P2, leaves
  // an empty list but no callbacks, whereas (0.2, 0.3), inside P1, deselects it with 0 and both
  // resets.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    singleton_TargetGroup()->store_roi(P1, true, SelectType::Default, "");
    takeCalls();
    EXPECT_EQ(send(0x12, row.id, row.payload), Bytes{row.result});
    EXPECT_TRUE(same(targets(), row.after));
    EXPECT_EQ(takeCalls(), row.resets ? kReset : std::vector<std::string>{});
  }
  // Nobody in view: the default selection is refused and the target stays.
  publish_detPersonRois({});
  singleton_TargetGroup()->store_roi(P1, true, SelectType::Default, "");
  EXPECT_EQ(send(0x12, 0x67, {0}), Bytes{254});
  EXPECT_TRUE(same(targets(), {P1}));
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(HubSelect, LogsTheCoordinatesAndRefusesResponses) {
  send(0x12, 0x63, pointBytes(0.25f, 0.5f));
  // Quarters and halves are exact in binary, so the logged text has no rounding digits.
  EXPECT_TRUE(logs.has("x = 0.25, y = 0.5"));
  send(0x12, 0x65, boxBytes(box(0.25f, 0.5f, 0.75f, 1.0f)));
  EXPECT_TRUE(logs.has("xmin = 0.25, ymin = 0.5, xmax = 0.75, ymax = 1"));
  send(0x12, 0x67, {3});
  EXPECT_TRUE(logs.has("type = 3"));
  // The selections above may have moved the target; P1 must be back to show that a response leaves
  // it alone, although the same command as a request would drop it.
  singleton_TargetGroup()->store_roi(P1, true, SelectType::Default, "");
  EXPECT_EQ(send(0x13, 0x66, {}), Bytes{});
  EXPECT_TRUE(logs.has("TRK_SVC_DIRECT_REMOVE, must be request"));
  EXPECT_TRUE(same(targets(), {P1}));
}

}  // namespace
