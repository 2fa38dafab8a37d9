// The hub under concurrent writers, its status push end to end over the device bus, and the
// count of its tasks on the work pool.

#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Device/AIStatus.h"
#include "platform/devsim/BusPeer.h"
#include "tests/Device/HubFixture.h"
#include "tests/support/Wait.h"

using hubtest::blockBytes;
using hubtest::Bytes;
using hubtest::HubFixture;

// Writers of different bytes of the block and fields of the settings lose nothing.
TEST_F(HubFixture, ConcurrentWritersLoseNothing) {
  editSettings([](uset::USetting& s) {
    uset::AIFuncSetting* f = s.mutable_func_set();
    f->set_capture_savable(true);
    f->set_capsf_savable(true);
    f->set_capsa_savable(true);
    f->set_handpose_savable(true);
    f->set_tracking_savable(true);
    f->set_autozoom_savable(true);
  });
  AIStatus& h = build();
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  for (int key : {1, 2, 3, 5, 7, 9}) {
    threads.emplace_back([&h, key] {
      for (int i = 0; i <= kRounds; ++i) h.config(key, (i + key) % 2 == 0 ? 1 : 0, true);
      h.config(key, 1, true);
    });
  }
  threads.emplace_back([&h] {
    for (int i = 0; i <= kRounds; ++i) h.setSpeedMode(i % 7);
    h.setSpeedMode(8);
  });
  threads.emplace_back([&h] {
    for (int i = 0; i <= kRounds; ++i) h.setOffset(0.01f * float(i % 10), -1.0f);
    h.setOffset(0.125f, -1.0f);
  });
  threads.emplace_back([&h] {
    for (int i = 0; i <= kRounds; ++i) h.updateBlock([i](AIStatusStru& b) { b.pan = uint8_t(i % 2); });
    h.updateBlock([](AIStatusStru& b) { b.pan = 0; });
  });
  threads.emplace_back([&h] {
    for (int i = 0; i <= kRounds; ++i) {
      h.setPitchChecker_keepSeconds(1 + i % 9, true);
      h.pushStatus(5);
    }
    h.setPitchChecker_keepSeconds(6, true);
  });
  for (auto& t : threads) t.join();

  const AIStatusStru b = h.getBlock();
  EXPECT_EQ(b.capture, 1);
  EXPECT_EQ(b.capsf, 1);
  EXPECT_EQ(b.capsa, 1);
  EXPECT_EQ(b.handpose, 1);
  EXPECT_EQ(b.trackingOff, 1);
  EXPECT_EQ(b.autoZoom, 1);
  EXPECT_EQ(b.speedMode, 8);
  EXPECT_FLOAT_EQ(b.xoffset, 0.125f);
  EXPECT_EQ(b.pan, 0);
  const uset::USetting s = store->get();
  EXPECT_TRUE(s.func_set().capture());
  EXPECT_TRUE(s.func_set().capsf());
  EXPECT_TRUE(s.func_set().capsa());
  EXPECT_TRUE(s.func_set().handpose());
  EXPECT_FALSE(s.func_set().tracking());
  EXPECT_TRUE(s.func_set().autozoom());
  EXPECT_EQ(s.func_set().speedmode(), 8);
  EXPECT_FLOAT_EQ(s.func_set().xoffset(), 0.125f);
  EXPECT_EQ(s.pitch_checker().keep_seconds(), 6);
}

// The status block reaches device 5 at construction and every 2.0 s, over the bus; a device
// fetches it with a request.
TEST_F(HubFixture, StatusPushOverTheDeviceBus) {
  Transceiver::Instance()->setSendHook(nullptr);
  const std::string bus = root + "/bus.sock";
  Transceiver::Instance()->setSocketPath(bus);
  ASSERT_TRUE(Transceiver::Instance()->start());
  devsim::BusPeer recorder;
  ASSERT_TRUE(recorder.connect(bus, {5}));
  // The link knows device 5 before the construction push, or that push has nowhere to go.
  ASSERT_TRUE(recorder.waitDeclared());

  AIStatus::Options o = options();
  o.startTimers = true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point built = Clock::now();
  AIStatus& h = build(o);
  const Clock::time_point ready = Clock::now();
  // A change once the construction is over: the timer's pushes show it, the construction's
  // push (sent before the constructor returned) does not.
  ASSERT_EQ(blockBytes(h.getBlock())[3], 0);
  h.config(1, 1, false);

  std::vector<Clock::time_point> pushes;
  std::vector<Bytes> blocks;
  devsim::Packet p;
  const Clock::time_point deadline = ready + std::chrono::milliseconds(20000);
  while (pushes.size() < 3 && Clock::now() < deadline) {
    if (!recorder.next(p, 500)) continue;
    if (p.header.commandSet == 3 && p.header.commandId == 0x6A) {
      EXPECT_EQ(p.header.packetType, 0x10);
      EXPECT_EQ(p.header.source, 3);
      EXPECT_EQ(p.header.destination, 5);
      pushes.push_back(Clock::now());
      blocks.push_back(p.payload);
      h.config(1, int(pushes.size() % 2), false);  // the next push shows the change
    }
  }
  ASSERT_EQ(pushes.size(), 3u);
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The timer starts during the construction (between `built` and `ready`) and keeps a fixed
  // rate: push k leaves k x 2 s after its start. Times are taken on arrival, so each push comes
  // no earlier than that, and later only by the delivery (slow on a loaded machine).
  for (size_t k = 1; k < 3; ++k) {
    EXPECT_GE(ms(pushes[k] - built), 2000 * int64_t(k)) << k;
    EXPECT_LE(ms(pushes[k] - ready), 2000 * int64_t(k) + 1500) << k;
  }
  EXPECT_EQ(blocks[0].size(), 86u);
  EXPECT_EQ(blocks[0][3], 0) << "the first push is the construction's";
  EXPECT_EQ(blocks[1][3], 1);
  EXPECT_EQ(blocks[2][3], 0);

  // A request from device 5 is answered with the block.
  devsim::Packet reply;
  ASSERT_TRUE(recorder.request(devsim::makePacket(0x12, 5, 3, 3, 0x6C, {}, 99), reply, 2000));
  EXPECT_EQ(reply.header.packetType, 0x13);
  ASSERT_EQ(reply.payload.size(), 87u);
  EXPECT_EQ(Bytes(reply.payload.begin() + 1, reply.payload.end()), blockBytes(h.getBlock()));

  hub.reset();
  recorder.close();
  Transceiver::Instance()->stop();
}

