// The byte-range lock state's life cycle: FsRtlInitializeFileLock makes a FILE_LOCK empty and
// FsRtlUninitializeFileLock ends it, freeing the lock records it holds. The verifier knows every
// FILE_LOCK that was initialised and not uninitialised: initialised twice, uninitialised without
// being initialised, freed with its memory while initialised, or left at a driver's unload or a
// test's end are reported.

#include "ki.h"
#include "nt/fsrtl.h"
#include "platform/verifier.h"

namespace {

using platform::ki::Hex;

platform::verifier::LiveObjects& Live() {
    static auto* live = new platform::verifier::LiveObjects("file lock", "free-live-file-lock", "file-lock-leak");
    return *live;
}

}  // namespace

extern "C" VOID NTAPI FsRtlInitializeFileLock(PFILE_LOCK FileLock, PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                                              PUNLOCK_ROUTINE UnlockRoutine) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlInitializeFileLock");
    if (!Live().Begin(FileLock)) {
        platform::verifier::Report(0, "file-lock-initialised-twice",
                                   "the file lock at " + Hex(FileLock) +
                                       " is initialised again without being uninitialised");
    }
    RtlZeroMemory(FileLock, sizeof(*FileLock));
    FileLock->CompleteLockIrpRoutine = reinterpret_cast<PVOID>(CompleteLockIrpRoutine);
    FileLock->UnlockRoutine = reinterpret_cast<PVOID>(UnlockRoutine);
}

extern "C" VOID NTAPI FsRtlUninitializeFileLock(PFILE_LOCK FileLock) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlUninitializeFileLock");
    if (!Live().End(FileLock)) {
        platform::verifier::Report(0, "file-lock-not-initialised",
                                   "the file lock at " + Hex(FileLock) +
                                       " is uninitialised but is not initialised (uninitialised twice?)");
        return;
    }
    // No lock record exists before the lock package grants one: the state is simply empty again.
    FileLock->LockInformation = nullptr;
    FileLock->LastReturnedLock = nullptr;
    FileLock->FastIoIsQuestionable = FALSE;
}
