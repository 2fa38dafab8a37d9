// The gimbal speed controller and the gain adapters: the speed chain with the bytes of the
// speed-and-time request it sends and the log channels it feeds, the soft stop and the decays,
// the commands it refuses, and the adapters' window.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device/GimbalUtil.h"
#include "ParamCfg.h"
#include "TaskFunc/CallbackCtrl.h"
#include "WireCodec.h"
#include "platform/config/Database.h"
#include "platform/config/ParamStore.h"
#include "platform/log/LogServer.h"
#include "tests/platform/nn/NnFixture.h"
#include "tests/support/LogCapture.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The smallest int16 value, -32768. It lies far outside the largest request in RunTable, 17000
// either way, so a free axis cannot be mistaken for a speed.
constexpr int16_t kFree = int16_t(0x8000);  // an axis without a command

// One speed-and-time request as the gimbal receives it.
struct Request {
  int16_t roll, pitch, yaw;
  uint16_t t1, t2, t3;
  size_t bytes;
};

// Reads the fields in wire order: roll, pitch and yaw as signed 16-bit values, then three unsigned
// times. The reads cover 12 bytes; keeping the payload size lets a test notice a longer request,
// which the reads alone would not show.
Request decode(const std::vector<uint8_t>& payload) {
  wire::Reader r(payload.data(), payload.size());
  Request q{};
  q.roll = r.i16();
  q.pitch = r.i16();
  q.yaw = r.i16();
  q.t1 = r.u16();
  q.t2 = r.u16();
  q.t3 = r.u16();
  q.bytes = payload.size();
  return q;
}

// A hub, camera and gimbal that the test sets; requests are encoded as the gimbal client
// sends them.
struct Devices {
  // The callbacks take this lock for hub and sent. The flags, the ratio and the speeds are read
  // without it, so set them between runs, on the thread that calls run().
  std::mutex mtx;
  ControlHubView hub;
  GimbalController::CameraFlags flags;
  float ratio = 1.0f;
  // The two values differ on purpose: the first is expected on channel 54 and the second on
  // channel 55, so a swap shows.
  GimbalController::MeasuredSpeeds speeds{3.0f, 4.0f};
  std::vector<Request> sent;

  // The callbacks hold a pointer to this object, so it must outlive the controller built from the
  // options. In the fixture dev is a member and the controller a local of the test body, which is
  // destroyed first.
  GimbalController::Options options(const std::string& params) {
    GimbalController::Options o;
    o.hub = [this] {
      std::lock_guard<std::mutex> lk(mtx);
      return hub;
    };
    o.cameraFlags = [this] { return flags; };
    o.zoomRatio = [this] { return ratio; };
    o.maxZoomRatio = [] { return 4.0f; };
    o.gimbalSpeeds = [this] { return speeds; };
    // Runs the speeds through the real packet encoder and decodes the payload again, so the tests
    // judge the units and the rounding the gimbal would see and not just the floats the controller
    // passed on.
    o.setSpeedTime = [this](float roll, float pitch, float yaw, int a, int b, int c) {
      const OrviPacket p = GimbalUtil::getPacket4SetSpeedTime(roll, pitch, yaw, a, b, c);
      EXPECT_EQ(p.first.commandId, 0x05);
      EXPECT_EQ(p.first.destination, 2);
      std::lock_guard<std::mutex> lk(mtx);
      sent.push_back(decode(std::vector<uint8_t>(p.second->data(), p.second->data() + p.second->size())));
    };
    o.params = ParamStore::from_text(params, "test params");
    return o;
  }
  // Hands over the requests gathered since the last call and leaves the list empty. Tests count on
  // this: after take(), an empty result proves that the runs since then sent nothing.
  std::vector<Request> take() {
    std::lock_guard<std::mutex> lk(mtx);
    std::vector<Request> out;
    out.swap(sent);
    return out;
  }
};

// NaN for a channel without samples makes both EXPECT_EQ and EXPECT_NEAR fail, so a missing push
// cannot pass as a value, not even as 0.
float lastSample(const char* channel) {
  const auto s = singleton_LogServer()->samples(channel);
  return s.empty() ? NAN : s.back().y;
}
size_t sampleCount(const char* channel) { return singleton_LogServer()->samples(channel).size(); }

