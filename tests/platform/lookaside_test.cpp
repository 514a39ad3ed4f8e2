// Lookaside lists, the three families: reuse and counters, the cache's bound, callbacks and the
// pool type they get, parameters, failures (injected and real) and raises, and the verifier's
// checks on misuse.

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "nt/except.h"
#include "platform/pool.h"
#include "support/kernel_test.h"
#include "support/memory_checks.h"

namespace {

using platform::pool::Usage;
using vintafs::test::AllBytesAre;
using vintafs::test::KernelTest;
using vintafs::test::NoByteIs;
using vintafs::test::Raises;
using vintafs::test::TookViolation;




// Callbacks that take host memory (zero-filled) and remember how they were called.
struct Recorder {
    // allocations counts every call, failed ones included. type, size and tag keep the last call's
    // arguments.
    int allocations = 0;
    // When set, the allocator returns nullptr, though the call is still counted.
    bool fail = false;
    POOL_TYPE type = NonPagedPool;
    SIZE_T size = 0;
    ULONG tag = 0;
    PLOOKASIDE_LIST_EX allocatingList = nullptr;
    std::vector<PVOID> freed;
    std::vector<PLOOKASIDE_LIST_EX> freeingLists;
};
// The callbacks are plain function pointers with no context, so they report through this global.
// LookasideTest::SetUp resets it before each test.
Recorder g_recorder;

PVOID NTAPI RecordAllocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
    g_recorder.allocations++;
    g_recorder.type = type;
    g_recorder.size = size;
    g_recorder.tag = tag;
    // The trailing () value-initialises the array, so every entry the allocator hands back starts
    // as zeros.
    return g_recorder.fail ? nullptr : new UCHAR[size]();
}

VOID NTAPI RecordFree(PVOID entry) {
    g_recorder.freed.push_back(entry);
    // Pairs with the new[] in RecordAllocate, so only entries that allocator produced may reach
    // it.
    delete[] static_cast<UCHAR*>(entry);
}

// The Ex callbacks record the list they were called for, then share the classic recording.
PVOID NTAPI RecordAllocateEx(POOL_TYPE type, SIZE_T size, ULONG tag, PLOOKASIDE_LIST_EX list) {
    g_recorder.allocatingList = list;
    return RecordAllocate(type, size, tag);
}

VOID NTAPI RecordFreeEx(PVOID entry, PLOOKASIDE_LIST_EX list) {
    g_recorder.freeingLists.push_back(list);
    RecordFree(entry);
}

enum class Family { NPaged, Paged, Ex };

struct Kind {
    const char* name;
    Family family;
    // Only used by the Ex family. The classic lists take their pool from their own routine.
    POOL_TYPE exType;  // the pool type an Ex list is given
    // Decides whether a test expects the paged-pool reports at DISPATCH_LEVEL.
    bool paged;
    // The name under which fault injection and call counting see this list's allocation.
    const char* allocateSite;
};

void PrintTo(const Kind& kind, std::ostream* os) {
    *os << kind.name;
}

// The two Ex kinds differ only in exType. For the classic kinds, exType only restates the pool
// they use.
const Kind kKinds[] = {
    {"NPaged", Family::NPaged, NonPagedPool, false, "ExAllocateFromNPagedLookasideList"},
    {"Paged", Family::Paged, PagedPool, true, "ExAllocateFromPagedLookasideList"},
    {"ExNonPaged", Family::Ex, NonPagedPoolNx, false, "ExAllocateFromLookasideListEx"},
    {"ExPaged", Family::Ex, PagedPool, true, "ExAllocateFromLookasideListEx"},
};

// One list of any family, driven through its family's routines.
class List {
public:
    // Keeps a reference to the Kind, which is safe while it points into kKinds or another object
    // that outlives the List. All three list structures are present, but only the kind's family is
    // ever used.
    explicit List(const Kind& kind) : kind_(kind) {}

