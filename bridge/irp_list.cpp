// The queues between the driver and the service.

#include "bridge/irp_list.h"

#include "base/global.h"

// InitializeIrpList: makes the list empty, its not-empty event (notification) not signalled and
// its spin lock free. Takes no lock: the list is not yet shared.
VOID InitializeIrpList(IrpList* List) {
    InitializeListHead(&List->ListHead);
    KeInitializeEvent(&List->NotEmpty, NotificationEvent, FALSE);
    KeInitializeSpinLock(&List->SpinLock);
    List->Closed = FALSE;
}

// AllocateIrpEntry: an entry from the non-paged lookaside list created at load; null when the
// list has none and no memory can be had.
IrpEntry* AllocateIrpEntry(VOID) {
    return (IrpEntry*)ExAllocateFromNPagedLookasideList(&PivraIrpEntryLookasideList);
}

// FreeIrpEntry: returns an entry that is in no list and names no request any more, with the rights
// of the global wait it held. May run under a list's spin lock (non-paged pool only).
VOID FreeIrpEntry(IrpEntry* Entry) {
    ReleaseCallerRights(&Entry->Caller);
    ExFreeToNPagedLookasideList(&PivraIrpEntryLookasideList, Entry);
}

// FindIrpEntry: a walk from the oldest entry; the caller holds the list's spin lock. Serial number
// 0 names no message (parked waits and parked creates carry it), so it finds nothing: a reply,
// fetch or time-out reset of 0 cannot reach a request that no message announced.
IrpEntry* FindIrpEntry(IrpList* List, ULONG SerialNumber) {
    if (SerialNumber == 0) {
        return NULL;
    }
    for (PLIST_ENTRY link = List->ListHead.Flink; link != &List->ListHead; link = link->Flink) {
        IrpEntry* entry = CONTAINING_RECORD(link, IrpEntry, ListEntry);
        if (entry->SerialNumber == SerialNumber) {
            return entry;
        }
    }
    return NULL;
}

// TakeParkedRequest: the exchange of the cancel routine with null decides the owner; it runs under
// the list's spin lock, which the cancel routines take before they touch the entry. A null routine
// means IoCancelIrp took it: the cancel routine is running or about to, and the request may be
// completed (and freed) by nobody else. A create whose cancel routine has handed it back is the
// taker's: that cancel routine has finished with it.
BOOLEAN TakeParkedRequest(IrpEntry* Entry) {
    InitializeListHead(&Entry->ListEntry);
    if (IoSetCancelRoutine(Entry->Irp, NULL) == NULL && (Entry->Flags & IRP_ENTRY_CANCEL_HANDED_OVER) == 0) {
        Entry->CancelRoutineFreeMemory = TRUE;
        return FALSE;
    }
    IRP_ENTRY_SLOT(Entry->Irp) = NULL;
    return TRUE;
}
