// The byte-range lock state's life cycle: initialised empty with its routines, uninitialised once;
// what the verifier reports of states initialised twice, uninitialised twice, freed while live or
// left at a test's end.

#include <cstring>

#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;

class FileLockTest : public KernelTest {};

NTSTATUS NTAPI CompleteLock(PVOID, PIRP) {
    return STATUS_SUCCESS;
}

TEST_F(FileLockTest, AnInitialisedStateIsEmptyWithItsRoutines) {
    FILE_LOCK lock;
    std::memset(&lock, 0xA5, sizeof(lock));  // whatever the memory held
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
    EXPECT_VIOLATION(FsRtlUninitializeFileLock(&lock), "file-lock-not-initialised");
    FsRtlInitializeFileLock(&lock, nullptr, nullptr);
    EXPECT_VIOLATION(FsRtlInitializeFileLock(&lock, nullptr, nullptr), "file-lock-initialised-twice");
    FsRtlUninitializeFileLock(&lock);
    EXPECT_VIOLATION(FsRtlUninitializeFileLock(&lock), "file-lock-not-initialised");

    auto* inPool = static_cast<PFILE_LOCK>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FILE_LOCK), 'kcLT'));
    FsRtlInitializeFileLock(inPool, nullptr, nullptr);
    EXPECT_VIOLATION(ExFreePoolWithTag(inPool, 'kcLT'), "free-live-file-lock");

    FILE_LOCK left{};
    uint64_t mark = platform::verifier::NextSerial();
    FsRtlInitializeFileLock(&left, nullptr, nullptr);
    EXPECT_VIOLATION(platform::verifier::CheckLeaks(mark), "file-lock-leak");
    FsRtlUninitializeFileLock(&left);
}

}  // namespace