// Each test builds its controller over the shared dev and drives it one run() at a time. The
// minimum speed, the stable flag and the motion level are fixed at the first run in a process, and
// some tests expect exact sample counts, so tests with different parameters need a process each.
class GimbalControl : public ::testing::Test {
 public:
  // The configuration has to be open before make(), because the constructor is fatal without the
  // log switch (see TheLogSwitchMustBeConfigured).
  void SetUp() override {
    open_project_config();  // LogOptions/showGimbalControl
    init_LogServer();
  }
  std::unique_ptr<GimbalController> make(const std::string& params) {
    return std::make_unique<GimbalController>(dev.options(params));
  }
  // A valid command of full confidence. The scale is the input of the size gain; it has no effect
  // on the speeds where Scale_Gain_Min and Scale_Gain_Max are both 1.
  static CtrlOut cmd(float dx, float dy, float scale = 1.0f) {
    CtrlOut o;
    o.dx = dx;
    o.dy = dy;
    o.scale = scale;
    o.valid = true;
    o.confidence = 100;
    return o;
  }
  Devices dev;
};

// Gains 1 at every level but 0 (0.5); the size gain is 1; minimum speed 1; a request that
// commands no axis when stable.
const std::string kTableParams = R"({"General_Tsm_Gain": [0.5, 1, 1, 1, 1, 1], "Scale_Gain_Factor": 1,
  "Scale_Gain_Min": 1, "Scale_Gain_Max": 1, "Gimbal_Mini_Speed": 1, "Send_GimbalPacket_When_Stable": 1})";

