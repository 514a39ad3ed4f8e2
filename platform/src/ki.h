// Kernel internals shared by the platform's packages.
//
// One dispatcher lock (a host mutex) guards every dispatcher object, wait list, timer queue,
// resource and thread wait state, as the classic kernel's dispatcher database lock does. A
// thread that must block registers what it waits for under that lock and sleeps on its own
// condition variable; whoever satisfies the wait marks it runnable and wakes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nt/except.h"
#include "nt/kernel.h"

// Builds with AddressSanitizer, whose fake stacks the platform reads.
#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_ADDRESS_SANITIZER 1
#endif
#endif

namespace platform::ki {

struct Process;

struct HeldSpinLock {
    PKSPIN_LOCK Lock;
    KIRQL SavedIrql;   // IRQL to restore at release (DISPATCH_LEVEL for the AtDpcLevel forms)
    bool Raised;       // acquired with an IRQL raise
};

struct Thread {
    PETHREAD Object = nullptr;  // the thread's dispatcher object (object-manager body)
    Process* Owner = nullptr;
    ULONG_PTR Id = 0;
    std::string Name;
    uint64_t Serial = 0;
    bool System = false;     // created by PsCreateSystemThread
    bool Counted = true;     // taken into account by WaitForIdle
    bool Adopted = false;    // a host thread that joined the platform on its first call

    // Per-thread kernel state; touched only by the thread itself.
    KIRQL Irql = PASSIVE_LEVEL;
    int KernelApcDisable = 0;   // critical-region depth
    int SpecialApcDisable = 0;  // guarded-region depth
    int InitialKernelApcDisable = 0;
    struct _IRP* TopLevelIrp = nullptr;
    std::vector<HeldSpinLock> SpinLocks;

    // Impersonation (PsImpersonateClient); guarded by the security package's lock.
    PVOID ImpersonationToken = nullptr;  // referenced token object, or null
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel = SecurityAnonymous;
    bool CopyOnOpen = false;
    bool EffectiveOnly = false;
    uint64_t ImpersonationSerial = 0;

    // The thread's stack, which the thread records when it first runs on the platform, and
    // AddressSanitizer's fake stack of the thread where it keeps frames there; the number of
    // objects on them that wait blocks link (their scope is checked). Dispatcher lock.
    ULONG_PTR StackLow = 0;
    ULONG_PTR StackHigh = 0;
    void* FakeStack = nullptr;
    ULONG StackObjectsWaited = 0;

    // Requests this thread issued through the I/O manager and that have not completed.
    std::mutex IrpListLock;
    LIST_ENTRY IrpList = {&IrpList, &IrpList};

