// The mount manager's client: the requests the driver sends to "\Device\MountPointManager".

#include "mount/mount_point.h"

// The output buffer of a delete-points request, which the driver does not read.
#define DELETE_POINTS_OUTPUT_LENGTH 1056

// SendToMountManager: opens the mount manager by name, sends it one kernel-mode control request and
// waits for it when it pends. Owns the file object's reference for the duration; takes no lock.
NTSTATUS SendToMountManager(ULONG IoControlCode, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    PFILE_OBJECT fileObject = NULL;
    PDEVICE_OBJECT deviceObject = NULL;
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;

    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &fileObject, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, deviceObject, Input, InputLength, Output, OutputLength,
                                             FALSE, &event, &ioStatus);
    if (irp == NULL) {
        ObDereferenceObject(fileObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = IoCallDriver(deviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    ObDereferenceObject(fileObject);
    return ioStatus.Status;
}

// PivraSendVolumeArrivalNotification: tells the mount manager about the volume of the disk device,
// which then queries the disk device and makes the volume's links. Owns the request record.
NTSTATUS PivraSendVolumeArrivalNotification(PUNICODE_STRING DiskDeviceName) {
    // The length field, the name and one zero byte.
    ULONG inputLength = sizeof(USHORT) + DiskDeviceName->Length + 1;
    PMOUNTMGR_TARGET_NAME target =
        (PMOUNTMGR_TARGET_NAME)ExAllocatePool2(POOL_FLAG_NON_PAGED, inputLength + 1, PIVRA_POOL_TAG);
    if (target == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(target, inputLength + 1);
    target->DeviceNameLength = DiskDeviceName->Length;
    RtlCopyMemory(target->DeviceName, DiskDeviceName->Buffer, DiskDeviceName->Length);
    NTSTATUS status =
        SendToMountManager(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, target, inputLength, NULL, 0);
    ExFreePoolWithTag(target, PIVRA_POOL_TAG);
    return status;
}

// CreateMountManagerPoint: asks the mount manager to make the mount point a link to the disk
// device; while it does, the mount manager reports the link to the disk device. Owns the request
// record.
NTSTATUS CreateMountManagerPoint(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DiskDeviceName,
                                 PUNICODE_STRING MountPoint) {
    struct Logger logger = {DriverObject, IRP_MJ_FILE_SYSTEM_CONTROL};
    LogInfo(&logger, L"Creating mount point: %wZ for device name: %wZ.", MountPoint, DiskDeviceName);
    ULONG inputLength = sizeof(MOUNTMGR_CREATE_POINT_INPUT) + DiskDeviceName->Length + MountPoint->Length;
    PMOUNTMGR_CREATE_POINT_INPUT input =
        (PMOUNTMGR_CREATE_POINT_INPUT)ExAllocatePool2(POOL_FLAG_NON_PAGED, inputLength, PIVRA_POOL_TAG);
    if (input == NULL) {
        return LogError(&logger, STATUS_INSUFFICIENT_RESOURCES, L"Failed to allocate MOUNTMGR_CREATE_POINT_INPUT.");
    }
    RtlZeroMemory(input, inputLength);
    input->DeviceNameOffset = sizeof(MOUNTMGR_CREATE_POINT_INPUT);
    input->DeviceNameLength = DiskDeviceName->Length;
    RtlCopyMemory((PUCHAR)input + input->DeviceNameOffset, DiskDeviceName->Buffer, DiskDeviceName->Length);
    input->SymbolicLinkNameOffset = (USHORT)(input->DeviceNameOffset + input->DeviceNameLength);
    input->SymbolicLinkNameLength = MountPoint->Length;
    RtlCopyMemory((PUCHAR)input + input->SymbolicLinkNameOffset, MountPoint->Buffer, MountPoint->Length);

    NTSTATUS status = SendToMountManager(IOCTL_MOUNTMGR_CREATE_POINT, input, inputLength, NULL, 0);
    if (NT_SUCCESS(status)) {
        LogInfo(&logger, L"IOCTL_MOUNTMGR_CREATE_POINT succeeded.");
    } else {
        LogError(&logger, status, L"IOCTL_MOUNTMGR_CREATE_POINT failed.");
    }
    ExFreePoolWithTag(input, PIVRA_POOL_TAG);
    return status;
}

// DeleteMountManagerPoints: asks the mount manager to delete one link of the disk device, or all of
// them when LinkName is null. Owns the request record and the reply buffer.
NTSTATUS DeleteMountManagerPoints(PUNICODE_STRING LinkName, PUNICODE_STRING DiskDeviceName) {
    USHORT linkLength = LinkName != NULL ? LinkName->Length : 0;
    ULONG inputLength = sizeof(MOUNTMGR_MOUNT_POINT) + linkLength + DiskDeviceName->Length;
    PMOUNTMGR_MOUNT_POINT input = (PMOUNTMGR_MOUNT_POINT)ExAllocatePool2(POOL_FLAG_NON_PAGED, inputLength, PIVRA_POOL_TAG);
    PVOID output = ExAllocatePool2(POOL_FLAG_NON_PAGED, DELETE_POINTS_OUTPUT_LENGTH, PIVRA_POOL_TAG);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (input != NULL && output != NULL) {
        RtlZeroMemory(input, inputLength);
        RtlZeroMemory(output, DELETE_POINTS_OUTPUT_LENGTH);
        if (LinkName != NULL) {
            input->SymbolicLinkNameOffset = sizeof(MOUNTMGR_MOUNT_POINT);
            input->SymbolicLinkNameLength = linkLength;
            RtlCopyMemory((PUCHAR)input + input->SymbolicLinkNameOffset, LinkName->Buffer, linkLength);
        }
        input->DeviceNameOffset = sizeof(MOUNTMGR_MOUNT_POINT) + linkLength;
        input->DeviceNameLength = DiskDeviceName->Length;
        RtlCopyMemory((PUCHAR)input + input->DeviceNameOffset, DiskDeviceName->Buffer, DiskDeviceName->Length);
        status = SendToMountManager(IOCTL_MOUNTMGR_DELETE_POINTS, input, inputLength, output,
                                    DELETE_POINTS_OUTPUT_LENGTH);
    }
    if (input != NULL) {
        ExFreePoolWithTag(input, PIVRA_POOL_TAG);
    }
    if (output != NULL) {
        ExFreePoolWithTag(output, PIVRA_POOL_TAG);
    }
    return status;
}
