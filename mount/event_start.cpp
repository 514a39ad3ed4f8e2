// The mount request: IOCTL_EVENT_START on the global device, and the replacement of an existing
// mount at the same mount point.

#include "mount/disk_device.h"
#include "mount/mount_entry.h"
#include "mount/mount_point.h"
#include "mount/mount_request.h"

#include "driver/caller_rights.h"
#include "mount/text.h"
#include "mount/unmount.h"

// The GUID text buffer: 64 code units, the last for the terminator.
#define GUID_TEXT_CHARS 64
// The lookup key's mount point is built in a buffer of this many code units.
#define KEY_MOUNT_POINT_CHARS 256

// ReplaceExistingDrive: unmounts the existing mount at the new mount's mount point when both disk
// devices have the same owner, and tells whether its entry is gone. Runs with the global resource
// held exclusively by the mount request; the unmount takes it again recursively.
BOOLEAN ReplaceExistingDrive(const struct MountData* Existing, const struct MountData* New) {
    PivraGlobal* global = ((struct DCB*)(ULONG_PTR)New->Dcb)->Global;
    struct Logger logger = {global->DeviceObject->DriverObject, 0};
    LogInfo(&logger, L"Mount point exists and PIVRA_EVENT_REPLACE_PIVRA_DRIVE_IF_EXISTS is set: %s", New->MountPoint);
    PDEVICE_OBJECT newDevice = (PDEVICE_OBJECT)(ULONG_PTR)New->DiskDeviceObject;
    PDEVICE_OBJECT oldDevice = (PDEVICE_OBJECT)(ULONG_PTR)Existing->DiskDeviceObject;
    if (!HaveSameOwner(newDevice, oldDevice)) {
        LogInfo(&logger, L"Not replacing existing drive with different owner.");
        return FALSE;
    }
    LogInfo(&logger, L"Unmounting the existing drive.");
    UnmountWithNotice((struct DCB*)(ULONG_PTR)Existing->Dcb);
    if (FindMountEntry(global, New, FALSE) == NULL) {
        LogInfo(&logger, L"The existing mount entry is now gone.");
        return TRUE;
    }
    LogInfo(&logger, L"Warning: old mount entry was not removed by unmount attempt.");
    return FALSE;
}

