// File control blocks: one per open path of a volume, found by name, counted by reference.

#include "files/fcb.h"

#include "files/locks.h"

// The FCB header: version 3 layout, and the sizes a new FCB reports until the service says more.
#define FCB_HEADER_VERSION 3
#define FCB_INITIAL_SIZE 4096
#define FCB_INITIAL_VALID_DATA_LENGTH 0x7FFFFFFFFFFFFFFFLL

// NameEquals: whether the FCB's name and the given one are equal, case-insensitively unless
// CaseSensitive; both are read only as far as their lengths.
static BOOLEAN NameEquals(struct FCB* Fcb, PCUNICODE_STRING Name, BOOLEAN CaseSensitive) {
    return Fcb->FileName.Length == Name->Length && RtlEqualUnicodeString(&Fcb->FileName, Name, !CaseSensitive);
}

// IsExactly: whether a counted name is exactly Text, case included.
static BOOLEAN IsExactly(PCUNICODE_STRING Name, PCWSTR Text) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, Text);
    return RtlEqualUnicodeString(Name, &text, FALSE);
}

// The FCB index (VCB.FcbIndex) is open addressing with linear probing over slots that hold an FCB
// and the hash of its upcased name, so that a lookup in either case meets every candidate along one
// probe sequence. FCBs whose names are equal ignoring case share a hash and so a home slot, and
// linear probing keeps the entries of one home slot in the order they came (an insertion takes the
// first free slot after them; a removal shifts later entries back without one passing another);
// tables are built from the list in its order. So the first match along a probe sequence is the
// first match in the list, as the walk finds it.
struct FcbIndexSlot {
    struct FCB* Fcb;  // null when the slot is free
    ULONG Hash;
};

// Below this many FCBs the list is walked and there is no table; a table has at least
// FCB_INDEX_MIN_SIZE slots and is made twice as large when it would become more than half full.
#define FCB_INDEX_MIN_FCBS 16
#define FCB_INDEX_MIN_SIZE 64
#define FCB_INDEX_MAX_SIZE 0x40000000u

// FcbNameHash: a hash of the name's upcased characters, so that names equal ignoring case hash
// alike. Reads the name only.
static ULONG FcbNameHash(PCUNICODE_STRING Name) {
    ULONG hash = 2166136261u;
    for (USHORT i = 0; i < Name->Length / sizeof(WCHAR); i++) {
        hash = (hash ^ (ULONG)RtlUpcaseUnicodeChar(Name->Buffer[i])) * 16777619u;
    }
    hash ^= hash >> 16;
    hash *= 0x85EBCA6Bu;
    hash ^= hash >> 13;
    hash *= 0xC2B2AE35u;
    hash ^= hash >> 16;
    return hash;
}

// FcbIndexPlace: puts an FCB in the first free slot of its probe sequence; the table has one.
static VOID FcbIndexPlace(struct FcbIndexSlot* Table, ULONG Size, struct FCB* Fcb, ULONG Hash) {
    ULONG mask = Size - 1;
    ULONG at = Hash & mask;
    while (Table[at].Fcb != NULL) {
        at = (at + 1) & mask;
    }
    Table[at].Fcb = Fcb;
    Table[at].Hash = Hash;
}

// FcbIndexDrop: frees the VCB's table; the list is walked from then on. The caller holds the VCB
// resource exclusively.
static VOID FcbIndexDrop(struct VCB* Vcb) {
    if (Vcb->FcbIndex != NULL) {
        ExFreePoolWithTag(Vcb->FcbIndex, PIVRA_POOL_TAG);
    }
    Vcb->FcbIndex = NULL;
    Vcb->FcbIndexSize = 0;
    Vcb->FcbIndexCount = 0;
}

// FcbIndexBuild: a new table of Size slots (a power of two, more than the FCBs) holding every FCB
// of the list in list order, in place of the VCB's table, which is freed. FALSE without memory, the
// old table kept. The caller holds the VCB resource exclusively.
static BOOLEAN FcbIndexBuild(struct VCB* Vcb, ULONG Size) {
    struct FcbIndexSlot* table = (struct FcbIndexSlot*)ExAllocatePool2(
        POOL_FLAG_NON_PAGED, (SIZE_T)Size * sizeof(struct FcbIndexSlot), PIVRA_POOL_TAG);
    if (table == NULL) {
        return FALSE;
    }
    RtlZeroMemory(table, (SIZE_T)Size * sizeof(struct FcbIndexSlot));
    ULONG count = 0;
    for (PLIST_ENTRY link = Vcb->FcbList.Flink; link != &Vcb->FcbList; link = link->Flink) {
        struct FCB* fcb = CONTAINING_RECORD(link, struct FCB, VcbLink);
        FcbIndexPlace(table, Size, fcb, FcbNameHash(&fcb->FileName));
        count++;
    }
    FcbIndexDrop(Vcb);
    Vcb->FcbIndex = table;
    Vcb->FcbIndexSize = Size;
    Vcb->FcbIndexCount = count;
    return TRUE;
}