// Drives one controller through every row. dx becomes yaw and channel 23, dy becomes pitch and
// channel 24; the request carries hundredths, so a speed of 10 is sent as 1000. No row starts a
// decay or a soft stop, so the rows do not affect one another.
TEST_F(GimbalControl, RunTable) {
  auto g = make(kTableParams);
  struct Row {
    const char* what;
    float dx, dy;
    bool mirror, flip;
    uint8_t speedMode, pan, pitch, trackingOff;
    float ratio;
    // False for rows in which neither a request nor a log sample may appear.
    bool sends;
    // Expected request fields in hundredths, cut toward zero: 10 / 1.5 = 6.667 becomes 666. An
    // axis that is switched off or below the minimum speed is kFree.
    int16_t wPitch, wYaw;
    // Expected log values: the speeds after the limits, so 300 shows as 170, with 0 for a free
    // axis.
    float ch23, ch24;
  };
  // Mirror turns the sign of yaw and flip that of pitch. A speed equal to the minimum of 1 still
  // counts, while 0.5 frees its axis. At zoom 3 the speeds are halved, not divided by 3, with a
  // largest ratio of 4.
  const std::vector<Row> rows = {
      {"plain", 10, 5, false, false, 5, 1, 1, 0, 1.0f, true, 500, 1000, 10, 5},
      {"left and below", -10, -5, false, false, 5, 1, 1, 0, 1.0f, true, -500, -1000, -10, -5},
      {"mirrored", 10, 5, true, false, 5, 1, 1, 0, 1.0f, true, 500, -1000, -10, 5},
      {"flipped", 10, 5, false, true, 5, 1, 1, 0, 1.0f, true, -500, 1000, 10, -5},
      {"level 0 gain", 10, 5, false, false, 0, 1, 1, 0, 1.0f, true, 250, 500, 5, 2.5f},
      {"limit", 300, -400, false, false, 5, 1, 1, 0, 1.0f, true, -17000, 17000, 170, -170},
      {"pan off", 10, 5, false, false, 5, 0, 1, 0, 1.0f, true, 500, kFree, 0, 5},
      {"pitch off", 10, 5, false, false, 5, 1, 0, 0, 1.0f, true, kFree, 1000, 10, 0},
      {"exactly the minimum", 1, 0.5f, false, false, 5, 1, 1, 0, 1.0f, true, kFree, 100, 1, 0},
      {"zoom 1.5", 10, 5, false, false, 5, 1, 1, 0, 1.5f, true, 333, 666, 10 / 1.5f, 5 / 1.5f},
      {"zoom 3", 10, 5, false, false, 5, 1, 1, 0, 3.0f, true, 250, 500, 5, 2.5f},
      {"stable", 0.9f, -0.9f, false, false, 5, 1, 1, 0, 1.0f, true, kFree, kFree, 0, 0},
      {"tracking suspended", 10, 5, false, false, 5, 1, 1, 1, 1.0f, false, 0, 0, 0, 0},
      {"both axes off", 10, 5, false, false, 5, 0, 0, 0, 1.0f, false, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    dev.flags = {r.mirror, r.flip};
    dev.hub.speedMode = r.speedMode;
    dev.hub.pan = r.pan;
    dev.hub.pitch = r.pitch;
    dev.hub.trackingOff = r.trackingOff;
    dev.ratio = r.ratio;
    // The channels keep their samples from row to row, so a row is judged by the difference in the
    // count.
    const size_t before = sampleCount("23");
    g->run(cmd(r.dx, r.dy));
    const auto sent = dev.take();
    // lastOut holds the speeds before the limits, whatever is sent.
    EXPECT_TRUE(std::isfinite(g->lastRecord().dx)) << r.what;
    // A suspended or fully switched-off run must also leave the log channels alone. That differs
    // from a stable run, which pushes zeros.
    if (!r.sends) {
      EXPECT_TRUE(sent.empty()) << r.what;
      EXPECT_EQ(sampleCount("23"), before) << r.what;
      continue;
    }
    // Stops the test here, since the lines below index sent[0].
    ASSERT_EQ(sent.size(), 1u) << r.what;
    // Three speeds and three times of two bytes each.
    EXPECT_EQ(sent[0].bytes, 12u);
    EXPECT_EQ(sent[0].roll, kFree) << r.what;
    EXPECT_EQ(sent[0].pitch, r.wPitch) << r.what;
    EXPECT_EQ(sent[0].yaw, r.wYaw) << r.what;
    EXPECT_EQ(sent[0].t1, 300);
    EXPECT_EQ(sent[0].t2, 300);
    EXPECT_EQ(sent[0].t3, 300);
    EXPECT_EQ(sampleCount("23"), before + 1) << r.what;
    EXPECT_NEAR(lastSample("23"), r.ch23, 1e-4) << r.what;
    EXPECT_NEAR(lastSample("24"), r.ch24, 1e-4) << r.what;
    EXPECT_EQ(lastSample("55"), 4.0f);
    EXPECT_EQ(lastSample("54"), 3.0f);
  }
  // The channels in the order 23, 24, 55, 54 within a run.
  const auto a = singleton_LogServer()->samples("23"), d = singleton_LogServer()->samples("54");
  // The sequence number runs across the channels: 23 at n, 24 at n + 1, 55 at n + 2 and 54 at n +
  // 3. The last two rows push nothing, so both newest samples come from the row "stable".
  EXPECT_EQ(d.back().seq, a.back().seq + 3);
}

// With both axes off nothing is sent, yet the run still applies the decay, counts it and stores
// the record. The soft stop reads the previous speeds, so skipping the record here would leave it
// with old ones.
TEST_F(GimbalControl, BothSwitchesOffStillKeepsTheRecord) {
  auto g = make(kTableParams);
  dev.hub.pan = dev.hub.pitch = 0;
  // The threshold of 100 is far above the command, so only the minimum number of frames keeps this
  // decay going. In the run below it gives 10 x 0.5 = 5.
  g->decayX(0.5f, 100.0f);
  CtrlOut in = cmd(10, 5, 0.7f);
  // Different from the 100 that cmd() sets, so the check below proves that the record takes its
  // confidence from the command.
  in.confidence = 42;
  g->run(in);
  EXPECT_TRUE(dev.take().empty());
  const CtrlOut last = g->lastRecord();
  EXPECT_FLOAT_EQ(last.dx, 5.0f);  // decayed
  EXPECT_FLOAT_EQ(last.dy, 5.0f);
  EXPECT_FLOAT_EQ(last.scale, 0.7f);
  EXPECT_EQ(last.confidence, 42);
  EXPECT_EQ(g->decayCountX, 1);
  EXPECT_FLOAT_EQ(g->lastScale(), 0.7f);
}

// Both speeds, 0.5, are under the minimum of 1. Without Send_GimbalPacket_When_Stable the request
// is left out, but the channels still get their sample, with 0 for the freed axis.
TEST_F(GimbalControl, StableWithoutTheFlagSendsNothingButPushes) {
  auto g = make(R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1,
                    "Gimbal_Mini_Speed": 1})");
  g->run(cmd(0.5f, 0.5f));
  EXPECT_TRUE(dev.take().empty());
  // An exact count, so no earlier run may have pushed to this channel.
  EXPECT_EQ(sampleCount("23"), 1u);
  EXPECT_EQ(lastSample("23"), 0.0f);
  EXPECT_EQ(lastSample("55"), 4.0f);
}

// The size gain is 0 at sizes 0 and 1 and is held between Scale_Gain_Min and Scale_Gain_Max. Speed
// mode 4 has a lower ceiling, 0.6 in place of 0.8, which shows at size 3 but not at 0.45, where
// the gain is below both.
TEST_F(GimbalControl, SizeGainTable) {
  auto g = make(R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Factor": 1, "Scale_Gain_Min": 0,
                    "Scale_Gain_Max": 0.8})");
  struct Row {
    float s;
    uint8_t mode;
    float k;
  };
  const std::vector<Row> rows = {
      {0.0f, 5, 0.0f}, {1.0f, 5, 0.0f}, {0.45f, 5, 0.29195f}, {3.0f, 5, 0.8f}, {3.0f, 4, 0.6f}, {0.45f, 4, 0.29195f},
  };
  for (const Row& r : rows) {
    dev.hub.speedMode = r.mode;
    g->run(cmd(10, 10, r.s));
    // The level gains and the zoom ratio are 1, so the recorded speed is 10 times the size gain,
    // 2.9195 for size 0.45.
    EXPECT_NEAR(g->lastRecord().dx, 10 * r.k, 1e-4) << r.s << " " << int(r.mode);
  }
}

