// Fast mutexes: the IRQL they raise and restore, TryToAcquire, handing the mutex to a waiter, the
// unsafe forms, the verifier's checks, and mutual exclusion under contention.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/actor.h"
#include "support/kernel_test.h"

namespace {

using vintafs::test::Actor;
using vintafs::test::KernelTest;
using vintafs::test::TookViolation;

// Waits until the platform clock reports idle, so a waiter woken by a release has run before the
// caller checks Waiting(). A false result fails the test.
void Settle() {
    EXPECT_TRUE(platform::clock::WaitForIdle());
}

// Each test starts with a freshly initialized mutex_.
class FastMutexTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ExInitializeFastMutex(&mutex_);
    }
    FAST_MUTEX mutex_;
};

// Both acquire forms are run from PASSIVE_LEVEL and from APC_LEVEL. Each must leave the thread at
// APC_LEVEL with all APCs disabled, and the release must return to exactly the entry level.
TEST_F(FastMutexTest, AcquireRaisesToApcLevelAndReleaseRestoresTheEntryIrql) {
    struct Form {
        const char* Name;
        void (*Acquire)(PFAST_MUTEX);
    };
    const Form forms[] = {
        {"ExAcquireFastMutex", [](PFAST_MUTEX m) { ExAcquireFastMutex(m); }},
        {"ExTryToAcquireFastMutex", [](PFAST_MUTEX m) { EXPECT_TRUE(ExTryToAcquireFastMutex(m)); }},
    };
    for (const Form& form : forms) {
        for (KIRQL entry : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL)}) {
            SCOPED_TRACE(std::string(form.Name) + " at IRQL " + std::to_string(entry));
            // At PASSIVE_LEVEL this raise leaves the IRQL where it is, so one loop covers both
            // entry levels.
            KfRaiseIrql(entry);
            form.Acquire(&mutex_);
            EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
            EXPECT_TRUE(KeAreAllApcsDisabled());
            ExReleaseFastMutex(&mutex_);
            EXPECT_EQ(KeGetCurrentIrql(), entry);
            // Lowered back each time, so the next entry level starts from PASSIVE_LEVEL.
            KeLowerIrql(PASSIVE_LEVEL);
        }
    }
}

// Each release restores the IRQL its own acquire found. The inner acquire found APC_LEVEL, set by
// the outer one, so only the outer release returns to PASSIVE_LEVEL.
TEST_F(FastMutexTest, NestedMutexesEachRestoreTheIrqlTheirOwnAcquireFound) {
    FAST_MUTEX inner;
    ExInitializeFastMutex(&inner);
    ExAcquireFastMutex(&mutex_);
    ExAcquireFastMutex(&inner);
    ExReleaseFastMutex(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL) << "the outer mutex is still held";
    ExReleaseFastMutex(&mutex_);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(FastMutexTest, TryToAcquireFailsWhileHeldAndLeavesTheIrqlUnchanged) {
    Actor holder("holder");
    // The holder actor owns the mutex during the loop, so this thread's TryToAcquire sees it held
    // by another owner and must fail without raising the IRQL.
    holder.Do([&] { ExAcquireFastMutex(&mutex_); });
    for (KIRQL entry : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL)}) {
        SCOPED_TRACE("IRQL " + std::to_string(entry));
        KfRaiseIrql(entry);
        EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex_));
        EXPECT_EQ(KeGetCurrentIrql(), entry);
        KeLowerIrql(PASSIVE_LEVEL);
    }
    holder.Do([&] { ExReleaseFastMutex(&mutex_); });
    // Once the holder has released, the same call succeeds from PASSIVE_LEVEL.
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex_));
    ExReleaseFastMutex(&mutex_);
}

// Two waiters block behind this thread's hold. One release must wake exactly one of them, and
// ownership passes straight to it: the mutex is never seen free in between.
TEST_F(FastMutexTest, ReleaseHandsTheMutexToOneWaiter) {
    Actor first("first waiter"), second("second waiter");
    KIRQL irqlSeen[2] = {PASSIVE_LEVEL, PASSIVE_LEVEL};
    ExAcquireFastMutex(&mutex_);
    first.Do([&] {
        ExAcquireFastMutex(&mutex_);
        irqlSeen[0] = KeGetCurrentIrql();
    });
    second.Do([&] {
        ExAcquireFastMutex(&mutex_);
        irqlSeen[1] = KeGetCurrentIrql();
    });
    EXPECT_TRUE(first.Waiting());
    EXPECT_TRUE(second.Waiting());

    ExReleaseFastMutex(&mutex_);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    Settle();
    // Comparing the two bools is true only when one waiter is still blocked and the other has
    // woken.
    EXPECT_NE(first.Waiting(), second.Waiting()) << "exactly one waiter owns it";
    // A failed try here shows the woken waiter owns the mutex, not that it was left free.
    EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex_));

    // The woken actor is the one no longer waiting, and it holds the mutex.
    Actor& owner = first.Waiting() ? second : first;
    Actor& other = first.Waiting() ? first : second;
    owner.Do([&] { ExReleaseFastMutex(&mutex_); });
    EXPECT_FALSE(other.Waiting());
    other.Do([&] { ExReleaseFastMutex(&mutex_); });
    // Each waiter records the IRQL right after its acquire returns. Both must be at APC_LEVEL,
    // even the one that got the mutex by hand-off.
    EXPECT_EQ(irqlSeen[0], APC_LEVEL);
    EXPECT_EQ(irqlSeen[1], APC_LEVEL);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex_));
    ExReleaseFastMutex(&mutex_);
}