    // `flags` are the family's own: pool flags for the classic lists, EX_LOOKASIDE_* for Ex.
    NTSTATUS Init(SIZE_T size, ULONG tag, bool custom = false, ULONG flags = 0) {
        // The classic initialisers return nothing, so success is reported for them. The last
        // argument, 0, is passed as the depth.
        switch (kind_.family) {
        case Family::NPaged:
            ExInitializeNPagedLookasideList(&npaged_, custom ? RecordAllocate : nullptr,
                                            custom ? RecordFree : nullptr, flags, size, tag, 0);
            return STATUS_SUCCESS;
        case Family::Paged:
            ExInitializePagedLookasideList(&paged_, custom ? RecordAllocate : nullptr, custom ? RecordFree : nullptr,
                                           flags, size, tag, 0);
            return STATUS_SUCCESS;
        case Family::Ex:
            break;
        }
        // Only the Ex initialiser can fail, and its status is passed straight through.
        return ExInitializeLookasideListEx(&ex_, custom ? RecordAllocateEx : nullptr, custom ? RecordFreeEx : nullptr,
                                           kind_.exType, flags, size, tag, 0);
    }

    // Each family spells raise-on-failure differently: an Ex lookaside flag or a classic pool
    // flag.
    ULONG RaiseFlag() const {
        return kind_.family == Family::Ex ? EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL : POOL_RAISE_IF_ALLOCATION_FAILURE;
    }

    PVOID Allocate() {
        switch (kind_.family) {
        case Family::NPaged:
            return ExAllocateFromNPagedLookasideList(&npaged_);
        case Family::Paged:
            return ExAllocateFromPagedLookasideList(&paged_);
        case Family::Ex:
            break;
        }
        return ExAllocateFromLookasideListEx(&ex_);
    }

    void Free(PVOID entry) {
        switch (kind_.family) {
        case Family::NPaged:
            return ExFreeToNPagedLookasideList(&npaged_, entry);
        case Family::Paged:
            return ExFreeToPagedLookasideList(&paged_, entry);
        case Family::Ex:
            break;
        }
        ExFreeToLookasideListEx(&ex_, entry);
    }

    void Delete() {
        switch (kind_.family) {
        case Family::NPaged:
            return ExDeleteNPagedLookasideList(&npaged_);
        case Family::Paged:
            return ExDeletePagedLookasideList(&paged_);
        case Family::Ex:
            break;
        }
        ExDeleteLookasideListEx(&ex_);
    }

    // Each family embeds a GENERAL_LOOKASIDE named L, and all counters and Depth are read from it.
    GENERAL_LOOKASIDE& L() {
        switch (kind_.family) {
        case Family::NPaged:
            return npaged_.L;
        case Family::Paged:
            return paged_.L;
        case Family::Ex:
            break;
        }
        return ex_.L;
    }

    // Used to compare against the list pointer the Ex callbacks receive.
    PLOOKASIDE_LIST_EX Ex() { return &ex_; }

private:
    const Kind& kind_;
    NPAGED_LOOKASIDE_LIST npaged_{};
    PAGED_LOOKASIDE_LIST paged_{};
    LOOKASIDE_LIST_EX ex_{};
};

class LookasideTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Runs after the base SetUp so each test's callbacks start from a zeroed Recorder.
        g_recorder = Recorder{};
    }
};

class LookasideKinds : public LookasideTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(LookasideKinds, FreedEntryComesBackAndCountersMove) {
    constexpr ULONG kTag = 'esuR';
    List list(GetParam());
    ASSERT_EQ(list.Init(48, kTag), STATUS_SUCCESS);
    auto before = Usage(kTag);
    // The cache is empty, so this first allocation is a miss that takes a pool block.
    PVOID first = list.Allocate();
    ASSERT_NE(first, nullptr);
    list.Free(first);
    // The freed entry was cached, so this allocation is a hit on the same pointer. That gives 2
    // allocates, 1 miss, 1 free and no free misses.
    PVOID again = list.Allocate();
    EXPECT_EQ(again, first);
    EXPECT_EQ(list.L().TotalAllocates, 2u);
    EXPECT_EQ(list.L().AllocateMisses, 1u);
    EXPECT_EQ(list.L().TotalFrees, 1u);
    EXPECT_EQ(list.L().FreeMisses, 0u);
    // One pool block of the list's size and tag behind both.
    EXPECT_EQ(Usage(kTag).Allocations - before.Allocations, 1u);
    EXPECT_EQ(Usage(kTag).Bytes - before.Bytes, 48u);
    list.Free(again);
    list.Delete();
    // Delete returns the cached entry to the pool, so the tag's block count is back to where it
    // started.
    EXPECT_EQ(Usage(kTag).Blocks, before.Blocks);
}

