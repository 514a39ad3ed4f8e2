// The common path of the system calls on file handles: references, the synchronous handle's lock
// and wait, the caller's event and status block.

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
        if (call.Event != nullptr) {
            // The request keeps the event until it completes, whatever becomes of its handle.
            SetReferencedUserEvent(irp, call.Event);
            call.Event = nullptr;
        }
    }
    NTSTATUS status = IofCallDriver(device, irp);
    if (synchronous) {
        // The I/O manager waited on its own event; the caller's event, if any, reports the
        // completion as it would on an asynchronous handle.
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
        if (reported && call.Event != nullptr) {
            KeSetEvent(call.Event, 0, FALSE);
        }
        KeSetEvent(&file->Lock, 0, FALSE);
    }
    return status;
}

}  // namespace platform::io
