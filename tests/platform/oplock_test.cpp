// The oplock package. The record's life cycle: initialised null, uninitialised once; what the
// verifier reports of oplocks initialised twice, uninitialised twice or busy, freed while live or
// left at a driver's unload, and of waits that outlast the acknowledgement limit. The grant table,
// the break table, every acknowledgement, both waits, cancellation of each kind, cleanup, atomic
// opens and the queries, through IRPs whose every completion is counted.

#include <set>
#include <string>

#include "oplock_support.h"
#include "platform/oplock.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::Ask;
using vintafs::test::KernelTest;
using vintafs::test::LevelOf;
using vintafs::test::OplockFixture;
using vintafs::test::Sent;
using vintafs::test::TestDriver;

// The three granular cache bits; the tests OR them together (kR | kH, kR | kW and so on) to name
// the levels passed to AckLevel and Fsctl and to compare with the levels in the output buffers.
constexpr ULONG kR = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG kH = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr ULONG kW = OPLOCK_LEVEL_CACHE_WRITE;

// A bare KernelTest for life-cycle tests that manage their own OPLOCK variables instead of
// OplockFixture's oplock_, which the fixture would initialise and tear down itself.
class OplockTest : public KernelTest {};

TEST_F(OplockTest, AnInitialisedOplockIsNullUntilUninitialised) {
    FSRTL_ADVANCED_FCB_HEADER header{};
    header.Oplock = reinterpret_cast<PVOID>(0x1234);  // whatever the memory held
    // The field starts with a garbage value, so the null expected below shows that initialising
    // writes null without using what was there before.
    FsRtlInitializeOplock(&header.Oplock);
    EXPECT_EQ(header.Oplock, nullptr);
    // Uninitialising an oplock that never held a grant still leaves the field null.
    FsRtlUninitializeOplock(&header.Oplock);
    EXPECT_EQ(header.Oplock, nullptr);
    // The same memory may hold a fresh oplock afterwards.
    FsRtlInitializeOplock(&header.Oplock);
    // Each initialise in this test is paired with exactly one uninitialise.
    FsRtlUninitializeOplock(&header.Oplock);
}

// The stack variable is never initialised by the test; each misuse is expected to be reported
// under the rule name shown and not to stop the test.
TEST_F(OplockTest, MisusedLifeCyclesAreReported) {
    OPLOCK oplock;
    EXPECT_VIOLATION(FsRtlUninitializeOplock(&oplock), "oplock-not-initialised");
    FsRtlInitializeOplock(&oplock);
    EXPECT_VIOLATION(FsRtlInitializeOplock(&oplock), "oplock-initialised-twice");
    FsRtlUninitializeOplock(&oplock);
    // A second uninitialise after a matching one is reported the same way as one before any
    // initialise.
    EXPECT_VIOLATION(FsRtlUninitializeOplock(&oplock), "oplock-not-initialised");

    KIRQL old;
    // Raised to DISPATCH_LEVEL, which is IRQL 2, so the report text names that level.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_VIOLATION(FsRtlInitializeOplock(&oplock), "FsRtlInitializeOplock called at IRQL 2");
    KeLowerIrql(old);
    // Back at the old IRQL this uninitialise is expected to go unreported, so the initialise
    // reported at DISPATCH_LEVEL still counted as one.
    FsRtlUninitializeOplock(&oplock);
}

// An FCB whose memory goes back with its oplock still initialised.
TEST_F(OplockTest, FreeingALiveOplockIsReported) {
    // A header in non-paged pool with the tag that the free below must match; its Oplock field
    // lies inside the block being freed.
    auto* header = static_cast<PFSRTL_ADVANCED_FCB_HEADER>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FSRTL_ADVANCED_FCB_HEADER), 'bcFT'));
    FsRtlInitializeOplock(&header->Oplock);
    // Freeing the block while its Oplock is still initialised is the reported misuse.
    EXPECT_VIOLATION(ExFreePoolWithTag(header, 'bcFT'), "free-live-oplock");
    // Forgotten with its memory: a new oplock at the same address is a fresh one.
    OPLOCK fresh;
    // Expected to run unreported after the free above, so the freed oplock is not counted against
    // the next initialise.
    FsRtlInitializeOplock(&fresh);
    FsRtlUninitializeOplock(&fresh);
}

