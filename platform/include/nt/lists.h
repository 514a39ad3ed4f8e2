// Doubly and singly linked lists.
//
// The doubly linked routines check the links of the neighbours before they write anything and
// end the process through the corrupt-list fast-fail (code 3) when the links disagree, as the
// kernel's own inline routines do. A fast-fail is not an exception: nothing can catch it.
#pragma once

#include "nt/ntbase.h"

#define FAST_FAIL_CORRUPT_LIST_ENTRY 3

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Ends the process: fast-fail with Code, as the kernel's __fastfail does.
NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI RtlFailFast(ULONG Code);

// Reports which routine found which link broken, then fast-fails with FAST_FAIL_CORRUPT_LIST_ENTRY.
NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI RtlpReportCorruptListEntry(PCSTR Routine, PLIST_ENTRY Entry,
                                                                     PCSTR Check);

FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
    return (BOOLEAN)(ListHead->Flink == ListHead);
}

FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Flink->Blink != Entry) {
        RtlpReportCorruptListEntry("RemoveEntryList", Entry, "Entry->Flink->Blink != Entry");
    }
    if (Blink->Flink != Entry) {
        RtlpReportCorruptListEntry("RemoveEntryList", Entry, "Entry->Blink->Flink != Entry");
    }
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    if (Entry->Blink != ListHead) {
        RtlpReportCorruptListEntry("RemoveHeadList", ListHead, "ListHead->Flink->Blink != ListHead");
    }
    if (Flink->Blink != Entry) {
        RtlpReportCorruptListEntry("RemoveHeadList", Entry, "Entry->Flink->Blink != Entry");
    }
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Entry->Flink != ListHead) {
        RtlpReportCorruptListEntry("RemoveTailList", ListHead, "ListHead->Blink->Flink != ListHead");
    }
    if (Blink->Flink != Entry) {
        RtlpReportCorruptListEntry("RemoveTailList", Entry, "Entry->Blink->Flink != Entry");
    }
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    if (Blink->Flink != ListHead) {
        RtlpReportCorruptListEntry("InsertTailList", ListHead, "ListHead->Blink->Flink != ListHead");
    }
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    if (Flink->Blink != ListHead) {
        RtlpReportCorruptListEntry("InsertHeadList", ListHead, "ListHead->Flink->Blink != ListHead");
    }
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// Splices the list that starts at ListToAppend (no separate head) onto the tail of ListHead.
FORCEINLINE VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend) {
    PLIST_ENTRY ListEnd = ListHead->Blink;
    if (ListEnd->Flink != ListHead) {
        RtlpReportCorruptListEntry("AppendTailList", ListHead, "ListHead->Blink->Flink != ListHead");
    }
    ListHead->Blink->Flink = ListToAppend;
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}

FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != NULL) {
        ListHead->Next = FirstEntry->Next;
    }
    return FirstEntry;
}
