// The mount request: IOCTL_EVENT_START on the global device, and the replacement of an existing
// mount at the same mount point.

#include "mount/disk_device.h"
#include "mount/mount_entry.h"
#include "mount/mount_point.h"
#include "mount/mount_request.h"

#include "base/caller_rights.h"
#include "mount/text.h"
#include "mount/unmount.h"

// The GUID text buffer: 64 code units, the last for the terminator.
#define GUID_TEXT_CHARS 64

// What the mount request works with while it holds the global resource (see CreateMount).
struct StartWork {
    PDEVICE_OBJECT DeviceObject;     // the global device
    PIRP Irp;
    const struct EventStart* Request;  // the working copy of the service's request
    struct EventDriverInfo* Reply;     // in the request's system buffer
    struct CallerRights* Rights;       // its user becomes the mount's owner
    PWCHAR GuidText;                   // GUID_TEXT_CHARS code units
    PSECURITY_DESCRIPTOR Descriptor;   // the service's checked descriptor, or null
    ULONG VolumeDeviceType;
    ULONG Characteristics;
    struct DCB* Dcb;   // the new mount, once it is in the list
    BOOLEAN Refused;   // the mount point is another mount's and conflicts are not resolved
};

// ReplaceExistingDrive: unmounts the existing mount at the new mount's mount point when both disk
// devices have the same owner, and tells whether its entry is gone. Runs with the global resource
// held exclusively by the mount request; the unmount takes it again recursively.
BOOLEAN ReplaceExistingDrive(const struct MountData* Existing, const struct MountData* New) {
    PivraGlobal* global = ((struct DCB*)(ULONG_PTR)New->Dcb)->Global;
    struct DCB* existingDcb = (struct DCB*)(ULONG_PTR)Existing->Dcb;
    struct Logger logger = {global->DeviceObject->DriverObject, 0};
    LogInfo(&logger, L"Mount point exists and PIVRA_EVENT_REPLACE_PIVRA_DRIVE_IF_EXISTS is set: %.*s",
            (int)BoundedLength(New->MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS), New->MountPoint);
    PDEVICE_OBJECT newDevice = (PDEVICE_OBJECT)(ULONG_PTR)New->DiskDeviceObject;
    PDEVICE_OBJECT oldDevice = (PDEVICE_OBJECT)(ULONG_PTR)Existing->DiskDeviceObject;
    if (!HaveSameOwner(newDevice, oldDevice)) {
        LogInfo(&logger, L"Not replacing existing drive with different owner.");
        return FALSE;
    }
    LogInfo(&logger, L"Unmounting the existing drive.");
    UnmountWithNotice(existingDcb);
    // Existing lived in the entry that the unmount removes: from here on only the address of the
    // old mount's DCB is compared.
    if (FindMountEntryOfDcb(global, existingDcb, FALSE) == NULL) {
        LogInfo(&logger, L"The existing mount entry is now gone.");
        return TRUE;
    }
    LogInfo(&logger, L"Warning: old mount entry was not removed by unmount attempt.");
    return FALSE;
}

// RefuseStart: the refusal of a mount request: the driver identifier and Status 3 in a reply of
// full length.
static VOID RefuseStart(PIRP Irp, struct EventDriverInfo* Reply, PivraGlobal* Global) {
    RtlCopyMemory(&Reply->DriverId, &Global->DriverId, sizeof(GUID));
    Reply->Status = PIVRA_START_STATUS_REFUSED;
    Irp->IoStatus.Information = sizeof(struct EventDriverInfo);
}

// MayUseMountPoint: whether the caller may have the mount point its request names. The kernel, the
// system and administrators may create any global name, and so may have any mount point. Anyone
// else gets what the system lets a user make directly: a drive letter ("M", "M:" or "M:\"), which
// the mount makes only where no other mount or link holds it, or a folder mount point that it may
// write. A folder mount point is a symbolic link made in a DOS-devices directory, and the only one
// a user may write is its own logon session's: so the mount must be made in the caller's namespace
// (PIVRA_EVENT_CALLER_NAMESPACE), and the folder must be one name, without a backslash that could
// lead out of that directory ("Global\..." leads to the global one).
static BOOLEAN MayUseMountPoint(const struct CallerRights* Rights, const struct EventStart* Request) {
    PCWSTR text = Request->MountPoint;
    SIZE_T length = BoundedLength(text, EVENT_START_MOUNT_POINT_CHARS);
    if (Rights->Privileged || length == 0) {
        return TRUE;
    }
    if (IsDriveLetterText(text, length)) {
        WCHAR letter = RtlUpcaseUnicodeChar(text[0]);
        return letter >= L'A' && letter <= L'Z' && (length < 2 || text[1] == L':') &&
               (length < 3 || text[2] == L'\\');
    }
    if ((Request->Flags & PIVRA_EVENT_CALLER_NAMESPACE) == 0) {
        return FALSE;
    }
    for (SIZE_T i = 0; i < length; i++) {
        if (text[i] == L'\\') {
            return FALSE;
        }
    }
    return TRUE;
}

