// Timers, DPCs and KeDelayExecutionThread on the virtual clock: expiry by timer type, periodic
// timers, set and cancel results, absolute and relative due times against wall-clock changes,
// DPC queueing and the verifier's timer and DPC rules.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/kernel_test.h"
#include "support/waiter.h"

namespace {

using vintafs::test::Poll;
using vintafs::test::Waiter;
using vintafs::test::WaitOne;

using namespace std::chrono_literals;
using platform::clock::Advance;
using platform::clock::WaitForIdle;
using vintafs::test::KernelTest;

// One millisecond is 10,000 units of 100 ns, so Relative(100ms) carries 1,000,000 in magnitude and
// AbsoluteIn(10s) adds 100,000,000 to the current system time.
constexpr LONGLONG kMillisecond = 10000;  // in 100 ns units
constexpr ULONGLONG kTimeIncrementOffset = 12345;  // 100 ns units: less than a clock tick

// A negative QuadPart marks a relative due time for KeSetTimer, KeSetTimerEx and
// KeDelayExecutionThread. For example, 100ms becomes -1,000,000. A positive value, as AbsoluteIn
// builds, is an absolute system time.
LARGE_INTEGER Relative(std::chrono::milliseconds interval) {
    LARGE_INTEGER time;
    time.QuadPart = -interval.count() * kMillisecond;
    return time;
}

// Reads the wall clock, which platform::clock::SetSystemTime moves. AbsoluteIn and the past due
// times in the tests are built on it, so they follow wall-clock changes while Relative values do
// not.
LONGLONG SystemTimeNow() {
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    return now.QuadPart;
}

// An absolute system time `interval` from now.
LARGE_INTEGER AbsoluteIn(std::chrono::milliseconds interval) {
    LARGE_INTEGER time;
    time.QuadPart = SystemTimeNow() + interval.count() * kMillisecond;
    return time;
}




// A DPC that counts its calls and keeps what the last call saw.
struct DpcProbe {
    // KeInitializeDpc in the constructor binds this DPC to Record with the probe itself as
    // context. A probe must therefore outlive any timer or queue that still holds its Dpc.
    KDPC Dpc;
    std::atomic<int> Calls{0};
    // Holds 0xFF until the first call, so a test can tell a recorded IRQL from no call at all.
    std::atomic<KIRQL> Irql{0xFF};
    std::atomic<PVOID> Context{nullptr};
    std::atomic<PVOID> Argument1{nullptr};
    std::atomic<PVOID> Argument2{nullptr};

    DpcProbe() { KeInitializeDpc(&Dpc, Record, this); }

