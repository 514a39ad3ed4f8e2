// Query and set information of open files: NtQueryInformationFile, NtSetInformationFile and their
// kernel-mode forms.
//
// The I/O manager's own part comes before any request: the class must go in the direction asked
// (STATUS_INVALID_INFO_CLASS), a user-mode caller's buffer must hold the class's structure
// (STATUS_INFO_LENGTH_MISMATCH) and its handle the access the class needs (STATUS_ACCESS_DENIED).
// It answers four classes itself: the handle's granted access, the file object's mode, the
// device's alignment and, for a file object opened for synchronous I/O, the current position (which
// it also sets); for FileAllInformation it fills the access, mode and alignment parts once the file
// system has answered. Every other class becomes an IRP_MJ_QUERY_INFORMATION or
// IRP_MJ_SET_INFORMATION request with the caller's buffer in a system buffer, and the call waits for
// it whatever the handle, as these calls have no event of their own.
//
// A rename or link whose new name starts with a backslash or is relative to a root directory first
// opens the target's directory (a create with SL_OPEN_TARGET_DIRECTORY, through a kernel handle) and
// passes that file object in the request's stack location; a target on another volume is refused
// with STATUS_NOT_SAME_DEVICE. A bare new name goes to the file system with no target file object.
//
// Choices where the documentation is silent [U]: a user buffer is probed with the alignment of a
// ULONG (of a byte for the one-byte disposition); a kernel-mode caller's class must still be one of
// the classes known here, but its buffer may be shorter than the structure (the file system sees
// the length), except for the classes answered here, which need their structure; the target's
// directory is opened for FILE_WRITE_DATA, sharing read and write, case-insensitively unless the
// file was opened case-sensitively.

#include <cstring>
#include <vector>

#include "iop.h"
#include "nt/user.h"