// BuildLookupKey: the record the request's mount point is looked up by: the mount point name the
// new mount would get (the request's text is read no further than its field).
static VOID BuildLookupKey(struct MountData* Key, const struct EventStart* Request) {
    RtlZeroMemory(Key, sizeof(*Key));
    BuildMountPointName(Request->MountPoint, EVENT_START_MOUNT_POINT_CHARS, Key->MountPoint);
}

// MakeMountGuidText: the mount's GUID, VolumeGuid with Data2 and Data3 mixed with the mount
// counter's value before this mount, as braced upper-case text in Text (GUID_TEXT_CHARS).
static NTSTATUS MakeMountGuidText(const struct EventStart* Request, ULONG Counter, PWCHAR Text) {
    GUID guid;
    UNICODE_STRING converted;
    RtlCopyMemory(&guid, &Request->VolumeGuid, sizeof(guid));
    guid.Data2 ^= (USHORT)(Counter & 0xFFFF);
    guid.Data3 ^= (USHORT)(Counter >> 16);
    NTSTATUS status = RtlStringFromGUID(guid, &converted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Text[0] = L'\0';
    AppendCut(Text, GUID_TEXT_CHARS, converted.Buffer, converted.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&converted);
    return STATUS_SUCCESS;
}

// ReplyDeviceName: the tail of the mount's global link name from its last backslash, backslash
// included, into the reply's field.
static VOID ReplyDeviceName(struct EventDriverInfo* Reply, PCUNICODE_STRING SymbolicLinkName) {
    USHORT chars = SymbolicLinkName->Length / sizeof(WCHAR);
    USHORT tail = 0;
    for (USHORT i = 0; i < chars; i++) {
        if (SymbolicLinkName->Buffer[i] == L'\\') {
            tail = i;
        }
    }
    CopyField(Reply->DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS, SymbolicLinkName->Buffer + tail,
              (SIZE_T)(chars - tail));
}

// RequestTimeout: the mount's request time-out: the default for 0, otherwise the requested one
// kept within its bounds.
static ULONG RequestTimeout(ULONG Requested) {
    if (Requested == 0) {
        return PIVRA_DEFAULT_IRP_TIMEOUT;
    }
    if (Requested > PIVRA_MAX_IRP_TIMEOUT) {
        Requested = PIVRA_MAX_IRP_TIMEOUT;
    }
    if (Requested < PIVRA_MIN_IRP_TIMEOUT) {
        Requested = PIVRA_MIN_IRP_TIMEOUT;
    }
    return Requested;
}

// SetMountOptions: the new DCB's switches from the request's flags and time-out, the process that
// serves it and the user it belongs to (whose SID the DCB takes over from Rights). Runs before the
// mount request releases the global resource; nothing reads them before.
static VOID SetMountOptions(struct DCB* Dcb, const struct EventStart* Request, PIRP Irp, struct CallerRights* Rights) {
    Dcb->OplocksEnabled = (Request->Flags & PIVRA_EVENT_OPLOCKS) != 0;
    Dcb->LogOplocks = (Request->Flags & PIVRA_EVENT_LOG_OPLOCKS) != 0;
    Dcb->OptimizeSingleNameSearch = (Request->Flags & PIVRA_EVENT_OPTIMIZE_SINGLE_NAME_SEARCH) != 0;
    Dcb->ResolveMountConflicts = (Request->Flags & PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS) != 0;
    Dcb->LockDebugEnabled = (Request->Flags & PIVRA_EVENT_LOCK_DEBUG) != 0;
    Dcb->UserModeLocks = (Request->Flags & PIVRA_EVENT_USER_MODE_LOCKS) != 0;
    Dcb->StreamNamesAllowed = (Request->Flags & PIVRA_EVENT_STREAM_NAMES) != 0;
    Dcb->IrpTimeout = RequestTimeout(Request->IrpTimeout);
    Dcb->ServiceProcessId = (HANDLE)(ULONG_PTR)IoGetRequestorProcessId(Irp);
    Dcb->OwnerSid = Rights->UserSid;
    Rights->UserSid = NULL;
}

// CreateMount: the part of the mount request that holds the global resource: the clash check, the
// mount's GUID and MountId, the disk device, the conflict resolution, the mount entry, the reply's
// names and the delivery thread. A clash without conflict resolution refuses the request with
// nothing made (Work->Refused). On success Work->Dcb is the new mount, published in the list. A
// disk device that cannot be published is deleted again. Called with the global resource held
// exclusively inside a critical region; the replacement of an existing mount takes it recursively.
static NTSTATUS CreateMount(struct StartWork* Work) {
    PivraGlobal* global = (PivraGlobal*)Work->DeviceObject->DeviceExtension;
    struct Logger logger = {Work->DeviceObject->DriverObject, IRP_MJ_DEVICE_CONTROL};
    const struct EventStart* request = Work->Request;
    struct EventDriverInfo* reply = Work->Reply;
    struct MountData key;
    struct MountData record;

    // Mount points that differ only in case name the same link.
    BuildLookupKey(&key, request);
    struct MountEntry* existing = FindMountEntryAnyCase(global, &key, FALSE);
    if (existing != NULL && (request->Flags & PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS) == 0) {
        LogInfo(&logger, L"Mount point exists; PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS not set: %s", key.MountPoint);
        RefuseStart(Work->Irp, reply, global);
        Work->Refused = TRUE;
        return STATUS_SUCCESS;
    }

    NTSTATUS status = MakeMountGuidText(request, (ULONG)global->MountId, Work->GuidText);
    if (!NT_SUCCESS(status)) {
        return LogError(&logger, status, L"Failed to convert GUID to string.");
    }
    ULONG mountId = (ULONG)InterlockedIncrement((volatile LONG*)&global->MountId);

    status = CreateDiskDevice(Work->DeviceObject->DriverObject, mountId, request->MountPoint, request->UNCName,
                              Work->Descriptor, Work->GuidText, global, Work->VolumeDeviceType,
                              Work->Characteristics, (request->Flags & PIVRA_EVENT_CALLER_NAMESPACE) == 0,
                              (request->Flags & PIVRA_EVENT_MOUNT_MANAGER) != 0, &record);
    if (!NT_SUCCESS(status)) {
        return LogError(&logger, status, L"Disk device creation failed.");
    }
    struct DCB* dcb = (struct DCB*)(ULONG_PTR)record.Dcb;
    SetMountOptions(dcb, request, Work->Irp, Work->Rights);

    if (dcb->ResolveMountConflicts) {
        if (existing != NULL) {
            if (ReplaceExistingDrive(&existing->MountData, &record)) {
                reply->Flags |= PIVRA_START_DRIVE_REPLACED;
            } else {
                reply->Flags |= PIVRA_START_DRIVE_NOT_REPLACED;
                dcb->ForceDriveLetterAutoAssignment = 1;
            }
            // The replaced entry may be gone; nothing below looks at it again.
            existing = NULL;
        } else if ((request->Flags & PIVRA_EVENT_DRIVE_LETTER_IN_USE) != 0) {
            LogInfo(&logger, L"Forcing auto-assignment because the drive letter is in use by another driver.");
            dcb->ForceDriveLetterAutoAssignment = 1;
        }
    }
    if (dcb->ForceDriveLetterAutoAssignment) {
        reply->Flags |= PIVRA_START_AUTO_ASSIGN_FORCED;
    }

    if (InsertMountEntry(global, &record, FALSE) == NULL) {
        // Nothing refers to the new disk device yet: it goes with its names and link.
        DeleteDiskDevice(dcb);
        return LogError(&logger, STATUS_INSUFFICIENT_RESOURCES, L"Failed to allocate new mount entry.");
    }
    LogInfo(&logger, L"Inserted new mount entry.");

    reply->DeviceNumber = mountId;
    reply->MountId = mountId;
    reply->Status = PIVRA_START_STATUS_MOUNTED;
    RtlCopyMemory(&reply->DriverId, &global->DriverId, sizeof(GUID));
    ReplyDeviceName(reply, dcb->SymbolicLinkName);
    LogInfo(&logger, L"Event start using mount ID: %d; device name: %s.", mountId, reply->DeviceName);

    StartDeliveryThread(dcb);
    Work->Dcb = dcb;
    return STATUS_SUCCESS;
}

// ReadMountPointOfEntry: copies the mount point of the mount's entry into MountPoint
// (MOUNT_DATA_MOUNT_POINT_CHARS) under the global resource, so that an unmount removing the entry
// at the same moment cannot leave the read on freed memory. An entry that is gone reads as empty.
static VOID ReadMountPointOfEntry(PivraGlobal* Global, struct DCB* Dcb, wchar_t* MountPoint) {
    MountPoint[0] = L'\0';
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    struct MountEntry* entry = FindMountEntryOfDcb(Global, Dcb, FALSE);
    if (entry != NULL) {
        CopyField(MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS, entry->MountData.MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS);
    }
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
}

// FinishMountPoint: the mount point of a mount whose volume the I/O manager has just mounted.
// Without conflict resolution the plain link was made during the mount; when its name turned out
// to be taken (another driver's link, the system's, or a mount's under another spelling), the
// mount point asked for is in use: the new volume is unmounted again and the request is refused
// (TRUE). With conflict resolution the mount point is made now when the mount manager reported
// none, and the reply gets the drive letter the mount holds. Takes the global resource only to
// read the entry.
static BOOLEAN FinishMountPoint(PivraGlobal* Global, struct DCB* Dcb, struct EventDriverInfo* Reply,
                                struct Logger* Logger) {
    if (!Dcb->ResolveMountConflicts) {
        if (ReadAcquire(&Dcb->MountPointLinkState) != MOUNT_POINT_LINK_TAKEN) {
            return FALSE;
        }
        LogInfo(Logger, L"Mount point exists; PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS not set: %wZ", Dcb->MountPoint);
        if (Dcb->Vcb != NULL) {
            PivraEventRelease(Dcb->Vcb->DeviceObject, NULL);
        }
        return TRUE;
    }
    if (!Dcb->MountPointAssigned) {
        LogError(Logger, STATUS_SUCCESS, L"Warning: mount point creation is being forced.");
        Reply->Flags |= PIVRA_START_MOUNT_POINT_FORCED;
        CreateMountPoint(Dcb);
        if (!Dcb->MountPointAssigned) {
            Reply->Flags |= PIVRA_START_MOUNT_POINT_UNASSIGNED;
            LogError(Logger, STATUS_SUCCESS, L"Mount point was still not assigned after forcing.");
        }
    }
    wchar_t mountPoint[MOUNT_DATA_MOUNT_POINT_CHARS];
    ReadMountPointOfEntry(Global, Dcb, mountPoint);
    if (HasDosDevicesPrefix(mountPoint, BoundedLength(mountPoint, MOUNT_DATA_MOUNT_POINT_CHARS))) {
        Reply->ActualDriveLetter = mountPoint[DOS_DEVICES_PREFIX_CHARS];
        LogInfo(Logger, L"Returning actual mount point %c", Reply->ActualDriveLetter);
    } else {
        LogInfo(Logger, L"Warning: actual mount point %s does not have expected prefix.", mountPoint);
    }
    return FALSE;
}

// PivraEventStart: mounts a volume for the service that sent the request. Checks the sizes, the
// driver identifier and the caller's right to the mount point, resolves a clash at the mount
// point, creates the disk device and its DCB, records the mount, starts its delivery thread, then
// has the I/O manager mount the volume and answers with an EventDriverInfo in the same buffer.
// Holds the global resource exclusively inside a critical region (globalAcquired) from the clash
// check to the start of the delivery thread; owns the caller's rights and two work buffers, all
// released in the one clean-up block.
NTSTATUS PivraEventStart(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PivraGlobal* global = (PivraGlobal*)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct Logger logger = {DeviceObject->DriverObject, IRP_MJ_DEVICE_CONTROL};
    struct EventDriverInfo* reply = (struct EventDriverInfo*)Irp->AssociatedIrp.SystemBuffer;
    struct EventStart* request = NULL;
    PWCHAR guidText = NULL;
    struct CallerRights rights = {NULL, FALSE};
    struct StartWork work;
    BOOLEAN globalAcquired = FALSE;
    NTSTATUS status = STATUS_SUCCESS;

    LogInfo(&logger, L"Entered event start.");
    if (global == NULL || global->Identifier.Type != GLOBAL_IDENTIFIER_TYPE) {
        return STATUS_INVALID_PARAMETER;
    }

    SEH_TRY {
        // The mount belongs to the user who asks for it.
        status = CaptureCallerRights(Irp, &rights);
        if (!NT_SUCCESS(status)) {
            SEH_LEAVE;
        }
        request = (struct EventStart*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct EventStart), PIVRA_POOL_TAG);
        guidText = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, GUID_TEXT_CHARS * sizeof(WCHAR), PIVRA_POOL_TAG);
        if (irpSp->Parameters.DeviceIoControl.OutputBufferLength != sizeof(struct EventDriverInfo) ||
            irpSp->Parameters.DeviceIoControl.InputBufferLength != sizeof(struct EventStart) || request == NULL ||
            guidText == NULL) {
            status = LogError(&logger, STATUS_INSUFFICIENT_RESOURCES, L"Failed to allocate buffers in event start.");
            SEH_LEAVE;
        }
        RtlCopyMemory(request, Irp->AssociatedIrp.SystemBuffer, sizeof(struct EventStart));
        reply->Flags = 0;

        if (RtlCompareMemory(&request->DriverId, &global->DriverId, sizeof(GUID)) != sizeof(GUID)) {
            LogInfo(&logger, L"Driver version check in event start failed.");
            RefuseStart(Irp, reply, global);
            status = STATUS_SUCCESS;
            SEH_LEAVE;
        }
        if (!MayUseMountPoint(&rights, request)) {
            status = LogError(&logger, STATUS_ACCESS_DENIED, L"The caller may not have the mount point %.*s.",
                              (int)BoundedLength(request->MountPoint, EVENT_START_MOUNT_POINT_CHARS),
                              request->MountPoint);
            SEH_LEAVE;
        }

        RtlZeroMemory(&work, sizeof(work));
        work.DeviceObject = DeviceObject;
        work.Irp = Irp;
        work.Request = request;
        work.Reply = reply;
        work.Rights = &rights;
        work.GuidText = guidText;
        work.VolumeDeviceType = request->DeviceKind == PIVRA_DEVICE_KIND_NETWORK ? FILE_DEVICE_NETWORK_FILE_SYSTEM
                                                                                 : FILE_DEVICE_DISK_FILE_SYSTEM;
        work.Characteristics = work.VolumeDeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM ? FILE_REMOTE_DEVICE : 0;
        if ((request->Flags & PIVRA_EVENT_REMOVABLE) != 0) {
            work.Characteristics |= FILE_REMOVABLE_MEDIA;
        }
        if ((request->Flags & PIVRA_EVENT_WRITE_PROTECT) != 0) {
            work.Characteristics |= FILE_READ_ONLY_DEVICE;
        }
        if ((request->Flags & PIVRA_EVENT_LOCK_DEBUG) != 0) {
            LogInfo(&logger, L"Enabling lock debugging. This should be disabled in normal use.");
        }
        // The service's descriptor is checked before anything is created or counted: it must lie
        // wholly inside its field.
        if (request->SecurityDescriptorLength != 0) {
            status = CheckServiceSecurityDescriptor(request->SecurityDescriptor, request->SecurityDescriptorLength);
            if (!NT_SUCCESS(status)) {
                LogError(&logger, status, L"The security descriptor of the mount request is not valid.");
                SEH_LEAVE;
            }
            work.Descriptor = (PSECURITY_DESCRIPTOR)request->SecurityDescriptor;
            work.Characteristics |= FILE_DEVICE_SECURE_OPEN;
        }

        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&global->Resource, TRUE);
        globalAcquired = TRUE;
        status = CreateMount(&work);
        ExReleaseResourceLite(&global->Resource);
        KeLeaveCriticalRegion();
        globalAcquired = FALSE;
        if (!NT_SUCCESS(status) || work.Refused) {
            SEH_LEAVE;
        }

        IoVerifyVolume(work.Dcb->DeviceObject, FALSE);

        if (FinishMountPoint(global, work.Dcb, reply, &logger)) {
            // The mount is gone again: the reply names none.
            reply->DeviceNumber = 0;
            reply->MountId = 0;
            RtlZeroMemory(reply->DeviceName, sizeof(reply->DeviceName));
            RefuseStart(Irp, reply, global);
            SEH_LEAVE;
        }
        Irp->IoStatus.Information = sizeof(struct EventDriverInfo);
        status = STATUS_SUCCESS;
        LogInfo(&logger, L"Finished event start successfully with flags: %I32x", reply->Flags);
    } SEH_FINALLY {
        if (globalAcquired) {
            ExReleaseResourceLite(&global->Resource);
            KeLeaveCriticalRegion();
        }
        if (request != NULL) {
            ExFreePoolWithTag(request, PIVRA_POOL_TAG);
        }
        if (guidText != NULL) {
            ExFreePoolWithTag(guidText, PIVRA_POOL_TAG);
        }
        ReleaseCallerRights(&rights);
    } SEH_END
    return status;
}
