/*
 * Turns framing errors into gimbal speeds. GainAdapter::update keeps a window of one axis's errors
 * and publishes a gain in an atomic, which GimbalController::run reads when the speed level has no
 * entry in the gain list. run takes a framing command through gain, soft stop, size and zoom gain
 * and decays, stores the result in lastOut for the next step, then sends and charts it. softStop,
 * decayX and decayY arm state under stateMutex, which run uses up step by step.
 */
#include "TaskFunc/CallbackCtrl.h"

#include "ProcessOptions.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ParamCfg.h"
#include "TaskFunc/ParamRead.h"
#include "platform/config/ParamStore.h"
#include "platform/log/LogServer.h"
#include "platform/util/time.h"

namespace {

constexpr float kNoCommand = 200.0f;  // the gimbal leaves an axis of this speed alone
constexpr int kSpeedTime = 300;
// Lies below kNoCommand, so a clamped speed cannot be mistaken for the value that leaves an axis
// alone.
constexpr float kSpeedLimit = 170.0f;

using taskfunc::param;
using taskfunc::truncToInt;

std::shared_ptr<GainAdapter> makeAdapter(const char* axis) {
  const ParamStore& p = *singleton_ParamStore();
  const std::string a(axis);
  const int32_t samples = truncToInt(p.fetch_single("GainAdapter_Trace_Samples_" + a, 0.0));
  const float noise = float(p.fetch_single("GainAdapter_Trace_Noise_" + a, 0.0));
  const float gain = float(p.fetch_single("GainAdapter_Gain_" + a, 0.0));
  const float threshold = float(p.fetch_single("GainAdapter_Offset_Th" + a, 0.0));
  const float coeff = float(p.fetch_single("GainAdapter_Offset_Gain_Coeff" + a, 0.0));
  return std::make_shared<GainAdapter>(samples, noise, gain, threshold, coeff);
}

}  // namespace

// ---- gain adapters ----

GainAdapter::GainAdapter(int32_t traceSamples_, float traceNoise_, float baseGain_, float offsetThreshold_,
                         float offsetGainCoeff_)
    : traceSamples(traceSamples_),
      traceNoise(traceNoise_),
      baseGain(baseGain_),
      filter(std::make_shared<KLFScalar>()),
      offsetThreshold(offsetThreshold_),
      offsetGainCoeff(offsetGainCoeff_) {
  filter->x = 1.0f;
  filter->p = 0.01f;
  filter->q = 10.0f;
}

// The gain follows the largest magnitude in the window. With baseGain 0.05, threshold 4,
// coefficient 0.01 and a peak of 6 it is 0.05 + 2 x 0.01 = 0.07, times 6 = 0.42 before the filter.
// Only gain is atomic: trace and filter have no lock, so calls on one adapter must not overlap.
void GainAdapter::update(float sample) {
  if (!std::isfinite(sample)) {
    LOG_EVERY_N(ERROR, 300) << "GainAdapter: non-finite sample " << sample << " ignored";
    return;
  }
  if (traceSamples < 1) {
    trace.clear();  // a window without a size keeps the newest sample only
  } else if (trace.size() >= size_t(traceSamples)) {
    trace.erase(trace.begin());
  }
  trace.push_back(sample);
  float m = 0.0f;
  for (float v : trace) m = std::max(m, std::fabs(v));
  float g = baseGain;
  if (m >= offsetThreshold) g = baseGain + (m - offsetThreshold) * offsetGainCoeff;
  g = g * m;
  // The cap comes before the finite check, so positive infinity becomes 1 while a NaN goes on to
  // be refused.
  if (g > 1.0f) g = 1.0f;
  if (!std::isfinite(g)) {
    // Parameters at the ends of the float range: this sample forms no gain, and the filter
    // must not keep a NaN for the life of the process.
    LOG_EVERY_N(ERROR, 300) << "GainAdapter: sample " << sample << " forms no finite gain; the gain stays "
                            << gain.load();
    return;
  }
  // A negative traceNoise bypasses the filter and publishes the raw gain.
  if (traceNoise >= 0.0f) g = filter->update(g, traceNoise);
  gain.store(g);
}

std::shared_ptr<GainAdapter> singleton_GainAdapter_X() {
  static const std::shared_ptr<GainAdapter> adapter = [] {
    LOG(INFO) << "GainAdapter X ctor";
    return makeAdapter("X");
  }();
  return adapter;
}

