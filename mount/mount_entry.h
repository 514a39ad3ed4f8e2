// The driver's list of mounts: one entry per live mount, on PivraGlobal.MountEntryList, guarded by
// the global resource. It is how a mount is found by its mount point, or by its DCB.
#pragma once

#include "base/global.h"
#include "include/events.h"

struct DCB;

struct MountEntry {
    LIST_ENTRY ListEntry;
    struct MountData MountData;  // the mount's names and devices (the mount list shows ids for the addresses)
};

// The oldest entry whose mount point is exactly Key's (case-sensitive); null when there is none or
// Key's mount point is empty. With LockGlobal the global resource is taken exclusively for the walk
// (the caller is in a critical region); without it the caller already holds the resource.
struct MountEntry* FindMountEntry(PivraGlobal* Global, const struct MountData* Key, BOOLEAN LockGlobal);

// As FindMountEntry, with the mount points compared as the object namespace compares names: without
// regard to case. Two mount points that differ only in case name the same link.
struct MountEntry* FindMountEntryAnyCase(PivraGlobal* Global, const struct MountData* Key, BOOLEAN LockGlobal);

// The entry of the mount whose DCB is Dcb, or null. A mount's record carries its device name cut
// to the record's field, which two network mounts can share: the DCB tells them apart. Dcb is only
// compared, never read. LockGlobal as above.
struct MountEntry* FindMountEntryOfDcb(PivraGlobal* Global, const struct DCB* Dcb, BOOLEAN LockGlobal);

// Appends a copy of Record to the list; null when no entry can be allocated. LockGlobal as above.
struct MountEntry* InsertMountEntry(PivraGlobal* Global, const struct MountData* Record, BOOLEAN LockGlobal);

// Unlinks the entry under the global resource and frees it.
VOID RemoveMountEntry(PivraGlobal* Global, struct MountEntry* Entry);
