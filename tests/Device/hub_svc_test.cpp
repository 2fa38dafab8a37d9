// The hub's settings and status commands, driven as packets through the handler centre:
// one table of every command with the right length, a wrong length, a notice (0x10) and a
// response (0x13), then the goldens and each command's own edge cases.

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "Device/AIStatus.h"
#include "Device/GimbalUtil.h"
#include "platform/link/Transceiver.h"
#include "tests/Device/HubFixture.h"

using hubtest::blockBytes;
using hubtest::Bytes;
using hubtest::HubFixture;
using trktest::cat;
using trktest::f32;
using trktest::i32;
using trktest::readF32;

namespace {


// Sends one packet at a time to a newly built hub and compares the replies, pushes, log lines and
// state it leaves. fresh() has to come first, as it creates the hub and the settings file and
// discards the start-up traffic. observe() then takes a snapshot on either side of send(), and
// onlyReply() reduces the captured packets to one payload with a checked header. rows() describes
// the normal effect of the commands for the large table test, while the later tests cover single
// values, logs and ordering. The link's upgrade byte belongs to a singleton, so it outlives the
// hub and is set again each time.
GimbalVersion versionPattern() {
  GimbalVersion v;
  uint8_t* p = reinterpret_cast<uint8_t*>(&v);
  for (size_t i = 0; i < sizeof v; ++i) p[i] = uint8_t(i * 3 + 1);
  return v;
}

// Everything a command can change, read back from the hub and from the settings file.
struct Observed {
  // The raw bytes of the status block. The tests index into them, which pins the position of a
  // field as well as its value.
  Bytes block;
  std::string file;  // the RAM copy of the settings, as text
  float pitchMax, pitchMin, scale;
  int keep, speed;
  bool dump, hpTest;
  // Only the number of view moves is kept; a test that cares about the coordinates reads the
  // fixture's list itself.
  size_t viewMoves;
  uint8_t upgrade;
  // Lists the fields by hand. A field added to the struct must be added here too, or the "nothing
  // changed" checks will pass without looking at it.
  bool operator==(const Observed& o) const {
    return block == o.block && file == o.file && pitchMax == o.pitchMax && pitchMin == o.pitchMin &&
           scale == o.scale && keep == o.keep && speed == o.speed && dump == o.dump && hpTest == o.hpTest &&
           viewMoves == o.viewMoves && upgrade == o.upgrade;
  }
};

class HubSvc : public HubFixture {
 public:
  // A new hub on a new settings file in which every field is savable. The zoom controller is
  // not under test here: the persisting setters' zoom ports are left empty.
  AIStatus& fresh() {
    // The hub goes first, then the store, then the directory; they are rebuilt in the opposite
    // order, so nothing is removed from under an object still in use.
    hub.reset();
    store.reset();
    boost::system::error_code ec;
    // The error code keeps a failed removal from throwing. The creation on the next line has no
    // such argument and throws on failure.
    boost::filesystem::remove_all(root, ec);
    boost::filesystem::create_directories(root);
    store = openStore();
    // Must come before build(), because the hub takes its stored settings at start-up. The setters
    // tested here are expected to reach the file, which these flags permit.
    editSettings([](uset::USetting& s) {
      uset::AIFuncSetting* f = s.mutable_func_set();
      f->set_capture_savable(true);
      f->set_hp_ts_savable(true);
      f->set_hp_zoom_savable(true);
      f->set_ctrl_mode_savable(true);
      f->set_speedmode_savable(true);
      f->set_xoffset_savable(true);
      f->set_yoffset_savable(true);
      f->set_autozoom_scale_savable(true);
      f->set_autozoom_speed_savable(true);
    });
    AIStatus::Options o = options();
    // The pattern gives neighbouring bytes different values (1, 4, 7 and so on), so a shifted or
    // swapped byte in the version reply shows up.
    o.gimbalVersion = [] { return versionPattern(); };
    o.zoomScaleChanged = nullptr;
    o.zoomSpeedChanged = nullptr;
    AIStatus& h = build(o);
    // A non-zero start value, so that the command that clears this byte to 0 makes a visible
    // difference.
    Transceiver::Instance()->setUpgradeNotice(1);
    // Building the hub may already have sent packets, moved the view or logged; all three records
    // are emptied so that a test counts only its own effects.
    take();
    {
      std::lock_guard<std::mutex> lk(mtx);
      viewMoves.clear();
    }
    logs.clear();
    return h;
  }

  // Reads the RAM copy back through io() instead of asking the hub, so a setter that changed only
  // its own memory is caught.
  uset::USetting file() {
    uset::USetting s;
    EXPECT_TRUE(io().load(&s, kUsetRamCopy));
    return s;
  }

