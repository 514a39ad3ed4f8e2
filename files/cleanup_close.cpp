// Cleanup (the last handle of a file object is closed) and close (the file object goes away).

#include "files/cleanup_close.h"

// IsVolumeRequest: whether a request concerns a file object of a volume device, the only kind
// that has state to release.
static BOOLEAN IsVolumeRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    struct VCB* vcb = (struct VCB*)DeviceObject->DeviceExtension;
    return IoGetCurrentIrpStackLocation(Irp)->FileObject != NULL && vcb != NULL &&
           vcb->Identifier.Type == VCB_IDENTIFIER_TYPE;
}

// PivraDispatchCleanup: handles of the global device and of disk devices hold nothing; their
// cleanup succeeds. Volume handles are not served yet. Takes no lock.
NTSTATUS NTAPI PivraDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = IsVolumeRequest(DeviceObject, Irp) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    CompleteRequest(Irp, status, 0);
    return status;
}

// PivraDispatchClose: file objects of the global device and of disk devices hold nothing; their
// close succeeds. Volume file objects are not served yet. Takes no lock.
NTSTATUS NTAPI PivraDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = IsVolumeRequest(DeviceObject, Irp) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    CompleteRequest(Irp, status, 0);
    return status;
}
