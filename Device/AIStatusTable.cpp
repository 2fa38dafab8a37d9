// The hub's registration table: one line per command, in registration order. Each command
// is served through AIStatus::serveCommand (the shared frame, see AIStatus.h).

#include "Device/AIStatus.h"
#include "Device/AIStatusGimbalCmds.h"
#include "Device/AIStatusPresetCmds.h"
#include "Device/AIStatusCameraCmds.h"
#include "Device/AIStatusLPadCmds.h"
#include "Device/AIStatusSelectCmds.h"
#include "Device/AIStatusSvcCmds.h"

// The table is built on the first call and shared from then on; the language makes that first
// initialisation thread-safe. The length column is what lets handlers read fixed offsets without
// checking: 0x65 is listed with 16 bytes, which covers the four floats that onSelectByBox reads at
// 0, 4, 8 and 12. Change a length and the handler's reads together. A line with kAnyLength, or
// with a second length from orLength, gives no such promise, so its handler must look at the size
// before reading, as onClipsCfg and setPitchBound do.
const std::vector<HubCommand>& hubCommandTable() {
  static const std::vector<HubCommand> table{
      // set, id, name, payload length, kind, handler; optional fields by name (HubCommand::orLength,
      // loggedAsWarning, padBadLength, ownFrame)
      {3, 0x9F, "V0_TRK_SVC_DUMP_IMAGE", kAnyLength, HubCommand::kAction, &HubSvcCommands::onDumpImage},
      {3, 0x90, "V0_TRK_SVC_CONFIG_HANDPOSE_SPECIFIED", 2, HubCommand::kAction, &HubSvcCommands::onConfigHandposeSpecified},
      {3, 0x91, "V0_TRK_SVC_CONFIG_CTRL_MODE", 1, HubCommand::kAction, &HubSvcCommands::onConfigCtrlMode},
      {3, 0xA3, "TRK_SVC_GET_AUTOZOOM_SPEED", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onGetAutoZoomSpeed},
      {3, 0xA2, "TRK_SVC_SET_AUTOZOOM_SPEED", 4, HubCommand::kAction, &HubSvcCommands::onSetAutoZoomSpeed},
      {3, 0xA1, "TRK_SVC_GET_AUTOZOOM_SCALE", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onGetAutoZoomScale},
      {3, 0xA0, "TRK_SVC_SET_AUTOZOOM_SCALE", 4, HubCommand::kAction, &HubSvcCommands::onSetAutoZoomScale},
      {3, 0x85, "TRK_SVC_GET_PC_PITCH_MAX", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onGetPitchMax},
      {3, 0x88, "TRK_SVC_GET_PC_PITCH_MIN", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onGetPitchMin},
      {3, 0x86, "TRK_SVC_GET_PC_KEEP_SECONDS", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onGetKeepSeconds},
      // the empty payload takes the gimbal's current pitch
      HubCommand{3, 0x82, "TRK_SVC_SET_PC_PITCH_MAX", 4, HubCommand::kAction, &HubSvcCommands::onSetPitchMax}.orLength(0),
      HubCommand{3, 0x87, "TRK_SVC_SET_PC_PITCH_MIN", 4, HubCommand::kAction, &HubSvcCommands::onSetPitchMin}.orLength(0),
      {3, 0x83, "TRK_SVC_SET_PC_KEEP_SECONDS", 4, HubCommand::kAction, &HubSvcCommands::onSetKeepSeconds},
      // a wrong length answers 255 and a value 0.0
      HubCommand{3, 0x3E, "AI_GIMBAL_MOVE_TO_SLEEP_OR_WAKE", 13, HubCommand::kAction, &HubGimbalCommands::onSleepOrWake}
          .loggedAsWarning()
          .padBadLength(4),
      // gimbal presets: "[CMD]" at warning severity; every one acts whether or not a reply is wanted
      HubCommand{3, 0x35, "AI_GIMBAL_PRESET_SET_INIT", 16, HubCommand::kAction, &HubPresetCommands::onSetInit}.loggedAsWarning(),
      HubCommand{3, 0x37, "AI_GIMBAL_PRESET_SET_LOST", 16, HubCommand::kAction, &HubPresetCommands::onSetLost}.loggedAsWarning(),
      HubCommand{3, 0x36, "AI_GIMBAL_PRESET_GET_INIT", kAnyLength, HubCommand::kAction, &HubPresetCommands::onGetInit}.loggedAsWarning(),
      HubCommand{3, 0x38, "AI_GIMBAL_PRESET_GET_LOST", kAnyLength, HubCommand::kAction, &HubPresetCommands::onGetLost}.loggedAsWarning(),
      HubCommand{3, 0x3A, "AI_GIMBAL_PRESET_TRG_INIT", kAnyLength, HubCommand::kAction, &HubPresetCommands::onTriggerInit}.loggedAsWarning(),
      // the init preset -1, exactly as 0x3A
      HubCommand{3, 0x3B, "AI_GIMBAL_PRESET_TRG_LOST", kAnyLength, HubCommand::kAction, &HubPresetCommands::onTriggerInit}.loggedAsWarning(),
      HubCommand{3, 0x30, "AI_GIMBAL_PRESET_ADD", 20, HubCommand::kAction, &HubPresetCommands::onAdd}.loggedAsWarning(),
      HubCommand{3, 0x31, "AI_GIMBAL_PRESET_REMOVE", 4, HubCommand::kAction, &HubPresetCommands::onRemove}.loggedAsWarning(),
      HubCommand{3, 0x32, "AI_GIMBAL_PRESET_QUERY", kAnyLength, HubCommand::kAction, &HubPresetCommands::onQuery}.loggedAsWarning(),
      HubCommand{3, 0x33, "AI_GIMBAL_PRESET_TRIGGER", 4, HubCommand::kAction, &HubPresetCommands::onTrigger}.loggedAsWarning(),
      // checks its own length: more than 7 bytes, then exactly 8 + the name's length
      HubCommand{3, 0x3C, "V0_AI_GIMBAL_PRESET_SET_NAME", kAnyLength, HubCommand::kAction, &HubPresetCommands::onSetName}.loggedAsWarning(),
      HubCommand{3, 0x3D, "V0_AI_GIMBAL_PRESET_GET_NAME", 4, HubCommand::kAction, &HubPresetCommands::onGetName}.loggedAsWarning(),
      {3, 0x50, "TRK_SVC_INFO_FETCH", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onInfoFetch},
      {3, 0x52, "TRK_SVC_GIMBAL_INFO_FETCH", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onGimbalInfoFetch},
      {3, 0x5A, "TRK_SVC_FETCH_USER_INFO", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onFetchUserInfo},
      {3, 0x51, "TRK_SVC_FUNC_CFG", 2, HubCommand::kAction, &HubSvcCommands::onFuncCfg},
      {3, 0x55, "TRK_SVC_SET_SPEED_MODE", 1, HubCommand::kAction, &HubSvcCommands::onSetSpeedMode},
      {3, 0x56, "TRK_SVC_SET_OFFSET_FLOAT_X", 4, HubCommand::kAction, &HubSvcCommands::onSetOffsetX},
      {3, 0x58, "TRK_SVC_SET_OFFSET_FLOAT_Y", 4, HubCommand::kAction, &HubSvcCommands::onSetOffsetY},
      {3, 0x53, "TRK_SVC_MOVE_VIEW_BY_POINT", 8, HubCommand::kAction, &HubSvcCommands::onMoveViewByPoint},
      {3, 0x5B, "TRK_SVC_HANDPOSE_CFG", 2, HubCommand::kAction, &HubSvcCommands::onHandposeCfg},
      {3, 0x5D, "TRK_SVC_GET_HP_INTERP_LIST", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onGetHpInterpList},
      // always 255: no clip setting is kept
      {3, 0x57, "TRK_SVC_CLIPS_CFG", kAnyLength, HubCommand::kAction, &HubSvcCommands::onClipsCfg},
      {3, 0x63, "TRK_SVC_SEL_BY_POINT", 8, HubCommand::kAction, &HubSelectCommands::onSelectByPoint},
      {3, 0x64, "TRK_SVC_DIRECT_SEL_BY_POINT", 8, HubCommand::kAction, &HubSelectCommands::onSelectByPoint},
      {3, 0x66, "TRK_SVC_DIRECT_REMOVE", kAnyLength, HubCommand::kAction, &HubSelectCommands::onRemove},
      {3, 0x65, "TRK_SVC_SEL_BY_BBOX", 16, HubCommand::kAction, &HubSelectCommands::onSelectByBox},
      {3, 0x67, "TRK_SVC_SEL_BY_DEFAULT", 1, HubCommand::kAction, &HubSelectCommands::onSelectByDefault},
      {3, 0x6C, "TRK_SVC_STATUS_FETCH", kAnyLength, HubCommand::kFetch, &AIStatus::onStatusFetch},
      {3, 0x92, "V0_TRK_SVC_FETCH_SHORT_STATUS", kAnyLength, HubCommand::kFetch, &HubSvcCommands::onFetchShortStatus},
      {3, 0x93, "V0_TRK_SVC_SET_HANDPOSE_ZRATIO", 4, HubCommand::kAction, &HubSvcCommands::onSetHandposeZratio},
      {3, 0x54, "AI_APP_TEST_FUNC_HANDPOSE", kAnyLength, HubCommand::kNoReply, &HubSvcCommands::onTestHandpose},
      {3, 0x6B, "AI_UG_NOTIFIED", kAnyLength, HubCommand::kAction, &HubSvcCommands::onUpgradeNotified},
      {3, 0x21, "AI_GIMBAL_TRIGGER", 1, HubCommand::kAction, &HubGimbalCommands::onTrigger},
      {3, 0x29, "AI_GIMBAL_CFG", 2, HubCommand::kAction, &HubGimbalCommands::onCfg},
      {3, 0x23, "AI_GIMBAL_SET_ANGLE_OR_SPEED", 13, HubCommand::kAction, &HubGimbalCommands::onSetAngleOrSpeed},
      {3, 0x25, "AI_GIMBAL_SPEED_TIME", 24, HubCommand::kAction, &HubGimbalCommands::onSpeedTime},
      {3, 0x27, "AI_GIMBAL_SPEED_DEGREE", 24, HubCommand::kAction, &HubGimbalCommands::onSpeedDegree},
      {3, 0x28, "AI_GIMBAL_TIME_DEGREE", 36, HubCommand::kAction, &HubGimbalCommands::onTimeDegree},
      {3, 0x2C, "AI_GIMBAL_STATUS_FETCH", kAnyLength, HubCommand::kFetch, &HubGimbalCommands::onStatusFetch},
      {3, 0x2B, "AI_GIMBAL_TEST_STOP", kAnyLength, HubCommand::kAction, &HubGimbalCommands::onTestStop},
      {3, 0x24, "AI_GIMBAL_GET_TEST_RESULT", kAnyLength, HubCommand::kFetch, &HubGimbalCommands::onGetTestResult},
      {3, 0x2A, "AI_GIMBAL_TEST", 9, HubCommand::kAction, &HubGimbalCommands::onTest},
      {3, 0x4B, "AI_CAM_FETCH_ZOOM_RATIO", kAnyLength, HubCommand::kFetch, &HubCameraCommands::onFetchZoomRatio},
      {3, 0x4D, "AI_CAM_FETCH_HYBRID_ZOOM_RATIO", kAnyLength, HubCommand::kFetch, &HubCameraCommands::onFetchHybridZoomRatio},
      {3, 0x4C, "AI_CAM_FETCH_SENSOR_TICKS", kAnyLength, HubCommand::kFetch, &HubCameraCommands::onFetchSensorTicks},
      {3, 0x4A, "AI_CAM_FETCH_ZOOM_STEP", kAnyLength, HubCommand::kFetch, &HubCameraCommands::onFetchZoomStep},
      {3, 0x47, "AI_CAM_SET_ZOOM_RATIO", 5, HubCommand::kAction, &HubCameraCommands::onSetZoomRatio},
      {3, 0x48, "AI_CAM_SET_ZOOM_HYBRID_RATIO", 5, HubCommand::kAction, &HubCameraCommands::onSetZoomRatio},
      {3, 0x49, "AI_CAM_STOP_ZOOM", kAnyLength, HubCommand::kAction, &HubCameraCommands::onStopZoom},
      {3, 0x4F, "AI_CAM_STOP_HYBRID_ZOOM", kAnyLength, HubCommand::kAction, &HubCameraCommands::onStopHybridZoom},
      // answered by the mirror change task
      {3, 0x44, "AI_CAM_SET_MIRROR", 1, HubCommand::kAction, &HubCameraCommands::onSetMirror},
      {3, 0x71, "AI_LP_GIMBAL_CTRL", 2, HubCommand::kAction, &HubLPadCommands::onGimbalCtrl},
      {3, 0x5F, "AI_LP_ACTION", 2, HubCommand::kAction, &HubLPadCommands::onAction},
      {3, 0x62, "AI_LP_PARAM_SET", 6, HubCommand::kAction, &HubLPadCommands::onParamSet},
      // acts with or without a reply: the first fetch creates the launch-pad executor
      {3, 0x69, "AI_LP_STATUS_FETCH", kAnyLength, HubCommand::kAction, &HubLPadCommands::onStatusFetch},
      HubCommand::ownFrame(7, 0x01, "car query reply", &HubSvcCommands::onQueryCarReply),
      {3, 0xB5, "CAM_CAMERA_CFG_AI", 2, HubCommand::kAction, &HubSvcCommands::onCameraCfgAi},
  };
  // The reference stays valid until the program's static objects are destroyed, and the vector is
  // const, so callers can keep pointers to its lines. Each pair of set and id occurs once, and a
  // new line should keep it so. Handlers, however, may be shared: 0x63 and 0x64 both run
  // onSelectByPoint, 0x47 and 0x48 both run onSetZoomRatio, and 0x3A and 0x3B both run
  // onTriggerInit. A change to one of these handlers therefore alters two commands.
  return table;
}
