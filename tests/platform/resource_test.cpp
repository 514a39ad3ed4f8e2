// Executive resources: the grant table, recursion and the ownership queries, the order in which
// waiters are granted, conversion to shared, owner transfer, the combined critical-region
// routines, the verifier's checks, and a run of threads mixing shared and exclusive owners.

#include <atomic>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/actor.h"
#include "support/kernel_test.h"

namespace {

using vintafs::test::Actor;
using vintafs::test::KernelTest;
using vintafs::test::TookViolation;

// Lets every platform thread run until it waits again.
void Settle() {
    // Fails the test when the platform threads do not all come to a wait.
    EXPECT_TRUE(platform::clock::WaitForIdle());
}

// Keeps kernel APCs disabled for a scope, as resource acquisitions need (see
// AcquireNeedsKernelApcsDisabledAndAtMostApcLevel). Copying is deleted so each region is entered
// once and left once.
class CriticalRegion {
public:
    CriticalRegion() { KeEnterCriticalRegion(); }
    ~CriticalRegion() { KeLeaveCriticalRegion(); }
    CriticalRegion(const CriticalRegion&) = delete;
    CriticalRegion& operator=(const CriticalRegion&) = delete;
};

using AcquireRoutine = BOOLEAN NTAPI (*)(PERESOURCE, BOOLEAN);

// An acquisition routine paired with whether a new grant by it makes the caller exclusive.
struct Mode {
    const char* Name;
    AcquireRoutine Acquire;
    bool Exclusive;
};

// The order is load-bearing: GrantRow.Grant columns, the test parameter index and the four
// references below all follow it.
const Mode kModes[] = {
    {"SharedLite", ExAcquireResourceSharedLite, false},
    {"SharedStarveExclusive", ExAcquireSharedStarveExclusive, false},
    {"SharedWaitForExclusive", ExAcquireSharedWaitForExclusive, false},
    {"ExclusiveLite", ExAcquireResourceExclusiveLite, true},
};
const Mode& kSharedLite = kModes[0];
const Mode& kStarveExclusive = kModes[1];
const Mode& kWaitForExclusive = kModes[2];
const Mode& kExclusive = kModes[3];

// Actor steps.
std::function<void()> Acquire(const Mode& mode, PERESOURCE resource) {
    // Captures the mode by reference, which holds because every caller passes an entry of kModes.
    // The step waits, so on an actor it shows as Waiting until it is granted.
    return [&mode, resource] { EXPECT_TRUE(mode.Acquire(resource, TRUE)) << mode.Name; };
}

std::function<void()> Release(PERESOURCE resource) {
    return [resource] { ExReleaseResourceLite(resource); };
}

// What a thread sees of its own ownership.
struct Ownership {
    bool Exclusive = false;
    ULONG Count = 0;
    bool operator==(const Ownership&) const = default;
};

// The shared query counts every acquisition of the calling thread, exclusive ones included. For
// example, two exclusive acquisitions plus one shared give {true, 3}.
Ownership OwnershipOf(PERESOURCE resource) {
    return {ExIsResourceAcquiredExclusiveLite(resource) != FALSE, ExIsResourceAcquiredSharedLite(resource)};
}

// Ownership is per thread, so the queries must run on the actor's thread. The result is read as
// soon as Do returns.
Ownership OwnershipSeenBy(Actor& actor, PERESOURCE resource) {
    Ownership seen;
    actor.Do([&] { seen = OwnershipOf(resource); });
    return seen;
}

// Formats an address as the text the leak check's report is matched against. 24 chars cover "0x",
// 16 hex digits and the terminator.
std::string HexOf(const void* p) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(p)));
    return text;
}

// A resource initialised for the test and deleted after it; deleting one still owned is reported,
// so a test that leaves it owned fails.
class ResourceTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Every test of the fixture starts from a freshly initialised, unowned resource.
        ASSERT_EQ(ExInitializeResourceLite(&resource_), STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(ExDeleteResourceLite(&resource_), STATUS_SUCCESS);
        KernelTest::TearDown();
    }
    ERESOURCE resource_;
};

// ---------------------------------------------------------------------------------------------
// The grant table, with Wait FALSE.

enum class State {
    Unowned,
    ExclusiveByCaller,
    ExclusiveByOther,
    SharedByCaller,
    SharedByCallerExclusiveWaiter,
    SharedByOthers,
    SharedByOthersExclusiveWaiter,
};

struct GrantRow {
    const char* Name;
    State Held;
    // Sized by kModes, so adding a mode without a column fails to compile.
    bool Grant[std::size(kModes)];  // in the order of kModes
};

// The rows with an exclusive waiter are where the modes differ. The caller that already shares
// still gets SharedLite and StarveExclusive but not WaitForExclusive, and a newcomer behind a
// waiter gets only StarveExclusive.
const GrantRow kGrantTable[] = {
    //                                                                        SharedLite Starve WaitForEx Exclusive
    {"Unowned", State::Unowned,                                              {true,      true,  true,     true}},
    {"ExclusiveByCaller", State::ExclusiveByCaller,                          {true,      true,  true,     true}},
    {"ExclusiveByOther", State::ExclusiveByOther,                            {false,     false, false,    false}},
    {"SharedByCaller", State::SharedByCaller,                                {true,      true,  true,     false}},
    {"SharedByCallerExclusiveWaiter", State::SharedByCallerExclusiveWaiter,  {true,      true,  false,    false}},
    {"SharedByOthers", State::SharedByOthers,                                {true,      true,  true,     false}},
    {"SharedByOthersExclusiveWaiter", State::SharedByOthersExclusiveWaiter,  {false,     true,  false,    false}},
};

