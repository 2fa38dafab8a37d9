#pragma once
// The user-settings store: the one settings document of the service, in memory under a lock,
// with a RAM copy written on every change and a persistent copy that follows once changes
// have stopped for more than a second, and at the latest some 5 s after the first change it
// does not hold yet, however steadily changes keep coming.
//
// Edit settings with update(fn): it runs fn on the document under the store's lock and saves
// once, so concurrent edits from several threads never lose one another's changes.
//
// Whatever grows with the document (the copies that get() and update() make, the edit, the
// JSON text of each write) is done on the store's own writer thread, the caller waiting for
// it under the lock: the heap that a save needs is that one thread's, however many threads
// change settings.
//
// A change or a read never waits for the persistent medium: the persistent copy is written
// from the document's text, taken when the write starts, by a thread of its own ("UsetSync"),
// one write at a time, with no lock held that a change or a read takes. A medium that stalls
// (flash busy with its own housekeeping, a failing card) delays only the persistent copy;
// changes made meanwhile are written after it by the same rule as ever.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Proto.gen/UserSetting.pb.h"
#include "Proto/Usetio.h"

class Timer;

// Version word written by the factory defaults (3.0.1.49) and the oldest version whose
// settings survive reload (3.0.1.13).
constexpr unsigned int kUsetVersionCurrent = 0x3000131u;
constexpr unsigned int kUsetVersionRequired = 0x300010Du;

// The persistent copy is written at the sync timer's first tick more than kUsetQuietSeconds
// after the last change, or at its first tick kUsetLongestWaitSeconds or more after the
// first change not yet written, whichever comes first.
constexpr double kUsetQuietSeconds = 1.0;
constexpr double kUsetLongestWaitSeconds = 5.0;
// A persistent write still under way this long is logged (and again when it ends).
constexpr double kUsetSlowWriteSeconds = 5.0;

class UsetPB {
 public:
  struct Options {
    // Seconds on a steady clock; tests inject their own.
    std::function<double()> now;
    // Start the 1.0 s sync timer; tests call syncTick() themselves.
    bool startTimer = true;
    double timerPeriod = 1.0;
    // Writes the document's text to the persistent copy; true when it is there whole. Empty:
    // the file's atomic write (UsetIO::saveText). Tests put a medium that stalls here.
    std::function<bool(const std::string& text)> writePersistent;
    // syncTick() returns only once the write it starts has ended (tests that step the clock
    // by hand and look at the file after each tick).
    bool waitForSync = false;
  };

  // The store with its RAM copy below `ramFolder` and the persistent copy from the
  // configuration (usetPersistentPath()); starts the sync timer.
  explicit UsetPB(const std::string& ramFolder);
  // The store over the given files.
  UsetPB(UsetIO io, Options options);
  ~UsetPB();
  UsetPB(const UsetPB&) = delete;
  UsetPB& operator=(const UsetPB&) = delete;

  // A copy of the document. Never waits for the persistent medium.
  uset::USetting get();
  // Replaces the whole document and writes the RAM copy; the persistent copy follows. Never
  // waits for the persistent medium.
  void save(const uset::USetting& settings);
  // Edits the document under the lock and saves it once. `edit` runs on the store's writer
  // thread while the caller waits: it must not call the store, nor take a lock that the
  // caller holds. When it throws, the document stays as it was and the exception goes to
  // the caller. Never waits for the persistent medium.
  void update(const std::function<void(uset::USetting&)>& edit);

  // The four below keep their order with the persistent copy: clear and reload first wait for
  // a persistent write under way to end and write the persistent copy before they return, as
  // the constructor does, all without holding the store's lock while they write or remove it
  // (changes and reads go on meanwhile).
  //
  // Factory defaults into the document and the RAM copy; the persistent copy is owed at once
  // (clear, reload and the constructor write it before they return; else the next tick).
  // Caller holds the lock (or constructs). A persistent write that fails leaves the store
  // dirty, so the sync timer retries it.
  void reset();
  // The persistent copy into the document, or the defaults. Caller holds the lock (or
  // constructs). A damaged copy (read, but not a document) is moved aside and replaced by
  // the defaults. A copy that cannot be read is left untouched: the store runs on the
  // defaults in memory and does not write the persistent copy until a later load reads it
  // or a setting is changed.
  void load();
  // Deletes the persistent copy and loads (that is, writes the defaults): the document and the
  // RAM copy under the lock, the persistent copy's removal and write outside it.
  void clear();
  // The version check against the caller's current version word. A persistent write that
  // fails leaves the store dirty, so the sync timer retries it.
  void reload(unsigned int version_curr);

