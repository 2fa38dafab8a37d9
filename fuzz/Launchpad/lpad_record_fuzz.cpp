// The launch-pad status record after any sequence of requests and refreshes. A fresh executor
// (no thread) per input runs on scripted ports: the input sets the target count, the camera's
// work mode, the gimbal's view, the hub's pan and pitch bytes and the pad parameter table,
// posts any category with any action, runs the thread's pass by hand, and serialises the
// record into a buffer with guard bytes on both sides. Every record, and every record the
// executor pushes to the bus (caught by the send hook), must be sound: its length within
// 175..511 in 6-byte parameter steps, nothing written past it, the pan and pitch flags, the
// supported block and the three list blocks (markers 0, 1, 2 at 52, 93, 134) matching the
// executor's own state, and the parameter entries in key order.
//
// Categories the pad generator refuses with a fatal error (20, 70, 71, unknown numbers) are
// posted too: post only builds a pad for a category in the supported table, which holds none
// of them, so they must come back refused (-1).
//
// Input: a sequence of operations, each an opcode byte and its argument bytes:
//   0 c a     post(c, a) (a signed)        4        runOnce()
//   1 n       target count n (signed)      5 p q    hub pan and pitch bytes
//   2 m       camera main work mode m      6 n b .. n parameter entries (keys from b), values
//   3 v       gimbal view v                         from the next 4 bytes each while they last
//   7         serialise and check now
// The record is serialised and checked once more at the end.

#include <glog/logging.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/OrviProto.h"
#include "Launchpad/LPExecutor.h"
#include "ParamCfg.h"
#include "ProcessOptions.h"
#include "Proto/UsetPB.h"
#include "platform/config/ParamStore.h"
#include "platform/link/Transceiver.h"
#include "fuzz/support/QuietDevices.h"

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint8_t kFillByte = 0x5C;

// What the scripted ports answer; set by the input.
struct Ports {
  int targets = 0;
  uint8_t mode = 1;
  uint8_t view = 0;
  uint8_t pan = 1;
  uint8_t pitch = 1;
};
Ports ports;
LPadExecutor* current = nullptr;  // the executor whose pushes the send hook checks

void check(bool ok) {
  if (!ok) abort();
}

// The record against the executor's state; len is what serialize reported.
void checkRecord(LPadExecutor& ex, const unsigned char* r, int len) {
  check(len >= LPadExecutor::kRecordBase && len <= LPadExecutor::kRecordMax);
  check((len - LPadExecutor::kRecordBase) % 6 == 0);
  check(r[0] == (ports.pan ? 1 : 0) && r[1] == (ports.pitch ? 1 : 0));

  std::lock_guard<std::mutex> lk(ex.mutex);
  // The supported block: the categories in order, then 0xFF.
  for (size_t i = 0; i < 50; ++i)
    check(r[2 + i] == (i < ex.supported.size() ? uint8_t(ex.supported[i] & 0xFF) : 0xFF));
  // The list blocks: the marker, then up to 10 entries in category order, unused ones 0xFF.
  const LPadExecutor::PadList* lists[3] = {&ex.exit_list, &ex.running_list, &ex.prepared_list};
  for (int l = 0; l < 3; ++l) {
    const unsigned char* b = r + 52 + 41 * l;
    check(b[0] == l);
    size_t k = 0;
    for (const auto& entry : *lists[l]) {
      if (k == 10) break;
      const unsigned char* e = b + 1 + 4 * k;
      check(e[0] == uint8_t(entry.first & 0xFF) && e[1] == (entry.second->active ? 1 : 0) && e[2] == 0xFF &&
            e[3] == 0xFF);
      ++k;
    }
    for (; k < 10; ++k)
      check(std::all_of(b + 1 + 4 * k, b + 5 + 4 * k, [](unsigned char c) { return c == 0xFF; }));
  }
  // A category sits in one list at most; what is prepared or running is supported now.
  for (const auto& entry : ex.prepared_list) check(!ex.running_list.count(entry.first) && !ex.exit_list.count(entry.first));
  for (const auto& entry : ex.running_list) check(!ex.exit_list.count(entry.first));
  for (const auto* list : {&ex.prepared_list, &ex.running_list})
    for (const auto& entry : *list) check(findLPadCategory(ex.supported, entry.first));

  // The parameter entries: the first 56 in key order.
  auto params = LPadParams::Get();
  std::lock_guard<std::mutex> plk(params->mutex);
  const size_t kept = std::min(params->params.size(), size_t(LPadExecutor::kMaxParamEntries));
  check(size_t(len) == LPadExecutor::kRecordBase + 6 * kept);
  const unsigned char* p = r + LPadExecutor::kRecordBase;
  size_t i = 0;
  for (const auto& entry : params->params) {
    if (i == kept) break;
    int32_t v;
    std::memcpy(&v, p + 6 * i + 2, 4);
    check(p[6 * i] == uint8_t(entry.first.first) && p[6 * i + 1] == uint8_t(entry.first.second) &&
          v == entry.second.second);
    ++i;
  }
}

