// RtlCaptureStackBackTrace: real return addresses of the calling thread, skipping and limiting
// frames, and the hash of what was captured.

#include <cstdint>
#include <vector>

#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;

// Where each function of a known chain begins and ends is not known, but each one's return address
// into its caller is: the chain records them with __builtin_return_address.
struct Chain {
    PVOID Trace[16] = {};
    ULONG Hash = 0;
    USHORT Captured = 0;
    PVOID ReturnIntoTwo = nullptr;    // Three's return address (inside Two)
    PVOID ReturnIntoOne = nullptr;    // Two's return address (inside One)
    PVOID ReturnIntoTest = nullptr;   // One's return address (inside the test)
    ULONG Skip = 0;
    ULONG Count = 0;
    bool WithHash = true;
};

__attribute__((noinline)) void Three(Chain& chain) {
    chain.ReturnIntoTwo = __builtin_return_address(0);
    chain.Captured = RtlCaptureStackBackTrace(chain.Skip, chain.Count, chain.Trace,
                                              chain.WithHash ? &chain.Hash : nullptr);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void Two(Chain& chain) {
    chain.ReturnIntoOne = __builtin_return_address(0);
    Three(chain);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void One(Chain& chain) {
    chain.ReturnIntoTest = __builtin_return_address(0);
    Two(chain);
    asm volatile("" ::: "memory");
}

class BacktraceTest : public KernelTest {};

// The first captured address is where the routine returns to in its caller (Three), then Three's
// return into Two, and so on.
TEST_F(BacktraceTest, CapturesTheCallersReturnAddressesInOrder) {
    Chain chain;
    chain.Count = 8;
    One(chain);
    ASSERT_GE(chain.Captured, 4u);
    // Trace[0] lies inside Three, just after its call; the next ones are the chain's own returns.
    auto three = reinterpret_cast<uintptr_t>(&Three);
    auto at0 = reinterpret_cast<uintptr_t>(chain.Trace[0]);
    EXPECT_GT(at0, three);
    EXPECT_LT(at0, three + 4096);  // room for instrumented code
    EXPECT_EQ(chain.Trace[1], chain.ReturnIntoTwo);
    EXPECT_EQ(chain.Trace[2], chain.ReturnIntoOne);
    EXPECT_EQ(chain.Trace[3], chain.ReturnIntoTest);
    ULONG sum = 0;
    for (USHORT i = 0; i < chain.Captured; ++i) {
        sum += static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(chain.Trace[i]));
    }
    EXPECT_EQ(chain.Hash, sum);
}

TEST_F(BacktraceTest, SkipsAndLimitsFrames) {
    Chain full;
    full.Count = 16;
    One(full);
    ASSERT_GE(full.Captured, 6u);
    struct Case {
        ULONG Skip;
        ULONG Count;
        bool WithHash;
    };
    for (const Case& c : {Case{0, 1, true}, Case{1, 2, true}, Case{2, 3, false}, Case{3, 1, true}, Case{1, 0, true}}) {
        SCOPED_TRACE(testing::Message() << "skip " << c.Skip << " count " << c.Count);
        Chain chain;
        chain.Skip = c.Skip;
        chain.Count = c.Count;
        chain.WithHash = c.WithHash;
        chain.Hash = 0xFFFFFFFF;
        for (auto& slot : chain.Trace) {
            slot = reinterpret_cast<PVOID>(0x5A5A);
        }
        One(chain);
        ASSERT_EQ(chain.Captured, c.Count);
        ULONG sum = 0;
        for (ULONG i = 0; i < c.Count; ++i) {
            // The chain's frames, shifted by the skip; the fourth is this loop's call of One, and
            // what lies beyond it is the test framework's.
            ULONG k = c.Skip + i;
            if (k < 3) {
                EXPECT_EQ(chain.Trace[i], full.Trace[k]) << "frame " << i;
            } else if (k == 3) {
                EXPECT_EQ(chain.Trace[i], chain.ReturnIntoTest) << "frame " << i;
            } else {
                EXPECT_EQ(chain.Trace[i], full.Trace[k]) << "frame " << i << " (the test's caller)";
            }
            sum += static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(chain.Trace[i]));
        }
        EXPECT_EQ(chain.Trace[c.Count], reinterpret_cast<PVOID>(0x5A5A));  // nothing written past the limit
        EXPECT_EQ(chain.Hash, c.WithHash ? sum : 0xFFFFFFFFu);
    }
}

// Skipping past the top of the stack captures nothing.
TEST_F(BacktraceTest, SkippingEveryFrameCapturesNothing) {
    Chain chain;
    chain.Skip = 5000;
    chain.Count = 4;
    chain.Hash = 7;
    One(chain);
    EXPECT_EQ(chain.Captured, 0u);
    EXPECT_EQ(chain.Hash, 0u);
}

}  // namespace
