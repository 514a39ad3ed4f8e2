// Pool: contents, parameter checks, failures and raises, alignment, accounting by tag, the
// verifier's checks on frees and guard bytes, IRQL rules and fault injection.

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nt/except.h"
#include "platform/fault.h"
#include "platform/pool.h"
#include "support/kernel_test.h"
#include "support/memory_checks.h"

namespace {

using platform::pool::TagName;
using platform::pool::Usage;
using vintafs::test::AllBytesAre;
using vintafs::test::KernelTest;
using vintafs::test::NoByteIs;
using vintafs::test::Raises;

// Two to the fortieth bytes; every allocator is expected to fail on it, so the tests reach failure
// and raise paths without fault injection.
constexpr SIZE_T kHuge = SIZE_T(1) << 40;  // more than any pool can give

// Adds nothing to KernelTest; setup and teardown for each test come from that base.
class PoolTest : public KernelTest {};


// Takes the pending violations and expects exactly one, of `rule`, mentioning `text`.
void ExpectOneViolation(const std::string& rule, const std::string& text) {
    auto taken = platform::verifier::Take();
    // An ASSERT in a void helper returns from the helper alone, so taken[0] below is never read
    // from an empty list, and the calling test goes on.
    ASSERT_EQ(taken.size(), 1u) << "expected one " << rule << " violation";
    EXPECT_EQ(taken[0].Rule, rule);
    // The text only has to appear somewhere in the message; on a miss the whole message is printed
    // for the trace.
    EXPECT_NE(taken[0].Message.find(text), std::string::npos) << taken[0].Message;
}



// Each allocator is tried at 40 bytes and at three pages, so small and multi-page blocks are both
// covered. Only ExAllocatePool2 without POOL_FLAG_UNINITIALIZED is expected to zero its block.
TEST_F(PoolTest, ContentsAreZeroOnlyWhenAskedFor) {
    constexpr ULONG kTag = 'tnoC';
    struct Case {
        const char* name;
        std::function<PVOID(SIZE_T)> allocate;
        bool zeroed;
    } cases[] = {
        {"ExAllocatePoolWithTag", [](SIZE_T n) { return ExAllocatePoolWithTag(NonPagedPoolNx, n, kTag); }, false},
        {"ExAllocatePoolWithQuotaTag", [](SIZE_T n) { return ExAllocatePoolWithQuotaTag(PagedPool, n, kTag); },
         false},
        {"ExAllocatePool2", [](SIZE_T n) { return ExAllocatePool2(POOL_FLAG_PAGED, n, kTag); }, true},
        {"ExAllocatePool2 uninitialised",
         [](SIZE_T n) { return ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, n, kTag); }, false},
    };
    for (const auto& c : cases) {
        for (SIZE_T size : {SIZE_T(40), SIZE_T(3 * PAGE_SIZE)}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            PVOID block = c.allocate(size);
            ASSERT_NE(block, nullptr);
            if (c.zeroed) {
                EXPECT_TRUE(AllBytesAre(block, size, 0));
            } else {
                // Requiring every byte to be nonzero means the pool must fill such blocks with a
                // nonzero pattern, so a caller that forgets to clear memory cannot pass by chance.
                EXPECT_TRUE(NoByteIs(block, size, 0)) << "uninitialised memory must not look zeroed";
            }
            // Freed with its own tag, so no pool-tag-mismatch violation is left pending for the
            // fixture.
            ExFreePoolWithTag(block, kTag);
        }
    }
}

