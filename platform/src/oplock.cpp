// The oplock package: grants, breaks, acknowledgements and the operations that wait for them.
//
// An OPLOCK is a pointer that stays null until the first grant (or atomic reservation) and then
// points at the package's record of the stream. The record is found through the OPLOCK's
// address: FsRtlInitializeOplock makes it, FsRtlUninitializeOplock ends it, so the verifier knows
// every oplock that was initialised and not uninitialised. A record holds the grants (each with
// its owner file object, key and pending request IRP), the operations waiting for a break to be
// acknowledged, the FSCTL_OPLOCK_BREAK_NOTIFY requests, the recorded keys and the atomic
// reservations. Keys are always the file objects themselves.
//
// One package spin lock guards every record. Nothing the package calls out to runs under it:
// IoCompleteRequest, the completion routines of waiting operations and the post routine all run
// after it is released, so they may take the file system's resources or call back into the
// package. The cost is that a post routine runs before the waiter is queued; what happened to the
// break meanwhile is looked at again once it returns, and an operation whose break ended meanwhile
// has its completion routine called at once (before the check returns STATUS_PENDING).
//
// Every IRP the package holds (a request IRP of a grant, a break-notify request, a waiting
// operation) has the package's cancel routine and an entry in the table of held IRPs. Whoever
// clears the cancel routine owns the IRP: the package when it ends the IRP's wait, the cancel
// routine otherwise. A holder that loses that race leaves the entry behind as an orphan detached
// from its record (the grant or waiter it stood for is gone), and the cancel routine completes it
// as cancelled.
//
// The verifier reports an oplock initialised twice, uninitialised without being initialised (or
// twice), uninitialised while it still holds grants or waiting operations, freed with its memory
// while initialised, and left initialised at a driver's unload or a test's end; and an operation
// that has waited longer than the acknowledgement limit (platform/oplock.h) of virtual time.

#include <algorithm>
#include <array>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ki.h"
#include "nt/fsrtl.h"
#include "nt/io.h"
#include "platform/oplock.h"
#include "platform/verifier.h"

namespace {

using platform::ki::Hex;

constexpr ULONG kRead = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG kHandle = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG kWrite = OPLOCK_LEVEL_CACHE_WRITE;

// Information classes of set-information requests that break oplocks.
constexpr ULONG kFileRenameInformation = 10;
constexpr ULONG kFileLinkInformation = 11;
constexpr ULONG kFileDispositionInformation = 13;
constexpr ULONG kFileAllocationInformation = 19;
constexpr ULONG kFileEndOfFileInformation = 20;
constexpr ULONG kFileValidDataLengthInformation = 39;
constexpr ULONG kFileShortNameInformation = 40;
constexpr ULONG kFileDispositionInformationEx = 64;
constexpr ULONG kFileRenameInformationEx = 65;
constexpr ULONG kDispositionExDelete = 0x1;

enum class Kind { Level1, Level2, Batch, Filter, Granular };
enum class GrantState { Granted, Breaking, ClosePending };

struct Grant {
    uint64_t Id = 0;
    Kind Type = Kind::Level1;
    PFILE_OBJECT Owner = nullptr;
    PVOID Key = nullptr;    // the owner's oplock key: the file object itself
    ULONG Level = 0;        // granular: the OPLOCK_LEVEL_CACHE_* bits held
    PIRP Irp = nullptr;     // the pending request IRP while Granted
    GrantState State = GrantState::Granted;
    ULONG BreakTo = 0;      // Breaking: the level offered (a legacy break to Level 2 offers kRead)
    uint64_t BreakSerial = 0;  // tells one break of the grant from the next
};

// A break a waiting operation waits for: the grant and which of its breaks.
struct AwaitedBreak {
    uint64_t GrantId;
    uint64_t BreakSerial;
};

// An operation held back until the breaks it waits for are acknowledged. A blocking waiter lives
// on the waiting thread's stack and is woken through Event; a queued one lives in host memory
// until its completion routine is called.
struct Waiter {
    bool Blocking = false;
    PIRP Irp = nullptr;
    PVOID Context = nullptr;
    POPLOCK_WAIT_COMPLETE_ROUTINE Complete = nullptr;
    std::vector<AwaitedBreak> Awaited;
    ULONGLONG Since = 0;  // interrupt time the wait began
    bool Reported = false;
    UCHAR Major = 0;
    KEVENT Event{};
    NTSTATUS Result = STATUS_PENDING;
};

struct OplockRecord {
    uint64_t Serial = 0;
    std::list<Grant> Grants;  // in the order granted
    std::list<Waiter*> Waiters;  // in the order of arrival
    std::list<PIRP> Notifies;    // FSCTL_OPLOCK_BREAK_NOTIFY requests waiting for breaks to end
    std::unordered_map<PFILE_OBJECT, PVOID> Keys;
    std::unordered_set<PFILE_OBJECT> Reservations;
};

// An IRP the package holds with its cancel routine. Record is null for an orphan.
enum class HeldKind { Request, Notify, Waiting };
struct Held {
    HeldKind What;
    OplockRecord* Record;
    uint64_t GrantId;
    Waiter* W;
};

// An IRP to complete, or a waiter to resume, once the package lock is released.
struct Completion {
    PIRP Irp;
    NTSTATUS Status;
    ULONG_PTR Information;
};

struct Deferred {
    std::vector<Completion> Completions;
    std::vector<std::pair<Waiter*, NTSTATUS>> Resumes;

    void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
        Completions.push_back({irp, status, information});
    }

    // Completes first (the breaks a check signals reach their holders before the check returns),
    // then resumes the waiters in the order they were released.
    void Run() {
        for (const Completion& c : Completions) {
            c.Irp->IoStatus.Status = c.Status;
            c.Irp->IoStatus.Information = c.Information;
            IoCompleteRequest(c.Irp, IO_DISK_INCREMENT);
        }
        for (auto [waiter, status] : Resumes) {
            if (waiter->Blocking) {
                // The waiter's frame may be gone as soon as the event is set.
                waiter->Result = status;
                KeSetEvent(&waiter->Event, IO_NO_INCREMENT, FALSE);
                continue;
            }
            PIRP irp = waiter->Irp;
            PVOID context = waiter->Context;
            POPLOCK_WAIT_COMPLETE_ROUTINE complete = waiter->Complete;
            delete waiter;
            irp->IoStatus.Status = status;
            if (status != STATUS_SUCCESS) {
                irp->IoStatus.Information = 0;
            }
            complete(context, irp);
        }
    }
};

