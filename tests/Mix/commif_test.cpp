// The tracking facade: registry and selection pass-throughs, the residual client against
// real ZeroMQ peers (good, silent, garbage, absent), the user-database vocabulary and the
// factory reset.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "Device/AIStatus.h"
#include "Device/AIStatus.h"
#include "Device/Gimbal.h"
#include "Mix/CommInterface.h"
#include "Mix/Wiring.h"
#include "Proto/UsetPB.h"
#include "Select/SelectStatus.h"
#include "ParamCfg.h"
#include "UserInfo/TargetGroup.h"
#include "platform/config/Database.h"
#include "platform/zmq/Requester.h"
#include "tests/UserInfo/TrackingFixture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using trktest::finishesWithin;

// The process id keeps the settings files of test processes running at the same time apart.
// TearDown cuts this path at its first slash, so the folder must stay a single leading component.
const std::string kRel = "commif_test." + std::to_string(::getpid()) + "/usetting.json";

// A private folder, the configuration naming the residual endpoint inside it, and records
// without re-identification templates (cheap fetches).
class Facade : public ::testing::Test {
 protected:
  // The configuration must be in place before wiring::install() builds or connects anything that
  // reads it. The endpoint lies in the temporary folder, so peers and client meet only through
  // this test's own socket path.
  void SetUp() override {
    tmp = std::make_unique<TempDir>("trk_commif");
    ASSERT_FALSE(tmp->path().empty());
    dir = tmp->path();
    endpoint = "ipc://" + dir + "/residual";
    trktest::useShippedConfig(
        R"({"Residual": {"endpoint": ")" + endpoint + R"("},
            "userSettingPB": {"relativePath": ")" + kRel + R"("},
            "userDatabase": {"jsonDirPrefix": "db/json/", "jpegDirPrefix": "db/jpeg/"},
            "EnumFile": {"relativePath": "config/common/enum.json"}})");
    GlobalPathCfg::set(GlobalPathCfg::kUserdataRoot, dir);
    wiring::install();  // the process's hub, gimbal and camera clients, connected as in the service
    targetprop_link::set_target_type_source([] { return uint8_t(1); });
  }
  void TearDown() override {
    // The type source is process-wide, so it is taken back here rather than left for the next
    // test.
    targetprop_link::set_target_type_source(nullptr);
    tmp.reset();
    boost::system::error_code ec;
    // The error_code overload keeps a folder that cannot be removed from throwing out of TearDown.
    // For "commif_test.7/usetting.json" the part removed is "commif_test.7".
    boost::filesystem::remove_all(std::string(kUsetRamFolder) + "/" + kRel.substr(0, kRel.find('/')), ec);
  }

  // The residual lock is free: another thread takes it at once.
  static bool residualLockFree() {
    // The returned guard is a temporary, so it is gone at the end of the statement and the probe
    // does not keep the lock. Probing from the calling thread would prove little, because a thread
    // that already holds the lock can take part in further residual calls.
    return finishesWithin([] { commif::residual_guard(); }, 5s);
  }

  std::unique_ptr<TempDir> tmp;  // from SetUp to TearDown
  std::string dir;
  std::string endpoint;
};

// Squares of side 0.2 moved along the diagonal: box(3) runs from 0.03 to 0.23 on both axes.
// Different arguments give different boxes, though they overlap heavily.
BoundBox<float> box(int i) {
  const float x = 0.01f * static_cast<float>(i);
  return BoundBox<float>(x, x, x + 0.2f, x + 0.2f);
}

// ---- registry and selection ----

TEST_F(Facade, ClearForms) {
  auto group = singleton_TargetGroup();
  for (int i = 0; i < 3; ++i) group->store_roi(box(i), false, SelectType::Default, "");
  EXPECT_EQ(commif::target_num(), 3u);
  auto props = commif::fetch_targetprop(0);
  // An empty list removes nothing, whereas the call without arguments further down removes every
  // target. Mixing up the two forms would empty the registry.
  commif::clear(std::vector<unsigned>{});
  commif::clear(props[0].id ^ props[1].id ^ props[2].id ^ 1u);  // not registered
  EXPECT_EQ(commif::target_num(), 3u);
  // The ids are given in the reverse of their fetched order and leave out the middle one, so
  // removal has to go by id and not by position.
  commif::clear(std::vector<unsigned>{props[2].id, props[0].id});
  auto left = commif::fetch_targetprop(0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, props[1].id);
  commif::clear();
  EXPECT_EQ(commif::target_num(), 0u);
}