// The parameter is (row index, mode index) into kGrantTable and kModes.
class ResourceGrantTest : public ResourceTest, public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(ResourceGrantTest, WithoutWaitingGrantsExactlyWhatTheStateAllows) {
    const GrantRow& row = kGrantTable[std::get<0>(GetParam())];
    const Mode& mode = kModes[std::get<1>(GetParam())];
    const bool expected = row.Grant[std::get<1>(GetParam())];
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor other("other owner");
    Actor waiter("exclusive waiter");

    // These flags record what the setup did, so that the cleanup releases exactly that.
    bool otherOwns = false;
    bool waiterQueued = false;
    switch (row.Held) {
        case State::Unowned:
            break;
        case State::ExclusiveByCaller:
            ExAcquireResourceExclusiveLite(r, TRUE);
            break;
        case State::ExclusiveByOther:
            other.Do(Acquire(kExclusive, r));
            otherOwns = true;
            break;
        // The waiter variants set their flag and then build the same ownership as their base
        // state.
        case State::SharedByCallerExclusiveWaiter:
            waiterQueued = true;
            [[fallthrough]];
        case State::SharedByCaller:
            ExAcquireResourceSharedLite(r, TRUE);
            break;
        case State::SharedByOthersExclusiveWaiter:
            waiterQueued = true;
            [[fallthrough]];
        case State::SharedByOthers:
            other.Do(Acquire(kSharedLite, r));
            otherOwns = true;
            break;
    }
    // The waiter is queued after the owners so that it really waits: in every waiter state the
    // resource is already owned shared.
    if (waiterQueued) {
        waiter.Do(Acquire(kExclusive, r));
        EXPECT_TRUE(waiter.Waiting());
        EXPECT_EQ(ExGetExclusiveWaiterCount(r), 1u);
    }
    const Ownership before = OwnershipOf(r);

    // Wait FALSE, so a refused request returns at once instead of blocking the test thread.
    const bool granted = mode.Acquire(r, FALSE) != FALSE;

    EXPECT_EQ(granted, expected);
    const Ownership after = OwnershipOf(r);
    // The caller's count grows by exactly one on a grant and not at all on a refusal, whatever it
    // held before.
    EXPECT_EQ(after.Count, before.Count + (granted ? 1 : 0));
    EXPECT_EQ(after.Exclusive, before.Exclusive || (granted && mode.Exclusive))
        << "a shared request by the exclusive owner stays exclusive; a shared owner never becomes exclusive";
    EXPECT_EQ(ExGetExclusiveWaiterCount(r), waiterQueued ? 1u : 0u);
    EXPECT_EQ(ExGetSharedWaiterCount(r), 0u) << "a request that does not wait never queues";

    // Releases both what the setup gave the caller and the new grant, since after.Count counts
    // both.
    for (ULONG i = 0; i < after.Count; i++) {
        ExReleaseResourceLite(r);
    }
    if (otherOwns) {
        other.Do(Release(r));
    }
    // The waiter, blocked until the owners released, is granted then and releases at once.
    if (waiterQueued) {
        waiter.Do(Release(r));
        EXPECT_FALSE(waiter.Waiting()) << "the exclusive waiter is granted once the owners have released";
    }
}

// 7 rows by 4 modes make 28 tests, each named Row_Mode.
INSTANTIATE_TEST_SUITE_P(
    Table, ResourceGrantTest,
    ::testing::Combine(::testing::Range<size_t>(0, std::size(kGrantTable)),
                       ::testing::Range<size_t>(0, std::size(kModes))),
    [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
        return std::string(kGrantTable[std::get<0>(info.param)].Name) + "_" + kModes[std::get<1>(info.param)].Name;
    });

// ---------------------------------------------------------------------------------------------
// Recursion and the queries.

TEST_F(ResourceTest, RecursiveAcquisitionsAreCountedPerThreadAndEachNeedsItsRelease) {
    struct Case {
        const char* Name;
        std::vector<const Mode*> Acquisitions;
        bool Exclusive;
    };
    const Case cases[] = {
        {"exclusive, exclusive, shared", {&kExclusive, &kExclusive, &kSharedLite}, true},
        {"exclusive, then every shared form", {&kExclusive, &kSharedLite, &kStarveExclusive, &kWaitForExclusive}, true},
        {"every shared form", {&kSharedLite, &kStarveExclusive, &kWaitForExclusive, &kSharedLite}, false},
    };
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor other("other thread");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const Mode* mode : c.Acquisitions) {
            EXPECT_TRUE(mode->Acquire(r, TRUE)) << mode->Name;
        }
        // Each acquisition in the list counts once, shared and exclusive alike.
        auto count = static_cast<ULONG>(c.Acquisitions.size());
        EXPECT_EQ(OwnershipOf(r), (Ownership{c.Exclusive, count}));
        // Another thread sees none of the caller's ownership.
        EXPECT_EQ(OwnershipSeenBy(other, r), (Ownership{false, 0}));

        for (ULONG left = count; left > 0; left--) {
            ExReleaseResourceLite(r);
            // Exclusive ownership lasts until the last release. For "exclusive, exclusive, shared"
            // the states run {true,2}, {true,1}, {false,0}.
            EXPECT_EQ(OwnershipOf(r), (Ownership{c.Exclusive && left > 1, left - 1}));
        }
        // Wait FALSE, so if something were still held the actor would report it instead of
        // blocking.
        bool otherGotIt = false;
        other.Do([&] {
            otherGotIt = ExAcquireResourceExclusiveLite(r, FALSE) != FALSE;
            if (otherGotIt) {
                ExReleaseResourceLite(r);
            }
        });
        EXPECT_TRUE(otherGotIt) << "after the last release the resource is free";
    }
}

