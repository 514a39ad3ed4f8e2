// The byte-range lock package. A FILE_LOCK's granted locks and waiting lock requests live in a
// record that LockInformation points to, made at the first lock and freed whenever the state holds
// neither, so a zeroed FILE_LOCK that is dropped without being uninitialised leaves nothing behind
// once its handles have unlocked. SpareC[0] remembers that the state ever granted a lock.
//
// One package spin lock serialises every state; the completion and unlock routines and
// IoCompleteRequest always run after it is released. A waiting request is owned by whoever clears
// its cancel routine: the grant pass or uninitialisation when they clear it first, the cancel
// routine otherwise (it finds the request in the table of waiting requests, even after the state
// dropped it).
//
// The verifier knows every FILE_LOCK that was initialised and not uninitialised: initialised twice,
// uninitialised without being initialised, freed with its memory while initialised, or left at a
// driver's unload or a test's end are reported.

#include <deque>
#include <unordered_map>
#include <vector>

#include "ki.h"
#include "nt/fsrtl.h"
#include "platform/verifier.h"

namespace {

using platform::ki::Hex;

platform::verifier::LiveObjects& Live() {
    static auto* live = new platform::verifier::LiveObjects("file lock", "free-live-file-lock", "file-lock-leak");
    return *live;
}

struct LockState {
    std::vector<FILE_LOCK_INFO> granted;  // in the order granted
    std::deque<PIRP> waiting;             // in the order of arrival
};

// A queued lock request: its lock, and how it completes. Lock is null once uninitialisation has
// dropped the request while its cancel routine was already on the way.
struct Waiter {
    PFILE_LOCK lock;
    FILE_LOCK_INFO info;
    PCOMPLETE_LOCK_IRP_ROUTINE complete;
    PVOID context;
};

// A request to complete, or an unlock routine to call, once the package lock is released.
struct Completion {
    PIRP irp;
    NTSTATUS status;
    PCOMPLETE_LOCK_IRP_ROUTINE complete;
    PVOID context;
};

struct Unlocked {
    FILE_LOCK_INFO info;
    PUNLOCK_ROUTINE routine;
};

KSPIN_LOCK packageLock = 0;

std::unordered_map<PIRP, Waiter>& Waiting() {
    static auto* waiting = new std::unordered_map<PIRP, Waiter>();
    return *waiting;
}

LockState* StateOf(PFILE_LOCK FileLock) {
    return static_cast<LockState*>(FileLock->LockInformation);
}

LockState* MakeState(PFILE_LOCK FileLock) {
    if (FileLock->LockInformation == nullptr) {
        FileLock->LockInformation = new LockState();
    }
    return StateOf(FileLock);
}

// Called with the package lock held after every change: the fast-I/O hint follows the granted
// locks, and an empty state is freed.
void Settle(PFILE_LOCK FileLock) {
    LockState* state = StateOf(FileLock);
    FileLock->FastIoIsQuestionable = (state != nullptr && !state->granted.empty()) ? TRUE : FALSE;
    if (state != nullptr && state->granted.empty() && state->waiting.empty()) {
        delete state;
        FileLock->LockInformation = nullptr;
        FileLock->LastReturnedLock = nullptr;
    }
}

ULONGLONG Last(ULONGLONG offset, ULONGLONG length) {
    return offset + length - 1;  // unsigned: a zero-length range at X ends at X - 1
}

// Whether two ranges overlap; the range at offset 0 of length 0 overlaps nothing.
bool Overlap(ULONGLONG aOffset, ULONGLONG aLength, ULONGLONG bOffset, ULONGLONG bLength) {
    if ((aOffset == 0 && aLength == 0) || (bOffset == 0 && bLength == 0)) {
        return false;
    }
    return aOffset <= Last(bOffset, bLength) && Last(aOffset, aLength) >= bOffset;
}

bool Overlap(const FILE_LOCK_INFO& a, const FILE_LOCK_INFO& b) {
    return Overlap(static_cast<ULONGLONG>(a.StartingByte.QuadPart), static_cast<ULONGLONG>(a.Length.QuadPart),
                   static_cast<ULONGLONG>(b.StartingByte.QuadPart), static_cast<ULONGLONG>(b.Length.QuadPart));
}

bool SameOwner(const FILE_LOCK_INFO& a, const FILE_LOCK_INFO& b) {
    return a.FileObject == b.FileObject && a.ProcessId == b.ProcessId && a.Key == b.Key;
}

// Whether a new lock request conflicts with a granted lock: an exclusive request with every
// overlapping lock, a shared one with an overlapping exclusive lock of another owner.
bool LockConflicts(const LockState* state, const FILE_LOCK_INFO& request) {
    if (state == nullptr) {
        return false;
    }
    for (const FILE_LOCK_INFO& held : state->granted) {
        if (!Overlap(request, held)) {
            continue;
        }
        if (request.ExclusiveLock || (held.ExclusiveLock && !SameOwner(request, held))) {
            return true;
        }
    }
    return false;
}

// Whether a read (or write) of the range by the owner may go ahead. Reads are refused by
// exclusive locks of others; writes by every lock but the owner's own exclusive ones.
bool AccessAllowed(PFILE_LOCK FileLock, const FILE_LOCK_INFO& access, bool write) {
    if (access.Length.QuadPart == 0) {
        return true;
    }
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    bool allowed = true;
    if (const LockState* state = StateOf(FileLock)) {
        for (const FILE_LOCK_INFO& held : state->granted) {
            if (!Overlap(access, held)) {
                continue;
            }
            bool ownExclusive = held.ExclusiveLock && SameOwner(access, held);
            if (write ? !ownExclusive : (held.ExclusiveLock && !ownExclusive)) {
                allowed = false;
                break;
            }
        }
    }
    KeReleaseSpinLock(&packageLock, irql);
    return allowed;
}

FILE_LOCK_INFO MakeInfo(ULONGLONG offset, ULONGLONG length, BOOLEAN exclusive, ULONG key, PFILE_OBJECT fileObject,
                        PVOID process) {
    FILE_LOCK_INFO info{};
    info.StartingByte.QuadPart = static_cast<LONGLONG>(offset);
    info.Length.QuadPart = static_cast<LONGLONG>(length);
    info.ExclusiveLock = exclusive;
    info.Key = key;
    info.FileObject = fileObject;
    info.ProcessId = process;
    info.EndingByte.QuadPart = static_cast<LONGLONG>(Last(offset, length));
    return info;
}

void Grant(PFILE_LOCK FileLock, const FILE_LOCK_INFO& info) {
    MakeState(FileLock)->granted.push_back(info);
    FileLock->SpareC[0] = TRUE;
}

// Grants, in arrival order, every waiting lock that no longer conflicts (one granted earlier in
// the pass counts for later ones). A request whose cancel routine is already on the way is left
// to it. Called with the package lock held; the requests to complete are added to `done`.
void GrantWaiters(PFILE_LOCK FileLock, std::vector<Completion>& done) {
    LockState* state = StateOf(FileLock);
    if (state == nullptr) {
        return;
    }
    for (auto it = state->waiting.begin(); it != state->waiting.end();) {
        PIRP irp = *it;
        auto found = Waiting().find(irp);
        const Waiter& waiter = found->second;
        if (LockConflicts(state, waiter.info) || IoSetCancelRoutine(irp, nullptr) == nullptr) {
            ++it;
            continue;
        }
        state->granted.push_back(waiter.info);
        FileLock->SpareC[0] = TRUE;
        done.push_back({irp, STATUS_SUCCESS, waiter.complete, waiter.context});
        Waiting().erase(found);
        it = state->waiting.erase(it);
    }
}

void Finish(const Completion& c) {
    c.irp->IoStatus.Status = c.status;
    c.irp->IoStatus.Information = 0;
    if (c.complete != nullptr) {
        c.complete(c.context, c.irp);
    } else {
        IoCompleteRequest(c.irp, IO_DISK_INCREMENT);
    }
}

// Runs what a change left to do once the package lock is released: unlock routines first, then
// the completions.
void RunDeferred(const std::vector<Unlocked>& unlocked, PVOID context, const std::vector<Completion>& done) {
    for (const Unlocked& u : unlocked) {
        FILE_LOCK_INFO info = u.info;
        u.routine(context, &info);
    }
    for (const Completion& c : done) {
        Finish(c);
    }
}

// Removes every granted lock that `match` accepts (all of them when `single` is false, else the
// first exclusive one, or failing that the first shared one), then grants waiters. Returns whether
// a lock was removed. Takes the package lock.
template <typename Match>
bool Remove(PFILE_LOCK FileLock, bool single, Match match, std::vector<Unlocked>& unlocked,
            std::vector<Completion>& done) {
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    auto routine = reinterpret_cast<PUNLOCK_ROUTINE>(FileLock->UnlockRoutine);
    bool removed = false;
    if (LockState* state = StateOf(FileLock)) {
        auto& granted = state->granted;
        if (single) {
            auto chosen = granted.end();
            for (auto it = granted.begin(); it != granted.end(); ++it) {
                if (match(*it) && (chosen == granted.end() || (it->ExclusiveLock && !chosen->ExclusiveLock))) {
                    chosen = it;
                }
            }
            if (chosen != granted.end()) {
                if (routine != nullptr) {
                    unlocked.push_back({*chosen, routine});
                }
                granted.erase(chosen);
                removed = true;
            }
        } else {
            for (auto it = granted.begin(); it != granted.end();) {
                if (match(*it)) {
                    if (routine != nullptr) {
                        unlocked.push_back({*it, routine});
                    }
                    it = granted.erase(it);
                    removed = true;
                } else {
                    ++it;
                }
            }
        }
        if (removed) {
            GrantWaiters(FileLock, done);
        }
    }
    Settle(FileLock);
    KeReleaseSpinLock(&packageLock, irql);
    return removed;
}

// Whether the state ever granted a lock. Takes the package lock.
bool EverLocked(PFILE_LOCK FileLock) {
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    bool everLocked = FileLock->SpareC[0] != FALSE;
    KeReleaseSpinLock(&packageLock, irql);
    return everLocked;
}

// Cancel routine of a waiting lock request: completes it STATUS_CANCELLED, unless it was granted
// or dropped first (then this routine is never called).
VOID NTAPI CancelWaitingLock(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    std::vector<Completion> done;
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    auto found = Waiting().find(Irp);
    if (found != Waiting().end()) {
        Waiter waiter = found->second;
        Waiting().erase(found);
        done.push_back({Irp, STATUS_CANCELLED, waiter.complete, waiter.context});
        if (waiter.lock != nullptr) {
            LockState* state = StateOf(waiter.lock);
            for (auto it = state->waiting.begin(); it != state->waiting.end(); ++it) {
                if (*it == Irp) {
                    state->waiting.erase(it);
                    break;
                }
            }
            GrantWaiters(waiter.lock, done);
            Settle(waiter.lock);
        }
    }
    KeReleaseSpinLock(&packageLock, irql);
    RunDeferred({}, nullptr, done);
}

// IRP_MN_LOCK: grants the range, refuses it, or queues the request until it can be granted.
NTSTATUS ProcessLock(PFILE_LOCK FileLock, PIRP Irp, PIO_STACK_LOCATION IrpSp, PVOID Context) {
    auto complete = reinterpret_cast<PCOMPLETE_LOCK_IRP_ROUTINE>(FileLock->CompleteLockIrpRoutine);
    auto offset = static_cast<ULONGLONG>(IrpSp->Parameters.LockControl.ByteOffset.QuadPart);
    auto length = static_cast<ULONGLONG>(IrpSp->Parameters.LockControl.Length->QuadPart);
    if (length != 0 && length - 1 > ~0ULL - offset) {
        Finish({Irp, STATUS_INVALID_LOCK_RANGE, complete, Context});
        return STATUS_INVALID_LOCK_RANGE;
    }
    FILE_LOCK_INFO info = MakeInfo(offset, length, (IrpSp->Flags & SL_EXCLUSIVE_LOCK) ? TRUE : FALSE,
                                   IrpSp->Parameters.LockControl.Key, IrpSp->FileObject, IoGetRequestorProcess(Irp));
    NTSTATUS status;
    bool cancelledAtOnce = false;
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    if (!LockConflicts(StateOf(FileLock), info)) {
        Grant(FileLock, info);
        status = STATUS_SUCCESS;
    } else if (IrpSp->Flags & SL_FAIL_IMMEDIATELY) {
        status = STATUS_LOCK_NOT_GRANTED;
    } else {
        status = STATUS_PENDING;
        MakeState(FileLock)->waiting.push_back(Irp);
        Waiting()[Irp] = Waiter{FileLock, info, complete, Context};
        IoMarkIrpPending(Irp);
        IoSetCancelRoutine(Irp, CancelWaitingLock);
        if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
            Waiting().erase(Irp);
            StateOf(FileLock)->waiting.pop_back();
            cancelledAtOnce = true;
        }
    }
    Settle(FileLock);
    KeReleaseSpinLock(&packageLock, irql);
    if (status != STATUS_PENDING) {
        Finish({Irp, status, complete, Context});
    } else if (cancelledAtOnce) {
        Finish({Irp, STATUS_CANCELLED, complete, Context});
    }
    return status;
}

}  // namespace