TEST_F(OplockTest, AnOplockLeftAtUnloadIsReported) {
    // Static so the captureless entry lambda can reach it and so it outlives the driver's load and
    // unload.
    static OPLOCK left;
    TestDriver driver;
    // The entry initialises the oplock and never uninitialises it, so unloading the driver leaves
    // it live.
    driver.Entry = [](PDRIVER_OBJECT) {
        FsRtlInitializeOplock(&left);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(driver.Load(u"OplockLeaker"), STATUS_SUCCESS);
    ASSERT_TRUE(driver.Unload());
    // The rule names go into a set, so the test passes only if the leak is the one distinct rule
    // reported, however many times it was reported.
    std::set<std::string> rules;
    for (const auto& violation : platform::verifier::Take()) {
        rules.insert(violation.Rule);
    }
    EXPECT_EQ(rules, std::set<std::string>{"oplock-leak"});
    // Uninitialised after the report so the static is not left initialised when this test ends.
    FsRtlUninitializeOplock(&left);
}


// ---------------------------------------------------------------------------------------------
// Grants, breaks and acknowledgements.

class OplockPackageTest : public OplockFixture {
protected:
    // Index 0 gives a_ and 1 gives b_; any other index gives c_.
    PFILE_OBJECT File(int i) { return i == 0 ? &a_ : i == 1 ? &b_ : &c_; }

    // The operations of the break table, made on `file`.
    Sent& Operation(int which, PFILE_OBJECT file) {
        // Each index builds one operation IRP without checking it; the numbers are the op column
        // of the break table's rows below, so for example 8 is the "write" row.
        switch (which) {
            case 0: return Create(file, FILE_READ_DATA);
            case 1: return Create(file, FILE_WRITE_DATA);
            // Share access without FILE_SHARE_READ; the "create not sharing reads" row.
            case 2: return Create(file, FILE_READ_DATA, FILE_OPEN, 0, FILE_SHARE_WRITE);
            case 3: return Create(file, FILE_READ_DATA | FILE_WRITE_DATA, FILE_OVERWRITE_IF);
            case 4: return Create(file, FILE_READ_DATA, FILE_SUPERSEDE);
            // Asks only for FILE_READ_ATTRIBUTES but with FILE_RESERVE_OPFILTER; in the table it
            // breaks as a superseding create does, not as the attribute-only create does.
            case 5: return Create(file, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_RESERVE_OPFILTER);
            // Attribute access plus SYNCHRONIZE with FILE_OVERWRITE: the "create for attributes
            // only" row, which breaks no kind of oplock.
            case 6: return Create(file, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_OVERWRITE);
            case 7: return NewIrp(file, IRP_MJ_READ);
            case 8: return NewIrp(file, IRP_MJ_WRITE);
            case 9: {
                Sent& zero = NewIrp(file, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST);
                // The control code is set by hand and not through Fsctl, so IsFsctl stays false
                // and TearDown checks it as an operation: never completed, and resumed once if it
                // was queued.
                IoGetCurrentIrpStackLocation(zero.Irp)->Parameters.FileSystemControl.FsControlCode = FSCTL_SET_ZERO_DATA;
                return zero;
            }
            case 10: return NewIrp(file, IRP_MJ_LOCK_CONTROL, IRP_MN_UNLOCK_ALL);
            // The information classes are given by number; which row each one is follows from the
            // table (11 end of file, 12 valid data length, 13 rename, 14 link).
            case 11: return SetInformation(file, 20);
            case 12: return SetInformation(file, 39);
            case 13: return SetInformation(file, 10);
            case 14: return SetInformation(file, 11);
            // The first buffer byte is the only difference between the "delete" (TRUE) and
            // "undelete" (FALSE) rows, and only the first breaks RH and RWH.
            case 15: return SetInformation(file, 13, TRUE);
            case 16: return SetInformation(file, 13, FALSE);
            // The first byte 0x1 makes this the "delete (extended)" row, which breaks as a plain
            // delete does.
            case 17: return SetInformation(file, 64, 0x1);
            case 18: return NewIrp(file, IRP_MJ_FLUSH_BUFFERS);
            case 19: return NewIrp(file, IRP_MJ_QUERY_INFORMATION);
            // Any index not listed above, 20 in the table, gives a write flagged IRP_PAGING_IO,
            // which breaks no kind of oplock.
            default: {
                Sent& paging = NewIrp(file, IRP_MJ_WRITE);
                paging.Irp->Flags |= IRP_PAGING_IO;
                return paging;
            }
        }
    }
};

// Indexed by the enumerator's value, so the names must stay in the order Ask declares them; they
// are used only in trace messages.
const char* NameOf(Ask ask) {
    static const char* const names[] = {"Level 1", "Level 2", "Batch", "Filter", "R", "RH", "RW", "RWH"};
    return names[static_cast<int>(ask)];
}

TEST_F(OplockPackageTest, RequestsAreGrantedAsTheGrantTableSays) {
    // How the held grants' pending requests end once the new request is sent.
    enum class Then { Untouched, BrokenToNone, Switched };
    struct Holder {
        Ask ask;
        int file;
    };
    struct Case {
        std::vector<Holder> held;
        Ask ask;
        int file;
        NTSTATUS expected;
        Then displaced;  // what becomes of the held grants' requests
    };
    // A granted request stays pending until its oplock is broken or closed, so STATUS_PENDING is
    // the return for a grant; a refusal completes at once.
    const NTSTATUS ok = STATUS_PENDING, refused = STATUS_OPLOCK_NOT_GRANTED;
    const std::vector<Case> cases = {
        // An oplock with no grant grants every kind.
        {{}, Ask::L1, 0, ok, Then::Untouched},
        {{}, Ask::L2, 0, ok, Then::Untouched},
        {{}, Ask::Batch, 0, ok, Then::Untouched},
        {{}, Ask::Filter, 0, ok, Then::Untouched},
        {{}, Ask::R, 0, ok, Then::Untouched},
        {{}, Ask::RH, 0, ok, Then::Untouched},
        {{}, Ask::RW, 0, ok, Then::Untouched},
        {{}, Ask::RWH, 0, ok, Then::Untouched},
        // Exclusive legacy requests: only Level 2 grants give way, each broken to none.
        {{{Ask::L2, 0}}, Ask::L1, 1, ok, Then::BrokenToNone},
        {{{Ask::L2, 0}, {Ask::L2, 2}}, Ask::Batch, 1, ok, Then::BrokenToNone},
        {{{Ask::L2, 1}}, Ask::Filter, 1, ok, Then::BrokenToNone},
        {{{Ask::R, 0}}, Ask::L1, 1, refused, Then::Untouched},
        {{{Ask::L1, 0}}, Ask::Batch, 1, refused, Then::Untouched},
        // Level 2 beside Level 2 (also on one handle) and R, never beside RH or an exclusive one.
        {{{Ask::L2, 0}}, Ask::L2, 0, ok, Then::Untouched},
        {{{Ask::L2, 0}}, Ask::L2, 1, ok, Then::Untouched},
        {{{Ask::R, 0}}, Ask::L2, 1, ok, Then::Untouched},
        {{{Ask::RH, 0}}, Ask::L2, 1, refused, Then::Untouched},
        {{{Ask::Batch, 0}}, Ask::L2, 1, refused, Then::Untouched},
        // R: a same-key R is switched; RH of another key coexists, of the same key refuses.
        {{{Ask::L2, 0}}, Ask::R, 1, ok, Then::Untouched},
        {{{Ask::R, 0}}, Ask::R, 0, ok, Then::Switched},
        {{{Ask::R, 0}}, Ask::R, 1, ok, Then::Untouched},
        {{{Ask::RH, 0}}, Ask::R, 1, ok, Then::Untouched},
        {{{Ask::RH, 0}}, Ask::R, 0, refused, Then::Untouched},
        {{{Ask::RW, 0}}, Ask::R, 0, refused, Then::Untouched},
        // RH: beside R and RH of any key, same-key ones switched; never beside Level 2.
        {{{Ask::R, 0}}, Ask::RH, 1, ok, Then::Untouched},
        {{{Ask::R, 0}}, Ask::RH, 0, ok, Then::Switched},
        {{{Ask::RH, 0}}, Ask::RH, 1, ok, Then::Untouched},
        {{{Ask::RH, 0}}, Ask::RH, 0, ok, Then::Switched},
        {{{Ask::L2, 0}}, Ask::RH, 1, refused, Then::Untouched},
        {{{Ask::RWH, 0}}, Ask::RH, 0, refused, Then::Untouched},
        // RW and RWH: only upgrades of the same key.
        {{{Ask::R, 0}}, Ask::RW, 0, ok, Then::Switched},
        {{{Ask::RW, 0}}, Ask::RW, 0, ok, Then::Switched},
        {{{Ask::R, 1}}, Ask::RW, 0, refused, Then::Untouched},
        {{{Ask::RH, 0}}, Ask::RW, 0, refused, Then::Untouched},
        {{{Ask::RH, 0}}, Ask::RWH, 0, ok, Then::Switched},
        {{{Ask::RW, 0}}, Ask::RWH, 0, ok, Then::Switched},
        {{{Ask::RWH, 0}}, Ask::RWH, 0, ok, Then::Switched},
        {{{Ask::RWH, 0}}, Ask::RWH, 1, refused, Then::Untouched},
        {{{Ask::L2, 0}}, Ask::RWH, 0, refused, Then::Untouched},
        {{{Ask::L1, 0}}, Ask::RWH, 0, refused, Then::Untouched},
    };
    // Each case starts from an empty oplock: the cleanups at its end end every grant on all three
    // handles before the next case begins.
    for (const Case& c : cases) {
        std::string held;
        for (const Holder& h : c.held) {
            // Builds the trace, for example "Level 2@0 Level 2@2 then Batch@1", so a failing case
            // names its held grants and its request.
            held += std::string(NameOf(h.ask)) + "@" + std::to_string(h.file) + " ";
        }
        SCOPED_TRACE(held + "then " + NameOf(c.ask) + "@" + std::to_string(c.file));
        std::vector<Sent*> existing;
        for (const Holder& h : c.held) {
            // Granted expects every held request to be granted; the pointers stay valid because
            // each Sent is its own heap object, owned by sent_ until TearDown.
            existing.push_back(&Granted(File(h.file), h.ask));
        }
        Sent& request = Request(File(c.file), c.ask);
        EXPECT_EQ(request.Returned, c.expected);
        // A refused request is completed by the package before Fsctl returns, so it counts exactly
        // one completion; a granted one counts none yet.
        EXPECT_EQ(request.Completions.load(), c.expected == STATUS_PENDING ? 0 : 1);
        for (Sent* e : existing) {
            switch (c.displaced) {
                case Then::Untouched:
                    EXPECT_FALSE(e->Done());
                    break;
                // Displaced legacy Level 2 grants complete with success, and the broken-to-none
                // value is passed in Information and not in the status.
                case Then::BrokenToNone:
                    EXPECT_EQ(e->Completions.load(), 1);
                    EXPECT_EQ(e->Status.load(), STATUS_SUCCESS);
                    EXPECT_EQ(e->Information.load(), FILE_OPLOCK_BROKEN_TO_NONE);
                    break;
                // A same-key switch completes the old request with its own status and an output
                // buffer naming the new level; for R@0 then RW@0, NewOplockLevel is kR | kW.
                case Then::Switched:
                    EXPECT_EQ(e->Completions.load(), 1);
                    EXPECT_EQ(e->Status.load(), STATUS_OPLOCK_SWITCHED_TO_NEW_HANDLE);
                    EXPECT_EQ(e->Information.load(), sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
                    EXPECT_EQ(e->Output().NewOplockLevel, LevelOf(c.ask));
                    break;
            }
        }
        // The handles go: what is still pending ends, legacy as broken to none, granular as closed.
        for (int i = 0; i < 3; i++) {
            // Cleanup runs on all three handles, including ones that never held a grant, and is
            // expected to succeed each time.
            EXPECT_EQ(Cleanup(File(i)), STATUS_SUCCESS);
        }
        // Every held request has now ended exactly once, whether the new request displaced it or a
        // cleanup ended it.
        for (Sent* s : existing) {
            EXPECT_EQ(s->Completions.load(), 1);
        }
        if (c.expected == STATUS_PENDING) {
            ASSERT_EQ(request.Completions.load(), 1);
            // Granular is decided by LevelOf, which returns 0 for the four legacy kinds and a
            // nonzero level for R, RH, RW and RWH.
            bool granular = LevelOf(c.ask) != 0;
            // A cleanup ends a granular grant with STATUS_OPLOCK_HANDLE_CLOSED and an output
            // buffer, and a legacy one with success and FILE_OPLOCK_BROKEN_TO_NONE.
            EXPECT_EQ(request.Status.load(), granular ? STATUS_OPLOCK_HANDLE_CLOSED : STATUS_SUCCESS);
            EXPECT_EQ(request.Information.load(),
                      granular ? sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) : FILE_OPLOCK_BROKEN_TO_NONE);
            if (granular) {
                EXPECT_EQ(request.Output().OriginalOplockLevel, LevelOf(c.ask));
                EXPECT_EQ(request.Output().NewOplockLevel, 0u);
            }
        }
    }
}

TEST_F(OplockPackageTest, RequestsMeetTheirPreconditionsFirst) {
    // A file object flagged for synchronous I/O: both the legacy and the granular requests made on
    // it are refused.
    FILE_OBJECT synchronous{};
    synchronous.Flags = FO_SYNCHRONOUS_IO;
    struct Case {
        const char* what;
        std::function<Sent&()> send;
        NTSTATUS expected;
    };
    const ULONG request = REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
    // The open count is checked per kind: Level 1 is refused with two handles but granted with
    // zero, and RW with two handles only when OPLOCK_FSCTRL_FLAG_ALL_KEYS_MATCH is passed. Batch
    // is refused with two even with that flag. For the shared kinds, Level 2 and RH, a count of 1
    // (the "with locks" cases) refuses.
    const Case cases[] = {
        {"synchronous handle", [&]() -> Sent& { return Fsctl(&synchronous, FSCTL_REQUEST_BATCH_OPLOCK, 1); },
         STATUS_OPLOCK_NOT_GRANTED},
        {"synchronous granular", [&]() -> Sent& { return Fsctl(&synchronous, FSCTL_REQUEST_OPLOCK, 0, kR, request); },
         STATUS_OPLOCK_NOT_GRANTED},
        {"level 1, two handles", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK_LEVEL_1, 2); },
         STATUS_OPLOCK_NOT_GRANTED},
        {"level 1, no count", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK_LEVEL_1, 0); }, STATUS_PENDING},
        {"RW, two handles", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 2, kR | kW, request); },
         STATUS_OPLOCK_NOT_GRANTED},
        {"RW, two handles of one key",
         [&]() -> Sent& {
             return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 2, kR | kW, request, OPLOCK_FSCTRL_FLAG_ALL_KEYS_MATCH);
         },
         STATUS_PENDING},
        {"batch, two handles of one key",
         [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_BATCH_OPLOCK, 2, 0, 0, OPLOCK_FSCTRL_FLAG_ALL_KEYS_MATCH); },
         STATUS_OPLOCK_NOT_GRANTED},
        {"level 2 with locks", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK_LEVEL_2, 1); },
         STATUS_OPLOCK_NOT_GRANTED},
        {"RH with locks", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 1, kR | kH, request); },
         STATUS_OPLOCK_NOT_GRANTED},
        {"short input", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 0, kR, request, 0, 8); },
         STATUS_BUFFER_TOO_SMALL},
        {"short output", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 0, kR, request, 0, 12, 23); },
         STATUS_BUFFER_TOO_SMALL},
        {"request and ack",
         [&]() -> Sent& {
             // The request and acknowledgement flags together are invalid, and so is neither; the
             // level must include R, so H alone, W alone and 0 are all invalid.
             return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 0, kR, request | REQUEST_OPLOCK_INPUT_FLAG_ACK);
         },
         STATUS_INVALID_PARAMETER},
        {"neither", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 0, kR, 0); }, STATUS_INVALID_PARAMETER},
        {"level H", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 0, kH, request); },
         STATUS_INVALID_PARAMETER},
        {"level W", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 1, kW, request); },
         STATUS_INVALID_PARAMETER},
        {"level 0", [&]() -> Sent& { return Fsctl(&a_, FSCTL_REQUEST_OPLOCK, 0, 0, request); },
         STATUS_INVALID_PARAMETER},
        {"not an oplock code", [&]() -> Sent& { return Fsctl(&a_, FSCTL_SET_ZERO_DATA); }, STATUS_INVALID_PARAMETER},
    };
    // Each case ends with a cleanup of a_ so that a grant made by a passing case does not affect
    // the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sent& sent = c.send();
        EXPECT_EQ(sent.Returned, c.expected);
        // A failed request also completes exactly once, with the same status the call returned.
        if (c.expected != STATUS_PENDING) {
            EXPECT_EQ(sent.Completions.load(), 1);
            EXPECT_EQ(sent.Status.load(), c.expected);
        }
        Cleanup(&a_);
    }

    // While a break is in progress nothing is granted, not even to the breaking handle.
    Granted(&a_, Ask::Batch);
    // b_'s write breaks a_'s batch and waits for the acknowledgement; while it waits, both the
    // other handle and the breaking handle are refused.
    Sent& write = NewIrp(&b_, IRP_MJ_WRITE);
    ASSERT_EQ(Queue(write), STATUS_PENDING);
    EXPECT_EQ(Request(&b_, Ask::L2).Returned, STATUS_OPLOCK_NOT_GRANTED);
    EXPECT_EQ(Request(&a_, Ask::R).Returned, STATUS_OPLOCK_NOT_GRANTED);
}

