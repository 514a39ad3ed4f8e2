// Dispatcher objects and waits: events, the signal test that releases waiters, and the wait
// routines.
//
// A waiting thread links one wait block per object into the objects' wait lists, under the
// dispatcher lock, and sleeps. Whoever signals an object walks its wait list in arrival order and
// satisfies each wait it can: a wait-any by this object (applying the object's side effect), a
// wait-all once every object of it is signalled (applying all side effects together).
//
// An object that wait blocks link is recorded with the thread on whose stack it lies, if any. Such
// an object lives only as long as the frame that holds it: the owning thread checks, at its
// kernel calls, that no waited object of its stack lies below its current frame (on
// AddressSanitizer's fake stack, in a frame that has returned), and reports those that do, and
// all of them when it ends; a waiter that leaves checks that a stack object it waited on is still
// a dispatcher object that links its block; and initialising an object where a waited stack
// object was is reported. The waits on such an object end without its memory being touched again.

#include <thread>
#include <unordered_map>

#include "ki.h"
#include "platform/verifier.h"

#if PLATFORM_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace platform::ki {
namespace {

bool IsDispatcherType(UCHAR type) {
    switch (type) {
        case KiEventNotificationObject:
        case KiEventSynchronizationObject:
        case KiThreadObject:
        case KiProcessObject:
        case KiTimerNotificationObject:
        case KiTimerSynchronizationObject:
            return true;
        default:
            return false;
    }
}

bool IsSignaled(PDISPATCHER_HEADER header) {
    return header->SignalState > 0;
}

// The side effect of satisfying a wait: synchronization objects reset.
void Consume(PDISPATCHER_HEADER header) {
    if (header->Type == KiEventSynchronizationObject || header->Type == KiTimerSynchronizationObject) {
        header->SignalState = 0;
    }
}

PDISPATCHER_HEADER HeaderOf(PVOID object) {
    return static_cast<PDISPATCHER_HEADER>(object);
}

// An object whose wait list holds wait blocks.
struct WaitedObject {
    ULONG Blocks = 0;
    Thread* StackOwner = nullptr;  // the thread on whose stack the object lies, if any
    ULONG_PTR FakeFrame = 0;       // its frame on that thread's fake stack, when it is there
};

// Objects whose wait lists hold wait blocks, under the dispatcher lock. Initialisation looks here
// rather than at the object's old contents, which are garbage the first time.
std::unordered_map<PVOID, WaitedObject>& WaitedObjects() {
    static auto* objects = new std::unordered_map<PVOID, WaitedObject>;
    return *objects;
}

void LinkWaitBlock(PKWAIT_BLOCK block) {
    InsertTailList(&HeaderOf(block->Object)->WaitListHead, &block->WaitListEntry);
    auto [it, first] = WaitedObjects().try_emplace(block->Object);
    if (first) {
        it->second.StackOwner = StackOwnerOf(block->Object, &it->second.FakeFrame);
        if (it->second.StackOwner != nullptr) {
            it->second.StackOwner->StackObjectsWaited++;
        }
    }
    it->second.Blocks++;
}

void Forget(std::unordered_map<PVOID, WaitedObject>::iterator it) {
    if (it->second.StackOwner != nullptr) {
        it->second.StackOwner->StackObjectsWaited--;
    }
    WaitedObjects().erase(it);
}

void UnlinkWaitBlock(PKWAIT_BLOCK block) {
    RemoveEntryList(&block->WaitListEntry);
    auto it = WaitedObjects().find(block->Object);
    if (it != WaitedObjects().end() && --it->second.Blocks == 0) {
        Forget(it);
    }
}

// Reads memory that may be an unrelated live frame now (with the sanitizers' poisoned red zones
// and another thread's writes): the value only tells whether a dispatcher object is still there.
__attribute__((noinline, no_sanitize("address", "thread"))) ULONG_PTR ReadStale(const void* address, size_t size) {
    if (size == 1) {
        return *static_cast<const volatile UCHAR*>(address);
    }
    return *static_cast<const volatile ULONG_PTR*>(address);
}

// Whether the stack object at `object` is still there: on the fake stack, in the live frame that
// held it; and a dispatcher header whose wait list begins and ends with wait blocks on it. A
// frame that took its place has overwritten that (the object itself, until it is signalled or
// its waits end, is changed by nobody else). Dispatcher lock held.
bool StackObjectStillThere(PVOID object, const WaitedObject& waited) {
    if (waited.FakeFrame != 0 && !FakeFrameLive(waited.StackOwner, object, waited.FakeFrame)) {
        return false;
    }
    auto* header = HeaderOf(object);
    if (!IsDispatcherType(static_cast<UCHAR>(ReadStale(&header->Type, 1)))) {
        return false;
    }
    ULONG_PTR first = ReadStale(&header->WaitListHead.Flink, sizeof(PVOID));
    ULONG_PTR last = ReadStale(&header->WaitListHead.Blink, sizeof(PVOID));
    bool firstFound = false;
    bool lastFound = false;
    for (Thread* thread : ThreadsWaitingOn(object)) {
        for (ULONG i = 0; i < thread->WaitCount; i++) {
            auto entry = reinterpret_cast<ULONG_PTR>(&thread->WaitBlocks[i].WaitListEntry);
            if (thread->WaitBlocks[i].Object == object) {
                firstFound = firstFound || entry == first;
                lastFound = lastFound || entry == last;
            }
        }
    }
    return firstFound && lastFound;
}

std::string Waiters(const std::vector<Thread*>& threads) {
    std::string names;
    for (Thread* thread : threads) {
        names += (names.empty() ? "" : ", ") + Describe(thread);
    }
    return names.empty() ? "no thread" : names;
}

// Ends every wait on `object`, which is no longer there, without touching its memory: each wait
// block on it leaves the wait list on its own (all of them leave, so nothing but the dead object
// links to them), and the waits end with STATUS_INVALID_HANDLE, except the one of `except`, whose
// wait is ending already. Dispatcher lock held.
void EndWaitsOn(PVOID object, Thread* except) {
    std::vector<Thread*> waiters = ThreadsWaitingOn(object);
    for (Thread* thread : waiters) {
        for (ULONG i = 0; i < thread->WaitCount; i++) {
            if (thread->WaitBlocks[i].Object == object) {
                InitializeListHead(&thread->WaitBlocks[i].WaitListEntry);
            }
        }
    }
    auto it = WaitedObjects().find(object);
    if (it != WaitedObjects().end()) {
        Forget(it);
    }
    for (Thread* thread : waiters) {
        if (thread != except && thread->WaitCount != 0) {
            SatisfyWait(thread, STATUS_INVALID_HANDLE);
        }
    }
}

constexpr char kStackRule[] = "stack-object-out-of-scope";

// A waiter whose wait ends checks the stack objects it waited on before it leaves their lists.
void CheckStackObjectsOfWait(Thread* thread) {
    for (ULONG i = 0; i < thread->WaitCount; i++) {
        PKWAIT_BLOCK block = &thread->WaitBlocks[i];
        auto it = WaitedObjects().find(block->Object);
        if (it == WaitedObjects().end() || it->second.StackOwner == nullptr ||
            StackObjectStillThere(block->Object, it->second)) {
            continue;
        }
        PVOID object = block->Object;
        verifier::Report(0xC4, kStackRule,
                         "the dispatcher object at " + Hex(object) + " on the stack of " +
                             Describe(it->second.StackOwner) + " went out of scope while " +
                             Waiters(ThreadsWaitingOn(object)) + " waited on it");
        EndWaitsOn(object, thread);
    }
}

bool AllSignaled(Thread* thread) {
    for (ULONG i = 0; i < thread->WaitCount; i++) {
        if (!IsSignaled(HeaderOf(thread->WaitBlocks[i].Object))) {
            return false;
        }
    }
    return true;
}

// KeSetEvent and KePulseEvent with Wait TRUE return at DISPATCH_LEVEL, and the caller's next
// call must be a wait, which goes back to the IRQL kept here before it checks and blocks.
struct WaitNext {
    bool Pending = false;
    KIRQL Irql = PASSIVE_LEVEL;
    const char* Routine = "";
};
thread_local WaitNext tlsWaitNext;

void BeginWaitNext(Thread* self, const char* routine) {
    tlsWaitNext = WaitNext{true, self->Irql, routine};
    self->Irql = DISPATCH_LEVEL;
}

// The wait that follows: back to the kept IRQL.
void EndWaitNext(Thread* self, const char* routine) {
    if (!tlsWaitNext.Pending) {
        return;
    }
    tlsWaitNext.Pending = false;
    if (self->Irql != DISPATCH_LEVEL) {
        verifier::Report(0xC4, "set-event-wait", std::string(tlsWaitNext.Routine) +
                                                     " with Wait TRUE is followed by an IRQL change before " +
                                                     routine + " in " + Describe(self));
        return;
    }
    self->Irql = tlsWaitNext.Irql;
}

// Another call where the wait should be: reported, and the kept IRQL comes back.
void BreakWaitNext(Thread* self, const char* routine) {
    if (!tlsWaitNext.Pending) {
        return;
    }
    verifier::Report(0xC4, "set-event-wait", std::string(tlsWaitNext.Routine) + " with Wait TRUE is followed by " +
                                                 routine + " instead of a wait in " + Describe(self));
    EndWaitNext(self, routine);
}

// The IRQL check of KeSetEvent and KePulseEvent; Wait TRUE is for a thread that can wait next.
bool CheckSetIrql(BOOLEAN wait, const char* routine) {
    Thread* self = CurrentThread();
    BreakWaitNext(self, routine);
    if (wait && self->Irql > APC_LEVEL) {
        verifier::Report(0xC4, "irql", std::string(routine) + " with Wait TRUE at IRQL " +
                                           std::to_string(self->Irql) + " (at most 1 allowed) by " + Describe(self));
        return false;
    }
    RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    return wait;
}

}  // namespace