TEST_F(ResourceTest, SharedRequestOfTheExclusiveOwnerIsARecursiveExclusiveAcquisition) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor other("other thread");
    ExAcquireResourceExclusiveLite(r, TRUE);
    ExAcquireResourceSharedLite(r, TRUE);
    ExReleaseResourceLite(r);  // the exclusive acquisition goes first; the shared one remains

    // One exclusive-mode acquisition is left even though the remaining one was requested shared.
    EXPECT_EQ(OwnershipOf(r), (Ownership{true, 1}));
    bool otherShared = true;
    // Wait FALSE, so the refusal is observed without blocking the actor.
    other.Do([&] { otherShared = ExAcquireResourceSharedLite(r, FALSE) != FALSE; });
    EXPECT_FALSE(otherShared) << "what remains is exclusive: it did not turn into a shared acquisition";

    ExReleaseResourceLite(r);
    other.Do([&] { otherShared = ExAcquireResourceSharedLite(r, FALSE) != FALSE; });
    EXPECT_TRUE(otherShared);
    other.Do(Release(r));
}

// The ERESOURCE carries copies of the exclusive owner and the waiter counts for whoever inspects
// it (debugging aids); they must follow every change.
TEST_F(ResourceTest, CountersInTheResourceFollowItsState) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor writer("writer"), reader("reader");
    ExAcquireResourceExclusiveLite(r, TRUE);
    ExAcquireResourceSharedLite(r, TRUE);
    // While the caller owns it exclusive, the owner entry names the caller's resource thread and
    // counts both acquisitions.
    EXPECT_EQ(r->OwnerEntry.OwnerThread, ExGetCurrentResourceThread());
    EXPECT_EQ(r->OwnerEntry.OwnerCount, 2u);
    writer.Do(Acquire(kExclusive, r));
    // Queued as a shared waiter because the resource is held exclusive.
    reader.Do(Acquire(kSharedLite, r));
    EXPECT_EQ(r->NumberOfExclusiveWaiters, 1u);
    EXPECT_EQ(r->NumberOfSharedWaiters, 1u);

    ExReleaseResourceLite(r);
    EXPECT_EQ(r->OwnerEntry.OwnerCount, 1u);
    ExReleaseResourceLite(r);
    // The last exclusive release grants the queued reader ahead of the writer, which stays queued.
    Settle();
    EXPECT_EQ(r->OwnerEntry.OwnerCount, 0u) << "the reader owns it shared";
    EXPECT_EQ(r->NumberOfSharedWaiters, 0u);
    EXPECT_EQ(r->NumberOfExclusiveWaiters, 1u);
    reader.Do(Release(r));
    // The reader's release grants the writer, which becomes the owner entry with a count of 1.
    EXPECT_EQ(r->OwnerEntry.OwnerCount, 1u);
    EXPECT_EQ(r->NumberOfExclusiveWaiters, 0u);
    writer.Do(Release(r));
}

// ---------------------------------------------------------------------------------------------
// Grant order.

TEST_F(ResourceTest, LastExclusiveReleaseGrantsEverySharedWaiterTogether) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor exclusive("exclusive waiter");
    Actor lite("shared waiter"), starve("starving waiter"), polite("waiter for exclusive");
    ExAcquireResourceExclusiveLite(r, TRUE);
    // Two acquisitions, so the first release below is not the last and must grant nothing.
    ExAcquireResourceExclusiveLite(r, TRUE);
    exclusive.Do(Acquire(kExclusive, r));  // queued first, still passed over
    lite.Do(Acquire(kSharedLite, r));
    starve.Do(Acquire(kStarveExclusive, r));
    polite.Do(Acquire(kWaitForExclusive, r));
    EXPECT_EQ(ExGetExclusiveWaiterCount(r), 1u);
    EXPECT_EQ(ExGetSharedWaiterCount(r), 3u);

    ExReleaseResourceLite(r);
    Settle();
    EXPECT_TRUE(lite.Waiting() && starve.Waiting() && polite.Waiting()) << "not the last release";

    ExReleaseResourceLite(r);
    Settle();
    EXPECT_FALSE(lite.Waiting());
    EXPECT_FALSE(starve.Waiting());
    EXPECT_FALSE(polite.Waiting());
    EXPECT_TRUE(exclusive.Waiting());
    EXPECT_EQ(ExGetSharedWaiterCount(r), 0u);
    EXPECT_EQ(ExGetExclusiveWaiterCount(r), 1u);
    // A starving waiter granted this way holds one plain shared acquisition.
    EXPECT_EQ(OwnershipSeenBy(starve, r), (Ownership{false, 1}));

    lite.Do(Release(r));
    starve.Do(Release(r));
    // Two of the three readers have released; the remaining one still keeps the writer out.
    EXPECT_TRUE(exclusive.Waiting());
    polite.Do(Release(r));
    EXPECT_FALSE(exclusive.Waiting());
    EXPECT_EQ(OwnershipSeenBy(exclusive, r), (Ownership{true, 1}));
    exclusive.Do(Release(r));
}

