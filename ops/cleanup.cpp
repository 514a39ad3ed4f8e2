// Cleanup: the last handle of a file object is closed.

#include "ops/cleanup.h"

#include "files/fcb.h"

// PivraDispatchCleanup: handles of the global device and of disk devices hold nothing; their
// cleanup succeeds, as does that of a volume handle. Handles of files are not served yet. Takes no lock.
NTSTATUS NTAPI PivraDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = PivraIsFileHandleRequest(DeviceObject, Irp) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    CompleteRequest(Irp, status, 0);
    return status;
}
