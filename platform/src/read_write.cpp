// NtReadFile and NtWriteFile: a user-mode caller's read or write of a file, built and sent as the
// I/O manager does.
//
// The caller's buffers are probed first (a bad one returns the raised status and reaches no
// driver). The handle must grant FILE_READ_DATA for a read, FILE_WRITE_DATA or FILE_APPEND_DATA
// for a write. The byte offset:
//   - on a synchronous file object (FO_SYNCHRONOUS_IO), none or FILE_USE_FILE_POINTER_POSITION
//     means the file object's CurrentByteOffset, read under the file object's lock, which the call
//     holds until the request is done (one operation at a time per file object);
//   - on an asynchronous one an offset is required; FILE_USE_FILE_POINTER_POSITION is passed on as
//     it is, for the file system to resolve;
//   - FILE_WRITE_TO_END_OF_FILE is passed on for writes; any other negative offset is refused.
// The I/O manager keeps no file position of its own: the file system moves CurrentByteOffset.
//
// A file object opened without intermediate buffering (FO_NO_INTERMEDIATE_BUFFERING) makes a
// non-cached request (IRP_NOCACHE), whose length and offset must be multiples of the device's
// sector size and whose buffer must meet its alignment requirement.
//
// The buffer reaches the driver as the target device asks: DO_BUFFERED_IO a system buffer (copied
// back to the caller at completion for a read, filled from the caller for a write), DO_DIRECT_IO
// an MDL over the caller's buffer probed and locked for the transfer (unlocked and freed at
// completion), else the caller's own address in UserBuffer.

#include <cstring>

#include "iop.h"
#include "nt/user.h"