TEST_P(LookasideKinds, CacheIsBoundedByDepthAndDeleteEmptiesIt) {
    constexpr ULONG kTag = 'htpD';
    List list(GetParam());
    ASSERT_EQ(list.Init(32, kTag), STATUS_SUCCESS);
    auto before = Usage(kTag);
    // Depth is read after Init, and the bound checks below depend on it being at least 1.
    size_t depth = list.L().Depth;
    ASSERT_GT(depth, 0u);
    std::vector<PVOID> entries;
    // All depth+2 allocations miss. Freeing them fills the cache up to depth, and the last two
    // overflow straight to the pool, which gives FreeMisses 2.
    for (size_t i = 0; i < depth + 2; i++) {
        entries.push_back(list.Allocate());
    }
    for (PVOID entry : entries) {
        list.Free(entry);
    }
    EXPECT_EQ(list.L().FreeMisses, 2u);
    EXPECT_EQ(Usage(kTag).Blocks - before.Blocks, depth);
    list.Delete();
    EXPECT_EQ(Usage(kTag).Blocks, before.Blocks);
    // Delete frees the depth cached blocks. Together with the two overflow frees, that makes
    // depth+2 pool frees in all.
    EXPECT_EQ(Usage(kTag).Frees - before.Frees, depth + 2);
}

TEST_P(LookasideKinds, EntriesHandedOutAtDeleteStayTheCallers) {
    constexpr ULONG kTag = 'nwOC';
    List list(GetParam());
    ASSERT_EQ(list.Init(40, kTag), STATUS_SUCCESS);
    PVOID kept = list.Allocate();
    PVOID cached = list.Allocate();
    list.Free(cached);
    list.Delete();
    // Writing to the whole entry after Delete shows that outstanding entries remain valid memory.
    // The caller frees them with the list's tag.
    std::memset(kept, 0x22, 40);
    ExFreePoolWithTag(kept, kTag);
    EXPECT_EQ(platform::verifier::Pending(), 0u);
}

TEST_P(LookasideKinds, InjectedFailureFailsEvenWithACachedEntry) {
    using namespace platform::fault;
    constexpr ULONG kTag = 'jnIL';
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "raising list" : "plain list");
        List list(GetParam());
        // The same list runs twice: once plain and once with its family's raise flag.
        ASSERT_EQ(list.Init(64, kTag, false, raise ? list.RaiseFlag() : 0), STATUS_SUCCESS);
        PVOID cached = list.Allocate();
        list.Free(cached);
        {
            // The rule fails the list's allocation even though an entry sits in the cache. The
            // preset 1 shows whether the call wrote nullptr; with raising, no assignment happens.
            Scoped rule(FailSite(GetParam().allocateSite));
            PVOID entry = reinterpret_cast<PVOID>(1);
            EXPECT_EQ(Raises([&] { entry = list.Allocate(); }), raise);
            if (!raise) {
                EXPECT_EQ(entry, nullptr);
            }
            EXPECT_EQ(Failed(rule.id()), 1u);
        }
        // The first real miss plus the injected failure make 2.
        EXPECT_EQ(list.L().AllocateMisses, 2u);
        // The cache was not touched.
        EXPECT_EQ(list.Allocate(), cached);
        list.Free(cached);
        list.Delete();
    }
}

