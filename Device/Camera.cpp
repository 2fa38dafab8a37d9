/*
 * Acts as the service's client for the camera on the packet link, sending requests and keeping the
 * latest status and zoom records. Construction fills in missing options, registers one handler for
 * each table entry and only then starts the polling thread. That thread only sends fetches; the
 * answers come back through the handlers, which check them and store them under statusMutex or
 * zoomMutex for readers and for the next pass. Zoom and stop requests share _dedupMutex, so quick
 * repeats are dropped in a consistent order. Factory resets are handed to a second thread through
 * state guarded by _resetMutex.
 */
#include "Device/Camera.h"

#include <glog/logging.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "ParamCfg.h"
#include "ProcessOptions.h"
#include "Retry.h"
#include "WireCodec.h"
#include "platform/frame/FrameReader.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "platform/runtime/Sleep.h"
#include "platform/runtime/ThreadPtr.h"
#include "platform/log/PacketLog.h"

namespace {

// Sits in cameraStatus.streamStatus until a status is stored. hasStatus() compares with it, so a
// stored status carrying this same value still counts as not arrived.
constexpr uint8_t kNoStatusYet = 0xAA;
// Measured from the last request that was sent, not from the last one dropped, and inclusive: a
// repeat at exactly 100 ms is still dropped.
constexpr double kDedupWindowMs = 100.0;
constexpr int kPassMs = 100;

}  // namespace

// The 23 handlers in registration order: set, id, name, and the member that serves the id;
// an id without a member of its own is a plain reply, only checked (acceptReply).
const std::vector<Camera::HandlerEntry>& Camera::handlerTable() {
  // A new id needs only a row here to be registered. Use nullptr when nothing from the reply is
  // stored. The table is static, so its name strings and entries outlive the handlers made from
  // them.
  static const std::vector<HandlerEntry> table = {
      {1, camcmd::CAMERA_SET1_REQUEST, "0x1E0", &Camera::onSet1Request},
      {3, camcmd::STATUS_UPDATE, "CAM_CAMERA_STATUS_UPDATE", &Camera::onStatusUpdate},
      {3, camcmd::NOTIFY_SLIP_EVENT, "CAM_CAMERA_NOTIFY_SLIP_EVENT", &Camera::onSlipEvent},
      {3, camcmd::QUERY_CLIPS, "CAM_CAMERA_QUERY_CLIPS", &Camera::onQueryClips},
      {3, camcmd::RESET_FACTORY, "CAM_CAMERA_RESET_FACTORY", &Camera::onResetFactory},
      {3, camcmd::FETCH_ZMSTEP, "AI_CAMERA_FETCH_ZMSTEP", &Camera::onZoomStepReply},
      {3, camcmd::GET_HYBRID_ZOOM_RATIO, "AI_CAMERA_GET_HYBRID_ZOOM_RATIO", &Camera::onHybridRatioReply},
      {3, camcmd::FETCH_CAMSTATUS, "AI_CAMERA_FETCH_CAMSTATUS", &Camera::onCameraStatusReply},
      {3, camcmd::START_REC, "AI_CAMERA_START_REC", nullptr},
      {3, camcmd::STOP_REC, "AI_CAMERA_STOP_REC", nullptr},
      {3, camcmd::SNAPSHOT, "AI_CAMERA_SNAPSHOT", nullptr},
      {3, camcmd::SET_ZOOM_SPD, "AI_CAMERA_SET_ZOOM_SPD", nullptr},
      {3, camcmd::SET_ZOOM_SPDTIME, "AI_CAMERA_SET_ZOOM_SPDTIME", nullptr},
      {3, camcmd::SET_ZOOM_RELSTEPS, "AI_CAMERA_SET_ZOOM_RELSTEPS", nullptr},
      {3, camcmd::SET_ZOOM_ABSSTEPS, "AI_CAMERA_SET_ZOOM_ABSSTEPS", nullptr},
      {3, camcmd::STOP_ZOOM, "AI_CAMERA_STOP_ZOOM", nullptr},
      {3, camcmd::INDICATE_HP, "AI_CAMERA_INDICATE_HP", nullptr},
      {3, camcmd::PUSH_FRAME_STATUS, "AI_CAMERA_PUSH_FRAME_STATUS", nullptr},
      {3, camcmd::SET_ROTATION, "AI_CAMERA_SET_ROTATION", nullptr},
      {3, camcmd::SET_MIRROR_FLIP, "AI_CAMERA_SET_MIRROR_FLIP", nullptr},
      {3, camcmd::SET_HYBRID_ZOOM_RATIO, "AI_CAMERA_SET_HYBRID_ZOOM_RATIO", nullptr},
      {3, camcmd::STOP_HYBRID_ZOOM, "AI_CAMERA_STOP_HYBRID_ZOOM", nullptr},
      {3, camcmd::PUSH_CURRENT_RATIO, "AI_CAMERA_PUSH_CURRENT_RATIO", nullptr},
  };
  return table;
}

