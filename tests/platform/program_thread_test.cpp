// What programs' own runtime needs of the platform: threads started in the caller's process with a
// handle to wait on, user memory at a chosen alignment, and the check of user memory that probes
// make.

#include <atomic>
#include <cstring>

#include "nt/except.h"
#include "nt/user.h"
#include "platform/process.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::KernelTest;
using vintafs::test::Program;

// Each test gets a program named "app"; tests enter its process with ProcessScope before calling
// into the platform.
class ProgramThreadTest : public KernelTest {
protected:
    NTSTATUS Wait(HANDLE handle, LONGLONG timeout) {
        // The timeout lives in the program's own memory rather than on the test's stack, since the
        // stack is not user memory (see the probe test).
        auto* at = static_cast<PLARGE_INTEGER>(app_.Memory(sizeof(LARGE_INTEGER)));
        at->QuadPart = timeout;
        return NtWaitForSingleObject(handle, FALSE, at);
    }

    Program app_{"app"};
};

TEST_F(ProgramThreadTest, AThreadRunsInTheCallersProcessAndItsHandleIsSignalledWhenItEnds) {
    platform::ProcessScope scope(app_.Process());
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::atomic<HANDLE> process{nullptr};
    std::atomic<HANDLE> thread{nullptr};
    HANDLE handle = nullptr;
    ULONG_PTR id = 0;
    // Starts the lambda as a thread of the current process and returns a handle with SYNCHRONIZE
    // access, along with the thread's id.
    ASSERT_EQ(platform::StartProcessThread(
                  "worker",
                  [&] {
                      process = PsGetCurrentProcessId();
                      thread = PsGetCurrentThreadId();
                      // Blocks on `release`, so the thread, and with it its handle, stays
                      // unsignalled until KeSetEvent.
                      KeWaitForSingleObject(&release, Executive, UserMode, FALSE, nullptr);
                  },
                  SYNCHRONIZE, &handle, &id),
              STATUS_SUCCESS);
    // Lets the worker run up to its wait, so both ids are stored before they are read.
    platform::clock::WaitForIdle();
    EXPECT_EQ(process.load(), PsGetCurrentProcessId());
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(thread.load()), id);
    // A zero timeout only polls, so a still-running thread gives STATUS_TIMEOUT.
    EXPECT_EQ(Wait(handle, 0), STATUS_TIMEOUT) << "the thread still runs";
    KeSetEvent(&release, 0, FALSE);
    EXPECT_EQ(NtWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
    // The handle is one of the process's: its own calls close it, other processes cannot.
    Program other("other");
    {
        platform::ProcessScope otherScope(other.Process());
        // The handle is the app process's, so it is invalid from the other process and is not
        // closed.
        EXPECT_EQ(NtClose(handle), STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
}

TEST_F(ProgramThreadTest, UserMemoryIsWhatProbesAcceptAndStartsAtItsAlignment) {
    platform::ProcessScope scope(app_.Process());
    // The second argument chooses writable memory, as the read-only cases show. The third asks for
    // 4096-byte alignment.
    auto* page = static_cast<UCHAR*>(platform::AllocateUserMemory(100, true, 4096));
    auto* readOnly = static_cast<UCHAR*>(platform::AllocateUserMemory(32, false));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(page) % 4096, 0u);
    struct Case {
        const char* Name;
        const void* Address;
        SIZE_T Length;
        bool Write;
        bool User;
    };
    UCHAR stack[8];
    // "past its end" asks for 91 bytes from offset 10, one byte beyond the 100-byte block.
    const Case cases[] = {
        {"inside", page + 10, 90, true, true},
        {"the whole block", page, 100, true, true},
        {"past its end", page + 10, 91, false, false},
        {"read-only, read", readOnly, 32, false, true},
        {"read-only, written", readOnly, 32, true, false},
        {"the stack", stack, sizeof(stack), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // IsUserMemory and the probes must agree in every case: a probe raises exactly when the
        // range is not user memory for that access.
        EXPECT_EQ(platform::IsUserMemory(c.Address, c.Length, c.Write), c.User);
        NTSTATUS probed = STATUS_SUCCESS;
        SEH_TRY {
            if (c.Write) {
                ProbeForWrite(const_cast<void*>(c.Address), c.Length, 1);
            } else {
                ProbeForRead(c.Address, c.Length, 1);
            }
        } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
            probed = GetExceptionCode();
        } SEH_END
        EXPECT_EQ(probed == STATUS_SUCCESS, c.User);
    }
    // Another process's memory is not this one's.
    Program other("other");
    {
        platform::ProcessScope otherScope(other.Process());
        // The same address is not user memory while another process is current.
        EXPECT_FALSE(platform::IsUserMemory(page, 1, false));
    }
    platform::FreeUserMemory(page);
    // Once freed, the block is no longer accepted.
    EXPECT_FALSE(platform::IsUserMemory(page, 1, false));
    platform::FreeUserMemory(readOnly);
}

TEST_F(ProgramThreadTest, AnAlignmentThatIsNoPowerOfTwoIsReported) {
    platform::ProcessScope scope(app_.Process());
    void* memory = nullptr;
    // 24 is not a power of two, so a violation mentioning "alignment" is reported, yet memory is
    // still returned, writable and freeable.
    EXPECT_VIOLATION(memory = platform::AllocateUserMemory(16, true, 24), "alignment");
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(platform::IsUserMemory(memory, 16, true));
    platform::FreeUserMemory(memory);
}

}  // namespace
