// The launch-pad executor (see LPExecutor.h).

#include "Launchpad/LPExecutor.h"

#include <glog/logging.h>

#include <chrono>
#include <cstring>

#include "Buffer.h"
#include "Device/AIStatusLPadCmds.h"
#include "Device/OrviProto.h"
#include "Launchpad/LPadGen.h"
#include "Launchpad/MoveOperator.h"
#include "ProcessOptions.h"
#include "WireCodec.h"
#include "platform/link/Transceiver.h"
#include "platform/runtime/ThreadPtr.h"

// 175 + 6 * 56 is exactly 511, so one more entry would break the cap.
static_assert(LPadExecutor::kRecordBase + 6 * LPadExecutor::kMaxParamEntries <= LPadExecutor::kRecordMax,
              "the parameter entries kept fit the record's cap");
static_assert(LPadExecutor::kRecordMax <= LPadExecutor::kPushBufferSize, "the push's buffer holds every record");
static_assert(LPadExecutor::kRecordMax <= kLPadFetchBufferSize, "the hub's status fetch buffer holds every record");

namespace {

constexpr int kSupportedBlock = 50;
constexpr int kListEntries = 10;
constexpr int kListBlock = 1 + 4 * kListEntries;  // 41

const LPadCategory kAllSupports[] = {
    US_ZOOM_IN_OUT_CYCLE, ROLL_ROTATE_LR_CYCLE, SHOT_UPPER_BODY,     SHOT_LOWER_BODY,        SCAN_UPPER,
    SCAN_LOWER,           MOVE_OBJECT_UP,       MOVE_OBJECT_DOWN,    MOVE_OBJECT_LEFT,       MOVE_OBJECT_RIGHT,
    MOVE_OBJECT_UP_RIGHT, MOVE_OBJECT_UP_LEFT,  MOVE_OBJECT_CIRCLE_CW, MOVE_OBJECT_CIRCLE_CCW, MOVE_OBJECT_IN,
    MOVE_OBJECT_OUT,      ZOOM_AND_ROLL_ROTATE, GIMBAL_LP_RESET,     ZOOM_LP_RESET,          FIXED_ZOOM_7,
    FIXED_ZOOM_10,        FIXED_ZOOM_12,        TSM_SWITCH};
const LPadCategory kNoTargetSupports[] = {
    US_ZOOM_IN_OUT_CYCLE, ROLL_ROTATE_LR_CYCLE,  MOVE_OBJECT_UP,         MOVE_OBJECT_DOWN,
    MOVE_OBJECT_LEFT,     MOVE_OBJECT_RIGHT,     MOVE_OBJECT_UP_RIGHT,   MOVE_OBJECT_UP_LEFT,
    MOVE_OBJECT_CIRCLE_CW, MOVE_OBJECT_CIRCLE_CCW, MOVE_OBJECT_IN,       MOVE_OBJECT_OUT,
    ZOOM_AND_ROLL_ROTATE, GIMBAL_LP_RESET,       ZOOM_LP_RESET,          TSM_SWITCH};

// A result that is too short reads as false: resource claimed, phase not finished.
bool flag(const LPStep& r, size_t i) { return i < r.size() && r[i]; }

// The pad's resources are free this frame (a pad with none always is).
bool resourcesFree(const LPadBase& pad, const bool free[2]) {
  for (LPActionCategory a : pad.actions)
    if (!free[a == LP_ACTION_GIMBAL ? 1 : 0]) return false;
  return true;
}

// Flags are cleared here and not set again, so a resource claimed by one pad stays claimed for the
// rest of the frame.
void combine(bool free[2], const LPStep& r) {
  free[0] = free[0] && flag(r, 0);
  free[1] = free[1] && flag(r, 1);
}

}  // namespace

std::shared_ptr<LPadExecutor> LPadExecutor::Get() {
  static std::shared_ptr<LPadExecutor> executor(new LPadExecutor(ProcessOptions<LPadExecutor::Options>::get()));
  return executor;
}

