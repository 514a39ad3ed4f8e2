// Volume and file locks with lock debugging: nesting and the owner record, the stuck and resolved
// reports on the virtual clock, the plain form where debugging is off, and the try-lock's balance.

#include <cstring>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "files/fcb.h"
#include "files/locks.h"
#include "platform/debugger.h"
#include "platform/eventlog.h"
#include "platform/threads.h"
#include "support/actor.h"
#include "support/mount_fixture.h"

namespace {

using namespace vintafs::test;

// A file control block with just what the locks use: its two resources, its volume and its path.
// A file of the volume as create makes it: a referenced FCB, released at the end of its scope.
struct TestFcb {
    // The FCB is made the way create makes it: the name is copied into a pool buffer and passed to
    // PivraGetFCB with its byte length. The default "\dir\file.txt" has 13 code units, so its
    // length is 26.
    explicit TestFcb(VCB* volume, std::u16string name = u"\\dir\\file.txt") : vcb(volume) {
        // The buffer is two bytes longer than the name. ExAllocatePool2 returns zeroed memory, so
        // the pair left after the copy ends the text, and the length passed does not count it.
        auto* buffer =
            static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, name.size() * 2 + 2, PIVRA_POOL_TAG));
        std::memcpy(buffer, name.data(), name.size() * 2);
        KeEnterCriticalRegion();
        fcb.p = PivraGetFCB(vcb, buffer, USHORT(name.size() * 2), FALSE);
        KeLeaveCriticalRegion();
    }
    // The FCB is released through PivraFreeFCB, which must succeed, so a test that leaves the FCB
    // in a state the free refuses fails here.
    ~TestFcb() {
        // The volume is restored first, because a case below clears the FCB's Vcb to force the
        // plain lock form.
        fcb.p->Vcb = vcb;
        KeEnterCriticalRegion();
        EXPECT_EQ(PivraFreeFCB(vcb, fcb.p), STATUS_SUCCESS);
        KeLeaveCriticalRegion();
    }
    // This is the FCB's main ERESOURCE, reached through its header. Tests check it with
    // ExIsResourceAcquiredExclusiveLite and expect its address in the reports.
    ERESOURCE& Main() const { return *fcb.p->Header.Resource; }
    // Ref only holds the pointer: it offers get() and -> but owns nothing, and the FCB lives as
    // long as the TestFcb.
    struct Ref {
        FCB* p = nullptr;
        FCB* get() const { return p; }
        FCB* operator->() const { return p; }
    };
    VCB* vcb;
    Ref fcb;
};

class LocksTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        mount_ = Mount();
        // The traced lock form is on for every test; tests that need the plain form clear it
        // themselves.
        mount_->Dcb->LockDebugEnabled = 1;
        // Trace-level output for this component id must pass the debug filter, or Debugged() would
        // stay empty. TearDown restores the filter.
        platform::debugger::SetDebugFilter(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, true);
        // The marks are taken after the mount, so Logged() and Debugged() see only what the test
        // itself produced.
        logMark_ = platform::eventlog::EventLogMark();
        debugMark_ = platform::debugger::DebuggerMark();
    }
    void TearDown() override {
        platform::debugger::ResetDebugFilter();
        MountTest::TearDown();
    }

    // The event-log text written since the test began, pieces joined.
    std::string Logged() const {
        std::u16string text;
        for (const auto& entry : platform::eventlog::EventLogSince(logMark_)) {
            for (const auto& piece : entry.Strings) {
                text += piece;
            }
        }
        // Each UTF-16 code unit is narrowed to one char, which keeps only ASCII text intact.
        return std::string(text.begin(), text.end());
    }
    // Debugger output since the mark. Unlike the log text, it separates the reports with newlines.
    std::string Debugged() const { return platform::debugger::DebuggerOutputSince(debugMark_); }

    // The search resumes one past each match, so overlapping matches count too; an empty text
    // gives 0.
    static size_t Count(const std::string& text, const std::string& what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            count++;
        }
        return count;
    }

    TestMount* mount_ = nullptr;
    uint64_t logMark_ = 0;
    uint64_t debugMark_ = 0;
};

