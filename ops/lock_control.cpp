// Byte-range locks: kept by the service (every request goes to it) or, per mount, by the driver in
// the FCB's FILE_LOCK, where reads find them.

#include "ops/lock_control.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "ops/oplock_check.h"

// SendLock: builds the lock message (range, key, the FCB's path) and parks the request for the
// service. Returns STATUS_PENDING when parked, else the status to complete it with. The caller
// holds the FCB's main resource.
static NTSTATUS SendLock(PDEVICE_OBJECT DeviceObject, struct VCB* Vcb, struct CCB* Ccb, PIRP Irp,
                         PIO_STACK_LOCATION IrpSp) {
    struct FCB* fcb = Ccb->Fcb;
    ULONG nameLength = fcb->FileName.Length;
    struct EventContext* message = AllocateEventContext(Vcb->Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH + nameLength, Ccb);
    if (message == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    message->Context = Ccb->UserContext;
    message->Operation.Lock.ByteOffset = (uint64_t)IrpSp->Parameters.LockControl.ByteOffset.QuadPart;
    message->Operation.Lock.RangeLength = IrpSp->Parameters.LockControl.Length != NULL
                                              ? (uint64_t)IrpSp->Parameters.LockControl.Length->QuadPart
                                              : 0;
    message->Operation.Lock.Key = IrpSp->Parameters.LockControl.Key;
    message->Operation.Lock.FileNameLength = nameLength;
    if (nameLength != 0) {
        RtlCopyMemory(message->Operation.Lock.FileName, fcb->FileName.Buffer, nameLength);
    }
    return RegisterPendingRequest(DeviceObject, Irp, message, 0);
}

// PivraDispatchLock: with locks kept by the service, sends the request to it holding the FCB's main
// resource exclusive; with locks kept here, hands the request to PivraProcessFileLock once the
// resource is released, since that may wait for an oplock break whose acknowledgement takes the
// resource. Completes the request itself only when it was not handed on (and was not parked), also
// when the body raises an expected exception.
NTSTATUS NTAPI PivraDispatchLock(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    struct VCB* vcb = GetVcb(DeviceObject);
    struct FCB* fcb = NULL;
    BOOLEAN fcbAcquired = FALSE;
    BOOLEAN handedOn = FALSE;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SEH_TRY {
        if (fileObject == NULL || vcb == NULL) {
            SEH_LEAVE;
        }
        struct CCB* ccb = GetCcb(fileObject);
        if (!PivraCcbIsCurrent(vcb->Dcb, ccb)) {
            SEH_LEAVE;
        }
        fcb = ccb->Fcb;
        LockFcb(fcb, TRUE, "PivraDispatchLock:173");
        fcbAcquired = TRUE;
        PivraNoteMajorFunction(fcb, IRP_MJ_LOCK_CONTROL);
        if (vcb->Dcb->UserModeLocks) {
            status = SendLock(DeviceObject, vcb, ccb, Irp, irpSp);
            SEH_LEAVE;
        }
        UnlockFcb(fcb);
        fcbAcquired = FALSE;
        handedOn = TRUE;
        status = PivraProcessFileLock(Irp);
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
    } SEH_END
    if (fcbAcquired) {
        UnlockFcb(fcb);
    }
    if (!handedOn) {
        CompleteRequest(Irp, status, 0);
    }
    return status;
}

// PivraCompleteLock: see the header. Takes no lock; the handle's context is not changed.
VOID PivraCompleteLock(IrpEntry* Entry, struct EventInformation* Reply) {
    CompleteRequest(Entry->Irp, (NTSTATUS)Reply->Status, 0);
}

// NeedsOplockCheck: whether a lock request must wait for the file's oplock first: a lock that starts
// within the file's allocation, or an unlock that may grant waiting locks. The allocation size is
// read without the FCB's resource: a size changing meanwhile only decides whether the oplock is
// asked, and the oplock package itself decides what breaks.
static BOOLEAN NeedsOplockCheck(struct FCB* Fcb, PIO_STACK_LOCATION IrpSp) {
    switch (IrpSp->MinorFunction) {
        case IRP_MN_LOCK:
            return (ULONGLONG)IrpSp->Parameters.LockControl.ByteOffset.QuadPart <
                   (ULONGLONG)Fcb->Header.AllocationSize.QuadPart;
        case IRP_MN_UNLOCK_SINGLE:
        case IRP_MN_UNLOCK_ALL:
        case IRP_MN_UNLOCK_ALL_BY_KEY:
            return FsRtlAreThereWaitingFileLocks(&Fcb->FileLock);
        default:
            return FALSE;
    }
}

// PivraProcessFileLock: see the header. The oplock wait (no message, no routines: the calling
// thread waits for the break to end) is made holding no lock of the driver. Takes no lock; the
// FILE_LOCK synchronises itself.
NTSTATUS PivraProcessFileLock(PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct CCB* ccb = irpSp->FileObject != NULL ? (struct CCB*)irpSp->FileObject->FsContext2 : NULL;
    struct FCB* fcb = NULL;
    if (ccb != NULL && ccb->Identifier.Type == CCB_IDENTIFIER_TYPE) {
        fcb = ccb->Fcb;
    }
    if (fcb == NULL || fcb->Identifier.Type != FCB_IDENTIFIER_TYPE || (FcbFlags(fcb) & FCB_DIRECTORY) != 0) {
        CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    if (NeedsOplockCheck(fcb, irpSp)) {
        NTSTATUS status = PivraCheckFcbOplock(fcb, Irp, NULL, NULL, NULL);
        if (!NT_SUCCESS(status)) {
            CompleteRequest(Irp, status, 0);
            return status;
        }
    }
    return FsRtlProcessFileLock(&fcb->FileLock, Irp, NULL);
}
