// Device-control routing and the global device's control requests.

#include "driver/device_control.h"
#include "mount/control_blocks.h"

ULONG PivraDebugMode = 0;

// PivraDispatchDeviceControl: classifies the target device and hands the request to the global,
// disk or volume handling, then completes every request that did not become pending; a device
// being deleted turns the status into STATUS_DEVICE_REMOVED. The completion also runs when an
// expected exception leaves a handler, and the exception then ends here: the request is completed
// exactly once. Takes no lock of its own.
NTSTATUS NTAPI PivraDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    Irp->IoStatus.Information = 0;

    SEH_TRY {
        if (DeviceObject->DriverObject == NULL || DeviceObject->ReferenceCount < 0) {
            status = STATUS_DEVICE_DOES_NOT_EXIST;
            SEH_LEAVE;
        }
        struct Identifier* identifier = (struct Identifier*)DeviceObject->DeviceExtension;
        if (identifier == NULL) {
            status = STATUS_INVALID_PARAMETER;
        } else if (identifier->Type == GLOBAL_IDENTIFIER_TYPE) {
            status = PivraGlobalDeviceControl(DeviceObject, Irp);
        } else if (identifier->Type == DCB_IDENTIFIER_TYPE) {
            status = PivraDiskDeviceControl(DeviceObject, Irp);
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER
                                                             : EXCEPTION_CONTINUE_SEARCH) {
        // The status reached so far stands.
    } SEH_END

    if (status != STATUS_PENDING) {
        if (IsDeletePending(DeviceObject)) {
            status = STATUS_DEVICE_REMOVED;
        }
        CompleteRequest(Irp, status, Irp->IoStatus.Information);
    }
    return status;
}

// PivraGlobalDeviceControl: the control requests of the global device. Returns the status and
// leaves completion to PivraDispatchDeviceControl. Takes no lock.
NTSTATUS PivraGlobalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PivraGlobal* global = (PivraGlobal*)DeviceObject->DeviceExtension;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;

    switch (irpSp->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_QUERY_DRIVER_ID:
            if (irpSp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(GUID)) {
                return STATUS_NOT_IMPLEMENTED;
            }
            RtlCopyMemory(buffer, &global->DriverId, sizeof(GUID));
            // The caller receives the first four bytes only, as it always has.
            Irp->IoStatus.Information = sizeof(ULONG);
            return STATUS_SUCCESS;
        case IOCTL_SET_DEBUG_MODE:
            if (irpSp->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) {
                return STATUS_NOT_IMPLEMENTED;
            }
            PivraDebugMode = *(ULONG*)buffer;
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// PivraDiskDeviceControl: the control requests of a disk device. Refuses anything that is not a
// disk device.
NTSTATUS PivraDiskDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    struct DCB* dcb = (struct DCB*)DeviceObject->DeviceExtension;
    if (dcb == NULL || dcb->Identifier.Type != DCB_IDENTIFIER_TYPE) {
        return STATUS_INVALID_PARAMETER;
    }
    return IsDeletePending(DeviceObject) ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_DEVICE_REQUEST;
}