namespace platform::io {
namespace {

constexpr ULONG kSystemBufferTag = 'fIoI';

// What the I/O manager asks of a class in each direction: the least length of a user-mode caller's
// buffer (0: the class does not go that way) and the access the handle needs.
struct ClassRule {
    ULONG QueryLength;
    ACCESS_MASK QueryAccess;
    ULONG SetLength;
    ACCESS_MASK SetAccess;
};

ClassRule RuleOf(FILE_INFORMATION_CLASS kind) {
    switch (kind) {
        case FileBasicInformation:
            return {sizeof(FILE_BASIC_INFORMATION), FILE_READ_ATTRIBUTES, sizeof(FILE_BASIC_INFORMATION),
                    FILE_WRITE_ATTRIBUTES};
        case FileStandardInformation:
            return {sizeof(FILE_STANDARD_INFORMATION), 0, 0, 0};
        case FileInternalInformation:
            return {sizeof(FILE_INTERNAL_INFORMATION), 0, 0, 0};
        case FileEaInformation:
            return {sizeof(FILE_EA_INFORMATION), 0, 0, 0};
        case FileAccessInformation:
            return {sizeof(FILE_ACCESS_INFORMATION), 0, 0, 0};
        case FileNameInformation:
        case FileNormalizedNameInformation:
        case FileAlternateNameInformation:
            return {sizeof(FILE_NAME_INFORMATION), 0, 0, 0};
        case FileRenameInformation:
        case FileRenameInformationEx:
            return {0, 0, sizeof(FILE_RENAME_INFORMATION), DELETE};
        case FileLinkInformation:
            return {0, 0, sizeof(FILE_LINK_INFORMATION), 0};
        case FileDispositionInformation:
            return {0, 0, sizeof(FILE_DISPOSITION_INFORMATION), DELETE};
        case FileDispositionInformationEx:
            return {0, 0, sizeof(FILE_DISPOSITION_INFORMATION_EX), DELETE};
        case FilePositionInformation:
            return {sizeof(FILE_POSITION_INFORMATION), 0, sizeof(FILE_POSITION_INFORMATION), 0};
        case FileModeInformation:
            return {sizeof(FILE_MODE_INFORMATION), 0, sizeof(FILE_MODE_INFORMATION), 0};
        case FileAlignmentInformation:
            return {sizeof(FILE_ALIGNMENT_INFORMATION), 0, 0, 0};
        case FileAllInformation:
            return {sizeof(FILE_ALL_INFORMATION), FILE_READ_ATTRIBUTES, 0, 0};
        case FileAllocationInformation:
            return {0, 0, sizeof(FILE_ALLOCATION_INFORMATION), FILE_WRITE_DATA};
        case FileEndOfFileInformation:
            return {0, 0, sizeof(FILE_END_OF_FILE_INFORMATION), FILE_WRITE_DATA};
        case FileValidDataLengthInformation:
            return {0, 0, sizeof(FILE_VALID_DATA_LENGTH_INFORMATION), FILE_WRITE_DATA};
        case FileStreamInformation:
            return {sizeof(FILE_STREAM_INFORMATION), 0, 0, 0};
        case FileNetworkOpenInformation:
            return {sizeof(FILE_NETWORK_OPEN_INFORMATION), FILE_READ_ATTRIBUTES, 0, 0};
        case FileAttributeTagInformation:
            return {sizeof(FILE_ATTRIBUTE_TAG_INFORMATION), FILE_READ_ATTRIBUTES, 0, 0};
        default:
            return {0, 0, 0, 0};
    }
}

// The mode bits a file object's flags stand for.
ULONG ModeOf(PFILE_OBJECT file) {
    ULONG mode = 0;
    if (file->Flags & FO_WRITE_THROUGH) {
        mode |= FILE_WRITE_THROUGH;
    }
    if (file->Flags & FO_SEQUENTIAL_ONLY) {
        mode |= FILE_SEQUENTIAL_ONLY;
    }
    if (file->Flags & FO_NO_INTERMEDIATE_BUFFERING) {
        mode |= FILE_NO_INTERMEDIATE_BUFFERING;
    }
    if (file->Flags & FO_SYNCHRONOUS_IO) {
        mode |= (file->Flags & FO_ALERTABLE_IO) ? FILE_SYNCHRONOUS_IO_ALERT : FILE_SYNCHRONOUS_IO_NONALERT;
    }
    if (file->Flags & FO_DELETE_ON_CLOSE) {
        mode |= FILE_DELETE_ON_CLOSE;
    }
    return mode;
}

ULONG AlignmentOf(PFILE_OBJECT file) {
    return IoGetRelatedDeviceObject(file)->AlignmentRequirement;
}

bool IsSynchronous(PFILE_OBJECT file) {
    return (file->Flags & FO_SYNCHRONOUS_IO) != 0;
}

// The file-object lock that serialises the requests of a synchronous file object.
class FileObjectLock {
public:
    explicit FileObjectLock(PFILE_OBJECT file) : file_(IsSynchronous(file) ? file : nullptr) {
        if (file_ != nullptr) {
            KeWaitForSingleObject(&file_->Lock, Executive, KernelMode, FALSE, nullptr);
        }
    }
    ~FileObjectLock() {
        if (file_ != nullptr) {
            KeSetEvent(&file_->Lock, 0, FALSE);
        }
    }
    FileObjectLock(const FileObjectLock&) = delete;
    FileObjectLock& operator=(const FileObjectLock&) = delete;

private:
    PFILE_OBJECT file_;
};

// Sends a request built by the caller and waits for it. The caller's status block learns the
// result unless the request failed without having been pending, as for any synchronous call.
NTSTATUS SendAndWait(PFILE_OBJECT file, PIRP irp, PIO_STATUS_BLOCK ioStatusBlock) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    irp->Flags |= IRP_SYNCHRONOUS_API;
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = result.Status;
        PublishIoStatus(ioStatusBlock, result);
    } else if (!NT_ERROR(status)) {
        PublishIoStatus(ioStatusBlock, result);
    }
    return status;
}

// A file object referenced through a handle, with the access the handle grants.
struct Referenced {
    PFILE_OBJECT File = nullptr;
    ACCESS_MASK Granted = 0;
    ~Referenced() {
        if (File != nullptr) {
            ObfDereferenceObject(File);
        }
    }
};

NTSTATUS ReferenceFile(HANDLE handle, ACCESS_MASK access, KPROCESSOR_MODE mode, Referenced* referenced) {
    OBJECT_HANDLE_INFORMATION info{};
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, access, *IoFileObjectType, mode, &object, &info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    referenced->File = static_cast<PFILE_OBJECT>(object);
    referenced->Granted = info.GrantedAccess;
    return STATUS_SUCCESS;
}

