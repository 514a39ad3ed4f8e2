// Flush and byte-range locks through the application's system calls with the scripted service:
// flushes sent for the handle's file, locks kept by the service or by the driver, and a lock that
// waits for an oplock break whose acknowledgement takes the file's resource.

#include <algorithm>
#include <cstring>
#include <string>

#include "files/locks.h"
#include "platform/process.h"
#include "support/user_call.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

template <typename T>
T At(const std::string& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

class FlushLockTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        ServiceReady();
    }

    HANDLE OpenFile(std::u16string_view name, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, uint64_t context = 0,
                    uint32_t flags = 0) {
        Program::OpenArgs args;
        args.Access = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;
        args.Share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        args.Options = options;
        PendingOpen open(*app_, Path(name), args);
        std::string bytes = NextMessage();
        EXPECT_FALSE(bytes.empty());
        CreateMessage message = ParseCreate(bytes);
        service_side_->Reply(CreateReply(message, STATUS_SUCCESS, FILE_OPENED, context, flags));
        Settle();
        EXPECT_TRUE(open.Done());
        EXPECT_EQ(open.Result().Status, STATUS_SUCCESS);
        handles_.push_back(open.Result().Handle);
        ServiceReady();
        return open.Result().Handle;
    }

    // A lock request of the application; the range lives in its memory.
    std::unique_ptr<UserCall> Lock(HANDLE handle, LONGLONG offset, LONGLONG length, bool exclusive,
                                   bool failImmediately, ULONG key = 0, HANDLE event = nullptr,
                                   PIO_STATUS_BLOCK* ioOut = nullptr) {
        auto* io = static_cast<PIO_STATUS_BLOCK>(app_->Memory(sizeof(IO_STATUS_BLOCK)));
        auto* range = static_cast<PLARGE_INTEGER>(app_->Memory(2 * sizeof(LARGE_INTEGER)));
        range[0].QuadPart = offset;
        range[1].QuadPart = length;
        if (ioOut != nullptr) {
            *ioOut = io;
        }
        return std::make_unique<UserCall>(*app_, [=] {
            return NtLockFile(handle, event, nullptr, nullptr, io, &range[0], &range[1], key, failImmediately, exclusive);
        });
    }

    NTSTATUS Unlock(HANDLE handle, LONGLONG offset, LONGLONG length, ULONG key = 0) {
        auto* io = static_cast<PIO_STATUS_BLOCK>(app_->Memory(sizeof(IO_STATUS_BLOCK)));
        auto* range = static_cast<PLARGE_INTEGER>(app_->Memory(2 * sizeof(LARGE_INTEGER)));
        range[0].QuadPart = offset;
        range[1].QuadPart = length;
        platform::ProcessScope scope(app_->Process());
        return NtUnlockFile(handle, io, &range[0], &range[1], key);
    }

    std::unique_ptr<UserCall> Flush(HANDLE handle) {
        auto* io = static_cast<PIO_STATUS_BLOCK>(app_->Memory(sizeof(IO_STATUS_BLOCK)));
        return std::make_unique<UserCall>(*app_, [=] { return NtFlushBuffersFile(handle, io); });
    }

    void Reply(const EventContext& header, NTSTATUS status, uint64_t context = 0) {
        EventInformation reply{};
        reply.SerialNumber = header.SerialNumber;
        reply.Status = status;
        reply.Context = context;
        EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
        Settle();
        ServiceReady();
    }
};