extern "C" VOID NTAPI FsRtlInitializeFileLock(PFILE_LOCK FileLock, PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                                              PUNLOCK_ROUTINE UnlockRoutine) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlInitializeFileLock");
    if (!Live().Begin(FileLock)) {
        platform::verifier::Report(0, "file-lock-initialised-twice",
                                   "the file lock at " + Hex(FileLock) +
                                       " is initialised again without being uninitialised");
    }
    RtlZeroMemory(FileLock, sizeof(*FileLock));
    FileLock->CompleteLockIrpRoutine = reinterpret_cast<PVOID>(CompleteLockIrpRoutine);
    FileLock->UnlockRoutine = reinterpret_cast<PVOID>(UnlockRoutine);
}

extern "C" VOID NTAPI FsRtlUninitializeFileLock(PFILE_LOCK FileLock) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlUninitializeFileLock");
    if (!Live().End(FileLock)) {
        platform::verifier::Report(0, "file-lock-not-initialised",
                                   "the file lock at " + Hex(FileLock) +
                                       " is uninitialised but is not initialised (uninitialised twice?)");
        return;
    }
    std::vector<Completion> done;
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    if (LockState* state = StateOf(FileLock)) {
        for (PIRP irp : state->waiting) {
            auto found = Waiting().find(irp);
            if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
                done.push_back({irp, STATUS_RANGE_NOT_LOCKED, found->second.complete, found->second.context});
                Waiting().erase(found);
            } else {
                found->second.lock = nullptr;  // its cancel routine completes it
            }
        }
        delete state;
    }
    FileLock->LockInformation = nullptr;
    FileLock->LastReturnedLock = nullptr;
    FileLock->FastIoIsQuestionable = FALSE;
    FileLock->SpareC[0] = FALSE;
    KeReleaseSpinLock(&packageLock, irql);
    RunDeferred({}, nullptr, done);
}

