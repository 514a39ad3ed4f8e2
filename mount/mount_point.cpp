// A mount's mount point: made through the mount manager or as a plain symbolic link.

#include "mount/mount_point.h"

#include "mount/system_thread.h"

// HasMountPoint: whether the DCB names a mount point at all.
static BOOLEAN HasMountPoint(struct DCB* Dcb) {
    return Dcb->MountPoint != NULL && Dcb->MountPoint->Buffer != NULL && Dcb->MountPoint->Length != 0;
}

// CreateMountPointLink: the plain link from the mount point to the disk device's name, unless the
// volume is already going away. Runs in the namespace of the thread it is called on.
static VOID CreateMountPointLink(struct DCB* Dcb) {
    if (IsUnmountPendingVcb(Dcb->Vcb)) {
        return;
    }
    IoCreateSymbolicLink(Dcb->MountPoint, Dcb->DiskDeviceName);
}

static VOID NTAPI CreateMountPointLinkThread(PVOID Context) {
    CreateMountPointLink((struct DCB*)Context);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// DeleteMountPointLink: removes the plain link of the mount point.
static VOID DeleteMountPointLink(struct DCB* Dcb) {
    if (HasMountPoint(Dcb)) {
        IoDeleteSymbolicLink(Dcb->MountPoint);
    }
}

static VOID NTAPI DeleteMountPointLinkThread(PVOID Context) {
    DeleteMountPointLink((struct DCB*)Context);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// CreateMountPoint: makes the mount's mount point: through the mount manager when the mount uses
// it, otherwise as a plain link, from a system thread (the global namespace) or on the calling
// thread (its own namespace). Nothing is reported: the mount request learns from
// MountPointAssigned whether a drive letter came back. Takes no lock.
VOID CreateMountPoint(struct DCB* Dcb) {
    struct Logger logger = {Dcb->DriverObject, IRP_MJ_FILE_SYSTEM_CONTROL};
    if (!HasMountPoint(Dcb)) {
        LogInfo(&logger, L"Mount point string is empty.");
        return;
    }
    if (Dcb->UseMountManager) {
        CreateMountManagerPoint(Dcb->DriverObject, Dcb->DiskDeviceName, Dcb->MountPoint);
        return;
    }
    LogInfo(&logger, L"Not using Mount Manager.");
    if (Dcb->MountGlobally) {
        RunInSystemThread(CreateMountPointLinkThread, Dcb);
    } else {
        CreateMountPointLink(Dcb);
    }
}

// DeleteMountPoint: removes the mount's mount point the way it was made. A mount that used the
// mount manager stops using it first, so that the link-deleted report the mount manager sends for
// this very deletion leaves the mount alone. Takes no lock.
VOID DeleteMountPoint(struct DCB* Dcb) {
    struct Logger logger = {Dcb->DriverObject, 0};
    if (!HasMountPoint(Dcb)) {
        return;
    }
    if (Dcb->UseMountManager) {
        Dcb->UseMountManager = 0;
        if (Dcb->ResolveMountConflicts) {
            LogInfo(&logger, L"Issuing a clean mount manager delete for device %wZ", Dcb->DiskDeviceName);
            DeleteMountManagerPoints(NULL, Dcb->DiskDeviceName);
        } else {
            LogInfo(&logger, L"Issuing a mount manager do-not-assign delete for device %wZ", Dcb->DiskDeviceName);
            DeleteMountManagerPoints(Dcb->MountPoint, Dcb->DiskDeviceName);
        }
        return;
    }
    if (Dcb->MountGlobally) {
        RunInSystemThread(DeleteMountPointLinkThread, Dcb);
    } else {
        DeleteMountPointLink(Dcb);
    }
}
