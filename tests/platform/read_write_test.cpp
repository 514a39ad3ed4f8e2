// NtReadFile and NtWriteFile as the I/O manager builds them for a user-mode caller: the buffer in
// the form the device asks for (system buffer, locked MDL, or the caller's address), the byte
// offset and the file position of synchronous handles, synchronous and asynchronous completion,
// non-cached opens, the handle's rights and bad buffers.

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "nt/user.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/actor.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::Actor;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;

constexpr LONGLONG kCurrentPosition = static_cast<LONGLONG>(0xFFFFFFFFFFFFFFFEull);
constexpr LONGLONG kEndOfFile = -1;

// What the device's read or write handler saw of one request.
struct Seen {
    ULONG Flags = 0;
    KPROCESSOR_MODE Mode = KernelMode;
    ULONG Length = 0;
    LONGLONG Offset = 0;
    UCHAR StackFlags = 0;
    bool HasSystemBuffer = false;
    bool HasMdl = false;
    USHORT MdlFlags = 0;
    PVOID MdlAddress = nullptr;  // the MDL's virtual address
    PVOID UserBuffer = nullptr;
    std::string Data;  // a write's data as the driver reads it
};

class ReadWriteCallTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
            driver_.Handlers[major] = [this, major](PDEVICE_OBJECT, PIRP irp) { return Handle(major, irp); };
        }
        ASSERT_EQ(driver_.Load(u"RwDev", {u"\\Device\\RwDev"}), STATUS_SUCCESS);
        device_ = driver_.Device(u"\\Device\\RwDev");
        device_->SectorSize = 512;
        program_ = std::make_unique<Program>("reader");
    }

    void TearDown() override {
        program_.reset();
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }

    // Records the request; a read answers "served"; a pending answer keeps the request for the
    // test to complete.
    NTSTATUS Handle(UCHAR major, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        Seen seen;
        seen.Flags = irp->Flags;
        seen.Mode = irp->RequestorMode;
        seen.Length = sp->Parameters.Read.Length;
        seen.Offset = sp->Parameters.Read.ByteOffset.QuadPart;
        seen.StackFlags = sp->Flags;
        seen.HasSystemBuffer = irp->AssociatedIrp.SystemBuffer != nullptr;
        seen.HasMdl = irp->MdlAddress != nullptr;
        seen.UserBuffer = irp->UserBuffer;
        char* data = nullptr;
        if (irp->MdlAddress != nullptr) {
            seen.MdlFlags = static_cast<USHORT>(irp->MdlAddress->MdlFlags);
            seen.MdlAddress = MmGetMdlVirtualAddress(irp->MdlAddress);
            data = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        } else if (irp->AssociatedIrp.SystemBuffer != nullptr) {
            data = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        } else {
            data = static_cast<char*>(irp->UserBuffer);
        }
        ULONG_PTR information = seen.Length;
        if (major == IRP_MJ_WRITE) {
            seen.Data.assign(data, seen.Length);
        } else {
            information = std::min<ULONG>(seen.Length, 6);
            std::memcpy(data, "served", information);
        }
        seen_ = seen;
        if (pend_) {
            IoMarkIrpPending(irp);
            held_ = irp;
            heldInformation_ = information;
            return STATUS_PENDING;
        }
        irp->IoStatus.Status = answer_;
        irp->IoStatus.Information = NT_SUCCESS(answer_) ? information : 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return answer_;
    }

    HANDLE Open(ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
        Program::OpenArgs args;
        args.Access = access | SYNCHRONIZE;
        args.Options = options;
        auto opened = program_->Open(u"\\Device\\RwDev", args);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }

    PFILE_OBJECT FileOf(HANDLE handle) {
        platform::ProcessScope scope(program_->Process());
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(object);
        return static_cast<PFILE_OBJECT>(object);
    }

    struct Call {
        NTSTATUS Status = STATUS_PENDING;
        PIO_STATUS_BLOCK Iosb = nullptr;
        char* Buffer = nullptr;
    };

    // A read or write of the program, in this thread; `buffer` (null: the program's own memory)
    // holds `data` for a write.
    Call Transfer(HANDLE handle, bool write, ULONG length, std::optional<LONGLONG> offset,
                  const std::string& data = {}, void* buffer = nullptr, HANDLE event = nullptr) {
        platform::ProcessScope scope(program_->Process());
        Call call;
        call.Iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        call.Iosb->Status = 0x1234;
        call.Iosb->Information = 0x5678;
        call.Buffer = static_cast<char*>(buffer != nullptr ? buffer : platform::AllocateUserMemory(length + 1));
        if (buffer == nullptr) {
            std::memset(call.Buffer, 'x', length);
            std::memcpy(call.Buffer, data.data(), data.size());
        }
        PLARGE_INTEGER at = nullptr;
        if (offset.has_value()) {
            at = static_cast<PLARGE_INTEGER>(platform::AllocateUserMemory(sizeof(LARGE_INTEGER)));
            at->QuadPart = *offset;
        }
        call.Status = write ? NtWriteFile(handle, event, nullptr, nullptr, call.Iosb, call.Buffer, length, at, nullptr)
                            : NtReadFile(handle, event, nullptr, nullptr, call.Iosb, call.Buffer, length, at, nullptr);
        return call;
    }

    TestDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    std::unique_ptr<Program> program_;
    std::optional<Seen> seen_;
    NTSTATUS answer_ = STATUS_SUCCESS;
    bool pend_ = false;
    PIRP held_ = nullptr;
    ULONG_PTR heldInformation_ = 0;
};

