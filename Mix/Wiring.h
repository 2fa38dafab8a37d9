#pragma once
// The one wiring place of the service: it alone connects the process's objects to one
// another. Modules take their collaborators as ports in their `Options` (a std::function per
// thing they use of another module) and never reach for another module's singleton to fill
// an empty port; the accessors whose names are fixed (AIStatus::Instance(), Gimbal::Instance(),
// Camera::Instance(), singleton_StaticZoomController()) build their object with the options
// set here (ProcessOptions<...>).
//
// trkhost's main calls install() before it creates any of them. A test that wants the
// process's objects connected the way the service connects them calls install() too, or
// starts from one of the option sets below and replaces the ports it fakes.
//
// Adding a collaborator: add a port to the module's Options (empty: does nothing), then fill
// it in here.

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "TaskFunc/CallbackCtrl.h"
#include "Launchpad/LPExecutor.h"
#include "Launchpad/LPadBase.h"
#include "Select/SelectApp.h"
#include "TaskFunc/CallbackZoom.h"
#include "TaskFunc/Controller.h"

namespace wiring {

// Sets the options of every process-wide object above. Idempotent.
void install();

// The hub's: the gimbal and camera clients' records and moves, the zoom controller and the
// target monitor as the recipients of its settings, the tracking facade's clear.
AIStatus::Options hubOptions();
// The gimbal client's: its camera port on the process's camera client, which is created
// (if it is not yet) when these options are made.
Gimbal::Options gimbalOptions();
// The camera client's: the factory reset of the tracking facade.
Camera::Options cameraOptions();
// The zoom controllers': the camera client's zoom and the hub's switch, reference and speed.
ZoomPort zoomPort();
// The framing controller's: the hub's block values and the registry's alive record.
Controller::Options controllerOptions();
// The gimbal speed controller's: the hub's block values, the camera client's flags and zoom,
// the gimbal client's measured speeds and its speed-and-time request.
GimbalController::Options gimbalControllerOptions();
// The values of the hub's block that the two controllers read, copied under the hub's mutex.
ControlHubView controlHubView();
// The launch pad's: the zoom steppers' port (the process's zoom port above).
LaunchpadOptions launchpadOptions();
// The launch-pad executor's: the registry's target count, the camera client's status, the
// gimbal client's view byte and the hub's block; the clients and the hub are created (if
// they are not yet) when these options are made, so they outlive the executor at exit.
LPadExecutor::Options launchpadExecutorOptions();
// The selection's: the framing controller's per-target reset, the distance observer's
// restart, the gimbal speed controller's target-change decays, the hub's target-found notice.
commif::selection::Options selectionOptions();

}  // namespace wiring