TEST_F(OplockPackageTest, OperationsBreakAsTheBreakTableSays) {
    struct Cell {
        int to;    // -1: not broken; else the level after the break (Level 2 is R)
        char how;  // 'W': the operation waits; 'n': no acknowledgement; 'a': acknowledged later
    };
    // The cells used in the table. wL2 and wR both mean a break to kR, because a legacy break to
    // Level 2 is compared as R; a legacy holder checks this as FILE_OPLOCK_BROKEN_TO_LEVEL_2 and
    // not as a level.
    constexpr Cell no{-1, '-'}, w0{0, 'W'}, n0{0, 'n'}, a0{0, 'a'}, wL2{kR, 'W'}, wR{kR, 'W'}, wRH{kR | kH, 'W'},
        wRW{kR | kW, 'W'};
    // The column order matches the order of the eight cells in each row.
    const Ask columns[] = {Ask::L1, Ask::Batch, Ask::Filter, Ask::L2, Ask::R, Ask::RH, Ask::RW, Ask::RWH};
    struct Row {
        const char* what;
        int op;
        Cell cells[8];
    };
    const Row rows[] = {
        {"create for reading", 0, {wL2, wL2, no, no, no, no, wR, wRH}},
        {"create for writing", 1, {wL2, wL2, w0, no, no, no, wR, wRH}},
        {"create not sharing reads", 2, {wL2, wL2, w0, no, no, no, wR, wRH}},
        {"create overwriting", 3, {w0, w0, w0, n0, n0, a0, w0, w0}},
        {"create superseding for reading", 4, {w0, w0, no, n0, n0, a0, w0, w0}},
        {"create reserving a filter oplock", 5, {w0, w0, no, n0, n0, a0, w0, w0}},
        {"create for attributes only", 6, {no, no, no, no, no, no, no, no}},
        {"read", 7, {wL2, wL2, no, no, no, no, wR, wRH}},
        {"write", 8, {w0, w0, w0, n0, n0, a0, w0, w0}},
        {"zeroing a range", 9, {w0, w0, w0, n0, n0, a0, w0, w0}},
        {"lock control", 10, {w0, w0, no, n0, n0, a0, w0, a0}},
        {"end of file", 11, {w0, w0, w0, n0, n0, a0, w0, w0}},
        {"valid data length", 12, {w0, w0, w0, n0, n0, a0, w0, w0}},
        {"rename", 13, {no, w0, w0, no, no, wR, no, wRW}},
        {"link", 14, {no, w0, w0, no, no, wR, no, wRW}},
        {"delete", 15, {no, no, no, no, no, wR, no, wRW}},
        {"undelete", 16, {no, no, no, no, no, no, no, no}},
        {"delete (extended)", 17, {no, no, no, no, no, wR, no, wRW}},
        {"flush", 18, {no, no, no, no, no, no, no, no}},
        {"query", 19, {no, no, no, no, no, no, no, no}},
        {"paging write", 20, {no, no, no, no, no, no, no, no}},
    };
    for (const Row& row : rows) {
        for (int col = 0; col < 8; col++) {
            SCOPED_TRACE(std::string(row.what) + " on " + NameOf(columns[col]));
            const Cell& cell = row.cells[col];
            // Every cell grants its column's kind to a_ afresh; the cleanups at the end of the
            // cell leave the oplock empty again.
            Sent& holder = Granted(&a_, columns[col]);
            // The holder's own handle breaks nothing.
            Sent& own = Operation(row.op, &a_);
            // The same operation on the holder's own handle succeeds and breaks nothing in every
            // cell; only b_'s copy below is compared with the table.
            EXPECT_EQ(Queue(own), STATUS_SUCCESS);
            EXPECT_FALSE(holder.Done());

            Sent& op = Operation(row.op, &b_);
            NTSTATUS status = Queue(op);
            // Only a 'W' cell queues the operation: STATUS_PENDING and one post routine call. The
            // 'n' and 'a' cells break the holder but let the operation go on at once. No cell
            // resumes it before the holder acts.
            EXPECT_EQ(status, cell.how == 'W' ? STATUS_PENDING : STATUS_SUCCESS);
            EXPECT_EQ(op.Posts.load(), cell.how == 'W' ? 1 : 0);
            EXPECT_EQ(op.Resumes.load(), 0);
            if (cell.to < 0) {
                EXPECT_FALSE(holder.Done());
            } else {
                ASSERT_EQ(holder.Completions.load(), 1);
                EXPECT_EQ(holder.Status.load(), STATUS_SUCCESS);
                // Legacy holders learn the new level from Information; granular holders get a full
                // output buffer, checked field by field.
                if (LevelOf(columns[col]) == 0) {
                    EXPECT_EQ(holder.Information.load(),
                              cell.to != 0 ? FILE_OPLOCK_BROKEN_TO_LEVEL_2 : FILE_OPLOCK_BROKEN_TO_NONE);
                } else {
                    EXPECT_EQ(holder.Information.load(), sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
                    EXPECT_EQ(holder.Output().StructureVersion, REQUEST_OPLOCK_CURRENT_VERSION);
                    EXPECT_EQ(holder.Output().StructureLength, sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
                    EXPECT_EQ(holder.Output().OriginalOplockLevel, LevelOf(columns[col]));
                    EXPECT_EQ(holder.Output().NewOplockLevel, static_cast<ULONG>(cell.to));
                    // Only 'n' breaks, such as a write on R, need no acknowledgement; the 'W' and
                    // 'a' cells set the ack-required flag.
                    EXPECT_EQ(holder.Output().Flags, cell.how == 'n' ? 0u : REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED);
                }
                // A break that needs an acknowledgement is in progress until the holder's cleanup.
                Sent& notify = Fsctl(&c_, FSCTL_OPLOCK_BREAK_NOTIFY);
                EXPECT_EQ(notify.Returned, cell.how == 'n' ? STATUS_SUCCESS : STATUS_PENDING);
            }
            // The holder's cleanup acts as the acknowledgement: a queued operation resumes with
            // success, and the pending notify completes.
            EXPECT_EQ(Cleanup(&a_), STATUS_SUCCESS);
            EXPECT_EQ(op.Resumes.load(), cell.how == 'W' ? 1 : 0);
            if (cell.how == 'W') {
                EXPECT_EQ(op.ResumedWith.load(), STATUS_SUCCESS);
            }
            // The operation handle is also cleaned up, so no grant or state from this cell is left
            // on b_.
            Cleanup(&b_);
        }
    }
}

TEST_F(OplockPackageTest, KeysDecideWhoseOperationsBreak) {
    // There are no explicit oplock keys here, so each file object acts as its own key: a_'s
    // operations are the holder's, and b_'s are another handle's.
    Sent& holder = Granted(&a_, Ask::RWH);
    Sent& own = NewIrp(&a_, IRP_MJ_WRITE);
    EXPECT_EQ(Queue(own), STATUS_SUCCESS);
    EXPECT_FALSE(holder.Done());
    // Ignoring keys, the holder's own write breaks its oplock, and waits for its acknowledgement.
    Sent& ignoring = NewIrp(&a_, IRP_MJ_WRITE);
    // With OPLOCK_FLAG_IGNORE_OPLOCK_KEYS the write is treated as another handle's, so it breaks
    // RWH and waits like any other breaker.
    EXPECT_EQ(Queue(ignoring, OPLOCK_FLAG_IGNORE_OPLOCK_KEYS), STATUS_PENDING);
    EXPECT_TRUE(holder.Done());
    // The holder's own operations go on during its break; another handle's wait for it.
    Sent& ownRead = NewIrp(&a_, IRP_MJ_READ);
    EXPECT_EQ(Queue(ownRead), STATUS_SUCCESS);
    Sent& otherFlush = NewIrp(&b_, IRP_MJ_FLUSH_BUFFERS);
    // A flush, which never breaks by the table, still waits when it comes from another handle
    // while a break is in progress.
    EXPECT_EQ(Queue(otherFlush), STATUS_PENDING);
    Sent& ownFlush = NewIrp(&a_, IRP_MJ_FLUSH_BUFFERS);
    EXPECT_EQ(Queue(ownFlush), STATUS_SUCCESS);
    // Acknowledging down to nothing ends the break, and both waiters resume exactly once.
    EXPECT_EQ(AckLevel(&a_, 0).Returned, STATUS_SUCCESS);
    EXPECT_EQ(ignoring.Resumes.load(), 1);
    EXPECT_EQ(otherFlush.Resumes.load(), 1);
}

TEST_F(OplockPackageTest, AcknowledgementsEndBreaksAsTheirKindSays) {
    struct Case {
        const char* what;
        Ask held;
        int op;  // what breaks it, from the break table's operations: 0 create, 8 write
        ULONG code;
        ULONG level;
        ULONG flags;
        NTSTATUS expected;
        bool released;  // the waiting operation resumes at the acknowledgement
        int kept;       // -1: no oplock left; else the level the acknowledgement holds (Level 2 is R)
    };
    const ULONG ack = FSCTL_OPLOCK_BREAK_ACKNOWLEDGE;
    const ULONG onClose = REQUEST_OPLOCK_INPUT_FLAG_COMPLETE_ACK_ON_CLOSE;
    const Case cases[] = {
        {"batch to level 2, acknowledged", Ask::Batch, 0, ack, 0, 0, STATUS_PENDING, true, kR},
        {"level 1 to level 2, acknowledged", Ask::L1, 7, ack, 0, 0, STATUS_PENDING, true, kR},
        {"batch to none, acknowledged", Ask::Batch, 8, ack, 0, 0, STATUS_SUCCESS, true, -1},
        {"filter to none, acknowledged", Ask::Filter, 8, ack, 0, 0, STATUS_SUCCESS, true, -1},
        {"level 2 refused", Ask::Batch, 0, FSCTL_OPLOCK_BREAK_ACK_NO_2, 0, 0, STATUS_SUCCESS, true, -1},
        {"level 1 closing", Ask::L1, 0, FSCTL_OPBATCH_ACK_CLOSE_PENDING, 0, 0, STATUS_SUCCESS, true, -1},
        {"batch closing", Ask::Batch, 0, FSCTL_OPBATCH_ACK_CLOSE_PENDING, 0, 0, STATUS_SUCCESS, false, -1},
        {"filter closing", Ask::Filter, 8, FSCTL_OPBATCH_ACK_CLOSE_PENDING, 0, 0, STATUS_SUCCESS, false, -1},
        {"RWH to RH, keeps RH", Ask::RWH, 0, FSCTL_REQUEST_OPLOCK, kR | kH, 0, STATUS_PENDING, true, kR | kH},
        {"RWH to RH, keeps R", Ask::RWH, 0, FSCTL_REQUEST_OPLOCK, kR, 0, STATUS_PENDING, true, kR},
        {"RWH to RH, keeps nothing", Ask::RWH, 0, FSCTL_REQUEST_OPLOCK, 0, 0, STATUS_SUCCESS, true, -1},
        {"RW to R, keeps R", Ask::RW, 7, FSCTL_REQUEST_OPLOCK, kR, 0, STATUS_PENDING, true, kR},
        {"RWH to RH, asks RW", Ask::RWH, 0, FSCTL_REQUEST_OPLOCK, kR | kW, 0, STATUS_INVALID_PARAMETER, false, -1},
        {"RWH to RH, asks RWH", Ask::RWH, 0, FSCTL_REQUEST_OPLOCK, kR | kH | kW, 0, STATUS_INVALID_PARAMETER, false,
         -1},
        {"RWH to none, asks R", Ask::RWH, 8, FSCTL_REQUEST_OPLOCK, kR, 0, STATUS_INVALID_PARAMETER, false, -1},
        {"RWH to RH, closing", Ask::RWH, 0, FSCTL_REQUEST_OPLOCK, 0, onClose, STATUS_SUCCESS, false, -1},
        {"batch, granular acknowledgement", Ask::Batch, 0, FSCTL_REQUEST_OPLOCK, 0, 0, STATUS_INVALID_OPLOCK_PROTOCOL,
         false, -1},
        {"RWH, legacy acknowledgement", Ask::RWH, 0, ack, 0, 0, STATUS_INVALID_OPLOCK_PROTOCOL, false, -1},
    };
    // Per case: grant the kind, break it with the listed operation from b_, acknowledge from a_,
    // then check what the acknowledgement returned, released and kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Granted(&a_, c.held);
        Sent& op = Operation(c.op, &b_);
        ASSERT_EQ(Queue(op), STATUS_PENDING);
        // Granular acknowledgements go through AckLevel with the level and flags; legacy codes are
        // sent with only the code.
        Sent& acked = c.code == FSCTL_REQUEST_OPLOCK ? AckLevel(&a_, c.level, c.flags) : Fsctl(&a_, c.code);
        EXPECT_EQ(acked.Returned, c.expected);
        // An acknowledgement that keeps a level stays pending as the new holder of that level; any
        // other outcome completes it at once.
        EXPECT_EQ(acked.Completions.load(), c.expected == STATUS_PENDING ? 0 : 1);
        // In the "batch closing", "filter closing" and "RWH to RH, closing" cases the waiting
        // operation is not released here; it resumes only at the holder's cleanup below.
        EXPECT_EQ(op.Resumes.load(), c.released ? 1 : 0);
        Sent& notify = Fsctl(&c_, FSCTL_OPLOCK_BREAK_NOTIFY);
        // A third handle's notify succeeds at once if the break is over and waits otherwise,
        // matching whether the operation was released.
        EXPECT_EQ(notify.Returned, c.released ? STATUS_SUCCESS : STATUS_PENDING);
        if (c.kept >= 0) {
            // The acknowledgement holds the level kept: a write by a third handle breaks it.
            Sent& write = NewIrp(&c_, IRP_MJ_WRITE);
            EXPECT_EQ(Queue(write), STATUS_SUCCESS);
            ASSERT_EQ(acked.Completions.load(), 1);
            EXPECT_EQ(acked.Status.load(), STATUS_SUCCESS);
            if (c.code == FSCTL_REQUEST_OPLOCK) {
                EXPECT_EQ(acked.Output().OriginalOplockLevel, static_cast<ULONG>(c.kept));
                EXPECT_EQ(acked.Output().NewOplockLevel, 0u);
            } else {
                EXPECT_EQ(acked.Information.load(), FILE_OPLOCK_BROKEN_TO_NONE);
            }
        }
        // Whatever is left ends with the holder's handle.
        Cleanup(&a_);
        EXPECT_EQ(op.Resumes.load(), 1);
        EXPECT_EQ(op.ResumedWith.load(), STATUS_SUCCESS);
        EXPECT_EQ(notify.Completions.load(), 1);
        Cleanup(&b_);
        Cleanup(&c_);
    }
}

TEST_F(OplockPackageTest, AcknowledgementsWithoutABreakAreProtocolErrors) {
    EXPECT_EQ(Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE).Returned, STATUS_INVALID_OPLOCK_PROTOCOL);  // no oplock
    // A Level 2 grant is held but not breaking, so an acknowledgement is still a protocol error.
    Sent& level2 = Granted(&a_, Ask::L2);
    EXPECT_EQ(Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE).Returned, STATUS_INVALID_OPLOCK_PROTOCOL);  // not breaking
    // A write breaks Level 2 to none without waiting; the holder's request completes with the
    // broken-to-none value.
    Sent& write = NewIrp(&c_, IRP_MJ_WRITE);
    EXPECT_EQ(Queue(write), STATUS_SUCCESS);
    EXPECT_EQ(level2.Information.load(), FILE_OPLOCK_BROKEN_TO_NONE);
    // A break that needs no acknowledgement is over as soon as it is signalled.
    EXPECT_EQ(Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACK_NO_2).Returned, STATUS_INVALID_OPLOCK_PROTOCOL);
    EXPECT_EQ(AckLevel(&a_, 0).Returned, STATUS_INVALID_OPLOCK_PROTOCOL);

    Granted(&a_, Ask::RWH);
    // b_'s read breaks a_'s RWH and waits; b_ does not hold the oplock, so its acknowledgement is
    // refused, and TearDown's cleanup of a_ ends the break.
    Sent& read = NewIrp(&b_, IRP_MJ_READ);
    ASSERT_EQ(Queue(read), STATUS_PENDING);
    EXPECT_EQ(AckLevel(&b_, kR | kH).Returned, STATUS_INVALID_OPLOCK_PROTOCOL);  // not the holder
}

