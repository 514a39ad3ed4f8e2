// The driver's list of mounts: one entry per live mount, on PivraGlobal.MountEntryList, guarded by
// the global resource.
#pragma once

#include "driver/driver.h"
#include "include/events.h"

struct MountEntry {
    LIST_ENTRY ListEntry;
    struct MountData MountData;  // the mount's names and devices, as IOCTL_GET_MOUNT_LIST shows it
};