void serializeAndCheck(LPadExecutor& ex) {
  std::vector<unsigned char> buf(kGuard + LPadExecutor::kRecordMax + kGuard, kGuardByte);
  std::fill(buf.begin() + kGuard, buf.end() - kGuard, kFillByte);
  unsigned char* out = buf.data() + kGuard;
  int len = -1;
  ex.serialize(out, &len);
  check(std::all_of(buf.begin(), buf.begin() + kGuard, [](unsigned char c) { return c == kGuardByte; }));
  check(std::all_of(buf.end() - kGuard, buf.end(), [](unsigned char c) { return c == kGuardByte; }));
  check(len >= 0 && len <= LPadExecutor::kRecordMax);
  check(std::all_of(out + len, out + LPadExecutor::kRecordMax, [](unsigned char c) { return c == kFillByte; }));
  checkRecord(ex, out, len);
}

void setUp() {
  FLAGS_minloglevel = google::GLOG_FATAL;
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  init_ParamCfg("jsonmem:{\"ShareDataCamera\":{\"fps\":30}}", false, 0);
  // The executor's pushes: set 3, id 0x68, to device 5, a sound record; every other send is dropped.
  Transceiver::Instance()->setSendHook([](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
    check(h.magic == kOrviMagic);
    if (h.commandSet != 3 || h.commandId != 0x68) return;
    check(h.destination == 5 && p && current);
    const int len = int(p->size());
    check(len >= LPadExecutor::kRecordBase && len <= LPadExecutor::kRecordMax);
    checkRecord(*current, reinterpret_cast<const unsigned char*>(p->data()), len);
  });

  // The device clients and the hub some pads read when they are made (no threads, no timers).
  AIStatus::Options ho = startQuietDevices("trk_lpad_record_fuzz");
  AIStatus::Instance(ho);

  // The zoom port the zoom pads are made with; nothing is stepped, so it only answers.
  LaunchpadOptions lo;
  lo.zoom.ratio = [] { return 1.0f; };
  lo.zoom.maxRatio = [] { return 4.0f; };
  lo.zoom.setZoomRatio = [](int, float, bool) {};
  lo.zoom.stopZoom = [](bool) {};
  ProcessOptions<LaunchpadOptions>::set(lo);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ports = Ports{};
  LPadParams::Get()->fillForTest({});

  LPadExecutor::Options o;
  o.targetCount = [] { return ports.targets; };
  o.cameraStatus = [] {
    CameraStatus s{};
    s.mainWorkMode = ports.mode;
    return s;
  };
  o.gimbalView = [] { return ports.view; };
  o.hubBlock = [] {
    AIStatusStru b{};
    b.pan = ports.pan;
    b.pitch = ports.pitch;
    return b;
  };
  o.startThread = false;
  auto ex = std::make_unique<LPadExecutor>(o);
  current = ex.get();

  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    switch (next() & 7) {
      case 0: {
        const int category = next();
        const int action = int8_t(next());
        const bool wasSupported = ex->support(static_cast<LPadCategory>(category));
        const int rc = ex->post(static_cast<LPadCategory>(category), static_cast<LPadExeAction>(action));
        check(rc == -1 || rc == 0);
        if (action == LPAD_LOAD && rc == 0) check(wasSupported && ex->is_running(static_cast<LPadCategory>(category)));
        if (action == LPAD_EXIT) check(rc == 0 && !ex->is_running(static_cast<LPadCategory>(category)));
        if (action != LPAD_LOAD && action != LPAD_EXIT) check(rc == -1);
        break;
      }
      case 1: ports.targets = int8_t(next()); break;
      case 2: ports.mode = next(); break;
      case 3: ports.view = next(); break;
      case 4: ex->runOnce(); break;
      case 5:
        ports.pan = next();
        ports.pitch = next();
        break;
      case 6: {
        const int n = next();
        const int base = next();
        std::map<std::pair<int, int>, std::pair<std::string, int>> table;
        for (int i = 0; i < n; ++i) {
          int32_t v = int32_t(uint32_t(i) * 0x01010101u);
          if (at + 4 <= size) {
            std::memcpy(&v, data + at, 4);
            at += 4;
          }
          table[{(base + i) & 0xFF, (i * 37) & 0xFF}] = {"P" + std::to_string(i), v};
        }
        LPadParams::Get()->fillForTest(std::move(table));
        break;
      }
      default: serializeAndCheck(*ex); break;
    }
  }
  serializeAndCheck(*ex);
  current = nullptr;
  return 0;
}