// The caller's buffer reaches the driver as its device asks: a system buffer copied in for a write
// and out for a read, an MDL over the caller's pages locked for the transfer's direction, or the
// caller's own address.
TEST_F(ReadWriteCallTest, TheBufferReachesTheDriverAsTheDeviceAsks) {
    struct Case {
        const char* Name;
        ULONG DeviceFlags;
    };
    for (Case c : {Case{"buffered", DO_BUFFERED_IO}, Case{"direct", DO_DIRECT_IO}, Case{"neither", 0}}) {
        SCOPED_TRACE(c.Name);
        device_->Flags = (device_->Flags & ~ULONG(DO_BUFFERED_IO | DO_DIRECT_IO)) | c.DeviceFlags;
        HANDLE file = Open();
        Call write = Transfer(file, true, 5, 64, "hello");
        EXPECT_EQ(write.Status, STATUS_SUCCESS);
        EXPECT_EQ(write.Iosb->Information, 5u);
        ASSERT_TRUE(seen_.has_value());
        EXPECT_EQ(seen_->Data, "hello");
        EXPECT_EQ(seen_->Mode, UserMode);
        EXPECT_EQ(seen_->Offset, 64);
        EXPECT_NE(seen_->Flags & IRP_WRITE_OPERATION, 0u);
        EXPECT_EQ(seen_->HasSystemBuffer, c.DeviceFlags == DO_BUFFERED_IO);
        EXPECT_EQ(seen_->HasMdl, c.DeviceFlags == DO_DIRECT_IO);
        if (c.DeviceFlags == DO_DIRECT_IO) {
            EXPECT_EQ(seen_->MdlAddress, write.Buffer);
            EXPECT_EQ(seen_->MdlFlags & (MDL_PAGES_LOCKED | MDL_WRITE_OPERATION), MDL_PAGES_LOCKED)
                << "a write's pages are only read";
        }
        EXPECT_EQ(seen_->UserBuffer, write.Buffer);

        Call read = Transfer(file, false, 10, 0);
        EXPECT_EQ(read.Status, STATUS_SUCCESS);
        EXPECT_EQ(read.Iosb->Information, 6u);
        EXPECT_EQ(std::string(read.Buffer, 10), "servedxxxx");
        EXPECT_NE(seen_->Flags & IRP_READ_OPERATION, 0u);
        if (c.DeviceFlags == DO_DIRECT_IO) {
            EXPECT_EQ(seen_->MdlFlags & (MDL_PAGES_LOCKED | MDL_WRITE_OPERATION),
                      MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
        }
        EXPECT_EQ(program_->Close(file), STATUS_SUCCESS);
        seen_.reset();
    }
}

// A synchronous handle reads and writes at its position when no offset, or the current-position
// value, is given; an asynchronous handle needs an offset and gets the current-position value
// passed on; the end-of-file value is a write's only; other negative offsets are refused.
TEST_F(ReadWriteCallTest, TheOffsetRules) {
    struct Case {
        bool Synchronous;
        bool Write;
        std::optional<LONGLONG> Offset;
        NTSTATUS Status;
        LONGLONG Sent;
    };
    const Case cases[] = {
        {true, false, std::nullopt, STATUS_SUCCESS, 700},
        {true, true, kCurrentPosition, STATUS_SUCCESS, 700},
        {true, true, kEndOfFile, STATUS_SUCCESS, kEndOfFile},
        {true, false, 5, STATUS_SUCCESS, 5},
        {false, false, kCurrentPosition, STATUS_SUCCESS, kCurrentPosition},
        {false, true, kEndOfFile, STATUS_SUCCESS, kEndOfFile},
        {false, false, std::nullopt, STATUS_INVALID_PARAMETER, 0},
        {true, false, kEndOfFile, STATUS_INVALID_PARAMETER, 0},
        {true, true, -2000, STATUS_INVALID_PARAMETER, 0},
    };
    HANDLE handles[2] = {Open(0), Open()};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "synchronous " << c.Synchronous << " write " << c.Write);
        FileOf(handles[c.Synchronous])->CurrentByteOffset.QuadPart = 700;
        seen_.reset();
        Call call = Transfer(handles[c.Synchronous], c.Write, 4, c.Offset, "abcd");
        EXPECT_EQ(call.Status, c.Status);
        if (c.Status == STATUS_SUCCESS) {
            ASSERT_TRUE(seen_.has_value());
            EXPECT_EQ(seen_->Offset, c.Sent);
        } else {
            EXPECT_FALSE(seen_.has_value()) << "refused before any driver";
        }
        EXPECT_EQ(FileOf(handles[c.Synchronous])->CurrentByteOffset.QuadPart, 700)
            << "the I/O manager moves no position itself";
    }
}

