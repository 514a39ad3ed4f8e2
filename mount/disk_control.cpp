// The disk device's control requests: what makes a mount look like a disk, a volume and a
// mountable device to the I/O manager, the mount manager, the multiple-UNC provider and tools.

#include "mount/disk_control.h"

#include "base/caller_rights.h"
#include "mount/mount_entry.h"
#include "mount/text.h"
#include "mount/unmount.h"

// The geometry every mount reports: 32768 cylinders of 2 tracks of 32 sectors of 512 bytes (1 GiB)
// on one partition that fills it; the length query reports 500 MiB.
#define DISK_CYLINDERS 32768
#define DISK_TRACKS_PER_CYLINDER 2
#define DISK_SECTORS_PER_TRACK 32
#define DISK_BYTES_PER_SECTOR 512
#define DISK_PARTITION_LENGTH 0x40000000LL
#define DISK_REPORTED_LENGTH 0x1F400000LL
#define DISK_LAYOUT_SIGNATURE 1
#define DISK_MEDIA_CHARACTERISTICS (MEDIA_CURRENTLY_MOUNTED | MEDIA_READ_WRITE)
#define UNIQUE_ID_PROPERTY_LENGTH 20
#define DEVICE_DESCRIPTOR_LENGTH 40
// A reported link is copied into the mount entry with at most 255 code units and its terminator.
#define ENTRY_MOUNT_POINT_COPY_CHARS 256

// IsDriveLetterMountPoint: whether a mount point is "\DosDevices\" with one letter, optionally a
// colon and a backslash (13 to 15 code units).
BOOLEAN IsDriveLetterMountPoint(PUNICODE_STRING MountPoint) {
    if (MountPoint == NULL) {
        return FALSE;
    }
    USHORT chars = MountPoint->Length / sizeof(WCHAR);
    return chars >= 13 && chars <= 15;
}

// IsMountedVolume: whether the mount's volume device is mounted.
static BOOLEAN IsMountedVolume(struct DCB* Dcb) {
    return Dcb->Vcb != NULL && (ReadAcquire(&Dcb->Vcb->Flags) & VCB_MOUNTED) != 0;
}

static VOID FillGeometry(PDISK_GEOMETRY Geometry) {
    Geometry->Cylinders.QuadPart = DISK_CYLINDERS;
    Geometry->MediaType = FixedMedia;
    Geometry->TracksPerCylinder = DISK_TRACKS_PER_CYLINDER;
    Geometry->SectorsPerTrack = DISK_SECTORS_PER_TRACK;
    Geometry->BytesPerSector = DISK_BYTES_PER_SECTOR;
}

static VOID FillPartitionEx(PPARTITION_INFORMATION_EX Partition) {
    Partition->PartitionStyle = PARTITION_STYLE_MBR;
    Partition->StartingOffset.QuadPart = 0;
    Partition->PartitionLength.QuadPart = DISK_PARTITION_LENGTH;
    Partition->PartitionNumber = 0;
}

static VOID FillPartition(PPARTITION_INFORMATION Partition) {
    Partition->StartingOffset.QuadPart = 0;
    Partition->PartitionLength.QuadPart = DISK_PARTITION_LENGTH;
    Partition->HiddenSectors = 0;
}

