// System threads, thread handles and objects, per-thread state (IRQL, critical regions, the
// top-level IRP slot, identity) and spin locks.

#include <atomic>
#include <thread>
#include <vector>

#include "support/kernel_test.h"

namespace {

using namespace std::chrono_literals;
using vintafs::test::KernelTest;
using vintafs::test::StartSystemThread;

class ThreadTest : public KernelTest {};

// What a system thread saw of itself when it started.
struct StartState {
    // Each default differs from the value the test expects, so a field the thread never writes
    // fails its check instead of passing by chance.
    KIRQL Irql = 0xFF;
    BOOLEAN ApcsDisabled = FALSE;
    BOOLEAN IsSystem = FALSE;
    HANDLE ProcessId = nullptr;
    PVOID TopLevel = reinterpret_cast<PVOID>(1);
    // Keeps the started thread alive until the test has counted running system threads; the test
    // must initialize it before starting the thread.
    KEVENT Go;
};

VOID NTAPI RecordStartState(PVOID context) {
    auto* state = static_cast<StartState*>(context);
    state->Irql = KeGetCurrentIrql();
    state->ApcsDisabled = KeAreApcsDisabled();
    state->IsSystem = PsIsSystemThread(PsGetCurrentThread());
    state->ProcessId = PsGetCurrentProcessId();
    state->TopLevel = IoGetTopLevelIrp();
    // The thread blocks here after recording, so it is still running when the test expects a count
    // of one.
    KeWaitForSingleObject(&state->Go, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}


TEST_F(ThreadTest, SystemThreadStartsAtPassiveInACriticalRegionOfTheSystemProcess) {
    StartState state;
    KeInitializeEvent(&state.Go, NotificationEvent, FALSE);
    PETHREAD thread = StartSystemThread(RecordStartState, &state);
    // The count below is only checked once this assertion passes, so the started thread is
    // expected to be parked on Go by then.
    ASSERT_TRUE(platform::clock::WaitForIdle());
    EXPECT_EQ(platform::RunningSystemThreads(), 1u);
    // Releasing Go lets the thread terminate; waiting on the thread object then returns once it
    // has ended, and the reference from StartSystemThread is dropped afterwards.
    KeSetEvent(&state.Go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);

    // The fields are read only after the thread has ended, so nothing races with the writes in
    // RecordStartState.
    EXPECT_EQ(state.Irql, PASSIVE_LEVEL);
    EXPECT_TRUE(state.ApcsDisabled);
    EXPECT_TRUE(state.IsSystem);
    EXPECT_EQ(state.ProcessId, reinterpret_cast<HANDLE>(4));
    EXPECT_EQ(state.TopLevel, nullptr);
    EXPECT_EQ(platform::RunningSystemThreads(), 0u);
}

VOID NTAPI ReturnAtOnce(PVOID) {}

TEST_F(ThreadTest, WaitOnAnEndedThreadReturnsAtOnceAndStaysSignalled) {
    PETHREAD thread = StartSystemThread(ReturnAtOnce, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    LARGE_INTEGER zero{};
    // A zero time-out still returns STATUS_SUCCESS rather than a time-out status, which shows the
    // ended thread stays signalled.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

TEST_F(ThreadTest, HandleRulesOfObReferenceObjectByHandleAndZwClose) {
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ReturnAtOnce, nullptr),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    // Asking for the process type on a thread handle is rejected before any reference is taken.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsProcessType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, UserMode, &object, nullptr), STATUS_INVALID_HANDLE)
        << "a kernel handle is not usable from user mode";
    OBJECT_HANDLE_INFORMATION info{};
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.GrantedAccess, static_cast<ACCESS_MASK>(THREAD_ALL_ACCESS));
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The handle is already closed here, so the wait relies on the reference that
    // ObReferenceObjectByHandle took.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS)
        << "the reference keeps the thread object valid after its handle is closed";
    ObDereferenceObject(object);

    // Once closed, the same handle value no longer resolves; a second ZwClose returns
    // STATUS_INVALID_HANDLE and is also reported as a violation.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_VIOLATION(EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE), "invalid-kernel-handle");
}

TEST_F(ThreadTest, PseudoHandlesNameTheCurrentThreadAndProcess) {
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(NtCurrentThread(), 0, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, PsGetCurrentThread());
    ObDereferenceObject(object);
    ASSERT_EQ(ObReferenceObjectByHandle(NtCurrentProcess(), 0, *PsProcessType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, PsGetCurrentProcess());
    // In these tests the current process is the initial system process, so both comparisons name
    // the same object.
    EXPECT_EQ(object, PsInitialSystemProcess);
    ObDereferenceObject(object);
}

TEST_F(ThreadTest, CreateFailsForBadAttributesAndOnInjectedFailure) {
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    // Each of these flags makes PsCreateSystemThread fail with STATUS_INVALID_PARAMETER even when
    // combined with OBJ_KERNEL_HANDLE.
    for (ULONG bad : {ULONG(OBJ_PERMANENT), ULONG(OBJ_EXCLUSIVE), ULONG(OBJ_OPENIF)}) {
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE | bad, nullptr, nullptr);
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ReturnAtOnce,
                                       nullptr),
                  STATUS_INVALID_PARAMETER)
            << "attribute " << bad;
    }
    // The Scoped object keeps this injected failure active for the rest of the test body.
    platform::fault::Scoped fail(platform::fault::FailNth("PsCreateSystemThread", 1));
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ReturnAtOnce, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // The injected failure must leave no thread behind.
    EXPECT_EQ(platform::RunningSystemThreads(), 0u);
}