// A pointer is formatted as lowercase hex with no 0x prefix or padding, the form the reports print
// addresses in. 32 chars hold any 64-bit value.
std::string Hex(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// The owner takes the FCB exclusively first, so the waiter's exclusive request blocks and its
// Actor stays inside LockFcb.
TEST_F(LocksTest, AThreadBlockedThreeAndAHalfSecondsReportsThreeTimesThenResolves) {
    TestFcb file(mount_->Vcb);
    Actor owner("owner");
    Actor waiter("waiter");
    PKTHREAD ownerThread = nullptr;
    PKTHREAD waiterThread = nullptr;
    owner.Do([&] {
        ownerThread = KeGetCurrentThread();
        LockFcb(file.fcb.get(), TRUE, "PivraDispatchWrite:123");
    });
    waiter.Do([&] {
        waiterThread = KeGetCurrentThread();
        LockFcb(file.fcb.get(), TRUE, "PivraDispatchRead:180");
    });
    ASSERT_TRUE(waiter.Waiting());
    // The waiter is kept blocked 3500 ms on the virtual clock. Together with the 900 ms case (no
    // report) and the 1100 ms case (one report), the expected three reports fit one per whole
    // second blocked.
    platform::clock::Advance(std::chrono::milliseconds(3500));
    owner.Do([&] { UnlockFcb(file.fcb.get()); });
    // One 16 ms tick lets the waiter, which sleeps on the virtual clock, see the release and take
    // the lock. The resolved report follows only after that.
    platform::clock::Advance(std::chrono::milliseconds(16));
    ASSERT_FALSE(waiter.Waiting());
    // The exclusive owner record now names the waiter in place of the thread that released.
    EXPECT_EQ(file.fcb->MainTrace.OwnerThread, waiterThread);
    waiter.Do([&] { UnlockFcb(file.fcb.get()); });

    // A stuck report names the path, the FCB and ERESOURCE addresses, the blocked thread and its
    // lock site, then the exclusive owner and the site of its outermost lock.
    std::string stuck = "Stuck trying to lock \\dir\\file.txt (" + Hex(file.fcb.get()) + " with ERESOURCE " +
                        Hex(&file.Main()) + ") in thread " + Hex(waiterThread) +
                        " at PivraDispatchRead:180. Current exclusive owner is thread " + Hex(ownerThread) +
                        " with outermost lock at PivraDispatchWrite:123.";
    std::string resolved = "Blocking on ERESOURCE " + Hex(&file.Main()) + " has resolved on thread " + Hex(waiterThread);
    // The log holds three stuck reports, then the resolved one, in that order and with no
    // separator; the debugger output carries the same reports one per line.
    EXPECT_EQ(Logged(), stuck + stuck + stuck + resolved);
    EXPECT_EQ(Debugged(), stuck + "\n" + stuck + "\n" + stuck + "\n" + resolved);
}

TEST_F(LocksTest, AWaitShorterThanASecondReportsNothing) {
    TestFcb file(mount_->Vcb);
    Actor owner("owner");
    Actor waiter("waiter");
    owner.Do([&] { LockFcb(file.fcb.get(), TRUE, "PivraDispatchWrite:123"); });
    // A shared request behind an exclusive owner also waits, but 900 ms stays below the first
    // report.
    waiter.Do([&] { LockFcb(file.fcb.get(), FALSE, "PivraDispatchRead:189"); });
    platform::clock::Advance(std::chrono::milliseconds(900));
    owner.Do([&] { UnlockFcb(file.fcb.get()); });
    platform::clock::Advance(std::chrono::milliseconds(16));
    ASSERT_FALSE(waiter.Waiting());
    waiter.Do([&] { UnlockFcb(file.fcb.get()); });
    // A wait that ended before any stuck report leaves no resolved report either.
    EXPECT_EQ(Logged(), "");
    EXPECT_EQ(Debugged(), "");
}

TEST_F(LocksTest, ASharedHolderIsAnUnknownOwnerAndAnEmptyNameIsNoName) {
    // An empty name gives a zero-length FCB name, which the report prints as <no name>.
    TestFcb file(mount_->Vcb, u"");
    Actor reader("reader");
    Actor writer("writer");
    reader.Do([&] { LockFcb(file.fcb.get(), FALSE, "PivraDispatchQueryInformation:79"); });
    EXPECT_EQ(file.fcb->MainTrace.OwnerThread, nullptr) << "a shared holder is not recorded";
    EXPECT_EQ(file.fcb->MainTrace.Depth, 0);
    // The writer blocks behind a shared holder that has no record, so its report says the resource
    // has an unknown shared lock instead of naming an owner thread.
    writer.Do([&] { LockFcb(file.fcb.get(), TRUE, "PivraDispatchSetInformation:560"); });
    platform::clock::Advance(std::chrono::milliseconds(1100));
    reader.Do([&] { UnlockFcb(file.fcb.get()); });
    platform::clock::Advance(std::chrono::milliseconds(16));
    writer.Do([&] { UnlockFcb(file.fcb.get()); });
    std::string logged = Logged();
    EXPECT_EQ(Count(logged, "Stuck trying to lock <no name> ("), 1u) << logged;
    EXPECT_EQ(Count(logged, "at PivraDispatchSetInformation:560. This resource has an unknown shared lock."), 1u);
    EXPECT_EQ(Count(logged, "has resolved"), 1u);
}

// Nested acquisitions by the exclusive owner: the record counts them and keeps the outermost site.
struct NestingCase {
    const char* name;
    std::vector<bool> nested;  // exclusive (true) or shared (false), after a first exclusive one
};

TEST_F(LocksTest, NestedAcquisitionsByTheOwnerCountAndKeepTheOutermostSite) {
    const NestingCase cases[] = {
        {"exclusive once", {}},
        {"exclusive again", {true}},
        {"shared inside exclusive", {false}},
        {"both, twice", {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFcb file(mount_->Vcb);
        FCB* fcb = file.fcb.get();
        // Every case opens with one exclusive lock so the record has an owner. Nested locks of
        // either mode by that owner then add to the depth.
        LockFcb(fcb, TRUE, "PivraFreeFCB:212");
        for (bool exclusive : c.nested) {
            LockFcb(fcb, exclusive, exclusive ? "PivraDispatchCreate:827" : "PivraDispatchCreate:648");
        }
        // For {true, false, true} the depth is 4: the first lock plus three nested ones, the
        // shared one included.
        EXPECT_EQ(fcb->MainTrace.Depth, static_cast<LONG>(c.nested.size() + 1));
        // Later sites never replace the first one while the owner still holds the lock.
        EXPECT_STREQ(fcb->MainTrace.OutermostSite, "PivraFreeFCB:212");
        EXPECT_EQ(fcb->MainTrace.OwnerThread, KeGetCurrentThread());
        for (size_t i = 0; i < c.nested.size(); i++) {
            UnlockFcb(fcb);
            EXPECT_EQ(fcb->MainTrace.OwnerThread, KeGetCurrentThread()) << "only the last release clears";
        }
        // The last release, which matches the first lock, empties the whole record: depth, owner
        // and site.
        UnlockFcb(fcb);
        EXPECT_EQ(fcb->MainTrace.Depth, 0);
        EXPECT_EQ(fcb->MainTrace.OwnerThread, nullptr);
        EXPECT_EQ(fcb->MainTrace.OutermostSite, nullptr);
    }
    // The paging-I/O resource has its own record; the VCB's is named by the mount point.
    TestFcb file(mount_->Vcb);
    // The paging-I/O lock counts in PagingIoTrace and leaves MainTrace at 0.
    LockFcbPagingIo(file.fcb.get(), TRUE, "PivraDispatchWrite:124");
    EXPECT_EQ(file.fcb->PagingIoTrace.Depth, 1);
    EXPECT_EQ(file.fcb->MainTrace.Depth, 0);
    UnlockFcbPagingIo(file.fcb.get());
    // The volume lock keeps its count in the VCB's ResourceTrace.
    LockVcb(mount_->Vcb, TRUE, "PivraGetFCB:110");
    EXPECT_EQ(mount_->Vcb->ResourceTrace.Depth, 1);
    UnlockVcb(mount_->Vcb);
    EXPECT_EQ(mount_->Vcb->ResourceTrace.Depth, 0);
}

TEST_F(LocksTest, WithoutDebuggingOrWithoutAVolumeThePlainFormIsUsed) {
    struct Case {
        const char* name;
        bool debugging;
        bool hasVolume;
    };
    // There are two ways to get the plain form: debugging off for the mount, or an FCB with no
    // volume even while debugging is on.
    for (const Case& c : {Case{"debugging off", false, true}, Case{"no volume", true, false}}) {
        SCOPED_TRACE(c.name);
        mount_->Dcb->LockDebugEnabled = c.debugging ? 1 : 0;
        TestFcb file(mount_->Vcb);
        if (!c.hasVolume) {
            // Without a Vcb the traced form is not taken. TestFcb's destructor puts the volume
            // back before the free.
            file.fcb->Vcb = nullptr;
        }
        LockFcb(file.fcb.get(), TRUE, "PivraDispatchWrite:123");
        LockFcbPagingIo(file.fcb.get(), TRUE, "PivraDispatchWrite:124");
        // The plain form still takes the resource; only the record stays at zero.
        EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&file.Main()));
        EXPECT_EQ(file.fcb->MainTrace.Depth, 0) << "the plain form keeps no record";
        EXPECT_EQ(file.fcb->PagingIoTrace.Depth, 0);
        UnlockFcbPagingIo(file.fcb.get());
        UnlockFcb(file.fcb.get());
        EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&file.Main()));
    }
    mount_->Dcb->LockDebugEnabled = 0;
    LockVcb(mount_->Vcb, FALSE, "PivraOplockRequest:224");
    EXPECT_EQ(mount_->Vcb->ResourceTrace.Depth, 0);
    UnlockVcb(mount_->Vcb);
}

