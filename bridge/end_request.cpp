// Ending a parked request without the service's answer (cancellation, unmount, a failed re-park).

#include "bridge/end_request.h"

// EndParkedRequest: see the header. Takes no lock; the create finisher takes the FCB's.
VOID EndParkedRequest(struct DCB* Dcb, IrpEntry* Entry, NTSTATUS Status) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Entry->Irp);
    if (irpSp->MajorFunction == IRP_MJ_CREATE && Dcb->Global->FinishCreate != NULL &&
        GetCcb(irpSp->FileObject) != NULL) {
        Entry->IrpSp = irpSp;
        Entry->FileObject = irpSp->FileObject;
        Dcb->Global->FinishCreate(Dcb->DeviceObject, Entry, Status);
        return;
    }
    CompleteRequest(Entry->Irp, Status, 0);
}

// EndCreateWithoutEntry: see the header. The entry given to the finisher lives for the call only.
VOID EndCreateWithoutEntry(struct DCB* Dcb, PIRP Irp, NTSTATUS Status) {
    IrpEntry entry;
    RtlZeroMemory(&entry, sizeof(entry));
    InitializeListHead(&entry.ListEntry);
    entry.Irp = Irp;
    EndParkedRequest(Dcb, &entry, Status);
}
