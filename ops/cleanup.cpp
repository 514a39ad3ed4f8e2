// Cleanup: the last handle of a file object is closed.

#include "ops/cleanup.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "mount/unmount_notice.h"
#include "ops/cache_flush.h"
#include "ops/change_report.h"
#include "ops/file_message.h"
#include "ops/oplock_check.h"

// DisarmKeepalive: the cleanup of an armed keepalive handle ends the mount (once: the handle is
// disarmed first), unless an unmount is already under way. Takes the FCB's main resource to read
// and clear the handle's arming.
static VOID DisarmKeepalive(struct VCB* Vcb, struct FCB* Fcb, struct CCB* Ccb) {
    LockFcb(Fcb, TRUE, "PivraDispatchCleanup:93");
    BOOLEAN armed = Ccb->KeepaliveArmed != 0;
    Ccb->KeepaliveArmed = 0;
    UnlockFcb(Fcb);
    if (!armed) {
        return;
    }
    if (IsUnmountPendingVcb(Vcb)) {
        LogInfo(&Vcb->Logger, L"Ignoring keepalive close because unmount is already in progress.");
    } else {
        LogInfo(&Vcb->Logger, L"Unmounting due to keepalive close.");
        UnmountWithNotice(Vcb->Dcb);
    }
}

// SendCleanup: flushes the file, builds the cleanup message under the FCB's main resource, lets
// the oplock package hold it during a break, and parks the request for the service. Returns
// STATUS_PENDING when the request was handed on, else the status to complete it with.
static NTSTATUS SendCleanup(struct VCB* Vcb, struct FCB* Fcb, struct CCB* Ccb, PIRP Irp, PFILE_OBJECT FileObject) {
    FlushFcb(Fcb, FileObject);
    struct EventContext* message = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN fcbAcquired = FALSE;
    SEH_TRY {
        LockFcb(Fcb, TRUE, "PivraDispatchCleanup:120");
        fcbAcquired = TRUE;
        message = AllocateFileNameMessage(Vcb->Dcb, Irp, Ccb, Fcb);
        if (message == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        FileObject->Flags |= FO_CLEANUP_COMPLETE;
        // The handle is closing whatever the service answers: from now on it no longer counts
        // against other opens, also for a create waiting on this cleanup's oplock release.
        if (Ccb->ShareAccessRecorded) {
            IoRemoveShareAccess(FileObject, &Fcb->ShareAccess);
            Ccb->ShareAccessRecorded = 0;
        }
        status = PivraCheckFcbOplock(Fcb, Irp, message, PivraOplockCompletion, PivraOplockPost);
    } SEH_FINALLY {
        if (fcbAcquired) {
            UnlockFcb(Fcb);
        }
    } SEH_END
    if (message == NULL || status == STATUS_PENDING) {
        // No message; or the oplock completion owns it and the request now.
        return status;
    }
    if (status != STATUS_SUCCESS) {
        FreeEventContext(message);
        return status;
    }
    return RegisterPendingRequest(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp, message, 0);
}

// PivraDispatchCleanup: handles the driver does not recognise (no CCB, an earlier mount, a volume
// going away: their oplocks are released) and the reserved files are cleaned up here; the keepalive handle's cleanup may end
// the mount; any other handle's cleanup goes to the service. Completes the request unless it was
// handed on, also when the body raises an expected exception. Takes the FCB's main resource (see DisarmKeepalive and SendCleanup).
NTSTATUS NTAPI PivraDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    struct VCB* vcb = GetVcb(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN handedOn = FALSE;
    SEH_TRY {
        if (fileObject == NULL || vcb == NULL) {
            SEH_LEAVE;
        }
        struct CCB* ccb = (struct CCB*)fileObject->FsContext2;
        if (!PivraCcbIsCurrent(vcb->Dcb, ccb)) {
            if (GetCcb(fileObject) != NULL) {
                // The service hears nothing of a handle of an ended mount, but its oplocks go with
                // it, as every holder's do at cleanup: the FCB must not end with grants still held.
                FsRtlCheckOplock(&ccb->Fcb->Header.Oplock, Irp, NULL, NULL, NULL);
            }
            SEH_LEAVE;
        }
        struct FCB* fcb = ccb->Fcb;
        PivraNoteMajorFunction(fcb, IRP_MJ_CLEANUP);
        if (fcb->IsKeepalive) {
            DisarmKeepalive(vcb, fcb, ccb);
        }
        if (fcb->BlockUserModeDispatch) {
            SEH_LEAVE;
        }
        status = SendCleanup(vcb, fcb, ccb, Irp, fileObject);
        handedOn = status == STATUS_PENDING;
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        // The request is still this routine's: it completes it with the exception's status.
        status = GetExceptionCode();
    } SEH_END
    if (!handedOn) {
        CompleteRequest(Irp, status, 0);
    }
    return status;
}

// PivraCompleteCleanup: see the header. The handle's share access went when its cleanup message was
// made (SendCleanup). Takes the FCB's main resource shared for the change report
// of a file deleted on close.
VOID PivraCompleteCleanup(IrpEntry* Entry, struct EventInformation* Reply) {
    PIRP irp = Entry->Irp;
    PFILE_OBJECT fileObject = Entry->FileObject;
    struct CCB* ccb = (struct CCB*)fileObject->FsContext2;
    struct FCB* fcb = ccb->Fcb;
    struct VCB* vcb = fcb->Vcb;
    ccb->UserContext = Reply->Context;
    NTSTATUS status = (NTSTATUS)Reply->Status;

    LockFcb(fcb, FALSE, "PivraCompleteCleanup:204");
    // Creates completing on other handles of the file set flag bits with interlocked operations
    // while this thread holds the resource only shared: the flags are read once, atomically.
    const LONG fcbFlags = FcbFlags(fcb);
    if ((fcbFlags & FCB_DELETE_ON_CLOSE) != 0) {
        PivraReportFcbChange(fcb,
                             (fcbFlags & FCB_DIRECTORY) != 0 ? FILE_NOTIFY_CHANGE_DIR_NAME
                                                             : FILE_NOTIFY_CHANGE_FILE_NAME,
                             FILE_ACTION_REMOVED);
    }
    UnlockFcb(fcb);
    FsRtlFastUnlockAll(&fcb->FileLock, fileObject, IoGetRequestorProcess(irp), NULL);
    if ((fcbFlags & FCB_DIRECTORY) != 0) {
        FsRtlNotifyCleanup(vcb->NotifySync, &vcb->DirNotifyList, ccb);
    }
    CompleteRequest(irp, status, 0);
}