// GetMediaTypes: one medium of the disk's geometry, mounted and writable. The geometry is built
// in a pool block first.
static NTSTATUS GetMediaTypes(PIRP Irp, ULONG OutputLength) {
    if (OutputLength < sizeof(GET_MEDIA_TYPES)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PDISK_GEOMETRY geometry = (PDISK_GEOMETRY)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(DISK_GEOMETRY), PIVRA_POOL_TAG);
    if (geometry == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FillGeometry(geometry);
    PGET_MEDIA_TYPES mediaTypes = (PGET_MEDIA_TYPES)Irp->AssociatedIrp.SystemBuffer;
    RtlZeroMemory(mediaTypes, sizeof(GET_MEDIA_TYPES));
    mediaTypes->DeviceType = FILE_DEVICE_VIRTUAL_DISK;
    mediaTypes->MediaInfoCount = 1;
    PDEVICE_MEDIA_INFO media = &mediaTypes->MediaInfo[0];
    media->DeviceSpecific.DiskInfo.Cylinders = geometry->Cylinders;
    media->DeviceSpecific.DiskInfo.MediaType = (STORAGE_MEDIA_TYPE)geometry->MediaType;
    media->DeviceSpecific.DiskInfo.TracksPerCylinder = geometry->TracksPerCylinder;
    media->DeviceSpecific.DiskInfo.SectorsPerTrack = geometry->SectorsPerTrack;
    media->DeviceSpecific.DiskInfo.BytesPerSector = geometry->BytesPerSector;
    media->DeviceSpecific.DiskInfo.NumberMediaSides = 1;
    media->DeviceSpecific.DiskInfo.MediaCharacteristics = DISK_MEDIA_CHARACTERISTICS;
    ExFreePoolWithTag(geometry, PIVRA_POOL_TAG);
    Irp->IoStatus.Information = sizeof(GET_MEDIA_TYPES);
    return STATUS_SUCCESS;
}

// QueryProperty: the storage properties the disk answers: the unique id exists, the device
// descriptor is there (nothing is written); the adapter is not implemented; other queries are
// refused. An input too short for the query is refused as an invalid parameter.
static NTSTATUS QueryProperty(PIRP Irp, ULONG InputLength, ULONG OutputLength) {
    if (InputLength < FIELD_OFFSET(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
        return STATUS_INVALID_PARAMETER;
    }
    PSTORAGE_PROPERTY_QUERY query = (PSTORAGE_PROPERTY_QUERY)Irp->AssociatedIrp.SystemBuffer;
    if (query->QueryType == PropertyExistsQuery) {
        if (query->PropertyId != StorageDeviceUniqueIdProperty) {
            return STATUS_NOT_IMPLEMENTED;
        }
        return OutputLength >= UNIQUE_ID_PROPERTY_LENGTH ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    }
    if (query->QueryType == PropertyStandardQuery) {
        if (query->PropertyId == StorageDeviceProperty) {
            return OutputLength >= DEVICE_DESCRIPTOR_LENGTH ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
        }
        if (query->PropertyId == StorageAdapterProperty) {
            return STATUS_NOT_IMPLEMENTED;
        }
    }
    return STATUS_ACCESS_DENIED;
}

// QueryDeviceNameOrUniqueId: the disk device's name, as a MOUNTDEV_NAME or as the bytes of a
// MOUNTDEV_UNIQUE_ID; both say how long the answer is when the output cannot hold it. Every byte
// the caller receives is written here.
static NTSTATUS QueryDeviceNameOrUniqueId(struct DCB* Dcb, PIRP Irp, ULONG OutputLength, BOOLEAN UniqueId) {
    if (OutputLength < sizeof(MOUNTDEV_NAME)) {
        Irp->IoStatus.Information = sizeof(MOUNTDEV_NAME);
        return STATUS_BUFFER_TOO_SMALL;
    }
    USHORT length = Dcb->DiskDeviceName->Length;
    if (UniqueId) {
        PMOUNTDEV_UNIQUE_ID id = (PMOUNTDEV_UNIQUE_ID)Irp->AssociatedIrp.SystemBuffer;
        RtlZeroMemory(id, sizeof(MOUNTDEV_UNIQUE_ID));
        id->UniqueIdLength = length;
        if (OutputLength < (ULONG)length + sizeof(USHORT)) {
            Irp->IoStatus.Information = sizeof(MOUNTDEV_UNIQUE_ID);
            return STATUS_BUFFER_OVERFLOW;
        }
        RtlCopyMemory(id->UniqueId, Dcb->DiskDeviceName->Buffer, length);
    } else {
        PMOUNTDEV_NAME name = (PMOUNTDEV_NAME)Irp->AssociatedIrp.SystemBuffer;
        RtlZeroMemory(name, OutputLength);
        name->NameLength = length;
        if (OutputLength < (ULONG)length + sizeof(USHORT)) {
            Irp->IoStatus.Information = sizeof(MOUNTDEV_NAME);
            return STATUS_BUFFER_OVERFLOW;
        }
        RtlCopyMemory(name->Name, Dcb->DiskDeviceName->Buffer, length);
    }
    Irp->IoStatus.Information = length + sizeof(USHORT);
    return STATUS_SUCCESS;
}

// QuerySuggestedLinkName: the service's drive letter as the mount manager's suggestion, to be used
// only when the volume has no other link if the mount resolves conflicts. No suggestion for a
// folder or empty mount point or when auto-assignment is forced. Every byte the caller receives is
// written here.
static NTSTATUS QuerySuggestedLinkName(struct DCB* Dcb, PIRP Irp, ULONG OutputLength, struct Logger* Logger) {
    NTSTATUS status;
    LogInfo(Logger,
            L"Mount manager is querying for desired drive letter. ResolveMountConflicts = %d; "
            L"ForceDriveLetterAutoAssignment = %d",
            Dcb->ResolveMountConflicts, Dcb->ForceDriveLetterAutoAssignment);
    if (OutputLength < sizeof(MOUNTDEV_SUGGESTED_LINK_NAME)) {
        Irp->IoStatus.Information = sizeof(MOUNTDEV_SUGGESTED_LINK_NAME);
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (Dcb->MountPoint != NULL && Dcb->MountPoint->Length != 0 && !Dcb->ForceDriveLetterAutoAssignment &&
               IsDriveLetterMountPoint(Dcb->MountPoint)) {
        PMOUNTDEV_SUGGESTED_LINK_NAME suggestion = (PMOUNTDEV_SUGGESTED_LINK_NAME)Irp->AssociatedIrp.SystemBuffer;
        RtlZeroMemory(suggestion, sizeof(MOUNTDEV_SUGGESTED_LINK_NAME));
        suggestion->UseOnlyIfThereAreNoOtherLinks = Dcb->ResolveMountConflicts ? TRUE : FALSE;
        suggestion->NameLength = Dcb->MountPoint->Length;
        if (OutputLength >= (ULONG)suggestion->NameLength + FIELD_OFFSET(MOUNTDEV_SUGGESTED_LINK_NAME, Name)) {
            LogInfo(Logger, L"Returning suggested drive letter: %wZ", Dcb->MountPoint);
            RtlCopyMemory(suggestion->Name, Dcb->MountPoint->Buffer, suggestion->NameLength);
            Irp->IoStatus.Information = suggestion->NameLength + FIELD_OFFSET(MOUNTDEV_SUGGESTED_LINK_NAME, Name);
            return STATUS_SUCCESS;
        }
        Irp->IoStatus.Information = sizeof(MOUNTDEV_SUGGESTED_LINK_NAME);
        status = STATUS_BUFFER_OVERFLOW;
    } else {
        status = STATUS_NOT_FOUND;
    }
    LogInfo(Logger, L"Suggested drive letter return status: %I32x", status);
    return status;
}

// CopyLinkName: the name of a MOUNTDEV_NAME input as a zeroed, terminated pool text (the caller
// frees it); null in *Text when the input holds no name. An input shorter than the name it claims
// is refused.
static NTSTATUS CopyLinkName(PIRP Irp, ULONG InputLength, PWCHAR* Text, USHORT* Length) {
    PMOUNTDEV_NAME input = (PMOUNTDEV_NAME)Irp->AssociatedIrp.SystemBuffer;
    *Text = NULL;
    *Length = 0;
    if (input == NULL || InputLength < sizeof(USHORT) || input->NameLength == 0) {
        return STATUS_SUCCESS;
    }
    if (InputLength < (ULONG)input->NameLength + sizeof(USHORT)) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T bytes = (SIZE_T)input->NameLength + sizeof(WCHAR);
    PWCHAR text = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, PIVRA_POOL_TAG);
    if (text == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(text, bytes);
    RtlCopyMemory(text, input->Name, input->NameLength);
    *Text = text;
    *Length = input->NameLength;
    return STATUS_SUCCESS;
}

// LinkCreated: records a drive-letter link that the mount manager made as the mount's mount point,
// in the DCB and in the mount entry (rewritten under the global resource), and notes that the
// mount point is assigned. Other links (the volume's GUID name) change nothing. Owns the copied
// name and the new mount point until the DCB takes it; takes the global resource exclusively for
// the entry's rewrite.
static NTSTATUS LinkCreated(PDEVICE_OBJECT DeviceObject, struct DCB* Dcb, PIRP Irp, ULONG InputLength,
                            struct Logger* Logger) {
    PWCHAR name = NULL;
    USHORT length = 0;
    PUNICODE_STRING mountPoint = NULL;
    PivraGlobal* global = Dcb->Global;
    BOOLEAN globalAcquired = FALSE;
    NTSTATUS status;

    if (IsUnmountPending(DeviceObject)) {
        return STATUS_SUCCESS;
    }
    status = CopyLinkName(Irp, InputLength, &name, &length);
    if (!NT_SUCCESS(status) || name == NULL) {
        return status;
    }
    SEH_TRY {
        LogInfo(Logger, L"Link created: %s", name);
        if (!HasDosDevicesPrefix(name, length / sizeof(WCHAR))) {
            SEH_LEAVE;
        }
        if (Dcb->MountPoint == NULL || Dcb->MountPoint->Length != length ||
            RtlCompareMemory(Dcb->MountPoint->Buffer, name, length) != length) {
            // The new name is made before the old one goes, so that a failure leaves the mount point.
            mountPoint = AllocateCountedString(name);
            if (mountPoint == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
            FreeCountedString(Dcb->MountPoint);
            Dcb->MountPoint = mountPoint;
            mountPoint = NULL;
            // The mount's entry is found by its DCB (its record's device name may be cut).
            KeEnterCriticalRegion();
            ExAcquireResourceExclusiveLite(&global->Resource, TRUE);
            globalAcquired = TRUE;
            struct MountEntry* entry = FindMountEntryOfDcb(global, Dcb, FALSE);
            if (entry != NULL) {
                CopyField(entry->MountData.MountPoint, ENTRY_MOUNT_POINT_COPY_CHARS, name, length / sizeof(WCHAR));
            }
            ExReleaseResourceLite(&global->Resource);
            KeLeaveCriticalRegion();
            globalAcquired = FALSE;
        }
        Dcb->MountPointAssigned = 1;
    } SEH_FINALLY {
        if (globalAcquired) {
            ExReleaseResourceLite(&global->Resource);
            KeLeaveCriticalRegion();
        }
        FreeCountedString(mountPoint);
        ExFreePoolWithTag(name, PIVRA_POOL_TAG);
    } SEH_END
    return status;
}

// LinkDeleted: when the mount manager deleted the mount's own mount point (or the mount has none),
// the mount ends. Mounts that do not use the mount manager, and other links, are left alone.
static NTSTATUS LinkDeleted(struct DCB* Dcb, PIRP Irp, ULONG InputLength) {
    PWCHAR name = NULL;
    USHORT length = 0;
    if (!Dcb->UseMountManager) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = CopyLinkName(Irp, InputLength, &name, &length);
    if (!NT_SUCCESS(status) || name == NULL) {
        return status;
    }
    if (Dcb->MountPoint == NULL || Dcb->MountPoint->Length == 0 ||
        (Dcb->MountPoint->Length == length && RtlCompareMemory(Dcb->MountPoint->Buffer, name, length) == length)) {
        status = Dcb->Vcb != NULL ? PivraEventRelease(Dcb->Vcb->DeviceObject, Irp) : STATUS_SUCCESS;
    }
    ExFreePoolWithTag(name, PIVRA_POOL_TAG);
    return status;
}

// IsMountManagerReport: whether a request may be one of the mount manager's reports on the mount's
// links. Those come from the kernel; from user mode (a program, through a volume handle or to the
// disk device) they would let anyone turn the mount point into a name the mount never made, which
// its unmount then deletes, or end the mount.
static BOOLEAN IsMountManagerReport(PIRP Irp) {
    return Irp->RequestorMode == KernelMode;
}

// CallerMayUnmount: whether the caller of a request that ends the mount (an eject) acts for the
// mount's user: that user, an administrator, the system or the kernel. STATUS_ACCESS_DENIED for
// anyone else. Takes no lock.
static NTSTATUS CallerMayUnmount(struct DCB* Dcb, PIRP Irp) {
    return CheckCallerActsFor(Irp, Dcb->OwnerSid);
}

// QueryPath: whether a UNC path is under a network mount's UNC name. A path on another server is a
// bad network path, one on the right server and another share a bad network name; a path under the
// prefix is claimed for the whole prefix. Only kernel-mode requests (the multiple-UNC provider's)
// are answered.
static NTSTATUS QueryPath(struct DCB* Dcb, PIRP Irp, PIO_STACK_LOCATION IrpSp) {
    PUNICODE_STRING unc = Dcb->UNCName;
    if (unc == NULL || unc->Buffer == NULL || unc->Length == 0 || Irp->RequestorMode != KernelMode) {
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG inputLength = IrpSp->Parameters.DeviceIoControl.InputBufferLength;
    PVOID input = IrpSp->Parameters.DeviceIoControl.Type3InputBuffer;
    PCWSTR path;
    ULONG pathBytes;
    if (IrpSp->Parameters.DeviceIoControl.IoControlCode == IOCTL_REDIR_QUERY_PATH) {
        if (inputLength < sizeof(QUERY_PATH_REQUEST)) {
            return STATUS_BUFFER_OVERFLOW;
        }
        PQUERY_PATH_REQUEST request = (PQUERY_PATH_REQUEST)input;
        pathBytes = request->PathNameLength;
        // The path must lie inside the input.
        if (pathBytes > inputLength - FIELD_OFFSET(QUERY_PATH_REQUEST, FilePathName)) {
            return STATUS_INVALID_PARAMETER;
        }
        path = request->FilePathName;
    } else {
        if (inputLength < sizeof(QUERY_PATH_REQUEST_EX)) {
            return STATUS_BUFFER_OVERFLOW;
        }
        PQUERY_PATH_REQUEST_EX request = (PQUERY_PATH_REQUEST_EX)input;
        pathBytes = request->PathName.Length;
        path = request->PathName.Buffer;
    }
    if (IrpSp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(QUERY_PATH_RESPONSE) || Irp->UserBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    ULONG n = unc->Length / sizeof(WCHAR);
    ULONG m = pathBytes / sizeof(WCHAR);
    PCWSTR u = unc->Buffer;
    BOOLEAN match = pathBytes >= unc->Length && _wcsnicmp(path, u, n) == 0;
    ULONG i = 1;
    while (i < m && i < n && !match) {
        if (towupper(path[i]) != towupper(u[i])) {
            return STATUS_BAD_NETWORK_PATH;
        }
        i++;
        if (i < n && u[i] == L'\\') {
            // The server name ends here in the prefix; a path whose server name goes on names
            // another server.
            if (i < m && path[i] != L'\\') {
                return STATUS_BAD_NETWORK_PATH;
            }
            match = TRUE;
        }
    }
    if (!match) {
        return STATUS_BAD_NETWORK_PATH;
    }
    while (i < m && i < n) {
        if (!match) {
            return STATUS_BAD_NETWORK_NAME;
        }
        if (towupper(path[i]) != towupper(u[i])) {
            match = FALSE;
        }
        i++;
    }
    if (!match) {
        return STATUS_BAD_NETWORK_NAME;
    }
    ((PQUERY_PATH_RESPONSE)Irp->UserBuffer)->LengthAccepted = unc->Length;
    return STATUS_SUCCESS;
}

// PivraDiskIoControl: the disk device's control codes, answered from the mount's fixed geometry and
// names. The mount manager's link reports are taken from the kernel only, and an eject only from
// the mount's user, an administrator, the system or the kernel. Called by the disk device's control
// handling with the DCB's remove lock held; sets IoStatus.Information and returns the status. Takes
// no lock of its own.
NTSTATUS PivraDiskIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct Logger logger = {DeviceObject->DriverObject, IRP_MJ_DEVICE_CONTROL};
    ULONG outputLength = irpSp->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG inputLength = irpSp->Parameters.DeviceIoControl.InputBufferLength;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    struct DCB* dcb = GetDcb(DeviceObject);

    if (dcb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsDeletePending(DeviceObject)) {
        return STATUS_DEVICE_REMOVED;
    }
    if (IsUnmountPendingVcb(dcb->Vcb)) {
        return STATUS_NO_SUCH_DEVICE;
    }

    switch (irpSp->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
            if (outputLength < sizeof(DISK_GEOMETRY)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            FillGeometry((PDISK_GEOMETRY)buffer);
            Irp->IoStatus.Information = sizeof(DISK_GEOMETRY);
            return STATUS_SUCCESS;
        case IOCTL_DISK_VERIFY:
        case IOCTL_DISK_SET_PARTITION_INFO:
        case IOCTL_MOUNTDEV_QUERY_STABLE_GUID:
        case IOCTL_VOLUME_PHYSICAL_TO_LOGICAL:
        case IOCTL_VOLUME_IS_CLUSTERED:
        case IOCTL_VOLUME_READ_PLEX:
        case IOCTL_VOLUME_POST_ONLINE:
            return STATUS_NOT_IMPLEMENTED;
        case IOCTL_DISK_IS_WRITABLE:
            return (DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) != 0 ? STATUS_MEDIA_WRITE_PROTECTED
                                                                                : STATUS_SUCCESS;
        case IOCTL_DISK_GET_PARTITION_INFO_EX:
            if (outputLength < sizeof(PARTITION_INFORMATION_EX)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            RtlZeroMemory(buffer, sizeof(PARTITION_INFORMATION_EX));
            FillPartitionEx((PPARTITION_INFORMATION_EX)buffer);
            Irp->IoStatus.Information = sizeof(PARTITION_INFORMATION_EX);
            return STATUS_SUCCESS;
        case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
            if (outputLength < sizeof(DRIVE_LAYOUT_INFORMATION_EX)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            PDRIVE_LAYOUT_INFORMATION_EX layout = (PDRIVE_LAYOUT_INFORMATION_EX)buffer;
            RtlZeroMemory(layout, sizeof(DRIVE_LAYOUT_INFORMATION_EX));
            layout->PartitionStyle = PARTITION_STYLE_MBR;
            layout->PartitionCount = 1;
            layout->Mbr.Signature = DISK_LAYOUT_SIGNATURE;
            FillPartitionEx(&layout->PartitionEntry[0]);
            Irp->IoStatus.Information = sizeof(DRIVE_LAYOUT_INFORMATION_EX);
            return STATUS_SUCCESS;
        }
        case IOCTL_DISK_GET_PARTITION_INFO:
            if (outputLength < sizeof(PARTITION_INFORMATION)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            RtlZeroMemory(buffer, sizeof(PARTITION_INFORMATION));
            FillPartition((PPARTITION_INFORMATION)buffer);
            Irp->IoStatus.Information = sizeof(PARTITION_INFORMATION);
            return STATUS_SUCCESS;
        case IOCTL_DISK_GET_DRIVE_LAYOUT: {
            if (outputLength < sizeof(DRIVE_LAYOUT_INFORMATION)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            PDRIVE_LAYOUT_INFORMATION layout = (PDRIVE_LAYOUT_INFORMATION)buffer;
            RtlZeroMemory(layout, sizeof(DRIVE_LAYOUT_INFORMATION));
            layout->PartitionCount = 1;
            layout->Signature = DISK_LAYOUT_SIGNATURE;
            FillPartition(&layout->PartitionEntry[0]);
            Irp->IoStatus.Information = sizeof(DRIVE_LAYOUT_INFORMATION);
            return STATUS_SUCCESS;
        }
        case IOCTL_DISK_GET_LENGTH_INFO:
            if (outputLength < sizeof(GET_LENGTH_INFORMATION)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            ((PGET_LENGTH_INFORMATION)buffer)->Length.QuadPart = DISK_REPORTED_LENGTH;
            Irp->IoStatus.Information = sizeof(GET_LENGTH_INFORMATION);
            return STATUS_SUCCESS;
        case IOCTL_DISK_CHECK_VERIFY:
        case IOCTL_DISK_MEDIA_REMOVAL:
        case IOCTL_STORAGE_CHECK_VERIFY2:
        case IOCTL_STORAGE_CHECK_VERIFY:
        case IOCTL_STORAGE_MEDIA_REMOVAL:
        case IOCTL_VOLUME_ONLINE:
        case IOCTL_VOLUME_OFFLINE:
            return STATUS_SUCCESS;
        case IOCTL_REDIR_QUERY_PATH:
        case IOCTL_REDIR_QUERY_PATH_EX:
            return QueryPath(dcb, Irp, irpSp);
        case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
            return GetMediaTypes(Irp, outputLength);
        case IOCTL_STORAGE_GET_HOTPLUG_INFO: {
            if (outputLength < sizeof(STORAGE_HOTPLUG_INFO)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            PSTORAGE_HOTPLUG_INFO hotplug = (PSTORAGE_HOTPLUG_INFO)buffer;
            hotplug->Size = sizeof(STORAGE_HOTPLUG_INFO);
            hotplug->MediaRemovable = TRUE;
            hotplug->MediaHotplug = TRUE;
            hotplug->DeviceHotplug = TRUE;
            hotplug->WriteCacheEnableOverride = FALSE;
            Irp->IoStatus.Information = sizeof(STORAGE_HOTPLUG_INFO);
            return STATUS_SUCCESS;
        }
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            if (outputLength < sizeof(STORAGE_DEVICE_NUMBER)) {
                Irp->IoStatus.Information = sizeof(STORAGE_DEVICE_NUMBER);
                return STATUS_BUFFER_TOO_SMALL;
            }
            PSTORAGE_DEVICE_NUMBER number = (PSTORAGE_DEVICE_NUMBER)buffer;
            number->DeviceType = IsMountedVolume(dcb) ? dcb->Vcb->DeviceObject->DeviceType : FILE_DEVICE_VIRTUAL_DISK;
            number->DeviceNumber = 0;
            number->PartitionNumber = (ULONG)-1;
            Irp->IoStatus.Information = sizeof(STORAGE_DEVICE_NUMBER);
            return STATUS_SUCCESS;
        }
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return QueryProperty(Irp, inputLength, outputLength);
        case IOCTL_STORAGE_EJECT_MEDIA: {
            NTSTATUS status = CallerMayUnmount(dcb, Irp);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            UnmountWithNotice(dcb);
            return STATUS_SUCCESS;
        }
        case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
            return QueryDeviceNameOrUniqueId(dcb, Irp, outputLength, TRUE);
        case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
            return QueryDeviceNameOrUniqueId(dcb, Irp, outputLength, FALSE);
        case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
            return QuerySuggestedLinkName(dcb, Irp, outputLength, &logger);
        case IOCTL_MOUNTDEV_LINK_CREATED:
            if (!IsMountManagerReport(Irp)) {
                return STATUS_ACCESS_DENIED;
            }
            return LinkCreated(DeviceObject, dcb, Irp, inputLength, &logger);
        case IOCTL_MOUNTDEV_LINK_DELETED:
            if (!IsMountManagerReport(Irp)) {
                return STATUS_ACCESS_DENIED;
            }
            return LinkDeleted(dcb, Irp, inputLength);
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
            if (outputLength < sizeof(VOLUME_DISK_EXTENTS)) {
                return STATUS_INVALID_PARAMETER;
            }
            RtlZeroMemory(buffer, sizeof(VOLUME_DISK_EXTENTS));
            ((PVOLUME_DISK_EXTENTS)buffer)->NumberOfDiskExtents = 1;
            Irp->IoStatus.Information = sizeof(VOLUME_DISK_EXTENTS);
            return STATUS_SUCCESS;
        case IOCTL_VOLUME_GET_GPT_ATTRIBUTES:
            if (outputLength < sizeof(VOLUME_GET_GPT_ATTRIBUTES_INFORMATION)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            ((PVOLUME_GET_GPT_ATTRIBUTES_INFORMATION)buffer)->GptAttributes =
                (DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) != 0 ? GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY : 0;
            Irp->IoStatus.Information = sizeof(VOLUME_GET_GPT_ATTRIBUTES_INFORMATION);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}