    // Wait state; guarded by the dispatcher lock.
    bool Blocked = false;      // asleep in Block()
    bool Terminated = false;
    NTSTATUS WaitStatus = STATUS_SUCCESS;
    bool WaitSatisfied = false;
    PKWAIT_BLOCK WaitBlocks = nullptr;  // the wait blocks of the wait in progress
    ULONG WaitCount = 0;
    WAIT_TYPE WaitType = WaitAny;
    KWAIT_BLOCK BuiltinWaitBlocks[THREAD_WAIT_OBJECTS] = {};
    bool TimeoutQueued = false;
    bool TimeoutAbsolute = false;
    ULONGLONG TimeoutDue = 0;
    ULONGLONG TimeoutSequence = 0;
    // How a blocked thread learns that it may run: Unblock stores kWoken (under the dispatcher
    // lock); the thread itself moves it from kWaiting to kAsleep before it sleeps on it.
    std::atomic<uint32_t> WakeState{0};
};

struct UserRegion {
    SIZE_T Size;
    bool Writable;
};

struct Process {
    PEPROCESS Object = nullptr;
    ULONG_PTR Id = 0;
    std::string Name;
    ULONG LogonSession = 0;  // 0: the global DOS-devices context
    PVOID PrimaryToken = nullptr;  // the process's token object (one reference), set at creation
    std::mutex MemoryLock;
    std::map<ULONG_PTR, UserRegion> UserMemory;  // by start address
};

// The dispatcher lock.
std::mutex& DispatcherLock();

// The calling thread's record; a host thread that has never called into the platform joins it
// here (in the System process, counted for WaitForIdle).
Thread* CurrentThread();
Thread* ThreadFromObject(PVOID threadObject);

Process* SystemProcess();

// Sleeps until another thread calls Unblock for `self`. The caller holds the dispatcher lock
// (through `lock`); WaitForIdle counts the thread as waiting while it sleeps. The lock is released
// while the thread waits and held again when Block returns.
void Block(std::unique_lock<std::mutex>& lock, Thread* self);
// Makes a blocked thread runnable. The caller holds the dispatcher lock. Inside a WakeDeferral
// of the calling thread, the host wake of a sleeping thread waits for the end of the deferral.
void Unblock(Thread* thread);

// Declared before the dispatcher lock is taken: the host wakes that Unblock owes while the lock is
// held are made once the deferral ends, after the lock is released, so that a woken thread does
// not find its waker still holding the lock (and the lock is not held across the host call).
class WakeDeferral {
public:
    WakeDeferral();
    ~WakeDeferral();
    WakeDeferral(const WakeDeferral&) = delete;
    WakeDeferral& operator=(const WakeDeferral&) = delete;
};

// Verifier helpers for IRQL rules.
void RequireIrqlAtMost(KIRQL maximum, const char* routine);
std::string Describe(Thread* thread);

// Runs the queued DPCs at DISPATCH_LEVEL in the calling thread, if any are queued and the thread
// is below DISPATCH_LEVEL. Called as the IRQL drops and after timers expire.
void DrainDpcs();

// Clock internals used by waits, all with the dispatcher lock held: queue a thread's time-out
// (false when it has already expired, and then nothing is queued), cancel it.
bool QueueWaitTimeout(Thread* self, LONGLONG timeout);
void CancelWaitTimeout(Thread* self);
// Satisfies a thread's wait with `status`, unlinking its wait blocks. Caller holds the lock.
void SatisfyWait(Thread* thread, NTSTATUS status);
// Signals waiters of a dispatcher object after its state changed. Caller holds the lock.
void WaitTest(PDISPATCHER_HEADER header);

// Waited objects on thread stacks. A dispatcher object on a thread's stack is valid only while the
// frame that holds it is live: the verifier reports one that goes out of scope, or whose thread
// ends, while wait blocks link to it, and ends those waits without touching its memory again.
//
// Records the calling thread's stack in its record; takes the dispatcher lock.
void RecordStack(Thread* self);
// The thread on whose stack (or fake stack) `address` lies, or null; for a fake-stack frame,
// `*fakeFrame` is the frame's start, else 0. Dispatcher lock held.
Thread* StackOwnerOf(const void* address, ULONG_PTR* fakeFrame);
// Whether the fake-stack frame starting at `frame` that held `address` is still live. Dispatcher
// lock held.
bool FakeFrameLive(Thread* owner, const void* address, ULONG_PTR frame);
// The threads whose wait in progress has a block on `object`. Dispatcher lock held.
std::vector<Thread*> ThreadsWaitingOn(const void* object);
// Called by a thread at its kernel calls, with the dispatcher lock held: reports each object on
// its own stack that wait blocks link and whose frame has returned, and ends the waits on it.
// `liveFrom` is the frame of the kernel routine the thread is in: its callers' frames, which hold
// everything still in scope, lie above it (`ending`: the thread ends, and every such object goes).
void CheckStackScope(Thread* self, const void* liveFrom, bool ending = false);
// The frame of the routine that calls it, for CheckStackScope.
#define CURRENT_FRAME() __builtin_frame_address(0)
// Called as a dispatcher object is initialised at `object` (by `routine`), with the dispatcher lock
// held: when wait blocks link a stack object that was there and that is no longer there (a later
// frame overwrote it), its frame has returned and another took its place. Reports it and ends the
// waits; false when there was no such object (an object initialised again in place is not one).
bool ReplacesWaitedStackObject(PVOID object, const char* routine);

// Spin locks that ExInterlocked list routines use; taking them directly is a verifier violation.
bool IsInterlockedListLock(PKSPIN_LOCK lock);

// Thread-ending checks: resources still owned by the thread (the resource package answers).
size_t ResourcesOwnedBy(ERESOURCE_THREAD owner);

// The exception that ExRaiseStatus throws; the expected-exception guard catches it.
using RaisedStatus = platform::seh::Raised;

// Formats a pointer as 0x... for messages.
std::string Hex(const void* p);
std::string Hex(ULONG_PTR v);

}  // namespace platform::ki

// ---------------------------------------------------------------------------------------------
// Object manager internals.

// An object type: its name and what happens when the last handle and the last reference go.
struct _OBJECT_TYPE {
    const char* Name;
    // Called when the handle count drops to zero (process is the one closing the handle).
    void (*CloseProcedure)(PVOID Object, platform::ki::Process* Process);
    // Called when the pointer count drops to zero, before the memory is freed.
    void (*DeleteProcedure)(PVOID Object);
    // How the type's generic rights map to specific ones (null: access masks are kept as given).
    const GENERIC_MAPPING* Mapping;
};

namespace platform::ki {

// Creates an object of `type` with a zeroed body of `bodySize` bytes and one pointer reference.
PVOID CreateObject(POBJECT_TYPE type, size_t bodySize);
POBJECT_TYPE ObjectTypeOf(PVOID object);
LONG_PTR PointerCount(PVOID object);
LONG_PTR HandleCount(PVOID object);

// Creates a handle to `object` in `process`'s table (kernel handles live in the System process and
// carry the kernel-handle bit). Takes a reference for the handle.
NTSTATUS CreateHandle(Process* process, PVOID object, ACCESS_MASK access, ULONG attributes, bool kernel,
                      PHANDLE handle);

// Thread life: a record for a thread not started yet, registration, adoption of a host thread, the
// end of the current thread.
Thread* NewThreadRecord(Process* process, std::string name, bool system);
void TerminateCurrentThread(Thread* self, NTSTATUS status);
void RegisterThread(Thread* thread);
Thread* AdoptCurrentThread(Process* process, std::string name, bool counted);
void SetCurrentThreadRecord(Thread* thread);
ULONG_PTR NextClientId();

// Closes `handle` for a caller of `mode`: a kernel handle (in the System process) only from
// KernelMode, any other handle in the calling thread's process. STATUS_INVALID_HANDLE when the
// handle is not open there; a kernel handle that is not open is reported.
NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode);

// Processes: a new process record with its object; closing every handle of a process.
Process* NewProcessRecord(std::string name, ULONG logonSession, ULONG_PTR id = 0);
void CloseAllHandles(Process* process);

// True when [address, address + length) lies in user memory of `process` (writable memory when
// `write` is set).
bool IsUserRange(Process* process, const void* address, SIZE_T length, bool write);

}  // namespace platform::ki