TEST_P(LookasideKinds, OwnPoolBlocksAreNotSeenByFaultInjection) {
    using namespace platform::fault;
    constexpr ULONG kTag = 'nwOL';
    List list(GetParam());
    ASSERT_EQ(list.Init(64, kTag), STATUS_SUCCESS);
    // Both general pool allocators are set to fail. The list's entry still arrives, and only the
    // list's own site is counted, so its block bypasses those fault sites.
    Scoped poolFails(FailSite("ExAllocatePoolWithTag"));
    Scoped pool2Fails(FailSite("ExAllocatePool2"));
    uint64_t all = Calls();
    uint64_t own = Calls(GetParam().allocateSite);
    auto before = Usage(kTag);
    PVOID entry = list.Allocate();
    EXPECT_NE(entry, nullptr);
    // The list's own call, and nothing else.
    EXPECT_EQ(Calls(GetParam().allocateSite) - own, 1u);
    EXPECT_EQ(Calls() - all, 1u);
    // An ordinary pool block all the same.
    EXPECT_EQ(Usage(kTag).Blocks - before.Blocks, 1u);
    list.Free(entry);
    list.Delete();
}

TEST_P(LookasideKinds, FailedAllocationsRaiseOnlyWhenTheListSaysSo) {
    constexpr ULONG kTag = 'liaF';
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "raising list" : "plain list");
        // A custom allocator that fails...
        List custom(GetParam());
        ASSERT_EQ(custom.Init(64, kTag, true, raise ? custom.RaiseFlag() : 0), STATUS_SUCCESS);
        // The custom allocator is called once and returns nullptr. The list either raises or hands
        // the null back.
        g_recorder.fail = true;
        PVOID entry = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(Raises([&] { entry = custom.Allocate(); }), raise);
        EXPECT_EQ(g_recorder.allocations, 1);
        if (!raise) {
            EXPECT_EQ(entry, nullptr);
        }
        custom.Delete();
        // Reset so the second half starts from a zeroed Recorder.
        g_recorder = Recorder{};
        // ... and the pool failing for entries too large for it.
        List large(GetParam());
        // 1 << 31 is a 2 GiB entry size, which the pool is expected to refuse.
        ASSERT_EQ(large.Init(SIZE_T(1) << 31, kTag, false, raise ? large.RaiseFlag() : 0), STATUS_SUCCESS);
        entry = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(Raises([&] { entry = large.Allocate(); }), raise);
        if (!raise) {
            EXPECT_EQ(entry, nullptr);
        }
        large.Delete();
    }
}

TEST_P(LookasideKinds, EveryEntryHandedOutIsScribbled) {
    constexpr SIZE_T kSize = 72;
    List list(GetParam());
    ASSERT_EQ(list.Init(kSize, 'brcS', true), STATUS_SUCCESS);
    // The allocator hands out zeroed memory; the caller leaves zeros behind.
    PVOID fresh = list.Allocate();
    // RecordAllocate returns zeros, so bytes that are all nonzero mean the list overwrote the
    // whole entry before handing it out.
    EXPECT_TRUE(NoByteIs(fresh, kSize, 0)) << "a fresh entry must not look zeroed";
    std::memset(fresh, 0, kSize);
    list.Free(fresh);
    PVOID recycled = list.Allocate();
    ASSERT_EQ(recycled, fresh);
    // The caller zeroed the entry before freeing it, so nonzero bytes show the list overwrote it
    // again on its way back out.
    EXPECT_TRUE(NoByteIs(recycled, kSize, 0)) << "a recycled entry must not keep the old contents";
    list.Free(recycled);
    list.Delete();
}

TEST_P(LookasideKinds, WritesToACachedEntryAreFoundWhenItLeavesTheCache) {
    constexpr SIZE_T kSize = 48;
    // The offsets test the first byte, the byte just past a pointer's width, and the last byte of
    // the 48.
    for (size_t offset : {size_t(0), sizeof(PVOID), size_t(kSize - 1)}) {
        SCOPED_TRACE(offset);
        List list(GetParam());
        ASSERT_EQ(list.Init(kSize, 'AFWL'), STATUS_SUCCESS);
        auto* entry = static_cast<UCHAR*>(list.Allocate());
        list.Free(entry);
        entry[offset] ^= 0x01;
        // The violation is taken while the same entry is still handed back, so the allocation goes
        // on despite the report.
        EXPECT_VIOLATION(EXPECT_EQ(list.Allocate(), entry), "lookaside-write-after-free");
        list.Free(entry);
        // ... and when the cache is emptied.
        entry[offset] ^= 0x01;
        EXPECT_VIOLATION(list.Delete(), "lookaside-write-after-free");
    }
}