TEST_F(LocksTest, ATryLockPairsWithTheVolumeReleaseOnATracedVolume) {
    for (bool debugging : {true, false}) {
        SCOPED_TRACE(debugging ? "traced" : "plain");
        mount_->Dcb->LockDebugEnabled = debugging ? 1 : 0;
        // The try succeeds on a free volume. With debugging on it enters the record as LockVcb
        // does, so the ordinary UnlockVcb brings the depth back to zero.
        ASSERT_TRUE(TryLockVcbExclusive(mount_->Vcb));
        EXPECT_EQ(mount_->Vcb->ResourceTrace.Depth, debugging ? 1 : 0);
        UnlockVcb(mount_->Vcb);
        EXPECT_EQ(mount_->Vcb->ResourceTrace.Depth, 0) << "the depth stays balanced";
        EXPECT_EQ(mount_->Vcb->ResourceTrace.OwnerThread, nullptr);
    }
    // Held by another thread in any mode: the try fails at once and leaves nothing held.
    for (bool exclusive : {true, false}) {
        Actor holder("holder");
        // Another Actor holds the volume lock, exclusive in one pass and shared in the other. The
        // try must return FALSE at once rather than wait.
        holder.Do([&] { LockVcb(mount_->Vcb, exclusive, "PivraGetFCB:110"); });
        EXPECT_FALSE(TryLockVcbExclusive(mount_->Vcb));
        // The failed try left this thread without the resource.
        EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&mount_->Vcb->Resource));
        holder.Do([&] { UnlockVcb(mount_->Vcb); });
    }
}

