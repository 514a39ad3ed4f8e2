// Cancellation of parked requests: the cancel routines, the unmount's cancellation of a whole
// list, and the re-dispatch of creates parked for a retry.
//
// Ownership of a parked request is decided under its list's spin lock by taking its cancel
// routine away (atomic exchange with null): a routine that gets it owns the request; one that
// finds it gone leaves the request, and the entry, to the cancel routine that IoCancelIrp is
// running, and touches neither again. Nothing else keeps the request alive: once its owner
// completes it, it may be freed at once. So exactly one party completes each request, and a cancel
// routine may rely on its request until it completes it or hands it on.
//
// A create's cancel routine completes the create only when a taker has already left it the create;
// a create still parked is marked cancelled and due at once and handed back to the mount's
// PendingIrp list for the time-out thread, and whoever takes it from there owns it.

#include "bridge/delivery.h"
#include "bridge/end_request.h"

#include "bridge/event_message.h"
#include "base/global.h"
#include "base/control_blocks.h"

// FreeFullWriteMessage: frees the full message that a large write carries until the service
// fetches it. The caller owns the request or holds its list's lock.
VOID FreeFullWriteMessage(PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_WRITE && IRP_FULL_MESSAGE_SLOT(Irp) != NULL) {
        FreeEventContext((struct EventContext*)IRP_FULL_MESSAGE_SLOT(Irp));
        IRP_FULL_MESSAGE_SLOT(Irp) = NULL;
    }
}

// IrpCancelRoutine: called by the I/O manager with the cancel spin lock held, which it releases
// before taking the list's spin lock. Takes the entry out of its list (it is already out when
// another routine found this cancellation running), frees a large write's full message, then
// recycles the entry, which nothing else refers to any more, and completes the request as
// cancelled.
VOID NTAPI IrpCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    // The entry stays valid: a routine that takes it out of its list while this routine runs
    // leaves it to this routine.
    IrpEntry* entry = (IrpEntry*)IRP_ENTRY_SLOT(Irp);
    if (entry != NULL) {
        IrpList* list = entry->IrpList;
        KIRQL oldIrql;
        KeAcquireSpinLock(&list->SpinLock, &oldIrql);
        RemoveEntryList(&entry->ListEntry);
        InitializeListHead(&entry->ListEntry);
        FreeFullWriteMessage(Irp);
        if (IsListEmpty(&list->ListHead)) {
            KeClearEvent(&list->NotEmpty);
        }
        entry->Irp = NULL;
        IRP_ENTRY_SLOT(Irp) = NULL;
        KeReleaseSpinLock(&list->SpinLock, oldIrql);
        FreeIrpEntry(entry);
    }
    CompleteRequest(Irp, STATUS_CANCELLED, 0);
}

