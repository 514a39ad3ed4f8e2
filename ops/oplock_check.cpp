// The oplock check before a request's message goes to the service, and the routines handed to the
// oplock package with it.

#include "ops/oplock_check.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"

// PivraCheckFcbOplock: see the header. Takes no lock of the driver; the caller may hold the FCB's.
NTSTATUS PivraCheckFcbOplock(struct FCB* Fcb, PIRP Irp, struct EventContext* Message,
                             POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    struct VCB* vcb = Fcb->Vcb;
    if (vcb == NULL || vcb->Dcb == NULL || !vcb->Dcb->OplocksEnabled) {
        return STATUS_SUCCESS;
    }
    return FsRtlCheckOplock(&Fcb->Header.Oplock, Irp, Message, CompletionRoutine, PostIrpRoutine);
}

// PivraOplockCompletion: runs once per held request, in the thread that ended the break (or
// cancelled the wait), after the request's dispatch has returned STATUS_PENDING or while it is
// about to. The message is this routine's: it goes with the request to the service, or is freed.
// Takes no lock of the driver.
VOID NTAPI PivraOplockCompletion(PVOID Context, PIRP Irp) {
    struct EventContext* message = (struct EventContext*)Context;
    NTSTATUS status = Irp->IoStatus.Status;
    if (status != STATUS_SUCCESS) {
        FreeEventContext(message);
        FreeFullWriteMessage(Irp);
        CompleteRequest(Irp, status, 0);
        return;
    }
    status = RegisterPendingRequest(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp, message, 0);
    if (status != STATUS_PENDING) {
        // The message is freed; the dispatch has returned STATUS_PENDING, so the request ends here.
        FreeFullWriteMessage(Irp);
        CompleteRequest(Irp, status, 0);
    }
}

// PivraOplockPost: marks the request pending before the package queues it. Takes no lock.
VOID NTAPI PivraOplockPost(PVOID Context, PIRP Irp) {
    UNREFERENCED_PARAMETER(Context);
    IoMarkIrpPending(Irp);
}
