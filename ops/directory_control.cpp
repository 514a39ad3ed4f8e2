// Directory control: listings, which the service fills, a single-name lookup answered from the
// open files, and watches of a directory, which the change-notification package keeps until a
// change report fills them or the cleanup of their handle ends them.

#include "ops/directory_control.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "ops/caller_buffer.h"

// NameGiven: whether a listing names what it looks for; an empty name names nothing.
static BOOLEAN NameGiven(PCUNICODE_STRING Name) {
    return Name != NULL && Name->Length != 0;
}

// CallerBuffer: where the caller's buffer of a request is writable here: the system address of the
// request's MDL, or the user buffer of a request without one. Null when the MDL cannot be mapped.
static PVOID CallerBuffer(PIRP Irp) {
    if (Irp->MdlAddress != NULL) {
        return MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
    }
    return Irp->UserBuffer;
}

// FixSearchPattern: the handle's first listing fixes its search pattern: a copy of the name it
// gives, or, when it gives none, the mark that the handle never has one. Later listings change
// nothing. The caller holds the CCB's resource exclusively, so that two first listings of one
// handle cannot both fix one.
static NTSTATUS FixSearchPattern(struct CCB* Ccb, PCUNICODE_STRING FileName) {
    if (Ccb->SearchPattern != NULL || (Ccb->Flags & CCB_NO_SEARCH_PATTERN) != 0) {
        return STATUS_SUCCESS;
    }
    if (!NameGiven(FileName)) {
        InterlockedOr(&Ccb->Flags, CCB_NO_SEARCH_PATTERN);
        return STATUS_SUCCESS;
    }
    PWCHAR pattern = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)FileName->Length + sizeof(WCHAR),
                                             PIVRA_POOL_TAG);
    if (pattern == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(pattern, FileName->Buffer, FileName->Length);
    Ccb->SearchPatternSize = FileName->Length;
    Ccb->SearchPattern = pattern;
    return STATUS_SUCCESS;
}

// PivraOptimizeSingleNameSearch: see the header. Never waits for the VCB resource: it tries it
// exclusively and gives the query to the service when it is busy; then takes the directory FCB's
// main resource shared. Both, the name buffer and the reference on the matched FCB are given back
// however the routine ends, also when an exception leaves it.
NTSTATUS PivraOptimizeSingleNameSearch(PIRP Irp, PIO_STACK_LOCATION IrpSp, struct VCB* Vcb, struct FCB* Fcb) {
    PCUNICODE_STRING pattern = IrpSp->Parameters.QueryDirectory.FileName;
    ULONG length = IrpSp->Parameters.QueryDirectory.Length;
    if (length < (ULONG)pattern->Length + 15) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!TryLockVcbExclusive(Vcb)) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN vcbAcquired = TRUE;
    BOOLEAN fcbAcquired = FALSE;
    PWCHAR nameBuffer = NULL;
    struct FCB* matched = NULL;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SEH_TRY {
        LockFcb(Fcb, FALSE, "PivraOptimizeSingleNameSearch:86");
        fcbAcquired = TRUE;

        // The full name: the directory's path, a backslash unless the path ends with one, the name.
        ULONG size = (ULONG)Fcb->FileName.Length + sizeof(WCHAR) + pattern->Length;
        if (size > MAXUSHORT) {
            SEH_LEAVE;
        }
        nameBuffer = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, size, PIVRA_POOL_TAG);
        if (nameBuffer == NULL) {
            SEH_LEAVE;
        }
        UNICODE_STRING fullName;
        fullName.Buffer = nameBuffer;
        fullName.Length = 0;
        fullName.MaximumLength = (USHORT)size;
        RtlCopyUnicodeString(&fullName, &Fcb->FileName);
        USHORT directoryChars = Fcb->FileName.Length / sizeof(WCHAR);
        if ((directoryChars == 0 || Fcb->FileName.Buffer[directoryChars - 1] != L'\\') &&
            !NT_SUCCESS(RtlAppendUnicodeToString(&fullName, L"\\"))) {
            SEH_LEAVE;
        }
        if (!NT_SUCCESS(RtlAppendUnicodeStringToString(&fullName, pattern))) {
            SEH_LEAVE;
        }

        matched = PivraFindFCBWithPrefix(Vcb, &fullName, TRUE);
        if (matched == NULL) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
            SEH_LEAVE;
        }
        PFILE_NAMES_INFORMATION entry = (PFILE_NAMES_INFORMATION)CallerBuffer(Irp);
        if (entry == NULL) {
            SEH_LEAVE;
        }
        // The name as the open file spells it, at the position of the name asked for.
        PWCHAR spelled = matched->FileName.Buffer + (fullName.Length - pattern->Length) / sizeof(WCHAR);
        SEH_TRY {
            entry->NextEntryOffset = 0;
            entry->FileIndex = 0;
            entry->FileNameLength = pattern->Length;
            RtlCopyMemory(entry->FileName, spelled, pattern->Length);
            Irp->IoStatus.Information = FIELD_OFFSET(FILE_NAMES_INFORMATION, FileName) + pattern->Length;
            status = STATUS_SUCCESS;
        } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
            // The caller's pages went away under the request.
            status = STATUS_INVALID_USER_BUFFER;
        } SEH_END
    } SEH_FINALLY {
        if (nameBuffer != NULL) {
            ExFreePoolWithTag(nameBuffer, PIVRA_POOL_TAG);
        }
        if (matched != NULL) {
            PivraFreeFCB(Vcb, matched);
        }
        if (fcbAcquired) {
            UnlockFcb(Fcb);
        }
        if (vcbAcquired) {
            UnlockVcb(Vcb);
        }
    } SEH_END
    return status;
}

