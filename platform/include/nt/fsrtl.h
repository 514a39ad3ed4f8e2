// File-system run-time library records: the common and advanced FCB headers, share access, the
// byte-range lock and oplock records, the change-notification sync. The packages that work on them
// come with their own headers.
#pragma once

#include "nt/io.h"

typedef ULONG_PTR EX_PUSH_LOCK;
typedef PVOID OPLOCK, *POPLOCK;
typedef PVOID PNOTIFY_SYNC;

#define FSRTL_FLAG_FILE_MODIFIED 0x01
#define FSRTL_FLAG_FILE_LENGTH_CHANGED 0x02
#define FSRTL_FLAG_LIMIT_MODIFIED_PAGES 0x04
#define FSRTL_FLAG_ACQUIRE_MAIN_RSRC_EX 0x08
#define FSRTL_FLAG_ACQUIRE_MAIN_RSRC_SH 0x10
#define FSRTL_FLAG_USER_MAPPED_FILE 0x20
#define FSRTL_FLAG_ADVANCED_HEADER 0x40
#define FSRTL_FLAG_EOF_ADVANCE_ACTIVE 0x80
#define FSRTL_FLAG2_DO_MODIFIED_WRITE 0x01
#define FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS 0x02
#define FSRTL_FLAG2_PURGE_WHEN_MAPPED 0x04
#define FSRTL_FLAG2_IS_PAGING_FILE 0x08

typedef enum _FAST_IO_POSSIBLE { FastIoIsNotPossible = 0, FastIoIsPossible, FastIoIsQuestionable } FAST_IO_POSSIBLE;

typedef struct _FSRTL_COMMON_FCB_HEADER {
    CSHORT NodeTypeCode;
    CSHORT NodeByteSize;
    UCHAR Flags;
    UCHAR IsFastIoPossible;
    UCHAR Flags2;
    UCHAR Reserved : 4;
    UCHAR Version : 4;
    PERESOURCE Resource;
    PERESOURCE PagingIoResource;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER FileSize;
    LARGE_INTEGER ValidDataLength;
} FSRTL_COMMON_FCB_HEADER, *PFSRTL_COMMON_FCB_HEADER;

// The common header's fields come first, repeated rather than inherited so that the header, and a
// control block that embeds it, keep a standard layout.
typedef struct _FSRTL_ADVANCED_FCB_HEADER {
    CSHORT NodeTypeCode;
    CSHORT NodeByteSize;
    UCHAR Flags;
    UCHAR IsFastIoPossible;
    UCHAR Flags2;
    UCHAR Reserved : 4;
    UCHAR Version : 4;
    PERESOURCE Resource;
    PERESOURCE PagingIoResource;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER FileSize;
    LARGE_INTEGER ValidDataLength;
    PFAST_MUTEX FastMutex;
    LIST_ENTRY FilterContexts;
    EX_PUSH_LOCK PushLock;
    PVOID* FileContextSupportPointer;
    union {
        OPLOCK Oplock;
        PVOID ReservedForRemote;
    };
    PVOID ReservedContext;
} FSRTL_ADVANCED_FCB_HEADER, *PFSRTL_ADVANCED_FCB_HEADER;

#define FSRTL_FCB_HEADER_V0 0x00
#define FSRTL_FCB_HEADER_V1 0x01
#define FSRTL_FCB_HEADER_V2 0x02
#define FSRTL_FCB_HEADER_V3 0x03

static_assert(sizeof(FSRTL_COMMON_FCB_HEADER) == 48);
static_assert(sizeof(FSRTL_ADVANCED_FCB_HEADER) == 104);
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, Resource) == offsetof(FSRTL_COMMON_FCB_HEADER, Resource));
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, ValidDataLength) == 40);
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, FastMutex) == 48);
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, FilterContexts) == 56);
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, PushLock) == 72);
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, FileContextSupportPointer) == 80);
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, Oplock) == 88);
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, ReservedContext) == 96);

