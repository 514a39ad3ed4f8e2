// Mounting through IoVerifyVolume and through opens, on a disk device alone and on one with a filter
// device attached above it: the mount request's parameters, the scan of the disk file systems, the
// VPB the file system fills, the verify of a mounted volume and the remount on a fresh VPB.

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/threads.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::CreateNamedDevice;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;

// B answers with this in the scan case where an error other than unrecognized ends the scan, and
// it is the verify answer in the unreadable-medium case; in both the caller gets another status
// back (STATUS_UNSUCCESSFUL or STATUS_WRONG_VOLUME), as the cases expect.
constexpr NTSTATUS kDiskCorrupt = static_cast<NTSTATUS>(0xC0000032L);  // STATUS_DISK_CORRUPT_ERROR
// OnMount writes this into the VPB it is given, so a matching SerialNumber on the disk's VPB shows
// that this VPB is the one the accepting file system filled.
constexpr ULONG kSerial = 0x19831116;

// Completes with no Information and hands back the same status, so a dispatch handler can return
// the call's value as its own result.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Two disk file systems (registered A, then B: mounts ask B first), a disk driver, and, for the
// filtered runs, a filter driver whose device sits above the disk and passes everything down.
class MountTest : public KernelTest, public ::testing::WithParamInterface<bool> {
protected:
    // One record per mount request either file system received. It is taken before the answer is
    // chosen, so refused offers are recorded too. FileSystem is "A", "B", or "?" for any other
    // device.
    struct Mount {
        std::string FileSystem;
        PVPB Vpb;
        PDEVICE_OBJECT DeviceObject;
        PDEVICE_OBJECT RealDevice;
        KPROCESSOR_MODE Mode;
    };
    // One record per verify request: the device it reached, the VPB and device object from
    // Parameters.VerifyVolume, and the stack location's Flags, which the tests check for
    // SL_ALLOW_RAW_MOUNT.
    struct Verify {
        PDEVICE_OBJECT Device;
        PVPB Vpb;
        PDEVICE_OBJECT DeviceObject;
        UCHAR Flags;
    };