// FcbIndexInsert: adds an FCB just linked at the tail of the list: makes the table once the list
// is long enough, grows it before it is more than half full. Without memory for a larger table the
// FCB goes into the one there is while a slot stays free, and the table is dropped otherwise. The
// caller holds the VCB resource exclusively.
static VOID FcbIndexInsert(struct VCB* Vcb, struct FCB* Fcb) {
    if (Vcb->FcbIndex == NULL) {
        ULONG listed = (ULONG)(Vcb->FcbAllocated - Vcb->FcbFreed);
        if (listed >= FCB_INDEX_MIN_FCBS && listed < FCB_INDEX_MAX_SIZE / 4) {
            ULONG size = FCB_INDEX_MIN_SIZE;
            while (size < listed * 4) {
                size *= 2;
            }
            FcbIndexBuild(Vcb, size);  // the list holds the new FCB already
        }
        return;
    }
    if ((Vcb->FcbIndexCount + 1) * 2 > Vcb->FcbIndexSize && Vcb->FcbIndexSize < FCB_INDEX_MAX_SIZE &&
        FcbIndexBuild(Vcb, Vcb->FcbIndexSize * 2)) {
        return;
    }
    if (Vcb->FcbIndexCount + 1 < Vcb->FcbIndexSize) {
        FcbIndexPlace(Vcb->FcbIndex, Vcb->FcbIndexSize, Fcb, FcbNameHash(&Fcb->FileName));
        Vcb->FcbIndexCount++;
        return;
    }
    FcbIndexDrop(Vcb);
}

// FcbIndexRemove: takes an FCB that leaves the list out of the table, shifting back the entries
// after it that may move, and frees the table with the last FCB. The caller holds the VCB resource
// exclusively; the FCB still has its name.
static VOID FcbIndexRemove(struct VCB* Vcb, struct FCB* Fcb) {
    struct FcbIndexSlot* table = Vcb->FcbIndex;
    if (table == NULL) {
        return;
    }
    ULONG mask = Vcb->FcbIndexSize - 1;
    ULONG hole = FcbNameHash(&Fcb->FileName) & mask;
    while (table[hole].Fcb != Fcb) {
        if (table[hole].Fcb == NULL) {
            return;
        }
        hole = (hole + 1) & mask;
    }
    for (ULONG next = (hole + 1) & mask; table[next].Fcb != NULL; next = (next + 1) & mask) {
        // The entry may fill the hole unless its home slot lies after the hole, up to the entry.
        ULONG home = table[next].Hash & mask;
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            table[hole] = table[next];
            hole = next;
        }
    }
    table[hole].Fcb = NULL;
    table[hole].Hash = 0;
    Vcb->FcbIndexCount--;
    if (Vcb->FcbIndexCount == 0) {
        FcbIndexDrop(Vcb);
    }
}

// FcbIndexFind: the first FCB of the table's probe sequence for Name whose name matches in full;
// null when none does. The caller holds the VCB resource and the VCB has a table.
static struct FCB* FcbIndexFind(struct VCB* Vcb, PCUNICODE_STRING Name, BOOLEAN CaseSensitive) {
    struct FcbIndexSlot* table = Vcb->FcbIndex;
    ULONG mask = Vcb->FcbIndexSize - 1;
    ULONG hash = FcbNameHash(Name);
    for (ULONG at = hash & mask; table[at].Fcb != NULL; at = (at + 1) & mask) {
        if (table[at].Hash == hash && NameEquals(table[at].Fcb, Name, CaseSensitive)) {
            return table[at].Fcb;
        }
    }
    return NULL;
}