// A list of two gains covers modes 0 and 1. Mode 1 gives 8 x 2 = 16; mode 2 has no entry and takes
// the adapters, 8 x 0.25 = 2 for pan and 8 x 0.5 = 4 for pitch.
TEST_F(GimbalControl, SpeedModesBeyondTheListUseTheAdapters) {
  auto g = make(R"({"General_Tsm_Gain": [2, 2], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1})");
  // Written straight into the process-wide adapters, with a different value per axis to show that
  // each axis reads its own.
  singleton_GainAdapter_X()->gain.store(0.25f);
  singleton_GainAdapter_Y()->gain.store(0.5f);
  dev.hub.speedMode = 1;
  g->run(cmd(8, 8));
  EXPECT_FLOAT_EQ(g->lastRecord().dx, 16.0f);
  dev.hub.speedMode = 2;
  g->run(cmd(8, 8));
  EXPECT_FLOAT_EQ(g->lastRecord().dx, 2.0f);
  EXPECT_FLOAT_EQ(g->lastRecord().dy, 4.0f);
}

// In control mode 2 the gain comes from Motion_mode_speed_level and not from the hub's speed mode.
// Level 1 picks entry 3 of the list; -1 and 4 have no entry, so the pan adapter's 0.5 applies.
TEST_F(GimbalControl, MotionModeUsesItsLevelOrTheAdapters) {
  struct Row {
    const char* what;
    int level;
    float pan;
  };
  for (const Row& r : std::vector<Row>{{"level 1", 1, 3.0f}, {"negative level", -1, 0.5f}, {"beyond the list", 4, 0.5f}}) {
    // Stops at the first failed row, so the later ones do not add to the report.
    if (::testing::Test::HasFailure()) break;
    // Each row runs in a child process, because the level is kept from the first run on and a
    // second row in the same process would still see the first row's level. The child reports
    // through its exit code, as its own expectations would not reach the parent.
    EXPECT_EXIT(
        {
          auto g = make(R"({"General_Tsm_Gain": [2, 3], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1,
                            "Motion_mode_speed_level": )" +
                        std::to_string(r.level) + "}");
          singleton_GainAdapter_X()->gain.store(0.5f);
          dev.hub.ctrlMode = 2;
          g->run(cmd(1, 1));
          std::exit(std::fabs(g->lastRecord().dx - r.pan) < 1e-6f ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << r.what;
  }
}

// The minimum speed, the stable-request flag and the motion speed level are read at the first
// run of the process and kept, whatever a later controller's store says.
TEST_F(GimbalControl, RunParametersAreFixedAtTheFirstRun) {
  // This run fixes the parameters for the process: minimum speed 1, stable requests on, and the
  // default motion level.
  auto first = make(kTableParams);
  first->run(cmd(10, 5));
  ASSERT_EQ(dev.take().size(), 1u);
  // Were these values read, level 7 would be fatal and the minimum of 100 would free both axes,
  // giving kFree in place of the yaw of 1000 checked below.
  auto second = make(R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1,
                         "Gimbal_Mini_Speed": 100, "Motion_mode_speed_level": 7})");
  second->run(cmd(10, 5));  // no fatal check on the new level, the minimum is still 1
  const auto sent = dev.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].yaw, 1000);
}

// Five is the first level refused. The check sits in the first run and not in the constructor, so
// the controller can be built outside the death statement.
TEST_F(GimbalControl, SpeedLevelFiveOrMoreIsFatal) {
  auto g = make(R"({"Motion_mode_speed_level": 5})");
  EXPECT_DEATH(g->run(cmd(1, 1)), "Check failed: motion_mode_speed_level < 5 ");
}

// A refused command must leave the whole record as it was. The good command has scale 0.5, which
// differs from the scales of the bad ones, so a record that was partly overwritten would show.
TEST_F(GimbalControl, NonFiniteCommandsAreNotSent) {
  trktest::LogCapture logs;
  auto g = make(kTableParams);
  g->run(cmd(10, 5, 0.5f));
  ASSERT_EQ(dev.take().size(), 1u);
  const CtrlOut before = g->lastRecord();
  // Puts a bad value in dx, in dy and in the scale, so a check that leaves out one of the three
  // fails here.
  for (const CtrlOut& bad : {cmd(kNaN, 1), cmd(1, INFINITY), cmd(1, 1, kNaN), cmd(-INFINITY, 1, 1)}) {
    g->run(bad);
    EXPECT_TRUE(dev.take().empty());
    EXPECT_EQ(g->lastRecord().dx, before.dx);
    EXPECT_EQ(g->lastRecord().scale, before.scale);
  }
  EXPECT_TRUE(logs.has("non-finite framing command"));
}

