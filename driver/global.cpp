// The global record and the global devices.

#include "driver/driver.h"
#include "bridge/irp_list.h"
#include "ops/cleanup.h"
#include "ops/create.h"
#include "ops/flush.h"
#include "ops/lock_control.h"
#include "ops/query_information.h"
#include "ops/directory_control.h"
#include "ops/read.h"
#include "ops/write.h"
#include "ops/security.h"
#include "ops/volume_information.h"
#include "ops/set_information.h"
#include "mount/control_blocks.h"
#include "mount/device_deletion.h"

// CreateGlobalDevices: creates the global control device (its extension is the global record),
// the disk and CD-ROM file-system devices and the global device's symbolic link; fills the record,
// starts the device-deletion thread and registers the two file systems. Each failing step removes
// exactly the devices created before it and returns its status. Runs alone, in DriverEntry.
NTSTATUS CreateGlobalDevices(PDRIVER_OBJECT DriverObject, PivraGlobal** Global) {
    UNICODE_STRING deviceName = RTL_CONSTANT_STRING(PIVRA_GLOBAL_DEVICE_NAME);
    UNICODE_STRING linkName = RTL_CONSTANT_STRING(PIVRA_GLOBAL_SYMBOLIC_LINK_NAME);
    UNICODE_STRING fsDiskName = RTL_CONSTANT_STRING(PIVRA_FS_DISK_DEVICE_NAME);
    UNICODE_STRING fsCdName = RTL_CONSTANT_STRING(PIVRA_FS_CDROM_DEVICE_NAME);
    UNICODE_STRING sddl = RTL_CONSTANT_STRING(PIVRA_GLOBAL_DEVICE_SDDL);
    PDEVICE_OBJECT deviceObject = NULL;
    PDEVICE_OBJECT fsDiskDeviceObject = NULL;
    PDEVICE_OBJECT fsCdDeviceObject = NULL;

    *Global = NULL;
    NTSTATUS status = IoCreateDeviceSecure(DriverObject, sizeof(PivraGlobal), &deviceName, FILE_DEVICE_UNKNOWN, 0,
                                           FALSE, &sddl, NULL, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoCreateDeviceSecure(DriverObject, 0, &fsDiskName, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &sddl,
                                  NULL, &fsDiskDeviceObject);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(deviceObject);
        return status;
    }
    status = IoCreateDeviceSecure(DriverObject, 0, &fsCdName, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &sddl, NULL,
                                  &fsCdDeviceObject);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fsDiskDeviceObject);
        IoDeleteDevice(deviceObject);
        return status;
    }
    ObfReferenceObject(deviceObject);
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fsCdDeviceObject);
        IoDeleteDevice(fsDiskDeviceObject);
        IoDeleteDevice(deviceObject);
        // The extra reference taken for the link would otherwise keep the device forever.
        ObfDereferenceObject(deviceObject);
        return status;
    }

    PivraGlobal* global = (PivraGlobal*)deviceObject->DeviceExtension;
    static const GUID driverId = PIVRA_DRIVER_ID_INITIALIZER;
    global->DeviceObject = deviceObject;
    global->FsDiskDeviceObject = fsDiskDeviceObject;
    global->FsCdDeviceObject = fsCdDeviceObject;
    global->MountId = 0;
    global->DriverId = driverId;
    // The operations that finish what the bridge parked for them.
    global->ReplyCompletion[IRP_MJ_CREATE] = PivraCompleteCreate;
    global->ReplyCompletion[IRP_MJ_CLEANUP] = PivraCompleteCleanup;
    global->ReplyCompletion[IRP_MJ_QUERY_INFORMATION] = PivraCompleteQueryInformation;
    global->ReplyCompletion[IRP_MJ_DIRECTORY_CONTROL] = PivraCompleteDirectoryControl;
    global->ReplyCompletion[IRP_MJ_READ] = PivraCompleteRead;
    global->ReplyCompletion[IRP_MJ_WRITE] = PivraCompleteWrite;
    global->ReplyCompletion[IRP_MJ_FLUSH_BUFFERS] = PivraCompleteFlush;
    global->ReplyCompletion[IRP_MJ_LOCK_CONTROL] = PivraCompleteLock;
    global->ReplyCompletion[IRP_MJ_QUERY_SECURITY] = PivraCompleteQuerySecurity;
    global->ReplyCompletion[IRP_MJ_SET_SECURITY] = PivraCompleteSetSecurity;
    global->QueryVolumeCompletion = PivraCompleteQueryVolumeInformation;
    global->ReplyCompletion[IRP_MJ_SET_INFORMATION] = PivraCompleteSetInformation;
    global->FinishCreate = CompleteCreateWithStatus;
    InitializeIrpList(&global->PendingService);
    InitializeIrpList(&global->NotifyService);
    InitializeListHead(&global->MountEntryList);
    InitializeListHead(&global->DeletedDeviceList);
    ExInitializeResourceLite(&global->Resource);
    global->Identifier.Type = GLOBAL_IDENTIFIER_TYPE;
    global->Identifier.Size = sizeof(PivraGlobal);
    KeInitializeEvent(&global->KillDeleteDeviceEvent, NotificationEvent, FALSE);

    // Without the thread the driver still runs; it only loses deferred device deletion.
    StartDeviceDeleteThread(global);

    fsDiskDeviceObject->Flags |= DO_DIRECT_IO | DO_LOW_PRIORITY_FILESYSTEM;
    fsDiskDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    fsCdDeviceObject->Flags |= DO_DIRECT_IO | DO_LOW_PRIORITY_FILESYSTEM;
    fsCdDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    IoRegisterFileSystem(fsDiskDeviceObject);
    IoRegisterFileSystem(fsCdDeviceObject);
    ObfReferenceObject(fsDiskDeviceObject);
    ObfReferenceObject(fsCdDeviceObject);

    *Global = global;
    return STATUS_SUCCESS;
}

