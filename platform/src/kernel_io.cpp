// How kernel code reaches a device by name and sends it control requests: IoGetDeviceObjectPointer
// and IoBuildDeviceIoControlRequest.

#include "iop.h"
#include "platform/fault.h"

using namespace platform::io;

extern "C" NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                                   PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    // A kernel-mode open through a kernel handle, which is closed again at once: the device sees
    // the create and, with the handle's close, the cleanup; the close follows when the caller
    // drops the file object's last reference.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, ObjectName, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = ZwOpenFile(&handle, DesiredAccess, &attributes, &io, 0, FILE_NON_DIRECTORY_FILE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, 0, &FileObjectType, KernelMode, &object, nullptr);
    if (NT_SUCCESS(status)) {
        auto* file = static_cast<PFILE_OBJECT>(object);
        *FileObject = file;
        *DeviceObject = IoGetRelatedDeviceObject(file);
    }
    ZwClose(handle);
    return status;
}

extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                    PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                                    ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                                    PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    if (platform::fault::ShouldFail("IoBuildDeviceIoControlRequest")) {
        return nullptr;
    }
    // A threaded request: on the calling thread's list (cancelled with the thread's requests), and
    // finished by the I/O manager, which copies back, frees the buffers, sets the status block and
    // the event, and frees the IRP. No file object: the caller may set one in the location.
    UCHAR major = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    PIRP irp = BuildIrp(DeviceObject, major, 0, nullptr, KernelMode);
    if (irp == nullptr) {
        return nullptr;
    }
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        status = SetUpControlBuffers(irp, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                     OutputBufferLength, KernelMode);
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        DiscardIrp(irp);
        return nullptr;
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    ReportEveryCompletion(irp);
    return irp;
}
