// Per-thread kernel state: the thread record, IRQL, critical and guarded regions, the top-level
// IRP slot, blocking and waking, idle accounting, and the identity routines.

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "iop.h"
#include "sep.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "platform/verifier.h"

#if PLATFORM_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace platform::ki {
namespace {

struct Registry {
    std::set<Thread*> threads;         // every thread not yet terminated; guarded by the dispatcher lock
    std::condition_variable changed;   // a thread blocked or ended (for WaitForIdle)
    std::atomic<ULONG_PTR> nextClientId{0x100};
};

Registry& R();
void CheckRunningSystemThreads(uint64_t since);

// Reports when memory that goes back holds an object some thread still waits on.
void CheckWaitedObjects(const void* begin, size_t size, std::string_view what) {
    auto first = reinterpret_cast<ULONG_PTR>(begin);
    std::lock_guard guard(DispatcherLock());
    for (Thread* thread : R().threads) {
        for (ULONG i = 0; i < thread->WaitCount; i++) {
            auto object = reinterpret_cast<ULONG_PTR>(thread->WaitBlocks[i].Object);
            if (object >= first && object < first + size) {
                verifier::Report(0xC4, "free-waited-object", std::string(what) + " at " + Hex(begin) +
                                                                 " is freed while " + Describe(thread) +
                                                                 " waits on the object at " + Hex(object));
                // The memory is still valid here: end the wait before its wait blocks dangle.
                SatisfyWait(thread, STATUS_INVALID_HANDLE);
                break;
            }
        }
    }
}

// Reports system threads started after `since` that have not ended.
void CheckRunningSystemThreads(uint64_t since) {
    std::lock_guard guard(DispatcherLock());
    for (Thread* thread : R().threads) {
        if (thread->System && thread->Serial > since) {
            verifier::Report(0, "thread-leak", Describe(thread) + " is still running");
        }
    }
}

Registry& R() {
    static Registry* registry = [] {
        auto* state = new Registry;
        verifier::RegisterFreedRangeCheck(CheckWaitedObjects);
        verifier::RegisterLeakCheck(CheckRunningSystemThreads);
        return state;
    }();
    return *registry;
}

// Ends an adopted host thread's life in the platform when the host thread exits.
struct AdoptedThreadExit {
    Thread* thread = nullptr;
    ~AdoptedThreadExit() {
        if (thread != nullptr) {
            TerminateCurrentThread(thread, STATUS_SUCCESS);
        }
    }
};

thread_local Thread* tlsThread = nullptr;
thread_local AdoptedThreadExit tlsAdopted;

}  // namespace

std::mutex& DispatcherLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

ULONG_PTR NextClientId() {
    return R().nextClientId.fetch_add(4);
}

void SetCurrentThreadRecord(Thread* thread) {
    tlsThread = thread;
    RecordStack(thread);
}

void RecordStack(Thread* self) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* base = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
            low = reinterpret_cast<ULONG_PTR>(base);
            high = low + size;
        }
        pthread_attr_destroy(&attributes);
    }
    std::lock_guard guard(DispatcherLock());
    self->StackLow = low;
    self->StackHigh = high;
#if PLATFORM_ADDRESS_SANITIZER
    self->FakeStack = __asan_get_current_fake_stack();
#endif
}

Thread* StackOwnerOf(const void* address, ULONG_PTR* fakeFrame) {
    *fakeFrame = 0;
    auto at = reinterpret_cast<ULONG_PTR>(address);
    for (Thread* thread : R().threads) {
        if (at >= thread->StackLow && at < thread->StackHigh) {
            return thread;
        }
    }
#if PLATFORM_ADDRESS_SANITIZER
    for (Thread* thread : R().threads) {
        void* frame = nullptr;
        if (thread->FakeStack != nullptr &&
            __asan_addr_is_in_fake_stack(thread->FakeStack, const_cast<void*>(address), &frame, nullptr) != nullptr) {
            *fakeFrame = reinterpret_cast<ULONG_PTR>(frame);
            return thread;
        }
    }
#endif
    return nullptr;
}

