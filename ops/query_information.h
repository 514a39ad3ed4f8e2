// Query information: the position and name of a handle's file answered here, every other class
// by the service.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchQueryInformation;

// Copies the service's answer into the caller's buffer (the handle's position put into a
// FileAllInformation answer) and completes the request.
VOID PivraCompleteQueryInformation(IrpEntry* Entry, struct EventInformation* Reply);
