// Remove locks: acquisitions counted over a bias, refused once removal begins, and the remover
// waiting for the last release; what the verifier reports about their misuse.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "support/kernel_test.h"
#include "support/waiter.h"

namespace {

using namespace vintafs::test;
using namespace std::chrono_literals;

// Builds a tag from a small integer. The tests only need distinct pointer values, and passing the
// same integer again stands for the same tag.
PVOID Tag(ULONG_PTR value) {
    return reinterpret_cast<PVOID>(value);
}

// Reads the count with a sequentially consistent atomic load, because in the concurrency tests
// other threads change it at the same time. A lock just initialised reads 1, the bias, so each
// held acquisition adds one on top of it.
LONG Count(PIO_REMOVE_LOCK lock) {
    return __atomic_load_n(&lock->Common.IoCount, __ATOMIC_SEQ_CST);
}

class RemoveLockTest : public KernelTest {};

// Each case gets a fresh lock, runs the misuse inside EXPECT_VIOLATION expecting the named rule,
// lets After restore or check the lock, and then requires no further pending reports, so a misuse
// that is reported twice fails too.
TEST_F(RemoveLockTest, MisuseIsReported) {
    struct Case {
        const char* Rule;
        // The limit that the held-too-long case sets to 1; the cases that leave it at 0 expect no
        // report from it.
        ULONG MaxLockedMinutes;
        // The limit that the watermark case sets to 2; the cases that leave it at 0 expect no
        // report from it even with several holds.
        ULONG HighWatermark;
        std::function<void(PIO_REMOVE_LOCK)> Misuse;
        std::function<void(PIO_REMOVE_LOCK)> After;  // undoes what is left, checks what must hold
    };
    const Case cases[] = {
        {"remove-lock-release-unheld", 0, 0, [](PIO_REMOVE_LOCK lock) { IoReleaseRemoveLock(lock, Tag(1)); },
         [](PIO_REMOVE_LOCK lock) { EXPECT_EQ(Count(lock), 1) << "the bias stays"; }},
        {"remove-lock-tag", 0, 0,
         [](PIO_REMOVE_LOCK lock) {
             // The count goes from the bias of 1 to 2 here. The release under another tag is
             // reported, but After still finds the count back at 1.
             ASSERT_EQ(IoAcquireRemoveLock(lock, Tag(1)), STATUS_SUCCESS);
             IoReleaseRemoveLock(lock, Tag(2));
         },
         [](PIO_REMOVE_LOCK lock) { EXPECT_EQ(Count(lock), 1); }},
        {"remove-lock-high-watermark", 0, 2,
         [](PIO_REMOVE_LOCK lock) {
             // With a watermark of 2, the count runs 2, 3, 4. Every acquisition is still granted,
             // so exceeding the watermark is reported rather than refused.
             for (ULONG_PTR tag : {1, 2, 3}) {
                 EXPECT_EQ(IoAcquireRemoveLock(lock, Tag(tag)), STATUS_SUCCESS);
             }
         },
         [](PIO_REMOVE_LOCK lock) {
             // Drops all three holds so the lock ends at its bias and the loop's pending check
             // sees nothing new.
             for (ULONG_PTR tag : {1, 2, 3}) {
                 IoReleaseRemoveLock(lock, Tag(tag));
             }
         }},
        {"remove-lock-held-too-long", 1, 0,
         [](PIO_REMOVE_LOCK lock) {
             // The first hold starts at the simulated time of this call.
             ASSERT_EQ(IoAcquireRemoveLock(lock, Tag(1)), STATUS_SUCCESS);
             // Moves the simulated clock one minute past the limit of 1 without releasing, so the
             // next call on the lock finds a hold older than allowed.
             platform::clock::Advance(2min);
             // The report is expected inside Misuse, so it comes no later than this second
             // acquisition, which is still granted.
             ASSERT_EQ(IoAcquireRemoveLock(lock, Tag(2)), STATUS_SUCCESS);
         },
         [](PIO_REMOVE_LOCK lock) {
             IoReleaseRemoveLock(lock, Tag(1));
             IoReleaseRemoveLock(lock, Tag(2));
         }},
        {"remove-lock-wait-unheld", 0, 0, [](PIO_REMOVE_LOCK lock) { IoReleaseRemoveLockAndWait(lock, Tag(1)); },
         [](PIO_REMOVE_LOCK lock) {
             // The misused release-and-wait still drops the bias and marks the lock removed, so
             // the count is 0 and later acquisitions are refused.
             EXPECT_EQ(Count(lock), 0);
             EXPECT_EQ(IoAcquireRemoveLock(lock, Tag(2)), STATUS_DELETE_PENDING);
         }},
        {"remove-lock-wait-twice", 0, 0,
         [](PIO_REMOVE_LOCK lock) {
             // Count 2; the release-and-wait that follows drops both the hold and the bias without
             // waiting.
             ASSERT_EQ(IoAcquireRemoveLock(lock, Tag(1)), STATUS_SUCCESS);
             IoReleaseRemoveLockAndWait(lock, Tag(1));
             EXPECT_EQ(platform::verifier::Pending(), 0u) << "a proper removal is quiet";
             // The lock is already removed and the count is 0, so this second release-and-wait is
             // the one reported.
             IoReleaseRemoveLockAndWait(lock, Tag(1));
         },
         [](PIO_REMOVE_LOCK lock) { EXPECT_EQ(Count(lock), 0); }},
        {"remove-lock-size", 0, 0,
         [](PIO_REMOVE_LOCK lock) {
             // Passes the size of the common block instead of the whole lock. The call fails and,
             // as After checks, leaves the count at the bias of 1.
             EXPECT_NE(IoAcquireRemoveLockEx(lock, Tag(1), __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK_COMMON_BLOCK)),
                       STATUS_SUCCESS);
         },
         [](PIO_REMOVE_LOCK lock) { EXPECT_EQ(Count(lock), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rule);
        // A fresh heap lock per case, so a case that leaves the lock removed or oddly counted
        // cannot affect the next one.
        auto lock = std::make_unique<IO_REMOVE_LOCK>();
        IoInitializeRemoveLock(lock.get(), 'tseT', c.MaxLockedMinutes, c.HighWatermark);
        EXPECT_VIOLATION(c.Misuse(lock.get()), c.Rule);
        c.After(lock.get());
        EXPECT_EQ(platform::verifier::Pending(), 0u);
    }
}

TEST_F(RemoveLockTest, RemovalRefusesNewAcquisitions) {
    auto lock = std::make_unique<IO_REMOVE_LOCK>();
    IoInitializeRemoveLock(lock.get(), 'tseT', 0, 0);
    EXPECT_EQ(Count(lock.get()), 1);
    EXPECT_FALSE(lock->Common.Removed);
    // Tags may repeat: each acquisition is released once.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(IoAcquireRemoveLock(lock.get(), Tag(7)), STATUS_SUCCESS);
    }
    // One bias plus three holds. The repeated tag is counted once per acquisition, not merged.
    EXPECT_EQ(Count(lock.get()), 4);
    IoReleaseRemoveLock(lock.get(), Tag(7));
    // Two of the three tag-7 holds are gone, leaving the count at 2.
    IoReleaseRemoveLock(lock.get(), Tag(7));
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);  // acquire and release are allowed up to DISPATCH_LEVEL
    EXPECT_EQ(IoAcquireRemoveLock(lock.get(), Tag(8)), STATUS_SUCCESS);
    IoReleaseRemoveLock(lock.get(), Tag(8));
    KeLowerIrql(irql);
    // Release-and-wait drops the caller's hold and the bias together, so the count goes from 2 to
    // 0 and the call returns at once.
    IoReleaseRemoveLockAndWait(lock.get(), Tag(7));  // the last acquisition: no wait
    EXPECT_TRUE(lock->Common.Removed);
    EXPECT_EQ(Count(lock.get()), 0);
    // Once removed, an acquisition is refused and, as the next check shows, leaves the count
    // untouched rather than adding and undoing.
    EXPECT_EQ(IoAcquireRemoveLock(lock.get(), Tag(9)), STATUS_DELETE_PENDING);
    EXPECT_EQ(Count(lock.get()), 0);
}

