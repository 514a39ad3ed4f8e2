// Write: the data of every write travels to the service in a message; a write whose message would
// exceed EVENT_WRITE_NOTICE_THRESHOLD bytes sends a short notice, and the service fetches the full
// message by the notice's serial number.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchWrite;

// Applies the service's answer to a write: the handle's new context, the bytes written (never
// more than the write's length), the file position of a synchronous handle; frees a full message
// the service never fetched; completes the request.
VOID PivraCompleteWrite(IrpEntry* Entry, struct EventInformation* Reply);
