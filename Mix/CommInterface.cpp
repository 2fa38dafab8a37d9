/*
 * Passes the facade's calls on to the process-wide objects that do the work: the target group
 * holds the records, the selection status the busy flag, and a request client reaches the residual
 * service. The map forms of the updates go through the single form one entry at a time. Residual
 * calls share one lock and one client made on first use, so their exchanges run one after another.
 * Factory reset clears the stored settings before the hub and the gimbal take them up again. The
 * user database part turns codes into messages and keeps folder prefixes after the first read.
 */
#include "Mix/CommInterface.h"

#include <glog/logging.h>

#include <cstdio>
#include <unordered_map>

#include "Device/AIStatus.h"
#include "Device/Gimbal.h"
#include "ParamCfg.h"
#include "Proto/UsetPB.h"
#include "Select/SelectStatus.h"
#include "UserInfo/TargetGroup.h"
#include "platform/log/PacketLog.h"
#include "platform/zmq/Requester.h"

namespace commif {

void factory_reset() {
  PACKET_LOG(WARNING) << "factory reset";
  // This has to come first: the gimbal presets below are read from this same store, so clearing it
  // later would load the old settings again.
  singleton_UsetPB()->clear();
  AIStatus::Instance()->loadUserSetting();
  AIStatus::Instance()->complete(true);
  Gimbal::Instance()->loadPreset(singleton_UsetPB()->get());
}

// ---- target registry, selection status, residual state, user database vocabulary ----

void clear() { singleton_TargetGroup()->clear(); }

void clear(unsigned id) { singleton_TargetGroup()->erase(id); }

void clear(const std::vector<unsigned>& ids) {
  // An empty list does nothing; an id listed twice is passed to the registry twice.
  for (unsigned id : ids) singleton_TargetGroup()->erase(id);
}

std::map<int, TargetProperty> fetch_targetprop(unsigned long long updater) {
  // The last argument chooses between returning at once and waiting for a first target.
  return singleton_TargetGroup()->fetch_property(updater, false);
}

std::map<int, TargetProperty> fetch_targetprop_block(unsigned long long updater) {
  return singleton_TargetGroup()->fetch_property(updater, true);
}

bool update_bodyroi(const TargetProperty& prop) { return singleton_TargetGroup()->update_BodyRoi(prop); }
bool update_alive(const TargetProperty& prop) { return singleton_TargetGroup()->update_Alive(prop); }
bool update_reid(const TargetProperty& prop) { return singleton_TargetGroup()->update_Reid(prop); }
bool update_face(const TargetProperty& prop) { return singleton_TargetGroup()->update_Face(prop); }

namespace {
// A refused record does not stop the rest: three entries with the second refused return 2. The map
// key only sets the order; the target is named by the id inside the record.
int update_each(const std::map<int, TargetProperty>& props, bool (*one)(const TargetProperty&)) {
  int stored = 0;
  for (const auto& kv : props) stored += one(kv.second) ? 1 : 0;
  return stored;
}
}  // namespace

int update_bodyroi(const std::map<int, TargetProperty>& props) {
  return update_each(props, [](const TargetProperty& p) { return update_bodyroi(p); });
}
int update_alive(const std::map<int, TargetProperty>& props) {
  return update_each(props, [](const TargetProperty& p) { return update_alive(p); });
}
int update_reid(const std::map<int, TargetProperty>& props) {
  return update_each(props, [](const TargetProperty& p) { return update_reid(p); });
}
int update_face(const std::map<int, TargetProperty>& props) {
  return update_each(props, [](const TargetProperty& p) { return update_face(p); });
}

size_t target_num() { return singleton_TargetGroup()->size(); }

// The second half of the status pair is the busy flag.
bool is_selecting() { return singleton_SelectStatus()->get().second; }

void is_selecting_block(bool b) { singleton_SelectStatus()->wait_until(b); }

// ---- residual ----

const char* const kResidualDefaultEndpoint = "ipc:///log/residualafterreset";

namespace {

// These numbers travel to the residual service as the command, so they must match what it expects.
enum ResidualCommand : int32_t { kResidualRead = 1, kResidualStore = 2 };

// A function-local static is constructed on first use, and by only one thread, so the lock is
// ready however early the first residual call comes.
std::recursive_mutex& residual_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Created inside the first residual call, under the residual lock.
std::shared_ptr<Requester> residual_requester() {
  // The initialiser runs once, so the endpoint is fixed by the first residual call; a later change
  // of the configuration value has no effect on this client.
  static std::shared_ptr<Requester> requester = [] {
    LOG(WARNING) << "residual_requester_local";
    const std::string endpoint =
        singleton_ParamCfg()->select_single("Residual/endpoint", false, std::string(kResidualDefaultEndpoint));
    return std::make_shared<Requester>(singleton_FunctionWorker(), singleton_ZmqContext(), endpoint,
                                       true, 1000, "residual");
  }();
  return requester;
}

}  // namespace

// The lock is held for as long as the returned pointer lives, and must be released on the thread
// that took it. Hold it across residual_get, a change and residual_set to keep other threads from
// storing in between.
std::unique_ptr<ResidualLock> residual_guard() {
  return std::make_unique<ResidualLock>(residual_mutex());
}

void residual_set(const Residual& r) {
  // Held until the function returns, so no other thread's exchange can come between the request
  // and its reply.
  auto guard = residual_guard();
  const std::string data = serialize(r);
  auto reply = residual_requester()->invoke(kResidualStore, data, -1);
  // Three outcomes are told apart: a null reply means none arrived, an empty one confirms the
  // store, and one with content is logged as unexpected.
  if (!reply) {
    LOG(ERROR) << "residual_set: no reply from the residual service; nothing stored";
  } else if (!reply->empty()) {
    LOG(ERROR) << "residual_set: unexpected reply of " << reply->size()
               << " bytes from the residual service";
  }
}

// Never returns null: every failure path still hands back a record with default values, so the
// caller can learn of a failure only from the log.
std::shared_ptr<Residual> residual_get() {
  auto guard = residual_guard();
  auto reply = residual_requester()->invoke(kResidualRead, std::string(), -1);
  auto residual = std::make_shared<Residual>();
  if (!reply) {
    LOG(ERROR) << "residual_get: no reply from the residual service; using the defaults";
  } else if (!deserialize(*reply, *residual)) {
    // A parse that fails midway may already have filled some fields, so the record is replaced as
    // a whole afterwards.
    LOG(ERROR) << "residual_get: the residual service's reply of " << reply->size()
               << " bytes does not parse; using the defaults";
    *residual = Residual();
  }
  return residual;
}

// ---- user database vocabulary ----

namespace userinfo {

std::string print(ErrorCode code) {
  static const std::unordered_map<int, std::string> messages{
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
  // Looked up by number, since an ErrorCode can hold a value that has no enumerator.
  auto it = messages.find(static_cast<int>(code));
  if (it != messages.end()) return it->second;
  char text[40];
  // The longest text, for -2147483648, takes 29 characters and the terminator, so 40 bytes are
  // enough.
  std::snprintf(text, sizeof(text), "UnknownErrorCode(%d)", static_cast<int>(code));
  return text;
}

std::string jsonDirPrefix() {
  // The key is read at the first call, so a missing one ends the process then and not at start-up.
  // The true marks the key as required, unlike the residual endpoint, which has a default.
  static const std::string prefix =
      singleton_ParamCfg()->select_single("userDatabase/jsonDirPrefix", true, std::string());
  return prefix;
}

std::string jpegDirPrefix() {
  static const std::string prefix =
      singleton_ParamCfg()->select_single("userDatabase/jpegDirPrefix", true, std::string());
  return prefix;
}

}  // namespace userinfo
}  // namespace commif
