// Gimbal presets: the table, presets -1 and -2 in the settings document, the preset move and
// the reach test.

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "GimbalFixture.h"
#include "platform/link/Transceiver.h"

using namespace gimbaltest;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Tests steer the Gimbal from build() through fixture state such as setPose, camRatio and
// paramsText, then read the outcome from take() for sent packets, zooms, logs and the settings
// store. setPose takes the pitch first and the yaw second, while addPreset takes pan, pitch, roll,
// ratio.
class GimbalPresets : public GimbalFixture {};

// The arguments follow roll, pitch, yaw, ratio, not the order of addPreset: addPreset(3, 40, -95,
// 0, 3) is checked as 0, 0, 40, 3.
void expectPreset(const GimbalPreSet& p, float roll, float pitch, float yaw, float ratio, const std::string& name) {
  EXPECT_FLOAT_EQ(p.roll, roll);
  EXPECT_FLOAT_EQ(p.pitch, pitch);
  EXPECT_FLOAT_EQ(p.yaw, yaw);
  EXPECT_FLOAT_EQ(p.ratio, ratio);
  EXPECT_EQ(p.name, name);
}

}  // namespace

TEST_F(GimbalPresets, AddReplacesOutOfRangeValuesAndKeepsTheName) {
  Gimbal& g = build();
  setPose(0.0f, 30.0f);
  camRatio = 2.0f;
  // Pan 200 is out of range, so the current yaw 30 is stored; ratio 0.5 is too low, so the
  // camera's 2.0 is stored. Pitch 10 and roll 5 are valid and stay.
  g.addPreset(3, 200.0f, 10.0f, 5.0f, 0.5f);
  expectPreset(g.queryPreset(3), 5.0f, 10.0f, 30.0f, 2.0f, "");
  EXPECT_TRUE(store->dirty());

  ASSERT_TRUE(g.setPresetName(3, "aG9tZQ=="));
  g.addPreset(3, 40.0f, -95.0f, 0.0f, 3.0f);  // pitch out of range: the current 0
  expectPreset(g.queryPreset(3), 0.0f, 0.0f, 40.0f, 3.0f, "aG9tZQ==");
  bool found = false;
  EXPECT_EQ(g.getPresetName(3, &found), "aG9tZQ==");
  EXPECT_TRUE(found);
  EXPECT_TRUE(g.hasPresetId(3));
  EXPECT_EQ(g.queryPreset().size(), 1u);

  // The document holds what the table holds.
  auto doc = store->get();
  ASSERT_EQ(doc.gimbal_preset_size(), 1);
  EXPECT_EQ(doc.gimbal_preset(0).id(), 3);
  EXPECT_FLOAT_EQ(doc.gimbal_preset(0).pan(), 40.0f);
  EXPECT_EQ(doc.gimbal_preset(0).name(), "aG9tZQ==");
}

TEST_F(GimbalPresets, InvalidAndAbsentIds) {
  store = openStore();
  Gimbal& g = build();
  // The later dirty checks mean something only if the store is clean once the Gimbal is built.
  ASSERT_FALSE(store->dirty());
  g.addPreset(-1, 0, 0, 0, 1);
  EXPECT_TRUE(logs.has("invalid preset id: -1", google::GLOG_ERROR));
  EXPECT_TRUE(g.queryPreset().empty());
  // An id that is valid but absent is removed without a save; a negative id is refused with a log
  // entry.
  g.removePreset(8);
  EXPECT_FALSE(store->dirty());  // nothing saved
  g.removePreset(-3);
  EXPECT_TRUE(logs.has("invalid preset id: -3"));
  EXPECT_FALSE(g.setPresetName(8, "x"));
  EXPECT_TRUE(logs.has("gimbal preset id = 8 not found.", google::GLOG_ERROR));
  EXPECT_FALSE(g.setPresetName(-2, "x"));
  // found starts as true so that the call itself has to clear it.
  bool found = true;
  EXPECT_EQ(g.getPresetName(8, &found), "");
  EXPECT_FALSE(found);
  found = true;
  EXPECT_EQ(g.getPresetName(-1, &found), "");
  EXPECT_FALSE(found);
  EXPECT_FALSE(store->dirty());

  EXPECT_EQ(g.triggerPreset(8, 30.0f, 30.0f), -1);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(zooms.empty());
  // An absent id reads as 1000 degrees on each axis, a value no stored pose can have, since
  // out-of-range angles are replaced on adding.
  expectPreset(g.queryPreset(8), 1000.0f, 1000.0f, 1000.0f, 1.0f, "");
  logs.clear();
  // An unknown id counts as reached, so a caller that polls for arrival ends at once instead of
  // waiting for ever.
  EXPECT_TRUE(g.hasReachedPreset(99, 4.0f));
  EXPECT_TRUE(logs.has("invalid preset id: 99", google::GLOG_ERROR));

  g.addPreset(5, 1, 2, 3, 1.5f);
  g.removePreset(5);
  EXPECT_FALSE(g.hasPresetId(5));
  EXPECT_EQ(store->get().gimbal_preset_size(), 0);
}

