// Dispatcher objects and waits: events, KeWaitForSingleObject and KeWaitForMultipleObjects
// (wait-any, wait-all, time-outs on the virtual clock, wait blocks), threads as dispatcher objects,
// the verifier's wait rules, and the concurrency suite that ThreadSanitizer runs.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/actor.h"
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

// One millisecond in the 100-nanosecond units that kernel times use, so 100ms becomes 1,000,000
// units.
constexpr LONGLONG kMillisecond = 10000;  // in 100 ns units

// Builds a relative time-out. A negative value asks the kernel to wait for an interval rather than
// until an instant, so 100ms becomes -1,000,000.
LARGE_INTEGER Relative(std::chrono::milliseconds interval) {
    LARGE_INTEGER time;
    time.QuadPart = -interval.count() * kMillisecond;
    return time;
}

// An absolute system time `interval` from now.
LARGE_INTEGER AbsoluteIn(std::chrono::milliseconds interval) {
    // Reads the current system time and adds the interval. The result is positive, an absolute
    // instant, and the virtual clock must reach it before the wait ends.
    LARGE_INTEGER time;
    KeQuerySystemTimePrecise(&time);
    time.QuadPart += interval.count() * kMillisecond;
    return time;
}



// The vector is taken by value, so a braced list of addresses stays alive for the whole call. A
// null timeout waits indefinitely, and null blocks make the kernel use the thread's own wait
// blocks. Waits are made for Executive, in KernelMode, and are not alertable.
NTSTATUS WaitMany(std::vector<PVOID> objects, WAIT_TYPE type, PLARGE_INTEGER timeout = nullptr,
                  PKWAIT_BLOCK blocks = nullptr) {
    return KeWaitForMultipleObjects(static_cast<ULONG>(objects.size()), objects.data(), type, Executive,
                                    KernelMode, FALSE, timeout, blocks);
}

// Any nonzero state counts as signalled.
bool Signalled(KEVENT& event) {
    return KeReadStateEvent(&event) != 0;
}


using Waiters = std::vector<std::unique_ptr<Waiter>>;

// Counts how many waiter threads have returned from their wait so far. Callers run WaitForIdle
// first so the count is stable.
int CountDone(const Waiters& waiters) {
    return static_cast<int>(std::count_if(waiters.begin(), waiters.end(), [](auto& w) { return w->Done(); }));
}

// ---------------------------------------------------------------------------------------------
// Events

class EventTest : public KernelTest {};