std::shared_ptr<GainAdapter> singleton_GainAdapter_Y() {
  static const std::shared_ptr<GainAdapter> adapter = [] {
    LOG(INFO) << "GainAdapter Y ctor";
    return makeAdapter("Y");
  }();
  return adapter;
}

// ---- gimbal speed controller ----

GimbalController::GimbalController() : GimbalController(Options{}) {}

GimbalController::GimbalController(Options options) : opts_(std::move(options)) {
  // Empty callbacks are replaced here so that run and the decays can call them without a test.
  if (!opts_.hub) opts_.hub = [] { return ControlHubView{}; };
  if (!opts_.cameraFlags) opts_.cameraFlags = [] { return CameraFlags{}; };
  if (!opts_.zoomRatio) opts_.zoomRatio = [] { return 1.0f; };
  if (!opts_.maxZoomRatio) opts_.maxZoomRatio = [] { return 4.0f; };
  if (!opts_.gimbalSpeeds) opts_.gimbalSpeeds = [] { return MeasuredSpeeds{}; };
  if (!opts_.setSpeedTime) opts_.setSpeedTime = [](float, float, float, int, int, int) {};
  if (!opts_.params) opts_.params = singleton_ParamStore();
  const ParamStore& p = *opts_.params;

  lastOut = CtrlOut{};
  auto args = std::make_shared<ControllerGainArgs>();
  args->teleZoomGainDecay = param(p, "TeleZoom_Gain_Decay");
  args->teleZoomGainSlope = (param(p, "TeleZoom_Gain_Decay") - 1.0f) / (opts_.maxZoomRatio() - 1.0f);
  args->scaleGainFactor = param(p, "Scale_Gain_Factor");
  args->scaleGainMin = param(p, "Scale_Gain_Min");
  args->scaleGainMax = param(p, "Scale_Gain_Max");
  args->speedLevelGains = p.fetch_multi("General_Tsm_Gain");
  gainArgs = std::move(args);
  showControlLog = singleton_ParamCfg()->select_single<bool>("LogOptions/showGimbalControl", true, false);
  gainDx = param(p, "ComWorkSingle_Gain_Dx");
  gainDy = param(p, "ComWorkSingle_Gain_Dy");

  softStopFactor = 0.0f;
  softStopActive = false;
  softStopFrames = 10;
  softStopCount = 0;
  decayFactorX = decayFactorY = 1.0f;
  decayFramesX = decayFramesY = 10;
  decayCountX = decayCountY = 0;
  decayThresholdX = 5.0f;
  decayThresholdY = 3.0f;
  decayActiveX = decayActiveY = false;
  onceFactorX.store(1.0f);
  onceFactorY.store(1.0f);
}

// The pointer leads into gainArgs' vector, so it holds only while that vector is neither replaced
// nor resized. Null tells the caller to fall back to another gain.
const double* GimbalController::levelGain(int index) const {
  const auto& gains = gainArgs->speedLevelGains;
  if (index < 0 || size_t(index) >= gains.size()) return nullptr;
  return &gains[size_t(index)];
}