  // Reads the values one after another under different locks, not as one atomic snapshot, so it is
  // meant for moments when no command is being handled.
  Observed observe() {
    AIStatus& h = *hub;
    Observed o;
    o.block = blockBytes(h.getBlock());
    // Comparing the text covers the settings as a whole, so a command that writes an unrelated
    // field is noticed as well.
    o.file = file().DebugString();
    o.pitchMax = h.pitchMax.load();
    o.pitchMin = h.pitchMin.load();
    o.scale = h.autoZoomScale.load();
    o.keep = h.keepSeconds.load();
    o.speed = h.autoZoomSpeed.load();
    o.dump = h.dumpImageRequested.load();
    {
      std::lock_guard<std::recursive_mutex> lk(h.testMutex);
      // count() comes first because operator[] would insert a missing key, and observing must not
      // change the hub.
      o.hpTest = h.testFlags.count(2) && h.testFlags[2];
    }
    {
      std::lock_guard<std::mutex> lk(mtx);
      o.viewMoves = viewMoves.size();
    }
    o.upgrade = Transceiver::Instance()->upgradeNotice();
    return o;
  }

  // One request: the replies (and pushes) it caused.
  std::vector<hubtest::Sent> send(uint8_t type, uint16_t id, const Bytes& payload) {
    // 3 and 0x1234 are the values that onlyReply() expects back as the reply's source and
    // sequence; change them in both places.
    deliver(type, id, payload, 3, 0x1234);
    return take();
  }
};

// The replies the service sends for one request, with their header checked.
Bytes onlyReply(const std::vector<hubtest::Sent>& sent, uint16_t id) {
  // Pushes are left out, so a command that also pushes the block still has exactly one reply here.
  std::vector<hubtest::Sent> replies;
  for (const auto& s : sent)
    if (s.header.commandId == id && (s.header.packetType & 1)) replies.push_back(s);
  EXPECT_EQ(replies.size(), 1u);
  // Returning early avoids indexing an empty list. The empty payload then fails the caller's
  // comparison too, since the replies expected in these tests have at least a result byte.
  if (replies.size() != 1) return {};
  const OrviProtoHeader& h = replies[0].header;
  // Holds for requests of type 0x12 only: the response is that type with bit 0 set. Source and
  // destination are the two ends of the link swapped, with the hub at 3 and the peer at 5.
  EXPECT_EQ(h.packetType, 0x13);
  EXPECT_EQ(h.source, 3);
  EXPECT_EQ(h.destination, 5);
  EXPECT_EQ(h.sequence, 0x1234);
  EXPECT_EQ(h.commandSet, 3);
  return replies[0].payload;
}

// Decides what another length must do: kFixed expects 255 and no change, kAny expects the same
// reply as for the good payload.
enum class Len { kFixed, kAny };

struct Row {
  const char* name;
  uint16_t id;
  Len len;
  Bytes good;   // a payload that the command accepts
  Bytes wrong;  // a payload of another length
  // For a fetch, a notice must cause no packet at all, because its only effect would have been the
  // reply.
  bool fetch;   // only replies
  bool neverReplies;
  // The reply to `good` (null: compare nothing but the frame).
  std::function<void(HubSvc&, const Bytes& reply)> reply;
  // What `good` changed (given the state before); null: nothing changes.
  std::function<void(HubSvc&, const Observed& before, const Observed& after)> acted;
};

// The expected bytes are captured by value, since the returned function lives on in the table
// after this call has ended.
std::function<void(HubSvc&, const Bytes&)> exactly(Bytes want) {
  return [want](HubSvc&, const Bytes& got) { EXPECT_EQ(got, want); };
}

std::vector<Row> rows() {
  using O = Observed;
  // Reply payloads start with the result byte, followed by the value for a getter: speed 10 comes
  // back as 0 and then four bytes. The getter values are the defaults of a new settings file. The
  // clips command is listed as taking any length although it answers 255, because it gives that
  // answer to both payloads.
  return {
      {"V0_TRK_SVC_DUMP_IMAGE", 0x9F, Len::kAny, {}, {1, 2, 3}, false, false, exactly({0}),
       [](HubSvc&, const O&, const O& a) { EXPECT_TRUE(a.dump); }},
      {"V0_TRK_SVC_CONFIG_HANDPOSE_SPECIFIED", 0x90, Len::kFixed, {0, 0}, {0}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         // Type 0 with command 0 switches hp_ts off. It starts at 1, so the 0 in byte 30 is a real
         // change and not the default.
         EXPECT_EQ(a.block[30], 0);
         EXPECT_FALSE(t.file().func_set().hp_ts());
       }},
      {"V0_TRK_SVC_CONFIG_CTRL_MODE", 0x91, Len::kFixed, {2}, {2, 0}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         EXPECT_EQ(a.block[32], 2);
         EXPECT_EQ(t.file().func_set().ctrl_mode(), 2);
       }},
      {"TRK_SVC_GET_AUTOZOOM_SPEED", 0xA3, Len::kAny, {}, {9}, true, false, exactly(cat({0}, i32(10))), nullptr},
      {"TRK_SVC_SET_AUTOZOOM_SPEED", 0xA2, Len::kFixed, i32(250), {250, 0, 0}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         // The request asks for 250 and the upper limit of 100 is stored, in the hub and in the
         // file alike, while the answer is still 0.
         EXPECT_EQ(a.speed, 100);
         EXPECT_EQ(t.file().func_set().autozoom_speed(), 100);
       }},
      {"TRK_SVC_GET_AUTOZOOM_SCALE", 0xA1, Len::kAny, {}, {1, 2, 3, 4, 5}, true, false,
       exactly(cat({0}, f32(0.35f))), nullptr},
      {"TRK_SVC_SET_AUTOZOOM_SCALE", 0xA0, Len::kFixed, f32(0.45f), {0, 0, 0}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         // Exact equality is right here: the same four bytes travel through the packet, the hub
         // and the file without arithmetic.
         EXPECT_EQ(a.scale, 0.45f);
         EXPECT_EQ(t.file().func_set().autozoom_scale(), 0.45f);
       }},
      {"TRK_SVC_GET_PC_PITCH_MAX", 0x85, Len::kAny, {}, {0}, true, false, exactly(cat({0}, f32(90.0f))), nullptr},
      {"TRK_SVC_GET_PC_PITCH_MIN", 0x88, Len::kAny, {}, {0}, true, false, exactly(cat({0}, f32(-90.0f))), nullptr},
      {"TRK_SVC_GET_PC_KEEP_SECONDS", 0x86, Len::kAny, {}, {0}, true, false, exactly(cat({0}, i32(5))), nullptr},
      {"TRK_SVC_SET_PC_PITCH_MAX", 0x82, Len::kFixed, f32(20.0f), {0, 0}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         EXPECT_EQ(a.pitchMax, 20.0f);
         EXPECT_EQ(t.file().pitch_checker().pitch_max(), 20.0f);
       }},
      {"TRK_SVC_SET_PC_PITCH_MIN", 0x87, Len::kFixed, f32(-20.0f), {0, 0, 0, 0, 0}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         EXPECT_EQ(a.pitchMin, -20.0f);
         EXPECT_EQ(t.file().pitch_checker().pitch_min(), -20.0f);
       }},
      {"TRK_SVC_SET_PC_KEEP_SECONDS", 0x83, Len::kFixed, i32(9), {9}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         EXPECT_EQ(a.keep, 9);
         EXPECT_EQ(t.file().pitch_checker().keep_seconds(), 9);
       }},
      {"TRK_SVC_INFO_FETCH", 0x50, Len::kAny, {}, {1, 2}, true, false, exactly({0x00, 0x31, 0x01, 0x00, 0x03}),
       nullptr},
      {"TRK_SVC_GIMBAL_INFO_FETCH", 0x52, Len::kAny, {}, {1}, true, false,
       [](HubSvc&, const Bytes& got) {
         const GimbalVersion v = versionPattern();
         const auto b = GimbalUtil::VersionSerializeAsString(v);
         // Asserted before the slices below, which would start past the end if the reply were
         // empty.
         ASSERT_EQ(got.size(), 1 + sizeof(GimbalVersion));
         EXPECT_EQ(got[0], 0);
         EXPECT_EQ(Bytes(got.begin() + 1, got.end()), Bytes(b->data(), b->data() + b->size()));
       },
       nullptr},
      {"TRK_SVC_FETCH_USER_INFO", 0x5A, Len::kAny, {}, {1}, true, false, exactly({0, 0}), nullptr},
      {"TRK_SVC_FUNC_CFG", 0x51, Len::kFixed, {1, 1}, {1, 1, 1}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         EXPECT_EQ(a.block[3], 1);
         EXPECT_TRUE(t.file().func_set().capture());
       }},
      {"TRK_SVC_SET_SPEED_MODE", 0x55, Len::kFixed, {3}, {}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         EXPECT_EQ(a.block[9], 3);
         EXPECT_EQ(t.file().func_set().speedmode(), 3);
       }},
      {"TRK_SVC_SET_OFFSET_FLOAT_X", 0x56, Len::kFixed, f32(0.1f), {0, 0}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         // The offset is a float at bytes 10 to 13 of the block, directly followed by the y offset
         // at 14 to 17.
         EXPECT_EQ(readF32(a.block, 10), 0.1f);
         EXPECT_EQ(t.file().func_set().xoffset(), 0.1f);
       }},
      {"TRK_SVC_SET_OFFSET_FLOAT_Y", 0x58, Len::kFixed, f32(-0.1f), {0, 0, 0, 0, 0, 0, 0, 0}, false, false,
       exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         EXPECT_EQ(readF32(a.block, 14), -0.1f);
         EXPECT_EQ(t.file().func_set().yoffset(), -0.1f);
       }},
      {"TRK_SVC_MOVE_VIEW_BY_POINT", 0x53, Len::kFixed, cat(f32(0.25f), f32(0.75f)), f32(0.25f), false, false,
       exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         // Asserted first so that the index below is valid. The point (0.25, 0.75) is expected to
         // reach the view port as (0.25, 0.25), so the coordinates are not passed on as sent.
         ASSERT_EQ(a.viewMoves, 1u);
         EXPECT_EQ(t.viewMoves[0], std::make_pair(0.25f, 0.25f));
       }},
      {"TRK_SVC_HANDPOSE_CFG", 0x5B, Len::kFixed, {1, 2}, {1}, false, false, exactly({0}), nullptr},
      {"TRK_SVC_GET_HP_INTERP_LIST", 0x5D, Len::kAny, {}, {4, 4}, true, false,
       [](HubSvc&, const Bytes& got) {
         // Factory actions: palm 0, ok 1, scissor 45, l_mirror 37, iou as stored.
         ASSERT_EQ(got.size(), 12u);
         // The 12 bytes are the result, a count of 5, and five pairs of hand-pose id and action.
         // The asserted even size keeps got[i + 1] within the payload.
         EXPECT_EQ(got[0], 0);
         EXPECT_EQ(got[1], 5);
         std::map<int, int> pairs;
         for (size_t i = 2; i < got.size(); i += 2) pairs[got[i]] = got[i + 1];
         // Five distinct integer keys with 0 as the smallest and 4 as the largest can only be 0,
         // 1, 2, 3 and 4, so a repeated or skipped id fails here.
         ASSERT_EQ(pairs.size(), 5u);
         EXPECT_EQ(pairs.begin()->first, 0);
         EXPECT_EQ(pairs.rbegin()->first, 4);
         EXPECT_EQ(pairs[0], 0);
         EXPECT_EQ(pairs[1], 1);
         EXPECT_EQ(pairs[2], 45);
         EXPECT_EQ(pairs[3], 37);
       },
       nullptr},
      {"TRK_SVC_CLIPS_CFG", 0x57, Len::kAny, {1, 1}, {1}, false, false, exactly({255}), nullptr},
      {"TRK_SVC_STATUS_FETCH", 0x6C, Len::kAny, {}, {1, 2, 3}, true, false,
       [](HubSvc& t, const Bytes& got) {
         // One result byte plus the 86 bytes of the block.
         ASSERT_EQ(got.size(), 87u);
         EXPECT_EQ(got[0], 0);
         EXPECT_EQ(Bytes(got.begin() + 1, got.end()), blockBytes(t.hub->getBlock()));
       },
       nullptr},
      {"V0_TRK_SVC_FETCH_SHORT_STATUS", 0x92, Len::kAny, {}, {1}, true, false,
       [](HubSvc& t, const Bytes& got) {
         ASSERT_EQ(got.size(), 40u);
         EXPECT_EQ(got[0], 0);
         const Bytes block = blockBytes(t.hub->getBlock());
         // The short status is the first 39 bytes of the same block after the result byte, 40 in
         // all, so a field moved across that boundary changes this reply.
         EXPECT_EQ(Bytes(got.begin() + 1, got.end()), Bytes(block.begin(), block.begin() + 39));
       },
       nullptr},
      {"V0_TRK_SVC_SET_HANDPOSE_ZRATIO", 0x93, Len::kFixed, f32(3.0f), {0, 0, 0x40}, false, false, exactly({0}),
       [](HubSvc& t, const O&, const O& a) {
         EXPECT_EQ(readF32(a.block, 33), 3.0f);
         EXPECT_EQ(t.file().func_set().hp_zratio(), 3.0f);
       }},
      {"AI_APP_TEST_FUNC_HANDPOSE", 0x54, Len::kAny, {}, {1, 2}, false, true, nullptr,
       [](HubSvc&, const O&, const O& a) { EXPECT_TRUE(a.hpTest); }},
      {"AI_UG_NOTIFIED", 0x6B, Len::kAny, {}, {1}, false, false, exactly({0}),
       [](HubSvc&, const O&, const O& a) { EXPECT_EQ(a.upgrade, 0); }},
      {"CAM_CAMERA_CFG_AI", 0xB5, Len::kFixed, {1, 1}, {1, 1, 0}, false, false, exactly({0}),
       [](HubSvc&, const O& b, const O& a) {
         // Sets the same block byte as TRK_SVC_FUNC_CFG with key 1, but the settings file must
         // stay as it was, hence the comparison with the state before.
         EXPECT_EQ(a.block[3], 1);
         EXPECT_EQ(a.file, b.file);  // never persisted
       }},
  };
}

}  // namespace

