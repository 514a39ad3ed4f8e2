// Read: every read of a file, cached, non-cached or paging, goes to the service, whose reply
// carries the data.
//
// The driver keeps no file data: a read that reaches it becomes one message. What mapped views
// hold modified of the range is written first (so that the service answers with it), the oplock
// and the byte-range locks are consulted (not for paging reads), and the caller's buffer is locked
// so that the service's thread can fill it. End of file is the service's answer, never the
// driver's.

#include "ops/read.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "ops/caller_buffer.h"
#include "ops/oplock_check.h"

// PivraMapCallerMdl: see the header. Takes no lock.
PVOID PivraMapCallerMdl(PMDL Mdl) {
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE,
                                        NormalPagePriority | MdlMappingNoExecute);
}

// PivraFlushMappedRange: see the header. Takes the FCB's main, then paging-I/O resource
// exclusively; the flush may send paging writes to this driver in this thread, which take the main
// resource shared again.
VOID PivraFlushMappedRange(struct FCB* Fcb, PFILE_OBJECT FileObject, PLARGE_INTEGER Offset, ULONG Length,
                           BOOLEAN Purge, const char* MainSite, const char* PagingSite) {
    if (FileObject->SectionObjectPointer == NULL || FileObject->SectionObjectPointer->DataSectionObject == NULL) {
        return;
    }
    BOOLEAN mainAcquired = FALSE;
    BOOLEAN pagingAcquired = FALSE;
    SEH_TRY {
        LockFcb(Fcb, TRUE, MainSite);
        mainAcquired = TRUE;
        LockFcbPagingIo(Fcb, TRUE, PagingSite);
        pagingAcquired = TRUE;
        CcFlushCache(&Fcb->SectionObjectPointers, Offset, Length, NULL);
        if (Purge) {
            CcPurgeCacheSection(&Fcb->SectionObjectPointers, Offset, Length, FALSE);
        }
    } SEH_FINALLY {
        if (pagingAcquired) {
            UnlockFcbPagingIo(Fcb);
        }
        if (mainAcquired) {
            UnlockFcb(Fcb);
        }
    } SEH_END
}

// ReadFileFlags: the bits a read adds to the handle's flags in its message.
static ULONG ReadFileFlags(PIRP Irp, PFILE_OBJECT FileObject) {
    ULONG flags = 0;
    if ((Irp->Flags & IRP_PAGING_IO) != 0) {
        flags |= EVENT_FILE_PAGING_IO;
    }
    if ((FileObject->Flags & FO_SYNCHRONOUS_IO) != 0) {
        flags |= EVENT_FILE_SYNCHRONOUS_IO;
    }
    if ((Irp->Flags & IRP_NOCACHE) != 0) {
        flags |= EVENT_FILE_NO_CACHE;
    }
    return flags;
}