// Two processes' asynchronous handles on one file: a batch oplock, a second open, the
// acknowledgement that keeps Level 2 and a write that ends it.
TEST_F(OplockPackageTest, TheWorkedExampleThroughRequests) {
    // Count 1 for the lone handle; the batch grant shows as a pending request.
    Sent& batch = Fsctl(&a_, FSCTL_REQUEST_BATCH_OPLOCK, 1);
    ASSERT_EQ(batch.Returned, STATUS_PENDING);

    Sent& open = Create(&b_, FILE_READ_DATA);
    // A create for reading breaks the batch to Level 2 and waits; the check marks the IRP's stack
    // location pending, as a dispatch routine returning STATUS_PENDING would.
    EXPECT_EQ(Queue(open), STATUS_PENDING);
    EXPECT_EQ(batch.Completions.load(), 1);
    EXPECT_EQ(batch.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(batch.Information.load(), FILE_OPLOCK_BROKEN_TO_LEVEL_2);
    EXPECT_EQ(open.Posts.load(), 1);
    EXPECT_TRUE(IoGetCurrentIrpStackLocation(open.Irp)->Control & SL_PENDING_RETURNED);
    EXPECT_EQ(open.Resumes.load(), 0);

    Sent& acknowledge = Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
    // The open resumes at this acknowledgement, but the package never completes the open's IRP
    // itself; the caller learns of the end only through the completion routine passed to the
    // check.
    EXPECT_EQ(acknowledge.Returned, STATUS_PENDING);  // H1 holds Level 2 through it
    EXPECT_EQ(open.Resumes.load(), 1);
    EXPECT_EQ(open.ResumedWith.load(), STATUS_SUCCESS);
    EXPECT_EQ(open.Completions.load(), 0);

    Sent& write = NewIrp(&b_, IRP_MJ_WRITE);
    // b_'s write breaks the Level 2 that the acknowledgement holds, without waiting; with nothing
    // left held, fast I/O is possible again.
    EXPECT_EQ(Queue(write), STATUS_SUCCESS);
    EXPECT_EQ(acknowledge.Completions.load(), 1);
    EXPECT_EQ(acknowledge.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(acknowledge.Information.load(), FILE_OPLOCK_BROKEN_TO_NONE);
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&oplock_));
}

