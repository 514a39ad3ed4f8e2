// Device-control routing and the global device's control requests.

#include "driver/device_control.h"

#include "bridge/delivery.h"
#include "bridge/pending.h"
#include "bridge/reply.h"
#include "base/caller_rights.h"
#include "mount/control_blocks.h"
#include "mount/disk_control.h"
#include "mount/mount_entry.h"
#include "mount/mount_request.h"
#include "mount/unmount.h"

ULONG PivraDebugMode = 0;

// The access of the token handle that IOCTL_GET_ACCESS_TOKEN gives the service: enough to read the
// token, to impersonate it and to duplicate it (into an impersonation token, or a primary token to
// act with), not to change it, its owner or its access.
#define SERVICE_TOKEN_ACCESS (TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE)

// The device types of control codes that a volume open passes on to the volume's disk device.
#define MOUNTDEV_DEVICE_TYPE 0x4D

static BOOLEAN IsDiskControlCode(ULONG IoControlCode) {
    ULONG deviceType = IoControlCode >> 16;
    return deviceType == FILE_DEVICE_DISK || deviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM ||
           deviceType == FILE_DEVICE_MASS_STORAGE || deviceType == MOUNTDEV_DEVICE_TYPE;
}

// IsServiceRequest: whether the request comes from the process that mounted the volume. The
// volume device can be opened by any process that may open the volume; the requests that act as
// the service (collecting messages, answering them, taking a requester's token) are its alone.
static BOOLEAN IsServiceRequest(struct VCB* Vcb, PIRP Irp) {
    return Vcb->Dcb->ServiceProcessId != NULL &&
           (HANDLE)(ULONG_PTR)IoGetRequestorProcessId(Irp) == Vcb->Dcb->ServiceProcessId;
}

// VolumeDeviceControl: the control requests of a volume device. The service's own codes go to the
// bridge; other codes are served only through a volume open, which passes disk and mount-device
// codes on to the volume's disk device.
static NTSTATUS VolumeDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, struct VCB* Vcb) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = irpSp->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
        case IOCTL_EVENT_WAIT:
        case IOCTL_EVENT_REPLY:
        case IOCTL_EVENT_FETCH_WRITE:
        case IOCTL_RESET_TIMEOUT:
        case IOCTL_GET_ACCESS_TOKEN:
        case IOCTL_EVENT_RELEASE:
            if (!IsServiceRequest(Vcb, Irp)) {
                return STATUS_ACCESS_DENIED;
            }
            break;
        default:
            break;
    }
    switch (code) {
        case IOCTL_EVENT_WAIT:
            return RegisterEventWait(DeviceObject, Irp);
        case IOCTL_EVENT_REPLY:
            return PivraRouteReply(DeviceObject, Irp);
        case IOCTL_EVENT_FETCH_WRITE:
            return FetchWriteEvent(DeviceObject, Irp);
        case IOCTL_RESET_TIMEOUT:
            return ResetPendingTimeout(DeviceObject, Irp);
        case IOCTL_GET_ACCESS_TOKEN:
            return GetAccessToken(DeviceObject, Irp);
        case IOCTL_EVENT_RELEASE:
            return PivraEventRelease(DeviceObject, Irp);
        default:
            break;
    }
    PFILE_OBJECT fileObject = irpSp->FileObject;
    if (fileObject == NULL || fileObject->FsContext != &Vcb->Header) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsDiskControlCode(code)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return PivraDiskDeviceControl(Vcb->Dcb->DeviceObject, Irp);
}

