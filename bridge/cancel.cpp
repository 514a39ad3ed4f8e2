// Cancellation of parked requests: the cancel routines, the unmount's cancellation of a whole
// list, and the re-dispatch of creates parked for a retry.
//
// Ownership of a parked request is decided under its list's spin lock by taking its cancel
// routine away (atomic exchange with null): a routine that gets it owns the request; one that
// finds it gone leaves the request, and the entry, to the cancel routine that is running.
//
// Creates are the exception. Their cancel routine never completes them: it only marks the entry,
// under the list's lock and only while the entry is still parked, so that the time-out thread
// completes the create as cancelled through the create completion. Whoever takes a create's entry
// out of its list therefore owns and completes the create whatever the exchange returned, and the
// cancel routine, finding the entry gone, touches nothing.

#include "bridge/delivery.h"

#include "bridge/event_message.h"
#include "driver/driver.h"
#include "mount/control_blocks.h"

// FreeFullWriteMessage: frees the full message that a large write carries until the service
// fetches it. The caller owns the request or holds its list's lock.
static VOID FreeFullWriteMessage(PIRP Irp) {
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

// CreateCancelRoutine: called with the cancel spin lock held, which it releases first. A parked
// create can be in the mount's PendingIrp or PendingRetry list; holding both list locks (retry
// list first, the only place where the two are nested), it looks whether the create is still
// parked. If so it marks the entry due at once as cancelled, moving it from PendingRetry to
// PendingIrp where the time-out thread looks, and wakes that thread. If not, the routine that took
// the entry completes the create, and nothing is touched here.
VOID NTAPI CreateCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        return;
    }
    struct DCB* dcb = vcb->Dcb;
    BOOLEAN marked = FALSE;

    KIRQL oldIrql;
    KeAcquireSpinLock(&dcb->PendingRetry.SpinLock, &oldIrql);
    KeAcquireSpinLockAtDpcLevel(&dcb->PendingIrp.SpinLock);
    IrpEntry* entry = (IrpEntry*)IRP_ENTRY_SLOT(Irp);
    if (entry != NULL) {
        if (entry->IrpList == &dcb->PendingRetry) {
            RemoveEntryList(&entry->ListEntry);
            if (IsListEmpty(&dcb->PendingRetry.ListHead)) {
                KeClearEvent(&dcb->PendingRetry.NotEmpty);
            }
            entry->IrpList = &dcb->PendingIrp;
            InsertTailList(&dcb->PendingIrp.ListHead, &entry->ListEntry);
            KeSetEvent(&dcb->PendingIrp.NotEmpty, IO_NO_INCREMENT, FALSE);
        }
        IRP_FULL_MESSAGE_SLOT(Irp) = NULL;
        InterlockedExchange64(&entry->Deadline, 0);
        entry->AsyncStatus = STATUS_CANCELLED;
        marked = TRUE;
    }
    KeReleaseSpinLockFromDpcLevel(&dcb->PendingIrp.SpinLock);
    KeReleaseSpinLock(&dcb->PendingRetry.SpinLock, oldIrql);

    if (marked) {
        KeSetEvent(&dcb->TimeoutCheckEvent, IO_NO_INCREMENT, FALSE);
    }
}

// TakeCancellableEntries: under the list's spin lock, takes every entry out of the list. Entries
// whose request this caller now owns (its cancel routine taken away, or any create) go to Local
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
        PIRP irp = entry->Irp;
        FreeFullWriteMessage(irp);
        FreeIrpEntry(entry);
        CompleteRequest(irp, STATUS_CANCELLED, 0);
    }
}

// RetryPendingIrps: takes every create parked for a retry and dispatches it again through the
// top-level dispatch, in the delivery thread, with no lock held.
VOID RetryPendingIrps(IrpList* List) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    TakeCancellableEntries(List, &taken);
    while (!IsListEmpty(&taken)) {
        IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(&taken), IrpEntry, ListEntry);
        PIRP irp = entry->Irp;
        PDEVICE_OBJECT deviceObject = entry->IrpSp->DeviceObject;
        FreeIrpEntry(entry);
        PivraTopLevelDispatch(deviceObject, irp);
    }
}