TEST_F(ResourceTest, ExclusiveWaitersAreGrantedOneAtATimeInArrivalOrder) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor first("first"), second("second"), third("third");
    // The queue order is the order of arrival, and the loop below expects grants in that order.
    Actor* queue[] = {&first, &second, &third};
    ExAcquireResourceExclusiveLite(r, TRUE);
    for (Actor* actor : queue) {
        actor->Do(Acquire(kExclusive, r));
    }
    EXPECT_EQ(ExGetExclusiveWaiterCount(r), 3u);

    ExReleaseResourceLite(r);
    for (size_t granted = 0; granted < std::size(queue); granted++) {
        Settle();
        for (size_t i = 0; i < std::size(queue); i++) {
            // After grant k, only waiters with an index above k still wait. For k = 0, first owns
            // it while second and third wait and the exclusive waiter count is 2.
            EXPECT_EQ(queue[i]->Waiting(), i > granted) << "after grant " << granted << ", waiter " << i;
        }
        EXPECT_EQ(ExGetExclusiveWaiterCount(r), std::size(queue) - granted - 1);
        queue[granted]->Do(Release(r));
    }
}

TEST_F(ResourceTest, LastSharedReleaseGrantsOneExclusiveWaiter) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor reader("other reader"), first("first writer"), second("second writer");
    ExAcquireResourceSharedLite(r, TRUE);
    // Recursive shared: both releases below are needed before the caller gives up its share.
    ExAcquireResourceSharedLite(r, TRUE);
    reader.Do(Acquire(kSharedLite, r));
    first.Do(Acquire(kExclusive, r));
    second.Do(Acquire(kExclusive, r));

    ExReleaseResourceLite(r);
    ExReleaseResourceLite(r);
    Settle();
    EXPECT_TRUE(first.Waiting()) << "the other reader still owns it";

    // This is the last shared release, so one exclusive waiter is granted: the first, while the
    // second stays queued.
    reader.Do(Release(r));
    EXPECT_FALSE(first.Waiting());
    EXPECT_TRUE(second.Waiting());
    EXPECT_EQ(ExGetExclusiveWaiterCount(r), 1u);

    first.Do(Release(r));
    EXPECT_FALSE(second.Waiting());
    second.Do(Release(r));
}

TEST_F(ResourceTest, NewSharedRequestsWaitBehindAnExclusiveWaiterUnlessTheyStarveIt) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor owner("reader"), writer("writer"), lite("late reader"), polite("late polite reader"),
        starve("late starving reader");
    owner.Do(Acquire(kSharedLite, r));
    writer.Do(Acquire(kExclusive, r));
    // Queued behind the waiting writer, although the resource is held only shared.
    lite.Do(Acquire(kSharedLite, r));
    polite.Do(Acquire(kWaitForExclusive, r));
    starve.Do(Acquire(kStarveExclusive, r));
    EXPECT_TRUE(writer.Waiting());
    EXPECT_TRUE(lite.Waiting());
    EXPECT_TRUE(polite.Waiting());
    EXPECT_FALSE(starve.Waiting()) << "ExAcquireSharedStarveExclusive joins the readers at once";
    // The two late readers that wait; the starving one already owns it.
    EXPECT_EQ(ExGetSharedWaiterCount(r), 2u);

    owner.Do(Release(r));
    EXPECT_TRUE(writer.Waiting()) << "the starving reader still owns it";
    starve.Do(Release(r));
    // Granted before the two earlier-waiting late readers, which queued after it.
    EXPECT_FALSE(writer.Waiting()) << "the writer queued before the late readers";
    EXPECT_TRUE(lite.Waiting());
    EXPECT_TRUE(polite.Waiting());

    writer.Do(Release(r));
    // One exclusive release grants both shared waiters together.
    EXPECT_FALSE(lite.Waiting());
    EXPECT_FALSE(polite.Waiting());
    lite.Do(Release(r));
    polite.Do(Release(r));
}

TEST_F(ResourceTest, ConvertToSharedKeepsTheCountAndGrantsPendingSharedWaitersAtOnce) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor writer("writer"), reader1("reader 1"), reader2("reader 2");
    ExAcquireResourceExclusiveLite(r, TRUE);
    // Two exclusive acquisitions; the conversion keeps both as shared ones.
    ExAcquireResourceExclusiveLite(r, TRUE);
    writer.Do(Acquire(kExclusive, r));
    reader1.Do(Acquire(kSharedLite, r));
    reader2.Do(Acquire(kWaitForExclusive, r));

    // Grants the pending readers at once, the wait-for-exclusive one included, although a writer
    // is queued; the writer keeps waiting.
    ExConvertExclusiveToSharedLite(r);
    Settle();
    EXPECT_EQ(OwnershipOf(r), (Ownership{false, 2}));
    EXPECT_FALSE(reader1.Waiting());
    EXPECT_FALSE(reader2.Waiting());
    EXPECT_TRUE(writer.Waiting());
    EXPECT_EQ(ExGetSharedWaiterCount(r), 0u);

    ExReleaseResourceLite(r);
    ExReleaseResourceLite(r);
    reader1.Do(Release(r));
    EXPECT_TRUE(writer.Waiting());
    // The writer waits for all four shared holds: two of the caller's and one from each reader.
    reader2.Do(Release(r));
    EXPECT_FALSE(writer.Waiting());
    writer.Do(Release(r));
}

// ---------------------------------------------------------------------------------------------
// Owner transfer.

