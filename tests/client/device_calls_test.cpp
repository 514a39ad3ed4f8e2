// The client's device calls: CreateFileW on a device, DeviceIoControl with each buffering method
// from the caller's own memory and from VirtualAlloc memory, the calls that wait for their own
// request on an asynchronous handle, CloseHandle, the last error, CreateThread with waits on the
// thread, and VirtualAlloc/VirtualFree.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/win32.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::CreateLink;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::Text;

// Builds control codes for FILE_DEVICE_UNKNOWN with any access. Only the method varies, and the
// function is 0x800 unless one is given.
constexpr ULONG Ioctl(ULONG method, ULONG function = 0x800) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, FILE_ANY_ACCESS);
}
// Device type 9 is the file-system type in the CTL_CODE layout, so this code must be sent as a
// file-system control request rather than a device control.
constexpr ULONG kFsctl = CTL_CODE(0x00000009, 0x80E, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Fills the status block and completes the request. Returning the same status lets a dispatch
// routine end with it.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A driver with one device, \Device\ClientDev, reachable as \\.\ClientDev. Its control requests
// answer with the input reversed (as much of it as fits the output) unless a test says otherwise.
class DeviceCallsTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        driver_.Entry = [](PDRIVER_OBJECT) { return CreateLink(u"\\??\\ClientDev", u"\\Device\\ClientDev"); };
        for (UCHAR major : {UCHAR(IRP_MJ_DEVICE_CONTROL), UCHAR(IRP_MJ_FILE_SYSTEM_CONTROL)}) {
            // Device control and file-system control share one handler. It records the request and
            // which of the two it was, then lets the test's control_ answer, or reverses the input
            // when control_ is unset.
            driver_.Handlers[major] = [this, major](PDEVICE_OBJECT device, PIRP irp) {
                driver_.Record(device, irp);
                // lastMajor_ is atomic because requests can arrive on threads other than the
                // test's.
                lastMajor_ = major;
                if (control_) {
                    return control_(irp);
                }
                return Reverse(irp);
            };
        }
        ASSERT_EQ(driver_.Load(u"ClientDriver", {u"\\Device\\ClientDev"}), STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }

    // The buffers a control request carries, as the driver sees them.
    struct Buffers {
        const UCHAR* In;
        ULONG InLength;
        UCHAR* Out;
        ULONG OutLength;
    };
    // Where a driver finds the buffers depends on the method field of the control code. With
    // METHOD_BUFFERED, input and output share one SystemBuffer.
    static Buffers BuffersOf(PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
        Buffers buffers{nullptr, sp->Parameters.DeviceIoControl.InputBufferLength, nullptr,
                        sp->Parameters.DeviceIoControl.OutputBufferLength};
        switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            buffers.In = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            buffers.Out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            break;
        case METHOD_OUT_DIRECT:
            buffers.In = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            // A zero-length output has no MDL, so Out stays null.
            buffers.Out = irp->MdlAddress == nullptr
                              ? nullptr
                              : static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            break;
        // The remaining methods, METHOD_NEITHER among them, pass the caller's own pointers through
        // unchanged.
        default:
            buffers.In = static_cast<const UCHAR*>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
            buffers.Out = static_cast<UCHAR*>(irp->UserBuffer);
            break;
        }
        return buffers;
    }
    NTSTATUS Reverse(PIRP irp) {
        Buffers buffers = BuffersOf(irp);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        // The raw pointers are recorded so the METHOD_NEITHER check can tell whether the driver
        // saw the caller's own addresses.
        seenInput_ = sp->Parameters.DeviceIoControl.Type3InputBuffer;
        seenOutput_ = irp->UserBuffer;
        // The input is copied first because METHOD_BUFFERED writes the output over the same
        // buffer. Reversing in place would read bytes that had already been overwritten.
        std::vector<UCHAR> input(buffers.In, buffers.In + buffers.InLength);
        // Example: 10 input bytes 1..10 and 6 bytes of output give count 6. The output becomes 10,
        // 9, 8, 7, 6, 5, and the request reports 6 bytes.
        ULONG count = buffers.InLength < buffers.OutLength ? buffers.InLength : buffers.OutLength;
        for (ULONG i = 0; i < count; i++) {
            buffers.Out[i] = input[input.size() - 1 - i];
        }
        return Complete(irp, STATUS_SUCCESS, count);
    }

    HANDLE OpenDevice(DWORD flags = 0) {
        // The device is opened under the program's process, and share mode 0 asks for exclusive
        // access.
        platform::ProcessScope scope(app_.Process());
        HANDLE handle = CreateFileW(L"\\\\.\\ClientDev", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    flags, nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        return handle;
    }

    TestDriver driver_;
    Program app_{"app"};
    // When set, this answers control requests in place of Reverse.
    std::function<NTSTATUS(PIRP)> control_;
    std::atomic<UCHAR> lastMajor_{0};
    PVOID seenInput_ = nullptr;
    PVOID seenOutput_ = nullptr;
};

