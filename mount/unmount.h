// The end of a mount: the unmount of a volume and the deferred deletion of its devices.
#pragma once

#include "mount/control_blocks.h"

// Unmounts the volume of a volume device, once: removes the mount point, marks the volume and the
// disk device as going away, fails every request waiting on the service, stops the mount's
// threads, waits for running disk-device requests and queues the devices for deletion. Request is
// the request that asked for it (its remove-lock tag), or null.
NTSTATUS PivraEventRelease(PDEVICE_OBJECT DeviceObject, PIRP Request);

// IOCTL_EVENT_RELEASE on the global device: unmounts the volume at the mount point in the input.
NTSTATUS UnmountByMountPoint(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Tells the service through a global message that the mount is going away, then unmounts it.
VOID UnmountWithNotice(struct DCB* Dcb);

// Tell the mount's time-out and delivery threads to stop; wait for them only when they had been
// told before.
VOID StopTimeoutThread(struct DCB* Dcb);
VOID StopDeliveryThread(struct DCB* Dcb);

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

// One pass of the deletion thread: deletes the queued devices that have waited four passes and
// that no handle refers to any more.
VOID SweepDeletedDevices(PivraGlobal* Global);

// Whether the device's volume (or, for a disk device, its volume) is mounted.
BOOLEAN IsMounted(PDEVICE_OBJECT DeviceObject);

// The driver is unloading: unmounts every mount still in the list, as IOCTL_EVENT_RELEASE would
// (a disk device whose volume never mounted goes the same way without one). Runs at unload, before
// the deletion thread stops.
VOID UnmountAllAtUnload(PivraGlobal* Global);

// The driver is unloading: deletes at once, whatever their passes, the queued devices that no
// handle refers to. A device that a handle still refers to stays, and the platform reports it as
// left by the unload.
VOID DeleteUnusedDevicesAtUnload(PivraGlobal* Global);
