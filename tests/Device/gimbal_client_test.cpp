// The gimbal client: ready gate, handlers, view moves, the status thread's pass, the
// initial move's timing, and a clean exit with running threads.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "GimbalFixture.h"
#include "platform/link/HandlerCenter.h"

using namespace gimbaltest;

namespace {

using G = GimbalUtil;

// Drives a client made by build() and judges it by the packets that take() hands over, the
// recorded waits and the log lines. Settings and parameters are prepared before build(), and a
// test of motion commands calls openGate() first, since a closed gate drops them. Most tests call
// handlers and passes directly on the test thread with a substituted sleep, so long timeouts cost
// no real time and onSleep can change the pose in the middle of a wait. The tests that start
// threads use real waits and destroy the client, or exit the process, to see the threads end.
class GimbalClient : public GimbalFixture {};

// Opens the gate by running the initial move with the gimbal already at preset -1 (pose 0, 0).
void openGate(GimbalFixture& f) {
  // The pose must be set before the pass runs; without a status the initial move would repeat
  // until it gives up.
  f.setPose(0.0f, 0.0f);
  f.gimbal->initResetPass();
  // A failed ASSERT in a helper leaves just the helper, so the calling test would carry on with
  // the gate closed.
  ASSERT_TRUE(f.gimbal->ready.load());
  // Throws away the packets of the initial move, so the caller's next take() holds its own
  // commands alone.
  f.take();
}

}  // namespace

TEST_F(GimbalClient, ReadyGateDropsMotionUntilTheInitialMoveEnds) {
  Gimbal& g = build();
  EXPECT_FALSE(g.ready.load());
  g.stop();
  g.setSpeed(1, 2, 3);
  g.setSpeedTime(1, 2, 3, 4, 5, 6);
  g.setAbsoluteDegree(0, 0, 0);
  g.setHorVerMode(1);
  g.lock();
  g.setYawRange(2);
  g.moveByViewOffset(0.1f, 0.1f);
  // None of the eight calls above is queued for later; a command given before the gate opens is
  // lost.
  EXPECT_TRUE(take().empty());

  g.queryStatus();
  g.setHeatMode(true);
  g.queryVersion();
  g.queryLog();
  auto s = take();
  // Four calls leave three packets: queries and the heat switch pass the closed gate, and queryLog
  // sends nothing.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].header.commandId, 0x01);
  EXPECT_EQ(s[1].header.commandId, 0x2B);
  EXPECT_EQ(s[1].header.packetType, 0x10);
  EXPECT_EQ(s[1].payload, Bytes{1});
  EXPECT_EQ(s[2].header.commandId, 0x40);

  openGate(*this);
  EXPECT_TRUE(logs.has("Gimbal Init Reset Finished."));
  g.stop();
  g.setSpeedSensitivity(7);
  // The mode is reduced to its sign: -1 goes out as 0 and 2 as 1.
  g.setHorVerMode(-1);
  g.setHorVerMode(2);
  // Speeds leave in hundredths, so 1, 2, 3 become 100, 200, 300.
  g.setSpeed(1, 2, 3);
  s = take();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].header.commandId, 0x07);
  EXPECT_EQ(s[0].payload, Bytes{1});
  EXPECT_EQ(s[1].header.commandId, 0x24);
  EXPECT_EQ(s[1].payload, (Bytes{7, 7, 7}));
  EXPECT_EQ(s[2].payload, Bytes{0});
  EXPECT_EQ(s[3].payload, Bytes{1});
  EXPECT_EQ(s[4].payload, le16({100, 200, 300}));
  for (const auto& p : s) {
    EXPECT_EQ(p.header.destination, 2);
    EXPECT_EQ(p.header.commandSet, 2);
    EXPECT_EQ(p.header.packetType, 0x12);
  }
}

