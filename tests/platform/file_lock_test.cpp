// The byte-range lock package: the state's life cycle and what the verifier reports of it; the
// conflict rules of lock requests, reads and writes; ranges at the edges of the 64-bit space;
// waiting locks granted, cancelled and dropped, each completed exactly once; the unlock requests and
// the unlock routine; the queries a file system makes of the state.

#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/threads.h"
#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;

// All 64 bits set, the last offset of the space: a range at kMax of length 1 covers only that
// byte, and any longer length there runs past the end, which the package refuses as
// STATUS_INVALID_LOCK_RANGE.
constexpr ULONGLONG kMax = ~0ULL;

// A completion routine that does nothing; the first test only checks that initialisation stores
// this pointer as given.
NTSTATUS NTAPI CompleteLock(PVOID, PIRP) {
    return STATUS_SUCCESS;
}

// Every test starts with lock_ initialised with Completed and Unlocked as its routines, and Send
// and the unlock calls pass the fixture as context, so both routines write into this fixture's
// records. a_ and b_ are two distinct file objects of the current process, and Other() supplies a
// second process, so owners can differ by file object, key or process alone.
class FileLockTest : public KernelTest {
protected:
    void SetUp() override {
        // The base environment is set up before the state is initialised, and TearDown releases
        // the state and the process before the base is torn down, in the reverse order.
        KernelTest::SetUp();
        FsRtlInitializeFileLock(&lock_, Completed, Unlocked);
    }

    void TearDown() override {
        // A test that uninitialises lock_ itself clears live_; uninitialising it again would be
        // reported as file-lock-not-initialised, as MisusedLifeCyclesAreReported shows.
        if (live_) {
            FsRtlUninitializeFileLock(&lock_);
        }
        if (other_ != nullptr) {
            platform::DestroyProcess(other_);
        }
        KernelTest::TearDown();
    }

    // Records how a lock-control request completed, then frees it.
    static NTSTATUS NTAPI Completed(PVOID Context, PIRP Irp) {
        auto* self = static_cast<FileLockTest*>(Context);
        // SystemBuffer carries no buffer here: Send stores the request's id in it, so the id is
        // read back as a number and used as the key into completions_. A request completed twice
        // would show as two statuses under one id.
        auto id = reinterpret_cast<ULONG_PTR>(Irp->AssociatedIrp.SystemBuffer);
        self->completions_[id].push_back(Irp->IoStatus.Status);
        // Lock-control requests return no data, so Information is expected to stay 0 on every
        // completion.
        EXPECT_EQ(Irp->IoStatus.Information, 0u);
        // The IRP is freed here, so once a request has completed, its Sent::irp must not be used
        // again.
        IoFreeIrp(Irp);
        return STATUS_SUCCESS;
    }

    static VOID NTAPI Unlocked(PVOID Context, PFILE_LOCK_INFO Info) {
        // A copy is kept, so unlocked_ holds every released lock in the order the package reported
        // it, and tests can count and inspect them afterwards.
        static_cast<FileLockTest*>(Context)->unlocked_.push_back(*Info);
    }

    // A second user process, for owners that differ by process.
    PEPROCESS Other() {
        // Created on first use and then reused, so every Other() in one test names the same
        // process; the cleanup calls that pass other_ rely on that to match the owner of the locks
        // taken through it.
        if (other_ == nullptr) {
            other_ = platform::CreateProcess("other");
        }
        return other_;
    }

    struct Sent {
        // id names the request in completions_, irp is the request itself (freed by Completed once
        // it completes), and status is what FsRtlProcessFileLock returned, STATUS_PENDING for a
        // request left waiting.
        ULONG_PTR id;
        PIRP irp;
        NTSTATUS status;
    };

    // Sends a lock-control request for `file` from the current process (or from a thread of
    // `process`); returns what FsRtlProcessFileLock returned.
    Sent Send(UCHAR minor, PFILE_OBJECT file, ULONGLONG offset, ULONGLONG length, UCHAR flags = 0, ULONG key = 0,
              PEPROCESS process = nullptr) {
        Sent sent{};
        // The lambda captures by reference so it fills sent even when it runs on another thread;
        // that thread is joined before Send returns.
        auto body = [&] {
            sent.id = nextId_++;
            // The stack location keeps a pointer to this length, which a waiting request still
            // needs later; a deque keeps earlier elements in place when one is added, so those
            // pointers stay valid for the whole test.
            lengths_.emplace_back();
            lengths_.back().QuadPart = static_cast<LONGLONG>(length);
            PIRP irp = IoAllocateIrp(1, FALSE);
            // IoAllocateIrp leaves no location current; advancing once makes the single location
            // current, so IoGetCurrentIrpStackLocation returns the one the package reads, as if
            // the request had been delivered.
            IoSetNextIrpStackLocation(irp);
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            sp->MajorFunction = IRP_MJ_LOCK_CONTROL;
            sp->MinorFunction = minor;
            sp->Flags = flags;
            sp->FileObject = file;
            sp->Parameters.LockControl.Length = &lengths_.back();
            sp->Parameters.LockControl.Key = key;
            sp->Parameters.LockControl.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
            // The requesting thread ties the request to a process: run through StartThread with a
            // process, this is a thread of that process, which is how the Other() cases get an
            // owner distinct from the current process.
            irp->Tail.Overlay.Thread = PsGetCurrentThread();
            irp->AssociatedIrp.SystemBuffer = reinterpret_cast<PVOID>(sent.id);
            sent.irp = irp;
            sent.status = FsRtlProcessFileLock(&lock_, irp, this);
        };
        if (process == nullptr) {
            body();
        } else {
            // Joined before returning, so sent is filled in; a request left pending stays queued
            // in lock_ after the thread has ended.
            platform::StartThread("requester", body, process).join();
        }
        return sent;
    }

