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
#include "TaskFunc/CallbackZoom.h"

namespace wiring {

// Sets the options of every process-wide object above. Idempotent.
void install();

// The hub's: the gimbal and camera clients' records and moves, the zoom controller and the
// target monitor as the recipients of its settings.
AIStatus::Options hubOptions();
// The gimbal client's: its camera port on the process's camera client, which is created
// (if it is not yet) when these options are made.
Gimbal::Options gimbalOptions();
// The camera client's: the factory reset of the tracking facade.
Camera::Options cameraOptions();
// The zoom controllers': the camera client's zoom and the hub's switch, reference and speed.
ZoomPort zoomPort();

}  // namespace wiring