    // Checks that the DPC handed in is the probe's own, then stores the IRQL and arguments before
    // bumping Calls. A test that sees the new count also sees the values of that call.
    static VOID NTAPI Record(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
        auto* probe = static_cast<DpcProbe*>(context);
        EXPECT_EQ(dpc, &probe->Dpc);
        probe->Irql = KeGetCurrentIrql();
        probe->Context = context;
        probe->Argument1 = argument1;
        probe->Argument2 = argument2;
        probe->Calls++;
    }
};

// ---------------------------------------------------------------------------------------------
// Timers

class TimerTest : public KernelTest {};

// Two waiters block on one timer. A notification timer releases both at one expiry and stays
// signalled. A synchronization timer releases one waiter per expiry and is left not signalled, so
// it needs a second round.
TEST_F(TimerTest, OneShotTimerSignalsAtItsDueTimeByType) {
    const struct {
        const char* name;
        TIMER_TYPE type;
        int releasedPerExpiry;
        bool signalledAfter;
    } cases[] = {
        {"notification", NotificationTimer, 2, true},
        {"synchronization", SynchronizationTimer, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KTIMER timer;
        KeInitializeTimerEx(&timer, c.type);
        EXPECT_FALSE(KeReadStateTimer(&timer));
        Waiter first([&] { return WaitOne(&timer); });
        Waiter second([&] { return WaitOne(&timer); });
        ASSERT_TRUE(WaitForIdle());
        // Traced: for the notification timer, round 1 shows 0 done at 99 ms and 2 at 100 ms, then
        // the loop ends. For the synchronization timer, round 1 goes 0 to 1 and round 2 goes 1 to
        // 2.
        for (int round = 1; !(first.Done() && second.Done()); round++) {
            ASSERT_LE(round, 2) << "waiters are left blocked";
            SCOPED_TRACE("expiry " + std::to_string(round));
            // Returns FALSE because the timer is not queued: in round 1 it was never set, and in
            // round 2 the earlier one-shot setting has already expired.
            EXPECT_FALSE(KeSetTimer(&timer, Relative(100ms), nullptr));
            Advance(99ms);
            EXPECT_EQ(first.Done() + second.Done(), std::min(2, (round - 1) * c.releasedPerExpiry));
            EXPECT_FALSE(KeReadStateTimer(&timer));
            Advance(1ms);
            EXPECT_EQ(first.Done() + second.Done(), std::min(2, round * c.releasedPerExpiry));
            EXPECT_EQ(KeReadStateTimer(&timer) != 0, c.signalledAfter);
        }
        EXPECT_EQ(first.Status(), STATUS_SUCCESS);
        EXPECT_EQ(second.Status(), STATUS_SUCCESS);

        // With no waiter, the timer stays signalled until a wait takes it.
        KeSetTimer(&timer, Relative(1ms), nullptr);
        Advance(1ms);
        EXPECT_TRUE(KeReadStateTimer(&timer));
        // The poll takes the signal. A synchronization timer is reset by it, so the next poll
        // times out, while a notification timer stays signalled.
        EXPECT_EQ(Poll(&timer), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateTimer(&timer) != 0, c.signalledAfter);
        EXPECT_EQ(Poll(&timer), c.signalledAfter ? STATUS_SUCCESS : STATUS_TIMEOUT);
    }
}

// A periodic timer first fires at its due time and then every period, with one DPC call each time.
// Third case traced: firings at 250 + 20k for k = 0..37 stay within 1000 ms, which gives 38 calls.
TEST_F(TimerTest, PeriodicTimerFiresOncePerPeriodAsTheClockAdvances) {
    const struct {
        std::chrono::milliseconds due;
        LONG period;  // ms
        int callsInOneSecond;
    } cases[] = {
        {100ms, 100, 10},  // 100, 200, ..., 1000
        {50ms, 100, 10},   // 50, 150, ..., 950
        {250ms, 20, 38},   // 250, 270, ..., 990
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("due " + std::to_string(c.due.count()) + " ms, period " + std::to_string(c.period) + " ms");
        KTIMER timer;
        KeInitializeTimer(&timer);
        DpcProbe probe;
        EXPECT_FALSE(KeSetTimerEx(&timer, Relative(c.due), c.period, &probe.Dpc));
        Advance(1000ms);
        EXPECT_EQ(probe.Calls, c.callsInOneSecond);
        EXPECT_TRUE(KeCancelTimer(&timer)) << "a periodic timer is always queued";
        Advance(1000ms);
        EXPECT_EQ(probe.Calls, c.callsInOneSecond) << "no call after the cancel";
    }
}

TEST_F(TimerTest, PeriodicSynchronizationTimerWakesAWaiterEveryPeriod) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    ULONGLONG start = platform::clock::InterruptTime();
    // Each entry is interrupt time since start in 100 ns units, so exact due instants read as
    // multiples of kMillisecond.
    std::vector<ULONGLONG> wakes;  // written by the waiter until it ends
    Waiter waiter([&] {
        for (int i = 0; i < 3; i++) {
            NTSTATUS status = WaitOne(&timer);
            if (status != STATUS_SUCCESS) {
                return status;
            }
            wakes.push_back(platform::clock::InterruptTime() - start);
        }
        return STATUS_SUCCESS;
    });
    ASSERT_TRUE(WaitForIdle());
    KeSetTimerEx(&timer, Relative(100ms), 100, nullptr);
    Advance(350ms);  // one call: the waiter runs at every due instant in between
    ASSERT_TRUE(waiter.Done());
    EXPECT_EQ(waiter.Status(), STATUS_SUCCESS);
    // The wakes land exactly on 100, 200 and 300 ms, not later. Each expiry during the single
    // Advance therefore releases the waiter before the clock moves on to the next period.
    EXPECT_EQ(wakes, (std::vector<ULONGLONG>{100 * kMillisecond, 200 * kMillisecond, 300 * kMillisecond}));
    EXPECT_TRUE(KeCancelTimer(&timer));
}

// Set at 0 ms for 100 ms, then reset at 50 ms for 150 ms. The reset returns TRUE because the first
// setting was still queued. Only the second setting's due time and DPC take effect.
TEST_F(TimerTest, SetReturnsWhetherTheTimerWasQueuedAndReplacesThePendingSetting) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    DpcProbe first, second;
    EXPECT_FALSE(KeSetTimer(&timer, Relative(100ms), &first.Dpc));
    Advance(50ms);
    EXPECT_TRUE(KeSetTimer(&timer, Relative(100ms), &second.Dpc));
    Advance(99ms);
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "the first due time no longer applies";
    EXPECT_EQ(first.Calls + second.Calls, 0);
    Advance(1ms);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_EQ(first.Calls, 0) << "the replaced setting's DPC";
    EXPECT_EQ(second.Calls, 1);