bool FakeFrameLive(Thread* owner, const void* address, ULONG_PTR frame) {
#if PLATFORM_ADDRESS_SANITIZER
    // A frame that returned is retired: the sanitizer no longer finds the address in a live frame,
    // or finds it in another frame that took the place.
    void* found = nullptr;
    return owner->FakeStack != nullptr &&
           __asan_addr_is_in_fake_stack(owner->FakeStack, const_cast<void*>(address), &found, nullptr) != nullptr &&
           reinterpret_cast<ULONG_PTR>(found) == frame;
#else
    (void)owner;
    (void)address;
    (void)frame;
    return true;
#endif
}

std::vector<Thread*> ThreadsWaitingOn(const void* object) {
    std::vector<Thread*> waiters;
    for (Thread* thread : R().threads) {
        for (ULONG i = 0; i < thread->WaitCount; i++) {
            if (thread->WaitBlocks[i].Object == object) {
                waiters.push_back(thread);
                break;
            }
        }
    }
    return waiters;
}

void RegisterThread(Thread* thread) {
    std::lock_guard guard(DispatcherLock());
    R().threads.insert(thread);
}

Thread* AdoptCurrentThread(Process* process, std::string name, bool counted) {
    auto* thread = new Thread;
    thread->Owner = process;
    thread->Id = NextClientId();
    thread->Name = std::move(name);
    thread->Serial = verifier::NextSerial();
    thread->Counted = counted;
    thread->Adopted = true;
    auto* object = static_cast<PETHREAD>(CreateObject(*PsThreadType, sizeof(ETHREAD)));
    object->Tcb.Header.Type = KiThreadObject;
    InitializeListHead(&object->Tcb.Header.WaitListHead);
    object->Tcb.PlatformThread = thread;
    thread->Object = object;
    tlsThread = thread;
    tlsAdopted.thread = thread;
    RegisterThread(thread);
    RecordStack(thread);
    return thread;
}

Thread* CurrentThread() {
    Thread* thread = tlsThread;
    if (thread == nullptr) {
        char name[32];
        std::snprintf(name, sizeof(name), "host-%zx", static_cast<size_t>(NextClientId()));
        thread = AdoptCurrentThread(SystemProcess(), name, true);
    }
    return thread;
}

Thread* ThreadFromObject(PVOID threadObject) {
    return static_cast<Thread*>(static_cast<PKTHREAD>(threadObject)->PlatformThread);
}

// Marks the current thread ended: checks what it still holds, signals its thread object and drops
// the reference the running thread held on it.
void TerminateCurrentThread(Thread* self, NTSTATUS status) {
    (void)status;
    if (self->Irql != PASSIVE_LEVEL) {
        verifier::Report(0x4A, "thread-exit-irql",
                         Describe(self) + " ended at IRQL " + std::to_string(self->Irql));
    }
    if (!self->SpinLocks.empty()) {
        verifier::Report(0x0F, "thread-exit-spinlock",
                         Describe(self) + " ended holding " + std::to_string(self->SpinLocks.size()) +
                             " spin lock(s), the first at " + Hex(self->SpinLocks.front().Lock));
    }
    if (self->KernelApcDisable != self->InitialKernelApcDisable || self->SpecialApcDisable != 0) {
        verifier::Report(0x20, "thread-exit-critical-region",
                         Describe(self) + " ended inside " +
                             std::to_string(self->KernelApcDisable - self->InitialKernelApcDisable) +
                             " critical region(s) and " + std::to_string(self->SpecialApcDisable) +
                             " guarded region(s) it entered");
    }
    size_t owned = ResourcesOwnedBy(reinterpret_cast<ERESOURCE_THREAD>(self->Object));
    if (owned != 0) {
        verifier::Report(0xE3, "thread-exit-resource",
                         Describe(self) + " ended owning " + std::to_string(owned) + " resource(s)");
    }
    // A thread that ends stops impersonating.
    se::ThreadEnded(self);
    // Requests the thread issued and that are still in flight are cancelled as it ends.
    for (PIRP irp : io::TakeThreadIrps(self, nullptr)) {
        io::CancelHeldIrp(irp);
    }
    PETHREAD object = self->Object;
    {
        std::lock_guard guard(DispatcherLock());
        // Its stack goes: whoever still waits on an object there is told.
        CheckStackScope(self, nullptr, true);
        self->Terminated = true;
        R().threads.erase(self);
        object->Tcb.Header.SignalState = 1;
        WaitTest(&object->Tcb.Header);
        R().changed.notify_all();
    }
    tlsThread = nullptr;
    tlsAdopted.thread = nullptr;
    ObfDereferenceObject(object);
}

