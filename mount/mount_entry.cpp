// The driver's list of mounts.

#include "mount/mount_entry.h"

#include "driver/logger.h"

// SameText: whether two texts in fixed fields of Chars code units are equal up to their
// terminators, code unit by code unit. Nothing beyond either field is read.
static BOOLEAN SameText(const wchar_t* Left, const wchar_t* Right, SIZE_T Chars) {
    for (SIZE_T i = 0; i < Chars; i++) {
        if (Left[i] != Right[i]) {
            return FALSE;
        }
        if (Left[i] == L'\0') {
            return TRUE;
        }
    }
    return TRUE;
}

// FindMountEntry: see the header. Walks from the oldest entry and logs what it compares. The
// entry returned stays valid only while the global resource keeps the list from changing.
struct MountEntry* FindMountEntry(PivraGlobal* Global, const struct MountData* Key, BOOLEAN LockGlobal) {
    struct Logger logger = {Global->DeviceObject->DriverObject, 0};
    BOOLEAN byMountPoint = Key->MountPoint[0] != L'\0';
    struct MountEntry* found = NULL;

    LogInfo(&logger, L"Finding mount entry; lockGlobal = %d; mount point = %s.", LockGlobal ? 1 : 0, Key->MountPoint);
    if (LockGlobal) {
        ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    }
    for (PLIST_ENTRY link = Global->MountEntryList.Flink; link != &Global->MountEntryList; link = link->Flink) {
        struct MountEntry* entry = CONTAINING_RECORD(link, struct MountEntry, ListEntry);
        if (byMountPoint) {
            if (!SameText(Key->MountPoint, entry->MountData.MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS)) {
                LogInfo(&logger, L"Skipping entry with non-matching mount point: %s", entry->MountData.MountPoint);
                continue;
            }
            LogInfo(&logger, L"Found entry with matching mount point.");
        } else {
            if (!SameText(Key->DeviceName, entry->MountData.DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS)) {
                continue;
            }
            LogInfo(&logger, L"Found entry with matching device name: %s", entry->MountData.DeviceName);
        }
        found = entry;
        break;
    }
    if (LockGlobal) {
        ExReleaseResourceLite(&Global->Resource);
    }
    if (found != NULL) {
        LogInfo(&logger, L"Mount entry found: %s -> %s", found->MountData.MountPoint, found->MountData.DeviceName);
    } else {
        LogInfo(&logger, L"No mount entry found.");
    }
    return found;
}

// InsertMountEntry: allocates and fills the entry before taking the resource, then appends it.
struct MountEntry* InsertMountEntry(PivraGlobal* Global, const struct MountData* Record, BOOLEAN LockGlobal) {
    struct MountEntry* entry =
        (struct MountEntry*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct MountEntry), PIVRA_POOL_TAG);
    if (entry == NULL) {
        return NULL;
    }
    RtlCopyMemory(&entry->MountData, Record, sizeof(struct MountData));
    if (LockGlobal) {
        ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    }
    InsertTailList(&Global->MountEntryList, &entry->ListEntry);
    if (LockGlobal) {
        ExReleaseResourceLite(&Global->Resource);
    }
    return entry;
}

// RemoveMountEntry: unlinks the entry holding the global resource exclusively (in a critical region
// of its own: the unmount also runs in system threads), then frees it outside the resource.
VOID RemoveMountEntry(PivraGlobal* Global, struct MountEntry* Entry) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    RemoveEntryList(&Entry->ListEntry);
    ExReleaseResourceLite(&Global->Resource);
    KeLeaveCriticalRegion();
    ExFreePoolWithTag(Entry, PIVRA_POOL_TAG);
}