TEST_F(ResourceTest, OwnershipMovesToAnOwnerPointerAndIsReleasedForIt) {
    struct Case {
        const char* Name;
        const Mode* How;
        ULONG Acquisitions;
    };
    const Case cases[] = {
        {"exclusive", &kExclusive, 1},
        {"recursive exclusive", &kExclusive, 2},
        {"recursive shared", &kSharedLite, 2},
    };
    PERESOURCE r = &resource_;
    ULONG_PTR asyncRequest = 0;  // stands for the request that completes the I/O
    // An owner pointer with its two low bits set; OwnerPointerWithoutItsLowBitsSetIsRefused shows
    // one without them is refused.
    auto* ownerPointer = reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(&asyncRequest) | 3);
    // The same value as a resource thread id, the form the release-for-thread call takes.
    auto ownerId = reinterpret_cast<ERESOURCE_THREAD>(ownerPointer);
    Actor writer("writer"), completion("completion");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Entered by hand rather than scoped, because the region is left right after the transfer
        // while the resource is still held by the pointer.
        KeEnterCriticalRegion();
        for (ULONG i = 0; i < c.Acquisitions; i++) {
            c.How->Acquire(r, TRUE);
        }
        ExSetResourceOwnerPointer(r, ownerPointer);
        // After the transfer the thread no longer counts as an owner, even in the recursive cases.
        EXPECT_EQ(OwnershipOf(r), (Ownership{false, 0}));
        KeLeaveCriticalRegion();
        EXPECT_EQ(platform::verifier::Pending(), 0u) << "the thread no longer owns the resource";

        writer.Do(Acquire(kExclusive, r));
        EXPECT_TRUE(writer.Waiting()) << "the owner pointer holds it";
        // The thread gave its ownership away, so its own release is reported and frees nothing;
        // the writer still waits.
        EXPECT_VIOLATION(ExReleaseResourceLite(r), "resource-not-owned");
        Settle();
        EXPECT_TRUE(writer.Waiting());

        // One release for the owner pointer per acquisition moved to it; the writer is granted
        // only after the last.
        for (ULONG i = 0; i < c.Acquisitions; i++) {
            EXPECT_TRUE(writer.Waiting());
            // Released from another thread, as an asynchronous completion would do, by naming the
            // owner id.
            completion.Do([&] { ExReleaseResourceForThreadLite(r, ownerId); });
        }
        EXPECT_FALSE(writer.Waiting());
        writer.Do(Release(r));
    }
}

TEST_F(ResourceTest, OwnerPointerWithoutItsLowBitsSetIsRefused) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    int asyncRequest = 0;
    ExAcquireResourceExclusiveLite(r, TRUE);
    EXPECT_VIOLATION(ExSetResourceOwnerPointer(r, &asyncRequest), "resource-owner-pointer");
    // The refused transfer leaves the caller as exclusive owner, so the plain release below is
    // valid.
    EXPECT_EQ(OwnershipOf(r), (Ownership{true, 1})) << "the thread keeps its ownership";
    ExReleaseResourceLite(r);
}

// ---------------------------------------------------------------------------------------------
// Combined critical-region routines.

TEST_F(ResourceTest, CombinedRoutinesEnterTheCriticalRegionAroundTheAcquisition) {
    struct Case {
        const char* Name;
        PVOID(NTAPI* EnterAndAcquire)(PERESOURCE);
        bool Exclusive;
    };
    const Case cases[] = {
        {"exclusive", ExEnterCriticalRegionAndAcquireResourceExclusive, true},
        {"shared", ExEnterCriticalRegionAndAcquireResourceShared, false},
        {"shared wait for exclusive", ExEnterCriticalRegionAndAcquireSharedWaitForExclusive, false},
    };
    PERESOURCE r = &resource_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Ownership held, released;
        // Both start opposite to what is expected, so a body that did not run fails the checks.
        BOOLEAN apcsDisabledHeld = FALSE, apcsDisabledAfter = TRUE;
        // A fresh thread, outside any critical region.
        std::thread thread = platform::StartThread("driver thread", [&] {
            c.EnterAndAcquire(r);
            held = OwnershipOf(r);
            apcsDisabledHeld = KeAreApcsDisabled();
            ExReleaseResourceAndLeaveCriticalRegion(r);
            released = OwnershipOf(r);
            apcsDisabledAfter = KeAreApcsDisabled();
        });
        // Joined before the captured values are read.
        thread.join();
        EXPECT_EQ(held, (Ownership{c.Exclusive, 1}));
        EXPECT_TRUE(apcsDisabledHeld);
        EXPECT_EQ(released, (Ownership{false, 0}));
        EXPECT_FALSE(apcsDisabledAfter);
        // A combined acquire with its combined release leaves the thread's region balanced, so
        // nothing is reported.
        EXPECT_EQ(platform::verifier::Pending(), 0u) << "balanced region, APCs off while acquiring";
    }
}

// ---------------------------------------------------------------------------------------------
// Verifier.

TEST_F(ResourceTest, AcquireNeedsKernelApcsDisabledAndAtMostApcLevel) {
    struct Context {
        const char* Name;
        void (*Enter)();
        void (*Leave)();
        const char* Violation;  // nullptr: allowed
    };
    // Critical and guarded regions both disable kernel APCs, and APC_LEVEL masks them. Plain
    // PASSIVE_LEVEL and DISPATCH_LEVEL are the two reported contexts.
    const Context contexts[] = {
        {"critical region", [] { KeEnterCriticalRegion(); }, [] { KeLeaveCriticalRegion(); }, nullptr},
        {"guarded region", [] { KeEnterGuardedRegion(); }, [] { KeLeaveGuardedRegion(); }, nullptr},
        {"APC_LEVEL", [] { KfRaiseIrql(APC_LEVEL); }, [] { KeLowerIrql(PASSIVE_LEVEL); }, nullptr},
        {"PASSIVE_LEVEL with kernel APCs enabled", [] {}, [] {}, "resource-apcs-enabled"},
        {"DISPATCH_LEVEL", [] { KfRaiseIrql(DISPATCH_LEVEL); }, [] { KeLowerIrql(PASSIVE_LEVEL); }, "resource-irql"},
    };
    PERESOURCE r = &resource_;
    for (const Context& context : contexts) {
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(std::string(mode.Name) + " in " + context.Name);
            context.Enter();
            // Wait FALSE on a free resource. It is released only if granted, so a refused call
            // leaves nothing owned.
            BOOLEAN acquired = mode.Acquire(r, FALSE);
            if (acquired) {
                ExReleaseResourceLite(r);
            }
            context.Leave();
            if (context.Violation != nullptr) {
                // Only the reported contexts expect their rule. The pending check that follows
                // then proves no other report came with it.
                EXPECT_TRUE(TookViolation(context.Violation));
            }
            EXPECT_EQ(platform::verifier::Pending(), 0u);
            platform::verifier::Take();
        }
    }
}

