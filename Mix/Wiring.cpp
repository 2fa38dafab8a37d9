/*
 * Connects the hub, gimbal, camera, controllers, launch pad and selection by filling their option
 * structures with small callbacks. Each maker function builds one structure, and install registers
 * the makers by option type. Many callbacks look up their target object only when called, which
 * lets classes that refer to one another be constructed without a cycle. The gimbal and launch pad
 * makers instead create the objects they need at once, because the order of construction decides
 * the order of destruction at exit.
 */
#include "Mix/Wiring.h"

#include "Device/CameraStru.h"
#include "Mix/CommInterface.h"
#include "ProcessOptions.h"
#include "Select/SelectApp.h"
#include "TaskFunc/CallbackCtrl.h"
#include "TaskFunc/CallbackDistance.h"
#include "TaskFunc/Controller.h"
#include "UserInfo/TargetMonitor.h"

namespace wiring {

// Building these options creates no device: every Instance call sits inside a callback. That
// matters because the references run in a circle: the hub calls the camera, and the camera's
// factory reset calls the hub and the gimbal.
AIStatus::Options hubOptions() {
  AIStatus::Options o;
  o.gimbalStatus = [] { return Gimbal::Instance()->status(); };
  o.gimbalVersion = [] { return Gimbal::Instance()->version(); };
  o.moveByViewOffset = [](float dx, float dy) { Gimbal::Instance()->moveByViewOffset(dx, dy); };
  o.cameraFlip = [] { return Camera::Instance()->getCameraStatus().flip != 0; };
  o.cameraHasStatus = [] { return Camera::Instance()->hasStatus(); };
  // The upper zoom limit is the ratioRange field of the zoom status; the other makers here use the
  // same field.
  o.cameraMaxRatio = [] { return Camera::Instance()->getZoomStatus().ratioRange; };
  o.cameraStatus = [] { return Camera::Instance()->getCameraStatus(); };
  o.cameraZoom = [] { return Camera::Instance()->getZoomStatus(); };
  o.setHybridZoomRatio = [](int speed, float ratio, bool force) {
    Camera::Instance()->setHybridZoomRatio(speed, ratio, force);
  };
  o.stopZoom = [](bool force) { Camera::Instance()->stopZoom(force); };
  o.stopHybridZoom = [](bool force) { Camera::Instance()->stopHybridZoom(force); };
  o.setMirrorAndFlip = [](bool mirror, bool flip) { Camera::Instance()->setMirrorAndFlip(mirror, flip); };
  o.clearTargets = [] { commif::clear(); };
  // This and the speed callback below go through the singleton accessor, whereas the reload
  // callback takes the controller only if it already exists.
  o.zoomScaleChanged = [](float scale) { singleton_StaticZoomController()->set_zoomscale(scale); };
  o.zoomSpeedChanged = [](int speed) { singleton_StaticZoomController()->zoomSpeed.store(speed); };
  // Never creates the controller: its construction reads the hub, which may be reloading
  // inside its own construction.
  o.zoomSettingsReloaded = [](float scale, int speed) {
    // With no controller yet, the values are dropped here without loss, since a controller built
    // later reads the hub itself. The shared pointer keeps an existing one alive during both
    // updates.
    if (std::shared_ptr<StaticZoomController> zoom = existing_StaticZoomController()) {
      zoom->set_zoomscale(scale);
      zoom->zoomSpeed.store(speed);
    }
  };
  o.keepWindowChanged = [](int samples) {
    singleton_TargetMonitor()->target_keep_outside_ref_position->resize(samples);
  };
  o.gimbal = [] { return Gimbal::Instance(); };
  o.cameraMirror = [] { return Camera::Instance()->getCameraStatus().mirror != 0; };
  o.fakeSelect = [] { commif::selection::fake_select(); };

  // The launch pad, above the hub: its executor (made by the first status fetch) and validators.
  o.launchpadStatus = [](unsigned char* out, int* length) { LPadExecutor::Get()->serialize(out, length); };
  o.launchpadCategoryValid = [](int category) {
    // Only the validity is wanted; the converted category is discarded. The action check below
    // works the same way.
    LPadCategory c;
    return getLPadCategory(category, &c);
  };
  o.launchpadActionValid = [](int action) {
    LPadExeAction a;
    return getLPadExeAction(action, &a);
  };
  return o;
}

Gimbal::Options gimbalOptions() {
  Gimbal::Options o;
  // Created here, before the gimbal client's threads, so it outlives them at process exit.
  Camera* camera = Camera::Instance();
  // The callbacks capture the pointer obtained above, so they do not go through Instance again on
  // the gimbal's threads.
  o.camera.ratio = [camera] { return camera->getZoomStatus().ratio; };
  o.camera.maxRatio = [camera] { return camera->getZoomStatus().ratioRange; };
  o.camera.setHybridZoomRatio = [camera](int speed, float ratio, bool force) {
    camera->setHybridZoomRatio(speed, ratio, force);
  };
  o.camera.fov = [](float ratio) { return CameraUtil::getFovByRatio(ratio); };
  return o;
}

Camera::Options cameraOptions() {
  Camera::Options o;
  // Calling this from the camera runs the whole reset on the camera's calling thread, including
  // the hub and gimbal reloads.
  o.factoryReset = [] { commif::factory_reset(); };
  return o;
}

// The port for auto zoom: measured ratio and limit from the camera, switch and reference values
// from the hub. Nothing is cached, so each call sees the present state.
ZoomPort zoomPort() {
  ZoomPort port;
  port.ratio = [] { return Camera::Instance()->getZoomStatus().ratio; };
  port.maxRatio = [] { return Camera::Instance()->getZoomStatus().ratioRange; };
  // This port uses setZoomRatio, while the hub and gimbal options use setHybridZoomRatio; the two
  // are separate camera calls and should not be swapped by accident.
  port.setZoomRatio = [](int speed, float ratio, bool force) { Camera::Instance()->setZoomRatio(speed, ratio, force); };
  port.stopZoom = [](bool force) { Camera::Instance()->stopZoom(force); };
  // The switch is a byte in the hub's block, read through a copy of the block; the two reference
  // values are atomics beside it and are loaded singly.
  port.autoZoomOn = [] { return AIStatus::Instance()->getBlock().autoZoom != 0; };
  port.refScale = [] { return AIStatus::Instance()->autoZoomScale.load(); };
  port.refSpeed = [] { return int32_t(AIStatus::Instance()->autoZoomSpeed.load()); };
  return port;
}

ControlHubView controlHubView() {
  static AIStatus* const hub = AIStatus::Instance();  // once: the per-frame read stays a copy
  // One copy is taken and all fields come from it, so the view cannot mix values from before and
  // after a hub change. Calling getBlock for each field would lose that.
  const AIStatusStru block = hub->getBlock();
  ControlHubView v;
  v.xoffset = block.xoffset;
  v.yoffset = block.yoffset;
  v.trackingOff = block.trackingOff;
  v.speedMode = block.speedMode;
  v.targetType = block.targetType;
  v.pan = block.pan;
  v.pitch = block.pitch;
  v.ctrlMode = block.ctrl_mode;
  return v;
}

Controller::Options controllerOptions() {
  Controller::Options o;
  o.hub = controlHubView;
  // The result is dropped, so the controller is not told when the registry refuses the record.
  o.updateAlive = [](const TargetProperty& prop) { commif::update_alive(prop); };
  return o;
}

GimbalController::Options gimbalControllerOptions() {
  GimbalController::Options o;
  o.hub = controlHubView;
  o.cameraFlags = [] {
    // Both flags come from one status read, so they describe the same moment. The two measured
    // speeds below are read the same way.
    const CameraStatus status = Camera::Instance()->getCameraStatus();
    GimbalController::CameraFlags flags;
    flags.mirror = status.mirror != 0;
    flags.flip = status.flip != 0;
    return flags;
  };
  o.zoomRatio = [] { return Camera::Instance()->getZoomStatus().ratio; };
  o.maxZoomRatio = [] { return Camera::Instance()->getZoomStatus().ratioRange; };
  o.gimbalSpeeds = [] {
    const GimbalStatus status = Gimbal::Instance()->status();
    GimbalController::MeasuredSpeeds speeds;
    speeds.pitch_v = status.pitch_v;
    speeds.yaw_v = status.yaw_v;
    return speeds;
  };
  // The order is three speeds, then three times, each as roll, pitch, yaw. All arguments in a
  // group share a type, so the compiler would not notice a swap.
  o.setSpeedTime = [](float roll, float pitch, float yaw, int rollTime, int pitchTime, int yawTime) {
    Gimbal::Instance()->setSpeedTime(roll, pitch, yaw, rollTime, pitchTime, yawTime);
  };
  return o;
}

// ---- launch pad ----
LaunchpadOptions launchpadOptions() {
  LaunchpadOptions o;
  // The launch pad gets its own port built by the same maker that install registers for ZoomPort,
  // so both behave alike.
  o.zoom = zoomPort();
  return o;
}

LPadExecutor::Options launchpadExecutorOptions() {
  LPadExecutor::Options o;
  // Made here, before the executor, so that they outlive its thread at the process's exit.
  commif::target_num();
  // Static objects are destroyed in reverse order of construction, so those created here go after
  // the executor. The target_num call above serves the same end: its result is ignored, and it is
  // made to bring the registry into being.
  Camera* camera = Camera::Instance();
  Gimbal* gimbal = Gimbal::Instance();
  AIStatus* hub = AIStatus::Instance();
  // The registry counts in size_t and the executor takes an int, hence the cast.
  o.targetCount = [] { return int(commif::target_num()); };
  o.cameraStatus = [camera] { return camera->getCameraStatus(); };
  o.gimbalView = [gimbal] { return gimbal->status().view; };
  o.hubBlock = [hub] { return hub->getBlock(); };
  return o;
}

// ---- selection ----
commif::selection::Options selectionOptions() {
  commif::selection::Options o;
  o.up.resetTarget = [] {
    // The single controller may be absent, and then there is nothing to reset. The local shared
    // pointer keeps it alive until resetTarget returns, even if the owner lets go of it meanwhile.
    if (std::shared_ptr<SingleController> single = singleton_Controller()->single) single->resetTarget();
  };
  // Setting the sample count to zero makes the distance observer begin its count again for the new
  // selection.
  o.up.restartDistance = [] { singleton_DistanceObserver()->samples.store(0); };
  o.up.decayXSpd = [](float speed) { singleton_GimbalController()->decayXSpd(speed); };
  o.up.decayYSpd = [](float speed) { singleton_GimbalController()->decayYSpd(speed); };
  o.up.targetFoundNotify = [](int destination) { AIStatus::Instance()->targetfoundnotify(destination); };
  return o;
}

// Hands over the maker functions themselves, not finished options. A maker must be in place before
// the options of its type are asked for, so call this before first using any of these classes. A
// new option type needs its own line here.
void install() {
  ProcessOptions<AIStatus::Options>::setMaker(hubOptions);
  ProcessOptions<Gimbal::Options>::setMaker(gimbalOptions);
  ProcessOptions<Camera::Options>::setMaker(cameraOptions);
  ProcessOptions<ZoomPort>::setMaker(zoomPort);
  ProcessOptions<Controller::Options>::setMaker(controllerOptions);
  ProcessOptions<GimbalController::Options>::setMaker(gimbalControllerOptions);
  ProcessOptions<LaunchpadOptions>::setMaker(launchpadOptions);
  ProcessOptions<LPadExecutor::Options>::setMaker(launchpadExecutorOptions);
  ProcessOptions<commif::selection::Options>::setMaker(selectionOptions);
}

}  // namespace wiring
