// Create: opens of the driver's devices and, on a volume, of the volume itself and of files and
// directories by path, and the completion of a create with the service's answer.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchCreate;

// Applies the service's answer (or a made-up one carrying only a status) to a create that was
// sent to it, and completes the create; a failure undoes the open.
VOID PivraCompleteCreate(IrpEntry* Entry, struct EventInformation* Reply);
