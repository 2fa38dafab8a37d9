#pragma once
// The device clients and the hub as the pads use them: one copy of a record under its
// owner's mutex per read, one edit of the hub's block per change (touching only its bytes).

#include <functional>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"

namespace lpad {

inline float cameraRatio() { return Camera::Instance()->getZoomStatus().ratio; }
inline float cameraMaxRatio() { return Camera::Instance()->getZoomStatus().ratioRange; }
inline GimbalStatus gimbalStatus() { return Gimbal::Instance()->status(); }
inline uint8_t gimbalView() { return gimbalStatus().view; }
inline AIStatusStru hubBlock() { return AIStatus::Instance()->getBlock(); }
inline void editHub(const std::function<void(AIStatusStru&)>& edit) { AIStatus::Instance()->updateBlock(edit); }

}  // namespace lpad
