// One frame of tracking control as the per-frame caller runs it: the framing step
// (Controller::run_once), the speed step with its gimbal request (GimbalController::run through
// the gimbal client's Gimbal::setSpeedTime) and the zoom step (StaticZoomController::run). The
// link's send hook drops the packets; logging is set up as in the service without a log folder
// (nothing written), and the log server takes the speed channels.
//
//   BM_Baseline_SetSpeedTime   one bare Gimbal::setSpeedTime (the request the step ends in)
//   BM_Step_ScoreMap           score map over the full 64 x 36 grid, auto zoom on (the goal:
//                              <= 20 us a step, read as a ratio to the baseline)
//   BM_Step_ScoreMapZoomInBand the same with the target inside the zoom band (zoom idle)
//   BM_Step_BoxPath            the box path, auto zoom on
//   BM_Step_ScoreMapZoomOff    score map, auto zoom off
//   BM_Step_ScoreMapLogFolder  BM_Step_ScoreMap with the log written to a folder, as scripts/run
//                              starts the service (--glogLogDir; stderr stays quiet here: a
//                              terminal's cost is not the device's)
//   BM_Part_*                  the framing, speed and zoom steps apart
//   BM_Part_ZoomLogLines       the four WARNING lines alone that the zoom step writes in each
//                              frame of BM_Step_ScoreMap (the logging library's share of it)

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "BlobBase.h"
#include "Device/Gimbal.h"
#include "Proto/UsetPB.h"
#include "TaskFunc/CallbackCtrl.h"
#include "TaskFunc/CallbackZoom.h"
#include "TaskFunc/Controller.h"
#include "platform/config/Database.h"
#include "platform/config/EnumStore.h"
#include "platform/config/GlobalPathCfg.h"
#include "platform/config/ParamStore.h"
#include "ParamCfg.h"
#include "platform/link/Transceiver.h"
#include "platform/log/LogServer.h"
#include "platform/util/filebuffer.h"
#include "platform/util/helper.h"
#include "platform/util/logtext.h"

namespace {

// A tuning that tracks: filters on, small dead zones, gains, a speed list with level 5.
const char* kParams = R"({
  "ComWorkSingle_ScoreMap_Scale_Threshold": 0.2, "ComWorkSingle_Scale_Order": 1,
  "ComWorkSingle_SmallBoxNeglect": 0.01, "ComWorkSingle_Area_Skew": 400,
  "ComWorkSingle_Scale_Cal_Mode": 1, "ComWorkSingle_Scale_Statistics_Range": 4,
  "ComWorkSingle_Dx_KLF_Noise": 2, "ComWorkSingle_Dy_KLF_Noise": 2, "ComWorkSingle_Scale_KLF_Noise": 4,
  "ComWorkSingle_DxThyGap_Min": 0.02, "ComWorkSingle_DxThyGap_Max": 0.05,
  "ComWorkSingle_DyThyGap_Min": 0.03, "ComWorkSingle_DyThyGap_Max": 0.06,
  "ComWorkSingle_Gain_Dx": 60, "ComWorkSingle_Gain_Dy": 40, "ComWorkSingle_DxDy_KLF_Noise": 0.5,
  "Scale_Gain_Factor": 1, "Scale_Gain_Min": 0.5, "Scale_Gain_Max": 1,
  "General_Tsm_Gain": [0.4, 0.6, 0.8, 1.0, 1.2, 1.0], "Gimbal_Mini_Speed": 0.5,
  "AutoZoomControl_Threshold": 0.1})";

struct Rig {
  std::string root;
  std::shared_ptr<ParamStore> params;
  std::shared_ptr<UsetPB> store;
  std::unique_ptr<Gimbal> gimbal;
  std::unique_ptr<Controller> controller;
  std::unique_ptr<GimbalController> speed;
  std::unique_ptr<StaticZoomController> zoom;
  std::shared_ptr<BlobGeneral<float>> map;
  bool autoZoom = true;
  float ratio = 1.0f;
  int frame = 0;
};