// Package state, all under the package lock.
struct Package {
    std::map<POPLOCK, std::unique_ptr<OplockRecord>> Oplocks;
    std::unordered_map<PIRP, Held> HeldIrps;
    uint64_t NextSerial = 0;
    ULONGLONG AckWaitLimit = static_cast<ULONGLONG>(platform::oplock::kDefaultAckWaitLimit.count()) * 10000;
    // The timer that finds waits longer than the limit; armed for the earliest such deadline.
    KTIMER HangTimer{};
    KDPC HangDpc{};
    bool HangTimerReady = false;
    ULONGLONG HangTimerDue = 0;  // 0: not armed
    size_t Waiting = 0;          // waiters of every oplock: the hang timer looks for them only then
};

KSPIN_LOCK packageLock = 0;

Package& P() {
    static auto* package = new Package;
    return *package;
}

platform::verifier::LiveObjects& Live() {
    static auto* live = new platform::verifier::LiveObjects("oplock", "free-live-oplock", "oplock-leak");
    return *live;
}

// Scoped package lock.
class Locked {
public:
    Locked() { KeAcquireSpinLock(&packageLock, &irql_); }
    ~Locked() { KeReleaseSpinLock(&packageLock, irql_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    KIRQL irql_ = PASSIVE_LEVEL;
};

OplockRecord* Find(POPLOCK Oplock) {
    auto it = P().Oplocks.find(Oplock);
    return it == P().Oplocks.end() ? nullptr : it->second.get();
}

bool IsBreaking(const Grant& g) {
    return g.State != GrantState::Granted;
}

bool BreakInProgress(const OplockRecord* record) {
    return record != nullptr &&
           std::any_of(record->Grants.begin(), record->Grants.end(), [](const Grant& g) { return IsBreaking(g); });
}

bool IsLegacy(Kind k) {
    return k != Kind::Granular;
}

bool IsExclusive(const Grant& g) {
    switch (g.Type) {
        case Kind::Level1:
        case Kind::Batch:
        case Kind::Filter:
            return true;
        case Kind::Level2:
            return false;
        default:
            return (g.Level & kWrite) != 0;
    }
}

bool HoldsHandleCaching(const Grant& g) {
    return g.Type == Kind::Batch || g.Type == Kind::Filter || (g.Type == Kind::Granular && (g.Level & kHandle));
}

VOID NTAPI CancelHeld(PDEVICE_OBJECT, PIRP Irp);

// Takes a held IRP back from its cancel routine. False when the cancel routine already has it:
// the entry stays, as an orphan, for the cancel routine to complete.
bool TakeIrp(PIRP irp) {
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
        P().HeldIrps.erase(irp);
        return true;
    }
    P().HeldIrps[irp].Record = nullptr;
    return false;
}

// Holds an IRP with the package's cancel routine, after marking it pending unless the calling
// thread waits for it. False when it was cancelled before: then it is not held and the caller
// ends it as cancelled.
bool HoldIrp(PIRP irp, Held held, bool markPending = true) {
    if (markPending) {
        IoMarkIrpPending(irp);
    }
    P().HeldIrps[irp] = held;
    IoSetCancelRoutine(irp, CancelHeld);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        P().HeldIrps.erase(irp);
        return false;
    }
    return true;
}

PREQUEST_OPLOCK_OUTPUT_BUFFER OutputOf(PIRP irp) {
    return static_cast<PREQUEST_OPLOCK_OUTPUT_BUFFER>(irp->AssociatedIrp.SystemBuffer);
}

void FillOutput(PIRP irp, ULONG original, ULONG now, ULONG flags, ACCESS_MASK access = 0, USHORT share = 0) {
    PREQUEST_OPLOCK_OUTPUT_BUFFER out = OutputOf(irp);
    RtlZeroMemory(out, sizeof(*out));
    out->StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
    out->StructureLength = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER);
    out->OriginalOplockLevel = original;
    out->NewOplockLevel = now;
    out->Flags = flags;
    out->AccessMode = access;
    out->ShareMode = share;
}