extern "C" PFILE_LOCK NTAPI FsRtlAllocateFileLock(PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                                                  PUNLOCK_ROUTINE UnlockRoutine) {
    auto* lock = static_cast<PFILE_LOCK>(ExAllocatePool2(POOL_FLAG_PAGED, sizeof(FILE_LOCK), 'lfSF'));
    if (lock != nullptr) {
        FsRtlInitializeFileLock(lock, CompleteLockIrpRoutine, UnlockRoutine);
    }
    return lock;
}

extern "C" VOID NTAPI FsRtlFreeFileLock(PFILE_LOCK FileLock) {
    FsRtlUninitializeFileLock(FileLock);
    ExFreePoolWithTag(FileLock, 'lfSF');
}

namespace {

// The locks of one owner: a file object of a process, and with a key only those taken under it.
auto OwnedBy(PFILE_OBJECT fileObject, PVOID process, const ULONG* key) {
    return [=](const FILE_LOCK_INFO& held) {
        return held.FileObject == fileObject && held.ProcessId == process && (key == nullptr || held.Key == *key);
    };
}

}  // namespace

extern "C" NTSTATUS NTAPI FsRtlProcessFileLock(PFILE_LOCK FileLock, PIRP Irp, PVOID Context) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlProcessFileLock");
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    auto complete = reinterpret_cast<PCOMPLETE_LOCK_IRP_ROUTINE>(FileLock->CompleteLockIrpRoutine);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    PVOID process = IoGetRequestorProcess(Irp);
    ULONG key = irpSp->Parameters.LockControl.Key;
    std::vector<Unlocked> unlocked;
    std::vector<Completion> done;
    NTSTATUS status;
    switch (irpSp->MinorFunction) {
        case IRP_MN_LOCK:
            return ProcessLock(FileLock, Irp, irpSp, Context);
        case IRP_MN_UNLOCK_SINGLE: {
            auto offset = irpSp->Parameters.LockControl.ByteOffset.QuadPart;
            auto length = irpSp->Parameters.LockControl.Length->QuadPart;
            bool removed = Remove(
                FileLock, true,
                [&](const FILE_LOCK_INFO& held) {
                    return held.FileObject == fileObject && held.ProcessId == process && held.Key == key &&
                           held.StartingByte.QuadPart == offset && held.Length.QuadPart == length;
                },
                unlocked, done);
            status = removed ? STATUS_SUCCESS : STATUS_RANGE_NOT_LOCKED;
            break;
        }
        case IRP_MN_UNLOCK_ALL:
        case IRP_MN_UNLOCK_ALL_BY_KEY:
            Remove(FileLock, false,
                   OwnedBy(fileObject, process, irpSp->MinorFunction == IRP_MN_UNLOCK_ALL_BY_KEY ? &key : nullptr),
                   unlocked, done);
            status = STATUS_SUCCESS;
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    RunDeferred(unlocked, Context, done);
    Finish({Irp, status, complete, Context});
    return status;
}

