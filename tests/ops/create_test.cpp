// Create through NtCreateFile on a mounted volume with the scripted service: which opens the driver
// answers itself, the create message the service receives, the names it is sent, the dispositions
// of a read-only volume, and what a failed create leaves behind.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/fault.h"
#include "platform/security.h"
#include "support/start_fixture.h"
#include "bridge/irp_list.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

// The tests share the volume fixture. Most call ServiceReady first so that a message for the
// service has somewhere to go; the not-ready test deliberately skips it.
class CreateTest : public VolumeTest {};

TEST_F(CreateTest, TheVolumeItselfOpensWithoutTheServiceAndNotAsADirectory) {
    ServiceReady();
    Program::OpenArgs directory;
    directory.Options |= FILE_DIRECTORY_FILE;
    // Asking for a directory when opening the volume itself is refused with
    // STATUS_NOT_A_DIRECTORY; the plain open that follows succeeds.
    EXPECT_EQ(OpenUnserved(u"", directory).Status, STATUS_NOT_A_DIRECTORY);

    Program::Opened opened = OpenUnserved(u"");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_EQ(opened.Io.Information, static_cast<ULONG_PTR>(FILE_OPENED));
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList)) << "a volume handle has no FCB";
    EXPECT_TRUE(NextMessage().empty()) << "the service hears nothing of a volume open";
}

// ServiceReady is not called here, so no wait request of the service is pending when these opens
// arrive.
TEST_F(CreateTest, BeforeTheServiceIsReadyOpensSucceedWithoutControlBlocks) {
    // The volume itself opens as at any time: a volume handle, with the volume's context.
    Program::Opened volume = OpenUnserved(u"");
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
    EXPECT_EQ(volume.Io.Information, static_cast<ULONG_PTR>(FILE_OPENED));
    uint64_t mark = platform::eventlog::EventLogMark();
    // A path under System Volume Information is refused with STATUS_NO_SUCH_FILE even before the
    // service is ready. Any other name succeeds and only logs, leaving the FCB list empty.
    EXPECT_EQ(OpenUnserved(u"\\System Volume Information\\x").Status, STATUS_NO_SUCH_FILE);
    Program::Opened opened = OpenUnserved(u"\\x");
    EXPECT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_TRUE(Logged(mark, "Handle created before IOCTL_EVENT_WAIT for file"));
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList));
}

// The message of an open by a user-mode caller: its access state, the two name blocks, the path,
// and the lengths and offsets that locate them.
TEST_F(CreateTest, TheCreateMessageCarriesTheAccessStateNamesAndPath) {
    ServiceReady();
    Program::OpenArgs args;
    args.Access = FILE_READ_DATA | SYNCHRONIZE;
    args.Share = FILE_SHARE_READ;
    args.Disposition = FILE_OPEN_IF;
    CreateMessage message;
    // The service's answer carries context 0x77, which is stored as the new CCB's user context;
    // the create message itself goes out with context 0 because no handle exists yet.
    Program::Opened opened = OpenServed(u"\\dir\\file", args, STATUS_SUCCESS, FILE_CREATED, &message, 0x77);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_EQ(opened.Io.Information, static_cast<ULONG_PTR>(FILE_CREATED));

    EXPECT_EQ(message.Header.MajorFunction, IRP_MJ_CREATE);
    EXPECT_EQ(message.Header.Context, 0u);
    EXPECT_EQ(message.Create.DesiredAccess, static_cast<uint32_t>(FILE_READ_DATA | SYNCHRONIZE));
    EXPECT_EQ(message.Create.ShareAccess, static_cast<uint32_t>(FILE_SHARE_READ));
    // The top byte of CreateOptions holds the disposition and the low 24 bits the options:
    // FILE_OPEN_IF is read back by shifting right by 24, and only FILE_SYNCHRONOUS_IO_NONALERT is
    // left in the low bits.
    EXPECT_EQ(message.Create.CreateOptions >> 24, static_cast<uint32_t>(FILE_OPEN_IF));
    EXPECT_EQ(message.Create.CreateOptions & 0xFFFFFF, static_cast<uint32_t>(FILE_SYNCHRONOUS_IO_NONALERT));
    EXPECT_EQ(message.Create.OriginalDesiredAccess, static_cast<uint32_t>(FILE_READ_DATA | SYNCHRONIZE));
    // No descriptor was passed, so the descriptor offset is 0 and the object-name block begins at
    // 136, where a descriptor block would otherwise start.
    EXPECT_EQ(message.Create.SecurityDescriptorOffset, 0u);
    EXPECT_EQ(message.Create.ObjectNameOffset, 136u);
    // Each block's size is the distance between consecutive offsets. These differences must match
    // the size recorded in each block, and the object-name block stays a multiple of 8.
    uint32_t nameBlock = message.Create.ObjectTypeNameOffset - message.Create.ObjectNameOffset;
    uint32_t typeBlock = message.Create.FileNameOffset - message.Create.ObjectTypeNameOffset;
    EXPECT_EQ(nameBlock % 8, 0u);
    EXPECT_EQ(message.BlockSize(message.Create.ObjectNameOffset), nameBlock);
    EXPECT_EQ(message.BlockName(message.Create.ObjectTypeNameOffset), u"File");
    EXPECT_EQ(message.BlockSize(message.Create.ObjectTypeNameOffset), typeBlock);
    // The object-type block names the type File and takes 16 bytes.
    EXPECT_EQ(typeBlock, 16u);
    EXPECT_EQ(message.Path(), u"\\dir\\file");
    EXPECT_EQ(message.Create.FileNameLength, 18u);
    // Worked example: "\dir\file" is 9 UTF-16 units, which gives the 18-byte FileNameLength. The
    // total is 176 plus both blocks, plus 18, plus 2 bytes past the name.
    EXPECT_EQ(message.Header.Length, 176u + nameBlock + typeBlock + 18u + 2u);
    EXPECT_EQ(message.Bytes.size(), message.Header.Length);

    struct FCB* fcb = FindFcb(u"\\dir\\file");
    ASSERT_NE(fcb, nullptr);
    // A successful first open leaves one reference, one CCB marked opened, and one share-access
    // open on the new FCB.
    EXPECT_EQ(fcb->RefCount, 1);
    ASSERT_EQ(CcbCount(fcb), 1u);
    struct CCB* ccb = CONTAINING_RECORD(fcb->CcbList.Flink, struct CCB, FcbLink);
    EXPECT_EQ(ccb->UserContext, 0x77u);
    EXPECT_NE(ccb->Flags & CCB_OPENED, 0);
    EXPECT_EQ(fcb->ShareAccess.OpenCount, 1u);
}

