#pragma once
// Readable views of the service's records: JSON texts of the hub's status block, of the
// gimbal's and the camera's status, the target registry as the user-information payload and as JSON, and the notice
// that tells the camera the service runs and which version it is.
//
// JSON objects are written with their keys in ascending byte order, indented by 2; floats
// are widened to double and written in the shortest form that reads back the same.
// Nothing here locks: callers pass copies taken under their owners' mutexes, and the
// registry views take their snapshot through the registry.

#include <map>
#include <memory>
#include <string>

#include "Buffer.h"
#include "Device/AIStatusStru.h"
#include "Device/AIStru.h"
#include "Device/CameraStru.h"
#include "UserInfo/TargetProperty.h"

// The hub's status block: 19 keys, "tracking" being the inverse of byte 2 (1 when the byte is
// 0) and "version" the service's version text; the reserved bytes have no key.
std::string to_json(const AIStatusStru& block);
std::string to_json(const GimbalStatus& status, const GimbalVersion& version);
std::string to_json(const CameraStatus& status, const CameraZoomStatus& zoom);

// 1 + 18 x n bytes: n (low 8 bits), then per target in registry order its index (low 8
// bits), its alive byte and its body box (four LE floats: xmin, ymin, xmax, ymax). A target
// without a body box or alive record writes zeros there.
std::shared_ptr<Buffer> getUserInfo();
// The same snapshot as a JSON array of {"alive", "id", "xmax", "xmin", "ymax", "ymin"}.
std::string userinfo_tojson();
// Both views of a given snapshot (index -> target).
std::shared_ptr<Buffer> getUserInfo(const std::map<int, TargetProperty>& props);
std::string userinfo_tojson(const std::map<int, TargetProperty>& props);

// Sends the ready notice to the camera: set 3, id 0x8A, type 0x12, the four version numbers
// as LE int32.
void trksvc_ready_notify();
