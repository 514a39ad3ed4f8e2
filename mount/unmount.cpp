// The end of a mount: the unmount of a volume, its triggers, and the deferred deletion of its
// devices.

#include "mount/unmount.h"

#include "driver/caller_rights.h"

#include "bridge/delivery.h"
#include "bridge/event_message.h"
#include "files/control_blocks.h"
#include "files/locks.h"
#include "mount/mount_entry.h"
#include "mount/mount_point.h"
#include "mount/system_thread.h"
#include "mount/text.h"

// A device is deleted from the pass of the deletion thread that sees its entry the fourth time.
#define DELETION_SWEEPS_BEFORE_DELETE 4
// The unmount waits this long for the service to collect its notice (100-ns units, relative).
#define UNMOUNT_NOTICE_WAIT (-100000LL)
// The longest mount point text an unmount by mount point accepts, in bytes.
#define UNMOUNT_MOUNT_POINT_MAX_BYTES 496
// A mount point text shorter than this many bytes is a drive letter: only its first character counts.
#define UNMOUNT_DRIVE_LETTER_BYTES 8
// VCB.Flags: an unmount has claimed the volume; every later one returns at once.
#define VCB_RELEASE_CLAIMED 0x10

// StopThread: tells a mount thread to stop through its event. Only when the event had been set
// before (an earlier stop) is the thread waited for and its reference dropped: the unmount may run
// on the thread itself, which then ends by itself once it sees the event.
static VOID StopThread(PKEVENT StopEvent, PKTHREAD* Thread) {
    LONG previous = KeSetEvent(StopEvent, IO_NO_INCREMENT, FALSE);
    if (previous != 0 && *Thread != NULL) {
        KeWaitForSingleObject(*Thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(*Thread);
        *Thread = NULL;
    }
}

// StopTimeoutThread: see the header.
VOID StopTimeoutThread(struct DCB* Dcb) {
    StopThread(&Dcb->TimeoutThreadStopEvent, &Dcb->TimeoutThread);
}

// StopDeliveryThread: see the header.
VOID StopDeliveryThread(struct DCB* Dcb) {
    StopThread(&Dcb->DeliveryThreadStopEvent, &Dcb->DeliveryThread);
}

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

// DeleteDeviceObjects: removes the mount's entry (after ending a network mount's UNC registration)
// and queues its devices for deletion. Takes the global resource inside the routines it calls.
VOID DeleteDeviceObjects(struct DCB* Dcb) {
    struct Logger logger = {Dcb->DriverObject, 0};
    PivraGlobal* global = Dcb->Global;
    if (Dcb->SymbolicLinkName == NULL) {
        LogInfo(&logger, L"Symbolic name already deleted.");
        return;
    }
    LogInfo(&logger, L"Deleting device object.");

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

// CleanupNotifications: completes the pending change notifications of every handle of the volume.
// Takes the VCB resource, then each FCB's main resource in turn.
static VOID CleanupNotifications(struct VCB* Vcb) {
    LockVcb(Vcb, TRUE, "PivraEventRelease:496");
    for (PLIST_ENTRY fcbLink = Vcb->FcbList.Flink; fcbLink != &Vcb->FcbList; fcbLink = fcbLink->Flink) {
        struct FCB* fcb = CONTAINING_RECORD(fcbLink, struct FCB, VcbLink);
        LockFcb(fcb, TRUE, "PivraEventRelease:504");
        for (PLIST_ENTRY ccbLink = fcb->CcbList.Flink; ccbLink != &fcb->CcbList; ccbLink = ccbLink->Flink) {
            struct CCB* ccb = CONTAINING_RECORD(ccbLink, struct CCB, FcbLink);
            FsRtlNotifyCleanup(Vcb->NotifySync, &Vcb->DirNotifyList, ccb);
        }
        UnlockFcb(fcb);
    }
    UnlockVcb(Vcb);
}

static NTSTATUS ReleaseClaimedVolume(struct VCB* Vcb, PIRP Request);

// PivraEventRelease: see the header. Exactly one unmount of a volume runs the teardown: the first
// to claim the volume; every other returns STATUS_SUCCESS as already running. Holds the disk
// device's remove lock (tag: the request) from the start until it waits for the other holders;
// takes the VCB resource for the walk of the open files and the global resource (in the routines
// it calls) afterwards.
NTSTATUS PivraEventRelease(PDEVICE_OBJECT DeviceObject, PIRP Request) {
    if (DeviceObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    struct VCB* vcb = (struct VCB*)DeviceObject->DeviceExtension;
    struct Logger logger = {DeviceObject->DriverObject, 0};
    LogInfo(&logger, L"Entered event release.");
    if (vcb == NULL || vcb->Identifier.Type != VCB_IDENTIFIER_TYPE) {
        return LogError(&logger, STATUS_INVALID_PARAMETER, L"VCB being released has wrong identifier type.");
    }
    struct DCB* dcb = vcb->Dcb;
    if (IsDeletePending(dcb->DeviceObject)) {
        LogInfo(&logger, L"Event release is already running for this device.");
        return STATUS_SUCCESS;
    }
    if (IsUnmountPendingVcb(vcb) || (InterlockedOr(&vcb->Flags, VCB_RELEASE_CLAIMED) & VCB_RELEASE_CLAIMED) != 0) {
        LogInfo(&logger, L"Event release is already running for this volume.");
        return STATUS_SUCCESS;
    }
    return ReleaseClaimedVolume(vcb, Request);
}

// ReleaseClaimedVolume: the teardown of a volume whose unmount the caller has claimed (see
// PivraEventRelease, which this finishes).
static NTSTATUS ReleaseClaimedVolume(struct VCB* Vcb, PIRP Request) {
    struct DCB* dcb = Vcb->Dcb;
    struct Logger logger = {Vcb->DeviceObject->DriverObject, 0};
    NTSTATUS status = IoAcquireRemoveLockEx(&dcb->RemoveLock, Request, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    if (!NT_SUCCESS(status)) {
        LogError(&logger, status, L"IoAcquireRemoveLock failed in release.");
        return STATUS_DEVICE_REMOVED;
    }

    DeleteMountPoint(dcb);
    InterlockedOr(&Vcb->Flags, VCB_DISMOUNT_PENDING);
    InterlockedOr(&dcb->Flags, DCB_DELETE_PENDING);
    LogInfo(&logger, L"Starting unmount for device %wZ", dcb->DiskDeviceName);

    CancelPendingIrps(&dcb->PendingIrp);
    CancelPendingIrps(&dcb->PendingEvent);
    CancelPendingIrps(&dcb->PendingRetry);

    StopTimeoutThread(dcb);
    StopDeliveryThread(dcb);
    InterlockedAnd(&Vcb->Flags, ~VCB_MOUNTED);
    CleanupNotifications(Vcb);

    IoReleaseRemoveLockAndWaitEx(&dcb->RemoveLock, Request, sizeof(IO_REMOVE_LOCK));
    DeleteDeviceObjects(dcb);
    LogInfo(&logger, L"Finished event release.");
    return status;
}

// FindNoticeMessage: whether Message is still queued on List; List's spin lock is held. Only
// addresses are compared: a message that was delivered is freed and must not be read.
static BOOLEAN FindNoticeMessage(IrpList* List, struct EventMessage* Message) {
    for (PLIST_ENTRY link = List->ListHead.Flink; link != &List->ListHead; link = link->Flink) {
        if (link == &Message->ListEntry) {
            return TRUE;
        }
    }
    return FALSE;
}

// UnmountWithNotice: see the header. The notice's delivery event is waited for at most 10 ms; a
// notice still queued then is unhooked from the event under the list's spin lock (which delivery
// holds when it sets the event) before the event is freed. Owns the event.
VOID UnmountWithNotice(struct DCB* Dcb) {
    struct VCB* vcb = Dcb->Vcb;
    PivraGlobal* global = Dcb->Global;
    struct EventContext* notice = AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH);
    if (notice == NULL) {
        if (vcb != NULL) {
            PivraEventRelease(vcb->DeviceObject, NULL);
        }
        return;
    }
    struct EventMessage* message = EVENT_MESSAGE_OF(notice);
    // The notice goes to the service of the user whose mount it is (and to privileged ones).
    message->OwnerSid = CopyPivraSid(Dcb->OwnerSid);
    PKEVENT delivered = (PKEVENT)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KEVENT), PIVRA_POOL_TAG);
    if (delivered != NULL) {
        KeInitializeEvent(delivered, NotificationEvent, FALSE);
        message->DeliveryEvent = delivered;
    }
    PUNICODE_STRING link = Dcb->SymbolicLinkName;
    if (link != NULL) {
        USHORT chars = link->Length / sizeof(WCHAR);
        USHORT tail = 0;
        for (USHORT i = 0; i < chars; i++) {
            if (link->Buffer[i] == L'\\') {
                tail = i;
            }
        }
        CopyField(notice->Operation.Unmount.DeviceName, RTL_NUMBER_OF(notice->Operation.Unmount.DeviceName), link->Buffer + tail,
                  (SIZE_T)(chars - tail));
    }
    QueueEventContext(&global->NotifyService, notice);

    if (delivered != NULL) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = UNMOUNT_NOTICE_WAIT;
        KeWaitForSingleObject(delivered, Executive, KernelMode, FALSE, &timeout);
        KIRQL oldIrql;
        KeAcquireSpinLock(&global->NotifyService.SpinLock, &oldIrql);
        if (FindNoticeMessage(&global->NotifyService, message)) {
            message->DeliveryEvent = NULL;
        }
        KeReleaseSpinLock(&global->NotifyService.SpinLock, oldIrql);
    }
    if (vcb != NULL) {
        PivraEventRelease(vcb->DeviceObject, NULL);
    }
    if (delivered != NULL) {
        ExFreePoolWithTag(delivered, PIVRA_POOL_TAG);
    }
}

