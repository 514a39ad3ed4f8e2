// The executive-resource locks of volumes and files, and lock debugging.
//
// A traced resource has a LockTrace: its exclusive owner, the site of the owner's outermost
// acquisition and the owner's depth of nested acquisitions. The record is written only by the
// exclusive owner while it holds the resource; a blocked thread reads it without synchronisation
// for its reports, so a report can name an owner that has just changed.

#include "files/locks.h"

// A traced acquisition retries every 10 microseconds (a relative time in 100-ns units) and reports
// after every second of waiting.
#define TRACED_POLL_INTERVAL (-100LL)
#define TRACED_REPORT_INTERVAL 10000000LL

// StuckReport: the event-log and debugger report of a thread that has waited a second more.
static VOID StuckReport(struct Logger* Logger, PERESOURCE Resource, struct LockTrace* Trace, const char* Site,
                        PCUNICODE_STRING Name, PVOID Object) {
    UNICODE_STRING noName = RTL_CONSTANT_STRING(L"<no name>");
    if (Name == NULL || Name->Length == 0) {
        Name = &noName;
    }
    // The owner is read once: it may change while the report is being written.
    PKTHREAD owner = Trace->OwnerThread;
    const char* outermost = Trace->OutermostSite;
    ULONG64 thread = (ULONG64)(ULONG_PTR)KeGetCurrentThread();
    if (owner != NULL) {
        LogInfo(Logger,
                L"Stuck trying to lock %wZ (%I64x with ERESOURCE %I64x) in thread %I64x at %S. Current exclusive owner "
                L"is thread %I64x with outermost lock at %S.",
                Name, (ULONG64)(ULONG_PTR)Object, (ULONG64)(ULONG_PTR)Resource, thread, Site,
                (ULONG64)(ULONG_PTR)owner, outermost);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL,
                   "Stuck trying to lock %wZ (%I64x with ERESOURCE %I64x) in thread %I64x at %s. Current exclusive "
                   "owner is thread %I64x with outermost lock at %s.\n",
                   Name, (ULONG64)(ULONG_PTR)Object, (ULONG64)(ULONG_PTR)Resource, thread, Site,
                   (ULONG64)(ULONG_PTR)owner, outermost);
    } else {
        LogInfo(Logger,
                L"Stuck trying to lock %wZ (%I64x with ERESOURCE %I64x) in thread %I64x at %S. This resource has an "
                L"unknown shared lock.",
                Name, (ULONG64)(ULONG_PTR)Object, (ULONG64)(ULONG_PTR)Resource, thread, Site);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL,
                   "Stuck trying to lock %wZ (%I64x with ERESOURCE %I64x) in thread %I64x at %s. This resource has an "
                   "unknown shared lock.\n",
                   Name, (ULONG64)(ULONG_PTR)Object, (ULONG64)(ULONG_PTR)Resource, thread, Site);
    }
}

// AcquireResourceTraced: tries the resource inside a critical region and, while it is busy, leaves
// the region and sleeps alertably for the poll interval, so that APCs reach a waiting thread. Once
// held, an exclusive holder records itself (the first, outermost acquisition) and counts the
// nesting; a shared holder leaves the record alone. Waits as long as it takes.
VOID AcquireResourceTraced(BOOLEAN Exclusive, PERESOURCE Resource, struct LockTrace* Trace, struct Logger* Logger,
                           const char* Site, PCUNICODE_STRING Name, PVOID Object) {
    LARGE_INTEGER interval;
    interval.QuadPart = TRACED_POLL_INTERVAL;
    LONGLONG start = 0;
    BOOLEAN reported = FALSE;

    for (;;) {
        KeEnterCriticalRegion();
        BOOLEAN acquired = Exclusive ? ExAcquireResourceExclusiveLite(Resource, FALSE)
                                     : ExAcquireResourceSharedLite(Resource, FALSE);
        if (acquired) {
            break;
        }
        KeLeaveCriticalRegion();
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        if (start == 0) {
            start = now.QuadPart;
        } else if (now.QuadPart - start >= TRACED_REPORT_INTERVAL) {
            StuckReport(Logger, Resource, Trace, Site, Name, Object);
            reported = TRUE;
            start = now.QuadPart;
        }
        KeDelayExecutionThread(KernelMode, TRUE, &interval);
    }

    // Also true when a shared request was granted to a thread that owns the resource exclusively.
    if (ExIsResourceAcquiredExclusiveLite(Resource)) {
        if (Trace->Depth == 0) {
            Trace->OutermostSite = Site;
            Trace->OwnerThread = KeGetCurrentThread();
        }
        Trace->Depth++;
    }
    if (reported) {
        ULONG64 thread = (ULONG64)(ULONG_PTR)KeGetCurrentThread();
        LogInfo(Logger, L"Blocking on ERESOURCE %I64x has resolved on thread %I64x", (ULONG64)(ULONG_PTR)Resource,
                thread);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "Blocking on ERESOURCE %I64x has resolved on thread %I64x",
                   (ULONG64)(ULONG_PTR)Resource, thread);
    }
}