// Callers racing for the hub before it exists get one hub, built once.
TEST_F(HubFixture, ConcurrentFirstCallsBuildOneHub) {
  const AIStatus::Options o = options();
  std::vector<AIStatus*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = AIStatus::Instance(o); });
  for (auto& t : threads) t.join();
  for (AIStatus* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(logs.count("AIStatus ctor"), 1u);
  EXPECT_EQ(logs.count("TRKSVC Init Successfully."), 1u);
}

// A work pool that keeps a task but reports an error (a thread it could not make), and one
// that lets the task go: the hub counts what the pool did. A kept mirror change is answered
// once, by its task; a task let go is reported to the caller; the hub goes only after the
// pool has run, or let go, every task it kept.
TEST_F(HubFixture, PostedTasksAreCountedFromWhatThePoolDid) {
  std::mutex poolMtx;
  std::vector<std::function<void()>> kept;
  bool keep = true;
  AIStatus::Options o = options();
  o.workPool = [&](std::function<void()> task) {
    std::lock_guard<std::mutex> lk(poolMtx);
    if (keep) kept.push_back(std::move(task));
    throw std::system_error(EAGAIN, std::generic_category(), "no thread for the task");
  };
  o.cameraStatus = [] { return CameraStatus{}; };  // mirror 0: a change to 0 is shown at once
  auto runKept = [&] {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lk(poolMtx);
      tasks.swap(kept);
    }
    for (auto& t : tasks) t();
    return tasks.size();
  };
  AIStatus& h = build(o);
  take();

  deliver(0x12, 0x44, {0});
  EXPECT_TRUE(take().empty()) << "answered before the task ran";
  EXPECT_TRUE(logs.has("hub task queued, but the work pool reported: no thread for the task"));
  EXPECT_EQ(runKept(), 1u);
  const auto answers = take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].header.commandId, 0x44);
  EXPECT_EQ(answers[0].payload, Bytes{0});

  {
    std::lock_guard<std::mutex> lk(poolMtx);
    keep = false;
  }
  std::atomic<int> ran{0};
  EXPECT_THROW(h.postTask([&] { ++ran; }), std::system_error);

  {
    std::lock_guard<std::mutex> lk(poolMtx);
    keep = true;
  }
  h.postTask([&] { ++ran; });
  std::atomic<bool> gone{false};
  std::thread going([&] {
    hub.reset();
    gone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(gone.load()) << "the hub went while the pool still held its task";
  EXPECT_EQ(runKept(), 1u);  // the hub is going: the task does nothing
  going.join();
  EXPECT_TRUE(gone.load());
  EXPECT_EQ(ran.load(), 0);
}

// A work pool that refuses the hub's tasks (full): a mirror change is answered 254, once,
// from the handler's thread; a change that wants no reply gets none. The slot takes the
// next request as before.
TEST_F(HubFixture, AMirrorChangeThePoolRefusesIsAnsweredRefused) {
  std::atomic<int> refused{0};
  AIStatus::Options o = options();
  o.workPool = [&](std::function<void()>) { ++refused; };  // let go unrun, as a full pool does
  o.cameraStatus = [] { return CameraStatus{}; };
  build(o);
  take();
  for (uint8_t m : {1, 0}) {
    deliver(0x12, 0x44, {m});
    const auto answers = take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].header.commandId, 0x44);
    EXPECT_EQ(answers[0].header.packetType, 0x13);
    EXPECT_EQ(answers[0].payload, Bytes{254});
  }
  deliver(0x10, 0x44, {1});
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(hub->taskSlot(AIStatus::TaskKind::kMirrorChange).droppedCount(), 3u);
}
