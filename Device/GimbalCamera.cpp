// The gimbal client's view of the camera client: the zoom ratio it reads for preset poses
// and view moves, and the zoom request of a preset move.

#include "Device/Camera.h"
#include "Device/CameraStru.h"
#include "Device/Gimbal.h"

GimbalCameraPort completeCameraPort(GimbalCameraPort port) {
  const bool needsCamera = !port.ratio || !port.maxRatio || !port.setHybridZoomRatio;
  // Created here, before the gimbal client's threads, so it outlives them at process exit.
  Camera* camera = needsCamera ? Camera::Instance() : nullptr;
  if (!port.ratio) {
    port.ratio = [camera] {
      std::lock_guard<std::recursive_mutex> lk(camera->zoomMutex);
      return camera->zoomStatus.ratio;
    };
  }
  if (!port.maxRatio) {
    port.maxRatio = [camera] {
      std::lock_guard<std::recursive_mutex> lk(camera->zoomMutex);
      return camera->zoomStatus.ratioRange;
    };
  }
  if (!port.setHybridZoomRatio) {
    port.setHybridZoomRatio = [camera](int speed, float ratio, bool force) {
      camera->setHybridZoomRatio(speed, ratio, force);
    };
  }
  if (!port.fov) port.fov = [](float ratio) { return CameraUtil::getFovByRatio(ratio); };
  return port;
}
