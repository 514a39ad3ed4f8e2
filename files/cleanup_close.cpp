// Cleanup (the last handle of a file object is closed) and close (the file object goes away).

#include "files/cleanup_close.h"

// IsVolumeRequest: whether a request concerns a file object of a volume device that has a handle
// control block, the only kind that has state to release; volume handles and handles opened
// before the service was ready have none.
static BOOLEAN IsVolumeRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return fileObject != NULL && fileObject->FsContext2 != NULL && GetVcb(DeviceObject) != NULL;
}

// PivraDispatchCleanup: handles of the global device and of disk devices hold nothing; their
// cleanup succeeds, as does that of a volume handle. Handles of files are not served yet. Takes no lock.
NTSTATUS NTAPI PivraDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = IsVolumeRequest(DeviceObject, Irp) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    CompleteRequest(Irp, status, 0);
    return status;
}

// PivraDispatchClose: file objects of the global device and of disk devices hold nothing; their
// close succeeds, as does that of a volume handle. File objects of files are not served yet. Takes no lock.
NTSTATUS NTAPI PivraDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = IsVolumeRequest(DeviceObject, Irp) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    CompleteRequest(Irp, status, 0);
    return status;
}
