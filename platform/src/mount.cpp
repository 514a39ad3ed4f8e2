// Mounting: offering a storage device to the registered file systems until one accepts it, and
// IoVerifyVolume, which asks the file system of a mounted volume whether the medium is still the
// same volume and mounts afresh when it is not.
//
// Mounts and verifications of one device are serialised on the device's DeviceLock (a
// synchronization event), which is held while the file systems are asked.

#include "iop.h"
#include "platform/fault.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

// The file-system queue that mounts of `device` use, or 0 for a device no file system mounts.
DEVICE_TYPE FileSystemTypeFor(PDEVICE_OBJECT device) {
    switch (device->DeviceType) {
        case FILE_DEVICE_DISK:
        case FILE_DEVICE_VIRTUAL_DISK:
            return FILE_DEVICE_DISK_FILE_SYSTEM;
        case FILE_DEVICE_CD_ROM:
            return FILE_DEVICE_CD_ROM_FILE_SYSTEM;
        case FILE_DEVICE_TAPE:
            return FILE_DEVICE_TAPE_FILE_SYSTEM;
        default:
            return 0;
    }
}

void LockDevice(PDEVICE_OBJECT device) {
    KeWaitForSingleObject(&device->DeviceLock, Executive, KernelMode, FALSE, nullptr);
}

void UnlockDevice(PDEVICE_OBJECT device) {
    KeSetEvent(&device->DeviceLock, 0, FALSE);
}

// Sends a file-system control request of the I/O manager's own (mount or verify) to `target` and
// waits for its status. The next location gets `vpb` and `deviceObject` as its parameters (the
// mount and verify parameters share one layout).
NTSTATUS SendVolumeRequest(PDEVICE_OBJECT target, UCHAR minor, PVPB vpb, PDEVICE_OBJECT deviceObject, UCHAR flags) {
    PIRP irp = BuildIrp(target, IRP_MJ_FILE_SYSTEM_CONTROL, minor, nullptr, KernelMode);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    irp->Flags = IRP_MOUNT_COMPLETION | IRP_SYNCHRONOUS_API;
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Flags = flags;
    if (minor == IRP_MN_MOUNT_VOLUME) {
        next->Parameters.MountVolume.Vpb = vpb;
        next->Parameters.MountVolume.DeviceObject = deviceObject;
    } else {
        next->Parameters.VerifyVolume.Vpb = vpb;
        next->Parameters.VerifyVolume.DeviceObject = deviceObject;
    }
    NTSTATUS status = IofCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = result.Status;
    }
    return status;
}

// Offers `device`'s VPB to the file systems of its type, newest first, with the device lock held.
// The mount request names the top of the device's stack (a filter above the storage device sees
// the file system's requests to the device) and the VPB, whose RealDevice is the device itself.
NTSTATUS MountLocked(PDEVICE_OBJECT device) {
    PVPB vpb = device->Vpb;
    if ((vpb->Flags & VPB_MOUNTED) != 0) {
        return STATUS_SUCCESS;
    }
    DEVICE_TYPE fileSystemType = FileSystemTypeFor(device);
    if (fileSystemType == 0) {
        return STATUS_UNRECOGNIZED_VOLUME;
    }
    NTSTATUS status = STATUS_UNRECOGNIZED_VOLUME;
    for (PDEVICE_OBJECT fileSystem : FileSystemQueue(fileSystemType)) {
        status = SendVolumeRequest(IoGetAttachedDevice(fileSystem), IRP_MN_MOUNT_VOLUME, vpb,
                                   IoGetAttachedDevice(device), 0);
        if (NT_SUCCESS(status)) {
            PDEVICE_OBJECT volume = vpb->DeviceObject;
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
            KIRQL irql;
            IoAcquireVpbSpinLock(&irql);
            vpb->Flags |= VPB_MOUNTED;
            IoReleaseVpbSpinLock(irql);
            return STATUS_SUCCESS;
        }
        if (status != STATUS_UNRECOGNIZED_VOLUME) {
            return status;
        }
    }
    return status;
}

}  // namespace

NTSTATUS MountVolume(PDEVICE_OBJECT device, bool volumeOpen) {
    (void)volumeOpen;  // no raw file system: a volume nobody recognises stays unmounted
    LockDevice(device);
    NTSTATUS status = MountLocked(device);
    UnlockDevice(device);
    return status;
}

}  // namespace platform::io

using namespace platform::io;

namespace {
KSPIN_LOCK gVpbLock = 0;
}  // namespace

extern "C" VOID NTAPI IoAcquireVpbSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&gVpbLock, Irql);
}

extern "C" VOID NTAPI IoReleaseVpbSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&gVpbLock, Irql);
}

// The result, by what happened:
//   not mounted, and the mount succeeds                      STATUS_SUCCESS
//   mounted, and its file system confirms the volume          STATUS_SUCCESS
//   mounted, the verify fails, and whatever the remount does  STATUS_WRONG_VOLUME (the caller's
//                                                             volume is no longer in the device)
//   a request or the fresh VPB cannot be allocated            STATUS_INSUFFICIENT_RESOURCES
//   not mounted, and no file system mounts it                 STATUS_UNSUCCESSFUL
//   a device that has no VPB                                  STATUS_UNSUCCESSFUL
extern "C" NTSTATUS NTAPI IoVerifyVolume(PDEVICE_OBJECT DeviceObject, BOOLEAN AllowRawMount) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "IoVerifyVolume");
    if (DeviceObject->Vpb == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    LockDevice(DeviceObject);
    bool wasMounted = (DeviceObject->Vpb->Flags & VPB_MOUNTED) != 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (wasMounted) {
        PVPB vpb = DeviceObject->Vpb;
        status = SendVolumeRequest(IoGetAttachedDevice(vpb->DeviceObject), IRP_MN_VERIFY_VOLUME, vpb,
                                   vpb->DeviceObject, AllowRawMount ? SL_ALLOW_RAW_MOUNT : 0);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            UnlockDevice(DeviceObject);
            return status;
        }
        if (NT_SUCCESS(status)) {
            UnlockDevice(DeviceObject);
            return STATUS_SUCCESS;
        }
        // Another medium (or none): the old volume keeps its VPB, for its file system and the
        // files still open on it; the device gets a fresh one for the mount.
        if (platform::fault::ShouldFail("IoVerifyVolume")) {
            UnlockDevice(DeviceObject);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ReplaceVpb(DeviceObject);
    }
    status = MountLocked(DeviceObject);
    UnlockDevice(DeviceObject);
    if (wasMounted) {
        return STATUS_WRONG_VOLUME;
    }
    if (NT_SUCCESS(status) || status == STATUS_INSUFFICIENT_RESOURCES) {
        return status;
    }
    return STATUS_UNSUCCESSFUL;
}