// The name the service is sent for the name the application gave.
TEST_F(CreateTest, LeadingAndTrailingBackslashesAreTrimmed) {
    ServiceReady();
    struct Case {
        std::u16string Given;
        std::u16string Sent;
    };
    // The C++ literals decode as follows: "\\\\x" is \\x, sent as \x, and "\\y\\" is \y\, sent as
    // \y. A lone backslash is the root and is sent unchanged.
    for (const Case& c : std::vector<Case>{{u"\\\\x", u"\\x"}, {u"\\y\\", u"\\y"}, {u"\\", u"\\"}}) {
        CreateMessage message;
        Program::Opened opened = OpenServed(c.Given, {}, STATUS_SUCCESS, FILE_OPENED, &message);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        EXPECT_EQ(message.Path(), c.Sent) << "given " << std::string(c.Given.begin(), c.Given.end());
    }
}

// Opens relative to a handle: the related file's path and the name make the path sent.
TEST_F(CreateTest, RelativeOpensJoinTheRelatedPathAndTheName) {
    // Stream names are allowed on the DCB before the service is readied, so the ":s" names below
    // reach the service instead of being refused.
    mount_->Dcb->StreamNamesAllowed = 1;
    ServiceReady();
    Program::Opened dir = OpenServed(u"\\dir", {}, STATUS_SUCCESS, FILE_OPENED);
    ASSERT_EQ(dir.Status, STATUS_SUCCESS);
    Program::Opened root = OpenServed(u"\\", {}, STATUS_SUCCESS, FILE_OPENED);
    ASSERT_EQ(root.Status, STATUS_SUCCESS);

    struct Case {
        HANDLE Related;
        std::u16string Name;
        std::u16string Sent;
    };
    // The related path and the name are joined with a backslash for a plain name: \dir plus dir2
    // gives \dir\dir2. A stream name is appended directly: \dir plus :s gives \dir:s. Relative to
    // the root, ":s" is sent bare and "a" becomes \a.
    for (const Case& c : std::vector<Case>{{dir.Handle, u"dir2", u"\\dir\\dir2"},
                                           {dir.Handle, u":s", u"\\dir:s"},
                                           {root.Handle, u":s", u":s"},
                                           {root.Handle, u"a", u"\\a"}}) {
        Program::OpenArgs args;
        args.Root = c.Related;
        PendingOpen open(*app_, c.Name, args);
        CreateMessage message = ParseCreate(NextMessage());
        EXPECT_EQ(message.Path(), c.Sent);
        // Each open is answered with STATUS_OBJECT_NAME_NOT_FOUND, so no handle is left to close;
        // the service is readied again before the next case.
        service_side_->Reply(CreateReply(message, STATUS_OBJECT_NAME_NOT_FOUND, 0));
        Settle();
        ASSERT_TRUE(open.Done());
        EXPECT_EQ(open.Result().Status, STATUS_OBJECT_NAME_NOT_FOUND);
        ServiceReady();
    }
    Program::OpenArgs args;
    args.Root = dir.Handle;
    // An absolute name together with a related handle is refused with STATUS_OBJECT_NAME_INVALID,
    // without a service answer being scripted.
    EXPECT_EQ(app_->Open(u"\\x", args).Status, STATUS_OBJECT_NAME_INVALID);
}

