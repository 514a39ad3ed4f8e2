// Write: the data of every write travels to the service in a message; a write whose message would
// exceed EVENT_WRITE_NOTICE_THRESHOLD bytes sends a short notice, and the service fetches the full
// message by the notice's serial number.
//
// The driver writes nothing itself and keeps no file sizes. Before a write, what mapped views hold
// modified of the range is written and the range's pages are dropped, so that a view sees the
// service's data afterwards. The oplock is consulted, and while the driver keeps the byte-range
// locks (the service did not ask to keep them), a write into a range that another owner has
// locked is refused here, since nothing else would keep it out: the service never sees the
// driver's locks.
//
// A large write's full message hangs on the request (its third driver-context slot) until the
// service fetches it, the request is cancelled, a failure frees it, or the reply arrives without a
// fetch (PivraCompleteWrite frees it then).

#include "ops/write.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "ops/oplock_check.h"
#include "ops/read.h"

// The offset of a full write message's data: the fixed fields, the path and its zero code unit.
#define WRITE_DATA_OFFSET(NameLength) (EVENT_WRITE_NAME_OFFSET + (ULONG)(NameLength) + (ULONG)sizeof(WCHAR))

// WriteFileFlags: the bits a write adds to the handle's flags in its message.
static ULONG WriteFileFlags(PIRP Irp, PFILE_OBJECT FileObject, BOOLEAN ToEndOfFile) {
    ULONG flags = 0;
    if ((Irp->Flags & IRP_PAGING_IO) != 0) {
        flags |= EVENT_FILE_PAGING_IO;
    }
    if ((FileObject->Flags & FO_SYNCHRONOUS_IO) != 0) {
        flags |= EVENT_FILE_SYNCHRONOUS_IO;
    }
    if (ToEndOfFile) {
        flags |= EVENT_FILE_WRITE_TO_END;
    }
    if ((Irp->Flags & IRP_NOCACHE) != 0) {
        flags |= EVENT_FILE_NO_CACHE;
    }
    return flags;
}

// DetachFullMessage: takes a large write's full message off the request and frees it.
static VOID DetachFullMessage(PIRP Irp) {
    struct EventContext* full = (struct EventContext*)IRP_FULL_MESSAGE_SLOT(Irp);
    IRP_FULL_MESSAGE_SLOT(Irp) = NULL;
    if (full != NULL) {
        FreeEventContext(full);
    }
}

// CheckWriteAccess: unless the request is paging I/O, asks the oplock (STATUS_PENDING: the oplock
// package holds the request and Message) and then the driver's byte-range locks for a write of a
// known range. Returns STATUS_SUCCESS when the message may be parked.
static NTSTATUS CheckWriteAccess(struct FCB* Fcb, PIRP Irp, struct EventContext* Message, BOOLEAN Paging,
                                 BOOLEAN KnownRange) {
    if (Paging) {
        return STATUS_SUCCESS;  // paging writes pass oplocks and byte-range locks by
    }
    NTSTATUS status = PivraCheckFcbOplock(Fcb, Irp, Message, PivraOplockCompletion, PivraOplockPost);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (KnownRange && !FsRtlCheckLockForWriteAccess(&Fcb->FileLock, Irp)) {
        return STATUS_FILE_LOCK_CONFLICT;
    }
    return STATUS_SUCCESS;
}