// The count covers stored offers only: of three, one carries an unknown id, so the result is 2.
// Offering the first record again on its own, with the same time of 5.0, is then refused.
TEST_F(Facade, MapUpdatesCountTheStoredRecords) {
  EXPECT_EQ(commif::update_alive(std::map<int, TargetProperty>{}), 0);
  auto group = singleton_TargetGroup();
  group->store_roi(box(1), false, SelectType::Default, "");
  group->store_roi(box(2), false, SelectType::Default, "");
  auto props = commif::fetch_targetprop(3);
  std::map<int, TargetProperty> offers{{0, props[0]}, {1, props[1]}, {2, props[1]}};
  offers[2].id = props[0].id ^ props[1].id ^ 1u;  // unregistered
  for (auto& kv : offers) {
    // Each offer gets a fresh alive object, so the writes below cannot go through a pointer that
    // the fetched record was holding.
    kv.second.alive = std::make_shared<TargSubPropAlive>(3);
    kv.second.alive->time = 5.0;
    kv.second.alive->alive = false;
  }
  EXPECT_EQ(commif::update_alive(offers), 2);
  EXPECT_FALSE(commif::fetch_targetprop(0)[1].alive->alive);
  // The single forms answer false for a refused record.
  EXPECT_FALSE(commif::update_alive(offers[0]));
  TargetProperty face = props[0];
  face.face->updater = 5;
  face.face->time = 1.0;
  EXPECT_TRUE(commif::update_face(face));
  face.reid->updater = 4;
  EXPECT_TRUE(commif::update_reid(face));
  face.bodyRoi->updater = 6;
  face.bodyRoi->time = 1.0;
  EXPECT_TRUE(commif::update_bodyroi(face));
}

// The delay makes it likely that the fetch is already waiting when the target arrives, but the
// result is the same if the store comes first. The time limit reports a fetch that never wakes as
// a failure.
TEST_F(Facade, BlockingFetchWaitsForATarget) {
  std::thread storer([] {
    std::this_thread::sleep_for(20ms);
    singleton_TargetGroup()->store_roi(box(3), false, SelectType::Default, "");
  });
  std::map<int, TargetProperty> got;
  EXPECT_TRUE(finishesWithin([&] { got = commif::fetch_targetprop_block(0); }, 10s));
  storer.join();
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(Facade, SelectionStatus) {
  EXPECT_FALSE(commif::is_selecting());
  singleton_SelectStatus()->set(datashared::SelectTarget_Mode_SELECTION_LARGEST, true);
  EXPECT_TRUE(commif::is_selecting());
  std::thread stopper([] {
    std::this_thread::sleep_for(20ms);
    singleton_SelectStatus()->set(false);
  });
  EXPECT_TRUE(finishesWithin([] { commif::is_selecting_block(false); }, 10s));
  // Joining before the last check makes sure that set(false) has run, whichever thread was faster.
  stopper.join();
  EXPECT_FALSE(commif::is_selecting());
}

// ---- residual ----

// The residual service as a peer process would run it: keeps the last stored bytes.
class ResidualService {
 public:
  explicit ResidualService(const std::string& endpoint, std::chrono::milliseconds delay = 0ms)
      : replier(singleton_ZmqContext(), endpoint, true,
                [this, delay](int32_t cmd, const std::string& data) -> std::string {
                  // The delay comes before the lock, so a slow peer does not hold the mutex while
                  // it sleeps.
                  std::this_thread::sleep_for(delay);
                  std::lock_guard<std::mutex> lock(mutex);
                  if (cmd == 2) {
                    stored = data;
                    ++stores;
                    // An empty reply is the expected answer to a store; the client logs a reply
                    // with bytes in it as unexpected.
                    return std::string();
                  }
                  return stored;
                },
                "residual-peer") {}
  std::mutex mutex;
  std::string stored;
  int stores = 0;
  // Declared last, so it is built after the mutex and the stored data and destroyed before them.
  // Its handler uses these members and must not outlive them.
  Replier replier;
};

// Every field differs from the default record (false, -1 and an empty list), so a get that fell
// back to defaults cannot pass for a round trip. The list includes a negative offset to cover
// signed values.
Residual sample() {
  Residual r;
  r.normal_exit = true;
  r.horizontal_not_vertical = 1;
  r.width = 1920;
  r.height = 1080;
  r.roi_vec_center_as_origin = {-5, 7, 300};
  return r;
}

TEST_F(Facade, ResidualRoundTripThroughAPeer) {
  ResidualService peer(endpoint);
  trktest::LogCapture warnings(google::GLOG_WARNING);
  commif::residual_set(sample());
  auto got = commif::residual_get();
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->normal_exit);
  EXPECT_EQ(got->horizontal_not_vertical, 1);
  EXPECT_EQ(got->width, 1920);
  EXPECT_EQ(got->height, 1080);
  EXPECT_EQ(got->roi_vec_center_as_origin, std::deque<int32_t>({-5, 7, 300}));
  EXPECT_TRUE(warnings.contains("residual_requester_local"));
  // Failed stores log a line with this prefix, as the tests without a usable reply show, so its
  // absence means that the store was accepted.
  EXPECT_FALSE(warnings.contains("residual_set:"));
  EXPECT_TRUE(residualLockFree());
}