TEST_P(LookasideKinds, DoubleFreeToTheListIsReported) {
    List list(GetParam());
    ASSERT_EQ(list.Init(32, 'lbuD'), STATUS_SUCCESS);
    PVOID entry = list.Allocate();
    list.Free(entry);
    EXPECT_VIOLATION(list.Free(entry), "lookaside-double-free");
    // Neither the second free nor the null free is counted, so TotalFrees stays at 1.
    EXPECT_VIOLATION(list.Free(nullptr), "lookaside-free-null");
    EXPECT_EQ(list.L().TotalFrees, 1u);
    // Cached once only: the next two allocations differ.
    PVOID a = list.Allocate();
    PVOID b = list.Allocate();
    // Had the double free cached the entry twice, both allocations would return the same pointer.
    EXPECT_NE(a, b);
    list.Free(a);
    list.Free(b);
    list.Delete();
}

TEST_P(LookasideKinds, EntriesMustGoBackToTheirOwnList) {
    List mine(GetParam());
    List other(GetParam());
    ASSERT_EQ(mine.Init(32, 'eniM'), STATUS_SUCCESS);
    ASSERT_EQ(other.Init(32, 'rhtO'), STATUS_SUCCESS);
    PVOID entry = mine.Allocate();
    // The report quotes the owning list's tag as text.
    EXPECT_VIOLATION(other.Free(entry), "'Mine'");  // names the list it came from
    PVOID foreign = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, 'rhtO');
    // A block that never came from any list is reported differently, and it is not counted as a
    // free.
    EXPECT_VIOLATION(other.Free(foreign), "lookaside-wrong-list");
    EXPECT_EQ(other.L().TotalFrees, 0u);
    ExFreePool(foreign);
    // Still the first list's, and it takes it back.
    mine.Free(entry);
    EXPECT_EQ(platform::verifier::Pending(), 0u);
    mine.Delete();
    other.Delete();
}

TEST_P(LookasideKinds, UninitialisedListsAreReported) {
    List list(GetParam());
    // The zero-filled structure has never been initialised. The allocation is reported and yields
    // nullptr.
    EXPECT_VIOLATION(EXPECT_EQ(list.Allocate(), nullptr), "lookaside-not-initialised");
    ASSERT_EQ(list.Init(32, 'inUL'), STATUS_SUCCESS);
    list.Delete();
    // Deleted is uninitialised again.
    int onStack = 0;
    // After Delete, both a free and a second Delete are reported as uninitialised use.
    EXPECT_VIOLATION(list.Free(&onStack), "lookaside-not-initialised");
    EXPECT_VIOLATION(list.Delete(), "lookaside-not-initialised");
}

TEST_P(LookasideKinds, InitialisingTwiceIsReportedAndReleasesTheCache) {
    constexpr ULONG kTag = 'ciwT';
    List list(GetParam());
    auto before = Usage(kTag);
    ASSERT_EQ(list.Init(32, kTag), STATUS_SUCCESS);
    PVOID entry = list.Allocate();
    list.Free(entry);
    // Re-initialising is reported. It gives the cached block back to the pool and clears the
    // counters, so TotalAllocates reads 0.
    EXPECT_VIOLATION(list.Init(32, kTag), "lookaside-initialised-twice");
    EXPECT_EQ(Usage(kTag).Blocks, before.Blocks);
    EXPECT_EQ(list.L().TotalAllocates, 0u);
    list.Delete();
}

TEST_P(LookasideKinds, ListStillInitialisedIsALeak) {
    List list(GetParam());
    ASSERT_EQ(list.Init(32, 'kaeL'), STATUS_SUCCESS);
    // mark_ comes from KernelTest. A list still initialised at the check is reported as a leak,
    // and TookViolation takes that report so nothing stays pending.
    platform::verifier::CheckLeaks(mark_);
    EXPECT_TRUE(TookViolation("lookaside-leak"));
    EXPECT_EQ(platform::verifier::Pending(), 0u);
    list.Delete();
    // Once the list is deleted, the same check finds nothing.
    platform::verifier::CheckLeaks(mark_);
    EXPECT_EQ(platform::verifier::Pending(), 0u);
}