// PivraQueryDirectory: see the header. Locks the caller's buffer when the request has no MDL (the
// completion unlocks it); takes the CCB's resource exclusively, then the FCB's main resource shared
// while the handle's pattern is fixed and the message is built, and releases both before the
// request is parked, also when an exception leaves the routine.
NTSTATUS PivraQueryDirectory(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct VCB* vcb = GetVcb(DeviceObject);
    struct CCB* ccb = GetCcb(irpSp->FileObject);
    if (vcb == NULL || ccb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    struct FCB* fcb = ccb->Fcb;
    PivraNoteMajorFunction(fcb, IRP_MJ_DIRECTORY_CONTROL);
    PUNICODE_STRING fileName = irpSp->Parameters.QueryDirectory.FileName;
    ULONG length = irpSp->Parameters.QueryDirectory.Length;
    FILE_INFORMATION_CLASS informationClass = irpSp->Parameters.QueryDirectory.FileInformationClass;

    if (vcb->Dcb->OptimizeSingleNameSearch && (irpSp->Flags & SL_RETURN_SINGLE_ENTRY) != 0 &&
        informationClass == FileNamesInformation && NameGiven(fileName)) {
        NTSTATUS status = PivraOptimizeSingleNameSearch(Irp, irpSp, vcb, fcb);
        if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) {
            return status;
        }
    }

    BOOLEAN bufferLocked = FALSE;
    if (Irp->MdlAddress == NULL) {
        NTSTATUS status = PivraLockCallerBuffer(Irp, length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        bufferLocked = TRUE;
    }

    BOOLEAN ccbAcquired = FALSE;
    BOOLEAN fcbAcquired = FALSE;
    BOOLEAN messageBuilt = FALSE;
    struct EventContext* message = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ExAcquireResourceExclusiveLite(&ccb->Resource, TRUE);
        ccbAcquired = TRUE;
        LockFcb(fcb, FALSE, "PivraQueryDirectory:283");
        fcbAcquired = TRUE;
        status = FixSearchPattern(ccb, fileName);
        if (!NT_SUCCESS(status)) {
            SEH_LEAVE;
        }
        ULONG nameLength = fcb->FileName.Length;
        ULONG patternLength = ccb->SearchPattern != NULL ? ccb->SearchPatternSize : 0;
        message = AllocateEventContext(vcb->Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH + nameLength + patternLength, ccb);
        if (message == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        message->Context = ccb->UserContext;
        message->Operation.Directory.FileInformationClass = (uint32_t)informationClass;
        message->Operation.Directory.BufferLength = length;
        message->Operation.Directory.DirectoryNameLength = nameLength;
        RtlCopyMemory(message->Operation.Directory.DirectoryName, fcb->FileName.Buffer, nameLength);
        if ((irpSp->Flags & SL_INDEX_SPECIFIED) != 0) {
            message->Operation.Directory.FileIndex = irpSp->Parameters.QueryDirectory.FileIndex;
        } else if ((irpSp->Flags & SL_RESTART_SCAN) != 0) {
            message->Operation.Directory.FileIndex = 0;
        } else {
            message->Operation.Directory.FileIndex = ccb->DirectoryIndex;
        }
        fcbAcquired = FALSE;
        UnlockFcb(fcb);
        if (patternLength != 0) {
            // The pattern follows the path's zero code unit.
            message->Operation.Directory.SearchPatternLength = patternLength;
            message->Operation.Directory.SearchPatternOffset = nameLength;
            RtlCopyMemory((PUCHAR)message + EVENT_DIRECTORY_NAME_OFFSET + nameLength + sizeof(WCHAR),
                          ccb->SearchPattern, patternLength);
        }
        messageBuilt = TRUE;
    } SEH_FINALLY {
        if (fcbAcquired) {
            UnlockFcb(fcb);
        }
        if (ccbAcquired) {
            ExReleaseResourceLite(&ccb->Resource);
        }
        if (!messageBuilt) {
            if (message != NULL) {
                FreeEventContext(message);
            }
            if (bufferLocked) {
                PivraUnlockCallerBuffer(Irp);
            }
        }
    } SEH_END
    if (!messageBuilt) {
        return status;
    }

    status = RegisterPendingRequest(DeviceObject, Irp, message, bufferLocked ? IRP_ENTRY_BUFFER_LOCKED : 0);
    if (status != STATUS_PENDING && bufferLocked) {
        // Not parked (the message is freed): the request is still the caller's to complete.
        PivraUnlockCallerBuffer(Irp);
    }
    return status;
}

// PivraNotifyChangeDirectory: see the header. Takes the FCB's main resource shared while the
// package records the watch (the package keeps the FCB's path by pointer; the FCB outlives the
// handle's watch, which its cleanup ends). No message goes to the service.
NTSTATUS PivraNotifyChangeDirectory(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct VCB* vcb = GetVcb(DeviceObject);
    struct CCB* ccb = GetCcb(irpSp->FileObject);
    if (vcb == NULL || ccb == NULL || (FcbFlags(ccb->Fcb) & FCB_DIRECTORY) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    struct FCB* fcb = ccb->Fcb;
    PivraNoteMajorFunction(fcb, IRP_MJ_DIRECTORY_CONTROL);
    LockFcb(fcb, FALSE, "PivraNotifyChangeDirectory:422");
    FsRtlNotifyFullChangeDirectory(vcb->NotifySync, &vcb->DirNotifyList, ccb, (PSTRING)&fcb->FileName,
                                   (irpSp->Flags & SL_WATCH_TREE) != 0, FALSE,
                                   irpSp->Parameters.NotifyDirectory.CompletionFilter, Irp, NULL, NULL);
    UnlockFcb(fcb);
    return STATUS_PENDING;
}

// PivraDispatchDirectoryControl: refuses requests without a current handle of this volume, routes
// listings and watches, and completes the request unless it was handed on: with its status, and
// for a single-name answer with the entry's size. An expected exception completes the request with
// its status. Takes the locks of the routines it calls.
NTSTATUS NTAPI PivraDispatchDirectoryControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct VCB* vcb = GetVcb(DeviceObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    Irp->IoStatus.Information = 0;
    SEH_TRY {
        if (irpSp->FileObject == NULL || vcb == NULL || !PivraCcbIsCurrent(vcb->Dcb, GetCcb(irpSp->FileObject))) {
            SEH_LEAVE;
        }
        switch (irpSp->MinorFunction) {
            case IRP_MN_QUERY_DIRECTORY:
                status = PivraQueryDirectory(DeviceObject, Irp);
                break;
            case IRP_MN_NOTIFY_CHANGE_DIRECTORY:
                status = PivraNotifyChangeDirectory(DeviceObject, Irp);
                break;
            default:
                break;
        }
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
        Irp->IoStatus.Information = 0;
    } SEH_END
    if (status != STATUS_PENDING) {
        CompleteRequest(Irp, status, status == STATUS_SUCCESS ? Irp->IoStatus.Information : 0);
    }
    return status;
}

// PivraCompleteDirectoryControl: see the header. A reply whose entries do not fit the caller's
// buffer changes nothing and fails the request. Runs in the service's thread; takes no lock (the
// handle's position and context belong to the one request that sets them).
VOID PivraCompleteDirectoryControl(IrpEntry* Entry, struct EventInformation* Reply) {
    PIRP irp = Entry->Irp;
    ULONG length = Entry->IrpSp->Parameters.QueryDirectory.Length;
    struct CCB* ccb = GetCcb(Entry->FileObject);
    PVOID buffer = CallerBuffer(irp);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR information = 0;
    if (length != 0 && buffer != NULL && Reply->BufferLength <= length) {
        RtlZeroMemory(buffer, length);
        RtlCopyMemory(buffer, Reply->Buffer, Reply->BufferLength);
        if (ccb != NULL) {
            ccb->DirectoryIndex = Reply->Operation.DirectoryIndex;
            ccb->UserContext = Reply->Context;
        }
        status = (NTSTATUS)Reply->Status;
        information = Reply->BufferLength;
    }
    if ((Entry->Flags & IRP_ENTRY_BUFFER_LOCKED) != 0) {
        PivraUnlockCallerBuffer(irp);
        Entry->Flags &= ~IRP_ENTRY_BUFFER_LOCKED;
    }
    CompleteRequest(irp, status, information);
}
