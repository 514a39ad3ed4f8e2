// The release of a volume: the checks that let exactly one unmount of a volume run, and the
// teardown that unmount runs.

#include "mount/release.h"

#include "bridge/delivery.h"
#include "bridge/event_message.h"
#include "base/caller_rights.h"
#include "base/control_blocks.h"
#include "files/locks.h"
#include "mount/device_deletion.h"
#include "mount/mount_point.h"

// StopThread: tells a mount thread to stop through its event, waits until it has ended and drops
// the reference to it. The unmount may run on the thread itself (the time-out thread unmounts a
// volume whose service never armed its keepalive): that thread is not waited for, ends by itself
// once it sees the event, and its reference stays for the deletion of the devices.
static VOID StopThread(PKEVENT StopEvent, PKTHREAD* Thread) {
    KeSetEvent(StopEvent, IO_NO_INCREMENT, FALSE);
    PKTHREAD thread = *Thread;
    if (thread == NULL || thread == KeGetCurrentThread()) {
        return;
    }
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
    *Thread = NULL;
}

// StopTimeoutThread: see the header. Takes no lock; the caller holds none that the thread takes.
VOID StopTimeoutThread(struct DCB* Dcb) {
    StopThread(&Dcb->TimeoutThreadStopEvent, &Dcb->TimeoutThread);
}

// StopDeliveryThread: see the header. Takes no lock; the caller holds none that the thread takes.
VOID StopDeliveryThread(struct DCB* Dcb) {
    StopThread(&Dcb->DeliveryThreadStopEvent, &Dcb->DeliveryThread);
}

// CheckReleaseCaller: see the header. Captures the caller's rights in the caller's thread (the
// dispatch of its request) and frees them before returning. Takes no lock.
NTSTATUS CheckReleaseCaller(PIRP Request, struct DCB* Dcb) {
    if (Request == NULL || Request->RequestorMode == KernelMode) {
        return STATUS_SUCCESS;
    }
    return CheckCallerActsFor(Request, Dcb->OwnerSid);
}

// CleanupNotifications: completes the pending change notifications of every handle of the volume.
// Takes the VCB resource, then each FCB's main resource in turn; whatever is held is released on
// the way out, also when an exception leaves the walk.
static VOID CleanupNotifications(struct VCB* Vcb) {
    BOOLEAN vcbAcquired = FALSE;
    BOOLEAN fcbAcquired = FALSE;
    struct FCB* fcb = NULL;
    SEH_TRY {
        LockVcb(Vcb, TRUE, "PivraEventRelease:496");
        vcbAcquired = TRUE;
        for (PLIST_ENTRY fcbLink = Vcb->FcbList.Flink; fcbLink != &Vcb->FcbList; fcbLink = fcbLink->Flink) {
            fcb = CONTAINING_RECORD(fcbLink, struct FCB, VcbLink);
            LockFcb(fcb, TRUE, "PivraEventRelease:504");
            fcbAcquired = TRUE;
            for (PLIST_ENTRY ccbLink = fcb->CcbList.Flink; ccbLink != &fcb->CcbList; ccbLink = ccbLink->Flink) {
                struct CCB* ccb = CONTAINING_RECORD(ccbLink, struct CCB, FcbLink);
                FsRtlNotifyCleanup(Vcb->NotifySync, &Vcb->DirNotifyList, ccb);
            }
            fcbAcquired = FALSE;
            UnlockFcb(fcb);
        }
    } SEH_FINALLY {
        if (fcbAcquired) {
            UnlockFcb(fcb);
        }
        if (vcbAcquired) {
            UnlockVcb(Vcb);
        }
    } SEH_END
}

// ReleaseClaimedVolume: see the header. Holds the disk device's remove lock (tag: the request)
// from the start until it waits for the other holders, and gives it back on the way out when an
// exception leaves the teardown first; takes the VCB and FCB resources for the walk of the open
// files, and the global resource (in the routines it calls) afterwards, never together. Waits for
// the mount's threads with none of them held.
NTSTATUS ReleaseClaimedVolume(struct VCB* Vcb, PIRP Request) {
    struct DCB* dcb = Vcb->Dcb;
    struct Logger logger = {Vcb->DeviceObject->DriverObject, 0};
    BOOLEAN removeLockAcquired = FALSE;
    NTSTATUS status = IoAcquireRemoveLockEx(&dcb->RemoveLock, Request, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    if (!NT_SUCCESS(status)) {
        LogError(&logger, status, L"IoAcquireRemoveLock failed in release.");
        return STATUS_DEVICE_REMOVED;
    }
    removeLockAcquired = TRUE;

    SEH_TRY {
        DeleteMountPoint(dcb);
        InterlockedOr(&Vcb->Flags, VCB_DISMOUNT_PENDING);
        InterlockedOr(&dcb->Flags, DCB_DELETE_PENDING);
        LogInfo(&logger, L"Starting unmount for device %wZ", dcb->DiskDeviceName);

        CancelPendingIrps(&dcb->PendingIrp);
        CancelPendingIrps(&dcb->PendingEvent);
        CancelPendingIrps(&dcb->PendingRetry);

        StopTimeoutThread(dcb);
        StopDeliveryThread(dcb);
        // Nothing takes messages from the list any more: the delivery thread has ended, or runs
        // this unmount and ends when it returns.
        DiscardEventMessages(&dcb->NotifyEvent);
        InterlockedAnd(&Vcb->Flags, ~VCB_MOUNTED);
        CleanupNotifications(Vcb);

        removeLockAcquired = FALSE;
        IoReleaseRemoveLockAndWaitEx(&dcb->RemoveLock, Request, sizeof(IO_REMOVE_LOCK));
        DeleteDeviceObjects(dcb);
        LogInfo(&logger, L"Finished event release.");
    } SEH_FINALLY {
        if (removeLockAcquired) {
            IoReleaseRemoveLockEx(&dcb->RemoveLock, Request, sizeof(IO_REMOVE_LOCK));
        }
    } SEH_END
    return status;
}

// ReleaseVolumeAs: the checks of the release, then the teardown by whichever unmount claims the
// volume first; every other returns STATUS_SUCCESS as already running. With CheckCaller, a
// user-mode Request must come from a caller who may unmount the volume; the caller's handle on the
// volume (or the disk device) keeps the DCB's owner valid meanwhile. Takes no lock of its own.
static NTSTATUS ReleaseVolumeAs(PDEVICE_OBJECT DeviceObject, PIRP Request, BOOLEAN CheckCaller) {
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
    if (CheckCaller) {
        NTSTATUS status = CheckReleaseCaller(Request, dcb);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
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

// PivraEventRelease: see the header.
NTSTATUS PivraEventRelease(PDEVICE_OBJECT DeviceObject, PIRP Request) {
    return ReleaseVolumeAs(DeviceObject, Request, TRUE);
}

// ReleaseVolume: see the header.
NTSTATUS ReleaseVolume(PDEVICE_OBJECT DeviceObject, PIRP Request) {
    return ReleaseVolumeAs(DeviceObject, Request, FALSE);
}