TEST_P(LookasideKinds, CachedEntryFreedBehindTheListsBackIsReported) {
    constexpr ULONG kTag = 'kcaB';
    List list(GetParam());
    ASSERT_EQ(list.Init(32, kTag), STATUS_SUCCESS);
    auto before = Usage(kTag);
    PVOID entry = list.Allocate();
    PVOID kept = list.Allocate();
    list.Free(entry);
    // Freeing a cached entry straight to the pool is reported, and the list drops it from its
    // cache.
    EXPECT_VIOLATION(ExFreePool(entry), "lookaside-freed");
    // The list no longer holds it: it hands out fresh memory and frees nothing twice.
    PVOID next = list.Allocate();
    // The misses are entry, kept and next, which gives 3. The final block count shows nothing was
    // freed twice.
    EXPECT_EQ(list.L().AllocateMisses, 3u);
    list.Free(next);
    list.Free(kept);
    list.Delete();
    EXPECT_EQ(Usage(kTag).Blocks, before.Blocks);
}

TEST_P(LookasideKinds, PagedListsAreOffLimitsAtDispatchLevel) {
    List list(GetParam());
    ASSERT_EQ(list.Init(32, 'lqrI'), STATUS_SUCCESS);
    KIRQL old;
    // At DISPATCH_LEVEL, each paged-list call is reported once under LookasideList, and nonpaged
    // lists draw no report. Pending 0 confirms nothing else was reported.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PVOID entry = list.Allocate();
    list.Free(entry);
    KeLowerIrql(old);
    if (GetParam().paged) {
        EXPECT_TRUE(TookViolation("LookasideList")) << "allocation";
        EXPECT_TRUE(TookViolation("LookasideList")) << "free";
    }
    EXPECT_EQ(platform::verifier::Pending(), 0u);
    list.Delete();
}

