// The deferred deletion of the devices of unmounted volumes: the removal of the mount entry, the
// queue of device pairs, the deletion thread and its passes.

#include "mount/device_deletion.h"

#include "mount/mount_entry.h"
#include "mount/system_thread.h"
#include "mount/text.h"

// A device is deleted from the pass of the deletion thread that sees its entry the fourth time.
#define DELETION_SWEEPS_BEFORE_DELETE 4
// The deletion thread's period, in milliseconds.
#define DELETION_PERIOD_MS 5000

// DeregisterUncProviderThread: ends a network mount's registration with the multiple-UNC provider,
// on a system thread of the System process that owns the registration's handle.
static VOID NTAPI DeregisterUncProviderThread(PVOID Context) {
    struct DCB* dcb = (struct DCB*)Context;
    if (dcb->MupHandle != NULL) {
        FsRtlDeregisterUncProvider(dcb->MupHandle);
        dcb->MupHandle = NULL;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// QueueDeferredDeletion: see the header. Takes the global resource for the insertion.
struct DeferredDeletion* QueueDeferredDeletion(PivraGlobal* Global, PDEVICE_OBJECT DiskDevice,
                                               PDEVICE_OBJECT VolumeDevice) {
    struct DeferredDeletion* entry = (struct DeferredDeletion*)ExAllocatePool2(
        POOL_FLAG_NON_PAGED, sizeof(struct DeferredDeletion), PIVRA_POOL_TAG);
    if (entry == NULL) {
        return NULL;
    }
    RtlZeroMemory(entry, sizeof(*entry));
    entry->DiskDeviceObject = DiskDevice;
    entry->VolumeDeviceObject = VolumeDevice;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    InsertTailList(&Global->DeletedDeviceList, &entry->ListEntry);
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
    return entry;
}

// DeleteDeviceObjects: removes the mount's entry (after ending a network mount's UNC registration,
// on a system thread it waits for with no resource held) and queues its devices for deletion.
// Takes the global resource inside the routines it calls.
VOID DeleteDeviceObjects(struct DCB* Dcb) {
    struct Logger logger = {Dcb->DriverObject, 0};
    PivraGlobal* global = Dcb->Global;
    if (Dcb->SymbolicLinkName == NULL) {
        LogInfo(&logger, L"Symbolic name already deleted.");
        return;
    }
    LogInfo(&logger, L"Deleting device object.");

    // The mount's entry is found by its DCB (its record's device name may be cut).
    struct MountEntry* entry = FindMountEntryOfDcb(global, Dcb, TRUE);
    if (entry != NULL) {
        if (entry->MountData.Type == FILE_DEVICE_NETWORK_FILE_SYSTEM) {
            RunInSystemThread(DeregisterUncProviderThread, Dcb);
        }
        LogInfo(&logger, L"Removing mount entry.");
        RemoveMountEntry(global, entry);
    }

    PDEVICE_OBJECT volumeDevice = NULL;
    if (Dcb->Vcb != NULL) {
        LogInfo(&logger, L"Deleting volume device object.");
        volumeDevice = Dcb->Vcb->DeviceObject;
    }
    QueueDeferredDeletion(global, Dcb->DeviceObject, volumeDevice);
    LogInfo(&logger, L"Finished deleting device.");
}

// HandleCount: how many file objects still refer to a device; opens change it on other threads.
static LONG HandleCount(PDEVICE_OBJECT Device) {
    return ReadAcquire((volatile LONG*)&Device->ReferenceCount);
}

// DropEndedThread: drops the reference to a mount thread once the thread has ended; FALSE while it
// still runs. Only an unmount that ran on the thread itself leaves such a reference, and that
// thread ends as soon as the unmount returns to it. Never waits.
static BOOLEAN DropEndedThread(PKTHREAD* Thread) {
    if (*Thread == NULL) {
        return TRUE;
    }
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    if (KeWaitForSingleObject(*Thread, Executive, KernelMode, FALSE, &poll) != STATUS_SUCCESS) {
        return FALSE;
    }
    ObDereferenceObject(*Thread);
    *Thread = NULL;
    return TRUE;
}

// DeleteVolumeDevice: deletes an unmounted volume device with the global link and the names of its
// mount: the contexts that filters keep on the volume's header are torn down first, then the VCB's
// resources go, then the device and the reference the mount kept to it.
static VOID DeleteVolumeDevice(struct DCB* Dcb, PDEVICE_OBJECT Volume) {
    struct VCB* vcb = (struct VCB*)Volume->DeviceExtension;
    IoDeleteSymbolicLink(Dcb->SymbolicLinkName);
    FreeDcbNames(Dcb);
    FsRtlTeardownPerStreamContexts(&vcb->Header);
    ExDeleteResourceLite(&vcb->Resource);
    FsRtlNotifyUninitializeSync(&vcb->NotifySync);
    IoDeleteDevice(Volume);
    ObDereferenceObject(Volume);
}

// DeleteDiskDevice: deletes the disk device of an unmounted mount whose volume device is gone (or
// never came: its link and names then go here), with what the DCB still owns, and the reference
// the mount kept to it. The VPB no longer names the deleted device.
static VOID DeleteDiskDevice(struct DCB* Dcb, PDEVICE_OBJECT Disk) {
    if (Dcb->SymbolicLinkName != NULL) {
        IoDeleteSymbolicLink(Dcb->SymbolicLinkName);
        FreeDcbNames(Dcb);
    }
    if (Dcb->VolumeLabel != NULL) {
        ExFreePoolWithTag(Dcb->VolumeLabel, PIVRA_POOL_TAG);
        Dcb->VolumeLabel = NULL;
    }
    ExDeleteResourceLite(&Dcb->Resource);
    PVPB vpb = Disk->Vpb;
    IoDeleteDevice(Disk);
    if (vpb != NULL) {
        vpb->DeviceObject = NULL;
    }
    ObDereferenceObject(Disk);
}

// DeleteQueuedDevices: one pass over the devices waiting for deletion, deleting those that have
// been seen on MinimumSweeps passes (this one included), that no handle refers to and whose
// mount's threads have ended. A volume device goes first, the disk device once the volume device
// is gone. Waits for the global resource only when Wait; otherwise a busy resource costs the pass.
// Never waits for anything else while it holds the resource. Owns the entries it frees; the
// resource is given back on the way out, also when a filter's context teardown raises.
static VOID DeleteQueuedDevices(PivraGlobal* Global, LONG MinimumSweeps, BOOLEAN Wait) {
    BOOLEAN globalAcquired = FALSE;
    KeEnterCriticalRegion();
    SEH_TRY {
        if (!ExAcquireResourceExclusiveLite(&Global->Resource, Wait)) {
            SEH_LEAVE;
        }
        globalAcquired = TRUE;
        PLIST_ENTRY link = Global->DeletedDeviceList.Flink;
        while (link != &Global->DeletedDeviceList) {
            struct DeferredDeletion* entry = CONTAINING_RECORD(link, struct DeferredDeletion, ListEntry);
            link = link->Flink;
            LONG sweeps = InterlockedIncrement(&entry->SweepCount);
            PDEVICE_OBJECT disk = entry->DiskDeviceObject;
            struct DCB* dcb = disk != NULL ? (struct DCB*)disk->DeviceExtension : NULL;
            if (sweeps >= MinimumSweeps && dcb != NULL && HandleCount(disk) == 0 &&
                DropEndedThread(&dcb->TimeoutThread) && DropEndedThread(&dcb->DeliveryThread)) {
                PDEVICE_OBJECT volume = entry->VolumeDeviceObject;
                if (volume != NULL && HandleCount(volume) == 0) {
                    entry->VolumeDeviceObject = NULL;
                    DeleteVolumeDevice(dcb, volume);
                }
                if (entry->VolumeDeviceObject == NULL) {
                    entry->DiskDeviceObject = NULL;
                    DeleteDiskDevice(dcb, disk);
                }
            }
            if (entry->DiskDeviceObject == NULL && entry->VolumeDeviceObject == NULL) {
                RemoveEntryList(&entry->ListEntry);
                ExFreePoolWithTag(entry, PIVRA_POOL_TAG);
            }
        }
    } SEH_FINALLY {
        if (globalAcquired) {
            ExReleaseResourceLite(&Global->Resource);
        }
        KeLeaveCriticalRegion();
    } SEH_END
}

// SweepDeletedDevices: see the header. Never waits for the global resource.
VOID SweepDeletedDevices(PivraGlobal* Global) {
    DeleteQueuedDevices(Global, DELETION_SWEEPS_BEFORE_DELETE, FALSE);
}

// DeleteUnusedDevicesAtUnload: see the header. Runs alone, after the deletion thread has ended.
VOID DeleteUnusedDevicesAtUnload(PivraGlobal* Global) {
    DeleteQueuedDevices(Global, 0, TRUE);
}

// DeviceDeletionRoutine: the device-deletion thread. A synchronization timer wakes it at once and
// then every 5000 ms; KillDeleteDeviceEvent ends it; every other wake-up is one pass over the
// devices waiting for deletion. Owns its timer; takes the global resource only in the pass, never
// waiting for it.
VOID NTAPI DeviceDeletionRoutine(PVOID Context) {
    PivraGlobal* global = (PivraGlobal*)Context;
    KTIMER timer;
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = 0;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimerEx(&timer, dueTime, DELETION_PERIOD_MS, NULL);
    PVOID objects[2] = {&global->KillDeleteDeviceEvent, &timer};
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (status == STATUS_WAIT_0) {
            break;
        }
        SweepDeletedDevices(global);
    }
    KeCancelTimer(&timer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