TEST_F(ResourceTest, ReleaseByANonOwnerIsReportedAndChangesNothing) {
    enum class Other { None, Exclusive, Shared };
    struct Case {
        const char* Name;
        Other OtherHolds;
        bool CallerHeldBefore;  // acquired shared and released already
    };
    const Case cases[] = {
        {"unowned", Other::None, false},
        {"released once too often", Other::None, true},
        {"exclusive by another thread", Other::Exclusive, false},
        {"shared by another thread", Other::Shared, false},
        {"shared by another thread, caller released once too often", Other::Shared, true},
    };
    struct ReleaseCall {
        const char* Name;
        void (*Call)(PERESOURCE);
    };
    const ReleaseCall releases[] = {
        {"ExReleaseResourceLite", [](PERESOURCE r) { ExReleaseResourceLite(r); }},
        {"ExReleaseResourceForThreadLite",
         [](PERESOURCE r) { ExReleaseResourceForThreadLite(r, ExGetCurrentResourceThread()); }},
    };
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor other("owner");
    for (const Case& c : cases) {
        for (const ReleaseCall& release : releases) {
            SCOPED_TRACE(std::string(release.Name) + ", " + c.Name);
            if (c.OtherHolds != Other::None) {
                other.Do(Acquire(c.OtherHolds == Other::Exclusive ? kExclusive : kSharedLite, r));
            }
            // One acquisition and its release, so the release under test is one too many for the
            // caller.
            if (c.CallerHeldBefore) {
                ExAcquireResourceSharedLite(r, TRUE);
                ExReleaseResourceLite(r);
            }

            // Every combination is reported the same way, whichever release routine is used.
            EXPECT_VIOLATION(release.Call(r), "resource-not-owned");

            // The other thread keeps exactly what it held: the bad release took nothing from it.
            EXPECT_EQ(OwnershipSeenBy(other, r),
                      (Ownership{c.OtherHolds == Other::Exclusive, c.OtherHolds == Other::None ? 0u : 1u}));
            // Wait FALSE: the resource is free exactly when no other thread holds it.
            BOOLEAN free = ExAcquireResourceExclusiveLite(r, FALSE);
            EXPECT_EQ(free != FALSE, c.OtherHolds == Other::None);
            if (free) {
                ExReleaseResourceLite(r);
            }
            if (c.OtherHolds != Other::None) {
                other.Do(Release(r));
            }
        }
    }
}

TEST_F(ResourceTest, ConvertNeedsExclusiveOwnership) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor other("writer");
    ExAcquireResourceSharedLite(r, TRUE);
    // Converting a shared acquisition is reported and leaves it shared with its count of 1.
    EXPECT_VIOLATION(ExConvertExclusiveToSharedLite(r), "resource-not-owned");
    EXPECT_EQ(OwnershipOf(r), (Ownership{false, 1}));
    ExReleaseResourceLite(r);

    other.Do(Acquire(kExclusive, r));
    // The caller owns nothing here; the other thread keeps its exclusive ownership.
    EXPECT_VIOLATION(ExConvertExclusiveToSharedLite(r), "resource-not-owned");
    EXPECT_EQ(OwnershipSeenBy(other, r), (Ownership{true, 1}));
    other.Do(Release(r));
}

TEST_F(ResourceTest, DeleteOrReinitialiseWhileOwnedOrWaitedForIsReportedAndLeavesItIntact) {
    struct Call {
        const char* Name;
        NTSTATUS(NTAPI* Routine)(PERESOURCE);
    };
    const Call calls[] = {
        {"ExDeleteResourceLite", ExDeleteResourceLite},
        {"ExReinitializeResourceLite", ExReinitializeResourceLite},
    };
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor owner("owner"), waiter("waiter");
    for (const Call& call : calls) {
        SCOPED_TRACE(call.Name);
        ExAcquireResourceSharedLite(r, TRUE);
        // Reported while the caller owns it shared, and the ownership survives the call.
        EXPECT_VIOLATION(call.Routine(r), "resource-busy");
        EXPECT_EQ(OwnershipOf(r), (Ownership{false, 1}));
        ExReleaseResourceLite(r);

        owner.Do(Acquire(kExclusive, r));
        waiter.Do(Acquire(kSharedLite, r));
        EXPECT_VIOLATION(call.Routine(r), "resource-busy");
        // The queued waiter survives the refused call and is still counted.
        EXPECT_EQ(ExGetSharedWaiterCount(r), 1u);
        owner.Do(Release(r));
        EXPECT_FALSE(waiter.Waiting()) << "the waiter was not lost";
        waiter.Do(Release(r));
    }
}