namespace {

// A null payload counts as empty, so one length test in a handler covers both cases.
uint32_t payloadSize(const std::shared_ptr<Buffer>& p) { return p ? p->size() : 0u; }

// Dereferences p without a test: call it only after payloadSize(p) has shown that there are bytes
// to read.
const uint8_t* payloadBytes(const std::shared_ptr<Buffer>& p) { return reinterpret_cast<const uint8_t*>(p->data()); }

int readConfiguredFps() {
  return singleton_ParamCfg()->select_single<int>("ShareDataCamera/fps", true, 0);
}

void applyFrameGap(int fps, int configuredFps) {
  const int gap = cameraFrameGap(fps, configuredFps);
  auto reader = singleton_FrameReader(true);
  // Statuses keep arriving with the same rate, so the gap is set and logged only when it differs
  // from the reader's current one.
  if (reader->get_gap() != gap) {
    PACKET_LOG(WARNING) << "Set FrameReader Gap to " << gap << " because camera has changed fps to " << fps;
    reader->set_gap(gap);
  }
}

}  // namespace

int cameraFrameGap(int fps, int configuredFps) {
  // A configured rate of 0 (or less) would divide by zero: every frame is read.
  if (configuredFps <= 0) return 1;
  // For example 60 / 25 gives 2 and 30 / 30 gives 1, while 15 / 30 gives 0 and is raised to 1
  // below.
  const int gap = fps / configuredFps;
  return gap < 1 ? 1 : gap;
}

namespace {
// Built once, on the first call, from the first caller's options or else the wired ones.
Camera* cameraOnce(const Camera::Options* options) {
  // The language runs this initialiser once even with concurrent first callers; the others wait
  // for it. The wired options are read only if the first caller brought none.
  static const std::shared_ptr<Camera> instance =
      std::make_shared<Camera>(options ? *options : ProcessOptions<Camera::Options>::get());
  return instance.get();
}
}  // namespace

Camera* Camera::Instance() { return cameraOnce(nullptr); }

Camera* Camera::Instance(const Options& options) { return cameraOnce(&options); }

Camera::Camera() : Camera(Options()) {}

Camera::Camera(Options options) : _options(std::move(options)) {
  // Readers may copy the record before the first status arrives, so it starts as zeros plus the
  // waiting mark set on the next line.
  std::memset(&cameraStatus, 0, sizeof(cameraStatus));
  cameraStatus.streamStatus = kNoStatusYet;
  // Both defaults must be in place before the handlers and the thread exist, since the calls
  // through nowMs and sleepMs do not test for an empty function.
  if (!_options.nowMs) {
    _options.nowMs = [] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!_options.sleepMs) _options.sleepMs = [](int ms) { sleep_ms(ms); };
  LOG(WARNING) << "Camera ctor.";
  // Handlers come before the thread, so the reply to its first fetch already has somewhere to go.
  registerHandlers();
  if (_options.startThread) cameraThread = produce_ThreadPtr([this] { threadBody(); }, "Camera");
  LOG(WARNING) << "Camera Init Successfully.";
}

Camera::~Camera() {
  // The polling thread looks at this flag once a pass, so the join below can take the rest of a
  // pass plus its sleep.
  running = false;
  if (cameraThread && cameraThread->joinable()) cameraThread->join();
  cameraThread.reset();
  // No handler may reach this object once it is gone: unregister, then let calls in flight end.
  _registrations.clear();
  {
    std::lock_guard<std::mutex> lk(_resetMutex);
    _resetStop = true;
  }
  // The stop flag wins over a reset that is due but not begun: that reset is dropped together with
  // its waiting replies. One already running is waited for by the join.
  _resetWake.notify_all();
  if (_resetThread.joinable()) _resetThread.join();
}

double Camera::nowMs() const { return _options.nowMs(); }