// Both release forms are tried on a free mutex and on one held by another thread. Each must be
// reported and leave the IRQL and the ownership as they were.
TEST_F(FastMutexTest, ReleaseByANonOwnerIsReportedAndChangesNothing) {
    struct Release {
        const char* Name;
        void (*Call)(PFAST_MUTEX);
    };
    const Release releases[] = {
        {"ExReleaseFastMutex", [](PFAST_MUTEX m) { ExReleaseFastMutex(m); }},
        {"ExReleaseFastMutexUnsafe", [](PFAST_MUTEX m) { ExReleaseFastMutexUnsafe(m); }},
    };
    Actor holder("holder");
    for (const Release& release : releases) {
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::string(release.Name) + (held ? " of a mutex another thread holds" : " of a free mutex"));
            if (held) {
                holder.Do([&] { ExAcquireFastMutex(&mutex_); });
            }
            // The stray release is made from APC_LEVEL, the level an owner would be at, so the
            // following check can tell whether the call changed the IRQL.
            KfRaiseIrql(APC_LEVEL);
            EXPECT_VIOLATION(release.Call(&mutex_), "fast-mutex-not-owned");
            EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL) << "the IRQL the owner saved is not applied";
            BOOLEAN got = ExTryToAcquireFastMutex(&mutex_);
            // The try succeeds only when the mutex was free, showing the stray release neither
            // freed a held mutex nor broke a free one.
            EXPECT_EQ(got != FALSE, !held);
            if (got) {
                ExReleaseFastMutex(&mutex_);
            }
            KeLowerIrql(PASSIVE_LEVEL);
            if (held) {
                holder.Do([&] { ExReleaseFastMutex(&mutex_); });
            }
            // After the stray release the mutex still excludes: one holder at a time.
            EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex_));
            EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex_));
            ExReleaseFastMutex(&mutex_);
        }
    }
}

// Acquiring at DISPATCH_LEVEL gives exactly one report. The release still restores the entry
// level, DISPATCH_LEVEL, because that is the level this acquire found.
TEST_F(FastMutexTest, AcquireAboveApcLevelIsReportedOnce) {
    KfRaiseIrql(DISPATCH_LEVEL);
    ExAcquireFastMutex(&mutex_);
    EXPECT_TRUE(TookViolation("ExAcquireFastMutex called at IRQL 2"));
    // Zero pending after TookViolation shows that call took the only report.
    EXPECT_EQ(platform::verifier::Pending(), 0u) << "one report for one fault";
    ExReleaseFastMutex(&mutex_);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
}