// Threads taking the traced and the plain forms at once: mutual exclusion holds and every record
// ends free.
class LocksConcurrency : public LocksTest {};

TEST_F(LocksConcurrency, TracedAndPlainLocksExcludeEachOther) {
    for (bool debugging : {true, false}) {
        SCOPED_TRACE(debugging ? "traced" : "plain");
        mount_->Dcb->LockDebugEnabled = debugging ? 1 : 0;
        TestFcb file(mount_->Vcb);
        std::atomic<int> inside{0};
        std::atomic<bool> overlap{false};
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            // There are four threads of 200 rounds each. Every round takes the volume shared and
            // then the FCB, in the same order in every thread.
            threads.push_back(platform::StartThread("locker", [&, t] {
                for (int i = 0; i < 200; i++) {
                    // Two of every three rounds are exclusive: for t = 0, rounds 0, 3, 6 and so on
                    // are shared.
                    bool exclusive = (i + t) % 3 != 0;
                    LockVcb(mount_->Vcb, FALSE, "PivraOplockRequest:224");
                    LockFcb(file.fcb.get(), exclusive, "PivraDispatchWrite:123");
                    if (exclusive) {
                        // Only exclusive holders touch the counter. A second holder inside at the
                        // same time sees a nonzero value and sets overlap.
                        if (inside.fetch_add(1) != 0) {
                            overlap = true;
                        }
                        inside.fetch_sub(1);
                    }
                    UnlockFcb(file.fcb.get());
                    UnlockVcb(mount_->Vcb);
                }
                finished++;
            }));
        }
        // Waiting traced lockers sleep on the virtual clock: keep it moving until all are done.
        while (finished.load() < 4) {
            platform::clock::Advance(std::chrono::milliseconds(16));
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // With every thread joined, no exclusive overlap was seen and both records are back at
        // zero, in the traced and in the plain pass.
        EXPECT_FALSE(overlap);
        EXPECT_EQ(file.fcb->MainTrace.Depth, 0);
        EXPECT_EQ(mount_->Vcb->ResourceTrace.Depth, 0);
    }
}

}  // namespace
