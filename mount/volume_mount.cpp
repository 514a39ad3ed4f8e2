// The volume mount: IRP_MJ_FILE_SYSTEM_CONTROL, the mount of a volume device on one of the driver's
// disk devices, and what a mounted volume starts (time-out thread, mount point, UNC registration).

#include "mount/volume_mount.h"

#include "bridge/timeout_thread.h"
#include "mount/mount_entry.h"
#include "mount/mount_point.h"
#include "mount/system_thread.h"

// Set by the first successful mount and never cleared: the messages about lower devices are
// written only until then.
volatile LONG VolumeMountedOnce = 0;

// The label and serial number of every mounted volume's VPB.
#define PIVRA_VOLUME_LABEL L"QUELMOVINTAFS"
#define PIVRA_VOLUME_SERIAL_NUMBER 0x19831116
// The header version the volume's header carries.
#define PIVRA_HEADER_VERSION 3

// IsPivraDcb: whether a device extension is one of the driver's DCBs; says why not when it is not.
BOOLEAN IsPivraDcb(PVOID Extension, struct Logger* Logger) {
    if (Extension == NULL) {
        LogInfo(Logger, L"There is no DCB.");
        return FALSE;
    }
    struct Identifier* identifier = (struct Identifier*)Extension;
    if (identifier->Type != DCB_IDENTIFIER_TYPE) {
        LogInfo(Logger, L"The DCB type is actually %x; expected %x.", identifier->Type, DCB_IDENTIFIER_TYPE);
        return FALSE;
    }
    return TRUE;
}

// FindDcbInStack: the DCB of Target or, when a filter sits above the driver's disk device, of a
// device below it. Each lower device's reference is dropped once the next one below has been
// taken; the target itself is never dereferenced. Null when no device of the stack is a DCB.
static struct DCB* FindDcbInStack(PDEVICE_OBJECT Target, struct Logger* Logger) {
    if (IsPivraDcb(Target->DeviceExtension, Logger)) {
        return (struct DCB*)Target->DeviceExtension;
    }
    PDEVICE_OBJECT current = Target;
    for (;;) {
        PDEVICE_OBJECT lower = IoGetLowerDeviceObject(current);
        if (current != Target) {
            ObDereferenceObject(current);
        }
        if (lower == NULL) {
            if (VolumeMountedOnce == 0) {
                LogInfo(Logger,
                        L"Not mounting because there is no matching DCB. This is expected, if a non-VintaFS device is "
                        L"being mounted. If this prevents VintaFS startup, it may mean the VintaFS device has its "
                        L"identity obscured by a filter driver.");
            }
            return NULL;
        }
        if (VolumeMountedOnce == 0) {
            LogInfo(Logger, L"Processing the lower level DeviceObject, in case this is a VintaFS device wrapped by a filter.");
        }
        if (IsPivraDcb(lower->DeviceExtension, Logger)) {
            struct DCB* dcb = (struct DCB*)lower->DeviceExtension;
            ObDereferenceObject(lower);
            return dcb;
        }
        current = lower;
    }
}

// InitializeVcb: the VCB of a new volume device: identity, lists, notify synchronisation, header
// and resource. Fails, with nothing to undo, only when the notify synchronisation cannot be made.
static NTSTATUS InitializeVcb(struct VCB* Vcb, PDEVICE_OBJECT VolumeDevice, struct DCB* Dcb) {
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        FsRtlNotifyInitializeSync(&Vcb->NotifySync);
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Vcb->Identifier.Type = VCB_IDENTIFIER_TYPE;
    Vcb->Identifier.Size = sizeof(struct VCB);
    Vcb->ValidFcbMask = (LONG64)-1;
    Vcb->DeviceObject = VolumeDevice;
    Vcb->Dcb = Dcb;
    Vcb->Logger.DriverObject = Dcb->DriverObject;
    Vcb->Logger.MajorFunction = 0;
    InitializeListHead(&Vcb->FcbList);
    InitializeListHead(&Vcb->DirNotifyList);
    ExInitializeFastMutex(&Vcb->HeaderMutex);
    Vcb->Header.Flags |= FSRTL_FLAG_ADVANCED_HEADER;
    Vcb->Header.Flags2 |= FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    Vcb->Header.Version = PIVRA_HEADER_VERSION;
    Vcb->Header.FastMutex = &Vcb->HeaderMutex;
    InitializeListHead(&Vcb->Header.FilterContexts);
    ExInitializeResourceLite(&Vcb->Resource);
    return STATUS_SUCCESS;
}

