// The unmount asked for on the global device by mount point.
#pragma once

#include "mount/control_blocks.h"

// IOCTL_EVENT_RELEASE on the global device: unmounts the volume at the mount point in the input,
// for the user who mounted it, an administrator or the system (STATUS_ACCESS_DENIED for anyone
// else).
NTSTATUS UnmountByMountPoint(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Whether the device's volume (or, for a disk device, its volume) is mounted.
BOOLEAN IsMounted(PDEVICE_OBJECT DeviceObject);
