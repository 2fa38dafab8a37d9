#pragma once
// The launch-pad executor: the engine that runs the pads. It keeps every pad in one of three
// lists (prepared, running, exit; each ordered by category, the order pads are stepped and
// reported), works out which categories may be loaded now from the camera's work mode, the
// gimbal's view and the number of tracked targets, steps the pads once per frame while it
// shares the camera zoom and the gimbal between them, and reports its state in the
// launch-pad status record, which it pushes to device 5 (set 3, id 0x68) whenever a frame
// step moved a pad between lists or its thread refreshed the supported categories. A post()
// alone pushes nothing, and a change of the gimbal's view alone refreshes nothing.
//
//   std::shared_ptr<LPadExecutor> lp = LPadExecutor::Get();   // the process's, thread "launchpad"
//   lp->post(MOVE_OBJECT_UP, LPAD_LOAD);                      // the outside caller
//   std::vector<bool> free = lp->play(in, &out);              // once per frame: {zoom, gimbal} free
//
// Inside the service only the hub's status fetch calls in (Get, then serialize); post and
// play serve the per-frame caller outside it.
//
// Status record (little-endian):
//   0     1   1 when the hub's pan byte (26) is non-zero
//   1     1   the same for the pitch byte (27)
//   2     50  the supported categories, one per byte, the rest 0xFF
//   52    41  exit list: 0, then 10 pad entries (LPadBase::serialize), unused ones 4 x 0xFF
//   93    41  running list: 1, then 10 entries
//   134   41  prepared list: 2, then 10 entries
//   175   6n  the pad parameters in key order: pad number u8, parameter number u8, value i32
// A record is at most kRecordMax (511) bytes: parameter entries past the 56th are left out
// (logged), so it fits the push's 512-byte buffer and the hub's 1024-byte one.
//
// What the thread and serialize read of other modules comes through Options, filled by the
// wiring place (Mix/Wiring.cpp); Get() builds with ProcessOptions<LPadExecutor::Options>.
//
// Locking. `mutex` guards the three lists and `supported`: post, is_running, support, play,
// serialize and the thread's refresh take it; load, exit, transfer, self_check and
// refresh_supports expect it held. play holds it across the pads' phases, that is across
// their device sends, hub edits and the gimbal speed controller's decayY: the executor's
// mutex comes before the gimbal client's status mutex, the camera client's mutexes, the
// hub's block mutex and the parameter table's mutex, never after. serialize reads the hub
// before it takes `mutex`; the thread reads the camera before. pushStatus is called with
// `mutex` released and holds a lock of its own (taken before `mutex`) from serialising the
// record to sending it, so that pushes from the thread and from play reach the device in the
// order of the records they carry.
//
// The destructor stops the thread and joins it (the period's wait ends at once).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Device/AIStatusStru.h"
#include "Device/CameraStru.h"
#include "Launchpad/LPadBase.h"
#include "Launchpad/MoveOperator.h"

class LPadExecutor {
 public:
  using PadList = std::map<LPadCategory, std::shared_ptr<LPadBase>>;

  // The record's size without parameters, its cap, and the buffer the push serialises into.
  static constexpr int kRecordBase = 175;
  static constexpr int kRecordMax = 511;
  static constexpr int kMaxParamEntries = (kRecordMax - kRecordBase) / 6;  // 56
  static constexpr int kPushBufferSize = 512;
  static constexpr int kPeriodMs = 200;

  struct Options {
    // The number of tracked targets (commif::target_num). Empty: 0.
    std::function<int()> targetCount;
    // A copy of the camera client's status record. Empty: an all-zero record (not video).
    std::function<CameraStatus()> cameraStatus;
    // The gimbal client's view byte. Empty: 255 (no status yet).
    std::function<uint8_t()> gimbalView;
    // A copy of the hub's block (for the pan and pitch bytes). Empty: the default block.
    std::function<AIStatusStru()> hubBlock;
    // Start the thread "launchpad"; a test leaves it off and calls runOnce() itself.
    bool startThread = true;
  };

  // The process's executor, created on the first call (thread-safe) with the options the
  // wiring place set, and kept until the process ends.
  static std::shared_ptr<LPadExecutor> Get();

  explicit LPadExecutor(Options options);
  // Stops and joins the thread, then frees the lists (and the pads).
  ~LPadExecutor();
  LPadExecutor(const LPadExecutor&) = delete;
  LPadExecutor& operator=(const LPadExecutor&) = delete;

  // Under `mutex`: 0 load, 1 exit, 2 restart, 3 pause; -1 for any other action.
  int post(LPadCategory category, LPadExeAction action);
  // Caller holds `mutex`. 0 when the pad was made and put in the prepared list; -1 refused
  // (already in a list, or not supported now). A new pad sends every pad that occupies one
  // of its resources to the exit list.
  int load(LPadCategory category);
  // Caller holds `mutex`. Moves the category's pad to the exit list; 0.
  int exit(LPadCategory category);
  // Placeholders: change nothing, -1.
  int restart(LPadCategory category);
  int pause(LPadCategory category);
  // Under `mutex`: the category may be loaded now.
  bool support(LPadCategory category);
  // Under `mutex`: the category is in the running or the prepared list.
  bool is_running(LPadCategory category);

  // One frame: the exit list, then the running list, then the prepared list, each in
  // category order; a pad whose resource an earlier pad of this frame claimed is not stepped
  // this frame. Pushes the record after releasing `mutex` when a pad moved. {zoom free,
  // gimbal free} for the caller.
  std::vector<bool> play(const CtrlIn& in, CtrlOut* out);

  // Writes the status record (at most kRecordMax bytes) and its length.
  void serialize(unsigned char* out, int* len);
  // Sends the record to the device: set 3, id 0x68, type 0x10, sequence 0.
  void pushStatus(int destination);

  // The thread body: runOnce() every kPeriodMs until the executor stops.
  void run();
  // One pass of the thread without the wait: refresh the supported categories and push when
  // the target count or the camera's work mode changed since the last refresh.
  void runOnce();

  // Caller holds `mutex`. Recomputes `supported` (video, view 0 or 255: the full table with
  // targets, the no-target table without; else nothing), then self_check().
  void refresh_supports(bool video, int targets);
  // Caller holds `mutex`. Moves pads no longer supported to the exit list (prepared, then running).
  void self_check();
  // Caller holds `mutex`. Moves one pad, or every pad that occupies the resource, between lists.
  void transfer(PadList* from, PadList* to, LPadCategory category);
  void transfer(PadList* from, PadList* to, LPActionCategory resource);
  // One list block (41 bytes) and the supported block (50 bytes) of the record.
  void serial(PadList& list, int listNumber, unsigned char* out, int* len);
  void serial(std::vector<LPadCategory>& categories, unsigned char* out, int* len);

  PadList exit_list;
  PadList running_list;
  PadList prepared_list;
  std::vector<LPadCategory> supported;
  std::mutex mutex;
  std::shared_ptr<std::thread> thread;
  std::atomic<int> last_target_count{0};
  std::atomic<bool> video_mode{true};
  std::vector<LPadCategory> all_supports;
  std::vector<LPadCategory> no_target_supports;

 private:
  // support() for a caller that holds `mutex`.
  bool supportLocked(LPadCategory category) const;
  bool waitPeriod();

  Options _options;
  std::mutex _pushMutex;                  // one push at a time, from serialize to the send
  std::shared_ptr<LPadParams> _params;    // LPadParams::Get()
  std::shared_ptr<PanHistory> _history;  // PanHistory::Get()
  std::mutex _stopMutex;
  std::condition_variable _stopCv;
  bool _stopping = false;
};