// UndoVolumeDevice: takes back a volume device whose mount failed after it was made: the VPB and
// the DCB no longer name it, its VCB's resources go, and the device is deleted with the extra
// reference the mount took.
static VOID UndoVolumeDevice(struct DCB* Dcb, PVPB Vpb, PDEVICE_OBJECT VolumeDevice) {
    struct VCB* vcb = (struct VCB*)VolumeDevice->DeviceExtension;
    Vpb->DeviceObject = NULL;
    Vpb->VolumeLabelLength = 0;
    Vpb->SerialNumber = 0;
    Dcb->Vcb = NULL;
    InterlockedAnd(&vcb->Flags, ~VCB_MOUNTED);
    ExDeleteResourceLite(&vcb->Resource);
    FsRtlNotifyUninitializeSync(&vcb->NotifySync);
    IoDeleteDevice(VolumeDevice);
    ObDereferenceObject(VolumeDevice);
}

// PivraMountVolume: mounts a volume device on the driver's own disk device (found also below a
// filter), binds it to the mount entry and starts what a mounted volume needs. Refuses every other
// disk with STATUS_UNRECOGNIZED_VOLUME, so that the I/O manager offers it to the next file system.
// Takes the DCB resource and, inside it, the global resource (through FindMountEntry).
NTSTATUS PivraMountVolume(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct Logger logger = {DeviceObject->DriverObject, IRP_MJ_FILE_SYSTEM_CONTROL};
    PDEVICE_OBJECT target = irpSp->Parameters.MountVolume.DeviceObject;
    PVPB vpb = irpSp->Parameters.MountVolume.Vpb;
    PDEVICE_OBJECT volumeDevice = NULL;
    NTSTATUS status;

    LogInfo(&logger, L"Mounting disk device.");
    if (target == NULL || vpb == NULL) {
        // Not a mount request the I/O manager made: nothing to recognise.
        return STATUS_UNRECOGNIZED_VOLUME;
    }
    struct DCB* dcb = FindDcbInStack(target, &logger);
    if (dcb == NULL) {
        return STATUS_UNRECOGNIZED_VOLUME;
    }
    {
        GUID driverId = PIVRA_DRIVER_ID_INITIALIZER;
        if (RtlCompareMemory(&dcb->Global->DriverId, &driverId, sizeof(GUID)) != sizeof(GUID)) {
            return LogError(&logger, STATUS_UNRECOGNIZED_VOLUME, L"The driver version of the disk does not match.");
        }
    }
    if (IsDeletePending(dcb->DeviceObject)) {
        return LogError(&logger, STATUS_DEVICE_REMOVED, L"This is a remount try of the device.");
    }
    LogInfo(&logger, L"Mounting volume using MountPoint %wZ device %wZ", dcb->MountPoint, dcb->DiskDeviceName);

    if (dcb->VolumeDeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        // The multiple-UNC provider reaches a network volume by the mount's device name.
        UNICODE_STRING sddl = RTL_CONSTANT_STRING(PIVRA_GLOBAL_DEVICE_SDDL);
        status = IoCreateDeviceSecure(DeviceObject->DriverObject, sizeof(struct VCB), dcb->DiskDeviceName,
                                      dcb->VolumeDeviceType, dcb->DeviceCharacteristics, FALSE, &sddl, NULL,
                                      &volumeDevice);
    } else {
        status = IoCreateDevice(DeviceObject->DriverObject, sizeof(struct VCB), NULL, dcb->VolumeDeviceType,
                                dcb->DeviceCharacteristics, FALSE, &volumeDevice);
    }
    if (!NT_SUCCESS(status)) {
        return LogError(&logger, status, L"IoCreateDevice failed.");
    }

    struct VCB* vcb = (struct VCB*)volumeDevice->DeviceExtension;
    status = InitializeVcb(vcb, volumeDevice, dcb);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(volumeDevice);
        return LogError(&logger, status, L"IoCreateDevice failed.");
    }
    dcb->Vcb = vcb;

    vpb->DeviceObject = volumeDevice;
    vpb->VolumeLabelLength = (USHORT)(sizeof(PIVRA_VOLUME_LABEL) - sizeof(WCHAR));
    RtlZeroMemory(vpb->VolumeLabel, sizeof(vpb->VolumeLabel));
    RtlCopyMemory(vpb->VolumeLabel, PIVRA_VOLUME_LABEL, vpb->VolumeLabelLength);
    vpb->SerialNumber = PIVRA_VOLUME_SERIAL_NUMBER;

    volumeDevice->StackSize = (CCHAR)(target->StackSize + 1);
    InterlockedOr((volatile LONG*)&volumeDevice->Flags, DO_DIRECT_IO);
    InterlockedAnd((volatile LONG*)&volumeDevice->Flags, ~DO_DEVICE_INITIALIZING);
    InterlockedOr(&vcb->Flags, VCB_MOUNTED);
    // Kept for the mount entry, which names the volume device; the deletion of the devices gives
    // it back.
    ObfReferenceObject(volumeDevice);

    {
        // The entry is found by the mount's DCB: the record's device name may be cut, and two
        // network mounts can share what is left of it.
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&dcb->Resource, TRUE);
        // The entry is written under the global resource, which keeps it from being removed meanwhile.
        ExAcquireResourceExclusiveLite(&dcb->Global->Resource, TRUE);
        struct MountEntry* entry = FindMountEntryOfDcb(dcb->Global, dcb, FALSE);
        if (entry != NULL) {
            entry->MountData.VolumeDeviceObject = (uint64_t)(ULONG_PTR)volumeDevice;
        }
        ExReleaseResourceLite(&dcb->Global->Resource);
        ExReleaseResourceLite(&dcb->Resource);
        KeLeaveCriticalRegion();
        if (entry == NULL) {
            // The volume device is taken back: nothing will unmount or delete it.
            UndoVolumeDevice(dcb, vpb, volumeDevice);
            return LogError(&logger, STATUS_DEVICE_REMOVED, L"MountEntry not found.");
        }
    }

    StartTimeoutThread(dcb);

    if (dcb->UseMountManager) {
        status = PivraSendVolumeArrivalNotification(dcb->DiskDeviceName);
        if (!NT_SUCCESS(status)) {
            LogError(&logger, status, L"PivraSendVolumeArrivalNotification failed.");
        }
    }
    if (!dcb->ResolveMountConflicts) {
        CreateMountPoint(dcb);
    }
    if (dcb->VolumeDeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        RegisterUncProvider(dcb);
    }

    InterlockedOr(&VolumeMountedOnce, 1);
    LogInfo(&logger, L"Mounting successfully done.");
    return STATUS_SUCCESS;
}