INSTANTIATE_TEST_SUITE_P(All, LookasideKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_F(LookasideTest, CallbacksGetTheListsPoolTypeSizeAndTag) {
    constexpr ULONG kTag = 'kcaC';
    // type is what the allocator receives. Classic flags are ORed into the pool type, except that
    // the no-execute flag on paged pool is dropped. The two Ex flags map to the two pool modifiers
    // shown.
    struct Case {
        const char* name;
        const Kind& kind;
        ULONG flags;
        ULONG type;  // what the allocator is given
    } cases[] = {
        {"nonpaged", kKinds[0], 0, NonPagedPool},
        {"nonpaged, raise", kKinds[0], POOL_RAISE_IF_ALLOCATION_FAILURE, NonPagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE},
        {"nonpaged, no-execute", kKinds[0], POOL_NX_ALLOCATION, NonPagedPoolNx},
        {"paged, no-execute (paged pool is never executable)", kKinds[1], POOL_NX_ALLOCATION, PagedPool},
        {"paged, raise", kKinds[1], POOL_RAISE_IF_ALLOCATION_FAILURE, PagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE},
        {"Ex nonpaged", kKinds[2], 0, NonPagedPoolNx},
        {"Ex nonpaged, raise on fail", kKinds[2], EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL,
         NonPagedPoolNx | POOL_RAISE_IF_ALLOCATION_FAILURE},
        {"Ex paged, fail without raising", kKinds[3], EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE,
         PagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_recorder = Recorder{};
        List list(c.kind);
        ASSERT_EQ(list.Init(56, kTag, true, c.flags), STATUS_SUCCESS);
        PVOID entry = list.Allocate();
        EXPECT_EQ(g_recorder.allocations, 1);
        EXPECT_EQ(static_cast<ULONG>(g_recorder.type), c.type);
        EXPECT_EQ(g_recorder.size, 56u);
        EXPECT_EQ(g_recorder.tag, kTag);
        list.Free(entry);
        EXPECT_TRUE(g_recorder.freed.empty());  // cached, not freed
        list.Delete();
        // Delete releases the single cached entry through the free callback exactly once.
        EXPECT_EQ(g_recorder.freed, std::vector<PVOID>{entry});
        if (c.kind.family == Family::Ex) {
            // Ex callbacks are given the same list pointer on both allocation and free.
            EXPECT_EQ(g_recorder.allocatingList, list.Ex());
            EXPECT_EQ(g_recorder.freeingLists, std::vector<PLOOKASIDE_LIST_EX>{list.Ex()});
        }
    }
}

TEST_F(LookasideTest, InitializeExChecksItsParameters) {
    // Pool-type problems fail as parameter 4 and flag problems as parameter 5. Failing without
    // raising is accepted only together with a custom allocator.
    struct Case {
        const char* name;
        ULONG type;
        ULONG flags;
        bool allocator;
        NTSTATUS status;
    } cases[] = {
        {"nonpaged", NonPagedPool, 0, false, STATUS_SUCCESS},
        {"nonpaged no-execute, raise", NonPagedPoolNx, EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL, false, STATUS_SUCCESS},
        {"paged, fail without raising", PagedPool, EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE, true, STATUS_SUCCESS},
        {"cache aligned", NonPagedPoolNxCacheAligned, 0, false, STATUS_SUCCESS},
        {"must-succeed pool", NonPagedPoolMustSucceed, 0, false, STATUS_INVALID_PARAMETER_4},
        {"unknown pool type", 3, 0, false, STATUS_INVALID_PARAMETER_4},
        {"session pool", 32, 0, false, STATUS_INVALID_PARAMETER_4},
        {"unknown flag", NonPagedPool, 4, true, STATUS_INVALID_PARAMETER_5},
        {"both flags", NonPagedPool,
         EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL | EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE, true,
         STATUS_INVALID_PARAMETER_5},
        {"fail without raising, pool allocator", PagedPool, EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE, false,
         STATUS_INVALID_PARAMETER_5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LOOKASIDE_LIST_EX list{};
        NTSTATUS status = ExInitializeLookasideListEx(&list, c.allocator ? RecordAllocateEx : nullptr,
                                                      c.allocator ? RecordFreeEx : nullptr, POOL_TYPE(c.type),
                                                      c.flags, 32, 'marP', 0);
        EXPECT_EQ(status, c.status);
        if (status == STATUS_SUCCESS) {
            ExDeleteLookasideListEx(&list);
        } else {
            // A failed initialisation leaves the list uninitialised, so deleting it is reported.
            EXPECT_VIOLATION(ExDeleteLookasideListEx(&list), "lookaside-not-initialised");
        }
    }
}

TEST_F(LookasideTest, InitializeExFailsOnDemand) {
    using namespace platform::fault;
    LOOKASIDE_LIST_EX list{};
    {
        // The rule fails an allocation with this tag, and initialisation reports it as
        // insufficient resources. The list is then uninitialised until the retry outside the scope
        // succeeds.
        Scoped rule(FailTag('tinI'));
        EXPECT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 32, 'tinI', 0),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Failed(rule.id()), 1u);
    }
    EXPECT_VIOLATION(ExAllocateFromLookasideListEx(&list), "lookaside-not-initialised");
    ASSERT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 32, 'tinI', 0), STATUS_SUCCESS);
    ExDeleteLookasideListEx(&list);
}

TEST_F(LookasideTest, FlushGivesBackTheCacheAndKeepsTheList) {
    constexpr ULONG kTag = 'hslF';
    LOOKASIDE_LIST_EX list{};
    ASSERT_EQ(ExInitializeLookasideListEx(&list, RecordAllocateEx, RecordFreeEx, PagedPool, 0, 24, kTag, 0),
              STATUS_SUCCESS);
    PVOID a = ExAllocateFromLookasideListEx(&list);
    PVOID b = ExAllocateFromLookasideListEx(&list);
    ExFreeToLookasideListEx(&list, a);
    ExFreeToLookasideListEx(&list, b);
    // The flush hands both cached entries to the free callback but keeps the list initialised.
    ExFlushLookasideListEx(&list);
    EXPECT_EQ(g_recorder.freed.size(), 2u);
    // Still usable: the next entry is a fresh one.
    PVOID c = ExAllocateFromLookasideListEx(&list);
    // The cache is empty after the flush, so this allocation is the third call to the allocator.
    // Delete then frees it as the third freed entry.
    EXPECT_EQ(g_recorder.allocations, 3);
    ExFreeToLookasideListEx(&list, c);
    ExDeleteLookasideListEx(&list);
    EXPECT_EQ(g_recorder.freed.size(), 3u);
}

