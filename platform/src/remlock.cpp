// Remove locks: a count of I/O in flight on an object, with a bias of one while the object is not
// being removed, and an event that the last release signals once removal has begun.
//
// The count and the removed flag live in the lock itself and change atomically. What the
// verifier checks (which tags hold the lock, since when, the high-water mark) lives beside it,
// found through the lock's address; freeing the memory that holds a lock forgets it.

#include <map>
#include <mutex>

#include "ki.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

using ki::Hex;

struct Held {
    PVOID Tag;
    std::string Where;    // file:line of the acquisition
    ULONGLONG Since;      // interrupt time of the acquisition
    bool Reported = false;
};

struct Tracking {
    ULONG HighWatermark = 0;
    ULONGLONG MaxLocked = 0;  // 100 ns units; 0 = unlimited
    std::multimap<PVOID, Held> held;  // outstanding acquisitions by tag
};

struct Locks {
    std::mutex lock;
    std::map<PIO_REMOVE_LOCK, Tracking> tracked;
};

void ForgetFreedLocks(const void* begin, size_t size, std::string_view what);

Locks& L() {
    static auto* locks = [] {
        verifier::RegisterFreedRangeCheck(ForgetFreedLocks);
        return new Locks;
    }();
    return *locks;
}

void ForgetFreedLocks(const void* begin, size_t size, std::string_view what) {
    (void)what;
    auto* first = static_cast<const char*>(begin);
    std::lock_guard guard(L().lock);
    auto& tracked = L().tracked;
    for (auto it = tracked.lower_bound(static_cast<PIO_REMOVE_LOCK>(const_cast<void*>(begin)));
         it != tracked.end() && reinterpret_cast<const char*>(it->first) < first + size;) {
        it = tracked.erase(it);
    }
}

std::string Describe(PIO_REMOVE_LOCK lock) {
    return "remove lock " + Hex(lock);
}

bool SizeIsRight(PIO_REMOVE_LOCK lock, ULONG size, const char* routine) {
    if (size == sizeof(IO_REMOVE_LOCK)) {
        return true;
    }
    verifier::Report(0xC4, "remove-lock-size",
                     std::string(routine) + " on " + Describe(lock) + " with RemlockSize " + std::to_string(size) +
                         " instead of " + std::to_string(sizeof(IO_REMOVE_LOCK)));
    return false;
}

bool IsRemoved(PIO_REMOVE_LOCK lock) {
    return __atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST) != 0;
}

// Reports acquisitions held longer than the lock allows (once each). Caller holds L().lock.
void CheckHeldTooLong(PIO_REMOVE_LOCK lock, Tracking& tracking) {
    if (tracking.MaxLocked == 0) {
        return;
    }
    ULONGLONG now = KeQueryInterruptTime();
    for (auto& [tag, held] : tracking.held) {
        if (!held.Reported && now - held.Since > tracking.MaxLocked) {
            held.Reported = true;
            verifier::Report(0xC4, "remove-lock-held-too-long",
                             Describe(lock) + " acquired with tag " + Hex(tag) + " at " + held.Where +
                                 " is held longer than its MaxLockedMinutes");
        }
    }
}

// Takes the tracked acquisition of `tag` away; false (with a report) when the tag holds none.
bool ForgetAcquisition(PIO_REMOVE_LOCK lock, PVOID tag, const char* routine) {
    std::lock_guard guard(L().lock);
    auto& tracking = L().tracked[lock];
    CheckHeldTooLong(lock, tracking);
    auto found = tracking.held.find(tag);
    if (found == tracking.held.end()) {
        std::string holders;
        for (auto& [held, entry] : tracking.held) {
            holders += (holders.empty() ? "" : ", ") + Hex(held);
        }
        verifier::Report(0xC4, "remove-lock-tag",
                         std::string(routine) + " on " + Describe(lock) + " with tag " + Hex(tag) +
                             ", which holds no acquisition (held by: " + (holders.empty() ? "none" : holders) + ")");
        return false;
    }
    tracking.held.erase(found);
    return true;
}

}  // namespace
}  // namespace platform::io

using namespace platform::io;
using platform::ki::RequireIrqlAtMost;