// PivraDispatchFileSystemControl: file-system control requests of every device: mounts go to the
// volume mount, user requests to the volume's file-system controls, everything else is refused
// with STATUS_INVALID_PARAMETER. The request is completed exactly once, unless the user request
// handed it on: an expected exception that leaves a handler ends here, its code the status, so
// that the top-level handler does not complete the request a second time. Takes no lock of its
// own.
NTSTATUS NTAPI PivraDispatchFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PIRP request = Irp;
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;

    SEH_TRY {
        switch (irpSp->MinorFunction) {
            case IRP_MN_USER_FS_REQUEST:
                status = PivraUserFsRequest(DeviceObject, &request, &information);
                break;
            case IRP_MN_MOUNT_VOLUME:
                status = PivraMountVolume(DeviceObject, Irp);
                break;
            default:
                status = STATUS_INVALID_PARAMETER;
                break;
        }
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
        information = 0;
    } SEH_END
    if (request != NULL) {
        CompleteRequest(request, status, information);
    }
    return status;
}

// PivraUserFsRequest: the volume's file-system control codes; none is served yet.
NTSTATUS PivraUserFsRequest(PDEVICE_OBJECT DeviceObject, PIRP* Irp, PULONG_PTR Information) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    *Information = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
}

// StartTimeoutThread: starts the mount's time-out thread with the DCB as its context and keeps a
// reference to it in the DCB.
NTSTATUS StartTimeoutThread(struct DCB* Dcb) {
    return StartReferencedSystemThread(TimeoutThreadRoutine, Dcb, &Dcb->TimeoutThreadStopEvent, &Dcb->TimeoutThread);
}

// RegisterUncProviderThread: registers a network mount's device name with the multiple-UNC
// provider from a system thread, so that the registration's handle lives in the System process.
static VOID NTAPI RegisterUncProviderThread(PVOID Context) {
    struct DCB* dcb = (struct DCB*)Context;
    if (dcb->UNCName != NULL && dcb->UNCName->Length != 0) {
        NTSTATUS status = FsRtlRegisterUncProvider(&dcb->MupHandle, dcb->DiskDeviceName, FALSE);
        if (!NT_SUCCESS(status)) {
            dcb->MupHandle = NULL;
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// RegisterUncProvider: registers a network mount with the multiple-UNC provider and waits for the
// registration to finish. A mount with an empty UNC name is not registered.
NTSTATUS RegisterUncProvider(struct DCB* Dcb) {
    return RunInSystemThread(RegisterUncProviderThread, Dcb);
}
