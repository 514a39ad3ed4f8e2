// The byte-range lock package under contention: threads lock (waiting and failing at once),
// unlock and cancel one another's waiting requests on one state; every request completes exactly
// once and the state ends empty.

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;

// The fixture gives each request an id. Completed and Unlocked count the callbacks, and every sent
// request is kept so it can be cancelled and then checked at the end.
class FileLockConcurrencyTest : public KernelTest {
protected:
    static constexpr int kThreads = 4;
    static constexpr int kRounds = 400;
    // At most one request is sent per round, so 4 * 400 = 1600 ids, numbered from 0, fit in
    // completions_.
    static constexpr int kMaxRequests = kThreads * kRounds;

    // Counts each request's completions; the requests stay allocated until the test ends, so a
    // cancel racing a completion never touches freed memory.
    static NTSTATUS NTAPI Completed(PVOID Context, PIRP Irp) {
        // Context is the fixture pointer that Send passes to FsRtlProcessFileLock.
        auto* self = static_cast<FileLockConcurrencyTest*>(Context);
        // SystemBuffer carries the request's id, set by Send, not a buffer address.
        auto id = reinterpret_cast<ULONG_PTR>(Irp->AssociatedIrp.SystemBuffer);
        // Counted per id, so the final check can require exactly one completion for each request.
        self->completions_[id]++;
        if (Irp->IoStatus.Status == STATUS_SUCCESS) {
            self->succeeded_++;
        }
        return STATUS_SUCCESS;
    }

    static VOID NTAPI Unlocked(PVOID Context, PFILE_LOCK_INFO) {
        static_cast<FileLockConcurrencyTest*>(Context)->unlocks_++;
    }

    PIRP Send(UCHAR minor, PFILE_OBJECT file, ULONGLONG offset, PLARGE_INTEGER length, UCHAR flags) {
        ULONG_PTR id = nextId_++;
        PIRP irp = IoAllocateIrp(1, FALSE);
        // Moves to the one allocated stack location, so that IoGetCurrentIrpStackLocation returns
        // it for filling in.
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_LOCK_CONTROL;
        sp->MinorFunction = minor;
        sp->Flags = flags;
        sp->FileObject = file;
        sp->Parameters.LockControl.Length = length;
        sp->Parameters.LockControl.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
        irp->Tail.Overlay.Thread = requester_;
        irp->AssociatedIrp.SystemBuffer = reinterpret_cast<PVOID>(id);
        {
            // Other threads read sent_ to pick requests to cancel, so the push is made under
            // sentLock_.
            std::lock_guard guard(sentLock_);
            sent_.push_back(irp);
        }
        // The request is recorded before it is processed, so every request, whether completed at
        // once or left waiting, can be cancelled and checked later.
        FsRtlProcessFileLock(&lock_, irp, this);
        return irp;
    }

    FILE_LOCK lock_{};
    PETHREAD requester_ = nullptr;
    std::atomic<ULONG_PTR> nextId_{0};
    std::atomic<int> completions_[kMaxRequests + 1]{};
    std::atomic<int> succeeded_{0};
    std::atomic<int> unlocks_{0};
    std::mutex sentLock_;
    std::vector<PIRP> sent_;
};

TEST_F(FileLockConcurrencyTest, LocksRaceUnlocksAndCancels) {
    // Completed and Unlocked are the routines the package calls back with the fixture as context.
    FsRtlInitializeFileLock(&lock_, Completed, Unlocked);
    requester_ = PsGetCurrentThread();
    PEPROCESS process = PsGetCurrentProcess();
    // Each thread uses its own file object, so its FsRtlFastUnlockAll releases only that thread's
    // locks.
    FILE_OBJECT files[kThreads]{};
    LARGE_INTEGER lengths[4];
    for (int i = 0; i < 4; i++) {
        lengths[i].QuadPart = i * 3;  // 0, 3, 6, 9: zero-length ones too
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(platform::StartThread("locker " + std::to_string(t), [&, t] {
            // Seeding with t + 1 gives each thread a different, repeatable sequence of choices.
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            for (int i = 0; i < kRounds; i++) {
                ULONGLONG offset = random() % 32;
                PLARGE_INTEGER length = &lengths[random() % 4];
                UCHAR exclusive = (random() % 2) ? SL_EXCLUSIVE_LOCK : 0;
                // Five choices: lock failing at once, lock waiting, unlock one range, unlock all
                // for this thread's file, or cancel a random request.
                switch (random() % 5) {
                    case 0:
                        Send(IRP_MN_LOCK, &files[t], offset, length, exclusive | SL_FAIL_IMMEDIATELY);
                        break;
                    case 1:
                        Send(IRP_MN_LOCK, &files[t], offset, length, exclusive);
                        break;
                    case 2:
                        Send(IRP_MN_UNLOCK_SINGLE, &files[t], offset, length, 0);
                        break;
                    case 3:
                        FsRtlFastUnlockAll(&lock_, &files[t], process, this);
                        break;
                    default: {
                        PIRP victim = nullptr;
                        {
                            std::lock_guard guard(sentLock_);
                            if (!sent_.empty()) {
                                // The victim may belong to any thread and may already have
                                // completed.
                                victim = sent_[random() % sent_.size()];
                            }
                        }
                        if (victim != nullptr) {
                            IoCancelIrp(victim);
                        }
                        break;
                    }
                }
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // What still waits ends by cancellation; the granted locks go with their handles.
    for (PIRP irp : sent_) {
        IoCancelIrp(irp);
    }
    // After every sent request has been cancelled, no lock request is left waiting.
    EXPECT_FALSE(FsRtlAreThereWaitingFileLocks(&lock_));
    for (auto& file : files) {
        FsRtlFastUnlockAll(&lock_, &file, process, this);
    }
    EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&lock_));
    // Once every lock is gone, the state's lock information must be back to nullptr.
    EXPECT_EQ(lock_.LockInformation, nullptr);

    for (PIRP irp : sent_) {
        auto id = reinterpret_cast<ULONG_PTR>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_EQ(completions_[id].load(), 1) << "request " << id;
        IoFreeIrp(irp);
    }
    // At least one success and one unlock callback show the run reached granted locks and not only
    // failures and cancels.
    EXPECT_GT(succeeded_.load(), 0);
    EXPECT_GT(unlocks_.load(), 0);
    FsRtlUninitializeFileLock(&lock_);
}

}  // namespace
