// The change-notification package: the per-volume synchronisation record, the directory watches of
// a volume's notify list with the requests parked on them, and their cleanup.
//
// A watch is the package's record of one handle (one FsContext) watching one directory. It lives
// on the file system's notify list, which the package changes only while it holds the list's
// notify sync. The requests parked on a watch are guarded by one package-wide spin lock as well,
// so that a cancel routine, which cannot wait for the sync, takes its request off the queue under
// that lock alone: whichever of the cancel routine and the package clears the request's cancel
// routine first owns its completion, and the other only unlinks it.
//
// The watch keeps what a later change report needs (directory, tree flag, filter, traverse check,
// subject context, buffer size and a buffer with its overflow state).
//
// The verifier reports a sync never uninitialised and watches still on a list, at a driver's
// unload or a test's end; a notify list, or a watch's directory name, freed while the watch
// exists; a sync uninitialised while watches made with it remain or while it is held.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ki.h"
#include "nt/ex.h"
#include "nt/fsrtl_notify.h"
#include "nt/io.h"
#include "nt/lists.h"
#include "nt/pool.h"
#include "platform/verifier.h"

namespace {

using platform::ki::Hex;

// The record behind a PNOTIFY_SYNC: a lock that its owning thread may take again.
struct NotifySync {
    FAST_MUTEX Mutex;
    PKTHREAD Owner;
    ULONG Depth;
};

// One handle's watch of one directory.
struct Watch {
    LIST_ENTRY Links;  // on the file system's notify list
    PNOTIFY_SYNC Sync;
    PLIST_ENTRY NotifyList;
    PVOID FsContext;
    PSTRING DirectoryName;  // the file system's string, not a copy
    BOOLEAN WatchTree;
    ULONG CompletionFilter;
    PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback;
    PSECURITY_SUBJECT_CONTEXT SubjectContext;
    ULONG BufferSize;  // 0: changes are never buffered
    PUCHAR Buffer;     // allocated by the first change buffered
    ULONG BufferUsed;
    BOOLEAN Overflow;       // changes were lost: the next request learns it
    BOOLEAN DeletePending;  // the watched stream is being deleted
    LIST_ENTRY Irps;        // parked requests, oldest first, under QueueLock
};

constexpr ULONG kNotifySyncTag = 'SfyN';
constexpr ULONG kWatchTag = 'WfyN';

// Guards the request queues of every watch, and the link from a parked request to its watch
// (DriverContext[0], null once the request is off its queue).
KSPIN_LOCK QueueLock = 0;

// What the verifier knows of live syncs and watches.
struct WatchInfo {
    uint64_t Serial;
    PLIST_ENTRY NotifyList;
    PVOID FsContext;
    PNOTIFY_SYNC Sync;
    const void* NameRecord;
    const void* NameBuffer;
    bool ListFreed = false;
    bool NameFreed = false;
};

struct Registry {
    std::mutex lock;
    std::map<NotifySync*, uint64_t> syncs;
    std::map<Watch*, WatchInfo> watches;
};

bool Inside(const void* at, const void* begin, size_t size) {
    auto p = reinterpret_cast<ULONG_PTR>(at);
    auto first = reinterpret_cast<ULONG_PTR>(begin);
    return at != nullptr && p >= first && p < first + size;
}

void CheckFreedRange(const void* begin, size_t size, std::string_view what);
void CheckLeaks(uint64_t since);

Registry& R() {
    static auto* registry = [] {
        auto* state = new Registry;
        platform::verifier::RegisterFreedRangeCheck(CheckFreedRange);
        platform::verifier::RegisterLeakCheck(CheckLeaks);
        return state;
    }();
    return *registry;
}

// The file system frees the memory of a notify list, or of a directory name a watch still names.
void CheckFreedRange(const void* begin, size_t size, std::string_view what) {
    std::vector<std::string> reports;
    {
        std::lock_guard guard(R().lock);
        for (auto& [watch, info] : R().watches) {
            if (!info.ListFreed && Inside(info.NotifyList, begin, size)) {
                info.ListFreed = true;
                reports.push_back("notify-list-freed|" + std::string(what) + " at " + Hex(begin) +
                                  " is freed while the notify list at " + Hex(info.NotifyList) +
                                  " still holds the watch of FsContext " + Hex(info.FsContext));
            }
            if (!info.NameFreed && (Inside(info.NameRecord, begin, size) || Inside(info.NameBuffer, begin, size))) {
                info.NameFreed = true;
                reports.push_back("notify-name-freed|" + std::string(what) + " at " + Hex(begin) +
                                  " is freed while the watch of FsContext " + Hex(info.FsContext) +
                                  " still names its directory there");
            }
        }
    }
    for (const auto& report : reports) {
        auto bar = report.find('|');
        platform::verifier::Report(0, report.substr(0, bar), report.substr(bar + 1));
    }
}

void CheckLeaks(uint64_t since) {
    std::vector<std::string> messages;
    std::vector<std::string> rules;
    {
        std::lock_guard guard(R().lock);
        for (auto& [sync, serial] : R().syncs) {
            if (serial > since) {
                rules.push_back("notify-sync-leak");
                messages.push_back("the notify sync at " + Hex(sync) + " was never uninitialised");
            }
        }
        for (auto& [watch, info] : R().watches) {
            if (info.Serial > since) {
                rules.push_back("notify-list-not-empty");
                messages.push_back("the notify list at " + Hex(info.NotifyList) + " still holds the watch of FsContext " +
                                   Hex(info.FsContext) + " (no FsRtlNotifyCleanup)");
            }
        }
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        platform::verifier::Report(0, rules[i], messages[i]);
    }
}

void AcquireSync(PNOTIFY_SYNC handle) {
    auto* sync = static_cast<NotifySync*>(handle);
    PKTHREAD me = KeGetCurrentThread();
    if (sync->Owner == me) {
        ++sync->Depth;
        return;
    }
    // Held inside a critical region at the caller's IRQL: the package completes requests, and
    // their completion routines may call it again, while it holds the sync.
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(&sync->Mutex);
    sync->Owner = me;
    sync->Depth = 1;
}

void ReleaseSync(PNOTIFY_SYNC handle) {
    auto* sync = static_cast<NotifySync*>(handle);
    if (--sync->Depth == 0) {
        sync->Owner = nullptr;
        ExReleaseFastMutexUnsafe(&sync->Mutex);
        KeLeaveCriticalRegion();
    }
}

// Holds a notify sync for one scope.
class SyncScope {
public:
    explicit SyncScope(PNOTIFY_SYNC sync) : sync_(sync) { AcquireSync(sync_); }
    ~SyncScope() { ReleaseSync(sync_); }
    SyncScope(const SyncScope&) = delete;
    SyncScope& operator=(const SyncScope&) = delete;

private:
    PNOTIFY_SYNC sync_;
};

void Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

// Completes a request the caller hands over: it returns STATUS_PENDING whatever happened to it.
void CompleteHandedOver(PIRP irp, NTSTATUS status) {
    IoMarkIrpPending(irp);
    Complete(irp, status);
}

void ReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT context) {
    if (context != nullptr) {
        SeReleaseSubjectContext(context);
        ExFreePool(context);
    }
}