// The I/O manager's system buffers: the caller's input at the start, the fill of the flags only
// after it; checked and failed by fault injection as the routine it is named after.
TEST_F(PoolTest, ACopiedBlockStartsWithTheCopyAndIsFilledOnlyAfterIt) {
    constexpr ULONG kTag = 'ypoC';
    // Five bytes longer than the largest block, so the last case can ask to copy more than the
    // block holds.
    std::vector<UCHAR> input(3 * PAGE_SIZE + 5);
    for (size_t i = 0; i < input.size(); i++) {
        // i % 251 + 1 lies in 1..251 (i = 250 gives 251, i = 251 gives 1), so a copied byte can
        // never be mistaken for the zero fill.
        input[i] = static_cast<UCHAR>(i % 251 + 1);  // never 0
    }
    struct Case {
        POOL_FLAGS flags;
        SIZE_T size;
        SIZE_T copied;
    } cases[] = {
        {POOL_FLAG_NON_PAGED, 40, 0},
        {POOL_FLAG_NON_PAGED, 40, 7},
        {POOL_FLAG_NON_PAGED, 40, 40},
        {POOL_FLAG_PAGED, 3 * PAGE_SIZE, PAGE_SIZE + 3},
        {POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 40, 7},
        {POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 3 * PAGE_SIZE, 3 * PAGE_SIZE},
        {POOL_FLAG_NON_PAGED, 3 * PAGE_SIZE, 3 * PAGE_SIZE + 5},  // a longer input is cut at the block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.copied) + " copied");
        auto* block = static_cast<UCHAR*>(
            platform::pool::AllocateCopy(c.flags, c.size, kTag, input.data(), c.copied, "ExAllocatePool2"));
        ASSERT_NE(block, nullptr);
        // Mirrors the cut at the block's end: the last case gives min(3 * PAGE_SIZE + 5, 3 *
        // PAGE_SIZE) = 3 * PAGE_SIZE, which leaves no tail to check.
        SIZE_T copied = std::min(c.copied, c.size);
        EXPECT_EQ(std::memcmp(block, input.data(), copied), 0);
        // Only the bytes after the copy follow the flags: zero, or the nonzero fill when
        // uninitialised was asked for.
        if ((c.flags & POOL_FLAG_UNINITIALIZED) == 0) {
            EXPECT_TRUE(AllBytesAre(block + copied, c.size - copied, 0));
        } else {
            EXPECT_TRUE(NoByteIs(block + copied, c.size - copied, 0)) << "uninitialised memory must not look zeroed";
        }
        ExFreePoolWithTag(block, kTag);
    }
    // The site fails while `rule` is in scope, and Failed(rule.id()) counts how often it fired.
    platform::fault::Scoped rule(platform::fault::FailSite("ExAllocatePool2"));
    EXPECT_EQ(platform::pool::AllocateCopy(POOL_FLAG_PAGED, 40, kTag, input.data(), 7, "ExAllocatePool2"), nullptr);
    EXPECT_EQ(platform::fault::Failed(rule.id()), 1u);
    // No live block remains under the tag: the failed copy left nothing behind, and every block
    // from the loop was freed.
    EXPECT_EQ(Usage(kTag).Blocks, 0u);
}

