// Create: opens of the driver's devices and, on a volume, of the volume itself and of files and
// directories by path, and the completion of a create with the service's answer.

#include "ops/create.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "files/names.h"
#include "ops/change_report.h"
#include "ops/oplock_check.h"

// The folder that the system looks for on every volume; without a service it does not exist.
#define SYSTEM_VOLUME_INFORMATION_NAME L"\\System Volume Information"

// The desired access that a writable user mapping of the stream refuses to a handle not sharing
// write: read, write, append, execute, delete and MAXIMUM_ALLOWED.
#define ACCESS_CONFLICTING_WITH_WRITABLE_MAPPING 0x2010027

// What one pass of a create works with, and what its finish must undo.
struct CreateWork {
    PIRP Irp;
    PIO_STACK_LOCATION IrpSp;
    PFILE_OBJECT FileObject;
    struct VCB* Vcb;
    struct DCB* Dcb;
    struct FCB* Fcb;
    struct CCB* Ccb;
    PUNICODE_STRING RelatedName;     // a copy of the related handle's FCB name, or null
    PWCHAR FullPath;                 // the path asked for, terminated; null once the lookup took it
    ULONG FullPathLength;            // its bytes, without the terminator
    struct EventContext* Message;    // null once freed or handed to the service
    PSECURITY_DESCRIPTOR Descriptor; // the new file's descriptor until it is copied into the message
    ULONG_PTR Information;
    BOOLEAN FcbLocked;
    BOOLEAN SecondPass;
};

// NameBlockSize: the size of an object-name block of the create message for a name of Length bytes.
static ULONG NameBlockSize(USHORT Length) {
    return Length == 0 ? 8 : ((ULONG)Length + 8 + 7) & ~7u;
}

// WriteNameBlock: writes an object-name block (its length, its size, the name and a zero code unit)
// at Block, whose Size bytes are zero already.
static VOID WriteNameBlock(PUCHAR Block, ULONG Size, PCUNICODE_STRING Name) {
    struct EventCreateNameBlock* block = (struct EventCreateNameBlock*)Block;
    block->Length = Name->Length;
    block->BlockSize = (uint16_t)Size;
    if (Name->Length != 0) {
        RtlCopyMemory(block->Name, Name->Buffer, Name->Length);
    }
}

// CopyRelatedName: the name of the related handle's FCB, copied under that FCB's main resource
// (shared) into a new counted string; no copy for a related handle without a CCB or whose FCB has
// no name. Takes and releases the related FCB's main resource.
static NTSTATUS CopyRelatedName(PFILE_OBJECT RelatedFileObject, PUNICODE_STRING* RelatedName) {
    *RelatedName = NULL;
    if (RelatedFileObject == NULL) {
        return STATUS_SUCCESS;
    }
    struct CCB* relatedCcb = GetCcb(RelatedFileObject);
    if (relatedCcb == NULL) {
        return STATUS_SUCCESS;
    }
    struct FCB* relatedFcb = relatedCcb->Fcb;
    NTSTATUS status = STATUS_SUCCESS;
    LockFcb(relatedFcb, FALSE, "PivraDispatchCreate:648");
    if (relatedFcb->FileName.Length != 0 && relatedFcb->FileName.Buffer != NULL) {
        PUNICODE_STRING copy =
            (PUNICODE_STRING)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(UNICODE_STRING), PIVRA_POOL_TAG);
        PWCHAR buffer = copy == NULL ? NULL
                                     : (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED,
                                                               relatedFcb->FileName.MaximumLength, PIVRA_POOL_TAG);
        if (buffer == NULL) {
            if (copy != NULL) {
                ExFreePoolWithTag(copy, PIVRA_POOL_TAG);
            }
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(buffer, relatedFcb->FileName.Buffer, relatedFcb->FileName.Length);
            copy->Buffer = buffer;
            copy->Length = relatedFcb->FileName.Length;
            copy->MaximumLength = relatedFcb->FileName.MaximumLength;
            *RelatedName = copy;
        }
    }
    UnlockFcb(relatedFcb);
    return status;
}

