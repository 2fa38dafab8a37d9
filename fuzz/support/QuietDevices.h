#pragma once
// The device clients and the hub of a fuzz target: a settings store in a temporary folder, the
// camera and gimbal clients without threads or waits, and the hub's options without timers or
// waits. The target completes the hub's options and makes the hub.

#include <stdlib.h>

#include <memory>
#include <string>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Proto/UsetPB.h"
#include "platform/config/ParamStore.h"

inline AIStatus::Options startQuietDevices(const char* name) {
  std::string dir = std::string("/tmp/") + name + ".XXXXXX";
  if (!mkdtemp(&dir[0])) abort();
  UsetPB::Options so;
  so.now = [] { return 100.0; };
  so.startTimer = false;
  auto store = std::make_shared<UsetPB>(UsetIO(dir + "/ai", "config/usetting.json", dir + "/persistent.json"), so);

  Camera::Options co;
  co.startThread = false;
  co.nowMs = [] { return 0.0; };
  co.sleepMs = [](int) {};
  Camera::Instance(co);

  Gimbal::Options go;
  go.settings = store;
  go.params = ParamStore::from_text("{}", "<fuzz>");
  go.startThreads = false;
  go.sleep = [](int64_t) { return false; };
  go.now = [] { return 0.0; };
  Gimbal::Instance(go);

  AIStatus::Options ho;
  ho.settings = store;
  ho.gimbalStatus = [] { return GimbalStatus::fresh(); };
  ho.gimbalVersion = [] { return GimbalVersion{}; };
  ho.moveByViewOffset = [](float, float) {};
  ho.cameraFlip = [] { return false; };
  ho.cameraMaxRatio = [] { return 4.0f; };
  ho.postMirrorCheck = [](bool) {};
  ho.startTimers = false;
  ho.sleep = [](int64_t) { return false; };
  ho.now = [] { return 0.0; };
  return ho;
}