// Completes a grant's request IRP as broken to none, when the grant ends without a break: at
// uninitialisation (`closed` false) or at the cleanup of its handle.
void EndRequestIrp(Grant& g, bool closed, Deferred& d) {
    if (g.Irp == nullptr) {
        return;
    }
    if (TakeIrp(g.Irp)) {
        if (IsLegacy(g.Type)) {
            d.Complete(g.Irp, STATUS_SUCCESS, FILE_OPLOCK_BROKEN_TO_NONE);
        } else {
            FillOutput(g.Irp, g.Level, 0, 0);
            d.Complete(g.Irp, closed ? STATUS_OPLOCK_HANDLE_CLOSED : STATUS_SUCCESS,
                       sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
        }
    }
    g.Irp = nullptr;
}

Grant* FindGrant(OplockRecord* record, uint64_t id) {
    for (Grant& g : record->Grants) {
        if (g.Id == id) {
            return &g;
        }
    }
    return nullptr;
}

void ArmHangTimer();

bool Satisfied(OplockRecord* record, const Waiter* w) {
    for (const AwaitedBreak& awaited : w->Awaited) {
        const Grant* g = FindGrant(record, awaited.GrantId);
        if (g != nullptr && g->BreakSerial == awaited.BreakSerial && IsBreaking(*g)) {
            return false;
        }
    }
    return true;
}

// Releases, in arrival order, every waiter whose breaks are all over, and ends the break-notify
// requests once no break is in progress.
void Settle(OplockRecord* record, Deferred& d) {
    for (auto it = record->Waiters.begin(); it != record->Waiters.end();) {
        Waiter* w = *it;
        if (!Satisfied(record, w)) {
            ++it;
            continue;
        }
        it = record->Waiters.erase(it);
        P().Waiting--;
        if (TakeIrp(w->Irp)) {
            d.Resumes.emplace_back(w, STATUS_SUCCESS);
        }
    }
    if (!BreakInProgress(record)) {
        for (PIRP irp : record->Notifies) {
            if (TakeIrp(irp)) {
                d.Complete(irp, STATUS_SUCCESS, 0);
            }
        }
        record->Notifies.clear();
    }
    ArmHangTimer();
}

// ---------------------------------------------------------------------------------------------
// The acknowledgement-wait limit.

std::string MajorName(UCHAR major) {
    static const char* const names[] = {"CREATE", "CREATE_NAMED_PIPE", "CLOSE", "READ", "WRITE",
                                        "QUERY_INFORMATION", "SET_INFORMATION", "QUERY_EA", "SET_EA",
                                        "FLUSH_BUFFERS", "QUERY_VOLUME_INFORMATION", "SET_VOLUME_INFORMATION",
                                        "DIRECTORY_CONTROL", "FILE_SYSTEM_CONTROL", "DEVICE_CONTROL",
                                        "INTERNAL_DEVICE_CONTROL", "SHUTDOWN", "LOCK_CONTROL", "CLEANUP"};
    return major < std::size(names) ? std::string("IRP_MJ_") + names[major] : "major function " + std::to_string(major);
}

VOID NTAPI HangCheck(PKDPC, PVOID, PVOID, PVOID);

// Arms the hang timer for the earliest deadline of a wait not yet reported, or cancels it when
// there is none. Package lock held.
void ArmHangTimer() {
    Package& p = P();
    ULONGLONG earliest = 0;
    for (auto it = p.Waiting != 0 ? p.Oplocks.begin() : p.Oplocks.end(); it != p.Oplocks.end(); ++it) {
        for (const Waiter* w : it->second->Waiters) {
            if (!w->Reported && (earliest == 0 || w->Since + p.AckWaitLimit < earliest)) {
                earliest = w->Since + p.AckWaitLimit;
            }
        }
    }
    if (earliest == p.HangTimerDue) {
        return;
    }
    if (!p.HangTimerReady) {
        KeInitializeTimer(&p.HangTimer);
        KeInitializeDpc(&p.HangDpc, HangCheck, nullptr);
        p.HangTimerReady = true;
    }
    if (earliest == 0) {
        KeCancelTimer(&p.HangTimer);
    } else {
        ULONGLONG now = KeQueryInterruptTime();
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(earliest > now ? earliest - now : 1);
        KeSetTimer(&p.HangTimer, due, &p.HangDpc);
    }
    p.HangTimerDue = earliest;
}

// The hang timer's DPC: reports every wait that has lasted the limit, once, and arms the timer for
// the next deadline.
VOID NTAPI HangCheck(PKDPC, PVOID, PVOID, PVOID) {
    KeAcquireSpinLockAtDpcLevel(&packageLock);
    Package& p = P();
    p.HangTimerDue = 0;
    ULONGLONG now = KeQueryInterruptTime();
    for (auto& [oplock, record] : p.Oplocks) {
        for (Waiter* w : record->Waiters) {
            if (!w->Reported && w->Since + p.AckWaitLimit <= now) {
                w->Reported = true;
                platform::verifier::Report(
                    0, "oplock-ack-wait-hang",
                    MajorName(w->Major) + " IRP " + Hex(w->Irp) + " has waited " +
                        std::to_string((now - w->Since) / 10000) + " ms for the acknowledgement of an oplock break on " +
                        Hex(oplock) + (w->Blocking ? " in a blocking wait" : " in the queue") +
                        "; nothing ends such a wait but the acknowledgement or the holder's cleanup");
            }
        }
    }
    ArmHangTimer();
    KeReleaseSpinLockFromDpcLevel(&packageLock);
}

// ---------------------------------------------------------------------------------------------
// Cancellation.

// The cancel routine of every IRP the package holds: a request IRP (its grant goes as if
// released), a break-notify request, a waiting operation (resumed with STATUS_CANCELLED).
VOID NTAPI CancelHeld(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Deferred d;
    {
        Locked lock;
        auto found = P().HeldIrps.find(Irp);
        if (found == P().HeldIrps.end()) {
            return;  // cannot happen: every held IRP has an entry until its owner is settled
        }
        Held held = found->second;
        P().HeldIrps.erase(found);
        OplockRecord* record = held.Record;
        switch (held.What) {
            case HeldKind::Request:
                if (record != nullptr) {
                    record->Grants.remove_if([&](const Grant& g) { return g.Id == held.GrantId; });
                }
                d.Complete(Irp, STATUS_CANCELLED, 0);
                break;
            case HeldKind::Notify:
                if (record != nullptr) {
                    record->Notifies.remove(Irp);
                }
                d.Complete(Irp, STATUS_CANCELLED, 0);
                break;
            case HeldKind::Waiting:
                if (record != nullptr) {
                    P().Waiting -= record->Waiters.remove(held.W);
                }
                d.Resumes.emplace_back(held.W, STATUS_CANCELLED);
                break;
        }
        if (record != nullptr) {
            Settle(record, d);
        }
        ArmHangTimer();
    }
    d.Run();
}

// ---------------------------------------------------------------------------------------------
// The break table.

enum Column { kL1, kBatch, kFilter, kL2, kR, kRH, kRW, kRWH, kColumns };
enum class Mode { Wait, NoAck, AckNoWait };

struct Cell {
    bool Breaks;
    ULONG To;  // level after the break; for legacy grants kRead is Level 2
    Mode How;
};

constexpr Cell kNo{false, 0, Mode::NoAck};
constexpr Cell kTo0W{true, 0, Mode::Wait};
constexpr Cell kTo0N{true, 0, Mode::NoAck};
constexpr Cell kTo0A{true, 0, Mode::AckNoWait};
constexpr Cell kToL2W{true, kRead, Mode::Wait};
constexpr Cell kToRW{true, kRead, Mode::Wait};
constexpr Cell kToRHW{true, kRead | kHandle, Mode::Wait};
constexpr Cell kToRWW{true, kRead | kWrite, Mode::Wait};

using Row = std::array<Cell, kColumns>;

// Rows by operation; a create's Filter cell depends on its access and share modes.
constexpr Row kCreateRow{kToL2W, kToL2W, kNo, kNo, kNo, kNo, kToRW, kToRHW};
constexpr Row kCreateOverwriteRow{kTo0W, kTo0W, kNo, kTo0N, kTo0N, kTo0A, kTo0W, kTo0W};
constexpr Row kBreakHRow{kNo, kNo, kNo, kNo, kNo, kToRW, kNo, kToRWW};
constexpr Row kReadRow{kToL2W, kToL2W, kNo, kNo, kNo, kNo, kToRW, kToRHW};
constexpr Row kWriteRow{kTo0W, kTo0W, kTo0W, kTo0N, kTo0N, kTo0A, kTo0W, kTo0W};
constexpr Row kLockRow{kTo0W, kTo0W, kNo, kTo0N, kTo0N, kTo0A, kTo0W, kTo0A};
constexpr Row kNameRow{kNo, kTo0W, kTo0W, kNo, kNo, kToRW, kNo, kToRWW};
constexpr Row kDeleteRow{kNo, kNo, kNo, kNo, kNo, kToRW, kNo, kToRWW};
constexpr Row kNoRow{kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo};

Column ColumnOf(const Grant& g) {
    switch (g.Type) {
        case Kind::Level1: return kL1;
        case Kind::Batch: return kBatch;
        case Kind::Filter: return kFilter;
        case Kind::Level2: return kL2;
        default: break;
    }
    switch (g.Level) {
        case kRead: return kR;
        case kRead | kHandle: return kRH;
        case kRead | kWrite: return kRW;
        default: return kRWH;
    }
}

// What an operation does to the oplock.
struct Operation {
    enum class What { Breaks, Cleanup, Flush, Nothing } Action = What::Nothing;
    Row Breaks = kNoRow;
    PFILE_OBJECT FileObject = nullptr;
    bool IgnoreKeys = false;
    bool ModesProvided = false;  // FsRtlOplockBreakH: the breaks report the create's modes
    ACCESS_MASK Access = 0;
    USHORT Share = 0;
    bool RequiresOplock = false;    // a create with FILE_OPEN_REQUIRING_OPLOCK
    bool CompleteIfOplocked = false;
    UCHAR Major = 0;
};

constexpr ACCESS_MASK kAttributeAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kNotWritableAccess =
    FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_READ_DATA | FILE_READ_EA | FILE_EXECUTE | SYNCHRONIZE |
    READ_CONTROL;

// Classifies the operation of an IRP.
Operation Classify(PIRP Irp, ULONG Flags) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    Operation op;
    op.FileObject = sp->FileObject;
    op.IgnoreKeys = (Flags & OPLOCK_FLAG_IGNORE_OPLOCK_KEYS) != 0;
    op.CompleteIfOplocked = (Flags & OPLOCK_FLAG_COMPLETE_IF_OPLOCKED) != 0;
    op.Major = sp->MajorFunction;
    bool paging = (Irp->Flags & IRP_PAGING_IO) != 0;
    switch (sp->MajorFunction) {
        case IRP_MJ_CREATE: {
            ULONG options = sp->Parameters.Create.Options;
            ULONG disposition = options >> 24;
            op.Access = sp->Parameters.Create.SecurityContext != nullptr
                            ? sp->Parameters.Create.SecurityContext->DesiredAccess
                            : 0;
            op.Share = sp->Parameters.Create.ShareAccess;
            op.RequiresOplock = (options & FILE_OPEN_REQUIRING_OPLOCK) != 0;
            op.CompleteIfOplocked = op.CompleteIfOplocked || (options & FILE_COMPLETE_IF_OPLOCKED) != 0;
            bool reserve = (options & FILE_RESERVE_OPFILTER) != 0;
            if ((op.Access & ~kAttributeAccess) == 0 && !reserve) {
                break;  // an attribute-only open breaks nothing
            }
            bool overwrite = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                             disposition == FILE_OVERWRITE_IF || reserve;
            op.Action = Operation::What::Breaks;
            op.Breaks = overwrite ? kCreateOverwriteRow : kCreateRow;
            bool filterBreaks = (op.Access & ~kNotWritableAccess) != 0 || (op.Share & FILE_SHARE_READ) == 0;
            op.Breaks[kFilter] = filterBreaks ? kTo0W : kNo;
            break;
        }
        case IRP_MJ_READ:
            if (!paging) {
                op.Action = Operation::What::Breaks;
                op.Breaks = kReadRow;
            }
            break;
        case IRP_MJ_WRITE:
            if (!paging) {
                op.Action = Operation::What::Breaks;
                op.Breaks = kWriteRow;
            }
            break;
        case IRP_MJ_FILE_SYSTEM_CONTROL:
            if (sp->Parameters.FileSystemControl.FsControlCode == FSCTL_SET_ZERO_DATA) {
                op.Action = Operation::What::Breaks;
                op.Breaks = kWriteRow;
            }
            break;
        case IRP_MJ_LOCK_CONTROL:
            op.Action = Operation::What::Breaks;
            op.Breaks = kLockRow;
            break;
        case IRP_MJ_SET_INFORMATION: {
            auto infoClass = static_cast<ULONG>(sp->Parameters.SetFile.FileInformationClass);
            ULONG length = sp->Parameters.SetFile.Length;
            auto* buffer = static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
            switch (infoClass) {
                case kFileAllocationInformation:
                case kFileEndOfFileInformation:
                case kFileValidDataLengthInformation:
                    op.Action = Operation::What::Breaks;
                    op.Breaks = kWriteRow;
                    break;
                case kFileRenameInformation:
                case kFileRenameInformationEx:
                case kFileLinkInformation:
                case kFileShortNameInformation:
                    op.Action = Operation::What::Breaks;
                    op.Breaks = kNameRow;
                    break;
                case kFileDispositionInformation:
                    if (buffer != nullptr && length >= 1 && buffer[0] != 0) {
                        op.Action = Operation::What::Breaks;
                        op.Breaks = kDeleteRow;
                    }
                    break;
                case kFileDispositionInformationEx: {
                    ULONG flags = 0;
                    if (buffer != nullptr && length >= sizeof(flags)) {
                        RtlCopyMemory(&flags, buffer, sizeof(flags));
                    }
                    if (flags & kDispositionExDelete) {
                        op.Action = Operation::What::Breaks;
                        op.Breaks = kDeleteRow;
                    }
                    break;
                }
                default:
                    break;
            }
            break;
        }
        case IRP_MJ_CLEANUP:
            op.Action = Operation::What::Cleanup;
            break;
        case IRP_MJ_FLUSH_BUFFERS:
            op.Action = Operation::What::Flush;
            break;
        default:
            break;
    }
    return op;
}