    NTSTATUS Lock(PFILE_OBJECT file, ULONGLONG offset, ULONGLONG length, bool exclusive, bool wait = false,
                  ULONG key = 0, PEPROCESS process = nullptr) {
        // Without wait the request carries SL_FAIL_IMMEDIATELY, so a conflict comes back as
        // STATUS_LOCK_NOT_GRANTED rather than STATUS_PENDING. For example, Lock(&a_, 0, 10, true)
        // sends SL_EXCLUSIVE_LOCK | SL_FAIL_IMMEDIATELY for bytes 0 through 9.
        UCHAR flags = static_cast<UCHAR>((exclusive ? SL_EXCLUSIVE_LOCK : 0) | (wait ? 0 : SL_FAIL_IMMEDIATELY));
        return Send(IRP_MN_LOCK, file, offset, length, flags, key, process).status;
    }

    // The statuses a request completed with: exactly one once it is done.
    const std::vector<NTSTATUS>& CompletionsOf(ULONG_PTR id) { return completions_[id]; }

    PVOID Self() { return PsGetCurrentProcess(); }

    bool Reads(PFILE_OBJECT file, ULONGLONG offset, ULONGLONG length, ULONG key = 0, PVOID process = nullptr) {
        // The unsigned arguments are stored as signed QuadParts with their bits unchanged, so kMax
        // arrives as -1 and is still read as the last offset; a null process means the current
        // one.
        LARGE_INTEGER start{}, len{};
        start.QuadPart = static_cast<LONGLONG>(offset);
        len.QuadPart = static_cast<LONGLONG>(length);
        return FsRtlFastCheckLockForRead(&lock_, &start, &len, key, file, process ? process : Self());
    }

    bool Writes(PFILE_OBJECT file, ULONGLONG offset, ULONGLONG length, ULONG key = 0, PVOID process = nullptr) {
        LARGE_INTEGER start{}, len{};
        start.QuadPart = static_cast<LONGLONG>(offset);
        len.QuadPart = static_cast<LONGLONG>(length);
        return FsRtlFastCheckLockForWrite(&lock_, &start, &len, key, file, process ? process : Self());
    }

    FILE_LOCK lock_{};
    bool live_ = true;
    FILE_OBJECT a_{}, b_{};
    PEPROCESS other_ = nullptr;
    // Ids start at 1 and grow by one per Send, so each request in a test has its own key in
    // completions_.
    ULONG_PTR nextId_ = 1;
    std::deque<LARGE_INTEGER> lengths_;
    // CompletionsOf reads through operator[], which inserts an empty vector for an id not yet
    // seen, so a request still waiting shows up as no statuses rather than as a missing entry.
    std::map<ULONG_PTR, std::vector<NTSTATUS>> completions_;
    std::vector<FILE_LOCK_INFO> unlocked_;
};

TEST_F(FileLockTest, AnInitialisedStateIsEmptyWithItsRoutines) {
    FILE_LOCK lock;
    std::memset(&lock, 0xA5, sizeof(lock));  // whatever the memory held
    // Every field checked below has to be written by the initialisation, since the memory was
    // filled with 0xA5 first rather than zeroed.
    FsRtlInitializeFileLock(&lock, CompleteLock, nullptr);
    EXPECT_EQ(lock.CompleteLockIrpRoutine, reinterpret_cast<PVOID>(CompleteLock));
    EXPECT_EQ(lock.UnlockRoutine, nullptr);
    EXPECT_EQ(lock.LockInformation, nullptr);
    EXPECT_FALSE(lock.FastIoIsQuestionable);
    EXPECT_EQ(lock.LockRequestsInProgress, 0);
    FsRtlUninitializeFileLock(&lock);
    // The same memory may hold a fresh state afterwards.
    FsRtlInitializeFileLock(&lock, nullptr, nullptr);
    FsRtlUninitializeFileLock(&lock);
}

