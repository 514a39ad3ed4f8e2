// The virtual clock, timers, wait time-outs and DPCs.
//
// Interrupt time (100 ns since boot) is the clock everything reads; system time is interrupt
// time plus a bias that SetSystemTime moves. Timers and wait time-outs sit in two queues under the
// dispatcher lock: relative ones keyed by interrupt time, absolute ones by system time. In test
// mode time moves only in Advance, SimulateSleep and SetSystemTime; in real-time mode a ticker
// thread follows the host's monotonic clock and expires what falls due.

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <unordered_set>

#include "ki.h"
#include "platform/clock.h"
#include "platform/verifier.h"

namespace platform::ki {
namespace {

using platform::clock::kTimeIncrement;
using Key = std::pair<ULONGLONG, ULONGLONG>;  // due time, queue sequence

struct QueueItem {
    PKTIMER Timer;   // a timer, or
    Thread* Waiter;  // a thread's wait time-out
};

struct Clock {
    std::atomic<platform::clock::Mode> mode{platform::clock::Mode::RealTime};
    std::atomic<ULONGLONG> interruptTime{0};  // test mode; real-time mode derives it from the host
    std::atomic<LONGLONG> bias{0};            // system time - interrupt time
    std::atomic<ULONGLONG> sleepTotal{0};
    std::chrono::steady_clock::time_point realBase = std::chrono::steady_clock::now();
    ULONGLONG interruptAtRealBase = 0;
    std::map<Key, QueueItem> relative;  // guarded by the dispatcher lock, like everything below
    std::map<Key, QueueItem> absolute;
    std::unordered_set<PKTIMER> queuedTimers;
    ULONGLONG sequence = 0;
    LIST_ENTRY dpcQueue;
    std::atomic<int> dpcsQueued{0};
    std::thread ticker;
    bool tickerRunning = false;
    std::condition_variable tickerWake;
    KUSER_SHARED_DATA shared{};
};

Clock& C();
void RemoveTimer(PKTIMER timer);
void DequeueDpc(PKDPC dpc);

// Memory that goes back must not hold a queued timer or a queued DPC.
void CheckFreedTimers(const void* begin, size_t size, std::string_view what) {
    auto first = reinterpret_cast<ULONG_PTR>(begin);
    auto inside = [&](const void* p) {
        auto at = reinterpret_cast<ULONG_PTR>(p);
        return at >= first && at < first + size;
    };
    // The report is made while the memory is still there; the timer or DPC then leaves its queue so
    // that the clock never touches the memory once it is gone.
    std::lock_guard guard(DispatcherLock());
    std::vector<PKTIMER> timers;
    for (PKTIMER timer : C().queuedTimers) {
        if (inside(timer)) {
            timers.push_back(timer);
        }
    }
    for (PKTIMER timer : timers) {
        verifier::Report(0xC7, "free-queued-timer", std::string(what) + " at " + Hex(begin) +
                                                        " is freed while the timer at " + Hex(timer) + " is queued");
        RemoveTimer(timer);
    }
    for (PLIST_ENTRY entry = C().dpcQueue.Flink; entry != &C().dpcQueue;) {
        PKDPC dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
        entry = entry->Flink;
        if (inside(dpc)) {
            verifier::Report(0xC7, "free-queued-dpc", std::string(what) + " at " + Hex(begin) +
                                                          " is freed while the DPC at " + Hex(dpc) + " is queued");
            DequeueDpc(dpc);
        }
    }
}

Clock& C() {
    static Clock* clock = [] {
        auto* state = new Clock;
        InitializeListHead(&state->dpcQueue);
        auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        state->bias = 116444736000000000LL + wall * 10;  // 1601 to 1970, in 100 ns
        verifier::RegisterFreedRangeCheck(CheckFreedTimers);
        return state;
    }();
    return *clock;
}

ULONGLONG Now() {
    Clock& c = C();
    if (c.mode == platform::clock::Mode::Test) {
        return c.interruptTime.load();
    }
    auto elapsed = std::chrono::steady_clock::now() - c.realBase;
    return c.interruptAtRealBase +
           static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
}

ULONGLONG Quantized(ULONGLONG time) {
    return time - time % kTimeIncrement;
}

void WriteSystemTime(volatile KSYSTEM_TIME* target, ULONGLONG value) {
    __atomic_store_n(&target->High2Time, static_cast<LONG>(value >> 32), __ATOMIC_RELEASE);
    __atomic_store_n(&target->LowPart, static_cast<ULONG>(value), __ATOMIC_RELEASE);
    __atomic_store_n(&target->High1Time, static_cast<LONG>(value >> 32), __ATOMIC_RELEASE);
}

// Writes the clock into the shared page, which readers may keep a pointer to: every move of the
// virtual clock republishes it, and so does each tick of the real-time ticker and each
// KiGetSharedUserData. Dispatcher lock held.
void PublishSharedData() {
    Clock& c = C();
    ULONGLONG now = Quantized(Now());
    ULONGLONG ticks = now / kTimeIncrement;
    // Fixed-point factor that turns ticks into milliseconds: (ticks * multiplier) >> 24.
    c.shared.TickCountMultiplier = static_cast<ULONG>((ULONGLONG(kTimeIncrement) << 24) / 10000);
    WriteSystemTime(&c.shared.InterruptTime, now);
    WriteSystemTime(&c.shared.SystemTime, now + c.bias.load());
    WriteSystemTime(&c.shared.TickCount, ticks);
    c.shared.TickCountLowDeprecated = static_cast<ULONG>(ticks);
}

void Insert(std::map<Key, QueueItem>& queue, ULONGLONG due, QueueItem item, ULONGLONG* sequenceOut) {
    ULONGLONG sequence = ++C().sequence;
    queue.emplace(Key{due, sequence}, item);
    *sequenceOut = sequence;
    if (C().tickerRunning) {
        C().tickerWake.notify_one();
    }
}

void RemoveTimer(PKTIMER timer) {
    auto& queue = timer->Header.Absolute ? C().absolute : C().relative;
    queue.erase(Key{timer->DueTime.QuadPart, timer->QueueSequence});
    C().queuedTimers.erase(timer);
    timer->Header.Inserted = 0;
}

void InsertTimer(PKTIMER timer, bool absolute, ULONGLONG due) {
    timer->Header.Absolute = absolute ? 1 : 0;
    timer->DueTime.QuadPart = due;
    Insert(absolute ? C().absolute : C().relative, due, QueueItem{timer, nullptr}, &timer->QueueSequence);
    C().queuedTimers.insert(timer);
    timer->Header.Inserted = 1;
}

void QueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->Inserted = 1;
    InsertTailList(&C().dpcQueue, &dpc->DpcListEntry);
    C().dpcsQueued.fetch_add(1);
}

void DequeueDpc(PKDPC dpc) {
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->Inserted = 0;
    C().dpcsQueued.fetch_sub(1);
}

// Whether `dpc` is on the DPC queue, found by walking the queue rather than by reading the DPC,
// which may not be initialised yet. Dispatcher lock held.
bool IsDpcQueued(PKDPC dpc) {
    for (PLIST_ENTRY entry = C().dpcQueue.Flink; entry != &C().dpcQueue; entry = entry->Flink) {
        if (entry == &dpc->DpcListEntry) {
            return true;
        }
    }
    return false;
}

// A timer expires: a periodic one goes back in the queue, the timer is signalled and its DPC queued.
void ExpireTimer(PKTIMER timer, ULONGLONG now) {
    RemoveTimer(timer);
    if (timer->Period != 0) {
        ULONGLONG period = static_cast<ULONGLONG>(timer->Period) * 10000;
        if (timer->Header.Absolute) {
            // A periodic timer set with an absolute due time repeats on interrupt time.
            timer->Header.Absolute = 0;
            timer->DueTime.QuadPart = now;
        }
        ULONGLONG next = timer->DueTime.QuadPart + period;
        InsertTimer(timer, false, next > now ? next : now + period);
    }
    timer->Header.SignalState = 1;
    WaitTest(&timer->Header);
    if (timer->Dpc != nullptr && !timer->Dpc->Inserted) {
        QueueDpc(timer->Dpc, nullptr, nullptr);
    }
}

// Expires everything due at `now` (interrupt time). Dispatcher lock held.
void ExpireDue(ULONGLONG now) {
    ULONGLONG systemNow = now + C().bias.load();
    for (;;) {
        std::map<Key, QueueItem>* queue = nullptr;
        if (!C().relative.empty() && C().relative.begin()->first.first <= now) {
            queue = &C().relative;
        } else if (!C().absolute.empty() && C().absolute.begin()->first.first <= systemNow) {
            queue = &C().absolute;
        } else {
            return;
        }
        QueueItem item = queue->begin()->second;
        if (item.Timer != nullptr) {
            ExpireTimer(item.Timer, now);
        } else {
            SatisfyWait(item.Waiter, STATUS_TIMEOUT);  // also takes the time-out out of the queue
        }
    }
}

// The interrupt time of the next due item, if any. Dispatcher lock held.
bool NextDue(ULONGLONG* due) {
    bool found = false;
    if (!C().relative.empty()) {
        *due = C().relative.begin()->first.first;
        found = true;
    }
    if (!C().absolute.empty()) {
        LONGLONG asInterrupt = static_cast<LONGLONG>(C().absolute.begin()->first.first) - C().bias.load();
        ULONGLONG candidate = asInterrupt < 0 ? 0 : static_cast<ULONGLONG>(asInterrupt);
        if (!found || candidate < *due) {
            *due = candidate;
        }
        found = true;
    }
    return found;
}

void TickerLoop() {
    // The ticker runs DPCs, so it is a platform thread, but it is the clock's own: WaitForIdle does
    // not wait for it.
    AdoptCurrentThread(SystemProcess(), "clock ticker", false);
    std::unique_lock lock(DispatcherLock());
    while (C().tickerRunning) {
        ExpireDue(Now());
        PublishSharedData();
        lock.unlock();
        DrainDpcs();
        lock.lock();
        ULONGLONG wait = kTimeIncrement;
        ULONGLONG due = 0;
        if (NextDue(&due)) {
            ULONGLONG now = Now();
            wait = due > now ? std::min<ULONGLONG>(due - now, kTimeIncrement) : 0;
        }
        if (wait > 0) {
            C().tickerWake.wait_for(lock, std::chrono::nanoseconds(wait * 100));
        }
    }
}

// Real-time mode only: start the ticker once something is queued. Dispatcher lock held.
void EnsureTicker() {
    Clock& c = C();
    if (c.mode == platform::clock::Mode::RealTime && !c.tickerRunning) {
        if (c.ticker.joinable()) {
            c.ticker.detach();
        }
        c.tickerRunning = true;
        c.ticker = std::thread(TickerLoop);
    }
}

// Runs due work and lets every thread settle, one due instant at a time, up to `target`.
void AdvanceTo(ULONGLONG target) {
    Thread* self = CurrentThread();
    for (;;) {
        {
            std::lock_guard guard(DispatcherLock());
            CheckStackScope(self, CURRENT_FRAME());
            ULONGLONG now = C().interruptTime.load();
            ULONGLONG due = 0;
            if (NextDue(&due) && due <= target) {
                C().interruptTime = std::max(now, due);
                PublishSharedData();
                ExpireDue(C().interruptTime.load());
            } else {
                C().interruptTime = std::max(now, target);
                PublishSharedData();
                break;
            }
        }
        DrainDpcs();
        platform::clock::WaitForIdle();
    }
    DrainDpcs();
    platform::clock::WaitForIdle();
}

bool RequireTestMode(const char* routine) {
    if (C().mode != platform::clock::Mode::Test) {
        verifier::Report(0, "clock-mode", std::string(routine) + " needs the clock in test mode");
        return false;
    }
    return true;
}

}  // namespace

