// Loading and unloading the driver: the global devices, the dispatch table, the fast I/O table,
// the file-system filter callbacks and the lookaside lists.

#include "driver/driver.h"
#include "bridge/delivery.h"
#include "bridge/event_message.h"
#include "base/control_blocks.h"
#include "mount/device_deletion.h"
#include "mount/unload_unmount.h"
#include "mount/volume_mount.h"

NPAGED_LOOKASIDE_LIST PivraIrpEntryLookasideList;
LOOKASIDE_LIST_EX PivraCcbLookasideList;
LOOKASIDE_LIST_EX PivraFcbLookasideList;
LOOKASIDE_LIST_EX PivraEResourceLookasideList;

// The major functions that reach PivraTopLevelDispatch; the others keep the I/O manager's
// default, which fails the request as an invalid device request.
static const UCHAR PivraDispatchedMajorFunctions[] = {
    IRP_MJ_CREATE,
    IRP_MJ_CLOSE,
    IRP_MJ_READ,
    IRP_MJ_WRITE,
    IRP_MJ_QUERY_INFORMATION,
    IRP_MJ_SET_INFORMATION,
    IRP_MJ_FLUSH_BUFFERS,
    IRP_MJ_QUERY_VOLUME_INFORMATION,
    IRP_MJ_SET_VOLUME_INFORMATION,
    IRP_MJ_DIRECTORY_CONTROL,
    IRP_MJ_FILE_SYSTEM_CONTROL,
    IRP_MJ_DEVICE_CONTROL,
    IRP_MJ_SHUTDOWN,
    IRP_MJ_LOCK_CONTROL,
    IRP_MJ_CLEANUP,
    IRP_MJ_QUERY_SECURITY,
    IRP_MJ_SET_SECURITY,
    IRP_MJ_PNP,
};

// PivraFastIoCheckIfPossible: fast I/O is never possible on this file system. Takes no lock.
static BOOLEAN NTAPI PivraFastIoCheckIfPossible(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                                BOOLEAN Wait, ULONG LockKey, BOOLEAN CheckForReadOperation,
                                                PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(FileOffset);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(Wait);
    UNREFERENCED_PARAMETER(LockKey);
    UNREFERENCED_PARAMETER(CheckForReadOperation);
    UNREFERENCED_PARAMETER(IoStatus);
    UNREFERENCED_PARAMETER(DeviceObject);
    return FALSE;
}

// DeleteLookasideLists: deletes the IrpEntry list and the first `exListsCreated` of the CCB, FCB and
// FCB-resource lists, in that order.
static VOID DeleteLookasideLists(ULONG exListsCreated) {
    ExDeleteNPagedLookasideList(&PivraIrpEntryLookasideList);
    PLOOKASIDE_LIST_EX lists[] = {&PivraCcbLookasideList, &PivraFcbLookasideList, &PivraEResourceLookasideList};
    for (ULONG i = 0; i < exListsCreated; i++) {
        ExDeleteLookasideListEx(lists[i]);
    }
}

