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
// A change report finds the watches of the changed name's parent directory (and of its ancestors
// for tree watches) and gives each one record: the oldest parked request completes with it, or it
// waits in the watch's buffer, whose size the watch's first request fixed, for the next request.
// What does not fit turns into STATUS_NOTIFY_ENUM_DIR: the watcher must list the directory again.
// Requests are completed after the sync is released, in the reporting thread.
//
// The verifier reports a sync never uninitialised and watches still on a list, at a driver's
// unload or a test's end; a notify list, or a watch's directory name, freed while the watch
// exists; a sync uninitialised while watches made with it remain or while it is held.

#include <atomic>
#include <cstring>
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
    BOOLEAN IgnoreBuffer;   // every change completes a request with STATUS_NOTIFY_ENUM_DIR
    ULONG BufferSize;       // 0: changes are never buffered
    PUCHAR Buffer;          // allocated by the first change buffered
    ULONG BufferUsed;       // end of the last record, without its padding
    ULONG LastEntryOffset;  // where the last buffered record starts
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

// The owner is read without the mutex (only to tell whether the reader holds it), so it is read
// and written atomically.
PKTHREAD OwnerOf(NotifySync* sync) {
    return std::atomic_ref<PKTHREAD>(sync->Owner).load(std::memory_order_relaxed);
}

void SetOwner(NotifySync* sync, PKTHREAD owner) {
    std::atomic_ref<PKTHREAD>(sync->Owner).store(owner, std::memory_order_relaxed);
}

void AcquireSync(PNOTIFY_SYNC handle) {
    auto* sync = static_cast<NotifySync*>(handle);
    PKTHREAD me = KeGetCurrentThread();
    if (OwnerOf(sync) == me) {
        ++sync->Depth;
        return;
    }
    // Held inside a critical region at the caller's IRQL: the package completes requests, and
    // their completion routines may call it again, while it holds the sync.
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(&sync->Mutex);
    SetOwner(sync, me);
    sync->Depth = 1;
}

void ReleaseSync(PNOTIFY_SYNC handle) {
    auto* sync = static_cast<NotifySync*>(handle);
    if (--sync->Depth == 0) {
        SetOwner(sync, nullptr);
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

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

// A request the package has taken and completes once it no longer holds the sync.
struct Completion {
    PIRP Irp;
    NTSTATUS Status;
    ULONG_PTR Information;
};

void CompleteAll(const std::vector<Completion>& completions) {
    for (const Completion& done : completions) {
        Complete(done.Irp, done.Status, done.Information);
    }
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

// Takes the oldest parked request whose completion is now ours off the watch's queue; null when
// none waits.
PIRP TakeOldest(Watch* watch) {
    PIRP taken = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&QueueLock, &old);
    while (taken == nullptr && !IsListEmpty(&watch->Irps)) {
        PLIST_ENTRY entry = RemoveHeadList(&watch->Irps);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        irp->Tail.Overlay.DriverContext[0] = nullptr;
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            taken = irp;
        }
    }
    KeReleaseSpinLock(&QueueLock, old);
    return taken;
}

// Where the package writes a request's change records, and how many bytes fit there: the pages
// of its MDL, the system buffer the I/O manager copies back at completion, or the caller's buffer.
std::pair<PUCHAR, ULONG> RequestBuffer(PIRP irp) {
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.NotifyDirectory.Length;
    PVOID buffer = nullptr;
    if (irp->MdlAddress != nullptr) {
        buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    } else if ((irp->Flags & (IRP_BUFFERED_IO | IRP_INPUT_OPERATION)) == (IRP_BUFFERED_IO | IRP_INPUT_OPERATION)) {
        buffer = irp->AssociatedIrp.SystemBuffer;
    } else {
        buffer = irp->UserBuffer;
    }
    return {static_cast<PUCHAR>(buffer), buffer != nullptr ? length : 0};
}

// Fills a request taken from the watch with `bytes` (whole records) or, when they do not fit,
// with nothing and STATUS_NOTIFY_ENUM_DIR.
Completion Fill(PIRP irp, const UCHAR* bytes, ULONG size) {
    auto [buffer, room] = RequestBuffer(irp);
    if (size > room) {
        return {irp, STATUS_NOTIFY_ENUM_DIR, 0};
    }
    std::memcpy(buffer, bytes, size);
    return {irp, STATUS_SUCCESS, size};
}

// Empties the watch's buffer of its records and its overflow state.
void ResetBuffer(Watch* watch) {
    watch->BufferUsed = 0;
    watch->LastEntryOffset = 0;
    watch->Overflow = FALSE;
}

// Appends one record to the watch's buffer; when it does not fit, or no buffer can be had, the
// buffered records are lost and the watch remembers it. The caller holds the sync.
void BufferRecord(Watch* watch, const std::vector<UCHAR>& record) {
    if (watch->Overflow) {
        return;
    }
    ULONG start = watch->BufferUsed == 0 ? 0 : static_cast<ULONG>(ALIGN_UP_BY(watch->BufferUsed, sizeof(ULONG)));
    bool fits = watch->BufferSize != 0 && start <= watch->BufferSize && record.size() <= watch->BufferSize - start;
    if (fits && watch->Buffer == nullptr) {
        watch->Buffer = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_PAGED, watch->BufferSize, kWatchTag));
        fits = watch->Buffer != nullptr;
    }
    if (!fits) {
        ResetBuffer(watch);
        watch->Overflow = TRUE;
        return;
    }
    if (start != 0) {
        reinterpret_cast<PFILE_NOTIFY_INFORMATION>(watch->Buffer + watch->LastEntryOffset)->NextEntryOffset =
            start - watch->LastEntryOffset;
    }
    std::memcpy(watch->Buffer + start, record.data(), record.size());
    watch->LastEntryOffset = start;
    watch->BufferUsed = start + static_cast<ULONG>(record.size());
}