bool QueueWaitTimeout(Thread* self, LONGLONG timeout) {
    ULONGLONG now = Now();
    bool absolute = timeout > 0;
    ULONGLONG due = absolute ? static_cast<ULONGLONG>(timeout) : now + static_cast<ULONGLONG>(-timeout);
    ULONGLONG current = absolute ? now + C().bias.load() : now;
    if (due <= current) {
        return false;
    }
    if (!absolute) {
        // The clock interrupt notices an expired wait at its next tick: a relative wait lasts at
        // least its time-out and ends on a tick, so a delay of a few microseconds takes a tick.
        due = platform::clock::TickAtOrAfter(due);
    }
    self->TimeoutAbsolute = absolute;
    self->TimeoutDue = due;
    Insert(absolute ? C().absolute : C().relative, due, QueueItem{nullptr, self}, &self->TimeoutSequence);
    self->TimeoutQueued = true;
    EnsureTicker();
    return true;
}

void CancelWaitTimeout(Thread* self) {
    auto& queue = self->TimeoutAbsolute ? C().absolute : C().relative;
    queue.erase(Key{self->TimeoutDue, self->TimeoutSequence});
    self->TimeoutQueued = false;
}

void DrainDpcs() {
    Clock& c = C();
    if (c.dpcsQueued.load() == 0) {
        return;
    }
    Thread* self = CurrentThread();
    if (self->Irql >= DISPATCH_LEVEL) {
        return;
    }
    KIRQL old = self->Irql;
    self->Irql = DISPATCH_LEVEL;
    for (;;) {
        // What the routine gets is read under the lock: once the DPC leaves the queue another
        // thread may queue it again with new arguments while this call runs.
        PKDPC dpc = nullptr;
        PKDEFERRED_ROUTINE routine = nullptr;
        PVOID context = nullptr;
        PVOID argument1 = nullptr;
        PVOID argument2 = nullptr;
        {
            std::lock_guard guard(DispatcherLock());
            if (IsListEmpty(&c.dpcQueue)) {
                break;
            }
            dpc = CONTAINING_RECORD(c.dpcQueue.Flink, KDPC, DpcListEntry);
            DequeueDpc(dpc);
            routine = dpc->DeferredRoutine;
            context = dpc->DeferredContext;
            argument1 = dpc->SystemArgument1;
            argument2 = dpc->SystemArgument2;
        }
        routine(dpc, context, argument1, argument2);
    }
    self->Irql = old;
}

}  // namespace platform::ki