Watch* FindWatch(PLIST_ENTRY list, PVOID fsContext) {
    for (PLIST_ENTRY entry = list->Flink; entry != list; entry = entry->Flink) {
        Watch* watch = CONTAINING_RECORD(entry, Watch, Links);
        if (watch->FsContext == fsContext) {
            return watch;
        }
    }
    return nullptr;
}

// A parked request is cancelled: off its queue (unless the package took it off first) and done.
VOID NTAPI CancelParkedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&QueueLock, &old);
    if (Irp->Tail.Overlay.DriverContext[0] != nullptr) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        Irp->Tail.Overlay.DriverContext[0] = nullptr;
    }
    KeReleaseSpinLock(&QueueLock, old);
    Complete(Irp, STATUS_CANCELLED);
}

// Takes every request off the watch's queue; returns those whose completion is now ours (a request
// whose cancel routine is already running is completed by that routine).
std::vector<PIRP> TakeParked(Watch* watch) {
    std::vector<PIRP> taken;
    KIRQL old;
    KeAcquireSpinLock(&QueueLock, &old);
    while (!IsListEmpty(&watch->Irps)) {
        PLIST_ENTRY entry = RemoveHeadList(&watch->Irps);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        irp->Tail.Overlay.DriverContext[0] = nullptr;
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            taken.push_back(irp);
        }
    }
    KeReleaseSpinLock(&QueueLock, old);
    return taken;
}

