// The driver's base: the global record, the identifiers of the control blocks, the pool tag, the
// lookaside lists, the going-away predicates of devices and volumes, and request completion.
// Every subsystem of the driver stands on this header; it includes none of theirs.
#pragma once

#include "base/kernel.h"
#include "base/queues.h"
#include "include/public.h"

// Every allocation of the driver carries this pool tag ("PIVR" in memory).
#define PIVRA_POOL_TAG 'RVIP'

// The tag at the start of every control block, and the block's size.
struct Identifier {
    ULONG Type;
    ULONG Size;
};

#define GLOBAL_IDENTIFIER_TYPE 0x3A44474C      // "LGD:"
#define DCB_IDENTIFIER_TYPE 0x3A474342         // "BCG:"
#define VCB_IDENTIFIER_TYPE 0x3A564342         // "BCV:"
#define FCB_IDENTIFIER_TYPE 0x3A464342         // "BCF:"
#define CCB_IDENTIFIER_TYPE 0x3A434342         // "BCC:"
#define FREED_FCB_IDENTIFIER_TYPE 0x3A464643   // "CFF:"

// The security of the global devices: system all access; administrators and everyone read,
// write and execute; restricted code read and execute.
#define PIVRA_GLOBAL_DEVICE_SDDL L"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGX;;;RC)"

// The driver's single global record: the extension of the global control device.
struct PivraGlobal {
    struct Identifier Identifier;
    ERESOURCE Resource;                // guards MountEntryList and DeletedDeviceList
    PDEVICE_OBJECT DeviceObject;       // the global control device
    PDEVICE_OBJECT FsDiskDeviceObject;
    PDEVICE_OBJECT FsCdDeviceObject;
    ULONG MountId;                     // mount counter, incremented atomically per mount
    IrpList PendingService;            // parked IOCTL_GLOBAL_EVENT_WAIT requests
    IrpList NotifyService;             // unmount notices waiting for the service
    PKTHREAD DeviceDeleteThread;       // referenced
    LIST_ENTRY MountEntryList;
    LIST_ENTRY DeletedDeviceList;
    KEVENT KillDeleteDeviceEvent;      // set once, at unload, to end the device-deletion thread
    GUID DriverId;
    // What the bridge hands the service's replies and the creates it ends to, by major function:
    // the operations live above the bridge, so the driver's entry installs them. An empty slot
    // completes the request with the reply's status.
    PIVRA_REPLY_COMPLETION* ReplyCompletion[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PIVRA_CREATE_FINISHER* FinishCreate;
    // The volume-information completion, which also needs the volume device.
    PIVRA_VOLUME_REPLY_COMPLETION* QueryVolumeCompletion;
};

// The driver's lookaside lists.
extern NPAGED_LOOKASIDE_LIST PivraIrpEntryLookasideList;
extern LOOKASIDE_LIST_EX PivraCcbLookasideList;
extern LOOKASIDE_LIST_EX PivraFcbLookasideList;
extern LOOKASIDE_LIST_EX PivraEResourceLookasideList;

// The flags word of a device object's system extension, which the kit's headers do not show:
// the system extension starts with these members on every x64 system.
struct DeviceObjectExtensionView {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG PowerFlags;
    PVOID Dope;
    ULONG ExtensionFlags;
};

// ExtensionFlags: unload pending, delete pending, remove pending, remove processed.
#define DEVICE_EXTENSION_GOING_AWAY_FLAGS 0xF

// The going-away predicates of devices and volumes.
BOOLEAN IsDeletePending(PDEVICE_OBJECT DeviceObject);
BOOLEAN IsUnmountPendingVcb(struct VCB* Vcb);
BOOLEAN IsUnmountPending(PDEVICE_OBJECT DeviceObject);
// The VCB behind a device's volume (a disk device's DCB leads to it); null when there is none. The
// block is a VCB only when its identifier says so.
struct VCB* VolumeOfDevice(PDEVICE_OBJECT DeviceObject);

// Completes a request with a status and information, unless the status is STATUS_PENDING (the
// request then stays with its owner). 0xFFFFFFFF becomes STATUS_INVALID_PARAMETER; a missing
// request is ignored.
VOID CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