// The shared owner that asks for shared-wait-for-exclusive while a writer is queued can only go on
// once someone releases its shared acquisition on its behalf.
TEST_F(ResourceTest, SharedWaitForExclusiveByASharedOwnerBehindAWriterIsReported) {
    PERESOURCE r = &resource_;
    CriticalRegion region;
    Actor reader("reader"), writer("writer");
    // Taken on the reader's thread, because the id names a thread and is needed to release on that
    // thread's behalf.
    ERESOURCE_THREAD readerId = 0;
    reader.Do([&] {
        readerId = ExGetCurrentResourceThread();
        ExAcquireResourceSharedLite(r, TRUE);
    });
    writer.Do(Acquire(kExclusive, r));
    // The reader already owns it shared and asks again behind the queued writer. The writer waits
    // for the reader's share, so neither can go on unaided.
    reader.Do(Acquire(kWaitForExclusive, r));
    EXPECT_TRUE(reader.Waiting());
    EXPECT_TRUE(TookViolation("resource-shared-wait-for-exclusive"));

    // Drops the reader's first share from the test thread, which lets the writer in; after the
    // writer's release the reader's second request is granted.
    ExReleaseResourceForThreadLite(r, readerId);
    Settle();
    EXPECT_FALSE(writer.Waiting());
    writer.Do(Release(r));
    EXPECT_FALSE(reader.Waiting());
    reader.Do(Release(r));
}

TEST(ResourceDeathTest, SharedOwnerAskingForExclusiveWithWaitIsABugCheck) {
    // A shared owner that waits for exclusive would wait on its own share, so the process dies
    // with the bug-check message instead of hanging.
    EXPECT_DEATH(
        {
            ERESOURCE resource;
            ExInitializeResourceLite(&resource);
            KeEnterCriticalRegion();
            ExAcquireResourceSharedLite(&resource, TRUE);
            ExAcquireResourceExclusiveLite(&resource, TRUE);
        },
        "BUG CHECK 0x000000C4");
}

// Lifetime checks, without the fixture's own resource.
class ResourceLifetimeTest : public KernelTest {};

TEST_F(ResourceLifetimeTest, UseOfAResourceThatIsNotInitialisedIsReported) {
    struct Use {
        const char* Routine;
        void (*Call)(PERESOURCE);
    };
    // Acquisitions on a resource that was never initialised or has been deleted return FALSE even
    // with Wait TRUE, and every call is reported.
    const Use uses[] = {
        {"ExAcquireResourceSharedLite", [](PERESOURCE r) { EXPECT_FALSE(ExAcquireResourceSharedLite(r, TRUE)); }},
        {"ExAcquireResourceExclusiveLite", [](PERESOURCE r) { EXPECT_FALSE(ExAcquireResourceExclusiveLite(r, TRUE)); }},
        {"ExAcquireSharedStarveExclusive", [](PERESOURCE r) { EXPECT_FALSE(ExAcquireSharedStarveExclusive(r, TRUE)); }},
        {"ExAcquireSharedWaitForExclusive",
         [](PERESOURCE r) { EXPECT_FALSE(ExAcquireSharedWaitForExclusive(r, TRUE)); }},
        {"ExReleaseResourceLite", [](PERESOURCE r) { ExReleaseResourceLite(r); }},
        {"ExConvertExclusiveToSharedLite", [](PERESOURCE r) { ExConvertExclusiveToSharedLite(r); }},
        {"ExIsResourceAcquiredSharedLite", [](PERESOURCE r) { EXPECT_EQ(ExIsResourceAcquiredSharedLite(r), 0u); }},
        {"ExDeleteResourceLite", [](PERESOURCE r) { ExDeleteResourceLite(r); }},
    };
    CriticalRegion region;
    // Zero-filled and never passed to ExInitializeResourceLite.
    ERESOURCE never{};
    // Initialised and deleted, so only its deleted state makes it unusable.
    ERESOURCE deleted;
    ExInitializeResourceLite(&deleted);
    ExDeleteResourceLite(&deleted);
    for (PERESOURCE r : {&never, &deleted}) {
        for (const Use& use : uses) {
            SCOPED_TRACE(std::string(use.Routine) + (r == &never ? " on a never initialised" : " on a deleted") +
                         " resource");
            use.Call(r);
            EXPECT_TRUE(TookViolation("resource-uninitialized"));
        }
    }
}

TEST_F(ResourceLifetimeTest, InitialisingTwiceWithoutDeleteIsReported) {
    ERESOURCE resource;
    ExInitializeResourceLite(&resource);
    // The second initialisation is reported; the single delete below then ends the resource.
    EXPECT_VIOLATION(ExInitializeResourceLite(&resource), "resource-double-init");
    ExDeleteResourceLite(&resource);
    // Initialising again after the delete is the normal reuse.
    ExInitializeResourceLite(&resource);
    // Initialising after a delete is not a second initialisation and is not reported.
    EXPECT_EQ(platform::verifier::Pending(), 0u);
    ExDeleteResourceLite(&resource);
}

TEST_F(ResourceLifetimeTest, ResourceLeftUndeletedIsReportedByTheLeakCheck) {
    ERESOURCE kept, deleted;
    ExInitializeResourceLite(&kept);
    ExInitializeResourceLite(&deleted);
    ExDeleteResourceLite(&deleted);
    // The leak check reports the resource still initialised, naming its address the way HexOf
    // formats it.
    platform::verifier::CheckLeaks(mark_);
    EXPECT_TRUE(TookViolation(HexOf(&kept)));
    EXPECT_EQ(platform::verifier::Pending(), 0u) << "only the undeleted one";
    ExDeleteResourceLite(&kept);
}

