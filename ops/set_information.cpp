// Set information: the file position (kept by the driver), and every other class through the
// service, with the cache prepared before a rename or a change of the file's end, and the driver's
// own state (delete on close, the paths of its FCBs) kept in step with the service's answer.

#include "ops/set_information.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "files/names.h"
#include "ops/cache_flush.h"
#include "ops/change_report.h"
#include "ops/oplock_check.h"

// The changes of a file's times and attributes that FileBasicInformation reports.
#define BASIC_INFORMATION_FILTER                                                                          \
    (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS | \
     FILE_NOTIFY_CHANGE_CREATION)

// The new path of a rename or link as the message carries it.
struct TargetName {
    PWCHAR Buffer;      // the caller's name, or a pool block (PIVRA_POOL_TAG) when Allocated
    ULONG Length;       // bytes
    BOOLEAN Allocated;  // built from the target's file objects
};

// IsRenameOrLink: whether the class names a new path for the file.
static BOOLEAN IsRenameOrLink(FILE_INFORMATION_CLASS Class) {
    return Class == FileRenameInformation || Class == FileLinkInformation;
}

// CheckCallerBuffer: the classes whose buffer the driver reads itself need their structure in it.
// The I/O manager refuses a shorter buffer from user mode; from a kernel-mode caller it gets
// STATUS_INFO_LENGTH_MISMATCH here, as from the I/O manager, and a rename or link whose name runs
// past the buffer gets STATUS_INVALID_PARAMETER. Reads the buffer only within Length.
static NTSTATUS CheckCallerBuffer(FILE_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length) {
    ULONG least;
    switch (Class) {
        case FilePositionInformation:
            least = sizeof(FILE_POSITION_INFORMATION);
            break;
        case FileEndOfFileInformation:
            least = sizeof(FILE_END_OF_FILE_INFORMATION);
            break;
        case FileRenameInformation:
        case FileLinkInformation:
            least = FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName);
            break;
        default:
            return STATUS_SUCCESS;
    }
    if (Buffer == NULL || Length < least) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (IsRenameOrLink(Class) && ((PFILE_RENAME_INFORMATION)Buffer)->FileNameLength > Length - least) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// PrepareEndOfFile: a stream that users map must allow the new end (else STATUS_USER_MAPPED_FILE);