TEST_F(DeviceCallsTest, CreateFileOpensTheDeviceAndCloseHandleClosesIt) {
    std::vector<UCHAR> majors;
    std::u16string name = u"unset";
    // Replaces the create handling so the test can capture the file name the driver received.
    driver_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT device, PIRP irp) {
        name = Text(&IoGetCurrentIrpStackLocation(irp)->FileObject->FileName);
        driver_.Record(device, irp);
        return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
    };
    HANDLE handle = OpenDevice();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(name, u"") << "the whole name is the device";
    platform::ProcessScope scope(app_.Process());
    EXPECT_TRUE(CloseHandle(handle));
    // Closing the only handle must produce cleanup and then close, after the create.
    EXPECT_EQ(driver_.Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));

    // A second close finds no handle.
    SetLastError(ERROR_SUCCESS);
    // The last error was reset first, so the check below sees only what CloseHandle set.
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceCallsTest, CreateFileFailuresSetTheErrorWindowsSets) {
    // Every create that reaches the driver is refused with a sharing violation. Only the cases
    // naming ClientDev with a valid disposition get that far.
    driver_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        return Complete(irp, STATUS_SHARING_VIOLATION);
    };
    struct Case {
        const char* Name;
        LPCWSTR Path;
        DWORD Disposition;
        DWORD Error;
    };
    // Dispositions 1 through 5 are defined, so 6 is an unknown one.
    const Case cases[] = {
        {"no such device", L"\\\\.\\NoSuchDevice", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"the driver refuses", L"\\\\.\\ClientDev", OPEN_EXISTING, ERROR_SHARING_VIOLATION},
        {"a relative name", L"ClientDev", OPEN_EXISTING, ERROR_INVALID_NAME},
        {"an empty name", L"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"an unknown disposition", L"\\\\.\\ClientDev", 6, ERROR_INVALID_PARAMETER},
    };
    platform::ProcessScope scope(app_.Process());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileW(c.Path, GENERIC_READ, 0, nullptr, c.Disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.Error);
    }
}