    EXPECT_FALSE(KeSetTimer(&timer, Relative(100ms), nullptr)) << "an expired one-shot timer is not queued";
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "setting a timer makes it not signalled";
    EXPECT_EQ(Poll(&timer), STATUS_TIMEOUT);
    // TRUE because the re-set on the line above queued the timer again.
    EXPECT_TRUE(KeCancelTimer(&timer));

    // A 10 ms periodic timer has fired at 10, 20 and 30 ms and is still queued at 35 ms, so
    // resetting it returns TRUE. Period 0 makes it a one-shot due at 45 ms, which the next Advance
    // reaches, so the cancel finds nothing queued.
    EXPECT_FALSE(KeSetTimerEx(&timer, Relative(10ms), 10, nullptr));
    Advance(35ms);
    EXPECT_TRUE(KeSetTimerEx(&timer, Relative(10ms), 0, nullptr)) << "a periodic timer stays queued";
    Advance(10ms);
    EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST_F(TimerTest, CancelReportsWhetherTheTimerWasQueuedAndStopsIt) {
    const struct {
        const char* name;
        // A zero due time would expire at once, as DueTimeAlreadyPastExpiresAtOnce shows, so 0ms
        // here means the timer is not set at all.
        std::chrono::milliseconds due;  // 0: never set
        LONG period;
        std::chrono::milliseconds advance;
        // The first cancel dequeues the timer, so the cancel that is checked sees one that is not
        // queued.
        bool cancelTwice;
        BOOLEAN expected;
        int callsBeforeCancel;
    } cases[] = {
        {"never set", 0ms, 0, 0ms, false, FALSE, 0},
        {"one-shot pending", 100ms, 0, 99ms, false, TRUE, 0},
        {"one-shot expired", 100ms, 0, 100ms, false, FALSE, 1},
        {"periodic after several periods", 100ms, 100, 350ms, false, TRUE, 3},
        {"cancelled already", 100ms, 0, 0ms, true, FALSE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KTIMER timer;
        KeInitializeTimer(&timer);
        DpcProbe probe;
        if (c.due != 0ms) {
            KeSetTimerEx(&timer, Relative(c.due), c.period, &probe.Dpc);
        }
        Advance(c.advance);
        if (c.cancelTwice) {
            KeCancelTimer(&timer);
        }
        // Read before the cancel, so that the final check can show that the cancel and the
        // following second leave the signal state as it was.
        bool signalled = KeReadStateTimer(&timer);
        EXPECT_EQ(KeCancelTimer(&timer), c.expected);
        Advance(1000ms);
        EXPECT_EQ(probe.Calls, c.callsBeforeCancel);
        EXPECT_EQ(KeReadStateTimer(&timer), signalled) << "nothing fires after the cancel";
    }
}

// Absolute due times are compared with the wall clock, and relative ones with interrupt time.
// Jumping the wall clock 10 s forward fires only the absolute ones without any advance. Moving it
// back an hour leaves them an hour and 10 s away, while the relative ones still end after 10 s of
// interrupt time.
TEST_F(TimerTest, AbsoluteDueTimesFollowTheWallClockRelativeOnesDoNot) {
    const struct {
        const char* name;
        std::chrono::milliseconds wallClockMove;
        std::chrono::milliseconds advance;
        bool absoluteFires;
        bool relativeFires;
    } cases[] = {
        {"wall clock jumps past the due time", 10s, 0ms, true, false},
        // A relative delay ends at the clock tick at or after its due time.
        {"wall clock goes back an hour", -1h, 10s + 16ms, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KTIMER absolute, relative;
        KeInitializeTimer(&absolute);
        KeInitializeTimer(&relative);
        KeSetTimer(&absolute, AbsoluteIn(10s), nullptr);
        KeSetTimer(&relative, Relative(10s), nullptr);
        Waiter absoluteDelay([] {
            LARGE_INTEGER interval = AbsoluteIn(10s);
            return KeDelayExecutionThread(KernelMode, FALSE, &interval);
        });
        Waiter relativeDelay([] {
            LARGE_INTEGER interval = Relative(10s);
            return KeDelayExecutionThread(KernelMode, FALSE, &interval);
        });
        ASSERT_TRUE(WaitForIdle());

        // Moves only the wall clock. Interrupt time, which Advance drives, is left as it was.
        platform::clock::SetSystemTime(SystemTimeNow() + c.wallClockMove.count() * kMillisecond);
        Advance(c.advance);
        EXPECT_EQ(KeReadStateTimer(&absolute) != 0, c.absoluteFires);
        EXPECT_EQ(absoluteDelay.Done(), c.absoluteFires);
        EXPECT_EQ(KeReadStateTimer(&relative) != 0, c.relativeFires);
        EXPECT_EQ(relativeDelay.Done(), c.relativeFires);
        // Cancel returns TRUE only for the timer that has not fired yet and is still queued.
        EXPECT_EQ(KeCancelTimer(&absolute), !c.absoluteFires);
        EXPECT_EQ(KeCancelTimer(&relative), !c.relativeFires);
        // Two hours covers the hour plus 10 s that the absolute delay needs after the wall clock
        // went back.
        Advance(2h);  // lets the delays end
        EXPECT_EQ(absoluteDelay.Status(), STATUS_SUCCESS);
        EXPECT_EQ(relativeDelay.Status(), STATUS_SUCCESS);
    }
}

// A positive due time is absolute, so 1 lies long in the past. The third due time is computed when
// the table is built, one second before now.
TEST_F(TimerTest, DueTimeAlreadyPastExpiresAtOnce) {
    const struct {
        const char* name;
        LONGLONG due;
        LONG period;
    } cases[] = {
        {"zero", 0, 0},
        {"absolute, long past", 1, 0},
        {"absolute, a second ago", SystemTimeNow() - 1000 * kMillisecond, 0},
        {"zero, periodic", 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KTIMER timer;
        KeInitializeTimer(&timer);
        DpcProbe probe;
        LARGE_INTEGER due;
        due.QuadPart = c.due;
        ULONGLONG before = platform::clock::InterruptTime();
        EXPECT_FALSE(KeSetTimerEx(&timer, due, c.period, &probe.Dpc));
        // The expiry and its DPC happen inside KeSetTimerEx without the clock moving. The call
        // returns FALSE since the timer was not queued before it.
        EXPECT_EQ(platform::clock::InterruptTime(), before);
        EXPECT_TRUE(KeReadStateTimer(&timer));
        EXPECT_EQ(probe.Calls, 1);
        Advance(10ms);
        // With a 10 ms period the second firing falls at the end of the 10 ms advance. The
        // periodic timer stays queued, which is why cancel returns TRUE only for it.
        EXPECT_EQ(probe.Calls, c.period != 0 ? 2 : 1);
        EXPECT_EQ(KeCancelTimer(&timer), c.period != 0);
    }
}

// ---------------------------------------------------------------------------------------------
// DPCs

class DpcTest : public KernelTest {};

TEST_F(DpcTest, TimerDpcRunsAtDispatchLevelWithItsContext) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    DpcProbe probe;
    KeSetTimer(&timer, Relative(10ms), &probe.Dpc);
    Advance(10ms);
    EXPECT_EQ(probe.Calls, 1);
    EXPECT_EQ(probe.Irql, DISPATCH_LEVEL);
    EXPECT_EQ(probe.Context, &probe);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // A timer that expires while the caller is at DISPATCH_LEVEL runs its DPC once the IRQL drops.
    LARGE_INTEGER past{};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeSetTimer(&timer, past, &probe.Dpc);
    EXPECT_EQ(probe.Calls, 1);
    KeLowerIrql(old);
    EXPECT_EQ(probe.Calls, 2);
    EXPECT_EQ(probe.Irql, DISPATCH_LEVEL);
}

// KeInsertQueueDpc returns TRUE only if the DPC was not queued already, and a refused insert drops
// its arguments. KeRemoveQueueDpc returns TRUE only if it took the DPC off the queue.
TEST_F(DpcTest, InsertAndRemoveReportWhetherTheDpcWasQueued) {
    DpcProbe probe;
    int a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&probe.Dpc, &a1, &a2));
    EXPECT_FALSE(KeInsertQueueDpc(&probe.Dpc, &b1, &b2)) << "already queued";
    EXPECT_TRUE(KeRemoveQueueDpc(&probe.Dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&probe.Dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&probe.Dpc, &a1, &a2));
    EXPECT_FALSE(KeInsertQueueDpc(&probe.Dpc, &b1, &b2));
    EXPECT_EQ(probe.Calls, 0) << "nothing runs at DISPATCH_LEVEL";
    KeLowerIrql(old);
    EXPECT_EQ(probe.Calls, 1);
    EXPECT_EQ(probe.Irql, DISPATCH_LEVEL);
    EXPECT_EQ(probe.Argument1, &a1) << "the queued call keeps its own arguments";
    EXPECT_EQ(probe.Argument2, &a2);
    EXPECT_FALSE(KeRemoveQueueDpc(&probe.Dpc)) << "it has run";

    // The earlier call has already run, so this insert is accepted. Below DISPATCH_LEVEL it runs
    // at once with the new arguments.
    EXPECT_TRUE(KeInsertQueueDpc(&probe.Dpc, &b1, &b2));
    EXPECT_EQ(probe.Calls, 2) << "inserted below DISPATCH_LEVEL, it runs at once";
    EXPECT_EQ(probe.Argument1, &b1);
    EXPECT_EQ(probe.Argument2, &b2);
}

// ---------------------------------------------------------------------------------------------
// KeDelayExecutionThread

class DelayTest : public KernelTest {};

TEST_F(DelayTest, DelayEndsWhenTheVirtualClockReachesTheInterval) {
    for (bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute" : "relative");
        LARGE_INTEGER interval = absolute ? AbsoluteIn(100ms) : Relative(100ms);
        // An absolute delay ends at its instant; a relative one at the clock tick at or after it.
        ULONGLONG due = platform::clock::InterruptTime() + 100 * kMillisecond;
        ULONGLONG end = absolute ? due : platform::clock::TickAtOrAfter(due);
        Waiter waiter([&] { return KeDelayExecutionThread(KernelMode, FALSE, &interval); });
        ASSERT_TRUE(WaitForIdle());
        // The -1 stops the clock one 100 ns unit before the end, so the waiter must still be
        // blocked. The next single unit must release it.
        platform::clock::Advance100ns(end - platform::clock::InterruptTime() - 1);
        EXPECT_FALSE(waiter.Done());
        platform::clock::Advance100ns(1);
        EXPECT_TRUE(waiter.Done());
        EXPECT_EQ(waiter.Status(), STATUS_SUCCESS);
    }
}

// A relative delay of 10 µs still waits for the next clock tick, so it can last nearly a whole
// tick.
TEST_F(DelayTest, AShortRelativeDelayLastsUntilTheNextClockTick) {
    platform::clock::Advance100ns(kTimeIncrementOffset);  // between two ticks
    ULONGLONG start = platform::clock::InterruptTime();
    // Rounds down to a tick boundary and adds one tick. With an illustrative tick of 100 units and
    // a start of 250, nextTick is 300. A start exactly on a tick would give the following tick,
    // which is why the clock is first moved off one.
    ULONGLONG nextTick = (start / platform::clock::kTimeIncrement + 1) * platform::clock::kTimeIncrement;
    LARGE_INTEGER interval;
    interval.QuadPart = -100;  // 10 microseconds
    Waiter waiter([&] { return KeDelayExecutionThread(KernelMode, FALSE, &interval); });
    ASSERT_TRUE(WaitForIdle());
    platform::clock::Advance100ns(nextTick - start - 1);
    EXPECT_FALSE(waiter.Done()) << "10 microseconds have long passed, but the tick has not come";
    platform::clock::Advance100ns(1);
    EXPECT_TRUE(waiter.Done());
}

// Covers zero, an absolute time long past (1) and an absolute time a second ago. Each returns at
// once and none moves interrupt time.
TEST_F(DelayTest, ZeroOrPastIntervalReturnsAtOnce) {
    ULONGLONG before = platform::clock::InterruptTime();
    for (LONGLONG value : {0LL, 1LL, SystemTimeNow() - 1000 * kMillisecond}) {
        LARGE_INTEGER interval;
        interval.QuadPart = value;
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS) << value;
    }
    EXPECT_EQ(platform::clock::InterruptTime(), before);
}