TEST_F(GimbalClient, StatusHandlerTable) {
  Gimbal& g = build();
  const Bytes wire = wireStatus(12.34f, -10.0f, 30.0f);
  // A reply is one result byte plus the 26-byte record, 27 in all. A notice has no result byte but
  // two trailing bytes, 28 in all.
  Bytes reply = {0};
  reply.insert(reply.end(), wire.begin(), wire.end());
  Bytes notice = wire;
  notice.push_back(0xEE);
  notice.push_back(0xEE);
  Bytes reply28 = reply;
  reply28.push_back(0);
  Bytes replyErr = reply;
  replyErr[0] = 3;

  // The packet type decides which length is right, so the 27-byte reply payload fails when it
  // arrives as a notice. A null log means the log is not checked. Senders 5 and 1 appear once each
  // because a foreign sender is logged only the first time; a second row for the same one would
  // find no line.
  struct Case {
    const char* what;
    uint8_t type;
    uint8_t source;
    std::shared_ptr<Buffer> p;
    bool stored;
    const char* log;
  } cases[] = {
      {"reply 27 result 0", 0x13, 2, payload(reply), true, nullptr},
      {"reply result 3", 0x13, 2, payload(replyErr), false, "ErrorCode: 3"},
      {"reply without payload", 0x13, 2, nullptr, false, "Return Data Null"},
      {"reply empty payload", 0x13, 2, payload({}), false, "Return Data Null"},
      {"notice 28", 0x10, 2, payload(notice), true, nullptr},
      {"notice 27", 0x10, 2, payload(reply), false, "Gimbal Status Parsed Failed"},
      {"reply 28", 0x13, 2, payload(reply28), false, "Gimbal Status Parsed Failed"},
      {"reply 26", 0x13, 2, payload(Bytes(26, 0)), false, "Gimbal Status Parsed Failed"},
      {"notice without payload", 0x10, 2, nullptr, false, "Gimbal Status Parsed Failed"},
      {"notice from device 5", 0x10, 5, payload(notice), false, "ignored"},
      {"reply from device 1", 0x13, 1, payload(reply), false, "ignored"},
  };
  for (const auto& c : cases) {
    // Seeds values that the wire record does not contain (roll -1, view 0xFF), so a rejected
    // packet is recognised by both still being there.
    g.updateStatus([](GimbalStatus& s) {
      s = GimbalStatus::fresh();
      s.roll_d = -1.0f;
    });
    logs.clear();
    g.onStatus(header(c.type, c.source, 0x01), c.p);
    const GimbalStatus s = g.status();
    if (c.stored) {
      EXPECT_FLOAT_EQ(s.roll_d, 12.34f) << c.what;
      EXPECT_FLOAT_EQ(s.yaw_d, 30.0f) << c.what;
      EXPECT_EQ(s.view, 0) << c.what;
    } else {
      EXPECT_FLOAT_EQ(s.roll_d, -1.0f) << c.what;
      EXPECT_EQ(s.view, 0xFF) << c.what;
    }
    if (c.log) {
      EXPECT_TRUE(logs.has(c.log, google::GLOG_ERROR)) << c.what;
    }
  }
  EXPECT_TRUE(take().empty());  // no reply is ever sent
}

// The notices build on each other, as the message compares the new mounting with the stored one.
// Only the values 0 and 1 are announced; 2 is stored silently.
TEST_F(GimbalClient, MountingChangesAreLogged) {
  Gimbal& g = build();
  auto notice = [&](uint8_t base) {
    Bytes n = wireStatus(0, 0, 0, base);
    // Pads the 26-byte record to the length a notice must have.
    n.resize(28, 0);
    g.onStatus(header(0x10, 2, 0x01), payload(n));
  };
  notice(1);
  EXPECT_TRUE(logs.has("Gimbal Changed to INVERT: from 0 to 1", google::GLOG_WARNING));
  notice(0);
  EXPECT_TRUE(logs.has("Gimbal Changed to NORMAL: from 1 to 0", google::GLOG_WARNING));
  logs.clear();
  notice(2);
  EXPECT_FALSE(logs.has("Gimbal Changed"));
  EXPECT_EQ(g.status().baseStatus, 2);
}