// What an operation does on one pass over the grants.
struct Plan {
    bool Touches = false;  // something would be broken or waited for
    std::vector<AwaitedBreak> Awaited;
};

bool KeyDiffers(const OplockRecord* record, const Grant& g, const Operation& op) {
    if (op.IgnoreKeys) {
        return true;
    }
    auto recorded = record->Keys.find(op.FileObject);
    PVOID key = recorded != record->Keys.end() ? recorded->second : op.FileObject;
    return key != g.Key;
}

// Looks at what the operation would break or wait for; with `signal`, breaks it. Package lock
// held.
Plan Evaluate(OplockRecord* record, const Operation& op, bool signal, Deferred& d) {
    Plan plan;
    if (op.Action == Operation::What::Nothing || op.Action == Operation::What::Cleanup) {
        return plan;
    }
    for (auto it = record->Grants.begin(); it != record->Grants.end();) {
        Grant& g = *it;
        if (!KeyDiffers(record, g, op)) {
            ++it;
            continue;
        }
        const Cell& cell = op.Breaks[ColumnOf(g)];
        bool waitsForBreak = op.Action == Operation::What::Flush ? IsBreaking(g) : (cell.Breaks && IsBreaking(g));
        if (waitsForBreak) {
            // A break in progress that the operation would break again: it waits for the same
            // acknowledgement.
            plan.Touches = true;
            plan.Awaited.push_back({g.Id, g.BreakSerial});
            ++it;
            continue;
        }
        if (!cell.Breaks || op.Action == Operation::What::Flush) {
            ++it;
            continue;
        }
        plan.Touches = true;
        if (!signal) {
            ++it;
            continue;
        }
        if (!TakeIrp(g.Irp)) {
            // Its cancel routine is on the way: the grant goes as if released.
            it = record->Grants.erase(it);
            continue;
        }
        bool legacy = IsLegacy(g.Type);
        bool ackRequired = legacy ? g.Type != Kind::Level2 : cell.How != Mode::NoAck;
        if (legacy) {
            d.Complete(g.Irp, STATUS_SUCCESS, cell.To != 0 ? FILE_OPLOCK_BROKEN_TO_LEVEL_2 : FILE_OPLOCK_BROKEN_TO_NONE);
        } else {
            ULONG flags = ackRequired ? REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED : 0;
            if (op.ModesProvided) {
                flags |= REQUEST_OPLOCK_OUTPUT_FLAG_MODES_PROVIDED;
            }
            FillOutput(g.Irp, g.Level, cell.To, flags, op.ModesProvided ? op.Access : 0,
                       op.ModesProvided ? op.Share : 0);
            d.Complete(g.Irp, STATUS_SUCCESS, sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
        }
        g.Irp = nullptr;
        if (!ackRequired) {
            it = record->Grants.erase(it);
            continue;
        }
        g.State = GrantState::Breaking;
        g.BreakTo = cell.To;
        g.BreakSerial = ++P().NextSerial;
        if (cell.How == Mode::Wait) {
            plan.Awaited.push_back({g.Id, g.BreakSerial});
        }
        ++it;
    }
    return plan;
}

// The cleanup of a handle: its grants go (a pending request IRP completes as broken to none, or
// as closed for granular ones), and so do its reservation and recorded key.
void Cleanup(OplockRecord* record, PFILE_OBJECT fileObject, Deferred& d) {
    for (auto it = record->Grants.begin(); it != record->Grants.end();) {
        if (it->Owner != fileObject) {
            ++it;
            continue;
        }
        EndRequestIrp(*it, true, d);
        it = record->Grants.erase(it);
    }
    record->Reservations.erase(fileObject);
    record->Keys.erase(fileObject);
    Settle(record, d);
}

// The check shared by FsRtlCheckOplockEx and FsRtlOplockBreakH.
NTSTATUS Check(POPLOCK Oplock, PIRP Irp, const Operation& op, PVOID Context,
               POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    for (;;) {
        Deferred d;
        Waiter blocking;
        std::vector<AwaitedBreak> awaited;
        uint64_t recordSerial = 0;
        bool cancelled = false;
        {
            Locked lock;
            OplockRecord* record = Find(Oplock);
            if (record == nullptr) {
                return STATUS_SUCCESS;
            }
            if (op.Action == Operation::What::Cleanup) {
                Cleanup(record, op.FileObject, d);
                ArmHangTimer();
            } else {
                if (op.RequiresOplock && Evaluate(record, op, false, d).Touches) {
                    return STATUS_CANNOT_BREAK_OPLOCK;
                }
                awaited = Evaluate(record, op, true, d).Awaited;
                Settle(record, d);
            }
            recordSerial = record->Serial;
            if (!awaited.empty() && !op.CompleteIfOplocked && CompletionRoutine == nullptr) {
                // The calling thread waits, cancellably, until the breaks are acknowledged.
                blocking.Blocking = true;
                blocking.Irp = Irp;
                blocking.Awaited = awaited;
                blocking.Since = KeQueryInterruptTime();
                blocking.Major = op.Major;
                KeInitializeEvent(&blocking.Event, NotificationEvent, FALSE);
                if (HoldIrp(Irp, {HeldKind::Waiting, record, 0, &blocking}, false)) {
                    record->Waiters.push_back(&blocking);
                    P().Waiting++;
                    ArmHangTimer();
                } else {
                    cancelled = true;
                }
            }
        }
        d.Run();
        if (cancelled) {
            return STATUS_CANCELLED;
        }
        if (awaited.empty()) {
            return STATUS_SUCCESS;
        }
        if (op.CompleteIfOplocked) {
            return STATUS_OPLOCK_BREAK_IN_PROGRESS;
        }
        if (CompletionRoutine == nullptr) {
            KeWaitForSingleObject(&blocking.Event, Executive, KernelMode, FALSE, nullptr);
            if (blocking.Result != STATUS_SUCCESS) {
                return blocking.Result;
            }
            // Breaks over: look again, since what the operation breaks may have changed.
            continue;
        }
        // Queued: the post routine runs first, outside the package lock.
        if (PostIrpRoutine != nullptr) {
            PostIrpRoutine(Context, Irp);
        }
        auto* w = new Waiter;
        w->Irp = Irp;
        w->Context = Context;
        w->Complete = CompletionRoutine;
        w->Awaited = std::move(awaited);
        w->Since = KeQueryInterruptTime();
        w->Major = op.Major;
        Deferred later;
        {
            Locked lock;
            OplockRecord* record = Find(Oplock);
            if (record == nullptr || record->Serial != recordSerial || Satisfied(record, w)) {
                // The breaks ended while the post routine ran.
                IoMarkIrpPending(Irp);
                later.Resumes.emplace_back(w, STATUS_SUCCESS);
            } else if (!HoldIrp(Irp, {HeldKind::Waiting, record, 0, w})) {
                later.Resumes.emplace_back(w, STATUS_CANCELLED);
            } else {
                record->Waiters.push_back(w);
                P().Waiting++;
                ArmHangTimer();
            }
        }
        later.Run();
        return STATUS_PENDING;
    }
}

// ---------------------------------------------------------------------------------------------
// Requests and acknowledgements.

// Completes an FSCTL request IRP the package will not keep, and returns its status.
NTSTATUS CompleteNow(PIRP Irp, NTSTATUS status, Deferred& d) {
    d.Complete(Irp, status, 0);
    d.Run();
    return status;
}

bool ValidLevel(ULONG level) {
    return level == kRead || level == (kRead | kHandle) || level == (kRead | kWrite) ||
           level == (kRead | kHandle | kWrite);
}

// Makes the stream's oplock non-null once it holds something. Package lock held.
void MarkHeld(POPLOCK Oplock, OplockRecord* record) {
    __atomic_store_n(Oplock, static_cast<PVOID>(record), __ATOMIC_RELEASE);
}

// Whether a grant of `kind`/`level` by `fileObject` is compatible with the current grants; the
// grants it replaces (displaced Level 2 grants, same-key grants it switches from) go in `replaced`.
bool Grantable(OplockRecord* record, Kind kind, ULONG level, PFILE_OBJECT fileObject,
               std::vector<uint64_t>& replaced) {
    PVOID key = fileObject;
    for (const Grant& g : record->Grants) {
        bool sameKey = g.Key == key;
        Column c = ColumnOf(g);
        bool ok = false;
        switch (kind) {
            case Kind::Level1:
            case Kind::Batch:
            case Kind::Filter:
                ok = g.Type == Kind::Level2;
                if (ok) {
                    replaced.push_back(g.Id);
                }
                break;
            case Kind::Level2:
                ok = c == kL2 || c == kR;
                break;
            default:
                if (level == kRead) {
                    ok = c == kL2 || c == kR || (c == kRH && !sameKey);
                    if (c == kR && sameKey) {
                        replaced.push_back(g.Id);
                    }
                } else if (level == (kRead | kHandle)) {
                    ok = c == kR || c == kRH;
                    if (ok && sameKey) {
                        replaced.push_back(g.Id);
                    }
                } else if (level == (kRead | kWrite)) {
                    ok = sameKey && (c == kR || c == kRW);
                    if (ok) {
                        replaced.push_back(g.Id);
                    }
                } else {
                    ok = sameKey && (c == kR || c == kRH || c == kRW || c == kRWH);
                    if (ok) {
                        replaced.push_back(g.Id);
                    }
                }
                break;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

NTSTATUS Request(POPLOCK Oplock, PIRP Irp, Kind kind, ULONG level, ULONG OpenCount, ULONG Flags) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = sp->FileObject;
    Deferred d;
    if (fileObject == nullptr || (fileObject->Flags & FO_SYNCHRONOUS_IO)) {
        return CompleteNow(Irp, STATUS_OPLOCK_NOT_GRANTED, d);
    }
    bool exclusive = kind == Kind::Level1 || kind == Kind::Batch || kind == Kind::Filter ||
                     (kind == Kind::Granular && (level & kWrite));
    bool countRefuses = false;
    if (!exclusive) {
        countRefuses = OpenCount != 0;
    } else if (kind == Kind::Granular) {
        countRefuses = OpenCount > 1 && !(Flags & OPLOCK_FSCTRL_FLAG_ALL_KEYS_MATCH);
    } else {
        countRefuses = OpenCount > 1;
    }
    NTSTATUS status = STATUS_PENDING;
    {
        Locked lock;
        OplockRecord* record = Find(Oplock);
        std::vector<uint64_t> replaced;
        if (record == nullptr) {
            platform::verifier::Report(0, "oplock-not-initialised",
                                       "an oplock request on the oplock at " + Hex(Oplock) +
                                           ", which is not initialised");
            status = STATUS_OPLOCK_NOT_GRANTED;
        } else if (countRefuses || BreakInProgress(record) ||
                   !Grantable(record, kind, level, fileObject, replaced)) {
            status = STATUS_OPLOCK_NOT_GRANTED;
        } else {
            for (uint64_t id : replaced) {
                Grant* g = FindGrant(record, id);
                if (TakeIrp(g->Irp)) {
                    if (g->Type == Kind::Level2) {
                        d.Complete(g->Irp, STATUS_SUCCESS, FILE_OPLOCK_BROKEN_TO_NONE);
                    } else {
                        FillOutput(g->Irp, g->Level, level, 0);
                        d.Complete(g->Irp, STATUS_OPLOCK_SWITCHED_TO_NEW_HANDLE, sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
                    }
                }
                record->Grants.remove_if([&](const Grant& x) { return x.Id == id; });
            }
            Grant g;
            g.Id = ++P().NextSerial;
            g.Type = kind;
            g.Owner = fileObject;
            g.Key = fileObject;
            g.Level = kind == Kind::Granular ? level : 0;
            g.Irp = Irp;
            record->Reservations.erase(fileObject);
            if (HoldIrp(Irp, {HeldKind::Request, record, g.Id, nullptr})) {
                record->Grants.push_back(g);
                MarkHeld(Oplock, record);
            } else {
                d.Complete(Irp, STATUS_CANCELLED, 0);
            }
            Settle(record, d);
        }
    }
    if (status != STATUS_PENDING) {
        d.Complete(Irp, status, 0);
    }
    d.Run();
    return status;
}

// The acknowledgement of a break by the holder's handle. `level` and `inputFlags` are those of a
// FSCTL_REQUEST_OPLOCK acknowledgement.
NTSTATUS Acknowledge(POPLOCK Oplock, PIRP Irp, ULONG code, ULONG level, ULONG inputFlags) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    bool granular = code == FSCTL_REQUEST_OPLOCK;
    Deferred d;
    NTSTATUS status = STATUS_SUCCESS;
    {
        Locked lock;
        OplockRecord* record = Find(Oplock);
        Grant* g = nullptr;
        if (record != nullptr) {
            for (Grant& candidate : record->Grants) {
                if (candidate.Owner == fileObject && candidate.State == GrantState::Breaking &&
                    (granular ? candidate.Type == Kind::Granular
                              : candidate.Type != Kind::Granular && candidate.Type != Kind::Level2)) {
                    g = &candidate;
                    break;
                }
            }
        }
        if (g == nullptr) {
            status = STATUS_INVALID_OPLOCK_PROTOCOL;
        } else {
            bool keep = false;
            bool remove = false;
            if (granular) {
                if (inputFlags & REQUEST_OPLOCK_INPUT_FLAG_COMPLETE_ACK_ON_CLOSE) {
                    g->State = GrantState::ClosePending;
                } else if (level == 0) {
                    remove = true;
                } else if (ValidLevel(level) && g->BreakTo != 0 && (level & ~g->BreakTo) == 0) {
                    keep = true;
                    g->Level = level;
                } else {
                    status = STATUS_INVALID_PARAMETER;
                }
            } else if (code == FSCTL_OPLOCK_BREAK_ACKNOWLEDGE) {
                if (g->BreakTo != 0) {
                    keep = true;
                    g->Type = Kind::Level2;
                } else {
                    remove = true;
                }
            } else if (code == FSCTL_OPLOCK_BREAK_ACK_NO_2) {
                remove = true;
            } else if (g->Type == Kind::Level1) {  // FSCTL_OPBATCH_ACK_CLOSE_PENDING
                remove = true;
            } else {
                g->State = GrantState::ClosePending;
            }
            if (keep) {
                // The acknowledgement becomes the request of the level kept.
                g->State = GrantState::Granted;
                g->Irp = Irp;
                status = STATUS_PENDING;
                if (!HoldIrp(Irp, {HeldKind::Request, record, g->Id, nullptr})) {
                    remove = true;
                    g->Irp = nullptr;
                    d.Complete(Irp, STATUS_CANCELLED, 0);
                }
            }
            if (remove) {
                uint64_t id = g->Id;
                record->Grants.remove_if([&](const Grant& x) { return x.Id == id; });
            }
            Settle(record, d);
            ArmHangTimer();
        }
    }
    if (status != STATUS_PENDING) {
        d.Complete(Irp, status, 0);
    }
    d.Run();
    return status;
}

NTSTATUS BreakNotify(POPLOCK Oplock, PIRP Irp) {
    Deferred d;
    NTSTATUS status = STATUS_SUCCESS;
    {
        Locked lock;
        OplockRecord* record = Find(Oplock);
        if (BreakInProgress(record)) {
            status = STATUS_PENDING;
            if (HoldIrp(Irp, {HeldKind::Notify, record, 0, nullptr})) {
                record->Notifies.push_back(Irp);
            } else {
                d.Complete(Irp, STATUS_CANCELLED, 0);
            }
        }
    }
    if (status != STATUS_PENDING) {
        d.Complete(Irp, status, 0);
    }
    d.Run();
    return status;
}

// An atomic open: reserves the oplock for the create's file object, unless a break is underway.
// The create IRP is not the package's.
NTSTATUS Reserve(POPLOCK Oplock, PIRP Irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    if (!(sp->Parameters.Create.Options & FILE_OPEN_REQUIRING_OPLOCK)) {
        return STATUS_INVALID_PARAMETER;
    }
    Locked lock;
    OplockRecord* record = Find(Oplock);
    if (record == nullptr) {
        platform::verifier::Report(0, "oplock-not-initialised",
                                   "an atomic open on the oplock at " + Hex(Oplock) + ", which is not initialised");
        return STATUS_OPLOCK_NOT_GRANTED;
    }
    if (BreakInProgress(record)) {
        return STATUS_OPLOCK_BREAK_IN_PROGRESS;
    }
    record->Reservations.insert(sp->FileObject);
    MarkHeld(Oplock, record);
    return STATUS_SUCCESS;
}

}  // namespace

namespace platform::oplock {

std::chrono::milliseconds SetAckWaitLimit(std::chrono::milliseconds limit) {
    Locked lock;
    auto previous = std::chrono::milliseconds(P().AckWaitLimit / 10000);
    P().AckWaitLimit = static_cast<ULONGLONG>(limit.count()) * 10000;
    P().HangTimerDue = ~0ULL;  // arm afresh
    ArmHangTimer();
    return previous;
}

std::chrono::milliseconds AckWaitLimit() {
    Locked lock;
    return std::chrono::milliseconds(P().AckWaitLimit / 10000);
}

}  // namespace platform::oplock

extern "C" VOID NTAPI FsRtlInitializeOplock(POPLOCK Oplock) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlInitializeOplock");
    if (!Live().Begin(Oplock)) {
        platform::verifier::Report(0, "oplock-initialised-twice",
                                   "the oplock at " + Hex(Oplock) + " is initialised again without being uninitialised");
    }
    {
        // A record left by memory freed while its oplock was live is replaced too.
        Locked lock;
        auto record = std::make_unique<OplockRecord>();
        record->Serial = ++P().NextSerial;
        auto& slot = P().Oplocks[Oplock];
        if (slot != nullptr) {
            // The IRPs the old record held are forgotten with it; their cancel routines still
            // find them, as orphans.
            for (auto& [irp, held] : P().HeldIrps) {
                if (held.Record == slot.get()) {
                    held.Record = nullptr;
                }
            }
        }
        slot = std::move(record);
        ArmHangTimer();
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
    Deferred d;
    {
        Locked lock;
        auto it = P().Oplocks.find(Oplock);
        if (it != P().Oplocks.end()) {
            OplockRecord* record = it->second.get();
            if (!record->Grants.empty() || !record->Waiters.empty() || !record->Notifies.empty()) {
                platform::verifier::Report(0, "oplock-uninitialised-busy",
                                           "the oplock at " + Hex(Oplock) + " is uninitialised with " +
                                               std::to_string(record->Grants.size()) + " grant(s), " +
                                               std::to_string(record->Waiters.size()) +
                                               " waiting operation(s) and " +
                                               std::to_string(record->Notifies.size()) +
                                               " break-notify request(s)");
            }
            // What the oplock still holds ends as broken to none; waiters resume.
            for (Grant& g : record->Grants) {
                EndRequestIrp(g, false, d);
            }
            record->Grants.clear();
            Settle(record, d);
            std::unique_ptr<OplockRecord> ended = std::move(it->second);
            P().Waiting -= ended->Waiters.size();
            P().Oplocks.erase(it);
            ArmHangTimer();
        }
    }
    d.Run();
    __atomic_store_n(Oplock, nullptr, __ATOMIC_RELEASE);
}

extern "C" NTSTATUS NTAPI FsRtlOplockFsctrlEx(POPLOCK Oplock, PIRP Irp, ULONG OpenCount, ULONG Flags) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlOplockFsctrl");
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    if (sp->MajorFunction == IRP_MJ_CREATE) {
        return Reserve(Oplock, Irp);
    }
    if (sp->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL) {
        return STATUS_INVALID_PARAMETER;  // not an IRP the package takes
    }
    Deferred d;
    ULONG code = sp->Parameters.FileSystemControl.FsControlCode;
    switch (code) {
        case FSCTL_REQUEST_OPLOCK_LEVEL_1:
            return Request(Oplock, Irp, Kind::Level1, 0, OpenCount, Flags);
        case FSCTL_REQUEST_OPLOCK_LEVEL_2:
            return Request(Oplock, Irp, Kind::Level2, 0, OpenCount, Flags);
        case FSCTL_REQUEST_BATCH_OPLOCK:
            return Request(Oplock, Irp, Kind::Batch, 0, OpenCount, Flags);
        case FSCTL_REQUEST_FILTER_OPLOCK:
            return Request(Oplock, Irp, Kind::Filter, 0, OpenCount, Flags);
        case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
        case FSCTL_OPLOCK_BREAK_ACK_NO_2:
        case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
            return Acknowledge(Oplock, Irp, code, 0, 0);
        case FSCTL_OPLOCK_BREAK_NOTIFY:
            return BreakNotify(Oplock, Irp);
        case FSCTL_REQUEST_OPLOCK: {
            if (sp->Parameters.FileSystemControl.InputBufferLength < sizeof(REQUEST_OPLOCK_INPUT_BUFFER) ||
                sp->Parameters.FileSystemControl.OutputBufferLength < sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER)) {
                return CompleteNow(Irp, STATUS_BUFFER_TOO_SMALL, d);
            }
            REQUEST_OPLOCK_INPUT_BUFFER input;
            RtlCopyMemory(&input, Irp->AssociatedIrp.SystemBuffer, sizeof(input));
            bool request = (input.Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST) != 0;
            bool ack = (input.Flags & REQUEST_OPLOCK_INPUT_FLAG_ACK) != 0;
            if (request == ack) {
                return CompleteNow(Irp, STATUS_INVALID_PARAMETER, d);
            }
            if (ack) {
                return Acknowledge(Oplock, Irp, code, input.RequestedOplockLevel, input.Flags);
            }
            if (!ValidLevel(input.RequestedOplockLevel)) {
                return CompleteNow(Irp, STATUS_INVALID_PARAMETER, d);
            }
            return Request(Oplock, Irp, Kind::Granular, input.RequestedOplockLevel, OpenCount, Flags);
        }
        default:
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, d);
    }
}

