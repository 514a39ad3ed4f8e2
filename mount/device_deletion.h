// The deferred deletion of the devices of unmounted volumes: the unmount removes the mount entry
// and queues the devices; the device-deletion thread deletes them once nothing refers to them.
#pragma once

#include "mount/control_blocks.h"

// Removes the mount entry (and a network mount's UNC registration) and queues the devices for
// deletion.
VOID DeleteDeviceObjects(struct DCB* Dcb);

// One device pair waiting for deletion, on PivraGlobal.DeletedDeviceList.
struct DeferredDeletion {
    LIST_ENTRY ListEntry;
    PDEVICE_OBJECT DiskDeviceObject;    // null once deleted
    PDEVICE_OBJECT VolumeDeviceObject;  // null when there was none or once deleted
    volatile LONG SweepCount;           // passes of the deletion thread that have seen the entry
};

// Queues the devices for deletion; null (nothing queued) when no entry can be allocated.
struct DeferredDeletion* QueueDeferredDeletion(PivraGlobal* Global, PDEVICE_OBJECT DiskDevice,
                                               PDEVICE_OBJECT VolumeDevice);

// The device-deletion thread: wakes at once and then every 5000 ms until the global record's
// KillDeleteDeviceEvent is set; each wake-up is one pass of SweepDeletedDevices.
KSTART_ROUTINE DeviceDeletionRoutine;

// One pass of the deletion thread: deletes the queued devices that have waited four passes and
// that no handle refers to any more.
VOID SweepDeletedDevices(PivraGlobal* Global);

// The driver is unloading: deletes at once, whatever their passes, the queued devices that no
// handle refers to. A device that a handle still refers to stays, and the platform reports it as
// left by the unload. Runs after the deletion thread has ended and every mount thread was waited
// for.
VOID DeleteUnusedDevicesAtUnload(PivraGlobal* Global);
