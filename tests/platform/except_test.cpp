// Expected exceptions: the SEH_ guards (handlers, filters, finally blocks, leaving a block),
// which statuses a file system may swallow, and the probes of user buffers.

#include <memory>
#include <string>
#include <vector>

#include "nt/except.h"
#include "platform/process.h"
#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;
using vintafs::test::TookViolation;

// Runs `body` under a guard that records the status it caught, or 0 when nothing was raised.
template <typename Body>
NTSTATUS CaughtBy(Body body) {
    // Starts at 0, and callers compare the result against 0 to mean nothing was raised, as the
    // probe table's 0 entries do.
    NTSTATUS caught = 0;
    // EXCEPTION_EXECUTE_HANDLER takes every status, so an exception that an inner filter passes on
    // with EXCEPTION_CONTINUE_SEARCH ends here instead of leaving the test, and the caller sees
    // its code.
    SEH_TRY {
        body();
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        // The code is read inside the handler, where GetExceptionCode is available, and kept after
        // the guard ends.
        caught = GetExceptionCode();
    } SEH_END
    return caught;
}

// Adds nothing to KernelTest, so each SEH test gets only the shared kernel fixture's setup and
// teardown.
class SehTest : public KernelTest {};

// Expects a raise three levels deep to unwind through the inner and then the outer finally before
// the outer handler runs, skipping the statements after the raise and after the blocks.
TEST_F(SehTest, RaiseRunsTheFinallyBlocksOnTheWayOutThenTheHandler) {
    std::vector<std::string> trace;
    // Set inside the filter expression: the comma operator first stores the code from the
    // exception record, then yields EXCEPTION_EXECUTE_HANDLER as the filter's result.
    NTSTATUS seenByFilter = 0;
    SEH_TRY {
        SEH_TRY {
            SEH_TRY {
                trace.push_back("body");
                ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
                trace.push_back("after the raise");
            } SEH_FINALLY {
                trace.push_back("inner finally");
            } SEH_END
        } SEH_FINALLY {
            trace.push_back("outer finally");
        } SEH_END
        trace.push_back("after the blocks");
    } SEH_EXCEPT((seenByFilter = GetExceptionInformation()->ExceptionRecord->ExceptionCode,
                  EXCEPTION_EXECUTE_HANDLER)) {
        // std::to_string of the bool comparison gives "1" only when the handler sees the raised
        // status, so the expected entry "handler 1" checks the code as well as the order.
        trace.push_back("handler " + std::to_string(NTSTATUS(GetExceptionCode()) == STATUS_INSUFFICIENT_RESOURCES));
    } SEH_END
    trace.push_back("after the guard");

    // Checks the filter read the same status from the exception record that the handler got from
    // GetExceptionCode.
    EXPECT_EQ(seenByFilter, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(trace, (std::vector<std::string>{"body", "inner finally", "outer finally", "handler 1",
                                               "after the guard"}));
}

// With no raise, the finally block runs as the body ends and the outer handler never runs, so the
// trace holds only two entries.
TEST_F(SehTest, BlocksThatEndNormallyRunTheirFinallyButNotTheirHandler) {
    std::vector<std::string> trace;
    SEH_TRY {
        SEH_TRY {
            trace.push_back("body");
        } SEH_FINALLY {
            trace.push_back("finally");
        } SEH_END
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        trace.push_back("handler");
    } SEH_END
    EXPECT_EQ(trace, (std::vector<std::string>{"body", "finally"}));
}

// SEH_LEAVE jumps to the end of its guarded block. Code after it is skipped, the block's finally
// still runs, and no handler runs, neither the left block's own nor the outer one.
TEST_F(SehTest, LeaveEndsTheBlockRunsItsFinallyAndIsNoException) {
    std::vector<std::string> trace;
    bool leave = true;
    SEH_TRY {
        SEH_TRY {
            trace.push_back("body");
            if (leave) {
                SEH_LEAVE;
            }
            trace.push_back("after leave");
        } SEH_FINALLY {
            trace.push_back("finally");
        } SEH_END
        trace.push_back("after the inner block");
        SEH_TRY {
            SEH_LEAVE;
        } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
            // Leaving a block is not an exception, so the expected trace has no entry from this
            // handler.
            trace.push_back("handler of a left block");
        } SEH_END
        trace.push_back("end of the outer block");
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        trace.push_back("outer handler");
    } SEH_END
    EXPECT_EQ(trace, (std::vector<std::string>{"body", "finally", "after the inner block", "end of the outer block"}));
}

