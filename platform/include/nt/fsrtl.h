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

typedef struct _FSRTL_ADVANCED_FCB_HEADER : FSRTL_COMMON_FCB_HEADER {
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

typedef struct _SHARE_ACCESS {
    ULONG OpenCount;
    ULONG Readers;
    ULONG Writers;
    ULONG Deleters;
    ULONG SharedRead;
    ULONG SharedWrite;
    ULONG SharedDelete;
} SHARE_ACCESS, *PSHARE_ACCESS;

// The byte-range lock state of a file; its contents belong to the lock package.
typedef struct _FILE_LOCK {
    PVOID CompleteLockIrpRoutine;
    PVOID UnlockRoutine;
    BOOLEAN FastIoIsQuestionable;
    BOOLEAN SpareC[3];
    PVOID LockInformation;
    ULONG_PTR LastReturnedLockInfo[6];
    PVOID LastReturnedLock;
    volatile LONG LockRequestsInProgress;
} FILE_LOCK, *PFILE_LOCK;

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