TEST_F(LookasideTest, ListInsideFreedMemoryIsReported) {
    auto* list = static_cast<PNPAGED_LOOKASIDE_LIST>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NPAGED_LOOKASIDE_LIST), 'dliH'));
    ExInitializeNPagedLookasideList(list, nullptr, nullptr, 0, 32, 'tsiL', 0);
    // The pool block holds a still-initialised list, and the report names that block by its tag.
    EXPECT_VIOLATION(ExFreePool(list), "pool block 'Hild'");
    // Gone with its memory: not reported again as a leak.
}

TEST_F(LookasideTest, TooSmallEntriesAreReported) {
    NPAGED_LOOKASIDE_LIST list{};
    // A size below the minimum is reported but not refused.
    EXPECT_VIOLATION(
        ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, LOOKASIDE_MINIMUM_BLOCK_SIZE - 1, 'llmS', 0),
        "lookaside-size");
    // The list still hands out entries that can hold its link.
    PVOID entry = ExAllocateFromNPagedLookasideList(&list);
    // Entries must still be at least the minimum size, since the whole minimum is written here.
    std::memset(entry, 0, LOOKASIDE_MINIMUM_BLOCK_SIZE);
    ExFreeToNPagedLookasideList(&list, entry);
    ExDeleteNPagedLookasideList(&list);
}

TEST_F(LookasideTest, UnknownClassicFlagsAreReportedAndDropped) {
    PAGED_LOOKASIDE_LIST list{};
    // The 0x4000 bit is unknown to the classic lists. It is reported and removed, so the allocator
    // sees only PagedPool with raise.
    EXPECT_VIOLATION(ExInitializePagedLookasideList(&list, RecordAllocate, RecordFree,
                                                    POOL_RAISE_IF_ALLOCATION_FAILURE | 0x4000, 32, 'galF', 0),
                     "lookaside-flags");
    PVOID entry = ExAllocateFromPagedLookasideList(&list);
    EXPECT_EQ(static_cast<ULONG>(g_recorder.type), ULONG(PagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE));
    ExFreeToPagedLookasideList(&list, entry);
    ExDeletePagedLookasideList(&list);
}

// A plain TEST has no KernelTest fixture, so the verifier mark and the final cleanliness check are
// taken by hand.
TEST(LookasideConcurrency, EntriesAreNeverHandedOutTwice) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;
    uint64_t mark = platform::verifier::Mark();
    NPAGED_LOOKASIDE_LIST list{};
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, 'rnoC', 0);
    std::vector<std::thread> threads;
    std::vector<int> clashes(kThreads);
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(platform::StartThread("lookaside-" + std::to_string(t), [&, t] {
            std::vector<UCHAR*> held;
            for (int i = 0; i < kRounds; i++) {
                auto* entry = static_cast<UCHAR*>(ExAllocateFromNPagedLookasideList(&list));
                // Each thread fills its entries with t+1 and holds up to three of them. If an
                // entry were handed out twice, another thread's fill would show up as a clash
                // before the free.
                std::memset(entry, t + 1, 64);
                held.push_back(entry);
                // 1000 rounds free 333 batches of three at i = 2, 5, … 998, and i = 999 frees the
                // one entry left over, so every entry goes back.
                if (held.size() == 3 || i == kRounds - 1) {
                    for (UCHAR* h : held) {
                        clashes[t] += AllBytesAre(h, 64, UCHAR(t + 1)) ? 0 : 1;
                        ExFreeToNPagedLookasideList(&list, h);
                    }
                    held.clear();
                }
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(clashes[t], 0) << "thread " << t;
    }
    // All 4000 allocations and 4000 frees are counted, none lost to races.
    EXPECT_EQ(list.L.TotalAllocates, ULONG(kThreads * kRounds));
    EXPECT_EQ(list.L.TotalFrees, ULONG(kThreads * kRounds));
    ExDeleteNPagedLookasideList(&list);
    vintafs::test::ExpectCleanKernel(mark);
}

}  // namespace
