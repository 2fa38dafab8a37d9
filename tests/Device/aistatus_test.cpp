// The hub: its status block, settings loading and persistence, setters, the handler frame and
// its construction order.

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Device/AIStatus.h"
#include "TaskFunc/CallbackZoom.h"
#include "UserInfo/TargetMonitor.h"
#include "tests/Device/HubFixture.h"

using hubtest::blockBytes;
using hubtest::Bytes;
using hubtest::HubFixture;

namespace {

// Non-finite inputs for the clamp and load checks. Comparisons with NaN are false, so a range
// check written one way rejects it and written the other way lets it through.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The default block, byte for byte.
const Bytes kDefaultBlock = [] {
  // The literal covers bytes 0 to 36 and the resize fills the other 49 with zero. The last four
  // listed bytes, 00 00 00 40, are 2.0f in little-endian order: hp_zratio at offset 33.
  Bytes b = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0,
             0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00,
             0x00, 0x00, 0x00, 0x40};
  b.resize(86, 0);
  return b;
}();

// The window is derived from the keep time at 15 per second, so 5 seconds give 75. Reading it from
// the monitor singleton shows that the hub passed the value on and did not just store it.
int keepOutsideWindow() { return singleton_TargetMonitor()->target_keep_outside_ref_position->window_size.load(); }

}  // namespace