// The lock has to be re-entrant for the thread that holds the guard; with a plain mutex the inner
// calls would wait for their own caller. The guard ends with the lambda, which is why the lock
// must be free afterwards.
TEST_F(Facade, GuardThenSetOnOneThreadDoesNotDeadlock) {
  ResidualService peer(endpoint);
  EXPECT_TRUE(finishesWithin(
      [] {
        auto guard = commif::residual_guard();
        commif::residual_set(sample());
        commif::residual_get();
      },
      10s));
  EXPECT_TRUE(residualLockFree());
}

TEST_F(Facade, ConcurrentSetsAreServedOneAfterTheOther) {
  ResidualService peer(endpoint, 30ms);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([] { commif::residual_set(sample()); });
  for (auto& t : threads) t.join();
  // The lock is taken only after both joins, because the peer's handler needs the same mutex to
  // finish a store.
  std::lock_guard<std::mutex> lock(peer.mutex);
  EXPECT_EQ(peer.stores, 2);
}

// Both calls must come back by themselves when nobody has bound the endpoint. The get then gives a
// usable default record, never a null pointer, so callers tell failure by values such as width -1.
TEST_F(Facade, NoPeerReturnsDefaultsAndFreesTheLock) {
  trktest::LogCapture errors(google::GLOG_ERROR);
  EXPECT_TRUE(finishesWithin([] { commif::residual_set(sample()); }, 10s));
  std::shared_ptr<Residual> got;
  EXPECT_TRUE(finishesWithin([&] { got = commif::residual_get(); }, 10s));
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->normal_exit);
  EXPECT_EQ(got->width, -1);
  EXPECT_TRUE(errors.contains("residual_set: no reply"));
  EXPECT_TRUE(errors.contains("residual_get: no reply"));
  EXPECT_TRUE(residualLockFree());
  // A peer that comes later is reached: the client reconnected.
  ResidualService peer(endpoint);
  commif::residual_set(sample());
  // A width of 1920 rather than -1 shows that both the store and the fetch reached the new peer.
  EXPECT_EQ(commif::residual_get()->width, 1920);
}

// Unlike the case with no peer, the endpoint is bound here and a connection can succeed, but
// nothing ever reads the request. The client therefore has to limit its wait for the reply itself.
TEST_F(Facade, SilentPeerTimesOut) {
  zmq::socket_t rep(*singleton_ZmqContext(), zmq::socket_type::rep);
  // Without linger 0, closing the context could wait for messages this socket never delivered.
  rep.set(zmq::sockopt::linger, 0);
  rep.bind(endpoint);
  std::shared_ptr<Residual> got;
  EXPECT_TRUE(finishesWithin([&] { got = commif::residual_get(); }, 10s));
  EXPECT_EQ(got->height, -1);
  EXPECT_TRUE(residualLockFree());
}

