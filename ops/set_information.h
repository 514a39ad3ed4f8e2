// Set information: the file position (kept by the driver), and every other class through the
// service, with the cache prepared before a rename or a change of the file's end, and the driver's
// own state (delete on close, the paths of its FCBs) kept in step with the service's answer.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchSetInformation;

// Applies the service's answer to a set-information request: the new delete state, the new path
// after a rename; reports the change to directory watchers and completes the request.
VOID PivraCompleteSetInformation(IrpEntry* Entry, struct EventInformation* Reply);