// Each state routine returns the state the event had before the call. The cases check that this
// holds for both event types and from both initial states.
TEST_F(EventTest, StateRoutinesReportThePreviousState) {
    const struct {
        const char* name;
        EVENT_TYPE type;
        BOOLEAN initial;
    } cases[] = {
        {"notification, initially clear", NotificationEvent, FALSE},
        {"notification, initially signalled", NotificationEvent, TRUE},
        {"synchronization, initially clear", SynchronizationEvent, FALSE},
        {"synchronization, initially signalled", SynchronizationEvent, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KEVENT event;
        KeInitializeEvent(&event, c.type, c.initial);
        EXPECT_EQ(Signalled(event), c.initial != 0);
        // Reset returns the old state, so it is nonzero only for the initially signalled cases.
        EXPECT_EQ(KeResetEvent(&event) != 0, c.initial != 0);
        EXPECT_FALSE(Signalled(event));
        EXPECT_EQ(KeResetEvent(&event), 0);

        // The event was clear just before, so set reports zero.
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
        EXPECT_TRUE(Signalled(event));
        EXPECT_NE(KeSetEvent(&event, 0, FALSE), 0) << "setting a signalled event";
        EXPECT_TRUE(Signalled(event));
        KeClearEvent(&event);
        EXPECT_FALSE(Signalled(event));

        // A pulse on a clear event with nobody waiting reports zero and leaves the event clear.
        EXPECT_EQ(KePulseEvent(&event, 0, FALSE), 0);
        EXPECT_FALSE(Signalled(event));
        KeSetEvent(&event, 0, FALSE);
        // A pulse on a signalled event reports nonzero, then clears it.
        EXPECT_NE(KePulseEvent(&event, 0, FALSE), 0);
        EXPECT_FALSE(Signalled(event)) << "a pulse leaves the event not signalled";
    }
}

// Three threads block on a clear event, and the test signals it round by round. A notification
// event releases all of them in one round. A synchronization event releases one per round.
TEST_F(EventTest, SignallingReleasesWaitersByEventType) {
    using Signal = LONG (*)(PRKEVENT);
    const struct {
        const char* name;
        EVENT_TYPE type;
        Signal signal;
        int releasedPerSignal;
        bool signalledAfter;
    } cases[] = {
        {"set notification", NotificationEvent, [](PRKEVENT e) { return KeSetEvent(e, 0, FALSE); }, 3, true},
        {"set synchronization", SynchronizationEvent, [](PRKEVENT e) { return KeSetEvent(e, 0, FALSE); }, 1, false},
        {"pulse notification", NotificationEvent, [](PRKEVENT e) { return KePulseEvent(e, 0, FALSE); }, 3, false},
        {"pulse synchronization", SynchronizationEvent, [](PRKEVENT e) { return KePulseEvent(e, 0, FALSE); }, 1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        Waiters waiters;
        for (int i = 0; i < 3; i++) {
            // Each waiter captures the event by reference, so the event must outlive the waiters
            // in the loop body.
            waiters.push_back(std::make_unique<Waiter>([&] { return WaitOne(&event); }));
        }
        // WaitForIdle returns once every thread is blocked, so the count below cannot race with a
        // waiter still on its way in.
        ASSERT_TRUE(WaitForIdle());
        EXPECT_EQ(CountDone(waiters), 0);
        // Worked example: for a synchronization event, rounds 1, 2 and 3 finish 1, 2 and 3
        // waiters. For a notification event, round 1 finishes min(3, 3) = 3 and the loop stops.
        // More than three rounds would mean a waiter is stuck.
        for (int round = 1; CountDone(waiters) < 3; round++) {
            ASSERT_LE(round, 3) << "waiters are left blocked";
            // Every round reports a previous state of zero. A released synchronization waiter
            // consumes the signal, and a pulse clears the event again.
            EXPECT_EQ(c.signal(&event), 0) << "round " << round;
            ASSERT_TRUE(WaitForIdle());
            EXPECT_EQ(CountDone(waiters), std::min(3, round * c.releasedPerSignal)) << "round " << round;
            EXPECT_EQ(Signalled(event), c.signalledAfter) << "round " << round;
        }
        for (auto& w : waiters) {
            EXPECT_EQ(w->Status(), STATUS_SUCCESS);
        }
        // Only a set notification event is still signalled afterwards, so only then does a later
        // poll succeed.
        EXPECT_EQ(Poll(&event), c.signalledAfter ? STATUS_SUCCESS : STATUS_TIMEOUT) << "a wait that comes later";
    }
}

// A set with no waiter leaves a synchronization event signalled until one wait consumes it.
TEST_F(EventTest, SynchronizationEventSetWithoutWaiterSatisfiesExactlyOneWait) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
    EXPECT_FALSE(Signalled(event)) << "the wait consumed the signal";
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);

    // Events do not count: two sets with no waiter in between let one wait through.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    // The second set finds the event already signalled and reports nonzero. It does not add a
    // second signal.
    EXPECT_NE(KeSetEvent(&event, 0, FALSE), 0);
    Waiters waiters;
    for (int i = 0; i < 2; i++) {
        waiters.push_back(std::make_unique<Waiter>([&] { return WaitOne(&event); }));
    }
    ASSERT_TRUE(WaitForIdle());
    // Only one of the two waiters gets through, and the event is left clear.
    EXPECT_EQ(CountDone(waiters), 1);
    EXPECT_FALSE(Signalled(event));
    KeSetEvent(&event, 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(CountDone(waiters), 2);
}

// Set with Wait TRUE returns at DISPATCH_LEVEL. The wait the caller makes next brings the IRQL
// back to PASSIVE_LEVEL.
TEST_F(EventTest, SetWithWaitTrueHoldsDispatchLevelUntilTheWaitThatFollows) {
    KEVENT request, reply;
    KeInitializeEvent(&request, SynchronizationEvent, FALSE);
    KeInitializeEvent(&reply, SynchronizationEvent, FALSE);
    Waiter server([&] {
        NTSTATUS status = WaitOne(&request);
        KeSetEvent(&reply, 0, FALSE);
        return status;
    });
    ASSERT_TRUE(WaitForIdle());
    // Releases the server, which replies. The set returns zero because the request event was
    // clear.
    EXPECT_EQ(KeSetEvent(&request, 0, TRUE), 0);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The server may still be running when this wait starts, so the wait blocks until the reply is
    // set.
    EXPECT_EQ(WaitOne(&reply), STATUS_SUCCESS) << "the wait that follows may block";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The server ended after its one request, so nobody waits on the pulse. The reply event was
    // consumed by the earlier wait, so the poll times out, and the poll is still the wait that
    // lowers the IRQL.
    EXPECT_EQ(KePulseEvent(&request, 0, TRUE), 0);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(Poll(&reply), STATUS_TIMEOUT);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// After a set with Wait TRUE, the next call must be a wait. Any other call, or lowering the IRQL
// by hand, is reported as "set-event-wait".
TEST_F(EventTest, SetWithWaitTrueNotFollowedByAWaitIsReported) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeSetEvent(&event, 0, TRUE);
    // The second set is the wrong follow-up. After the report, the IRQL is back at PASSIVE_LEVEL.
    EXPECT_VIOLATION(KeSetEvent(&event, 0, FALSE), "set-event-wait");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KeSetEvent(&event, 0, TRUE);
    // The wait rule is broken here, so the poll that comes next is reported.
    KeLowerIrql(PASSIVE_LEVEL);  // instead of waiting
    EXPECT_VIOLATION(Poll(&event), "set-event-wait");

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Wait TRUE is only allowed below DISPATCH_LEVEL. The IRQL the caller raised is left as it
    // was.
    EXPECT_VIOLATION(KeSetEvent(&event, 0, TRUE), "Wait TRUE at IRQL 2");
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

// Re-initialising an event while a thread waits on it is reported. The waiter must still be
// released by the next set.
TEST_F(EventTest, ReinitialisingAnEventSomeoneWaitsOnIsReported) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiter waiter([&] { return WaitOne(&event); });
    ASSERT_TRUE(WaitForIdle());
    EXPECT_VIOLATION(KeInitializeEvent(&event, NotificationEvent, FALSE), "event-reinitialized");
    KeSetEvent(&event, 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_TRUE(waiter.Done()) << "the waiter is not lost by the bad re-initialisation";
    EXPECT_EQ(waiter.Status(), STATUS_SUCCESS);
    // With no waiter left, the event may be initialised again, even as a different type.
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);  // nobody waits now: allowed
}

// ---------------------------------------------------------------------------------------------
// Time-outs, for each kind of wait. The wait-all case has two of its three objects signalled
// throughout: a timed-out wait-all consumes neither of them.

struct WaitKind {
    // The wait kind's name, used in trace output.
    const char* name;
    // Takes the three events as an array and optional time-out. Returns the wait's status.
    NTSTATUS (*wait)(KEVENT* events, PLARGE_INTEGER timeout);  // on three events (the single wait on the third)
    // Only wait-all starts with the first two events signalled, so that a time-out can show they
    // were not consumed.
    bool signalFirstTwo;
    // For wait-any this is STATUS_WAIT_0 + 2, the index of the third event in the array.
    NTSTATUS satisfied;  // what the wait returns once the third event is signalled
};

// The single, wait-any and wait-all shapes that the time-out tests run over. All three wait on the
// third event.
const WaitKind kWaitKinds[] = {
    {"single", [](KEVENT* e, PLARGE_INTEGER t) { return WaitOne(&e[2], t); }, false, STATUS_SUCCESS},
    {"wait-any", [](KEVENT* e, PLARGE_INTEGER t) { return WaitMany({&e[0], &e[1], &e[2]}, WaitAny, t); }, false,
     STATUS_WAIT_0 + 2},
    {"wait-all", [](KEVENT* e, PLARGE_INTEGER t) { return WaitMany({&e[0], &e[1], &e[2]}, WaitAll, t); }, true,
     STATUS_SUCCESS},
};

// All three are synchronization events, so a satisfied wait clears whichever events it consumes.
void InitializeForKind(KEVENT (&events)[3], const WaitKind& kind) {
    for (int i = 0; i < 3; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, kind.signalFirstTwo && i < 2);
    }
}