TEST_F(OplockPackageTest, ABlockingCheckWaitsForTheAcknowledgementAndLooksAgain) {
    Sent& batch = Granted(&a_, Ask::Batch);
    Sent& open = Create(&b_, FILE_READ_DATA);
    ASSERT_EQ(Queue(open), STATUS_PENDING);

    // A write by a third handle waits for the break in progress, in its own thread.
    Sent& write = NewIrp(&c_, IRP_MJ_WRITE);
    // The write is checked with the blocking wait, so it neither calls a post routine nor marks
    // its IRP pending, unlike the queued open before it.
    auto blocked = Block(write);
    EXPECT_FALSE(blocked->Done());
    EXPECT_EQ(write.Posts.load(), 0);
    EXPECT_FALSE(IoGetCurrentIrpStackLocation(write.Irp)->Control & SL_PENDING_RETURNED);

    // Acknowledged to Level 2: the write, looking again, breaks that Level 2 and goes on.
    Sent& acknowledge = Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
    EXPECT_EQ(acknowledge.Returned, STATUS_PENDING);
    // The blocked thread is allowed to settle before its result is read.
    platform::clock::WaitForIdle();
    EXPECT_TRUE(blocked->Done());
    // After the acknowledgement the write checks the oplock again, now Level 2, breaks it to none
    // without waiting and returns success.
    EXPECT_EQ(blocked->Status(), STATUS_SUCCESS);
    EXPECT_EQ(acknowledge.Completions.load(), 1);
    EXPECT_EQ(acknowledge.Information.load(), FILE_OPLOCK_BROKEN_TO_NONE);
    EXPECT_EQ(open.Resumes.load(), 1);
    // The batch request completed only once, at the first break, however many later checks touched
    // the oplock.
    EXPECT_EQ(batch.Completions.load(), 1);
}

