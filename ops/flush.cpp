// Flush: the driver holds no data of its own, so a flush goes to the service for the file.

#include "ops/flush.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "ops/oplock_check.h"

// SendFlush: builds the flush message with the FCB's path, lets go of the file object's cache map,
// and sends the message once the file's oplock lets the request go on (parked with the oplock
// package while a break is under way). Returns STATUS_PENDING when the request was parked or held,
// else the status to complete it with. The caller holds the FCB's main resource.
static NTSTATUS SendFlush(PDEVICE_OBJECT DeviceObject, struct VCB* Vcb, struct CCB* Ccb, PIRP Irp,
                          PFILE_OBJECT FileObject) {
    struct FCB* fcb = Ccb->Fcb;
    ULONG nameLength = fcb->FileName.Length;
    struct EventContext* message = AllocateEventContext(Vcb->Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH + nameLength, Ccb);
    if (message == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    message->Context = Ccb->UserContext;
    message->Operation.Flush.FileNameLength = nameLength;
    if (nameLength != 0) {
        RtlCopyMemory(message->Operation.Flush.FileName, fcb->FileName.Buffer, nameLength);
    }
    CcUninitializeCacheMap(FileObject, NULL, NULL);
    NTSTATUS status = PivraCheckFcbOplock(fcb, Irp, message, PivraOplockCompletion, PivraOplockPost);
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;  // the message went with the request to the oplock package
    }
    if (!NT_SUCCESS(status)) {
        FreeEventContext(message);
        return status;
    }
    return RegisterPendingRequest(DeviceObject, Irp, message, 0);
}

// PivraDispatchFlush: a flush on a handle of the current mount goes to the service; any other
// succeeds at once. Holds the FCB's main resource shared while the message is built and queued.
// Completes the request unless it was parked, also when the body raises an expected exception.
NTSTATUS NTAPI PivraDispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    struct VCB* vcb = GetVcb(DeviceObject);
    struct FCB* fcb = NULL;
    BOOLEAN fcbAcquired = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        if (fileObject == NULL || vcb == NULL) {
            SEH_LEAVE;
        }
        struct CCB* ccb = GetCcb(fileObject);
        if (!PivraCcbIsCurrent(vcb->Dcb, ccb)) {
            SEH_LEAVE;
        }
        fcb = ccb->Fcb;
        PivraNoteMajorFunction(fcb, IRP_MJ_FLUSH_BUFFERS);
        LockFcb(fcb, FALSE, "PivraDispatchFlush:62");
        fcbAcquired = TRUE;
        status = SendFlush(DeviceObject, vcb, ccb, Irp, fileObject);
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
    } SEH_END
    if (fcbAcquired) {
        UnlockFcb(fcb);
    }
    CompleteRequest(Irp, status, 0);
    return status;
}

// PivraCompleteFlush: see the header. Takes no lock.
VOID PivraCompleteFlush(IrpEntry* Entry, struct EventInformation* Reply) {
    struct CCB* ccb = GetCcb(Entry->FileObject);
    if (ccb != NULL) {
        ccb->UserContext = Reply->Context;
    }
    CompleteRequest(Entry->Irp, (NTSTATUS)Reply->Status, 0);
}