TEST_F(ThreadTest, TerminateOutsideASystemThreadFails) {
    // The caller is the test thread, not a system thread, so the call returns a status instead of
    // ending the thread.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

// TakeResource chooses which of the two locks the thread takes and then keeps when it returns.
struct Held {
    ERESOURCE Resource;
    KSPIN_LOCK Lock;
    bool TakeResource;
};

// Returns without releasing what it took, so the platform's exit checks see a thread that ends
// while holding a lock.
VOID NTAPI EndHoldingSomething(PVOID context) {
    auto* held = static_cast<Held*>(context);
    if (held->TakeResource) {
        ExAcquireResourceExclusiveLite(&held->Resource, TRUE);
    } else {
        KIRQL old;
        KeAcquireSpinLock(&held->Lock, &old);
    }
}

TEST_F(ThreadTest, ThreadEndingWhileHoldingALockIsReported) {
    Held held{};
    ExInitializeResourceLite(&held.Resource);
    KeInitializeSpinLock(&held.Lock);

    held.TakeResource = true;
    PETHREAD thread = StartSystemThread(EndHoldingSomething, &held);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_TRUE(vintafs::test::TookViolation("thread-exit-resource"));
    // The resource is still owned by the ended thread, so it is released on that thread's behalf,
    // using the thread pointer only as the owner value. This must happen before
    // ExDeleteResourceLite.
    ExReleaseResourceForThreadLite(&held.Resource, reinterpret_cast<ERESOURCE_THREAD>(thread));
    ExDeleteResourceLite(&held.Resource);

    held.TakeResource = false;
    thread = StartSystemThread(EndHoldingSomething, &held);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_TRUE(vintafs::test::TookViolation("thread-exit-spinlock"));
    // Ending with a spin lock held also leaves IRQL raised, so two separate violations are
    // expected.
    EXPECT_TRUE(vintafs::test::TookViolation("thread-exit-irql"));
}

TEST_F(ThreadTest, TopLevelIrpSlotIsPerThread) {
    // The marker is a non-null value, so a null read on the other thread shows the slot is not
    // shared.
    auto* marker = reinterpret_cast<struct _IRP*>(FSRTL_FSP_TOP_LEVEL_IRP);
    IoSetTopLevelIrp(marker);
    PVOID seenByOther = marker;
    std::thread other = platform::StartThread("other", [&] { seenByOther = IoGetTopLevelIrp(); });
    other.join();
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(IoGetTopLevelIrp(), marker);
    // Clears the slot so later tests on this thread start with no top-level IRP.
    IoSetTopLevelIrp(nullptr);
}

TEST_F(ThreadTest, CriticalAndGuardedRegionsNestAndMustBalance) {
    EXPECT_FALSE(KeAreApcsDisabled());
    KeEnterCriticalRegion();
    KeEnterCriticalRegion();
    EXPECT_TRUE(KeAreApcsDisabled());
    // A critical region disables normal kernel APCs only, so KeAreAllApcsDisabled stays false.
    EXPECT_FALSE(KeAreAllApcsDisabled());
    KeLeaveCriticalRegion();
    // Regions nest by count: one leave after two enters still leaves APCs disabled.
    EXPECT_TRUE(KeAreApcsDisabled());
    KeLeaveCriticalRegion();
    EXPECT_FALSE(KeAreApcsDisabled());
    // One more leave than enter is reported as a violation.
    EXPECT_VIOLATION(KeLeaveCriticalRegion(), "critical-region");

    KeEnterGuardedRegion();
    // A guarded region disables all APCs, which also makes KeAreApcsDisabled true.
    EXPECT_TRUE(KeAreAllApcsDisabled());
    EXPECT_TRUE(KeAreApcsDisabled());
    KeLeaveGuardedRegion();
    EXPECT_FALSE(KeAreAllApcsDisabled());
    EXPECT_VIOLATION(KeLeaveGuardedRegion(), "guarded-region");
}

TEST_F(ThreadTest, LeavingTheCriticalRegionWhileOwningAResourceIsReported) {
    ERESOURCE resource;
    ExInitializeResourceLite(&resource);
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&resource, TRUE);
    // Leaving while a resource is still acquired is reported. The test re-enters so that the
    // release and the final leave happen inside a critical region and the count ends balanced.
    EXPECT_VIOLATION(KeLeaveCriticalRegion(), "critical-region");
    KeEnterCriticalRegion();
    ExReleaseResourceLite(&resource);
    KeLeaveCriticalRegion();
    ExDeleteResourceLite(&resource);
}