// Parks a request on the watch, or completes it when it is already cancelled.
void Park(Watch* watch, PIRP irp) {
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&QueueLock, &old);
    IoSetCancelRoutine(irp, CancelParkedRequest);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&QueueLock, old);
        Complete(irp, STATUS_CANCELLED);
        return;
    }
    // Queued even when a cancel routine is already on its way: it takes the request off again.
    irp->Tail.Overlay.DriverContext[0] = watch;
    InsertTailList(&watch->Irps, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&QueueLock, old);
}

// Unlinks the watch from its list and returns the requests to complete. The caller holds the sync.
std::vector<PIRP> EndWatch(Watch* watch) {
    std::vector<PIRP> parked = TakeParked(watch);
    RemoveEntryList(&watch->Links);
    {
        std::lock_guard guard(R().lock);
        R().watches.erase(watch);
    }
    return parked;
}

void FreeWatch(Watch* watch) {
    ReleaseSubjectContext(watch->SubjectContext);
    if (watch->Buffer != nullptr) {
        ExFreePoolWithTag(watch->Buffer, kWatchTag);
    }
    ExFreePoolWithTag(watch, kWatchTag);
}

}  // namespace

extern "C" VOID NTAPI FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlNotifyInitializeSync");
    auto* sync = static_cast<struct NotifySync*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct NotifySync), kNotifySyncTag));
    if (sync == nullptr) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    ExInitializeFastMutex(&sync->Mutex);
    sync->Owner = nullptr;
    sync->Depth = 0;
    {
        std::lock_guard guard(R().lock);
        R().syncs[sync] = platform::verifier::NextSerial();
    }
    *NotifySync = sync;
}

extern "C" VOID NTAPI FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlNotifyUninitializeSync");
    auto* sync = static_cast<struct NotifySync*>(*NotifySync);
    if (sync == nullptr) {
        return;
    }
    if (sync->Owner != nullptr) {
        platform::verifier::Report(0, "notify-sync-held",
                                   "the notify sync at " + Hex(sync) + " is uninitialised while a thread holds it");
    }
    std::vector<std::string> inUse;
    {
        std::lock_guard guard(R().lock);
        R().syncs.erase(sync);
        for (auto& [watch, info] : R().watches) {
            if (info.Sync == sync) {
                inUse.push_back("the notify sync at " + Hex(sync) + " is uninitialised while the notify list at " +
                                Hex(info.NotifyList) + " still holds the watch of FsContext " + Hex(info.FsContext));
            }
        }
    }
    for (const auto& message : inUse) {
        platform::verifier::Report(0, "notify-sync-in-use", message);
    }
    ExFreePoolWithTag(sync, kNotifySyncTag);
    *NotifySync = nullptr;
}