// A flush carries the file's path and the handle's context, and the service's context is kept for
// the next message; a flush on a handle of an earlier mount succeeds without a message.
TEST_F(FlushLockTest, AFlushGoesToTheServiceUnlessItsHandleIsStale) {
    HANDLE file = OpenFile(u"\\f", FILE_SYNCHRONOUS_IO_NONALERT, 21);
    for (uint64_t context : {21u, 22u}) {
        auto flush = Flush(file);
        std::string message = NextMessage();
        ASSERT_FALSE(message.empty());
        EventContext header = HeaderOf(message);
        EXPECT_EQ(header.MajorFunction, IRP_MJ_FLUSH_BUFFERS);
        EXPECT_EQ(header.Context, context);
        EXPECT_EQ(header.Length, EVENT_CONTEXT_FIXED_LENGTH + 4);
        EXPECT_EQ(At<uint32_t>(message, 40), 4u);
        EXPECT_EQ(message.substr(44, 4), std::string("\\\0f\0", 4));
        Reply(header, context == 21 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED, 22);
        ASSERT_TRUE(flush->Done());
        EXPECT_EQ(flush->Status(), context == 21 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
    }

    struct CCB* ccb = GetCcb(FileOf(file));
    ASSERT_NE(ccb, nullptr);
    ULONG mountId = ccb->MountId;
    ccb->MountId = mountId + 1000;  // as a handle of an earlier mount
    auto stale = Flush(file);
    Settle();
    ASSERT_TRUE(stale->Done());
    EXPECT_EQ(stale->Status(), STATUS_SUCCESS);
    EXPECT_TRUE(NextMessage().empty());
    ccb->MountId = mountId;
}

// With locks kept by the service, a lock and an unlock carry range, key and flags, and the
// service's status completes them.
TEST_F(FlushLockTest, TheServiceDecidesLocksItKeeps) {
    mount_->Dcb->UserModeLocks = 1;
    HANDLE file = OpenFile(u"\\f", FILE_SYNCHRONOUS_IO_NONALERT, 8);
    struct Case {
        bool Lock;
        bool Exclusive;
        bool FailImmediately;
        NTSTATUS Answer;
    };
    for (const Case& c : {Case{true, true, true, STATUS_LOCK_NOT_GRANTED}, Case{true, false, false, STATUS_SUCCESS},
                          Case{false, false, false, STATUS_RANGE_NOT_LOCKED}}) {
        std::unique_ptr<UserCall> call;
        if (c.Lock) {
            call = Lock(file, 10, 20, c.Exclusive, c.FailImmediately, 7);
        } else {
            call = std::make_unique<UserCall>(*app_, [=, this] { return Unlock(file, 10, 20, 7); });
        }
        std::string message = NextMessage();
        ASSERT_FALSE(message.empty());
        EventContext header = HeaderOf(message);
        EXPECT_EQ(header.MajorFunction, IRP_MJ_LOCK_CONTROL);
        EXPECT_EQ(header.MinorFunction, c.Lock ? IRP_MN_LOCK : IRP_MN_UNLOCK_SINGLE);
        EXPECT_EQ(header.Flags, (c.FailImmediately ? SL_FAIL_IMMEDIATELY : 0u) | (c.Exclusive ? SL_EXCLUSIVE_LOCK : 0u));
        EXPECT_EQ(header.Context, 8u);
        EXPECT_EQ(At<uint64_t>(message, 40), 10u);
        EXPECT_EQ(At<uint64_t>(message, 48), 20u);
        EXPECT_EQ(At<uint32_t>(message, 56), 7u);
        EXPECT_EQ(At<uint32_t>(message, 60), 4u);
        EXPECT_EQ(message.substr(64, 4), std::string("\\\0f\0", 4));
        Reply(header, c.Answer);
        ASSERT_TRUE(call->Done());
        EXPECT_EQ(call->Status(), c.Answer);
    }
    struct FCB* fcb = FindFcb(u"\\f");
    ASSERT_NE(fcb, nullptr);
    EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&fcb->FileLock)) << "the driver keeps none of them";
}