TEST_F(ThreadTest, IrqlRaisesAndLowersWithChecks) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    // Returns the level before the raise, here APC_LEVEL from the raise above.
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Raising to a level below the current one is reported, as is lowering to a level above the
    // current one two lines later.
    EXPECT_VIOLATION(KeRaiseIrql(APC_LEVEL, &old), "irql-raise");
    KeLowerIrql(APC_LEVEL);
    EXPECT_VIOLATION(KeLowerIrql(DISPATCH_LEVEL), "irql-lower");
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ThreadTest, IdentityRoutinesAgree) {
    PETHREAD self = PsGetCurrentThread();
    EXPECT_EQ(reinterpret_cast<PKTHREAD>(self), KeGetCurrentThread());
    EXPECT_EQ(PsGetThreadId(self), PsGetCurrentThreadId());
    EXPECT_EQ(PsGetThreadProcess(self), IoGetCurrentProcess());
    EXPECT_EQ(PsGetProcessId(PsGetCurrentProcess()), PsGetCurrentProcessId());
    EXPECT_FALSE(PsIsSystemThread(self));
    // The resource owner value is the thread pointer itself, the same form used to release on
    // another thread's behalf above.
    EXPECT_EQ(ExGetCurrentResourceThread(), reinterpret_cast<ERESOURCE_THREAD>(self));
}

// ---------------------------------------------------------------------------------------------
// Spin locks

class SpinLockTest : public KernelTest {};

TEST_F(SpinLockTest, AcquireRaisesToDispatchAndReleaseRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The lock word is non-zero while held and goes back to zero when released.
    EXPECT_NE(lock, 0u);
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&inner);
    // The AtDpcLevel forms neither raise nor restore IRQL, so the caller must already be at
    // DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&inner);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);

    KLOCK_QUEUE_HANDLE handle;
    // The same lock word is reused as an in-stack queued lock; the handle records the old IRQL
    // that the release restores.
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SpinLockTest, ReleaseByANonOwnerIsReportedAndIgnored) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Releasing a lock that was never acquired is reported.
    EXPECT_VIOLATION(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "spinlock-not-owned");
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    std::thread other = platform::StartThread("other", [&] {
        // A release from a thread that does not own the lock is reported and has no effect, so the
        // owner must still release it.
        EXPECT_VIOLATION(KeReleaseSpinLockFromDpcLevel(&lock), "spinlock-not-owned");
    });
    other.join();
    EXPECT_NE(lock, 0u) << "the owner still holds it";
    KeReleaseSpinLock(&lock, old);
}

TEST_F(SpinLockTest, WaitingWhileHoldingASpinLockIsReported) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // An unbounded wait at DISPATCH_LEVEL is reported even though the event is already signalled.
    EXPECT_VIOLATION(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), "wait-irql");
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS)
        << "a zero time-out is allowed at DISPATCH_LEVEL";
    KeReleaseSpinLock(&lock, old);
}

// This is a plain TEST, not a KernelTest fixture; the whole block runs in a child process that
// must die with a message matching the pattern.
TEST(SpinLockDeathTest, ReacquiringAHeldLockIsABugCheck) {
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLock(&lock, &old);
        },
        "BUG CHECK 0x0000000F.*SPIN_LOCK_ALREADY_OWNED");
}

class SpinLockConcurrencyTest : public KernelTest {};

TEST_F(SpinLockConcurrencyTest, SpinLockGivesMutualExclusion) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // plain: only the lock protects it (TSan checks this)
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.push_back(platform::StartThread("spinner", [&] {
            for (int i = 0; i < 2000; i++) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                counter++;
                KeReleaseSpinLock(&lock, old);
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads times 2000 increments gives 8000, and any lost update would show as a smaller
    // count.
    EXPECT_EQ(counter, 8000);
}

}  // namespace