Rig& rig() {
  static Rig* r = [] {
    auto* rg = new Rig;
    char tmpl[] = "/tmp/control_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    rg->root = tmpl;
    std::atexit([] {
      boost::system::error_code ec;
      boost::filesystem::remove_all(rig().root, ec);
    });
    helper::pin_time_zone();  // as the service's main does
    helper::glog_init("control_bench", "", google::GLOG_FATAL, google::GLOG_INFO);
    GlobalPathCfg::set(0, TRK_SOURCE_DIR);
    register_DatabaseProducer("json", produce_DatabaseJson);
    init_ParamCfg(std::string(TRK_SOURCE_DIR) + "/config/common/default.json", false, 0);
    singleton_EnumStore(std::string(TRK_SOURCE_DIR) + "/config/common/enum.json", false, 0);
    const std::string paramFile = rg->root + "/params.json";
    filebuffer::write(paramFile, kParams, true);
    rg->params = singleton_ParamStore(paramFile, false, 0);
    init_LogServer();
    Transceiver::Instance()->setSendHook([](const OrviProtoHeader&, const std::shared_ptr<Buffer>&) {});

    UsetPB::Options so;
    so.startTimer = false;
    rg->store = std::make_shared<UsetPB>(
        UsetIO(rg->root + "/ai", "config/usetting.json", rg->root + "/app/config/usetting.json"), so);
    Gimbal::Options go;
    go.settings = rg->store;
    go.params = rg->params;
    go.camera.ratio = [] { return rig().ratio; };
    go.camera.maxRatio = [] { return 4.0f; };
    go.camera.setHybridZoomRatio = [](int, float, bool) {};
    go.startThreads = false;
    go.registerHandlers = false;
    rg->gimbal = std::make_unique<Gimbal>(std::move(go));
    rg->gimbal->ready = true;

    const ControlHubView hub;  // speed mode 5, both axes on
    Controller::Options co;
    co.hub = [hub] { return hub; };
    co.isVertical = [] { return false; };
    co.gimbalLastScale = [] { return rig().speed->lastScale(); };
    co.params = rg->params;
    rg->controller = std::make_unique<Controller>(co);

    GimbalController::Options so2;
    so2.hub = [hub] { return hub; };
    so2.cameraFlags = [] { return GimbalController::CameraFlags{}; };
    so2.zoomRatio = [] { return rig().ratio; };
    so2.maxZoomRatio = [] { return 4.0f; };
    so2.gimbalSpeeds = [] {
      Gimbal& g = *rig().gimbal;
      std::lock_guard<std::recursive_mutex> lk(g.statusMutex);
      const GimbalStatus s = g.gimbalStatus;
      return GimbalController::MeasuredSpeeds{s.pitch_v, s.yaw_v};
    };
    so2.setSpeedTime = [](float r, float p, float y, int a, int b, int c) { rig().gimbal->setSpeedTime(r, p, y, a, b, c); };
    so2.params = rg->params;
    rg->speed = std::make_unique<GimbalController>(so2);

    ZoomPort zp;
    zp.ratio = [] { return rig().ratio; };
    zp.maxRatio = [] { return 4.0f; };
    zp.setZoomRatio = [](int, float r, bool) { rig().ratio = r; };
    zp.stopZoom = [](bool) {};
    zp.autoZoomOn = [] { return rig().autoZoom; };
    rg->zoom = std::make_unique<StaticZoomController>(0.6f, 10, zp);

    // A map that votes for a point right of and above each cell, stronger near the centre.
    rg->map = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 3, 36, 64}, false, 32768, "score map");
    float* d = rg->map->underneath()->pData;
    const int plane = 36 * 64;
    for (int i = 0; i < 36; ++i) {
      for (int j = 0; j < 64; ++j) {
        const float x = (j + 0.5f) / 64, y = (i + 0.5f) / 36;
        d[i * 64 + j] = 1.0f - 0.8f * ((x - 0.5f) * (x - 0.5f) + (y - 0.5f) * (y - 0.5f));
        d[plane + i * 64 + j] = x + 0.05f;
        d[2 * plane + i * 64 + j] = y - 0.03f;
      }
    }
    return rg;
  }();
  return *r;
}

CtrlIn frameIn(bool withMap, int k) {
  CtrlIn in;
  const float wobble = 0.02f * float(k % 16) / 16.0f;
  in.target.id = 1;
  in.target.bodyRoi = std::make_shared<TargSubPropBodyRoi>(1);
  // The whole frame: every cell of the grid is visited on the score-map path.
  in.target.bodyRoi->box = withMap ? BoundBox<float>(-0.01f + wobble, -0.01f, 1.01f, 1.01f)
                                   : BoundBox<float>(0.55f + wobble, 0.3f, 0.7f + wobble, 0.9f);
  in.target.bodyRoi->selectType = withMap ? SelectType::Default : SelectType(1);
  in.ratio = 1;
  in.scoreMap = withMap ? rig().map : nullptr;
  return in;
}