TEST_F(GimbalClient, VersionAndCommandReplies) {
  Gimbal& g = build();
  Bytes v(65);
  // Each byte holds its own index, so after the result byte the first version byte reads 1 and the
  // last one, escYawSeqID[11], reads 64.
  for (int i = 0; i < 65; ++i) v[i] = uint8_t(i == 0 ? 0 : i);
  logs.clear();
  // One byte short of result plus 64: dropped without any log line, unlike a status of the wrong
  // length.
  g.onVersion(header(0x13, 2, 0x40), payload(Bytes(v.begin(), v.begin() + 64)));  // 64 bytes: ignored
  EXPECT_EQ(g.version().mainVersion[0], 0);
  EXPECT_TRUE(logs.lines().empty()) << logs.all();
  g.onVersion(header(0x13, 2, 0x40), payload(v));
  {
    // The member is read directly here and not through version(), so its mutex has to be held.
    std::lock_guard<std::recursive_mutex> lk(g.versionMutex);
    EXPECT_EQ(g.gimbalVersion.mainVersion[0], 1);
    EXPECT_EQ(g.gimbalVersion.escYawSeqID[11], 64);
  }
  // The payload is valid, but type 0x12 marks a request and not a reply, which is logged as an
  // error.
  g.onVersion(header(0x12, 2, 0x40), payload(v));
  EXPECT_TRUE(logs.has("[CMD] Get Gimbal Version. (Internal Only)", google::GLOG_ERROR));
  v[0] = 9;
  g.onVersion(header(0x13, 2, 0x40), payload(v));
  EXPECT_TRUE(logs.has("ErrorCode: 9", google::GLOG_ERROR));

  Gimbal::onCommandReply("[CMD] Gimbal Stop. (Internal Only)", header(0x12, 5, 0x07), payload({1}));
  EXPECT_TRUE(logs.has("[CMD] Gimbal Stop. (Internal Only)", google::GLOG_ERROR));
  logs.clear();
  // Result 0 is the quiet case: a successful command must leave no error line.
  Gimbal::onCommandReply("x", header(0x13, 2, 0x07), payload({0}));
  EXPECT_EQ(logs.count("", google::GLOG_ERROR), 0u);
  Gimbal::onCommandReply("x", header(0x13, 2, 0x07), nullptr);
  EXPECT_TRUE(logs.has("Msg = Return Data Null", google::GLOG_ERROR));
  EXPECT_TRUE(take().empty());
}

// The status and the version come from the gimbal alone; another sender is ignored and
// logged once per sender and command, however often it sends.
TEST_F(GimbalClient, StatusAndVersionOnlyFromTheGimbal) {
  Gimbal& g = build();
  Bytes notice = wireStatus(0, 0, 30.0f);
  notice.resize(28, 0);
  Bytes v(65, 7);
  // Result 0 makes the reply acceptable in everything but its sender.
  v[0] = 0;
  for (int i = 0; i < 3; ++i) {
    g.onStatus(header(0x10, 5, 0x01), payload(notice));
    g.onVersion(header(0x13, 5, 0x40), payload(v));
  }
  g.onVersion(header(0x13, 1, 0x40), payload(v));
  EXPECT_EQ(g.status().view, 0xFF);
  EXPECT_EQ(g.version().mainVersion[0], 0);
  EXPECT_EQ(logs.count("Gimbal Status from device 5 ignored", google::GLOG_ERROR), 1u) << logs.all();
  EXPECT_EQ(logs.count("Gimbal Version from device 5 ignored", google::GLOG_ERROR), 1u) << logs.all();
  EXPECT_EQ(logs.count("Gimbal Version from device 1 ignored", google::GLOG_ERROR), 1u) << logs.all();
  // Seven foreign packets give three lines: status from 5, version from 5 and version from 1.
  EXPECT_EQ(logs.count("", google::GLOG_ERROR), 3u) << logs.all();
  // The gimbal itself is heard.
  g.onVersion(header(0x13, 2, 0x40), payload(v));
  EXPECT_EQ(g.version().mainVersion[0], 7);
  EXPECT_TRUE(take().empty());
}