extern "C" VOID NTAPI IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                               ULONG HighWatermark, ULONG RemlockSize) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoInitializeRemoveLockEx");
    if (!SizeIsRight(Lock, RemlockSize, "IoInitializeRemoveLockEx")) {
        return;
    }
    *Lock = IO_REMOVE_LOCK{};
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
    Lock->Dbg.Signature = 'lRoI';
    Lock->Dbg.HighWatermark = HighWatermark;
    Lock->Dbg.MaxLockedTicks = LONGLONG(MaxLockedMinutes) * 60 * 10'000'000;
    Lock->Dbg.AllocateTag = LONG(AllocateTag);
    std::lock_guard guard(L().lock);
    Tracking& tracking = L().tracked[Lock];
    tracking = Tracking{};
    tracking.HighWatermark = HighWatermark;
    tracking.MaxLocked = ULONGLONG(MaxLockedMinutes) * 60 * 10'000'000;
}

extern "C" NTSTATUS NTAPI IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                                ULONG RemlockSize) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAcquireRemoveLockEx");
    if (!SizeIsRight(RemoveLock, RemlockSize, "IoAcquireRemoveLockEx")) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG count = InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (IsRemoved(RemoveLock)) {
        // Removal has begun: undo, and let the remover go if this was the last count.
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    std::lock_guard guard(L().lock);
    Tracking& tracking = L().tracked[RemoveLock];
    CheckHeldTooLong(RemoveLock, tracking);
    std::string where = std::string(File != nullptr ? File : "?") + ":" + std::to_string(Line);
    tracking.held.emplace(Tag, Held{Tag, where, KeQueryInterruptTime()});
    if (tracking.HighWatermark != 0 && ULONG(count - 1) > tracking.HighWatermark) {
        platform::verifier::Report(0xC4, "remove-lock-high-watermark",
                                   Describe(RemoveLock) + " has " + std::to_string(count - 1) +
                                       " acquisitions outstanding after " + where + ", more than its HighWatermark " +
                                       std::to_string(tracking.HighWatermark));
    }
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoReleaseRemoveLockEx");
    if (!SizeIsRight(RemoveLock, RemlockSize, "IoReleaseRemoveLockEx")) {
        return;
    }
    // The count never drops below the bias before removal, nor below zero after it. The count is
    // read before the removed flag: a count that shows the remover's decrements comes with the flag.
    LONG count = __atomic_load_n(&RemoveLock->Common.IoCount, __ATOMIC_SEQ_CST);
    for (;;) {
        LONG floor = IsRemoved(RemoveLock) ? 0 : 1;
        if (count <= floor) {
            platform::verifier::Report(0xC4, "remove-lock-release-unheld",
                                       "IoReleaseRemoveLockEx on " + Describe(RemoveLock) + " with tag " +
                                           Hex(Tag) + " without a matching acquisition");
            return;
        }
        if (__atomic_compare_exchange_n(&RemoveLock->Common.IoCount, &count, count - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            break;
        }
    }
    ForgetAcquisition(RemoveLock, Tag, "IoReleaseRemoveLockEx");
    if (count - 1 == 0) {
        KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

extern "C" VOID NTAPI IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWaitEx");
    if (!SizeIsRight(RemoveLock, RemlockSize, "IoReleaseRemoveLockAndWaitEx")) {
        return;
    }
    if (__atomic_exchange_n(&RemoveLock->Common.Removed, BOOLEAN(TRUE), __ATOMIC_SEQ_CST)) {
        platform::verifier::Report(0xC4, "remove-lock-wait-twice",
                                   "IoReleaseRemoveLockAndWaitEx on " + Describe(RemoveLock) +
                                       ", whose removal has already begun");
        return;
    }
    // From here every acquire fails. Drop the caller's acquisition, then the bias.
    if (__atomic_load_n(&RemoveLock->Common.IoCount, __ATOMIC_SEQ_CST) <= 1) {
        platform::verifier::Report(0xC4, "remove-lock-wait-unheld",
                                   "IoReleaseRemoveLockAndWaitEx on " + Describe(RemoveLock) + " with tag " +
                                       Hex(Tag) + " by a caller that does not hold the lock");
    } else {
        ForgetAcquisition(RemoveLock, Tag, "IoReleaseRemoveLockAndWaitEx");
        InterlockedDecrement(&RemoveLock->Common.IoCount);
    }
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
        KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    }
}