LPadExecutor::LPadExecutor(Options options)
    : all_supports(std::begin(kAllSupports), std::end(kAllSupports)),
      no_target_supports(std::begin(kNoTargetSupports), std::end(kNoTargetSupports)),
      _options(std::move(options)),
      // Made before the executor is complete, so they outlive it at the process's exit.
      _params(LPadParams::Get()),
      _history(PanHistory::Get()) {
  // Matches the initial last_target_count 0 and video_mode true: a first pass that finds video and
  // no targets returns early and relies on this table being in place.
  supported = no_target_supports;
  if (_options.startThread) thread = produce_ThreadPtr([this] { run(); }, "launchpad");
}

LPadExecutor::~LPadExecutor() {
  {
    // Set under the mutex, so the thread cannot test the flag, miss the notification and then
    // sleep out its period.
    std::lock_guard<std::mutex> lk(_stopMutex);
    _stopping = true;
  }
  _stopCv.notify_all();
  if (thread && thread->joinable()) {
    // A thread cannot join itself, so if the last owner lets go on the launchpad thread, it is
    // detached instead.
    if (thread->get_id() == std::this_thread::get_id())
      thread->detach();
    else
      thread->join();
  }
}

// ---- requests ----

int LPadExecutor::post(LPadCategory category, LPadExeAction action) {
  std::lock_guard<std::mutex> lk(mutex);
  switch (int(action)) {
    case LPAD_LOAD: return load(category);
    case LPAD_EXIT: return exit(category);
    case LPAD_RESTART: return restart(category);
    case LPAD_PAUSE: return pause(category);
    default: return -1;
  }
}

int LPadExecutor::load(LPadCategory category) {
  if (prepared_list.count(category)) {
    LOG(WARNING) << "Found in Prepared List.";
    return -1;
  }
  if (running_list.count(category)) {
    LOG(WARNING) << "Found in Running List.";
    return -1;
  }
  // A pad that is still exiting blocks a reload of its category until its exit phase reports done
  // and play erases it.
  if (exit_list.count(category)) {
    LOG(WARNING) << "Found in Exit List.";
    return -1;
  }
  if (!supportLocked(category)) {
    LOG(WARNING) << "Found in Non-Support List.";
    return -1;
  }
  std::shared_ptr<LPadBase> pad = lpadGenerator(category);
  // Evicts the current holders of the new pad's resources, after all refusals so that a refused
  // load disturbs nothing, and before the insertion below, or the new pad would evict itself.
  for (LPActionCategory resource : pad->actions) {
    transfer(&prepared_list, &exit_list, resource);
    transfer(&running_list, &exit_list, resource);
  }
  prepared_list[category] = std::move(pad);
  return 0;
}

// Returns 0 even when the category is in neither list, so the result does not tell whether a pad
// moved.
int LPadExecutor::exit(LPadCategory category) {
  transfer(&prepared_list, &exit_list, category);
  transfer(&running_list, &exit_list, category);
  return 0;
}

int LPadExecutor::restart(LPadCategory) { return -1; }
int LPadExecutor::pause(LPadCategory) { return -1; }

bool LPadExecutor::support(LPadCategory category) {
  std::lock_guard<std::mutex> lk(mutex);
  return supportLocked(category);
}

bool LPadExecutor::supportLocked(LPadCategory category) const { return findLPadCategory(supported, category); }

bool LPadExecutor::is_running(LPadCategory category) {
  std::lock_guard<std::mutex> lk(mutex);
  return running_list.count(category) || prepared_list.count(category);
}

// ---- the frame step ----

