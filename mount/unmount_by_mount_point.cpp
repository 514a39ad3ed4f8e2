// The unmount by mount point: the mount point in the request names a mount entry, whose volume is
// released once the caller is known to be allowed to.

#include "mount/unmount_by_mount_point.h"

#include "base/caller_rights.h"
#include "mount/mount_entry.h"
#include "mount/release.h"
#include "mount/text.h"

// The longest mount point text an unmount by mount point accepts, in bytes.
#define UNMOUNT_MOUNT_POINT_MAX_BYTES 496
// A mount point text shorter than this many bytes is a drive letter: only its first character counts.
#define UNMOUNT_DRIVE_LETTER_BYTES 8

// IsMounted: see the header. Reads only; takes no lock.
BOOLEAN IsMounted(PDEVICE_OBJECT DeviceObject) {
    struct VCB* vcb = VolumeOfDevice(DeviceObject);
    if (vcb == NULL || vcb->Identifier.Type != VCB_IDENTIFIER_TYPE || (ReadAcquire(&vcb->Flags) & VCB_MOUNTED) == 0) {
        return FALSE;
    }
    PVPB vpb = vcb->Dcb->DeviceObject->Vpb;
    return vpb == NULL || (vpb->Flags & VPB_MOUNTED) != 0;
}

// UnmountByMountPoint: see the header. The mount point is read no further than the input reaches:
// a Length beyond MaximumLength or beyond the input is cut to what is there. The mount entry, the
// owner of its mount and the state of its volume are read while the global resource (shared) keeps
// the entry in the list; the volume and disk devices are referenced before the resource is given
// back, so that a release racing this one cannot free them before the release below has seen that
// the volume is already going. Owns the key, the caller's rights and the two references, all
// released on the way out, also when an exception leaves the release.
NTSTATUS UnmountByMountPoint(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PivraGlobal* global = (PivraGlobal*)DeviceObject->DeviceExtension;
    if (global == NULL || global->Identifier.Type != GLOBAL_IDENTIFIER_TYPE) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG inputLength = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    struct EventReleaseMountPoint* input = (struct EventReleaseMountPoint*)Irp->AssociatedIrp.SystemBuffer;
    if (input == NULL || inputLength < EVENT_RELEASE_MOUNT_POINT_MIN_LENGTH ||
        inputLength < (ULONG)input->MaximumLength + EVENT_RELEASE_MOUNT_POINT_MIN_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG length = input->Length;
    if ((length & ~1u) >= UNMOUNT_DRIVE_LETTER_BYTES && length > UNMOUNT_MOUNT_POINT_MAX_BYTES) {
        return STATUS_BUFFER_OVERFLOW;
    }
    ULONG available = inputLength - FIELD_OFFSET(struct EventReleaseMountPoint, Buffer);
    if (length > input->MaximumLength) {
        length = input->MaximumLength;
    }
    if (length > available) {
        length = available;
    }

    NTSTATUS status = STATUS_SUCCESS;
    struct MountData* key = NULL;
    struct CallerRights rights = {NULL, FALSE};
    BOOLEAN rightsCaptured = FALSE;
    BOOLEAN globalAcquired = FALSE;
    BOOLEAN devicesReferenced = FALSE;
    PDEVICE_OBJECT volumeDevice = NULL;
    PDEVICE_OBJECT diskDevice = NULL;

    SEH_TRY {
        key = (struct MountData*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct MountData), PIVRA_POOL_TAG);
        if (key == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        RtlZeroMemory(key, sizeof(*key));
        // The name is built as the mount built it: the same text finds the same mount.
        BuildMountPointName(input->Buffer, length / sizeof(WCHAR), key->MountPoint);
        rightsCaptured = TRUE;
        status = CaptureCallerRights(Irp, &rights);
        if (!NT_SUCCESS(status)) {
            SEH_LEAVE;
        }

        KeEnterCriticalRegion();
        ExAcquireResourceSharedLite(&global->Resource, TRUE);
        globalAcquired = TRUE;
        struct MountEntry* entry = FindMountEntry(global, key, FALSE);
        if (entry == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            SEH_LEAVE;
        }
        struct DCB* dcb = (struct DCB*)(ULONG_PTR)entry->MountData.Dcb;
        volumeDevice = (PDEVICE_OBJECT)(ULONG_PTR)entry->MountData.VolumeDeviceObject;
        diskDevice = dcb->DeviceObject;
        if (!CallerActsFor(&rights, dcb->OwnerSid)) {
            status = STATUS_ACCESS_DENIED;
            SEH_LEAVE;
        }
        if (IsDeletePending(volumeDevice)) {
            status = STATUS_DEVICE_REMOVED;
            SEH_LEAVE;
        }
        if (!IsMounted(volumeDevice)) {
            status = STATUS_DEVICE_BUSY;
            SEH_LEAVE;
        }
        ObReferenceObject(volumeDevice);
        ObReferenceObject(diskDevice);
        devicesReferenced = TRUE;
        globalAcquired = FALSE;
        ExReleaseResourceLite(&global->Resource);
        KeLeaveCriticalRegion();

        status = ReleaseVolume(volumeDevice, Irp);
    } SEH_FINALLY {
        if (globalAcquired) {
            ExReleaseResourceLite(&global->Resource);
            KeLeaveCriticalRegion();
        }
        if (devicesReferenced) {
            ObDereferenceObject(diskDevice);
            ObDereferenceObject(volumeDevice);
        }
        if (rightsCaptured) {
            ReleaseCallerRights(&rights);
        }
        if (key != NULL) {
            ExFreePoolWithTag(key, PIVRA_POOL_TAG);
        }
    } SEH_END
    return status;
}