// A peer that answers every request with the given bytes.
class FixedReplyPeer {
 public:
  // The handler captures the reply by value, so it does not depend on the constructor argument,
  // which is gone once construction ends.
  FixedReplyPeer(const std::string& endpoint, std::string reply)
      : replier(singleton_ZmqContext(), endpoint, true,
                [reply](int32_t, const std::string&) { return reply; }, "fixed-peer") {}
  Replier replier;
};

TEST_F(Facade, GarbageReplyGivesTheDefaultRecord) {
  // The explicit length fixes the reply at four bytes, the number that the store's log line must
  // report below.
  FixedReplyPeer peer(endpoint, std::string("\xff\xff\xff\xff", 4));
  trktest::LogCapture errors(google::GLOG_ERROR);
  std::shared_ptr<Residual> got;
  EXPECT_TRUE(finishesWithin([&] { got = commif::residual_get(); }, 10s));
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->normal_exit);
  EXPECT_EQ(got->horizontal_not_vertical, -1);
  EXPECT_EQ(got->width, -1);
  EXPECT_EQ(got->height, -1);
  EXPECT_TRUE(got->roi_vec_center_as_origin.empty());
  EXPECT_TRUE(errors.contains("does not parse"));
  // A store answered with bytes is a failed exchange too: logged, and the call returns.
  commif::residual_set(sample());
  EXPECT_TRUE(errors.contains("residual_set: unexpected reply of 4 bytes"));
  EXPECT_TRUE(residualLockFree());
}

// ---- user database vocabulary ----

TEST_F(Facade, UserDatabaseMessages) {
  using namespace commif::userinfo;
  // Codes 103 and 106 share one text, so a message cannot be mapped back to its code. The table
  // holds 0 and 100 to 117, which makes 1 + 18 = 19 entries.
  const std::vector<std::pair<int, std::string>> texts = {
      {0, "成功"},
      {100, "名字非法(长度太长或者含有非法字符)"},
      {101, "该名字不在数据库内"},
      {102, "该名字已经在数据库内"},
      {103, "照片不能按照jpeg格式解析"},
      {104, "数据库中没有相似的人脸"},
      {105, "数据库中已经存在相似的人脸"},
      {106, "照片不能按照jpeg格式解析"},
      {107, "照片长宽比超过范围"},
      {108, "照片尺寸超过范围"},
      {109, "照片中没有人脸"},
      {110, "照片中有两张以上的人脸"},
      {111, "照片中的人脸没有对齐"},
      {112, "用户模式不正确"},
      {113, "文件不能读取(可能不存在,可能权限有误)"},
      {114, "json内容不能解析"},
      {115, "json可以解析,但是内部数据格式错误"},
      {116, "json内容缺少数据"},
      {117, "通用错误"},
  };
  ASSERT_EQ(texts.size(), 19u);
  for (const auto& t : texts) EXPECT_EQ(print(static_cast<ErrorCode>(t.first)), t.second) << t.first;
  // Every other value, neighbours of the table included, gets the fallback.
  for (int code : {-1, -3, 1, 99, 118, 200}) {
    EXPECT_EQ(print(static_cast<ErrorCode>(code)), "UnknownErrorCode(" + std::to_string(code) + ")");
  }
  EXPECT_EQ(jsonDirPrefix(), "db/json/");
  EXPECT_EQ(jpegDirPrefix(), "db/jpeg/");
}

// A configuration whose values the test changes while the process runs.
class ChangingConfig : public DatabaseBase {
 public:
  // The answer is copied out under the lock, so a change made by the test afterwards cannot affect
  // it. A key that is absent gives the caller's defaults.
  std::vector<std::string> select(const std::string& key, bool, const std::vector<std::string>& defaults) const override {
    std::lock_guard<std::mutex> lk(mutex);
    auto it = values.find(key);
    return it == values.end() ? defaults : std::vector<std::string>{it->second};
  }
  std::string describe() const override { return "<changing>"; }

  mutable std::mutex mutex;
  std::map<std::string, std::string> values;
};

