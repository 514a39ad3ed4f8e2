// The mounts that the driver's unload ends: the driver does not go while volumes stay mounted on
// it.
#pragma once

#include "mount/control_blocks.h"

// The driver is unloading: unmounts every mount still in the list, as IOCTL_EVENT_RELEASE would
// (a disk device whose volume never mounted goes the same way without one), each with no resource
// held while it waits for the mount's threads. Runs at unload, before the deletion thread stops.
VOID UnmountAllAtUnload(PivraGlobal* Global);

// The driver is unloading and every mount has ended: waits, with no resource held, for the mount
// threads that the devices waiting for deletion still refer to (those of an unmount that ran on
// the thread itself) and drops those references. Afterwards no mount thread runs.
VOID WaitForMountThreadsAtUnload(PivraGlobal* Global);
