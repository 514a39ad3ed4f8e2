// The user-mode directory calls: listing a directory (NtQueryDirectoryFile and its Ex form) and
// watching it for changes (NtNotifyChangeDirectoryFile).
//
// Each runs in the calling thread with UserMode as the previous mode, as the other system calls
// do: the caller's status block, buffer and name are probed (a failed probe returns the raised
// status), the handle must grant FILE_LIST_DIRECTORY, and the request is built the way the I/O
// manager builds it for a user-mode caller and sent to the file object's device, waited for on a
// handle opened for synchronous I/O.
//
// A listing's buffer reaches the file system as the device asks: a system buffer copied back at
// completion (DO_BUFFERED_IO), a locked MDL over the caller's pages (DO_DIRECT_IO), or only the
// caller's address. Its search name travels in a copy the request owns (the IRP's auxiliary
// buffer, freed with the request). A watch's buffer is the caller's address: the change package
// fills it.

#include <cstring>

#include "iop.h"
#include "nt/dirinfo.h"
#include "nt/fsrtl_notify.h"
#include "nt/user.h"

namespace platform::io {
namespace {

constexpr ULONG kSystemBufferTag = 'bDoI';
constexpr ULONG kSearchNameTag = 'nDoI';

// The least buffer a listing of `type` takes: the fixed part of its entry; 0 for a class that is
// not a listing.
ULONG ListingEntryLength(FILE_INFORMATION_CLASS type) {
    switch (type) {
        case FileDirectoryInformation:
            return sizeof(FILE_DIRECTORY_INFORMATION);
        case FileFullDirectoryInformation:
            return sizeof(FILE_FULL_DIR_INFORMATION);
        case FileBothDirectoryInformation:
            return sizeof(FILE_BOTH_DIR_INFORMATION);
        case FileNamesInformation:
            return sizeof(FILE_NAMES_INFORMATION);
        case FileIdBothDirectoryInformation:
            return sizeof(FILE_ID_BOTH_DIR_INFORMATION);
        case FileIdFullDirectoryInformation:
            return sizeof(FILE_ID_FULL_DIR_INFORMATION);
        default:
            return 0;
    }
}

// What a directory call works on: the handle's file object and the caller's event, referenced.
struct Target {
    PFILE_OBJECT File = nullptr;
    PKEVENT Event = nullptr;

    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() {
        if (Event != nullptr) {
            ObfDereferenceObject(Event);
        }
        if (File != nullptr) {
            ObfDereferenceObject(File);
        }
    }
};

// References the file object of a handle that grants FILE_LIST_DIRECTORY and the event of
// `eventHandle` (cleared), for a user-mode caller.
NTSTATUS ReferenceTarget(HANDLE fileHandle, HANDLE eventHandle, Target& target) {
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handleInfo{};
    NTSTATUS status = ObReferenceObjectByHandle(fileHandle, 0, *IoFileObjectType, UserMode, &object, &handleInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    target.File = static_cast<PFILE_OBJECT>(object);
    if ((handleInfo.GrantedAccess & FILE_LIST_DIRECTORY) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (eventHandle != nullptr) {
        status = ObReferenceObjectByHandle(eventHandle, 0, *ExEventObjectType, UserMode,
                                           reinterpret_cast<PVOID*>(&target.Event), nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        KeClearEvent(target.Event);
    }
    return STATUS_SUCCESS;
}

// Sends a built request to the target's device. On a handle opened for synchronous I/O the call
// holds the file object's lock, waits for the request and fills the caller's status block (not
// for an error completed at once); otherwise the request reports to the caller's status block and
// event itself when it completes.
NTSTATUS Send(Target& target, PIRP irp, PIO_STATUS_BLOCK ioStatusBlock) {
    PFILE_OBJECT file = target.File;
    bool synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    KEVENT done;
    IO_STATUS_BLOCK result{};
    if (synchronous) {
        KeWaitForSingleObject(&file->Lock, Executive, KernelMode, FALSE, nullptr);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->Flags |= IRP_SYNCHRONOUS_API;
        irp->UserEvent = &done;
        irp->UserIosb = &result;
    } else {
        KeClearEvent(&file->Event);
        irp->UserIosb = ioStatusBlock;
        if (target.Event != nullptr) {
            // The request keeps the event until it completes, whatever becomes of its handle.
            SetReferencedUserEvent(irp, target.Event);
            target.Event = nullptr;
        }
    }
    NTSTATUS status = IofCallDriver(device, irp);
    if (synchronous) {
        bool reported = true;
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = result.Status;
            *ioStatusBlock = result;
        } else if (!NT_ERROR(status)) {
            *ioStatusBlock = result;
        } else {
            reported = false;
        }
        if (reported && target.Event != nullptr) {
            KeSetEvent(target.Event, 0, FALSE);
        }
        KeSetEvent(&file->Lock, 0, FALSE);
    }
    return status;
}

// A copy of a user-mode caller's search name that a request owns: the counted string and its
// text in one pool block, which becomes the request's auxiliary buffer. Null for an absent or
// empty name. Raises when the name cannot be read.
PUNICODE_STRING CaptureSearchName(PUNICODE_STRING name, NTSTATUS* status) {
    *status = STATUS_SUCCESS;
    if (name == nullptr) {
        return nullptr;
    }
    ProbeForRead(name, sizeof(UNICODE_STRING), alignof(ULONG));
    UNICODE_STRING captured = *name;
    if (captured.Length == 0) {
        return nullptr;
    }
    ProbeForRead(captured.Buffer, captured.Length, alignof(WCHAR));
    auto* copy = static_cast<PUNICODE_STRING>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(UNICODE_STRING) + captured.Length, kSearchNameTag));
    if (copy == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    copy->Buffer = reinterpret_cast<PWCH>(copy + 1);
    copy->Length = captured.Length;
    copy->MaximumLength = captured.Length;
    std::memcpy(copy->Buffer, captured.Buffer, captured.Length);
    return copy;
}

// Gives a listing's request the caller's buffer as its device asks for it.
NTSTATUS SetUpListingBuffer(PIRP irp, PDEVICE_OBJECT device, PVOID buffer, ULONG length) {
    irp->UserBuffer = buffer;
    if ((device->Flags & DO_BUFFERED_IO) != 0) {
        PVOID systemBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kSystemBufferTag);
        if (systemBuffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        irp->AssociatedIrp.SystemBuffer = systemBuffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
        SetOutputLength(irp, length);
    } else if ((device->Flags & DO_DIRECT_IO) != 0) {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, TRUE, irp);
        if (mdl == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    }
    return STATUS_SUCCESS;
}

// NtQueryDirectoryFileEx's work: the checks, the request with `flags` (SL_RESTART_SCAN,
// SL_RETURN_SINGLE_ENTRY, SL_INDEX_SPECIFIED and the others the call passes on) and its sending.
NTSTATUS QueryDirectory(HANDLE fileHandle, HANDLE eventHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                        ULONG length, FILE_INFORMATION_CLASS type, UCHAR flags, PUNICODE_STRING fileName) {
    ULONG least = ListingEntryLength(type);
    if (least == 0) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (length < least) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    PUNICODE_STRING name = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(ioStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        ProbeForWrite(buffer, length, alignof(ULONG));
        name = CaptureSearchName(fileName, &status);
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Target target;
    status = ReferenceTarget(fileHandle, eventHandle, target);
    if (!NT_SUCCESS(status)) {
        if (name != nullptr) {
            ExFreePoolWithTag(name, kSearchNameTag);
        }
        return status;
    }
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(target.File);
    PIRP irp = BuildIrp(device, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY, target.File, UserMode);
    if (irp == nullptr) {
        if (name != nullptr) {
            ExFreePoolWithTag(name, kSearchNameTag);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // From here the request owns the name: it goes with the request, sent or not.
    irp->Tail.Overlay.AuxiliaryBuffer = reinterpret_cast<PCHAR>(name);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Flags = flags;
    next->Parameters.QueryDirectory.Length = length;
    next->Parameters.QueryDirectory.FileName = name;
    next->Parameters.QueryDirectory.FileInformationClass = type;
    next->Parameters.QueryDirectory.FileIndex = 0;
    SEH_TRY {
        status = SetUpListingBuffer(irp, device, buffer, length);
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        DiscardIrp(irp);
        return status;
    }
    return Send(target, irp, ioStatusBlock);
}

}  // namespace
}  // namespace platform::io

using namespace platform::io;

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan) {
    (void)ApcRoutine;
    (void)ApcContext;
    UCHAR flags = (RestartScan ? SL_RESTART_SCAN : 0) | (ReturnSingleEntry ? SL_RETURN_SINGLE_ENTRY : 0);
    return QueryDirectory(FileHandle, Event, IoStatusBlock, FileInformation, Length, FileInformationClass, flags,
                          FileName);
}

extern "C" NTSTATUS NTAPI NtQueryDirectoryFileEx(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                                 PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                                 PVOID FileInformation, ULONG Length,
                                                 FILE_INFORMATION_CLASS FileInformationClass, ULONG QueryFlags,
                                                 PUNICODE_STRING FileName) {
    (void)ApcRoutine;
    (void)ApcContext;
    if ((QueryFlags & ~ULONG(FILE_QUERY_VALID_FLAGS)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return QueryDirectory(FileHandle, Event, IoStatusBlock, FileInformation, Length, FileInformationClass,
                          static_cast<UCHAR>(QueryFlags), FileName);
}

extern "C" NTSTATUS NTAPI NtNotifyChangeDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                                      PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                                      ULONG Length, ULONG CompletionFilter, BOOLEAN WatchTree) {
    (void)ApcRoutine;
    (void)ApcContext;
    if (CompletionFilter == 0 || (CompletionFilter & ~ULONG(FILE_NOTIFY_VALID_MASK)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        ProbeForWrite(Buffer, Length, alignof(ULONG));
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Target target;
    status = ReferenceTarget(FileHandle, Event, target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PIRP irp = BuildIrp(IoGetRelatedDeviceObject(target.File), IRP_MJ_DIRECTORY_CONTROL,
                        IRP_MN_NOTIFY_CHANGE_DIRECTORY, target.File, UserMode);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->UserBuffer = Buffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Flags = WatchTree ? SL_WATCH_TREE : 0;
    next->Parameters.NotifyDirectory.Length = Length;
    next->Parameters.NotifyDirectory.CompletionFilter = CompletionFilter;
    return Send(target, irp, IoStatusBlock);
}