void CheckStackScope(Thread* self, const void* liveFrom, bool ending) {
#if PLATFORM_ADDRESS_SANITIZER
    // The sanitizer makes a thread's fake stack on demand: the thread that initialises and waits
    // on objects keeps its record up to date.
    if (self->FakeStack == nullptr) {
        self->FakeStack = __asan_get_current_fake_stack();
    }
#endif
    if (self->StackObjectsWaited == 0) {
        return;
    }
    auto frame = reinterpret_cast<ULONG_PTR>(liveFrom);
    std::vector<PVOID> gone;
    for (auto& [object, waited] : WaitedObjects()) {
        if (waited.StackOwner != self) {
            continue;
        }
        bool out = ending || (waited.FakeFrame != 0 ? !FakeFrameLive(self, object, waited.FakeFrame)
                                                    : reinterpret_cast<ULONG_PTR>(object) < frame);
        if (out) {
            gone.push_back(object);
        }
    }
    for (PVOID object : gone) {
        if (WaitedObjects().count(object) == 0) {
            continue;  // a waiter that left on the way ended these waits already
        }
        std::string waiters = Waiters(ThreadsWaitingOn(object));
        verifier::Report(0xC4, kStackRule,
                         ending ? Describe(self) + " ends while " + waiters + " waits on the dispatcher object at " +
                                      Hex(object) + " on its stack"
                                : "the dispatcher object at " + Hex(object) + " on the stack of " + Describe(self) +
                                      " went out of scope while " + waiters + " waits on it");
        EndWaitsOn(object, nullptr);
    }
}