    void SetUp() override {
        KernelTest::SetUp();
        // One handler serves both file system devices of the driver and picks by minor function;
        // any minor but mount and verify fails with STATUS_INVALID_DEVICE_REQUEST.
        fileSystems_.Handlers[IRP_MJ_FILE_SYSTEM_CONTROL] = [this](PDEVICE_OBJECT device, PIRP irp) {
            UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
            return minor == IRP_MN_MOUNT_VOLUME    ? OnMount(device, irp)
                   : minor == IRP_MN_VERIFY_VOLUME ? OnVerify(device, irp)
                                                   : Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        };
        // Unloading the driver first takes both devices off the file system list.
        fileSystems_.OnUnload = [this](PDRIVER_OBJECT) {
            IoUnregisterFileSystem(fsA_);
            IoUnregisterFileSystem(fsB_);
        };
        ASSERT_EQ(fileSystems_.Load(u"MntFileSystems", {u"\\Device\\MntFsA", u"\\Device\\MntFsB"}), STATUS_SUCCESS);
        fsA_ = fileSystems_.Device(u"\\Device\\MntFsA");
        fsB_ = fileSystems_.Device(u"\\Device\\MntFsB");
        // The type is set before registering, so both devices join the disk file systems that a
        // disk's mount is offered to.
        for (PDEVICE_OBJECT fs : {fsA_, fsB_}) {
            fs->DeviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
            IoRegisterFileSystem(fs);
        }
        ASSERT_EQ(disks_.Load(u"MntDisks"), STATUS_SUCCESS);
        // The parameter selects the filtered run: only then is the filter driver loaded and does
        // every major function get a handler.
        if (GetParam()) {
            ASSERT_EQ(filters_.Load(u"MntFilter"), STATUS_SUCCESS);
            for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
                // Each request is recorded and passed to the device the filter is attached to;
                // skipping the stack location gives the lower driver the same parameters the
                // filter got, so mounts and creates reach the disk unchanged.
                filters_.Handlers[static_cast<UCHAR>(major)] = [this](PDEVICE_OBJECT device, PIRP irp) {
                    filters_.Record(device, irp);
                    IoSkipCurrentIrpStackLocation(irp);
                    return IoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
                };
            }
        }
        // Last, so in filtered runs the filter driver is already loaded when the disk gets its
        // filter device.
        NewDisk();
    }
    void TearDown() override {
        // The disk and its filter device go before their drivers are unloaded: the filter driver
        // before the disk driver below it, and the file systems last.
        RemoveDisk();
        if (GetParam()) {
            EXPECT_TRUE(filters_.Unload());
        }
        EXPECT_TRUE(disks_.Unload());
        EXPECT_TRUE(fileSystems_.Unload());
        KernelTest::TearDown();
    }

    // A fresh disk (with its filter in the filtered runs): a new, unmounted VPB.
    void NewDisk() {
        // Each disk gets the next name: the first call makes \Device\MntDisk0, the next
        // \Device\MntDisk1, so a replacement never takes the name of the disk it replaces.
        std::u16string name = u"\\Device\\MntDisk" + std::u16string(1, static_cast<char16_t>(u'0' + diskCount_++));
        disk_ = CreateNamedDevice(disks_.Object(), name, FILE_DEVICE_DISK);
        // Cleared as a driver does once a device is ready, since the disk is used at once, by
        // attach or by open.
        disk_->Flags &= ~DO_DEVICE_INITIALIZING;
        diskName_ = name;
        top_ = disk_;
        if (GetParam()) {
            filter_ = CreateNamedDevice(filters_.Object(), u"", FILE_DEVICE_DISK);
            filter_->Flags &= ~DO_DEVICE_INITIALIZING;
            // Attaching returns the device actually attached to, the top of the disk's stack at
            // that moment; with nothing yet above the disk that must be disk_ itself.
            ASSERT_EQ(IoAttachDeviceToDeviceStack(filter_, disk_), disk_);
            top_ = filter_;
        }
    }
    // Undoes NewDisk: the filter is detached (IoDetachDevice takes the lower device) and deleted
    // before the disk. filter_ is nulled so the check tells whether the current disk has a filter.
    void RemoveDisk() {
        if (filter_ != nullptr) {
            IoDetachDevice(disk_);
            IoDeleteDevice(filter_);
            filter_ = nullptr;
        }
        IoDeleteDevice(disk_);
        disk_ = nullptr;
    }

    // Records the offer, then, if a gate is set, blocks until it is signalled, so a second mount
    // of the same disk can be watched meanwhile. A non-success answer completes at once and leaves
    // the VPB alone.
    NTSTATUS OnMount(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        PVPB vpb = location->Parameters.MountVolume.Vpb;
        std::string name = device == fsA_ ? "A" : device == fsB_ ? "B" : "?";
        mounts_.push_back(Mount{name, vpb, location->Parameters.MountVolume.DeviceObject, vpb->RealDevice,
                                irp->RequestorMode});
        if (mountGate_ != nullptr) {
            KeWaitForSingleObject(mountGate_, Executive, KernelMode, FALSE, nullptr);
        }
        NTSTATUS answer = name == "A" ? answerA_ : answerB_;
        if (answer != STATUS_SUCCESS) {
            return Complete(irp, answer);
        }
        PDEVICE_OBJECT volume = nullptr;
        // On success it makes an unnamed volume device of the file system driver and hands it over
        // through vpb->DeviceObject, which is where later opens of the disk are sent.
        EXPECT_EQ(IoCreateDevice(fileSystems_.Object(), 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume),
                  STATUS_SUCCESS);
        // One stack location more than the device mounted on, so a request sent to the volume can
        // be passed down the disk's stack: over a filter with StackSize 2 the volume gets 3.
        volume->StackSize = static_cast<CHAR>(location->Parameters.MountVolume.DeviceObject->StackSize + 1);
        volume->Flags &= ~DO_DEVICE_INITIALIZING;
        static const char16_t kLabel[] = u"MNTVOL";
        // The label is copied without its terminator: kLabel holds seven char16_t, so
        // VolumeLabelLength is 14 - 2 = 12 bytes, six characters.
        std::copy(std::begin(kLabel), std::end(kLabel) - 1, reinterpret_cast<char16_t*>(vpb->VolumeLabel));
        vpb->VolumeLabelLength = sizeof(kLabel) - sizeof(char16_t);
        vpb->SerialNumber = kSerial;
        vpb->DeviceObject = volume;
        volumes_.push_back(volume);
        return Complete(irp, STATUS_SUCCESS);
    }
    // Records the verify and answers with verifyAnswer_, which is success unless a test sets it.
    // It never touches the VPB, so the fresh VPB the tests see after a failed verify is not made
    // here.
    NTSTATUS OnVerify(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        verifies_.push_back(Verify{device, location->Parameters.VerifyVolume.Vpb,
                                   location->Parameters.VerifyVolume.DeviceObject, location->Flags});
        return Complete(irp, verifyAnswer_);
    }
    // The file systems in the order they were offered a mount since mounts_ was last cleared, e.g.
    // {"B", "A"} when B refused and A was asked next.
    std::vector<std::string> Offered() const {
        std::vector<std::string> names;
        for (const auto& mount : mounts_) {
            names.push_back(mount.FileSystem);
        }
        return names;
    }
    // Reads the flag on the VPB the disk currently points at, not on top_.
    bool Mounted() const { return (disk_->Vpb->Flags & VPB_MOUNTED) != 0; }

    TestDriver fileSystems_;
    TestDriver disks_;
    TestDriver filters_;
    PDEVICE_OBJECT fsA_ = nullptr;
    PDEVICE_OBJECT fsB_ = nullptr;
    PDEVICE_OBJECT disk_ = nullptr;
    PDEVICE_OBJECT filter_ = nullptr;
    PDEVICE_OBJECT top_ = nullptr;  // the top of the disk's stack
    std::u16string diskName_;
    int diskCount_ = 0;
    // Both start as unrecognized, so no file system accepts a mount until a test sets one of them
    // to success.
    NTSTATUS answerA_ = STATUS_UNRECOGNIZED_VOLUME;
    NTSTATUS answerB_ = STATUS_UNRECOGNIZED_VOLUME;
    NTSTATUS verifyAnswer_ = STATUS_SUCCESS;
    // When set, OnMount waits on it after recording the offer and before answering.
    PKEVENT mountGate_ = nullptr;
    std::vector<Mount> mounts_;
    std::vector<Verify> verifies_;
    // Each volume device a successful mount created, in order.
    std::vector<PDEVICE_OBJECT> volumes_;
};