// Sets a header up to carry per-stream contexts, guarded by FastMutex.
#define FsRtlSetupAdvancedHeaderEx(AdvancedHeader, FastMutexPointer, FileContextSupport)            \
    do {                                                                                          \
        PFSRTL_ADVANCED_FCB_HEADER setupHeader_ = (PFSRTL_ADVANCED_FCB_HEADER)(AdvancedHeader);   \
        setupHeader_->Flags |= FSRTL_FLAG_ADVANCED_HEADER;                                        \
        setupHeader_->Flags2 |= FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;                             \
        setupHeader_->Version = FSRTL_FCB_HEADER_V2;                                              \
        InitializeListHead(&setupHeader_->FilterContexts);                                        \
        setupHeader_->FastMutex = (FastMutexPointer);                                             \
        setupHeader_->PushLock = 0;                                                               \
        setupHeader_->FileContextSupportPointer = (PVOID*)(FileContextSupport);                   \
        setupHeader_->Oplock = NULL;                                                              \
    } while (0)
#define FsRtlSetupAdvancedHeader(AdvancedHeader, FastMutexPointer) \
    FsRtlSetupAdvancedHeaderEx(AdvancedHeader, FastMutexPointer, NULL)

// A file-system filter's context attached to one stream's header (FilterContexts).
typedef VOID(NTAPI* PFREE_FUNCTION)(PVOID Buffer);

typedef struct _FSRTL_PER_STREAM_CONTEXT {
    LIST_ENTRY Links;
    PVOID OwnerId;
    PVOID InstanceId;
    PFREE_FUNCTION FreeCallback;
} FSRTL_PER_STREAM_CONTEXT, *PFSRTL_PER_STREAM_CONTEXT;

static_assert(sizeof(FSRTL_PER_STREAM_CONTEXT) == 40);
static_assert(offsetof(FSRTL_PER_STREAM_CONTEXT, OwnerId) == 16);
static_assert(offsetof(FSRTL_PER_STREAM_CONTEXT, FreeCallback) == 32);

#define FsRtlInitPerStreamContext(Context, Owner, Instance, Free) \
    ((Context)->OwnerId = (Owner), (Context)->InstanceId = (Instance), (Context)->FreeCallback = (Free))

// Attaches a context to the stream (most recent first); STATUS_INVALID_DEVICE_REQUEST when the
// header does not support filter contexts.
NTKERNELAPI NTSTATUS NTAPI FsRtlInsertPerStreamContext(PFSRTL_ADVANCED_FCB_HEADER PerStreamContext,
                                                       PFSRTL_PER_STREAM_CONTEXT Ptr);
// The first context of OwnerId (and InstanceId, when given; any context when neither is given).
NTKERNELAPI PFSRTL_PER_STREAM_CONTEXT NTAPI FsRtlLookupPerStreamContextInternal(
    PFSRTL_ADVANCED_FCB_HEADER StreamContext, PVOID OwnerId, PVOID InstanceId);
#define FsRtlLookupPerStreamContext(Header, OwnerId, InstanceId)                                      \
    (((Header) != NULL && ((Header)->Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS) != 0 &&          \
      !IsListEmpty(&(Header)->FilterContexts))                                                      \
         ? FsRtlLookupPerStreamContextInternal((Header), (OwnerId), (InstanceId))                    \
         : (PFSRTL_PER_STREAM_CONTEXT)NULL)
// Detaches and returns the context the lookup would find, or null.
NTKERNELAPI PFSRTL_PER_STREAM_CONTEXT NTAPI FsRtlRemovePerStreamContext(PFSRTL_ADVANCED_FCB_HEADER StreamContext,
                                                                        PVOID OwnerId, PVOID InstanceId);
// Detaches every context still attached and calls its free routine; the file system calls it
// before it frees a header that supports filter contexts.
NTKERNELAPI VOID NTAPI FsRtlTeardownPerStreamContexts(PFSRTL_ADVANCED_FCB_HEADER AdvancedHeader);

// ---------------------------------------------------------------------------------------------
// Oplocks

// Makes the oplock of a stream: no oplock is held yet (*Oplock is null until the first grant).
NTKERNELAPI VOID NTAPI FsRtlInitializeOplock(POPLOCK Oplock);
// Ends the oplock of a stream: requests it still holds complete as broken to none, operations
// waiting for a break resume, and *Oplock is null again. Every initialised oplock is uninitialised
// once.
NTKERNELAPI VOID NTAPI FsRtlUninitializeOplock(POPLOCK Oplock);

