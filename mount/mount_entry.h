// The driver's list of mounts: one entry per live mount, on PivraGlobal.MountEntryList, guarded by
// the global resource. It is how a mount is found by mount point or by device name.
#pragma once

#include "driver/driver.h"
#include "include/events.h"

struct MountEntry {
    LIST_ENTRY ListEntry;
    struct MountData MountData;  // the mount's names and devices, as IOCTL_GET_MOUNT_LIST shows it
};

// The oldest entry whose mount point is exactly Key's (case-sensitive) or, when Key's mount point
// is empty, whose device name is exactly Key's; null when there is none. With LockGlobal the
// global resource is taken exclusively for the walk (the caller is in a critical region); without
// it the caller already holds the resource.
struct MountEntry* FindMountEntry(PivraGlobal* Global, const struct MountData* Key, BOOLEAN LockGlobal);

// Appends a copy of Record to the list; null when no entry can be allocated. LockGlobal as above.
struct MountEntry* InsertMountEntry(PivraGlobal* Global, const struct MountData* Record, BOOLEAN LockGlobal);

// Unlinks the entry under the global resource and frees it.
VOID RemoveMountEntry(PivraGlobal* Global, struct MountEntry* Entry);