TEST_F(GimbalPresets, NonFiniteValuesAreRefused) {
  Gimbal& g = build();
  const float bad[] = {kNaN, kInf, -kInf};
  // The bad value visits one argument at a time, so pan, pitch, roll and ratio are each checked
  // alone; a single accepted call out of the twelve would leave id 1 in the table.
  for (float v : bad) {
    g.addPreset(1, v, 0, 0, 1);
    g.addPreset(1, 0, v, 0, 1);
    g.addPreset(1, 0, 0, v, 1);
    g.addPreset(1, 0, 0, 0, v);
  }
  EXPECT_FALSE(g.hasPresetId(1));
  const GimbalPreSet before = g.initialPreset();
  g.setPresetInit(kNaN, 0, 0, 1, true);
  g.setPresetLost(0, 0, kInf, 1, true);
  expectPreset(g.initialPreset(), before.roll, before.pitch, before.yaw, before.ratio, before.name);
  EXPECT_FLOAT_EQ(store->get().gpreset_lost().roll(), 0.0f);

  // A document carrying NaN (JSON allows it) loads without the bad entry.
  uset::USetting doc = store->get();
  auto* p = doc.add_gimbal_preset();
  p->set_id(4);
  p->set_pitch(kNaN);
  auto* ok = doc.add_gimbal_preset();
  ok->set_id(6);
  ok->set_ratio(1.0f);
  g.loadPreset(doc);
  EXPECT_FALSE(g.hasPresetId(4));
  EXPECT_TRUE(g.hasPresetId(6));
}

TEST_F(GimbalPresets, LoadRules) {
  uset::USetting doc;
  auto* a = doc.add_gimbal_preset();
  a->set_id(2);
  a->set_pan(10.0f);
  // addPreset would replace this 0.5 by the camera's ratio; loading keeps it in the table as it
  // is.
  a->set_ratio(0.5f);
  auto* b = doc.add_gimbal_preset();
  b->set_id(2);
  b->set_pan(20.0f);
  b->set_ratio(0.5f);
  doc.mutable_gpreset_lost()->set_ratio(0.5f);
  doc.mutable_gpreset_lost()->set_pitch(-30.0f);
  Gimbal& g = build();
  g.loadPreset(doc);
  expectPreset(g.queryPreset(2), 0.0f, 0.0f, 20.0f, 0.5f, "");  // later element wins; table ratio kept
  expectPreset(g.initialPreset(), 0.0f, 0.0f, 0.0f, 1.0f, "");  // absent: pose 0, ratio raised to 1.0
  expectPreset(g.lostPreset(), 0.0f, -30.0f, 0.0f, 1.0f, "");
}

