// The clocks: tick count, interrupt and system time and their precise forms, the shared user data
// page, and the virtual clock's controls (Advance, SimulateSleep, SetSystemTime, WaitForIdle) and
// real-time mode.

#include <atomic>
#include <chrono>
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
using platform::clock::Advance100ns;
using platform::clock::InterruptTime;
using platform::clock::kTimeIncrement;
using platform::clock::WaitForIdle;
using vintafs::test::KernelTest;

// The clocks count in 100 ns units, so one millisecond is 10,000 units and kSecond is 10,000,000.
constexpr LONGLONG kMillisecond = 10000;  // in 100 ns units
constexpr LONGLONG kSecond = 1000 * kMillisecond;

// A negative time means "relative to now" to the kernel's waits and timers, so 5 ms becomes
// -50,000 and 10 s becomes -100,000,000.
LARGE_INTEGER Relative(std::chrono::milliseconds interval) {
    LARGE_INTEGER time;
    time.QuadPart = -interval.count() * kMillisecond;
    return time;
}

// The tick count is reported signed in a LARGE_INTEGER but never negative, so it is read back as
// unsigned to compare with the clock's other unsigned readings.
ULONGLONG TickCount() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONGLONG>(ticks.QuadPart);
}

LONGLONG SystemTime() {
    LARGE_INTEGER time;
    KeQuerySystemTime(&time);
    return time.QuadPart;
}

LONGLONG SystemTimePrecise() {
    LARGE_INTEGER time;
    KeQuerySystemTimePrecise(&time);
    return time.QuadPart;
}

// Reads a time the way a lock-free reader of the shared page must.
ULONGLONG Read(const volatile KSYSTEM_TIME& time) {
    // The writer's two high parts differ while an update is under way, so the loop retries until a
    // read sees them equal and the low part read between them belongs to the same value.
    for (;;) {
        LONG high = time.High1Time;
        ULONG low = time.LowPart;
        if (high == time.High2Time) {
            // The high part goes through ULONG before the shift so that a high word with its top
            // bit set is not sign-extended into the upper half.
            return (static_cast<ULONGLONG>(static_cast<ULONG>(high)) << 32) | low;
        }
    }
}

// Moves the clock to the next tick boundary, so that tick-resolution readings are exact.
void AlignToTick() {
    // `into` is how far the clock is past the last tick; if it is three units past, the clock
    // moves kTimeIncrement - 3, and if it is already on a tick nothing moves.
    ULONGLONG into = InterruptTime() % kTimeIncrement;
    if (into != 0) {
        Advance100ns(kTimeIncrement - into);
    }
}


// Counts the runs of CountCall; tests reset it to zero before arming a timer that uses it.
std::atomic<int> gDpcCalls{0};

VOID NTAPI CountCall(PKDPC, PVOID, PVOID, PVOID) {
    gDpcCalls++;
}

class ClockTest : public KernelTest {};

// Interrupt time moves by exactly each step, while KeQueryInterruptTime rounds down to the last
// tick and the tick count times the increment gives that same rounded value.
TEST_F(ClockTest, TickCountTimesIncrementIsTheTickQuantisedInterruptTime) {
    EXPECT_EQ(KeQueryTimeIncrement(), kTimeIncrement);
    ULONGLONG expected = InterruptTime();
    // The steps land on, just short of, exactly across and well past tick boundaries: 1, then
    // kTimeIncrement - 2, then 1 sum to one whole increment from the time after the first step.
    for (ULONGLONG step : {0ULL, 1ULL, ULONGLONG(kTimeIncrement) - 2, 1ULL, ULONGLONG(kTimeIncrement),
                           3ULL * kTimeIncrement + 7, ULONGLONG(kMillisecond)}) {
        Advance100ns(step);
        expected += step;
        SCOPED_TRACE("interrupt time " + std::to_string(expected));
        ASSERT_EQ(InterruptTime(), expected);
        ULONGLONG qpc = 0;
        EXPECT_EQ(KeQueryInterruptTimePrecise(&qpc), expected);
        EXPECT_EQ(KeQueryInterruptTime(), expected - expected % kTimeIncrement);
        EXPECT_EQ(TickCount() * KeQueryTimeIncrement(), KeQueryInterruptTime());
    }
    EXPECT_EQ(KeQueryTimeIncrement(), kTimeIncrement) << "constant for the session";
}