// On an asynchronous handle a request the driver keeps returns STATUS_PENDING at once, and its
// status block and event report it when it completes; a synchronous handle's call waits for it.
// A failure completed at once reports through the returned status only.
TEST_F(ReadWriteCallTest, SynchronousAndAsynchronousCompletion) {
    HANDLE async = Open(0);
    HANDLE event = nullptr;
    {
        platform::ProcessScope scope(program_->Process());
        ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    }
    pend_ = true;
    Call call = Transfer(async, false, 8, 0, {}, nullptr, event);
    EXPECT_EQ(call.Status, STATUS_PENDING);
    EXPECT_EQ(call.Iosb->Status, 0x1234);
    ASSERT_NE(held_, nullptr);
    held_->IoStatus.Status = STATUS_SUCCESS;
    held_->IoStatus.Information = heldInformation_;
    IoCompleteRequest(held_, IO_NO_INCREMENT);
    held_ = nullptr;
    EXPECT_EQ(call.Iosb->Status, STATUS_SUCCESS);
    EXPECT_EQ(call.Iosb->Information, 6u);
    {
        platform::ProcessScope scope(program_->Process());
        LARGE_INTEGER now{};
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, &now), STATUS_SUCCESS) << "the event was set";
        EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
    }

    HANDLE sync = Open();
    Actor caller("caller", program_->Process());
    auto result = std::make_shared<Call>();
    caller.Do([this, sync, result] { *result = Transfer(sync, true, 3, 0, "abc"); });
    EXPECT_TRUE(caller.Waiting()) << "the synchronous call waits for the request";
    ASSERT_NE(held_, nullptr);
    held_->IoStatus.Status = STATUS_SUCCESS;
    held_->IoStatus.Information = 3;
    IoCompleteRequest(held_, IO_NO_INCREMENT);
    held_ = nullptr;
    platform::clock::WaitForIdle();
    EXPECT_FALSE(caller.Waiting());
    EXPECT_EQ(result->Status, STATUS_SUCCESS);
    EXPECT_EQ(result->Iosb->Information, 3u);

    pend_ = false;
    answer_ = STATUS_ACCESS_DENIED;
    for (HANDLE handle : {async, sync}) {
        Call failed = Transfer(handle, true, 3, 0, "abc");
        EXPECT_EQ(failed.Status, STATUS_ACCESS_DENIED);
        EXPECT_EQ(failed.Iosb->Status, 0x1234) << "an error completed at once leaves the status block";
    }
}