TEST_F(GimbalPresets, SpecialPresets) {
  Gimbal& g = build();
  camMax = 4.0f;
  camRatio = 1.5f;
  // Ratio 9 is above the camera's maximum of 4, so the current ratio 1.5 is stored instead.
  g.setPresetInit(10.0f, 5.0f, 0.0f, 9.0f, true);
  EXPECT_FLOAT_EQ(g.initialPreset().ratio, 1.5f);
  EXPECT_FLOAT_EQ(g.initialPreset().yaw, 10.0f);
  auto doc = store->get();
  EXPECT_EQ(doc.gpreset_init().id(), -1);
  EXPECT_FLOAT_EQ(doc.gpreset_init().pan(), 10.0f);
  EXPECT_FLOAT_EQ(doc.gpreset_init().ratio(), 1.5f);

  setPose(12.0f, -40.0f);
  // Pan 190 and pitch 91 are out of range and give way to the current yaw -40 and pitch 12; roll 3
  // and ratio 2 are kept. The last argument, false, changes the preset in memory only, until
  // savePresetLost writes it.
  g.setPresetLost(190.0f, 91.0f, 3.0f, 2.0f, false);
  const GimbalPreSet lost = g.lostPreset();
  expectPreset(lost, 3.0f, 12.0f, -40.0f, 2.0f, lost.name);
  EXPECT_NE(store->get().gpreset_lost().roll(), 3.0f);  // not saved
  g.savePresetLost();
  EXPECT_EQ(store->get().gpreset_lost().id(), -2);
  EXPECT_FLOAT_EQ(store->get().gpreset_lost().roll(), 3.0f);
}

TEST_F(GimbalPresets, PersistenceRoundTrip) {
  {
    Gimbal& g = build();
    camRatio = 1.2f;
    g.addPreset(1, 10.0f, 5.0f, 0.0f, 2.0f);
    g.addPreset(7, -170.0f, -80.0f, 1.0f, 3.5f);
    ASSERT_TRUE(g.setPresetName(7, "c2Vh"));
    g.setPresetInit(15.0f, -5.0f, 0.0f, 1.0f, true);
    // The Gimbal goes before the store is replaced, and g must not be used after this.
    gimbal.reset();
  }
  storeClock += 5.0;
  ASSERT_TRUE(store->syncTick());  // the persistent copy
  // The old store is released first, so the values checked below can come only from the files.
  store.reset();
  store = openStore();  // a new process would read the files again
  Gimbal& g = build();
  auto all = g.queryPreset();
  ASSERT_EQ(all.size(), 2u);
  expectPreset(all[1], 0.0f, 5.0f, 10.0f, 2.0f, "");
  expectPreset(all[7], 1.0f, -80.0f, -170.0f, 3.5f, "c2Vh");
  const GimbalPreSet init = g.initialPreset();
  expectPreset(init, 0.0f, -5.0f, 15.0f, 1.0f, init.name);
}

TEST_F(GimbalPresets, TriggerTimeAndBytes) {
  paramsText = R"({"GimbalReset_Pan_Speed": 40, "GimbalReset_Pitch_Speed": 20, "ZoomReset_Speed": 7.9})";
  Gimbal& g = build();
  g.addPreset(3, 100.0f, 10.0f, 2.0f, 2.5f);
  // Empties the list of sent packets, so the next take() holds the trigger's packet alone.
  take();
  setPose(0.0f, 0.0f);
  // Speeds of -1 select the configured ones. Yaw needs 100 / 40 = 2.5 s and pitch 10 / 20 = 0.5 s;
  // the longer axis sets the returned time, 2500 ms.
  EXPECT_EQ(g.triggerPreset(3, -1.0f, -1.0f), 2500);
  auto s = take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].header.commandId, 0x06);
  EXPECT_EQ(s[0].header.packetType, 0x12);
  EXPECT_EQ(s[0].header.destination, 2);
  // Three speeds, then three angles, each as roll, pitch, yaw in hundredths: 20 and 40 degrees per
  // second become 2000 and 4000, and the pose 2, 10, 100 becomes 200, 1000, 10000.
  EXPECT_EQ(s[0].payload, le16({0, 2000, 4000, 200, 1000, 10000}));
  ASSERT_EQ(zooms.size(), 1u);
  // The configured 7.9 is cut to a whole number, not rounded.
  EXPECT_EQ(zooms[0].speed, 7);
  EXPECT_FLOAT_EQ(zooms[0].ratio, 2.5f);
  EXPECT_TRUE(zooms[0].force);

  // Not gated: works before the initial move; the pitch wins a tie.
  EXPECT_FALSE(g.ready.load());
  // Both axes need 2 s here, 100 / 50 and 10 / 5; in the next call both need 10 s.
  EXPECT_EQ(g.triggerPreset(3, 50.0f, 5.0f), 2000);
  EXPECT_EQ(g.triggerPreset(3, 10.0f, 1.0f), 10000);
}