std::vector<bool> LPadExecutor::play(const CtrlIn& in, CtrlOut* out) {
  bool free[2] = {true, true};
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(mutex);

    // Exiting pads go first because a newly loaded pad may need the resource they are giving up. A
    // composition pad's exit claims the gimbal even on the call that finishes it, so a prepared
    // gimbal pad waits at least until the next frame.
    for (auto it = exit_list.begin(); it != exit_list.end();) {
      LPadBase& pad = *it->second;
      if (!resourcesFree(pad, free)) {
        ++it;
        continue;
      }
      const LPStep r = pad.exit(in, out);
      combine(free, r);
      if (flag(r, 2)) {
        it = exit_list.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }

    // Finished pads are collected and moved after the loop, since a transfer erases from the map
    // being walked. The exit list has already been stepped, so their exit phase starts next frame.
    std::vector<LPadCategory> done;
    for (auto& entry : running_list) {
      LPadBase& pad = *entry.second;
      if (!resourcesFree(pad, free)) continue;
      const LPStep r = pad.play(in, out);
      combine(free, r);
      if (flag(r, 2)) done.push_back(entry.first);
    }
    for (LPadCategory c : done) transfer(&running_list, &exit_list, c);
    changed = changed || !done.empty();

    done.clear();
    for (auto& entry : prepared_list) {
      LPadBase& pad = *entry.second;
      if (!resourcesFree(pad, free)) continue;
      // The sideways moves remember where the pan was, so that the axis reset can turn back.
      const int c = entry.first;
      // Relies on the sideways moves being contiguous in the category numbering. The axis reset
      // takes neither branch, so its own prepare still finds the history as the last move left it;
      // any other pad switches it off.
      if (c >= MOVE_OBJECT_LEFT && c <= MOVE_OBJECT_UP_LEFT)
        _history->activate();
      else if (c != GIMBAL_LP_RESET)
        _history->active = false;
      const LPStep r = pad.prepare(in, out);
      combine(free, r);
      if (flag(r, 2)) done.push_back(entry.first);
    }
    // The running list was stepped above, so a pad prepared in this frame gets its first play in
    // the next one.
    for (LPadCategory c : done) transfer(&prepared_list, &running_list, c);
    changed = changed || !done.empty();
  }
  // Pushed after the block has released the mutex, because serialize locks it again and it is not
  // recursive.
  if (changed) pushStatus(5);
  return {free[0], free[1]};
}

// ---- the record ----

void LPadExecutor::serialize(unsigned char* out, int* len) {
  const AIStatusStru block = _options.hubBlock ? _options.hubBlock() : AIStatusStru{};
  out[0] = block.pan ? 1 : 0;
  out[1] = block.pitch ? 1 : 0;
  // Takes the block lengths from serial and is not read: the blocks sit at fixed offsets, and the
  // record's length follows from the entries kept.
  int n = 0;
  int kept = 0;
  int omitted = 0;
  {
    std::lock_guard<std::mutex> lk(mutex);
    serial(supported, out + 2, &n);
    serial(exit_list, LP_EXIT_LIST, out + 2 + kSupportedBlock, &n);
    serial(running_list, LP_RUNNING_LIST, out + 2 + kSupportedBlock + kListBlock, &n);
    serial(prepared_list, LP_PREPARED_LIST, out + 2 + kSupportedBlock + 2 * kListBlock, &n);

    // Taken inside the executor's mutex, the same order as in play, where the pads look up
    // parameters; the reverse order could deadlock.
    std::lock_guard<std::mutex> plk(_params->mutex);
    wire::Writer w(out + kRecordBase, size_t(kRecordMax - kRecordBase));
    for (const auto& entry : _params->params) {
      // Goes on counting instead of stopping, so that the log can give the number left out: 60
      // entries keep 56, omit 4 and make a record of 175 + 336 = 511 bytes.
      if (kept == kMaxParamEntries) {
        ++omitted;
        continue;
      }
      w.u8(uint8_t(entry.first.first)).u8(uint8_t(entry.first.second)).i32(entry.second.second);
      ++kept;
    }
  }
  if (omitted > 0)
    LOG(ERROR) << "launch-pad status record: " << omitted << " parameter entries past the " << kMaxParamEntries
               << "th left out (the record is at most " << kRecordMax << " bytes)";
  *len = kRecordBase + 6 * kept;
}

void LPadExecutor::serial(PadList& list, int listNumber, unsigned char* out, int* len) {
  out[0] = uint8_t(listNumber);
  int k = 0;
  for (auto& entry : list) {
    // Pads past the tenth are not reported; they stay in the list and are still stepped.
    if (k == kListEntries) break;
    int l = 0;
    entry.second->serialize(out + 1 + 4 * k, &l);
    ++k;
  }
  // Fills the unused entries: with 3 pads, 28 bytes from offset 13; with 10, none.
  std::memset(out + 1 + 4 * k, 0xFF, size_t(4 * (kListEntries - k)));
  *len = kListBlock;
}