// PivraNewFCB: see the header. The FCB and its main resource come from their lookaside lists;
// RefCount stays 0 for the caller's first reference. Runs with the VCB resource held exclusively.
struct FCB* PivraNewFCB(struct VCB* Vcb, PWCHAR Name, USHORT LengthBytes) {
    struct FCB* fcb = (struct FCB*)ExAllocateFromLookasideListEx(&PivraFcbLookasideList);
    PERESOURCE mainResource = (PERESOURCE)ExAllocateFromLookasideListEx(&PivraEResourceLookasideList);
    if (fcb == NULL) {
        if (mainResource != NULL) {
            ExFreeToLookasideListEx(&PivraEResourceLookasideList, mainResource);
        }
        return NULL;
    }
    if (mainResource == NULL) {
        ExFreeToLookasideListEx(&PivraFcbLookasideList, fcb);
        return NULL;
    }
    RtlZeroMemory(fcb, sizeof(*fcb));
    fcb->Identifier.Type = FCB_IDENTIFIER_TYPE;
    fcb->Identifier.Size = sizeof(struct FCB);
    fcb->Vcb = Vcb;
    ExInitializeResourceLite(&fcb->PagingIoResource);
    ExInitializeResourceLite(mainResource);
    ExInitializeFastMutex(&fcb->HeaderMutex);

    fcb->Header.Flags |= FSRTL_FLAG_ADVANCED_HEADER;
    fcb->Header.IsFastIoPossible = FastIoIsNotPossible;
    fcb->Header.Flags2 |= FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    fcb->Header.Version = FCB_HEADER_VERSION;
    fcb->Header.Resource = mainResource;
    fcb->Header.PagingIoResource = &fcb->PagingIoResource;
    fcb->Header.AllocationSize.QuadPart = FCB_INITIAL_SIZE;
    fcb->Header.FileSize.QuadPart = FCB_INITIAL_SIZE;
    fcb->Header.ValidDataLength.QuadPart = FCB_INITIAL_VALID_DATA_LENGTH;
    fcb->Header.FastMutex = &fcb->HeaderMutex;
    InitializeListHead(&fcb->Header.FilterContexts);
    FsRtlInitializeOplock(&fcb->Header.Oplock);
    // Paired with the uninitialise at the last free, so that lock records a process leaves on the
    // file go with the FCB.
    FsRtlInitializeFileLock(&fcb->FileLock, NULL, NULL);

    fcb->FileName.Buffer = Name;
    fcb->FileName.Length = LengthBytes;
    fcb->FileName.MaximumLength = LengthBytes;

    InitializeListHead(&fcb->CcbList);
    InsertTailList(&Vcb->FcbList, &fcb->VcbLink);
    InterlockedIncrement(&Vcb->FcbAllocated);
    InterlockedAnd64(&Vcb->ValidFcbMask, (LONG64)(ULONG_PTR)fcb);
    FcbIndexInsert(Vcb, fcb);
    return fcb;
}

// PivraGetFCB: see the header. The first FCB of the list whose name matches in full wins, found
// through the index when the volume has one; a new one named after the keepalive or the
// notification file never sends its requests to the service.
struct FCB* PivraGetFCB(struct VCB* Vcb, PWCHAR Name, USHORT LengthBytes, BOOLEAN CaseSensitive) {
    UNICODE_STRING name;
    struct FCB* found = NULL;
    name.Buffer = Name;
    name.Length = LengthBytes;
    name.MaximumLength = LengthBytes;

    LockVcb(Vcb, TRUE, "PivraGetFCB:110");
    if (Vcb->FcbIndex != NULL) {
        found = FcbIndexFind(Vcb, &name, CaseSensitive);
    } else {
        for (PLIST_ENTRY link = Vcb->FcbList.Flink; link != &Vcb->FcbList; link = link->Flink) {
            struct FCB* fcb = CONTAINING_RECORD(link, struct FCB, VcbLink);
            if (NameEquals(fcb, &name, CaseSensitive)) {
                found = fcb;
                break;
            }
        }
    }
    if (found != NULL) {
        ExFreePoolWithTag(Name, PIVRA_POOL_TAG);
    } else {
        found = PivraNewFCB(Vcb, Name, LengthBytes);
        if (found == NULL) {
            ExFreePoolWithTag(Name, PIVRA_POOL_TAG);
            UnlockVcb(Vcb);
            return NULL;
        }
        if (IsExactly(&found->FileName, PIVRA_KEEPALIVE_FILE_NAME)) {
            found->IsKeepalive = 1;
            found->BlockUserModeDispatch = 1;
        } else if (IsExactly(&found->FileName, PIVRA_NOTIFICATION_FILE_NAME)) {
            found->BlockUserModeDispatch = 1;
        }
    }
    InterlockedIncrement(&found->RefCount);
    UnlockVcb(Vcb);
    return found;
}