// then, unless the request is paging I/O, the cache's pages of the stream are flushed and purged.
// Takes the FCB's main and paging-I/O resources exclusively around the flush and purge and releases
// them in reverse order.
static NTSTATUS PrepareEndOfFile(PIRP Irp, PFILE_OBJECT FileObject, struct FCB* Fcb, PVOID Buffer) {
    PSECTION_OBJECT_POINTERS pointers = FileObject->SectionObjectPointer;
    if (pointers == NULL || pointers->DataSectionObject == NULL) {
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER newEnd = ((PFILE_END_OF_FILE_INFORMATION)Buffer)->EndOfFile;
    if (!MmCanFileBeTruncated(pointers, &newEnd)) {
        return STATUS_USER_MAPPED_FILE;
    }
    if ((Irp->Flags & IRP_PAGING_IO) != 0) {
        return STATUS_SUCCESS;
    }
    BOOLEAN mainAcquired = FALSE;
    BOOLEAN pagingAcquired = FALSE;
    SEH_TRY {
        LockFcb(Fcb, TRUE, "PivraDispatchSetInformation:502");
        mainAcquired = TRUE;
        LockFcbPagingIo(Fcb, TRUE, "PivraDispatchSetInformation:503");
        pagingAcquired = TRUE;
        CcFlushCache(&Fcb->SectionObjectPointers, NULL, 0, NULL);
        CcPurgeCacheSection(&Fcb->SectionObjectPointers, NULL, 0, FALSE);
    } SEH_FINALLY {
        if (pagingAcquired) {
            UnlockFcbPagingIo(Fcb);
        }
        if (mainAcquired) {
            UnlockFcb(Fcb);
        }
    } SEH_END
    return STATUS_SUCCESS;
}

// BuildTargetName: the new path of a rename or link. Without a target file object it is the
// caller's name as given (Buffer points into the caller's buffer). With one (the I/O manager opened
// the target's directory) it is the target's path within the volume, in a new pool block: the
// target file object's name, after its related handle's path and a backslash when it was opened
// relative to a handle. The related path is that handle's FCB path, read under the FCB's main
// resource (shared), or the file object's own name for a handle without a CCB; no backslash is
// added after a path that ends with one (the root). The caller holds no FCB resource.
static NTSTATUS BuildTargetName(PIO_STACK_LOCATION IrpSp, PVOID Buffer, struct TargetName* Target) {
    PFILE_OBJECT targetObject = IrpSp->Parameters.SetFile.FileObject;
    if (targetObject == NULL) {
        PFILE_RENAME_INFORMATION info = (PFILE_RENAME_INFORMATION)Buffer;
        Target->Buffer = info->FileName;
        Target->Length = info->FileNameLength;
        Target->Allocated = FALSE;
        return STATUS_SUCCESS;
    }
    PUNICODE_STRING name = &targetObject->FileName;
    PFILE_OBJECT related = targetObject->RelatedFileObject;
    struct CCB* relatedCcb = related != NULL ? GetCcb(related) : NULL;
    struct FCB* relatedFcb = relatedCcb != NULL ? relatedCcb->Fcb : NULL;
    BOOLEAN relatedAcquired = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        PCUNICODE_STRING relatedName = NULL;
        if (relatedFcb != NULL) {
            LockFcb(relatedFcb, FALSE, "PivraDispatchSetInformation:433");
            relatedAcquired = TRUE;
            relatedName = &relatedFcb->FileName;
        } else if (related != NULL) {
            relatedName = &related->FileName;
        }
        ULONG relatedLength = relatedName != NULL && relatedName->Buffer != NULL ? relatedName->Length : 0;
        BOOLEAN separator =
            relatedLength != 0 && relatedName->Buffer[relatedLength / sizeof(WCHAR) - 1] != L'\\';
        ULONG length = relatedLength + (separator ? sizeof(WCHAR) : 0) + name->Length;
        PWCHAR buffer = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, length + sizeof(WCHAR), PIVRA_POOL_TAG);
        if (buffer == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        PUCHAR at = (PUCHAR)buffer;
        if (relatedLength != 0) {
            RtlCopyMemory(at, relatedName->Buffer, relatedLength);
            at += relatedLength;
        }
        if (separator) {
            *(PWCHAR)at = L'\\';
            at += sizeof(WCHAR);
        }
        if (name->Length != 0) {
            RtlCopyMemory(at, name->Buffer, name->Length);
        }
        Target->Buffer = buffer;
        Target->Length = length;
        Target->Allocated = TRUE;
    } SEH_FINALLY {
        if (relatedAcquired) {
            UnlockFcb(relatedFcb);
        }
    } SEH_END
    return status;
}