// ---------------------------------------------------------------------------------------------
// The verifier's timer and DPC rules

class TimerVerifierTest : public KernelTest {};

// Installed only in DPCs that the verifier tests expect never to run. If one does run, the test
// fails.
VOID NTAPI NeverCalled(PKDPC, PVOID, PVOID, PVOID) {
    ADD_FAILURE() << "a DPC in freed or re-initialised memory ran";
}

// Freeing pool that holds a queued timer or a queued DPC is reported. The queued object is then
// dropped, so neither the later clock advance nor the IRQL drop touches the freed memory.
TEST_F(TimerVerifierTest, QueuedTimerOrDpcInFreedPoolIsReported) {
    // The same tag goes to each allocation and its free.
    constexpr ULONG kTag = 'rmiT';
    struct Block {
        KTIMER Timer;
        KDPC Dpc;
    };
    auto* block = static_cast<Block*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Block), kTag));
    ASSERT_NE(block, nullptr);
    KeInitializeTimer(&block->Timer);
    KeSetTimer(&block->Timer, Relative(1000ms), nullptr);
    EXPECT_VIOLATION(ExFreePoolWithTag(block, kTag), "free-queued-timer");
    Advance(2000ms);  // the clock must not touch the freed timer

    block = static_cast<Block*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Block), kTag));
    ASSERT_NE(block, nullptr);
    KeInitializeDpc(&block->Dpc, NeverCalled, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&block->Dpc, nullptr, nullptr);
    EXPECT_VIOLATION(ExFreePoolWithTag(block, kTag), "free-queued-dpc");
    KeLowerIrql(old);  // the freed DPC must not run
}