TEST_F(OplockPackageTest, ABlockingCheckEndsCancelledWhenItsIrpIsCancelled) {
    Granted(&a_, Ask::Batch);
    Sent& read = NewIrp(&b_, IRP_MJ_READ);
    auto blocked = Block(read);
    ASSERT_FALSE(blocked->Done());
    // IoCancelIrp returns TRUE here because the waiting check had set a cancel routine on the IRP;
    // the blocked check then ends with STATUS_CANCELLED.
    EXPECT_TRUE(IoCancelIrp(read.Irp));
    platform::clock::WaitForIdle();
    EXPECT_TRUE(blocked->Done());
    EXPECT_EQ(blocked->Status(), STATUS_CANCELLED);
    // The break itself is still in progress.
    Sent& notify = Fsctl(&c_, FSCTL_OPLOCK_BREAK_NOTIFY);
    EXPECT_EQ(notify.Returned, STATUS_PENDING);
    // Only the waiter was cancelled; the break still needs the holder's acknowledgement, which
    // completes the notify.
    EXPECT_EQ(Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACK_NO_2).Returned, STATUS_SUCCESS);
    EXPECT_EQ(notify.Completions.load(), 1);
    EXPECT_EQ(notify.Status.load(), STATUS_SUCCESS);

    // An IRP cancelled before the check does not wait at all.
    Granted(&a_, Ask::Batch);
    Sent& early = NewIrp(&b_, IRP_MJ_READ);
    // Cancelled before any check, the IRP has no cancel routine, so IoCancelIrp returns FALSE; the
    // check sees the cancel and returns STATUS_CANCELLED without waiting.
    EXPECT_FALSE(IoCancelIrp(early.Irp));
    EXPECT_EQ(FsRtlCheckOplock(&oplock_, early.Irp, nullptr, nullptr, nullptr), STATUS_CANCELLED);
}

TEST_F(OplockPackageTest, AQueuedOperationResumesOnceWhateverEndsItsWait) {
    enum class End { Acknowledged, Cancelled, HolderClosed, Uninitialised, CancelledThenAcknowledged };
    // Each way of ending the wait is tried on a fresh batch; the trace shows the End value as a
    // number.
    for (End end : {End::Acknowledged, End::Cancelled, End::HolderClosed, End::Uninitialised,
                    End::CancelledThenAcknowledged}) {
        SCOPED_TRACE(static_cast<int>(end));
        Granted(&a_, Ask::Batch);
        Sent& read = NewIrp(&b_, IRP_MJ_READ);
        ASSERT_EQ(Queue(read), STATUS_PENDING);
        EXPECT_EQ(read.Posts.load(), 1);
        NTSTATUS expected = STATUS_SUCCESS;
        switch (end) {
            case End::Acknowledged:
                Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACK_NO_2);
                break;
            case End::Cancelled:
                EXPECT_TRUE(IoCancelIrp(read.Irp));
                expected = STATUS_CANCELLED;
                break;
            case End::HolderClosed:
                Cleanup(&a_);
                break;
            case End::Uninitialised:
                // Uninitialising with a break in progress is reported but still ends the wait;
                // initialising again lets TearDown work as usual.
                EXPECT_VIOLATION(FsRtlUninitializeOplock(&oplock_), "oplock-uninitialised-busy");
                FsRtlInitializeOplock(&oplock_);
                break;
            case End::CancelledThenAcknowledged:
                EXPECT_TRUE(IoCancelIrp(read.Irp));
                // The first cancel removes the cancel routine, so the second returns FALSE; the
                // acknowledgement after it must not resume the read again, and the status seen
                // stays STATUS_CANCELLED.
                EXPECT_FALSE(IoCancelIrp(read.Irp));
                Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
                expected = STATUS_CANCELLED;
                break;
        }
        EXPECT_EQ(read.Resumes.load(), 1);
        EXPECT_EQ(read.ResumedWith.load(), expected);
        Cleanup(&a_);
        Cleanup(&b_);
        // The cleanups after the wait has ended do not call the completion routine a second time.
        EXPECT_EQ(read.Resumes.load(), 1);
    }
}

TEST_F(OplockPackageTest, ABreakThatEndsWhileThePostRoutineRunsResumesBeforeTheCheckReturns) {
    Granted(&a_, Ask::Batch);
    Sent& read = NewIrp(&b_, IRP_MJ_READ);
    // The holder acknowledges from inside the post routine, before FsRtlCheckOplockEx has
    // returned.
    read.DuringPost = [&] { Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACK_NO_2); };
    EXPECT_EQ(Queue(read), STATUS_PENDING);
    EXPECT_EQ(read.Resumes.load(), 1);
    // The completion routine ran while Returned_ was still false, yet the check still returns
    // STATUS_PENDING and marks the IRP pending, so a caller must be ready to be resumed before the
    // check returns.
    EXPECT_TRUE(read.ResumedBeforeReturn.load());
    EXPECT_EQ(read.ResumedWith.load(), STATUS_SUCCESS);
    EXPECT_TRUE(IoGetCurrentIrpStackLocation(read.Irp)->Control & SL_PENDING_RETURNED);
}

TEST_F(OplockPackageTest, CancelledRequestsEndTheirGrants) {
    // A granted request cancelled: the grant goes, the next one is granted.
    Sent& batch = Granted(&a_, Ask::Batch);
    // Cancelling a granted request completes it cancelled and ends the grant, so b_ can then get
    // an exclusive Level 1.
    EXPECT_TRUE(IoCancelIrp(batch.Irp));
    EXPECT_EQ(batch.Status.load(), STATUS_CANCELLED);
    Granted(&b_, Ask::L1);
    Cleanup(&b_);

    // A Level 2 held through an acknowledgement is cancellable like any request.
    Granted(&a_, Ask::Batch);
    Sent& open = Create(&b_, FILE_READ_DATA);
    ASSERT_EQ(Queue(open), STATUS_PENDING);
    // The acknowledgement holds Level 2 and so stays pending; cancelling it drops that Level 2,
    // which leaves nothing held.
    Sent& acknowledge = Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
    ASSERT_EQ(acknowledge.Returned, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(acknowledge.Irp));
    EXPECT_EQ(acknowledge.Status.load(), STATUS_CANCELLED);
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&oplock_));  // nothing is held any more

    // A request cancelled before it is sent completes cancelled once.
    Sent& early = NewIrp(&c_, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST);
    // Built by hand with no input buffer set up, so IsFsctl is marked here for TearDown to expect
    // exactly one completion.
    early.IsFsctl = true;
    IoGetCurrentIrpStackLocation(early.Irp)->Parameters.FileSystemControl.FsControlCode = FSCTL_REQUEST_BATCH_OPLOCK;
    EXPECT_FALSE(IoCancelIrp(early.Irp));
    // The call returns STATUS_PENDING even though the IRP was cancelled first; it completes at
    // once with STATUS_CANCELLED and holds no grant, so the batch below is granted.
    EXPECT_EQ(FsRtlOplockFsctrl(&oplock_, early.Irp, 1), STATUS_PENDING);
    EXPECT_EQ(early.Status.load(), STATUS_CANCELLED);
    Granted(&a_, Ask::Batch);

    // A break-notify request cancelled.
    Sent& write = NewIrp(&b_, IRP_MJ_WRITE);
    // b_'s write breaks the new batch, so c_'s notify waits for the break.
    ASSERT_EQ(Queue(write), STATUS_PENDING);
    Sent& notify = Fsctl(&c_, FSCTL_OPLOCK_BREAK_NOTIFY);
    ASSERT_EQ(notify.Returned, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(notify.Irp));
    EXPECT_EQ(notify.Status.load(), STATUS_CANCELLED);
    // The acknowledgement after the cancel must not complete the notify a second time; its single
    // completion is the cancelled one.
    Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
    EXPECT_EQ(notify.Completions.load(), 1);
}