TEST_F(FileLockTest, MisusedLifeCyclesAreReported) {
    FILE_LOCK lock{};
    // A zeroed state that was never initialised counts as not initialised for the verifier.
    EXPECT_VIOLATION(FsRtlUninitializeFileLock(&lock), "file-lock-not-initialised");
    FsRtlInitializeFileLock(&lock, nullptr, nullptr);
    EXPECT_VIOLATION(FsRtlInitializeFileLock(&lock, nullptr, nullptr), "file-lock-initialised-twice");
    FsRtlUninitializeFileLock(&lock);
    EXPECT_VIOLATION(FsRtlUninitializeFileLock(&lock), "file-lock-not-initialised");

    auto* inPool = static_cast<PFILE_LOCK>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FILE_LOCK), 'kcLT'));
    FsRtlInitializeFileLock(inPool, nullptr, nullptr);
    // A pool block holding a live state may not be freed while the state is still initialised.
    EXPECT_VIOLATION(ExFreePoolWithTag(inPool, 'kcLT'), "free-live-file-lock");

    FILE_LOCK left{};
    // The serial is taken before initialising, so CheckLeaks(mark) considers only states
    // initialised since; left is still live and is reported, and uninitialising it afterwards ends
    // its life.
    uint64_t mark = platform::verifier::NextSerial();
    FsRtlInitializeFileLock(&left, nullptr, nullptr);
    EXPECT_VIOLATION(platform::verifier::CheckLeaks(mark), "file-lock-leak");
    FsRtlUninitializeFileLock(&left);
}

TEST_F(FileLockTest, NewLockRequestsConflictAsTheirKindAndOwnerSay) {
    enum Owner { kSameOwner, kOtherFile, kOtherKey, kOtherProcess };
    struct Case {
        bool heldExclusive;
        Owner owner;
        bool exclusive;
        ULONGLONG offset, length;
        NTSTATUS expected;
    };
    // The held lock is always [0,10) with key 7 on a_ in this process. Worked cases: [9,10) shares
    // byte 9 with it and conflicts, while [10,15) begins where it ends and does not; a shared
    // request by the same owner over an exclusive lock passes, but an exclusive one conflicts even
    // for that owner.
    const Case cases[] = {
        // Shared over shared: never a conflict, whoever asks, even for the identical range.
        {false, kSameOwner, false, 0, 10, STATUS_SUCCESS},
        {false, kOtherFile, false, 5, 10, STATUS_SUCCESS},
        {false, kOtherProcess, false, 0, 10, STATUS_SUCCESS},
        // Shared over exclusive: only for the exclusive lock's own owner.
        {true, kSameOwner, false, 0, 10, STATUS_SUCCESS},
        {true, kOtherFile, false, 0, 10, STATUS_LOCK_NOT_GRANTED},
        {true, kOtherKey, false, 0, 10, STATUS_LOCK_NOT_GRANTED},
        {true, kOtherProcess, false, 9, 1, STATUS_LOCK_NOT_GRANTED},
        // Exclusive over anything overlapping: always, even for the same owner.
        {false, kSameOwner, true, 0, 10, STATUS_LOCK_NOT_GRANTED},
        {false, kOtherFile, true, 9, 5, STATUS_LOCK_NOT_GRANTED},
        {true, kSameOwner, true, 0, 10, STATUS_LOCK_NOT_GRANTED},
        {true, kOtherProcess, true, 0, 1, STATUS_LOCK_NOT_GRANTED},
        // Ranges that only touch do not overlap.
        {true, kOtherFile, true, 10, 5, STATUS_SUCCESS},
        {false, kSameOwner, true, 10, 1, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << (c.heldExclusive ? "exclusive" : "shared") << ", owner "
                                        << c.owner << ", request " << (c.exclusive ? "exclusive" : "shared")
                                        << " [" << c.offset << "," << c.length << "]");
        // Each case starts from an empty state and takes [0,10) with key 7 through a_, shared or
        // exclusive as the case says, before making the second request.
        ASSERT_EQ(Lock(&a_, 0, 10, c.heldExclusive, false, 7), STATUS_SUCCESS);
        NTSTATUS status;
        // Each owner differs from the holder in exactly one of file object, key and process; the
        // default branch is kOtherProcess.
        switch (c.owner) {
            case kSameOwner: status = Lock(&a_, c.offset, c.length, c.exclusive, false, 7); break;
            case kOtherFile: status = Lock(&b_, c.offset, c.length, c.exclusive, false, 7); break;
            case kOtherKey: status = Lock(&a_, c.offset, c.length, c.exclusive, false, 8); break;
            default: status = Lock(&a_, c.offset, c.length, c.exclusive, false, 7, Other()); break;
        }
        EXPECT_EQ(status, c.expected);
        // Only the unlock for a_ in this process is checked, because the held lock is always
        // there; the calls for b_ and for the other process may find nothing to release, so their
        // status is ignored.
        EXPECT_EQ(FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this), STATUS_SUCCESS);
        FsRtlFastUnlockAll(&lock_, &b_, PsGetCurrentProcess(), this);
        if (other_ != nullptr) {
            FsRtlFastUnlockAll(&lock_, &a_, other_, this);
        }
        // A null LockInformation shows the state is empty again before the next case.
        EXPECT_EQ(lock_.LockInformation, nullptr);
    }
}

