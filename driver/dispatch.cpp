// Request dispatch: the top-level frame every request runs in, the routing to the handler of its
// major function, the shared completion routine, and the shutdown and plug-and-play handlers.

#include "driver/driver.h"
#include "driver/device_control.h"
#include "ops/cleanup.h"
#include "ops/close.h"
#include "ops/create.h"
#include "ops/flush.h"
#include "ops/lock_control.h"
#include "ops/query_information.h"
#include "ops/directory_control.h"
#include "ops/read.h"
#include "ops/write.h"
#include "ops/security.h"
#include "ops/volume_information.h"
#include "ops/set_information.h"
#include "mount/control_blocks.h"
#include "mount/volume_mount.h"

// PivraTopLevelDispatch: the routine in every used major-function slot. Enters a critical region
// when called at PASSIVE_LEVEL, makes the request the thread's top-level request when there is
// none, routes it, and turns an expected exception into the request's completion status. Both
// the critical region and the top-level mark are undone however the routing ends.
NTSTATUS NTAPI PivraTopLevelDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BOOLEAN enteredCriticalRegion = FALSE;
    BOOLEAN setTopLevel = FALSE;
    NTSTATUS status = STATUS_SUCCESS;

    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        KeEnterCriticalRegion();
        enteredCriticalRegion = TRUE;
    }
    if (IoGetTopLevelIrp() == NULL) {
        IoSetTopLevelIrp(Irp);
        setTopLevel = TRUE;
    }
    SEH_TRY {
        SEH_TRY {
            status = PivraRouteRequest(DeviceObject, Irp);
        } SEH_EXCEPT(ExceptionFilter(GetExceptionInformation())) {
            status = ExceptionHandler(DeviceObject, Irp, GetExceptionCode());
        } SEH_END
    } SEH_FINALLY {
        if (setTopLevel) {
            IoSetTopLevelIrp(NULL);
        }
        if (enteredCriticalRegion) {
            KeLeaveCriticalRegion();
        }
    } SEH_END
    return status;
}

// CompleteCreateWithStatus: in the frame of a dispatch (critical region, the create as the
// thread's top-level request), hands the create's completion a reply that carries only Status, so
// that the open is undone as for a failure of the service. The reply is a pool block as the
// service's replies are; without memory, the same record on the stack does, so the create is still
// completed exactly once. The entry stays the caller's.
VOID CompleteCreateWithStatus(PDEVICE_OBJECT DiskDeviceObject, IrpEntry* Entry, NTSTATUS Status) {
    BOOLEAN enteredCriticalRegion = FALSE;
    BOOLEAN setTopLevel = FALSE;
    struct EventInformation fallback;
    struct EventInformation* reply = NULL;
    BOOLEAN replyAllocated = FALSE;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        KeEnterCriticalRegion();
        enteredCriticalRegion = TRUE;
    }
    if (IoGetTopLevelIrp() == NULL) {
        IoSetTopLevelIrp(Entry->Irp);
        setTopLevel = TRUE;
    }
    SEH_TRY {
        SEH_TRY {
            reply = (struct EventInformation*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct EventInformation),
                                                              PIVRA_POOL_TAG);
            if (reply != NULL) {
                replyAllocated = TRUE;
            } else {
                RtlZeroMemory(&fallback, sizeof(fallback));
                reply = &fallback;
            }
            reply->Status = Status;
            PivraCompleteCreate(Entry, reply);
        } SEH_EXCEPT(ExceptionFilter(GetExceptionInformation())) {
            ExceptionHandler(DiskDeviceObject, Entry->Irp, GetExceptionCode());
        } SEH_END
    } SEH_FINALLY {
        if (replyAllocated) {
            ExFreePoolWithTag(reply, PIVRA_POOL_TAG);
        }
        if (setTopLevel) {
            IoSetTopLevelIrp(NULL);
        }
        if (enteredCriticalRegion) {
            KeLeaveCriticalRegion();
        }
    } SEH_END
}