TEST_F(ResourceLifetimeTest, FreeingPoolThatHoldsALiveResourceIsReportedOnce) {
    constexpr ULONG kTag = 'tseR';
    for (bool deleteFirst : {true, false}) {
        SCOPED_TRACE(deleteFirst ? "deleted before the free" : "freed while live");
        // Room for two resources. The one used sits in the second half, so the check must cover
        // resources inside a freed block, not only at its start.
        auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, 2 * sizeof(ERESOURCE), kTag));
        ASSERT_NE(block, nullptr);
        auto* resource = reinterpret_cast<PERESOURCE>(block + sizeof(ERESOURCE));  // not at the block's start
        ExInitializeResourceLite(resource);
        if (deleteFirst) {
            ExDeleteResourceLite(resource);
        }
        ExFreePoolWithTag(block, kTag);
        // Only a resource still live when the block is freed is reported.
        EXPECT_EQ(TookViolation("free-live-resource"), !deleteFirst);
        platform::verifier::CheckLeaks(mark_);
        // A resource reported when its memory was freed is not reported again by the leak check.
        EXPECT_EQ(platform::verifier::Pending(), 0u) << "the freed resource is not reported again";
        platform::verifier::Take();
    }
}

TEST_F(ResourceLifetimeTest, MemoryThatHeldAFreedLiveResourceCanHoldANewOne) {
    // Stack memory treated as freed and reused, standing in for a pool block that is returned and
    // handed out again.
    alignas(8) UCHAR memory[sizeof(ERESOURCE)];
    auto* resource = reinterpret_cast<PERESOURCE>(memory);
    ExInitializeResourceLite(resource);
    // Declares the range freed while it holds a live resource, which is reported as a pool free
    // would be.
    EXPECT_VIOLATION(platform::verifier::CheckFreedRange(memory, sizeof(memory), "test memory"),
                     "free-live-resource");
    // The memory comes back, as pool blocks do, and is used for a new resource.
    ExInitializeResourceLite(resource);
    EXPECT_EQ(platform::verifier::Pending(), 0u) << "a new resource, not a second initialisation";
    ExDeleteResourceLite(resource);
}

// ---------------------------------------------------------------------------------------------
// Threads mixing every kind of acquisition on data that only the resource protects.

class ResourceConcurrencyTest : public ResourceTest {};

TEST_F(ResourceConcurrencyTest, SharedAndExclusiveOwnersNeverOverlap) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    PERESOURCE r = &resource_;
    // Writers keep the two equal; readers must never see them differ. Plain data: only the
    // resource orders the accesses, and ThreadSanitizer checks that it does.
    long first = 0;
    long second = 0;
    // Counts reads that found the two fields different, which can only happen if a reader
    // overlapped a writer.
    std::atomic<int> torn{0};
    std::atomic<int> writes{0};
    auto read = [&] {
        if (first != second) {
            torn++;
        }
    };
    auto write = [&] {
        // The two increments are separate steps, so a reader running between them would see the
        // fields differ.
        first++;
        second++;
        writes++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(platform::StartThread("mixer " + std::to_string(t), [&, t] {
            KeEnterCriticalRegion();
            for (int i = 0; i < kRounds; i++) {
                // Each thread cycles through all six patterns, offset by its index, so different
                // patterns run at the same time in every round.
                switch ((t + i) % 6) {
                    case 0:
                        ExAcquireResourceExclusiveLite(r, TRUE);
                        write();
                        ExReleaseResourceLite(r);
                        break;
                    case 1:  // recursive: exclusive, then shared on top
                        ExAcquireResourceExclusiveLite(r, TRUE);
                        ExAcquireResourceSharedLite(r, TRUE);
                        write();
                        ExReleaseResourceLite(r);
                        // Still under the exclusive acquisition, which the shared release above
                        // did not end.
                        write();
                        ExReleaseResourceLite(r);
                        break;
                    case 2:  // write, then keep reading after the conversion
                        ExAcquireResourceExclusiveLite(r, TRUE);
                        write();
                        // The thread writes and then reads under the converted ownership without
                        // any moment unowned in between.
                        ExConvertExclusiveToSharedLite(r);
                        read();
                        ExReleaseResourceLite(r);
                        break;
                    case 3:
                        ExAcquireResourceSharedLite(r, TRUE);
                        read();
                        ExAcquireResourceSharedLite(r, TRUE);
                        read();
                        ExReleaseResourceLite(r);
                        ExReleaseResourceLite(r);
                        break;
                    case 4:
                        ExAcquireSharedStarveExclusive(r, TRUE);
                        read();
                        ExReleaseResourceLite(r);
                        break;
                    case 5:
                        ExAcquireSharedWaitForExclusive(r, TRUE);
                        read();
                        ExReleaseResourceLite(r);
                        break;
                }
            }
            KeLeaveCriticalRegion();
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
    // Every write increments both fields under exclusive ownership, so each must equal the number
    // of writes.
    EXPECT_EQ(first, writes.load());
    EXPECT_EQ(second, writes.load());
    EXPECT_EQ(ExGetExclusiveWaiterCount(r), 0u);
    EXPECT_EQ(ExGetSharedWaiterCount(r), 0u);
    // The final check needs kernel APCs disabled like every other acquisition.
    KeEnterCriticalRegion();
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(r, FALSE)) << "nothing left owned";
    ExReleaseResourceLite(r);
    KeLeaveCriticalRegion();
}

}  // namespace
