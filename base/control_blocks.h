// The control blocks of the driver: the disk and volume control blocks of a mount (the extensions
// of its disk device, DCB, and of its volume device, VCB; each points to the other once the volume
// is mounted), one file control block (FCB) per open path of a volume and one handle control block
// (CCB) per file object, and the owner record of a traced resource.
#pragma once

#include "base/global.h"
#include "base/logger.h"

// The owner record of a traced resource.
struct LockTrace {
    const char* OutermostSite;  // site label of the exclusive owner's outermost acquisition
    PKTHREAD OwnerThread;       // the exclusive owner
    LONG Depth;                 // acquisitions the owner has made and not yet released
};

// DCB.Flags: every bit of the word. Bits are set and cleared only by atomic OR and AND, and read
// without a lock.
//   DCB_DELETE_PENDING    the mount is ending: set once, by the unmount that tears the mount down,
//                         and never cleared. From then on every request on the disk device is
//                         refused and every later unmount of the mount returns as already running.
#define DCB_DELETE_PENDING 0x1

// VCB.Flags: every bit of the word. Bits are set and cleared only by atomic OR and AND, and read
// without a lock.
//   VCB_MOUNTED           the volume device is ready: set by the volume mount before the device is
//                         bound to its mount entry; cleared by the unmount once the mount's threads
//                         have been stopped, or by a volume mount that fails after setting it.
//   VCB_DISMOUNT_PENDING  the unmount has begun: every new request on the volume is refused. Never
//                         cleared.
//   VCB_RELEASE_CLAIMED   an unmount has claimed the volume: of several that start together, only
//                         the one that set it tears the volume down; the others return as already
//                         running. Never cleared.
#define VCB_MOUNTED 0x4
#define VCB_DISMOUNT_PENDING 0x8
#define VCB_RELEASE_CLAIMED 0x10

struct VCB;

struct DCB {
    struct Identifier Identifier;
    ERESOURCE Resource;         // guards VolumeLabel, the read of IrpTimeout, the volume binding
    PivraGlobal* Global;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT DeviceObject;  // the disk device whose extension this is
    struct VCB* Vcb;              // null until the volume is mounted
    IrpList PendingIrp;           // requests waiting for the service's reply
    IrpList PendingEvent;         // the service's parked IOCTL_EVENT_WAIT requests
    IrpList NotifyEvent;          // messages not yet delivered
    IrpList PendingRetry;         // requests parked for re-dispatch
    PUNICODE_STRING DiskDeviceName;
    PUNICODE_STRING SymbolicLinkName;
    PUNICODE_STRING MountPoint;
    PUNICODE_STRING UNCName;
    PWCHAR VolumeLabel;
    ULONG DeviceType;
    ULONG VolumeDeviceType;
    ULONG DeviceCharacteristics;
    HANDLE MupHandle;
    KEVENT TimeoutThreadStopEvent;
    KEVENT TimeoutCheckEvent;
    KEVENT DeliveryThreadStopEvent;
    PKTHREAD TimeoutThread;
    PKTHREAD DeliveryThread;
    USHORT StreamNamesAllowed;
    USHORT UseMountManager;
    USHORT MountGlobally;
    USHORT UserModeLocks;
    volatile LONG SerialNumber;
    ULONG MountId;
    volatile LONG Flags;
    ULONG IrpTimeout;
    IO_REMOVE_LOCK RemoveLock;
    UCHAR LockDebugEnabled;
    UCHAR ResolveMountConflicts;
    UCHAR ForceDriveLetterAutoAssignment;
    UCHAR MountPointAssigned;
    UCHAR OplocksEnabled;
    UCHAR LogOplocks;
    UCHAR OptimizeSingleNameSearch;
    // The process that mounted the volume: the only one whose service requests (waits, replies,
    // fetches, time-out resets, token requests) the volume device accepts.
    HANDLE ServiceProcessId;
    // The user who mounted the volume (a pool copy, freed with the DCB's names); null for a mount
    // made in kernel mode. Unmount requests and unmount notices are for this user (and for
    // administrators and the system) only.
    PSID OwnerSid;
    // The plain symbolic link this mount made for its mount point (see mount/mount_point.h): how
    // far its making went (MOUNT_POINT_LINK_*), the name it was made under, and, for a link in the
    // caller's device namespace, the process (referenced) whose namespace holds it. The unmount
    // deletes this link and no other.
    volatile LONG MountPointLinkState;
    PUNICODE_STRING MountPointLink;
    PEPROCESS MountPointLinkProcess;
};