// BuildSetMessage: the set message for the request: the class, the caller's length, the FCB's path
// with a zero code unit, and at its offset the target block of a rename or link or a copy of the
// caller's buffer. Null without memory. The caller holds the FCB's main resource.
static struct EventContext* BuildSetMessage(struct DCB* Dcb, PIRP Irp, struct CCB* Ccb, struct FCB* Fcb,
                                            FILE_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length,
                                            const struct TargetName* Target) {
    ULONG nameLength = Fcb->FileName.Length;
    ULONG builtLength = Target->Allocated ? Target->Length : 0;
    if (Length > MAXULONG - EVENT_CONTEXT_FIXED_LENGTH - nameLength - builtLength) {
        return NULL;
    }
    struct EventContext* message =
        AllocateEventContext(Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH + nameLength + Length + builtLength, Ccb);
    if (message == NULL) {
        return NULL;
    }
    message->Context = Ccb->UserContext;
    struct EventSetInformation* set = &message->Operation.SetInformation;
    set->FileInformationClass = (uint32_t)Class;
    set->BufferLength = Length;
    set->FileNameLength = nameLength;
    set->BufferOffset = EVENT_SET_INFORMATION_NAME_OFFSET + nameLength + sizeof(WCHAR);
    if (nameLength != 0) {
        RtlCopyMemory(set->FileName, Fcb->FileName.Buffer, nameLength);
    }
    // The information is not aligned: it is written byte-wise.
    PUCHAR information = (PUCHAR)message + set->BufferOffset;
    if (IsRenameOrLink(Class)) {
        uint32_t targetLength = Target->Length;
        information[0] = ((PFILE_RENAME_INFORMATION)Buffer)->ReplaceIfExists;
        RtlCopyMemory(information + FIELD_OFFSET(struct EventSetTarget, FileNameLength), &targetLength,
                      sizeof(targetLength));
        if (targetLength != 0) {
            RtlCopyMemory(information + EVENT_SET_TARGET_NAME_OFFSET, Target->Buffer, targetLength);
        }
    } else if (Length != 0 && Buffer != NULL) {
        RtlCopyMemory(information, Buffer, Length);
    }
    return message;
}

// PivraDispatchSetInformation: a position is set on the file object without the service; every
// other class goes to the service once the cache is prepared (a rename flushes what is cached of
// the file, or of every file below a directory, and of the target's directory; a new end of file
// must suit the users' mappings), after the oplock lets it. Completes the request unless it was
// handed on, also when the body raises an expected exception. Takes the FCB's main resource
// exclusively while the message is built and handed on (and see PrepareEndOfFile and
// BuildTargetName, which run before it).
NTSTATUS NTAPI PivraDispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    struct VCB* vcb = GetVcb(DeviceObject);
    struct CCB* ccb = fileObject != NULL ? GetCcb(fileObject) : NULL;
    struct FCB* fcb = NULL;
    struct EventContext* message = NULL;
    struct TargetName target = {NULL, 0, FALSE};
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    BOOLEAN fcbAcquired = FALSE;
    BOOLEAN handedOn = FALSE;
    SEH_TRY {
        SEH_TRY {
            if (fileObject == NULL || vcb == NULL || !PivraCcbIsCurrent(vcb->Dcb, ccb)) {
                SEH_LEAVE;
            }
            fcb = ccb->Fcb;
            PivraNoteMajorFunction(fcb, IRP_MJ_SET_INFORMATION);
            FILE_INFORMATION_CLASS infoClass = irpSp->Parameters.SetFile.FileInformationClass;
            ULONG length = irpSp->Parameters.SetFile.Length;
            PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
            status = CheckCallerBuffer(infoClass, buffer, length);
            if (!NT_SUCCESS(status)) {
                SEH_LEAVE;
            }
            if (infoClass == FilePositionInformation) {
                fileObject->CurrentByteOffset = ((PFILE_POSITION_INFORMATION)buffer)->CurrentByteOffset;
                status = STATUS_SUCCESS;
                SEH_LEAVE;
            }
            if (infoClass == FileRenameInformation) {
                PFILE_OBJECT targetObject = irpSp->Parameters.SetFile.FileObject;
                if (targetObject != NULL) {
                    struct CCB* targetCcb = GetCcb(targetObject);
                    FlushAllCachedFcb(targetCcb != NULL ? targetCcb->Fcb : NULL, targetObject);
                }
                FlushAllCachedFcb(fcb, fileObject);
            }
            if (infoClass == FileEndOfFileInformation) {
                status = PrepareEndOfFile(Irp, fileObject, fcb, buffer);
                if (!NT_SUCCESS(status)) {
                    SEH_LEAVE;
                }
            }
            if (IsRenameOrLink(infoClass)) {
                status = BuildTargetName(irpSp, buffer, &target);
                if (!NT_SUCCESS(status)) {
                    SEH_LEAVE;
                }
            }

            LockFcb(fcb, TRUE, "PivraDispatchSetInformation:560");
            fcbAcquired = TRUE;
            message = BuildSetMessage(vcb->Dcb, Irp, ccb, fcb, infoClass, buffer, length, &target);
            if (message == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
            status = PivraCheckFcbOplock(fcb, Irp, message, PivraOplockCompletion, PivraOplockPost);
            if (status == STATUS_PENDING) {
                // The oplock package holds the request and the message until the break is over.
                message = NULL;
                handedOn = TRUE;
                SEH_LEAVE;
            }
            if (status != STATUS_SUCCESS) {
                SEH_LEAVE;
            }
            // Parking takes the message, or frees it when it fails.
            struct EventContext* parked = message;
            message = NULL;
            status = RegisterPendingRequest(DeviceObject, Irp, parked, 0);
            handedOn = status == STATUS_PENDING;
        } SEH_FINALLY {
            if (message != NULL) {
                FreeEventContext(message);
            }
            if (fcbAcquired) {
                UnlockFcb(fcb);
            }
            if (target.Allocated) {
                ExFreePoolWithTag(target.Buffer, PIVRA_POOL_TAG);
            }
        } SEH_END
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        // The request is still this routine's: it completes it with the exception's status.
        status = GetExceptionCode();
    } SEH_END
    if (!handedOn) {
        CompleteRequest(Irp, status, 0);
    }
    return status;
}

