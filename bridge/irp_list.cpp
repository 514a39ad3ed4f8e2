// The queues between the driver and the service.

#include "bridge/irp_list.h"

#include "driver/driver.h"

// InitializeIrpList: makes the list empty, its not-empty event (notification) not signalled and
// its spin lock free. Takes no lock: the list is not yet shared.
VOID InitializeIrpList(IrpList* List) {
    InitializeListHead(&List->ListHead);
    KeInitializeEvent(&List->NotEmpty, NotificationEvent, FALSE);
    KeInitializeSpinLock(&List->SpinLock);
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