// CallerTrace: two words that say where a refused free came from: the first return address, and
// the low 20 bits of the next three packed into one word.
static VOID CallerTrace(ULONG64* First, ULONG64* Packed) {
    PVOID frames[4] = {NULL, NULL, NULL, NULL};
    RtlCaptureStackBackTrace(1, 4, frames, NULL);
    *First = (ULONG64)(ULONG_PTR)frames[0];
    *Packed = (((ULONG64)(ULONG_PTR)frames[1] & 0xFFFFF) << 40) | (((ULONG64)(ULONG_PTR)frames[2] & 0xFFFFF) << 20) |
              ((ULONG64)(ULONG_PTR)frames[3] & 0xFFFFF);
}

// PivraFreeFCB: see the header. The three checks run before anything is touched; the last reference
// unlinks the FCB, tears down what the header and the oplock hold, marks the block freed and gives
// the FCB and its main resource back to their lists.
NTSTATUS PivraFreeFCB(struct VCB* Vcb, struct FCB* Fcb) {
    struct Logger logger = {Vcb->DeviceObject != NULL ? Vcb->DeviceObject->DriverObject : NULL, 0};
    ULONG64 first = 0;
    ULONG64 packed = 0;

    if (Vcb->Identifier.Type != VCB_IDENTIFIER_TYPE) {
        CallerTrace(&first, &packed);
        return LogError(&logger, STATUS_INVALID_PARAMETER,
                        L"Freeing an FCB with an invalid VCB at %I64x:%I64x, identifier type: %x", first, packed,
                        Vcb->Identifier.Type);
    }
    // Read atomically: new FCBs of other threads AND themselves into the mask meanwhile.
    LONG64 mask = InterlockedOr64(&Vcb->ValidFcbMask, 0);
    if (((LONG64)(ULONG_PTR)Fcb & mask) != mask) {
        CallerTrace(&first, &packed);
        return LogError(&logger, STATUS_INVALID_PARAMETER,
                        L"Freeing invalid FCB at %I64x:%I64x: %I64x, which does not match mask: %I64x", first, packed,
                        (ULONG64)(ULONG_PTR)Fcb, (ULONG64)mask);
    }
    if (Fcb->Identifier.Type != FCB_IDENTIFIER_TYPE) {
        CallerTrace(&first, &packed);
        return LogError(&logger, STATUS_INVALID_PARAMETER,
                        L"Freeing FCB that has wrong identifier type at %I64x:%I64x: %x", first, packed,
                        Fcb->Identifier.Type);
    }

    LockVcb(Vcb, TRUE, "PivraFreeFCB:211");
    LockFcb(Fcb, TRUE, "PivraFreeFCB:212");
    if (InterlockedDecrement(&Fcb->RefCount) > 0) {
        UnlockFcb(Fcb);
    } else {
        PERESOURCE mainResource = Fcb->Header.Resource;
        FcbIndexRemove(Vcb, Fcb);
        RemoveEntryList(&Fcb->VcbLink);
        InitializeListHead(&Fcb->CcbList);
        if (Fcb->FileName.Buffer != NULL) {
            ExFreePoolWithTag(Fcb->FileName.Buffer, PIVRA_POOL_TAG);
        }
        Fcb->FileName.Buffer = NULL;
        Fcb->FileName.Length = 0;
        Fcb->FileName.MaximumLength = 0;
        FsRtlUninitializeOplock(&Fcb->Header.Oplock);
        FsRtlUninitializeFileLock(&Fcb->FileLock);
        FsRtlTeardownPerStreamContexts(&Fcb->Header);
        Fcb->Identifier.Type = FREED_FCB_IDENTIFIER_TYPE;
        UnlockFcb(Fcb);
        ExDeleteResourceLite(mainResource);
        ExFreeToLookasideListEx(&PivraEResourceLookasideList, mainResource);
        ExDeleteResourceLite(&Fcb->PagingIoResource);
        InterlockedIncrement(&Vcb->FcbFreed);
        ExFreeToLookasideListEx(&PivraFcbLookasideList, Fcb);
    }
    UnlockVcb(Vcb);
    return STATUS_SUCCESS;
}

// PivraRenameFCB: see the header. The FCB leaves the index under its old name and comes back under
// its new one at the end of the list, so that the first match along a probe sequence stays the
// first match in the list.
VOID PivraRenameFCB(struct VCB* Vcb, struct FCB* Fcb, PWCHAR Name, USHORT LengthBytes) {
    FcbIndexRemove(Vcb, Fcb);
    RemoveEntryList(&Fcb->VcbLink);
    Fcb->FileName.Buffer = Name;
    Fcb->FileName.Length = LengthBytes;
    Fcb->FileName.MaximumLength = LengthBytes;
    InsertTailList(&Vcb->FcbList, &Fcb->VcbLink);
    FcbIndexInsert(Vcb, Fcb);
}

