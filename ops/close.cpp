// Close: the file object goes away.

#include "ops/close.h"

#include "bridge/event_message.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "ops/file_message.h"

// ReleaseShareAccessLeft: a handle whose cleanup failed before its message existed still counts in
// its FCB's share access; it stops counting with its CCB, or the FCB would refuse opens for a handle
// that is gone. The caller holds the FCB's main resource.
static VOID ReleaseShareAccessLeft(struct FCB* Fcb, struct CCB* Ccb, PFILE_OBJECT FileObject) {
    if (Ccb->ShareAccessRecorded) {
        IoRemoveShareAccess(FileObject, &Fcb->ShareAccess);
        Ccb->ShareAccessRecorded = 0;
    }
}

// CloseCurrentHandle: frees the handle's CCB and its FCB reference and tells the service with a
// close notice (carrying the handle's last context) that needs no answer; a notice that cannot be
// made is dropped. Takes the FCB's main resource exclusively around the release of the CCB.
static VOID CloseCurrentHandle(struct VCB* Vcb, struct CCB* Ccb, PIRP Irp) {
    struct FCB* fcb = Ccb->Fcb;
    struct EventContext* notice = NULL;
    PivraNoteMajorFunction(fcb, IRP_MJ_CLOSE);
    LockFcb(fcb, TRUE, "PivraDispatchClose:108");
    if (fcb->BlockUserModeDispatch) {
        LogInfo(&Vcb->Logger, L"Closed file with user mode dispatch blocked: %wZ", &fcb->FileName);
    } else {
        notice = AllocateFileNameMessage(Vcb->Dcb, Irp, Ccb, fcb);
    }
    ReleaseShareAccessLeft(fcb, Ccb, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    PivraFreeCCB(Ccb);
    UnlockFcb(fcb);
    PivraFreeFCB(Vcb, fcb);
    if (notice != NULL) {
        QueueEventContext(&Vcb->Dcb->NotifyEvent, notice);
    }
}

// CloseStaleHandle: the CCB of a handle of an earlier mount, or of a volume being unmounted, goes
// with its FCB reference; the service hears nothing. Takes the FCB's main resource exclusively.
static VOID CloseStaleHandle(struct VCB* Vcb, struct CCB* Ccb, PFILE_OBJECT FileObject) {
    struct FCB* fcb = Ccb->Fcb;
    LockFcb(fcb, TRUE, "PivraDispatchClose:88");
    ReleaseShareAccessLeft(fcb, Ccb, FileObject);
    PivraFreeCCB(Ccb);
    UnlockFcb(fcb);
    PivraFreeFCB(Vcb, fcb);
}

// PivraDispatchClose: releases what the file object holds of the driver and succeeds in every case,
// an expected exception included.
// Takes the FCB's main resource (see above).
NTSTATUS NTAPI PivraDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    SEH_TRY {
        struct VCB* vcb = GetVcb(DeviceObject);
        if (fileObject == NULL || vcb == NULL) {
            SEH_LEAVE;
        }
        struct CCB* ccb = (struct CCB*)fileObject->FsContext2;
        if (PivraCcbIsCurrent(vcb->Dcb, ccb)) {
            CloseCurrentHandle(vcb, ccb, Irp);
        } else if (GetCcb(fileObject) != NULL) {
            CloseStaleHandle(vcb, ccb, fileObject);
            fileObject->FsContext2 = NULL;
        }
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        // Close cannot fail: what the handle held stays, the request succeeds.
    } SEH_END
    CompleteRequest(Irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}
