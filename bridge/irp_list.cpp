// The queues between the driver and the service.

#include "bridge/irp_list.h"

#include "driver/driver.h"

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

// FreeIrpEntry: returns an entry that is in no list and names no request any more.
VOID FreeIrpEntry(IrpEntry* Entry) {
    ExFreeToNPagedLookasideList(&PivraIrpEntryLookasideList, Entry);
}

// FindIrpEntry: a walk from the oldest entry; the caller holds the list's spin lock.
IrpEntry* FindIrpEntry(IrpList* List, ULONG SerialNumber) {
    for (PLIST_ENTRY link = List->ListHead.Flink; link != &List->ListHead; link = link->Flink) {
        IrpEntry* entry = CONTAINING_RECORD(link, IrpEntry, ListEntry);
        if (entry->SerialNumber == SerialNumber) {
            return entry;
        }
    }
    return NULL;
}

// TakeParkedRequest: the exchange of the cancel routine with null decides the owner; it runs under
// the list's spin lock, which the cancel routines take before they touch the entry.
BOOLEAN TakeParkedRequest(IrpEntry* Entry) {
    InitializeListHead(&Entry->ListEntry);
    if (IoSetCancelRoutine(Entry->Irp, NULL) == NULL && Entry->IrpSp->MajorFunction != IRP_MJ_CREATE) {
        Entry->CancelRoutineFreeMemory = TRUE;
        return FALSE;
    }
    IRP_ENTRY_SLOT(Entry->Irp) = NULL;
    return TRUE;
}