// Exactly one pool kind must be chosen. Unknown optional bits are ignored, while unknown required
// bits, session pool and tag 0 make the request fail.
TEST_F(PoolTest, Pool2ChecksFlagsKindTagAndSize) {
    constexpr ULONG kTag = '2loP';
    struct Case {
        const char* name;
        POOL_FLAGS flags;
        ULONG tag;
        bool succeeds;
    } cases[] = {
        {"non-paged", POOL_FLAG_NON_PAGED, kTag, true},
        {"non-paged executable", POOL_FLAG_NON_PAGED_EXECUTE, kTag, true},
        {"paged", POOL_FLAG_PAGED, kTag, true},
        {"paged, quota, cache aligned", POOL_FLAG_PAGED | POOL_FLAG_USE_QUOTA | POOL_FLAG_CACHE_ALIGNED, kTag, true},
        {"unknown optional bits", POOL_FLAG_PAGED | POOL_FLAG_OPTIONAL_START | (1ULL << 63), kTag, true},
        {"no pool kind", POOL_FLAG_UNINITIALIZED, kTag, false},
        {"two pool kinds", POOL_FLAG_PAGED | POOL_FLAG_NON_PAGED, kTag, false},
        {"two non-paged kinds", POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE, kTag, false},
        {"all three kinds", POOL_FLAG_PAGED | POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE, kTag, false},
        {"unknown required bit", POOL_FLAG_NON_PAGED | 0x200, kTag, false},
        {"highest required bit", POOL_FLAG_NON_PAGED | POOL_FLAG_REQUIRED_END, kTag, false},
        {"session pool", POOL_FLAG_PAGED | POOL_FLAG_SESSION, kTag, false},
        {"tag 0", POOL_FLAG_NON_PAGED, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PVOID block = ExAllocatePool2(c.flags, 32, c.tag);
        // Each case is also run with POOL_FLAG_RAISE_ON_FAILURE, which must raise exactly when the
        // plain request returns NULL. A success inside the lambda is freed at once, so nothing
        // leaks.
        EXPECT_EQ(block != nullptr, c.succeeds);
        bool raised = Raises([&] {
            PVOID other = ExAllocatePool2(c.flags | POOL_FLAG_RAISE_ON_FAILURE, 32, c.tag);
            ExFreePool(other);
        });
        EXPECT_EQ(raised, !c.succeeds);
        // NULL is not passed on: the free routines report a NULL pointer as a pool-free-null
        // violation.
        if (block != nullptr) {
            ExFreePoolWithTag(block, c.tag);
        }
    }
}

// Each routine fails on kHuge. The old routine returns NULL unless
// POOL_RAISE_IF_ALLOCATION_FAILURE is set, and the quota routine raises unless
// POOL_QUOTA_FAIL_INSTEAD_OF_RAISE is set. Pool2 raises only with POOL_FLAG_RAISE_ON_FAILURE.
TEST_F(PoolTest, FailedAllocationsRaiseWhenAskedTo) {
    constexpr ULONG kTag = 'esiR';
    struct Case {
        const char* name;
        std::function<PVOID()> allocate;
        bool raises;
    } cases[] = {
        {"old routine", [] { return ExAllocatePoolWithTag(NonPagedPoolNx, kHuge, kTag); }, false},
        {"old routine, raise flag",
         [] { return ExAllocatePoolWithTag(POOL_TYPE(PagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE), kHuge, kTag); },
         true},
        {"quota", [] { return ExAllocatePoolWithQuotaTag(PagedPool, kHuge, kTag); }, true},
        {"quota, fail instead",
         [] { return ExAllocatePoolWithQuotaTag(POOL_TYPE(PagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), kHuge, kTag); },
         false},
        {"Pool2", [] { return ExAllocatePool2(POOL_FLAG_NON_PAGED, kHuge, kTag); }, false},
        {"Pool2, raise flag",
         [] { return ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_RAISE_ON_FAILURE, kHuge, kTag); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 1, not NULL, so the NULL check below proves the allocator returned NULL rather
        // than that the assignment was skipped by a raise.
        PVOID block = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(Raises([&] { block = c.allocate(); }), c.raises);
        if (!c.raises) {
            EXPECT_EQ(block, nullptr);
        }
    }
    // No failed request, whether it raised or not, is counted as an allocation for the tag.
    EXPECT_EQ(Usage(kTag).Allocations, 0u);
}

// Blocks under a page start on 16 bytes, cache-aligned ones on 64, and blocks of a page or more on
// a page boundary.
TEST_F(PoolTest, BlocksAreAlignedAndEveryRequestedByteIsUsable) {
    constexpr ULONG kTag = 'nilA';
    struct Case {
        SIZE_T size;
        POOL_FLAGS flags;
        ULONG_PTR alignment;
    } cases[] = {
        {1, POOL_FLAG_NON_PAGED, 16},
        {17, POOL_FLAG_PAGED, 16},
        {PAGE_SIZE - 1, POOL_FLAG_NON_PAGED, 16},
        {100, POOL_FLAG_NON_PAGED | POOL_FLAG_CACHE_ALIGNED, 64},
        {PAGE_SIZE, POOL_FLAG_PAGED, PAGE_SIZE},
        {PAGE_SIZE + 1, POOL_FLAG_NON_PAGED, PAGE_SIZE},
        {5 * PAGE_SIZE + 7, POOL_FLAG_NON_PAGED, PAGE_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        // Several at once, so that one lucky host address does not pass for alignment.
        std::vector<PVOID> blocks;
        for (int i = 0; i < 4; i++) {
            PVOID block = ExAllocatePool2(c.flags, c.size, kTag);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % c.alignment, 0u);
            // Every requested byte is written. Any guard byte hit by this would be reported at
            // free, which the Pending check after the frees rules out.
            std::memset(block, 0x11, c.size);  // all of it, and no guard byte changes
            blocks.push_back(block);
        }
        for (PVOID block : blocks) {
            ExFreePoolWithTag(block, kTag);
        }
        EXPECT_EQ(platform::verifier::Pending(), 0u);
    }
    // The old routine's cache-aligned pool type gives the same 64-byte start; ExFreePool needs no
    // tag.
    PVOID old = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 24, kTag);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(old) % 64, 0u);
    ExFreePool(old);
}