// A finite command can leave the float range on the way (a level gain at the end of the double
// range gives inf, inf x 0 gives NaN): such speeds are neither sent nor kept, so the next
// command is served as if the run had not been (a kept NaN would stay: NaN x 0 is NaN).
TEST_F(GimbalControl, SpeedsBeyondTheFloatRangeAreNeitherSentNorKept) {
  trktest::LogCapture logs;
  // 10 x 1e300 fits a double but not a float, whose largest value is about 3.4e38. Only mode 0 has
  // this gain; mode 1 serves as the healthy case around it.
  auto g = make(R"({"General_Tsm_Gain": [1e300, 1, 1, 1, 1, 1], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1})");
  struct Row {
    const char* what;
    float onceX;  // the one-shot pan factor of the bad run
  };
  // With the one-shot factor at 1 the pan speed stays infinite; with 0 it becomes inf x 0, which
  // is NaN. Both have to be caught.
  for (const Row& r : std::vector<Row>{{"inf", 1.0f}, {"NaN", 0.0f}}) {
    SCOPED_TRACE(r.what);
    dev.hub.speedMode = 1;
    g->run(cmd(10, 5, 0.5f));
    ASSERT_EQ(dev.take().size(), 1u);
    const size_t pushed = sampleCount("23");
    dev.hub.speedMode = 0;  // gain 1e300
    // The factor applies to the next run and is used up even when that run is refused: the
    // following command gives yaw -400, where a leftover 0 would give 0.
    g->onceFactorX.store(r.onceX);
    g->run(cmd(10, 5, 0.5f));
    EXPECT_TRUE(dev.take().empty());
    EXPECT_EQ(sampleCount("23"), pushed);
    // Still the record of the good run, so a soft stop begun now would work from finite speeds.
    EXPECT_EQ(g->lastRecord().dx, 10.0f);
    EXPECT_EQ(g->lastRecord().dy, 5.0f);
    dev.hub.speedMode = 1;
    g->run(cmd(-4, 2, 0.5f));
    const auto sent = dev.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].yaw, -400);
    EXPECT_EQ(sent[0].pitch, 200);
    EXPECT_EQ(g->lastRecord().dx, -4.0f);
  }
  EXPECT_TRUE(logs.has("gives non-finite speeds"));
}