// Caching levels of the oplocks that FSCTL_REQUEST_OPLOCK asks for: read, read-handle,
// read-write and read-write-handle are the valid combinations.
#define OPLOCK_LEVEL_CACHE_READ 0x00000001
#define OPLOCK_LEVEL_CACHE_HANDLE 0x00000002
#define OPLOCK_LEVEL_CACHE_WRITE 0x00000004

// The oplock control codes: requests, acknowledgements and the wait for a break to end.
#define FSCTL_REQUEST_OPLOCK_LEVEL_1 CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_REQUEST_OPLOCK_LEVEL_2 CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_REQUEST_BATCH_OPLOCK CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_OPLOCK_BREAK_ACKNOWLEDGE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_OPBATCH_ACK_CLOSE_PENDING CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 4, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_OPLOCK_BREAK_NOTIFY CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 5, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_OPLOCK_BREAK_ACK_NO_2 CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 20, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_REQUEST_FILTER_OPLOCK CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 23, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_REQUEST_OPLOCK CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 144, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Not an oplock code: zeroing a range breaks oplocks as a write does.
#define FSCTL_SET_ZERO_DATA CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 50, METHOD_BUFFERED, FILE_WRITE_DATA)

static_assert(FSCTL_REQUEST_OPLOCK_LEVEL_1 == 0x00090000);
static_assert(FSCTL_REQUEST_OPLOCK_LEVEL_2 == 0x00090004);
static_assert(FSCTL_REQUEST_BATCH_OPLOCK == 0x00090008);
static_assert(FSCTL_OPLOCK_BREAK_ACKNOWLEDGE == 0x0009000C);
static_assert(FSCTL_OPBATCH_ACK_CLOSE_PENDING == 0x00090010);
static_assert(FSCTL_OPLOCK_BREAK_NOTIFY == 0x00090014);
static_assert(FSCTL_OPLOCK_BREAK_ACK_NO_2 == 0x00090050);
static_assert(FSCTL_REQUEST_FILTER_OPLOCK == 0x0009005C);
static_assert(FSCTL_REQUEST_OPLOCK == 0x00090240);
static_assert(FSCTL_SET_ZERO_DATA == 0x000980C8);

// IoStatus.Information of a completed Level 1, Level 2, Batch or Filter request: what the oplock
// was broken to. FILE_OPBATCH_BREAK_UNDERWAY is what a file system reports for a create that broke
// a Batch or Filter oplock and then failed.
#define FILE_OPLOCK_BROKEN_TO_LEVEL_2 0x00000007
#define FILE_OPLOCK_BROKEN_TO_NONE 0x00000008
#define FILE_OPBATCH_BREAK_UNDERWAY 0x00000009

// The input of FSCTL_REQUEST_OPLOCK: a request for a level, or the acknowledgement of a break with
// the level kept.
#define REQUEST_OPLOCK_CURRENT_VERSION 1
#define REQUEST_OPLOCK_INPUT_FLAG_REQUEST 0x00000001
#define REQUEST_OPLOCK_INPUT_FLAG_ACK 0x00000002
#define REQUEST_OPLOCK_INPUT_FLAG_COMPLETE_ACK_ON_CLOSE 0x00000004

typedef struct _REQUEST_OPLOCK_INPUT_BUFFER {
    USHORT StructureVersion;
    USHORT StructureLength;
    ULONG RequestedOplockLevel;
    ULONG Flags;
} REQUEST_OPLOCK_INPUT_BUFFER, *PREQUEST_OPLOCK_INPUT_BUFFER;

// The output of FSCTL_REQUEST_OPLOCK, written when the request completes: the level before and
// after the break, whether an acknowledgement is due, and for a break caused by a sharing
// violation the access and share modes of the open that caused it.
#define REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED 0x00000001
#define REQUEST_OPLOCK_OUTPUT_FLAG_MODES_PROVIDED 0x00000002
#define REQUEST_OPLOCK_OUTPUT_FLAG_WRITABLE_SECTION_PRESENT 0x00000004