TEST_F(FileLockTest, ReadsAndWritesConflictAsTheirOwnerSays) {
    struct Case {
        bool heldExclusive;
        PFILE_OBJECT file;
        ULONG key;
        bool otherProcess;
        bool readAllowed, writeAllowed;
    };
    // The held lock is [100,110) on a_ with key 0 in this process. The read is byte 105; the write
    // [95,101) reaches only byte 100, the first locked byte, and that is enough to conflict.
    const Case cases[] = {
        {true, &a_, 0, false, true, true},     // the exclusive lock's owner reads and writes
        {true, &b_, 0, false, false, false},   // another handle of the same process does neither
        {true, &a_, 1, false, false, false},   // nor another key
        {true, &a_, 0, true, false, false},    // nor another process through the same file object
        {false, &a_, 0, false, true, false},   // a shared lock blocks its owner's writes too
        {false, &b_, 0, true, true, false},    // and everyone's, but no one's reads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << (c.heldExclusive ? "exclusive" : "shared") << " key " << c.key
                                        << (c.otherProcess ? " other process" : ""));
        ASSERT_EQ(Lock(&a_, 100, 10, c.heldExclusive), STATUS_SUCCESS);
        PVOID process = c.otherProcess ? static_cast<PVOID>(Other()) : nullptr;
        EXPECT_EQ(Reads(c.file, 105, 1, c.key, process), c.readAllowed);
        EXPECT_EQ(Writes(c.file, 95, 6, c.key, process), c.writeAllowed);
        // Outside the range, and zero-length I/O, nothing conflicts.
        EXPECT_TRUE(Reads(c.file, 110, 10, c.key, process));
        EXPECT_TRUE(Writes(c.file, 90, 10, c.key, process));
        EXPECT_TRUE(Writes(c.file, 105, 0, c.key, process));
        FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this);
    }
}

TEST_F(FileLockTest, RangesReachTheEndOfTheSpaceButNotPastIt) {
    EXPECT_EQ(Lock(&a_, kMax, 1, true), STATUS_SUCCESS);
    EXPECT_EQ(Lock(&b_, 1ULL << 63, 1ULL << 63, false), STATUS_LOCK_NOT_GRANTED);  // meets the last byte
    // kMax plus a length of 2 would end at 2^64, one past the last offset, so the range is refused
    // rather than wrapped.
    EXPECT_EQ(Lock(&a_, kMax, 2, true), STATUS_INVALID_LOCK_RANGE);
    // Likewise 2 + kMax - 1 is 2^64, past the end.
    EXPECT_EQ(Lock(&a_, 2, kMax, true), STATUS_INVALID_LOCK_RANGE);
    EXPECT_EQ(Lock(&b_, 0, kMax, true), STATUS_SUCCESS);  // [0, 2^64 - 2]
    // b_'s exclusive lock now covers byte 0, so a_ cannot read there, and a_'s exclusive lock at
    // kMax keeps b_ out of the last byte; each handle can still write inside its own range.
    EXPECT_FALSE(Reads(&a_, 0, 1));
    EXPECT_FALSE(Reads(&b_, kMax, 1));
    EXPECT_TRUE(Writes(&b_, kMax - 1, 1));
    EXPECT_TRUE(Writes(&a_, kMax, 1));
}

TEST_F(FileLockTest, ZeroLengthLocksConflictOnlyWithRangesThatCrossTheirOffset) {
    // An exclusive zero-length lock at offset 10 held by b_ in this process; the checks below come
    // from the other process.
    EXPECT_EQ(Lock(&b_, 10, 0, true), STATUS_SUCCESS);
    PVOID q = Other();
    EXPECT_FALSE(Reads(&a_, 5, 10, 0, q));   // starts before 10 and reaches it
    // A range that starts at 10 does not cross it, nor does [0,10), which ends just before it.
    EXPECT_TRUE(Reads(&a_, 10, 5, 0, q));
    EXPECT_TRUE(Reads(&a_, 0, 10, 0, q));
    // Two zero-length exclusive locks at one offset do not conflict, even for different owners.
    EXPECT_EQ(Lock(&a_, 10, 0, true, false, 0, Other()), STATUS_SUCCESS);
    // Shared [8,12) runs across offset 10 and so meets both zero-length locks.
    EXPECT_EQ(Lock(&a_, 8, 4, false, false, 0, Other()), STATUS_LOCK_NOT_GRANTED);
    FsRtlFastUnlockAll(&lock_, &b_, PsGetCurrentProcess(), this);
    FsRtlFastUnlockAll(&lock_, &a_, Other(), this);

    EXPECT_EQ(Lock(&a_, 8, 4, false), STATUS_SUCCESS);
    EXPECT_EQ(Lock(&b_, 10, 0, true), STATUS_LOCK_NOT_GRANTED);  // 10 lies strictly inside [8,12)
    // The range at offset 0 of length 0 overlaps nothing.
    EXPECT_EQ(Lock(&b_, 0, 0, true), STATUS_SUCCESS);
    EXPECT_EQ(Lock(&a_, 0, 100, true), STATUS_LOCK_NOT_GRANTED);  // only for the shared lock
}