class RemoveLockConcurrency : public KernelTest {};

// This thread plays T1 and holds the lock. T2 acquires, then removes, dropping its own hold and
// the bias, so it waits with the count at 1 until T1 releases. T3 arrives while T2 waits and is
// refused.
TEST_F(RemoveLockConcurrency, TheTimelineOfTheNotes) {
    auto lock = std::make_unique<IO_REMOVE_LOCK>();
    IoInitializeRemoveLock(lock.get(), 'tseT', 0, 0);
    PIO_REMOVE_LOCK l = lock.get();
    ASSERT_EQ(IoAcquireRemoveLock(l, Tag(1)), STATUS_SUCCESS);  // T1: count 2
    EXPECT_EQ(Count(l), 2);
    std::atomic<NTSTATUS> t2Acquired{STATUS_PENDING};
    Waiter t2([&] {
        t2Acquired = IoAcquireRemoveLock(l, Tag(2));  // count 3
        IoReleaseRemoveLockAndWait(l, Tag(2));
        return STATUS_SUCCESS;
    }, "T2");
    // Lets T2 run until it blocks in the release-and-wait.
    platform::clock::WaitForIdle();
    EXPECT_EQ(t2Acquired, STATUS_SUCCESS);
    EXPECT_FALSE(t2.Done()) << "T2 waits for T1's acquisition";
    EXPECT_TRUE(__atomic_load_n(&l->Common.Removed, __ATOMIC_SEQ_CST));
    // 3 minus T2's hold and the bias leaves only T1's hold.
    EXPECT_EQ(Count(l), 1);

    // The count is still nonzero, yet T3 is refused because the removed flag is already set.
    Waiter t3([&] { return IoAcquireRemoveLock(l, Tag(3)); }, "T3");
    platform::clock::WaitForIdle();
    ASSERT_TRUE(t3.Done());
    EXPECT_EQ(t3.Status(), STATUS_DELETE_PENDING);
    EXPECT_EQ(Count(l), 1);
    EXPECT_FALSE(t2.Done());

    IoReleaseRemoveLock(l, Tag(1));  // count 0: the event lets T2 go
    platform::clock::WaitForIdle();
    EXPECT_TRUE(t2.Done());
    EXPECT_EQ(Count(l), 0);
}