// Re-initialising a queued timer is reported and dequeues it, so its DPC never runs and cancel
// returns FALSE. A negative period and a zero-filled timer that was never initialised are reported
// too.
TEST_F(TimerVerifierTest, MisusedTimersAndDpcsAreReported) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    DpcProbe probe;
    KeSetTimer(&timer, Relative(10ms), &probe.Dpc);
    EXPECT_VIOLATION(KeInitializeTimer(&timer), "timer-reinitialized");
    Advance(10ms);
    EXPECT_EQ(probe.Calls, 0) << "the re-initialised timer is no longer queued";
    EXPECT_FALSE(KeCancelTimer(&timer));

    EXPECT_VIOLATION(KeSetTimerEx(&timer, Relative(10ms), -1, nullptr), "timer-period");
    KeCancelTimer(&timer);

    KTIMER neverInitialised{};
    EXPECT_VIOLATION(KeSetTimer(&neverInitialised, Relative(10ms), nullptr), "timer-uninitialized");

    KDPC dpc;
    KeInitializeDpc(&dpc, NeverCalled, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // Re-initialising a DPC while it is queued is reported and takes it off the queue, so lowering
    // the IRQL runs nothing.
    EXPECT_VIOLATION(KeInitializeDpc(&dpc, NeverCalled, nullptr), "dpc-reinitialized");
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc)) << "the re-initialised DPC is no longer queued";
    KeLowerIrql(old);
}

}  // namespace