// PivraDispatchDeviceControl: classifies the target device and hands the request to the global,
// disk or volume handling, then completes every request that did not become pending; a device
// being deleted turns the status into STATUS_DEVICE_REMOVED. The completion also runs when an
// expected exception leaves a handler, and the exception then ends here: the request is completed
// exactly once. Takes no lock of its own.
NTSTATUS NTAPI PivraDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    Irp->IoStatus.Information = 0;

    SEH_TRY {
        if (DeviceObject->DriverObject == NULL || ReadAcquire((volatile LONG*)&DeviceObject->ReferenceCount) < 0) {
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
        } else if (identifier->Type == VCB_IDENTIFIER_TYPE) {
            status = VolumeDeviceControl(DeviceObject, Irp, (struct VCB*)identifier);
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

// SetDebugMode: IOCTL_SET_DEBUG_MODE. The word is the whole driver's, so only a privileged caller
// (an administrator, the system, the kernel) sets it; anyone else is refused before the input is
// looked at. Takes no lock.
static NTSTATUS SetDebugMode(PIRP Irp) {
    NTSTATUS status = CheckCallerActsFor(Irp, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    PivraDebugMode = *(ULONG*)Irp->AssociatedIrp.SystemBuffer;
    return STATUS_SUCCESS;
}

// PivraGlobalDeviceControl: the control requests of the global device. Returns the status and
// leaves completion to PivraDispatchDeviceControl. Takes no lock of its own.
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
            return SetDebugMode(Irp);
        case IOCTL_GLOBAL_EVENT_WAIT:
            return RegisterGlobalEventWait(DeviceObject, Irp);
        case IOCTL_GET_MOUNT_LIST:
            return GetMountList(DeviceObject, Irp, global);
        case IOCTL_EVENT_START:
            return PivraEventStart(DeviceObject, Irp);
        case IOCTL_EVENT_RELEASE:
            return UnmountByMountPoint(DeviceObject, Irp);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// RegisterGlobalEventWait: parks the service's wait for global messages (unmount notices) in the
// global PendingService list; the global device is never unmounted, so no unmount check.
NTSTATUS RegisterGlobalEventWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PivraGlobal* global = (PivraGlobal*)DeviceObject->DeviceExtension;
    return RegisterPendingIrp(DeviceObject, Irp, 0, &global->PendingService, 0, FALSE, 0);
}

// CopyMountRecordOut: an entry's record as a caller receives it. The mount, its disk device and
// its volume device are named by the mount's identifier (the volume by 0 until it is mounted), not
// by their addresses, which say where the driver's memory lies. The caller holds the global
// resource, which keeps the entry and its DCB.
static VOID CopyMountRecordOut(PUCHAR Output, const struct MountEntry* Entry) {
    struct MountData* record = (struct MountData*)Output;
    uint64_t mountId = ((struct DCB*)(ULONG_PTR)Entry->MountData.Dcb)->MountId;
    RtlCopyMemory(record, &Entry->MountData, sizeof(struct MountData));
    record->Dcb = mountId;
    record->DiskDeviceObject = mountId;
    record->VolumeDeviceObject = Entry->MountData.VolumeDeviceObject != 0 ? mountId : 0;
}

// GetMountList: copies one MountData per mount, oldest first, as many whole records as the output
// holds; STATUS_BUFFER_OVERFLOW when it cannot hold them all. Holds the global resource shared
// for the walk.
NTSTATUS GetMountList(PDEVICE_OBJECT DeviceObject, PIRP Irp, PivraGlobal* Global) {
    UNREFERENCED_PARAMETER(DeviceObject);
    ULONG outputLength = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR output = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR copied = 0;

    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&Global->Resource, TRUE);
    for (PLIST_ENTRY link = Global->MountEntryList.Flink; link != &Global->MountEntryList; link = link->Flink) {
        struct MountEntry* entry = CONTAINING_RECORD(link, struct MountEntry, ListEntry);
        if (outputLength - copied < sizeof(struct MountData)) {
            status = STATUS_BUFFER_OVERFLOW;
            break;
        }
        CopyMountRecordOut(output + copied, entry);
        copied += sizeof(struct MountData);
    }
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();

    Irp->IoStatus.Information = copied;
    return status;
}

// GetAccessToken: for a create of the volume that waits for the service, opens a handle, in the
// calling service's process, to its requester's token (the impersonation token if there is one,
// else the primary token), with the access the service needs and no more. The token is referenced
// under the PendingIrp spin lock, while the create cannot go away, and opened after the lock is
// released.
NTSTATUS GetAccessToken(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct VCB* vcb = GetVcb(DeviceObject);
    if (Irp->RequestorMode != UserMode || vcb == NULL ||
        irpSp->Parameters.DeviceIoControl.InputBufferLength != EVENT_INFORMATION_FIXED_LENGTH ||
        irpSp->Parameters.DeviceIoControl.OutputBufferLength != EVENT_INFORMATION_FIXED_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    struct EventInformation* record = (struct EventInformation*)Irp->AssociatedIrp.SystemBuffer;
    IrpList* list = &vcb->Dcb->PendingIrp;
    PVOID token = NULL;

    KIRQL oldIrql;
    KeAcquireSpinLock(&list->SpinLock, &oldIrql);
    IrpEntry* entry = FindIrpEntry(list, record->SerialNumber);
    if (entry != NULL && entry->Irp != NULL && entry->IrpSp->MajorFunction == IRP_MJ_CREATE &&
        entry->IrpSp->Parameters.Create.SecurityContext != NULL &&
        entry->IrpSp->Parameters.Create.SecurityContext->AccessState != NULL) {
        PSECURITY_SUBJECT_CONTEXT subject =
            &entry->IrpSp->Parameters.Create.SecurityContext->AccessState->SubjectSecurityContext;
        token = subject->ClientToken != NULL ? subject->ClientToken : subject->PrimaryToken;
        if (token != NULL) {
            ObfReferenceObject(token);
        }
    }
    KeReleaseSpinLock(&list->SpinLock, oldIrql);
    if (token == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    HANDLE handle = NULL;
    NTSTATUS status =
        ObOpenObjectByPointer(token, 0, NULL, SERVICE_TOKEN_ACCESS, *SeTokenObjectType, KernelMode, &handle);
    ObfDereferenceObject(token);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    record->Operation.AccessTokenHandle = (uint64_t)(ULONG_PTR)handle;
    Irp->IoStatus.Information = EVENT_INFORMATION_FIXED_LENGTH;
    return STATUS_SUCCESS;
}

// PivraDiskDeviceControl: the control requests of a disk device. Refuses anything that is not a
// disk device. Holds the DCB's remove lock (the request as its tag) while the request runs, so
// that the unmount, which waits on it, cannot delete the device under a running request. A
// request that may itself end the mount (eject, a deleted link) gives its hold back first: the
// unmount it starts waits for every other holder.
NTSTATUS PivraDiskDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    struct DCB* dcb = GetDcb(DeviceObject);
    if (dcb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(IoAcquireRemoveLock(&dcb->RemoveLock, Irp))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_STORAGE_EJECT_MEDIA || code == IOCTL_MOUNTDEV_LINK_DELETED) {
        IoReleaseRemoveLock(&dcb->RemoveLock, Irp);
        return PivraDiskIoControl(DeviceObject, Irp);
    }
    NTSTATUS status = PivraDiskIoControl(DeviceObject, Irp);
    IoReleaseRemoveLock(&dcb->RemoveLock, Irp);
    return status;
}