// DriverEntry: creates everything that exists once per driver. Each failure undoes exactly what
// was done before it. Runs alone at PASSIVE_LEVEL in the System process.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    PivraGlobal* global = NULL;
    // A freshly loaded image starts with the flag clear.
    VolumeMountedOnce = 0;
    NTSTATUS status = CreateGlobalDevices(DriverObject, &global);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    DriverObject->DriverUnload = PivraUnload;
    for (ULONG i = 0; i < ARRAYSIZE(PivraDispatchedMajorFunctions); i++) {
        DriverObject->MajorFunction[PivraDispatchedMajorFunctions[i]] = PivraTopLevelDispatch;
    }

    PFAST_IO_DISPATCH fastIoDispatch =
        (PFAST_IO_DISPATCH)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FAST_IO_DISPATCH), PIVRA_POOL_TAG);
    if (fastIoDispatch == NULL) {
        DeleteGlobalDevices(global);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(fastIoDispatch, sizeof(FAST_IO_DISPATCH));
    fastIoDispatch->SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
    fastIoDispatch->FastIoCheckIfPossible = PivraFastIoCheckIfPossible;
    fastIoDispatch->FastIoRead = FsRtlCopyRead;
    fastIoDispatch->FastIoWrite = FsRtlCopyWrite;
    fastIoDispatch->MdlRead = FsRtlMdlReadDev;
    fastIoDispatch->MdlReadComplete = FsRtlMdlReadCompleteDev;
    fastIoDispatch->PrepareMdlWrite = FsRtlPrepareMdlWriteDev;
    fastIoDispatch->MdlWriteComplete = FsRtlMdlWriteCompleteDev;
    DriverObject->FastIoDispatch = fastIoDispatch;

    ExInitializeNPagedLookasideList(&PivraIrpEntryLookasideList, NULL, NULL, POOL_NX_ALLOCATION, sizeof(IrpEntry),
                                    PIVRA_POOL_TAG, 0);

    FS_FILTER_CALLBACKS filterCallbacks;
    RtlZeroMemory(&filterCallbacks, sizeof(filterCallbacks));
    filterCallbacks.SizeOfFsFilterCallbacks = sizeof(filterCallbacks);
    status = FsRtlRegisterFileSystemFilterCallbacks(DriverObject, &filterCallbacks);
    if (!NT_SUCCESS(status)) {
        DeleteLookasideLists(0);
        DeleteGlobalDevices(global);
        ExFreePoolWithTag(fastIoDispatch, PIVRA_POOL_TAG);
        DriverObject->FastIoDispatch = NULL;
        return status;
    }

    const SIZE_T exListSizes[] = {sizeof(CCB), sizeof(FCB), sizeof(ERESOURCE)};
    PLOOKASIDE_LIST_EX exLists[] = {&PivraCcbLookasideList, &PivraFcbLookasideList, &PivraEResourceLookasideList};
    for (ULONG i = 0; i < ARRAYSIZE(exLists); i++) {
        if (!NT_SUCCESS(ExInitializeLookasideListEx(exLists[i], NULL, NULL, NonPagedPoolNx, 0, exListSizes[i],
                                                    PIVRA_POOL_TAG, 0))) {
            DeleteLookasideLists(i);
            DeleteGlobalDevices(global);
            ExFreePoolWithTag(fastIoDispatch, PIVRA_POOL_TAG);
            DriverObject->FastIoDispatch = NULL;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return status;
}

// PivraUnload: finds the global record among the driver's devices, unmounts every volume still
// mounted and waits for every mount thread, cancels the parked global waits and frees the unmount
// notices no service collected, deletes the global devices and frees the fast I/O table, then
// deletes the lookaside lists. Runs alone at PASSIVE_LEVEL; holds no lock of its own.
VOID NTAPI PivraUnload(PDRIVER_OBJECT DriverObject) {
    PivraGlobal* global = NULL;
    for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device != NULL; device = device->NextDevice) {
        PivraGlobal* candidate = (PivraGlobal*)device->DeviceExtension;
        if (candidate != NULL && candidate->Identifier.Type == GLOBAL_IDENTIFIER_TYPE) {
            global = candidate;
            break;
        }
    }
    if (global != NULL) {
        // The driver does not go while volumes stay mounted on it: every mount ends first, and
        // every thread of a mount has ended before the driver-wide lists those threads serve are
        // emptied and closed for good. No resource is held while the unload waits for a thread.
        UnmountAllAtUnload(global);
        WaitForMountThreadsAtUnload(global);
        CancelPendingIrps(&global->PendingService);
        DiscardEventMessages(&global->NotifyService);
        DeleteGlobalDevices(global);
        ExFreePoolWithTag(DriverObject->FastIoDispatch, PIVRA_POOL_TAG);
        DriverObject->FastIoDispatch = NULL;
    }
    DeleteLookasideLists(3);
}

// StartDeviceDeleteThread: starts the device-deletion thread and keeps a reference to its thread
// object in the global record. Called once, while the driver loads.
NTSTATUS StartDeviceDeleteThread(PivraGlobal* Global) {
    HANDLE threadHandle = NULL;
    NTSTATUS status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                           DeviceDeletionRoutine, Global);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, NULL, KernelMode,
                                       (PVOID*)&Global->DeviceDeleteThread, NULL);
    ZwClose(threadHandle);
    return status;
}