// Aligning first makes `start` a tick boundary, so kTimeIncrement - 1 more units stays inside the
// tick and one more unit completes it.
TEST_F(ClockTest, SystemTimeAdvancesOncePerTickAndPreciseHasSubTickResolution) {
    AlignToTick();
    LONGLONG start = SystemTime();
    // Both readings are tick-quantised, so their difference stays fixed while nothing sets the
    // wall clock.
    LONGLONG offset = start - static_cast<LONGLONG>(KeQueryInterruptTime());
    EXPECT_EQ(SystemTimePrecise(), start);
    Advance100ns(kTimeIncrement - 1);
    EXPECT_EQ(SystemTime(), start) << "no tick yet";
    EXPECT_EQ(SystemTimePrecise(), start + kTimeIncrement - 1);
    Advance100ns(1);
    EXPECT_EQ(SystemTime(), start + kTimeIncrement);
    // One second is a whole number of ticks from an aligned start, so the coarse system time moves
    // by exactly kSecond.
    Advance(1s);
    EXPECT_EQ(SystemTime(), start + kTimeIncrement + kSecond);
    EXPECT_EQ(SystemTime() - static_cast<LONGLONG>(KeQueryInterruptTime()), offset)
        << "while nobody sets it, system time moves with interrupt time";
}

// The moves accumulate, and after each one every time in the shared page must match the routine
// that reports the same clock.
TEST_F(ClockTest, SharedUserDataAgreesWithTheRoutinesAsTheClockMoves) {
    PKUSER_SHARED_DATA shared = SharedUserData;  // kept, as a fixed mapping would be
    const struct {
        const char* name;
        std::function<void()> move;
    } moves[] = {
        {"nothing", [] {}},
        {"a tick and a bit", [] { Advance100ns(kTimeIncrement + 123); }},
        {"five seconds", [] { Advance(5s); }},
        {"a sleep", [] { platform::clock::SimulateSleep(60s); }},
        {"a new wall-clock time", [] { platform::clock::SetSystemTime(SystemTimePrecise() + 3600 * kSecond); }},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.name);
        m.move();
        EXPECT_EQ(Read(shared->InterruptTime), KeQueryInterruptTime());
        EXPECT_EQ(static_cast<LONGLONG>(Read(shared->SystemTime)), SystemTime());
        EXPECT_EQ(Read(shared->TickCount), TickCount());
        // The deprecated field holds only the low 32 bits of the tick count.
        EXPECT_EQ(shared->TickCountLowDeprecated, static_cast<ULONG>(TickCount()));
        // Reads through SharedUserData again so that the pointer taken at the start and the
        // current one are shown to give the same contents.
        EXPECT_EQ(Read(SharedUserData->InterruptTime), KeQueryInterruptTime());
    }
}

// The timer first falls due 5 s in and then every 5 s; a 60 s sleep passes twelve periods, but
// only one expiry is delivered after it.
TEST_F(ClockTest, SimulatedSleepFiresAPeriodicTimerOnceAndJumpsTheClocks) {
    AlignToTick();
    KTIMER periodic;
    KeInitializeTimerEx(&periodic, SynchronizationTimer);
    KDPC dpc;
    KeInitializeDpc(&dpc, CountCall, nullptr);
    gDpcCalls = 0;
    KeSetTimerEx(&periodic, Relative(5s), 5000, &dpc);
    std::atomic<int> wakes{0};
    // A synchronization timer is reset by the wait it satisfies, so each loop pass takes exactly
    // one expiry and the thread wakes once per delivered expiry.
    Waiter ticking([&] {
        for (int i = 0; i < 2; i++) {
            KeWaitForSingleObject(&periodic, Executive, KernelMode, FALSE, nullptr);
            wakes++;
        }
        return STATUS_SUCCESS;
    });
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // A 10 s time-out on an event nobody sets, so its only way out is the time-out, which falls
    // due inside the 60 s sleep.
    Waiter waiter([&] {
        LARGE_INTEGER timeout = Relative(10s);
        return KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    });
    // Both threads must be blocked in their waits before the clocks are read; otherwise their
    // relative time-outs could start after the sleep.
    ASSERT_TRUE(WaitForIdle());
    ULONGLONG interrupt = InterruptTime();
    ULONGLONG ticks = TickCount();
    ULONGLONG unbiased = KeQueryUnbiasedInterruptTime();
    LONGLONG system = SystemTimePrecise();

    platform::clock::SimulateSleep(60s);
    EXPECT_EQ(gDpcCalls, 1) << "once after the sleep, not once per missed period";
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(KeReadStateTimer(&periodic)) << "the one expiry went to the waiter";
    EXPECT_TRUE(waiter.Done()) << "a time-out that fell due during the sleep";
    EXPECT_EQ(waiter.Status(), STATUS_TIMEOUT);
    EXPECT_EQ(InterruptTime(), interrupt + 60 * kSecond);
    // Aligned at the start and moved by a whole minute, the tick count grows by exactly 60 s
    // divided by the increment.
    EXPECT_EQ(TickCount(), ticks + 60 * kSecond / kTimeIncrement);
    EXPECT_EQ(SystemTimePrecise(), system + 60 * kSecond);
    // Unbiased interrupt time leaves out sleep, so it stays where it was.
    EXPECT_EQ(KeQueryUnbiasedInterruptTime(), unbiased);

    Advance(5s);
    // The timer's next expiry is one period after the wake, not on the old schedule, so 5 s more
    // brings exactly one more DPC and one more wake.
    EXPECT_EQ(gDpcCalls, 2) << "the next period counts from the wake-up";
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(KeQueryUnbiasedInterruptTime(), unbiased + 5 * kSecond);
    // The periodic timer is still set after its expiries, so cancelling it returns TRUE.
    EXPECT_TRUE(KeCancelTimer(&periodic));
}