TEST_F(PoolTest, UsageAndLeakReportFollowTags) {
    constexpr ULONG kTagA = 'AcoP';  // shown as "PocA"
    constexpr ULONG kTagB = 'BcoP';
    // Allocated before the mark, so the leak report leaves it out. It is still counted in snapshot
    // b.
    PVOID early = ExAllocatePoolWithTag(PagedPool, 8, kTagB);  // before the mark: not reported
    // Deltas are taken against these snapshots because blocks of these tags may already be live.
    auto a = Usage(kTagA);
    auto b = Usage(kTagB);
    // Only blocks allocated after this mark and still live at report time are reported by
    // LeakReport and CheckLeaks.
    uint64_t mark = platform::verifier::Mark();
    PVOID a1 = ExAllocatePoolWithTag(PagedPool, 10, kTagA);
    PVOID a2 = ExAllocatePool2(POOL_FLAG_NON_PAGED, 20, kTagA);
    PVOID a3 = ExAllocatePoolWithQuotaTag(NonPagedPoolNx, 30, kTagA);
    PVOID b1 = ExAllocatePoolWithTag(NonPagedPoolNx, 5, kTagB);
    ExFreePoolWithTag(a2, kTagA);

    auto now = Usage(kTagA);
    // Three allocated and a2 freed: 2 blocks of 10 + 30 = 40 bytes, with 3 allocations and 1 free.
    EXPECT_EQ(now.Blocks - a.Blocks, 2u);
    EXPECT_EQ(now.Bytes - a.Bytes, 40u);
    EXPECT_EQ(now.Allocations - a.Allocations, 3u);
    EXPECT_EQ(now.Frees - a.Frees, 1u);
    EXPECT_EQ(Usage(kTagB).Blocks - b.Blocks, 1u);
    bool listed = false;
    // AllUsage lists one entry per tag; the check finds kTagA with its current block count.
    for (const auto& usage : platform::pool::AllUsage()) {
        listed = listed || (usage.Tag == kTagA && usage.Blocks == now.Blocks);
    }
    EXPECT_TRUE(listed);

    // One line per tag, "block" in the singular for a count of 1. B shows only b1's 5 bytes, since
    // early's 8 bytes come before the mark.
    EXPECT_EQ(platform::pool::LeakReport(mark), "PocA: 2 blocks, 40 bytes\nPocB: 1 block, 5 bytes\n");
    // Each line of the report becomes its own pool-leak violation, one per tag, in the report's
    // order.
    platform::verifier::CheckLeaks(mark);
    auto leaks = platform::verifier::Take();
    ASSERT_EQ(leaks.size(), 2u);
    for (const auto& leak : leaks) {
        EXPECT_EQ(leak.Rule, "pool-leak");
    }
    EXPECT_NE(leaks[0].Message.find("PocA: 2 blocks, 40 bytes"), std::string::npos) << leaks[0].Message;
    EXPECT_NE(leaks[1].Message.find("PocB: 1 block, 5 bytes"), std::string::npos) << leaks[1].Message;

    // ExFreePool takes no tag, so one loop frees blocks of both tags, including early.
    for (PVOID block : {a1, a3, b1, early}) {
        ExFreePool(block);
    }
    // An empty string means no block allocated after the mark is still live.
    EXPECT_EQ(platform::pool::LeakReport(mark), "");
    EXPECT_EQ(Usage(kTagA).Blocks, a.Blocks);
    EXPECT_EQ(Usage(kTagA).Bytes, a.Bytes);
}