// BuildFullPath: the path asked for, from the related name and the file object's name, in a new
// zeroed block with room for a terminator. Reads the names only.
static NTSTATUS BuildFullPath(struct CreateWork* Work) {
    PUNICODE_STRING fileName = &Work->FileObject->FileName;
    PUNICODE_STRING related = Work->RelatedName;
    ULONG length = fileName->Length;
    BOOLEAN separator = FALSE;
    BOOLEAN fileNameOnly = FALSE;
    if (related != NULL) {
        if (fileName->Length != 0 && fileName->Buffer[0] == L'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        length += related->Length;
        if (related->Length != 0 && fileName->Length != 0 &&
            related->Buffer[related->Length / sizeof(WCHAR) - 1] != L'\\' && fileName->Buffer[0] != L':') {
            separator = TRUE;
            length += sizeof(WCHAR);
        }
        if (related->Length == sizeof(WCHAR) && related->Buffer[0] == L'\\' && fileName->Length != 0 &&
            fileName->Buffer[0] == L':') {
            // A stream of the root directory opened relative to the root.
            fileNameOnly = TRUE;
            separator = FALSE;
            length = fileName->Length;
        }
    }
    // The path becomes a counted name of the FCB: it must fit one, terminator aside.
    if (length > MAXUSHORT - sizeof(WCHAR)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (Work->Dcb->StreamNamesAllowed == 0 && PivraFindChar(fileName, L':') >= 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PWCHAR path = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, length + sizeof(WCHAR), PIVRA_POOL_TAG);
    if (path == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUCHAR at = (PUCHAR)path;
    if (related != NULL && !fileNameOnly) {
        RtlCopyMemory(at, related->Buffer, related->Length);
        at += related->Length;
        if (separator) {
            *(PWCHAR)at = L'\\';
            at += sizeof(WCHAR);
        }
    }
    if (fileName->Length != 0) {
        RtlCopyMemory(at, fileName->Buffer, fileName->Length);
    }
    Work->FullPath = path;
    Work->FullPathLength = length;
    return STATUS_SUCCESS;
}

// IsWritingDisposition: whether a create would write a read-only volume.
static BOOLEAN IsWritingDisposition(ULONG Options) {
    ULONG disposition = (Options >> 24) & 0xFF;
    return disposition == FILE_SUPERSEDE || disposition == FILE_CREATE || disposition == FILE_OVERWRITE ||
           disposition == FILE_OVERWRITE_IF || (Options & FILE_DELETE_ON_CLOSE) != 0;
}

// LookUpFcb: the FCB of the path (of its parent for SL_OPEN_TARGET_DIRECTORY), referenced; the
// full path passes to the lookup unless the parent was looked up.
static NTSTATUS LookUpFcb(struct CreateWork* Work) {
    BOOLEAN caseSensitive = (Work->IrpSp->Flags & SL_CASE_SENSITIVE) != 0;
    if ((Work->IrpSp->Flags & SL_OPEN_TARGET_DIRECTORY) != 0) {
        PWCHAR parent = NULL;
        ULONG parentLength = 0;
        NTSTATUS status = PivraParentName(Work->FullPath, &parent, &parentLength);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Work->Fcb = PivraGetFCB(Work->Vcb, parent, (USHORT)parentLength, caseSensitive);
    } else {
        PWCHAR path = Work->FullPath;
        Work->FullPath = NULL;
        Work->Fcb = PivraGetFCB(Work->Vcb, path, (USHORT)Work->FullPathLength, caseSensitive);
    }
    return Work->Fcb == NULL ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// AssignDescriptor: the descriptor of a new file from the one the caller passed, if any.
static VOID AssignDescriptor(struct CreateWork* Work, PACCESS_STATE AccessState) {
    if (AccessState == NULL || AccessState->SecurityDescriptor == NULL) {
        return;
    }
    BOOLEAN directory = (Work->IrpSp->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0 ||
                        (Work->IrpSp->Flags & SL_OPEN_TARGET_DIRECTORY) != 0;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (NT_SUCCESS(SeAssignSecurity(NULL, AccessState->SecurityDescriptor, &descriptor, directory,
                                    &AccessState->SubjectSecurityContext, IoGetFileObjectGenericMapping(),
                                    PagedPool))) {
        Work->Descriptor = descriptor;
    }
}

// BuildCreateMessage: the message that asks the service to open the path, with the caller's access
// state, the new file's descriptor, the two object-name blocks and the path; the descriptor is
// released once copied. The caller holds the FCB's main resource.
static NTSTATUS BuildCreateMessage(struct CreateWork* Work) {
    PIO_STACK_LOCATION irpSp = Work->IrpSp;
    PACCESS_STATE accessState =
        irpSp->Parameters.Create.SecurityContext != NULL ? irpSp->Parameters.Create.SecurityContext->AccessState : NULL;
    AssignDescriptor(Work, accessState);

    UNICODE_STRING none = {0, 0, NULL};
    PCUNICODE_STRING objectName = accessState != NULL ? &accessState->ObjectName : &none;
    PCUNICODE_STRING objectTypeName = accessState != NULL ? &accessState->ObjectTypeName : &none;
    ULONG descriptorSize =
        Work->Descriptor != NULL ? (RtlLengthSecurityDescriptor(Work->Descriptor) + 7) & ~7u : 0;
    ULONG nameSize = NameBlockSize(objectName->Length);
    ULONG typeNameSize = NameBlockSize(objectTypeName->Length);

    // The path sent: the one asked for when opening the target's directory, else the FCB's name.
    BOOLEAN targetDirectory = (irpSp->Flags & SL_OPEN_TARGET_DIRECTORY) != 0;
    PCWSTR path = targetDirectory ? Work->FullPath : Work->Fcb->FileName.Buffer;
    ULONG pathLength = targetDirectory ? Work->FullPathLength : Work->Fcb->FileName.Length;
    ULONG length = EVENT_CONTEXT_FIXED_LENGTH + descriptorSize + nameSize + typeNameSize + pathLength + sizeof(WCHAR);
    struct EventContext* message = AllocateEventContext(Work->Dcb, Work->Irp, length, Work->Ccb);
    if (message == NULL) {
        if (Work->Descriptor != NULL) {
            SeDeassignSecurity(&Work->Descriptor);
            Work->Descriptor = NULL;
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    struct EventCreate* create = &message->Operation.Create;
    if (accessState != NULL) {
        create->SecurityEvaluated = accessState->SecurityEvaluated;
        create->GenerateAudit = accessState->GenerateAudit;
        create->GenerateOnClose = accessState->GenerateOnClose;
        create->AuditPrivileges = accessState->AuditPrivileges;
        create->AccessStateFlags = accessState->Flags;
        create->RemainingDesiredAccess = accessState->RemainingDesiredAccess;
        create->PreviouslyGrantedAccess = accessState->PreviouslyGrantedAccess;
        create->OriginalDesiredAccess = accessState->OriginalDesiredAccess;
    }
    PUCHAR appended = (PUCHAR)message + EVENT_CONTEXT_FIXED_LENGTH;
    if (Work->Descriptor != NULL) {
        create->SecurityDescriptorOffset = EVENT_CREATE_APPENDED_OFFSET;
        RtlCopyMemory(appended, Work->Descriptor, RtlLengthSecurityDescriptor(Work->Descriptor));
        SeDeassignSecurity(&Work->Descriptor);
        Work->Descriptor = NULL;
    }
    create->ObjectNameOffset = EVENT_CREATE_APPENDED_OFFSET + descriptorSize;
    create->ObjectTypeNameOffset = create->ObjectNameOffset + nameSize;
    create->FileNameOffset = create->ObjectTypeNameOffset + typeNameSize;
    if (accessState != NULL) {
        // Without an access state the two blocks stay eight zero bytes each.
        WriteNameBlock(appended + descriptorSize, nameSize, objectName);
        WriteNameBlock(appended + descriptorSize + nameSize, typeNameSize, objectTypeName);
    }
    create->DesiredAccess =
        irpSp->Parameters.Create.SecurityContext != NULL ? irpSp->Parameters.Create.SecurityContext->DesiredAccess : 0;
    create->FileAttributes = irpSp->Parameters.Create.FileAttributes;
    create->CreateOptions = irpSp->Parameters.Create.Options;
    if ((Work->Vcb->DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) != 0 &&
        ((create->CreateOptions >> 24) & 0xFF) == FILE_OPEN_IF) {
        create->CreateOptions &= 0x1FFFFFF;  // sent as FILE_OPEN
    }
    create->ShareAccess = irpSp->Parameters.Create.ShareAccess;
    create->FileNameLength = pathLength;
    RtlCopyMemory((PUCHAR)&message->Operation + create->FileNameOffset, path, pathLength);
    message->Context = 0;
    message->FileFlags |= (uint32_t)FcbFlags(Work->Fcb);
    Work->Message = message;

    PivraNoteCreateMessage(Work->Fcb, create->DesiredAccess, create->ShareAccess);
    PivraNoteMajorFunction(Work->Fcb, IRP_MJ_CREATE);
    if ((irpSp->Parameters.Create.Options & FILE_COMPLETE_IF_OPLOCKED) != 0) {
        PivraNoteEvent(Work->Fcb, FCB_EVENT_COMPLETE_IF_OPLOCKED);
    }
    return STATUS_SUCCESS;
}

// CheckShareAccess: the share check of a second or later open of the FCB, without update. A user
// mapping that can write the stream refuses a data open that does not share write.
static NTSTATUS CheckShareAccess(struct CreateWork* Work, ACCESS_MASK DesiredAccess, ULONG ShareAccess) {
    struct FCB* fcb = Work->Fcb;
    if (fcb->Identifier.Type == FCB_IDENTIFIER_TYPE && (ShareAccess & FILE_SHARE_WRITE) == 0 &&
        (DesiredAccess & ACCESS_CONFLICTING_WITH_WRITABLE_MAPPING) != 0 &&
        MmDoesFileHaveUserWritableReferences(&fcb->SectionObjectPointers) != 0) {
        return STATUS_SHARING_VIOLATION;
    }
    return IoCheckShareAccess(DesiredAccess, ShareAccess, Work->FileObject, &fcb->ShareAccess, FALSE);
}

// RecordShareAccess: records the open's share access on the FCB; a sharing violation first breaks
// the handle caching of other opens' oplocks, and the check is made again once they gave it up.
// STATUS_PENDING: the create waits for that break. The caller holds the FCB's main resource.
static NTSTATUS RecordShareAccess(struct CreateWork* Work) {
    struct FCB* fcb = Work->Fcb;
    ACCESS_MASK desiredAccess = Work->Message->Operation.Create.DesiredAccess;
    ULONG shareAccess = Work->Message->Operation.Create.ShareAccess;
    if (ReadAcquire(&fcb->RefCount) <= 1) {
        IoSetShareAccess(desiredAccess, shareAccess, Work->FileObject, &fcb->ShareAccess);
        Work->Ccb->ShareAccessRecorded = 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = CheckShareAccess(Work, desiredAccess, shareAccess);
    if (status == STATUS_SHARING_VIOLATION &&
        (Work->IrpSp->Parameters.Create.Options & FILE_COMPLETE_IF_OPLOCKED) == 0) {
        PivraNoteEvent(fcb, FCB_EVENT_SHARING_BREAK);
        PivraNoteOplockProcess(fcb);
        status = FsRtlOplockBreakH(&fcb->Header.Oplock, Work->Irp, 0, Work->IrpSp->DeviceObject,
                                   CreateOplockComplete, PivraOplockPost);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        status = CheckShareAccess(Work, desiredAccess, shareAccess);
    }
    if (NT_SUCCESS(status)) {
        IoUpdateShareAccess(Work->FileObject, &fcb->ShareAccess);
        Work->Ccb->ShareAccessRecorded = 1;
    }
    return status;
}

// CheckCreateOplocks: waits for the break of other opens' oplocks, records the handle's oplock key,
// and reserves the oplock of an open that requires one. STATUS_PENDING: the create waits for a
// break. The caller holds the FCB's main resource.
static NTSTATUS CheckCreateOplocks(struct CreateWork* Work) {
    struct FCB* fcb = Work->Fcb;
    NTSTATUS status;
    if (ReadAcquire(&fcb->RefCount) > 1) {
        status = FsRtlCheckOplock(&fcb->Header.Oplock, Work->Irp, Work->IrpSp->DeviceObject, CreateOplockComplete,
                                  PivraOplockPost);
        if (status == STATUS_PENDING) {
            return status;
        }
        if (status == STATUS_OPLOCK_BREAK_IN_PROGRESS) {
            // FILE_COMPLETE_IF_OPLOCKED: the open goes on, and its caller learns of the break.
            Work->Ccb->OplockBreakUnderway = 1;
        } else if (!NT_SUCCESS(status)) {
            // An open that requires an oplock and would break one is refused here, before it
            // reserves anything.
            return status;
        }
    }
    NTSTATUS keyStatus =
        FsRtlCheckOplockEx(&fcb->Header.Oplock, Work->Irp, OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY, NULL, NULL, NULL);
    if (!NT_SUCCESS(keyStatus)) {
        return keyStatus;
    }
    if ((Work->IrpSp->Parameters.Create.Options & FILE_OPEN_REQUIRING_OPLOCK) == 0) {
        return STATUS_SUCCESS;
    }
    PivraNoteOplockOpen(fcb);
    if (keyStatus != STATUS_SUCCESS) {
        return keyStatus == STATUS_OPLOCK_BREAK_IN_PROGRESS ? STATUS_SUCCESS : keyStatus;
    }
    status = FsRtlOplockFsctrl(&fcb->Header.Oplock, Work->Irp, (ULONG)ReadAcquire(&fcb->RefCount));
    if (status == STATUS_SUCCESS) {
        Work->Ccb->AtomicOplockGranted = 1;
        return STATUS_SUCCESS;
    }
    return status == STATUS_OPLOCK_BREAK_IN_PROGRESS ? STATUS_SUCCESS : status;
}

// OpenByPath: the part of a create on a volume that opens a file or directory by path,
// from the related name on. Returns the create's status (STATUS_PENDING when the request waits for
// the service or for an oplock break); the finish undoes what a failure leaves.
static NTSTATUS OpenByPath(struct CreateWork* Work) {
    PFILE_OBJECT fileObject = Work->FileObject;
    PIO_STACK_LOCATION irpSp = Work->IrpSp;
    ULONG options = irpSp->Parameters.Create.Options;

    NTSTATUS status = CopyRelatedName(fileObject->RelatedFileObject, &Work->RelatedName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Work->RelatedName == NULL && fileObject->FileName.Length == 0) {
        // The volume itself: no CCB, the volume's header as the handle's context.
        if ((options & FILE_DIRECTORY_FILE) != 0) {
            return STATUS_NOT_A_DIRECTORY;
        }
        fileObject->FsContext = &Work->Vcb->Header;
        fileObject->SectionObjectPointer = &Work->Vcb->SectionObjectPointers;
        Work->Information = FILE_OPENED;
        return STATUS_SUCCESS;
    }
    if (fileObject->FileName.Length > sizeof(WCHAR) &&
        fileObject->FileName.Buffer[fileObject->FileName.Length / sizeof(WCHAR) - 1] == L'\\') {
        fileObject->FileName.Length -= sizeof(WCHAR);
    }
    status = BuildFullPath(Work);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((Work->Vcb->DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) != 0 && IsWritingDisposition(options)) {
        return STATUS_MEDIA_WRITE_PROTECTED;
    }

    struct CCB* retried = GetCcb(fileObject);
    if (retried != NULL && (retried->Flags & CCB_RETRY_CREATE) != 0) {
        // Back after an oplock break: the first pass's CCB and FCB reference carry on.
        InterlockedAnd(&retried->Flags, ~CCB_RETRY_CREATE);
        Work->SecondPass = TRUE;
        Work->Ccb = retried;
        Work->Fcb = retried->Fcb;
        PivraNoteEvent(Work->Fcb, FCB_EVENT_RETRIED);
    } else {
        status = LookUpFcb(Work);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (Work->Fcb->BlockUserModeDispatch) {
            LogInfo(&Work->Vcb->Logger, L"Opened file with user mode dispatch blocked: %wZ", &fileObject->FileName);
        }
        if (ReadAcquire(&Work->Fcb->RefCount) > 1 && ((options >> 24) & 0xFF) == FILE_CREATE) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }

    struct FCB* fcb = Work->Fcb;
    LockFcb(fcb, TRUE, "PivraDispatchCreate:827");
    Work->FcbLocked = TRUE;
    if ((irpSp->Flags & SL_OPEN_PAGING_FILE) != 0) {
        fcb->Header.Flags2 |= FSRTL_FLAG2_IS_PAGING_FILE;
        fcb->Header.Flags2 &= ~FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    }
    if (!Work->SecondPass) {
        Work->Ccb = PivraNewCCB(Work->Dcb, fcb);
        if (Work->Ccb == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if ((options & FILE_DELETE_ON_CLOSE) != 0) {
        InterlockedOr(&fcb->Flags, FCB_DELETE_ON_CLOSE);
        InterlockedOr(&Work->Ccb->Flags, CCB_DELETE_ON_CLOSE);
    }
    fileObject->FsContext = &fcb->Header;
    fileObject->FsContext2 = Work->Ccb;
    fileObject->PrivateCacheMap = NULL;
    fileObject->SectionObjectPointer = &fcb->SectionObjectPointers;
    if (fcb->IsKeepalive) {
        LogInfo(&Work->Vcb->Logger, L"Opened keepalive file from process %d.", IoGetRequestorProcessId(Work->Irp));
    }
    if (fcb->BlockUserModeDispatch) {
        // The reserved files never reach the service: no share access, no oplock.
        Work->Information = FILE_OPENED;
        return STATUS_SUCCESS;
    }

    status = BuildCreateMessage(Work);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A second pass whose first pass recorded the share access keeps that record: checking again
    // would count the open against itself.
    if (!Work->Ccb->ShareAccessRecorded) {
        status = RecordShareAccess(Work);
        if (status != STATUS_SUCCESS) {
            if (status == STATUS_PENDING) {
                FreeEventContext(Work->Message);
                Work->Message = NULL;
            }
            return status;
        }
    }
    status = CheckCreateOplocks(Work);
    if (status != STATUS_SUCCESS) {
        if (status == STATUS_PENDING) {
            // Dispatched again, with a new message, once the break is over.
            FreeEventContext(Work->Message);
            Work->Message = NULL;
        }
        return status;
    }
    struct EventContext* message = Work->Message;
    Work->Message = NULL;
    return RegisterPendingRequest(irpSp->DeviceObject, Work->Irp, message, 0);
}

// FinishCreate: undoes what a failed pass set up, in reverse order (oplock reservation, share
// access, the FCB's main resource, message, CCB, FCB reference, file-object contexts), frees the
// pass's names, and completes the request unless it waits. A body that raised leaves the request
// to the exception handler of the top-level dispatch, which completes it.
static VOID FinishCreate(struct CreateWork* Work, NTSTATUS Status, BOOLEAN BodyReturned) {
    BOOLEAN failed = !BodyReturned || !NT_SUCCESS(Status);
    BOOLEAN completes = BodyReturned && Status != STATUS_PENDING;
    if (failed && Work->Ccb != NULL) {
        if (Work->Ccb->AtomicOplockGranted) {
            FsRtlCheckOplockEx(&Work->Fcb->Header.Oplock, Work->Irp, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, NULL, NULL,
                               NULL);
            Work->Ccb->AtomicOplockGranted = 0;
            PivraNoteEvent(Work->Fcb, FCB_EVENT_OPLOCK_BACKED_OUT);
        }
        if (Work->Ccb->ShareAccessRecorded) {
            IoRemoveShareAccess(Work->FileObject, &Work->Fcb->ShareAccess);
            Work->Ccb->ShareAccessRecorded = 0;
        }
    }
    if (Work->FcbLocked) {
        UnlockFcb(Work->Fcb);
    }
    if (Work->RelatedName != NULL) {
        ExFreePoolWithTag(Work->RelatedName->Buffer, PIVRA_POOL_TAG);
        ExFreePoolWithTag(Work->RelatedName, PIVRA_POOL_TAG);
    }
    if (Work->Descriptor != NULL) {
        SeDeassignSecurity(&Work->Descriptor);
    }
    if (failed) {
        if (Work->Message != NULL) {
            FreeEventContext(Work->Message);
        }
        if (Work->Ccb != NULL) {
            PivraFreeCCB(Work->Ccb);
        }
        if (Work->Fcb != NULL) {
            PivraFreeFCB(Work->Vcb, Work->Fcb);
        }
        Work->FileObject->FsContext = NULL;
        Work->FileObject->FsContext2 = NULL;
    } else if (Work->Message != NULL) {
        FreeEventContext(Work->Message);
    }
    if (Work->FullPath != NULL) {
        ExFreePoolWithTag(Work->FullPath, PIVRA_POOL_TAG);
    }
    if (completes) {
        CompleteRequest(Work->Irp, Status, NT_SUCCESS(Status) ? Work->Information : 0);
    }
}

// PivraDispatchCreate: opens on the global device and on disk devices simply succeed. On a volume:
// refused while the volume is being unmounted; the volume itself is opened here at any time; before
// the service has parked its first wait, every open of a file succeeds without it (no control
// blocks); afterwards a file or directory is opened by path through the service (OpenByPath). Takes the related FCB's main
// resource shared while copying its name, then the create's FCB main resource exclusively until
// the finish.
NTSTATUS NTAPI PivraDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    struct VCB* vcb = GetVcb(DeviceObject);

    if (fileObject == NULL) {
        CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    if (vcb == NULL) {
        CompleteRequest(Irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    if (IsUnmountPendingVcb(vcb)) {
        CompleteRequest(Irp, STATUS_NO_SUCH_DEVICE, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    struct DCB* dcb = vcb->Dcb;
    if (dcb->VolumeDeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        fileObject->Vpb = fileObject->RelatedFileObject != NULL ? fileObject->RelatedFileObject->Vpb
                                                               : dcb->DeviceObject->Vpb;
    }
    if (ReadAcquire(&vcb->HasEventWait) == 0 && (fileObject->RelatedFileObject != NULL || fileObject->FileName.Length != 0)) {
        // A volume open needs no service (below, through OpenByPath): the multiple-UNC provider
        // opens a network volume before its service is ready and asks it for paths through that
        // handle.
        UNICODE_STRING systemVolumeInformation = RTL_CONSTANT_STRING(SYSTEM_VOLUME_INFORMATION_NAME);
        NTSTATUS status = STATUS_SUCCESS;
        if (fileObject->FileName.Length != 0 && PivraNameStartsWith(&fileObject->FileName, &systemVolumeInformation)) {
            status = STATUS_NO_SUCH_FILE;
        } else {
            LogInfo(&vcb->Logger, L"Handle created before IOCTL_EVENT_WAIT for file %wZ", &fileObject->FileName);
        }
        CompleteRequest(Irp, status, 0);
        return status;
    }
    if (fileObject->FileName.Length > sizeof(WCHAR) && fileObject->FileName.Buffer[0] == L'\\' &&
        fileObject->FileName.Buffer[1] == L'\\') {
        RtlMoveMemory(fileObject->FileName.Buffer, fileObject->FileName.Buffer + 1,
                      fileObject->FileName.Length - sizeof(WCHAR));
        fileObject->FileName.Length -= sizeof(WCHAR);
    }

    struct CreateWork work;
    RtlZeroMemory(&work, sizeof(work));
    work.Irp = Irp;
    work.IrpSp = irpSp;
    work.FileObject = fileObject;
    work.Vcb = vcb;
    work.Dcb = dcb;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN bodyReturned = FALSE;
    SEH_TRY {
        status = OpenByPath(&work);
        bodyReturned = TRUE;
    } SEH_FINALLY {
        FinishCreate(&work, status, bodyReturned);
    } SEH_END
    return status;
}

// PivraCompleteCreate: applies the service's answer to a create it was sent: on success the handle
// is open (and a new file or directory reported to the watches); on failure the open is undone
// (oplock reservation, CCB, share access, FCB reference). Completes the request. Takes the FCB's
// main resource exclusively, and the VCB resource inside PivraFreeFCB after releasing it.
VOID PivraCompleteCreate(IrpEntry* Entry, struct EventInformation* Reply) {
    PIRP irp = Entry->Irp;
    PIO_STACK_LOCATION irpSp = Entry->IrpSp;
    PFILE_OBJECT fileObject = Entry->FileObject;
    struct CCB* ccb = GetCcb(fileObject);
    struct VCB* vcb = GetVcb(irpSp->DeviceObject);
    NTSTATUS status = (NTSTATUS)Reply->Status;
    ULONG_PTR information = Reply->Operation.Create.Information;
    if (ccb == NULL || vcb == NULL) {
        // Nothing was opened for it: the answer is only passed on.
        CompleteRequest(irp, status, NT_SUCCESS(status) ? information : 0);
        return;
    }
    struct FCB* fcb = ccb->Fcb;
    LockFcb(fcb, TRUE, "PivraCompleteCreate:1429");
    ccb->UserContext = Reply->Context;
    if (information == FILE_DOES_NOT_EXIST && (vcb->DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) != 0 &&
        ((irpSp->Parameters.Create.Options >> 24) & 0xFF) == FILE_OPEN_IF) {
        status = STATUS_MEDIA_WRITE_PROTECTED;
    }
    if (status == STATUS_SUCCESS && ccb->OplockBreakUnderway) {
        status = STATUS_OPLOCK_BREAK_IN_PROGRESS;
    }
    ccb->OplockBreakUnderway = 0;
    if (NT_SUCCESS(status)) {
        if ((irpSp->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0 ||
            (Reply->Operation.Create.Flags & EVENT_CREATE_DIRECTORY) != 0) {
            InterlockedOr(&fcb->Flags, FCB_DIRECTORY);
        }
        InterlockedOr(&ccb->Flags, CCB_OPENED);
        if (information == FILE_CREATED) {
            PivraReportFcbChange(fcb,
                                 (FcbFlags(fcb) & FCB_DIRECTORY) != 0 ? FILE_NOTIFY_CHANGE_DIR_NAME
                                                                   : FILE_NOTIFY_CHANGE_FILE_NAME,
                                 FILE_ACTION_ADDED);
        }
        ccb->AtomicOplockGranted = 0;
        UnlockFcb(fcb);
    } else {
        if (ccb->AtomicOplockGranted) {
            FsRtlCheckOplockEx(&fcb->Header.Oplock, irp, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, NULL, NULL, NULL);
            ccb->AtomicOplockGranted = 0;
            PivraNoteEvent(fcb, FCB_EVENT_OPLOCK_BACKED_OUT);
        }
        BOOLEAN shareAccessRecorded = ccb->ShareAccessRecorded;
        PivraFreeCCB(ccb);
        if (shareAccessRecorded) {
            IoRemoveShareAccess(fileObject, &fcb->ShareAccess);
        }
        UnlockFcb(fcb);
        PivraFreeFCB(vcb, fcb);
        // The FCB may be gone: the file object keeps no pointer to it.
        fileObject->FsContext = NULL;
        fileObject->FsContext2 = NULL;
        information = 0;
    }
    CompleteRequest(irp, status, information);
}