// Every command: its right length, a wrong length, a notice and a response.
TEST_F(HubSvc, EveryCommandThroughTheFrame) {
  const std::vector<Row> table = rows();
  // The count, together with the set of ids checked at the end, shows that no command is listed
  // twice. A new command needs its row and both numbers raised.
  ASSERT_EQ(table.size(), 30u);
  std::set<uint16_t> ids;
  // The handlers are looked up right below, so a hub has to exist by then.
  fresh();
  for (const Row& row : table) ASSERT_TRUE(HandlerCenter::Instance()->hasCB(3, row.id)) << row.name;
  for (const Row& row : table) {
    ids.insert(row.id);
    SCOPED_TRACE(row.name);

    // The right length, a reply wanted.
    {
      SCOPED_TRACE("0x12, right length");
      // Each of the four passes gets its own hub and file, so a change made by one can't hide a
      // missing change in the next.
      fresh();
      const Observed before = observe();
      const auto sent = send(0x12, row.id, row.good);
      EXPECT_TRUE(logs.has("[CMD] " + std::string(row.name), google::GLOG_INFO));
      if (row.neverReplies) {
        EXPECT_TRUE(sent.empty());
      } else {
        const Bytes reply = onlyReply(sent, row.id);
        if (row.reply) row.reply(*this, reply);
      }
      // Taken after the reply was checked, and before acted, which needs both snapshots. A row
      // without acted must leave the two equal, even when its answer is 0.
      const Observed after = observe();
      if (row.acted)
        row.acted(*this, before, after);
      else
        EXPECT_TRUE(after == before);
    }
    // A wrong length: 255 and nothing done; commands that take any payload act as before.
    {
      SCOPED_TRACE("0x12, another length");
      fresh();
      const Observed before = observe();
      const auto sent = send(0x12, row.id, row.wrong);
      if (row.len == Len::kFixed) {
        EXPECT_EQ(onlyReply(sent, row.id), Bytes{255});
        EXPECT_TRUE(observe() == before);
        // One line with the name means that the handler stopped at the length check and logged no
        // error or value under that name.
        EXPECT_EQ(logs.count(row.name), 1u);  // only the "[CMD]" line
      } else if (row.neverReplies) {
        EXPECT_TRUE(sent.empty());
      } else if (row.reply) {
        // The same check as for the good payload, because the contents are ignored. What the
        // command changed is not compared again in this pass.
        row.reply(*this, onlyReply(sent, row.id));
      }
    }
    // A notice: never answered; actions act, fetches do nothing.
    {
      SCOPED_TRACE("0x10");
      fresh();
      const Observed before = observe();
      const auto sent = send(0x10, row.id, row.good);
      // Packets as such are allowed, since a command may push the block; only those with the
      // response bit are wrong.
      for (const auto& s : sent) EXPECT_NE(s.header.packetType & 1, 1) << "a reply to a notice";
      const Observed after = observe();
      // An action must have the same effect as with a request, only without the answer.
      if (row.acted && !row.fetch)
        row.acted(*this, before, after);
      else
        EXPECT_TRUE(after == before);
      if (row.fetch) {
        EXPECT_TRUE(sent.empty());
      }
    }
    // A response: refused, nothing else.
    {
      SCOPED_TRACE("0x13");
      fresh();
      const Observed before = observe();
      EXPECT_TRUE(send(0x13, row.id, row.good).empty());
      EXPECT_TRUE(observe() == before);
      EXPECT_TRUE(logs.has(std::string(row.name) + ", must be request", google::GLOG_ERROR));
      // The refusal comes before the command line is logged, so a response leaves the error as its
      // only trace.
      EXPECT_FALSE(logs.has("[CMD] "));
    }
  }
  EXPECT_EQ(ids.size(), 30u);
}