bool ReplacesWaitedStackObject(PVOID object, const char* routine) {
    auto it = WaitedObjects().find(object);
    if (it == WaitedObjects().end() || it->second.StackOwner == nullptr ||
        StackObjectStillThere(object, it->second)) {
        return false;  // no stack object was there, or it is initialised again in place
    }
    verifier::Report(0xC4, kStackRule,
                     std::string(routine) + " at " + Hex(object) + " on the stack of " +
                         Describe(it->second.StackOwner) + ", where " + Waiters(ThreadsWaitingOn(object)) +
                         " still waits on the dispatcher object that was there: it went out of scope");
    EndWaitsOn(object, nullptr);
    return true;
}

void SatisfyWait(Thread* thread, NTSTATUS status) {
    CheckStackObjectsOfWait(thread);
    for (ULONG i = 0; i < thread->WaitCount; i++) {
        UnlinkWaitBlock(&thread->WaitBlocks[i]);
    }
    thread->WaitCount = 0;
    thread->WaitBlocks = nullptr;
    if (thread->TimeoutQueued) {
        CancelWaitTimeout(thread);
    }
    thread->WaitStatus = status;
    thread->WaitSatisfied = true;
    Unblock(thread);
}

void WaitTest(PDISPATCHER_HEADER header) {
    PLIST_ENTRY entry = header->WaitListHead.Flink;
    while (IsSignaled(header) && entry != &header->WaitListHead) {
        auto* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        Thread* thread = ThreadFromObject(block->Thread);
        if (block->WaitType == WaitAny) {
            Consume(header);
            SatisfyWait(thread, STATUS_WAIT_0 + block->WaitKey);
            entry = header->WaitListHead.Flink;
        } else if (AllSignaled(thread)) {
            for (ULONG i = 0; i < thread->WaitCount; i++) {
                Consume(HeaderOf(thread->WaitBlocks[i].Object));
            }
            SatisfyWait(thread, STATUS_SUCCESS);
            entry = header->WaitListHead.Flink;
        } else {
            entry = entry->Flink;
        }
    }
}