TEST_F(CreateTest, StreamNamesAreRefusedBeforeAnyFcbWhenTheVolumeDoesNotAllowThem) {
    ServiceReady();
    // Without the DCB's permission a stream name is refused with STATUS_INVALID_PARAMETER, and no
    // FCB is made for it.
    EXPECT_EQ(OpenUnserved(u"\\file:stream").Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList));
}

TEST_F(CreateTest, CreatingAPathThatIsOpenCollidesWithoutAskingTheService) {
    ServiceReady();
    ASSERT_EQ(OpenServed(u"\\a", {}, STATUS_SUCCESS, FILE_OPENED).Status, STATUS_SUCCESS);
    Program::OpenArgs create;
    create.Disposition = FILE_CREATE;
    // FILE_CREATE on a path that already has an open FCB is answered STATUS_OBJECT_NAME_COLLISION
    // by the driver. The existing FCB keeps exactly one reference and one CCB.
    EXPECT_EQ(OpenUnserved(u"\\a", create).Status, STATUS_OBJECT_NAME_COLLISION);
    struct FCB* fcb = FindFcb(u"\\a");
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(fcb->RefCount, 1);
    EXPECT_EQ(CcbCount(fcb), 1u);
}

// A create the service fails, or that share access refuses, leaves the FCB's reference count, CCB
// list and share access as they were.
TEST_F(CreateTest, AFailedCreateLeavesTheFileAsItWas) {
    ServiceReady();
    Program::OpenArgs shared;
    shared.Share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    ASSERT_EQ(OpenServed(u"\\a", shared, STATUS_SUCCESS, FILE_OPENED).Status, STATUS_SUCCESS);
    struct FCB* fcb = FindFcb(u"\\a");
    ASSERT_NE(fcb, nullptr);
    // The share access is copied before the failing opens so that it can be compared byte for byte
    // afterwards.
    SHARE_ACCESS before = fcb->ShareAccess;

    EXPECT_EQ(OpenServed(u"\\a", shared, STATUS_ACCESS_DENIED, 0).Status, STATUS_ACCESS_DENIED);
    Program::OpenArgs exclusive;
    exclusive.Share = 0;
    // An open that shares nothing conflicts with the existing handle and is refused with
    // STATUS_SHARING_VIOLATION, without the service being asked.
    EXPECT_EQ(OpenUnserved(u"\\a", exclusive).Status, STATUS_SHARING_VIOLATION);

    EXPECT_EQ(fcb->RefCount, 1);
    EXPECT_EQ(CcbCount(fcb), 1u);
    EXPECT_EQ(std::memcmp(&before, &fcb->ShareAccess, sizeof(SHARE_ACCESS)), 0);
    EXPECT_EQ(FindFcb(u"\\b"), nullptr);
    // An open of \b that the service fails creates the FCB only for the duration of the request;
    // no FCB for \b exists before or after it.
    EXPECT_EQ(OpenServed(u"\\b", shared, STATUS_OBJECT_NAME_NOT_FOUND, 0).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(FindFcb(u"\\b"), nullptr) << "the FCB of a path that failed its only open goes";
}

TEST_F(CreateTest, TheReservedFilesOpenWithoutTheService) {
    ServiceReady();
    uint64_t mark = platform::eventlog::EventLogMark();
    // Both reserved names open without any message to the service; only the keepalive file logs
    // the opening process.
    Program::Opened keepalive = OpenUnserved(u"\\__vinta_fs_keepalive");
    ASSERT_EQ(keepalive.Status, STATUS_SUCCESS);
    EXPECT_EQ(keepalive.Io.Information, static_cast<ULONG_PTR>(FILE_OPENED));
    EXPECT_TRUE(Logged(mark, "Opened file with user mode dispatch blocked"));
    EXPECT_TRUE(Logged(mark, "Opened keepalive file from process"));

    mark = platform::eventlog::EventLogMark();
    ASSERT_EQ(OpenUnserved(u"\\vinta_fs_notification").Status, STATUS_SUCCESS);
    EXPECT_TRUE(Logged(mark, "Opened file with user mode dispatch blocked"));
    EXPECT_FALSE(Logged(mark, "Opened keepalive file from process"));
    EXPECT_TRUE(NextMessage().empty());
}

class ReadOnlyCreateTest : public CreateTest {
protected:
    void SetUp() override {
        // The read-only characteristic is set before the base SetUp mounts the volume, so the
        // mount is made with it.
        options_.Characteristics = FILE_READ_ONLY_DEVICE;
        CreateTest::SetUp();
    }
};

TEST_F(ReadOnlyCreateTest, WritingDispositionsAreRefusedAndOpenIfIsSentAsOpen) {
    ServiceReady();
    struct Case {
        ULONG Disposition;
        ULONG Options;
    };
    // Every disposition that can write, and FILE_OPEN with FILE_DELETE_ON_CLOSE, is refused with
    // STATUS_MEDIA_WRITE_PROTECTED before the service is asked.
    for (const Case& c : std::vector<Case>{{FILE_SUPERSEDE, 0},
                                           {FILE_CREATE, 0},
                                           {FILE_OVERWRITE, 0},
                                           {FILE_OVERWRITE_IF, 0},
                                           {FILE_OPEN, FILE_DELETE_ON_CLOSE}}) {
        Program::OpenArgs args;
        args.Access = GENERIC_READ | DELETE | SYNCHRONIZE;
        args.Disposition = c.Disposition;
        args.Options |= c.Options;
        EXPECT_EQ(OpenUnserved(u"\\a", args).Status, STATUS_MEDIA_WRITE_PROTECTED) << c.Disposition;
    }
    Program::OpenArgs openIf;
    openIf.Access = GENERIC_READ | SYNCHRONIZE;
    openIf.Disposition = FILE_OPEN_IF;
    CreateMessage message;
    // FILE_OPEN_IF is sent to the service as FILE_OPEN. When the service answers success with
    // FILE_DOES_NOT_EXIST, the driver still fails the open as write-protected and keeps no FCB for
    // it.
    EXPECT_EQ(OpenServed(u"\\a", openIf, STATUS_SUCCESS, FILE_DOES_NOT_EXIST, &message).Status,
              STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(message.Create.CreateOptions >> 24, static_cast<uint32_t>(FILE_OPEN));
    EXPECT_EQ(FindFcb(u"\\a"), nullptr);
}

class CreateOplockTest : public CreateTest {
protected:
    void SetUp() override {
        CreateTest::SetUp();
        // Oplocks are enabled on the DCB before the service is readied, so every open in these
        // tests goes through the oplock checks.
        mount_->Dcb->OplocksEnabled = 1;
        ServiceReady();
    }
};

// A batch oplock breaks to level 2 for a second open, which waits for the acknowledgement and is
// then dispatched again: its message reaches the service only after the break.
TEST_F(CreateOplockTest, AnOpenWaitsForABatchBreakAndIsDispatchedAgain) {
    HANDLE holder = OpenAsync(u"\\f");
    RecordedIrp& batch = Control(holder, FSCTL_REQUEST_BATCH_OPLOCK);
    // STATUS_PENDING is how a granted oplock request is returned; the request completes only when
    // the oplock breaks.
    ASSERT_EQ(batch.Returned, STATUS_PENDING);

    Program::OpenArgs args;
    args.Access = FILE_READ_DATA | SYNCHRONIZE;
    PendingOpen second(*app_, Path(u"\\f"), args);
    Settle();
    EXPECT_FALSE(second.Done());
    // The second open completes the batch request once, with FILE_OPLOCK_BROKEN_TO_LEVEL_2, and
    // then waits itself.
    EXPECT_EQ(batch.Completions.load(), 1);
    EXPECT_EQ(batch.Information.load(), static_cast<ULONG_PTR>(FILE_OPLOCK_BROKEN_TO_LEVEL_2));
    EXPECT_TRUE(NextMessage().empty()) << "nothing reaches the service before the break is acknowledged";

    RecordedIrp& ack = Control(holder, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
    // The acknowledgement stays pending because it now stands for the level 2 oplock the holder
    // keeps.
    EXPECT_EQ(ack.Returned, STATUS_PENDING) << "the acknowledgement holds level 2";
    Settle();
    std::string bytes = NextMessage();
    ASSERT_FALSE(bytes.empty()) << "the create was dispatched again after the break";
    CreateMessage message = ParseCreate(bytes);
    EXPECT_EQ(message.Path(), u"\\f");
    service_side_->Reply(CreateReply(message, STATUS_SUCCESS, FILE_OPENED));
    Settle();
    ASSERT_TRUE(second.Done());
    ASSERT_EQ(second.Result().Status, STATUS_SUCCESS);
    handles_.push_back(second.Result().Handle);

    struct FCB* fcb = FindFcb(u"\\f");
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(fcb->RefCount, 2);
    EXPECT_EQ(CcbCount(fcb), 2u);
    // Two handles give two references, two CCBs and a share count of 2, not 3: the open's second
    // dispatch did not add its share access again.
    EXPECT_EQ(fcb->ShareAccess.OpenCount, 2u) << "the second pass did not count the open twice";
    EXPECT_NE(fcb->HistEvents & FCB_EVENT_RETRY_QUEUED, 0u);
    EXPECT_NE(fcb->HistEvents & FCB_EVENT_RETRIED, 0u);
}

// An open refused for sharing breaks the handle caching of the holder's oplock; the holder closes
// its handle, and the open, dispatched again, succeeds.
TEST_F(CreateOplockTest, ASharingViolationBreaksHandleCachingAndTheOpenSucceedsOnceTheHolderCloses) {
    // The holder shares read only, so the writer's open is a sharing violation, which breaks the
    // holder's read-handle oplock down to read with an acknowledgement required.
    HANDLE holder = OpenAsync(u"\\f", FILE_SHARE_READ);
    RecordedIrp& rh = Control(holder, FSCTL_REQUEST_OPLOCK, OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE,
                                REQUEST_OPLOCK_INPUT_FLAG_REQUEST);
    ASSERT_EQ(rh.Returned, STATUS_PENDING);

    Program::OpenArgs writer;
    writer.Access = FILE_WRITE_DATA | SYNCHRONIZE;
    PendingOpen second(*app_, Path(u"\\f"), writer);
    Settle();
    EXPECT_FALSE(second.Done());
    ASSERT_EQ(rh.Completions.load(), 1);
    EXPECT_EQ(rh.Output().NewOplockLevel, static_cast<ULONG>(OPLOCK_LEVEL_CACHE_READ));
    EXPECT_NE(rh.Output().Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED, 0u);
    struct FCB* fcb = FindFcb(u"\\f");
    ASSERT_NE(fcb, nullptr);
    EXPECT_NE(fcb->HistEvents & FCB_EVENT_SHARING_BREAK, 0u);

    // The holder closes: its cleanup goes to the service, and the open comes back.
    Actor closer("closer", app_->Process());
    closer.Do([this, holder] { app_->Close(holder); });
    // The holder's handle is dropped from handles_ because the closer thread closes it, and the
    // fixture must not close it a second time.
    handles_.erase(std::find(handles_.begin(), handles_.end(), holder));
    std::vector<UCHAR> answered;
    // The cleanup of the holder and the retried create can reach the service in either order, so
    // each is counted once instead of being checked by position.
    for (int i = 0; i < 2; i++) {
        answered.push_back(AnswerNext().MajorFunction);
    }
    EXPECT_EQ(std::count(answered.begin(), answered.end(), IRP_MJ_CLEANUP), 1);
    EXPECT_EQ(std::count(answered.begin(), answered.end(), IRP_MJ_CREATE), 1);
    ASSERT_TRUE(second.Done());
    EXPECT_EQ(second.Result().Status, STATUS_SUCCESS);
    // Only a successful open yields a handle for the fixture to close.
    if (NT_SUCCESS(second.Result().Status)) {
        handles_.push_back(second.Result().Handle);
    }
    EXPECT_FALSE(closer.Waiting());
}

// With FILE_COMPLETE_IF_OPLOCKED the open does not wait for the break it starts: it goes to the
// service at once and tells its caller that a break is in progress.
TEST_F(CreateOplockTest, CompleteIfOplockedGoesOnAndReportsTheBreak) {
    HANDLE holder = OpenAsync(u"\\f");
    RecordedIrp& batch = Control(holder, FSCTL_REQUEST_BATCH_OPLOCK);
    ASSERT_EQ(batch.Returned, STATUS_PENDING);

    Program::OpenArgs args;
    args.Access = FILE_READ_DATA | SYNCHRONIZE;
    args.Options |= FILE_COMPLETE_IF_OPLOCKED;
    Program::Opened opened = OpenServed(u"\\f", args, STATUS_SUCCESS, FILE_OPENED);
    // The service answered success, but the open reports STATUS_OPLOCK_BREAK_IN_PROGRESS because
    // it started a break and did not wait for it.
    EXPECT_EQ(opened.Status, STATUS_OPLOCK_BREAK_IN_PROGRESS);
    EXPECT_EQ(batch.Completions.load(), 1) << "the break was started";
    struct FCB* fcb = FindFcb(u"\\f");
    ASSERT_NE(fcb, nullptr);
    EXPECT_NE(fcb->HistEvents & FCB_EVENT_COMPLETE_IF_OPLOCKED, 0u);
    // The break is acknowledged without keeping level 2, so no oplock is left pending at
    // tear-down.
    Control(holder, FSCTL_OPLOCK_BREAK_ACK_NO_2);
}

// An open that requires an oplock is refused when it would break one, and its reservation is
// backed out when the service fails it.
TEST_F(CreateOplockTest, AnAtomicOpenIsRefusedRatherThanBreakAndBackedOutWhenItFails) {
    HANDLE holder = OpenAsync(u"\\f");
    ASSERT_EQ(Control(holder, FSCTL_REQUEST_BATCH_OPLOCK).Returned, STATUS_PENDING);
    Program::OpenArgs atomic;
    atomic.Access = FILE_READ_DATA;
    atomic.Options = FILE_OPEN_REQUIRING_OPLOCK;
    // With a batch oplock held on \f, an open requiring an oplock is refused with
    // STATUS_CANNOT_BREAK_OPLOCK; the FCB keeps only the holder's reference and share access.
    EXPECT_EQ(OpenUnserved(u"\\f", atomic).Status, STATUS_CANNOT_BREAK_OPLOCK);
    struct FCB* fcb = FindFcb(u"\\f");
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(fcb->RefCount, 1);
    EXPECT_EQ(fcb->ShareAccess.OpenCount, 1u);

    PendingOpen fresh(*app_, Path(u"\\g"), atomic);
    CreateMessage message = ParseCreate(NextMessage());
    struct FCB* g = FindFcb(u"\\g");
    ASSERT_NE(g, nullptr);
    struct CCB* ccb = CONTAINING_RECORD(g->CcbList.Flink, struct CCB, FcbLink);
    // While its message waits for the service, the open of \g has already reserved the atomic
    // oplock on its CCB.
    EXPECT_EQ(ccb->AtomicOplockGranted, 1) << "the open reserved its oplock";
    service_side_->Reply(CreateReply(message, STATUS_ACCESS_DENIED, 0));
    Settle();
    ASSERT_TRUE(fresh.Done());
    EXPECT_EQ(fresh.Result().Status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(FindFcb(u"\\g"), nullptr) << "the failed open left nothing";
    // The denied open consumed the service's readiness, so it is readied again for the fixture's
    // tear-down.
    ServiceReady();
}

// A create cancelled while the service works on it is ended once, as cancelled, by the unmount
// that follows, and its open is undone.
TEST_F(CreateOplockTest, ACreateCancelledWhileTheServiceWorksIsEndedOnceAndUndone) {
    PendingOpen open(*app_, Path(u"\\c"), {});
    std::string bytes = NextMessage();
    ASSERT_FALSE(bytes.empty());
    // The create is the only request parked on the DCB, so the head of the pending list is its
    // IRP.
    PLIST_ENTRY first = mount_->Dcb->PendingIrp.ListHead.Flink;
    ASSERT_NE(first, &mount_->Dcb->PendingIrp.ListHead);
    PIRP irp = CONTAINING_RECORD(first, IrpEntry, ListEntry)->Irp;
    // IoCancelIrp returns TRUE only when a cancel routine was set, so the parked create accepted
    // cancellation. It still completes only when the unmount that follows ends it, and then
    // exactly once.
    ASSERT_TRUE(IoCancelIrp(irp));
    Settle();
    EXPECT_FALSE(open.Done()) << "the cancelled create waits for whoever ends it";

    Unmount(mount_);
    Settle();
    ASSERT_TRUE(open.Done());
    EXPECT_EQ(open.Result().Status, STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList)) << "the open was undone";
    mount_ = nullptr;
}

}  // namespace

namespace {

using namespace vintafs::test;

class CreateSecurityTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        ServiceReady();
    }

    // NtCreateFile by the application with a descriptor for the new file, in a thread of its own.
    std::unique_ptr<Actor> CreateWithDescriptor(std::u16string_view name, const std::vector<UCHAR>& descriptor,
                                                std::shared_ptr<NTSTATUS> status) {
        auto actor = std::make_unique<Actor>("creator", app_->Process());
        std::u16string path = Path(name);
        actor->Do([path, descriptor, status] {
            auto* text = static_cast<PWSTR>(platform::AllocateUserMemory((path.size() + 1) * sizeof(WCHAR)));
            std::memcpy(text, path.data(), path.size() * sizeof(WCHAR));
            auto* sd = platform::AllocateUserMemory(descriptor.size());
            std::memcpy(sd, descriptor.data(), descriptor.size());
            auto* unicode = static_cast<PUNICODE_STRING>(platform::AllocateUserMemory(sizeof(UNICODE_STRING)));
            unicode->Buffer = text;
            // The Length of the string excludes any terminator; the copied text has none, only one
            // unit of spare room.
            unicode->Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
            unicode->MaximumLength = unicode->Length;
            auto* attributes = static_cast<POBJECT_ATTRIBUTES>(platform::AllocateUserMemory(sizeof(OBJECT_ATTRIBUTES)));
            InitializeObjectAttributes(attributes, unicode, OBJ_CASE_INSENSITIVE, nullptr, sd);
            auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
            auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
            *status = NtCreateFile(handle, GENERIC_WRITE | SYNCHRONIZE, attributes, io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   0, FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
            // A created file is closed at once, so the actor leaves no handle behind.
            if (NT_SUCCESS(*status)) {
                NtClose(*handle);
            }
        });
        return actor;
    }
};

// A new file's descriptor travels to the service in the create message, as the system assigns it
// from the one the caller passed.
TEST_F(CreateSecurityTest, ANewFilesDescriptorReachesTheService) {
    std::vector<UCHAR> given;
    // In SDDL this is an owner and a group SID and a protected DACL that allows everyone full file
    // access; the system derives the new file's descriptor from it.
    ASSERT_EQ(platform::security::FromSddl(u"O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513D:P(A;;FA;;;WD)", &given),
              STATUS_SUCCESS);
    auto status = std::make_shared<NTSTATUS>(STATUS_PENDING);
    auto creator = CreateWithDescriptor(u"\\new", given, status);
    std::string bytes = NextMessage();
    ASSERT_FALSE(bytes.empty());
    CreateMessage message = ParseCreate(bytes);
    // A descriptor offset of 136 is the descriptor at byte 176 of the message, so offsets are
    // counted from byte 40; the descriptor block runs up to the object-name offset.
    ASSERT_EQ(message.Create.SecurityDescriptorOffset, 136u);
    uint32_t descriptorBlock = message.Create.ObjectNameOffset - 136u;
    EXPECT_EQ(descriptorBlock % 8, 0u);
    std::vector<UCHAR> sent(bytes.begin() + 176, bytes.begin() + 176 + descriptorBlock);
    std::string sddl = platform::security::ToSddl(sent);
    EXPECT_NE(sddl.find("O:S-1-5-21-1-2-3-1001"), std::string::npos) << sddl;
    // S-1-1-0 is the well-known Everyone SID, shown in place of the WD alias the caller wrote.
    EXPECT_NE(sddl.find(";;;S-1-1-0)"), std::string::npos) << "the caller's grant to everyone: " << sddl;
    EXPECT_EQ(message.Path(), u"\\new");
    // "\new" is 4 UTF-16 units, which gives 8 bytes of path. The length adds those 8 and 2 more to
    // the header, the descriptor block and both name blocks.
    EXPECT_EQ(message.Header.Length,
              176u + descriptorBlock + (message.Create.FileNameOffset - message.Create.ObjectNameOffset) + 8u + 2u);

    // While the create waits for the answer, the service may ask for its requester's token.
    EventInformation ask{};
    ask.SerialNumber = message.Header.SerialNumber;
    // The token request names the parked create by its serial number. It returns a handle in the
    // service's process, so the handle is closed inside that process's scope.
    auto [tokenStatus, output] = service_side_->Control(
        IOCTL_GET_ACCESS_TOKEN, std::string(reinterpret_cast<const char*>(&ask), sizeof(ask)), sizeof(ask));
    EXPECT_EQ(tokenStatus, STATUS_SUCCESS);
    ASSERT_EQ(output.size(), sizeof(EventInformation));
    EventInformation answer{};
    std::memcpy(&answer, output.data(), sizeof(answer));
    EXPECT_NE(answer.Operation.AccessTokenHandle, 0u);
    {
        platform::ProcessScope scope(service_->Process());
        EXPECT_EQ(NtClose(reinterpret_cast<HANDLE>(answer.Operation.AccessTokenHandle)), STATUS_SUCCESS);
    }

    service_side_->Reply(CreateReply(message, STATUS_ACCESS_DENIED, 0));
    Settle();
    EXPECT_FALSE(creator->Waiting());
    EXPECT_EQ(*status, STATUS_ACCESS_DENIED);
}

// A parked create ended without the service's answer (as the unmount or a cancellation ends it) is
// completed once and its open undone, even when the made-up answer that carries its status cannot
// be allocated.
TEST_F(CreateSecurityTest, ACreateEndedWithoutMemoryForItsAnswerIsStillCompletedOnceAndUndone) {
    PendingOpen open(*app_, Path(u"\\c"), {});
    ASSERT_FALSE(NextMessage().empty());
    IrpList* list = &mount_->Dcb->PendingIrp;
    KIRQL oldIrql;
    // The entry is unlinked under the list's spin lock, and TakeParkedRequest is called before the
    // lock is released, so no other path ends the same create meanwhile.
    KeAcquireSpinLock(&list->SpinLock, &oldIrql);
    ASSERT_FALSE(IsListEmpty(&list->ListHead));
    IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(&list->ListHead), IrpEntry, ListEntry);
    BOOLEAN taken = TakeParkedRequest(entry);
    KeReleaseSpinLock(&list->SpinLock, oldIrql);
    ASSERT_TRUE(taken);
    {
        // Every allocation with the driver's pool tag fails while FinishCreate runs, so the answer
        // that would carry STATUS_CANCELLED cannot be made.
        platform::fault::Scoped failure(platform::fault::FailTag(PIVRA_POOL_TAG));
        KeEnterCriticalRegion();
        Global()->FinishCreate(mount_->Disk, entry, STATUS_CANCELLED);
        KeLeaveCriticalRegion();
    }
    // After FinishCreate has ended the create, the entry taken off the list is freed here.
    FreeIrpEntry(entry);
    Settle();
    ASSERT_TRUE(open.Done());
    EXPECT_EQ(open.Result().Status, STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList));
}

}  // namespace

