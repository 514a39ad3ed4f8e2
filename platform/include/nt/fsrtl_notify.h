// The change-notification package: the synchronisation record a file system keeps per volume, the
// directory watches it parks notify requests on, the reports of changes that fill them, and their
// cleanup.
#pragma once

#include "nt/ntbase.h"
#include "nt/io.h"
#include "nt/rtl.h"
#include "nt/se.h"

typedef PVOID PNOTIFY_SYNC;

// Asked, for a watch of a whole tree, whether the watcher may see a change below its directory.
typedef BOOLEAN(NTAPI* PCHECK_FOR_TRAVERSE_ACCESS)(PVOID NotifyContext, PVOID TargetContext,
                                                  PSECURITY_SUBJECT_CONTEXT SubjectContext);

// Allocates a notify synchronisation record into *NotifySync; raises STATUS_INSUFFICIENT_RESOURCES
// when there is no memory. The package takes it around its work on a notify list; the thread that
// holds it may take it again.
NTKERNELAPI VOID NTAPI FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync);

// Frees the record and sets *NotifySync to null; a null record is left alone.
NTKERNELAPI VOID NTAPI FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync);

// Watches the directory named FullDirectoryName (kept by pointer: the caller keeps the string alive
// and unchanged until FsRtlNotifyCleanup for FsContext) for the handle FsContext on NotifyList, and
// parks NotifyIrp on the watch; the caller then returns STATUS_PENDING and leaves the IRP alone.
// The first call for an FsContext creates its watch from its own parameters (its request's length
// sizes the watch's buffer of changes; IgnoreBuffer: changes carry no records); later calls only
// add requests. A request finds the changes buffered since the last one and completes with them at
// once, or with STATUS_NOTIFY_ENUM_DIR when some were lost or they do not fit it. A null NotifyIrp marks the watch's stream as being deleted: its parked requests, and
// every later one, complete with STATUS_DELETE_PENDING. A request on a file object whose cleanup is
// complete completes at once with STATUS_NOTIFY_CLEANUP. SubjectContext, when given, passes to the
// package, which releases and frees it.
NTKERNELAPI VOID NTAPI FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                                      PVOID FsContext, PSTRING FullDirectoryName,
                                                      BOOLEAN WatchTree, BOOLEAN IgnoreBuffer,
                                                      ULONG CompletionFilter, PIRP NotifyIrp,
                                                      PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback,
                                                      PSECURITY_SUBJECT_CONTEXT SubjectContext);

// Reports a change of FullTargetName (the full path from the volume root; its last component
// starts TargetNameOffset bytes in) to every watch on NotifyList that asked for one of the
// FilterMatch changes and watches the target's parent directory, or, for a tree watch, one of its
// ancestors (which TraverseCallback, when the watch has one, may refuse). The parent is
// NormalizedParentName when given, else the target's path up to its last component. Each such
// watch gets one FILE_NOTIFY_INFORMATION record with Action and the target's name relative to the
// watched directory (":" and StreamName appended when a stream changed): its oldest parked
// request completes with it at once, or, with none parked, the record waits in the watch's buffer
// for the next request. A record that does not fit what a request or the buffer has room for
// turns into STATUS_NOTIFY_ENUM_DIR without data. Names are compared exactly as spelled.
NTKERNELAPI VOID NTAPI FsRtlNotifyFullReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                                   PSTRING FullTargetName, USHORT TargetNameOffset,
                                                   PSTRING StreamName, PSTRING NormalizedParentName,
                                                   ULONG FilterMatch, ULONG Action, PVOID TargetContext);

// Ends the watch of FsContext on NotifyList: its parked requests complete with STATUS_NOTIFY_CLEANUP
// and the watch goes. Nothing happens when FsContext has no watch.
NTKERNELAPI VOID NTAPI FsRtlNotifyCleanup(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID FsContext);

// Ends every watch on NotifyList as FsRtlNotifyCleanup does (a volume going away).
NTKERNELAPI VOID NTAPI FsRtlNotifyCleanupAll(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList);

// What a watch asks to hear about (CompletionFilter) and how a change is described.
#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002
#define FILE_NOTIFY_CHANGE_NAME 0x00000003
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040
#define FILE_NOTIFY_CHANGE_EA 0x00000080
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100
#define FILE_NOTIFY_CHANGE_STREAM_NAME 0x00000200
#define FILE_NOTIFY_CHANGE_STREAM_SIZE 0x00000400
#define FILE_NOTIFY_CHANGE_STREAM_WRITE 0x00000800
#define FILE_NOTIFY_VALID_MASK 0x00000FFF

// What happened to the name a change record carries.
#define FILE_ACTION_ADDED 0x00000001
#define FILE_ACTION_REMOVED 0x00000002
#define FILE_ACTION_MODIFIED 0x00000003
#define FILE_ACTION_RENAMED_OLD_NAME 0x00000004
#define FILE_ACTION_RENAMED_NEW_NAME 0x00000005
#define FILE_ACTION_ADDED_STREAM 0x00000006
#define FILE_ACTION_REMOVED_STREAM 0x00000007
#define FILE_ACTION_MODIFIED_STREAM 0x00000008
#define FILE_ACTION_REMOVED_BY_DELETE 0x00000009
#define FILE_ACTION_ID_NOT_TUNNELLED 0x0000000A
#define FILE_ACTION_TUNNELLED_ID_COLLISION 0x0000000B

// One change record in a notify request's buffer. Records start on 4-byte boundaries;
// NextEntryOffset is the distance to the next record, 0 in the last one; FileNameLength is in
// bytes and the name is not terminated.
typedef struct _FILE_NOTIFY_INFORMATION {
    ULONG NextEntryOffset;
    ULONG Action;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_NOTIFY_INFORMATION, *PFILE_NOTIFY_INFORMATION;

static_assert(offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset) == 0);
static_assert(offsetof(FILE_NOTIFY_INFORMATION, Action) == 4);
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileNameLength) == 8);
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == 12);
static_assert(sizeof(FILE_NOTIFY_INFORMATION) == 16);