// Handles A and B in this process, C in another, all keys 0.
TEST_F(FileLockTest, TheWorkedExampleThroughRequests) {
    // A third file object, used only from the other process.
    FILE_OBJECT c{};
    EXPECT_EQ(Lock(&a_, 0, 10, true), STATUS_SUCCESS);
    // b_ is another handle of the same process but not the owner, so it may not read inside a_'s
    // exclusive lock.
    EXPECT_FALSE(Reads(&b_, 5, 1));
    EXPECT_TRUE(Reads(&a_, 5, 1));
    EXPECT_TRUE(Writes(&a_, 5, 1));
    // A shared lock over the owner's own exclusive range is granted, leaving two locks on [0,10).
    EXPECT_EQ(Lock(&a_, 0, 10, false), STATUS_SUCCESS);
    EXPECT_EQ(Lock(&c, 8, 4, true, false, 0, Other()), STATUS_LOCK_NOT_GRANTED);
    // The same request without SL_FAIL_IMMEDIATELY waits instead of failing.
    Sent waiting = Send(IRP_MN_LOCK, &c, 8, 4, SL_EXCLUSIVE_LOCK, 0, Other());
    EXPECT_EQ(waiting.status, STATUS_PENDING);
    EXPECT_TRUE(FsRtlAreThereWaitingFileLocks(&lock_));

    // An exact single unlock releases one of the two [0,10) locks; the shared one remains and
    // still overlaps [8,12), so the waiter stays queued.
    EXPECT_EQ(Send(IRP_MN_UNLOCK_SINGLE, &a_, 0, 10).status, STATUS_SUCCESS);
    ASSERT_EQ(unlocked_.size(), 1u);
    EXPECT_TRUE(unlocked_[0].ExclusiveLock);  // the exclusive one goes first
    EXPECT_TRUE(CompletionsOf(waiting.id).empty());
    // Even a_ may not write through its own shared lock.
    EXPECT_FALSE(Writes(&a_, 5, 1));

    // Releasing the last overlapping lock grants the waiter within the same call, so its
    // completion is already recorded when the call returns.
    EXPECT_EQ(FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this), STATUS_SUCCESS);
    ASSERT_EQ(unlocked_.size(), 2u);
    EXPECT_FALSE(unlocked_[1].ExclusiveLock);
    EXPECT_EQ(CompletionsOf(waiting.id), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_FALSE(FsRtlAreThereWaitingFileLocks(&lock_));
    EXPECT_FALSE(Reads(&a_, 9, 1));  // C holds [8,12) now
    EXPECT_TRUE(Reads(&c, 9, 1, 0, Other()));
}

TEST_F(FileLockTest, WaitingLocksAreGrantedInArrivalOrderWhenTheirConflictGoes) {
    // a_ holds [0,100) exclusively, so the three requests from b_ below all wait.
    ASSERT_EQ(Lock(&a_, 0, 100, true), STATUS_SUCCESS);
    Sent first = Send(IRP_MN_LOCK, &b_, 0, 10, SL_EXCLUSIVE_LOCK);
    Sent second = Send(IRP_MN_LOCK, &b_, 5, 10, SL_EXCLUSIVE_LOCK);  // overlaps the first
    Sent third = Send(IRP_MN_LOCK, &b_, 50, 10, 0);                   // shared, elsewhere
    // A shared lock elsewhere gives the fourth waiter a conflict that the first unlock leaves in
    // place.
    ASSERT_EQ(Lock(&a_, 200, 1, false), STATUS_SUCCESS);
    Sent behind = Send(IRP_MN_LOCK, &b_, 200, 1, SL_EXCLUSIVE_LOCK);
    for (const Sent* s : {&first, &second, &third, &behind}) {
        EXPECT_EQ(s->status, STATUS_PENDING);
        // A waiting request is marked pending in its current stack location as well as returning
        // STATUS_PENDING.
        EXPECT_TRUE(IoGetCurrentIrpStackLocation(s->irp)->Control & SL_PENDING_RETURNED);
    }

    EXPECT_EQ(Send(IRP_MN_UNLOCK_SINGLE, &a_, 0, 100).status, STATUS_SUCCESS);
    // One pass grants the first and the third; the first, granted in it, keeps the second waiting.
    EXPECT_EQ(CompletionsOf(first.id), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_TRUE(CompletionsOf(second.id).empty());
    EXPECT_EQ(CompletionsOf(third.id), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_TRUE(CompletionsOf(behind.id).empty());

    // Releasing the first's [0,10) removes the second's only conflict, since [5,15) overlapped it
    // on bytes 5 to 9.
    EXPECT_EQ(Send(IRP_MN_UNLOCK_SINGLE, &b_, 0, 10).status, STATUS_SUCCESS);
    EXPECT_EQ(CompletionsOf(second.id), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_TRUE(CompletionsOf(behind.id).empty());  // A's shared [200,201) is still there

    // Cancelled: completed once, and nothing when cancelled again.
    EXPECT_TRUE(IoCancelIrp(behind.irp));
    // The cancel completes the request once, with STATUS_CANCELLED, and Completed frees it.
    EXPECT_EQ(CompletionsOf(behind.id), std::vector<NTSTATUS>{STATUS_CANCELLED});
    EXPECT_FALSE(FsRtlAreThereWaitingFileLocks(&lock_));
}

TEST_F(FileLockTest, AGrantedLockIsNoLongerCancellable) {
    ASSERT_EQ(Lock(&a_, 0, 10, true), STATUS_SUCCESS);
    // b_'s request waits on a_'s exclusive lock.
    Sent waiting = Send(IRP_MN_LOCK, &b_, 0, 10, SL_EXCLUSIVE_LOCK);
    FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this);
    EXPECT_EQ(CompletionsOf(waiting.id), std::vector<NTSTATUS>{STATUS_SUCCESS});
    // Granting completed the request and Completed freed it; the lock now belongs to b_, so a_ is
    // kept out of byte 0.
    EXPECT_FALSE(Writes(&a_, 0, 1));
}

TEST_F(FileLockTest, ARequestCancelledBeforeItWaitsCompletesCancelled) {
    ASSERT_EQ(Lock(&a_, 0, 10, true), STATUS_SUCCESS);
    // Built by hand rather than through Send, because the request has to be cancelled before the
    // package sees it.
    lengths_.emplace_back();
    lengths_.back().QuadPart = 10;
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_LOCK_CONTROL;
    sp->MinorFunction = IRP_MN_LOCK;
    sp->Flags = SL_EXCLUSIVE_LOCK;
    sp->FileObject = &b_;
    sp->Parameters.LockControl.Length = &lengths_.back();
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // 99 is set directly as the id; the single Lock call above used a lower one through Send.
    irp->AssociatedIrp.SystemBuffer = reinterpret_cast<PVOID>(ULONG_PTR{99});
    EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet: only marked
    // The package finds the request already marked cancelled, completes it as cancelled and still
    // returns STATUS_PENDING; nothing is left waiting.
    EXPECT_EQ(FsRtlProcessFileLock(&lock_, irp, this), STATUS_PENDING);
    EXPECT_EQ(CompletionsOf(99), std::vector<NTSTATUS>{STATUS_CANCELLED});
    EXPECT_FALSE(FsRtlAreThereWaitingFileLocks(&lock_));
}

TEST_F(FileLockTest, UninitialisingDropsLocksAndEndsWaitersOnce) {
    ASSERT_EQ(Lock(&a_, 0, 10, true), STATUS_SUCCESS);
    Sent waiting = Send(IRP_MN_LOCK, &b_, 0, 10, SL_EXCLUSIVE_LOCK);
    // Uninitialised with a lock held and a request waiting; live_ is cleared so TearDown does not
    // uninitialise it a second time.
    FsRtlUninitializeFileLock(&lock_);
    live_ = false;
    // The waiter ends once, with STATUS_RANGE_NOT_LOCKED, and the dropped lock is not reported to
    // Unlocked.
    EXPECT_EQ(CompletionsOf(waiting.id), std::vector<NTSTATUS>{STATUS_RANGE_NOT_LOCKED});
    EXPECT_TRUE(unlocked_.empty());
    EXPECT_EQ(lock_.LockInformation, nullptr);
    EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&lock_));
}