// DeleteGlobalDevices: stops and waits for the device-deletion thread, deletes the queued devices
// that no handle refers to, deletes the symbolic link, unregisters the file systems, deletes the
// three devices and the global resource, then drops the extra references taken at creation, which
// kept the global record valid until here. Runs alone, at unload (once every mount has ended) or
// on a failed DriverEntry.
VOID DeleteGlobalDevices(PivraGlobal* Global) {
    UNICODE_STRING linkName = RTL_CONSTANT_STRING(PIVRA_GLOBAL_SYMBOLIC_LINK_NAME);
    PDEVICE_OBJECT deviceObject = Global->DeviceObject;
    PDEVICE_OBJECT fsDiskDeviceObject = Global->FsDiskDeviceObject;
    PDEVICE_OBJECT fsCdDeviceObject = Global->FsCdDeviceObject;

    KeSetEvent(&Global->KillDeleteDeviceEvent, 0, FALSE);
    if (Global->DeviceDeleteThread != NULL) {
        KeWaitForSingleObject(Global->DeviceDeleteThread, Executive, KernelMode, FALSE, NULL);
        ObfDereferenceObject(Global->DeviceDeleteThread);
        Global->DeviceDeleteThread = NULL;
    }
    // Devices of unmounted volumes that no handle refers to go now, whatever their passes.
    DeleteUnusedDevicesAtUnload(Global);
    IoDeleteSymbolicLink(&linkName);
    IoUnregisterFileSystem(fsDiskDeviceObject);
    IoUnregisterFileSystem(fsCdDeviceObject);
    IoDeleteDevice(fsDiskDeviceObject);
    IoDeleteDevice(fsCdDeviceObject);
    IoDeleteDevice(deviceObject);
    ExDeleteResourceLite(&Global->Resource);
    ObfDereferenceObject(fsDiskDeviceObject);
    ObfDereferenceObject(fsCdDeviceObject);
    ObfDereferenceObject(deviceObject);
}
