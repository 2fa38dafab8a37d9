/*
 * Holds what is known of one target as four traces: body box, alive state, re-identification and
 * face. A new record enters a trace only if it beats every record held there, by its updater's
 * priority or by a later time; each updater has one slot. Fetching takes the record stored last,
 * whatever its priority, and returns a relabelled clone, so readers work on copies. The target
 * type and the outlet for face features come through replaceable callbacks guarded by one mutex.
 */
#include "UserInfo/TargetProperty.h"

#include <glog/logging.h>

#include <sstream>

#include "EnumStore.h"
#include "Server/AIPrivateStatus.h"
#include "platform/nn/Network.h"
#include "platform/util/time.h"

namespace {

// The re-identification network's output blob.
constexpr uint64_t kReidOutputResource = 524288;

std::string fmt_double(double v) {
  std::ostringstream out;
  // Default stream format with six significant digits, so 123456.789 prints as 123457; times in
  // the logs are rounded accordingly.
  out << v;
  return out.str();
}

std::mutex& link_mutex() {
  static std::mutex m;
  return m;
}
// The reference is to shared state: read or assign it only with link_mutex() held. The same goes
// for face_sink().
targetprop_link::TargetTypeSource& type_source() {
  static targetprop_link::TargetTypeSource source;
  return source;
}
targetprop_link::FaceFeatureSink& face_sink() {
  static targetprop_link::FaceFeatureSink sink;
  return sink;
}

// Serialises the face pushes: pushClock is shared by every clone of a face record.
std::mutex& push_mutex() {
  static std::mutex m;
  return m;
}

std::vector<int> reid_feature_shape() {
  // The network's details are asked for once; later records reuse this shape for the life of the
  // process.
  static const std::vector<int> shape = [] {
    auto info = singleton_NetworkDetail()->blob_get(kReidOutputResource, true);
    return std::vector<int>(info->shape.begin(), info->shape.end());
  }();
  return shape;
}

}  // namespace

std::string updater_name(uint64_t updater) {
  auto store = singleton_EnumStore();
  auto it = store->_mapType2EnumBase.find("TARGETUPDATER");
  // Without the enumeration the number itself is shown: updater 7 gives "TARGETUPDATER#7".
  if (it == store->_mapType2EnumBase.end()) return "TARGETUPDATER#" + std::to_string(updater);
  return it->second->convert(updater);
}

namespace targetprop_link {

void set_target_type_source(TargetTypeSource source) {
  std::lock_guard<std::mutex> lock(link_mutex());
  type_source() = std::move(source);
}

void set_face_feature_sink(FaceFeatureSink sink) {
  std::lock_guard<std::mutex> lock(link_mutex());
  face_sink() = std::move(sink);
}

uint8_t target_type() {
  TargetTypeSource source;
  {
    std::lock_guard<std::mutex> lock(link_mutex());
    // Copied under the lock and called after it is released, so a callback may itself set a new
    // source or sink without deadlock on this non-recursive mutex.
    source = type_source();
  }
  // With no source set the type is 0, the one for which re-identification records get templates.
  return source ? source() : 0;
}

void push_face_feature(const std::shared_ptr<BlobGeneral<float>>& feature) {
  FaceFeatureSink sink;
  {
    std::lock_guard<std::mutex> lock(link_mutex());
    sink = face_sink();
  }
  if (sink) {
    sink(feature);
  } else {
    AIPrivateStatus::Instance()->pushFaceFeat(feature);
  }
}

}  // namespace targetprop_link

// ---- records ----

bool TargSubPropBase::acceptable_comparedto(const TargSubPropBase& peer) const {
  auto itSelf = mapUpdater2Priority().find(updater);
  CHECK(itSelf != mapUpdater2Priority().end())
      << "尝试以 " << updater_name(updater) << " 的身份更新 " << print();
  auto itPeer = mapUpdater2Priority().find(peer.updater);
  CHECK(itPeer != mapUpdater2Priority().end());
  // A higher priority wins whatever the times; an equal or lower one needs a strictly later time.
  // For body boxes updater 6 (priority 7) replaces the claim of updater 3 (priority 4) even with
  // an older record, while 3 against 6 must be newer. The same updater with the same time is
  // refused.
  if (itSelf->second > itPeer->second) return true;
  return time > peer.time;
}

std::string TargSubPropBodyRoi::print() const {
  return "BodyRoi(@" + fmt_double(time) + "), " + box.print();
}

const UpdaterPriorityTable& TargSubPropBodyRoi::mapUpdater2Priority() const {
  // Maps updater to priority, larger being stronger. An updater absent from a record's table
  // cannot store that kind: the checks end the process.
  static const UpdaterPriorityTable table{{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}};
  return table;
}

std::shared_ptr<TargSubPropBase> TargSubPropBodyRoi::clone() const {
  return std::make_shared<TargSubPropBodyRoi>(*this);
}

std::string TargSubPropAlive::print() const { return "Alive, " + fmt_double(time); }