// A non-finite command returns before any state moves; a finite one advances the soft stop and the
// decays even if the tracking tests further down send nothing.
void GimbalController::run(CtrlOut out) {
  if (!std::isfinite(out.dx) || !std::isfinite(out.dy) || !std::isfinite(out.scale)) {
    LOG(ERROR) << "Gimbal Control: non-finite framing command (dx " << out.dx << ", dy " << out.dy << ", scale "
               << out.scale << "): nothing sent";
    return;
  }
  const CameraFlags flags = opts_.cameraFlags();
  float pan = flags.mirror ? -out.dx : out.dx;
  float pitch = flags.flip ? -out.dy : out.dy;

  const ControlHubView hub = opts_.hub();
  const int m = hub.speedMode;

  const ParamStore& params = *opts_.params;
  // Read once, on the first finite command, and shared by all controllers; later changes of the
  // parameter have no effect. A level of 5 or more ends the process at the CHECK, while a negative
  // one finds no gain and falls to the adapters.
  static const int32_t motion_mode_speed_level = truncToInt(params.fetch_single("Motion_mode_speed_level", 0.0));
  CHECK(motion_mode_speed_level < 5);

  const double* g = hub.ctrlMode == 2 ? levelGain(motion_mode_speed_level) : levelGain(m);
  if (hub.ctrlMode == 2 && !g) {
    LOG_EVERY_N(ERROR, 300) << "Gimbal Control: no gain for the motion speed level " << motion_mode_speed_level
                            << "; the gain adapters are used";
  }
  if (g) {
    pan = float(double(pan) * *g);
    pitch = float(double(pitch) * *g);
  } else {
    pan = pan * singleton_GainAdapter_X()->gain.load();
    pitch = pitch * singleton_GainAdapter_Y()->gain.load();
  }

  // The zoom ratio is read before the controller's own locks: the camera client's mutex is
  // never taken while one of them is held.
  const float r = opts_.zoomRatio();
  // A ratio of 1 gives 1 and 1.6 gives 0.625; above 2 the factor holds at 0.5, the value 1 / r has
  // reached there, so the speed does not jump.
  const float z = r > 2.0f ? 0.5f : 1.0f / r;

  bool speedsFinite;
  {
    // One hold of stateMutex for the soft stop, the size gain and the decays, with outMutex
    // inside it (the allowed order) from reading the previous speeds to storing the new ones.
    std::lock_guard<std::mutex> state(stateMutex);
    std::lock_guard<std::recursive_mutex> o(outMutex);
    updateSoftStopLocked();

    // While a stop is active the new command is left out and the last speed shrinks by the factor:
    // with 0.8 and k at 1, 50 becomes 40, then 32. Once the stop ends the factor is 0 and the new
    // command counts in full.
    float pPan = lastOut.dx * softStopFactor;
    float pPitch = lastOut.dy * softStopFactor;
    if (!softStopActive) {
      pPan = pPan + pan * (1.0f - softStopFactor);
      pPitch = pPitch + pitch * (1.0f - softStopFactor);
    }

    const float s = out.scale;
    const double ds = s;
    // For scales in 0..1 this cubic peaks at about 0.29 near 0.43. At 0.5 it is 0.285; at 1 it is
    // -0.12, which the clamp turns into 0, and a positive scaleGainMin then takes over.
    const double fd = double(0.8f) * ds * ds * ds - double(2.78f) * ds * ds + double(1.96f * s) - double(0.1f);
    float f = float(fd);
    if (f < 0.0f) f = 0.0f;
    if (f > 1.0f) f = 1.0f;
    const ControllerGainArgs& ga = *gainArgs;
    f = f * ga.scaleGainFactor;
    float U = ga.scaleGainMax;
    if (m == 4) U = U * 0.75f;
    float k;
    if (f > U)
      k = U;
    else if (f >= ga.scaleGainMin)
      k = f;
    else
      k = ga.scaleGainMin;
    k = k * z;

    pan = pPan * k;
    pitch = pPitch * k;

    decayLocked(pan, pitch, &pan, &pitch);
    decay_once(&pan, &pitch);

    // Gains at the ends of the float range can take a finite command beyond it: such speeds
    // are neither sent nor kept (a NaN in lastOut would stay there for good).
    speedsFinite = std::isfinite(pan) && std::isfinite(pitch);
    if (speedsFinite) {
      // The copy keeps the scale for lastScale, while dx and dy become the speeds before minimum
      // and limit; the next soft stop starts from them.
      lastOut = out;
      lastOut.dx = pan;
      lastOut.dy = pitch;
    }
  }

  const MeasuredSpeeds measured = opts_.gimbalSpeeds();

  static const bool sendWhenStable = truncToInt(params.fetch_single("Send_GimbalPacket_When_Stable", 0.0)) > 0;
  static const float M = float(params.fetch_single("Gimbal_Mini_Speed", 0.0));

  if (!speedsFinite) {
    LOG_EVERY_N(ERROR, 300) << "Gimbal Control: the framing command (dx " << out.dx << ", dy " << out.dy
                            << ") gives non-finite speeds (pan " << pan << ", pitch " << pitch << "): nothing sent";
    return;
  }

  if (hub.trackingOff != 0 || (hub.pan == 0 && hub.pitch == 0)) return;

  // With both axes under the minimum the gimbal gets, at most, a request that leaves each axis
  // alone, and the charts get 0.
  if (std::fabs(pan) < M && std::fabs(pitch) < M) {
    if (sendWhenStable) opts_.setSpeedTime(kNoCommand, kNoCommand, kNoCommand, kSpeedTime, kSpeedTime, kSpeedTime);
    pushSpeeds(0.0f, 0.0f, measured);
    return;
  }

  pan = std::min(std::max(pan, -kSpeedLimit), kSpeedLimit);
  pitch = std::min(std::max(pitch, -kSpeedLimit), kSpeedLimit);
  // Each axis is judged by itself: with a minimum of 2, both axes enabled, pan 30 and pitch 1, yaw
  // gets 30, pitch gets kNoCommand and its chart shows 0.
  const bool panOn = hub.pan != 0 && std::fabs(pan) >= M;
  const bool pitchOn = hub.pitch != 0 && std::fabs(pitch) >= M;

  if (showControlLog) {
    char panText[64] = "--", pitchText[64] = "--";
    if (panOn) std::snprintf(panText, sizeof(panText), "%f", double(pan));
    if (pitchOn) std::snprintf(pitchText, sizeof(pitchText), "%f", double(pitch));
    LOG(WARNING) << "Gimbal Control: panSpd = " << panText << ", pitchSpd = " << pitchText;
  }

  opts_.setSpeedTime(kNoCommand, pitchOn ? pitch : kNoCommand, panOn ? pan : kNoCommand, kSpeedTime, kSpeedTime,
                     kSpeedTime);

  pushSpeeds(panOn ? pan : 0.0f, pitchOn ? pitch : 0.0f, measured);
}

