// Create through NtCreateFile on a mounted volume with the scripted service: which opens the driver
// answers itself, the create message the service receives, the names it is sent, the dispositions
// of a read-only volume, and what a failed create leaves behind.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/control_blocks.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "support/actor.h"
#include "support/service.h"
#include "support/start_fixture.h"

namespace {

using namespace vintafs::test;

// A create message as the service sees it.
struct CreateMessage {
    EventContext Header;
    EventCreate Create;
    std::string Bytes;

    std::u16string Path() const {
        std::u16string path(Create.FileNameLength / 2, u'\0');
        std::memcpy(path.data(), Bytes.data() + 40 + Create.FileNameOffset, Create.FileNameLength);
        return path;
    }
    // The name of an object-name block at an offset counted from the payload.
    std::u16string BlockName(uint32_t offset) const {
        uint16_t length = 0;
        std::memcpy(&length, Bytes.data() + 40 + offset, 2);
        std::u16string name(length / 2, u'\0');
        std::memcpy(name.data(), Bytes.data() + 40 + offset + 4, length);
        return name;
    }
    uint16_t BlockSize(uint32_t offset) const {
        uint16_t size = 0;
        std::memcpy(&size, Bytes.data() + 40 + offset + 2, 2);
        return size;
    }
};

CreateMessage ParseCreate(const std::string& bytes) {
    CreateMessage message{};
    std::memcpy(&message.Header, bytes.data(), 40);
    std::memcpy(&message.Create, bytes.data() + 40, sizeof(EventCreate));
    message.Bytes = bytes;
    return message;
}

EventInformation CreateReply(const CreateMessage& message, NTSTATUS status, uint32_t information,
                             uint64_t context = 0, uint32_t flags = 0) {
    EventInformation reply{};
    reply.SerialNumber = message.Header.SerialNumber;
    reply.Status = status;
    reply.Operation.Create.Flags = flags;
    reply.Operation.Create.Information = information;
    reply.Context = context;
    return reply;
}

// An open made by the application in a thread of its own, so that the test can play the service
// while the open waits for it.
class PendingOpen {
public:
    PendingOpen(Program& app, std::u16string name, Program::OpenArgs args)
        : actor_("opener", app.Process()), result_(std::make_shared<Program::Opened>()) {
        auto result = result_;
        Program* program = &app;
        actor_.Do([program, name = std::move(name), args, result] { *result = program->Open(name, args); });
    }
    bool Done() const { return !actor_.Waiting(); }
    const Program::Opened& Result() const { return *result_; }

private:
    Actor actor_;
    std::shared_ptr<Program::Opened> result_;
};

class CreateTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        mount_ = Mount(options_);
        ASSERT_NE(mount_, nullptr);
        service_side_ = std::make_unique<ScriptedService>(*service_, *mount_);
    }
    // The volume goes first, so that the handles still open close without the service.
    void TearDown() override {
        if (mount_ != nullptr) {
            Unmount(mount_);
        }
        for (HANDLE handle : handles_) {
            app_->Close(handle);
        }
        Settle();
        ready_.reset();
        pending_waits_.clear();
        service_side_.reset();
        MountTest::TearDown();
    }

    static void Settle() { platform::clock::WaitForIdle(); }

    std::u16string Path(std::u16string_view name) const { return mount_->DiskName + std::u16string(name); }

    // Parks a wait so that the volume counts the service as ready.
    void ServiceReady() {
        ready_ = service_side_->Wait(4096);
        Settle();
        ASSERT_FALSE(ready_->Done());
    }

    // The next message the service receives (ServiceReady's wait first); empty when none comes.
    std::string NextMessage() {
        std::unique_ptr<AsyncCall> wait = ready_ != nullptr ? std::move(ready_) : service_side_->Wait(8192);
        Settle();
        if (!wait->Done()) {
            pending_waits_.push_back(std::move(wait));
            return {};
        }
        return wait->Output();
    }

    // Opens `name` with the service answering `status` and `information`; returns the result and
    // the message the service received.
    Program::Opened OpenServed(std::u16string_view name, Program::OpenArgs args, NTSTATUS status,
                               uint32_t information, CreateMessage* received = nullptr, uint64_t context = 0) {
        PendingOpen open(*app_, Path(name), args);
        std::string bytes = NextMessage();
        EXPECT_FALSE(bytes.empty()) << "the service got no message";
        if (bytes.empty()) {
            return {};
        }
        CreateMessage message = ParseCreate(bytes);
        if (received != nullptr) {
            *received = message;
        }
        EXPECT_EQ(service_side_->Reply(CreateReply(message, status, information, context)), STATUS_SUCCESS);
        Settle();
        EXPECT_TRUE(open.Done());
        if (NT_SUCCESS(open.Result().Status)) {
            handles_.push_back(open.Result().Handle);
        }
        ServiceReady();
        return open.Result();
    }

    // Opens `name` expecting the driver to answer without the service.
    Program::Opened OpenUnserved(std::u16string_view name, Program::OpenArgs args = {}) {
        Program::Opened opened = app_->Open(Path(name), args);
        if (NT_SUCCESS(opened.Status)) {
            handles_.push_back(opened.Handle);
        }
        return opened;
    }

    struct FCB* FindFcb(std::u16string_view name) {
        for (PLIST_ENTRY link = mount_->Vcb->FcbList.Flink; link != &mount_->Vcb->FcbList; link = link->Flink) {
            struct FCB* fcb = CONTAINING_RECORD(link, struct FCB, VcbLink);
            std::u16string fcbName(reinterpret_cast<const char16_t*>(fcb->FileName.Buffer),
                                   fcb->FileName.Length / 2);
            if (fcbName == name) {
                return fcb;
            }
        }
        return nullptr;
    }

    static size_t CcbCount(struct FCB* fcb) {
        size_t count = 0;
        for (PLIST_ENTRY link = fcb->CcbList.Flink; link != &fcb->CcbList; link = link->Flink) {
            count++;
        }
        return count;
    }

    MountOptions options_;
    TestMount* mount_ = nullptr;
    std::unique_ptr<ScriptedService> service_side_;
    std::unique_ptr<AsyncCall> ready_;
    std::vector<std::unique_ptr<AsyncCall>> pending_waits_;
    std::vector<HANDLE> handles_;
};

