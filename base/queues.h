// The records of the queues between the driver and the service: a list of parked requests or
// messages with its not-empty event and spin lock, and the record of one parked request. The
// bridge owns the routines that work on them (bridge/irp_list.h).
#pragma once

#include "base/kernel.h"
#include "base/caller_rights.h"
#include "include/events.h"

// A list of parked requests (IrpEntry) or of messages, oldest first.
struct IrpList {
    LIST_ENTRY ListHead;
    KEVENT NotEmpty;     // set whenever an entry is added; cleared by whoever empties the list
    KSPIN_LOCK SpinLock;  // guards the list, its entries' links and their CancelRoutineFreeMemory
    BOOLEAN Closed;       // set under SpinLock by whoever empties the list for good (the unmount, the
                          // unload): nothing is parked or queued in it afterwards
};

// Flags of an IrpEntry.
#define IRP_ENTRY_BUFFER_LOCKED 0x1  // the completion must unlock and free the caller's buffer MDL
#define IRP_ENTRY_CANCEL_HANDED_OVER 0x2  // a create's cancel routine has run and left the create
                                          // parked for whoever takes the entry next to complete

// The record of one parked request; from the IrpEntry lookaside list.
struct IrpEntry {
    LIST_ENTRY ListEntry;  // points to itself when the entry is in no list
    ULONG SerialNumber;    // the request's message; 0 for parked waits and parked creates
    PIRP Irp;              // null once the request was taken away
    PIO_STACK_LOCATION IrpSp;
    PFILE_OBJECT FileObject;
    BOOLEAN CancelRoutineFreeMemory;
    NTSTATUS AsyncStatus;  // a failure makes the entry due at the next time-out check
    ULONG Flags;
    LONGLONG Deadline;     // tick count at which the request times out; 0 for a cancelled create
    struct IrpList* IrpList;
    struct CallerRights Caller;  // who parked a global wait: it receives only notices of its user's
                                 // mounts (all of them when privileged); empty for other requests
};

// The driver-context slots of a parked request: its entry, and a large write's full message.
#define IRP_ENTRY_SLOT(Irp) ((Irp)->Tail.Overlay.DriverContext[3])
#define IRP_FULL_MESSAGE_SLOT(Irp) ((Irp)->Tail.Overlay.DriverContext[2])

// The completion of a parked request: called with the entry (which the caller recycles afterwards)
// and the service's reply; it completes the request. The volume-information completion also gets
// the volume device.
typedef VOID PIVRA_REPLY_COMPLETION(struct IrpEntry* Entry, struct EventInformation* Reply);
typedef VOID PIVRA_VOLUME_REPLY_COMPLETION(struct IrpEntry* Entry, struct EventInformation* Reply,
                                           PDEVICE_OBJECT VolumeDeviceObject);

// Ends a parked create as if the service had failed it with Status, undoing its open.
typedef VOID PIVRA_CREATE_FINISHER(PDEVICE_OBJECT DiskDeviceObject, struct IrpEntry* Entry, NTSTATUS Status);