// SendWrite: for a write of a file of the volume with its data at Data: builds the full message
// under the FCB's main resource (shared, held until it returns), and a notice for a large one,
// consults the oplock and the byte-range locks, and parks the request. Returns STATUS_PENDING when
// the request was handed on, else the status to complete it with; then no message is left.
static NTSTATUS SendWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, struct VCB* Vcb, struct CCB* Ccb, PVOID Data,
                          LARGE_INTEGER Offset, BOOLEAN ToEndOfFile) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    ULONG length = irpSp->Parameters.Write.Length;
    BOOLEAN paging = (Irp->Flags & IRP_PAGING_IO) != 0;
    struct FCB* fcb = Ccb->Fcb;
    NTSTATUS status = STATUS_SUCCESS;
    struct EventContext* message = NULL;
    BOOLEAN fcbAcquired = FALSE;
    SEH_TRY {
        LockFcb(fcb, FALSE, "PivraDispatchWrite:146");
        fcbAcquired = TRUE;
        ULONG64 fullLength = (ULONG64)EVENT_CONTEXT_FIXED_LENGTH + fcb->FileName.Length + length;
        if (fullLength > MAXULONG) {
            struct Logger logger = {Vcb->Logger.DriverObject, IRP_MJ_WRITE};
            status = LogError(&logger, STATUS_INVALID_PARAMETER, L"Write with unsupported total size: %I64u",
                              fullLength);
            SEH_LEAVE;
        }
        struct EventContext* full = AllocateEventContext(Vcb->Dcb, Irp, (ULONG)fullLength, Ccb);
        if (full == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        IRP_FULL_MESSAGE_SLOT(Irp) = full;
        full->Context = Ccb->UserContext;
        full->FileFlags |= WriteFileFlags(Irp, fileObject, ToEndOfFile);
        full->Operation.Write.ByteOffset = Offset.QuadPart;
        full->Operation.Write.BufferLength = length;
        full->Operation.Write.BufferOffset = WRITE_DATA_OFFSET(fcb->FileName.Length);
        full->Operation.Write.FileNameLength = fcb->FileName.Length;
        RtlCopyMemory(full->Operation.Write.FileName, fcb->FileName.Buffer, fcb->FileName.Length);
        RtlCopyMemory((PUCHAR)full + full->Operation.Write.BufferOffset, Data, length);
        BOOLEAN knownRange = !ToEndOfFile && Offset.QuadPart >= 0;

        if (full->Length <= EVENT_WRITE_NOTICE_THRESHOLD) {
            IRP_FULL_MESSAGE_SLOT(Irp) = NULL;
            message = full;
        } else {
            // The notice: the full message's fields up to its data, its own length, and the full
            // length to fetch. The serial number the allocation drew is replaced by the write's.
            ULONG dataOffset = full->Operation.Write.BufferOffset;
            ULONG noticeLength = dataOffset > EVENT_CONTEXT_FIXED_LENGTH ? dataOffset : EVENT_CONTEXT_FIXED_LENGTH;
            message = AllocateEventContext(Vcb->Dcb, Irp, noticeLength, Ccb);
            if (message == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
            RtlCopyMemory(message, full, dataOffset);
            message->Length = noticeLength;
            message->Operation.Write.RequestLength = full->Length;
        }
        status = CheckWriteAccess(fcb, Irp, message, paging, knownRange);
        if (status == STATUS_PENDING) {
            message = NULL;  // the oplock package's now, then PivraOplockCompletion's
            SEH_LEAVE;
        }
        if (status == STATUS_SUCCESS) {
            status = RegisterPendingRequest(DeviceObject, Irp, message, 0);
            message = NULL;  // parked with the request, or freed
        }
    } SEH_FINALLY {
        if (message != NULL) {
            FreeEventContext(message);
        }
        // A request handed on keeps its full message for the fetch; any other end frees it.
        if (status != STATUS_PENDING) {
            DetachFullMessage(Irp);
        }
        if (fcbAcquired) {
            UnlockFcb(fcb);
        }
    } SEH_END
    return status;
}

// PivraDispatchWrite: answers at once writes of nothing, requests without a file object, handles
// the volume does not know, directories, writes without data and paging writes at end of file;
// sends every other write (also to the reserved files) to the service. Completes the request
// unless it was handed on, also when an expected exception leaves the body. Takes the FCB's
// resources (see PivraFlushMappedRange and SendWrite).
NTSTATUS NTAPI PivraDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    ULONG length = irpSp->Parameters.Write.Length;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        if (length == 0) {
            SEH_LEAVE;
        }
        if (fileObject == NULL) {
            status = STATUS_INVALID_DEVICE_REQUEST;
            SEH_LEAVE;
        }
        struct VCB* vcb = GetVcb(DeviceObject);
        struct CCB* ccb = GetCcb(fileObject);
        if (vcb == NULL || !PivraCcbIsCurrent(vcb->Dcb, ccb)) {
            status = STATUS_INVALID_PARAMETER;
            SEH_LEAVE;
        }
        struct FCB* fcb = ccb->Fcb;
        PivraNoteMajorFunction(fcb, IRP_MJ_WRITE);
        if ((FcbFlags(fcb) & FCB_DIRECTORY) != 0) {
            status = STATUS_INVALID_PARAMETER;
            SEH_LEAVE;
        }
        PVOID data = NULL;
        if (Irp->MdlAddress != NULL) {
            data = PivraMapCallerMdl(Irp->MdlAddress);
        } else {
            data = Irp->UserBuffer;
            if (data != NULL && Irp->RequestorMode == UserMode) {
                // A user-mode caller's own buffer is checked before it is read.
                SEH_TRY {
                    ProbeForRead(data, length, 1);
                } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
                    status = GetExceptionCode();
                } SEH_END
                if (!NT_SUCCESS(status)) {
                    SEH_LEAVE;
                }
            }
        }
        if (data == NULL) {
            status = STATUS_INVALID_PARAMETER;
            SEH_LEAVE;
        }
        BOOLEAN paging = (Irp->Flags & IRP_PAGING_IO) != 0;
        LARGE_INTEGER offset = irpSp->Parameters.Write.ByteOffset;
        BOOLEAN toEndOfFile = offset.LowPart == FILE_WRITE_TO_END_OF_FILE && offset.HighPart == -1;
        // A synchronous handle writes at its position; an asynchronous one passes the request on.
        if (offset.LowPart == FILE_USE_FILE_POINTER_POSITION && offset.HighPart == -1 &&
            (fileObject->Flags & FO_SYNCHRONOUS_IO) != 0) {
            offset = fileObject->CurrentByteOffset;
        }
        if (!paging) {
            // The range written, as resolved; a write at the end, or at an asynchronous handle's
            // unknown position, covers the whole stream.
            BOOLEAN knownRange = !toEndOfFile && offset.QuadPart >= 0;
            PivraFlushMappedRange(fcb, fileObject, knownRange ? &offset : NULL, knownRange ? length : 0, TRUE,
                                  "PivraDispatchWrite:123", "PivraDispatchWrite:124");
        } else if (toEndOfFile) {
            SEH_LEAVE;  // a paging write never extends the file
        }
        status = SendWrite(DeviceObject, Irp, vcb, ccb, data, offset, toEndOfFile);
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        // The request is still this routine's: it completes it with the exception's status.
        status = GetExceptionCode();
    } SEH_END
    if (status != STATUS_PENDING) {
        CompleteRequest(Irp, status, 0);
    }
    return status;
}

// PivraCompleteWrite: see the header. Runs in the service's thread that replied; takes no lock.
// The request is this routine's alone (reply routing took it out of its list), so a full message
// still on it is no fetch's any more.
VOID PivraCompleteWrite(IrpEntry* Entry, struct EventInformation* Reply) {
    PIRP irp = Entry->Irp;
    PFILE_OBJECT fileObject = Entry->FileObject;
    ULONG length = Entry->IrpSp->Parameters.Write.Length;
    struct CCB* ccb = (struct CCB*)fileObject->FsContext2;
    ccb->UserContext = Reply->Context;
    DetachFullMessage(irp);

    NTSTATUS status = (NTSTATUS)Reply->Status;
    // A service cannot have written more than it was given.
    ULONG written = Reply->BufferLength < length ? Reply->BufferLength : length;
    if (status >= 0 && Reply->BufferLength != 0 && (fileObject->Flags & FO_SYNCHRONOUS_IO) != 0 &&
        (irp->Flags & IRP_PAGING_IO) == 0) {
        fileObject->CurrentByteOffset.QuadPart = Reply->Operation.CurrentByteOffset;
    }
    CompleteRequest(irp, status, written);
}