// With locks kept by the driver: a conflicting lock is refused at once or waits, a read of
// another handle in a locked range is refused by the FCB's locks, and a waiting lock is granted when
// the holder unlocks (synchronous handle) or closes (asynchronous handle, event signalled). Nothing
// reaches the service.
TEST_F(FlushLockTest, TheDriverKeepsLocksReadsSeeThemAndWaitersAreGranted) {
    HANDLE holder = OpenFile(u"\\f");
    HANDLE other = OpenFile(u"\\f");
    HANDLE async = OpenFile(u"\\f", 0);
    struct FCB* fcb = FindFcb(u"\\f");
    ASSERT_NE(fcb, nullptr);

    auto granted = Lock(holder, 0, 10, true, true);
    Settle();
    ASSERT_TRUE(granted->Done());
    EXPECT_EQ(granted->Status(), STATUS_SUCCESS);
    LARGE_INTEGER readOffset{};
    LARGE_INTEGER readLength{};
    readLength.QuadPart = 4;
    EXPECT_FALSE(FsRtlFastCheckLockForRead(&fcb->FileLock, &readOffset, &readLength, 0, FileOf(other),
                                           app_->Process()))
        << "another handle's read of the locked range conflicts";

    auto refused = Lock(other, 5, 1, true, true);
    Settle();
    ASSERT_TRUE(refused->Done());
    EXPECT_EQ(refused->Status(), STATUS_LOCK_NOT_GRANTED);

    // A synchronous waiter is granted when the holder unlocks.
    auto waiter = Lock(other, 5, 1, false, false);
    Settle();
    EXPECT_FALSE(waiter->Done());
    EXPECT_EQ(Unlock(holder, 0, 10), STATUS_SUCCESS);
    Settle();
    ASSERT_TRUE(waiter->Done());
    EXPECT_EQ(waiter->Status(), STATUS_SUCCESS);

    // An asynchronous waiter gets STATUS_PENDING and its event once the holder's handle closes.
    HANDLE event = nullptr;
    {
        platform::ProcessScope scope(app_->Process());
        auto* handle = static_cast<PHANDLE>(app_->Memory(sizeof(HANDLE)));
        ASSERT_EQ(NtCreateEvent(handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        event = *handle;
    }
    PIO_STATUS_BLOCK io = nullptr;
    auto queued = Lock(async, 0, 100, true, false, 0, event, &io);
    Settle();
    ASSERT_TRUE(queued->Done());
    EXPECT_EQ(queued->Status(), STATUS_PENDING);
    Actor closer("closer", app_->Process());
    closer.Do([this, other] { app_->Close(other); });  // holds a shared lock on [5, 6)
    handles_.erase(std::find(handles_.begin(), handles_.end(), other));
    EXPECT_EQ(AnswerNext().MajorFunction, IRP_MJ_CLEANUP);
    Settle();
    EXPECT_FALSE(closer.Waiting());
    {
        platform::ProcessScope scope(app_->Process());
        LARGE_INTEGER zero{};
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, &zero), STATUS_SUCCESS);
        app_->Close(event);
    }
    EXPECT_EQ(io->Status, STATUS_SUCCESS);
}

// A lock request on a directory handle is refused when the driver keeps the locks.
TEST_F(FlushLockTest, ALockOnADirectoryIsRefused) {
    HANDLE directory = OpenFile(u"\\d", FILE_SYNCHRONOUS_IO_NONALERT, 0, EVENT_CREATE_DIRECTORY);
    auto call = Lock(directory, 0, 1, true, true);
    Settle();
    ASSERT_TRUE(call->Done());
    EXPECT_EQ(call->Status(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(NextMessage().empty());
}

// A lock that meets an oplock break in progress waits for it without holding the file's resource:
// the acknowledgement, which takes that resource exclusive as the driver's does, goes through, and
// the lock is granted after it.
TEST_F(FlushLockTest, ALockWaitsForAnOplockBreakWithoutBlockingItsAcknowledgement) {
    mount_->Dcb->OplocksEnabled = 1;
    HANDLE holder = OpenAsync(u"\\f");
    RecordedIrp& batch = Control(holder, FSCTL_REQUEST_BATCH_OPLOCK);
    ASSERT_EQ(batch.Returned, STATUS_PENDING);
    Program::OpenArgs args;
    args.Access = FILE_READ_DATA | SYNCHRONIZE;
    args.Options |= FILE_COMPLETE_IF_OPLOCKED;
    Program::Opened locker = OpenServed(u"\\f", args, STATUS_SUCCESS, FILE_OPENED);
    ASSERT_EQ(locker.Status, STATUS_OPLOCK_BREAK_IN_PROGRESS);
    ASSERT_EQ(batch.Completions.load(), 1) << "the break is under way";
    struct FCB* fcb = FindFcb(u"\\f");
    ASSERT_NE(fcb, nullptr);
    fcb->Header.AllocationSize.QuadPart = 4096;

    auto lock = Lock(locker.Handle, 0, 10, true, false);
    Settle();
    EXPECT_FALSE(lock->Done()) << "the lock waits for the break";

    Actor acknowledger("acknowledger");
    acknowledger.Do([this, fcb, holder] {
        LockFcb(fcb, TRUE, "test acknowledgement");
        Control(holder, FSCTL_OPLOCK_BREAK_ACK_NO_2);
        UnlockFcb(fcb);
    });
    Settle();
    EXPECT_FALSE(acknowledger.Waiting()) << "the acknowledgement took the FCB's resource";
    ASSERT_TRUE(lock->Done());
    EXPECT_EQ(lock->Status(), STATUS_SUCCESS);
    EXPECT_TRUE(FsRtlAreThereCurrentFileLocks(&fcb->FileLock));
}

}  // namespace