using namespace platform::ki;

namespace platform::clock {

void SetMode(Mode mode) {
    std::thread stopped;
    {
        std::lock_guard guard(DispatcherLock());
        Clock& c = C();
        if (c.mode == mode) {
            return;
        }
        if (mode == Mode::Test) {
            ULONGLONG now = Now();
            bool idle = c.relative.empty() && c.absolute.empty();
            c.interruptTime = idle ? 0 : now;
            c.bias = idle ? kTestBootSystemTime : c.bias.load();
            if (idle) {
                c.sleepTotal = 0;
            }
            c.tickerRunning = false;
            c.tickerWake.notify_all();
            stopped = std::move(c.ticker);
        } else {
            c.interruptAtRealBase = c.interruptTime.load();
            c.realBase = std::chrono::steady_clock::now();
        }
        c.mode = mode;
        PublishSharedData();
        if (mode == Mode::RealTime && !(c.relative.empty() && c.absolute.empty())) {
            EnsureTicker();
        }
    }
    if (stopped.joinable()) {
        stopped.join();
    }
}

Mode GetMode() {
    std::lock_guard guard(DispatcherLock());
    return C().mode;
}

void Advance100ns(ULONGLONG units) {
    if (!RequireTestMode("Advance")) {
        return;
    }
    AdvanceTo(C().interruptTime.load() + units);
}

void Advance(std::chrono::milliseconds duration) {
    Advance100ns(static_cast<ULONGLONG>(duration.count()) * 10000);
}

void SimulateSleep(std::chrono::milliseconds duration) {
    if (!RequireTestMode("SimulateSleep")) {
        return;
    }
    Thread* self = CurrentThread();
    {
        std::lock_guard guard(DispatcherLock());
        CheckStackScope(self, CURRENT_FRAME());
        ULONGLONG units = static_cast<ULONGLONG>(duration.count()) * 10000;
        C().interruptTime += units;
        C().sleepTotal += units;
        PublishSharedData();
        ExpireDue(C().interruptTime.load());
    }
    DrainDpcs();
    WaitForIdle();
}

void SetSystemTime(LONGLONG systemTime) {
    {
        std::lock_guard guard(DispatcherLock());
        C().bias = systemTime - static_cast<LONGLONG>(Now());
        PublishSharedData();
        ExpireDue(Now());
    }
    DrainDpcs();
    if (C().mode == Mode::Test) {
        WaitForIdle();
    }
}

ULONGLONG InterruptTime() {
    return Now();
}

}  // namespace platform::clock