// Each buffering method, with the caller's buffers on its stack (they go through the bounce buffer)
// or from VirtualAlloc (they go to the driver as they are).
TEST_F(DeviceCallsTest, DeviceIoControlMovesTheDataOfEveryMethodFromAnyMemory) {
    HANDLE handle = OpenDevice();
    platform::ProcessScope scope(app_.Process());
    auto* userIn = static_cast<UCHAR*>(VirtualAlloc(nullptr, 64, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    auto* userOut = static_cast<UCHAR*>(VirtualAlloc(nullptr, 64, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(userIn, nullptr);
    ASSERT_NE(userOut, nullptr);
    UCHAR stackIn[64];
    UCHAR stackOut[64];
    for (ULONG method : {METHOD_BUFFERED, METHOD_OUT_DIRECT, METHOD_NEITHER}) {
        for (bool user : {false, true}) {
            SCOPED_TRACE("method " + std::to_string(method) + (user ? ", VirtualAlloc memory" : ", stack memory"));
            UCHAR* in = user ? userIn : stackIn;
            UCHAR* out = user ? userOut : stackOut;
            // Before each call the input is refilled with 1..64 and the output with 0xEE, so data
            // left over from the previous method cannot pass the check.
            for (int i = 0; i < 64; i++) {
                in[i] = static_cast<UCHAR>(i + 1);
                out[i] = 0xEE;
            }
            // 0xFFFF marks returned as not yet written; the call must replace it.
            DWORD returned = 0xFFFF;
            ASSERT_TRUE(DeviceIoControl(handle, Ioctl(method), in, 10, out, 6, &returned, nullptr))
                << GetLastError();
            EXPECT_EQ(returned, 6u);
            // The seventh byte still being 0xEE shows nothing was written past the 6 bytes of
            // output.
            EXPECT_EQ(std::vector<UCHAR>(out, out + 7), (std::vector<UCHAR>{10, 9, 8, 7, 6, 5, 0xEE}));
            if (method == METHOD_NEITHER) {
                // The driver sees the caller's own addresses exactly when they are user memory.
                EXPECT_EQ(seenInput_ == in, user);
                EXPECT_EQ(seenOutput_ == out, user);
            }
        }
    }
    EXPECT_EQ(lastMajor_.load(), UCHAR(IRP_MJ_DEVICE_CONTROL));
    EXPECT_TRUE(VirtualFree(userIn, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(userOut, 0, MEM_RELEASE));
    EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(DeviceCallsTest, AFileSystemControlCodeGoesAsAFileSystemControlRequest) {
    HANDLE handle = OpenDevice();
    platform::ProcessScope scope(app_.Process());
    UCHAR in[3] = {1, 2, 3};
    UCHAR out[3] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(handle, kFsctl, in, 3, out, 3, &returned, nullptr));
    EXPECT_EQ(lastMajor_.load(), UCHAR(IRP_MJ_FILE_SYSTEM_CONTROL));
    // 3 arriving first shows the file-system control request still went through the reversing
    // handler.
    EXPECT_EQ(out[0], 3);
    // The same buffers sent with a device code must go as a device control request again.
    ASSERT_TRUE(DeviceIoControl(handle, Ioctl(METHOD_BUFFERED), in, 3, out, 3, &returned, nullptr));
    EXPECT_EQ(lastMajor_.load(), UCHAR(IRP_MJ_DEVICE_CONTROL));
    EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(DeviceCallsTest, AFailedControlRequestReportsItsErrorAndAWarningItsData) {
    HANDLE handle = OpenDevice();
    NTSTATUS answer = STATUS_SUCCESS;
    // Fills the whole output with 0x5A and reports it as returned, except when the status is an
    // error.
    control_ = [&](PIRP irp) {
        Buffers buffers = BuffersOf(irp);
        std::memset(buffers.Out, 0x5A, buffers.OutLength);
        return Complete(irp, answer, NT_ERROR(answer) ? 0 : buffers.OutLength);
    };
    struct Case {
        NTSTATUS Status;
        BOOL Result;
        DWORD Error;
        DWORD Returned;
    };
    // STATUS_BUFFER_OVERFLOW is a warning. That call fails with ERROR_MORE_DATA yet still copies
    // the 4 bytes back and reports them. The two error statuses leave returned at 0xFFFF and the
    // output at zero.
    const Case cases[] = {
        {STATUS_SUCCESS, TRUE, ERROR_SUCCESS, 4},
        {STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA, 4},
        {STATUS_INVALID_DEVICE_REQUEST, FALSE, ERROR_INVALID_FUNCTION, 0xFFFF},
        {STATUS_ACCESS_DENIED, FALSE, ERROR_ACCESS_DENIED, 0xFFFF},
    };
    platform::ProcessScope scope(app_.Process());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Status));
        answer = c.Status;
        UCHAR out[4] = {};
        DWORD returned = 0xFFFF;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(DeviceIoControl(handle, Ioctl(METHOD_BUFFERED), nullptr, 0, out, 4, &returned, nullptr), c.Result);
        EXPECT_EQ(GetLastError(), c.Error);
        EXPECT_EQ(returned, c.Returned);
        EXPECT_EQ(out[3], c.Returned == 4 ? 0x5A : 0);
    }
    EXPECT_TRUE(CloseHandle(handle));
}

// Two threads call without an OVERLAPPED on one asynchronous handle: each waits for its own
// request, not for whichever request of the handle ends first.
TEST_F(DeviceCallsTest, CallsWithoutAnOverlappedOnAnAsynchronousHandleEachWaitForTheirOwnRequest) {
    std::vector<PIRP> parked;
    // Every control request is pended and kept, so the test decides when each one ends and in what
    // order.
    control_ = [&](PIRP irp) {
        IoMarkIrpPending(irp);
        parked.push_back(irp);
        return STATUS_PENDING;
    };
    HANDLE handle = OpenDevice(FILE_FLAG_OVERLAPPED);
    struct Call {
        HANDLE Handle;
        char Name;
        char Out[4] = {};
        DWORD Returned = 0;
        BOOL Result = FALSE;
    };
    // Each thread sends its own one-character name as input.
    Call calls[2] = {{handle, 'A'}, {handle, 'B'}};
    platform::ProcessScope scope(app_.Process());
    HANDLE threads[2];
    for (int i = 0; i < 2; i++) {
        threads[i] = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                auto* call = static_cast<Call*>(parameter);
                call->Result = DeviceIoControl(call->Handle, Ioctl(METHOD_BUFFERED), &call->Name, 1, call->Out,
                                               sizeof(call->Out), &call->Returned, nullptr);
                return 0;
            },
            &calls[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
        // Waiting for idle after each thread lets that thread's request park before the next
        // thread starts. parked[0] is therefore A's request and parked[1] is B's.
        platform::clock::WaitForIdle();
    }
    ASSERT_EQ(parked.size(), 2u);
    // The second request ends first.
    std::memcpy(parked[1]->AssociatedIrp.SystemBuffer, "bbb", 3);
    Complete(parked[1], STATUS_SUCCESS, 3);
    EXPECT_EQ(WaitForSingleObject(threads[1], INFINITE), WAIT_OBJECT_0);
    platform::clock::WaitForIdle();
    // The second request's end must not wake the first thread.
    EXPECT_EQ(WaitForSingleObject(threads[0], 0), DWORD(WAIT_TIMEOUT)) << "the first request still runs";
    std::memcpy(parked[0]->AssociatedIrp.SystemBuffer, "aaaa", 4);
    Complete(parked[0], STATUS_SUCCESS, 4);
    EXPECT_EQ(WaitForSingleObject(threads[0], INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(calls[0].Result);
    EXPECT_EQ(std::string(calls[0].Out, calls[0].Returned), "aaaa");
    EXPECT_TRUE(calls[1].Result);
    EXPECT_EQ(std::string(calls[1].Out, calls[1].Returned), "bbb");
    for (HANDLE thread : threads) {
        EXPECT_TRUE(CloseHandle(thread));
    }
    EXPECT_TRUE(CloseHandle(handle));
}

// The calls with no OVERLAPPED to end through, on an asynchronous handle: each returns once its
// own request is done, not when another request of the handle ends, and with that request's
// result (an unlock's in the OVERLAPPED that named its range).
TEST_F(DeviceCallsTest, CallsWithoutAnEndOfTheirOwnWaitForTheirRequestOnAnAsynchronousHandle) {
    std::vector<PIRP> parked;
    control_ = [&](PIRP irp) {
        IoMarkIrpPending(irp);
        parked.push_back(irp);
        return STATUS_PENDING;
    };
    // These majors also go to control_ and park there, so every call in the table waits in the
    // driver.
    for (UCHAR major : {UCHAR(IRP_MJ_FLUSH_BUFFERS), UCHAR(IRP_MJ_LOCK_CONTROL), UCHAR(IRP_MJ_QUERY_VOLUME_INFORMATION),
                        UCHAR(IRP_MJ_DIRECTORY_CONTROL)}) {
        driver_.Handlers[major] = [&](PDEVICE_OBJECT, PIRP irp) { return control_(irp); };
    }
    struct Call {
        std::function<BOOL()> Run;
        BOOL Result = FALSE;
        DWORD Error = 0;
    };
    struct Case {
        const char* Name;
        UCHAR Major;
        std::function<BOOL()> Run;
        std::function<void(PIRP)> Answer;  // completes the call's request
        BOOL Result;
        DWORD Error;
    };
    HANDLE handle = OpenDevice(FILE_FLAG_OVERLAPPED);
    // With length 6, the unlock names bytes 4 through 9 through this OVERLAPPED.
    OVERLAPPED range{};
    range.Offset = 4;
    DWORD serial = 0;
    DWORD changes[16] = {};
    DWORD changed = 0;
    const Case cases[] = {
        {"flush", IRP_MJ_FLUSH_BUFFERS, [&] { return FlushFileBuffers(handle); },
         [](PIRP irp) { Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }, FALSE, ERROR_INVALID_FUNCTION},
        {"unlock", IRP_MJ_LOCK_CONTROL, [&] { return UnlockFileEx(handle, 0, 6, 0, &range); },
         [](PIRP irp) { Complete(irp, STATUS_RANGE_NOT_LOCKED); }, FALSE, ERROR_NOT_LOCKED},
        {"volume information", IRP_MJ_QUERY_VOLUME_INFORMATION,
         [&] { return GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0); },
         [](PIRP irp) {
             FILE_FS_VOLUME_INFORMATION volume{};
             volume.VolumeSerialNumber = 0xC0FFEE;
             std::memcpy(irp->AssociatedIrp.SystemBuffer, &volume, sizeof(volume));
             // Information ends at VolumeLabel, so the reply carries the fixed fields and no label
             // characters. The serial number written here is what the call must return.
             Complete(irp, STATUS_SUCCESS, offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel));
         },
         TRUE, ERROR_SUCCESS},
        {"watch", IRP_MJ_DIRECTORY_CONTROL,
         [&] {
             return ReadDirectoryChangesW(handle, changes, sizeof(changes), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                          &changed, nullptr, nullptr);
         },
         [](PIRP irp) {
             // A single record: next-entry offset 0, a name length of 2 bytes and one character.
             FILE_NOTIFY_INFORMATION record{0, FILE_ACTION_ADDED, 2, {u'n'}};
             // This answer is written through UserBuffer.
             std::memcpy(irp->UserBuffer, &record, sizeof(record));
             Complete(irp, STATUS_SUCCESS, sizeof(record));
         },
         TRUE, ERROR_SUCCESS},
    };
    platform::ProcessScope scope(app_.Process());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        parked.clear();
        // Another request of the handle, with an OVERLAPPED, waits in the driver meanwhile.
        OVERLAPPED other{};
        // The other request ends through this event. The call under test is started after it, so
        // it parks second.
        other.hEvent = event;
        DWORD returned = 0;
        // A call with an OVERLAPPED whose request pends returns FALSE, with ERROR_IO_PENDING as
        // the last error.
        EXPECT_FALSE(DeviceIoControl(handle, Ioctl(METHOD_BUFFERED), nullptr, 0, nullptr, 0, &returned, &other));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));

        Call call{c.Run};
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                auto* call = static_cast<Call*>(parameter);
                SetLastError(ERROR_SUCCESS);
                call->Result = call->Run();
                call->Error = GetLastError();
                return 0;
            },
            &call, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        platform::clock::WaitForIdle();
        EXPECT_EQ(WaitForSingleObject(thread, 0), DWORD(WAIT_TIMEOUT)) << "the call returned while its request ran";
        // parked[0] is the other request and parked[1] is the call under test, which is confirmed
        // by its major function.
        ASSERT_EQ(parked.size(), 2u);
        ASSERT_EQ(IoGetCurrentIrpStackLocation(parked[1])->MajorFunction, c.Major);

        // The other request is ended first, to show the call does not return when just any request
        // of the handle ends.
        Complete(parked[0], STATUS_SUCCESS);
        EXPECT_TRUE(GetOverlappedResult(handle, &other, &returned, TRUE));
        platform::clock::WaitForIdle();
        EXPECT_EQ(WaitForSingleObject(thread, 0), DWORD(WAIT_TIMEOUT)) << "the other request's end ended the call";

        // Only the call's own answer may end it, and the call's result and error come from that
        // answer.
        c.Answer(parked[1]);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(call.Result, c.Result);
        EXPECT_EQ(call.Error, c.Error);
        EXPECT_TRUE(CloseHandle(thread));
    }
    // The status lands in Internal as an NTSTATUS widened to ULONG_PTR.
    EXPECT_EQ(range.Internal, ULONG_PTR(ULONG(STATUS_RANGE_NOT_LOCKED))) << "the unlock ends through its OVERLAPPED";
    EXPECT_TRUE(HasOverlappedIoCompleted(&range));
    EXPECT_EQ(serial, 0xC0FFEEu);
    ASSERT_EQ(changed, sizeof(FILE_NOTIFY_INFORMATION));
    EXPECT_EQ(reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(changes)->FileName[0], u'n');
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(DeviceCallsTest, TheLastErrorBelongsToTheThread) {
    platform::ProcessScope scope(app_.Process());
    // Set on the creating thread before the new thread exists.
    SetLastError(ERROR_DISK_FULL);
    std::atomic<DWORD> seen{0xFFFF};
    struct Context {
        std::atomic<DWORD>* Seen;
    } context{&seen};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* context = static_cast<Context*>(parameter);
            context->Seen->store(GetLastError());
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        },
        &context, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // The new thread starts with ERROR_SUCCESS, not its creator's value. Its own SetLastError does
    // not reach back to the creator.
    EXPECT_EQ(seen.load(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_TRUE(CloseHandle(thread));
}

// A thread of the program runs in its process: it opens the device with the program's rights and
// its handle is the program's. Its handle is signalled when it ends, not before.
TEST_F(DeviceCallsTest, ANewThreadRunsInTheCreatorsProcessAndItsHandleIsSignalledWhenItEnds) {
    std::vector<PIRP> parked;
    // Control requests park, so the thread stays inside its call until the test completes the
    // request.
    control_ = [&](PIRP irp) {
        IoMarkIrpPending(irp);
        parked.push_back(irp);
        return STATUS_PENDING;
    };
    struct Context {
        DWORD ProcessId = 0;
        DWORD ThreadId = 0;
        HANDLE Device = nullptr;
        BOOL Result = FALSE;
    } context;
    platform::ProcessScope scope(app_.Process());
    DWORD id = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* context = static_cast<Context*>(parameter);
            context->ProcessId = GetCurrentProcessId();
            context->ThreadId = GetCurrentThreadId();
            // The device is opened from inside the new thread, under the process that thread runs
            // in.
            context->Device = CreateFileW(L"\\\\.\\ClientDev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            DWORD returned = 0;
            // The synchronous control call blocks the thread until its parked request ends.
            context->Result = DeviceIoControl(context->Device, Ioctl(METHOD_BUFFERED), nullptr, 0, nullptr, 0,
                                              &returned, nullptr);
            return 0;
        },
        &context, 0, &id);
    ASSERT_NE(thread, nullptr);
    platform::clock::WaitForIdle();
    ASSERT_EQ(parked.size(), 1u) << "the thread waits in its control request";
    // The thread handle is not signalled while the thread still waits in its request.
    EXPECT_EQ(WaitForSingleObject(thread, 0), DWORD(WAIT_TIMEOUT));
    Complete(parked[0], STATUS_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(context.Result);
    // The thread has its creator's process id and the thread id returned through id.
    EXPECT_EQ(context.ProcessId, GetCurrentProcessId());
    EXPECT_EQ(context.ThreadId, id);
    EXPECT_NE(context.ThreadId, GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(context.Device)) << "the thread's handle is one of the process";
    EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(DeviceCallsTest, CreateThreadRefusesWhatItDoesNotDo) {
    platform::ProcessScope scope(app_.Process());
    auto routine = [](LPVOID) -> DWORD { return 0; };
    // CREATE_SUSPENDED is refused, not ignored.
    EXPECT_EQ(CreateThread(nullptr, 0, routine, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(DeviceCallsTest, VirtualAllocGivesZeroedPageAlignedUserMemoryThatVirtualFreeReleases) {
    platform::ProcessScope scope(app_.Process());
    // 10000 bytes round up to three 4096-byte pages, so 12288 bytes are committed and all of them
    // are zero.
    auto* memory = static_cast<UCHAR*>(VirtualAlloc(nullptr, 10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(memory) % 4096, 0u);
    EXPECT_TRUE(platform::IsUserMemory(memory, 12288, true)) << "whole pages";
    EXPECT_EQ(std::count(memory, memory + 12288, 0), 12288);
    // Read-only memory passes the user-memory check only when the third argument is false.
    auto* readOnly = VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_READONLY);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_TRUE(platform::IsUserMemory(readOnly, 16, false));
    EXPECT_FALSE(platform::IsUserMemory(readOnly, 16, true));

    struct Case {
        const char* Name;
        LPVOID Address;
        SIZE_T Size;
        DWORD Type;
        DWORD Error;
    };
    UCHAR stack[16];
    // Each refused release leaves the allocation in place, which is checked right after the loop.
    const Case refused[] = {
        {"inside an allocation", memory + 4096, 0, MEM_RELEASE, ERROR_INVALID_ADDRESS},
        {"not from VirtualAlloc", stack, 0, MEM_RELEASE, ERROR_INVALID_ADDRESS},
        {"a release with a size", memory, 4096, MEM_RELEASE, ERROR_INVALID_PARAMETER},
        {"no address", nullptr, 0, MEM_RELEASE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(VirtualFree(c.Address, c.Size, c.Type));
        EXPECT_EQ(GetLastError(), c.Error);
    }
    EXPECT_TRUE(platform::IsUserMemory(memory, 1, true));
    EXPECT_TRUE(VirtualFree(memory, 0, MEM_RELEASE));
    // Once released, the range is no longer user memory, and releasing it again fails.
    EXPECT_FALSE(platform::IsUserMemory(memory, 1, false));
    EXPECT_FALSE(VirtualFree(memory, 0, MEM_RELEASE)) << "already released";
    EXPECT_TRUE(VirtualFree(readOnly, 0, MEM_RELEASE));

    // Memory is the process's: another process cannot release it.
    Program other("other");
    // Allocated while the app's process is current; only that process may release it.
    auto* mine = VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_READWRITE);
    {
        platform::ProcessScope otherScope(other.Process());
        EXPECT_FALSE(VirtualFree(mine, 0, MEM_RELEASE));
    }
    EXPECT_TRUE(VirtualFree(mine, 0, MEM_RELEASE));

    // An address on the stack cannot be given to VirtualAlloc.
    EXPECT_EQ(VirtualAlloc(stack, 16, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
    // Executable protection is refused.
    EXPECT_EQ(VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