extern "C" VOID NTAPI FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                                     PVOID FsContext, PSTRING FullDirectoryName,
                                                     BOOLEAN WatchTree, BOOLEAN IgnoreBuffer,
                                                     ULONG CompletionFilter, PIRP NotifyIrp,
                                                     PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback,
                                                     PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "FsRtlNotifyFullChangeDirectory");
    std::vector<PIRP> deletePending;
    {
        SyncScope held(NotifySync);
        Watch* watch = FindWatch(NotifyList, FsContext);

        // The stream is being deleted: what waits on its watch learns it, and so does every
        // later request.
        if (NotifyIrp == nullptr) {
            if (watch != nullptr) {
                watch->DeletePending = TRUE;
                deletePending = TakeParked(watch);
            }
            ReleaseSubjectContext(SubjectContext);
        } else if (IoGetCurrentIrpStackLocation(NotifyIrp)->FileObject != nullptr &&
                   (IoGetCurrentIrpStackLocation(NotifyIrp)->FileObject->Flags & FO_CLEANUP_COMPLETE) != 0) {
            // The handle is already cleaned up: nothing will ever end a parked request.
            ReleaseSubjectContext(SubjectContext);
            CompleteHandedOver(NotifyIrp, STATUS_NOTIFY_CLEANUP);
        } else if (watch != nullptr) {
            // The watch was made by the first request; this one only waits on it.
            ReleaseSubjectContext(SubjectContext);
            if (watch->DeletePending) {
                CompleteHandedOver(NotifyIrp, STATUS_DELETE_PENDING);
            } else {
                Park(watch, NotifyIrp);
            }
        } else {
            auto* made = static_cast<Watch*>(ExAllocatePool2(POOL_FLAG_PAGED, sizeof(Watch), kWatchTag));
            if (made == nullptr) {
                ReleaseSubjectContext(SubjectContext);
                CompleteHandedOver(NotifyIrp, STATUS_INSUFFICIENT_RESOURCES);
            } else {
                made->Sync = NotifySync;
                made->NotifyList = NotifyList;
                made->FsContext = FsContext;
                made->DirectoryName = FullDirectoryName;
                made->WatchTree = WatchTree;
                made->CompletionFilter = CompletionFilter;
                made->TraverseCallback = TraverseCallback;
                made->SubjectContext = SubjectContext;
                made->BufferSize =
                    IgnoreBuffer ? 0 : IoGetCurrentIrpStackLocation(NotifyIrp)->Parameters.NotifyDirectory.Length;
                made->Buffer = nullptr;
                made->BufferUsed = 0;
                made->Overflow = FALSE;
                made->DeletePending = FALSE;
                InitializeListHead(&made->Irps);
                InsertTailList(NotifyList, &made->Links);
                {
                    std::lock_guard guard(R().lock);
                    R().watches[made] = WatchInfo{platform::verifier::NextSerial(),
                                                  NotifyList,
                                                  FsContext,
                                                  NotifySync,
                                                  FullDirectoryName,
                                                  FullDirectoryName != nullptr ? FullDirectoryName->Buffer : nullptr};
                }
                Park(made, NotifyIrp);
            }
        }
    }
    for (PIRP irp : deletePending) {
        Complete(irp, STATUS_DELETE_PENDING);
    }
}

extern "C" VOID NTAPI FsRtlNotifyCleanup(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID FsContext) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "FsRtlNotifyCleanup");
    Watch* watch = nullptr;
    std::vector<PIRP> parked;
    {
        SyncScope held(NotifySync);
        watch = FindWatch(NotifyList, FsContext);
        if (watch == nullptr) {
            return;
        }
        parked = EndWatch(watch);
    }
    for (PIRP irp : parked) {
        Complete(irp, STATUS_NOTIFY_CLEANUP);
    }
    FreeWatch(watch);
}

extern "C" VOID NTAPI FsRtlNotifyCleanupAll(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "FsRtlNotifyCleanupAll");
    std::vector<Watch*> ended;
    std::vector<PIRP> parked;
    {
        SyncScope held(NotifySync);
        while (!IsListEmpty(NotifyList)) {
            Watch* watch = CONTAINING_RECORD(NotifyList->Flink, Watch, Links);
            std::vector<PIRP> some = EndWatch(watch);
            parked.insert(parked.end(), some.begin(), some.end());
            ended.push_back(watch);
        }
    }
    for (PIRP irp : parked) {
        Complete(irp, STATUS_NOTIFY_CLEANUP);
    }
    for (Watch* watch : ended) {
        FreeWatch(watch);
    }
}
