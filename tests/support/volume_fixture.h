// A mounted volume served by the scripted service, for tests of the operations on files: opens
// made by the application while the test plays the service, the messages the service receives and
// its answers, and oplock requests handed to a file's oplock as the driver's file-system control
// hands them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/control_blocks.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/actor.h"
#include "support/service.h"

namespace vintafs::test {

// A request on a handle's file object that the test hands to a package (an oplock control request
// to the file's oplock, a directory watch to the notify package), as the driver's dispatch would;
// its completion is recorded.
struct RecordedIrp {
    PIRP Irp = nullptr;
    NTSTATUS Returned = STATUS_PENDING;
    std::atomic<int> Completions{0};
    std::atomic<NTSTATUS> Status{STATUS_PENDING};
    std::atomic<ULONG_PTR> Information{0};
    alignas(8) UCHAR Buffer[64] = {};

    const REQUEST_OPLOCK_OUTPUT_BUFFER& Output() const {
        return *reinterpret_cast<const REQUEST_OPLOCK_OUTPUT_BUFFER*>(Buffer);
    }
    static NTSTATUS NTAPI Caught(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* control = static_cast<RecordedIrp*>(context);
        control->Status = irp->IoStatus.Status;
        control->Information = irp->IoStatus.Information;
        control->Completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP stays for the test to free
    }
};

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

inline CreateMessage ParseCreate(const std::string& bytes) {
    CreateMessage message{};
    std::memcpy(&message.Header, bytes.data(), 40);
    std::memcpy(&message.Create, bytes.data() + 40, sizeof(EventCreate));
    message.Bytes = bytes;
    return message;
}

inline EventInformation CreateReply(const CreateMessage& message, NTSTATUS status, uint32_t information,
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

class VolumeTest : public MountTest {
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
        waits_.clear();
        service_side_.reset();
        MountTest::TearDown();
        // Every oplock request ended once: granted ones when their handles closed or the FCB went.
        for (auto& control : controls_) {
            EXPECT_EQ(control->Completions.load(), 1);
            IoFreeIrp(control->Irp);
        }
    }

    static void Settle() { platform::clock::WaitForIdle(); }

    std::u16string Path(std::u16string_view name) const { return mount_->DiskName + std::u16string(name); }

    // Parks a wait so that the volume counts the service as ready (and so that a message has a wait
    // to go to).
    void ServiceReady() {
        waits_.push_back(service_side_->Wait(8192));
        Settle();
    }

    // The next message the service received: the output of the oldest wait that is done; empty
    // when none is. A wait stays parked until a message comes to it.
    std::string NextMessage() {
        if (waits_.empty()) {
            ServiceReady();
        }
        Settle();
        for (auto it = waits_.begin(); it != waits_.end(); ++it) {
            if ((*it)->Done()) {
                std::string output = (*it)->Output();
                waits_.erase(it);
                return output;
            }
        }
        return {};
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

    PFILE_OBJECT FileOf(HANDLE handle) {
        platform::ProcessScope scope(app_->Process());
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(object);  // the handle keeps it
        return static_cast<PFILE_OBJECT>(object);
    }

    // A request of the major and minor function on the handle's file object, for the test to hand
    // on; it is freed when the test ends.
    RecordedIrp& NewIrp(HANDLE handle, UCHAR major, UCHAR minor) {
        controls_.push_back(std::make_unique<RecordedIrp>());
        RecordedIrp& control = *controls_.back();
        control.Irp = IoAllocateIrp(1, FALSE);
        IoSetCompletionRoutine(control.Irp, RecordedIrp::Caught, &control, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(control.Irp);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(control.Irp);
        sp->MajorFunction = major;
        sp->MinorFunction = minor;
        sp->FileObject = FileOf(handle);
        sp->DeviceObject = mount_->Volume;
        control.Irp->Tail.Overlay.Thread = PsGetCurrentThread();
        control.Irp->AssociatedIrp.SystemBuffer = control.Buffer;
        return control;
    }

    // An oplock control request on the handle, handed to its file's oplock.
    RecordedIrp& Control(HANDLE handle, ULONG code, ULONG level = 0, ULONG flags = 0) {
        RecordedIrp& control = NewIrp(handle, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(control.Irp);
        PFILE_OBJECT file = sp->FileObject;
        sp->Parameters.FileSystemControl.FsControlCode = code;
        if (code == FSCTL_REQUEST_OPLOCK) {
            sp->Parameters.FileSystemControl.InputBufferLength = sizeof(REQUEST_OPLOCK_INPUT_BUFFER);
            sp->Parameters.FileSystemControl.OutputBufferLength = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER);
            auto* input = reinterpret_cast<PREQUEST_OPLOCK_INPUT_BUFFER>(control.Buffer);
            input->StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
            input->StructureLength = sizeof(REQUEST_OPLOCK_INPUT_BUFFER);
            input->RequestedOplockLevel = level;
            input->Flags = flags;
        }
        auto* fcb = static_cast<struct FCB*>(CONTAINING_RECORD(file->FsContext, struct FCB, Header));
        bool shared = code == FSCTL_REQUEST_OPLOCK_LEVEL_2 ||
                      (code == FSCTL_REQUEST_OPLOCK && (level & OPLOCK_LEVEL_CACHE_WRITE) == 0);
        control.Returned = FsRtlOplockFsctrl(&fcb->Header.Oplock, control.Irp,
                                             shared ? 0 : static_cast<ULONG>(fcb->RefCount));
        return control;
    }

    // An open of the application's for asynchronous I/O, which oplocks are granted to.
    HANDLE OpenAsync(std::u16string_view name, ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
        Program::OpenArgs args;
        args.Access = FILE_READ_DATA;
        args.Options = 0;
        args.Share = share;
        Program::Opened opened = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }

    // Answers the next message (a create or a cleanup) with success.
    EventContext AnswerNext() {
        std::string bytes = NextMessage();
        EXPECT_FALSE(bytes.empty());
        EventContext header = HeaderOf(bytes);
        EventInformation reply{};
        reply.SerialNumber = header.SerialNumber;
        reply.Status = STATUS_SUCCESS;
        reply.Operation.Create.Information = FILE_OPENED;
        EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
        Settle();
        ServiceReady();
        return header;
    }

    MountOptions options_;
    TestMount* mount_ = nullptr;
    std::unique_ptr<ScriptedService> service_side_;
    std::deque<std::unique_ptr<AsyncCall>> waits_;
    std::vector<HANDLE> handles_;
    std::vector<std::unique_ptr<RecordedIrp>> controls_;
};

}  // namespace vintafs::test