TEST_F(HubSvc, FetchGoldens) {
  AIStatus& h = fresh();
  EXPECT_EQ(onlyReply(send(0x12, 0x50, {}), 0x50), (Bytes{0x00, 0x31, 0x01, 0x00, 0x03}));
  // The status fetch repeats the last push when nothing changed in between.
  h.pushStatus(5);
  // at() throws when nothing was pushed, which fails the test instead of reading past the end.
  const Bytes pushed = take().at(0).payload;
  const Bytes status = onlyReply(send(0x12, 0x6C, {}), 0x6C);
  ASSERT_EQ(status.size(), 87u);
  EXPECT_EQ(Bytes(status.begin() + 1, status.end()), pushed);
  EXPECT_EQ(onlyReply(send(0x12, 0x92, {}), 0x92).size(), 40u);
  EXPECT_EQ(onlyReply(send(0x12, 0x5D, {}), 0x5D).size(), 12u);
  // The tuning values come back as they were set, from payload byte 1.
  h.setPitchChecker_pitchMax(33.5f, false);
  h.setPitchChecker_pitchMin(-12.25f, false);
  // -3 is not a usable duration and is replaced by 5, which is why the fetch below expects 5 and
  // not the value set here.
  h.setPitchChecker_keepSeconds(-3, false);
  h.setAutoZoomScale(0.5f, false);
  h.setAutoZoomSpd(77, false);
  EXPECT_EQ(onlyReply(send(0x12, 0x85, {}), 0x85), cat({0}, f32(33.5f)));
  EXPECT_EQ(onlyReply(send(0x12, 0x88, {}), 0x88), cat({0}, f32(-12.25f)));
  EXPECT_EQ(onlyReply(send(0x12, 0x86, {}), 0x86), cat({0}, i32(5)));
  EXPECT_EQ(onlyReply(send(0x12, 0xA1, {}), 0xA1), cat({0}, f32(0.5f)));
  EXPECT_EQ(onlyReply(send(0x12, 0xA3, {}), 0xA3), cat({0}, i32(77)));
}

