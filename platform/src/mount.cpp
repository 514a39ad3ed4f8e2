// Mounting: offering a storage device to the registered file systems until one accepts it.

#include "iop.h"
#include "platform/verifier.h"

namespace platform::io {

NTSTATUS MountVolume(PDEVICE_OBJECT device, bool volumeOpen) {
    (void)volumeOpen;
    DEVICE_TYPE fileSystemType;
    switch (device->DeviceType) {
        case FILE_DEVICE_DISK:
        case FILE_DEVICE_VIRTUAL_DISK:
            fileSystemType = FILE_DEVICE_DISK_FILE_SYSTEM;
            break;
        case FILE_DEVICE_CD_ROM:
            fileSystemType = FILE_DEVICE_CD_ROM_FILE_SYSTEM;
            break;
        case FILE_DEVICE_TAPE:
            fileSystemType = FILE_DEVICE_TAPE_FILE_SYSTEM;
            break;
        default:
            return STATUS_UNRECOGNIZED_VOLUME;
    }
    // Mounts of one device are serialised on its device lock.
    KeWaitForSingleObject(&device->DeviceLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_UNRECOGNIZED_VOLUME;
    if ((device->Vpb->Flags & VPB_MOUNTED) != 0) {
        status = STATUS_SUCCESS;
    } else {
        for (PDEVICE_OBJECT fileSystem : FileSystemQueue(fileSystemType)) {
            PDEVICE_OBJECT top = IoGetAttachedDevice(fileSystem);
            PIRP irp = BuildIrp(top, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME, nullptr, KernelMode);
            if (irp == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK result{};
            irp->Flags = IRP_MOUNT_COMPLETION | IRP_SYNCHRONOUS_API;
            irp->UserEvent = &done;
            irp->UserIosb = &result;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->Parameters.MountVolume.Vpb = device->Vpb;
            next->Parameters.MountVolume.DeviceObject = IoGetAttachedDevice(device);
            status = IofCallDriver(top, irp);
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                status = result.Status;
            }
            if (NT_SUCCESS(status)) {
                PDEVICE_OBJECT volume = device->Vpb->DeviceObject;
                if (volume == nullptr) {
                    verifier::Report(0xC9, "mount-no-volume-device",
                                     "a file system mounted a volume without setting Vpb->DeviceObject");
                    status = STATUS_UNRECOGNIZED_VOLUME;
                    continue;
                }
                if ((volume->Flags & DO_DEVICE_INITIALIZING) != 0) {
                    verifier::Report(0xC9, "mount-volume-initializing",
                                     "the volume device " + ki::Hex(volume) +
                                         " is still initializing after its mount succeeded");
                }
                device->Vpb->Flags |= VPB_MOUNTED;
                break;
            }
            if (status != STATUS_UNRECOGNIZED_VOLUME) {
                break;
            }
        }
    }
    KeSetEvent(&device->DeviceLock, 0, FALSE);
    return status;
}

}  // namespace platform::io
