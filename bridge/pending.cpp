// Parking requests until the service answers.
//
// A parked request is in exactly one IrpList, named by the entry in its fourth driver-context
// slot, with a cancel routine installed. Whoever takes the entry out of its list under the list's
// spin lock and, in the same hold, takes the request's cancel routine away owns the request and
// completes it; a routine that finds the cancel routine gone leaves the request to the cancel
// routine, which is already running.

#include "bridge/pending.h"

#include "bridge/end_request.h"

#include "bridge/delivery.h"
#include "base/global.h"
#include "base/control_blocks.h"

// SetDeadline: the deadline is a tick count, so a change of the system time does not move it. The
// milliseconds become 100-ns units in 32 bits, which holds for every time-out up to 300000 ms.
VOID SetDeadline(IrpEntry* Entry, ULONG Milliseconds) {
    LARGE_INTEGER now;
    KeQueryTickCount(&now);
    ULONG ticks = (ULONG)(Milliseconds * 10000u) / KeQueryTimeIncrement();
    Entry->Deadline = now.QuadPart + ticks;
}

// ParkRequest: takes an entry, gives it its deadline (reading the mount's time-out under
// the DCB's resource) or, on the global device, its caller's rights, then under the list's spin
// lock refuses a closed list, links entry and request, installs the cancel routine and appends the
// entry. A request whose cancellation started before the cancel routine was installed is refused;
// one whose cancel routine is already running is parked, and the cancel routine, which waits for
// the same spin lock, takes it out again. SignalList: set the list's not-empty event.
static NTSTATUS ParkRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SerialNumber, IrpList* List, ULONG Flags,
                            BOOLEAN CheckUnmount, NTSTATUS AsyncStatus, BOOLEAN SignalList) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb != NULL && CheckUnmount && IsUnmountPendingVcb(vcb)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    IrpEntry* entry = AllocateIrpEntry();
    if (entry == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    RtlZeroMemory(entry, sizeof(IrpEntry));
    InitializeListHead(&entry->ListEntry);
    entry->SerialNumber = SerialNumber;
    entry->FileObject = irpSp->FileObject;
    entry->Flags = Flags;
    entry->AsyncStatus = AsyncStatus;
    entry->Irp = Irp;
    entry->IrpSp = irpSp;
    entry->IrpList = List;

    if (vcb != NULL) {
        struct DCB* dcb = vcb->Dcb;
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&dcb->Resource, TRUE);
        SetDeadline(entry, dcb->IrpTimeout);
        ExReleaseResourceLite(&dcb->Resource);
        KeLeaveCriticalRegion();
    } else {
        SetDeadline(entry, GLOBAL_IRP_TIMEOUT_MS);
        // A wait parked on the global device receives unmount notices: it remembers whose, so that
        // a program learns only of its own user's mounts (dispatch runs in the caller's thread).
        NTSTATUS status = CaptureCallerRights(Irp, &entry->Caller);
        if (!NT_SUCCESS(status)) {
            FreeIrpEntry(entry);
            return status;
        }
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&List->SpinLock, &oldIrql);
    if (List->Closed) {
        // The unmount (or the unload) has emptied this list for good: nobody would complete the
        // request. The flag is read under the lock the emptying holds, so there is no window.
        KeReleaseSpinLock(&List->SpinLock, oldIrql);
        FreeIrpEntry(entry);
        return STATUS_NO_SUCH_DEVICE;
    }
    IRP_ENTRY_SLOT(Irp) = entry;
    IoSetCancelRoutine(Irp, irpSp->MajorFunction == IRP_MJ_CREATE ? CreateCancelRoutine : IrpCancelRoutine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        // Cancelled before parking, and the cancellation has not taken the routine: not parked.
        IRP_ENTRY_SLOT(Irp) = NULL;
        KeReleaseSpinLock(&List->SpinLock, oldIrql);
        FreeIrpEntry(entry);
        return STATUS_CANCELLED;
    }
    IoMarkIrpPending(Irp);
    InsertTailList(&List->ListHead, &entry->ListEntry);
    entry->CancelRoutineFreeMemory = FALSE;
    if (SignalList) {
        KeSetEvent(&List->NotEmpty, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&List->SpinLock, oldIrql);
    return STATUS_PENDING;
}

