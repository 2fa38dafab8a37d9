#include "Proto/UsetPB.h"

#include <glog/logging.h>

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <thread>

#include "platform/log/PacketLog.h"
#include "platform/runtime/ThreadPtr.h"
#include "platform/runtime/Timer.h"
#include "platform/util/base64.h"

// The store's writer: one thread that runs one job at a time while its caller waits. A job
// that throws hands its exception to the caller. In a child made by fork (which has no copy of
// the thread) jobs run on the caller.
class UsetPB::Writer {
 public:
  Writer() : _pid(::getpid()), _thread([this] { loop(); }) {}
  ~Writer() {
    {
      std::lock_guard<std::mutex> lk(_mutex);
      _stop = true;
    }
    _wake.notify_all();
    _thread.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void run(const std::function<void()>& job) {
    if (::getpid() != _pid || std::this_thread::get_id() == _thread.get_id()) {
      job();
      return;
    }
    std::unique_lock<std::mutex> lk(_mutex);
    _wake.wait(lk, [this] { return _job == nullptr; });
    _job = &job;
    _done = false;
    _error = nullptr;
    _wake.notify_all();
    _wake.wait(lk, [this] { return _done; });
    _job = nullptr;
    std::exception_ptr error = _error;
    _error = nullptr;
    _wake.notify_all();
    lk.unlock();
    if (error) std::rethrow_exception(error);
  }

 private:
  void loop() {
    setThreadName("UsetWriter");
    std::unique_lock<std::mutex> lk(_mutex);
    for (;;) {
      _wake.wait(lk, [this] { return _stop || (_job != nullptr && !_done); });
      if (_job == nullptr || _done) return;  // stopped
      const std::function<void()>* job = _job;
      lk.unlock();
      std::exception_ptr error;
      try {
        (*job)();
      } catch (...) {
        error = std::current_exception();
      }
      lk.lock();
      _error = error;
      _done = true;
      _wake.notify_all();
    }
  }

  const pid_t _pid;
  std::mutex _mutex;
  std::condition_variable _wake;
  const std::function<void()>* _job = nullptr;
  bool _done = false;
  bool _stop = false;
  std::exception_ptr _error;
  std::thread _thread;
};

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void defaultPreset(uset::GimbalPreset* p, int id, const std::string& name) {
  p->set_id(id);
  p->set_pan(0.0f);
  p->set_pitch(0.0f);
  p->set_roll(0.0f);
  p->set_ratio(1.0f);
  p->set_name(encode_base64(name));
}

}  // namespace

void usetFactoryDefaults(uset::USetting* s) {
  s->set_version(kUsetVersionCurrent);
  s->clear_gimbal_preset();

  uset::AIFuncSetting* f = s->mutable_func_set();
  f->set_gimbaldefaulthorizontal(true);
  f->set_gimbaldefaulthorizontal_savable(false);
  f->set_handpose(true);
  f->set_handpose_savable(false);
  f->set_autozoom(false);
  f->set_autozoom_savable(false);
  f->set_capture(false);
  f->set_capture_savable(false);
  f->set_capsf(false);
  f->set_capsf_savable(false);
  f->set_capsa(false);
  f->set_capsa_savable(false);
  f->set_speedmode(5);
  f->set_speedmode_savable(true);
  f->set_targettype("human");
  f->set_targettype_savable(false);
  f->set_pan(true);
  f->set_pan_savable(false);
  f->set_pitch(true);
  f->set_pitch_savable(false);
  f->set_gimbalpanlimited(0);
  f->set_gimbalpanlimited_savable(false);
  f->set_xoffset(0.0f);
  f->set_xoffset_savable(true);
  f->set_yoffset(0.15f);
  f->set_yoffset_savable(true);
  f->set_tracking(true);
  f->set_tracking_savable(false);
  f->set_mirror(false);
  f->set_mirror_savable(false);
  f->set_autozoom_scale(0.35f);
  f->set_autozoom_scale_savable(true);
  f->set_autozoom_speed(10);
  f->set_autozoom_speed_savable(true);
  f->set_mastermode(false);
  f->set_mastermode_savable(true);
  f->clear_masternames();
  f->set_masternames_savable(true);
  f->set_blacklistmode(false);
  f->set_blacklistmode_savable(true);
  f->clear_blacklistnames();
  f->set_blacklistnames_savable(false);
  f->set_hp_ts(true);
  f->set_hp_ts_savable(true);
  f->set_hp_zoom(true);
  f->set_hp_zoom_savable(true);
  f->set_ctrl_mode(0);
  f->set_ctrl_mode_savable(true);
  f->set_hp_zratio(2.0f);
  f->set_hp_zratio_savable(true);

  uset::HpActionSetting* h = s->mutable_hpaction_set();
  h->set_hp_palm(0);
  h->set_hp_ok(1);
  h->set_hp_scissor(45);
  h->set_hp_l_mirror(37);
  h->set_hp_iou(44);

  uset::PitchCheckSetting* pc = s->mutable_pitch_checker();
  pc->set_pitch_max(90.0f);
  pc->set_pitch_min(-90.0f);
  pc->set_keep_seconds(5);

  defaultPreset(s->mutable_gpreset_init(), -1, "init");
  defaultPreset(s->mutable_gpreset_lost(), -2, "lost");
}