// ReleaseResourceTraced: an exclusive owner counts its release down and clears the record with
// its last one; then the resource is released and the critical region left.
VOID ReleaseResourceTraced(PERESOURCE Resource, struct LockTrace* Trace) {
    if (ExIsResourceAcquiredExclusiveLite(Resource)) {
        if (--Trace->Depth == 0) {
            Trace->OutermostSite = NULL;
            Trace->OwnerThread = NULL;
        }
    }
    ExReleaseResourceLite(Resource);
    KeLeaveCriticalRegion();
}

// PlainAcquire and PlainRelease: the untraced forms, one kernel call each way.
static VOID PlainAcquire(PERESOURCE Resource, BOOLEAN Exclusive) {
    if (Exclusive) {
        ExEnterCriticalRegionAndAcquireResourceExclusive(Resource);
    } else {
        KeEnterCriticalRegion();
        ExAcquireResourceSharedLite(Resource, TRUE);
    }
}

static VOID PlainRelease(PERESOURCE Resource) {
    ExReleaseResourceAndLeaveCriticalRegion(Resource);
}

static BOOLEAN IsTracedVcb(struct VCB* Vcb) {
    return Vcb != NULL && Vcb->Dcb != NULL && Vcb->Dcb->LockDebugEnabled;
}

// LockVcb: the VCB resource, named in reports by the mount point.
VOID LockVcb(struct VCB* Vcb, BOOLEAN Exclusive, const char* Site) {
    if (IsTracedVcb(Vcb)) {
        AcquireResourceTraced(Exclusive, &Vcb->Resource, &Vcb->ResourceTrace, &Vcb->Logger, Site, Vcb->Dcb->MountPoint,
                              Vcb);
    } else {
        PlainAcquire(&Vcb->Resource, Exclusive);
    }
}

VOID UnlockVcb(struct VCB* Vcb) {
    if (IsTracedVcb(Vcb)) {
        ReleaseResourceTraced(&Vcb->Resource, &Vcb->ResourceTrace);
    } else {
        PlainRelease(&Vcb->Resource);
    }
}

// TryLockVcbExclusive: one try without waiting. Its holder releases with UnlockVcb, which on a
// traced volume counts an exclusive release: a successful try is therefore recorded as a traced
// exclusive acquisition, so the record's depth stays balanced.
BOOLEAN TryLockVcbExclusive(struct VCB* Vcb) {
    KeEnterCriticalRegion();
    if (!ExAcquireResourceExclusiveLite(&Vcb->Resource, FALSE)) {
        KeLeaveCriticalRegion();
        return FALSE;
    }
    if (IsTracedVcb(Vcb)) {
        if (Vcb->ResourceTrace.Depth == 0) {
            Vcb->ResourceTrace.OutermostSite = "TryLockVcbExclusive";
            Vcb->ResourceTrace.OwnerThread = KeGetCurrentThread();
        }
        Vcb->ResourceTrace.Depth++;
    }
    return TRUE;
}

static BOOLEAN IsTracedFcb(struct FCB* Fcb) {
    return IsTracedVcb(Fcb->Vcb);
}

// LockFcb: the FCB's main resource (its header's Resource), named in reports by the file's path.
VOID LockFcb(struct FCB* Fcb, BOOLEAN Exclusive, const char* Site) {
    if (IsTracedFcb(Fcb)) {
        AcquireResourceTraced(Exclusive, Fcb->Header.Resource, &Fcb->MainTrace, &Fcb->Vcb->Logger, Site,
                              &Fcb->FileName, Fcb);
    } else {
        PlainAcquire(Fcb->Header.Resource, Exclusive);
    }
}

VOID UnlockFcb(struct FCB* Fcb) {
    if (IsTracedFcb(Fcb)) {
        ReleaseResourceTraced(Fcb->Header.Resource, &Fcb->MainTrace);
    } else {
        PlainRelease(Fcb->Header.Resource);
    }
}

// LockFcbPagingIo: the FCB's paging-I/O resource, embedded in the FCB.
VOID LockFcbPagingIo(struct FCB* Fcb, BOOLEAN Exclusive, const char* Site) {
    if (IsTracedFcb(Fcb)) {
        AcquireResourceTraced(Exclusive, &Fcb->PagingIoResource, &Fcb->PagingIoTrace, &Fcb->Vcb->Logger, Site,
                              &Fcb->FileName, Fcb);
    } else {
        PlainAcquire(&Fcb->PagingIoResource, Exclusive);
    }
}

VOID UnlockFcbPagingIo(struct FCB* Fcb) {
    if (IsTracedFcb(Fcb)) {
        ReleaseResourceTraced(&Fcb->PagingIoResource, &Fcb->PagingIoTrace);
    } else {
        PlainRelease(&Fcb->PagingIoResource);
    }
}
