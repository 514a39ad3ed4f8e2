// The disk device of a mount.

#include "mount/disk_device.h"

#include "bridge/irp_list.h"
#include "mount/text.h"

// The work buffers that names are built in: 256 code units, the last one for the terminator.
#define NAME_BUFFER_CHARS 256
// The mount request's fields bound what is read of its texts.
#define MOUNT_POINT_FIELD_CHARS EVENT_START_MOUNT_POINT_CHARS
#define UNC_NAME_FIELD_CHARS EVENT_START_UNC_NAME_CHARS
static_assert(NAME_BUFFER_CHARS >= MOUNT_POINT_NAME_CHARS, "a mount point name is built in a work buffer");

// SetDiskDeviceSecurity: opens a kernel handle to the device with WRITE_DAC, replaces the device's
// discretionary ACL with the descriptor's, and closes the handle on every path.
NTSTATUS SetDiskDeviceSecurity(PDEVICE_OBJECT DeviceObject, PSECURITY_DESCRIPTOR Descriptor) {
    HANDLE handle = NULL;
    NTSTATUS status = ObOpenObjectByPointer(DeviceObject, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode, &handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, Descriptor);
    ZwClose(handle);
    return status;
}

// CheckServiceSecurityDescriptor: the descriptor comes from the service; nothing of it is read
// beyond Length, which must fit the request's field.
NTSTATUS CheckServiceSecurityDescriptor(PVOID Descriptor, ULONG Length) {
    if (Descriptor == NULL || Length > EVENT_START_SECURITY_DESCRIPTOR_LENGTH ||
        !RtlValidRelativeSecurityDescriptor(Descriptor, Length, DACL_SECURITY_INFORMATION)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    return STATUS_SUCCESS;
}

// CreateDiskDevice: see the header. Runs in the mount request with the global resource held; no
// other thread can reach the new DCB before the mount entry is published. Owns the three work
// buffers, freed on every path; a failing step leaves nothing: the DCB's names and resource
// (resourceInitialized) go before the device whose extension holds them (deviceCreated).
NTSTATUS CreateDiskDevice(PDRIVER_OBJECT DriverObject, ULONG MountId, PCWSTR MountPoint, PCWSTR UNCName,
                          PSECURITY_DESCRIPTOR SecurityDescriptor, PCWSTR GuidText, PivraGlobal* Global,
                          ULONG VolumeDeviceType, ULONG DeviceCharacteristics, BOOLEAN MountGlobally,
                          BOOLEAN UseMountManager, struct MountData* Out) {
    struct Logger logger = {DriverObject, 0};
    BOOLEAN network = VolumeDeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM;
    const SIZE_T bufferBytes = NAME_BUFFER_CHARS * sizeof(WCHAR);
    PWCHAR deviceName = NULL;
    PWCHAR linkName = NULL;
    PWCHAR mountPoint = NULL;
    PDEVICE_OBJECT deviceObject = NULL;
    struct DCB* dcb = NULL;
    BOOLEAN deviceCreated = FALSE;
    BOOLEAN resourceInitialized = FALSE;
    BOOLEAN created = FALSE;
    SIZE_T mountPointLength = BoundedLength(MountPoint, MOUNT_POINT_FIELD_CHARS);
    NTSTATUS status = STATUS_SUCCESS;

    // The service's text may fill its field: it is read no further.
    LogInfo(&logger, L"Creating disk device; mount point = %.*s; mount ID = %ul", (int)mountPointLength, MountPoint,
            MountId);

    SEH_TRY {
        deviceName = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, bufferBytes, PIVRA_POOL_TAG);
        linkName = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, bufferBytes, PIVRA_POOL_TAG);
        mountPoint = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, bufferBytes, PIVRA_POOL_TAG);
        if (deviceName == NULL || linkName == NULL || mountPoint == NULL) {
            status = LogError(&logger, STATUS_INSUFFICIENT_RESOURCES,
                              L"Could not allocate buffers while creating disk device.");
            SEH_LEAVE;
        }

        AppendCut(deviceName, NAME_BUFFER_CHARS, network ? NETWORK_DEVICE_NAME_PREFIX : DISK_DEVICE_NAME_PREFIX,
                  NAME_BUFFER_CHARS);
        AppendCut(deviceName, NAME_BUFFER_CHARS, GuidText, NAME_BUFFER_CHARS);
        AppendCut(linkName, NAME_BUFFER_CHARS, network ? NETWORK_SYMBOLIC_LINK_PREFIX : DISK_SYMBOLIC_LINK_PREFIX,
                  NAME_BUFFER_CHARS);
        AppendCut(linkName, NAME_BUFFER_CHARS, GuidText, NAME_BUFFER_CHARS);

        if (!network) {
            UNICODE_STRING name;
            UNICODE_STRING sddl = RTL_CONSTANT_STRING(PIVRA_GLOBAL_DEVICE_SDDL);
            RtlInitUnicodeString(&name, deviceName);
            status = IoCreateDeviceSecure(DriverObject, sizeof(struct DCB), &name, FILE_DEVICE_DISK,
                                          DeviceCharacteristics, FALSE, &sddl, NULL, &deviceObject);
            if (!NT_SUCCESS(status)) {
                LogError(&logger, status, L"IoCreateDeviceSecure(FILE_DEVICE_DISK) failed.");
                SEH_LEAVE;
            }
        } else {
            // A network mount's name belongs to its volume device; the disk device has none.
            status = IoCreateDevice(DriverObject, sizeof(struct DCB), NULL, FILE_DEVICE_DISK, DeviceCharacteristics,
                                    FALSE, &deviceObject);
            if (!NT_SUCCESS(status)) {
                LogError(&logger, status, L"IoCreateDevice(FILE_DEVICE_UNKNOWN) failed.");
                SEH_LEAVE;
            }
        }
        deviceCreated = TRUE;

        if (SecurityDescriptor != NULL) {
            status = SetDiskDeviceSecurity(deviceObject, SecurityDescriptor);
            if (!NT_SUCCESS(status)) {
                LogError(&logger, status, L"Failed to set volume security descriptor.");
                SEH_LEAVE;
            }
            LogInfo(&logger, L"Set volume security descriptor successfully.");
        }

        dcb = (struct DCB*)deviceObject->DeviceExtension;
        dcb->DeviceObject = deviceObject;
        dcb->DriverObject = DriverObject;
        dcb->Global = Global;
        dcb->Identifier.Type = DCB_IDENTIFIER_TYPE;
        dcb->Identifier.Size = sizeof(struct DCB);
        dcb->MountId = MountId;
        dcb->VolumeDeviceType = VolumeDeviceType;
        dcb->DeviceType = FILE_DEVICE_DISK;
        dcb->DeviceCharacteristics = DeviceCharacteristics;
        KeInitializeEvent(&dcb->TimeoutThreadStopEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&dcb->TimeoutCheckEvent, NotificationEvent, FALSE);
        IoInitializeRemoveLockEx(&dcb->RemoveLock, PIVRA_POOL_TAG, 1, 100, sizeof(IO_REMOVE_LOCK));
        deviceObject->Flags |= DO_DIRECT_IO;
        InitializeIrpList(&dcb->PendingIrp);
        InitializeIrpList(&dcb->PendingEvent);
        InitializeIrpList(&dcb->NotifyEvent);
        InitializeIrpList(&dcb->PendingRetry);
        KeInitializeEvent(&dcb->DeliveryThreadStopEvent, NotificationEvent, FALSE);
        ExInitializeResourceLite(&dcb->Resource);
        resourceInitialized = TRUE;
        dcb->MountGlobally = MountGlobally ? 1 : 0;
        dcb->UseMountManager = UseMountManager ? 1 : 0;

        // The mount point: "\DosDevices\" and a drive letter with its colon, or a folder path, built
        // as the unmount by mount point builds the name it looks for.
        BuildMountPointName(MountPoint, mountPointLength, mountPoint);
        if (mountPointLength > 0 && (!IsDriveLetterText(MountPoint, mountPointLength) || network)) {
            dcb->UseMountManager = 0;
        }

        // A UNC text that is empty counts as given: the network mount serves an empty prefix.
        WCHAR uncText[UNC_NAME_FIELD_CHARS];
        if (UNCName != NULL) {
            CopyField(uncText, UNC_NAME_FIELD_CHARS, UNCName, UNC_NAME_FIELD_CHARS);
        }
        dcb->DiskDeviceName = AllocateCountedString(deviceName);
        dcb->SymbolicLinkName = AllocateCountedString(linkName);
        dcb->MountPoint = AllocateCountedString(mountPoint);
        if (UNCName != NULL) {
            dcb->UNCName = AllocateCountedString(uncText);
        }
        if (dcb->DiskDeviceName == NULL || dcb->SymbolicLinkName == NULL || dcb->MountPoint == NULL ||
            (UNCName != NULL && dcb->UNCName == NULL)) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }

        LogInfo(&logger, L"disk device name: %wZ; symbolic link name: %wZ; mount point: %wZ; type: %d",
                dcb->DiskDeviceName, dcb->SymbolicLinkName, dcb->MountPoint, VolumeDeviceType);

        status = IoCreateSymbolicLink(dcb->SymbolicLinkName, dcb->DiskDeviceName);
        if (!NT_SUCCESS(status)) {
            LogError(&logger, status, L"IoCreateSymbolicLink failed.");
            SEH_LEAVE;
        }
        LogInfo(&logger, L"SymbolicLink: %wZ -> %wZ created", dcb->SymbolicLinkName, dcb->DiskDeviceName);
        deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
        // Held for the mount entry, whose record names the device; the deletion of the devices
        // gives it back.
        ObfReferenceObject(deviceObject);

        RtlZeroMemory(Out, sizeof(struct MountData));
        CopyField(Out->DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS, deviceName, NAME_BUFFER_CHARS);
        CopyField(Out->MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS, mountPoint, NAME_BUFFER_CHARS);
        if (UNCName != NULL) {
            CopyField(Out->UNCName, MOUNT_DATA_UNC_NAME_CHARS, uncText, UNC_NAME_FIELD_CHARS);
        }
        Out->Dcb = (uint64_t)(ULONG_PTR)dcb;
        Out->DiskDeviceObject = (uint64_t)(ULONG_PTR)deviceObject;
        Out->Type = VolumeDeviceType;
        created = TRUE;
        status = STATUS_SUCCESS;
    } SEH_FINALLY {
        if (!created) {
            if (resourceInitialized) {
                FreeDcbNames(dcb);
                ExDeleteResourceLite(&dcb->Resource);
            }
            if (deviceCreated) {
                IoDeleteDevice(deviceObject);
            }
        }
        if (deviceName != NULL) {
            ExFreePoolWithTag(deviceName, PIVRA_POOL_TAG);
        }
        if (linkName != NULL) {
            ExFreePoolWithTag(linkName, PIVRA_POOL_TAG);
        }
        if (mountPoint != NULL) {
            ExFreePoolWithTag(mountPoint, PIVRA_POOL_TAG);
        }
    } SEH_END
    return status;
}

// DeleteDiskDevice: see the header. The DCB's names and resource go before the device whose
// extension holds them; the device's memory goes with the extra reference, last.
VOID DeleteDiskDevice(struct DCB* Dcb) {
    PDEVICE_OBJECT deviceObject = Dcb->DeviceObject;
    IoDeleteSymbolicLink(Dcb->SymbolicLinkName);
    FreeDcbNames(Dcb);
    ExDeleteResourceLite(&Dcb->Resource);
    IoDeleteDevice(deviceObject);
    ObDereferenceObject(deviceObject);
}