// Values from the wire, with their results and what they leave behind.
TEST_F(HubSvc, ValueCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    uint16_t id;
    Bytes payload;
    uint8_t result;
    std::function<void(HubSvc&)> check;  // on the state afterwards
  };
  // A case with no check must leave the whole snapshot unchanged. That applies to refusals (254,
  // 255) and also to key 11, which is answered with 0 but ignored.
  const std::vector<Case> cases = {
      {"scale 0.7", 0xA0, f32(0.7f), 1, [](HubSvc& t) { EXPECT_EQ(t.hub->autoZoomScale.load(), 0.35f); }},
      {"scale 0.3f lies above 0.3", 0xA0, f32(0.3f), 0,
       [](HubSvc& t) {
         // The limits behave as double values: 0.3f is about 0.30000001 and so passes a lower
         // limit of 0.3, while 0.6f is about 0.60000002 and fails an upper limit of 0.6. Changing
         // the limits to float would alter both results.
         EXPECT_EQ(t.hub->autoZoomScale.load(), 0.3f);
         EXPECT_EQ(t.file().func_set().autozoom_scale(), 0.3f);
       }},
      {"scale 0.6f lies above 0.6", 0xA0, f32(0.6f), 1,
       [](HubSvc& t) { EXPECT_EQ(t.hub->autoZoomScale.load(), 0.35f); }},
      {"scale 0.29", 0xA0, f32(0.29f), 1, [](HubSvc& t) { EXPECT_EQ(t.hub->autoZoomScale.load(), 0.35f); }},
      {"scale NaN", 0xA0, f32(nan), 1, [](HubSvc& t) { EXPECT_EQ(t.hub->autoZoomScale.load(), 0.35f); }},
      {"scale 3 bytes", 0xA0, {0, 0, 0}, 255, nullptr},
      {"speed 0 stores 1", 0xA2, i32(0), 0, [](HubSvc& t) { EXPECT_EQ(t.hub->autoZoomSpeed.load(), 1); }},
      {"speed -7 stores 1", 0xA2, i32(-7), 0, [](HubSvc& t) { EXPECT_EQ(t.hub->autoZoomSpeed.load(), 1); }},
      {"pitch max empty: gimbal + 1", 0x82, {}, 0,
       [](HubSvc& t) {
         // The gimbal stands at 10, so a maximum with no value becomes 10 + 1 = 11. An
         // out-of-range maximum such as 150 takes the other direction, 10 - 1 = 9.
         EXPECT_EQ(t.hub->pitchMax.load(), 11.0f);
         EXPECT_EQ(t.file().pitch_checker().pitch_max(), 11.0f);
         EXPECT_TRUE(t.logs.has("Use Gimbal Current Status Instead, pitch degree is 10", google::GLOG_WARNING));
       }},
      {"pitch min empty: gimbal - 1", 0x87, {}, 0,
       [](HubSvc& t) {
         // The mirror of the maximum: an empty minimum becomes 10 - 1 = 9, one degree below the
         // current pitch.
         EXPECT_EQ(t.hub->pitchMin.load(), 9.0f);
         EXPECT_EQ(t.file().pitch_checker().pitch_min(), 9.0f);
       }},
      {"pitch max 150: gimbal - 1", 0x82, f32(150.0f), 0, [](HubSvc& t) { EXPECT_EQ(t.hub->pitchMax.load(), 9.0f); }},
      {"pitch max 2 bytes", 0x82, {0, 0}, 255, nullptr},
      {"pitch min 2 bytes", 0x87, {0, 0}, 255, nullptr},
      {"pitch max NaN", 0x82, f32(nan), 254, nullptr},
      {"pitch min infinite", 0x87, f32(-inf), 254, nullptr},
      {"offset x 0.6", 0x56, f32(0.6f), 254, nullptr},
      {"offset x 0.3 stores 0.2", 0x56, f32(0.3f), 0,
       [](HubSvc& t) {
         // Three outcomes by size: 0.3 is cut to the limit 0.2, 0.5 is answered with 0 but not
         // stored, and 0.6 is refused. For y the limit is 0.15. The cast gives EXPECT_EQ a
         // temporary float to bind to instead of the block's own field, which starts at byte 10,
         // off a four-byte boundary.
         EXPECT_EQ(float(t.hub->getBlock().xoffset), 0.2f);
         EXPECT_EQ(t.file().func_set().xoffset(), 0.2f);
       }},
      {"offset x 0.5 answers 0, changes nothing", 0x56, f32(0.5f), 0,
       [](HubSvc& t) { EXPECT_EQ(float(t.hub->getBlock().xoffset), 0.0f); }},
      {"offset y -0.5 answers 0, changes nothing", 0x58, f32(-0.5f), 0,
       [](HubSvc& t) { EXPECT_EQ(float(t.hub->getBlock().yoffset), 0.15f); }},
      {"offset y -0.3 stores -0.15", 0x58, f32(-0.3f), 0,
       [](HubSvc& t) { EXPECT_EQ(float(t.hub->getBlock().yoffset), -0.15f); }},
      {"offset x NaN", 0x56, f32(nan), 254, nullptr},
      {"offset y infinite", 0x58, f32(inf), 254, nullptr},
      {"ctrl mode 3", 0x91, {3}, 254, nullptr},
      {"ctrl mode 2 sets byte 32", 0x91, {2}, 0, [](HubSvc& t) { EXPECT_EQ(float(t.hub->getBlock().ctrl_mode), 2); }},
      {"hand-pose zoom on", 0x90, {1, 0}, 0,
       [](HubSvc& t) {
         // Type 1 reaches hp_zoom only: it is 0 in the block and in the file, while hp_ts keeps
         // its 1.
         EXPECT_EQ(float(t.hub->getBlock().hp_zoom), 0);
         EXPECT_EQ(float(t.hub->getBlock().hp_ts), 1);
         EXPECT_FALSE(t.file().func_set().hp_zoom());
         EXPECT_TRUE(t.logs.has("Set type : 1, cmd=DISABLE", google::GLOG_INFO));
       }},
      {"hand-pose type 2", 0x90, {'A', 1}, 254,
       [](HubSvc& t) { EXPECT_TRUE(t.logs.has("type error: A", google::GLOG_ERROR)); }},
      {"zoom ratio 0.5 stores 1.0", 0x93, f32(0.5f), 0,
       [](HubSvc& t) { EXPECT_EQ(float(t.hub->getBlock().hp_zratio), 1.0f); }},
      {"zoom ratio 6 stores the camera's 4", 0x93, f32(6.0f), 0,
       [](HubSvc& t) { EXPECT_EQ(float(t.hub->getBlock().hp_zratio), 4.0f); }},
      {"zoom ratio NaN", 0x93, f32(nan), 254, nullptr},
      {"zoom ratio infinite", 0x93, f32(inf), 254, nullptr},
      {"view point NaN", 0x53, cat(f32(0.5f), f32(nan)), 254, nullptr},
      {"keep seconds 0 stores 5", 0x83, i32(0), 0, [](HubSvc& t) { EXPECT_EQ(t.hub->keepSeconds.load(), 5); }},
      {"clips, any payload", 0x57, {}, 255, nullptr},
      {"func cfg key 11 is not an error", 0x51, {11, 1}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // The pitch that the substitution cases rely on; it has to be set before the packet is sent,
    // as the hub asks for it when a bound needs replacing.
    pitch = 10.0f;
    const Observed before = observe();
    // The reply is the result byte alone, so anything appended to a setter's answer fails here as
    // well.
    EXPECT_EQ(onlyReply(send(0x12, c.id, c.payload), c.id), Bytes{c.result});
    if (c.check)
      c.check(*this);
    else
      EXPECT_TRUE(observe() == before) << "a refused or ignored value changed something";
  }
}