// A handle opened without intermediate buffering makes non-cached requests, whose length and
// offset must be whole sectors.
TEST_F(ReadWriteCallTest, NonCachedRequestsAreWholeSectors) {
    HANDLE file = Open(FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING);
    EXPECT_EQ(Transfer(file, false, 1024, 512).Status, STATUS_SUCCESS);
    ASSERT_TRUE(seen_.has_value());
    EXPECT_NE(seen_->Flags & IRP_NOCACHE, 0u);
    seen_.reset();
    EXPECT_EQ(Transfer(file, false, 1000, 512).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Transfer(file, true, 512, 100).Status, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(seen_.has_value());

    HANDLE cached = Open();
    EXPECT_EQ(Transfer(cached, false, 1000, 3).Status, STATUS_SUCCESS);
    EXPECT_EQ(seen_->Flags & IRP_NOCACHE, 0u);
}

// A read needs FILE_READ_DATA, a write FILE_WRITE_DATA or FILE_APPEND_DATA; a buffer that is not
// the caller's, or that the caller may not write for a read, is refused; no driver sees either.
TEST_F(ReadWriteCallTest, RightsAndBadBuffersAreCheckedFirst) {
    HANDLE readOnly = Open(FILE_SYNCHRONOUS_IO_NONALERT, FILE_READ_DATA);
    HANDLE appendOnly = Open(FILE_SYNCHRONOUS_IO_NONALERT, FILE_APPEND_DATA);
    EXPECT_EQ(Transfer(readOnly, true, 3, 0, "abc").Status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Transfer(appendOnly, false, 3, 0).Status, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(seen_.has_value());
    EXPECT_EQ(Transfer(appendOnly, true, 3, kEndOfFile, "abc").Status, STATUS_SUCCESS);

    HANDLE file = Open();
    char notTheCallers[16];
    void* unwritable = nullptr;
    {
        platform::ProcessScope scope(program_->Process());
        unwritable = platform::AllocateUserMemory(16, false);
    }
    for (ULONG flags : {ULONG(0), ULONG(DO_DIRECT_IO), ULONG(DO_BUFFERED_IO)}) {
        device_->Flags = (device_->Flags & ~ULONG(DO_BUFFERED_IO | DO_DIRECT_IO)) | flags;
        seen_.reset();
        EXPECT_EQ(Transfer(file, false, 16, 0, {}, notTheCallers).Status, STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(Transfer(file, true, 16, 0, {}, notTheCallers).Status, STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(Transfer(file, false, 16, 0, {}, unwritable).Status, STATUS_ACCESS_VIOLATION);
        EXPECT_FALSE(seen_.has_value());
        EXPECT_EQ(Transfer(file, true, 16, 0, {}, unwritable).Status, STATUS_SUCCESS) << "a write only reads it";
    }
}

}  // namespace