namespace {

// Whether a read or write request may reach its range: paging I/O always may. Reads and writes
// keep their length, key and offset at the same places of the stack location.
BOOLEAN CheckLockForAccess(PFILE_LOCK FileLock, PIRP Irp, bool write) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    if (Irp->Flags & IRP_PAGING_IO) {
        return TRUE;
    }
    FILE_LOCK_INFO access = MakeInfo(static_cast<ULONGLONG>(irpSp->Parameters.Read.ByteOffset.QuadPart),
                                     irpSp->Parameters.Read.Length, FALSE, irpSp->Parameters.Read.Key,
                                     irpSp->FileObject, IoGetRequestorProcess(Irp));
    return AccessAllowed(FileLock, access, write) ? TRUE : FALSE;
}

}  // namespace

extern "C" BOOLEAN NTAPI FsRtlCheckLockForReadAccess(PFILE_LOCK FileLock, PIRP Irp) {
    return CheckLockForAccess(FileLock, Irp, false);
}

extern "C" BOOLEAN NTAPI FsRtlCheckLockForWriteAccess(PFILE_LOCK FileLock, PIRP Irp) {
    return CheckLockForAccess(FileLock, Irp, true);
}

extern "C" BOOLEAN NTAPI FsRtlFastCheckLockForRead(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte,
                                                   PLARGE_INTEGER Length, ULONG Key, PFILE_OBJECT FileObject,
                                                   PVOID ProcessId) {
    FILE_LOCK_INFO access = MakeInfo(static_cast<ULONGLONG>(StartingByte->QuadPart),
                                     static_cast<ULONGLONG>(Length->QuadPart), FALSE, Key, FileObject, ProcessId);
    return AccessAllowed(FileLock, access, false) ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlFastCheckLockForWrite(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte,
                                                    PLARGE_INTEGER Length, ULONG Key, PFILE_OBJECT FileObject,
                                                    PVOID ProcessId) {
    FILE_LOCK_INFO access = MakeInfo(static_cast<ULONGLONG>(StartingByte->QuadPart),
                                     static_cast<ULONGLONG>(Length->QuadPart), FALSE, Key, FileObject, ProcessId);
    return AccessAllowed(FileLock, access, true) ? TRUE : FALSE;
}

namespace {

// The fast unlock-all routines: every lock of the owner goes, each with its unlock routine; a state
// that never held a lock answers STATUS_RANGE_NOT_LOCKED.
NTSTATUS FastUnlockAllOwned(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId, const ULONG* Key,
                            PVOID Context) {
    if (!EverLocked(FileLock)) {
        return STATUS_RANGE_NOT_LOCKED;
    }
    std::vector<Unlocked> unlocked;
    std::vector<Completion> done;
    Remove(FileLock, false, OwnedBy(FileObject, ProcessId, Key), unlocked, done);
    RunDeferred(unlocked, Context, done);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS NTAPI FsRtlFastUnlockAll(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId,
                                             PVOID Context) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlFastUnlockAll");
    return FastUnlockAllOwned(FileLock, FileObject, ProcessId, nullptr, Context);
}

extern "C" NTSTATUS NTAPI FsRtlFastUnlockAllByKey(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId,
                                                  ULONG Key, PVOID Context) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlFastUnlockAllByKey");
    return FastUnlockAllOwned(FileLock, FileObject, ProcessId, &Key, Context);
}

extern "C" BOOLEAN NTAPI FsRtlAreThereWaitingFileLocks(PFILE_LOCK FileLock) {
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    const LockState* state = StateOf(FileLock);
    bool waiting = state != nullptr && !state->waiting.empty();
    KeReleaseSpinLock(&packageLock, irql);
    return waiting ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlCheckLockForOplockRequest(PFILE_LOCK FileLock, PLARGE_INTEGER AllocationSize) {
    auto size = static_cast<ULONGLONG>(AllocationSize->QuadPart);
    if (size == 0) {
        return TRUE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    bool allowed = true;
    if (const LockState* state = StateOf(FileLock)) {
        if (!state->waiting.empty()) {
            allowed = false;
        }
        for (const FILE_LOCK_INFO& held : state->granted) {
            if (Overlap(0, size, static_cast<ULONGLONG>(held.StartingByte.QuadPart),
                        static_cast<ULONGLONG>(held.Length.QuadPart))) {
                allowed = false;
            }
        }
    }
    KeReleaseSpinLock(&packageLock, irql);
    return allowed ? TRUE : FALSE;
}

extern "C" PFILE_LOCK_INFO NTAPI FsRtlGetNextFileLock(PFILE_LOCK FileLock, BOOLEAN Restart) {
    KIRQL irql;
    KeAcquireSpinLock(&packageLock, &irql);
    // LastReturnedLock counts the locks already given since the last restart.
    auto next = Restart ? 0 : reinterpret_cast<ULONG_PTR>(FileLock->LastReturnedLock);
    PFILE_LOCK_INFO result = nullptr;
    const LockState* state = StateOf(FileLock);
    if (state != nullptr && next < state->granted.size()) {
        FileLock->LastReturnedLockInfo = state->granted[next];
        FileLock->LastReturnedLock = reinterpret_cast<PVOID>(next + 1);
        result = &FileLock->LastReturnedLockInfo;
    }
    KeReleaseSpinLock(&packageLock, irql);
    return result;
}