// With inBand the zoom reference is the target's own size: auto zoom stays idle. Otherwise
// the reference (0.6) lies outside the band around the target's size and the zoom commands a
// step every frame, at the end of its range.
void step(benchmark::State& state, bool withMap, bool autoZoom, bool inBand = false) {
  Rig& r = rig();
  r.autoZoom = autoZoom;
  int k = 0;
  std::vector<CtrlIn> frames;
  for (int i = 0; i < 16; ++i) frames.push_back(frameIn(withMap, i));
  r.zoom->set_zoomscale(inBand ? r.controller->run_once(frames[0]).scale : 0.6f);
  for (auto _ : state) {
    const CtrlOut out = r.controller->run_once(frames[size_t(k++ % 16)]);
    r.speed->run(out);
    benchmark::DoNotOptimize(r.zoom->run(out.scale));
  }
}

void BM_Baseline_SetSpeedTime(benchmark::State& state) {
  Rig& r = rig();
  float s = 1.0f;
  for (auto _ : state) {
    r.gimbal->setSpeedTime(200.0f, s, -s, 300, 300, 300);
    s = s < 100.0f ? s + 0.5f : 1.0f;
  }
}
BENCHMARK(BM_Baseline_SetSpeedTime);

void BM_Step_ScoreMap(benchmark::State& state) { step(state, true, true); }
BENCHMARK(BM_Step_ScoreMap);

void BM_Step_ScoreMapZoomInBand(benchmark::State& state) { step(state, true, true, true); }
BENCHMARK(BM_Step_ScoreMapZoomInBand);

void BM_Step_BoxPath(benchmark::State& state) { step(state, false, true); }
BENCHMARK(BM_Step_BoxPath);

void BM_Step_ScoreMapZoomOff(benchmark::State& state) { step(state, true, false); }
BENCHMARK(BM_Step_ScoreMapZoomOff);

// The same step with a log folder: each severity's file takes every line at or above it.
void BM_Step_ScoreMapLogFolder(benchmark::State& state) {
  const std::string dir = rig().root + "/logs";
  boost::system::error_code ec;
  boost::filesystem::create_directories(dir, ec);
  for (int s = google::GLOG_INFO; s < google::NUM_SEVERITIES; ++s)
    google::SetLogDestination(s, (dir + "/control_bench." + google::GetLogSeverityName(s) + ".").c_str());
  step(state, true, true);
  google::FlushLogFiles(google::GLOG_INFO);
  for (int s = google::GLOG_INFO; s < google::NUM_SEVERITIES; ++s) google::SetLogDestination(s, "");
}
BENCHMARK(BM_Step_ScoreMapLogFolder);

// The parts of a step apart: framing alone, speed alone, zoom alone.
void BM_Part_FramingScoreMap(benchmark::State& state) {
  Rig& r = rig();
  std::vector<CtrlIn> frames;
  for (int i = 0; i < 16; ++i) frames.push_back(frameIn(true, i));
  int k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r.controller->run_once(frames[size_t(k++ % 16)]));
}
BENCHMARK(BM_Part_FramingScoreMap);

void BM_Part_Speed(benchmark::State& state) {
  Rig& r = rig();
  const CtrlOut out = r.controller->run_once(frameIn(true, 0));
  for (auto _ : state) r.speed->run(out);
}
BENCHMARK(BM_Part_Speed);

void BM_Part_Zoom(benchmark::State& state) {
  Rig& r = rig();
  r.autoZoom = true;
  r.zoom->set_zoomscale(0.6f);
  const CtrlOut out = r.controller->run_once(frameIn(true, 0));
  for (auto _ : state) benchmark::DoNotOptimize(r.zoom->run(out.scale));
}
BENCHMARK(BM_Part_Zoom);

// The zoom step's lines of one end-of-range frame (the target too large, the zoom at its wide
// end), with the texts and severities of the zoom code, and nothing else.
void BM_Part_ZoomLogLines(benchmark::State& state) {
  rig();
  const float scale = 0.987654f, ratio = 1.0f, ref = 0.6f;
  for (auto _ : state) {
    helper::LogText run;
    run << "$$$$$$$$$$$$$$$$$$$$$$$ Scale: " << double(scale) << ", Ratio = " << double(ratio);
    LOG(WARNING) << run.view();
    LOG(WARNING) << "ZOOM STARTS ...";
    helper::LogText step;
    step << "scale: " << double(scale) << ", ref: " << double(ref);
    LOG(WARNING) << step.view();
    LOG(WARNING) << "ZOOM 0 -> -1";
  }
}
BENCHMARK(BM_Part_ZoomLogLines);

}  // namespace
