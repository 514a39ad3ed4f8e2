// The oplock package: the per-stream oplock record and its life cycle.
//
// An OPLOCK is a pointer that stays null until the first grant. The package's record of an oplock
// is found through the OPLOCK's address: FsRtlInitializeOplock makes it, FsRtlUninitializeOplock
// ends it, so the verifier knows every oplock that was initialised and not uninitialised. The
// record holds what requests, breaks and checks work on (grants with their request IRPs, break
// notifications); uninitialising ends what it still holds as broken to none.
//
// The verifier reports an oplock initialised twice, uninitialised without being initialised (or
// twice), freed with its memory while initialised, and left initialised at a driver's unload or a
// test's end.

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ki.h"
#include "nt/fsrtl.h"
#include "nt/io.h"
#include "platform/verifier.h"

namespace {

using platform::ki::Hex;

// A held oplock: who holds it and the request that stays pending until it is broken or released.
struct Grant {
    enum class State { Granted, Breaking, ClosePending };
    PFILE_OBJECT Owner = nullptr;
    PVOID Key = nullptr;  // the owner's oplock key: the file object itself
    ULONG Level = 0;      // OPLOCK_LEVEL_CACHE_* bits of a granted level
    bool Legacy = true;   // a Level 1, Level 2, Batch or Filter grant
    PIRP RequestIrp = nullptr;
    State Current = State::Granted;
};

struct OplockRecord {
    std::list<Grant> Grants;
    std::vector<PIRP> BreakNotifyIrps;  // waiting for the end of a break
};

// The records of initialised oplocks; the verifier's view of their life cycles is Live().
struct Registry {
    std::mutex lock;
    std::map<POPLOCK, OplockRecord> oplocks;
};

Registry& R() {
    static auto* registry = new Registry;
    return *registry;
}

platform::verifier::LiveObjects& Live() {
    static auto* live = new platform::verifier::LiveObjects("oplock", "free-live-oplock", "oplock-leak");
    return *live;
}

// Legacy grant requests learn of a break to none through their Information.
constexpr ULONG_PTR kBrokenToNone = 8;

// Completes a request the record held, unless its cancel routine already owns it.
void CompleteHeld(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    if (IoSetCancelRoutine(irp, nullptr) == nullptr && irp->Cancel) {
        return;  // the cancel routine completes it
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

}  // namespace

extern "C" VOID NTAPI FsRtlInitializeOplock(POPLOCK Oplock) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlInitializeOplock");
    if (!Live().Begin(Oplock)) {
        platform::verifier::Report(0, "oplock-initialised-twice",
                                   "the oplock at " + Hex(Oplock) + " is initialised again without being uninitialised");
    }
    {
        // A record left by memory freed while its oplock was live is replaced too.
        std::lock_guard guard(R().lock);
        R().oplocks[Oplock] = OplockRecord{};
    }
    *Oplock = nullptr;
}

extern "C" VOID NTAPI FsRtlUninitializeOplock(POPLOCK Oplock) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlUninitializeOplock");
    if (!Live().End(Oplock)) {
        platform::verifier::Report(0, "oplock-not-initialised",
                                   "the oplock at " + Hex(Oplock) +
                                       " is uninitialised but is not initialised (uninitialised twice?)");
        return;
    }
    OplockRecord ended;
    {
        std::lock_guard guard(R().lock);
        auto it = R().oplocks.find(Oplock);
        if (it != R().oplocks.end()) {
            ended = std::move(it->second);
            R().oplocks.erase(it);
        }
    }
    // What the oplock still holds ends as broken to none.
    for (Grant& grant : ended.Grants) {
        if (grant.RequestIrp != nullptr) {
            CompleteHeld(grant.RequestIrp, STATUS_SUCCESS, grant.Legacy ? kBrokenToNone : 0);
        }
    }
    for (PIRP irp : ended.BreakNotifyIrps) {
        CompleteHeld(irp, STATUS_SUCCESS, 0);
    }
    *Oplock = nullptr;
}