UsetPB::UsetPB(const std::string& ramFolder)
    : UsetPB(UsetIO(ramFolder, usetRelativePath(), usetPersistentPath()), Options{}) {}

UsetPB::UsetPB(UsetIO io, Options options)
    : io_(std::move(io)), options_(std::move(options)), _pid(::getpid()), _writer(std::make_unique<Writer>()) {
  LOG(WARNING) << "UsetPB ctor";
  if (!options_.now) options_.now = steadySeconds;
  if (!options_.writePersistent) {
    options_.writePersistent = [this](const std::string& text) { return io_.saveText(text, kUsetPersistentCopy); };
  }
  // The RAM folder sits in a shared, world-writable place; folders below it are ours.
  io_.pinRamFolder();
  io_.removeLeftovers();
  dirty_ = false;
  lastSave_ = now();
  load();
  writeOwedHeld();  // the defaults of a first start
  _syncThread = std::thread([this] { syncLoop(); });
  if (options_.startTimer) {
    syncTimer_ = std::make_shared<Timer>(static_cast<float>(options_.timerPeriod), [this] { return syncTick(); },
                                         nullptr, true);
  }
}

UsetPB::~UsetPB() {
  // Stop the timer before the members it reads go away.
  syncTimer_.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    _syncStop = true;
  }
  _syncWake.notify_all();
  _syncThread.join();
  _writer.reset();
}

void UsetPB::onWriter(const std::function<void()>& job) {
  // Its lines count with those of the packet whose change it writes (PacketLog.h): the caller
  // waits meanwhile.
  PacketLogScope* const lines = PacketLogScope::current();
  _writer->run([lines, &job] {
    PacketLogAdopt adopt(lines);
    job();
  });
}

void UsetPB::makeText() {
  onWriter([&] {
    std::string why;
    _textOk = UsetIO::makeText(settings_, &_text, &why);
    if (!_textOk) PACKET_LOG(ERROR) << "Cannot make the settings text: " << why;
  });
}

bool UsetPB::write(bool ram) {
  if (!_textOk) {
    PACKET_LOG(ERROR) << "Write to " << io_.path(ram) << " failed.";
    return false;
  }
  if (ram) {
    bool ok = false;
    onWriter([&] { ok = io_.saveText(_text, kUsetRamCopy); });
    return ok;
  }
  return options_.writePersistent(_text);
}

uset::USetting UsetPB::get() {
  std::lock_guard<std::mutex> guard(lock_);
  uset::USetting copy;
  onWriter([&] { copy = settings_; });
  return copy;
}

void UsetPB::save(const uset::USetting& settings) {
  std::lock_guard<std::mutex> guard(lock_);
  onWriter([&] {
    if (&settings != &settings_) settings_.CopyFrom(settings);
    changed();
  });
}

void UsetPB::update(const std::function<void(uset::USetting&)>& edit) {
  std::lock_guard<std::mutex> guard(lock_);
  onWriter([&] {
    // Edit a copy: an edit that throws leaves the document as it was.
    uset::USetting next = settings_;
    edit(next);
    settings_.Swap(&next);
    changed();
  });
}

void UsetPB::changed() {
  persistentHeld_ = false;
  owePersistent();
  lastSave_ = now();
  makeText();
  write(kUsetRamCopy);
}

void UsetPB::owePersistent() {
  if (!dirty_) _owedSince = now();
  dirty_ = true;
}

void UsetPB::reset() {
  dirty_ = false;
  persistentHeld_ = false;
  onWriter([&] {
    settings_.Clear();
    usetFactoryDefaults(&settings_);
  });
  makeText();
  write(kUsetRamCopy);
  // Written by the caller once it lets the lock go (a failed write stays owed: the sync
  // timer writes it from memory).
  owePersistent();
}

void UsetPB::holdDefaults() {
  dirty_ = false;
  persistentHeld_ = true;
  onWriter([&] {
    settings_.Clear();
    usetFactoryDefaults(&settings_);
  });
  makeText();
  write(kUsetRamCopy);
}

void UsetPB::load() {
  dirty_ = false;
  std::string why;
  UsetIO::LoadStatus status = UsetIO::LoadStatus::kMissing;
  onWriter([&] { status = io_.loadStatus(&settings_, kUsetPersistentCopy, &why); });
  switch (status) {
    case UsetIO::LoadStatus::kOk:
      persistentHeld_ = false;
      makeText();
      write(kUsetRamCopy);
      return;
    case UsetIO::LoadStatus::kUnreadable:
      // Perhaps intact, only unreadable now: left untouched, and not overwritten until it
      // reads or the user changes a setting.
      LOG(ERROR) << "Cannot read settings file: " << why << "; running on the defaults, the file is left as it is";
      holdDefaults();
      return;
    case UsetIO::LoadStatus::kDamaged:
      if (!io_.setAside(kUsetPersistentCopy)) {
        holdDefaults();
        return;
      }
      break;
    case UsetIO::LoadStatus::kMissing:
      break;
  }
  reset();
}