// The usual file-system filter lets an unexpected status (a bug, such as a bad kernel pointer)
// go on to the next guard, which here stands for the bug check.
TEST_F(SehTest, AnExceptionTheFilterDeclinesReachesTheOuterGuard) {
    // Pairs a raised status with whether FsRtlIsNtstatusExpected accepts it, which decides whether
    // the inner handler or the outer CaughtBy guard ends up with the exception.
    struct Case {
        NTSTATUS Raised;
        bool InnerHandles;
    };
    const Case cases[] = {
        {STATUS_INSUFFICIENT_RESOURCES, true},
        {STATUS_CANCELLED, true},
        {STATUS_ACCESS_VIOLATION, false},
        {STATUS_DATATYPE_MISALIGNMENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Raised);
        bool innerHandled = false;
        bool innerFinally = false;
        // CaughtBy is the outer guard. It returns 0 when the inner handler took the exception, and
        // the raised status when the inner filter declined it.
        NTSTATUS outer = CaughtBy([&] {
            SEH_TRY {
                SEH_TRY {
                    ExRaiseStatus(c.Raised);
                } SEH_FINALLY {
                    innerFinally = true;
                } SEH_END
            } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER
                                                                     : EXCEPTION_CONTINUE_SEARCH) {
                // Reached only when the filter returns EXCEPTION_EXECUTE_HANDLER. For
                // STATUS_ACCESS_VIOLATION the filter yields EXCEPTION_CONTINUE_SEARCH and the
                // search goes on to CaughtBy.
                innerHandled = true;
            } SEH_END
        });
        // The inner finally runs in both cases, whether the unwind stops at the inner handler or
        // goes on to CaughtBy.
        EXPECT_TRUE(innerFinally);
        EXPECT_EQ(innerHandled, c.InnerHandles);
        // For example, STATUS_CANCELLED is expected, so it is handled inside and CaughtBy returns
        // 0. STATUS_DATATYPE_MISALIGNMENT is not, so CaughtBy returns it.
        EXPECT_EQ(outer, c.InnerHandles ? 0 : c.Raised);
    }
}

// A raise made from inside a handler is not caught by that same guard, so the new status reaches
// CaughtBy.
TEST_F(SehTest, ARaiseInsideAHandlerGoesToTheNextGuard) {
    NTSTATUS outer = CaughtBy([] {
        SEH_TRY {
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
            // STATUS_ACCESS_VIOLATION is not an expected status, so FsRtlNormalizeNtstatus returns
            // its second argument, and the outer guard sees STATUS_INVALID_USER_BUFFER.
            ExRaiseStatus(FsRtlNormalizeNtstatus(GetExceptionCode(), STATUS_INVALID_USER_BUFFER));
        } SEH_END
    });
    EXPECT_EQ(outer, STATUS_INVALID_USER_BUFFER);
}

