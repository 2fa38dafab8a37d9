// The launch pad's vocabulary, base pad, stopwatch and parameter table (see LPadBase.h).

#include "Launchpad/LPadBase.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "ProcessOptions.h"

namespace {

// Supplies what the pads stand on: number checks, a stopwatch, default phases, the parameter table
// and a few helpers. The getters test the raw number before casting it, so a refused number never
// becomes an enum value. Timers take their time through LPTimer::nowMs, whose replaceable source
// sits behind one mutex. The parameter table is built on the first Get and then read without a
// lock, so it has to be filled before pads look things up.
template <typename E>
bool findIn(const std::vector<E>& v, int value) {
  return std::find(v.begin(), v.end(), static_cast<E>(value)) != v.end();
}

// A function-local static is built on first use, so a timer used during static initialisation
// still finds a live mutex.
std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}
std::function<double()>& clockSource() {
  static std::function<double()> f;
  return f;
}

}  // namespace

bool getLPadCategory(int value, LPadCategory* out) {
  // The ranges follow the gaps in the enum (5 and 13 fail, for example), so a new category has to
  // be added here too.
  const bool ok = (value >= 0 && value <= 3) || (value >= 6 && value <= 12) || value == 20 ||
                  (value >= 30 && value <= 33) || (value >= 40 && value <= 46) || (value >= 50 && value <= 60) ||
                  value == 70 || value == 71 || value == 80 || value == 81 || value == 90;
  if (ok) *out = static_cast<LPadCategory>(value);
  return ok;
}

bool getLPadExeAction(int value, LPadExeAction* out) {
  if (value < 0 || value > 3) return false;
  *out = static_cast<LPadExeAction>(value);
  return true;
}

bool getLPExeCategory(int value, LPExeCategory* out) {
  if (value < 0 || value > 2) return false;
  *out = static_cast<LPExeCategory>(value);
  return true;
}

bool getLPActionCategory(int value, LPActionCategory* out) {
  if (value < 0 || value > 1) return false;
  *out = static_cast<LPActionCategory>(value);
  return true;
}

// The number need not be a known category: the enum's fixed 32-bit type keeps the cast defined,
// and the search simply compares.
bool findLPadCategory(const std::vector<LPadCategory>& v, int value) { return findIn(v, value); }
bool findLPExeCategory(const std::vector<LPExeCategory>& v, int value) { return findIn(v, value); }
bool findLPActionCategory(const std::vector<LPActionCategory>& v, int value) { return findIn(v, value); }

int get_vpeak_speed(int distance, int ms) {
  if (ms <= 0 || distance <= 0) return -1;
  const float seconds = float(ms) / 1000.0f;
  // A distance of 100 in 1000 ms gives 30 - 2.06 = 27.94, returned as 27; a distance of 5 gives
  // -0.56 and so 0. Clamping comes before the cast, since converting a float beyond int's range is
  // undefined.
  const float v = float(distance) * 0.3f / seconds - 2.06f;
  if (v > 100.0f) return 100;
  if (v < 0.0f) return 0;
  return int(v);
}


// ---- LPTimer ----

double LPTimer::nowMs() {
  {
    std::lock_guard<std::mutex> lk(clockMutex());
    // The source runs with the mutex held, so a test clock must not call setClockForTest or read a
    // timer itself.
    if (clockSource()) return clockSource()();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void LPTimer::setClockForTest(std::function<double()> now) {
  std::lock_guard<std::mutex> lk(clockMutex());
  clockSource() = std::move(now);
}

// Keeps the time gathered so far: 300 ms, a pause, then start and 200 ms more read as 500. On a
// running timer it drops the span since the last start, so pause first to keep that.
void LPTimer::start() {
  running = true;
  startMs = nowMs();
}

void LPTimer::restart() {
  running = true;
  accumulated_ms = 0.0f;
  startMs = nowMs();
}

void LPTimer::pause() {
  // A stopped timer has nothing to add: adding the clock again would count the pause.
  if (!running) return;
  // The difference is taken in double before narrowing, because a large clock value in float would
  // lose its milliseconds.
  accumulated_ms = float(double(accumulated_ms) + (nowMs() - startMs));
  running = false;
}

float LPTimer::elapsed_ms() const {
  if (!running) return accumulated_ms;
  return float(double(accumulated_ms) + (nowMs() - startMs));
}

// ---- LPadBase ----

LPadBase::LPadBase() : timer(std::make_shared<LPTimer>()) {}
LPadBase::~LPadBase() = default;

// A pad that does not override a phase passes through it in one frame with both devices free.
LPStep LPadBase::prepare(const CtrlIn&, CtrlOut*) { return lpad::step(true, true, true); }
LPStep LPadBase::play(const CtrlIn&, CtrlOut*) { return lpad::step(true, true, true); }
LPStep LPadBase::exit(const CtrlIn&, CtrlOut*) { return lpad::step(true, true, true); }

void LPadBase::serialize(unsigned char* out, int* len) const {
  // The caller provides room for four bytes; category 30 goes out as 0x1E.
  out[0] = static_cast<unsigned char>(category.load() & 0xFF);
  out[1] = active.load() ? 1 : 0;
  out[2] = 0xFF;
  out[3] = 0xFF;
  *len = 4;
}

// ---- LPadParams ----

std::shared_ptr<LPadParams> LPadParams::Get() {
  // The language runs this initialiser once even with concurrent first callers, so nobody sees a
  // half-built table.
  static std::shared_ptr<LPadParams> table = [] {
    auto t = std::make_shared<LPadParams>();
    t->create();
    t->load();
    return t;
  }();
  return table;
}

int LPadParams::lookup(const std::string& name) const {
  for (const auto& entry : params)
    if (entry.second.first == name) return entry.second.second;
  // A missing name and an entry holding 0 look the same to the caller.
  return 0;
}

void LPadParams::fillForTest(std::map<std::pair<int, int>, std::pair<std::string, int>> entries) {
  std::lock_guard<std::mutex> lk(mutex);
  params = std::move(entries);
}

namespace lpad {

int saturate(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return int(v);
}

bool targetAlive(const CtrlIn& in) { return in.target.alive && in.target.alive->alive; }

bool nullOut(const CtrlOut* out, const char* who) {
  if (out) return false;
  LOG(ERROR) << who << ": no control output this frame";
  return true;
}

ZoomPort wiredZoomPort() {
  ZoomPort port = ProcessOptions<LaunchpadOptions>::get().zoom;
  // Stops the process when the port is fetched, not at the first zoom step that would need a
  // missing function.
  CHECK(port.ratio && port.maxRatio && port.setZoomRatio && port.stopZoom)
      << "the launch pad's zoom port is not wired";
  return port;
}

}  // namespace lpad