const UpdaterPriorityTable& TargSubPropAlive::mapUpdater2Priority() const {
  // Updaters 2 and 6 may store body boxes but not this kind.
  static const UpdaterPriorityTable table{{1, 3}, {3, 4}, {4, 5}, {5, 6}};
  return table;
}

std::shared_ptr<TargSubPropBase> TargSubPropAlive::clone() const {
  return std::make_shared<TargSubPropAlive>(*this);
}

TargSubPropReid::TargSubPropReid(uint64_t updater_) : TargSubPropBase(updater_) {
  // For a non-zero type the template list stays empty, so code that walks it must not count on 15
  // entries.
  if (targetprop_link::target_type() != 0) return;
  const std::vector<int> shape = reid_feature_shape();
  const std::vector<float> scales = scaleTable();
  templates.reserve(scales.size());
  for (float s : scales) {
    CachedFeatTmpl t;
    // The blob is allocated now but holds no feature yet; the flag tells the two states apart.
    t.filled = false;
    t.scale = s;
    t.feature = std::make_shared<BlobGeneral<float>>(shape, false, 0, "UNKNOWN_BLOBGENERAL");
    templates.push_back(std::move(t));
  }
}

std::vector<float> TargSubPropReid::scaleTable() {
  // Steps of 0.05 up to 0.5, then of 0.1 up to 1.0: 10 + 5 = 15 templates.
  return {0.05f, 0.1f, 0.15f, 0.2f, 0.25f, 0.3f, 0.35f, 0.4f,
          0.45f, 0.5f, 0.6f,  0.7f, 0.8f,  0.9f, 1.0f};
}

std::string TargSubPropReid::print() const { return "Reid, " + fmt_double(time); }

const UpdaterPriorityTable& TargSubPropReid::mapUpdater2Priority() const {
  static const UpdaterPriorityTable table{{4, 1}, {5, 2}};
  return table;
}

std::shared_ptr<TargSubPropBase> TargSubPropReid::clone() const {
  return std::make_shared<TargSubPropReid>(*this);
}

std::string TargSubPropFace::print() const { return "Face, " + fmt_double(time); }

const UpdaterPriorityTable& TargSubPropFace::mapUpdater2Priority() const {
  // With one updater there is no priority to win by, so each new face record must be later than
  // the one held.
  static const UpdaterPriorityTable table{{5, 6}};
  return table;
}

std::shared_ptr<TargSubPropBase> TargSubPropFace::clone() const {
  return std::make_shared<TargSubPropFace>(*this);
}

void TargSubPropFace::push(float seconds, bool force, std::shared_ptr<BlobGeneral<float>> feat) {
  {
    std::lock_guard<std::mutex> lock(push_mutex());
    if (!pushClock) pushClock = std::make_shared<SteadyClock>();
    // Sends when strictly more than the given seconds have passed, or when forced. A forced push
    // restarts the interval too, delaying the next unforced one.
    if (!(pushClock->elapsed_s() > seconds || force)) return;
    pushClock->reset();
  }
  // Outside the lock, so a slow sink does not hold up other pushes. A null feat falls back to the
  // record's own feature.
  targetprop_link::push_face_feature(feat ? feat : feature);
}

// ---- trace ----