// SendRead: for a read of a file of the volume: flushes what views hold modified of the range,
// builds the message under the FCB's main resource (shared, held until it returns), consults the
// oplock and the byte-range locks unless the read is paging I/O, and parks the request. Returns
// STATUS_PENDING when the request was handed on (to the bridge or the oplock package), else the
// status to complete it with; *Information is the information to complete it with.
static NTSTATUS SendRead(PDEVICE_OBJECT DeviceObject, PIRP Irp, struct VCB* Vcb, struct CCB* Ccb,
                         ULONG_PTR* Information) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    ULONG length = irpSp->Parameters.Read.Length;
    BOOLEAN paging = (Irp->Flags & IRP_PAGING_IO) != 0;
    *Information = 0;

    // The current-position request reads at the handle's position, whatever the handle's kind.
    LARGE_INTEGER offset = irpSp->Parameters.Read.ByteOffset;
    if (offset.LowPart == FILE_USE_FILE_POINTER_POSITION && offset.HighPart == -1) {
        offset = fileObject->CurrentByteOffset;
    }
    if (Irp->MdlAddress == NULL) {
        NTSTATUS status = PivraLockCallerBuffer(Irp, length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    struct FCB* fcb = Ccb->Fcb;
    PivraNoteMajorFunction(fcb, IRP_MJ_READ);
    if (fcb->BlockUserModeDispatch) {
        return STATUS_SUCCESS;  // the reserved files read as empty
    }
    if ((FcbFlags(fcb) & FCB_DIRECTORY) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!paging) {
        // The range read, resolved as above; a range that is no range flushes the whole stream.
        PivraFlushMappedRange(fcb, fileObject, offset.QuadPart >= 0 ? &offset : NULL, length, FALSE,
                              "PivraDispatchRead:180", "PivraDispatchRead:181");
    }

    NTSTATUS status = STATUS_SUCCESS;
    struct EventContext* message = NULL;
    BOOLEAN fcbAcquired = FALSE;
    SEH_TRY {
        LockFcb(fcb, FALSE, "PivraDispatchRead:189");
        fcbAcquired = TRUE;
        message = AllocateEventContext(Vcb->Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH + fcb->FileName.Length, Ccb);
        if (message == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        message->Context = Ccb->UserContext;
        message->FileFlags |= ReadFileFlags(Irp, fileObject);
        message->Operation.Read.ByteOffset = offset.QuadPart;
        message->Operation.Read.BufferLength = length;
        message->Operation.Read.FileNameLength = fcb->FileName.Length;
        RtlCopyMemory(message->Operation.Read.FileName, fcb->FileName.Buffer, fcb->FileName.Length);
        if (!paging) {
            // Paging reads pass oplocks and byte-range locks by.
            status = PivraCheckFcbOplock(fcb, Irp, message, PivraOplockCompletion, PivraOplockPost);
            if (status == STATUS_PENDING) {
                message = NULL;  // the oplock package's now, then PivraOplockCompletion's
                SEH_LEAVE;
            }
            if (status != STATUS_SUCCESS) {
                SEH_LEAVE;
            }
            if (!FsRtlCheckLockForReadAccess(&fcb->FileLock, Irp)) {
                status = STATUS_FILE_LOCK_CONFLICT;
                SEH_LEAVE;
            }
        }
        status = RegisterPendingRequest(DeviceObject, Irp, message, 0);
        message = NULL;  // parked with the request, or freed
    } SEH_FINALLY {
        if (message != NULL) {
            FreeEventContext(message);
        }
        if (fcbAcquired) {
            UnlockFcb(fcb);
        }
    } SEH_END
    return status;
}

// PivraDispatchRead: answers at once reads of nothing, completions of MDL reads, reads of the
// volume itself, handles the volume does not know, the reserved files and directories; sends every
// other read to the service. Completes the request unless it was handed on, also when an expected
// exception leaves the body. Takes the FCB's resources (see SendRead).
NTSTATUS NTAPI PivraDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    SEH_TRY {
        if (irpSp->Parameters.Read.Length == 0) {
            SEH_LEAVE;
        }
        if (irpSp->MinorFunction == IRP_MN_COMPLETE) {
            Irp->MdlAddress = NULL;
            SEH_LEAVE;
        }
        if (fileObject == NULL) {
            // A read of the volume itself reads nothing but reports the whole length.
            if (Irp->MdlAddress == NULL) {
                status = STATUS_INVALID_DEVICE_REQUEST;
            } else if (PivraMapCallerMdl(Irp->MdlAddress) == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                information = irpSp->Parameters.Read.Length;
            }
            SEH_LEAVE;
        }
        struct VCB* vcb = GetVcb(DeviceObject);
        struct CCB* ccb = GetCcb(fileObject);
        if (vcb == NULL || !PivraCcbIsCurrent(vcb->Dcb, ccb)) {
            status = STATUS_INVALID_DEVICE_REQUEST;
            SEH_LEAVE;
        }
        status = SendRead(DeviceObject, Irp, vcb, ccb, &information);
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        // The request is still this routine's: it completes it with the exception's status.
        status = GetExceptionCode();
        information = 0;
    } SEH_END
    if (status != STATUS_PENDING) {
        CompleteRequest(Irp, status, information);
    }
    return status;
}

// PivraCompleteRead: see the header. Runs in the service's thread that replied; takes no lock.
// The caller's buffer is the request's MDL (the I/O manager's, or the one dispatch locked, which
// the I/O manager frees with the request).
VOID PivraCompleteRead(IrpEntry* Entry, struct EventInformation* Reply) {
    PIRP irp = Entry->Irp;
    PFILE_OBJECT fileObject = Entry->FileObject;
    ULONG length = Entry->IrpSp->Parameters.Read.Length;
    struct CCB* ccb = (struct CCB*)fileObject->FsContext2;
    ccb->UserContext = Reply->Context;

    PVOID buffer = irp->MdlAddress != NULL ? PivraMapCallerMdl(irp->MdlAddress) : irp->UserBuffer;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR information = 0;
    if (length != 0 && buffer != NULL && Reply->BufferLength <= length) {
        // The reply's data, and zeros for the rest of the caller's buffer.
        RtlCopyMemory(buffer, Reply->Buffer, Reply->BufferLength);
        RtlZeroMemory((PUCHAR)buffer + Reply->BufferLength, length - Reply->BufferLength);
        status = (NTSTATUS)Reply->Status;
        information = Reply->BufferLength;
        if (status >= 0 && Reply->BufferLength != 0 && (fileObject->Flags & FO_SYNCHRONOUS_IO) != 0 &&
            (irp->Flags & IRP_PAGING_IO) == 0) {
            fileObject->CurrentByteOffset.QuadPart = Reply->Operation.CurrentByteOffset;
        }
    }
    CompleteRequest(irp, status, information);
}