// ExceptionFilter: reports a caught exception to the kernel debugger and accepts it when it is an
// expected status. Takes no lock.
LONG ExceptionFilter(PEXCEPTION_POINTERS ExceptionPointers) {
    NTSTATUS code = ExceptionPointers->ExceptionRecord->ExceptionCode;
    DbgPrint("-------------------------------------------------------------\n");
    DbgPrint("Exception happends in Pivra (code %xh):\n", code);
    DbgPrint(".exr %p;.cxr %p;\n", ExceptionPointers->ExceptionRecord, ExceptionPointers->ContextRecord);
    DbgPrint("-------------------------------------------------------------\n");
    return FsRtlIsNtstatusExpected(code) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

// ExceptionHandler: completes a request whose handler raised an expected exception. On a volume
// the exception code becomes the status, or STATUS_NO_SUCH_DEVICE when the volume is going away;
// on any other device the status is STATUS_INVALID_PARAMETER. Takes no lock.
NTSTATUS ExceptionHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ExceptionCode) {
    if (Irp == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    struct VCB* vcb = (struct VCB*)DeviceObject->DeviceExtension;
    if (vcb != NULL && vcb->Identifier.Type == VCB_IDENTIFIER_TYPE) {
        status = IsUnmountPendingVcb(vcb) ? STATUS_NO_SUCH_DEVICE : ExceptionCode;
        if (status == STATUS_PENDING) {
            return status;
        }
    }
    CompleteRequest(Irp, status, 0);
    return status;
}

// IsWriteRequest: whether a request changes the volume, which a read-only device refuses.
static BOOLEAN IsWriteRequest(PIO_STACK_LOCATION IrpSp) {
    switch (IrpSp->MajorFunction) {
        case IRP_MJ_WRITE:
        case IRP_MJ_SET_INFORMATION:
        case IRP_MJ_SET_EA:
        case IRP_MJ_FLUSH_BUFFERS:
        case IRP_MJ_SET_VOLUME_INFORMATION:
        case IRP_MJ_SET_SECURITY:
            return TRUE;
        case IRP_MJ_FILE_SYSTEM_CONTROL:
            return IrpSp->MinorFunction == IRP_MN_USER_FS_REQUEST &&
                   IrpSp->Parameters.FileSystemControl.FsControlCode == FSCTL_MARK_VOLUME_DIRTY;
        default:
            return FALSE;
    }
}

// PivraRouteRequest: refuses requests for devices that are going away (except close, cleanup,
// file-system control, shutdown and plug and play) and write requests on read-only devices, then
// hands the request to the handler of its major function and returns its status. Takes no lock.
NTSTATUS PivraRouteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    UCHAR major = irpSp->MajorFunction;

    if (major != IRP_MJ_CLOSE && major != IRP_MJ_FILE_SYSTEM_CONTROL && major != IRP_MJ_SHUTDOWN &&
        major != IRP_MJ_CLEANUP && major != IRP_MJ_PNP && IsUnmountPending(DeviceObject)) {
        CompleteRequest(Irp, STATUS_NO_SUCH_DEVICE, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    if ((DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) != 0 && IsWriteRequest(irpSp)) {
        CompleteRequest(Irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
        return STATUS_MEDIA_WRITE_PROTECTED;
    }
    switch (major) {
        case IRP_MJ_DEVICE_CONTROL:
            return PivraDispatchDeviceControl(DeviceObject, Irp);
        case IRP_MJ_SHUTDOWN:
            return PivraDispatchShutdown(DeviceObject, Irp);
        case IRP_MJ_PNP:
            return PivraDispatchPnp(DeviceObject, Irp);
        case IRP_MJ_CREATE:
            return PivraDispatchCreate(DeviceObject, Irp);
        case IRP_MJ_CLOSE:
            return PivraDispatchClose(DeviceObject, Irp);
        case IRP_MJ_CLEANUP:
            return PivraDispatchCleanup(DeviceObject, Irp);
        case IRP_MJ_FILE_SYSTEM_CONTROL:
            return PivraDispatchFileSystemControl(DeviceObject, Irp);
        case IRP_MJ_QUERY_INFORMATION:
            return PivraDispatchQueryInformation(DeviceObject, Irp);
        case IRP_MJ_DIRECTORY_CONTROL:
            return PivraDispatchDirectoryControl(DeviceObject, Irp);
        case IRP_MJ_FLUSH_BUFFERS:
            return PivraDispatchFlush(DeviceObject, Irp);
        case IRP_MJ_QUERY_VOLUME_INFORMATION:
            return PivraDispatchQueryVolumeInformation(DeviceObject, Irp);
        case IRP_MJ_SET_VOLUME_INFORMATION:
            return PivraDispatchSetVolumeInformation(DeviceObject, Irp);
        case IRP_MJ_LOCK_CONTROL:
            return PivraDispatchLock(DeviceObject, Irp);
        case IRP_MJ_QUERY_SECURITY:
            return PivraDispatchQuerySecurity(DeviceObject, Irp);
        case IRP_MJ_SET_SECURITY:
            return PivraDispatchSetSecurity(DeviceObject, Irp);
        case IRP_MJ_SET_INFORMATION:
            return PivraDispatchSetInformation(DeviceObject, Irp);
        case IRP_MJ_READ:
            return PivraDispatchRead(DeviceObject, Irp);
        case IRP_MJ_WRITE:
            return PivraDispatchWrite(DeviceObject, Irp);
        default:
            CompleteRequest(Irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
            return STATUS_DRIVER_INTERNAL_ERROR;
    }
}

// PivraDispatchShutdown: nothing to do at shutdown; succeeds.
NTSTATUS NTAPI PivraDispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp != NULL) {
        CompleteRequest(Irp, STATUS_SUCCESS, 0);
    }
    return STATUS_SUCCESS;
}

// PivraDispatchPnp: device relations are not implemented; every other plug-and-play request
// succeeds. The request keeps the information it carries.
NTSTATUS NTAPI PivraDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status =
        irpSp->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
    CompleteRequest(Irp, status, Irp->IoStatus.Information);
    return status;
}