TEST_F(SehTest, RaiseHelpersRaiseTheirStatus) {
    EXPECT_EQ(CaughtBy([] { ExRaiseAccessViolation(); }), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(CaughtBy([] { ExRaiseDatatypeMisalignment(); }), STATUS_DATATYPE_MISALIGNMENT);
}

// Checks that the four bug statuses are unexpected and that the six other statuses listed,
// STATUS_SUCCESS and STATUS_IN_PAGE_ERROR among them, are expected.
TEST_F(SehTest, OnlyTheFourStatusesOfBugsAreUnexpected) {
    struct Case {
        NTSTATUS Status;
        bool Expected;
    };
    const Case cases[] = {
        {STATUS_DATATYPE_MISALIGNMENT, false},
        {STATUS_ACCESS_VIOLATION, false},
        {STATUS_ILLEGAL_INSTRUCTION, false},
        {STATUS_INSTRUCTION_MISALIGNMENT, false},
        {STATUS_SUCCESS, true},
        {STATUS_BUFFER_OVERFLOW, true},
        {STATUS_INSUFFICIENT_RESOURCES, true},
        {STATUS_IN_PAGE_ERROR, true},
        {STATUS_CANCELLED, true},
        {STATUS_INVALID_USER_BUFFER, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status);
        EXPECT_EQ(FsRtlIsNtstatusExpected(c.Status), c.Expected);
        // Normalizing keeps an expected status and swaps an unexpected one for the default. For
        // example, STATUS_ILLEGAL_INSTRUCTION becomes STATUS_UNSUCCESSFUL, while STATUS_CANCELLED
        // stays.
        EXPECT_EQ(FsRtlNormalizeNtstatus(c.Status, STATUS_UNSUCCESSFUL),
                  c.Expected ? c.Status : STATUS_UNSUCCESSFUL);
    }
}

// Probes run in a user process whose memory the test allocates.
class ProbeTest : public KernelTest {
protected:
    // The ProcessScope stays alive for the whole test, so each AllocateUserMemory call and each
    // probe is made in the context of process "app".
    void SetUp() override {
        KernelTest::SetUp();
        app_ = platform::CreateProcess("app");
        scope_ = std::make_unique<platform::ProcessScope>(app_);
    }
    // The scope is reset before the process it refers to is destroyed, and only then does the base
    // fixture tear down.
    void TearDown() override {
        scope_.reset();
        platform::DestroyProcess(app_);
        KernelTest::TearDown();
    }

    PEPROCESS app_ = nullptr;
    std::unique_ptr<platform::ProcessScope> scope_;
};

TEST_F(ProbeTest, ProbesAcceptExactlyTheUserMemoryTheOperationMayTouch) {
    auto* writable = static_cast<char*>(platform::AllocateUserMemory(64));
    // Passing false gives a buffer that ProbeForRead accepts and ProbeForWrite rejects, as the
    // "read-only user buffer" row expects.
    auto* readOnly = static_cast<char*>(platform::AllocateUserMemory(64, false));
    char* freed = static_cast<char*>(platform::AllocateUserMemory(64));
    // The pointer keeps its address after the free, so the table can probe user memory that is no
    // longer allocated.
    platform::FreeUserMemory(freed);
    char* foreign = nullptr;
    PEPROCESS other = platform::CreateProcess("other");
    {
        // Allocating inside another process's scope gives an address that, once this scope closes,
        // is not app's memory, and both probes reject it.
        platform::ProcessScope scope(other);
        foreign = static_cast<char*>(platform::AllocateUserMemory(64));
    }
    char stack[64];
    void* pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, 'tseT');

    struct Case {
        const char* Name;
        const void* Address;
        SIZE_T Length;
        ULONG Alignment;
        NTSTATUS Read;   // what ProbeForRead raises (0: nothing)
        NTSTATUS Write;  // what ProbeForWrite raises
    };
    // Worked rows: "running past the end" covers bytes 8 to 72 of a 64-byte buffer, so it is
    // rejected. "misaligned kernel address" shows alignment is reported before the address check,
    // since the aligned stack row gets STATUS_ACCESS_VIOLATION instead. A length of ~0 wraps the
    // address range. Every length-0 row raises nothing, even at null or with bad alignment.
    const Case cases[] = {
        {"the whole user buffer", writable, 64, 8, 0, 0},
        {"inside the user buffer", writable + 8, 16, 4, 0, 0},
        {"read-only user buffer", readOnly, 64, 1, 0, STATUS_ACCESS_VIOLATION},
        {"running past the end", writable + 8, 64, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"misaligned", writable + 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT, STATUS_DATATYPE_MISALIGNMENT},
        {"misaligned kernel address", stack + 1, 8, 8, STATUS_DATATYPE_MISALIGNMENT, STATUS_DATATYPE_MISALIGNMENT},
        {"stack", stack, sizeof(stack), 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"pool", pool, 64, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"another process's buffer", foreign, 64, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"freed user memory", freed, 64, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"null", nullptr, 4, 4, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"wrapping around", writable, ~SIZE_T(0), 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"length 0 at a kernel address", stack, 0, 1, 0, 0},
        {"length 0 misaligned", stack + 1, 0, 8, 0, 0},
        {"length 0 at null", nullptr, 0, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Read and write are probed under separate guards, so a raise from one does not hide the
        // result of the other.
        EXPECT_EQ(CaughtBy([&] { ProbeForRead(c.Address, c.Length, c.Alignment); }), c.Read);
        // The cast is needed only because ProbeForWrite takes a non-const pointer while the table
        // stores const addresses.
        EXPECT_EQ(CaughtBy([&] { ProbeForWrite(const_cast<void*>(c.Address), c.Length, c.Alignment); }), c.Write);
    }
    ExFreePool(pool);
    platform::DestroyProcess(other);
}

// The violation names ProbeForRead, and the IRQL is lowered back to its saved value before the
// fixture's teardown.
TEST_F(ProbeTest, ProbingAboveApcLevelIsReported) {
    auto* buffer = platform::AllocateUserMemory(16);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_VIOLATION(ProbeForRead(buffer, 16, 1), "ProbeForRead");
    KeLowerIrql(old);
}

}  // namespace
