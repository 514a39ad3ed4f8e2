// Routing the service's replies to the parked requests they answer.

#include "bridge/reply.h"

#include "bridge/end_request.h"
#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "base/global.h"
#include "base/control_blocks.h"

// IsCompletionStatus: STATUS_PENDING is what a dispatch routine returns for a request it keeps, so
// completing with it completes nothing; every other status is passed on (0xFFFFFFFF as
// STATUS_INVALID_PARAMETER).
BOOLEAN IsCompletionStatus(NTSTATUS Status) {
    return Status != STATUS_PENDING;
}

// PivraCompleteWithReplyStatus: completes the parked request with the reply's status and no data.
VOID PivraCompleteWithReplyStatus(IrpEntry* Entry, struct EventInformation* Reply) {
    CompleteRequest(Entry->Irp, (NTSTATUS)Reply->Status, 0);
}

// The completion of a major function that parks requests in PendingIrp: the one the driver's entry
// installed, or the plain completion with the reply's status.
static PIVRA_REPLY_COMPLETION* ReplyCompletion(struct DCB* Dcb, UCHAR MajorFunction) {
    PIVRA_REPLY_COMPLETION* completion =
        MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION ? Dcb->Global->ReplyCompletion[MajorFunction] : NULL;
    return completion != NULL ? completion : PivraCompleteWithReplyStatus;
}

// PivraRouteReply: refuses a reply shorter than its fixed part, or whose status no completion can
// pass on (before any lookup), or, unless it answers a write, that does not hold the data it
// announces (found but left in its list), so that the parked request stays for a corrected
// reply. Under the mount's PendingIrp spin
// lock, takes the first entry of the reply's serial number out of the list together with its
// request's cancel routine; then, with no lock held, the completion of the request's major
// function completes it, and the entry is recycled. A reply that finds nothing was late and is
// accepted. A request being cancelled is left to its cancel routine (a create that its cancel
// routine handed back is completed here).
NTSTATUS PivraRouteReply(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsUnmountPendingVcb(vcb)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    struct EventInformation* reply = (struct EventInformation*)Irp->AssociatedIrp.SystemBuffer;
    ULONG inputLength = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    if (reply == NULL || inputLength < EVENT_INFORMATION_FIXED_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!IsCompletionStatus((NTSTATUS)reply->Status)) {
        // A completion cannot pass this status on: the request would leave its list and never be
        // completed. Refused before the lookup, so the request stays for a corrected reply.
        return STATUS_INVALID_PARAMETER;
    }

    IrpList* list = &vcb->Dcb->PendingIrp;
    IrpEntry* taken = NULL;
    KIRQL oldIrql;
    KeAcquireSpinLock(&list->SpinLock, &oldIrql);
    IrpEntry* entry = FindIrpEntry(list, reply->SerialNumber);
    // A write's reply counts the bytes written in BufferLength and carries no data; every other
    // reply must hold the data it announces, or the request stays for a corrected one.
    if (entry != NULL && entry->Irp != NULL && entry->IrpSp->MajorFunction != IRP_MJ_WRITE &&
        !NT_SUCCESS(CheckEventInformationLength(reply, inputLength))) {
        KeReleaseSpinLock(&list->SpinLock, oldIrql);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (entry != NULL) {
        RemoveEntryList(&entry->ListEntry);
        if (entry->Irp == NULL) {
            FreeIrpEntry(entry);
        } else if (TakeParkedRequest(entry)) {
            taken = entry;
        }
    }
    KeReleaseSpinLock(&list->SpinLock, oldIrql);
    if (taken == NULL) {
        return STATUS_SUCCESS;
    }

    if (IsUnmountPendingVcb(vcb)) {
        EndParkedRequest(vcb->Dcb, taken, STATUS_NO_SUCH_DEVICE);
        FreeIrpEntry(taken);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The completion owns the request now; the entry goes back to its list however the completion
    // ends, also when an exception leaves it.
    UCHAR majorFunction = taken->IrpSp->MajorFunction;
    SEH_TRY {
        if (majorFunction == IRP_MJ_QUERY_VOLUME_INFORMATION && vcb->Dcb->Global->QueryVolumeCompletion != NULL) {
            vcb->Dcb->Global->QueryVolumeCompletion(taken, reply, DeviceObject);
        } else {
            ReplyCompletion(vcb->Dcb, majorFunction)(taken, reply);
        }
    } SEH_FINALLY {
        FreeIrpEntry(taken);
    } SEH_END
    return STATUS_SUCCESS;
}