// Waits for `count` objects (none for a plain delay). Returns the wait's status.
static NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                     PKWAIT_BLOCK waitBlocks, const char* routine, const void* liveFrom) {
    Thread* self = CurrentThread();
    EndWaitNext(self, routine);
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (self->Irql > (poll ? DISPATCH_LEVEL : APC_LEVEL)) {
        verifier::Report(0x0A, "wait-irql", std::string(routine) + " waits at IRQL " + std::to_string(self->Irql) +
                                                (self->SpinLocks.empty() ? "" : " holding a spin lock") + " in " +
                                                Describe(self));
    }
    if (count > MAXIMUM_WAIT_OBJECTS) {
        verifier::BugCheck(0x0C, "MAXIMUM_WAIT_OBJECTS_EXCEEDED: " + std::string(routine) + " with " +
                                     std::to_string(count) + " objects");
    }
    std::vector<KWAIT_BLOCK> spare;
    if (count > THREAD_WAIT_OBJECTS && waitBlocks == nullptr) {
        verifier::Report(0x0C, "wait-blocks", std::string(routine) + " waits on " + std::to_string(count) +
                                                  " objects without a wait-block array");
        spare.resize(count);
        waitBlocks = spare.data();
    }
    if (waitBlocks == nullptr) {
        waitBlocks = self->BuiltinWaitBlocks;
    }
    for (ULONG i = 0; i < count; i++) {
        if (objects[i] == nullptr || !IsDispatcherType(HeaderOf(objects[i])->Type)) {
            verifier::Report(0xC4, "wait-object", std::string(routine) + " on " + Hex(objects[i]) +
                                                      ", which is not an initialised dispatcher object");
            return STATUS_INVALID_PARAMETER;
        }
        if (waitType == WaitAll) {
            for (ULONG j = 0; j < i; j++) {
                if (objects[j] == objects[i]) {
                    verifier::Report(0xC4, "wait-all-duplicate", std::string(routine) + " WaitAll names " +
                                                                     Hex(objects[i]) + " twice");
                    return STATUS_INVALID_PARAMETER_MIX;
                }
            }
        }
    }

    std::unique_lock lock(DispatcherLock());
    CheckStackScope(self, liveFrom);
    if (waitType == WaitAny) {
        for (ULONG i = 0; i < count; i++) {
            if (IsSignaled(HeaderOf(objects[i]))) {
                Consume(HeaderOf(objects[i]));
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
    } else if (count > 0) {
        bool all = true;
        for (ULONG i = 0; i < count && all; i++) {
            all = IsSignaled(HeaderOf(objects[i]));
        }
        if (all) {
            for (ULONG i = 0; i < count; i++) {
                Consume(HeaderOf(objects[i]));
            }
            return STATUS_SUCCESS;
        }
    }
    if (poll) {
        return STATUS_TIMEOUT;
    }
    for (ULONG i = 0; i < count; i++) {
        PKWAIT_BLOCK block = &waitBlocks[i];
        block->Thread = &self->Object->Tcb;
        block->Object = objects[i];
        block->WaitKey = static_cast<USHORT>(i);
        block->WaitType = static_cast<UCHAR>(waitType);
        block->NextWaitBlock = i + 1 < count ? &waitBlocks[i + 1] : &waitBlocks[0];
        LinkWaitBlock(block);
    }
    self->WaitBlocks = waitBlocks;
    self->WaitCount = count;
    self->WaitType = waitType;
    self->WaitSatisfied = false;
    if (timeout != nullptr && !QueueWaitTimeout(self, timeout->QuadPart)) {
        for (ULONG i = 0; i < count; i++) {
            UnlinkWaitBlock(&waitBlocks[i]);
        }
        self->WaitBlocks = nullptr;
        self->WaitCount = 0;
        return STATUS_TIMEOUT;
    }
    // The woken thread takes the dispatcher lock again before it returns: until its waker releases
    // the lock, the waker may still be working on the objects this thread waited on (an event on
    // this thread's stack, say, which the thread is free to reuse once its wait has returned).
    Block(lock, self);
    return self->WaitStatus;
}

}  // namespace platform::ki

using namespace platform::ki;

// ---------------------------------------------------------------------------------------------
// Events

extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Thread* self = CurrentThread();
    {
        std::lock_guard guard(DispatcherLock());
        CheckStackScope(self, CURRENT_FRAME());
        auto waited = WaitedObjects().find(Event);
        if (waited != WaitedObjects().end() && !ReplacesWaitedStackObject(Event, "KeInitializeEvent")) {
            platform::verifier::Report(0xC4, "event-reinitialized",
                                       "KeInitializeEvent of the event at " + Hex(Event) + " while " +
                                           std::to_string(waited->second.Blocks) + " wait(s) are pending on it");
            // Keep the wait list, so that the waiters are not lost and a later signal releases them.
            Event->Header.Type =
                Type == NotificationEvent ? KiEventNotificationObject : KiEventSynchronizationObject;
            Event->Header.SignalState = State ? 1 : 0;
            WaitTest(&Event->Header);
            return;
        }
    }
    Event->Header.Type = Type == NotificationEvent ? KiEventNotificationObject : KiEventSynchronizationObject;
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    bool waitNext = CheckSetIrql(Wait, "KeSetEvent");
    Thread* self = CurrentThread();
    LONG previous;
    WakeDeferral deferral;
    {
        std::lock_guard guard(DispatcherLock());
        CheckStackScope(self, CURRENT_FRAME());
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
        WaitTest(&Event->Header);
    }
    if (waitNext) {
        BeginWaitNext(CurrentThread(), "KeSetEvent");
    }
    return previous;
}

extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event) {
    Thread* self = CurrentThread();
    std::lock_guard guard(DispatcherLock());
    CheckStackScope(self, CURRENT_FRAME());
    Event->Header.SignalState = 0;
}

extern "C" LONG NTAPI KeResetEvent(PRKEVENT Event) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    Thread* self = CurrentThread();
    std::lock_guard guard(DispatcherLock());
    CheckStackScope(self, CURRENT_FRAME());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    Thread* self = CurrentThread();
    std::lock_guard guard(DispatcherLock());
    CheckStackScope(self, CURRENT_FRAME());
    return Event->Header.SignalState;
}

extern "C" LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    bool waitNext = CheckSetIrql(Wait, "KePulseEvent");
    Thread* self = CurrentThread();
    LONG previous;
    WakeDeferral deferral;
    {
        std::lock_guard guard(DispatcherLock());
        CheckStackScope(self, CURRENT_FRAME());
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
        WaitTest(&Event->Header);
        Event->Header.SignalState = 0;
    }
    if (waitNext) {
        BeginWaitNext(CurrentThread(), "KePulseEvent");
    }
    return previous;
}

// ---------------------------------------------------------------------------------------------
// Waits

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    PVOID objects[1] = {Object};
    return Wait(1, objects, WaitAny, Timeout, nullptr, "KeWaitForSingleObject", CURRENT_FRAME());
}

extern "C" NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                   KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                   BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                   PKWAIT_BLOCK WaitBlockArray) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    if (WaitType != WaitAny && WaitType != WaitAll) {
        return STATUS_INVALID_PARAMETER;
    }
    return Wait(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects", CURRENT_FRAME());
}

extern "C" NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    if (Interval->QuadPart == 0) {
        EndWaitNext(CurrentThread(), "KeDelayExecutionThread");
        RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    NTSTATUS status = Wait(0, nullptr, WaitAny, Interval, nullptr, "KeDelayExecutionThread", CURRENT_FRAME());
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