// This needs a process in which nothing has read the prefixes yet. UserDatabaseMessages reads
// both, and values kept from there would hide the ones set here.
TEST(FacadePrefixes, ReadOnceAndKeptAfterAConfigurationChange) {
  auto config = std::make_shared<ChangingConfig>();
  config->values = {{"userDatabase/jsonDirPrefix", "first/json/"}, {"userDatabase/jpegDirPrefix", "first/jpeg/"}};
  // The producer hands out the same object that the test holds, so later edits to its values reach
  // the live configuration.
  register_DatabaseProducer("changing", [config](const std::string&) { return config; });
  init_ParamCfg("changing:", false, 0);
  EXPECT_EQ(commif::userinfo::jsonDirPrefix(), "first/json/");
  {
    // The inner scope frees the mutex before the next lookup; select() takes the same
    // non-recursive mutex and would otherwise block on this thread.
    std::lock_guard<std::mutex> lk(config->mutex);
    config->values["userDatabase/jsonDirPrefix"] = "second/json/";
    config->values["userDatabase/jpegDirPrefix"] = "second/jpeg/";
  }
  // The lookup itself sees the change. A prefix read before it keeps its first value; one
  // read for the first time after it takes the new value, and then keeps that.
  EXPECT_EQ(singleton_ParamCfg()->select_single("userDatabase/jsonDirPrefix", true, std::string()), "second/json/");
  EXPECT_EQ(commif::userinfo::jsonDirPrefix(), "first/json/");
  EXPECT_EQ(commif::userinfo::jpegDirPrefix(), "second/jpeg/");
  {
    std::lock_guard<std::mutex> lk(config->mutex);
    config->values["userDatabase/jpegDirPrefix"] = "third/jpeg/";
  }
  EXPECT_EQ(commif::userinfo::jpegDirPrefix(), "second/jpeg/");
}

// ---- factory reset ----

TEST_F(Facade, FactoryResetRestoresTheDefaultsEverywhere) {
  const std::string persistent = usetPersistentPath();
  // The speed of 77 and preset 42 are markers that the defaults do not contain, so their
  // disappearance proves the reset.
  singleton_UsetPB()->update([](uset::USetting& s) {
    s.mutable_func_set()->set_autozoom_speed(77);
    auto* p = s.add_gimbal_preset();
    p->set_id(42);
    p->set_pan(12.5f);
  });
  singleton_UsetPB()->syncTick();
  Gimbal::Instance()->loadPreset(singleton_UsetPB()->get());
  // This confirms that the hub really took 77; otherwise the later check for 10 could pass without
  // any reload.
  ASSERT_EQ(AIStatus::Instance()->autoZoomSpeed.load(), 77);

  commif::factory_reset();

  // The settings store holds the defaults, and its files do too.
  uset::USetting defaults;
  usetFactoryDefaults(&defaults);
  EXPECT_EQ(singleton_UsetPB()->get().SerializeAsString(), defaults.SerializeAsString());
  UsetIO io(kUsetRamFolder, kRel, persistent);
  uset::USetting onDisk;
  ASSERT_TRUE(io.load(&onDisk, false));
  EXPECT_EQ(onDisk.SerializeAsString(), defaults.SerializeAsString());
  // The load must be asserted before comparing: onDisk still holds the defaults from the other
  // copy, so a failed load could look like a match.
  ASSERT_TRUE(io.load(&onDisk, true));
  EXPECT_EQ(onDisk.SerializeAsString(), defaults.SerializeAsString());
  // The hub applied the cleared settings and marks the service ready; the gimbal took its
  // presets from the cleared settings, so after the clear.
  EXPECT_EQ(AIStatus::Instance()->getBlock().ready, 1);
  const auto& f = defaults.func_set();
  // The expected mode follows the defaults: the saved speed mode if it is marked savable,
  // otherwise 5.
  EXPECT_EQ(AIStatus::Instance()->getBlock().speedMode, f.speedmode_savable() ? f.speedmode() : 5);
  EXPECT_FALSE(Gimbal::Instance()->hasPresetId(42));
  // The hub reloaded the defaults and reports itself ready.
  EXPECT_EQ(AIStatus::Instance()->autoZoomSpeed.load(), 10);
  EXPECT_EQ(AIStatus::Instance()->getBlock().ready, 1);
}

}  // namespace