void UsetPB::clear() {
  std::lock_guard<std::mutex> medium(_medium);
  // The removal and the write of the defaults outside the lock: changes and reads go on
  // while the medium takes its time (the read between finds no file).
  io_.remove(kUsetPersistentCopy);
  {
    std::lock_guard<std::mutex> guard(lock_);
    load();
  }
  writeOwedHeld();
}

void UsetPB::reload(unsigned int version_curr) {
  std::lock_guard<std::mutex> medium(_medium);
  {
    std::lock_guard<std::mutex> guard(lock_);
    reloadLocked(version_curr);
  }
  // The persistent write outside the lock, as a sync's.
  writeOwedHeld();
}

void UsetPB::reloadLocked(unsigned int version_curr) {
  const unsigned int required = kUsetVersionRequired;
  LOG(WARNING) << "Current Version: 0x" << std::hex << version_curr;
  LOG(WARNING) << "User Setting Version: 0x" << std::hex << settings_.version();
  LOG(WARNING) << "User Setting Version Refresh Less Than: 0x" << std::hex << required;
  CHECK(version_curr >= required);
  if (settings_.version() < required) {
    reset();
  } else if (settings_.version() != version_curr) {
    settings_.set_version(version_curr);
    makeText();
    write(kUsetRamCopy);
    // A persistent copy that could not be read is not replaced by this; a failed write
    // stays pending for the sync timer.
    if (!persistentHeld_) owePersistent();
  }
}

bool UsetPB::syncTick() {
  std::unique_lock<std::mutex> lk(lock_);
  const double t = now();
  if (_writing && !_slowLogged && t - _writeStart >= kUsetSlowWriteSeconds) {
    _slowLogged = true;
    LOG(WARNING) << "the settings medium has not finished a write for " << static_cast<long>(t - _writeStart)
                 << " s; settings changes are kept in memory and in the RAM copy meanwhile";
  }
  if (!dirty_ || _writing || _syncAsked) return true;
  if (t - lastSave_ > kUsetQuietSeconds || t - _owedSince >= kUsetLongestWaitSeconds) {
    LOG(WARNING) << "Uset sync from /tmp to /app";
    if (::getpid() != _pid) {
      // A child made by fork has no sync thread: the write is the caller's.
      lk.unlock();
      writeOwed();
      return true;
    }
    _syncAsked = true;
    const unsigned long long round = _syncRounds;
    _syncWake.notify_all();
    if (options_.waitForSync) _syncWake.wait(lk, [&] { return _syncRounds != round || _syncStop; });
  }
  return true;
}

void UsetPB::syncLoop() {
  setThreadName("UsetSync");
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    _syncWake.wait(lk, [this] { return _syncStop || _syncAsked; });
    if (_syncStop) return;
    lk.unlock();
    writeOwed();
    lk.lock();
    _syncAsked = false;
    ++_syncRounds;
    _syncWake.notify_all();
  }
}

void UsetPB::writeOwed() {
  std::lock_guard<std::mutex> medium(_medium);
  writeOwedHeld();
}

void UsetPB::writeOwedHeld() {
  std::unique_lock<std::mutex> lk(lock_);
  // Taken now, not when asked: a reset or clear in between has written the file already.
  if (!dirty_) return;
  const bool textOk = _textOk;
  // The copy is made on the writer thread, as everything that grows with the document.
  if (textOk) onWriter([&] { _syncText.assign(_text); });
  const double owedSince = _owedSince;
  dirty_ = false;
  _writing = true;
  _slowLogged = false;
  _writeStart = now();
  lk.unlock();

  bool ok = false;
  if (textOk) {
    ok = options_.writePersistent(_syncText);
  } else {
    LOG(ERROR) << "Write to " << io_.path(kUsetPersistentCopy) << " failed.";
  }

  lk.lock();
  _writing = false;
  if (_slowLogged) {
    LOG(WARNING) << "the settings medium finished a write after " << static_cast<long>(now() - _writeStart)
                 << " s" << (ok ? "" : " (it failed)");
  }
  if (!ok) {
    // Still owed, since the oldest change the failed write held.
    if (!dirty_ || owedSince < _owedSince) _owedSince = owedSince;
    dirty_ = true;
  }
}

void UsetPB::writePendingThen(const std::function<void(bool pending, bool written)>& last) {
  // Waits for a write under way, however long the medium takes; changes go on meanwhile.
  std::lock_guard<std::mutex> medium(_medium);
  std::lock_guard<std::mutex> guard(lock_);
  const bool pending = dirty_;
  bool written = false;
  if (pending && write(kUsetPersistentCopy)) {
    written = true;
    dirty_ = false;
  }
  last(pending, written);
}

std::shared_ptr<UsetPB> singleton_UsetPB() {
  static const std::shared_ptr<UsetPB> store = std::make_shared<UsetPB>(kUsetRamFolder);
  return store;
}