void GimbalController::pushSpeeds(float pan, float pitch, const MeasuredSpeeds& measured) {
  const std::shared_ptr<LogServer> server = singleton_LogServer();  // once for the four
  if (!server) return;
  server->push_local("23", float(global_elapsed_ms()), pan);
  server->push_local("24", float(global_elapsed_ms()), pitch);
  server->push_local("55", float(global_elapsed_ms()), measured.yaw_v);
  server->push_local("54", float(global_elapsed_ms()), measured.pitch_v);
}

// A call during an active stop is ignored and does not restart it. The finite test matters because
// run multiplies the factor into lastOut, where a NaN would spoil later steps.
void GimbalController::softStop(float factor, int32_t frames) {
  if (!std::isfinite(factor)) {
    LOG(ERROR) << "Gimbal Control: soft stop with a non-finite factor refused";
    return;
  }
  std::lock_guard<std::mutex> lk(stateMutex);
  if (softStopActive) return;
  softStopFactor = factor;
  softStopFrames = frames;
  softStopCount = 0;
  softStopActive = true;
}

void GimbalController::updateSoftStop() {
  std::lock_guard<std::mutex> lk(stateMutex);
  updateSoftStopLocked();
}

// Runs before the blend in run, so the step that reaches the count already uses the new command:
// 10 frames give 9 steps of stopping, and 1 frame gives none.
void GimbalController::updateSoftStopLocked() {
  if (!softStopActive) return;
  softStopCount += 1;
  if (softStopCount >= softStopFrames) {
    softStopFactor = 0.0f;
    softStopActive = false;
  }
}

// Arms the pan decay for at least 5 steps. A call while one is active is ignored, so the first
// factor holds until that decay ends.
void GimbalController::decayX(float factor, float threshold) {
  if (!std::isfinite(factor) || !std::isfinite(threshold)) {
    LOG(ERROR) << "Gimbal Control: pan decay with a non-finite factor or threshold refused";
    return;
  }
  std::lock_guard<std::mutex> lk(stateMutex);
  if (decayActiveX) return;
  decayFactorX = factor;
  decayThresholdX = threshold;
  decayCountX = 0;
  decayFramesX = 5;
  decayActiveX = true;
}

void GimbalController::decayY(float factor, float threshold) {
  if (!std::isfinite(factor) || !std::isfinite(threshold)) {
    LOG(ERROR) << "Gimbal Control: pitch decay with a non-finite factor or threshold refused";
    return;
  }
  std::lock_guard<std::mutex> lk(stateMutex);
  if (decayActiveY) return;
  decayFactorY = factor;
  decayThresholdY = threshold;
  decayCountY = 0;
  decayFramesY = 5;
  decayActiveY = true;
}

