// Cleanup and close through NtClose on a mounted volume with the scripted service: the handles the
// driver ends by itself, the keepalive handle, what a cleanup releases whatever the service says,
// the close notice, and allocations that fail.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/fault.h"
#include "support/start_fixture.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

class CleanupCloseTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        ServiceReady();
    }

    // Opens `name` with the service's answer carrying `context`; the handle is the test's to close.
    HANDLE OpenFile(std::u16string_view name, uint64_t context = 0, Program::OpenArgs args = {}) {
        Program::Opened opened = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED, nullptr, context);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), opened.Handle), handles_.end());
        return opened.Handle;
    }

    // Closes the handle in a thread of the application's while the test answers the cleanup with
    // `status` and `context`; returns the cleanup message and the close notice that follows.
    std::pair<std::string, std::string> CloseServed(HANDLE handle, NTSTATUS status, uint64_t context = 0) {
        Actor closer("closer", app_->Process());
        closer.Do([this, handle] { app_->Close(handle); });
        std::string cleanup = NextMessage();
        EXPECT_FALSE(cleanup.empty()) << "the cleanup reached the service";
        if (!cleanup.empty()) {
            EventInformation reply{};
            reply.SerialNumber = HeaderOf(cleanup).SerialNumber;
            reply.Status = status;
            reply.Context = context;
            EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
        }
        Settle();
        EXPECT_FALSE(closer.Waiting()) << "NtClose returned";
        return {cleanup, NextMessage()};
    }

    static std::u16string NameIn(const std::string& message) {
        uint32_t length = 0;
        std::memcpy(&length, message.data() + 40, 4);
        std::u16string name(length / 2, u'\0');
        std::memcpy(name.data(), message.data() + 44, length);
        return name;
    }
};

TEST_F(CleanupCloseTest, VolumeHandlesAndTheNotificationFileCloseWithoutTheService) {
    HANDLE volume = OpenUnserved(u"").Handle;
    HANDLE notification = OpenUnserved(u"\\vinta_fs_notification").Handle;
    handles_.clear();
    uint64_t mark = platform::eventlog::EventLogMark();
    EXPECT_EQ(app_->Close(volume), STATUS_SUCCESS);
    EXPECT_EQ(app_->Close(notification), STATUS_SUCCESS);
    Settle();
    EXPECT_TRUE(Logged(mark, "Closed file with user mode dispatch blocked"));
    EXPECT_TRUE(NextMessage().empty()) << "the service heard nothing";
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList));
}

// The cleanup of the keepalive handle ends the mount only when the handle was armed.
TEST_F(CleanupCloseTest, OnlyAnArmedKeepaliveHandleUnmountsAtCleanup) {
    for (bool armed : {false, true}) {
        HANDLE keepalive = OpenUnserved(u"\\__vinta_fs_keepalive").Handle;
        handles_.clear();
        struct FCB* fcb = FindFcb(u"\\__vinta_fs_keepalive");
        ASSERT_NE(fcb, nullptr);
        struct CCB* ccb = CONTAINING_RECORD(fcb->CcbList.Flink, struct CCB, FcbLink);
        ccb->KeepaliveArmed = armed;
        mount_->Vcb->KeepaliveActive = armed;
        uint64_t mark = platform::eventlog::EventLogMark();
        Actor closer("closer", app_->Process());
        closer.Do([this, keepalive] { app_->Close(keepalive); });
        // The unmount gives its notice a moment to reach the service.
        platform::clock::Advance(std::chrono::milliseconds(20));
        Settle();
        EXPECT_FALSE(closer.Waiting());
        EXPECT_EQ(Logged(mark, "Unmounting due to keepalive close."), armed) << armed;
        EXPECT_EQ((mount_->Vcb->Flags & VCB_DISMOUNT_PENDING) != 0, armed) << armed;
        EXPECT_TRUE(NextMessage().empty()) << "nothing of the keepalive file reaches the service";
    }
    mount_ = nullptr;  // unmounted by the keepalive
}

