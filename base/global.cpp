// The going-away predicates of devices and volumes, and the completion of requests: what every
// subsystem asks of a device or does with a request it owns.

#include "base/global.h"
#include "base/control_blocks.h"

// IsDeletePending: whether a device is missing or on its way out. Reads only; takes no lock.
BOOLEAN IsDeletePending(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL) {
        return TRUE;
    }
    if (DeviceObject->Vpb == NULL && DeviceObject->DeviceExtension == NULL && DeviceObject->Characteristics == 0) {
        return TRUE;
    }
    if (DeviceObject->DeviceExtension == NULL) {
        return TRUE;
    }
    struct DCB* dcb = (struct DCB*)DeviceObject->DeviceExtension;
    if (dcb->Identifier.Type == DCB_IDENTIFIER_TYPE && (ReadAcquire(&dcb->Flags) & DCB_DELETE_PENDING) != 0) {
        return TRUE;
    }
    struct DeviceObjectExtensionView* system = (struct DeviceObjectExtensionView*)DeviceObject->DeviceObjectExtension;
    if (system != NULL && (system->ExtensionFlags & DEVICE_EXTENSION_GOING_AWAY_FLAGS) != 0) {
        return TRUE;
    }
    return FALSE;
}

// IsUnmountPendingVcb: whether the volume of a VCB is being unmounted or its disk device deleted.
// Reads only; takes no lock.
BOOLEAN IsUnmountPendingVcb(struct VCB* Vcb) {
    if (Vcb == NULL || Vcb->Identifier.Type != VCB_IDENTIFIER_TYPE) {
        return FALSE;
    }
    if ((ReadAcquire(&Vcb->Flags) & VCB_DISMOUNT_PENDING) != 0) {
        return TRUE;
    }
    return IsDeletePending(Vcb->Dcb->DeviceObject);
}

// VolumeOfDevice: the control block behind a device's volume: for a disk device its DCB's VCB, for
// any other device its own extension, which the caller checks for the VCB tag. Null for a device
// without an extension. Reads only; takes no lock.
struct VCB* VolumeOfDevice(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL || DeviceObject->DeviceExtension == NULL) {
        return NULL;
    }
    struct DCB* dcb = (struct DCB*)DeviceObject->DeviceExtension;
    if (dcb->Identifier.Type == DCB_IDENTIFIER_TYPE) {
        return dcb->Vcb;
    }
    return (struct VCB*)DeviceObject->DeviceExtension;
}

// IsUnmountPending: whether a device or the volume behind it is going away. Reads only; takes no
// lock.
BOOLEAN IsUnmountPending(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL || DeviceObject->DeviceExtension == NULL) {
        return FALSE;
    }
    return IsDeletePending(DeviceObject) || IsUnmountPendingVcb(VolumeOfDevice(DeviceObject));
}

// CompleteRequest: completes a request with a status and information, unless the status is
// STATUS_PENDING (the request then stays with its owner). 0xFFFFFFFF becomes
// STATUS_INVALID_PARAMETER. A missing request is ignored.
VOID CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    if (Irp == NULL) {
        return;
    }
    if (Status == (NTSTATUS)0xFFFFFFFF) {
        Status = STATUS_INVALID_PARAMETER;
    }
    if (Status == STATUS_PENDING) {
        return;
    }
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
}