extern "C" NTSTATUS NTAPI FsRtlOplockFsctrl(POPLOCK Oplock, PIRP Irp, ULONG OpenCount) {
    return FsRtlOplockFsctrlEx(Oplock, Irp, OpenCount, 0);
}

extern "C" NTSTATUS NTAPI FsRtlCheckOplockEx(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                                             POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                                             POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlCheckOplock");
    if (__atomic_load_n(Oplock, __ATOMIC_ACQUIRE) == nullptr) {
        return STATUS_SUCCESS;
    }
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (Flags & (OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY | OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK)) {
        Locked lock;
        if (OplockRecord* record = Find(Oplock)) {
            if (Flags & OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY) {
                record->Keys[fileObject] = fileObject;
            } else {
                record->Reservations.erase(fileObject);
            }
        }
        return STATUS_SUCCESS;
    }
    return Check(Oplock, Irp, Classify(Irp, Flags), Context, CompletionRoutine, PostIrpRoutine);
}

extern "C" NTSTATUS NTAPI FsRtlCheckOplock(POPLOCK Oplock, PIRP Irp, PVOID Context,
                                           POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                                           POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    return FsRtlCheckOplockEx(Oplock, Irp, 0, Context, CompletionRoutine, PostIrpRoutine);
}

