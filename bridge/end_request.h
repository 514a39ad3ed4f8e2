// Ending a parked request without the service's answer (cancellation, unmount, a failed re-park).
#pragma once

#include "base/control_blocks.h"

// Completes the entry's request with Status; a create that has a handle control block is ended
// through the driver's create finisher instead, so that its open is undone. The entry stays the
// caller's.
VOID EndParkedRequest(struct DCB* Dcb, IrpEntry* Entry, NTSTATUS Status);

// The same for a create that has no entry (it was never parked, or its entry is gone).
VOID EndCreateWithoutEntry(struct DCB* Dcb, PIRP Irp, NTSTATUS Status);