// Includes sleeps shorter than a tick; each round re-aligns so that the 1 s advance afterwards
// adds exactly kSecond to unbiased time.
TEST_F(ClockTest, UnbiasedInterruptTimeNeverCountsSleepAndNeverGoesBack) {
    for (auto sleep : {60000ms, 100ms, 1ms}) {
        SCOPED_TRACE("sleep of " + std::to_string(sleep.count()) + " ms");
        AlignToTick();
        ULONGLONG unbiased = KeQueryUnbiasedInterruptTime();
        ULONGLONG interrupt = InterruptTime();
        platform::clock::SimulateSleep(sleep);
        EXPECT_EQ(InterruptTime(), interrupt + sleep.count() * kMillisecond);
        EXPECT_EQ(KeQueryUnbiasedInterruptTime(), unbiased);
        Advance(1s);  // a whole number of ticks
        EXPECT_EQ(KeQueryUnbiasedInterruptTime(), unbiased + kSecond);
    }
}

// The wall clock is moved a year forward and then a day back from the boot time, and neither move
// touches interrupt time, the tick count or unbiased time.
TEST_F(ClockTest, SetSystemTimeMovesTheWallClockAlone) {
    AlignToTick();
    ULONGLONG interrupt = InterruptTime();
    ULONGLONG ticks = TickCount();
    ULONGLONG unbiased = KeQueryUnbiasedInterruptTime();
    for (LONGLONG target : {platform::clock::kTestBootSystemTime + 365 * 86400 * kSecond,
                            platform::clock::kTestBootSystemTime - 86400 * kSecond}) {
        platform::clock::SetSystemTime(target);
        EXPECT_EQ(SystemTimePrecise(), target);
        EXPECT_EQ(SystemTime(), target);
        EXPECT_EQ(InterruptTime(), interrupt);
        EXPECT_EQ(TickCount(), ticks);
        EXPECT_EQ(KeQueryUnbiasedInterruptTime(), unbiased);
    }
    Advance(1s);
    // After the last target, system time moves with interrupt time again: one second past the
    // day-earlier setting.
    EXPECT_EQ(SystemTimePrecise(), platform::clock::kTestBootSystemTime - 86400 * kSecond + kSecond);
}

// One thread times out after 100 ms and then after 30 ms more, then sets a relay event that a
// second thread awaits with a 150 ms time-out; a single Advance must run each thread at each due
// instant.
TEST_F(ClockTest, AdvanceLetsEveryThreadRunAtEachDueInstant) {
    KEVENT never, relay;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeInitializeEvent(&relay, SynchronizationEvent, FALSE);
    ULONGLONG start = InterruptTime();
    // Written by their threads before they end; read after.
    std::vector<ULONGLONG> chainWakes;
    ULONGLONG relayWake = 0;
    Waiter chain([&] {
        for (auto step : {100ms, 30ms}) {
            LARGE_INTEGER timeout = Relative(step);
            if (KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT) {
                return STATUS_UNSUCCESSFUL;
            }
            chainWakes.push_back(InterruptTime() - start);
        }
        // Set at the chain's second wake, which is before the relayed thread's 150 ms time-out, so
        // that thread wakes with success.
        KeSetEvent(&relay, 0, FALSE);
        return STATUS_SUCCESS;
    });
    Waiter relayed([&] {
        LARGE_INTEGER timeout = Relative(150ms);
        NTSTATUS status = KeWaitForSingleObject(&relay, Executive, KernelMode, FALSE, &timeout);
        relayWake = InterruptTime() - start;
        return status;
    });
    ASSERT_TRUE(WaitForIdle());
    Advance(300ms);  // one call
    ASSERT_TRUE(chain.Done());
    ASSERT_TRUE(relayed.Done());
    EXPECT_EQ(chain.Status(), STATUS_SUCCESS);
    // A relative time-out ends at the clock tick at or after its due time.
    ULONGLONG firstWake = platform::clock::TickAtOrAfter(start + 100 * kMillisecond);
    // The second time-out starts at the first wake and is rounded up to a tick on its own.
    ULONGLONG secondWake = platform::clock::TickAtOrAfter(firstWake + 30 * kMillisecond);
    EXPECT_EQ(chainWakes, (std::vector<ULONGLONG>{firstWake - start, secondWake - start}))
        << "a wait begun during the advance times out from its own start";
    EXPECT_EQ(relayed.Status(), STATUS_SUCCESS) << "the relay at about 140 ms comes before the 150 ms time-out";
    // The relayed thread wakes at the same instant the chain set the event, not at its own
    // time-out.
    EXPECT_EQ(relayWake, secondWake - start);
    // The advance ends exactly 300 ms after the start whatever happened inside it.
    EXPECT_EQ(InterruptTime(), start + 300 * kMillisecond);
}

