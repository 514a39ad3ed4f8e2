// Spin locks. A held lock stores its owner's thread object; each thread keeps the stack of the
// locks it holds with the IRQL to restore, so the verifier sees non-owner releases, re-acquisition
// and locks still held at thread exit.

#include <thread>

#include "ki.h"
#include "platform/verifier.h"

namespace platform::ki {
namespace {

// A held lock stores the address of the owner's thread object, so a free lock reads zero and no
// held lock ever does.
ULONG_PTR OwnerValue(Thread* self) {
    return reinterpret_cast<ULONG_PTR>(self->Object);
}

// A thread that waits for a lock it already holds would spin forever, so that case bug-checks with
// 0x0F before the loop starts. The relaxed read is enough for this test, because only this thread
// ever stores its own owner value.
void Spin(PKSPIN_LOCK lock, Thread* self) {
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner == OwnerValue(self)) {
        verifier::BugCheck(0x0F, "SPIN_LOCK_ALREADY_OWNED: " + Describe(self) + " acquires spin lock " + Hex(lock) +
                                     " that it already holds",
                           reinterpret_cast<ULONG_PTR>(lock));
    }
    if (IsInterlockedListLock(lock)) {
        verifier::Report(0xC4, "spinlock-mixing", "spin lock " + Hex(lock) +
                                                      " guards an interlocked list and is taken directly");
    }
    // The compare-exchange writes the value it found into `expected` when it fails, so `expected`
    // is set back to zero on every try. Acquire ordering pairs with the release store in Unlock,
    // so the next owner sees every write made under the lock.
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, OwnerValue(self), false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            return;
        }
        // Yielding lets the owner run when it shares a processor with the waiter.
        std::this_thread::yield();
    }
}

// Releases `lock` for `self`; false (with a report) when `self` does not hold it.
bool Unlock(PKSPIN_LOCK lock, Thread* self, const char* routine) {
    // The check reads the lock word itself, so a release by a thread that does not hold the lock
    // leaves both the lock and that thread's stack unchanged.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != OwnerValue(self)) {
        verifier::Report(0x10, "spinlock-not-owned", std::string(routine) + " of spin lock " + Hex(lock) +
                                                         " that " + Describe(self) + " does not hold");
        return false;
    }
    // The search starts from the newest entry because locks are usually released in reverse order.
    // `std::next(it).base()` is the forward iterator to the same element, and only that one entry
    // is erased.
    for (auto it = self->SpinLocks.rbegin(); it != self->SpinLocks.rend(); ++it) {
        if (it->Lock == lock) {
            self->SpinLocks.erase(std::next(it).base());
            break;
        }
    }
    // The lock word is cleared only after the bookkeeping is done. The release store publishes the
    // critical section's writes to whoever acquires the lock next.
    __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
    return true;
}

}  // namespace
}  // namespace platform::ki

using namespace platform::ki;

// The IRQL is raised before spinning, so the thread waits at DISPATCH_LEVEL. The IRQL from before
// the raise is pushed with the lock and returned, and the caller passes it back to
// KeReleaseSpinLock.
extern "C" KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    Thread* self = CurrentThread();
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KIRQL old = self->Irql;
    self->Irql = DISPATCH_LEVEL;
    Spin(SpinLock, self);
    self->SpinLocks.push_back(HeldSpinLock{SpinLock, old, true});
    return old;
}

extern "C" VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    Thread* self = CurrentThread();
    // When the release is refused, the IRQL is left as it is.
    if (!Unlock(SpinLock, self, "KeReleaseSpinLock")) {
        return;
    }
    // Passing an IRQL above the current one is reported and not applied. The lock stays released,
    // but the IRQL is not changed.
    if (NewIrql > self->Irql) {
        platform::verifier::Report(0x0A, "spinlock-irql", "KeReleaseSpinLock of " + Hex(SpinLock) +
                                                              " restores IRQL " + std::to_string(NewIrql) +
                                                              ", above the current IRQL " +
                                                              std::to_string(self->Irql));
        return;
    }
    KeLowerIrql(NewIrql);
}

extern "C" VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    Thread* self = CurrentThread();
    // The acquisition is reported at a low IRQL but still goes ahead, without raising the IRQL.
    if (self->Irql < DISPATCH_LEVEL) {
        platform::verifier::Report(0x0A, "spinlock-irql", "KeAcquireSpinLockAtDpcLevel of " + Hex(SpinLock) +
                                                              " at IRQL " + std::to_string(self->Irql));
    }
    Spin(SpinLock, self);
    self->SpinLocks.push_back(HeldSpinLock{SpinLock, self->Irql, false});
}

// This makes a single attempt and does no ownership or list-lock checks. It returns FALSE whenever
// the lock is held, including when the caller itself holds it.
extern "C" BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    Thread* self = CurrentThread();
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(SpinLock, &expected, reinterpret_cast<ULONG_PTR>(self->Object), false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        return FALSE;
    }
    self->SpinLocks.push_back(HeldSpinLock{SpinLock, self->Irql, false});
    return TRUE;
}

// This leaves the IRQL unchanged, matching the at-DPC acquisitions, which never raised it.
extern "C" VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    Unlock(SpinLock, CurrentThread(), "KeReleaseSpinLockFromDpcLevel");
}

// No waiters are queued. The handle only records the lock and the IRQL from before the
// acquisition, so the release can find both, and the lock itself is taken as an ordinary spin
// lock.
extern "C" VOID NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

extern "C" VOID NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLock(LockHandle->LockQueue.Lock, LockHandle->OldIrql);
}