  // The body of the sync timer: has the persistent copy written from the document once the
  // last save is more than kUsetQuietSeconds old, or once the first change that the
  // persistent copy does not hold yet is kUsetLongestWaitSeconds old (a steady stream of
  // changes never leaves a quiet second). The write is done by the store's sync thread, and
  // a tick asks for none while one is under way. A failed write is logged and retried on a
  // later tick. A write under way for kUsetSlowWriteSeconds is logged once ("the settings
  // medium has not finished a write for N s"), and once more when it ends.
  bool syncTick();

  // For a stop of the process: waits for a persistent write under way to end (however long
  // the medium takes), then, under the lock, writes the persistent copy at once when a
  // change is waiting for it (whatever the quiet time), then calls `last(pending, written)`
  // with the lock still held, so that no later change is taken (nor acknowledged) before
  // `last` ends the process. When `last` returns, the lock is released.
  void writePendingThen(const std::function<void(bool pending, bool written)>& last);

  // True while the persistent copy is owed a change that no write has taken yet.
  bool dirty() const { return dirty_.load(); }
  const UsetIO& io() const { return io_; }

 private:
  class Writer;

  double now() const { return options_.now(); }
  // The defaults into the document and the RAM copy only; the persistent copy is held.
  void holdDefaults();
  // Runs `job` on the writer thread and waits for it; the caller holds the lock (or constructs).
  void onWriter(const std::function<void()>& job);
  // The document's text into _text, on the writer thread; the caller holds the lock.
  void makeText();
  // Writes one copy from _text; the caller holds the lock (and _medium for the persistent one).
  bool write(bool ram);
  // After a change of the document: the persistent copy is owed, the quiet time starts again,
  // and the text is made and written to the RAM copy.
  void changed();
  // The persistent copy is owed from now on, unless it already was (then since earlier).
  void owePersistent();
  // The sync thread's loop, and one write of what the persistent copy is owed (takes _medium,
  // then the lock for as long as it takes the text).
  void syncLoop();
  void writeOwed();
  // The same with _medium already held by the caller (not lock_).
  void writeOwedHeld();
  // reload() under the lock, its persistent write left owed.
  void reloadLocked(unsigned int version_curr);

  // Held across every use of the persistent copy (taken before lock_, never after it): one
  // write at a time, and no read, removal or write of it overtakes another.
  std::mutex _medium;
  std::mutex lock_;
  uset::USetting settings_;
  std::atomic<bool> dirty_{false};
  // The persistent copy could not be read: it is not written until a setting changes.
  bool persistentHeld_ = false;
  UsetIO io_;
  Options options_;
  const pid_t _pid;
  double lastSave_ = 0.0;
  // When the oldest change that the persistent copy does not hold yet was made (while dirty_).
  double _owedSince = 0.0;
  // The text of the document as last made (its room is kept); false when it could not be made.
  std::string _text;
  bool _textOk = false;
  // The text the sync thread writes (a copy of _text taken when its write starts).
  std::string _syncText;
  // The sync thread's state, under lock_: a write asked for, one under way (since when, and
  // whether it was logged as slow), writes ended so far, and the stop.
  std::condition_variable _syncWake;
  bool _syncAsked = false;
  bool _writing = false;
  double _writeStart = 0.0;
  bool _slowLogged = false;
  unsigned long long _syncRounds = 0;
  bool _syncStop = false;
  std::unique_ptr<Writer> _writer;
  std::thread _syncThread;
  std::shared_ptr<Timer> syncTimer_;
};

// The process-wide store (RAM folder "/tmp/ai"), created on first call.
std::shared_ptr<UsetPB> singleton_UsetPB();

// Writes the factory defaults into a cleared document.
void usetFactoryDefaults(uset::USetting* settings);