TEST_F(OplockPackageTest, CleanupEndsOnlyTheClosingHandlesGrants) {
    Sent& mine = Granted(&a_, Ask::L2);
    Sent& theirs = Granted(&b_, Ask::L2);
    Sent& r = Granted(&c_, Ask::R);
    // Cleanup of a_ ends only a_'s Level 2. The other Level 2 and c_'s R stay pending, and neither
    // is broken by the first one's end.
    EXPECT_EQ(Cleanup(&a_), STATUS_SUCCESS);
    EXPECT_EQ(mine.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(mine.Information.load(), FILE_OPLOCK_BROKEN_TO_NONE);
    EXPECT_FALSE(theirs.Done());
    EXPECT_FALSE(r.Done());
    EXPECT_EQ(Cleanup(&c_), STATUS_SUCCESS);
    // A granular grant ended by its handle's cleanup reports the level it had and a new level of
    // 0.
    EXPECT_EQ(r.Status.load(), STATUS_OPLOCK_HANDLE_CLOSED);
    EXPECT_EQ(r.Output().OriginalOplockLevel, kR);
    EXPECT_EQ(r.Output().NewOplockLevel, 0u);
    EXPECT_FALSE(theirs.Done());
    Cleanup(&b_);

    // A breaking holder that closes is a full acknowledgement: waiters resume, notifies end.
    Granted(&a_, Ask::RWH);
    // Class 10, the table's "rename" row, which breaks RWH and waits.
    Sent& rename = SetInformation(&b_, 10);
    ASSERT_EQ(Queue(rename), STATUS_PENDING);
    Sent& notify = Fsctl(&c_, FSCTL_OPLOCK_BREAK_NOTIFY);
    ASSERT_EQ(notify.Returned, STATUS_PENDING);
    Cleanup(&a_);
    EXPECT_EQ(rename.Resumes.load(), 1);
    EXPECT_EQ(rename.ResumedWith.load(), STATUS_SUCCESS);
    EXPECT_EQ(notify.Status.load(), STATUS_SUCCESS);
}

TEST_F(OplockPackageTest, AtomicOpensNeverBreak) {
    Sent& batch = Granted(&a_, Ask::Batch);
    Sent& requiring = Create(&b_, FILE_READ_DATA, FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK);
    // A create that requires an oplock would have to break the batch; it fails at once instead,
    // posts nothing and leaves the batch untouched.
    EXPECT_EQ(Queue(requiring), STATUS_CANNOT_BREAK_OPLOCK);
    EXPECT_FALSE(batch.Done());
    EXPECT_EQ(requiring.Posts.load(), 0);

    // An open that breaks nothing reserves the oplock; the reservation may be backed out.
    Sent& atomic = Create(&b_, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK);
    // An attribute-only create breaks nothing, so the atomic create goes on.
    EXPECT_EQ(Queue(atomic), STATUS_SUCCESS);
    // OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY on the same create IRP also succeeds.
    EXPECT_EQ(FsRtlCheckOplockEx(&oplock_, atomic.Irp, OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    // Passing the create IRP itself to FsRtlOplockFsctrl takes the reservation, with the open
    // count 2 used here, and succeeds while the batch is held.
    EXPECT_EQ(FsRtlOplockFsctrl(&oplock_, atomic.Irp, 2), STATUS_SUCCESS);
    // OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK releases the reservation just taken.
    EXPECT_EQ(FsRtlCheckOplockEx(&oplock_, atomic.Irp, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    // A create without the option is not the package's to take.
    Sent& plain = Create(&c_, FILE_READ_ATTRIBUTES);
    // A create IRP without FILE_OPEN_REQUIRING_OPLOCK given to FsRtlOplockFsctrl is refused as an
    // invalid parameter.
    EXPECT_EQ(FsRtlOplockFsctrl(&oplock_, plain.Irp, 1), STATUS_INVALID_PARAMETER);

    // During a break no reservation is made; the create goes on without it.
    Sent& write = NewIrp(&c_, IRP_MJ_WRITE);
    ASSERT_EQ(Queue(write), STATUS_PENDING);
    Sent& during = Create(&b_, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK);
    // With c_'s write waiting on the batch break, the reservation is refused with
    // STATUS_OPLOCK_BREAK_IN_PROGRESS, and fast I/O stays off.
    EXPECT_EQ(FsRtlOplockFsctrl(&oplock_, during.Irp, 2), STATUS_OPLOCK_BREAK_IN_PROGRESS);
    EXPECT_FALSE(FsRtlOplockIsFastIoPossible(&oplock_));
}

TEST_F(OplockPackageTest, CompleteIfOplockedGoesOnWithoutWaiting) {
    struct Case {
        const char* what;
        bool create;
        ULONG flags;
    };
    // The same behaviour is reached in two ways: through FILE_COMPLETE_IF_OPLOCKED on a create, or
    // through the check flag on a plain read.
    for (const Case& c : {Case{"create option", true, 0}, Case{"check flag", false, OPLOCK_FLAG_COMPLETE_IF_OPLOCKED}}) {
        SCOPED_TRACE(c.what);
        Sent& batch = Granted(&a_, Ask::Batch);
        Sent& op = c.create ? Create(&b_, FILE_READ_DATA, FILE_OPEN, FILE_COMPLETE_IF_OPLOCKED)
                            : NewIrp(&b_, IRP_MJ_READ);
        // The break is started, which the broken-to-Level-2 batch shows, but the operation returns
        // STATUS_OPLOCK_BREAK_IN_PROGRESS at once with no post routine call, so nothing waits and
        // nothing is resumed.
        EXPECT_EQ(Queue(op, c.flags), STATUS_OPLOCK_BREAK_IN_PROGRESS);
        EXPECT_EQ(op.Posts.load(), 0);
        EXPECT_EQ(batch.Information.load(), FILE_OPLOCK_BROKEN_TO_LEVEL_2);
        // The opener may wait for the break with a break-notify request.
        Sent& notify = Fsctl(&b_, FSCTL_OPLOCK_BREAK_NOTIFY);
        EXPECT_EQ(notify.Returned, STATUS_PENDING);
        Sent& acknowledge = Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
        EXPECT_EQ(acknowledge.Returned, STATUS_PENDING);
        // The opener's notify completes at the acknowledgement, which itself stays pending holding
        // Level 2.
        EXPECT_EQ(notify.Status.load(), STATUS_SUCCESS);
        // With no break in progress the flag changes nothing.
        Sent& again = Create(&c_, FILE_READ_DATA, FILE_OPEN, FILE_COMPLETE_IF_OPLOCKED);
        // A create for reading does not break the Level 2 now held, so even with the flag it
        // succeeds.
        EXPECT_EQ(Queue(again), STATUS_SUCCESS);
        Cleanup(&a_);
        Cleanup(&b_);
        Cleanup(&c_);
    }
}

TEST_F(OplockPackageTest, BreakingHandleCachingAfterASharingViolation) {
    struct Case {
        Ask held;
        int to;  // -1: nothing to break
    };
    // Only the handle-caching granular kinds are broken: RH to R and RWH to RW. R, RW, Batch and
    // Level 2 are left alone by FsRtlOplockBreakH.
    const Case cases[] = {{Ask::RH, kR}, {Ask::RWH, kR | kW}, {Ask::R, -1}, {Ask::RW, -1}, {Ask::Batch, -1},
                          {Ask::L2, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(NameOf(c.held));
        Sent& holder = Granted(&a_, c.held);
        // A create for read and delete sharing only reads; both modes are expected to be passed to
        // the holder.
        Sent& open = Create(&b_, FILE_READ_DATA | DELETE, FILE_OPEN, 0, FILE_SHARE_READ);
        NTSTATUS status = FsRtlOplockBreakH(&oplock_, open.Irp, 0, &open, Resume, Post);
        // Returned is recorded by hand because Queue is not used, so TearDown expects one resume
        // exactly when the call pended.
        open.Returned = status;
        if (c.to < 0) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_FALSE(holder.Done());
        } else {
            EXPECT_EQ(status, STATUS_PENDING);
            ASSERT_TRUE(holder.Done());
            EXPECT_EQ(holder.Output().OriginalOplockLevel, LevelOf(c.held));
            EXPECT_EQ(holder.Output().NewOplockLevel, static_cast<ULONG>(c.to));
            // Besides the ack-required flag, a break from FsRtlOplockBreakH carries the opener's
            // access and share modes and sets MODES_PROVIDED.
            EXPECT_EQ(holder.Output().Flags,
                      REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED | REQUEST_OPLOCK_OUTPUT_FLAG_MODES_PROVIDED);
            EXPECT_EQ(holder.Output().AccessMode, static_cast<ACCESS_MASK>(FILE_READ_DATA | DELETE));
            EXPECT_EQ(holder.Output().ShareMode, FILE_SHARE_READ);
            // Acknowledging with the level offered keeps it, so the acknowledgement stays pending,
            // and the waiting open resumes.
            Sent& kept = AckLevel(&a_, static_cast<ULONG>(c.to));
            EXPECT_EQ(kept.Returned, STATUS_PENDING);
            EXPECT_EQ(open.Resumes.load(), 1);
        }
        Cleanup(&a_);
        Cleanup(&b_);
    }
    // The holder's own open breaks nothing unless keys are ignored.
    Sent& holder = Granted(&a_, Ask::RH);
    Sent& own = Create(&a_, FILE_READ_DATA);
    EXPECT_EQ(FsRtlOplockBreakH(&oplock_, own.Irp, 0, &own, Resume, Post), STATUS_SUCCESS);
    EXPECT_FALSE(holder.Done());
    Sent& ignoring = Create(&a_, FILE_READ_DATA);
    // Ignoring keys makes the holder's own open break its RH. With the complete-if-oplocked flag
    // the call returns at once, and Returned keeps its success default, so TearDown expects no
    // resume.
    EXPECT_EQ(FsRtlOplockBreakH(&oplock_, ignoring.Irp, OPLOCK_FLAG_IGNORE_OPLOCK_KEYS | OPLOCK_FLAG_COMPLETE_IF_OPLOCKED,
                                &ignoring, Resume, Post),
              STATUS_OPLOCK_BREAK_IN_PROGRESS);
    EXPECT_TRUE(holder.Done());
}

TEST_F(OplockPackageTest, ANullOplockLetsEverythingThrough) {
    OPLOCK none;
    // A freshly initialised oplock is null, and the checks and queries below treat it as holding
    // nothing.
    FsRtlInitializeOplock(&none);
    Sent& write = NewIrp(&b_, IRP_MJ_WRITE);
    EXPECT_EQ(FsRtlCheckOplock(&none, write.Irp, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&none));
    // Fast I/O is allowed even when the pointer to the oplock is itself null.
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(nullptr));
    EXPECT_FALSE(FsRtlCurrentBatchOplock(&none));
    FsRtlUninitializeOplock(&none);
}

TEST_F(OplockPackageTest, QueriesTellSharedRequestsFastIoAndBatchOplocks) {
    struct Shared {
        ULONG code;
        ULONG level;
        ULONG flags;
        ULONG inputLength;
        bool expected;
    };
    const ULONG request = REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
    // Only Level 2 and well-formed granular R or RH requests are shared. RW and RWH are not, and
    // an R sent with the ack flag or a 12-byte input that is cut to 8 is not either.
    const Shared shared[] = {
        {FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, 0, 0, true},
        {FSCTL_REQUEST_OPLOCK_LEVEL_1, 0, 0, 0, false},
        {FSCTL_REQUEST_BATCH_OPLOCK, 0, 0, 0, false},
        {FSCTL_REQUEST_FILTER_OPLOCK, 0, 0, 0, false},
        {FSCTL_REQUEST_OPLOCK, kR, request, 12, true},
        {FSCTL_REQUEST_OPLOCK, kR | kH, request, 12, true},
        {FSCTL_REQUEST_OPLOCK, kR | kW, request, 12, false},
        {FSCTL_REQUEST_OPLOCK, kR | kH | kW, request, 12, false},
        {FSCTL_REQUEST_OPLOCK, kR, REQUEST_OPLOCK_INPUT_FLAG_ACK, 12, false},
        {FSCTL_REQUEST_OPLOCK, kR, request, 8, false},
        {FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, 0, 0, 0, false},
    };
    for (const Shared& c : shared) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " level " << c.level << " length " << c.inputLength);
        // The IRP is built with NewIrp and only inspected, never sent, so IsFsctl stays false and
        // TearDown expects no completion from it.
        Sent& sent = NewIrp(&a_, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(sent.Irp);
        sp->Parameters.FileSystemControl.FsControlCode = c.code;
        sp->Parameters.FileSystemControl.InputBufferLength = c.inputLength;
        auto* input = reinterpret_cast<PREQUEST_OPLOCK_INPUT_BUFFER>(sent.Buffer);
        input->RequestedOplockLevel = c.level;
        input->Flags = c.flags;
        EXPECT_EQ(FsRtlOplockIsSharedRequest(sent.Irp) != FALSE, c.expected);
    }
    // A read IRP is not an oplock request at all, so it is not shared either.
    EXPECT_FALSE(FsRtlOplockIsSharedRequest(NewIrp(&a_, IRP_MJ_READ).Irp));

    struct Held {
        Ask ask;
        bool fastIo;
        bool batch;
    };
    // Fast I/O is off only for the shared kinds, Level 2, R and RH. FsRtlCurrentBatchOplock
    // reports the handle-caching kinds: Batch, Filter, RH and RWH.
    const Held held[] = {{Ask::L1, true, false},  {Ask::Batch, true, true}, {Ask::Filter, true, true},
                         {Ask::L2, false, false}, {Ask::R, false, false},   {Ask::RH, false, true},
                         {Ask::RW, true, false},  {Ask::RWH, true, true}};
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&oplock_));
    EXPECT_FALSE(FsRtlCurrentBatchOplock(&oplock_));
    for (const Held& h : held) {
        SCOPED_TRACE(NameOf(h.ask));
        Granted(&a_, h.ask);
        EXPECT_EQ(FsRtlOplockIsFastIoPossible(&oplock_) != FALSE, h.fastIo);
        EXPECT_EQ(FsRtlCurrentBatchOplock(&oplock_) != FALSE, h.batch);
        Cleanup(&a_);
        // With the grant gone, fast I/O is allowed again before the next kind is tried.
        EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&oplock_));
    }
    // A break in progress stops fast I/O.
    Granted(&a_, Ask::Batch);
    Sent& open = Create(&b_, FILE_READ_DATA);
    ASSERT_EQ(Queue(open), STATUS_PENDING);
    // During the break fast I/O is off, while the batch oplock is still reported as current.
    EXPECT_FALSE(FsRtlOplockIsFastIoPossible(&oplock_));
    EXPECT_TRUE(FsRtlCurrentBatchOplock(&oplock_));
}

