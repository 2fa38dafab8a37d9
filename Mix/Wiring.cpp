#include "Mix/Wiring.h"

#include "Device/CameraStru.h"
#include "Mix/CommInterface.h"
#include "ProcessOptions.h"
#include "UserInfo/TargetMonitor.h"

namespace wiring {

AIStatus::Options hubOptions() {
  AIStatus::Options o;
  o.gimbalStatus = [] { return Gimbal::Instance()->status(); };
  o.gimbalVersion = [] { return Gimbal::Instance()->version(); };
  o.moveByViewOffset = [](float dx, float dy) { Gimbal::Instance()->moveByViewOffset(dx, dy); };
  o.cameraFlip = [] { return Camera::Instance()->getCameraStatus().flip != 0; };
  o.cameraMaxRatio = [] { return Camera::Instance()->getZoomStatus().ratioRange; };
  o.zoomScaleChanged = [](float scale) { singleton_StaticZoomController()->set_zoomscale(scale); };
  o.zoomSpeedChanged = [](int speed) { singleton_StaticZoomController()->zoomSpeed.store(speed); };
  // Never creates the controller: its construction reads the hub, which may be reloading
  // inside its own construction.
  o.zoomSettingsReloaded = [](float scale, int speed) {
    if (std::shared_ptr<StaticZoomController> zoom = existing_StaticZoomController()) {
      zoom->set_zoomscale(scale);
      zoom->zoomSpeed.store(speed);
    }
  };
  o.keepWindowChanged = [](int samples) {
    singleton_TargetMonitor()->target_keep_outside_ref_position->resize(samples);
  };
  return o;
}

Gimbal::Options gimbalOptions() {
  Gimbal::Options o;
  // Created here, before the gimbal client's threads, so it outlives them at process exit.
  Camera* camera = Camera::Instance();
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
  o.factoryReset = [] { commif::factory_reset(); };
  return o;
}

ZoomPort zoomPort() {
  ZoomPort port;
  port.ratio = [] { return Camera::Instance()->getZoomStatus().ratio; };
  port.maxRatio = [] { return Camera::Instance()->getZoomStatus().ratioRange; };
  port.setZoomRatio = [](int speed, float ratio, bool force) { Camera::Instance()->setZoomRatio(speed, ratio, force); };
  port.stopZoom = [](bool force) { Camera::Instance()->stopZoom(force); };
  port.autoZoomOn = [] { return AIStatus::Instance()->getBlock().autoZoom != 0; };
  port.refScale = [] { return AIStatus::Instance()->autoZoomScale.load(); };
  port.refSpeed = [] { return int32_t(AIStatus::Instance()->autoZoomSpeed.load()); };
  return port;
}

void install() {
  ProcessOptions<AIStatus::Options>::setMaker(hubOptions);
  ProcessOptions<Gimbal::Options>::setMaker(gimbalOptions);
  ProcessOptions<Camera::Options>::setMaker(cameraOptions);
  ProcessOptions<ZoomPort>::setMaker(zoomPort);
}

}  // namespace wiring