// The caller's checks, common to both directions: the class must go that way (`least` is 0 when it
// does not), and a user-mode caller's buffer must hold its structure; the status block and the
// buffer of a user-mode caller are probed.
NTSTATUS CheckCaller(FILE_INFORMATION_CLASS kind, ULONG least, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                     ULONG length, bool write, KPROCESSOR_MODE mode) {
    if (least == 0) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (mode == KernelMode) {
        return STATUS_SUCCESS;
    }
    if (length < least) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    ULONG alignment = kind == FileDispositionInformation ? 1 : alignof(ULONG);
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(ioStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        if (write) {
            ProbeForWrite(buffer, length, alignment);
        } else {
            ProbeForRead(buffer, length, alignment);
        }
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    return status;
}

// Copies `size` bytes of an answer into the caller's buffer, which was probed; a kernel-mode
// caller's buffer must hold them.
NTSTATUS AnswerLocally(PVOID buffer, ULONG length, const void* answer, ULONG size, PIO_STATUS_BLOCK ioStatusBlock) {
    if (length < size) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    std::memcpy(buffer, answer, size);
    ioStatusBlock->Status = STATUS_SUCCESS;
    ioStatusBlock->Information = size;
    return STATUS_SUCCESS;
}

NTSTATUS QueryInformation(HANDLE handle, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length,
                          FILE_INFORMATION_CLASS kind, KPROCESSOR_MODE mode) {
    ClassRule rule = RuleOf(kind);
    NTSTATUS status = CheckCaller(kind, rule.QueryLength, ioStatusBlock, buffer, length, true, mode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Referenced ref;
    status = ReferenceFile(handle, rule.QueryAccess, mode, &ref);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PFILE_OBJECT file = ref.File;
    switch (kind) {
        case FileAccessInformation: {
            FILE_ACCESS_INFORMATION answer{ref.Granted};
            return AnswerLocally(buffer, length, &answer, sizeof(answer), ioStatusBlock);
        }
        case FileModeInformation: {
            FILE_MODE_INFORMATION answer{ModeOf(file)};
            return AnswerLocally(buffer, length, &answer, sizeof(answer), ioStatusBlock);
        }
        case FileAlignmentInformation: {
            FILE_ALIGNMENT_INFORMATION answer{AlignmentOf(file)};
            return AnswerLocally(buffer, length, &answer, sizeof(answer), ioStatusBlock);
        }
        case FilePositionInformation:
            if (IsSynchronous(file)) {
                FileObjectLock lock(file);
                FILE_POSITION_INFORMATION answer{file->CurrentByteOffset};
                return AnswerLocally(buffer, length, &answer, sizeof(answer), ioStatusBlock);
            }
            break;
        default:
            break;
    }

    PIRP irp = BuildIrp(IoGetRelatedDeviceObject(file), IRP_MJ_QUERY_INFORMATION, 0, file, mode);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length != 0) {
        PVOID systemBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kSystemBufferTag);
        if (systemBuffer == nullptr) {
            DiscardIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        irp->AssociatedIrp.SystemBuffer = systemBuffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
    }
    irp->UserBuffer = buffer;
    SetOutputLength(irp, length);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.QueryFile.Length = length;
    next->Parameters.QueryFile.FileInformationClass = kind;
    FileObjectLock lock(file);
    status = SendAndWait(file, irp, ioStatusBlock);
    if (kind == FileAllInformation && !NT_ERROR(status)) {
        // The parts the file system leaves to the I/O manager, as far as the buffer reaches.
        auto* all = static_cast<PUCHAR>(buffer);
        auto fill = [&](size_t offset, ULONG value) {
            if (offset + sizeof(value) <= length) {
                std::memcpy(all + offset, &value, sizeof(value));
            }
        };
        fill(offsetof(FILE_ALL_INFORMATION, AccessInformation), ref.Granted);
        fill(offsetof(FILE_ALL_INFORMATION, ModeInformation), ModeOf(file));
        fill(offsetof(FILE_ALL_INFORMATION, AlignmentInformation), AlignmentOf(file));
    }
    return status;
}

// Sets the position of a synchronous file object: a negative offset, or one off the device's
// alignment for a file object without intermediate buffering, is refused.
NTSTATUS SetPosition(PFILE_OBJECT file, const FILE_POSITION_INFORMATION& position, PIO_STATUS_BLOCK ioStatusBlock) {
    LONGLONG offset = position.CurrentByteOffset.QuadPart;
    if (offset < 0 || ((file->Flags & FO_NO_INTERMEDIATE_BUFFERING) != 0 &&
                       (static_cast<ULONGLONG>(offset) & AlignmentOf(file)) != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    FileObjectLock lock(file);
    file->CurrentByteOffset.QuadPart = offset;
    ioStatusBlock->Status = STATUS_SUCCESS;
    ioStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}

// Sets the mode bits that may change: write-through, sequential-only and, for a synchronous file
// object, whether its waits are alertable. A synchronous file object must keep one of the two
// synchronous bits and an asynchronous one may have neither.
NTSTATUS SetMode(PFILE_OBJECT file, ULONG mode, PIO_STATUS_BLOCK ioStatusBlock) {
    constexpr ULONG kSynchronousBits = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
    constexpr ULONG kSettable = FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY | kSynchronousBits;
    ULONG synchronous = mode & kSynchronousBits;
    if ((mode & ~kSettable) != 0 || synchronous == kSynchronousBits || (synchronous != 0) != IsSynchronous(file)) {
        return STATUS_INVALID_PARAMETER;
    }
    FileObjectLock lock(file);
    ULONG flags = file->Flags & ~ULONG(FO_WRITE_THROUGH | FO_SEQUENTIAL_ONLY | FO_ALERTABLE_IO);
    if (mode & FILE_WRITE_THROUGH) {
        flags |= FO_WRITE_THROUGH;
    }
    if (mode & FILE_SEQUENTIAL_ONLY) {
        flags |= FO_SEQUENTIAL_ONLY;
    }
    if (mode & FILE_SYNCHRONOUS_IO_ALERT) {
        flags |= FO_ALERTABLE_IO;
    }
    file->Flags = flags;
    ioStatusBlock->Status = STATUS_SUCCESS;
    ioStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}

// The target of a rename or link, opened for the request: its directory's file object
// (referenced) and the kernel handle that keeps it open until the request is done.
struct Target {
    HANDLE Handle = nullptr;
    PFILE_OBJECT File = nullptr;
    ~Target() {
        if (File != nullptr) {
            ObfDereferenceObject(File);
        }
        if (Handle != nullptr) {
            ki::CloseHandle(Handle, KernelMode);
        }
    }
};

// Opens the directory of a rename's or link's new name when the name is a full name or relative to
// a root directory, and checks that it lies on the file's volume. Without either, nothing is opened.
NTSTATUS OpenTarget(PFILE_OBJECT file, const FILE_RENAME_INFORMATION& info, std::u16string_view name,
                    KPROCESSOR_MODE mode, Target* target) {
    if (info.RootDirectory == nullptr && (name.empty() || name[0] != u'\\')) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING objectName{};
    objectName.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(name.data()));
    objectName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof(attributes);
    attributes.RootDirectory = info.RootDirectory;
    attributes.ObjectName = &objectName;
    attributes.Attributes = OBJ_KERNEL_HANDLE;
    if ((file->Flags & FO_OPENED_CASE_SENSITIVE) == 0) {
        attributes.Attributes |= OBJ_CASE_INSENSITIVE;
    }
    IO_STATUS_BLOCK opened{};
    ULONG options = IO_NO_PARAMETER_CHECKING | IO_OPEN_TARGET_DIRECTORY;
    if (mode == UserMode) {
        options |= IO_FORCE_ACCESS_CHECK;
    }
    NTSTATUS status = IoCreateFile(&target->Handle, FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &opened, nullptr, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT,
                                   nullptr, 0, CreateFileTypeNone, nullptr, options);
    if (!NT_SUCCESS(status)) {
        target->Handle = nullptr;
        return status;
    }
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(target->Handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    target->File = static_cast<PFILE_OBJECT>(object);
    if (IoGetRelatedDeviceObject(target->File) != IoGetRelatedDeviceObject(file)) {
        return STATUS_NOT_SAME_DEVICE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetInformation(HANDLE handle, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length,
                        FILE_INFORMATION_CLASS kind, KPROCESSOR_MODE mode) {
    ClassRule rule = RuleOf(kind);
    NTSTATUS status = CheckCaller(kind, rule.SetLength, ioStatusBlock, buffer, length, false, mode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The caller's buffer is captured once: what the file system and the checks below see cannot
    // change under them.
    std::vector<UCHAR> captured(length);
    SEH_TRY {
        if (length != 0) {
            std::memcpy(captured.data(), buffer, length);
        }
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Referenced ref;
    status = ReferenceFile(handle, rule.SetAccess, mode, &ref);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PFILE_OBJECT file = ref.File;
    if (kind == FilePositionInformation && IsSynchronous(file)) {
        FILE_POSITION_INFORMATION position{};
        if (length < sizeof(position)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        std::memcpy(&position, captured.data(), sizeof(position));
        return SetPosition(file, position, ioStatusBlock);
    }
    if (kind == FileModeInformation) {
        FILE_MODE_INFORMATION requested{};
        if (length < sizeof(requested)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        std::memcpy(&requested, captured.data(), sizeof(requested));
        return SetMode(file, requested.Mode, ioStatusBlock);
    }

    Target target;
    BOOLEAN replaceIfExists = FALSE;
    if (kind == FileRenameInformation || kind == FileRenameInformationEx || kind == FileLinkInformation) {
        // Rename and link share one layout.
        constexpr ULONG kNameOffset = offsetof(FILE_RENAME_INFORMATION, FileName);
        if (length < kNameOffset) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        FILE_RENAME_INFORMATION info{};
        std::memcpy(&info, captured.data(), kNameOffset);
        if (info.FileNameLength > length - kNameOffset || info.FileNameLength % sizeof(WCHAR) != 0 ||
            info.FileNameLength > MAXUSHORT) {
            return STATUS_INVALID_PARAMETER;
        }
        std::u16string name(info.FileNameLength / sizeof(WCHAR), u'\0');
        std::memcpy(name.data(), captured.data() + kNameOffset, info.FileNameLength);
        replaceIfExists = kind == FileRenameInformationEx ? (info.Flags & FILE_RENAME_REPLACE_IF_EXISTS) != 0
                                                          : info.ReplaceIfExists;
        status = OpenTarget(file, info, name, mode, &target);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    PIRP irp = BuildIrp(IoGetRelatedDeviceObject(file), IRP_MJ_SET_INFORMATION, 0, file, mode);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length != 0) {
        PVOID systemBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kSystemBufferTag);
        if (systemBuffer == nullptr) {
            DiscardIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(systemBuffer, captured.data(), length);
        irp->AssociatedIrp.SystemBuffer = systemBuffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.SetFile.Length = length;
    next->Parameters.SetFile.FileInformationClass = kind;
    next->Parameters.SetFile.FileObject = target.File;
    if (kind == FileDispositionInformation || kind == FileDispositionInformationEx) {
        next->Parameters.SetFile.DeleteHandle = handle;
    } else {
        next->Parameters.SetFile.ReplaceIfExists = replaceIfExists;
    }
    FileObjectLock lock(file);
    return SendAndWait(file, irp, ioStatusBlock);
}

}  // namespace
}  // namespace platform::io

extern "C" NTSTATUS NTAPI NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                 PVOID FileInformation, ULONG Length,
                                                 FILE_INFORMATION_CLASS FileInformationClass) {
    return platform::io::QueryInformation(FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass,
                                          UserMode);
}

extern "C" NTSTATUS NTAPI NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass) {
    return platform::io::SetInformation(FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass,
                                        UserMode);
}

extern "C" NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                 PVOID FileInformation, ULONG Length,
                                                 FILE_INFORMATION_CLASS FileInformationClass) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationFile");
    return platform::io::QueryInformation(FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass,
                                          KernelMode);
}

extern "C" NTSTATUS NTAPI ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetInformationFile");
    return platform::io::SetInformation(FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass,
                                        KernelMode);
}