// What a new request on an existing watch gets at once: the buffered records, or
// STATUS_NOTIFY_ENUM_DIR when they were lost or do not fit it. Returns false when nothing waits
// and the request is to be parked. The caller holds the sync.
bool ServeBuffered(Watch* watch, PIRP irp, std::vector<Completion>& completions) {
    if (watch->Overflow) {
        completions.push_back({irp, STATUS_NOTIFY_ENUM_DIR, 0});
    } else if (watch->BufferUsed != 0) {
        completions.push_back(Fill(irp, watch->Buffer, watch->BufferUsed));
    } else {
        return false;
    }
    ResetBuffer(watch);
    return true;
}

// A run of UTF-16 code units inside a counted string.
struct Text {
    const WCHAR* Chars = nullptr;
    size_t Length = 0;  // in code units

    bool operator==(const Text& other) const {
        return Length == other.Length && (Length == 0 || std::memcmp(Chars, other.Chars, Length * sizeof(WCHAR)) == 0);
    }
    Text From(size_t start) const { return {Chars + start, Length - start}; }
    Text Prefix(size_t count) const { return {Chars, count}; }
};

Text TextOf(const STRING* string) {
    if (string == nullptr || string->Buffer == nullptr) {
        return {};
    }
    return {reinterpret_cast<const WCHAR*>(string->Buffer), string->Length / sizeof(WCHAR)};
}

// Where, below the watched directory, a change of a name in `parent` lies: true with the path of
// `parent` below the directory (empty when `parent` is the directory itself) when the watch sees
// it; false when it does not.
bool PlaceBelow(const Watch* watch, Text parent, Text& below) {
    Text directory = TextOf(watch->DirectoryName);
    if (parent == directory) {
        below = {};
        return true;
    }
    if (!watch->WatchTree) {
        return false;
    }
    if (directory.Length == 1 && directory.Chars[0] == L'\\') {
        below = parent.Chars[0] == L'\\' ? parent.From(1) : parent;
        return true;
    }
    if (parent.Length > directory.Length && parent.Prefix(directory.Length) == directory &&
        parent.Chars[directory.Length] == L'\\') {
        below = parent.From(directory.Length + 1);
        return true;
    }
    return false;
}

void Append(std::vector<UCHAR>& bytes, Text text) {
    const auto* first = reinterpret_cast<const UCHAR*>(text.Chars);
    bytes.insert(bytes.end(), first, first + text.Length * sizeof(WCHAR));
}