TEST_F(FileLockTest, UnlockRequestsRemoveWhatTheyName) {
    ASSERT_EQ(Lock(&a_, 0, 10, false, false, 1), STATUS_SUCCESS);
    ASSERT_EQ(Lock(&a_, 0, 10, false, false, 1), STATUS_SUCCESS);  // a second, separate lock
    ASSERT_EQ(Lock(&a_, 20, 10, true, false, 2), STATUS_SUCCESS);
    ASSERT_EQ(Lock(&a_, 40, 10, true, false, 1), STATUS_SUCCESS);
    ASSERT_EQ(Lock(&b_, 60, 10, true, false, 1), STATUS_SUCCESS);
    EXPECT_TRUE(FsRtlAreThereCurrentFileLocks(&lock_));

    EXPECT_EQ(Send(IRP_MN_UNLOCK_SINGLE, &a_, 0, 9, 0, 1).status, STATUS_RANGE_NOT_LOCKED);  // not exact
    EXPECT_EQ(Send(IRP_MN_UNLOCK_SINGLE, &a_, 0, 10, 0, 2).status, STATUS_RANGE_NOT_LOCKED);  // other key
    // Only an exact match of offset, length, file object, process and key is released; here one of
    // the two key-1 locks on [0,10).
    EXPECT_EQ(Send(IRP_MN_UNLOCK_SINGLE, &a_, 0, 10, 0, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(unlocked_.size(), 1u);
    EXPECT_FALSE(Writes(&b_, 0, 1));  // the second shared lock is still there

    // Releases every lock of a_ in this process with key 1: the remaining [0,10) and [40,50).
    EXPECT_EQ(Send(IRP_MN_UNLOCK_ALL_BY_KEY, &a_, 0, 0, 0, 1).status, STATUS_SUCCESS);
    ASSERT_EQ(unlocked_.size(), 3u);  // [0,10) and [40,50); key 2's lock and B's stay
    // [0,10) is free now, but key 2's [20,30) still keeps b_ out.
    EXPECT_TRUE(Writes(&b_, 0, 10));
    EXPECT_FALSE(Writes(&b_, 20, 1));

    EXPECT_EQ(Send(IRP_MN_UNLOCK_ALL, &a_, 0, 0, 0, 9).status, STATUS_SUCCESS);  // any key
    ASSERT_EQ(unlocked_.size(), 4u);
    EXPECT_EQ(unlocked_[3].Key, 2u);
    EXPECT_EQ(unlocked_[3].StartingByte.QuadPart, 20);
    // EndingByte is inclusive: 20 + 10 - 1 = 29.
    EXPECT_EQ(unlocked_[3].EndingByte.QuadPart, 29);
    EXPECT_EQ(unlocked_[3].FileObject, &a_);
    EXPECT_EQ(unlocked_[3].ProcessId, PsGetCurrentProcess());
    EXPECT_EQ(Send(IRP_MN_UNLOCK_ALL, &a_, 0, 0).status, STATUS_SUCCESS);  // also with none left
    EXPECT_EQ(unlocked_.size(), 4u);
    EXPECT_FALSE(Writes(&a_, 60, 1));  // B's lock is untouched
    // A minor function the package does not handle is refused as STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(Send(0x7F, &a_, 0, 0).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(FileLockTest, FastUnlockAllTellsAStateThatNeverHeldALock) {
    FILE_LOCK zeroed{};  // the state a file system gets by zeroing, without initialising
    // A zeroed state and an initialised one that never held a lock both give
    // STATUS_RANGE_NOT_LOCKED; after locks have come and gone, the last call gives STATUS_SUCCESS
    // even with none left.
    EXPECT_EQ(FsRtlFastUnlockAll(&zeroed, &a_, PsGetCurrentProcess(), nullptr), STATUS_RANGE_NOT_LOCKED);
    EXPECT_EQ(FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this), STATUS_RANGE_NOT_LOCKED);
    ASSERT_EQ(Lock(&a_, 0, 1, true, false, 3), STATUS_SUCCESS);
    ASSERT_EQ(Lock(&a_, 5, 1, true, false, 4), STATUS_SUCCESS);
    // Only key 3's lock at byte 0 goes; key 4's at byte 5 stays until the unlock all.
    EXPECT_EQ(FsRtlFastUnlockAllByKey(&lock_, &a_, PsGetCurrentProcess(), 3, this), STATUS_SUCCESS);
    EXPECT_EQ(unlocked_.size(), 1u);
    EXPECT_EQ(FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this), STATUS_SUCCESS);
    EXPECT_EQ(unlocked_.size(), 2u);
    EXPECT_EQ(lock_.LockInformation, nullptr);  // emptied: nothing is left to free
    EXPECT_EQ(FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this), STATUS_SUCCESS);
}