namespace platform::io {
namespace {

constexpr ULONG kSystemBufferTag = 'bSoI';

bool IsSentinel(const LARGE_INTEGER& offset, ULONG low) {
    return offset.HighPart == -1 && offset.LowPart == low;
}

// A read (write false) or write of a user-mode caller.
NTSTATUS Transfer(bool write, HANDLE fileHandle, HANDLE eventHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                  ULONG length, PLARGE_INTEGER byteOffset, PULONG key) {
    ki::RequireIrqlAtMost(PASSIVE_LEVEL, write ? "NtWriteFile" : "NtReadFile");
    UCHAR major = write ? IRP_MJ_WRITE : IRP_MJ_READ;
    LARGE_INTEGER offset{};
    bool offsetGiven = false;
    ULONG capturedKey = 0;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(ioStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        if (write) {
            ProbeForRead(buffer, length, 1);
        } else {
            ProbeForWrite(buffer, length, 1);
        }
        if (byteOffset != nullptr) {
            ProbeForRead(byteOffset, sizeof(LARGE_INTEGER), alignof(ULONG));
            offset = *byteOffset;
            offsetGiven = true;
        }
        if (key != nullptr) {
            ProbeForRead(key, sizeof(ULONG), alignof(ULONG));
            capturedKey = *key;
        }
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handleInfo{};
    status = ObReferenceObjectByHandle(fileHandle, 0, *IoFileObjectType, UserMode, &object, &handleInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* file = static_cast<PFILE_OBJECT>(object);
    ACCESS_MASK needed = write ? (FILE_WRITE_DATA | FILE_APPEND_DATA) : FILE_READ_DATA;
    if ((handleInfo.GrantedAccess & needed) == 0) {
        ObfDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    bool synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    bool useFilePointer = !offsetGiven || IsSentinel(offset, FILE_USE_FILE_POINTER_POSITION);
    bool toEndOfFile = offsetGiven && IsSentinel(offset, FILE_WRITE_TO_END_OF_FILE);
    if ((!offsetGiven && !synchronous) || (toEndOfFile && !write) ||
        (offset.QuadPart < 0 && !useFilePointer && !toEndOfFile)) {
        ObfDereferenceObject(file);
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    bool nonCached = (file->Flags & FO_NO_INTERMEDIATE_BUFFERING) != 0;
    if (nonCached) {
        ULONG sector = device->SectorSize != 0 ? device->SectorSize : 1;
        bool realOffset = !useFilePointer && !toEndOfFile;
        if ((length % sector) != 0 || (realOffset && (offset.QuadPart % sector) != 0) ||
            (reinterpret_cast<ULONG_PTR>(buffer) & device->AlignmentRequirement) != 0) {
            ObfDereferenceObject(file);
            return STATUS_INVALID_PARAMETER;
        }
    }

    PKEVENT event = nullptr;
    if (eventHandle != nullptr) {
        status = ObReferenceObjectByHandle(eventHandle, 0, *ExEventObjectType, UserMode,
                                           reinterpret_cast<PVOID*>(&event), nullptr);
        if (!NT_SUCCESS(status)) {
            ObfDereferenceObject(file);
            return status;
        }
        KeClearEvent(event);
    }
    if (synchronous) {
        // One operation at a time on a synchronous file object; its position is read under the lock.
        KeWaitForSingleObject(&file->Lock, Executive, KernelMode, FALSE, nullptr);
        if (useFilePointer) {
            offset = file->CurrentByteOffset;
        }
    }

    PIRP irp = nullptr;
    SEH_TRY {
        irp = BuildIrp(device, major, 0, file, UserMode);
        if (irp == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        irp->Flags = write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION;
        if (nonCached) {
            irp->Flags |= IRP_NOCACHE;
        }
        irp->UserBuffer = buffer;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        if (write) {
            next->Parameters.Write.Length = length;
            next->Parameters.Write.Key = capturedKey;
            next->Parameters.Write.ByteOffset = offset;
            if ((file->Flags & FO_WRITE_THROUGH) != 0) {
                next->Flags |= SL_WRITE_THROUGH;
            }
        } else {
            next->Parameters.Read.Length = length;
            next->Parameters.Read.Key = capturedKey;
            next->Parameters.Read.ByteOffset = offset;
        }
        if (length == 0) {
            SEH_LEAVE;
        }
        if ((device->Flags & DO_BUFFERED_IO) != 0) {
            PVOID systemBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kSystemBufferTag);
            if (systemBuffer == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
            irp->AssociatedIrp.SystemBuffer = systemBuffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (write) {
                std::memcpy(systemBuffer, buffer, length);
            } else {
                irp->Flags |= IRP_INPUT_OPERATION;
                SetOutputLength(irp, length);
            }
        } else if ((device->Flags & DO_DIRECT_IO) != 0) {
            PMDL mdl = IoAllocateMdl(buffer, length, FALSE, TRUE, irp);
            if (mdl == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
            // The caller's pages are written by a read and read by a write.
            MmProbeAndLockPages(mdl, UserMode, write ? IoReadAccess : IoWriteAccess);
        }
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status) || irp == nullptr) {
        if (irp != nullptr) {
            DiscardIrp(irp);  // never sent
        }
        if (synchronous) {
            KeSetEvent(&file->Lock, 0, FALSE);
        }
        if (event != nullptr) {
            ObfDereferenceObject(event);
        }
        ObfDereferenceObject(file);
        return status;
    }

    KEVENT done;
    IO_STATUS_BLOCK result{};
    if (synchronous) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->Flags |= IRP_SYNCHRONOUS_API;
        irp->UserEvent = &done;
        irp->UserIosb = &result;
    } else {
        KeClearEvent(&file->Event);
        irp->UserIosb = ioStatusBlock;
        if (event != nullptr) {
            SetReferencedUserEvent(irp, event);
            event = nullptr;
        }
    }
    status = IofCallDriver(device, irp);
    if (synchronous) {
        bool reported = true;
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = result.Status;
            PublishIoStatus(ioStatusBlock, result);
        } else if (!NT_ERROR(status)) {
            PublishIoStatus(ioStatusBlock, result);
        } else {
            reported = false;
        }
        if (reported && event != nullptr) {
            KeSetEvent(event, 0, FALSE);
        }
        KeSetEvent(&file->Lock, 0, FALSE);
    }
    if (event != nullptr) {
        ObfDereferenceObject(event);
    }
    ObfDereferenceObject(file);
    return status;
}

}  // namespace
}  // namespace platform::io

extern "C" NTSTATUS NTAPI NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                     PLARGE_INTEGER ByteOffset, PULONG Key) {
    (void)ApcRoutine;
    (void)ApcContext;
    return platform::io::Transfer(false, FileHandle, Event, IoStatusBlock, Buffer, Length, ByteOffset, Key);
}

extern "C" NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                      PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                      PLARGE_INTEGER ByteOffset, PULONG Key) {
    (void)ApcRoutine;
    (void)ApcContext;
    return platform::io::Transfer(true, FileHandle, Event, IoStatusBlock, Buffer, Length, ByteOffset, Key);
}
