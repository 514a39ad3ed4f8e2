// The file and handle control blocks: one FCB per open path of a volume, one CCB per file object.
#pragma once

#include "mount/control_blocks.h"

// FCB.Flags (also carried by create messages)
#define FCB_DIRECTORY 0x1
#define FCB_DELETE_ON_CLOSE 0x10

// FCB.HistEvents: what happened to the file's requests, for diagnosis
#define FCB_EVENT_OPLOCK_BACKED_OUT 0x1
#define FCB_EVENT_COMPLETE_IF_OPLOCKED 0x2
#define FCB_EVENT_SHARING_BREAK 0x4
#define FCB_EVENT_OPLOCK_INPUT_FLAG 0x8
#define FCB_EVENT_CANCELLED 0x10
#define FCB_EVENT_TIMED_OUT 0x20
#define FCB_EVENT_RETRY_QUEUED 0x40
#define FCB_EVENT_RETRIED 0x80

// CCB.Flags (carried by every message for the handle)
#define CCB_OPENED 0x4
#define CCB_NO_SEARCH_PATTERN 0x8
#define CCB_DELETE_ON_CLOSE 0x10
#define CCB_RETRY_CREATE 0x200

struct FCB {
    struct Identifier Identifier;
    PIVRA_FCB_HEADER Header;  // FsContext of every file object of the FCB
    SECTION_OBJECT_POINTERS SectionObjectPointers;
    FAST_MUTEX HeaderMutex;
    ERESOURCE PagingIoResource;
    struct VCB* Vcb;
    LIST_ENTRY VcbLink;
    LIST_ENTRY CcbList;
    volatile LONG RefCount;
    volatile LONG Flags;
    SHARE_ACCESS ShareAccess;
    UNICODE_STRING FileName;
    FILE_LOCK FileLock;
    struct LockTrace MainTrace;
    struct LockTrace PagingIoTrace;
    UCHAR IsKeepalive;
    UCHAR BlockUserModeDispatch;
    ULONG HistDesiredAccess;
    ULONG HistShareAccess;
    ULONG HistMajorFunctions;
    ULONG HistOplockLevels;
    ULONG HistOplockFsctls;
    ULONG64 HistProcesses;
    LONG HistOplockOpens;
    LONG HistOplockRequests;
    ULONG HistEvents;
};

struct CCB {
    struct Identifier Identifier;
    ERESOURCE Resource;
    struct FCB* Fcb;
    LIST_ENTRY FcbLink;
    ULONG DirectoryIndex;
    ULONG64 UserContext;
    PWCHAR SearchPattern;
    ULONG SearchPatternSize;
    volatile LONG Flags;
    ULONG MountId;
    UCHAR KeepaliveArmed;
    UCHAR AtomicOplockGranted;
};