// PivraFindFCBWithPrefix: see the header. A candidate's name is as long as Name, or longer with a
// backslash right after Name's characters; its first characters must equal Name.
struct FCB* PivraFindFCBWithPrefix(struct VCB* Vcb, PCUNICODE_STRING Name, BOOLEAN CaseSensitive) {
    struct FCB* found = NULL;
    LockVcb(Vcb, TRUE, "PivraFindFCBWithPrefix:49");
    for (PLIST_ENTRY link = Vcb->FcbList.Flink; link != &Vcb->FcbList; link = link->Flink) {
        struct FCB* fcb = CONTAINING_RECORD(link, struct FCB, VcbLink);
        USHORT length = fcb->FileName.Length;
        if (length < Name->Length ||
            (length > Name->Length && fcb->FileName.Buffer[Name->Length / sizeof(WCHAR)] != L'\\')) {
            continue;
        }
        UNICODE_STRING head;
        head.Buffer = fcb->FileName.Buffer;
        head.Length = Name->Length;
        head.MaximumLength = Name->Length;
        if (RtlEqualUnicodeString(&head, Name, !CaseSensitive)) {
            found = fcb;
            InterlockedIncrement(&found->RefCount);
            break;
        }
    }
    UnlockVcb(Vcb);
    return found;
}

// The history operations: atomic ORs and increments only.

VOID PivraNoteMajorFunction(struct FCB* Fcb, UCHAR MajorFunction) {
    InterlockedOr((volatile LONG*)&Fcb->HistMajorFunctions, (LONG)(1u << (MajorFunction & 31)));
}

VOID PivraNoteCreateMessage(struct FCB* Fcb, ACCESS_MASK DesiredAccess, ULONG ShareAccess) {
    InterlockedOr((volatile LONG*)&Fcb->HistDesiredAccess, (LONG)DesiredAccess);
    InterlockedOr((volatile LONG*)&Fcb->HistShareAccess, (LONG)ShareAccess);
    PivraNoteMajorFunction(Fcb, IRP_MJ_CREATE);
}

VOID PivraNoteOplockProcess(struct FCB* Fcb) {
    InterlockedOr64((volatile LONG64*)&Fcb->HistProcesses, (LONG64)(ULONG_PTR)PsGetCurrentProcess());
}

VOID PivraNoteOplockOpen(struct FCB* Fcb) {
    PivraNoteOplockProcess(Fcb);
    InterlockedIncrement(&Fcb->HistOplockOpens);
}

// The kind bit of an oplock control code in HistOplockFsctls.
static ULONG OplockFsctlKind(ULONG FsControlCode) {
    switch (FsControlCode) {
        case 0x90000: return 0x1;    // FSCTL_REQUEST_OPLOCK_LEVEL_1
        case 0x90004: return 0x2;    // FSCTL_REQUEST_OPLOCK_LEVEL_2
        case 0x90008: return 0x4;    // FSCTL_REQUEST_BATCH_OPLOCK
        case 0x9000C: return 0x8;    // FSCTL_OPLOCK_BREAK_ACKNOWLEDGE
        case 0x90010: return 0x10;   // FSCTL_OPBATCH_ACK_CLOSE_PENDING
        case 0x90014: return 0x20;   // FSCTL_OPLOCK_BREAK_NOTIFY
        case 0x90050: return 0x40;   // FSCTL_OPLOCK_BREAK_ACK_NO_2
        case 0x9005C: return 0x80;   // FSCTL_REQUEST_FILTER_OPLOCK
        case 0x90240: return 0x100;  // FSCTL_REQUEST_OPLOCK
        default: return HIST_OPLOCK_FSCTL_OTHER;
    }
}

VOID PivraNoteOplockRequest(struct FCB* Fcb, ULONG FsControlCode, ULONG RequestedLevel) {
    PivraNoteMajorFunction(Fcb, IRP_MJ_FILE_SYSTEM_CONTROL);
    InterlockedOr((volatile LONG*)&Fcb->HistOplockFsctls, (LONG)OplockFsctlKind(FsControlCode));
    InterlockedOr((volatile LONG*)&Fcb->HistOplockLevels, (LONG)RequestedLevel);
    InterlockedIncrement(&Fcb->HistOplockRequests);
    PivraNoteOplockProcess(Fcb);
}

VOID PivraNoteEvent(struct FCB* Fcb, ULONG Event) {
    InterlockedOr((volatile LONG*)&Fcb->HistEvents, (LONG)Event);
}