void Camera::registerHandlers() {
  for (const HandlerEntry& e : handlerTable()) {
    const char* name = e.name;
    const auto serve = e.serve;
    // Every message and reply of these ids comes from the camera. The factory reset checks
    // its sender itself and answers another device with 254.
    const bool checkSender = serve != &Camera::onResetFactory;
    // The lambda holds a bare this, which is why the destructor has to clear the registrations
    // before the members go away.
    _registrations.add(e.set, e.id, [this, name, serve, checkSender](auto& h, auto& p) {
      if (checkSender && !_senders.accept(h, orvi::DEV_CAMERA, name)) return;
      if (serve)
        (this->*serve)(h, p);
      else
        acceptReply(h, p, name);
    });
  }
}

// ---- Plain requests ---------------------------------------------------------------------

void Camera::startRecord() { orvi::sendPacket(CameraUtil::getPacket4StartRecord()); }
void Camera::stopRecord() { orvi::sendPacket(CameraUtil::getPacket4StopRecord()); }
void Camera::snapshot(int value) { orvi::sendPacket(CameraUtil::getPacket4Snapshot(value)); }
void Camera::setMirrorAndFlip(bool mirror, bool flip) { orvi::sendPacket(CameraUtil::getPacket4SetCameraMirrorFlip(mirror, flip)); }
void Camera::setRotation(int rotation) { orvi::sendPacket(CameraUtil::getPacket4SetCameraRotMode(rotation)); }
void Camera::indicateHandpose(int first, int second) { orvi::sendPacket(CameraUtil::getPacket4IndicateHandpose(first, second)); }
void Camera::pushFrameStatus(const SDKDisplayStatus& status, int device) {
  orvi::sendPacket(CameraUtil::getPacket4UpdateSDKStatus(status, device));
}
void Camera::pushZoomStatus(const CameraZoomStatus& status, int device) {
  orvi::sendPacket(CameraUtil::getPacket4PushZoomRatio(status.ratio, device));
}
void Camera::notify_error(int code) { orvi::sendPacket(CameraUtil::getPacket4NotifyError(code)); }
void Camera::fetchCameraStatus() { orvi::sendPacket(CameraUtil::getPacket4FetchCameraStatus()); }
void Camera::fetchHybridRatio() { orvi::sendPacket(CameraUtil::getPacket4GetHybridZoomRatio()); }
void Camera::fetchCurrStep() { orvi::sendPacket(CameraUtil::getPacket4FetchZmStep()); }
// Sends without the repeat check and without recording anything, so a direct call does not affect
// what the delegate later treats as a repeat.
void Camera::setHybridZoomRatioInternal(int speed, int ratio1000) {
  orvi::sendPacket(CameraUtil::getPacket4SetHybridZoomRatio(speed, ratio1000));
}

// ---- Hybrid zoom ------------------------------------------------------------------------

void Camera::setHybridZoomRatio(int speed, float ratio, bool force) {
  // NaN would pass through the comparisons below unpredictably, and converting a non-finite float
  // to an integer is undefined, so both are stopped here.
  if (!std::isfinite(ratio)) {
    PACKET_LOG(ERROR) << "setHybridZoomRatio: ratio " << ratio << " refused";
    return;
  }
  float r = ratio >= 1.0f ? ratio : 1.0f;
  float maxRatio;
  {
    std::lock_guard<std::recursive_mutex> lk(zoomMutex);
    maxRatio = zoomStatus.ratioRange;
  }
  // With a ratioRange of 6.0, a request for 8.0 becomes 6.0 and is sent as 6000; a request for 0.5
  // was already raised to 1.0 and is sent as 1000.
  if (ratio > maxRatio) {
    std::lock_guard<std::recursive_mutex> lk(zoomMutex);
    r = zoomStatus.ratioRange;
  }
  const float scaled = r * 1000.0f;
  setHybridZoomRatioDelegate(speed, int32_t(scaled), force);
}