bool TargSubPropBaseTrace::store(const std::shared_ptr<TargSubPropBase>& pTargSubProp) {
  if (!pTargSubProp) {
    LOG(ERROR) << "TargSubPropBaseTrace::store: null record refused";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Stamped on the caller's record before cloning, so that the stored clone carries it; a refused
  // record keeps the stamp as well.
  pTargSubProp->storedAt = global_elapsed_ms();
  // Needed although acceptable_comparedto checks the same: in an empty trace the loop below never
  // runs it.
  CHECK(pTargSubProp->mapUpdater2Priority().find(pTargSubProp->updater) !=
        pTargSubProp->mapUpdater2Priority().end())
      << "尝试以 " << updater_name(pTargSubProp->updater) << " 的身份更新 " << pTargSubProp->print();
  // One record that is not beaten is enough to refuse, even if the new record would only replace
  // its own updater's slot.
  for (const auto& held : records) {
    if (!pTargSubProp->acceptable_comparedto(*held.second)) {
      LOG(ERROR) << "\n"
                 << pTargSubProp->print() << ", " << updater_name(pTargSubProp->updater)
                 << " 不可接受,因此丢弃. < already: " << held.second->print() << ", "
                 << updater_name(held.second->updater);
      return false;
    }
  }
  // Replaces this updater's slot and leaves the others. Storing a clone keeps later changes to the
  // caller's own fields out of the trace.
  records[pTargSubProp->updater] = pTargSubProp->clone();
  return true;
}

std::shared_ptr<TargSubPropBase> TargSubPropBaseTrace::fetch(uint64_t updater) {
  std::lock_guard<std::mutex> lock(mutex);
  const TargSubPropBase* latest = nullptr;
  for (const auto& held : records) {
    // Picks by the moment of storing, not by priority: with updater 6 stored at 100 and updater 3
    // at 250, the record of 3 is returned.
    if (latest == nullptr || held.second->storedAt > latest->storedAt) latest = held.second.get();
  }
  if (latest == nullptr) return nullptr;
  std::shared_ptr<TargSubPropBase> copy = latest->clone();
  copy->updater = updater;
  // The copy's time becomes the moment of storing, and that is what it competes with if it is
  // stored back under the new updater. The -1.0 marks it as not stored itself.
  copy->time = latest->storedAt;
  copy->storedAt = -1.0;
  return copy;
}

// ---- recorder ----

TargetPropRecorder::TargetPropRecorder(uint32_t id_, std::string name_)
    : id(id_),
      name(std::move(name_)),
      bodyRoiTrace(std::make_shared<TargSubPropBaseTrace>()),
      aliveTrace(std::make_shared<TargSubPropBaseTrace>()),
      reidTrace(std::make_shared<TargSubPropBaseTrace>()),
      faceTrace(std::make_shared<TargSubPropBaseTrace>()) {}

TargetProperty TargetPropRecorder::fetch(uint64_t updater) const {
  TargetProperty prop;
  prop.id = id;
  prop.name = name;

  // The cast is unchecked, so each trace must be given records of its own kind only. The traces
  // lock one by one; an update may fall between two of these fetches.
  prop.bodyRoi = std::static_pointer_cast<TargSubPropBodyRoi>(bodyRoiTrace->fetch(updater));
  // An empty trace yields a new record instead of null; fetch_roi and select_roi read bodyRoi
  // without a test and rely on it.
  if (!prop.bodyRoi) prop.bodyRoi = std::make_shared<TargSubPropBodyRoi>(updater);

  prop.alive = std::static_pointer_cast<TargSubPropAlive>(aliveTrace->fetch(updater));
  if (!prop.alive) prop.alive = std::make_shared<TargSubPropAlive>(updater);

  prop.reid = std::static_pointer_cast<TargSubPropReid>(reidTrace->fetch(updater));
  // For target type 0 this allocates all the template blobs anew on each fetch until a record has
  // been stored.
  if (!prop.reid) prop.reid = std::make_shared<TargSubPropReid>(updater);

  prop.face = std::static_pointer_cast<TargSubPropFace>(faceTrace->fetch(updater));
  if (!prop.face) prop.face = std::make_shared<TargSubPropFace>(updater);
  return prop;
}

namespace {
bool update_trace(TargSubPropBaseTrace& trace, std::shared_ptr<TargSubPropBase> record,
                  const char* kind, uint32_t id) {
  if (!record) {
    LOG(ERROR) << "update of target " << id << ": no " << kind << " record, refused";
    return false;
  }
  return trace.store(record);
}
}  // namespace

// False means either no record in prop or one that a held record outranks; the trace is then
// unchanged. The other three updates behave alike.
bool TargetPropRecorder::update_BodyRoi(const TargetProperty& prop) {
  return update_trace(*bodyRoiTrace, prop.bodyRoi, "bodyRoi", prop.id);
}
bool TargetPropRecorder::update_Alive(const TargetProperty& prop) {
  return update_trace(*aliveTrace, prop.alive, "alive", prop.id);
}
bool TargetPropRecorder::update_Reid(const TargetProperty& prop) {
  return update_trace(*reidTrace, prop.reid, "reid", prop.id);
}
bool TargetPropRecorder::update_Face(const TargetProperty& prop) {
  return update_trace(*faceTrace, prop.face, "face", prop.id);
}

// ---- values ----

namespace {
template <typename R>
std::string print_or_null(const std::shared_ptr<R>& r) {
  // A TargetProperty may be printed before its records are set.
  return r ? r->print() : std::string("null");
}
}  // namespace

std::string TargetProperty::print() const {
  return std::to_string(id) + "(" + name + "):\tbodyRoi: " + print_or_null(bodyRoi) +
         ";\talive: " + print_or_null(alive) + ";\treid: " + print_or_null(reid) +
         ";\tface: " + print_or_null(face);
}

std::string print(const std::map<int, TargetProperty>& props) {
  std::string out;
  for (const auto& kv : props) out += std::to_string(kv.first) + " --> " + kv.second.print();
  return out;
}

TargetProperty getVirtualTarget() {
  // Built once; the returned copies share the same four records, so a write through one of the
  // pointers shows in every copy. Updater 0 is in no priority table, so none of these records may
  // be stored in a trace.
  static const TargetProperty virt = [] {
    TargetProperty p;
    p.id = 0;
    p.bodyRoi = std::make_shared<TargSubPropBodyRoi>(0);
    p.bodyRoi->box.reset(0, 0, 0, 0);
    p.bodyRoi->selectType = SelectType::Default;
    p.bodyRoi->genuine = true;
    p.alive = std::make_shared<TargSubPropAlive>(0);
    p.alive->alive = false;
    p.reid = std::make_shared<TargSubPropReid>(0);
    p.face = std::make_shared<TargSubPropFace>(0);
    return p;
  }();
  return virt;
}
