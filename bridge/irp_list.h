// The routines of the queues between the driver and the service (their records are in
// base/queues.h).
#pragma once

#include "base/queues.h"

// Makes the list empty and open, its event not signalled and its lock free.
VOID InitializeIrpList(IrpList* List);

// An entry from the driver's IrpEntry lookaside list (not zeroed), or null; and its return.
IrpEntry* AllocateIrpEntry(VOID);
VOID FreeIrpEntry(IrpEntry* Entry);

// The first entry of List parked under SerialNumber, or null. The caller holds the list's lock.
IrpEntry* FindIrpEntry(IrpList* List, ULONG SerialNumber);

// Takes the request of an entry just unlinked from its list (the caller still holds the list's
// lock) away from its cancel routine. TRUE: the caller owns the request now and completes it, and
// the request no longer names the entry. FALSE: the request's cancel routine is running (it was
// taken by the cancellation before this exchange) and owns the request and the entry, which is
// left self-linked and marked for it; the caller touches neither again. The one exception is a
// create whose cancel routine has already run and handed the create back to its list: the next
// taker owns it.
BOOLEAN TakeParkedRequest(IrpEntry* Entry);