// ApplyDisposition: the service's new delete state. "Not deleted" clears the delete-on-close bits
// of the handle and the file and the file object's DeletePending; "deleted" sets them once the
// memory manager lets go of the file's image, and is refused with STATUS_CANNOT_DELETE while a
// program runs from it. The caller holds the CCB's resource and the FCB's main resource.
static NTSTATUS ApplyDisposition(PFILE_OBJECT FileObject, struct CCB* Ccb, struct FCB* Fcb,
                                 const struct EventInformation* Reply, NTSTATUS Status) {
    if (Reply->Operation.DeletePending == 0) {
        InterlockedAnd(&Ccb->Flags, ~CCB_DELETE_ON_CLOSE);
        InterlockedAnd(&Fcb->Flags, ~FCB_DELETE_ON_CLOSE);
        FileObject->DeletePending = FALSE;
        return Status;
    }
    if (!MmFlushImageSection(&Fcb->SectionObjectPointers, MmFlushForDelete)) {
        return STATUS_CANNOT_DELETE;
    }
    InterlockedOr(&Ccb->Flags, CCB_DELETE_ON_CLOSE);
    InterlockedOr(&Fcb->Flags, FCB_DELETE_ON_CLOSE);
    FileObject->DeletePending = TRUE;
    return Status;
}

// WithoutTrailingSeparator: the path less one backslash at its end, unless it is the root.
static UNICODE_STRING WithoutTrailingSeparator(PCUNICODE_STRING Path) {
    UNICODE_STRING path = *Path;
    if (path.Length > sizeof(WCHAR) && path.Buffer[path.Length / sizeof(WCHAR) - 1] == L'\\') {
        path.Length -= sizeof(WCHAR);
    }
    path.MaximumLength = path.Length;
    return path;
}