// A zoom speed parameter beyond the int range reaches the camera as the nearer end of it.
TEST_F(GimbalPresets, ZoomSpeedParameterBeyondTheIntRangeSaturates) {
  struct Row {
    const char* speed;
    int expected;
  };
  // Converting a float beyond the int range is undefined in C++, so the value has to be limited
  // before the conversion.
  const Row rows[] = {{"1e10", std::numeric_limits<int>::max()}, {"-1e10", std::numeric_limits<int>::min()}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.speed);
    paramsText = std::string(R"({"ZoomReset_Speed": )") + r.speed + "}";
    zooms.clear();
    Gimbal& g = build();
    g.addPreset(3, 100.0f, 10.0f, 0.0f, 2.5f);
    setPose(0.0f, 0.0f);
    g.triggerPreset(3, -1.0f, -1.0f);
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_EQ(zooms[0].speed, r.expected);
  }
}

TEST_F(GimbalPresets, UnusableSpeedsFallBackAndTimeIsBounded) {
  // No reset speeds configured: -1 reads 0, which would make the time unbounded.
  Gimbal& g = build();
  g.addPreset(3, 100.0f, 10.0f, 0.0f, 1.0f);
  take();
  setPose(0.0f, 0.0f);
  EXPECT_EQ(g.triggerPreset(3, -1.0f, -1.0f), 2000);  // 100 / 50 and 10 / 25
  auto s = take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].payload, le16({0, 2500, 5000, 0, 1000, 10000}));
  // Each axis falls back by itself: zero, NaN and infinity all give way to 50 for yaw and 25 for
  // pitch.
  EXPECT_EQ(g.triggerPreset(3, 0.0f, kNaN), 2000);
  EXPECT_EQ(g.triggerPreset(3, kInf, 0.0f), 2000);
  // A crawl that would take longer than the 16-bit time fields hold is capped.
  EXPECT_EQ(g.triggerPreset(3, 0.001f, 0.001f), 65535);
  // The capped move is still sent, along with the two that used fallback speeds. At 0.001 degrees
  // per second the yaw alone would need 100000 s.
  EXPECT_EQ(take().size(), 3u);
}

TEST_F(GimbalPresets, ReachWithinToleranceAndRatio) {
  Gimbal& g = build();
  g.addPreset(3, 50.0f, 10.0f, 0.0f, 2.0f);
  camRatio = 2.0f;
  // Pitch and yaw are each 3 degrees off, and the tolerance applies to the combined distance,
  // sqrt(9 + 9) = 4.24, so 4.0 is exceeded although neither axis is.
  setPose(13.0f, 53.0f);  // 4.24 away
  EXPECT_FALSE(g.hasReachedPreset(3, 4.0f));
  setPose(12.0f, 52.0f);  // 2.83 away
  EXPECT_TRUE(g.hasReachedPreset(3, 4.0f));
  // The pose still fits, so the ratio alone decides: a difference of 0.05 is too much, 0.02 is
  // accepted.
  camRatio = 2.05f;
  EXPECT_FALSE(g.hasReachedPreset(3, 4.0f));
  camRatio = 2.02f;
  EXPECT_TRUE(g.hasReachedPreset(3, 4.0f));
  // Presets -1 and -2 from their own stores; the roll is not compared.
  camRatio = 1.0f;
  g.setPresetInit(52.0f, 12.0f, 90.0f, 1.0f, false);
  EXPECT_TRUE(g.hasReachedPreset(-1, 4.0f));
  // The yaw has the opposite sign, 104 degrees from the current 52, so preset -2 is not reached
  // while -1 is.
  g.setPresetLost(-52.0f, 12.0f, 0.0f, 1.0f, false);
  EXPECT_FALSE(g.hasReachedPreset(-2, 4.0f));
}