// An armed keepalive handle whose cleanup finds an unmount already under way (it began after the
// cleanup took the handle as current) only says so: the mount is not ended a second time.
TEST_F(CleanupCloseTest, AnArmedKeepaliveCleanupDuringAnUnmountOnlyLogs) {
    HANDLE keepalive = OpenUnserved(u"\\__vinta_fs_keepalive").Handle;
    handles_.clear();
    struct FCB* fcb = FindFcb(u"\\__vinta_fs_keepalive");
    ASSERT_NE(fcb, nullptr);
    struct CCB* ccb = CONTAINING_RECORD(fcb->CcbList.Flink, struct CCB, FcbLink);
    ccb->KeepaliveArmed = 1;
    mount_->Vcb->KeepaliveActive = 1;
    uint64_t mark = platform::eventlog::EventLogMark();

    // The file's main resource held here stops the cleanup right before its keepalive step.
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(fcb->Header.Resource, TRUE);
    Actor closer("closer", app_->Process());
    closer.Do([this, keepalive] { app_->Close(keepalive); });
    Settle();
    EXPECT_TRUE(closer.Waiting()) << "the cleanup waits for the file";
    Unmount(mount_);
    mount_ = nullptr;
    ExReleaseResourceLite(fcb->Header.Resource);
    KeLeaveCriticalRegion();
    platform::clock::Advance(std::chrono::milliseconds(20));
    Settle();
    EXPECT_FALSE(closer.Waiting());
    EXPECT_TRUE(Logged(mark, "Ignoring keepalive close because unmount is already in progress."));
    EXPECT_FALSE(Logged(mark, "Unmounting due to keepalive close."));
}

// The service's failure of a cleanup is passed on, but the handle's byte-range locks, change
// notifications and share access are released all the same.
TEST_F(CleanupCloseTest, ACleanupTheServiceFailsStillReleasesWhatTheHandleHeld) {
    Program::OpenArgs args;
    args.Options |= FILE_DIRECTORY_FILE;
    HANDLE directory = OpenFile(u"\\d", 0, args);
    // A second handle keeps the FCB, so that what the first one held can be looked at after it.
    HANDLE keeper = OpenFile(u"\\d", 0, args);
    handles_.push_back(keeper);
    PFILE_OBJECT file = FileOf(directory);
    struct FCB* fcb = FindFcb(u"\\d");
    ASSERT_NE(fcb, nullptr);
    ASSERT_NE(fcb->Flags & FCB_DIRECTORY, 0) << "opened as a directory";
    struct CCB* ccb = static_cast<struct CCB*>(file->FsContext2);

    // A byte-range lock of the application's on the handle, taken in one of its threads.
    LARGE_INTEGER length{};
    length.QuadPart = 10;
    Actor locker("locker", app_->Process());
    locker.Do([&] {
        RecordedIrp& lock = NewIrp(directory, IRP_MJ_LOCK_CONTROL, IRP_MN_LOCK);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(lock.Irp);
        sp->Parameters.LockControl.Length = &length;
        sp->Parameters.LockControl.ByteOffset.QuadPart = 0;
        sp->Flags = SL_FAIL_IMMEDIATELY | SL_EXCLUSIVE_LOCK;
        FsRtlProcessFileLock(&fcb->FileLock, lock.Irp, nullptr);
    });
    ASSERT_NE(FsRtlGetNextFileLock(&fcb->FileLock, TRUE), nullptr);

    RecordedIrp& watch = NewIrp(directory, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY);
    STRING name{static_cast<USHORT>(fcb->FileName.Length), static_cast<USHORT>(fcb->FileName.Length),
                reinterpret_cast<PCHAR>(fcb->FileName.Buffer)};
    FsRtlNotifyFullChangeDirectory(mount_->Vcb->NotifySync, &mount_->Vcb->DirNotifyList, ccb, &name, FALSE, FALSE,
                                   FILE_NOTIFY_CHANGE_FILE_NAME, watch.Irp, nullptr, nullptr);
    EXPECT_EQ(watch.Completions.load(), 0);
    EXPECT_EQ(fcb->ShareAccess.OpenCount, 2u);

    auto [cleanup, notice] = CloseServed(directory, STATUS_ACCESS_DENIED);
    EXPECT_EQ(HeaderOf(cleanup).MajorFunction, IRP_MJ_CLEANUP);
    EXPECT_EQ(FsRtlGetNextFileLock(&fcb->FileLock, TRUE), nullptr) << "the lock went";
    EXPECT_EQ(watch.Completions.load(), 1);
    EXPECT_EQ(watch.Status.load(), STATUS_NOTIFY_CLEANUP);
    EXPECT_EQ(fcb->ShareAccess.OpenCount, 1u);
    EXPECT_EQ(HeaderOf(notice).MajorFunction, IRP_MJ_CLOSE);
    EXPECT_EQ(fcb->RefCount, 1) << "the close dropped the handle's reference";
}