void Camera::setHybridZoomRatioDelegate(int speed, int ratio1000, bool force) {
  // Check, send and record under one lock: concurrent callers never both pass the check,
  // and the camera receives the requests in the order they were recorded.
  std::lock_guard<std::mutex> lk(_dedupMutex);
  // Equal requests at 0, 60 and 120 ms: the second is dropped and leaves _zoomSentAtMs at 0, so
  // the third is 120 ms away and goes out. A changed speed or ratio, a stop in between or force
  // also lets a request through.
  const bool repeated = _zoomSentBefore && nowMs() - _zoomSentAtMs <= kDedupWindowMs && !force &&
                        !zoomStopSent.load() && speed == lastZoomSpeed.load() && ratio1000 == lastZoomRatio.load();
  if (repeated) return;
  setHybridZoomRatioInternal(speed, ratio1000);
  _zoomSentBefore = true;
  // Clearing this flag lets the next stop through at once, however recent the previous stop was.
  zoomStopSent = false;
  _zoomSentAtMs = nowMs();
  lastZoomSpeed = speed;
  lastZoomRatio = ratio1000;
}

void Camera::setZoomRatio(int speed, float ratio, bool force) { setHybridZoomRatio(speed, ratio, force); }

void Camera::stopHybridZoom(bool force) {
  std::lock_guard<std::mutex> lk(_dedupMutex);
  // zoomStopSent is still true only if no zoom has been sent since the last stop. Taking the same
  // mutex as the zoom path keeps the flag in step with the order of sending.
  const bool repeated = _stopSentBefore && nowMs() - _stopSentAtMs <= kDedupWindowMs && !force && zoomStopSent.load();
  if (repeated) return;
  _stopSentBefore = true;
  _stopSentAtMs = nowMs();
  zoomStopSent = true;
  orvi::sendPacket(CameraUtil::getPacket4StopHybridZoom());
}

void Camera::stopZoom(bool force) { stopHybridZoom(force); }

// ---- Records ----------------------------------------------------------------------------

CameraStatus Camera::getCameraStatus() const {
  std::lock_guard<std::recursive_mutex> lk(statusMutex);
  return cameraStatus;
}

CameraZoomStatus Camera::getZoomStatus() const {
  std::lock_guard<std::recursive_mutex> lk(zoomMutex);
  return zoomStatus;
}

bool Camera::hasStatus() const {
  std::lock_guard<std::recursive_mutex> lk(statusMutex);
  return cameraStatus.streamStatus != kNoStatusYet;
}

void Camera::storeStatus(const CameraStatus& status, int configuredFps) {
  // Done before statusMutex is taken, so the calls into the frame reader do not hold up threads
  // that want the status.
  applyFrameGap(status.fps, configuredFps);
  std::lock_guard<std::recursive_mutex> lk(statusMutex);
  cameraStatus = status;
}

// ---- The thread "Camera" ----------------------------------------------------------------

void Camera::threadBody() {
  while (running.load()) {
    threadPass();
    sleep_ms(kPassMs);
  }
}

void Camera::threadPass() {
  // Until a status arrives, each pass only asks for one; no zoom ratio is fetched or pushed and
  // neither pass counter moves.
  if (!hasStatus()) {
    LOG(ERROR) << "Obtain Camera Status, wait ...";
    fetchCameraStatus();
    return;
  }
  fetchHybridRatio();
  ++_zoomPushPasses;
  float ratio;
  {
    std::lock_guard<std::recursive_mutex> lk(zoomMutex);
    ratio = zoomStatus.ratio;
  }
  // Uses the same rounding as the pushed packet, so a change too small to alter the sent value is
  // no change here: 2.51 and 2.54 both give 25.
  const int32_t tenths = int32_t(CameraUtil::pushedRatioTenths(ratio));
  // A changed value is pushed at once, an unchanged one on the tenth pass after the last push.
  // Since the counter restarts at each push, that is about a second of quiet.
  if (tenths != _lastPushedTenths || _zoomPushPasses % 10 == 0) {
    pushZoomStatus(getZoomStatus(), orvi::DEV_APP);
    _lastPushedTenths = tenths;
    _zoomPushPasses = 0;
  }
  ++_statusPasses;
  // This counter never restarts, so the status is refreshed on every tenth pass whatever the zoom
  // does.
  if (_statusPasses % 10 == 0) fetchCameraStatus();
}

// ---- Replies to our requests ------------------------------------------------------------

bool Camera::acceptReply(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p, const char* name) {
  return orvi::checkReply(h, p, std::string(name) + ", Internal Only");
}

