// Who may do what on the driver's control surface, tried by the programs of several users against
// a mount of the service's user: the service itself, another program of the same user, a program
// of another user, an administrator's program, a LocalSystem program, and kernel-mode callers.
//
// - The mount manager's link reports (link created, link deleted) change a mount's mount point or
//   end the mount: they are the kernel's alone, whoever sends them from user mode.
// - Eject ends a mount: for its own user, an administrator, the system and the kernel.
// - The debug mode is the whole driver's: for administrators, the system and the kernel.
// - What a disk device answers a program holds only bytes the driver wrote.

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "driver/device_control.h"
#include "mount/control_blocks.h"
#include "support/actor.h"
#include "support/service.h"
#include "support/start_fixture.h"

namespace vintafs::test {
namespace {

using namespace std::chrono_literals;

std::string MountdevName(std::u16string_view name) {
    std::string bytes(sizeof(USHORT) + name.size() * sizeof(char16_t), '\0');
    auto length = static_cast<USHORT>(name.size() * sizeof(char16_t));
    std::memcpy(bytes.data(), &length, sizeof(length));
    std::memcpy(bytes.data() + sizeof(length), name.data(), length);
    return bytes;
}

std::string U32(ULONG value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// One of the parties that send requests: a program, or the kernel when there is none.
struct Caller {
    const char* Name;
    Program* From;  // null: a kernel-mode request
};

class ControlRightsTest : public StartTest {
protected:
    void SetUp() override {
        StartTest::SetUp();
        other_ = std::make_unique<Program>("other user", 2,
                                           platform::security::TokenOptions{.User = "S-1-5-21-1-2-3-1002"});
        admin_ = std::make_unique<Program>(
            "administrator", 3, platform::security::TokenOptions{.User = "S-1-5-21-1-2-3-1003", .Administrator = true});
        system_ = std::make_unique<Program>("system", 0, platform::security::LocalSystem());
    }

    void TearDown() override {
        EndServiceSide();
        other_.reset();
        admin_.reset();
        system_.reset();
        StartTest::TearDown();
    }

    // Mounts at `mountPoint` and parks the service's first wait, from which on an open of the
    // volume is a volume handle. Returns the mount's DCB.
    DCB* MountReady(std::u16string_view mountPoint, uint32_t flags = 0) {
        StartResult result = Start(StartRequest(mountPoint, flags));
        EXPECT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
        DCB* dcb = nullptr;
        for (const MountData& mount : Mounts()) {
            auto* candidate = reinterpret_cast<DCB*>(mount.Dcb);
            if (candidate->MountId == result.Info.MountId) {
                dcb = candidate;
            }
        }
        EXPECT_NE(dcb, nullptr);
        if (dcb == nullptr || dcb->Vcb == nullptr) {
            return nullptr;
        }
        mount_ = TestMount{dcb->DeviceObject, dcb->Vcb->DeviceObject, dcb, dcb->Vcb, Text(dcb->DiskDeviceName)};
        service_side_ = std::make_unique<ScriptedService>(*service_, mount_);
        wait_ = service_side_->Wait();
        EXPECT_EQ(wait_->Issued(), STATUS_PENDING);
        return dcb;
    }

    // Drops the service's volume handle and its wait (cancelled if the mount still keeps it).
    void EndServiceSide() {
        if (wait_ != nullptr && !wait_->Done()) {
            wait_->Cancel();
        }
        wait_.reset();
        service_side_.reset();
    }

    // The callers of the tables; the service is the program that mounted the volume.
    std::vector<Caller> Programs() {
        return {{"the service", service_.get()},
                {"another program of the service's user", app_.get()},
                {"a program of another user", other_.get()},
                {"an administrator's program", admin_.get()},
                {"a LocalSystem program", system_.get()}};
    }

    // A control request of `caller` through a volume handle it opens for it (a kernel caller sends
    // it to the disk device, as the mount manager does).
    KernelAnswer Send(const Caller& caller, ULONG code, const std::string& input, ULONG outputLength) {
        if (caller.From == nullptr) {
            return SendKernelControl(mount_.Disk, code, input.empty() ? nullptr : input.data(),
                                     static_cast<ULONG>(input.size()), outputLength);
        }
        auto volume = caller.From->Open(mount_.DiskName);
        EXPECT_EQ(volume.Status, STATUS_SUCCESS);
        ControlResult answer = ControlFrom(*caller.From, volume.Handle, code, input, outputLength);
        caller.From->Close(volume.Handle);
        return {answer.Status, answer.IoStatus.Information, answer.Output};
    }

    // A user-mode request of `program` sent to the disk device itself, not through the volume.
    NTSTATUS SendToDisk(Program& program, ULONG code, const std::string& input) {
        platform::ProcessScope scope(program.Process());
        std::string in = input;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, mount_.Disk, in.empty() ? nullptr : in.data(),
                                                 static_cast<ULONG>(in.size()), nullptr, 0, FALSE, &done, &iosb);
        EXPECT_NE(irp, nullptr);
        if (irp == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        irp->RequestorMode = UserMode;
        if (IoCallDriver(mount_.Disk, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        return iosb.Status;
    }

    std::unique_ptr<Program> other_;
    std::unique_ptr<Program> admin_;
    std::unique_ptr<Program> system_;
    TestMount mount_;
    std::unique_ptr<ScriptedService> service_side_;
    std::unique_ptr<AsyncCall> wait_;
};

// ---------------------------------------------------------------------------------------------
// The mount manager's reports

// From user mode, through a volume handle or straight to the disk device, neither report is taken,
// whoever sends it: one would turn the mount point into a name the mount never made (which its
// unmount would then delete), the other would end the mount. The mount manager's own reports, in
// kernel mode, still do both.
TEST_F(ControlRightsTest, OnlyTheKernelReportsLinksCreatedAndDeleted) {
    DCB* dcb = MountReady(u"M", PIVRA_EVENT_MOUNT_MANAGER);
    ASSERT_NE(dcb, nullptr);
    const std::u16string own = u"\\DosDevices\\M:";
    ASSERT_EQ(Text(dcb->MountPoint), own);
    const std::string foreign = MountdevName(u"\\DosDevices\\C:");
    const std::string itsOwn = MountdevName(own);
    auto unchanged = [&](const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(Text(dcb->MountPoint), own);
        ASSERT_EQ(Mounts().size(), 1u) << "the mount goes on";
        EXPECT_EQ(FieldText(Mounts().at(0).MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS), own);
        EXPECT_EQ(dcb->Flags & DCB_DELETE_PENDING, 0);
    };

    for (const Caller& caller : Programs()) {
        SCOPED_TRACE(caller.Name);
        EXPECT_EQ(Send(caller, IOCTL_MOUNTDEV_LINK_CREATED, foreign, 0).Status, STATUS_ACCESS_DENIED);
        unchanged("link created");
        EXPECT_EQ(Send(caller, IOCTL_MOUNTDEV_LINK_DELETED, itsOwn, 0).Status, STATUS_ACCESS_DENIED);
        unchanged("link deleted");
        EXPECT_EQ(SendToDisk(*caller.From, IOCTL_MOUNTDEV_LINK_CREATED, foreign), STATUS_ACCESS_DENIED);
        unchanged("link created, sent to the disk device");
        EXPECT_EQ(SendToDisk(*caller.From, IOCTL_MOUNTDEV_LINK_DELETED, itsOwn), STATUS_ACCESS_DENIED);
        unchanged("link deleted, sent to the disk device");
    }

    // The kernel: the mount manager made P: for the volume, then deleted it, which ends the mount
    // (the disk device it ran on is then being deleted, which the dispatch reports).
    const Caller kernel{"the kernel", nullptr};
    const std::string letter = MountdevName(u"\\DosDevices\\P:");
    EXPECT_EQ(Send(kernel, IOCTL_MOUNTDEV_LINK_CREATED, letter, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(dcb->MountPoint), u"\\DosDevices\\P:");
    EXPECT_EQ(Send(kernel, IOCTL_MOUNTDEV_LINK_DELETED, letter, 0).Status, STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(Mounts().empty());
}

// ---------------------------------------------------------------------------------------------
// Eject

// An eject ends the mount for its own user (from any of that user's programs), an administrator,
// the system and the kernel; another user is refused and the mount goes on. Each case mounts
// afresh; an eject that is let through waits the 10 ms the unmount notice is given.
TEST_F(ControlRightsTest, EjectIsForTheMountsUserAnAdministratorTheSystemAndTheKernel) {
    struct Case {
        Caller Who;
        bool Ends;
    };
    std::vector<Case> cases;
    for (const Caller& caller : Programs()) {
        cases.push_back({caller, caller.From != other_.get()});
    }
    cases.push_back({{"the kernel", nullptr}, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.Who.Name);
        DCB* dcb = MountReady(u"E");
        ASSERT_NE(dcb, nullptr);
        Actor ejector("ejector", c.Who.From != nullptr ? c.Who.From->Process() : nullptr);
        KernelAnswer answer{};
        ejector.Do([&] { answer = Send(c.Who, IOCTL_STORAGE_EJECT_MEDIA, "", 0); });
        if (!c.Ends) {
            EXPECT_FALSE(ejector.Waiting()) << "a refused eject waits for nothing";
            EXPECT_EQ(answer.Status, STATUS_ACCESS_DENIED);
            ASSERT_EQ(Mounts().size(), 1u);
            EXPECT_EQ(dcb->Flags & DCB_DELETE_PENDING, 0);
            EXPECT_FALSE(wait_->Done()) << "the service's wait is still parked";
            EndServiceSide();
            EventDriverInfo info{};
            info.MountId = dcb->MountId;
            EXPECT_EQ(Release(info), STATUS_SUCCESS);
        } else {
            ASSERT_TRUE(ejector.Waiting()) << "the unmount waits for its notice";
            platform::clock::Advance(16ms);  // the 10 ms wait ends at the clock tick after it is due
            ASSERT_TRUE(platform::clock::WaitForIdle());
            ASSERT_FALSE(ejector.Waiting());
            // Through a volume handle the eject succeeds; sent to the disk device, which the unmount
            // it ran left being deleted, it is reported as removed.
            EXPECT_EQ(answer.Status, c.Who.From != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_REMOVED);
            EXPECT_TRUE(Mounts().empty());
            EXPECT_TRUE(wait_->Done());
            EXPECT_EQ(wait_->Status(), STATUS_CANCELLED);
            EndServiceSide();
        }
        SweepDeletions();
    }
}

// When the driver cannot learn who asks (no memory for the caller's user), an eject is refused
// with that failure and the mount goes on.
TEST_F(ControlRightsTest, AnEjectWhoseCallerCannotBeKnownEndsNothing) {
    DCB* dcb = MountReady(u"E");
    ASSERT_NE(dcb, nullptr);
    KernelAnswer answer{};
    {
        platform::fault::Scoped noPool(platform::fault::FailTag(PIVRA_POOL_TAG));
        answer = Send({"the service", service_.get()}, IOCTL_STORAGE_EJECT_MEDIA, "", 0);
        EXPECT_GE(platform::fault::Failed(noPool.id()), 1u);
    }
    EXPECT_EQ(answer.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Mounts().size(), 1u);
    EXPECT_EQ(dcb->Flags & DCB_DELETE_PENDING, 0);
    EXPECT_FALSE(wait_->Done());
}

// ---------------------------------------------------------------------------------------------
// The debug mode

// The debug mode is one word for the whole driver: only an administrator, the system or the kernel
// sets it; anyone else is refused, whatever the input, and the word stays as it was.
TEST_F(ControlRightsTest, OnlyAnAdministratorTheSystemOrTheKernelSetsTheDebugMode) {
    struct Case {
        Caller Who;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {{"the service", service_.get()}, STATUS_ACCESS_DENIED},
        {{"another program of the service's user", app_.get()}, STATUS_ACCESS_DENIED},
        {{"a program of another user", other_.get()}, STATUS_ACCESS_DENIED},
        {{"an administrator's program", admin_.get()}, STATUS_SUCCESS},
        {{"a LocalSystem program", system_.get()}, STATUS_SUCCESS},
        {{"the kernel", nullptr}, STATUS_SUCCESS},
    };
    PDEVICE_OBJECT globalDevice = Global()->DeviceObject;
    ULONG value = 0x100;
    PivraDebugMode = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Who.Name);
        value++;
        ULONG before = PivraDebugMode;
        for (const std::string& input : {U32(value), U32(value).substr(0, 3)}) {
            NTSTATUS status;
            if (c.Who.From == nullptr) {
                status = SendKernelControl(globalDevice, IOCTL_SET_DEBUG_MODE, input.data(),
                                           static_cast<ULONG>(input.size()), 0)
                             .Status;
            } else {
                auto global = c.Who.From->Open(u"\\Device\\QuelmoVintaFS_2622");
                ASSERT_EQ(global.Status, STATUS_SUCCESS);
                status = ControlFrom(*c.Who.From, global.Handle, IOCTL_SET_DEBUG_MODE, input, 0).Status;
                c.Who.From->Close(global.Handle);
            }
            if (input.size() == sizeof(ULONG)) {
                EXPECT_EQ(status, c.Status);
            } else {
                EXPECT_EQ(status, c.Status == STATUS_SUCCESS ? STATUS_NOT_IMPLEMENTED : c.Status) << "3-byte input";
            }
        }
        EXPECT_EQ(PivraDebugMode, c.Status == STATUS_SUCCESS ? value : before);
    }
    PivraDebugMode = 0;
}

// ---------------------------------------------------------------------------------------------
// What a program receives

// The disk device's answers that a program receives through a volume handle, including the short
// ones that only say how long the answer is, hold only bytes that the driver wrote: the system
// buffer starts as the caller's input, here 0xCC bytes, which stand for whatever the buffer held.
TEST_F(ControlRightsTest, TheDiskAnswersAProgramReceivesHoldOnlyWhatTheDriverWrote) {
    ASSERT_NE(MountReady(u"M", PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS), nullptr);
    struct Case {
        const char* Name;
        ULONG Code;
        ULONG OutputLength;
        NTSTATUS Status;
        ULONG_PTR Information;
    } cases[] = {
        {"suggested link", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 64, STATUS_SUCCESS, 32},
        {"suggested link, header only", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 6, STATUS_BUFFER_OVERFLOW, 6},
        {"unique id", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 128, STATUS_SUCCESS, 106},
        {"unique id, header only", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 4, STATUS_BUFFER_OVERFLOW, 4},
        {"device name", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 128, STATUS_SUCCESS, 106},
        {"device name, header only", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 4, STATUS_BUFFER_OVERFLOW, 4},
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, 64, STATUS_SUCCESS, 24},
        {"partition", IOCTL_DISK_GET_PARTITION_INFO, 64, STATUS_SUCCESS, 32},
        {"partition ex", IOCTL_DISK_GET_PARTITION_INFO_EX, 256, STATUS_SUCCESS, 144},
        {"layout", IOCTL_DISK_GET_DRIVE_LAYOUT, 64, STATUS_SUCCESS, 40},
        {"layout ex", IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 256, STATUS_SUCCESS, 192},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, 64, STATUS_SUCCESS, 8},
        {"media types", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 64, STATUS_SUCCESS, 40},
        {"hotplug", IOCTL_STORAGE_GET_HOTPLUG_INFO, 64, STATUS_SUCCESS, 8},
        {"device number", IOCTL_STORAGE_GET_DEVICE_NUMBER, 64, STATUS_SUCCESS, 12},
    };
    const Caller app{"another program of the service's user", app_.get()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        KernelAnswer answer = Send(app, c.Code, std::string(c.OutputLength, '\xCC'), c.OutputLength);
        EXPECT_EQ(answer.Status, c.Status);
        ASSERT_EQ(answer.Information, c.Information);
        ASSERT_EQ(answer.Output.size(), c.Information);
        EXPECT_EQ(answer.Output.find('\xCC'), std::string::npos) << "a byte the driver did not write";
    }
}

}  // namespace
}  // namespace vintafs::test
