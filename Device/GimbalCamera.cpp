// The gimbal client's view of the camera client: the zoom ratio it reads for preset poses
// and view moves, and the zoom request of a preset move. The service's port is connected to
// the camera client in the wiring place; what is left empty here reads the zoom record's
// defaults and sends nothing.

#include "Device/CameraStru.h"
#include "Device/Gimbal.h"

GimbalCameraPort completeCameraPort(GimbalCameraPort port) {
  if (!port.ratio) port.ratio = [] { return CameraZoomStatus{}.ratio; };
  if (!port.maxRatio) port.maxRatio = [] { return CameraZoomStatus{}.ratioRange; };
  if (!port.setHybridZoomRatio) port.setHybridZoomRatio = [](int, float, bool) {};
  if (!port.fov) port.fov = [](float ratio) { return CameraUtil::getFovByRatio(ratio); };
  return port;
}