// RenameOpenFcbsBelow: after the rename of OldPath to NewPath, the open FCBs below it (whose paths
// continue the old path with a backslash, or with a colon for a stream of the renamed file) take
// the new path in its place, so that their handles go on naming the files they opened rather than
// a path that no longer exists, or one that names another file made there since. The old path is
// matched ignoring case, as names are looked up; one backslash at the end of either path does not
// count. An FCB whose new path cannot be stored (no memory, too long for a name) keeps its old one.
// The caller holds the VCB resource exclusively (paths change only under it, so they are read
// under it) and the renamed FCB's main resource; each FCB below changes under its own main
// resource, taken exclusively after the renamed one's.
static VOID RenameOpenFcbsBelow(struct VCB* Vcb, struct FCB* Renamed, PCUNICODE_STRING OldPath,
                                PCUNICODE_STRING NewPath) {
    UNICODE_STRING oldBase = WithoutTrailingSeparator(OldPath);
    UNICODE_STRING newBase = WithoutTrailingSeparator(NewPath);
    if (oldBase.Length <= sizeof(WCHAR) || newBase.Length == 0) {
        return;  // nothing lies below an empty path or the root, and nothing can move there
    }
    // Renamed FCBs move to the end of the list: the walk stops at the FCB that was last when it began.
    PLIST_ENTRY last = Vcb->FcbList.Blink;
    PLIST_ENTRY link = Vcb->FcbList.Flink;
    while (link != &Vcb->FcbList) {
        PLIST_ENTRY next = link->Flink;
        BOOLEAN wasLast = link == last;
        struct FCB* other = CONTAINING_RECORD(link, struct FCB, VcbLink);
        USHORT length = other->FileName.Length;
        if (other != Renamed && length > oldBase.Length) {
            WCHAR following = other->FileName.Buffer[oldBase.Length / sizeof(WCHAR)];
            UNICODE_STRING head;
            head.Buffer = other->FileName.Buffer;
            head.Length = oldBase.Length;
            head.MaximumLength = oldBase.Length;
            ULONG newLength = (ULONG)newBase.Length + (length - oldBase.Length);
            if ((following == L'\\' || following == L':') && RtlEqualUnicodeString(&head, &oldBase, TRUE) &&
                newLength <= MAXUSHORT - sizeof(WCHAR)) {
                LockFcb(other, TRUE, "PivraCompleteSetInformation:842");
                PWCHAR buffer =
                    (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, newLength + sizeof(WCHAR), PIVRA_POOL_TAG);
                if (buffer != NULL) {
                    PWCHAR oldBuffer = other->FileName.Buffer;
                    RtlCopyMemory(buffer, newBase.Buffer, newBase.Length);
                    RtlCopyMemory((PUCHAR)buffer + newBase.Length, (PUCHAR)oldBuffer + oldBase.Length,
                                  length - oldBase.Length);
                    PivraRenameFCB(Vcb, other, buffer, (USHORT)newLength);
                    ExFreePoolWithTag(oldBuffer, PIVRA_POOL_TAG);
                }
                UnlockFcb(other);
            }
        }
        if (wasLast) {
            break;
        }
        link = next;
    }
}

// ApplyRename: the FCB takes the service's new path (the reply's data), and the open FCBs below its
// old path follow. *OldName receives the old path, whose buffer is the caller's to free once the
// change is reported; it stays empty when the new path cannot be stored (no memory, too long for a
// name), and the FCB keeps its path. The caller holds the CCB's resource, the VCB's resource and
// the FCB's main resource, all exclusively.
static NTSTATUS ApplyRename(struct VCB* Vcb, struct FCB* Fcb, const struct EventInformation* Reply,
                            NTSTATUS Status, PUNICODE_STRING OldName) {
    ULONG length = Reply->BufferLength;
    if (length > MAXUSHORT - sizeof(WCHAR)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PWCHAR buffer = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, length + sizeof(WCHAR), PIVRA_POOL_TAG);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length != 0) {
        RtlCopyMemory(buffer, Reply->Buffer, length);
    }
    *OldName = Fcb->FileName;
    PivraRenameFCB(Vcb, Fcb, buffer, (USHORT)length);
    RenameOpenFcbsBelow(Vcb, Fcb, OldName, &Fcb->FileName);
    return Status;
}