// Only meaningful for wait-all. The other kinds start with the first two events clear.
void ExpectFirstTwoUnconsumed(KEVENT (&events)[3], const WaitKind& kind) {
    if (kind.signalFirstTwo) {
        EXPECT_TRUE(Signalled(events[0]));
        EXPECT_TRUE(Signalled(events[1]));
    }
}

// Groups the time-out tests for all wait kinds.
class WaitTest : public KernelTest {};

// The interrupt time at which a relative wait of `interval` begun now ends: the clock tick at or
// after its due time.
ULONGLONG RelativeWaitEnd(std::chrono::milliseconds interval) {
    // Turns the interval into interrupt-time units, adds it to the current interrupt time, and
    // rounds up to the next clock tick. That tick is when a relative wait's due time is noticed.
    return platform::clock::TickAtOrAfter(platform::clock::InterruptTime() + interval.count() * kMillisecond);
}

// Each wait kind runs with both time-out forms, and each must end exactly at its computed
// interrupt time and not one unit earlier.
TEST_F(WaitTest, TimeOutEndsTheWaitWhenTheVirtualClockReachesIt) {
    for (const WaitKind& kind : kWaitKinds) {
        for (bool absolute : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (absolute ? ", absolute" : ", relative"));
            KEVENT events[3];
            InitializeForKind(events, kind);
            LARGE_INTEGER timeout = absolute ? AbsoluteIn(100ms) : Relative(100ms);
            // An absolute time-out ends at its instant; a relative one at the tick at or after it.
            ULONGLONG end = absolute ? platform::clock::InterruptTime() + 100 * kMillisecond : RelativeWaitEnd(100ms);
            Waiter waiter([&] { return kind.wait(events, &timeout); });
            ASSERT_TRUE(WaitForIdle());
            // Stops one 100 ns unit short of the end, and the waiter must still be blocked.
            platform::clock::Advance100ns(end - platform::clock::InterruptTime() - 1);
            EXPECT_FALSE(waiter.Done());
            // The last unit reaches the end and releases the waiter.
            platform::clock::Advance100ns(1);
            EXPECT_TRUE(waiter.Done());
            EXPECT_EQ(waiter.Status(), STATUS_TIMEOUT);
            ExpectFirstTwoUnconsumed(events, kind);
            // If the waiter did not time out, this releases it so its thread ends before the
            // events leave scope.
            if (!waiter.Done()) {
                KeSetEvent(&events[0], 0, FALSE);
                KeSetEvent(&events[1], 0, FALSE);
                KeSetEvent(&events[2], 0, FALSE);
            }
        }
    }
}

// Each time-out is either zero or already in the past. Every kind must return at once, without
// advancing the virtual clock.
TEST_F(WaitTest, ZeroOrPastTimeOutPollsWithoutBlocking) {
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    const struct {
        const char* name;
        LONGLONG timeout;
    } timeouts[] = {
        {"zero", 0},
        {"absolute, long past", 1},
        {"absolute, a second ago", now.QuadPart - 1000 * kMillisecond},
    };
    // The interrupt time is compared at the end to show that no poll moved the clock.
    ULONGLONG before = platform::clock::InterruptTime();
    for (const auto& t : timeouts) {
        for (const WaitKind& kind : kWaitKinds) {
            SCOPED_TRACE(std::string(t.name) + ", " + kind.name);
            KEVENT events[3];
            InitializeForKind(events, kind);
            LARGE_INTEGER timeout;
            timeout.QuadPart = t.timeout;
            // Nothing that the wait needs is signalled yet, so it times out. For wait-all, this
            // happens with two of the three events available.
            EXPECT_EQ(kind.wait(events, &timeout), STATUS_TIMEOUT);
            ExpectFirstTwoUnconsumed(events, kind);

            // With the third event signalled, the same time-out now satisfies the wait.
            KeSetEvent(&events[2], 0, FALSE);
            EXPECT_EQ(kind.wait(events, &timeout), kind.satisfied) << "a poll that finds the objects signalled";
            // The satisfied wait consumed the synchronization event, just as a blocking wait
            // would.
            EXPECT_FALSE(Signalled(events[2])) << "and applies the side effect";
        }
    }
    // The polls neither advanced the virtual clock nor waited on it.
    EXPECT_EQ(platform::clock::InterruptTime(), before);
}

