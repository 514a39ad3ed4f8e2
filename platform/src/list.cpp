// The corrupt-list fast-fail, the misaligned-interlocked report, and the list routines that guard
// a list with a spin lock of their own.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "ki.h"
#include "platform/verifier.h"

namespace platform::ki {
namespace {

// The addresses of every spin lock that the ExInterlocked list routines have taken. `any` stays
// false until the first one is recorded, so lookups before then skip the mutex.
struct InterlockedLocks {
    std::mutex lock;
    std::set<ULONG_PTR> locks;
    std::atomic<bool> any{false};
};

InterlockedLocks& L() {
    // Built once and never destroyed. When memory goes back, every recorded lock address inside it
    // is erased: begin 0x1000 with size 0x40 erases the entries from 0x1000 up to 0x103F.
    static InterlockedLocks* locks = [] {
        auto* state = new InterlockedLocks;
        // Memory that goes back may come again as another lock: forget the locks inside it.
        verifier::RegisterFreedRangeCheck([state](const void* begin, size_t size, std::string_view) {
            auto first = reinterpret_cast<ULONG_PTR>(begin);
            std::lock_guard guard(state->lock);
            state->locks.erase(state->locks.lower_bound(first), state->locks.lower_bound(first + size));
        });
        return state;
    }();
    return *locks;
}

// Takes an interlocked-list lock at any IRQL, without touching the caller's IRQL.
void LockList(PKSPIN_LOCK lock) {
    auto& state = L();
    // Records this lock in the set unless it is already there. Spin-lock code can then tell,
    // through IsInterlockedListLock, that the lock belongs to list routines.
    if (!state.any.load(std::memory_order_relaxed) || !IsInterlockedListLock(lock)) {
        std::lock_guard guard(state.lock);
        state.locks.insert(reinterpret_cast<ULONG_PTR>(lock));
        state.any = true;
    }
    // The lock word holds the owner's thread object while the lock is taken and 0 while it is
    // free. A compare-exchange from 0 to the owner takes it with acquire ordering.
    ULONG_PTR self = reinterpret_cast<ULONG_PTR>(CurrentThread()->Object);
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        // A word that already holds this thread's own object means a second take by the owner,
        // which would spin forever. It bug-checks instead.
        if (expected == self) {
            verifier::BugCheck(0x0F, "SPIN_LOCK_ALREADY_OWNED: interlocked list lock " + Hex(lock) +
                                         " taken again by its owner",
                               reinterpret_cast<ULONG_PTR>(lock));
        }
        // Spins by yielding to the host scheduler; the caller's IRQL is never raised here.
        std::this_thread::yield();
    }
}

void UnlockList(PKSPIN_LOCK lock) {
    // The release store pairs with the acquire in LockList, so the next owner sees the list
    // changes made under the lock. It does not check who the owner is.
    __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
}

}  // namespace

bool IsInterlockedListLock(PKSPIN_LOCK lock) {
    auto& state = L();
    // Until some lock has been recorded, the answer is false without taking the mutex.
    if (!state.any.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard guard(state.lock);
    return state.locks.count(reinterpret_cast<ULONG_PTR>(lock)) != 0;
}

}  // namespace platform::ki

using namespace platform::ki;

extern "C" VOID NTAPI RtlFailFast(ULONG Code) {
    platform::verifier::BugCheck(KERNEL_SECURITY_CHECK_FAILURE,
                                 "KERNEL_SECURITY_CHECK_FAILURE: fast-fail code " + std::to_string(Code), Code);
}

extern "C" VOID NTAPI RtlpReportCorruptListEntry(PCSTR Routine, PLIST_ENTRY Entry, PCSTR Check) {
    platform::verifier::BugCheck(KERNEL_SECURITY_CHECK_FAILURE,
                                 std::string("KERNEL_SECURITY_CHECK_FAILURE: fast-fail code 3 "
                                             "(FAST_FAIL_CORRUPT_LIST_ENTRY): ") +
                                     Routine + " found a corrupt LIST_ENTRY at " + Hex(Entry) + ": " + Check,
                                 FAST_FAIL_CORRUPT_LIST_ENTRY, reinterpret_cast<ULONG_PTR>(Entry));
}

extern "C" VOID NTAPI KiReportMisalignedInterlocked(const volatile void* Address, SIZE_T Size) {
    platform::verifier::Report(0xC4, "interlocked-alignment",
                               "interlocked operation on " + std::to_string(Size) + "-byte operand at " +
                                   Hex(const_cast<const void*>(Address)) + ", which is not aligned to its size");
}

extern "C" PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                         PKSPIN_LOCK Lock) {
    LockList(Lock);
    // Read under the lock before the insert: the former first entry, or null when the list was
    // empty.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    UnlockList(Lock);
    return first;
}

extern "C" PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                         PKSPIN_LOCK Lock) {
    LockList(Lock);
    // The former last entry, or null when the list was empty, read before the insert.
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    UnlockList(Lock);
    return last;
}

extern "C" PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    LockList(Lock);
    // An empty list yields null instead of having its head unlinked.
    PLIST_ENTRY removed = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    UnlockList(Lock);
    return removed;
}

extern "C" PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                                               PSINGLE_LIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    LockList(Lock);
    // The former first entry, null for an empty list, read under the same lock as the push.
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    PushEntryList(ListHead, ListEntry);
    UnlockList(Lock);
    return first;
}

extern "C" PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    LockList(Lock);
    PSINGLE_LIST_ENTRY first = PopEntryList(ListHead);
    UnlockList(Lock);
    return first;
}