TEST_F(GimbalClient, HandlersAreRegisteredForAllEighteenIds) {
  auto o = options();
  // Registration is switched on for this test; the others call the handlers directly.
  o.registerHandlers = true;
  Gimbal& g = build(std::move(o));
  const int ids[] = {0x01, 0x40, 0x22, 0x23, 0x26, 0x27, 0x07, 0x20, 0x21, 0x24, 0x25, 0x28, 0x02, 0x03, 0x04, 0x05,
                     0x06, 0x09};
  for (int id : ids) EXPECT_TRUE(HandlerCenter::Instance()->hasCB(2, id)) << id;
  // Through the link's dispatch, as the bus would deliver a notice.
  Bytes n = wireStatus(0, 5.0f, 0);
  n.resize(28, 0);
  Transceiver::Instance()->inject(header(0x10, 2, 0x01), payload(n));
  // The injected packet is handled through the handler center, so it has to be drained before the
  // status is read.
  HandlerCenter::Instance()->drain();
  EXPECT_FLOAT_EQ(g.status().pitch_d, 5.0f);
}

TEST_F(GimbalClient, MoveByViewOffsetClampsTheTarget) {
  Gimbal& g = build();
  openGate(*this);
  setPose(60.0f, 150.0f);
  g.moveByViewOffset(0.5f, 0.0f);
  auto s = take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].header.commandId, 0x06);
  // Half the view at ratio 1 is 39.286 degrees, so yaw 150 would become 189.286 and is held at
  // 179; pitch 60 is held at 45. Both leave in hundredths.
  EXPECT_EQ(s[0].payload, le16({-32768, 2000, 2000, -32768, 4500, 17900}));
  EXPECT_TRUE(logs.has("PAN OFFSET: 39.286"));

  setPose(0.0f, 0.0f);
  camRatio = 4.0f;
  g.moveByViewOffset(-0.5f, 0.25f);  // fov 22.6625 x 13.0375
  s = take();
  ASSERT_EQ(s.size(), 1u);
  // Hundredths are truncated, not rounded: yaw -11.33125 gives -1133, and pitch 3.259375 gives 325
  // where rounding would give 326.
  const int yaw = int(std::trunc((-0.5f * 22.6625f) * 100.0f));
  EXPECT_EQ(s[0].payload, le16({-32768, 2000, 2000, -32768, int(std::trunc(0.25f * 13.0375f * 100.0f)), yaw}));

  // A non-finite offset moves nothing (it would clamp to yaw -179, pitch -45).
  const float nan = std::nanf(""), inf = INFINITY;
  // One bad axis is enough to drop the whole move, even when the other offset is a plain 0.
  const std::pair<float, float> refused[] = {{nan, 0.0f}, {0.0f, nan}, {inf, 0.0f}, {0.0f, -inf}};
  for (const auto& r : refused) {
    g.moveByViewOffset(r.first, r.second);
    EXPECT_TRUE(take().empty()) << r.first << ", " << r.second;
  }
}

TEST_F(GimbalClient, SetToViewBlock) {
  Gimbal& g = build();
  openGate(*this);
  setPose(0, 0, 1);
  // The view already matches, so the call succeeds without sending or waiting.
  EXPECT_EQ(g.setToViewBlock(1), 0);
  EXPECT_TRUE(take().empty());

  // Never reported: four requests, one retry period apart, then the error line.
  setPose(0, 0, 0);
  sleeps.clear();
  EXPECT_EQ(g.setToViewBlock(1), -1);
  auto s = take();
  EXPECT_EQ(s.size(), 4u);
  for (const auto& p : s) EXPECT_EQ(p.payload, Bytes{1});
  // A wait follows each request, the last one too, so failure is reported after 2 s. The "3 times"
  // in the log counts the retries after the first request.
  EXPECT_EQ(sleeps, (std::vector<int64_t>{500, 500, 500, 500}));
  EXPECT_TRUE(logs.has("[Gimbal] Hor/Ver Mode Changed Failed: after trying 3 times.", google::GLOG_ERROR));

  // Negative modes ask for horizontal and expect view 0.
  setPose(0, 0, 1);
  // The view changes during the first wait, so the check after it succeeds and no second request
  // goes out.
  onSleep = [this] { setPose(0, 0, 0); };
  EXPECT_EQ(g.setToViewBlock(-1), 0);
  s = take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].payload, Bytes{0});
  EXPECT_TRUE(logs.has("Gimbal Set to HORI successfully."));

  // Mode 256 (low byte 0) asks for vertical and waits for view 1.
  setPose(0, 0, 0);
  onSleep = [this] { setPose(0, 0, 1); };
  EXPECT_EQ(g.setToViewBlock(256), 0);
  EXPECT_EQ(take().size(), 1u);
  EXPECT_TRUE(logs.has("Gimbal Set to VERT successfully."));
}