// The four bytes of the ULONG are shown as they lie in little-endian memory, low byte first.
// 0x01424344 is stored as 44 43 42 01, giving "DCB" followed by the unprintable 0x01 escaped as
// \x01.
TEST_F(PoolTest, TagNamesShowTheBytesInMemoryOrder) {
    EXPECT_EQ(TagName('RVIP'), "PIVR");
    EXPECT_EQ(TagName('enoN'), "None");
    EXPECT_EQ(TagName(0x01424344), "DCB\\x01");
}

TEST_F(PoolTest, BadFreesAreReportedAndFreeNothing) {
    constexpr ULONG kTag = 'eerF';
    PVOID live = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    // Freed at once, so it can stand for a double free below.
    PVOID freed = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    ExFreePool(freed);
    int onStack = 0;
    struct Case {
        const char* name;
        PVOID pointer;
        const char* rule;
        const char* mentions;
    } cases[] = {
        {"NULL", nullptr, "pool-free-null", "NULL"},
        {"interior", static_cast<char*>(live) + 8, "pool-free-interior", "8 bytes into pool block"},
        {"just past the end", static_cast<char*>(live) + 64, "pool-free-interior", "'Free'"},
        {"double free", freed, "pool-double-free", "'Free'"},
        {"not pool", &onStack, "pool-free-not-pool", "not a pool block"},
    };
    // Taken after `freed` was released, so any change in the counts below could only come from a
    // bad free.
    auto before = Usage(kTag);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both free routines must report the same rule for the same pointer. ExpectOneViolation
        // drains the list each time, so the second check sees only the second report.
        ExFreePool(c.pointer);
        ExpectOneViolation(c.rule, c.mentions);
        ExFreePoolWithTag(c.pointer, kTag);
        ExpectOneViolation(c.rule, c.mentions);
    }
    // Neither block count nor free count moved, so no bad pointer released anything.
    EXPECT_EQ(Usage(kTag).Blocks, before.Blocks);
    EXPECT_EQ(Usage(kTag).Frees, before.Frees);
    // The live block was not touched: it frees cleanly.
    ExFreePoolWithTag(live, kTag);
    // The live block's header and guards were not harmed by the interior frees, so it frees with
    // no violation.
    EXPECT_EQ(platform::verifier::Pending(), 0u);
}

// A mismatched tag is reported, but the block is still released. The message names the block's own
// tag as TagName shows it.
TEST_F(PoolTest, TagMismatchIsReportedButTheBlockIsFreed) {
    constexpr ULONG kTag = 'gaTM';
    PVOID block = ExAllocatePool2(POOL_FLAG_PAGED, 16, kTag);
    auto before = Usage(kTag);
    ExFreePoolWithTag(block, 'rehO');
    ExpectOneViolation("pool-tag-mismatch", "MTag");
    EXPECT_EQ(before.Blocks - Usage(kTag).Blocks, 1u);

    // ExFreePool does not look at tags.
    block = ExAllocatePool2(POOL_FLAG_PAGED, 16, kTag);
    // ExFreePool has no tag to compare, so nothing is reported.
    ExFreePool(block);
    EXPECT_EQ(platform::verifier::Pending(), 0u);
}

// Guard bytes before and after each block are checked when it is freed. Small blocks use guard
// bytes; the page-sized cases reach a page before the block and into the rear guard.
TEST_F(PoolTest, WritesOutsideTheBlockAreFoundAtFree) {
    constexpr ULONG kTag = 'draG';
    struct Case {
        SIZE_T size;
        ptrdiff_t offset;  // of the stray write, from the block's start
        const char* rule;
    } cases[] = {
        {24, 24, "pool-overrun"},
        {24, 39, "pool-overrun"},
        {24, -1, "pool-underrun"},
        {24, -16, "pool-underrun"},
        {2 * PAGE_SIZE, 2 * PAGE_SIZE, "pool-overrun"},
        {2 * PAGE_SIZE, -1, "pool-underrun"},
        {2 * PAGE_SIZE, -100, "pool-underrun"},
        {2 * PAGE_SIZE, -static_cast<ptrdiff_t>(PAGE_SIZE), "pool-underrun"},  // the guard page's first byte
        {PAGE_SIZE + 8, PAGE_SIZE + 8 + 23, "pool-overrun"},                  // well inside the rear guard
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, write at " + std::to_string(c.offset));
        auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, c.size, kTag));
        // XOR with 0xFF flips every bit, so the guard byte differs from its pattern whatever that
        // pattern is.
        block[c.offset] ^= 0xFF;
        ExFreePoolWithTag(block, kTag);
        // The message names the block's tag as TagName shows it.
        ExpectOneViolation(c.rule, "'Gard'");
    }
}