namespace {

// The states of Thread::WakeState.
constexpr uint32_t kWaiting = 0;  // blocked, still spinning
constexpr uint32_t kWoken = 1;    // Unblock ran
constexpr uint32_t kAsleep = 2;   // blocked, asleep in the host kernel

// How long a blocked thread watches its wake state before it sleeps: the partner of a request
// often answers within a few microseconds, and a thread that is still on its processor then runs
// on without the host putting it to sleep and waking it. The bound, and the back-off below, keep
// an idle machine idle.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(20);
// After a spin that ended asleep anyway, a thread sleeps at once for its next 2^n - 1 blocks (n the
// spins that failed in a row, at most kMostSpinFailures); a spin that sees the wake starts over.
// So a thread whose partner answers slowly, or a machine too busy to run it, stops spinning.
constexpr unsigned kMostSpinFailures = 6;

struct SpinHistory {
    unsigned Skip = 0;      // blocks left that sleep at once
    unsigned Failures = 0;  // spins in a row that ended asleep
};
thread_local SpinHistory tlsSpin;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool SpinningHelps() {
    static const bool helps = std::thread::hardware_concurrency() > 1;
    return helps;
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// Watches the wake state for at most kSpinBeforeSleep; whether Unblock came meanwhile.
bool SpinForWake(Thread* self) {
    auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (unsigned spins = 1;; spins++) {
        if (self->WakeState.load(std::memory_order_acquire) == kWoken) {
            return true;
        }
        CpuRelax();
        if (spins % 32 == 0 && std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
}

// Waits, with the dispatcher lock released, until Unblock has stored kWoken: first a bounded spin
// (unless the back-off says to sleep at once), then asleep on the word.
void AwaitWake(Thread* self) {
    SpinHistory& history = tlsSpin;
    if (!SpinningHelps()) {
        // one processor: the partner cannot run while this thread spins
    } else if (history.Skip > 0) {
        history.Skip--;
    } else if (SpinForWake(self)) {
        history.Failures = 0;
        return;
    } else {
        history.Failures = std::min(history.Failures + 1, kMostSpinFailures);
        history.Skip = (1u << history.Failures) - 1;
    }
    uint32_t expected = kWaiting;
    if (!self->WakeState.compare_exchange_strong(expected, kAsleep, std::memory_order_acquire)) {
        return;  // woken meanwhile
    }
    while (self->WakeState.load(std::memory_order_acquire) == kAsleep) {
        Futex(&self->WakeState, FUTEX_WAIT, kAsleep);
    }
}

void BeginBlock(Thread* self) {
    self->Blocked = true;
    self->WakeState.store(kWaiting, std::memory_order_relaxed);
    R().changed.notify_all();
}

}  // namespace

void Block(std::unique_lock<std::mutex>& lock, Thread* self) {
    BeginBlock(self);
    lock.unlock();
    AwaitWake(self);
    lock.lock();
}

namespace {

// The host wakes owed inside the calling thread's WakeDeferral.
struct DeferredWakes {
    int Depth = 0;
    int Count = 0;
    std::atomic<uint32_t>* Words[8] = {};
};
thread_local DeferredWakes tlsDeferredWakes;

}  // namespace

WakeDeferral::WakeDeferral() {
    tlsDeferredWakes.Depth++;
}

// A deferred wake may reach a thread that has already seen its word change (a spurious host wake
// ended its sleep) and gone on, even ended: the host wake of a word nobody sleeps on does nothing,
// as after a host mutex is released and destroyed.
WakeDeferral::~WakeDeferral() {
    DeferredWakes& owed = tlsDeferredWakes;
    if (--owed.Depth != 0) {
        return;
    }
    for (int i = 0; i < owed.Count; i++) {
        Futex(owed.Words[i], FUTEX_WAKE, 1);
    }
    owed.Count = 0;
}

// Without a deferral the host wake is made at once: the waker holds the dispatcher lock, and a
// thread record goes only after its thread has taken that lock at its end.
void Unblock(Thread* thread) {
    thread->Blocked = false;
    if (thread->WakeState.exchange(kWoken, std::memory_order_release) != kAsleep) {
        return;  // still spinning, or not yet watching: it sees the word
    }
    DeferredWakes& owed = tlsDeferredWakes;
    if (owed.Depth > 0 && owed.Count < static_cast<int>(std::size(owed.Words))) {
        owed.Words[owed.Count++] = &thread->WakeState;
        return;
    }
    Futex(&thread->WakeState, FUTEX_WAKE, 1);
}

std::string Hex(ULONG_PTR v) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string Hex(const void* p) {
    return Hex(reinterpret_cast<ULONG_PTR>(p));
}

std::string Describe(Thread* thread) {
    return "thread " + Hex(thread->Id) + " (" + thread->Name + ")";
}

void RequireIrqlAtMost(KIRQL maximum, const char* routine) {
    Thread* self = CurrentThread();
    if (self->Irql > maximum) {
        verifier::Report(0xC4, "irql", std::string(routine) + " called at IRQL " + std::to_string(self->Irql) +
                                           " (at most " + std::to_string(maximum) + " allowed) by " +
                                           Describe(self));
    }
}

}  // namespace platform::ki

namespace platform {

using namespace ki;

void SetCurrentThreadName(std::string name) {
    CurrentThread()->Name = std::move(name);
}

void SetCurrentThreadUncounted() {
    Thread* self = CurrentThread();
    std::lock_guard guard(DispatcherLock());
    self->Counted = false;
    R().changed.notify_all();
}

size_t RunningSystemThreads() {
    std::lock_guard guard(DispatcherLock());
    return static_cast<size_t>(std::count_if(R().threads.begin(), R().threads.end(),
                                             [](Thread* t) { return t->System; }));
}

namespace clock {

bool WaitForIdle(std::chrono::milliseconds limit) {
    Thread* self = CurrentThread();
    auto busy = [self] {
        std::vector<Thread*> running;
        for (Thread* t : R().threads) {
            if (t != self && t->Counted && !t->Blocked) {
                running.push_back(t);
            }
        }
        return running;
    };
    std::unique_lock lock(DispatcherLock());
    CheckStackScope(self, CURRENT_FRAME());
    if (R().changed.wait_for(lock, limit, [&] { return busy().empty(); })) {
        return true;
    }
    std::string names;
    for (Thread* t : busy()) {
        names += (names.empty() ? "" : ", ") + Describe(t);
    }
    lock.unlock();
    verifier::Report(0, "wait-for-idle", "threads still running after " + std::to_string(limit.count()) +
                                             " ms: " + names);
    return false;
}

}  // namespace clock
}  // namespace platform

using namespace platform::ki;

// ---------------------------------------------------------------------------------------------
// IRQL

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) {
    return CurrentThread()->Irql;
}

extern "C" KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql) {
    Thread* self = CurrentThread();
    KIRQL old = self->Irql;
    if (NewIrql < old) {
        platform::verifier::Report(0x09, "irql-raise",
                                   "KeRaiseIrql to " + std::to_string(NewIrql) + " below the current IRQL " +
                                       std::to_string(old));
        return old;
    }
    self->Irql = NewIrql;
    return old;
}