// ---------------------------------------------------------------------------------------------
// Clock routines

extern "C" VOID NTAPI KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    CurrentCount->QuadPart = static_cast<LONGLONG>(Now() / kTimeIncrement);
}

extern "C" ULONG NTAPI KeQueryTimeIncrement(VOID) {
    return kTimeIncrement;
}

extern "C" VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = static_cast<LONGLONG>(Quantized(Now())) + C().bias.load();
}

extern "C" VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = static_cast<LONGLONG>(Now()) + C().bias.load();
}

extern "C" ULONGLONG NTAPI KeQueryInterruptTime(VOID) {
    return Quantized(Now());
}

extern "C" ULONGLONG NTAPI KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp) {
    ULONGLONG now = Now();
    if (QpcTimeStamp != nullptr) {
        *QpcTimeStamp = now;
    }
    return now;
}

extern "C" ULONGLONG NTAPI KeQueryUnbiasedInterruptTime(VOID) {
    // The clock as if it had stopped while the machine slept, read at tick resolution.
    return Quantized(Now() - C().sleepTotal.load());
}

extern "C" PKUSER_SHARED_DATA NTAPI KiGetSharedUserData(VOID) {
    std::lock_guard guard(DispatcherLock());
    PublishSharedData();
    return &C().shared;
}