// Each test runs twice, Plain (the disk alone) and Filtered (a filter device above it).
INSTANTIATE_TEST_SUITE_P(Stacks, MountTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Filtered" : "Plain"; });

TEST_P(MountTest, TheFileSystemsOfTheDiskTypeAreAskedUntilOneAnswersOtherThanUnrecognized) {
    struct Case {
        const char* what;
        NTSTATUS a, b;
        std::vector<std::string> offered;
        NTSTATUS result;
        const char* mountedBy;  // null: not mounted
    } const cases[] = {
        {"B passes it on, A accepts", STATUS_SUCCESS, STATUS_UNRECOGNIZED_VOLUME, {"B", "A"}, STATUS_SUCCESS, "A"},
        {"B accepts; A is not asked", STATUS_UNRECOGNIZED_VOLUME, STATUS_SUCCESS, {"B"}, STATUS_SUCCESS, "B"},
        {"B's error stops the scan", STATUS_SUCCESS, kDiskCorrupt, {"B"}, STATUS_UNSUCCESSFUL, nullptr},
        {"nobody recognises it", STATUS_UNRECOGNIZED_VOLUME, STATUS_UNRECOGNIZED_VOLUME, {"B", "A"},
         STATUS_UNSUCCESSFUL, nullptr},
    };
    // Each case starts from a fresh, unmounted disk (NewDisk at the end of the case before) and
    // empty records.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answerA_ = c.a;
        answerB_ = c.b;
        mounts_.clear();
        volumes_.clear();
        // The verify of an unmounted disk makes it mount. When B fails with kDiskCorrupt, A is not
        // asked and the verify returns STATUS_UNSUCCESSFUL, not B's status.
        EXPECT_EQ(IoVerifyVolume(disk_, FALSE), c.result);
        EXPECT_EQ(Offered(), c.offered);
        // Every offer, refused or not, is checked, so the parameters hold for each file system the
        // scan reached.
        for (const Mount& mount : mounts_) {
            // The VPB of the disk, the top of its stack to mount on, the disk as the real device.
            EXPECT_EQ(mount.Vpb, disk_->Vpb);
            EXPECT_EQ(mount.DeviceObject, top_);
            EXPECT_EQ(mount.RealDevice, disk_);
            EXPECT_EQ(mount.Mode, KernelMode);
        }
        if (c.mountedBy != nullptr) {
            ASSERT_EQ(volumes_.size(), 1u);
            EXPECT_EQ(mounts_.back().FileSystem, c.mountedBy);
            EXPECT_TRUE(Mounted());
            EXPECT_EQ(disk_->Vpb->DeviceObject, volumes_[0]);
            EXPECT_EQ(disk_->Vpb->SerialNumber, kSerial);
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(disk_->Vpb->VolumeLabel),
                                     disk_->Vpb->VolumeLabelLength / sizeof(WCHAR)),
                      u"MNTVOL");
            // A mount through IoVerifyVolume leaves no reference on the VPB, unlike a file open in
            // the next test.
            EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
            // A second verify of an unchanged volume asks its file system only.
            mounts_.clear();
            EXPECT_EQ(IoVerifyVolume(disk_, FALSE), STATUS_SUCCESS);
            EXPECT_TRUE(mounts_.empty());
        } else {
            EXPECT_FALSE(Mounted());
            EXPECT_EQ(disk_->Vpb->DeviceObject, nullptr);
        }
        // The disk is replaced rather than unmounted, so the next case sees a fresh VPB.
        RemoveDisk();
        NewDisk();
    }
}