TEST_F(CreateTest, TheVolumeItselfOpensWithoutTheServiceAndNotAsADirectory) {
    ServiceReady();
    Program::OpenArgs directory;
    directory.Options |= FILE_DIRECTORY_FILE;
    EXPECT_EQ(OpenUnserved(u"", directory).Status, STATUS_NOT_A_DIRECTORY);

    Program::Opened opened = OpenUnserved(u"");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_EQ(opened.Io.Information, static_cast<ULONG_PTR>(FILE_OPENED));
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList)) << "a volume handle has no FCB";
    EXPECT_TRUE(NextMessage().empty()) << "the service hears nothing of a volume open";
}

TEST_F(CreateTest, BeforeTheServiceIsReadyOpensSucceedWithoutControlBlocks) {
    uint64_t mark = platform::eventlog::EventLogMark();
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
    Program::Opened opened = OpenServed(u"\\dir\\file", args, STATUS_SUCCESS, FILE_CREATED, &message, 0x77);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_EQ(opened.Io.Information, static_cast<ULONG_PTR>(FILE_CREATED));

    EXPECT_EQ(message.Header.MajorFunction, IRP_MJ_CREATE);
    EXPECT_EQ(message.Header.Context, 0u);
    EXPECT_EQ(message.Create.DesiredAccess, static_cast<uint32_t>(FILE_READ_DATA | SYNCHRONIZE));
    EXPECT_EQ(message.Create.ShareAccess, static_cast<uint32_t>(FILE_SHARE_READ));
    EXPECT_EQ(message.Create.CreateOptions >> 24, static_cast<uint32_t>(FILE_OPEN_IF));
    EXPECT_EQ(message.Create.CreateOptions & 0xFFFFFF, static_cast<uint32_t>(FILE_SYNCHRONOUS_IO_NONALERT));
    EXPECT_EQ(message.Create.OriginalDesiredAccess, static_cast<uint32_t>(FILE_READ_DATA | SYNCHRONIZE));
    EXPECT_EQ(message.Create.SecurityDescriptorOffset, 0u);
    EXPECT_EQ(message.Create.ObjectNameOffset, 136u);
    uint32_t nameBlock = message.Create.ObjectTypeNameOffset - message.Create.ObjectNameOffset;
    uint32_t typeBlock = message.Create.FileNameOffset - message.Create.ObjectTypeNameOffset;
    EXPECT_EQ(nameBlock % 8, 0u);
    EXPECT_EQ(message.BlockSize(message.Create.ObjectNameOffset), nameBlock);
    EXPECT_EQ(message.BlockName(message.Create.ObjectTypeNameOffset), u"File");
    EXPECT_EQ(message.BlockSize(message.Create.ObjectTypeNameOffset), typeBlock);
    EXPECT_EQ(typeBlock, 16u);
    EXPECT_EQ(message.Path(), u"\\dir\\file");
    EXPECT_EQ(message.Create.FileNameLength, 18u);
    EXPECT_EQ(message.Header.Length, 176u + nameBlock + typeBlock + 18u + 2u);
    EXPECT_EQ(message.Bytes.size(), message.Header.Length);

    struct FCB* fcb = FindFcb(u"\\dir\\file");
    ASSERT_NE(fcb, nullptr);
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
    for (const Case& c : std::vector<Case>{{u"\\\\x", u"\\x"}, {u"\\y\\", u"\\y"}, {u"\\", u"\\"}}) {
        CreateMessage message;
        Program::Opened opened = OpenServed(c.Given, {}, STATUS_SUCCESS, FILE_OPENED, &message);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        EXPECT_EQ(message.Path(), c.Sent) << "given " << std::string(c.Given.begin(), c.Given.end());
    }
}