// The old routine reports a zero size but still returns a block, which must be freed.
// ExAllocatePool2 reports it and returns NULL.
TEST_F(PoolTest, ZeroByteRequestsAreReported) {
    constexpr ULONG kTag = 'oreZ';
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTag);
    ExpectOneViolation("pool-zero-size", "Zero");
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, kTag);

    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 0, kTag), nullptr);
    ExpectOneViolation("pool-zero-size", "Zero");
    // Each zero-size request gave exactly one violation, and the free of the old routine's block
    // gave none.
    EXPECT_EQ(platform::verifier::Pending(), 0u);
}

TEST_F(PoolTest, InvalidPoolTypesAreReported) {
    // Every value in the list must fail with NULL and exactly one pool-bad-type violation.
    for (ULONG type : {ULONG(NonPagedPoolMustSucceed), 3u, 0x20u, 0x1000u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(ExAllocatePoolWithTag(POOL_TYPE(type), 16, 'epyT'), nullptr);
        ExpectOneViolation("pool-bad-type", "'Type'");
    }
}

// Paged pool at DISPATCH_LEVEL is reported for both the allocation and the free. Paged pool at
// APC_LEVEL and non-paged pool at either level report nothing.
TEST_F(PoolTest, PagedPoolIsOffLimitsAtDispatchLevel) {
    constexpr ULONG kTag = 'lqrI';
    struct Case {
        const char* name;
        KIRQL irql;
        std::function<PVOID()> allocate;
        bool violation;
    } cases[] = {
        {"paged at DISPATCH", DISPATCH_LEVEL, [] { return ExAllocatePoolWithTag(PagedPool, 16, kTag); }, true},
        {"Pool2 paged at DISPATCH", DISPATCH_LEVEL, [] { return ExAllocatePool2(POOL_FLAG_PAGED, 16, kTag); }, true},
        {"paged at APC", APC_LEVEL, [] { return ExAllocatePoolWithTag(PagedPool, 16, kTag); }, false},
        {"non-paged at DISPATCH", DISPATCH_LEVEL, [] { return ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag); },
         false},
        {"Pool2 non-paged at DISPATCH", DISPATCH_LEVEL,
         [] { return ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KIRQL old;
        // The IRQL is raised only around the call and lowered before any check, so the checks run
        // at the test's own level.
        KeRaiseIrql(c.irql, &old);
        PVOID block = c.allocate();
        KeLowerIrql(old);
        if (c.violation) {
            // "ExAllocatePool" is a substring of both ExAllocatePoolWithTag and ExAllocatePool2,
            // so one text fits both paged cases.
            ExpectOneViolation("irql", "ExAllocatePool");
        }
        // Violating cases were drained above, and the others must have reported nothing.
        EXPECT_EQ(platform::verifier::Pending(), 0u);
        // The free follows the same rule as the allocation.
        KeRaiseIrql(c.irql, &old);
        ExFreePoolWithTag(block, kTag);
        KeLowerIrql(old);
        if (c.violation) {
            ExpectOneViolation("irql", "ExFreePoolWithTag");
        }
        EXPECT_EQ(platform::verifier::Pending(), 0u);
    }
}

TEST_F(PoolTest, FaultInjectionFailsPoolRoutinesAsRealFailures) {
    using namespace platform::fault;
    constexpr ULONG kTag = 'tluF';
    constexpr ULONG kOther = 'rhtO';
    struct Case {
        const char* site;
        std::function<PVOID(ULONG tag)> allocate;
        bool raises;
    } cases[] = {
        {"ExAllocatePoolWithTag", [](ULONG tag) { return ExAllocatePoolWithTag(PagedPool, 16, tag); }, false},
        {"ExAllocatePoolWithTag",
         [](ULONG tag) {
             return ExAllocatePoolWithTag(POOL_TYPE(NonPagedPoolNx | POOL_RAISE_IF_ALLOCATION_FAILURE), 16, tag);
         },
         true},
        {"ExAllocatePoolWithQuotaTag", [](ULONG tag) { return ExAllocatePoolWithQuotaTag(PagedPool, 16, tag); }, true},
        {"ExAllocatePoolWithQuotaTag",
         [](ULONG tag) {
             return ExAllocatePoolWithQuotaTag(POOL_TYPE(PagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), 16, tag);
         },
         false},
        {"ExAllocatePool2", [](ULONG tag) { return ExAllocatePool2(POOL_FLAG_PAGED, 16, tag); }, false},
        {"ExAllocatePool2",
         [](ULONG tag) { return ExAllocatePool2(POOL_FLAG_PAGED | POOL_FLAG_RAISE_ON_FAILURE, 16, tag); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.site) + (c.raises ? ", raising" : ""));
        auto before = Usage(kTag);
        uint64_t calls = Calls(c.site);
        // The same call is failed two ways, by site name and by tag. Each rule lives for one pass,
        // so the second pass starts with no rule active.
        std::function<RuleId()> rules[] = {[&] { return FailSite(c.site); }, [] { return FailTag(kTag); }};
        for (auto& makeRule : rules) {
            Scoped scoped(makeRule());
            RuleId rule = scoped.id();
            PVOID block = reinterpret_cast<PVOID>(1);
            // Whether the failure raises depends on the routine and its flags, exactly as for a
            // real out-of-memory failure.
            EXPECT_EQ(Raises([&] { block = c.allocate(kTag); }), c.raises);
            if (!c.raises) {
                EXPECT_EQ(block, nullptr);
            }
            // Each rule fired exactly once.
            EXPECT_EQ(Failed(rule), 1u);
        }
        // Once per call, and nothing was allocated.
        EXPECT_EQ(Calls(c.site) - calls, 2u);
        // Failed calls are not counted as allocations.
        EXPECT_EQ(Usage(kTag).Allocations, before.Allocations);
        // A tag rule leaves the other tags alone.
        Scoped tagRule(FailTag(kTag));
        PVOID block = c.allocate(kOther);
        EXPECT_NE(block, nullptr);
        ExFreePool(block);
    }
}

// A plain TEST without the KernelTest fixture; the mark and ExpectCleanKernel bound the check
// instead. Four threads each allocate 500 blocks under one tag.
TEST(PoolConcurrency, AccountingHoldsAcrossThreads) {
    constexpr ULONG kTag = 'dhrT';
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    uint64_t mark = platform::verifier::Mark();
    auto before = Usage(kTag);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(platform::StartThread("pool-" + std::to_string(t), [t] {
            std::vector<PVOID> held;
            for (int i = 0; i < kRounds; i++) {
                // Sizes run from 16 to 79 bytes as i cycles through 64 values.
                auto* block = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16 + i % 64, kTag));
                // Each thread writes its own value over every requested byte, so guard checks at
                // free run on fully used blocks.
                std::memset(block, t, 16 + i % 64);
                held.push_back(block);
                // Every third round frees the oldest held block: i = 2, 5, ..., 497 frees 166
                // blocks, and the 334 left are freed after the loop.
                if (i % 3 == 2) {
                    ExFreePoolWithTag(held.front(), kTag);
                    held.erase(held.begin());
                }
            }
            for (PVOID block : held) {
                ExFreePoolWithTag(block, kTag);
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto after = Usage(kTag);
    // Live blocks and bytes return to the snapshot only if accounting kept up with the interleaved
    // calls.
    EXPECT_EQ(after.Blocks, before.Blocks);
    EXPECT_EQ(after.Bytes, before.Bytes);
    // 4 * 500 = 2000 allocations and the same number of frees.
    EXPECT_EQ(after.Allocations - before.Allocations, uint64_t(kThreads * kRounds));
    EXPECT_EQ(after.Frees - before.Frees, uint64_t(kThreads * kRounds));
    vintafs::test::ExpectCleanKernel(mark);
}

}  // namespace
