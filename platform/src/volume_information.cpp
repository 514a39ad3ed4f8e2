// NtQueryVolumeInformationFile and NtSetVolumeInformationFile: the I/O manager's checks of the
// class and the buffer for a user-mode caller, the device information it answers itself, and the
// buffered request it sends the file system for every other class. Neither call takes an event:
// each waits for its request, also on a handle opened for asynchronous I/O.

#include <cstring>

#include "file_request.h"
#include "nt/user.h"

namespace platform::io {
namespace {

// The record each class carries, by class: 0 for a class that cannot be queried (or set).
ULONG QueryLength(FS_INFORMATION_CLASS infoClass) {
    switch (infoClass) {
        case FileFsVolumeInformation: return sizeof(FILE_FS_VOLUME_INFORMATION);
        case FileFsSizeInformation: return sizeof(FILE_FS_SIZE_INFORMATION);
        case FileFsDeviceInformation: return sizeof(FILE_FS_DEVICE_INFORMATION);
        case FileFsAttributeInformation: return sizeof(FILE_FS_ATTRIBUTE_INFORMATION);
        case FileFsControlInformation: return 48;
        case FileFsFullSizeInformation: return sizeof(FILE_FS_FULL_SIZE_INFORMATION);
        case FileFsObjectIdInformation: return 64;
        case FileFsVolumeFlagsInformation: return sizeof(ULONG);
        case FileFsSectorSizeInformation: return sizeof(FILE_FS_SECTOR_SIZE_INFORMATION);
        default: return 0;
    }
}

ULONG SetLength(FS_INFORMATION_CLASS infoClass) {
    switch (infoClass) {
        case FileFsLabelInformation: return sizeof(FILE_FS_LABEL_INFORMATION);
        case FileFsControlInformation: return 48;
        case FileFsObjectIdInformation: return 64;
        case FileFsVolumeFlagsInformation: return sizeof(ULONG);
        default: return 0;
    }
}

// Every settable class needs write access on the handle.
constexpr ACCESS_MASK kSetAccess = FILE_WRITE_DATA;

// Builds, fills and sends a buffered volume request and waits for it. For a query the system buffer comes back to
// `buffer` (Information bytes); for a set it carries a copy of `buffer`.
NTSTATUS SendVolumeRequest(FileCall& call, UCHAR major, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length,
                           FS_INFORMATION_CLASS infoClass) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(call.File);
    PIRP irp = BuildIrp(device, major, 0, call.File, UserMode);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID systemBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, length, 'vSoI');
    if (systemBuffer == nullptr) {
        DiscardIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->AssociatedIrp.SystemBuffer = systemBuffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (major == IRP_MJ_QUERY_VOLUME_INFORMATION) {
        irp->UserBuffer = buffer;
        irp->Flags |= IRP_INPUT_OPERATION;
        SetOutputLength(irp, length);
        next->Parameters.QueryVolume.Length = length;
        next->Parameters.QueryVolume.FsInformationClass = infoClass;
    } else {
        std::memcpy(systemBuffer, buffer, length);
        next->Parameters.SetVolume.Length = length;
        next->Parameters.SetVolume.FsInformationClass = infoClass;
    }
    return SendFileCallAndWait(call, irp, ioStatusBlock);
}

// The device information the I/O manager answers without the file system: the type and
// characteristics of the device the file was opened on, marked mounted when a volume is.
NTSTATUS AnswerDeviceInformation(PFILE_OBJECT file, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer) {
    FILE_FS_DEVICE_INFORMATION answer{};
    PDEVICE_OBJECT device = file->DeviceObject;
    answer.DeviceType = device->DeviceType;
    answer.Characteristics = device->Characteristics;
    if (device->Vpb != nullptr && (device->Vpb->Flags & VPB_MOUNTED) != 0) {
        answer.Characteristics |= FILE_DEVICE_IS_MOUNTED;
    }
    std::memcpy(buffer, &answer, sizeof(answer));
    ioStatusBlock->Status = STATUS_SUCCESS;
    ioStatusBlock->Information = sizeof(answer);
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace platform::io

using namespace platform::io;

extern "C" NTSTATUS NTAPI NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                       PVOID FsInformation, ULONG Length,
                                                       FS_INFORMATION_CLASS FsInformationClass) {
    ULONG needed = QueryLength(FsInformationClass);
    if (needed == 0) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length < needed) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        ProbeForWrite(FsInformation, Length, alignof(ULONG));
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FileCall call;
    status = OpenFileCall(FileHandle, nullptr, &call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (FsInformationClass == FileFsDeviceInformation) {
        return AnswerDeviceInformation(call.File, IoStatusBlock, FsInformation);
    }
    return SendVolumeRequest(call, IRP_MJ_QUERY_VOLUME_INFORMATION, IoStatusBlock, FsInformation, Length,
                             FsInformationClass);
}

extern "C" NTSTATUS NTAPI NtSetVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                     PVOID FsInformation, ULONG Length,
                                                     FS_INFORMATION_CLASS FsInformationClass) {
    ULONG needed = SetLength(FsInformationClass);
    if (needed == 0) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (Length < needed) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        ProbeForRead(FsInformation, Length, alignof(ULONG));
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (FsInformationClass == FileFsLabelInformation) {
        // The label must lie within the buffer and be whole UTF-16 units.
        ULONG labelLength = static_cast<PFILE_FS_LABEL_INFORMATION>(FsInformation)->VolumeLabelLength;
        if ((labelLength & 1) != 0 || labelLength > Length - FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    FileCall call;
    status = OpenFileCall(FileHandle, nullptr, &call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((call.GrantedAccess & kSetAccess) != kSetAccess) {
        return STATUS_ACCESS_DENIED;
    }
    return SendVolumeRequest(call, IRP_MJ_SET_VOLUME_INFORMATION, IoStatusBlock, FsInformation, Length,
                             FsInformationClass);
}