TEST_F(GimbalPresets, ConcurrentEditsLoseNothing) {
  Gimbal& g = build();
  const int perThread = 60;
  auto adder = [&](int base) {
    for (int i = 0; i < perThread; ++i) {
      g.addPreset(base + i, float(i), 1.0f, 0.0f, 1.0f);
      // The name follows the add in the same thread, so the id is already in the table.
      if (i % 3 == 0) g.setPresetName(base + i, "n" + std::to_string(base + i));
    }
  };
  // Another owner of the document edits its own fields at the same time.
  std::thread other([&] {
    // This field has nothing to do with presets; a preset save that wrote back an older copy of
    // the whole document would undo these updates.
    for (int i = 0; i < perThread; ++i) store->update([i](uset::USetting& s) { s.mutable_func_set()->set_speedmode(i); });
  });
  // Bases 0 and 1000 keep the ids of the two threads apart, so all 120 entries must survive.
  std::thread a(adder, 0), b(adder, 1000);
  std::thread c([&] {
    for (int i = 0; i < perThread; ++i) g.setPresetInit(float(i), 0.0f, 0.0f, 1.0f, true);
  });
  a.join();
  b.join();
  c.join();
  other.join();
  auto doc = store->get();
  ASSERT_EQ(doc.gimbal_preset_size(), 2 * perThread);
  int named = 0;
  for (const auto& p : doc.gimbal_preset()) named += p.name().empty() ? 0 : 1;
  // Each adder names i = 0, 3, ... 57, which is (60 + 2) / 3 = 20 entries, 40 in total.
  EXPECT_EQ(named, 2 * ((perThread + 2) / 3));
  // One thread writes this field in rising order, so the last value, 59, must remain; the same
  // holds for the pan of preset -1.
  EXPECT_EQ(doc.func_set().speedmode(), perThread - 1);
  EXPECT_FLOAT_EQ(doc.gpreset_init().pan(), float(perThread - 1));
}

// The cap on the table holds when adds race for its last place: one new id gets in, the others
// are refused; an id already stored is still replaced. A table loaded above the cap stays whole.
TEST_F(GimbalPresets, TheCapHoldsWhenAddsRace) {
  Gimbal& g = build();
  const int cap = int(kMaxGimbalPresets);
  uset::USetting doc;
  // Ids 0 to cap - 2 leave exactly one free place for the six racing adds.
  for (int i = 0; i < cap - 1; ++i) {
    uset::GimbalPreset* p = doc.add_gimbal_preset();
    p->set_id(i);
    p->set_ratio(1.0f);
  }
  g.loadPreset(doc);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] { stored += g.addPreset(100000 + t, 0.0f, 0.0f, 0.0f, 1.0f) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(g.queryPreset().size(), size_t(cap));
  // Six adds for one place: one is stored and each of the other five logs its refusal.
  EXPECT_EQ(logs.count("presets stored, at most " + std::to_string(cap) + ".", google::GLOG_ERROR), 5u);
  EXPECT_TRUE(g.addPreset(7, 15.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_FLOAT_EQ(g.queryPreset(7).yaw, 15.0f);

  // The document already holds cap - 1 entries; these four bring it to cap + 3.
  for (int i = cap - 1; i < cap + 3; ++i) doc.add_gimbal_preset()->set_id(i);
  g.loadPreset(doc);
  EXPECT_EQ(g.queryPreset().size(), size_t(cap + 3));
  // Id cap + 3 is new and refused above the cap, while id cap was loaded just now and may still be
  // replaced.
  EXPECT_FALSE(g.addPreset(cap + 3, 0.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_TRUE(g.addPreset(cap, 0.0f, 0.0f, 0.0f, 1.0f));
}
