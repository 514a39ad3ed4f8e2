// The executive-resource locks of volumes and files, with lock debugging: on a volume mounted with
// lock debugging, acquisitions poll instead of blocking, remember each exclusive owner and its
// outermost call site, and report a thread that stays blocked.
#pragma once

#include "base/control_blocks.h"

// Acquires Resource (shared or exclusive) by polling; every second of waiting writes a stuck
// report naming Name and Object, and the end of such a wait a resolved report. The thread stays in
// a critical region until ReleaseResourceTraced.
VOID AcquireResourceTraced(BOOLEAN Exclusive, PERESOURCE Resource, struct LockTrace* Trace, struct Logger* Logger,
                           const char* Site, PCUNICODE_STRING Name, PVOID Object);
VOID ReleaseResourceTraced(PERESOURCE Resource, struct LockTrace* Trace);

// The VCB resource: traced when the volume's mount asked for lock debugging.
VOID LockVcb(struct VCB* Vcb, BOOLEAN Exclusive, const char* Site);
VOID UnlockVcb(struct VCB* Vcb);

// Takes the VCB resource exclusively if it is free at once; release it with UnlockVcb.
BOOLEAN TryLockVcbExclusive(struct VCB* Vcb);

// An FCB's main and paging-I/O resources: traced when the FCB has a VCB whose mount asked for lock
// debugging.
VOID LockFcb(struct FCB* Fcb, BOOLEAN Exclusive, const char* Site);
VOID UnlockFcb(struct FCB* Fcb);
VOID LockFcbPagingIo(struct FCB* Fcb, BOOLEAN Exclusive, const char* Site);
VOID UnlockFcbPagingIo(struct FCB* Fcb);