// Integer parameters beyond the int range take its nearer end: a motion speed level of 1e10
// is 5 or more, a stable-request flag of 1e10 is on.
TEST_F(GimbalControl, IntegerParametersBeyondTheIntRangeSaturate) {
  // 3e9 is the telling value: wrapped to 32 bits it would be -1294967296 and pass the check for
  // less than 5, whereas the saturated value fails it.
  for (const char* level : {"1e10", "3e9"}) {
    SCOPED_TRACE(level);
    auto g = make(std::string(R"({"Motion_mode_speed_level": )") + level + "}");
    // The run happens only in the child process, so the parent's parameters stay unread for the
    // next value and for the stable-flag case below.
    EXPECT_DEATH(g->run(cmd(1, 1)), "Check failed: motion_mode_speed_level < 5 ");
  }
  // A speed of 1 is under the minimum of 100, so both axes are free and a request appears only if
  // the flag counts as on. Exit code 0 stands for exactly that.
  EXPECT_EXIT(
      {
        auto g = make(R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1,
                          "Gimbal_Mini_Speed": 100, "Send_GimbalPacket_When_Stable": 1e10})");
        g->run(cmd(1, 1));
        const auto sent = dev.take();
        std::exit(sent.size() == 1 && sent[0].pitch == kFree && sent[0].yaw == kFree ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// While a soft stop runs, each new speed is the previous record times the factor: 10 x 0.5 = 5,
// then 5 x 0.5 = 2.5. A count of 3 holds two runs, because the third ends the stop and takes the
// new command of 20.
TEST_F(GimbalControl, SoftStopHoldsThePreviousSpeeds) {
  auto g = make(R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1})");
  g->run(cmd(10, 4));
  g->softStop(0.5f, 3);
  // Had this call replaced the first, the next speed would be 10 x 0.9 = 9 and not 5.
  g->softStop(0.9f, 30);  // ignored while one runs
  const float expected[] = {5.0f, 2.5f, 20.0f, 20.0f};  // the new error is ignored for 2 runs
  for (float e : expected) {
    g->run(cmd(20, 20));
    EXPECT_FLOAT_EQ(g->lastRecord().dx, e);
  }
  g->softStop(0.5f, 1);  // ends in the next run before any effect
  g->run(cmd(30, 30));
  EXPECT_FLOAT_EQ(g->lastRecord().dx, 30.0f);
  // A factor that is not finite must not start a stop, as it would make every held speed NaN.
  g->softStop(kNaN, 3);
  EXPECT_FALSE(g->softStopActive);
}

// A decay multiplies the axis's speed by its factor for at least five runs, and goes on after that
// until the speed is under the threshold. The two axes keep separate state: pan ends after run
// five while pitch goes on.
TEST_F(GimbalControl, DecayRunsAtLeastFiveFramesAndUntilTheSpeedIsLow) {
  auto g = make(R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1})");
  g->decayX(0.5f, 10.0f);
  // If this replaced the running decay, pan would be 4 x 0.1 = 0.4 in place of 2.
  g->decayX(0.1f, 1.0f);  // ignored while one runs
  g->decayY(0.25f, 5.0f);
  // Pan 4 is below the threshold: five runs, the fifth included; pitch 20 stays above its own.
  for (int k = 1; k <= 7; ++k) {
    g->run(cmd(4, 20));
    EXPECT_FLOAT_EQ(g->lastRecord().dx, k <= 5 ? 2.0f : 4.0f) << k;
    EXPECT_FLOAT_EQ(g->lastRecord().dy, 5.0f) << k;
  }
  EXPECT_FALSE(g->decayActiveX);
  EXPECT_TRUE(g->decayActiveY);
  // The eighth run for pitch. The five-run minimum is long past and 4 is under the threshold of 5,
  // so the decay ends here, though this run still gives 4 x 0.25 = 1.
  g->run(cmd(4, 4));
  EXPECT_FALSE(g->decayActiveY);
  EXPECT_FLOAT_EQ(g->lastRecord().dy, 1.0f);  // the last run still decays
  // Neither a NaN factor nor an infinite threshold may start a decay; with an infinite threshold
  // every speed would count as low.
  g->decayX(kNaN, 10.0f);
  g->decayY(0.5f, INFINITY);
  EXPECT_FALSE(g->decayActiveX || g->decayActiveY);
  // Works for a single run without any decay: 4 x 0.5 = 2, then 4 again.
  g->onceFactorX.store(0.5f);
  g->run(cmd(4, 4));
  EXPECT_FLOAT_EQ(g->lastRecord().dx, 2.0f);
  g->run(cmd(4, 4));
  EXPECT_FLOAT_EQ(g->lastRecord().dx, 4.0f);
}

// The factors fit speed / (ComWorkSingle gain x level gain): 1 / (0.5 x 2) = 1 in mode 1, and 1 /
// (0.5 x 4) = 0.5 in mode 5, which uses entry 2. A missing or zero gain leaves nothing to divide
// by, so no decay starts.
TEST_F(GimbalControl, TargetChangeDecayTable) {
  struct Row {
    const char* what;
    std::string params;
    uint8_t speedMode;
    bool started;
    // Compared only in rows where a decay starts.
    float factorX;
  };
  const std::vector<Row> rows = {
      {"own level", R"({"General_Tsm_Gain": [1, 2, 4], "ComWorkSingle_Gain_Dx": 0.5, "ComWorkSingle_Gain_Dy": 0.5})",
       1, true, 1.0f},
      {"beyond: entry 2", R"({"General_Tsm_Gain": [1, 2, 4], "ComWorkSingle_Gain_Dx": 0.5, "ComWorkSingle_Gain_Dy": 0.5})",
       5, true, 0.5f},
      {"short list", R"({"General_Tsm_Gain": [1, 2], "ComWorkSingle_Gain_Dx": 0.5, "ComWorkSingle_Gain_Dy": 0.5})", 5,
       false, 0},
      {"no list", R"({"ComWorkSingle_Gain_Dx": 0.5, "ComWorkSingle_Gain_Dy": 0.5})", 0, false, 0},
      {"zero gain (defaults)", R"({"General_Tsm_Gain": [1, 2, 4]})", 1, false, 0},
      {"zero level gain", R"({"General_Tsm_Gain": [0, 2, 4], "ComWorkSingle_Gain_Dx": 0.5, "ComWorkSingle_Gain_Dy": 0.5})",
       0, false, 0},
  };
  for (const Row& r : rows) {
    // One capture per row, so a "no decay" line from an earlier row cannot satisfy a later one.
    trktest::LogCapture logs;
    dev.hub.speedMode = r.speedMode;
    // A new controller per row, because a running decay ignores further starts.
    auto g = make(r.params);
    g->decayXSpd(1.0f);
    g->decayYSpd(1.0f);
    EXPECT_EQ(g->decayActiveX, r.started) << r.what;
    EXPECT_EQ(g->decayActiveY, r.started) << r.what;
    if (r.started) {
      EXPECT_FLOAT_EQ(g->decayFactorX, r.factorX) << r.what;
      // The thresholds, 10 for pan and 5 for pitch, and the five frames do not depend on the row's
      // gains.
      EXPECT_FLOAT_EQ(g->decayThresholdX, 10.0f);
      EXPECT_FLOAT_EQ(g->decayThresholdY, 5.0f);
      EXPECT_EQ(g->decayFramesX, 5);
    } else {
      EXPECT_TRUE(logs.has("no decay")) << r.what;
    }
  }
}

// Written without the fixture, whose SetUp opens a configuration that has the switch. Here
// LogOptions exists but lacks showGimbalControl, and the constructor must stop instead of taking a
// default.
TEST(GimbalControlConfig, TheLogSwitchMustBeConfigured) {
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  init_ParamCfg(R"(jsonmem:{"LogOptions": {"showCommLatency": false}})", false, 0);
  GimbalController::Options o;
  o.params = ParamStore::from_text("{}", "t");
  EXPECT_DEATH(GimbalController{o}, "LogOptions/showGimbalControl");
}

TEST(GimbalControlConfig, ControlLogLine) {
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  init_ParamCfg(R"(jsonmem:{"LogOptions": {"showGimbalControl": true}})", false, 0);
  trktest::LogCapture logs;
  Devices dev;
  auto g = std::make_unique<GimbalController>(
      dev.options(R"({"General_Tsm_Gain": [1, 1, 1, 1, 1, 1], "Scale_Gain_Min": 1, "Scale_Gain_Max": 1})"));
  EXPECT_TRUE(g->showControlLog);
  // Switching pitch off makes the log line print "--" for that axis in place of a number.
  dev.hub.pitch = 0;
  CtrlOut c;
  c.dx = 12.5f;
  c.dy = 3.0f;
  c.scale = 1.0f;
  g->run(c);
  EXPECT_TRUE(logs.has("Gimbal Control: panSpd = 12.500000, pitchSpd = --", google::GLOG_WARNING));
}

// The count of one holds only if nothing in the process has created the controller before the log
// capture starts.
TEST(GimbalControlSingleton, LogsItsCreationOnce) {
  open_project_config();
  trktest::LogCapture logs;
  auto a = singleton_GimbalController();
  auto b = singleton_GimbalController();
  EXPECT_EQ(a, b);
  EXPECT_EQ(logs.count("Gimbal Controler ctor"), 1u);
  EXPECT_EQ(a->gainDx, 0.0f);  // no parameter store loaded: every gain 0
  EXPECT_TRUE(a->gainArgs->speedLevelGains.empty());
}

// ---- gain adapters ----

TEST(GainAdapter, StepTable) {
  // The gain is base times the largest magnitude in the window. Above the threshold it grows by
  // coeff per unit: 0.3 x (1 + 2 x (0.3 - 0.2)) = 0.36. Results over 1 are cut to 1, while
  // negative ones stay. A negative noise value leaves the filter out.
  struct Row {
    const char* what;
    int samples;
    float noise, base, threshold, coeff;
    std::vector<float> inputs;
    float gain;
  };
  // In the "filtered" row the state starts at 1 with p 0.01, and q 10 makes that 10.01, so the
  // step toward 0.5 is weighted 10.01 / 20.01 and the gain ends near 0.75.
  const std::vector<Row> rows = {
      {"all zero", 5, 0, 0, 0, 0, {0.5f}, 0.0f},
      {"zero window", 3, -1, 2, 0, 0, {0, 0, 0}, 0.0f},
      {"above the threshold", 5, -1, 1, 0.2f, 2, {0.3f}, 0.36f},
      {"below the threshold", 5, -1, 1, 0.5f, 2, {0.3f}, 0.3f},
      {"clamped to 1", 5, -1, 1, 0.2f, 2, {0.9f}, 1.0f},
      {"largest in the window", 2, -1, 1, 0, 0, {-0.5f, 0.1f}, 0.5f},
      {"window slides", 2, -1, 1, 0, 0, {-0.5f, 0.1f, 0.2f}, 0.2f},
      {"filtered", 5, 1, 1, 0, 0, {0.5f}, 1.0f + (0.5f - 1.0f) * (10.01f / 20.01f)},
      {"no window size: newest only", 0, -1, 1, 0, 0, {0.9f, 0.2f, 0.1f}, 0.1f},
      {"negative window size", -3, -1, 1, 0, 0, {0.9f, 0.3f}, 0.3f},
      {"negative gains are kept", 5, -1, -1, 0, 0, {0.5f}, -0.5f},
  };
  for (const Row& r : rows) {
    GainAdapter a(r.samples, r.noise, r.base, r.threshold, r.coeff);
    EXPECT_EQ(a.gain.load(), 1.0f);
    for (float v : r.inputs) a.update(v);
    EXPECT_NEAR(a.gain.load(), r.gain, 1e-6) << r.what;
    // The window keeps at least the newest sample, even for a size of 0 or less.
    EXPECT_LE(a.trace.size(), size_t(std::max(r.samples, 1))) << r.what;
  }
}

// A sample that is not finite is ignored; a finite one whose gain leaves the float range
// (parameters at the ends of it) changes the window only: the filter never takes inf, which it
// would turn into a NaN kept for the life of the process.
TEST(GainAdapter, ValuesBeyondTheFloatRangeAreNotKept) {
  const float kInf = std::numeric_limits<float>::infinity();
  GainAdapter a(3, 1, 1, 0, 0);
  a.update(0.5f);
  const float g = a.gain.load();
  // A copy of the filter state, so the checks below can tell that neither the estimate nor its
  // variance moved.
  const KLFScalar f = *a.filter;
  for (float v : {kInf, kNaN, -kInf}) a.update(v);
  EXPECT_EQ(a.gain.load(), g);
  EXPECT_EQ(a.trace, std::vector<float>({0.5f}));
  EXPECT_EQ(a.filter->x, f.x);
  EXPECT_EQ(a.filter->p, f.p);

  GainAdapter b(2, 1, -1e30f, 0, 0);  // gain -1e30 per unit: a sample of 1e10 gives -inf
  b.update(0.5f);
  const float gb = b.gain.load();
  // A second filter in the same state. It is advanced by hand at the end to predict the adapter's
  // next gain.
  KLFScalar fb = *b.filter;
  // -1e30 x 1e10 = -1e40 is past the float range, so the gain and the filter keep their values
  // although the sample enters the window.
  b.update(1e10f);
  b.update(0.1f);  // 1e10 is still the largest in the window
  EXPECT_EQ(b.gain.load(), gb);
  EXPECT_EQ(b.filter->x, fb.x);
  b.update(0.2f);  // the window is {0.1, 0.2}: the filter goes on from where it was
  // Exact equality holds only if the two skipped updates changed nothing in the filter, its
  // variance included.
  EXPECT_EQ(b.gain.load(), fb.update(-1e30f * 0.2f, 1.0f));
}

// The adapters read their parameters once, when they are created, so the store must be loaded
// before the first call to either singleton in the process.
TEST(GainAdapter, SingletonsReadTheirAxisParameters) {
  // mkstemp replaces the six X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/gain_adapter_params.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the store reads it.
    std::ofstream(tmpl) << R"({"GainAdapter_Trace_Samples_X": 4.9, "GainAdapter_Gain_X": 0.5,
      "GainAdapter_Offset_ThY": 0.25, "GainAdapter_Offset_Gain_CoeffY": 3, "GainAdapter_Trace_Noise_Y": -1,
      "GainAdapter_Trace_Samples_Y": 1e10})";
  }
  singleton_ParamStore(tmpl, false, 0);
  ::unlink(tmpl);
  trktest::LogCapture logs;
  auto x = singleton_GainAdapter_X();
  auto y = singleton_GainAdapter_Y();
  EXPECT_EQ(x, singleton_GainAdapter_X());
  // 4.9 is cut to 4, not rounded to 5.
  EXPECT_EQ(x->traceSamples, 4);
  EXPECT_EQ(x->baseGain, 0.5f);
  EXPECT_EQ(y->offsetThreshold, 0.25f);
  EXPECT_EQ(y->offsetGainCoeff, 3.0f);
  EXPECT_EQ(y->traceNoise, -1.0f);
  EXPECT_EQ(y->traceSamples, std::numeric_limits<int32_t>::max());  // saturated
  EXPECT_EQ(x->offsetThreshold, 0.0f);                              // missing
  // The filter's starting state comes from the adapter itself: the parameter file sets none of
  // these three values.
  EXPECT_EQ(x->filter->x, 1.0f);
  EXPECT_EQ(x->filter->p, 0.01f);
  EXPECT_EQ(x->filter->q, 10.0f);
  EXPECT_EQ(logs.count("GainAdapter X ctor"), 1u);
  EXPECT_EQ(logs.count("GainAdapter Y ctor"), 1u);
}

}  // namespace