// ReportSetChange: tells the volume's directory watchers what the request changed, by class. The
// caller holds the FCB's main resource (and, for a rename, the VCB's resource).
static VOID ReportSetChange(struct FCB* Fcb, PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class,
                            PUNICODE_STRING OldName) {
    ULONG nameFilter =
        (FcbFlags(Fcb) & FCB_DIRECTORY) != 0 ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
    switch (Class) {
        case FileBasicInformation:
            PivraReportFcbChange(Fcb, BASIC_INFORMATION_FILTER, FILE_ACTION_MODIFIED);
            break;
        case FileRenameInformation:
            if (OldName->Buffer == NULL) {
                break;
            }
            if (PivraSameParent(OldName, &Fcb->FileName)) {
                PivraReportPathChange(Fcb, OldName, nameFilter, FILE_ACTION_RENAMED_OLD_NAME);
                PivraReportFcbChange(Fcb, nameFilter, FILE_ACTION_RENAMED_NEW_NAME);
            } else {
                PivraReportPathChange(Fcb, OldName, nameFilter, FILE_ACTION_REMOVED);
                PivraReportFcbChange(Fcb, nameFilter, FILE_ACTION_ADDED);
            }
            break;
        case FileDispositionInformation:
            if (FileObject->DeletePending) {
                PivraReportFcbChange(Fcb, nameFilter, FILE_ACTION_REMOVED);
            }
            break;
        case FileAllocationInformation:
        case FileEndOfFileInformation:
        case FileValidDataLengthInformation:
            PivraReportFcbChange(Fcb, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
            break;
        default:
            break;
    }
}

// PivraCompleteSetInformation: see the header. Takes the CCB's resource (untraced), for a successful
// rename the VCB's resource, and the FCB's main resource, all exclusively; the CCB's goes once the
// reply is applied, the others after the change reports. The request is completed however the body
// ends, also when it raises an expected exception.
VOID PivraCompleteSetInformation(IrpEntry* Entry, struct EventInformation* Reply) {
    PIRP irp = Entry->Irp;
    PFILE_OBJECT fileObject = Entry->FileObject;
    struct CCB* ccb = (struct CCB*)fileObject->FsContext2;
    struct FCB* fcb = ccb->Fcb;
    struct VCB* vcb = fcb->Vcb;
    FILE_INFORMATION_CLASS infoClass = Entry->IrpSp->Parameters.SetFile.FileInformationClass;
    NTSTATUS status = (NTSTATUS)Reply->Status;
    ULONG_PTR information = Reply->BufferLength;
    UNICODE_STRING oldName = {0, 0, NULL};
    BOOLEAN ccbAcquired = FALSE;
    BOOLEAN vcbAcquired = FALSE;
    BOOLEAN fcbAcquired = FALSE;
    SEH_TRY {
        SEH_TRY {
            ExEnterCriticalRegionAndAcquireResourceExclusive(&ccb->Resource);
            ccbAcquired = TRUE;
            if (!NT_ERROR(status) && infoClass == FileRenameInformation) {
                LockVcb(vcb, TRUE, "PivraCompleteSetInformation:781");
                vcbAcquired = TRUE;
            }
            LockFcb(fcb, TRUE, "PivraCompleteSetInformation:784");
            fcbAcquired = TRUE;
            ccb->UserContext = Reply->Context;
            if (!NT_ERROR(status) && infoClass == FileDispositionInformation) {
                status = ApplyDisposition(fileObject, ccb, fcb, Reply, status);
            } else if (!NT_ERROR(status) && infoClass == FileRenameInformation) {
                status = ApplyRename(vcb, fcb, Reply, status, &oldName);
            }
            ExReleaseResourceAndLeaveCriticalRegion(&ccb->Resource);
            ccbAcquired = FALSE;
            if (!NT_ERROR(status)) {
                ReportSetChange(fcb, fileObject, infoClass, &oldName);
            }
        } SEH_FINALLY {
            if (ccbAcquired) {
                ExReleaseResourceAndLeaveCriticalRegion(&ccb->Resource);
            }
            if (oldName.Buffer != NULL) {
                ExFreePoolWithTag(oldName.Buffer, PIVRA_POOL_TAG);
            }
            if (fcbAcquired) {
                UnlockFcb(fcb);
            }
            if (vcbAcquired) {
                UnlockVcb(vcb);
            }
        } SEH_END
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
    } SEH_END
    CompleteRequest(irp, status, information);
}