// BuildLookupKey: the mount point that the request's MountPoint is looked up by: "\DosDevices\"
// and, for a one-character mount point, that character upper-cased and a colon, otherwise the text
// as sent (read no further than its field), cut to the key's buffer.
static VOID BuildLookupKey(struct MountData* Key, const struct EventStart* Request) {
    WCHAR text[KEY_MOUNT_POINT_CHARS];
    text[0] = L'\0';
    AppendCut(text, KEY_MOUNT_POINT_CHARS, DOS_DEVICES_PREFIX, DOS_DEVICES_PREFIX_CHARS);
    SIZE_T length = BoundedLength(Request->MountPoint, EVENT_START_MOUNT_POINT_CHARS);
    if (length == 1) {
        WCHAR letter[3] = {towupper(Request->MountPoint[0]), L':', L'\0'};
        AppendCut(text, KEY_MOUNT_POINT_CHARS, letter, 2);
    } else {
        AppendCut(text, KEY_MOUNT_POINT_CHARS, Request->MountPoint, length);
    }
    RtlZeroMemory(Key, sizeof(*Key));
    CopyField(Key->MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS, text, KEY_MOUNT_POINT_CHARS);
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

// ReadMountPointOfEntry: copies the mount point of the entry named DeviceName into MountPoint
// (MOUNT_DATA_MOUNT_POINT_CHARS) under the global resource, so that an unmount removing the entry
// at the same moment cannot leave the read on freed memory. An entry that is gone reads as empty.
static VOID ReadMountPointOfEntry(PivraGlobal* Global, const wchar_t* DeviceName, wchar_t* MountPoint) {
    struct MountData key;
    RtlZeroMemory(&key, sizeof(key));
    CopyField(key.DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS, DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS);
    MountPoint[0] = L'\0';
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    struct MountEntry* entry = FindMountEntry(Global, &key, FALSE);
    if (entry != NULL) {
        CopyField(MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS, entry->MountData.MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS);
    }
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
}

// PivraEventStart: mounts a volume for the service that sent the request. Checks the sizes and the
// driver identifier, resolves a clash at the mount point, creates the disk device and its DCB,
// records the mount, starts its delivery thread, then has the I/O manager mount the volume and
// answers with an EventDriverInfo in the same buffer. Holds the global resource exclusively inside
// a critical region from the clash check to the start of the delivery thread; owns two work
// buffers, freed on every path.
NTSTATUS PivraEventStart(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PivraGlobal* global = (PivraGlobal*)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct Logger logger = {DeviceObject->DriverObject, IRP_MJ_DEVICE_CONTROL};
    struct EventStart* request = NULL;
    PWCHAR guidText = NULL;
    struct EventDriverInfo* reply = (struct EventDriverInfo*)Irp->AssociatedIrp.SystemBuffer;
    struct MountData key;
    struct MountData record;
    struct MountEntry* existing = NULL;
    struct DCB* dcb = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    BOOLEAN locked = FALSE;
    struct CallerRights rights;
    NTSTATUS status = STATUS_SUCCESS;

    LogInfo(&logger, L"Entered event start.");
    if (global == NULL || global->Identifier.Type != GLOBAL_IDENTIFIER_TYPE) {
        return STATUS_INVALID_PARAMETER;
    }
    // The mount belongs to the user who asks for it.
    status = CaptureCallerRights(Irp, &rights);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    request = (struct EventStart*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct EventStart), PIVRA_POOL_TAG);
    guidText = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, GUID_TEXT_CHARS * sizeof(WCHAR), PIVRA_POOL_TAG);
    if (irpSp->Parameters.DeviceIoControl.OutputBufferLength != sizeof(struct EventDriverInfo) ||
        irpSp->Parameters.DeviceIoControl.InputBufferLength != sizeof(struct EventStart) || request == NULL ||
        guidText == NULL) {
        status = LogError(&logger, STATUS_INSUFFICIENT_RESOURCES, L"Failed to allocate buffers in event start.");
        goto Free;
    }

    RtlCopyMemory(request, Irp->AssociatedIrp.SystemBuffer, sizeof(struct EventStart));
    reply->Flags = 0;

    if (RtlCompareMemory(&request->DriverId, &global->DriverId, sizeof(GUID)) != sizeof(GUID)) {
        LogInfo(&logger, L"Driver version check in event start failed.");
        RtlCopyMemory(&reply->DriverId, &global->DriverId, sizeof(GUID));
        reply->Status = PIVRA_START_STATUS_REFUSED;
        Irp->IoStatus.Information = sizeof(struct EventDriverInfo);
        status = STATUS_SUCCESS;
        goto Free;
    }

    {
        ULONG volumeDeviceType = request->DeviceKind == PIVRA_DEVICE_KIND_NETWORK ? FILE_DEVICE_NETWORK_FILE_SYSTEM
                                                                                 : FILE_DEVICE_DISK_FILE_SYSTEM;
        ULONG characteristics = volumeDeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM ? FILE_REMOTE_DEVICE : 0;
        if ((request->Flags & PIVRA_EVENT_REMOVABLE) != 0) {
            characteristics |= FILE_REMOVABLE_MEDIA;
        }
        if ((request->Flags & PIVRA_EVENT_WRITE_PROTECT) != 0) {
            characteristics |= FILE_READ_ONLY_DEVICE;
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
                goto Free;
            }
            descriptor = (PSECURITY_DESCRIPTOR)request->SecurityDescriptor;
            characteristics |= FILE_DEVICE_SECURE_OPEN;
        }

        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&global->Resource, TRUE);
        locked = TRUE;

        BuildLookupKey(&key, request);
        existing = FindMountEntry(global, &key, FALSE);
        if (existing != NULL && (request->Flags & PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS) == 0) {
            LogInfo(&logger, L"Mount point exists; PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS not set: %s", key.MountPoint);
            RtlCopyMemory(&reply->DriverId, &global->DriverId, sizeof(GUID));
            reply->Status = PIVRA_START_STATUS_REFUSED;
            Irp->IoStatus.Information = sizeof(struct EventDriverInfo);
            status = STATUS_SUCCESS;
            goto Free;
        }

        ULONG counter = (ULONG)global->MountId;
        status = MakeMountGuidText(request, counter, guidText);
        if (!NT_SUCCESS(status)) {
            LogError(&logger, status, L"Failed to convert GUID to string.");
            goto Free;
        }
        ULONG mountId = (ULONG)InterlockedIncrement((volatile LONG*)&global->MountId);

        status = CreateDiskDevice(DeviceObject->DriverObject, mountId, request->MountPoint, request->UNCName,
                                  descriptor, guidText, global, volumeDeviceType, characteristics,
                                  (request->Flags & PIVRA_EVENT_CALLER_NAMESPACE) == 0,
                                  (request->Flags & PIVRA_EVENT_MOUNT_MANAGER) != 0, &key);
        if (!NT_SUCCESS(status)) {
            LogError(&logger, status, L"Disk device creation failed.");
            goto Free;
        }
        RtlCopyMemory(&record, &key, sizeof(record));
        dcb = (struct DCB*)(ULONG_PTR)record.Dcb;
        dcb->OplocksEnabled = (request->Flags & PIVRA_EVENT_OPLOCKS) != 0;
        dcb->LogOplocks = (request->Flags & PIVRA_EVENT_LOG_OPLOCKS) != 0;
        dcb->OptimizeSingleNameSearch = (request->Flags & PIVRA_EVENT_OPTIMIZE_SINGLE_NAME_SEARCH) != 0;
        dcb->ResolveMountConflicts = (request->Flags & PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS) != 0;
        dcb->ServiceProcessId = (HANDLE)(ULONG_PTR)IoGetRequestorProcessId(Irp);
        dcb->OwnerSid = rights.UserSid;
        rights.UserSid = NULL;

        if (dcb->ResolveMountConflicts) {
            if (existing != NULL) {
                if (ReplaceExistingDrive(&existing->MountData, &record)) {
                    reply->Flags |= PIVRA_START_DRIVE_REPLACED;
                } else {
                    reply->Flags |= PIVRA_START_DRIVE_NOT_REPLACED;
                    dcb->ForceDriveLetterAutoAssignment = 1;
                }
                // The replaced entry is gone; nothing below looks at it again.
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
            dcb = NULL;
            status = LogError(&logger, STATUS_INSUFFICIENT_RESOURCES, L"Failed to allocate new mount entry.");
            goto Free;
        }
        LogInfo(&logger, L"Inserted new mount entry.");

        dcb->LockDebugEnabled = (request->Flags & PIVRA_EVENT_LOCK_DEBUG) != 0;
        dcb->UserModeLocks = (request->Flags & PIVRA_EVENT_USER_MODE_LOCKS) != 0;
        reply->DeviceNumber = mountId;
        reply->MountId = mountId;
        reply->Status = PIVRA_START_STATUS_MOUNTED;
        RtlCopyMemory(&reply->DriverId, &global->DriverId, sizeof(GUID));
        ReplyDeviceName(reply, dcb->SymbolicLinkName);

        dcb->IrpTimeout = PIVRA_DEFAULT_IRP_TIMEOUT;
        if (request->IrpTimeout != 0) {
            ULONG timeout = request->IrpTimeout;
            if (timeout > PIVRA_MAX_IRP_TIMEOUT) {
                timeout = PIVRA_MAX_IRP_TIMEOUT;
            }
            if (timeout < PIVRA_MIN_IRP_TIMEOUT) {
                timeout = PIVRA_MIN_IRP_TIMEOUT;
            }
            dcb->IrpTimeout = timeout;
        }

        LogInfo(&logger, L"Event start using mount ID: %d; device name: %s.", mountId, reply->DeviceName);
        dcb->StreamNamesAllowed = (request->Flags & PIVRA_EVENT_STREAM_NAMES) != 0;

        StartDeliveryThread(dcb);

        ExReleaseResourceLite(&global->Resource);
        KeLeaveCriticalRegion();
        locked = FALSE;
    }

    IoVerifyVolume(dcb->DeviceObject, FALSE);

    if (dcb->ResolveMountConflicts) {
        if (!dcb->MountPointAssigned) {
            LogError(&logger, STATUS_SUCCESS, L"Warning: mount point creation is being forced.");
            reply->Flags |= PIVRA_START_MOUNT_POINT_FORCED;
            CreateMountPoint(dcb);
            if (!dcb->MountPointAssigned) {
                reply->Flags |= PIVRA_START_MOUNT_POINT_UNASSIGNED;
                LogError(&logger, STATUS_SUCCESS, L"Mount point was still not assigned after forcing.");
            }
        }
        wchar_t mountPoint[MOUNT_DATA_MOUNT_POINT_CHARS];
        ReadMountPointOfEntry(global, record.DeviceName, mountPoint);
        if (HasDosDevicesPrefix(mountPoint, BoundedLength(mountPoint, MOUNT_DATA_MOUNT_POINT_CHARS))) {
            reply->ActualDriveLetter = mountPoint[DOS_DEVICES_PREFIX_CHARS];
            LogInfo(&logger, L"Returning actual mount point %c", reply->ActualDriveLetter);
        } else {
            LogInfo(&logger, L"Warning: actual mount point %s does not have expected prefix.", mountPoint);
        }
    }

    Irp->IoStatus.Information = sizeof(struct EventDriverInfo);
    status = STATUS_SUCCESS;
    LogInfo(&logger, L"Finished event start successfully with flags: %I32x", reply->Flags);

Free:
    if (locked) {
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
    return status;
}
