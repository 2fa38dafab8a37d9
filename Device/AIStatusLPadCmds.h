#pragma once
// The hub's launch-pad commands (command set 3): switch the pan and pitch axes (0x71), start
// a program (0x5F) or set its parameters (0x62), both refused with 254 in this version (no
// program starts from a device), and fetch the launch-pad status record (0x69). Each runs
// inside the hub's handler frame (AIStatus::serveCommand), which has refused responses,
// logged "[CMD] <NAME>" and checked the payload length of the table line.
//
// The launch pad sits above the hub: the handlers reach it only through the hub's options
// (launchpadStatus, launchpadCategoryValid, launchpadActionValid), which the wiring place
// fills. An empty port does nothing: no record, no valid category or action.
//
// The status fetch acts whether or not a reply is wanted: its first call in the process
// creates the launch-pad executor (and its thread "launchpad").

#include "Device/AIStatus.h"

// The buffer the status fetch lets the launch pad write its record into; the launch pad
// keeps its record within it (checked at compile time there).
constexpr int kLPadFetchBufferSize = 1024;

struct HubLPadCommands {
  // 0x71: pan u8, pitch u8; each 0 or 1 is stored in the block, other values leave the axis.
  static void onGimbalCtrl(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x5F: category u8, action u8; 254, with the refusal line when both are valid.
  static void onAction(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x62: 6 bytes, not decoded; 254 with the refusal line.
  static void onParamSet(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x69: 0, then the launch-pad status record.
  static void onStatusFetch(AIStatus& hub, const HubRequest& rq, HubReply& out);

  // "Do not support LaunchPad in current version: " and the service version.
  static std::string refusalText();
};