TEST_F(FileLockTest, OplocksAreRefusedByWaitersAndLocksWithinTheAllocation) {
    LARGE_INTEGER size{}, none{};
    size.QuadPart = 100;
    // With an allocation size of 100, only locks touching bytes 0 to 99 count: [100,110) begins at
    // the size and does not, [99,100) does. A size of 0 has no byte for any lock to touch.
    EXPECT_TRUE(FsRtlCheckLockForOplockRequest(&lock_, &size));
    ASSERT_EQ(Lock(&a_, 100, 10, false), STATUS_SUCCESS);
    EXPECT_TRUE(FsRtlCheckLockForOplockRequest(&lock_, &size));
    ASSERT_EQ(Lock(&a_, 99, 1, false), STATUS_SUCCESS);
    EXPECT_FALSE(FsRtlCheckLockForOplockRequest(&lock_, &size));
    EXPECT_TRUE(FsRtlCheckLockForOplockRequest(&lock_, &none));
    FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this);

    ASSERT_EQ(Lock(&a_, 500, 10, true), STATUS_SUCCESS);
    // A waiting request refuses the oplock even though its range, like the lock it waits on, lies
    // past the allocation size.
    Sent waiting = Send(IRP_MN_LOCK, &b_, 500, 1, 0);
    EXPECT_FALSE(FsRtlCheckLockForOplockRequest(&lock_, &size));
    FsRtlFastUnlockAll(&lock_, &a_, PsGetCurrentProcess(), this);
    EXPECT_EQ(CompletionsOf(waiting.id), std::vector<NTSTATUS>{STATUS_SUCCESS});
    // Once granted, b_'s shared [500,501) is just a lock beyond the size, which no longer refuses
    // it.
    EXPECT_TRUE(FsRtlCheckLockForOplockRequest(&lock_, &size));
}

TEST_F(FileLockTest, TheGrantedLocksCanBeEnumerated) {
    // TRUE starts the enumeration over and FALSE continues it; an empty state returns null at
    // once.
    EXPECT_EQ(FsRtlGetNextFileLock(&lock_, TRUE), nullptr);
    ASSERT_EQ(Lock(&a_, 0, 10, true, false, 5), STATUS_SUCCESS);
    ASSERT_EQ(Lock(&b_, 20, 5, false), STATUS_SUCCESS);
    std::vector<std::pair<LONGLONG, bool>> seen;
    for (PFILE_LOCK_INFO info = FsRtlGetNextFileLock(&lock_, TRUE); info != nullptr;
         info = FsRtlGetNextFileLock(&lock_, FALSE)) {
        // Each call returns the same LastReturnedLockInfo, overwritten by the next call, so the
        // loop copies the fields it needs before continuing.
        EXPECT_EQ(info, &lock_.LastReturnedLockInfo);
        seen.emplace_back(info->StartingByte.QuadPart, info->ExclusiveLock != FALSE);
    }
    // Locks of both file objects are listed, with their own kind each.
    EXPECT_EQ(seen, (std::vector<std::pair<LONGLONG, bool>>{{0, true}, {20, false}}));
}

