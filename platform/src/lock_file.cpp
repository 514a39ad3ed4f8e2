// NtFlushBuffersFile, NtLockFile and NtUnlockFile: the requests the I/O manager sends a file
// system for a flush and for byte-range locks, with its access checks. A lock on a handle opened
// for asynchronous I/O may stay pending (it reports through the caller's event and status block);
// a flush and an unlock take no event, so they wait for their request whatever the handle.

#include "file_request.h"
#include "nt/user.h"

namespace platform::io {
namespace {

// The length of a lock request lives in pool that goes with the request (the stack location only
// points at it). A lock is sent as the handle has it; an unlock is waited for.
NTSTATUS SendLockControl(FileCall& call, UCHAR minor, UCHAR flags, PIO_STATUS_BLOCK ioStatusBlock,
                         LARGE_INTEGER byteOffset, LARGE_INTEGER length, ULONG key) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(call.File);
    PIRP irp = BuildIrp(device, IRP_MJ_LOCK_CONTROL, minor, call.File, UserMode);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* lengthCopy = static_cast<PLARGE_INTEGER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(LARGE_INTEGER), 'lLoI'));
    if (lengthCopy == nullptr) {
        DiscardIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *lengthCopy = length;
    // Freed with the request; not copied anywhere (no IRP_BUFFERED_IO).
    irp->AssociatedIrp.SystemBuffer = lengthCopy;
    irp->Flags |= IRP_DEALLOCATE_BUFFER;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Flags = flags;
    next->Parameters.LockControl.Length = lengthCopy;
    next->Parameters.LockControl.Key = key;
    next->Parameters.LockControl.ByteOffset = byteOffset;
    if (minor == IRP_MN_LOCK) {
        call.File->LockOperation = TRUE;
        return SendFileCall(call, irp, ioStatusBlock);
    }
    return SendFileCallAndWait(call, irp, ioStatusBlock);
}

// Reads the caller's offset and length, probing them and the status block.
NTSTATUS CaptureRange(PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER byteOffset, PLARGE_INTEGER length,
                      LARGE_INTEGER* offsetCopy, LARGE_INTEGER* lengthCopy) {
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(ioStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        ProbeForRead(byteOffset, sizeof(LARGE_INTEGER), alignof(ULONG));
        ProbeForRead(length, sizeof(LARGE_INTEGER), alignof(ULONG));
        *offsetCopy = *byteOffset;
        *lengthCopy = *length;
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    return status;
}

bool MayLock(const FileCall& call) {
    return (call.GrantedAccess & (FILE_READ_DATA | FILE_WRITE_DATA)) != 0;
}

}  // namespace
}  // namespace platform::io

using namespace platform::io;

extern "C" NTSTATUS NTAPI NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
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
    if ((call.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    PIRP irp = BuildIrp(IoGetRelatedDeviceObject(call.File), IRP_MJ_FLUSH_BUFFERS, 0, call.File, UserMode);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return SendFileCallAndWait(call, irp, IoStatusBlock);
}

extern "C" NTSTATUS NTAPI NtLockFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                     PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset, PLARGE_INTEGER Length,
                                     ULONG Key, BOOLEAN FailImmediately, BOOLEAN ExclusiveLock) {
    (void)ApcRoutine;
    (void)ApcContext;
    LARGE_INTEGER offset{};
    LARGE_INTEGER length{};
    NTSTATUS status = CaptureRange(IoStatusBlock, ByteOffset, Length, &offset, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FileCall call;
    status = OpenFileCall(FileHandle, Event, &call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!MayLock(call)) {
        return STATUS_ACCESS_DENIED;
    }
    UCHAR flags = UCHAR((FailImmediately ? SL_FAIL_IMMEDIATELY : 0) | (ExclusiveLock ? SL_EXCLUSIVE_LOCK : 0));
    return SendLockControl(call, IRP_MN_LOCK, flags, IoStatusBlock, offset, length, Key);
}

extern "C" NTSTATUS NTAPI NtUnlockFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER ByteOffset,
                                       PLARGE_INTEGER Length, ULONG Key) {
    LARGE_INTEGER offset{};
    LARGE_INTEGER length{};
    NTSTATUS status = CaptureRange(IoStatusBlock, ByteOffset, Length, &offset, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FileCall call;
    status = OpenFileCall(FileHandle, nullptr, &call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!MayLock(call)) {
        return STATUS_ACCESS_DENIED;
    }
    return SendLockControl(call, IRP_MN_UNLOCK_SINGLE, 0, IoStatusBlock, offset, length, Key);
}