// IsMounted: see the header.
BOOLEAN IsMounted(PDEVICE_OBJECT DeviceObject) {
    struct VCB* vcb = VolumeOfDevice(DeviceObject);
    if (vcb == NULL || vcb->Identifier.Type != VCB_IDENTIFIER_TYPE || (ReadAcquire(&vcb->Flags) & VCB_MOUNTED) == 0) {
        return FALSE;
    }
    PVPB vpb = vcb->Dcb->DeviceObject->Vpb;
    return vpb == NULL || (vpb->Flags & VPB_MOUNTED) != 0;
}

// UnmountByMountPoint: see the header. The mount point is read no further than the input reaches:
// a Length beyond MaximumLength or beyond the input is cut to what is there.
NTSTATUS UnmountByMountPoint(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PivraGlobal* global = (PivraGlobal*)DeviceObject->DeviceExtension;
    if (global == NULL || global->Identifier.Type != GLOBAL_IDENTIFIER_TYPE) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG inputLength = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    struct EventReleaseMountPoint* input = (struct EventReleaseMountPoint*)Irp->AssociatedIrp.SystemBuffer;
    if (input == NULL || inputLength < EVENT_RELEASE_MOUNT_POINT_MIN_LENGTH ||
        inputLength < (ULONG)input->MaximumLength + EVENT_RELEASE_MOUNT_POINT_MIN_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG length = input->Length;
    if ((length & ~1u) >= UNMOUNT_DRIVE_LETTER_BYTES && length > UNMOUNT_MOUNT_POINT_MAX_BYTES) {
        return STATUS_BUFFER_OVERFLOW;
    }
    ULONG available = inputLength - FIELD_OFFSET(struct EventReleaseMountPoint, Buffer);
    if (length > input->MaximumLength) {
        length = input->MaximumLength;
    }
    if (length > available) {
        length = available;
    }

    struct MountData* key = (struct MountData*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct MountData), PIVRA_POOL_TAG);
    if (key == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(key, sizeof(*key));
    // The name is built as the mount built it: the same text finds the same mount.
    BuildMountPointName(input->Buffer, length / sizeof(WCHAR), key->MountPoint);

    PDEVICE_OBJECT volumeDevice = NULL;
    struct MountEntry* entry = FindMountEntry(global, key, TRUE);
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    if (entry != NULL) {
        volumeDevice = (PDEVICE_OBJECT)(ULONG_PTR)entry->MountData.VolumeDeviceObject;
        if (IsDeletePending(volumeDevice)) {
            status = STATUS_DEVICE_REMOVED;
        } else if (!IsMounted(volumeDevice)) {
            status = STATUS_DEVICE_BUSY;
        } else {
            status = PivraEventRelease(volumeDevice, Irp);
        }
    }
    ExFreePoolWithTag(key, PIVRA_POOL_TAG);
    return status;
}

// ReleaseLeftovers: what an unmount that could not wait leaves in the DCB: messages never
// delivered, and the references to threads it told to stop without waiting (they have ended by
// the time the devices go).
static VOID ReleaseLeftovers(struct DCB* Dcb) {
    while (!IsListEmpty(&Dcb->NotifyEvent.ListHead)) {
        struct EventMessage* message =
            CONTAINING_RECORD(RemoveHeadList(&Dcb->NotifyEvent.ListHead), struct EventMessage, ListEntry);
        FreeEventContext(&message->Context);
    }
    if (Dcb->TimeoutThread != NULL) {
        KeWaitForSingleObject(Dcb->TimeoutThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Dcb->TimeoutThread);
        Dcb->TimeoutThread = NULL;
    }
    if (Dcb->DeliveryThread != NULL) {
        KeWaitForSingleObject(Dcb->DeliveryThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Dcb->DeliveryThread);
        Dcb->DeliveryThread = NULL;
    }
}

// HandleCount: how many file objects still refer to a device; opens change it on other threads.
static LONG HandleCount(PDEVICE_OBJECT Device) {
    return ReadAcquire((volatile LONG*)&Device->ReferenceCount);
}

// DeleteQueuedDevices: one pass over the devices waiting for deletion, deleting those that have
// been seen on MinimumSweeps passes (this one included) and that no handle refers to. Waits for
// the global resource only when Wait; otherwise a busy resource costs the pass. Owns the entries
// it frees. A volume device goes first (with the global link and the DCB's names), the disk
// device once the volume device is gone.
static VOID DeleteQueuedDevices(PivraGlobal* Global, LONG MinimumSweeps, BOOLEAN Wait) {
    KeEnterCriticalRegion();
    if (!ExAcquireResourceExclusiveLite(&Global->Resource, Wait)) {
        KeLeaveCriticalRegion();
        return;
    }
    PLIST_ENTRY link = Global->DeletedDeviceList.Flink;
    while (link != &Global->DeletedDeviceList) {
        struct DeferredDeletion* entry = CONTAINING_RECORD(link, struct DeferredDeletion, ListEntry);
        link = link->Flink;
        LONG sweeps = InterlockedIncrement(&entry->SweepCount);
        PDEVICE_OBJECT disk = entry->DiskDeviceObject;
        if (sweeps >= MinimumSweeps && disk != NULL) {
            struct DCB* dcb = (struct DCB*)disk->DeviceExtension;
            PDEVICE_OBJECT volume = entry->VolumeDeviceObject;
            if (volume != NULL && HandleCount(volume) == 0 && HandleCount(disk) == 0) {
                struct VCB* vcb = (struct VCB*)volume->DeviceExtension;
                IoDeleteSymbolicLink(dcb->SymbolicLinkName);
                FreeDcbNames(dcb);
                ExDeleteResourceLite(&vcb->Resource);
                FsRtlNotifyUninitializeSync(&vcb->NotifySync);
                IoDeleteDevice(volume);
                ObDereferenceObject(volume);
                entry->VolumeDeviceObject = NULL;
                volume = NULL;
            }
            if (volume == NULL && HandleCount(disk) == 0) {
                if (entry->VolumeDeviceObject == NULL && dcb->SymbolicLinkName != NULL) {
                    // A mount whose volume never came: its link and names go with the disk device.
                    IoDeleteSymbolicLink(dcb->SymbolicLinkName);
                    FreeDcbNames(dcb);
                }
                ReleaseLeftovers(dcb);
                if (dcb->VolumeLabel != NULL) {
                    ExFreePoolWithTag(dcb->VolumeLabel, PIVRA_POOL_TAG);
                    dcb->VolumeLabel = NULL;
                }
                ExDeleteResourceLite(&dcb->Resource);
                PVPB vpb = disk->Vpb;
                IoDeleteDevice(disk);
                if (vpb != NULL) {
                    vpb->DeviceObject = NULL;
                }
                ObDereferenceObject(disk);
                entry->DiskDeviceObject = NULL;
            }
        }
        if (entry->DiskDeviceObject == NULL && entry->VolumeDeviceObject == NULL) {
            RemoveEntryList(&entry->ListEntry);
            ExFreePoolWithTag(entry, PIVRA_POOL_TAG);
        }
    }
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
}

// SweepDeletedDevices: see the header. Never waits for the global resource.
VOID SweepDeletedDevices(PivraGlobal* Global) {
    DeleteQueuedDevices(Global, DELETION_SWEEPS_BEFORE_DELETE, FALSE);
}

// DeleteUnusedDevicesAtUnload: see the header. Runs alone, after the deletion thread has ended.
VOID DeleteUnusedDevicesAtUnload(PivraGlobal* Global) {
    DeleteQueuedDevices(Global, 0, TRUE);
}

// ReleaseUnmountedDisk: ends a mount whose volume never mounted (no VCB): the steps of the unmount
// that concern the disk device, from its mount point to the queueing of its deletion.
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

// UnmountAllAtUnload: see the header. Each pass claims one mount, so the loop ends.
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