// Pins the size and layout of the block. A field added, moved or resized, or a changed default,
// shows up here before a peer that reads by offset is affected.
TEST(AIStatusBlock, DefaultBlockIsGolden) {
  ASSERT_EQ(kDefaultBlock.size(), 86u);
  EXPECT_EQ(blockBytes(AIStatusStru{}), kDefaultBlock);
  // The float fields sit where the wire puts them.
  AIStatusStru b;
  // These three values have distinct bit patterns, so swapped fields cannot pass: 1.0f is
  // 0x3F800000, which reads 00 00 80 3F in memory. Offset 33 is not a multiple of four, so the
  // fields must lie without alignment padding.
  b.xoffset = 1.0f;
  b.yoffset = -2.0f;
  b.hp_zratio = 0.5f;
  const Bytes bytes = blockBytes(b);
  EXPECT_EQ(Bytes(bytes.begin() + 10, bytes.begin() + 14), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.begin() + 18), (Bytes{0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(Bytes(bytes.begin() + 33, bytes.begin() + 37), (Bytes{0x00, 0x00, 0x00, 0x3F}));
}

// A fresh hub on the factory defaults pushes the default block with yoffset 0.15, once, to
// device 5, and registers nothing before it is done.
TEST_F(HubFixture, ConstructionPushesFactoryBlock) {
  AIStatus& h = build();
  // Taking the sends right after the build catches a second push as well as a missing one, because
  // the count must be exactly one.
  const auto all = take();
  ASSERT_EQ(all.size(), 1u);
  const auto& s = all[0];
  EXPECT_EQ(s.header.packetType, 0x10);
  EXPECT_EQ(s.header.source, 3);
  EXPECT_EQ(s.header.destination, 5);
  EXPECT_EQ(s.header.commandSet, 3);
  EXPECT_EQ(s.header.commandId, 0x6A);
  Bytes expected = kDefaultBlock;
  // 0.15f is 0x3E19999A, written low byte first. Offset 14 is yoffset, the one field in which the
  // factory settings differ from a default-constructed block.
  const uint8_t y015[] = {0x9A, 0x99, 0x19, 0x3E};
  std::memcpy(&expected[14], y015, 4);
  EXPECT_EQ(s.payload, expected);

  EXPECT_EQ(h.versionWord, 0x03000131u);
  EXPECT_EQ(h.keepSeconds.load(), 5);
  // 5 seconds times 15 gives 75.
  EXPECT_EQ(keepOutsideWindow(), 75);
  EXPECT_FLOAT_EQ(h.autoZoomScale.load(), 0.35f);
  EXPECT_EQ(h.autoZoomSpeed.load(), 10);
  EXPECT_FLOAT_EQ(h.pitchMax.load(), 90.0f);
  EXPECT_FLOAT_EQ(h.pitchMin.load(), -90.0f);
  EXPECT_EQ(h.hpActions, (std::unordered_map<int, int>{{0, 0}, {1, 1}, {2, 45}, {3, 37}, {4, 44}}));
  EXPECT_TRUE(logs.has("AIStatus ctor"));
  EXPECT_TRUE(logs.has("Load UsetPB Successfully."));
  EXPECT_TRUE(logs.has("TRKSVC Init Successfully."));
  EXPECT_TRUE(HandlerCenter::Instance()->hasCB(3, 0x6C));
  // The hub's construction does not create the zoom controller (whose construction reads the hub).
  EXPECT_EQ(existing_StaticZoomController(), nullptr);
}

// The handlers exist before the first status push: a device that answers the push at once
// finds every command served.
TEST_F(HubFixture, FirstPushComesAfterTheHandlers) {
  // Names are collected here and checked after the build, so a failure reports how many handlers
  // were late and which came first.
  std::vector<std::string> missing;
  bool pushed = false;
  Transceiver::Instance()->setSendHook([&](const OrviProtoHeader& h, const std::shared_ptr<Buffer>&) {
    // Only the first 0x6A send is examined. By a later push the handlers could have been added,
    // which would hide a wrong construction order.
    if (h.commandId != 0x6A || pushed) return;
    pushed = true;
    for (const HubCommand& c : hubCommandTable())
      if (!HandlerCenter::Instance()->hasCB(c.set, c.id)) missing.push_back(c.name);
  });
  build();
  // The hook above refers to locals of this test by reference, so it must not stay installed when
  // the test returns.
  capture = std::make_unique<trktest::SendCapture>();
  EXPECT_TRUE(pushed);
  EXPECT_TRUE(missing.empty()) << missing.size() << " commands without handler at the first push, "
                               << (missing.empty() ? "" : missing[0]) << " first";
}

// Each row edits a factory document, reloads it and compares the whole block, so a field that
// changes without being named in the row fails too.
TEST_F(HubFixture, LoadUserSettingTable) {
  struct Row {
    const char* what;
    std::function<void(uset::USetting&)> edit;
    std::function<void(AIStatusStru&)> expect;  // applied to the default block
  };
  // Without its savable flag a stored value is ignored on load, so rows about the values
  // themselves must set the flags first.
  auto allSavable = [](uset::AIFuncSetting* f) {
    f->set_speedmode_savable(true);
    f->set_tracking_savable(true);
    f->set_handpose_savable(true);
    f->set_autozoom_savable(true);
    f->set_pan_savable(true);
    f->set_pitch_savable(true);
    f->set_xoffset_savable(true);
    f->set_yoffset_savable(true);
    f->set_hp_ts_savable(true);
    f->set_hp_zoom_savable(true);
    f->set_ctrl_mode_savable(true);
  };
  const std::vector<Row> rows = {
      {"no func_set", [](uset::USetting& s) { s.clear_func_set(); }, [](AIStatusStru&) {}},
      {"values without their flags",
       [](uset::USetting& s) {
         // A fresh message replaces the factory one, so no savable flag is carried over. Of the
         // values below only hp_zratio reaches the block, as it is read without regard to a flag.
         uset::AIFuncSetting f;
         f.set_speedmode(9);
         f.set_tracking(false);
         f.set_handpose(false);
         f.set_autozoom(true);
         f.set_pan(false);
         f.set_pitch(false);
         f.set_xoffset(0.1f);
         f.set_yoffset(0.1f);
         f.set_ctrl_mode(2);
         f.set_hp_zratio(3.0f);
         *s.mutable_func_set() = f;
       },
       [](AIStatusStru& b) { b.hp_zratio = 3.0f; }},
      {"every flag set",
       [&](uset::USetting& s) {
         uset::AIFuncSetting f;
         allSavable(&f);
         // Only the low byte fits the block: 0x107 becomes 7.
         f.set_speedmode(0x107);
         f.set_tracking(false);
         f.set_handpose(false);
         f.set_autozoom(true);
         f.set_pan(false);
         f.set_pitch(false);
         // Both offsets are out of range and are limited on load, x to 0.2 and y to -0.15.
         f.set_xoffset(0.5f);
         f.set_yoffset(-0.9f);
         f.set_hp_ts(false);
         f.set_hp_zoom(false);
         f.set_ctrl_mode(2);
         // A stored ratio below 1 falls back to the default 2.0 on load. The setter treats the
         // same input differently and raises it to 1.0, so the two paths cannot simply share one
         // clamp.
         f.set_hp_zratio(0.5f);
         *s.mutable_func_set() = f;
       },
       [](AIStatusStru& b) {
         b.speedMode = 7;
         // The block holds the inverse of the setting: tracking=false is stored as trackingOff=1.
         b.trackingOff = 1;
         b.handpose = 0;
         b.autoZoom = 1;
         b.pan = 0;
         b.pitch = 0;
         b.xoffset = 0.2f;
         b.yoffset = -0.15f;
         b.hp_ts = 0;
         b.hp_zoom = 0;
         b.ctrl_mode = 2;
         b.hp_zratio = 2.0f;
       }},
      {"offsets inside their ranges, tracking on",
       [&](uset::USetting& s) {
         uset::AIFuncSetting* f = s.mutable_func_set();
         allSavable(f);
         f->set_tracking(true);
         // Values inside plus or minus 0.2 for x and plus or minus 0.15 for y must come through
         // unchanged, negative ones included.
         f->set_xoffset(-0.1f);
         f->set_yoffset(0.05f);
         f->set_hp_zratio(1.0f);
       },
       [](AIStatusStru& b) {
         b.xoffset = -0.1f;
         b.yoffset = 0.05f;
         b.hp_zratio = 1.0f;
       }},
      {"stored values that are not numbers",
       [&](uset::USetting& s) {
         uset::AIFuncSetting* f = s.mutable_func_set();
         allSavable(f);
         f->set_tracking(true);
         // Non-finite values give the defaults 0, 0 and 2.0, not the nearest limit. A plain clamp
         // would turn the infinite yoffset into 0.15.
         f->set_xoffset(kNaN);
         f->set_yoffset(kInf);
         f->set_hp_zratio(kNaN);
       },
       [](AIStatusStru&) {}},
  };

  AIStatus& h = build();
  // One hub serves every row, so a value left over from the previous row also counts as a failure.
  // The row before the NaN row leaves hp_zratio at 1.0, yet 2.0 is expected afterwards.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The switches that loading resets.
    h.config(0, 0, false);
    // Key 1 is the capture byte, 0 by default. Together with the ready byte set by complete it is
    // moved off its default so that the reload has something to undo.
    h.config(1, 1, false);
    h.complete(true);
    // Starting again from the factory defaults keeps one row's edits out of the next.
    editSettings([&](uset::USetting& s) {
      usetFactoryDefaults(&s);
      row.edit(s);
    });
    h.loadUserSetting();
    // The comparison starts from a default-constructed block, not the factory result. With
    // func_set absent, yoffset is therefore 0 and not 0.15.
    AIStatusStru expected;
    row.expect(expected);
    EXPECT_EQ(blockBytes(h.getBlock()), blockBytes(expected));
  }
}

TEST_F(HubFixture, LoadUserSettingTuningValuesAndMirrorCheck) {
  // Must be set before the build, because construction loads the settings and compares mirror with
  // flip during that load.
  flip = true;
  editSettings([](uset::USetting& s) {
    s.mutable_func_set()->set_mirror(true);
    s.mutable_func_set()->set_mirror_savable(false);  // read whatever the flag says
    s.mutable_func_set()->set_autozoom_scale(0.9f);
    s.mutable_func_set()->set_autozoom_speed(0);
    s.mutable_pitch_checker()->set_pitch_max(150.0f);  // out of range: the gimbal's pitch - 1
    s.mutable_pitch_checker()->set_pitch_min(-30.0f);
    s.mutable_pitch_checker()->set_keep_seconds(4);
    s.mutable_hpaction_set()->set_hp_iou(3);
  });
  AIStatus& h = build();
  // 150 is outside -100 to 100, so the limit is taken from the gimbal: 12.5 - 1 = 11.5. The stored
  // minimum of -30 is in range and is kept.
  EXPECT_FLOAT_EQ(h.pitchMax.load(), 11.5f);
  EXPECT_FLOAT_EQ(h.pitchMin.load(), -30.0f);
  EXPECT_EQ(h.keepSeconds.load(), 4);
  EXPECT_EQ(keepOutsideWindow(), 60);
  // Tuning values are limited on load as in the setters: the scale 0.9 becomes 0.6 and the speed 0
  // becomes 1.
  EXPECT_FLOAT_EQ(h.autoZoomScale.load(), 0.6f);
  EXPECT_EQ(h.autoZoomSpeed.load(), 1);
  // hp_iou is held under key 4, where the factory value is 44.
  EXPECT_EQ(h.hpActions.at(4), 3);
  EXPECT_TRUE(logs.has("Camera Setting Check: mirror=1, flip=1", google::GLOG_WARNING));
  // A load makes one check. The reload further down raises the count to two.
  ASSERT_EQ(mirrorChecks.size(), 1u);
  EXPECT_TRUE(mirrorChecks[0]);

  // Absent sub-messages read as all defaults: zeros, and a keep time of 0 becomes 5.
  editSettings([](uset::USetting& s) {
    s.clear_pitch_checker();
    s.clear_hpaction_set();
  });
  h.loadUserSetting();
  // Zero is a valid pitch, so it is taken as it stands and the gimbal is not asked. A keep time of
  // zero is not valid and is replaced.
  EXPECT_FLOAT_EQ(h.pitchMax.load(), 0.0f);
  EXPECT_EQ(h.keepSeconds.load(), 5);
  EXPECT_EQ(keepOutsideWindow(), 75);
  EXPECT_EQ(h.hpActions, (std::unordered_map<int, int>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  EXPECT_EQ(mirrorChecks.size(), 2u);
}

// config: each key changes its one byte, persists its one field only when asked and savable.
TEST_F(HubFixture, ConfigTable) {
  using Get = std::function<bool(const uset::AIFuncSetting&)>;
  using Set = std::function<void(uset::AIFuncSetting&, bool)>;
  // One row for each key. A key with offset -1 must leave the whole block as it was, and a key
  // without accessors must leave the whole document as it was.
  struct Row {
    int key;
    int offset;  // block byte, or -1
    Get get;     // the persisted field, null: none
    Set set;
    bool inverse;  // the field holds the inverse of the byte
  };
// Expands to two lambdas separated by a comma, filling the get and set columns of a row with one
// name, so that the two cannot refer to different fields.
#define FIELD(name) \
  [](const uset::AIFuncSetting& f) { return f.name(); }, [](uset::AIFuncSetting& f, bool v) { f.set_##name(v); }
  const std::vector<Row> rows = {
      {0, 0, nullptr, nullptr, false},     {1, 3, FIELD(capture), false},     {2, 4, FIELD(capsf), false},
      {3, 5, FIELD(capsa), false},         {4, -1, nullptr, nullptr, false},  {5, 7, FIELD(handpose), false},
      {6, -1, nullptr, nullptr, false},    {7, 2, FIELD(tracking), true},     {8, -1, nullptr, nullptr, false},
      {9, 22, FIELD(autozoom), false},     {10, -1, nullptr, nullptr, false}, {11, -1, nullptr, nullptr, false},
      {-1, -1, nullptr, nullptr, false},
  };
#undef FIELD
  // Switches the flags of all six persisted keys together, so a write under the wrong flag is not
  // singled out by this table.
  auto setFlags = [this](bool savable) {
    editSettings([savable](uset::USetting& s) {
      uset::AIFuncSetting* f = s.mutable_func_set();
      f->set_capture_savable(savable);
      f->set_capsf_savable(savable);
      f->set_capsa_savable(savable);
      f->set_handpose_savable(savable);
      f->set_tracking_savable(savable);
      f->set_autozoom_savable(savable);
    });
  };
  AIStatus& h = build();
  for (const Row& row : rows) {
    // Persisting needs both the request and the flag. Mode 1 lacks the flag and mode 2 the request
    // as well, so only mode 0 may change the document.
    for (int mode = 0; mode < 3; ++mode) {  // 0: persist + savable, 1: persist, not savable, 2: no persist
      SCOPED_TRACE("key " + std::to_string(row.key) + " mode " + std::to_string(mode));
      setFlags(mode == 0);
      // Reloading after the flags change discards what the previous mode left in the block, and
      // makes stored values count only where they are savable.
      h.loadUserSetting();
      // Value 0 first where the default is 1, so that each call changes something.
      const AIStatusStru before = h.getBlock();
      // Picks the opposite of the current byte: 1 gives 0, anything else gives 1. Keys without a
      // byte get 1, which must have no effect on the block.
      const int value = row.offset >= 0 && blockBytes(before)[row.offset] == 1 ? 0 : 1;
      const uset::USetting docBefore = store->get();
      // Multiplying by 3 sends 3 where 1 is expected in the block, so a setter that stores its
      // argument directly fails.
      h.config(row.key, value * 3, mode != 2);  // any non-zero value counts as 1
      Bytes expected = blockBytes(before);
      if (row.offset >= 0) expected[row.offset] = uint8_t(value);
      EXPECT_EQ(blockBytes(h.getBlock()), expected);
      const uset::USetting docAfter = store->get();
      uset::USetting expectedDoc = docBefore;
      // For tracking, key 7 with value 1 means off, so the document must receive false. The other
      // persisted keys store the value as it is.
      if (row.get && mode == 0) row.set(*expectedDoc.mutable_func_set(), row.inverse ? value == 0 : value != 0);
      // Comparing the serialized documents also catches a write to an unrelated field or the
      // creation of a sub-message.
      EXPECT_EQ(docAfter.SerializeAsString(), expectedDoc.SerializeAsString());
      if (row.get && mode == 0) {
        EXPECT_EQ(row.get(docAfter.func_set()), row.inverse ? value == 0 : value != 0);
      }
    }
  }
  EXPECT_TRUE(logs.has("Roll removed. DO NOT configure this option.", google::GLOG_ERROR));
  EXPECT_TRUE(logs.has("Pet disabled, DO NOT configure this option.", google::GLOG_ERROR));

  // Tracking switched off and persisted survives a reload; ready stays 0 until complete.
  setFlags(true);
  // Goes through both inversions: value 1 is saved as tracking=false and loaded back as
  // trackingOff=1.
  h.config(7, 1, true);
  EXPECT_FALSE(store->get().func_set().tracking());
  h.loadUserSetting();
  EXPECT_EQ(h.getBlock().trackingOff, 1);
  EXPECT_EQ(h.getBlock().ready, 0);
  h.complete(true);
  EXPECT_EQ(h.getBlock().ready, 1);
}

// An absent func_set counts as all flags clear: config persists nothing and creates nothing.
TEST_F(HubFixture, ConfigWithoutFuncSetPersistsNothing) {
  // Done before the build, so the first load also has to cope with the missing sub-message.
  editSettings([](uset::USetting& s) { s.clear_func_set(); });
  AIStatus& h = build();
  h.config(1, 1, true);
  EXPECT_EQ(h.getBlock().capture, 1);
  // Asking for a mutable sub-message creates it in protobuf, so even a flag test made through the
  // mutable accessor would fail here.
  EXPECT_FALSE(store->get().has_func_set());
}

TEST_F(HubFixture, SetterClamps) {
  AIStatus& h = build();
  struct IntRow {
    int in;
    int out;
  };
  // The range is 1 to 100 inclusive; values beyond either end move to that end.
  for (const IntRow& r : std::vector<IntRow>{{0, 1}, {-5, 1}, {1, 1}, {50, 50}, {100, 100}, {250, 100}}) {
    h.setAutoZoomSpd(r.in, false);
    EXPECT_EQ(h.autoZoomSpeed.load(), r.out) << r.in;
  }
  struct FloatRow {
    float in;
    float out;
  };
  // The order of the rows matters. Negative infinity follows 0.9, which left 0.6, so an expected
  // 0.6 shows that the input was ignored; a clamp would have given 0.3.
  for (const FloatRow& r : std::vector<FloatRow>{{0.1f, 0.3f}, {0.3f, 0.3f}, {0.45f, 0.45f}, {0.6f, 0.6f},
                                                 {0.9f, 0.6f}, {-kInf, 0.6f}, {kNaN, 0.6f}}) {
    h.setAutoZoomScale(r.in, false);
    EXPECT_FLOAT_EQ(h.autoZoomScale.load(), r.out) << r.in;  // not finite: the previous value stays
  }
  pitch = 20.0f;
  // Both limits accept -100 to 100 inclusive. Outside that they follow the gimbal, which stands at
  // 20: the maximum becomes 20 - 1 = 19 and the minimum 20. The out column holds the maximum's
  // result.
  for (const FloatRow& r : std::vector<FloatRow>{
           {45.0f, 45.0f}, {-100.0f, -100.0f}, {100.0f, 100.0f}, {150.0f, 19.0f}, {-101.0f, 19.0f}, {kNaN, 19.0f}}) {
    h.setPitchChecker_pitchMax(r.in, false);
    EXPECT_FLOAT_EQ(h.pitchMax.load(), r.out) << r.in;
    h.setPitchChecker_pitchMin(r.in, false);
    // The value 19 in the table marks the fallback, which for the minimum is the pitch itself,
    // hence 20. A real input of 19 cannot be added to this table without changing this mapping.
    EXPECT_FLOAT_EQ(h.pitchMin.load(), r.out == 19.0f ? 20.0f : r.out) << r.in;
  }
  // The upper limit of the ratio comes from this setting and not from a constant. Below 1 the
  // setter raises to 1.
  maxRatio = 4.0f;
  for (const FloatRow& r : std::vector<FloatRow>{
           {0.5f, 1.0f}, {1.0f, 1.0f}, {2.5f, 2.5f}, {4.0f, 4.0f}, {6.0f, 4.0f}, {kInf, 4.0f}, {kNaN, 4.0f}}) {
    h.setHpZratio(r.in, false);
    EXPECT_FLOAT_EQ(h.getBlock().hp_zratio, r.out) << r.in;
  }
  struct KeepRow {
    int in;
    int stored;
    int window;
  };
  // Zero and negative times become 5. The window is 15 times the time, so 3600 gives 54000, and
  // from 3601 on the window is capped while the stored seconds are not. The largest int times 15
  // overflows 32 bits, so the limit must be applied before a plain int multiplication.
  for (const KeepRow& r : std::vector<KeepRow>{{0, 5, 75},
                                               {-3, 5, 75},
                                               {1, 1, 15},
                                               {4, 4, 60},
                                               {3600, 3600, 54000},
                                               {3601, 3601, AIStatus::kMaxKeepWindow},
                                               {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
                                                AIStatus::kMaxKeepWindow}}) {
    h.setPitchChecker_keepSeconds(r.in, false);
    EXPECT_EQ(h.keepSeconds.load(), r.stored) << r.in;
    EXPECT_EQ(keepOutsideWindow(), r.window) << r.in;
  }
  // The block keeps the low byte only: 0x10A becomes 0x0A.
  h.setSpeedMode(0x10A);
  EXPECT_EQ(h.getBlock().speedMode, 0x0A);
}

TEST_F(HubFixture, SetterPersistence) {
  AIStatus& h = build();
  // Comparing the whole document afterwards shows that none of the unpersisted calls touched any
  // field.
  const uset::USetting before = store->get();

  // Not persisted when not asked.
  h.setPitchChecker_pitchMax(45.0f, false);
  h.setPitchChecker_pitchMin(-45.0f, false);
  h.setPitchChecker_keepSeconds(9, false);
  h.setHpZratio(3.0f, false);
  EXPECT_EQ(store->get().SerializeAsString(), before.SerializeAsString());

  h.setPitchChecker_pitchMax(45.0f, true);
  h.setPitchChecker_pitchMin(-45.0f, true);
  // The document receives the corrected value 5 and not the argument 0, so a later load agrees
  // with the running hub.
  h.setPitchChecker_keepSeconds(0, true);
  EXPECT_FLOAT_EQ(store->get().pitch_checker().pitch_max(), 45.0f);
  EXPECT_FLOAT_EQ(store->get().pitch_checker().pitch_min(), -45.0f);
  EXPECT_EQ(store->get().pitch_checker().keep_seconds(), 5);

  // hp_zratio is written whatever its flag says.
  editSettings([](uset::USetting& s) { s.mutable_func_set()->set_hp_zratio_savable(false); });
  h.setHpZratio(3.0f, true);
  EXPECT_FLOAT_EQ(store->get().func_set().hp_zratio(), 3.0f);

  // A needed sub-message that is absent is created.
  editSettings([](uset::USetting& s) { s.clear_pitch_checker(); });
  h.setPitchChecker_keepSeconds(7, true);
  EXPECT_TRUE(store->get().has_pitch_checker());
  EXPECT_EQ(store->get().pitch_checker().keep_seconds(), 7);
  // A created sub-message starts from protobuf defaults, so the maximum is 0 and not the factory
  // 90. A reload at this point would load that 0.
  EXPECT_FLOAT_EQ(store->get().pitch_checker().pitch_max(), 0.0f);

  // The speed mode always persists, under its flag.
  h.setSpeedMode(7);
  EXPECT_EQ(store->get().func_set().speedmode(), 7);
  editSettings([](uset::USetting& s) { s.mutable_func_set()->set_speedmode_savable(false); });
  // With the flag cleared the running mode changes to 3 while the document keeps 7.
  h.setSpeedMode(3);
  EXPECT_EQ(h.getBlock().speedMode, 3);
  EXPECT_EQ(store->get().func_set().speedmode(), 7);
}

// An axis is changed only when its argument lies strictly between -0.5 and 0.5, and is then
// limited to 0.2 for x or 0.15 for y. Anything else leaves that axis alone, which is how -1.0 is
// used below to move one axis at a time.
TEST_F(HubFixture, SetOffset) {
  AIStatus& h = build();
  // (0.5, -1.0) changes neither axis but still saves.
  ::unlink(ramPath().c_str());
  // The file was removed just before, so finding it afterwards proves a write. Comparing contents
  // could not, since nothing changed.
  h.setOffset(0.5f, -1.0f);
  EXPECT_FLOAT_EQ(h.getBlock().xoffset, 0.0f);
  EXPECT_FLOAT_EQ(h.getBlock().yoffset, 0.15f);
  EXPECT_EQ(::access(ramPath().c_str(), F_OK), 0);

  // 0.3 is accepted because it is inside 0.5, then limited to 0.2. The document gets the limited
  // value.
  h.setOffset(0.3f, -1.0f);
  EXPECT_FLOAT_EQ(h.getBlock().xoffset, 0.2f);
  EXPECT_FLOAT_EQ(store->get().func_set().xoffset(), 0.2f);
  h.setOffset(-1.0f, -0.3f);
  EXPECT_FLOAT_EQ(h.getBlock().xoffset, 0.2f);
  EXPECT_FLOAT_EQ(h.getBlock().yoffset, -0.15f);
  EXPECT_FLOAT_EQ(store->get().func_set().yoffset(), -0.15f);
  h.setOffset(0.1f, 0.1f);
  EXPECT_FLOAT_EQ(h.getBlock().xoffset, 0.1f);
  EXPECT_FLOAT_EQ(h.getBlock().yoffset, 0.1f);
  h.setOffset(kNaN, -0.5f);  // neither is strictly inside (-0.5, 0.5)
  EXPECT_FLOAT_EQ(h.getBlock().xoffset, 0.1f);
  EXPECT_FLOAT_EQ(h.getBlock().yoffset, 0.1f);

  // Without its flag the block changes and the document does not.
  editSettings([](uset::USetting& s) { s.mutable_func_set()->set_xoffset_savable(false); });
  h.setOffset(-0.05f, -1.0f);
  EXPECT_FLOAT_EQ(h.getBlock().xoffset, -0.05f);
  // The document still holds 0.1 from the earlier call, while the block has moved on to -0.05.
  EXPECT_FLOAT_EQ(store->get().func_set().xoffset(), 0.1f);

  h.moveViewByPoint(0.75f, 0.25f);
  ASSERT_EQ(viewMoves.size(), 1u);
  // The point is measured from the centre at 0.5, with opposite signs for the two axes: x gives
  // 0.5 - 0.75 and y gives 0.25 - 0.5, both -0.25.
  EXPECT_FLOAT_EQ(viewMoves[0].first, -0.25f);
  EXPECT_FLOAT_EQ(viewMoves[0].second, -0.25f);
}

// ---- the handler frame ----

namespace {

struct Calls {
  std::atomic<int> n{0};
};

}  // namespace

TEST_F(HubFixture, HandlerFrame) {
  // Static, so the lambdas in the table can use it without a capture. It outlives each delivery,
  // so every row has to reset it.
  static Calls calls;
  const std::vector<HubCommand> table = {
      {3, 0x51, "TEST_ACTION", 2, HubCommand::kAction,
       [](AIStatus&, const HubRequest& r, HubReply& out) {
         ++calls.n;
         // A first byte of 9 asks for a refusal, which appears as result 254 in the reply.
         out.result = r.u8(0) == 9 ? orvi::RESULT_REFUSED : orvi::RESULT_OK;
       }},
      {3, 0x52, "TEST_FETCH", kAnyLength, HubCommand::kFetch,
       [](AIStatus&, const HubRequest&, HubReply& out) {
         ++calls.n;
         // Added after the result byte, low byte first: 0x03000131 goes out as 31 01 00 03.
         out.putU32(0x03000131u);
       }},
      {3, 0x53, "TEST_THROWS", 0, HubCommand::kAction,
       [](AIStatus&, const HubRequest&, HubReply& out) {
         // Written before the throw on purpose. The reply must be the single byte 254, so data put
         // out before an exception has to be dropped.
         out.putU8(1);
         throw std::runtime_error("boom");
       }},
      {3, 0x54, "TEST_TWO_LENGTHS", 4, HubCommand::kAction,
       [](AIStatus&, const HubRequest& r, HubReply& out) { out.putF32(float(r.size())); }, nullptr, 8, true, 4},
      {3, 0x55, "TEST_SILENT", kAnyLength, HubCommand::kNoReply,
       [](AIStatus&, const HubRequest&, HubReply&) { ++calls.n; }},
  };
  AIStatus::Options o = options();
  // The options hold a pointer, so the table must stay alive for as long as the hub may read it.
  o.commands = &table;
  build(o);
  // Discards the push made by construction, which would otherwise be counted as the first row's
  // reply.
  take();

  struct Row {
    const char* what;
    uint8_t type;
    uint16_t id;
    Bytes payload;
    // Counts only handlers that bump the counter. TEST_THROWS and TEST_TWO_LENGTHS do not, so
    // their rows say 0 even where the handler runs.
    int calls;          // handler calls
    bool replied;
    Bytes reply;        // result byte and data
    const char* log;    // a line that must appear
  };
  // The low bit of the type marks a response and is rejected without an answer. Type 0x12 wants a
  // reply and 0x10 does not, so a fetch sent as 0x10 is not even run while an action is. The
  // two-length handler returns its payload size as a float: 4 gives 00 00 80 40 and 8 gives 00 00
  // 00 41. Its wrong-length reply is 255 followed by four zero bytes.
  const std::vector<Row> rows = {
      {"request answered", 0x12, 0x51, {1, 2}, 1, true, {0}, "[CMD] TEST_ACTION"},
      {"refusal", 0x12, 0x51, {9, 2}, 1, true, {254}, nullptr},
      {"notice acted on, never answered", 0x10, 0x51, {1, 2}, 1, false, {}, nullptr},
      {"wrong length", 0x12, 0x51, {1}, 0, true, {255}, nullptr},
      {"no payload", 0x12, 0x51, {}, 0, true, {255}, nullptr},
      {"response type refused", 0x13, 0x51, {1, 2}, 0, false, {}, "TEST_ACTION, must be request"},
      {"response notice refused", 0x11, 0x51, {1, 2}, 0, false, {}, "TEST_ACTION, must be request"},
      {"fetch", 0x12, 0x52, {7, 7, 7}, 1, true, {0, 0x31, 0x01, 0x00, 0x03}, "[CMD] TEST_FETCH"},
      {"fetch without reply does nothing", 0x10, 0x52, {}, 0, false, {}, "[CMD] TEST_FETCH"},
      {"a throwing handler answers 254", 0x12, 0x53, {}, 0, true, {254}, "TEST_THROWS: boom"},
      {"first length", 0x12, 0x54, {0, 0, 0, 0}, 0, true, {0, 0, 0, 0x80, 0x40}, nullptr},
      {"second length", 0x12, 0x54, {0, 0, 0, 0, 0, 0, 0, 0}, 0, true, {0, 0, 0, 0, 0x41}, nullptr},
      {"wrong length with padding", 0x12, 0x54, {0}, 0, true, {255, 0, 0, 0, 0}, nullptr},
      {"never answers", 0x12, 0x55, {}, 1, false, {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    logs.clear();
    calls.n = 0;
    deliver(row.type, row.id, row.payload, 3, 4242);
    EXPECT_EQ(calls.n.load(), row.calls);
    const auto all = take();
    if (!row.replied) {
      EXPECT_TRUE(all.empty());
    } else {
      ASSERT_EQ(all.size(), 1u);
      const auto& r = all[0];
      // The reply type is the request type with the low bit set, 0x12 becoming 0x13.
      EXPECT_EQ(r.header.packetType, uint8_t(row.type | 1));
      EXPECT_EQ(r.header.source, 3);
      EXPECT_EQ(r.header.destination, 5);
      // The sequence number is echoed so the sender can match the reply to its request.
      EXPECT_EQ(r.header.sequence, 4242);
      EXPECT_EQ(r.header.commandSet, 3);
      EXPECT_EQ(r.header.commandId, row.id);
      EXPECT_EQ(r.payload, row.reply);
    }
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log)) << row.log;
    }
  }
  // Severity of the command line.
  logs.clear();
  // The same kind of line is logged at different levels for different table entries, so both
  // levels are checked.
  deliver(0x12, 0x51, {1, 2});
  EXPECT_TRUE(logs.has("[CMD] TEST_ACTION", google::GLOG_INFO));
  deliver(0x12, 0x54, {0, 0, 0, 0});
  EXPECT_TRUE(logs.has("[CMD] TEST_TWO_LENGTHS", google::GLOG_WARNING));
}

TEST_F(HubFixture, StatusFetchAnswersTheBlock) {
  AIStatus& h = build();
  // Moves byte 5 off its default, so a reply built from a fresh block instead of the live one
  // would fail.
  h.config(3, 1, false);
  take();
  deliver(0x12, 0x6C, {1, 2, 3});
  auto all = take();
  ASSERT_EQ(all.size(), 1u);
  // One result byte followed by the 86-byte block, which shifts every block offset by one in the
  // payload.
  ASSERT_EQ(all[0].payload.size(), 87u);
  EXPECT_EQ(all[0].payload[0], 0);
  EXPECT_EQ(Bytes(all[0].payload.begin() + 1, all[0].payload.end()), blockBytes(h.getBlock()));
  EXPECT_EQ(all[0].payload[1 + 5], 1);
  deliver(0x10, 0x6C, {});
  EXPECT_TRUE(take().empty());
}

// A construction that fails leaves no handler behind.
TEST_F(HubFixture, FailedConstructionRegistersNothing) {
  // An out-of-range maximum forces the load to ask the gimbal for its pitch. With a valid value
  // the throwing callback might not be reached and the construction would succeed.
  editSettings([](uset::USetting& s) { s.mutable_pitch_checker()->set_pitch_max(500.0f); });
  AIStatus::Options o = options();
  o.gimbalStatus = []() -> GimbalStatus { throw std::runtime_error("gimbal unreachable"); };
  o.startTimers = true;
  EXPECT_THROW(build(o), std::runtime_error);
  EXPECT_FALSE(HandlerCenter::Instance()->hasCB(3, 0x6C));
  EXPECT_TRUE(take().empty());  // nothing pushed either
  // The singleton tries again on the next call.
  EXPECT_THROW(AIStatus::Instance(o), std::runtime_error);
  EXPECT_FALSE(HandlerCenter::Instance()->hasCB(3, 0x6C));
  // Working options must succeed after the failed attempts, so a failure may not leave the
  // singleton half made or blocked.
  AIStatus* hub = AIStatus::Instance(options());
  ASSERT_NE(hub, nullptr);
  EXPECT_TRUE(HandlerCenter::Instance()->hasCB(3, 0x6C));
  EXPECT_EQ(AIStatus::Instance(), hub);
}

// A construction that fails takes everything back: a table whose third registration throws
// (before the timers start), or a first push that throws (after), leaves no handler behind,
// and no timer fires afterwards.
TEST_F(HubFixture, FailedConstructionTakesBackHandlersAndTimers) {
  const auto noop = [](AIStatus&, const HubRequest&, HubReply&) {};
  // The third entry repeats set 3, id 0x51, so registration fails with two handlers already in
  // place. Both of them have to be removed again.
  const std::vector<HubCommand> table = {
      {3, 0x51, "TEST_A", kAnyLength, HubCommand::kAction, noop},
      {3, 0x52, "TEST_B", kAnyLength, HubCommand::kAction, noop},
      {3, 0x51, "TEST_A_AGAIN", kAnyLength, HubCommand::kAction, noop},
  };
  AIStatus::Options o = options();
  o.startTimers = true;
  // With periods of 50 ms a timer that survived would fire several times within the 300 ms wait.
  o.statusPeriod = o.userInfoPeriod = o.mirrorFlipPeriod = 0.05f;
  // Sends captured so far are dropped first, so only those made during the wait count.
  auto quiet = [&](const char* what) {
    take();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(take().empty()) << what << ": a timer fired after the failed construction";
  };

  o.commands = &table;
  EXPECT_THROW(build(o), std::logic_error);
  EXPECT_FALSE(HandlerCenter::Instance()->hasCB(3, 0x51));
  EXPECT_FALSE(HandlerCenter::Instance()->hasCB(3, 0x52));
  quiet("registration");

  // The first push throws (as does every send, a timer's that came first on a slow machine
  // included): the table registered before it is taken back, the timers stop.
  o.commands = nullptr;
  // Shared with the hook by value, so the counter stays valid if a timer thread is still inside
  // the hook.
  auto sends = std::make_shared<std::atomic<int>>(0);
  Transceiver::Instance()->setSendHook([sends](const OrviProtoHeader&, const std::shared_ptr<Buffer>&) {
    sends->fetch_add(1);
    throw std::runtime_error("link down");
  });
  EXPECT_THROW(build(o), std::runtime_error);
  for (const HubCommand& c : hubCommandTable()) EXPECT_FALSE(HandlerCenter::Instance()->hasCB(c.set, c.id)) << c.name;
  // The count is taken after the failure and not assumed to be 1, since a timer may have sent
  // before the push did.
  const int atFailure = sends->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sends->load(), atFailure) << "a timer fired after the failed construction";
  capture = std::make_unique<trktest::SendCapture>();
  quiet("push");
}

// The hub's auto-zoom setters reach the zoom controller only when persisting; a reload after
// a factory reset brings an existing controller up to date.
TEST_F(HubFixture, ZoomControllerFollowsPersistedAndReloadedValues) {
  // Created through the singleton because the controller reads the hub during its own
  // construction. The hub therefore has to exist before the controller is requested.
  AIStatus* hub = AIStatus::Instance(options());
  EXPECT_EQ(existing_StaticZoomController(), nullptr);
  std::shared_ptr<StaticZoomController> zoom = singleton_StaticZoomController();
  EXPECT_EQ(existing_StaticZoomController(), zoom);
  EXPECT_FLOAT_EQ(zoom->zoomScale.load(), 0.35f);
  EXPECT_EQ(zoom->zoomSpeed.load(), 10);

  // Changes the hub only. The controller must still show the factory 0.35 and 10 below.
  hub->setAutoZoomScale(0.5f, false);
  hub->setAutoZoomSpd(40, false);
  EXPECT_FLOAT_EQ(zoom->zoomScale.load(), 0.35f);
  EXPECT_EQ(zoom->zoomSpeed.load(), 10);

  hub->setAutoZoomScale(0.45f, true);
  // The controller and the document both receive the limited value 1, not the 0 passed in.
  hub->setAutoZoomSpd(0, true);
  EXPECT_FLOAT_EQ(zoom->zoomScale.load(), 0.45f);
  // The lower bound is derived from the scale, 0.45 - 0.18 = 0.27, and must be updated together
  // with it.
  EXPECT_FLOAT_EQ(zoom->lowerBound.load(), 0.45f - 0.18f);
  EXPECT_EQ(zoom->zoomSpeed.load(), 1);
  EXPECT_FLOAT_EQ(store->get().func_set().autozoom_scale(), 0.45f);
  EXPECT_EQ(store->get().func_set().autozoom_speed(), 1);

  // Not savable: the controller still follows, the document does not.
  editSettings([](uset::USetting& s) {
    s.mutable_func_set()->set_autozoom_scale_savable(false);
    s.mutable_func_set()->set_autozoom_speed_savable(false);
  });
  hub->setAutoZoomScale(0.55f, true);
  hub->setAutoZoomSpd(60, true);
  EXPECT_FLOAT_EQ(zoom->zoomScale.load(), 0.55f);
  EXPECT_EQ(zoom->zoomSpeed.load(), 60);
  EXPECT_FLOAT_EQ(store->get().func_set().autozoom_scale(), 0.45f);

  // Factory reset: the defaults are reloaded into the hub and the existing controller.
  store->clear();
  // A reload updates the controller without any persisting setter, replacing 0.55 and 60 with the
  // factory values.
  hub->loadUserSetting();
  EXPECT_FLOAT_EQ(zoom->zoomScale.load(), 0.35f);
  EXPECT_EQ(zoom->zoomSpeed.load(), 10);
}

// What the 2.0 s and 1.0 s timers send besides the block.
TEST_F(HubFixture, TimerNotices) {
  AIStatus& h = build();
  take();
  // 1.5f is 0x3FC00000 and is expected at bytes 4 to 7 of the status payload as 00 00 C0 3F.
  pitch = 1.5f;
  h.pushGimbalStatus(5);
  h.notifyGimbalMode();
  h.pushUserInfo(5);
  h.targetfoundnotify(1);
  {
    // testFlags is guarded by testMutex. The scope releases the lock before the next notify call
    // reads the flag.
    std::lock_guard<std::recursive_mutex> lk(h.testMutex);
    h.testFlags[1] = true;
  }
  // The car bit stays set for the rest of the test, so the last two mode notices differ only in
  // the test flag.
  h.updateBlock([](AIStatusStru& b) { b.car = 1; });
  h.notifyGimbalMode();
  {
    std::lock_guard<std::recursive_mutex> lk(h.testMutex);
    h.testFlags[1] = false;
  }
  h.notifyGimbalMode();

  const auto all = take();
  // The order of the calls above is the order checked here: gimbal status, mode, user info, target
  // found, then the mode twice more.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].header.commandId, 0x2F);
  EXPECT_EQ(all[0].header.destination, 5);
  EXPECT_EQ(all[0].header.packetType, 0x10);
  ASSERT_GE(all[0].payload.size(), 8u);
  EXPECT_EQ(Bytes(all[0].payload.begin() + 4, all[0].payload.begin() + 8), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  // Checks the address and command of a mode notice and returns its payload, so the three uses
  // compare only the mode value.
  const auto mode = [](const hubtest::Sent& s) {
    EXPECT_EQ(s.header.commandSet, 2);
    EXPECT_EQ(s.header.destination, 2);
    EXPECT_EQ(s.header.commandId, 0x2A);
    return s.payload;
  };
  EXPECT_EQ(mode(all[1]), Bytes{0});
  EXPECT_EQ(all[2].header.commandId, 0x59);
  EXPECT_EQ(all[2].payload, Bytes{0});  // no registered target
  EXPECT_EQ(all[3].header.commandId, 0x81);
  EXPECT_EQ(all[3].header.destination, 1);
  EXPECT_FALSE(all[3].hasPayload);
  EXPECT_EQ(mode(all[4]), Bytes{2});  // the aging test wins over the car
  // With the test flag cleared and the car bit still set, the mode goes to 1 and not back to 0.
  EXPECT_EQ(mode(all[5]), Bytes{1});
}