// After a timed wait is satisfied, its time-out must not reach the thread's next, untimed wait.
TEST_F(WaitTest, SatisfiedWaitLeavesNoTimeOutBehind) {
    KEVENT first, second;
    KeInitializeEvent(&first, SynchronizationEvent, FALSE);
    KeInitializeEvent(&second, NotificationEvent, FALSE);
    Waiter waiter([&] {
        LARGE_INTEGER timeout = Relative(100ms);
        NTSTATUS status = WaitOne(&first, &timeout);
        // The second wait is only entered after the first succeeds, and it has no time-out.
        return status != STATUS_SUCCESS ? status : WaitOne(&second);
    });
    ASSERT_TRUE(WaitForIdle());
    // Halfway through the first wait's 100ms time-out.
    Advance(50ms);
    KeSetEvent(&first, 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_FALSE(waiter.Done()) << "the waiter moved on to the second, untimed wait";
    // Goes well past the point where the first wait would have timed out.
    Advance(100ms);
    EXPECT_FALSE(waiter.Done()) << "the first wait's time-out must not end the second wait";
    KeSetEvent(&second, 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_TRUE(waiter.Done());
    EXPECT_EQ(waiter.Status(), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// KeWaitForMultipleObjects

class MultipleWaitTest : public KernelTest {};

// Objects are listed as b then a. The first wait-any takes index 0 and consumes b, a
// synchronization event. The second finds only a, at index 1, and a notification event stays
// signalled. A zero-timeout wait-all then fails on b and leaves a untouched.
TEST_F(MultipleWaitTest, WorkedExample) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, TRUE);
    KeInitializeEvent(&b, SynchronizationEvent, TRUE);
    PVOID objects[2] = {&b, &a};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);
    EXPECT_FALSE(Signalled(b));
    EXPECT_TRUE(Signalled(a));
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0 + 1);
    EXPECT_TRUE(Signalled(a));
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    EXPECT_TRUE(Signalled(a));
    EXPECT_FALSE(Signalled(b));
}