struct VCB {
    struct Identifier Identifier;
    PIVRA_FCB_HEADER Header;  // what a volume open's FsContext points at
    FAST_MUTEX HeaderMutex;
    SECTION_OBJECT_POINTERS SectionObjectPointers;  // of volume handles; the volume has no cache
    ERESOURCE Resource;           // guards FcbList, every FCB's reference count, the walk of all FCBs
    PDEVICE_OBJECT DeviceObject;  // the volume device whose extension this is
    struct DCB* Dcb;
    LIST_ENTRY FcbList;
    PNOTIFY_SYNC NotifySync;
    LIST_ENTRY DirNotifyList;
    volatile LONG FcbAllocated;
    volatile LONG FcbFreed;
    volatile LONG CcbAllocated;
    volatile LONG CcbFreed;
    volatile LONG Flags;
    volatile LONG HasEventWait;  // set once a service wait has come; read and written atomically
    struct LockTrace ResourceTrace;
    struct Logger Logger;
    volatile LONG64 ValidFcbMask;
    UCHAR KeepaliveActive;
    // An index of FcbList by name, beside it: a pool table of FcbIndexSize slots (a power of two)
    // holding FcbIndexCount FCBs, found by a hash of the upcased name. Kept in step with the list
    // under the VCB resource by the FCB routines (files/fcb.cpp), which make it once the volume has
    // a few FCBs and free it with the last one; null while the list is short or when no table
    // could be had, and the list is walked then. An FCB's name changes only through
    // PivraRenameFCB, which keeps the index in step.
    struct FcbIndexSlot* FcbIndex;
    ULONG FcbIndexSize;
    ULONG FcbIndexCount;
};

// The VCB of a volume device, or null for any other device.
FORCEINLINE struct VCB* GetVcb(PDEVICE_OBJECT DeviceObject) {
    struct VCB* vcb = (struct VCB*)DeviceObject->DeviceExtension;
    return vcb != NULL && vcb->Identifier.Type == VCB_IDENTIFIER_TYPE ? vcb : NULL;
}

// The DCB of a disk device, or null for any other device.
FORCEINLINE struct DCB* GetDcb(PDEVICE_OBJECT DeviceObject) {
    struct DCB* dcb = (struct DCB*)DeviceObject->DeviceExtension;
    return dcb != NULL && dcb->Identifier.Type == DCB_IDENTIFIER_TYPE ? dcb : NULL;
}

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

// The FCB's flags as they stand: completing creates and set-information requests change bits with
// interlocked operations while readers hold the FCB's resource shared, or no lock at all.
FORCEINLINE LONG FcbFlags(const struct FCB* Fcb) {
    return ReadAcquire(&Fcb->Flags);
}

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
    UCHAR OplockBreakUnderway;  // the create went on while an oplock break it met is in progress
    UCHAR ShareAccessRecorded;  // the open counts in its FCB's share access; set under the FCB's main resource
};

// The CCB of a file object (its FsContext2), or null for a file object without one (a volume
// handle, a handle opened before the service was ready, no file object at all).
FORCEINLINE struct CCB* GetCcb(PFILE_OBJECT FileObject) {
    struct CCB* ccb = FileObject != NULL ? (struct CCB*)FileObject->FsContext2 : NULL;
    return ccb != NULL && ccb->Identifier.Type == CCB_IDENTIFIER_TYPE && ccb->Fcb != NULL ? ccb : NULL;
}
