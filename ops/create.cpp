// Create: opens of the driver's devices and, on a volume, of files and directories.

#include "ops/create.h"

#include "files/names.h"

// The folder that the system looks for on every volume; without a service it does not exist.
#define SYSTEM_VOLUME_INFORMATION_NAME L"\\System Volume Information"

// PivraDispatchCreate: opens on the global device and on disk devices simply succeed. On a volume:
// refused while the volume is being unmounted; before the service has parked its first wait, every
// open succeeds without it (no control blocks); an open of the volume itself gets the volume's
// header as its context. Opens of files and directories are not served yet. Takes no lock.
NTSTATUS NTAPI PivraDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    struct VCB* vcb = GetVcb(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;

    if (fileObject == NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else if (vcb == NULL) {
        status = STATUS_SUCCESS;
    } else if (IsUnmountPendingVcb(vcb)) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        struct DCB* dcb = vcb->Dcb;
        if (dcb->VolumeDeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM) {
            fileObject->Vpb = fileObject->RelatedFileObject != NULL ? fileObject->RelatedFileObject->Vpb
                                                                   : dcb->DeviceObject->Vpb;
        }
        UNICODE_STRING systemVolumeInformation = RTL_CONSTANT_STRING(SYSTEM_VOLUME_INFORMATION_NAME);
        if (!vcb->HasEventWait) {
            if (fileObject->FileName.Length != 0 &&
                PivraNameStartsWith(&fileObject->FileName, &systemVolumeInformation)) {
                status = STATUS_NO_SUCH_FILE;
            } else {
                LogInfo(&vcb->Logger, L"Handle created before IOCTL_EVENT_WAIT for file %wZ", &fileObject->FileName);
                status = STATUS_SUCCESS;
            }
        } else if ((fileObject->RelatedFileObject == NULL || fileObject->RelatedFileObject->FsContext2 == NULL) &&
                   fileObject->FileName.Length == 0) {
            // No related name (a related volume handle has no CCB) and no name: the volume itself.
            if ((irpSp->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0) {
                status = STATUS_NOT_A_DIRECTORY;
            } else {
                // A volume handle: no CCB, the volume's header as its context.
                fileObject->FsContext = &vcb->Header;
                fileObject->SectionObjectPointer = &vcb->SectionObjectPointers;
                information = FILE_OPENED;
            }
        } else {
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    CompleteRequest(Irp, status, information);
    return status;
}
