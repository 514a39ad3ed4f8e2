// The common path of the system calls on file handles: references, the synchronous handle's lock
// and wait (and the wait of the calls that take no event, whatever the handle), the caller's event
// and status block.

#include "file_request.h"

namespace platform::io {

FileCall::~FileCall() {
    if (Event != nullptr) {
        ObfDereferenceObject(Event);
    }
    if (File != nullptr) {
        ObfDereferenceObject(File);
    }
}

NTSTATUS OpenFileCall(HANDLE fileHandle, HANDLE eventHandle, FileCall* call) {
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handleInfo{};
    NTSTATUS status = ObReferenceObjectByHandle(fileHandle, 0, *IoFileObjectType, UserMode, &object, &handleInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    call->File = static_cast<PFILE_OBJECT>(object);
    call->GrantedAccess = handleInfo.GrantedAccess;
    if (eventHandle != nullptr) {
        status = ObReferenceObjectByHandle(eventHandle, 0, *ExEventObjectType, UserMode,
                                           reinterpret_cast<PVOID*>(&call->Event), nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        KeClearEvent(call->Event);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SendFileCall(FileCall& call, PIRP irp, PIO_STATUS_BLOCK ioStatusBlock) {
    PFILE_OBJECT file = call.File;
    if ((file->Flags & FO_SYNCHRONOUS_IO) != 0) {
        return SendFileCallAndWait(call, irp, ioStatusBlock);
    }
    KeClearEvent(&file->Event);
    irp->UserIosb = ioStatusBlock;
    if (call.Event != nullptr) {
        // The request keeps the event until it completes, whatever becomes of its handle.
        SetReferencedUserEvent(irp, call.Event);
        call.Event = nullptr;
    }
    return IofCallDriver(IoGetRelatedDeviceObject(file), irp);
}

NTSTATUS SendFileCallAndWait(FileCall& call, PIRP irp, PIO_STATUS_BLOCK ioStatusBlock) {
    PFILE_OBJECT file = call.File;
    bool synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    if (synchronous) {
        // One request at a time on a synchronous file object.
        KeWaitForSingleObject(&file->Lock, Executive, KernelMode, FALSE, nullptr);
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    irp->Flags |= IRP_SYNCHRONOUS_API;
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    NTSTATUS status = IofCallDriver(IoGetRelatedDeviceObject(file), irp);
    // The I/O manager waits on its own event; the caller's event, if any, reports the completion
    // as it would on an asynchronous handle.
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
    if (reported && call.Event != nullptr) {
        KeSetEvent(call.Event, 0, FALSE);
    }
    if (synchronous) {
        KeSetEvent(&file->Lock, 0, FALSE);
    }
    return status;
}

}  // namespace platform::io
