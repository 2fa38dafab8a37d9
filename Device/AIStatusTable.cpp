// The hub's registration table: one line per command, in registration order. Each command
// is served through AIStatus::serveCommand (the shared frame, see AIStatus.h).

#include "Device/AIStatus.h"
#include "Device/AIStatusLPadCmds.h"
#include "Device/AIStatusSelectCmds.h"
#include "Device/AIStatusSvcCmds.h"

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
      {3, 0x71, "AI_LP_GIMBAL_CTRL", 2, HubCommand::kAction, &HubLPadCommands::onGimbalCtrl},
      {3, 0x5F, "AI_LP_ACTION", 2, HubCommand::kAction, &HubLPadCommands::onAction},
      {3, 0x62, "AI_LP_PARAM_SET", 6, HubCommand::kAction, &HubLPadCommands::onParamSet},
      // acts with or without a reply: the first fetch creates the launch-pad executor
      {3, 0x69, "AI_LP_STATUS_FETCH", kAnyLength, HubCommand::kAction, &HubLPadCommands::onStatusFetch},
      HubCommand::ownFrame(7, 0x01, "car query reply", &HubSvcCommands::onQueryCarReply),
      {3, 0xB5, "CAM_CAMERA_CFG_AI", 2, HubCommand::kAction, &HubSvcCommands::onCameraCfgAi},
  };
  return table;
}