// ---------------------------------------------------------------------------------------------
// What the verifier reports.

TEST_F(OplockPackageTest, UninitialisingABusyOplockIsReportedAndEndsWhatItHolds) {
    Sent& granular = Granted(&a_, Ask::RWH);
    // Uninitialising with a grant held is reported, nulls oplock_ anyway, and ends the granular
    // request with level 0 and no ack required.
    EXPECT_VIOLATION(FsRtlUninitializeOplock(&oplock_), "oplock-uninitialised-busy");
    EXPECT_EQ(oplock_, nullptr);
    EXPECT_EQ(granular.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(granular.Output().NewOplockLevel, 0u);
    EXPECT_EQ(granular.Output().Flags, 0u);

    FsRtlInitializeOplock(&oplock_);
    Sent& batch = Granted(&a_, Ask::Batch);
    Sent& read = NewIrp(&b_, IRP_MJ_READ);
    ASSERT_EQ(Queue(read), STATUS_PENDING);
    Sent& notify = Fsctl(&c_, FSCTL_OPLOCK_BREAK_NOTIFY);
    // The blocked write's Sent is reached only through sent_, which TearDown still checks and
    // frees.
    auto blocked = Block(NewIrp(&c_, IRP_MJ_WRITE));
    EXPECT_VIOLATION(FsRtlUninitializeOplock(&oplock_), "oplock-uninitialised-busy");
    // The oplock is already uninitialised, so TearDown must not clean up or uninitialise it again.
    live_ = false;
    // Uninitialising while busy ends every kind of wait, the queued read, the notify and the
    // blocking write, each with success; the blocked thread must settle before it is checked.
    platform::clock::WaitForIdle();
    EXPECT_EQ(batch.Completions.load(), 1);
    EXPECT_EQ(read.ResumedWith.load(), STATUS_SUCCESS);
    EXPECT_EQ(notify.Status.load(), STATUS_SUCCESS);
    EXPECT_TRUE(blocked->Done());
    EXPECT_EQ(blocked->Status(), STATUS_SUCCESS);
}

TEST_F(OplockPackageTest, AWaitThatOutlastsTheLimitIsReportedOnce) {
    // The limit is shortened to 2 s for this test; the old value is kept and restored at the end.
    auto previous = platform::oplock::SetAckWaitLimit(std::chrono::seconds(2));
    Granted(&a_, Ask::Batch);
    Sent& read = NewIrp(&b_, IRP_MJ_READ);
    ASSERT_EQ(Queue(read), STATUS_PENDING);
    // The queued read has waited since time 0; the blocking write starts waiting 1000 ms later.
    platform::clock::Advance(std::chrono::milliseconds(1000));
    auto blocked = Block(NewIrp(&c_, IRP_MJ_WRITE));

    platform::clock::Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(platform::verifier::Pending(), 0u);
    // At 2000 ms the queued read reaches the 2 s limit and is reported; the write has waited only
    // 1 s.
    platform::clock::Advance(std::chrono::milliseconds(1));
    // The expression does nothing; the report checked is the one the clock advance above produced.
    EXPECT_VIOLATION((void)0, "oplock-ack-wait-hang");
    EXPECT_EQ(platform::verifier::Pending(), 0u);  // the blocked write has waited 1 s so far
    platform::clock::Advance(std::chrono::milliseconds(1000));
    // At 3000 ms the blocking write reaches its own 2 s limit and is reported separately.
    EXPECT_VIOLATION((void)0, "in a blocking wait");
    platform::clock::Advance(std::chrono::seconds(60));
    // Another minute brings no new report: each wait is reported once, however long it goes on.
    EXPECT_EQ(platform::verifier::Pending(), 0u);  // each wait once
    EXPECT_FALSE(blocked->Done());

    // The acknowledgement ends both waits even after their reports: the blocked write returns and
    // the read resumes once.
    Fsctl(&a_, FSCTL_OPLOCK_BREAK_ACK_NO_2);
    platform::clock::WaitForIdle();
    EXPECT_TRUE(blocked->Done());
    EXPECT_EQ(read.Resumes.load(), 1);
    platform::oplock::SetAckWaitLimit(previous);
    // Restoring the old limit brings back the default, so this test leaves the package as it found
    // it.
    EXPECT_EQ(platform::oplock::AckWaitLimit(), platform::oplock::kDefaultAckWaitLimit);
}

}  // namespace