extern "C" VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    Thread* self = CurrentThread();
    if (NewIrql > self->Irql) {
        platform::verifier::Report(0x0A, "irql-lower",
                                   "KeLowerIrql to " + std::to_string(NewIrql) + " above the current IRQL " +
                                       std::to_string(self->Irql));
        return;
    }
    self->Irql = NewIrql;
    if (NewIrql < DISPATCH_LEVEL) {
        DrainDpcs();
    }
}

extern "C" KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
    return KfRaiseIrql(DISPATCH_LEVEL);
}

// ---------------------------------------------------------------------------------------------
// Critical and guarded regions. The counts are kept positive here (depth), where the kernel keeps
// them negative; only their balance is observable.

extern "C" VOID NTAPI KeEnterCriticalRegion(VOID) {
    Thread* self = CurrentThread();
    if (self->Irql > APC_LEVEL) {
        RequireIrqlAtMost(APC_LEVEL, "KeEnterCriticalRegion");
    }
    self->KernelApcDisable++;
}

extern "C" VOID NTAPI KeLeaveCriticalRegion(VOID) {
    Thread* self = CurrentThread();
    if (self->KernelApcDisable <= 0) {
        platform::verifier::Report(0x01, "critical-region",
                                   "KeLeaveCriticalRegion without a matching KeEnterCriticalRegion by " +
                                       Describe(self));
        return;
    }
    if (self->KernelApcDisable == 1 && self->SpecialApcDisable == 0 && self->Irql < APC_LEVEL) {
        size_t owned = ResourcesOwnedBy(reinterpret_cast<ERESOURCE_THREAD>(self->Object));
        if (owned != 0) {
            platform::verifier::Report(0xC4, "critical-region",
                                       "KeLeaveCriticalRegion turns kernel APCs back on while " + Describe(self) +
                                           " owns " + std::to_string(owned) + " resource(s)");
        }
    }
    self->KernelApcDisable--;
}