TEST_F(RemoveLockConcurrency, NoAcquisitionOutlivesTheRemoval) {
    auto lock = std::make_unique<IO_REMOVE_LOCK>();
    IoInitializeRemoveLock(lock.get(), 'tseT', 0, 0);
    PIO_REMOVE_LOCK l = lock.get();
    // The workers loop until refused. Their only way out is STATUS_DELETE_PENDING, so the joins
    // below also prove that removal stops every worker.
    constexpr int kWorkers = 4;
    // Above zero only between an acquisition and its release, so the remover returning while it is
    // nonzero means a hold outlived the wait.
    std::atomic<int> inside{0};
    std::atomic<int> granted{0};
    // Set only after the release-and-wait returns; a grant seen after it went past the removal.
    std::atomic<bool> removed{false};
    std::atomic<int> lateGrants{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
        workers.push_back(platform::StartThread("worker", [&, w] {
            for (ULONG_PTR round = 1;; round++) {
                // Puts the worker index in the upper half and the round in the lower, so no two
                // holds alive at once share a tag.
                PVOID tag = Tag((ULONG_PTR(w) << 32) | round);
                NTSTATUS status = IoAcquireRemoveLock(l, tag);
                if (status == STATUS_DELETE_PENDING) {
                    return;
                }
                if (removed) {
                    lateGrants++;
                }
                inside++;
                granted++;
                inside--;
                IoReleaseRemoveLock(l, tag);
            }
        }));
    }
    // Waits for 200 grants so that removal races with workers that are actively acquiring and
    // releasing.
    while (granted < kWorkers * 50) {
        std::this_thread::yield();
    }
    // The remover takes its own hold, as a driver does before removal, and the release-and-wait
    // then blocks until every worker hold is released.
    ASSERT_EQ(IoAcquireRemoveLock(l, Tag(~ULONG_PTR(0))), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(l, Tag(~ULONG_PTR(0)));
    EXPECT_EQ(inside, 0) << "an acquisition was still held when the remover went on";
    removed = true;
    for (auto& worker : workers) {
        worker.join();
    }
    // Any acquisition granted after the removal would have been counted here.
    EXPECT_EQ(lateGrants, 0);
    EXPECT_EQ(Count(l), 0);
}

}  // namespace
