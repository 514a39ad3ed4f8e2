// Close: the file object goes away.

#include "ops/close.h"

#include "files/fcb.h"

// PivraDispatchClose: file objects of the global device and of disk devices hold nothing; their
// close succeeds, as does that of a volume handle. File objects of files are not served yet. Takes no lock.
NTSTATUS NTAPI PivraDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = PivraIsFileHandleRequest(DeviceObject, Irp) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    CompleteRequest(Irp, status, 0);
    return status;
}