TEST_F(GimbalClient, ObserverAndTestMap) {
  Gimbal& g = build();
  Gimbal::PitchRegularObserver obs;
  // The window holds 200 samples. The 201st update pushes out the 0, leaving 1 to 200 with an
  // average of 100.5.
  for (int i = 0; i < 201; ++i) obs.update(float(i));
  EXPECT_EQ(obs.samples.size(), 200u);
  EXPECT_FLOAT_EQ(obs.samples.front(), 1.0f);
  EXPECT_FLOAT_EQ(obs.average, 100.5f);

  EXPECT_EQ(g.get_test_result(9), -1);
  g.add_test(9);
  // A test that was added but has no result yet reads -1, the same as an unknown id.
  EXPECT_EQ(g.get_test_result(9), -1);
  g.set_test_result(9, 0);
  EXPECT_EQ(g.get_test_result(9), 0);
  EXPECT_EQ(g.tests.size(), 1u);
}

TEST_F(GimbalClient, InitialMoveWaitsAndGivesUp) {
  // Preset -1 at pitch 10, yaw 20; the gimbal at 0, 0: first trigger 400 ms at 25 deg/s pitch.
  store = openStore();
  store->update([](uset::USetting& s) {
    s.mutable_gpreset_init()->set_pitch(10.0f);
    s.mutable_gpreset_init()->set_pan(20.0f);
  });
  paramsText = R"({"GimbalReset_Pan_Speed": 40, "GimbalReset_Pitch_Speed": 20})";
  Gimbal& g = build();
  g.initResetPass();
  auto s = take();
  // Checks at 1.5 s, 3.0 s, ... until more than 10 s have passed: the move is sent eight times.
  EXPECT_EQ(s.size(), 8u);
  // The move would take 400 ms, yet each wait is 1500 ms. After six waits 9 s have passed and
  // after the seventh 10.5 s, which is over the limit, so the eighth move is the last.
  EXPECT_EQ(sleeps, std::vector<int64_t>(7, 1500));
  for (const auto& p : s) {
    EXPECT_EQ(p.header.commandId, 0x06);
    EXPECT_EQ(p.header.packetType, 0x12);
  }
  EXPECT_EQ(s[0].payload, le16({0, 2500, 5000, 0, 1000, 2000}));
  // From the second attempt on the speeds come from the parameters, pitch 20 and pan 40, instead
  // of the 25 and 50 of the first; the target stays the same.
  EXPECT_EQ(s[1].payload, le16({0, 2000, 4000, 0, 1000, 2000}));
  EXPECT_TRUE(logs.has("Gimbal Init reset to preset -1 failed.", google::GLOG_ERROR));
  // The gate opens after a failure too; otherwise the client would refuse motion commands for
  // good.
  EXPECT_TRUE(g.ready.load());
  // The zoom is set again with each attempt.
  EXPECT_EQ(zooms.size(), 8u);
}

TEST_F(GimbalClient, InitialMoveNeedsAStatusToEnd) {
  // No status has arrived: the zero angles of the empty record are not taken for preset -1 (0, 0).
  Gimbal& g = build();
  g.resetInitPosition();
  // The gate is still closed here, so the initial move's own packets do not depend on it.
  EXPECT_EQ(take().size(), 8u);
  EXPECT_TRUE(logs.has("Gimbal Init reset to preset -1 failed."));
  EXPECT_FALSE(g.hasReachedPreset(-1, 4.0f));
  setPose(0.0f, 0.0f);
  // The angles are the same as before; what makes the difference is that a status has now arrived.
  EXPECT_TRUE(g.hasReachedPreset(-1, 4.0f));
}