void Camera::onZoomStepReply(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
  if (!acceptReply(h, p, "AI_CAMERA_FETCH_ZMSTEP")) return;
  // The step is read from bytes 3 and 4, so five bytes are the least that can hold it.
  if (payloadSize(p) <= 4) {
    PACKET_LOG(ERROR) << "AI_CAMERA_FETCH_ZMSTEP, Return Data must include 5 bytes";
    return;
  }
  const int step = wire::Reader(payloadBytes(p), payloadSize(p)).seek(3).u16();
  if (step > 255) {
    PACKET_LOG(ERROR) << "Zoom Step Exceeds 255: " << step;
    return;
  }
  std::lock_guard<std::recursive_mutex> lk(zoomMutex);
  zoomStatus.zoomStep = step;
}

void Camera::onHybridRatioReply(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
  if (!acceptReply(h, p, "AI_CAMERA_GET_HYBRID_ZOOM_RATIO")) return;
  // The ratio takes bytes 1 to 4 as thousandths: a raw value of 2500 becomes 2.5.
  if (payloadSize(p) <= 4) return;
  const int32_t raw = wire::Reader(payloadBytes(p), payloadSize(p)).seek(1).i32();
  const float ratio = float(double(raw) * 0.001);
  std::lock_guard<std::recursive_mutex> lk(zoomMutex);
  // The 0.1 of slack accepts a ratio reported slightly above the maximum. Anything further out is
  // logged and the previous ratio stays. The lock is already held because ratioRange belongs to
  // the same record.
  if (ratio < 1.0f || ratio > zoomStatus.ratioRange + 0.1f) {
    PACKET_LOG(ERROR) << "Hybrid Ratio Exceeds Range: " << ratio;
    return;
  }
  zoomStatus.ratio = ratio;
}

void Camera::onCameraStatusReply(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
  if (!acceptReply(h, p, "AI_CAMERA_FETCH_CAMSTATUS")) return;
  // This is only a lower bound; the parse at offset 1 then demands the exact length, so a longer
  // payload is refused there.
  if (payloadSize(p) <= 32) {
    PACKET_LOG(ERROR) << "AI_CAMERA_FETCH_CAMSTATUS, Return Data must include 33 bytes";
    return;
  }
  CameraStatus status;
  if (!CameraUtil::ParseFromString(p, 1, &status)) {
    PACKET_LOG(ERROR) << "AI_CAMERA_FETCH_CAMSTATUS: packet parsed failed.";
    return;
  }
  // The setting is read at the first good reply and kept, so a later change to it does not reach
  // this handler. onStatusUpdate keeps a value of its own in the same way.
  std::call_once(_replyFpsOnce, [this] { _replyFps = readConfiguredFps(); });
  storeStatus(status, _replyFps);
}

// ---- Requests from the camera -----------------------------------------------------------

void Camera::onSet1Request(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
  if (!orvi::mustBeRequest(h, "0x1E0")) return;
  orvi::reply(h, orvi::RESULT_OK);
}

void Camera::onStatusUpdate(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
  if (!orvi::mustBeRequest(h, "CAM_CAMERA_STATUS_UPDATE")) return;
  PACKET_LOG(INFO) << "[CMD] CAM_CAMERA_STATUS_UPDATE";
  CameraStatus status;
  uint8_t result = orvi::RESULT_OK;
  // The camera's own update carries the record from byte 0, while the fetched reply has one byte
  // before it. Either way the request is answered, and a failed parse leaves the stored status as
  // it was.
  if (CameraUtil::ParseFromString(p, 0, &status)) {
    std::call_once(_updateFpsOnce, [this] { _updateFps = readConfiguredFps(); });
    storeStatus(status, _updateFps);
  } else {
    PACKET_LOG(ERROR) << "Camera Status Update Failed";
    result = orvi::RESULT_BAD_LENGTH;
  }
  orvi::reply(h, result);
}

void Camera::onSlipEvent(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
  if (!orvi::mustBeRequest(h, "CAM_CAMERA_NOTIFY_SLIP_EVENT")) return;
  PACKET_LOG(WARNING) << "[CMD] CAM_CAMERA_NOTIFY_SLIP_EVENT (DO NOT SUPPORTED)";
  // An unsupported request is still answered, with the same code that a status of the wrong length
  // gets.
  orvi::reply(h, orvi::RESULT_BAD_LENGTH);
}

void Camera::onQueryClips(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
  if (!orvi::mustBeRequest(h, "CAM_CAMERA_QUERY_CLIPS")) return;
  PACKET_LOG(WARNING) << "[CMD] CAM_CAMERA_QUERY_CLIPS (DO NOT SUPPORTED)";
  orvi::reply(h, orvi::RESULT_BAD_LENGTH);
}