// Before any gimbal status there is no gimbal pitch to take: a bound that would take it is
// refused with 254 and changes nothing, and start-up falls back to the factory bounds.
TEST_F(HubSvc, PitchBoundsBeforeAnyGimbalStatus) {
  struct Case {
    const char* what;
    uint16_t id;
    Bytes payload;
    uint8_t result;
  };
  // The range of the bounds reaches at least to 100, which is accepted, while -100.5 falls
  // outside. A value in range needs no gimbal pitch and so works before the first status.
  const std::vector<Case> cases = {
      {"max empty", 0x82, {}, 254},         {"min empty", 0x87, {}, 254},
      {"max 150", 0x82, f32(150.0f), 254},  {"min -100.5", 0x87, f32(-100.5f), 254},
      {"max 100 in range", 0x82, f32(100.0f), 0}, {"min -30 in range", 0x87, f32(-30.0f), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // Set after fresh(), so the missing status applies when the packet is handled, whatever the
    // hub saw while it was built.
    gimbalReported = false;
    const Observed before = observe();
    EXPECT_EQ(onlyReply(send(0x12, c.id, c.payload), c.id), Bytes{c.result});
    if (c.result != 0) {
      EXPECT_TRUE(observe() == before) << "a refused bound changed something";
    }
  }
  // This is still the hub of the last case, because fresh() runs only at the start of a round. The
  // case with -30 therefore has to stay at the end of the list.
  EXPECT_EQ(hub->pitchMin.load(), -30.0f);
  EXPECT_EQ(file().pitch_checker().pitch_min(), -30.0f);

  // Start-up with stored bounds out of range: the factory bounds, not a pitch of 0.
  editSettings([](uset::USetting& s) {
    s.mutable_pitch_checker()->set_pitch_max(500.0f);
    s.mutable_pitch_checker()->set_pitch_min(-300.0f);
  });
  AIStatus& h = build(options());
  EXPECT_EQ(h.pitchMax.load(), 90.0f);
  EXPECT_EQ(h.pitchMin.load(), -90.0f);
  // Once the gimbal has reported, its pitch is the substitute again.
  gimbalReported = true;
  pitch = 10.0f;
  h.setPitchChecker_pitchMax(500.0f, false);
  h.setPitchChecker_pitchMin(-300.0f, false);
  // Out of range, the two bounds are replaced differently: the maximum by 10 - 1 = 9, the minimum
  // by the pitch itself, 10.
  EXPECT_EQ(h.pitchMax.load(), 9.0f);
  EXPECT_EQ(h.pitchMin.load(), 10.0f);
}

// The value logs follow the length check, in the command's words.
TEST_F(HubSvc, ValueLogs) {
  // One hub serves all the lines, because only the log text is compared; the results and the
  // settings left behind don't matter here.
  fresh();
  // Some of these values are refused or ignored later, such as mode 9 and scale 0.7, so their
  // lines show that the value is logged before it is judged. One third is printed as 0.333333, the
  // default six significant digits of a stream.
  const std::vector<std::pair<std::pair<uint16_t, Bytes>, std::string>> lines = {
      {{0x51, {4, 0}}, "key = 4, val = 0"},
      {{0xB5, {6, 9}}, "key = 6, val = 9"},
      {{0x53, cat(f32(0.25f), f32(0.125f))}, "x = 0.25, y = 0.125"},
      {{0x55, {7}}, "SpeedMode = 7"},
      {{0x56, f32(0.1f)}, "Offset-X = 0.1"},
      {{0x58, f32(0.7f)}, "Offset-Y = 0.7"},
      {{0x57, {3, 4}}, "cc_key = 3, cc_val = 4"},
      {{0x5B, {2, 8}}, "hpID = 2, hpAction = 8"},
      {{0x82, f32(12.5f)}, "Set pitch_max : 12.5"},
      {{0x83, i32(-2)}, "Set keep_seconds : -2"},
      {{0x87, f32(1.0f / 3.0f)}, "Set pitch_min : 0.333333"},
      {{0x90, {0, 1}}, "Set type : 0, cmd=ENABLE"},
      {{0x91, {9}}, "Set mode : 9"},
      {{0x93, f32(2.5f)}, "handpose zoom ratio = 2.5"},
      {{0xA0, f32(0.7f)}, "Set scale : 0.7"},
      {{0xA2, i32(42)}, "Set speed : 42"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.second);
    // Without this a line left by an earlier command could satisfy the search.
    logs.clear();
    send(0x12, l.first.first, l.first.second);
    EXPECT_TRUE(logs.has(l.second, google::GLOG_INFO));
  }
  logs.clear();
  send(0x12, 0xA0, f32(0.7f));
  // A refused scale leaves two lines: the value at INFO as above, and this one at ERROR.
  EXPECT_TRUE(logs.has("scale invalid: 0.7", google::GLOG_ERROR));
  // A wrong length logs the command only.
  logs.clear();
  send(0x12, 0x55, {7, 7});
  // The search is for the value's label; the command name is written in capitals and does not
  // match it.
  EXPECT_FALSE(logs.has("SpeedMode"));
}

// A peer flooding a command with packets of the wrong type: the ERROR line "<NAME>, must be
// request" of 10 packets a second is written, the rest are counted in one line once the flood
// has paused for a second.
TEST_F(HubSvc, AFloodOfWrongTypePacketsLogsTenLinesASecond) {
  fresh();
  // Sent back to back from one thread. The response type makes each packet a refusal, and none of
  // them may be answered.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(send(0x13, 0x50, {}).empty());
  const size_t logged = logs.count("TRK_SVC_INFO_FETCH, must be request", google::GLOG_ERROR);
  EXPECT_GE(logged, 1u);
  // The burst may straddle two one-second windows, which allows 10 + 10 lines; a limit of exactly
  // 10 would make the test depend on timing.
  EXPECT_LE(logged, 20u) << "200 packets handled in about a second";
  // Slightly longer than the one-second window, so that the next packet falls into a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The summary is written when another packet arrives, not by a timer, so one more is needed.
  // With 10 lines logged, it must report 200 - 10 = 190.
  send(0x13, 0x50, {});
  EXPECT_TRUE(logs.has("device bus: the lines of packets of set 3 id 0x50: " + std::to_string(200 - logged) +
                       " not logged (more than 10 a second)"))
      << logs.all();
}

// CAM_CAMERA_CFG_AI pushes the block to device 5 right away; AI_UG_NOTIFIED answers before it
// clears the link's byte, and clears it for a notice too.
TEST_F(HubSvc, CameraConfigPushesAndUpgradeClears) {
  fresh();
  const auto sent = send(0x12, 0xB5, {1, 1});
  // Asserted before the indexing below. The order matters as well: the push with the changed block
  // comes first, the reply second.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.commandId, 0x6A);
  EXPECT_EQ(sent[0].header.destination, 5);
  EXPECT_EQ(sent[0].header.packetType, 0x10);
  // The pushed block already holds the new value, so the setting is applied before the block is
  // sent.
  EXPECT_EQ(sent[0].payload[3], 1);
  EXPECT_EQ(sent[1].header.commandId, 0xB5);

  // A value other than the 1 that fresh() sets, so the 0 below can't depend on one particular
  // notice.
  Transceiver::Instance()->setUpgradeNotice(7);
  EXPECT_TRUE(send(0x10, 0x6B, {}).empty());
  EXPECT_EQ(Transceiver::Instance()->upgradeNotice(), 0);
}