typedef struct _REQUEST_OPLOCK_OUTPUT_BUFFER {
    USHORT StructureVersion;
    USHORT StructureLength;
    ULONG OriginalOplockLevel;
    ULONG NewOplockLevel;
    ULONG Flags;
    ACCESS_MASK AccessMode;
    USHORT ShareMode;
} REQUEST_OPLOCK_OUTPUT_BUFFER, *PREQUEST_OPLOCK_OUTPUT_BUFFER;

static_assert(sizeof(REQUEST_OPLOCK_INPUT_BUFFER) == 12);
static_assert(offsetof(REQUEST_OPLOCK_INPUT_BUFFER, StructureLength) == 2);
static_assert(offsetof(REQUEST_OPLOCK_INPUT_BUFFER, RequestedOplockLevel) == 4);
static_assert(offsetof(REQUEST_OPLOCK_INPUT_BUFFER, Flags) == 8);
static_assert(sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) == 24);
static_assert(offsetof(REQUEST_OPLOCK_OUTPUT_BUFFER, StructureLength) == 2);
static_assert(offsetof(REQUEST_OPLOCK_OUTPUT_BUFFER, OriginalOplockLevel) == 4);
static_assert(offsetof(REQUEST_OPLOCK_OUTPUT_BUFFER, NewOplockLevel) == 8);
static_assert(offsetof(REQUEST_OPLOCK_OUTPUT_BUFFER, Flags) == 12);
static_assert(offsetof(REQUEST_OPLOCK_OUTPUT_BUFFER, AccessMode) == 16);
static_assert(offsetof(REQUEST_OPLOCK_OUTPUT_BUFFER, ShareMode) == 20);

// Flags of FsRtlOplockFsctrlEx: every open handle of the stream has the requester's oplock key,
// so a read-write oplock may be granted beside them.
#define OPLOCK_FSCTRL_FLAG_ALL_KEYS_MATCH 0x00000001

// Flags of FsRtlCheckOplockEx (and FsRtlOplockBreakH).
#define OPLOCK_FLAG_COMPLETE_IF_OPLOCKED 0x00000001
#define OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY 0x00000002
#define OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK 0x00000004
#define OPLOCK_FLAG_IGNORE_OPLOCK_KEYS 0x00000008
#define OPLOCK_FLAG_PARENT_OBJECT 0x00000010
#define OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE 0x00000020
#define OPLOCK_FLAG_REMOVING_FILE_OR_LINK 0x00000040

// Called once for an operation the package held back: with IoStatus.Status STATUS_SUCCESS when
// the break it waited for is over (the operation starts again), STATUS_CANCELLED when it was
// cancelled (the routine completes it). The package never completes such an IRP itself.
typedef VOID(NTAPI* POPLOCK_WAIT_COMPLETE_ROUTINE)(PVOID Context, PIRP Irp);
// Called in the checking thread before the package holds an operation back.
typedef VOID(NTAPI* POPLOCK_FS_PREPOST_IRP)(PVOID Context, PIRP Irp);

// An oplock request, acknowledgement or break-notify request (IRP_MJ_FILE_SYSTEM_CONTROL), always
// consumed: kept pending (STATUS_PENDING) or completed with the status returned. OpenCount is the
// number of handles of the stream for exclusive requests, and whether byte-range locks exist for
// shared ones. On a create with FILE_OPEN_REQUIRING_OPLOCK it reserves the oplock for the new file
// object and leaves the IRP alone.
NTKERNELAPI NTSTATUS NTAPI FsRtlOplockFsctrl(POPLOCK Oplock, PIRP Irp, ULONG OpenCount);
NTKERNELAPI NTSTATUS NTAPI FsRtlOplockFsctrlEx(POPLOCK Oplock, PIRP Irp, ULONG OpenCount, ULONG Flags);

