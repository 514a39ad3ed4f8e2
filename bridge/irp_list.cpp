// The queues between the driver and the service.

#include "bridge/irp_list.h"

// InitializeIrpList: makes the list empty, its not-empty event (notification) not signalled and
// its spin lock free. Takes no lock: the list is not yet shared.
VOID InitializeIrpList(IrpList* List) {
    InitializeListHead(&List->ListHead);
    KeInitializeEvent(&List->NotEmpty, NotificationEvent, FALSE);
    KeInitializeSpinLock(&List->SpinLock);
}
