// Create: opens of the driver's devices and, on a volume, of files and directories.

#include "files/create.h"

// PivraDispatchCreate: opens on the global device and on disk devices simply succeed. Opens on a
// volume device are not served yet. Takes no lock.
NTSTATUS NTAPI PivraDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    struct VCB* vcb = (struct VCB*)DeviceObject->DeviceExtension;

    if (irpSp->FileObject == NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else if (vcb == NULL || vcb->Identifier.Type != VCB_IDENTIFIER_TYPE) {
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    CompleteRequest(Irp, status, 0);
    return status;
}