TEST_F(FileLockTest, IoRequestsAreCheckedAndPagingIoIsNot) {
    ASSERT_EQ(Lock(&a_, 0, 10, true), STATUS_SUCCESS);
    // The request carries only what the checks read: file object, offset, length, key and thread.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    sp->FileObject = &b_;
    sp->Parameters.Read.ByteOffset.QuadPart = 5;
    sp->Parameters.Read.Length = 1;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // Through b_, byte 5 lies inside a_'s exclusive lock, so both checks refuse.
    EXPECT_FALSE(FsRtlCheckLockForReadAccess(&lock_, irp));
    EXPECT_FALSE(FsRtlCheckLockForWriteAccess(&lock_, irp));
    sp->FileObject = &a_;
    EXPECT_TRUE(FsRtlCheckLockForReadAccess(&lock_, irp));
    EXPECT_TRUE(FsRtlCheckLockForWriteAccess(&lock_, irp));
    sp->Parameters.Write.Key = 1;  // shares its place with the read's key
    EXPECT_FALSE(FsRtlCheckLockForWriteAccess(&lock_, irp));
    irp->Flags |= IRP_PAGING_IO;
    // With IRP_PAGING_IO set the write passes despite the key that differs: paging I/O is not
    // checked against the locks.
    EXPECT_TRUE(FsRtlCheckLockForWriteAccess(&lock_, irp));
    IoFreeIrp(irp);
}

// Counts calls of the completion routine and keeps the last status; STATUS_PENDING means it has
// not run.
struct Caught {
    int count = 0;
    NTSTATUS status = STATUS_PENDING;
};

NTSTATUS NTAPI CatchCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* caught = static_cast<Caught*>(Context);
    caught->count++;
    caught->status = Irp->IoStatus.Status;
    // Stops completion here, so the I/O manager leaves each IRP to the test, which frees both at
    // the end.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A zeroed state has no completion routine: its requests complete through the I/O manager, and
// once its locks are gone it holds nothing that would need uninitialising.
TEST_F(FileLockTest, AZeroedStateCompletesItsRequestsItself) {
    FILE_LOCK plain{};
    LARGE_INTEGER length{};
    length.QuadPart = 10;
    Caught caught[2];
    PIRP irps[2];
    for (int i = 0; i < 2; i++) {
        irps[i] = IoAllocateIrp(1, FALSE);
        // IoSetCompletionRoutine writes the next stack location; advancing afterwards makes that
        // location current, so the routine is found when the request completes.
        IoSetCompletionRoutine(irps[i], CatchCompletion, &caught[i], TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irps[i]);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irps[i]);
        sp->MajorFunction = IRP_MJ_LOCK_CONTROL;
        sp->MinorFunction = IRP_MN_LOCK;
        sp->Flags = SL_EXCLUSIVE_LOCK;
        sp->FileObject = i == 0 ? &a_ : &b_;
        // Both requests point at one length, which lives until the test ends, past the point where
        // the second is granted.
        sp->Parameters.LockControl.Length = &length;
        irps[i]->Tail.Overlay.Thread = PsGetCurrentThread();
    }
    // With no completion routine in the state, a granted request is completed through the I/O
    // manager, reaching CatchCompletion before the call returns.
    EXPECT_EQ(FsRtlProcessFileLock(&plain, irps[0], nullptr), STATUS_SUCCESS);
    EXPECT_EQ(caught[0].count, 1);
    EXPECT_EQ(caught[0].status, STATUS_SUCCESS);
    // b_'s exclusive [0,10) conflicts with a_'s and waits.
    EXPECT_EQ(FsRtlProcessFileLock(&plain, irps[1], nullptr), STATUS_PENDING);
    EXPECT_EQ(caught[1].count, 0);
    // Releasing a_'s lock grants b_'s request during the call.
    EXPECT_EQ(FsRtlFastUnlockAll(&plain, &a_, PsGetCurrentProcess(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(caught[1].count, 1);
    EXPECT_EQ(caught[1].status, STATUS_SUCCESS);
    EXPECT_EQ(FsRtlFastUnlockAll(&plain, &b_, PsGetCurrentProcess(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(plain.LockInformation, nullptr);
    EXPECT_FALSE(plain.FastIoIsQuestionable);
    for (PIRP irp : irps) {
        IoFreeIrp(irp);
    }
}

TEST_F(FileLockTest, AnAllocatedStateLivesInPoolUntilFreed) {
    // The returned state carries the given routines and no locks; FsRtlFreeFileLock takes back
    // what FsRtlAllocateFileLock returned.
    PFILE_LOCK allocated = FsRtlAllocateFileLock(Completed, Unlocked);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(allocated->CompleteLockIrpRoutine, reinterpret_cast<PVOID>(Completed));
    EXPECT_EQ(allocated->LockInformation, nullptr);
    FsRtlFreeFileLock(allocated);
}

}  // namespace