// A speed of 6 with axis gain 20 and level gain 0.5 gives 6 / 10 = 0.6. A mode without an entry
// borrows level 2. The hub is asked here, before decayX or decayY takes stateMutex.
bool GimbalController::targetChangeFactor(float speed, float axisGain, const char* axis, float* factor) {
  const int m = opts_.hub().speedMode;
  const double* g = levelGain(m);
  if (!g) g = levelGain(2);
  if (!g) {
    LOG(ERROR) << "Gimbal Control: no speed-level gain for the " << axis << " target-change decay (speed mode " << m
               << "); no decay";
    return false;
  }
  const float f = speed / float(double(axisGain) * *g);
  // A zero gain divides to infinity or NaN and is refused here; factor is written only on success,
  // so callers must test the result first.
  if (!std::isfinite(f)) {
    LOG(ERROR) << "Gimbal Control: the " << axis << " target-change decay has no finite factor (gain "
               << axisGain << " x " << *g << "); no decay";
    return false;
  }
  *factor = f;
  return true;
}

void GimbalController::decayXSpd(float speed) {
  float f;
  if (targetChangeFactor(speed, gainDx, "pan", &f)) decayX(f, 10.0f);
}

void GimbalController::decayYSpd(float speed) {
  float f;
  if (targetChangeFactor(speed, gainDy, "pitch", &f)) decayY(f, 5.0f);
}

void GimbalController::decay(float panSpeed, float pitchSpeed, float* panOut, float* pitchOut) {
  std::lock_guard<std::mutex> lk(stateMutex);
  decayLocked(panSpeed, pitchSpeed, panOut, pitchOut);
}

// The speeds come in as copies, so the outputs may point at the caller's same variables, as they
// do in run.
void GimbalController::decayLocked(float panSpeed, float pitchSpeed, float* panOut, float* pitchOut) {
  if (decayActiveX) {
    decayCountX += 1;
    // Both conditions must hold, tested on the speed before the factor, and the step that ends the
    // decay is still scaled. With 5 frames, threshold 10 and factor 0.6, a speed of 20 leaves as
    // 12 and the decay stays on however many steps pass; at 8, from the fifth step on, it leaves
    // as 4.8 and the decay ends.
    if (decayCountX >= decayFramesX && decayThresholdX > std::fabs(panSpeed)) decayActiveX = false;
    panSpeed = panSpeed * decayFactorX;
  }
  if (decayActiveY) {
    decayCountY += 1;
    if (decayCountY >= decayFramesY && decayThresholdY > std::fabs(pitchSpeed)) decayActiveY = false;
    pitchSpeed = pitchSpeed * decayFactorY;
  }
  *panOut = panSpeed;
  *pitchOut = pitchSpeed;
}

void GimbalController::decay_once(float* pan, float* pitch) {
  *pan = *pan * onceFactorX.load();
  *pitch = *pitch * onceFactorY.load();
  // The factor serves one step: 0.5 set beforehand halves this step's speed, and the next runs at
  // 1 again.
  onceFactorX.store(1.0f);
  onceFactorY.store(1.0f);
}

float GimbalController::lastScale() {
  std::lock_guard<std::recursive_mutex> o(outMutex);
  return lastOut.scale;
}

CtrlOut GimbalController::lastRecord() {
  std::lock_guard<std::recursive_mutex> o(outMutex);
  return lastOut;
}

namespace {
// Built once, on the first call, from the first caller's options or else the wired ones.
std::shared_ptr<GimbalController> gimbalControllerOnce(const GimbalController::Options* options) {
  // The static is built once even when threads arrive together, and the lambda runs at once, so
  // the captured pointer is not used after the call that built it.
  static const std::shared_ptr<GimbalController> controller = [options] {
    LOG(INFO) << "Gimbal Controler ctor";
    return std::make_shared<GimbalController>(options ? *options
                                                      : ProcessOptions<GimbalController::Options>::get());
  }();
  return controller;
}
}  // namespace

std::shared_ptr<GimbalController> singleton_GimbalController() { return gimbalControllerOnce(nullptr); }

std::shared_ptr<GimbalController> singleton_GimbalController(const GimbalController::Options& options) {
  return gimbalControllerOnce(&options);
}