void Camera::onResetFactory(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
  if (!orvi::mustBeRequest(h, "CAM_CAMERA_RESET_FACTORY")) return;
  PACKET_LOG(INFO) << "[CMD] CAM_CAMERA_RESET_FACTORY";
  // Only the camera itself may wipe the user's settings.
  if (h.source != orvi::DEV_CAMERA) {
    PACKET_LOG(ERROR) << "CAM_CAMERA_RESET_FACTORY refused: sent by " << int(h.source) << ", not by the camera";
    orvi::reply(h, orvi::RESULT_REFUSED);
    return;
  }
  // With no reset function wired there is nothing to wait for, so the reply goes out directly and
  // no thread is made.
  if (!_options.factoryReset) {
    orvi::reply(h, orvi::RESULT_OK);
    return;
  }
  bool answerNow = false;
  {
    std::lock_guard<std::mutex> lk(_resetMutex);
    // Tested and created under _resetMutex, so two requests at once cannot start two threads. The
    // thread then serves later resets too.
    if (!_resetThread.joinable()) _resetThread = std::thread([this] { resetLoop(); });
    _resetDue = true;
    // Only headers whose low two type bits equal 2 are kept for an answer; the others still make
    // the reset due. With 64 headers waiting, the next one is answered from here instead.
    if ((h.packetType & 3) == 2) {
      if (_resetReplies.size() < kMaxResetReplies)
        _resetReplies.push_back(h);
      else
        answerNow = true;
    }
  }
  // Notified after the lock is released, so the woken thread can take it straight away.
  _resetWake.notify_one();
  if (answerNow) orvi::reply(h, orvi::RESULT_OK);
}

void Camera::resetLoop() {
  setThreadName("CameraReset");
  std::unique_lock<std::mutex> lk(_resetMutex);
  for (;;) {
    // The predicate also covers a request or stop that came while the loop was busy resetting: the
    // flag is already set, so there is no wait.
    _resetWake.wait(lk, [this] { return _resetStop || _resetDue; });
    if (_resetStop) return;
    _resetDue = false;
    std::vector<OrviProtoHeader> replies;
    // Taking the list together with the flag ties these replies to this reset. Two requests that
    // came before the wake-up share one reset and get two replies; one that comes after the swap
    // sets the flag again and gets its own round.
    replies.swap(_resetReplies);
    lk.unlock();
    {
      // The reset's lines, as a packet's: the camera may ask for resets back to back.
      PacketLogScope lines(_resetLines.get(), 0, [](uint32_t) { return std::string("the lines of factory resets"); });
      // An exception leaving a thread's function would terminate the process, so it is caught and
      // logged, and the loop goes on to the next request.
      try {
        _options.factoryReset();
      } catch (const std::exception& e) {
        PACKET_LOG(ERROR) << "CAM_CAMERA_RESET_FACTORY: " << e.what();
      } catch (...) {
        PACKET_LOG(ERROR) << "CAM_CAMERA_RESET_FACTORY: unknown exception";
      }
    }
    for (const OrviProtoHeader& h : replies) orvi::reply(h, orvi::RESULT_OK);
    lk.lock();
  }
}

// ---- Rotation ---------------------------------------------------------------------------

int32_t Camera::setToRotationTypeBlock(int mode) {
  // Nothing here asks for a status: the wait relies on the polling thread or on an update from the
  // camera. Calling this on the thread "Camera" would therefore stop its own polling.
  while (!hasStatus()) {
    LOG(ERROR) << "Camera not connected, wait ...";
    _options.sleepMs(500);
  }
  const uint8_t wanted = uint8_t(mode);
  // Reads the stored record afresh at each call under the lock, since the handlers replace it
  // while this method waits.
  auto rotation = [this] {
    std::lock_guard<std::recursive_mutex> lk(statusMutex);
    return cameraStatus.rotation;
  };
  if (rotation() == wanted) return 0;
  // Success is judged by the rotation in the stored status, not by the reply to the request, so
  // each try needs time for a fresh status to come in.
  if (retryUntil(
          5, [&] { return rotation() == wanted; }, [&] { setRotation(mode); },
          [&] {
            _options.sleepMs(500);
            return true;
          })) {
    LOG(WARNING) << "Camera Set to " << (mode == 0 ? "NON-ROTATE" : "ROTATE") << " successfully.";
    return 0;
  }
  LOG(ERROR) << "Camera Rotation Failed: After Trying " << 3 << " times.";
  return -1;
}