// One FILE_NOTIFY_INFORMATION record, unpadded: `below`\`name`:`stream`.
std::vector<UCHAR> MakeRecord(ULONG action, Text below, Text name, Text stream) {
    static constexpr WCHAR kSeparator = L'\\';
    static constexpr WCHAR kColon = L':';
    std::vector<UCHAR> record(offsetof(FILE_NOTIFY_INFORMATION, FileName));
    if (below.Length != 0) {
        Append(record, below);
        Append(record, {&kSeparator, 1});
    }
    Append(record, name);
    if (stream.Length != 0) {
        Append(record, {&kColon, 1});
        Append(record, stream);
    }
    FILE_NOTIFY_INFORMATION header{};
    header.NextEntryOffset = 0;
    header.Action = action;
    header.FileNameLength = static_cast<ULONG>(record.size() - offsetof(FILE_NOTIFY_INFORMATION, FileName));
    std::memcpy(record.data(), &header, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    return record;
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
    if (OwnerOf(sync) != nullptr) {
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
    std::vector<Completion> completions;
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
            } else if (ServeBuffered(watch, NotifyIrp, completions)) {
                // Changes came while no request waited: this one returns them at once.
                IoMarkIrpPending(NotifyIrp);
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
                made->IgnoreBuffer = IgnoreBuffer;
                made->BufferSize =
                    IgnoreBuffer ? 0 : IoGetCurrentIrpStackLocation(NotifyIrp)->Parameters.NotifyDirectory.Length;
                made->Buffer = nullptr;
                ResetBuffer(made);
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
    CompleteAll(completions);
}

extern "C" VOID NTAPI FsRtlNotifyFullReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList,
                                                  PSTRING FullTargetName, USHORT TargetNameOffset,
                                                  PSTRING StreamName, PSTRING NormalizedParentName,
                                                  ULONG FilterMatch, ULONG Action, PVOID TargetContext) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "FsRtlNotifyFullReportChange");
    if (FullTargetName == nullptr || TargetNameOffset > FullTargetName->Length ||
        TargetNameOffset % sizeof(WCHAR) != 0) {
        platform::verifier::Report(
            0, "notify-report-name",
            "FsRtlNotifyFullReportChange with TargetNameOffset " + std::to_string(TargetNameOffset) +
                " outside the target name of " +
                std::to_string(FullTargetName != nullptr ? FullTargetName->Length : 0) + " bytes");
        return;
    }
    Text full = TextOf(FullTargetName);
    size_t nameStart = TargetNameOffset / sizeof(WCHAR);
    Text name = full.From(nameStart);
    Text parent;
    if (NormalizedParentName != nullptr) {
        parent = TextOf(NormalizedParentName);
    } else {
        parent = full.Prefix(nameStart);
        if (parent.Length > 1 && parent.Chars[parent.Length - 1] == L'\\') {
            --parent.Length;
        }
    }
    Text stream = TextOf(StreamName);
    // A name without a parent (the root itself) lies in no directory anyone can watch.
    if (parent.Length == 0) {
        return;
    }

    std::vector<Completion> completions;
    {
        SyncScope held(NotifySync);
        for (PLIST_ENTRY entry = NotifyList->Flink; entry != NotifyList; entry = entry->Flink) {
            Watch* watch = CONTAINING_RECORD(entry, Watch, Links);
            Text below;
            if (watch->DeletePending || (watch->CompletionFilter & FilterMatch) == 0 ||
                !PlaceBelow(watch, parent, below)) {
                continue;
            }
            // Deeper in a watched tree: the watcher must be allowed through the directories between.
            if (below.Length != 0 && watch->TraverseCallback != nullptr &&
                !watch->TraverseCallback(watch->FsContext, TargetContext, watch->SubjectContext)) {
                continue;
            }
            std::vector<UCHAR> record = MakeRecord(Action, below, name, stream);
            PIRP irp = TakeOldest(watch);
            if (irp == nullptr) {
                BufferRecord(watch, record);
            } else if (watch->IgnoreBuffer) {
                completions.push_back({irp, STATUS_NOTIFY_ENUM_DIR, 0});
            } else {
                completions.push_back(Fill(irp, record.data(), static_cast<ULONG>(record.size())));
            }
        }
    }
    CompleteAll(completions);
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
