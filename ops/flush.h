// Flush: the driver holds no data of its own, so a flush goes to the service for the file.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchFlush;

// Keeps the service's context for the handle and completes the flush with the service's status.
VOID PivraCompleteFlush(IrpEntry* Entry, struct EventInformation* Reply);
