// Fast mutexes: a count and a synchronization event, as the kernel builds them. Acquiring raises
// to APC_LEVEL (the unsafe forms leave the IRQL alone); the mutex is not recursive.

#include "ki.h"
#include "platform/verifier.h"

namespace platform::ki {
namespace {

void Lock(PFAST_MUTEX mutex, const char* routine) {
    Thread* self = CurrentThread();
    if (mutex->Owner == self->Object) {
        verifier::BugCheck(0xC4, std::string(routine) + " by " + Describe(self) +
                                     ", which already owns the fast mutex at " + Hex(mutex) +
                                     ": a fast mutex is not recursive",
                           0, reinterpret_cast<ULONG_PTR>(mutex));
    }
    if (InterlockedDecrement(&mutex->Count) != 0) {
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&mutex->Contention));
        KeWaitForSingleObject(&mutex->Event, WrExecutive, KernelMode, FALSE, nullptr);
    }
    mutex->Owner = self->Object;
}

bool Unlock(PFAST_MUTEX mutex, const char* routine) {
    Thread* self = CurrentThread();
    if (mutex->Owner != self->Object) {
        verifier::Report(0xC4, "fast-mutex-not-owned", std::string(routine) + " of the fast mutex at " +
                                                           Hex(mutex) + " by " + Describe(self) +
                                                           ", which does not own it");
        return false;
    }
    mutex->Owner = nullptr;
    if (InterlockedIncrement(&mutex->Count) != 1) {
        KeSetEvent(&mutex->Event, 0, FALSE);
    }
    return true;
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
    RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
    KIRQL old = KfRaiseIrql(APC_LEVEL);
    Lock(FastMutex, "ExAcquireFastMutex");
    FastMutex->OldIrql = old;
}

extern "C" BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    RequireIrqlAtMost(APC_LEVEL, "ExTryToAcquireFastMutex");
    KIRQL old = KfRaiseIrql(APC_LEVEL);
    if (InterlockedCompareExchange(&FastMutex->Count, 0, FM_LOCK_BIT) != FM_LOCK_BIT) {
        KeLowerIrql(old);
        return FALSE;
    }
    FastMutex->Owner = KeGetCurrentThread();
    FastMutex->OldIrql = old;
    return TRUE;
}

extern "C" VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    if (Unlock(FastMutex, "ExReleaseFastMutex")) {
        KeLowerIrql(old);
    }
}

extern "C" VOID NTAPI ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    Thread* self = CurrentThread();
    if (self->Irql != APC_LEVEL && self->KernelApcDisable == 0 && self->SpecialApcDisable == 0) {
        platform::verifier::Report(0xC4, "fast-mutex-apcs-enabled",
                                   "ExAcquireFastMutexUnsafe with kernel APCs enabled by " + Describe(self));
    }
    Lock(FastMutex, "ExAcquireFastMutexUnsafe");
}

extern "C" VOID NTAPI ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    Unlock(FastMutex, "ExReleaseFastMutexUnsafe");
}
