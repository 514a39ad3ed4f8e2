// The byte-range lock state's life cycle: FsRtlInitializeFileLock makes a FILE_LOCK empty and
// FsRtlUninitializeFileLock ends it, freeing the lock records it holds. The verifier knows every
// FILE_LOCK that was initialised and not uninitialised: initialised twice, uninitialised without
// being initialised, freed with its memory while initialised, or left at a driver's unload or a
// test's end are reported.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ki.h"
#include "nt/fsrtl.h"
#include "platform/verifier.h"

namespace {

using platform::ki::Hex;

struct Registry {
    std::mutex lock;
    std::map<PFILE_LOCK, uint64_t> live;  // the serial of each initialisation
};

void CheckFreedRange(const void* begin, size_t size, std::string_view what);
void CheckLeaks(uint64_t since);

Registry& R() {
    static auto* registry = [] {
        auto* state = new Registry;
        platform::verifier::RegisterFreedRangeCheck(CheckFreedRange);
        platform::verifier::RegisterLeakCheck(CheckLeaks);
        return state;
    }();
    return *registry;
}

// The memory of an initialised FILE_LOCK goes back: reported and forgotten.
void CheckFreedRange(const void* begin, size_t size, std::string_view what) {
    auto first = reinterpret_cast<ULONG_PTR>(begin);
    std::vector<std::string> messages;
    {
        std::lock_guard guard(R().lock);
        for (auto it = R().live.begin(); it != R().live.end();) {
            auto at = reinterpret_cast<ULONG_PTR>(it->first);
            if (at >= first && at < first + size) {
                messages.push_back(std::string(what) + " at " + Hex(begin) + " is freed while the file lock at " +
                                   Hex(it->first) + " is not uninitialised");
                it = R().live.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& message : messages) {
        platform::verifier::Report(0, "free-live-file-lock", message);
    }
}

void CheckLeaks(uint64_t since) {
    std::vector<std::string> messages;
    {
        std::lock_guard guard(R().lock);
        for (auto& [address, serial] : R().live) {
            if (serial > since) {
                messages.push_back("the file lock at " + Hex(address) + " was never uninitialised");
            }
        }
    }
    for (auto& message : messages) {
        platform::verifier::Report(0, "file-lock-leak", message);
    }
}

}  // namespace

extern "C" VOID NTAPI FsRtlInitializeFileLock(PFILE_LOCK FileLock, PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                                              PUNLOCK_ROUTINE UnlockRoutine) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlInitializeFileLock");
    bool twice = false;
    {
        std::lock_guard guard(R().lock);
        auto [it, made] = R().live.try_emplace(FileLock, 0);
        twice = !made;
        it->second = platform::verifier::NextSerial();
    }
    if (twice) {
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
    bool known = false;
    {
        std::lock_guard guard(R().lock);
        known = R().live.erase(FileLock) != 0;
    }
    if (!known) {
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