TEST_P(MountTest, OpensMountThroughTheStackAndADirectOpenDoesNot) {
    answerA_ = STATUS_SUCCESS;
    Program app("app");
    // A direct open of the disk (no name, attribute access only) goes down its stack unmounted.
    Program::OpenArgs direct;
    direct.Access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    Program::Opened device = app.Open(diskName_, direct);
    ASSERT_EQ(device.Status, STATUS_SUCCESS);
    EXPECT_TRUE(mounts_.empty());
    EXPECT_FALSE(Mounted());
    // The create reached the disk driver itself and, in filtered runs, passed through the filter
    // on the way.
    EXPECT_EQ(disks_.Majors(), std::vector<UCHAR>{IRP_MJ_CREATE});
    EXPECT_EQ(filters_.Majors(), GetParam() ? std::vector<UCHAR>{IRP_MJ_CREATE} : std::vector<UCHAR>{});

    // A file open mounts the volume and goes to the file system's volume device.
    fileSystems_.Take();
    Program::Opened file = app.Open(diskName_ + u"\\dir\\f");
    ASSERT_EQ(file.Status, STATUS_SUCCESS);
    EXPECT_EQ(Offered(), (std::vector<std::string>{"B", "A"}));
    ASSERT_EQ(volumes_.size(), 1u);
    // The mount was offered the top of the stack, the filter device in filtered runs.
    EXPECT_EQ(mounts_.back().DeviceObject, top_);
    auto seen = fileSystems_.Take();
    ASSERT_EQ(seen.size(), 1u);
    // The create went to the volume device the mount made, while the file object names the disk as
    // its device and holds the disk's VPB, which counts the open.
    EXPECT_EQ(seen[0].Device, volumes_[0]);
    EXPECT_EQ(seen[0].File->DeviceObject, disk_);
    EXPECT_EQ(seen[0].File->Vpb, disk_->Vpb);
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 1u);
    EXPECT_EQ(app.Close(file.Handle), STATUS_SUCCESS);
    EXPECT_EQ(app.Close(device.Handle), STATUS_SUCCESS);
    // Closing both handles brings the count back to 0; the direct open never counted.
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
}