extern "C" NTSTATUS NTAPI FsRtlOplockBreakH(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                                            POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                                            POPLOCK_FS_PREPOST_IRP PostIrpRoutine) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlOplockBreakH");
    if (__atomic_load_n(Oplock, __ATOMIC_ACQUIRE) == nullptr) {
        return STATUS_SUCCESS;
    }
    Operation op = Classify(Irp, Flags);
    op.Action = Operation::What::Breaks;
    op.Breaks = kBreakHRow;
    op.ModesProvided = true;
    return Check(Oplock, Irp, op, Context, CompletionRoutine, PostIrpRoutine);
}

extern "C" BOOLEAN NTAPI FsRtlOplockIsSharedRequest(PIRP Irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    if (sp->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL || sp->MinorFunction != IRP_MN_USER_FS_REQUEST) {
        return FALSE;
    }
    ULONG code = sp->Parameters.FileSystemControl.FsControlCode;
    if (code == FSCTL_REQUEST_OPLOCK_LEVEL_2) {
        return TRUE;
    }
    if (code != FSCTL_REQUEST_OPLOCK ||
        sp->Parameters.FileSystemControl.InputBufferLength < sizeof(REQUEST_OPLOCK_INPUT_BUFFER) ||
        Irp->AssociatedIrp.SystemBuffer == nullptr) {
        return FALSE;
    }
    REQUEST_OPLOCK_INPUT_BUFFER input;
    RtlCopyMemory(&input, Irp->AssociatedIrp.SystemBuffer, sizeof(input));
    return (input.Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST) && !(input.Flags & REQUEST_OPLOCK_INPUT_FLAG_ACK) &&
                   !(input.RequestedOplockLevel & kWrite)
               ? TRUE
               : FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlOplockIsFastIoPossible(POPLOCK Oplock) {
    if (Oplock == nullptr || __atomic_load_n(Oplock, __ATOMIC_ACQUIRE) == nullptr) {
        return TRUE;
    }
    Locked lock;
    const OplockRecord* record = Find(Oplock);
    if (record == nullptr) {
        return TRUE;
    }
    for (const Grant& g : record->Grants) {
        if (IsBreaking(g) || !IsExclusive(g)) {
            return FALSE;
        }
    }
    return TRUE;
}

extern "C" BOOLEAN NTAPI FsRtlCurrentBatchOplock(POPLOCK Oplock) {
    if (Oplock == nullptr || __atomic_load_n(Oplock, __ATOMIC_ACQUIRE) == nullptr) {
        return FALSE;
    }
    Locked lock;
    const OplockRecord* record = Find(Oplock);
    if (record == nullptr) {
        return FALSE;
    }
    return std::any_of(record->Grants.begin(), record->Grants.end(), HoldsHandleCaching) ? TRUE : FALSE;
}
