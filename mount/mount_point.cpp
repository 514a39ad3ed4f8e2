// A mount's mount point: made through the mount manager or as a plain symbolic link.
//
// A plain link is the mount's only while it is the one the mount made: the mount records in its
// DCB whether it made the link, under which name and in which namespace, and the unmount deletes
// that link and nothing else. A name that something else holds already (another mount, a link of
// the system or of another driver) is left as it is, and the mount learns that it was taken.

#include "mount/mount_point.h"

#include "mount/system_thread.h"

// HasMountPoint: whether the DCB names a mount point at all.
static BOOLEAN HasMountPoint(struct DCB* Dcb) {
    return Dcb->MountPoint != NULL && Dcb->MountPoint->Buffer != NULL && Dcb->MountPoint->Length != 0;
}

// ForgetMountPointLink: frees the record of the mount's plain link (its name and its process
// reference). Only the routine that owns the record at that point calls it.
static VOID ForgetMountPointLink(struct DCB* Dcb) {
    FreeCountedString(Dcb->MountPointLink);
    Dcb->MountPointLink = NULL;
    if (Dcb->MountPointLinkProcess != NULL) {
        ObDereferenceObject(Dcb->MountPointLinkProcess);
        Dcb->MountPointLinkProcess = NULL;
    }
}

// DeleteMountPointLink: removes the plain link the mount made, in the namespace of the thread it is
// called on, which is the one the link was made in.
static VOID DeleteMountPointLink(struct DCB* Dcb) {
    IoDeleteSymbolicLink(Dcb->MountPointLink);
}

static VOID NTAPI DeleteMountPointLinkThread(PVOID Context) {
    DeleteMountPointLink((struct DCB*)Context);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// CreateMountPointLink: makes the plain link from the mount point to the disk device's name in the
// namespace of the thread it is called on, unless the volume is already going away or a link was
// made or tried before, and records the outcome in the DCB: the link and its namespace when it was
// made, TAKEN when its name was already in use. An unmount that begins meanwhile closes the record
// and leaves the new link to this routine, which then deletes it at once. Owns the name copy and the
// process reference until they are recorded. Takes no lock: the state changes by atomic exchanges.
static VOID CreateMountPointLink(struct DCB* Dcb) {
    PUNICODE_STRING name = NULL;
    PEPROCESS process = NULL;
    LONG outcome = MOUNT_POINT_LINK_NONE;

    if (IsUnmountPendingVcb(Dcb->Vcb) ||
        InterlockedCompareExchange(&Dcb->MountPointLinkState, MOUNT_POINT_LINK_MAKING, MOUNT_POINT_LINK_NONE) !=
            MOUNT_POINT_LINK_NONE) {
        return;
    }
    name = AllocateCountedString(Dcb->MountPoint->Buffer);
    if (name != NULL) {
        // A link made in a process's own device namespace is reached again only from that process.
        if (!Dcb->MountGlobally && PsGetCurrentProcess() != PsInitialSystemProcess) {
            process = PsGetCurrentProcess();
            ObReferenceObject(process);
        }
        NTSTATUS status = IoCreateSymbolicLink(name, Dcb->DiskDeviceName);
        if (NT_SUCCESS(status)) {
            Dcb->MountPointLink = name;
            Dcb->MountPointLinkProcess = process;
            name = NULL;
            process = NULL;
            outcome = MOUNT_POINT_LINK_MADE;
        } else if (status == STATUS_OBJECT_NAME_COLLISION) {
            outcome = MOUNT_POINT_LINK_TAKEN;
        }
    }
    if (InterlockedCompareExchange(&Dcb->MountPointLinkState, outcome, MOUNT_POINT_LINK_MAKING) !=
            MOUNT_POINT_LINK_MAKING &&
        outcome == MOUNT_POINT_LINK_MADE) {
        DeleteMountPointLink(Dcb);
        ForgetMountPointLink(Dcb);
    }
    FreeCountedString(name);
    if (process != NULL) {
        ObDereferenceObject(process);
    }
}

static VOID NTAPI CreateMountPointLinkThread(PVOID Context) {
    CreateMountPointLink((struct DCB*)Context);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// CreateMountPoint: makes the mount's mount point: through the mount manager when the mount uses
// it, otherwise as a plain link, from a system thread (the global namespace) or on the calling
// thread (its own namespace). Nothing is reported: the mount request learns from
// MountPointAssigned whether a drive letter came back, and from MountPointLinkState whether a
// plain link was made. Takes no lock.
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
// this very deletion leaves the mount alone; the mount manager deletes only the links it made for
// the disk device. A plain link is deleted only when the mount made it, and only in the namespace
// it was made in: a link in another process's namespace cannot be reached from here and stays (it
// is logged). Closes the record so that no link is made afterwards. Takes no lock.
VOID DeleteMountPoint(struct DCB* Dcb) {
    struct Logger logger = {Dcb->DriverObject, 0};
    if (Dcb->UseMountManager) {
        if (!HasMountPoint(Dcb)) {
            return;
        }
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
    // A link still being made is deleted by its maker, which sees the record closed.
    if (InterlockedExchange(&Dcb->MountPointLinkState, MOUNT_POINT_LINK_CLOSED) != MOUNT_POINT_LINK_MADE) {
        return;
    }
    if (Dcb->MountPointLinkProcess == NULL) {
        RunInSystemThread(DeleteMountPointLinkThread, Dcb);
    } else if (PsGetCurrentProcess() == Dcb->MountPointLinkProcess) {
        DeleteMountPointLink(Dcb);
    } else {
        LogInfo(&logger, L"The mount point %wZ is in the namespace of another process and stays.", Dcb->MountPointLink);
    }
    ForgetMountPointLink(Dcb);
}