TEST_F(GimbalClient, InitialMoveEndsWhenReached) {
  store = openStore();
  store->update([](uset::USetting& s) { s.mutable_gpreset_init()->set_pan(100.0f); });
  Gimbal& g = build();
  int passes = 0;
  onSleep = [&] {
    // The pose changes in the second wait, so the first check fails and causes the second move.
    // The remaining 2.5 degrees then count as reached.
    if (++passes == 2) setPose(0.0f, 97.5f);  // within 4 degrees
  };
  g.resetInitPosition();
  EXPECT_EQ(sleeps, (std::vector<int64_t>{3000, 3000}));  // 100 / 50 * 1000 * 1.5
  EXPECT_EQ(take().size(), 2u);
  EXPECT_FALSE(logs.has("failed"));
}

TEST_F(GimbalClient, StatusThreadQueriesVersionOnceAndStatusEachPass) {
  auto o = options();
  o.startThreads = true;
  o.statusPeriod = std::chrono::milliseconds(10);
  o.sleep = nullptr;  // real, interruptible waits
  o.now = nullptr;
  Gimbal& g = build(std::move(o));
  setPose(0.0f, 0.0f);  // a status at preset -1: the initial move ends at its first check, after 1.5 s
  // Polls for at most about 5 s and stops early once four status queries are out and the gate is
  // open.
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (withId(capture->sent(), 0x01).size() >= 4 && g.ready.load()) break;
  }
  // The packets are counted after the join, so no thread can add one between the checks.
  gimbal.reset();  // joins both threads
  auto s = take();
  EXPECT_GE(withId(s, 0x01).size(), 4u);
  EXPECT_EQ(withId(s, 0x40).size(), 1u);
  EXPECT_EQ(withId(s, 0x06).size(), 1u);
}

TEST_F(GimbalClient, DestructionStopsBothThreadsAtOnce) {
  auto o = options();
  o.startThreads = true;
  o.sleep = nullptr;
  o.now = nullptr;
  store = openStore();
  store->update([](uset::USetting& s) { s.mutable_gpreset_init()->set_pan(100.0f); });
  // The options were made before the store was opened, so it is put into them here.
  o.settings = store;
  build(std::move(o));
  // Gives both threads time to get into their long waits, which are what the destructor has to
  // interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  gimbal.reset();  // the status thread sleeps 2 s and the initial move 3 s: both are cut short
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// The body runs in a child process. The owner is static because std::exit destroys static objects
// but not locals, so the destructor runs during exit while the initial move is still waiting. The
// preset is changed under its mutex because the threads are already running by then. A crash or
// abort on the way out would end the child with something other than exit code 0.
TEST(GimbalExit, ProcessExitsCleanlyWithThreadsRunning) {
  EXPECT_EXIT(
      {
        static std::unique_ptr<Gimbal> owner;
        Gimbal::Options o;
        char tmpl[] = "/tmp/gimbal_exit.XXXXXX";
        const std::string dir = ::mkdtemp(tmpl);
        UsetPB::Options so;
        so.startTimer = false;
        o.settings = std::make_shared<UsetPB>(UsetIO(dir, "u.json", dir + "/p.json"), so);
        o.params = ParamStore::from_text("{}", "test");
        o.camera.ratio = [] { return 1.0f; };
        o.camera.maxRatio = [] { return 4.0f; };
        o.camera.setHybridZoomRatio = [](int, float, bool) {};
        o.camera.fov = [](float) { return std::make_pair(78.0f, 49.0f); };
        owner.reset(new Gimbal(o));
        {
          std::lock_guard<std::recursive_mutex> lk(owner->presetInitMutex);
          owner->presetInit.yaw = 100.0f;  // never reached: the initial move keeps waiting
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