TEST_P(MountTest, AVerifyThatFailsGivesTheDeviceAFreshVpbAndMountsAgain) {
    answerA_ = STATUS_SUCCESS;
    Program app("app");
    Program::Opened file = app.Open(diskName_ + u"\\f");
    ASSERT_EQ(file.Status, STATUS_SUCCESS);
    // What the first open mounted; the loop makes fresh VPBs, and the end checks that the open
    // file still uses these.
    PVPB old = disk_->Vpb;
    PDEVICE_OBJECT oldVolume = old->DeviceObject;
    PFILE_OBJECT openFile = fileSystems_.Take().at(0).File;

    struct Case {
        const char* what;
        NTSTATUS verify;
        NTSTATUS remount;  // A's answer to the remount
        NTSTATUS result;
    } const cases[] = {
        {"another volume, which A mounts", STATUS_WRONG_VOLUME, STATUS_SUCCESS, STATUS_WRONG_VOLUME},
        {"the medium is unreadable, and nobody mounts it", kDiskCorrupt, STATUS_UNRECOGNIZED_VOLUME,
         STATUS_WRONG_VOLUME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a mounted volume to verify; after a remount that failed, A mounts it
        // again first.
        if (!Mounted()) {
            answerA_ = STATUS_SUCCESS;
            ASSERT_EQ(IoVerifyVolume(disk_, FALSE), STATUS_SUCCESS);
        }
        PVPB before = disk_->Vpb;
        PDEVICE_OBJECT volume = before->DeviceObject;
        verifyAnswer_ = c.verify;
        answerA_ = c.remount;
        mounts_.clear();
        verifies_.clear();
        // TRUE asks for raw mounts to be allowed. verifyAnswer_ fails the verify, and the result
        // is STATUS_WRONG_VOLUME whether or not the remount succeeds.
        EXPECT_EQ(IoVerifyVolume(disk_, TRUE), c.result);
        // The verify went to the volume's file system, with the raw-mount flag asked for.
        ASSERT_EQ(verifies_.size(), 1u);
        EXPECT_EQ(verifies_[0].Device, volume);
        EXPECT_EQ(verifies_[0].Vpb, before);
        EXPECT_EQ(verifies_[0].DeviceObject, volume);
        EXPECT_EQ(verifies_[0].Flags & SL_ALLOW_RAW_MOUNT, SL_ALLOW_RAW_MOUNT);
        // A fresh VPB was offered to the file systems; the old one still names its volume.
        EXPECT_NE(disk_->Vpb, before);
        EXPECT_EQ(disk_->DeviceObjectExtension->Vpb, disk_->Vpb);
        EXPECT_EQ(disk_->Vpb->RealDevice, disk_);
        // The old VPB keeps its volume device and its mounted flag; the open file relies on this
        // at the end.
        EXPECT_EQ(before->DeviceObject, volume);
        EXPECT_NE(before->Flags & VPB_MOUNTED, 0);
        EXPECT_EQ(Offered(), (std::vector<std::string>{"B", "A"}));
        for (const Mount& mount : mounts_) {
            EXPECT_EQ(mount.Vpb, disk_->Vpb);
            EXPECT_EQ(mount.DeviceObject, top_);
        }
        // The fresh VPB is mounted only when A accepts the remount.
        EXPECT_EQ(Mounted(), c.remount == STATUS_SUCCESS);
    }
    // The file opened on the first volume still goes there.
    EXPECT_EQ(openFile->Vpb, old);
    // Requests on the open file still resolve to the first volume device, and its VPB counts that
    // file until it closes.
    EXPECT_EQ(IoGetRelatedDeviceObject(openFile), oldVolume);
    EXPECT_EQ(old->ReferenceCount, 1u);
    EXPECT_EQ(app.Close(file.Handle), STATUS_SUCCESS);
    EXPECT_EQ(old->ReferenceCount, 0u);
}

TEST_P(MountTest, AVerifyWithoutMemoryForAFreshVpbLeavesTheVolumeAsItWas) {
    answerA_ = STATUS_SUCCESS;
    ASSERT_EQ(IoVerifyVolume(disk_, FALSE), STATUS_SUCCESS);
    PVPB vpb = disk_->Vpb;
    verifyAnswer_ = STATUS_WRONG_VOLUME;
    mounts_.clear();
    {
        // While this object lives, the fault site named IoVerifyVolume fails, so the fresh VPB the
        // wrong-volume answer calls for can't be had: the verify returns
        // STATUS_INSUFFICIENT_RESOURCES and no mount is offered.
        platform::fault::Scoped fail(platform::fault::FailSite("IoVerifyVolume"));
        EXPECT_EQ(IoVerifyVolume(disk_, FALSE), STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_EQ(disk_->Vpb, vpb);
    EXPECT_TRUE(Mounted());
    EXPECT_TRUE(mounts_.empty());
}

TEST_P(MountTest, ADeviceWithoutAVpbCannotBeVerified) {
    // A FILE_DEVICE_UNKNOWN device is made without a VPB, as the assert checks; verifying it fails
    // before any file system is asked.
    PDEVICE_OBJECT plain = CreateNamedDevice(disks_.Object(), u"\\Device\\MntPlain", FILE_DEVICE_UNKNOWN);
    ASSERT_EQ(plain->Vpb, nullptr);
    EXPECT_EQ(IoVerifyVolume(plain, FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(mounts_.empty());
    IoDeleteDevice(plain);
}

class MountConcurrencyTest : public MountTest {};

INSTANTIATE_TEST_SUITE_P(Stacks, MountConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Filtered" : "Plain"; });

TEST_P(MountConcurrencyTest, MountsOfOneDeviceAreSerialised) {
    // Two threads verify the same unmounted disk while the file system's mount is held up: the
    // second waits for the first, then finds the volume mounted.
    answerB_ = STATUS_SUCCESS;
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    mountGate_ = &gate;
    // Both start as STATUS_PENDING, so a thread that never set its result would show.
    NTSTATUS results[2] = {STATUS_PENDING, STATUS_PENDING};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.push_back(platform::StartThread("verify", [&, i] { results[i] = IoVerifyVolume(disk_, FALSE); }));
    }
    // Once the threads are idle, one mount is recorded: the first thread is held in OnMount at the
    // gate, and the second has reached no file system.
    platform::clock::WaitForIdle();
    EXPECT_EQ(mounts_.size(), 1u);
    // A notification event stays set once set, so every mount waiting on it goes on.
    KeSetEvent(&gate, 0, FALSE);
    for (auto& thread : threads) {
        thread.join();
    }
    // Cleared before gate goes out of scope, so no later mount waits on it.
    mountGate_ = nullptr;
    EXPECT_EQ(results[0], STATUS_SUCCESS);
    EXPECT_EQ(results[1], STATUS_SUCCESS);
    // Still one mount and one volume: the second verify found the volume mounted and offered no
    // mount.
    EXPECT_EQ(mounts_.size(), 1u);
    EXPECT_EQ(volumes_.size(), 1u);
    EXPECT_TRUE(Mounted());
}

}  // namespace