namespace {

using namespace vintafs::test;

// A create that carries no access state (a kernel component's request built by hand): the message's
// access-state fields stay zero, no descriptor follows, the two name blocks are eight zero bytes
// each, and the path starts at 152 of the payload.
TEST_F(CreateTest, ACreateWithoutAnAccessStateSendsEmptyNameBlocks) {
    ServiceReady();
    std::u16string name = u"\\k";
    FILE_OBJECT file{};
    file.Type = IO_TYPE_FILE;
    file.Size = sizeof(FILE_OBJECT);
    file.FileName.Buffer = reinterpret_cast<PWSTR>(name.data());
    file.FileName.Length = static_cast<USHORT>(name.size() * 2);
    file.FileName.MaximumLength = file.FileName.Length;
    // The security context has a desired access but no access state, which is what makes the
    // access-state fields of the message stay zero.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = FILE_READ_DATA;
    RecordedIrp create;
    // The IRP is sized for the volume's stack and marked as a kernel-mode request of the current
    // thread; the disposition goes in the top byte of the options, as in a normal create.
    create.Irp = IoAllocateIrp(mount_->Volume->StackSize, FALSE);
    create.Irp->RequestorMode = KernelMode;
    create.Irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(create.Irp);
    next->MajorFunction = IRP_MJ_CREATE;
    next->FileObject = &file;
    next->Parameters.Create.SecurityContext = &security;
    next->Parameters.Create.Options = static_cast<ULONG>(FILE_OPEN) << 24;
    next->Parameters.Create.ShareAccess = FILE_SHARE_READ;
    // The completion routine records the completion count and status into `create`, which the
    // checks after the reply read.
    IoSetCompletionRoutine(create.Irp, RecordedIrp::Caught, &create, TRUE, TRUE, TRUE);
    KeEnterCriticalRegion();
    // The create is parked until the service answers, so the call returns STATUS_PENDING; it is
    // made inside a critical region, as the driver's dispatch expects.
    EXPECT_EQ(IoCallDriver(mount_->Volume, create.Irp), STATUS_PENDING);
    KeLeaveCriticalRegion();

    std::string bytes = NextMessage();
    ASSERT_FALSE(bytes.empty());
    CreateMessage message = ParseCreate(bytes);
    EXPECT_EQ(message.Create.SecurityEvaluated, 0);
    EXPECT_EQ(message.Create.OriginalDesiredAccess, 0u);
    EXPECT_EQ(message.Create.DesiredAccess, static_cast<uint32_t>(FILE_READ_DATA));
    EXPECT_EQ(message.Create.SecurityDescriptorOffset, 0u);
    // Both empty name blocks take 8 bytes each, so the offsets step 136, 144, 152, and the 16
    // bytes at 176 are all zero.
    EXPECT_EQ(message.Create.ObjectNameOffset, 136u);
    EXPECT_EQ(message.Create.ObjectTypeNameOffset, 144u);
    EXPECT_EQ(message.Create.FileNameOffset, 152u);
    // "\k" is 2 UTF-16 units, which gives 4 bytes; adding 2 more bytes to 176 and the 16 block
    // bytes gives 198.
    EXPECT_EQ(message.Header.Length, 176u + 16u + 4u + 2u);
    EXPECT_EQ(std::string(bytes.data() + 176, 16), std::string(16, '\0'));
    EXPECT_EQ(message.Path(), u"\\k");

    EXPECT_EQ(service_side_->Reply(CreateReply(message, STATUS_OBJECT_NAME_NOT_FOUND, 0)), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(create.Completions.load(), 1);
    EXPECT_EQ(create.Status.load(), STATUS_OBJECT_NAME_NOT_FOUND);
    // The failed create leaves both context pointers of the hand-made file object unset, and no
    // FCB remains.
    EXPECT_EQ(file.FsContext, nullptr);
    EXPECT_EQ(file.FsContext2, nullptr);
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList));
    // The test allocated the IRP itself, so it frees it once the completion has been recorded.
    IoFreeIrp(create.Irp);
}

}  // namespace