// CreateCancelRoutine: called with the cancel spin lock held, which it releases first. The create
// is this routine's until it completes or hands it on (takers leave a create whose cancel routine
// they could not take). Holding the PendingRetry lock and then the PendingIrp lock (the only place
// where the two are nested) it looks at the entry:
// - still parked, and PendingIrp open: marked due at once as cancelled and handed over (moved from
//   PendingRetry to PendingIrp where the time-out thread looks, which is woken); the next taker of
//   the entry owns the create;
// - already taken out by a routine that found this cancellation running, or PendingIrp closed by
//   the unmount: completed here with STATUS_CANCELLED, after the locks are released.
// The create is not touched after it is handed over or completed.
VOID NTAPI CreateCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    struct VCB* vcb = GetVcb(DeviceObject);
    IrpEntry* entry = (IrpEntry*)IRP_ENTRY_SLOT(Irp);
    if (vcb == NULL || entry == NULL) {
        // Never parked by this driver: nothing hands it on, so it ends here.
        CompleteRequest(Irp, STATUS_CANCELLED, 0);
        return;
    }
    struct DCB* dcb = vcb->Dcb;
    BOOLEAN handedOver = FALSE;

    KIRQL oldIrql;
    KeAcquireSpinLock(&dcb->PendingRetry.SpinLock, &oldIrql);
    KeAcquireSpinLockAtDpcLevel(&dcb->PendingIrp.SpinLock);
    BOOLEAN parked = entry->ListEntry.Flink != &entry->ListEntry;
    if (parked) {
        IrpList* list = entry->IrpList;
        RemoveEntryList(&entry->ListEntry);
        InitializeListHead(&entry->ListEntry);
        if (IsListEmpty(&list->ListHead)) {
            KeClearEvent(&list->NotEmpty);
        }
    }
    IRP_FULL_MESSAGE_SLOT(Irp) = NULL;
    if (parked && !dcb->PendingIrp.Closed) {
        entry->IrpList = &dcb->PendingIrp;
        InterlockedExchange64(&entry->Deadline, 0);
        entry->AsyncStatus = STATUS_CANCELLED;
        entry->Flags |= IRP_ENTRY_CANCEL_HANDED_OVER;
        InsertTailList(&dcb->PendingIrp.ListHead, &entry->ListEntry);
        KeSetEvent(&dcb->PendingIrp.NotEmpty, IO_NO_INCREMENT, FALSE);
        handedOver = TRUE;
    } else {
        entry->Irp = NULL;
        IRP_ENTRY_SLOT(Irp) = NULL;
    }
    KeReleaseSpinLockFromDpcLevel(&dcb->PendingIrp.SpinLock);
    KeReleaseSpinLock(&dcb->PendingRetry.SpinLock, oldIrql);

    if (handedOver) {
        KeSetEvent(&dcb->TimeoutCheckEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    FreeIrpEntry(entry);
    EndCreateWithoutEntry(dcb, Irp, STATUS_CANCELLED);
}

// TakeCancellableEntries: under the list's spin lock, takes every entry out of the list. Entries
// whose request this caller now owns (its cancel routine taken away, or handed over) go to Local
// with the request's entry slot cleared; an entry without a request is recycled; an entry whose
// request is being cancelled is left, self-linked, to its cancel routine. Clears the list's
// not-empty event.
VOID TakeCancellableEntries(IrpList* List, PLIST_ENTRY Local) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&List->SpinLock, &oldIrql);
    while (!IsListEmpty(&List->ListHead)) {
        IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(&List->ListHead), IrpEntry, ListEntry);
        if (entry->Irp == NULL) {
            FreeIrpEntry(entry);
        } else if (TakeParkedRequest(entry)) {
            InsertTailList(Local, &entry->ListEntry);
        }
    }
    KeClearEvent(&List->NotEmpty);
    KeReleaseSpinLock(&List->SpinLock, oldIrql);
}

// CancelPendingIrps: closes the list for good, then completes every request of the list that can
// be taken with STATUS_CANCELLED (those being cancelled already are completed by their cancel
// routines), freeing the full messages of large writes. Called by the unmount for PendingIrp,
// PendingEvent and PendingRetry, and by the unload for the global waits; a request parked after
// this is refused instead of left behind.
VOID CancelPendingIrps(IrpList* List) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL oldIrql;
    KeAcquireSpinLock(&List->SpinLock, &oldIrql);
    List->Closed = TRUE;
    KeReleaseSpinLock(&List->SpinLock, oldIrql);
    TakeCancellableEntries(List, &taken);
    while (!IsListEmpty(&taken)) {
        IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(&taken), IrpEntry, ListEntry);
        FreeFullWriteMessage(entry->Irp);
        struct VCB* vcb = GetVcb(entry->IrpSp->DeviceObject);
        if (vcb != NULL) {
            EndParkedRequest(vcb->Dcb, entry, STATUS_CANCELLED);
        } else {
            CompleteRequest(entry->Irp, STATUS_CANCELLED, 0);
        }
        FreeIrpEntry(entry);
    }
}

// RetryPendingIrps: takes every create parked for a retry and dispatches it again through the
// driver's dispatch table (the top-level frame), in the delivery thread, with no lock held.
VOID RetryPendingIrps(IrpList* List) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    TakeCancellableEntries(List, &taken);
    while (!IsListEmpty(&taken)) {
        IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(&taken), IrpEntry, ListEntry);
        PIRP irp = entry->Irp;
        PDEVICE_OBJECT deviceObject = entry->IrpSp->DeviceObject;
        UCHAR majorFunction = entry->IrpSp->MajorFunction;
        FreeIrpEntry(entry);
        // Through the driver's own dispatch table, as the I/O manager sends a new request.
        deviceObject->DriverObject->MajorFunction[majorFunction](deviceObject, irp);
    }
}
