// Byte-range locks: kept by the service (every request goes to it) or, per mount, by the driver in
// the FCB's FILE_LOCK, where reads find them.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchLock;

// Completes a lock request with the service's status.
VOID PivraCompleteLock(IrpEntry* Entry, struct EventInformation* Reply);

// Carries out a lock request with the FCB's FILE_LOCK once any oplock break it causes is over. The
// request is always consumed: granted, queued, refused, or failed here. Call it holding no FCB
// resource: the break's acknowledgement takes the FCB's main resource.
NTSTATUS PivraProcessFileLock(PIRP Irp);
