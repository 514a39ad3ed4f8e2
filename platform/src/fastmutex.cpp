// Fast mutexes: a count and a synchronization event, as the kernel builds them. Acquiring raises
// to APC_LEVEL (the unsafe forms leave the IRQL alone); the mutex is not recursive.

#include "ki.h"
#include "platform/verifier.h"

namespace platform::ki {
namespace {

// The owner is read by threads that do not hold the mutex (the recursion and ownership checks),
// while the holder writes it: atomic accesses. A thread only ever finds itself there if it stored
// itself, so relaxed order is enough.
PVOID OwnerOf(PFAST_MUTEX mutex) {
    return __atomic_load_n(&mutex->Owner, __ATOMIC_RELAXED);
}

void SetOwner(PFAST_MUTEX mutex, PVOID owner) {
    __atomic_store_n(&mutex->Owner, owner, __ATOMIC_RELAXED);
}

// Raises to APC_LEVEL for an acquire and returns the IRQL to restore. Above APC_LEVEL the call is
// reported once and the IRQL is left alone (lowering it is not the acquire's business).
KIRQL RaiseForAcquire(const char* routine) {
    Thread* self = CurrentThread();
    if (self->Irql > APC_LEVEL) {
        RequireIrqlAtMost(APC_LEVEL, routine);
        return self->Irql;
    }
    return KfRaiseIrql(APC_LEVEL);
}

void Lock(PFAST_MUTEX mutex, const char* routine) {
    Thread* self = CurrentThread();
    if (OwnerOf(mutex) == self->Object) {
        verifier::BugCheck(0xC4, std::string(routine) + " by " + Describe(self) +
                                     ", which already owns the fast mutex at " + Hex(mutex) +
                                     ": a fast mutex is not recursive",
                           0, reinterpret_cast<ULONG_PTR>(mutex));
    }
    if (InterlockedDecrement(&mutex->Count) != 0) {
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&mutex->Contention));
        KeWaitForSingleObject(&mutex->Event, WrExecutive, KernelMode, FALSE, nullptr);
    }
    SetOwner(mutex, self->Object);
}

// True when the current thread owns the mutex; reports otherwise.
bool CheckOwner(PFAST_MUTEX mutex, const char* routine) {
    Thread* self = CurrentThread();
    if (OwnerOf(mutex) != self->Object) {
        verifier::Report(0xC4, "fast-mutex-not-owned", std::string(routine) + " of the fast mutex at " +
                                                           Hex(mutex) + " by " + Describe(self) +
                                                           ", which does not own it");
        return false;
    }
    return true;
}

// Releases a mutex the current thread owns.
void Unlock(PFAST_MUTEX mutex) {
    SetOwner(mutex, nullptr);
    if (InterlockedIncrement(&mutex->Count) != 1) {
        KeSetEvent(&mutex->Event, 0, FALSE);
    }
}

}  // namespace
}  // namespace platform::ki

using namespace platform::ki;

extern "C" VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = FM_LOCK_BIT;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

extern "C" VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL old = RaiseForAcquire("ExAcquireFastMutex");
    Lock(FastMutex, "ExAcquireFastMutex");
    FastMutex->OldIrql = old;
}

extern "C" BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL old = RaiseForAcquire("ExTryToAcquireFastMutex");
    if (InterlockedCompareExchange(&FastMutex->Count, 0, FM_LOCK_BIT) != FM_LOCK_BIT) {
        KeLowerIrql(old);
        return FALSE;
    }
    SetOwner(FastMutex, CurrentThread()->Object);
    FastMutex->OldIrql = old;
    return TRUE;
}

extern "C" VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    if (!CheckOwner(FastMutex, "ExReleaseFastMutex")) {
        return;
    }
    // Read before the release: the next owner overwrites it.
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    Unlock(FastMutex);
    KeLowerIrql(old);
}

extern "C" VOID NTAPI ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    Thread* self = CurrentThread();
    if (self->Irql > APC_LEVEL) {
        RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutexUnsafe");
    } else if (self->Irql == PASSIVE_LEVEL && self->KernelApcDisable == 0 && self->SpecialApcDisable == 0) {
        platform::verifier::Report(0xC4, "fast-mutex-apcs-enabled",
                                   "ExAcquireFastMutexUnsafe with kernel APCs enabled by " + Describe(self));
    }
    Lock(FastMutex, "ExAcquireFastMutexUnsafe");
}

extern "C" VOID NTAPI ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    if (CheckOwner(FastMutex, "ExReleaseFastMutexUnsafe")) {
        Unlock(FastMutex);
    }
}
