// The mounts that the driver's unload ends, and the mount threads it waits for.

#include "mount/unload_unmount.h"

#include "bridge/delivery.h"
#include "bridge/event_message.h"
#include "mount/device_deletion.h"
#include "mount/mount_entry.h"
#include "mount/mount_point.h"
#include "mount/release.h"

// ReleaseUnmountedDisk: ends a mount whose volume never mounted (no VCB): the steps of the unmount
// that concern the disk device, from its mount point to the queueing of its deletion. Takes no
// lock of its own; waits for the mount's delivery thread.
static VOID ReleaseUnmountedDisk(struct DCB* Dcb) {
    if ((InterlockedOr(&Dcb->Flags, DCB_DELETE_PENDING) & DCB_DELETE_PENDING) != 0) {
        return;
    }
    DeleteMountPoint(Dcb);
    CancelPendingIrps(&Dcb->PendingIrp);
    CancelPendingIrps(&Dcb->PendingEvent);
    CancelPendingIrps(&Dcb->PendingRetry);
    StopTimeoutThread(Dcb);
    StopDeliveryThread(Dcb);
    DiscardEventMessages(&Dcb->NotifyEvent);
    DeleteDeviceObjects(Dcb);
}

// NextMountToEnd: the DCB of the oldest mount entry that no unmount has claimed yet, or null.
// Takes the global resource shared for the walk.
static struct DCB* NextMountToEnd(PivraGlobal* Global) {
    struct DCB* found = NULL;
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&Global->Resource, TRUE);
    for (PLIST_ENTRY link = Global->MountEntryList.Flink; link != &Global->MountEntryList; link = link->Flink) {
        struct MountEntry* entry = CONTAINING_RECORD(link, struct MountEntry, ListEntry);
        struct DCB* dcb = (struct DCB*)(ULONG_PTR)entry->MountData.Dcb;
        if ((ReadAcquire(&dcb->Flags) & DCB_DELETE_PENDING) != 0 ||
            (dcb->Vcb != NULL && (ReadAcquire(&dcb->Vcb->Flags) & (VCB_RELEASE_CLAIMED | VCB_DISMOUNT_PENDING)) != 0)) {
            continue;
        }
        found = dcb;
        break;
    }
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
    return found;
}

// UnmountAllAtUnload: see the header. Each pass claims one mount, so the loop ends; the global
// resource is held only to find the next mount, never during its teardown.
VOID UnmountAllAtUnload(PivraGlobal* Global) {
    struct DCB* dcb;
    // As a request's dispatch does, the unmount runs inside a critical region.
    KeEnterCriticalRegion();
    while ((dcb = NextMountToEnd(Global)) != NULL) {
        if (dcb->Vcb != NULL) {
            // Every device of the driver is marked as unloading, which the release's own checks
            // take for an unmount already running: the volume is claimed and torn down here.
            if ((InterlockedOr(&dcb->Vcb->Flags, VCB_RELEASE_CLAIMED) & VCB_RELEASE_CLAIMED) == 0) {
                ReleaseClaimedVolume(dcb->Vcb, NULL);
            }
        } else {
            ReleaseUnmountedDisk(dcb);
        }
    }
    KeLeaveCriticalRegion();
}

// TakeLeftoverThread: the first reference to a mount thread that a device pair waiting for
// deletion still holds, taken out of its DCB; null when there is none. Takes the global resource
// exclusively for the walk; the caller waits for the thread after it is given back.
static PKTHREAD TakeLeftoverThread(PivraGlobal* Global) {
    PKTHREAD thread = NULL;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    for (PLIST_ENTRY link = Global->DeletedDeviceList.Flink; link != &Global->DeletedDeviceList && thread == NULL;
         link = link->Flink) {
        struct DeferredDeletion* entry = CONTAINING_RECORD(link, struct DeferredDeletion, ListEntry);
        if (entry->DiskDeviceObject == NULL) {
            continue;
        }
        struct DCB* dcb = (struct DCB*)entry->DiskDeviceObject->DeviceExtension;
        PKTHREAD* slot = dcb->TimeoutThread != NULL ? &dcb->TimeoutThread : &dcb->DeliveryThread;
        thread = *slot;
        *slot = NULL;
    }
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
    return thread;
}

// WaitForMountThreadsAtUnload: see the header. Holds no resource while it waits.
VOID WaitForMountThreadsAtUnload(PivraGlobal* Global) {
    PKTHREAD thread;
    while ((thread = TakeLeftoverThread(Global)) != NULL) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
}