// The close notice is the handle's last message: it carries the context of the cleanup's answer,
// given after the handle's CCB is gone.
TEST_F(CleanupCloseTest, TheCloseNoticeCarriesTheLastContextAndThePath) {
    HANDLE handle = OpenFile(u"\\dir\\f", 0x11);
    auto [cleanup, notice] = CloseServed(handle, STATUS_SUCCESS, 0x22);
    EventContext cleanupHeader = HeaderOf(cleanup);
    EXPECT_EQ(cleanupHeader.MajorFunction, IRP_MJ_CLEANUP);
    EXPECT_EQ(cleanupHeader.Context, 0x11u);
    EXPECT_EQ(cleanupHeader.Length, 176u + 12u);
    EXPECT_EQ(NameIn(cleanup), u"\\dir\\f");
    ASSERT_FALSE(notice.empty()) << "the close notice reached the service";
    EventContext noticeHeader = HeaderOf(notice);
    EXPECT_EQ(noticeHeader.MajorFunction, IRP_MJ_CLOSE);
    EXPECT_EQ(noticeHeader.Context, 0x22u);
    EXPECT_EQ(NameIn(notice), u"\\dir\\f");
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList));
}

// Without memory for the cleanup message the cleanup fails and the service hears nothing of it;
// close still frees what the handle held, its share access included, so that another open is not
// refused because of a handle that is gone.
TEST_F(CleanupCloseTest, ACleanupMessageThatCannotBeMadeStillLetsTheHandleGo) {
    Program::OpenArgs sharesAll;
    sharesAll.Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE keeper = OpenFile(u"\\f", 0, sharesAll);
    HANDLE closing = OpenFile(u"\\f");  // does not share delete
    {
        platform::fault::Scoped failure(platform::fault::FailTag(PIVRA_POOL_TAG));
        EXPECT_EQ(app_->Close(closing), STATUS_SUCCESS);
        Settle();
    }
    EXPECT_TRUE(NextMessage().empty()) << "neither a cleanup nor a close notice";
    struct FCB* fcb = FindFcb(u"\\f");
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(fcb->RefCount, 1);
    EXPECT_EQ(fcb->ShareAccess.OpenCount, 1u);

    Program::OpenArgs deleter = sharesAll;
    deleter.Access = DELETE | SYNCHRONIZE;
    EXPECT_EQ(OpenServed(u"\\f", deleter, STATUS_SUCCESS, FILE_OPENED).Status, STATUS_SUCCESS);
    handles_.push_back(keeper);
}

// Without memory for the close notice the notice is dropped; the handle's CCB and FCB reference go
// all the same.
TEST_F(CleanupCloseTest, ACloseNoticeThatCannotBeMadeIsDropped) {
    HANDLE handle = OpenFile(u"\\g");
    Actor closer("closer", app_->Process());
    closer.Do([this, handle] { app_->Close(handle); });
    std::string cleanup = NextMessage();
    ASSERT_FALSE(cleanup.empty());
    {
        platform::fault::Scoped failure(platform::fault::FailTag(PIVRA_POOL_TAG));
        EventInformation reply{};
        reply.SerialNumber = HeaderOf(cleanup).SerialNumber;
        reply.Status = STATUS_SUCCESS;
        EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
        Settle();
    }
    EXPECT_FALSE(closer.Waiting());
    EXPECT_TRUE(NextMessage().empty()) << "no close notice";
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList));
}

}  // namespace