// The unsafe forms never change the IRQL. They run without a report inside a critical or guarded
// region, or at APC_LEVEL. At PASSIVE_LEVEL with kernel APCs enabled, or at DISPATCH_LEVEL, they
// are reported, yet the mutex still excludes the other thread.
TEST_F(FastMutexTest, UnsafeFormsLeaveTheIrqlAloneAndNeedKernelApcsDisabled) {
    struct Context {
        const char* Name;
        void (*Enter)();
        void (*Leave)();
        const char* Violation;  // nullptr: allowed
    };
    const Context contexts[] = {
        {"critical region", [] { KeEnterCriticalRegion(); }, [] { KeLeaveCriticalRegion(); }, nullptr},
        {"guarded region", [] { KeEnterGuardedRegion(); }, [] { KeLeaveGuardedRegion(); }, nullptr},
        {"APC_LEVEL", [] { KfRaiseIrql(APC_LEVEL); }, [] { KeLowerIrql(PASSIVE_LEVEL); }, nullptr},
        {"PASSIVE_LEVEL with kernel APCs enabled", [] {}, [] {}, "fast-mutex-apcs-enabled"},
        {"DISPATCH_LEVEL in a critical region",
         [] {
             KeEnterCriticalRegion();
             KfRaiseIrql(DISPATCH_LEVEL);
         },
         [] {
             KeLowerIrql(PASSIVE_LEVEL);
             KeLeaveCriticalRegion();
         },
         "ExAcquireFastMutexUnsafe called at IRQL 2"},
    };
    Actor other("other thread");
    for (const Context& context : contexts) {
        SCOPED_TRACE(context.Name);
        context.Enter();
        // The level is read after Enter, so the checks compare against the context's own level,
        // such as DISPATCH_LEVEL in the last row.
        KIRQL entry = KeGetCurrentIrql();
        ExAcquireFastMutexUnsafe(&mutex_);
        EXPECT_EQ(KeGetCurrentIrql(), entry);
        // Starts TRUE, so the check fails unless the other thread's try actually ran and returned
        // FALSE.
        BOOLEAN otherGotIt = TRUE;
        other.Do([&] { otherGotIt = ExTryToAcquireFastMutex(&mutex_); });
        EXPECT_FALSE(otherGotIt);
        ExReleaseFastMutexUnsafe(&mutex_);
        EXPECT_EQ(KeGetCurrentIrql(), entry);
        context.Leave();
        if (context.Violation != nullptr) {
            EXPECT_TRUE(TookViolation(context.Violation));
        }
        // Zero pending shows each context produced at most the one report that TookViolation took.
        EXPECT_EQ(platform::verifier::Pending(), 0u);
        platform::verifier::Take();
    }
}

// The critical region comes first because the unsafe forms report when kernel APCs are enabled.
TEST_F(FastMutexTest, UnsafeReleaseHandsTheMutexToAWaiter) {
    Actor waiter("waiter");
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(&mutex_);
    waiter.Do([&] { ExAcquireFastMutexUnsafe(&mutex_); });
    EXPECT_TRUE(waiter.Waiting());
    ExReleaseFastMutexUnsafe(&mutex_);
    Settle();
    EXPECT_FALSE(waiter.Waiting());
    // After Settle, the woken waiter owns the mutex, so this thread's try must fail.
    EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex_));
    waiter.Do([&] { ExReleaseFastMutexUnsafe(&mutex_); });
    KeLeaveCriticalRegion();
}

// A second acquire by the owning thread must end the process with the bug check message. Both the
// safe and the unsafe form are checked, each in its own death-test child.
TEST(FastMutexDeathTest, RecursiveAcquireIsABugCheck) {
    EXPECT_DEATH(
        {
            FAST_MUTEX mutex;
            ExInitializeFastMutex(&mutex);
            ExAcquireFastMutex(&mutex);
            ExAcquireFastMutex(&mutex);
        },
        "BUG CHECK 0x000000C4");
    EXPECT_DEATH(
        {
            FAST_MUTEX mutex;
            ExInitializeFastMutex(&mutex);
            KeEnterCriticalRegion();
            ExAcquireFastMutexUnsafe(&mutex);
            ExAcquireFastMutexUnsafe(&mutex);
        },
        "BUG CHECK 0x000000C4");
}

class FastMutexConcurrencyTest : public FastMutexTest {};

// Four threads each run 2000 rounds. The form each round uses is (t + i) % 3, so at any moment
// different threads mix the safe, try and unsafe forms on one mutex.
TEST_F(FastMutexConcurrencyTest, EveryFormExcludesEveryOther) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    long counter = 0;  // plain: only the mutex protects it (ThreadSanitizer checks this)
    std::atomic<int> wrongIrql{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(platform::StartThread("contender " + std::to_string(t), [&, t] {
            for (int i = 0; i < kRounds; i++) {
                switch ((t + i) % 3) {
                    case 0:
                        ExAcquireFastMutex(&mutex_);
                        counter++;
                        ExReleaseFastMutex(&mutex_);
                        break;
                    case 1:
                        // A failed try must leave the thread at PASSIVE_LEVEL before it falls back
                        // to the blocking acquire.
                        if (!ExTryToAcquireFastMutex(&mutex_)) {
                            if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                                wrongIrql++;
                            }
                            ExAcquireFastMutex(&mutex_);
                        }
                        counter++;
                        ExReleaseFastMutex(&mutex_);
                        break;
                    case 2:
                        KeEnterCriticalRegion();
                        ExAcquireFastMutexUnsafe(&mutex_);
                        counter++;
                        ExReleaseFastMutexUnsafe(&mutex_);
                        KeLeaveCriticalRegion();
                        break;
                }
                // After each round's release, the thread must be back at PASSIVE_LEVEL.
                if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                    wrongIrql++;
                }
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 threads times 2000 rounds gives 8000, reached only if no increment was lost to two holders
    // at once.
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(wrongIrql.load(), 0);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex_)) << "free at the end";
    ExReleaseFastMutex(&mutex_);
}

}  // namespace