// Opens relative to a handle: the related file's path and the name make the path sent.
TEST_F(CreateTest, RelativeOpensJoinTheRelatedPathAndTheName) {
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
    for (const Case& c : std::vector<Case>{{dir.Handle, u"dir2", u"\\dir\\dir2"},
                                           {dir.Handle, u":s", u"\\dir:s"},
                                           {root.Handle, u":s", u":s"},
                                           {root.Handle, u"a", u"\\a"}}) {
        Program::OpenArgs args;
        args.Root = c.Related;
        PendingOpen open(*app_, c.Name, args);
        CreateMessage message = ParseCreate(NextMessage());
        EXPECT_EQ(message.Path(), c.Sent);
        service_side_->Reply(CreateReply(message, STATUS_OBJECT_NAME_NOT_FOUND, 0));
        Settle();
        ASSERT_TRUE(open.Done());
        EXPECT_EQ(open.Result().Status, STATUS_OBJECT_NAME_NOT_FOUND);
        ServiceReady();
    }
    Program::OpenArgs args;
    args.Root = dir.Handle;
    EXPECT_EQ(app_->Open(u"\\x", args).Status, STATUS_OBJECT_NAME_INVALID);
}

TEST_F(CreateTest, StreamNamesAreRefusedBeforeAnyFcbWhenTheVolumeDoesNotAllowThem) {
    ServiceReady();
    EXPECT_EQ(OpenUnserved(u"\\file:stream").Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList));
}

TEST_F(CreateTest, CreatingAPathThatIsOpenCollidesWithoutAskingTheService) {
    ServiceReady();
    ASSERT_EQ(OpenServed(u"\\a", {}, STATUS_SUCCESS, FILE_OPENED).Status, STATUS_SUCCESS);
    Program::OpenArgs create;
    create.Disposition = FILE_CREATE;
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
    SHARE_ACCESS before = fcb->ShareAccess;

    EXPECT_EQ(OpenServed(u"\\a", shared, STATUS_ACCESS_DENIED, 0).Status, STATUS_ACCESS_DENIED);
    Program::OpenArgs exclusive;
    exclusive.Share = 0;
    EXPECT_EQ(OpenUnserved(u"\\a", exclusive).Status, STATUS_SHARING_VIOLATION);

    EXPECT_EQ(fcb->RefCount, 1);
    EXPECT_EQ(CcbCount(fcb), 1u);
    EXPECT_EQ(std::memcmp(&before, &fcb->ShareAccess, sizeof(SHARE_ACCESS)), 0);
    EXPECT_EQ(FindFcb(u"\\b"), nullptr);
    EXPECT_EQ(OpenServed(u"\\b", shared, STATUS_OBJECT_NAME_NOT_FOUND, 0).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(FindFcb(u"\\b"), nullptr) << "the FCB of a path that failed its only open goes";
}

TEST_F(CreateTest, TheReservedFilesOpenWithoutTheService) {
    ServiceReady();
    uint64_t mark = platform::eventlog::EventLogMark();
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
    EXPECT_EQ(OpenServed(u"\\a", openIf, STATUS_SUCCESS, FILE_DOES_NOT_EXIST, &message).Status,
              STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(message.Create.CreateOptions >> 24, static_cast<uint32_t>(FILE_OPEN));
    EXPECT_EQ(FindFcb(u"\\a"), nullptr);
}

}  // namespace