extern "C" VOID NTAPI KeEnterGuardedRegion(VOID) {
    Thread* self = CurrentThread();
    RequireIrqlAtMost(APC_LEVEL, "KeEnterGuardedRegion");
    self->SpecialApcDisable++;
}

extern "C" VOID NTAPI KeLeaveGuardedRegion(VOID) {
    Thread* self = CurrentThread();
    if (self->SpecialApcDisable <= 0) {
        platform::verifier::Report(0x01, "guarded-region",
                                   "KeLeaveGuardedRegion without a matching KeEnterGuardedRegion by " +
                                       Describe(self));
        return;
    }
    self->SpecialApcDisable--;
}

extern "C" BOOLEAN NTAPI KeAreApcsDisabled(VOID) {
    Thread* self = CurrentThread();
    return self->KernelApcDisable != 0 || self->SpecialApcDisable != 0;
}

extern "C" BOOLEAN NTAPI KeAreAllApcsDisabled(VOID) {
    Thread* self = CurrentThread();
    return self->SpecialApcDisable != 0 || self->Irql >= APC_LEVEL;
}

// ---------------------------------------------------------------------------------------------
// Thread identity and the top-level IRP slot.

extern "C" PKTHREAD NTAPI KeGetCurrentThread(VOID) {
    return &CurrentThread()->Object->Tcb;
}

extern "C" PETHREAD NTAPI PsGetCurrentThread(VOID) {
    return CurrentThread()->Object;
}

extern "C" HANDLE NTAPI PsGetCurrentThreadId(VOID) {
    return reinterpret_cast<HANDLE>(CurrentThread()->Id);
}

extern "C" PEPROCESS NTAPI PsGetCurrentProcess(VOID) {
    return CurrentThread()->Owner->Object;
}

extern "C" PEPROCESS NTAPI IoGetCurrentProcess(VOID) {
    return PsGetCurrentProcess();
}

extern "C" HANDLE NTAPI PsGetCurrentProcessId(VOID) {
    return reinterpret_cast<HANDLE>(CurrentThread()->Owner->Id);
}

extern "C" BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread) {
    return ThreadFromObject(Thread)->System;
}

extern "C" HANDLE NTAPI PsGetThreadId(PETHREAD Thread) {
    return reinterpret_cast<HANDLE>(ThreadFromObject(Thread)->Id);
}

extern "C" PEPROCESS NTAPI PsGetThreadProcess(PETHREAD Thread) {
    return ThreadFromObject(Thread)->Owner->Object;
}

extern "C" HANDLE NTAPI PsGetProcessId(PEPROCESS Process) {
    return reinterpret_cast<HANDLE>(static_cast<platform::ki::Process*>(Process->Pcb.PlatformProcess)->Id);
}

extern "C" struct _IRP* NTAPI IoGetTopLevelIrp(VOID) {
    return CurrentThread()->TopLevelIrp;
}

extern "C" VOID NTAPI IoSetTopLevelIrp(struct _IRP* Irp) {
    CurrentThread()->TopLevelIrp = Irp;
}

extern "C" VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2,
                                   ULONG_PTR Parameter3, ULONG_PTR Parameter4) {
    platform::verifier::BugCheck(BugCheckCode, "KeBugCheckEx", Parameter1, Parameter2, Parameter3, Parameter4);
}