// Each mask sets which of three synchronization events start signalled. The wait must return the
// lowest set index and clear only that event. Example: 0b101 returns STATUS_WAIT_0, clears event 0
// and leaves event 2 signalled.
TEST_F(MultipleWaitTest, WaitAnyTakesTheLowestSignalledIndexAndOnlyItsSideEffect) {
    const struct {
        unsigned signalled;  // bit i: object i starts signalled
        NTSTATUS expected;
    } cases[] = {
        {0b111, STATUS_WAIT_0}, {0b110, STATUS_WAIT_0 + 1}, {0b100, STATUS_WAIT_0 + 2},
        {0b101, STATUS_WAIT_0}, {0b000, STATUS_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("signalled mask " + std::to_string(c.signalled));
        KEVENT events[3];
        for (unsigned i = 0; i < 3; i++) {
            KeInitializeEvent(&events[i], SynchronizationEvent, (c.signalled >> i) & 1);
        }
        LARGE_INTEGER zero{};
        EXPECT_EQ(WaitMany({&events[0], &events[1], &events[2]}, WaitAny, &zero), c.expected);
        for (unsigned i = 0; i < 3; i++) {
            // An event is consumed only if its index is the one the wait returned.
            bool consumed = c.expected == static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
            EXPECT_EQ(Signalled(events[i]), ((c.signalled >> i) & 1) && !consumed) << "object " << i;
        }
    }
}

// A wait-any that is blocked returns the index of the event whose signal released it. Here that is
// 2.
TEST_F(MultipleWaitTest, BlockedWaitAnyReturnsTheIndexThatSatisfiedIt) {
    KEVENT events[3];
    for (auto& e : events) {
        KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    }
    Waiter waiter([&] { return WaitMany({&events[0], &events[1], &events[2]}, WaitAny); });
    ASSERT_TRUE(WaitForIdle());
    KeSetEvent(&events[2], 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_TRUE(waiter.Done());
    EXPECT_EQ(waiter.Status(), STATUS_WAIT_0 + 2);
    EXPECT_FALSE(Signalled(events[2]));
    // The finished wait has left the other objects: nobody consumes them now.
    KeSetEvent(&events[0], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    EXPECT_TRUE(Signalled(events[0]));
    EXPECT_TRUE(Signalled(events[1]));
}

// A wait-all applies side effects only when every object is signalled at once, and then applies
// all of them.
TEST_F(MultipleWaitTest, WaitAllAppliesEverySideEffectTogetherOrNone) {
    KEVENT sync, notification;
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    // Only the synchronization event is signalled, so the zero-timeout wait-all fails and consumes
    // nothing.
    EXPECT_EQ(WaitMany({&sync, &notification}, WaitAll, &zero), STATUS_TIMEOUT);
    EXPECT_TRUE(Signalled(sync)) << "partial availability consumes nothing";

    KeSetEvent(&notification, 0, FALSE);
    EXPECT_EQ(WaitMany({&sync, &notification}, WaitAll, &zero), STATUS_SUCCESS);
    EXPECT_FALSE(Signalled(sync));
    // The notification event has no side effect, so it stays signalled.
    EXPECT_TRUE(Signalled(notification));
}

// A blocked wait-all holds nothing while it waits. Another wait may take an object it already had,
// and it is only released once all three are signalled together.
TEST_F(MultipleWaitTest, BlockedWaitAllIsReleasedWhenTheLastObjectIsSignalled) {
    KEVENT a, b, c;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    KeInitializeEvent(&c, NotificationEvent, FALSE);
    Waiter waiter([&] { return WaitMany({&a, &b, &c}, WaitAll); });
    ASSERT_TRUE(WaitForIdle());

    KeSetEvent(&a, 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_FALSE(waiter.Done());
    EXPECT_TRUE(Signalled(a)) << "a pending wait-all does not consume what it has so far";
    // The poll consumes a, so the wait-all loses it again.
    EXPECT_EQ(Poll(&a), STATUS_SUCCESS) << "nor does it reserve it against other waits";

    // Now c and b are signalled but a is not, so the wait-all stays blocked.
    KeSetEvent(&c, 0, FALSE);
    KeSetEvent(&b, 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_FALSE(waiter.Done()) << "a was taken by the other wait";
    EXPECT_TRUE(Signalled(b));

    // With a signalled again, all three are available. The synchronization events a and b are
    // consumed, and the notification event c is not.
    KeSetEvent(&a, 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_TRUE(waiter.Done());
    EXPECT_EQ(waiter.Status(), STATUS_SUCCESS);
    EXPECT_FALSE(Signalled(a));
    EXPECT_FALSE(Signalled(b));
    EXPECT_TRUE(Signalled(c));
}

// Five objects exceed the thread's built-in wait blocks, so the caller must supply an array of
// KWAIT_BLOCK. Leaving it out is reported as "wait-blocks", but the wait still completes.
TEST_F(MultipleWaitTest, MoreThanThreeObjectsNeedAWaitBlockArray) {
    KEVENT events[5];
    PVOID objects[5];
    for (int i = 0; i < 5; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    // One block per object. The array must stay in place for as long as the wait lasts.
    KWAIT_BLOCK blocks[5];
    Waiter waiter([&] {
        return KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
    });
    ASSERT_TRUE(WaitForIdle());
    KeSetEvent(&events[4], 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(waiter.Status(), STATUS_WAIT_0 + 4);

    KeSetEvent(&events[3], 0, FALSE);
    // The wait still returns index 3, the lowest signalled index, while the missing blocks are
    // reported.
    EXPECT_VIOLATION(EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                        nullptr),
                               STATUS_WAIT_0 + 3),
                     "wait-blocks");
    KeSetEvent(&events[2], 0, FALSE);
    // Events 2 and 3 are both signalled. With only the first three objects, index 2 is the lowest
    // signalled one.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0 + 2)
        << "three objects fit in the thread's own wait blocks";
}

// Runs in a child process because the call must end it. Passing MAXIMUM_WAIT_OBJECTS + 1 objects
// is a bug check, even when the caller supplies blocks.
TEST(MultipleWaitDeathTest, MoreThanSixtyFourObjectsIsABugCheck) {
    EXPECT_DEATH(
        {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, TRUE);
            PVOID objects[MAXIMUM_WAIT_OBJECTS + 1];
            KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS + 1];
            for (auto& object : objects) {
                // The same signalled event fills every slot. Only the count is at fault.
                object = &event;
            }
            KeWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, objects, WaitAny, Executive, KernelMode, FALSE,
                                     nullptr, blocks);
        },
        "BUG CHECK 0x0000000C.*MAXIMUM_WAIT_OBJECTS_EXCEEDED");
}

// Listing the same object twice is reported only for wait-all. In wait-any, the first slot
// satisfies the wait and the result is index 0.
TEST_F(MultipleWaitTest, SameObjectTwiceIsReportedInWaitAllOnly) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_VIOLATION(WaitMany({&event, &event}, WaitAll, &zero), "wait-all-duplicate");
    EXPECT_EQ(WaitMany({&event, &event}, WaitAny, &zero), STATUS_WAIT_0);
}

// ---------------------------------------------------------------------------------------------
// Threads as dispatcher objects

class ThreadObjectTest : public KernelTest {};

// The system thread's start routine. It blocks until the test sets the event, then returns, which
// ends the thread.
VOID NTAPI WaitForGo(PVOID context) {
    WaitOne(context);
}

// Starts a system thread that waits for `go`; returns its referenced thread object.
PETHREAD StartSystemThread(PKEVENT go) {
    // The returned thread object carries a reference, and the caller must drop it.
    return vintafs::test::StartSystemThread(WaitForGo, go);
}

// Starts a platform thread that references its own object; returns that object.
PETHREAD StartPlatformThread(PKEVENT go, std::thread* host) {
    // Shared ownership keeps the slot alive for the thread's lambda. The atomic publishes the
    // thread object to the test thread.
    auto self = std::make_shared<std::atomic<PETHREAD>>(nullptr);
    *host = platform::StartThread("platform thread", [self, go] {
        PETHREAD me = PsGetCurrentThread();
        // The reference keeps the thread object valid after the thread ends. The test drops it
        // when it is done with the object.
        ObReferenceObject(me);
        *self = me;
        WaitOne(go);
    });
    // Once the thread is idle, it has stored its object and blocked on go, so the load below sees
    // that object.
    EXPECT_TRUE(WaitForIdle());
    return self->load();
}

// A running thread is not signalled. Once it ends, waits on it are satisfied, for both kinds of
// thread start.
TEST_F(ThreadObjectTest, WaitOnAThreadReturnsWhenItEndsAndStaysSatisfied) {
    for (bool system : {false, true}) {
        SCOPED_TRACE(system ? "PsCreateSystemThread" : "platform::StartThread");
        KEVENT go;
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        std::thread host;
        PETHREAD thread = system ? StartSystemThread(&go) : StartPlatformThread(&go, &host);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(WaitForIdle());
        // The thread is still blocked on go, so it is not signalled.
        EXPECT_EQ(Poll(thread), STATUS_TIMEOUT);
        {
            // These waiters are scoped so their threads are done with before the thread object is
            // polled and released.
            Waiter joiner([&] { return WaitOne(thread); });
            Waiter impatient([&] {
                LARGE_INTEGER timeout = Relative(10ms);
                return WaitOne(thread, &timeout);
            });
            ASSERT_TRUE(WaitForIdle());
            Advance(10ms + 16ms);  // the time-out, then the clock tick that notices it
            EXPECT_EQ(impatient.Status(), STATUS_TIMEOUT);
            EXPECT_FALSE(joiner.Done());

            // Lets the thread return and end, which signals its object.
            KeSetEvent(&go, 0, FALSE);
            ASSERT_TRUE(WaitForIdle());
            EXPECT_TRUE(joiner.Done());
            EXPECT_EQ(joiner.Status(), STATUS_SUCCESS);
        }
        EXPECT_EQ(Poll(thread), STATUS_SUCCESS) << "an ended thread stays signalled";
        EXPECT_EQ(WaitOne(thread), STATUS_SUCCESS);
        // Only the platform thread has a host to join. The system-thread case leaves it
        // unjoinable.
        if (host.joinable()) {
            host.join();
        }
        // Drops the reference taken when the thread was started.
        ObDereferenceObject(thread);
    }
}

// ---------------------------------------------------------------------------------------------
// The verifier's wait rules

class WaitVerifierTest : public KernelTest {};

// At DISPATCH_LEVEL, only waits with a zero time-out are allowed. Any other wait at that level is
// reported as "wait-irql", even if it would not block. Below DISPATCH_LEVEL, every kind of wait is
// allowed.
TEST_F(WaitVerifierTest, OnlyZeroTimeOutWaitsAreAllowedAtDispatchLevel) {
    using Call = NTSTATUS (*)(PKEVENT);
    const Call infinite = [](PKEVENT e) { return WaitOne(e); };
    const Call relative = [](PKEVENT e) {
        LARGE_INTEGER timeout = Relative(1000ms);
        return WaitOne(e, &timeout);
    };
    const Call zero = [](PKEVENT e) { return Poll(e); };
    const Call anyZero = [](PKEVENT e) {
        LARGE_INTEGER timeout{};
        return WaitMany({e}, WaitAny, &timeout);
    };
    const Call allInfinite = [](PKEVENT e) { return WaitMany({e}, WaitAll); };
    // A tiny positive interval is an absolute time long gone, so the delay returns at once. Only
    // the IRQL rule is under test.
    const Call delayPast = [](PKEVENT) {
        LARGE_INTEGER interval;
        interval.QuadPart = 1;  // an absolute time long past: returns at once
        return KeDelayExecutionThread(KernelMode, FALSE, &interval);
    };
    const struct {
        const char* name;
        KIRQL irql;
        Call call;
        bool reported;
    } cases[] = {
        {"infinite at PASSIVE", PASSIVE_LEVEL, infinite, false},
        {"infinite at APC", APC_LEVEL, infinite, false},
        {"relative at APC", APC_LEVEL, relative, false},
        {"delay at APC", APC_LEVEL, delayPast, false},
        {"zero at DISPATCH", DISPATCH_LEVEL, zero, false},
        {"wait-any zero at DISPATCH", DISPATCH_LEVEL, anyZero, false},
        {"infinite at DISPATCH", DISPATCH_LEVEL, infinite, true},
        {"relative at DISPATCH", DISPATCH_LEVEL, relative, true},
        {"wait-all infinite at DISPATCH", DISPATCH_LEVEL, allInfinite, true},
        {"delay at DISPATCH", DISPATCH_LEVEL, delayPast, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KEVENT event;
        // Every call returns STATUS_SUCCESS at once, so only the IRQL and time-out decide whether
        // a report is made.
        KeInitializeEvent(&event, NotificationEvent, TRUE);  // never blocks
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        EXPECT_EQ(c.call(&event), STATUS_SUCCESS);
        KeLowerIrql(old);
        // Checks whether the call raised the "wait-irql" report.
        EXPECT_EQ(vintafs::test::TookViolation("wait-irql"), c.reported);
    }
}

// A zeroed event and a DPC are not initialised dispatcher objects. Waiting on either, with a
// single or a multiple wait, is reported as "wait-object".
TEST_F(WaitVerifierTest, WaitingOnSomethingThatIsNotADispatcherObjectIsReported) {
    KEVENT neverInitialised{};
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    for (PVOID object : {static_cast<PVOID>(&neverInitialised), static_cast<PVOID>(&dpc)}) {
        EXPECT_VIOLATION(WaitOne(object), "wait-object");
        EXPECT_VIOLATION(WaitMany({object}, WaitAny), "wait-object");
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatcher objects on a thread's stack live as long as the frame that holds them. One that goes
// out of scope while a thread waits on it is reported, on the thread's real stack and on the fake
// stack where AddressSanitizer keeps returned frames, and the wait ends.

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set when the build uses AddressSanitizer, under either compiler's way of saying so.
#define TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if TEST_ADDRESS_SANITIZER
// The AddressSanitizer runtime flag that decides whether new frames go on its fake stack.
extern "C" int __asan_option_detect_stack_use_after_return;
#endif

// Puts the frames that functions enter from now on on AddressSanitizer's fake stack, or not.
class FakeStackFrames {
public:
    // Saves the runtime's flag and replaces it. Without AddressSanitizer, nothing happens.
    explicit FakeStackFrames(bool on) {
#if TEST_ADDRESS_SANITIZER
        saved_ = __asan_option_detect_stack_use_after_return;
        __asan_option_detect_stack_use_after_return = on ? 1 : 0;
#else
        (void)on;
#endif
    }
    // Restores the saved flag, so the setting lasts only for this object's scope.
    ~FakeStackFrames() {
#if TEST_ADDRESS_SANITIZER
        __asan_option_detect_stack_use_after_return = saved_;
#endif
    }
    FakeStackFrames(const FakeStackFrames&) = delete;
    FakeStackFrames& operator=(const FakeStackFrames&) = delete;

private:
    // The flag's value before construction. It is only used in AddressSanitizer builds.
    [[maybe_unused]] int saved_ = 0;
};

// The report name shared by every case where a waited-on stack object goes away.
constexpr char kStackRule[] = "stack-object-out-of-scope";

// A waiter on an event that the thread which calls Begin keeps at `at`, on its stack. A thread
// that holds the event in a frame of its own waits for Resume in that frame.
struct StackWait {
    // Created by Begin. It is null until Begin runs.
    std::unique_ptr<Waiter> waiter;
    // A negative value means a relative interval, so a relative time-out must be stored here
    // already negated.
    LONGLONG timeout = 0;  // relative, in 100 ns units; 0 waits for good
    // A notification event, so once set it releases the frame holder and anything that comes
    // after.
    KEVENT resume;

    StackWait() { KeInitializeEvent(&resume, NotificationEvent, FALSE); }

    // Initialises the event at the given address and starts a thread that waits on it. The timeout
    // is copied into the lambda, so the waiter does not read this object again.
    void Begin(PKEVENT at) {
        KeInitializeEvent(at, NotificationEvent, FALSE);
        LONGLONG relative = timeout;
        waiter = std::make_unique<Waiter>(
            [at, relative] {
                LARGE_INTEGER due;
                due.QuadPart = relative;
                // A zero timeout becomes a null pointer, which waits indefinitely.
                return WaitOne(at, relative != 0 ? &due : nullptr);
            },
            "stack waiter");
    }
    // The thread whose frame holds the event stays in it until the test resumes it.
    void HoldFrame() {
        KEVENT event;
        Begin(&event);
        WaitOne(&resume);
    }
};

// A system thread that keeps a waited-on event in its own frame, waits for resume, and then ends
// with that frame never returned.
VOID NTAPI EndWithAWaitedEventOnTheStack(PVOID context) {
    KEVENT event;
    auto* wait = static_cast<StackWait*>(context);
    wait->Begin(&event);
    WaitOne(&wait->resume);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// A later frame's data where the event was.
void Overwrite(PVOID at) {
    // Fills the event's bytes, as a later frame would, so that they no longer hold the initialised
    // event.
    std::memset(at, 0xCC, sizeof(KEVENT));
}

// In each case, an event a thread waits on leaves its stack frame while the wait goes on. The case
// must be reported, and the wait must end. Each case is run on the real stack, and also on
// AddressSanitizer's fake stack when that is present.
TEST_F(WaitVerifierTest, AWaitedObjectOnAStackThatGoesOutOfScopeIsReported) {
    using Scenario = void (*)(StackWait&);
    const struct {
        const char* Name;
        Scenario Run;
        LONGLONG Timeout;
        NTSTATUS WaiterSees;
    } cases[] = {
        {"the frame returns and its thread calls the kernel again",
         [](StackWait& wait) {
             vintafs::test::Actor owner("owner");
             owner.Do([&] { wait.HoldFrame(); });
             // The owner is blocked inside HoldFrame, with the event still in scope.
             ASSERT_TRUE(owner.Waiting());
             // The actor leaves the frame and waits for its next step.
             EXPECT_VIOLATION(KeSetEvent(&wait.resume, 0, FALSE); ASSERT_TRUE(WaitForIdle()), kStackRule);
         },
         0, STATUS_INVALID_HANDLE},
        {"the thread ends",
         [](StackWait& wait) {
             PETHREAD owner = vintafs::test::StartSystemThread(EndWithAWaitedEventOnTheStack, &wait);
             ASSERT_TRUE(WaitForIdle());
             KeSetEvent(&wait.resume, 0, FALSE);
             // The report comes while the owner thread ends, during the wait on its thread object.
             EXPECT_VIOLATION(EXPECT_EQ(WaitOne(owner), STATUS_SUCCESS), kStackRule);
             ObDereferenceObject(owner);
         },
         0, STATUS_INVALID_HANDLE},
        {"another object is initialised in its place",
         [](StackWait& wait) {
             // The event is placed in this lambda's own frame, which stays live while the bytes
             // are overwritten.
             alignas(16) UCHAR place[sizeof(KEVENT)];
             wait.Begin(reinterpret_cast<PKEVENT>(place));
             ASSERT_TRUE(WaitForIdle());
             Overwrite(place);
             // Initialising a new object over the overwritten place is the point at which the
             // stale wait is found.
             EXPECT_VIOLATION(KeInitializeEvent(reinterpret_cast<PKEVENT>(place), SynchronizationEvent, FALSE),
                              kStackRule);
         },
         0, STATUS_INVALID_HANDLE},
        {"the waiter times out and finds it gone",
         [](StackWait& wait) {
             alignas(16) UCHAR place[sizeof(KEVENT)];
             wait.Begin(reinterpret_cast<PKEVENT>(place));
             ASSERT_TRUE(WaitForIdle());
             Overwrite(place);
             // Passing the 100ms time-out wakes the waiter. It times out and finds the object
             // gone, which is reported, so the waiter sees STATUS_TIMEOUT.
             EXPECT_VIOLATION(Advance(200ms), kStackRule);
         },
         100 * kMillisecond, STATUS_TIMEOUT},
    };
    for (bool fake : {false, true}) {
#if !TEST_ADDRESS_SANITIZER
        if (fake) {
            continue;  // no fake stack without AddressSanitizer
        }
#endif
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (fake ? " (fake stack)" : " (stack)"));
            StackWait wait;
            // Negated into a relative interval. Example: 100 * kMillisecond gives -1,000,000, a
            // 100ms wait, while 0 stays 0 and waits indefinitely.
            wait.timeout = -c.Timeout;
            {
                // The fake-stack setting covers only the frames the scenario enters, and it is
                // restored before the results are checked.
                FakeStackFrames frames(fake);
                c.Run(wait);
            }
            // Gives the waiter thread time to leave its ended wait before the checks below.
            ASSERT_TRUE(WaitForIdle());
            ASSERT_NE(wait.waiter, nullptr);
            EXPECT_TRUE(wait.waiter->Done()) << "the wait ends";
            EXPECT_EQ(wait.waiter->Status(), c.WaiterSees);
        }
    }
}

// Until the frame returns, the stack event is fine. Other kernel calls, or clock movement from the
// owning thread, must not trigger the out-of-scope report.
TEST_F(WaitVerifierTest, AWaitedObjectOnAStackIsFineWhileItsFrameIsLive) {
    // The thread whose stack holds the event goes deeper into the kernel, and initialises it again
    // in place (reported as that, not as a frame that went away), before it sets it.
    KEVENT event;
    StackWait wait;
    wait.Begin(&event);
    ASSERT_TRUE(WaitForIdle());
    // A second event, polled and then left alone. It shows that kernel calls from the same frame
    // are not mistaken for the frame leaving.
    KEVENT other;
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    EXPECT_EQ(Poll(&other), STATUS_TIMEOUT);
    Advance(10ms);
    // The re-initialisation is reported under its own rule, and the stack rule must stay silent.
    EXPECT_VIOLATION(KeInitializeEvent(&event, NotificationEvent, FALSE), "event-reinitialized");
    EXPECT_FALSE(vintafs::test::TookViolation(kStackRule));
    // The waiter is still attached to the live event, so the set releases it.
    KeSetEvent(&event, 0, FALSE);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(wait.waiter->Status(), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Concurrency (also run under ThreadSanitizer)

class DispatcherConcurrencyTest : public KernelTest {};

// Three pairs of threads alternate strictly through two synchronization events for 300 rounds
// each. The plain counter only stays correct if every set orders memory before the matching wait
// returns.
TEST_F(DispatcherConcurrencyTest, ThreadsPingPongOnSynchronizationEvents) {
    constexpr int kPairs = 3;
    constexpr int kRounds = 300;
    struct Pair {
        KEVENT ping, pong;
        int ball = 0;  // plain: only the events order the two threads' accesses
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::thread> threads;
    for (int p = 0; p < kPairs; p++) {
        // Each Pair is held by a unique_ptr, so growing the vector never moves a Pair that a
        // thread has already captured.
        auto& pair = *pairs.emplace_back(std::make_unique<Pair>());
        KeInitializeEvent(&pair.ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&pair.pong, SynchronizationEvent, FALSE);
        threads.push_back(platform::StartThread("server", [&pair] {
            for (int r = 0; r < kRounds; r++) {
                EXPECT_EQ(WaitOne(&pair.ping), STATUS_SUCCESS);
                // Worked example: in round 0, the client makes ball 1 and sets ping. The server
                // sees 1, makes it 2, and sets pong, and the client then sees 2.
                EXPECT_EQ(pair.ball, 2 * r + 1);
                pair.ball++;
                KeSetEvent(&pair.pong, 0, FALSE);
            }
        }));
        threads.push_back(platform::StartThread("client", [&pair] {
            for (int r = 0; r < kRounds; r++) {
                pair.ball++;
                KeSetEvent(&pair.ping, 0, FALSE);
                EXPECT_EQ(WaitOne(&pair.pong), STATUS_SUCCESS);
                EXPECT_EQ(pair.ball, 2 * r + 2);
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& pair : pairs) {
        EXPECT_EQ(pair->ball, 2 * kRounds);
        // Every set was consumed by its matching wait, so both events end clear.
        EXPECT_FALSE(Signalled(pair->ping));
        EXPECT_FALSE(Signalled(pair->pong));
    }
}

// Eight threads pass 25 notification gates in turn. The last thread through each gate wakes the
// test, and the test only opens the next gate after that.
TEST_F(DispatcherConcurrencyTest, NotificationEventReleasesManyWaitersAtOnce) {
    constexpr int kWaiters = 8;
    constexpr int kRounds = 25;
    // Sized once and never resized, so the event addresses the threads use stay fixed.
    std::vector<KEVENT> gates(kRounds), allThrough(kRounds);
    // Counts the threads past each gate. The atomic increment makes exactly one thread see the
    // final count.
    std::vector<std::atomic<int>> through(kRounds);
    std::vector<int> payload(kRounds, 0);  // plain: written before a gate opens, read after
    for (int r = 0; r < kRounds; r++) {
        KeInitializeEvent(&gates[r], NotificationEvent, FALSE);
        KeInitializeEvent(&allThrough[r], SynchronizationEvent, FALSE);
    }
    std::vector<std::atomic<PETHREAD>> objects(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++) {
        threads.push_back(platform::StartThread("gate waiter", [&, i] {
            PETHREAD self = PsGetCurrentThread();
            ObReferenceObject(self);
            // Each thread publishes its own referenced object, for the wait-all at the end.
            objects[i] = self;
            for (int r = 0; r < kRounds; r++) {
                EXPECT_EQ(WaitOne(&gates[r]), STATUS_SUCCESS);
                EXPECT_EQ(payload[r], r + 1);
                // Only the thread whose increment brings the count to eight sets that round's
                // event.
                if (through[r].fetch_add(1) + 1 == kWaiters) {
                    KeSetEvent(&allThrough[r], 0, FALSE);
                }
            }
        }));
    }
    for (int r = 0; r < kRounds; r++) {
        ASSERT_TRUE(WaitForIdle());  // every waiter is blocked on this round's gate
        payload[r] = r + 1;
        // Each gate is opened only once, so the set reports a previous state of zero.
        EXPECT_EQ(KeSetEvent(&gates[r], 0, FALSE), 0);
        // The next round starts only after all eight threads are past this gate.
        EXPECT_EQ(WaitOne(&allThrough[r]), STATUS_SUCCESS);
        EXPECT_EQ(through[r].load(), kWaiters);
    }
    // The threads end concurrently; a wait-all on all of them (more than three: wait blocks given).
    std::vector<PVOID> ended;
    for (auto& object : objects) {
        ended.push_back(object.load());
    }
    // Eight objects are more than the thread's built-in wait blocks, so an array is supplied.
    KWAIT_BLOCK blocks[kWaiters];
    // Returns once every thread has ended. After that, each thread object stays signalled.
    EXPECT_EQ(WaitMany(ended, WaitAll, nullptr, blocks), STATUS_SUCCESS);
    for (auto& thread : threads) {
        thread.join();
    }
    // Drops the reference each thread took on its own object.
    for (PVOID object : ended) {
        ObDereferenceObject(object);
    }
}

}  // namespace