TEST_F(ClockTest, WaitForIdleReportsAThreadThatNeverWaits) {
    std::atomic<bool> stop{false};
    // Started through the platform so that the idle check knows the thread and its name, which the
    // report must name.
    std::thread busy = platform::StartThread("busy loop", [&] {
        while (!stop) {
            std::this_thread::yield();
        }
    });
    // A thread that yields but never waits keeps the platform from being idle, so a 20 ms limit
    // runs out and WaitForIdle returns false.
    EXPECT_FALSE(WaitForIdle(20ms));
    EXPECT_TRUE(vintafs::test::TookViolation("busy loop")) << "the report names the busy thread";
    stop = true;
    busy.join();
    // Once the busy thread has been joined it no longer counts against idleness.
    EXPECT_TRUE(WaitForIdle(1s)) << "an ended thread does not count";
}

// ---------------------------------------------------------------------------------------------
// Real-time mode

VOID NTAPI SignalFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    // Signals only at DISPATCH_LEVEL, so the `fired` event being set shows that the DPC ran at
    // that level.
    if (KeGetCurrentIrql() == DISPATCH_LEVEL) {
        KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    }
}

// The sleep first makes interrupt and unbiased time differ, so the values after returning to test
// mode show a fresh start rather than carried-over state.
TEST_F(ClockTest, RealTimeModeFollowsTheHostClockAndTestModeStartsAfreshWhenIdle) {
    platform::clock::SimulateSleep(100ms);
    platform::clock::SetMode(platform::clock::Mode::RealTime);
    EXPECT_EQ(platform::clock::GetMode(), platform::clock::Mode::RealTime);
    // Advancing by hand is refused in real-time mode and reported under "clock-mode".
    EXPECT_VIOLATION(Advance(1ms), "clock-mode");

    KTIMER timer;
    KeInitializeTimer(&timer);
    KEVENT fired;
    KeInitializeEvent(&fired, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, SignalFromDpc, &fired);
    auto hostStart = std::chrono::steady_clock::now();
    // Passing nullptr means no performance-counter value is wanted.
    ULONGLONG start = KeQueryInterruptTimePrecise(nullptr);
    KeSetTimer(&timer, Relative(20ms), &dpc);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER shortTimeout = Relative(2ms);
    // A wait on an event nobody sets returns STATUS_TIMEOUT only after at least 2 ms of host time.
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &shortTimeout), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - hostStart, 2ms);
    LARGE_INTEGER longTimeout = Relative(5000ms);
    // The timer fires on its own after about 20 ms of host time; the 5 s limit only bounds the
    // wait if it never did.
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &longTimeout), STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - hostStart, 20ms);
    // Interrupt time follows the host clock, so it has moved at least the 20 ms the timer needed.
    EXPECT_GE(KeQueryInterruptTimePrecise(nullptr) - start, ULONGLONG(20 * kMillisecond));
    EXPECT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, &longTimeout), STATUS_SUCCESS)
        << "the timer's DPC runs, at DISPATCH_LEVEL";
    EXPECT_TRUE(WaitForIdle(500ms)) << "the clock's own thread is not a busy platform thread";

    // Returning to test mode resets every clock: interrupt time, the tick count and unbiased time
    // to zero, and system time to the test boot time.
    platform::clock::SetMode(platform::clock::Mode::Test);
    EXPECT_EQ(InterruptTime(), 0u);
    EXPECT_EQ(TickCount(), 0u);
    EXPECT_EQ(SystemTimePrecise(), platform::clock::kTestBootSystemTime);
    EXPECT_EQ(KeQueryUnbiasedInterruptTime(), 0u);
}

}  // namespace