// RegisterPendingIrp: ParkRequest, setting the list's not-empty event for its consumer.
NTSTATUS RegisterPendingIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SerialNumber, IrpList* List, ULONG Flags,
                            BOOLEAN CheckUnmount, NTSTATUS AsyncStatus) {
    return ParkRequest(DeviceObject, Irp, SerialNumber, List, Flags, CheckUnmount, AsyncStatus, TRUE);
}

// RegisterPendingIrpQuietly: ParkRequest without the not-empty event, for a caller that wakes the
// list's consumer itself once it knows there is work for it.
NTSTATUS RegisterPendingIrpQuietly(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SerialNumber, IrpList* List,
                                   ULONG Flags, BOOLEAN CheckUnmount, NTSTATUS AsyncStatus) {
    return ParkRequest(DeviceObject, Irp, SerialNumber, List, Flags, CheckUnmount, AsyncStatus, FALSE);
}

// RegisterPendingRequest: parks the request before its message becomes visible to the service,
// so that a reply never arrives for a request that is not yet in PendingIrp. Owns the message: it
// goes straight to a parked wait of the service when one is there and nothing is queued ahead of
// it, else it is queued for the delivery thread, or freed.
NTSTATUS RegisterPendingRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, struct EventContext* Context, ULONG Flags) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        FreeEventContext(Context);
        return STATUS_INVALID_PARAMETER;
    }
    struct DCB* dcb = vcb->Dcb;
    NTSTATUS status =
        RegisterPendingIrp(DeviceObject, Irp, Context->SerialNumber, &dcb->PendingIrp, Flags, TRUE, 0);
    if (status == STATUS_PENDING) {
        DeliverOrQueueEventContext(dcb, Context);
    } else {
        FreeEventContext(Context);
    }
    return status;
}

// CreateOplockComplete: the oplock package's completion of a create's wait, in the package's
// thread. A warning or error status in the request fails the create through the time-out thread;
// success dispatches it again.
VOID NTAPI CreateOplockComplete(PVOID Context, PIRP Irp) {
    PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)Context;
    NTSTATUS status = Irp->IoStatus.Status;
    if ((ULONG)status & 0x80000000u) {
        RegisterFailedCreate(deviceObject, Irp, status);
    } else {
        RegisterRetryCreate(deviceObject, Irp);
    }
}

// RegisterFailedCreate: parks a create whose oplock wait failed in PendingIrp, due at once, and
// wakes the time-out thread to finish it. The create's dispatch returned STATUS_PENDING long ago,
// so a create that cannot be parked is completed here.
VOID RegisterFailedCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    NTSTATUS status = RegisterPendingIrp(DeviceObject, Irp, 0, &vcb->Dcb->PendingIrp, 0, TRUE, Status);
    if (status != STATUS_PENDING) {
        EndCreateWithoutEntry(vcb->Dcb, Irp, status);
        return;
    }
    KeSetEvent(&vcb->Dcb->TimeoutCheckEvent, IO_NO_INCREMENT, FALSE);
}

// RegisterRetryCreate: parks a create whose oplock break has finished in PendingRetry, marked as a
// second pass in its handle, for the delivery thread to dispatch again. A create that cannot be
// parked is completed here.
VOID RegisterRetryCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    if (irpSp->MajorFunction == IRP_MJ_CREATE && irpSp->FileObject != NULL) {
        struct CCB* ccb = (struct CCB*)irpSp->FileObject->FsContext2;
        if (ccb != NULL) {
            InterlockedOr(&ccb->Flags, CCB_RETRY_CREATE);
            if (ccb->Fcb != NULL) {
                InterlockedOr((volatile LONG*)&ccb->Fcb->HistEvents, FCB_EVENT_RETRY_QUEUED);
            }
        }
    }
    NTSTATUS status = RegisterPendingIrp(DeviceObject, Irp, 0, &vcb->Dcb->PendingRetry, 0, TRUE, 0);
    if (status != STATUS_PENDING) {
        EndCreateWithoutEntry(vcb->Dcb, Irp, status);
    }
}