// ---------------------------------------------------------------------------------------------
// Timers

extern "C" VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    Thread* self = CurrentThread();
    std::lock_guard guard(DispatcherLock());
    CheckStackScope(self, CURRENT_FRAME());
    ReplacesWaitedStackObject(Timer, "KeInitializeTimerEx");
    if (C().queuedTimers.count(Timer) != 0) {
        platform::verifier::Report(0xC7, "timer-reinitialized",
                                   "KeInitializeTimerEx of the timer at " + Hex(Timer) + ", which is queued");
        RemoveTimer(Timer);
    }
    Timer->Header.Type = Type == NotificationTimer ? KiTimerNotificationObject : KiTimerSynchronizationObject;
    Timer->Header.Absolute = 0;
    Timer->Header.Inserted = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
    Timer->QueueSequence = 0;
}

extern "C" VOID NTAPI KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

extern "C" BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    if (Period < 0) {
        platform::verifier::Report(0xC7, "timer-period", "KeSetTimerEx with the negative period " +
                                                              std::to_string(Period));
        Period = 0;
    }
    BOOLEAN wasQueued = FALSE;
    Thread* self = CurrentThread();
    {
        std::lock_guard guard(DispatcherLock());
        CheckStackScope(self, CURRENT_FRAME());
        if (Timer->Header.Type != KiTimerNotificationObject && Timer->Header.Type != KiTimerSynchronizationObject) {
            platform::verifier::Report(0xC7, "timer-uninitialized",
                                       "KeSetTimerEx of " + Hex(Timer) + ", which is not an initialised timer");
            return FALSE;
        }
        if (C().queuedTimers.count(Timer) != 0) {
            wasQueued = TRUE;
            RemoveTimer(Timer);
            if (Timer->Dpc != nullptr && Timer->Dpc->Inserted) {
                DequeueDpc(Timer->Dpc);
            }
        }
        Timer->Header.SignalState = 0;
        Timer->Dpc = Dpc;
        Timer->Period = static_cast<ULONG>(Period);
        ULONGLONG now = Now();
        bool absolute = DueTime.QuadPart >= 0;
        ULONGLONG due = absolute ? static_cast<ULONGLONG>(DueTime.QuadPart)
                                 : now + static_cast<ULONGLONG>(-DueTime.QuadPart);
        InsertTimer(Timer, absolute, due);
        // A due time already past expires the timer at once, as on the next clock tick.
        ExpireDue(now);
        EnsureTicker();
    }
    DrainDpcs();
    return wasQueued;
}

extern "C" BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

extern "C" BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    Thread* self = CurrentThread();
    std::lock_guard guard(DispatcherLock());
    CheckStackScope(self, CURRENT_FRAME());
    if (C().queuedTimers.count(Timer) == 0) {
        return FALSE;
    }
    RemoveTimer(Timer);
    return TRUE;
}

extern "C" BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    std::lock_guard guard(DispatcherLock());
    return Timer->Header.SignalState != 0;
}

// ---------------------------------------------------------------------------------------------
// DPCs: queued on one system-wide queue and run at DISPATCH_LEVEL by the first thread that drops
// below DISPATCH_LEVEL or expires timers.

extern "C" VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    std::lock_guard guard(DispatcherLock());
    if (IsDpcQueued(Dpc)) {
        platform::verifier::Report(0xC7, "dpc-reinitialized",
                                   "KeInitializeDpc of the DPC at " + Hex(Dpc) + ", which is queued");
        DequeueDpc(Dpc);
    }
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->Inserted = 0;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

extern "C" BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    {
        std::lock_guard guard(DispatcherLock());
        if (Dpc->Inserted) {
            return FALSE;
        }
        QueueDpc(Dpc, SystemArgument1, SystemArgument2);
    }
    DrainDpcs();
    return TRUE;
}

extern "C" BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    std::lock_guard guard(DispatcherLock());
    if (!Dpc->Inserted) {
        return FALSE;
    }
    DequeueDpc(Dpc);
    return TRUE;
}
