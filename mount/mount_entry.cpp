// The driver's list of mounts.

#include "mount/mount_entry.h"

#include "base/logger.h"
#include "mount/text.h"

// The characters of a fixed text field before its terminator, as a precision for "%.*s": a field
// that its text fills is read no further than its end.
#define FIELD_CHARS(Field) ((int)BoundedLength((Field), RTL_NUMBER_OF(Field)))

// SameMountPoint: whether two mount points in fixed fields are equal up to their terminators, code
// unit by code unit, upper-cased first when IgnoreCase. Nothing beyond either field is read.
static BOOLEAN SameMountPoint(const wchar_t* Left, const wchar_t* Right, BOOLEAN IgnoreCase) {
    for (SIZE_T i = 0; i < MOUNT_DATA_MOUNT_POINT_CHARS; i++) {
        WCHAR left = Left[i];
        WCHAR right = Right[i];
        if (IgnoreCase) {
            left = RtlUpcaseUnicodeChar(left);
            right = RtlUpcaseUnicodeChar(right);
        }
        if (left != right) {
            return FALSE;
        }
        if (left == L'\0') {
            return TRUE;
        }
    }
    return TRUE;
}

// LogFound: the last message of a search.
static VOID LogFound(struct Logger* Logger, struct MountEntry* Found) {
    if (Found != NULL) {
        LogInfo(Logger, L"Mount entry found: %.*s -> %.*s", FIELD_CHARS(Found->MountData.MountPoint),
                Found->MountData.MountPoint, FIELD_CHARS(Found->MountData.DeviceName), Found->MountData.DeviceName);
    } else {
        LogInfo(Logger, L"No mount entry found.");
    }
}

// FindByMountPoint: FindMountEntry and FindMountEntryAnyCase. Walks from the oldest entry and logs
// what it compares. The entry returned stays valid only while the global resource keeps the list
// from changing.
static struct MountEntry* FindByMountPoint(PivraGlobal* Global, const struct MountData* Key, BOOLEAN LockGlobal,
                                           BOOLEAN IgnoreCase) {
    struct Logger logger = {Global->DeviceObject->DriverObject, 0};
    struct MountEntry* found = NULL;

    LogInfo(&logger, L"Finding mount entry; lockGlobal = %d; mount point = %.*s.", LockGlobal ? 1 : 0,
            FIELD_CHARS(Key->MountPoint), Key->MountPoint);
    if (Key->MountPoint[0] == L'\0') {
        // No mount point: no mount is found by it.
        LogFound(&logger, NULL);
        return NULL;
    }
    if (LockGlobal) {
        ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    }
    for (PLIST_ENTRY link = Global->MountEntryList.Flink; link != &Global->MountEntryList; link = link->Flink) {
        struct MountEntry* entry = CONTAINING_RECORD(link, struct MountEntry, ListEntry);
        if (!SameMountPoint(Key->MountPoint, entry->MountData.MountPoint, IgnoreCase)) {
            LogInfo(&logger, L"Skipping entry with non-matching mount point: %.*s",
                    FIELD_CHARS(entry->MountData.MountPoint), entry->MountData.MountPoint);
            continue;
        }
        LogInfo(&logger, L"Found entry with matching mount point.");
        found = entry;
        break;
    }
    if (LockGlobal) {
        ExReleaseResourceLite(&Global->Resource);
    }
    LogFound(&logger, found);
    return found;
}

// FindMountEntry: see the header.
struct MountEntry* FindMountEntry(PivraGlobal* Global, const struct MountData* Key, BOOLEAN LockGlobal) {
    return FindByMountPoint(Global, Key, LockGlobal, FALSE);
}

// FindMountEntryAnyCase: see the header.
struct MountEntry* FindMountEntryAnyCase(PivraGlobal* Global, const struct MountData* Key, BOOLEAN LockGlobal) {
    return FindByMountPoint(Global, Key, LockGlobal, TRUE);
}

// FindMountEntryOfDcb: see the header. Each mount has one entry, whose record names its DCB.
struct MountEntry* FindMountEntryOfDcb(PivraGlobal* Global, const struct DCB* Dcb, BOOLEAN LockGlobal) {
    struct Logger logger = {Global->DeviceObject->DriverObject, 0};
    struct MountEntry* found = NULL;
    if (LockGlobal) {
        ExAcquireResourceExclusiveLite(&Global->Resource, TRUE);
    }
    for (PLIST_ENTRY link = Global->MountEntryList.Flink; link != &Global->MountEntryList; link = link->Flink) {
        struct MountEntry* entry = CONTAINING_RECORD(link, struct MountEntry, ListEntry);
        if (entry->MountData.Dcb == (uint64_t)(ULONG_PTR)Dcb) {
            LogInfo(&logger, L"Found entry with matching device name: %.*s", FIELD_CHARS(entry->MountData.DeviceName),
                    entry->MountData.DeviceName);
            found = entry;
            break;
        }
    }
    if (LockGlobal) {
        ExReleaseResourceLite(&Global->Resource);
    }
    LogFound(&logger, found);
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
