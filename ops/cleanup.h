// Cleanup: the last handle of a file object is closed.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchCleanup;

// Applies the service's answer to a cleanup: the handle's byte-range locks and change
// notifications are released whatever the service said; completes the request.
VOID PivraCompleteCleanup(IrpEntry* Entry, struct EventInformation* Reply);