// Breaks what the operation of Irp breaks. STATUS_SUCCESS: go on; STATUS_PENDING: the operation
// waits for an acknowledgement and CompletionRoutine will be called for it; without a completion
// routine the calling thread waits instead (STATUS_CANCELLED if the IRP is cancelled meanwhile);
// STATUS_OPLOCK_BREAK_IN_PROGRESS: a flagged operation goes on without waiting;
// STATUS_CANNOT_BREAK_OPLOCK: a create that requires an oplock would have broken one.
NTKERNELAPI NTSTATUS NTAPI FsRtlCheckOplock(POPLOCK Oplock, PIRP Irp, PVOID Context,
                                            POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                                            POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
NTKERNELAPI NTSTATUS NTAPI FsRtlCheckOplockEx(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                                              POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                                              POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
// For a create that met a sharing violation: breaks the handle caching of other keys' oplocks and
// waits as FsRtlCheckOplock does.
NTKERNELAPI NTSTATUS NTAPI FsRtlOplockBreakH(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                                             POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                                             POPLOCK_FS_PREPOST_IRP PostIrpRoutine);

// Whether an oplock control request asks for a shared oplock (Level 2, or a level without write
// caching).
NTKERNELAPI BOOLEAN NTAPI FsRtlOplockIsSharedRequest(PIRP Irp);
// Whether fast I/O may bypass the oplock: no oplock, or one exclusive oplock not being broken.
NTKERNELAPI BOOLEAN NTAPI FsRtlOplockIsFastIoPossible(POPLOCK Oplock);
// Whether a Batch or Filter oplock (or an oplock with handle caching) is held on the stream.
NTKERNELAPI BOOLEAN NTAPI FsRtlCurrentBatchOplock(POPLOCK Oplock);

typedef struct _SHARE_ACCESS {
    ULONG OpenCount;
    ULONG Readers;
    ULONG Writers;
    ULONG Deleters;
    ULONG SharedRead;
    ULONG SharedWrite;
    ULONG SharedDelete;
} SHARE_ACCESS, *PSHARE_ACCESS;

// One granted byte-range lock as the lock package reports it: the range [StartingByte,
// EndingByte] (EndingByte = StartingByte + Length - 1), its kind and its owner (file object,
// requesting process, key).
typedef struct _FILE_LOCK_INFO {
    LARGE_INTEGER StartingByte;
    LARGE_INTEGER Length;
    BOOLEAN ExclusiveLock;
    ULONG Key;
    PFILE_OBJECT FileObject;
    PVOID ProcessId;
    LARGE_INTEGER EndingByte;
} FILE_LOCK_INFO, *PFILE_LOCK_INFO;

static_assert(sizeof(FILE_LOCK_INFO) == 48);
static_assert(offsetof(FILE_LOCK_INFO, ExclusiveLock) == 16);
static_assert(offsetof(FILE_LOCK_INFO, Key) == 20);
static_assert(offsetof(FILE_LOCK_INFO, FileObject) == 24);
static_assert(offsetof(FILE_LOCK_INFO, ProcessId) == 32);
static_assert(offsetof(FILE_LOCK_INFO, EndingByte) == 40);

// The byte-range lock state of a file; its contents belong to the lock package. A zeroed record is
// an empty state with neither routine.
typedef struct _FILE_LOCK {
    PVOID CompleteLockIrpRoutine;
    PVOID UnlockRoutine;
    BOOLEAN FastIoIsQuestionable;
    BOOLEAN SpareC[3];
    PVOID LockInformation;
    FILE_LOCK_INFO LastReturnedLockInfo;
    PVOID LastReturnedLock;
    volatile LONG LockRequestsInProgress;
} FILE_LOCK, *PFILE_LOCK;

static_assert(sizeof(FILE_LOCK) == 96);
static_assert(offsetof(FILE_LOCK, LockInformation) == 24);
static_assert(offsetof(FILE_LOCK, LastReturnedLockInfo) == 32);
static_assert(offsetof(FILE_LOCK, LastReturnedLock) == 80);
static_assert(offsetof(FILE_LOCK, LockRequestsInProgress) == 88);

// Called as a lock request completes (instead of IoCompleteRequest; it must complete the IRP), and
// once per lock removed by an unlock; both optional.
typedef NTSTATUS(NTAPI* PCOMPLETE_LOCK_IRP_ROUTINE)(PVOID Context, PIRP Irp);
typedef VOID(NTAPI* PUNLOCK_ROUTINE)(PVOID Context, PFILE_LOCK_INFO FileLockInfo);

// Makes the lock state of a file empty, with its two optional routines. Every initialised state is
// uninitialised once.
NTKERNELAPI VOID NTAPI FsRtlInitializeFileLock(PFILE_LOCK FileLock, PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                                               PUNLOCK_ROUTINE UnlockRoutine);
// Ends the lock state of a file: the granted locks are dropped (no unlock routine is called) and
// every waiting lock request completes with STATUS_RANGE_NOT_LOCKED.
NTKERNELAPI VOID NTAPI FsRtlUninitializeFileLock(PFILE_LOCK FileLock);
// A lock state in paged pool, initialised; NULL when pool runs out. FsRtlFreeFileLock ends and
// frees it.
NTKERNELAPI PFILE_LOCK NTAPI FsRtlAllocateFileLock(PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                                                   PUNLOCK_ROUTINE UnlockRoutine);
NTKERNELAPI VOID NTAPI FsRtlFreeFileLock(PFILE_LOCK FileLock);

// Carries out an IRP_MJ_LOCK_CONTROL request (lock, unlock one, unlock all, unlock all by key) and
// always consumes it: completed, or queued as a waiting lock (STATUS_PENDING) that completes when
// granted or cancelled. Context goes to the completion and unlock routines.
NTKERNELAPI NTSTATUS NTAPI FsRtlProcessFileLock(PFILE_LOCK FileLock, PIRP Irp, PVOID Context);

// Whether a read or write request may go ahead past the granted locks; the IRP is not touched.
// Paging I/O is never refused.
NTKERNELAPI BOOLEAN NTAPI FsRtlCheckLockForReadAccess(PFILE_LOCK FileLock, PIRP Irp);
NTKERNELAPI BOOLEAN NTAPI FsRtlCheckLockForWriteAccess(PFILE_LOCK FileLock, PIRP Irp);
// The same with the range and the owner given.
NTKERNELAPI BOOLEAN NTAPI FsRtlFastCheckLockForRead(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte,
                                                    PLARGE_INTEGER Length, ULONG Key, PFILE_OBJECT FileObject,
                                                    PVOID ProcessId);
NTKERNELAPI BOOLEAN NTAPI FsRtlFastCheckLockForWrite(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte,
                                                     PLARGE_INTEGER Length, ULONG Key, PFILE_OBJECT FileObject,
                                                     PVOID ProcessId);

// Removes every lock of a file object and process (any key, or one key), calling the unlock
// routine for each, and grants the waiting locks that no longer conflict. STATUS_RANGE_NOT_LOCKED
// when the state never held a lock.
NTKERNELAPI NTSTATUS NTAPI FsRtlFastUnlockAll(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId,
                                              PVOID Context);
NTKERNELAPI NTSTATUS NTAPI FsRtlFastUnlockAllByKey(PFILE_LOCK FileLock, PFILE_OBJECT FileObject,
                                                   PEPROCESS ProcessId, ULONG Key, PVOID Context);

// Whether lock requests wait in the state.
NTKERNELAPI BOOLEAN NTAPI FsRtlAreThereWaitingFileLocks(PFILE_LOCK FileLock);
// Whether granted locks exist (or lock requests are being carried out).
#define FsRtlAreThereCurrentFileLocks(FL) ((FL)->FastIoIsQuestionable)
// Whether the locks allow an oplock on a stream of this allocation size: not while locks wait,
// nor while a granted lock lies within [0, AllocationSize).
NTKERNELAPI BOOLEAN NTAPI FsRtlCheckLockForOplockRequest(PFILE_LOCK FileLock, PLARGE_INTEGER AllocationSize);
// Enumerates the granted locks: Restart TRUE gives the first, FALSE the one after the last given;
// NULL at the end. The record returned lives in the FILE_LOCK until the next call.
NTKERNELAPI PFILE_LOCK_INFO NTAPI FsRtlGetNextFileLock(PFILE_LOCK FileLock, BOOLEAN Restart);

// ---------------------------------------------------------------------------------------------
// Network redirectors and the multiple-UNC provider

// A redirector registers its device with the multiple-UNC provider, which opens it and asks it,
// with IOCTL_REDIR_QUERY_PATH, which UNC names it claims. The handle lives in the calling
// process's handle table; deregister from the same process.
NTKERNELAPI NTSTATUS NTAPI FsRtlRegisterUncProvider(PHANDLE MupHandle, PCUNICODE_STRING RedirectorDeviceName,
                                                    BOOLEAN MailslotsSupported);
NTKERNELAPI VOID NTAPI FsRtlDeregisterUncProvider(HANDLE MupHandle);

#define FSRTL_UNC_PROVIDER_FLAGS_MAILSLOTS_SUPPORTED 0x00000001
#define FSRTL_UNC_PROVIDER_FLAGS_CSC_ENABLED 0x00000002
#define FSRTL_UNC_PROVIDER_FLAGS_DOMAIN_SVC_AWARE 0x00000004

// Prefix queries, sent to a provider's device as METHOD_NEITHER requests from kernel mode: the
// request record in Parameters.DeviceIoControl.Type3InputBuffer, the response at Irp->UserBuffer.
#define IOCTL_REDIR_QUERY_PATH CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 99, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_REDIR_QUERY_PATH_EX CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 100, METHOD_NEITHER, FILE_ANY_ACCESS)

static_assert(IOCTL_REDIR_QUERY_PATH == 0x0014018F);
static_assert(IOCTL_REDIR_QUERY_PATH_EX == 0x00140193);

// FilePathName ("\server\share\path", PathNameLength bytes, no terminator) follows the header.
typedef struct _QUERY_PATH_REQUEST {
    ULONG PathNameLength;
    PIO_SECURITY_CONTEXT SecurityContext;
    WCHAR FilePathName[1];
} QUERY_PATH_REQUEST, *PQUERY_PATH_REQUEST;

typedef struct _QUERY_PATH_REQUEST_EX {
    PIO_SECURITY_CONTEXT pSecurityContext;
    ULONG EaLength;
    PVOID pEaBuffer;
    UNICODE_STRING PathName;
    UNICODE_STRING DomainServiceName;
    ULONG_PTR Reserved[3];
} QUERY_PATH_REQUEST_EX, *PQUERY_PATH_REQUEST_EX;

// The provider's claim: how many bytes at the start of the path it accepts.
typedef struct _QUERY_PATH_RESPONSE {
    ULONG LengthAccepted;
} QUERY_PATH_RESPONSE, *PQUERY_PATH_RESPONSE;

static_assert(sizeof(QUERY_PATH_REQUEST) == 24);
static_assert(offsetof(QUERY_PATH_REQUEST, SecurityContext) == 8);
static_assert(offsetof(QUERY_PATH_REQUEST, FilePathName) == 16);
static_assert(sizeof(QUERY_PATH_REQUEST_EX) == 80);
static_assert(offsetof(QUERY_PATH_REQUEST_EX, EaLength) == 8);
static_assert(offsetof(QUERY_PATH_REQUEST_EX, pEaBuffer) == 16);
static_assert(offsetof(QUERY_PATH_REQUEST_EX, PathName) == 24);
static_assert(offsetof(QUERY_PATH_REQUEST_EX, DomainServiceName) == 40);
static_assert(offsetof(QUERY_PATH_REQUEST_EX, Reserved) == 56);
static_assert(sizeof(QUERY_PATH_RESPONSE) == 4);

// ---------------------------------------------------------------------------------------------
// Names and wildcard expressions

// The wildcards a directory search pattern may hold besides '*' (any run of characters) and '?'
// (one character). DOS_STAR: any run of characters that stops short of the name's last '.'.
// DOS_QM: one character, or nothing at a '.' or the end of the name. DOS_DOT: a '.', or nothing at
// the end of the name.
#define DOS_STAR (L'<')
#define DOS_QM (L'>')
#define DOS_DOT (L'"')

typedef WCHAR* PWCH;

// Whether Name matches the wildcard expression Expression. With IgnoreCase the name is compared in
// upper case, through UpcaseTable (one entry per UTF-16 code unit) when given, and the expression
// must already be upper case. Two empty strings match; an empty and a non-empty one do not.
NTKERNELAPI BOOLEAN NTAPI FsRtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name,
                                                  BOOLEAN IgnoreCase, PWCH UpcaseTable);

// Whether Name holds one of the wildcards '*', '?', DOS_STAR, DOS_QM or DOS_DOT.
NTKERNELAPI BOOLEAN NTAPI FsRtlDoesNameContainWildCards(PUNICODE_STRING Name);