void LPadExecutor::serial(std::vector<LPadCategory>& categories, unsigned char* out, int* len) {
  // The fill comes first, so the bytes after the last category stay 0xFF; a category is cut to its
  // low byte.
  std::memset(out, 0xFF, kSupportedBlock);
  for (size_t i = 0; i < categories.size() && i < size_t(kSupportedBlock); ++i) out[i] = uint8_t(categories[i] & 0xFF);
  *len = kSupportedBlock;
}

void LPadExecutor::pushStatus(int destination) {
  // Held across both steps: a record serialised earlier never goes out after a newer one.
  std::lock_guard<std::mutex> lk(_pushMutex);
  OrviProtoHeader header = orvi::makeHeader(0x10, uint8_t(destination), 3, 0x68);
  auto payload = std::make_shared<BufferRaw>();
  // serialize writes straight into the buffer, so the capacity must be there beforehand; the size
  // is set once the length is known.
  payload->setCapacity(kPushBufferSize);
  int len = 0;
  serialize(reinterpret_cast<unsigned char*>(payload->data()), &len);
  payload->setSize(uint32_t(len));
  Transceiver::Instance()->sendOrviPacket(header, payload, 500, 1);
}

// ---- the thread ----

void LPadExecutor::run() {
  // The first pass runs at once, without waiting a period.
  do {
    runOnce();
  } while (waitPeriod());
}

bool LPadExecutor::waitPeriod() {
  // The whole period, however often the wait wakes early; cut short when the executor stops.
  std::unique_lock<std::mutex> lk(_stopMutex);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeriodMs);
  // The wait returns the predicate: false when the period ran out, which keeps run() looping, and
  // true on a stop, which ends it.
  return !_stopCv.wait_until(lk, until, [this] { return _stopping; });
}

void LPadExecutor::runOnce() {
  const int n = _options.targetCount ? _options.targetCount() : 0;
  const CameraStatus camera = _options.cameraStatus ? _options.cameraStatus() : CameraStatus{};
  const bool video = CameraUtil::isVideo(camera);
  // Both values must be unchanged to skip the pass; the view byte is not compared, so a new view
  // takes effect at the next refresh.
  if (n == last_target_count.load() && video == video_mode.load()) return;
  {
    std::lock_guard<std::mutex> lk(mutex);
    refresh_supports(video, n);
  }
  last_target_count = n;
  video_mode = video;
  pushStatus(5);
}

void LPadExecutor::refresh_supports(bool video, int targets) {
  const uint8_t view = _options.gimbalView ? _options.gimbalView() : uint8_t(255);
  // Outside video, or with a view other than 0 and 255, the list stays empty: load then refuses
  // every category, and self_check sends all prepared and running pads to the exit list.
  supported.clear();
  if (video && (view == 0 || view == 255)) supported = targets > 0 ? all_supports : no_target_supports;
  self_check();
}

void LPadExecutor::self_check() {
  for (PadList* list : {&prepared_list, &running_list}) {
    // Collected first, because transfer erases from the list being walked.
    std::vector<LPadCategory> refused;
    for (auto& entry : *list)
      if (!supportLocked(entry.first)) refused.push_back(entry.first);
    for (LPadCategory c : refused) transfer(list, &exit_list, c);
  }
}

void LPadExecutor::transfer(PadList* from, PadList* to, LPadCategory category) {
  if (from == to) return;
  auto it = from->find(category);
  // If the target already holds this category, the pad stays where it is rather than replace the
  // other one.
  if (it == from->end() || to->count(category)) return;
  (*to)[category] = std::move(it->second);
  from->erase(it);
}

// Selects by the resources a pad declares in its actions, so a pad that declares none is not
// evicted this way.
void LPadExecutor::transfer(PadList* from, PadList* to, LPActionCategory resource) {
  std::vector<LPadCategory> moving;
  for (auto& entry : *from)
    if (findLPActionCategory(entry.second->actions, resource)) moving.push_back(entry.first);
  for (LPadCategory c : moving) transfer(from, to, c);
}
