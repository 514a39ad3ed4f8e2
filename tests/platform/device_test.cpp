// Drivers and devices: loading and unloading, device objects as IoCreateDevice makes them,
// deletion deferred while files are open, file-system registration (seen through the order in
// which mounts offer a volume to file systems), mounting, and device stacks.

#include <algorithm>
#include <string>
#include <vector>

#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::CreateLink;
using vintafs::test::CreateNamedDevice;
using vintafs::test::DeleteLink;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::TookViolation;

// Converts each UTF-16 unit to one char, which is enough for the ASCII device names here; e.g.
// u"\\Device\\FsA" becomes "\\Device\\FsA" for traces and vector comparisons.
std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

// Fills in IoStatus before completing, since completion reads it, and returns the same status so a
// dispatch handler can end with `return Complete(...)`.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Until the platform offers IoAttachDeviceToDeviceStack, tests link a stack as it would.
void Attach(PDEVICE_OBJECT upper, PDEVICE_OBJECT lower) {
    // With this link, IoGetAttachedDevice on the lower device walks up to `upper`, so requests
    // aimed at the lower device reach the top of the stack.
    lower->AttachedDevice = upper;
    // The back link lets the platform see that `upper` still sits on `lower` when it is deleted,
    // which is what raises "device-attached".
    upper->DeviceObjectExtension->AttachedTo = lower;
    // An IRP sent to the top needs one stack location per device below it too: a lower StackSize
    // of 1 gives the upper device 2, as StackTest checks.
    upper->StackSize = static_cast<CHAR>(lower->StackSize + 1);
}

// Clears both links but leaves StackSize; run from the filter's unload so deleting the upper
// device no longer finds it attached.
void Detach(PDEVICE_OBJECT upper, PDEVICE_OBJECT lower) {
    lower->AttachedDevice = nullptr;
    upper->DeviceObjectExtension->AttachedTo = nullptr;
}

// Adds nothing to KernelTest; each test gets the kernel fixture's setup and teardown under this
// name.
class DeviceTest : public KernelTest {};

// Every case is created inside DriverEntry, so all of them lose DO_DEVICE_INITIALIZING when it
// returns; the table pairs each device type with the sector size and VPB the platform gives it.
TEST_F(DeviceTest, CreatedDevicesAreFilledInAndListedNewestFirst) {
    struct Case {
        std::u16string_view Name;
        DEVICE_TYPE Type;
        ULONG Extension;
        bool Exclusive;
        USHORT SectorSize;
        bool Vpb;
    };
    // Disk, CD-ROM, tape and virtual-disk types get a VPB; unknown and file-system types do not.
    // Disk types get 512-byte sectors, CD types 2048, the rest 0. The empty name makes an unnamed
    // device.
    const Case cases[] = {
        {u"\\Device\\DevUnknown", FILE_DEVICE_UNKNOWN, 40, true, 0, false},
        {u"", FILE_DEVICE_DISK, 0, false, 512, true},
        {u"\\Device\\DevCd", FILE_DEVICE_CD_ROM, 8, false, 2048, true},
        {u"\\Device\\DevCdFs", FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false, 2048, false},
        {u"\\Device\\DevDiskFs", FILE_DEVICE_DISK_FILE_SYSTEM, 0, false, 512, false},
        {u"\\Device\\DevTape", FILE_DEVICE_TAPE, 0, false, 0, true},
        {u"\\Device\\DevVirtual", FILE_DEVICE_VIRTUAL_DISK, 16, false, 512, true},
    };
    // Holds devices in creation order; reversed below to match the driver's list.
    std::vector<PDEVICE_OBJECT> created;
    TestDriver driver;
    // Captures by reference because Entry runs during Load and fills `created` from inside
    // DriverEntry.
    driver.Entry = [&](PDRIVER_OBJECT object) {
        for (const Case& c : cases) {
            created.push_back(CreateNamedDevice(object, c.Name, c.Type, c.Extension, c.Exclusive));
        }
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(driver.Load(u"DevFields"), STATUS_SUCCESS);
    // Made after Load has returned, so the platform leaves it initializing, as the check below
    // shows.
    PDEVICE_OBJECT late = CreateNamedDevice(driver.Object(), u"\\Device\\DevLate");

    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        PDEVICE_OBJECT device = created[i];
        SCOPED_TRACE(Narrow(c.Name));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->Type, IO_TYPE_DEVICE);
        // Size includes the extension: a 40-byte extension gives sizeof(DEVICE_OBJECT) + 40.
        EXPECT_EQ(device->Size, sizeof(DEVICE_OBJECT) + c.Extension);
        EXPECT_EQ(device->DriverObject, driver.Object());
        EXPECT_EQ(device->DeviceType, c.Type);
        // A device nothing is attached to needs one stack location, and with no file open it has
        // no references.
        EXPECT_EQ(device->StackSize, 1);
        EXPECT_EQ(device->ReferenceCount, 0);
        EXPECT_EQ(device->AttachedDevice, nullptr);
        EXPECT_EQ(device->SectorSize, c.SectorSize);
        // DriverEntry's devices stop initializing when it returns.
        EXPECT_EQ(device->Flags, (c.Exclusive ? ULONG(DO_EXCLUSIVE) : 0) | (c.Name.empty() ? 0 : DO_DEVICE_HAS_NAME));
        // A zero-sized extension gives a null pointer; a non-zero one must come back zero-filled
        // over all of its bytes.
        if (c.Extension == 0) {
            EXPECT_EQ(device->DeviceExtension, nullptr);
        } else {
            ASSERT_NE(device->DeviceExtension, nullptr);
            auto* bytes = static_cast<const UCHAR*>(device->DeviceExtension);
            EXPECT_TRUE(std::all_of(bytes, bytes + c.Extension, [](UCHAR b) { return b == 0; }));
        }
        // The object extension points back at its device and starts unattached with no flags set.
        ASSERT_NE(device->DeviceObjectExtension, nullptr);
        EXPECT_EQ(device->DeviceObjectExtension->DeviceObject, device);
        EXPECT_EQ(device->DeviceObjectExtension->AttachedTo, nullptr);
        EXPECT_EQ(device->DeviceObjectExtension->ExtensionFlags, 0u);
        if (c.Vpb) {
            ASSERT_NE(device->Vpb, nullptr);
            EXPECT_EQ(device->Vpb->Type, IO_TYPE_VPB);
            EXPECT_EQ(device->Vpb->RealDevice, device);
            EXPECT_EQ(device->Vpb->DeviceObject, nullptr);
            EXPECT_EQ(device->Vpb->Flags & VPB_MOUNTED, 0);
            EXPECT_EQ(device->Vpb->ReferenceCount, 0u);
        } else {
            EXPECT_EQ(device->Vpb, nullptr);
        }
    }
    // A device made after DriverEntry is the driver's to finish.
    EXPECT_EQ(late->Flags, ULONG(DO_DEVICE_INITIALIZING | DO_DEVICE_HAS_NAME));

    // Walks the driver's singly linked device list from its head through NextDevice.
    std::vector<PDEVICE_OBJECT> listed;
    for (PDEVICE_OBJECT device = driver.Object()->DeviceObject; device != nullptr; device = device->NextDevice) {
        listed.push_back(device);
    }
    // `late` was created last, so after reversal it comes first: the list is newest first.
    created.push_back(late);
    std::reverse(created.begin(), created.end());
    EXPECT_EQ(listed, created);
    EXPECT_TRUE(driver.Unload());
}

// The same service name is loaded as an ordinary driver and as a file system; only the name's
// prefix, \Driver or \FileSystem, differs.
TEST_F(DeviceTest, DriverObjectsAreNamedAfterTheirServiceAndStartWithTheDefaultDispatch) {
    struct Case {
        bool FileSystem;
        std::u16string_view Name;
    };
    for (const Case& c : {Case{false, u"\\Driver\\DevNamed"}, Case{true, u"\\FileSystem\\DevNamed"}}) {
        SCOPED_TRACE(c.FileSystem);
        // Accumulates over every major function, so one slot that is not the default fails the
        // single expectation below.
        bool dispatchWasDefault = true;
        // A captureless lambda, so it converts to PDRIVER_INITIALIZE; it sets no MajorFunction
        // slot, and its unload deletes nothing.
        PDRIVER_INITIALIZE entry = [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
            driver->DriverUnload = [](PDRIVER_OBJECT) {};
            PDEVICE_OBJECT device = nullptr;
            return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        };
        // Calls the platform loader directly with the raw entry and the file-system flag.
        auto loaded = platform::drivers::Load(L"DevNamed", entry, c.FileSystem);
        ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
        PDRIVER_OBJECT driver = loaded.Driver;
        EXPECT_EQ(driver->Type, IO_TYPE_DRIVER);
        EXPECT_EQ(Narrow(vintafs::test::Text(&driver->DriverName)), Narrow(c.Name));
        ASSERT_NE(driver->DriverExtension, nullptr);
        EXPECT_EQ(driver->DriverExtension->DriverObject, driver);

        // Every slot DriverEntry left alone fails the request as an invalid device request.
        PDEVICE_OBJECT device = driver->DeviceObject;
        // Covers 0 through IRP_MJ_MAXIMUM_FUNCTION inclusive; UCHAR holds that range.
        for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
            // Sized to the device's StackSize, which is 1 for this unattached device.
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            // Returning STATUS_MORE_PROCESSING_REQUIRED on success, error and cancel halts
            // completion, so the IRP stays with the test to read IoStatus and release with
            // IoFreeIrp.
            IoSetCompletionRoutine(irp,
                                   [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
                                   nullptr, TRUE, TRUE, TRUE);
            // The next location becomes the device's current one once IoCallDriver passes the IRP
            // down.
            IoGetNextIrpStackLocation(irp)->MajorFunction = major;
            NTSTATUS status = IoCallDriver(device, irp);
            // Both the value IoCallDriver returns and the status left in the IRP must be the
            // invalid-device-request status.
            dispatchWasDefault &= status == STATUS_INVALID_DEVICE_REQUEST &&
                                  irp->IoStatus.Status == STATUS_INVALID_DEVICE_REQUEST;
            IoFreeIrp(irp);
        }
        EXPECT_TRUE(dispatchWasDefault);
        // This driver's unload deletes nothing: its device is left behind.
        EXPECT_VIOLATION(EXPECT_TRUE(platform::drivers::Unload(driver)), "driver-device-left");
        // The device survives the unload and must be deleted by hand.
        IoDeleteDevice(device);
    }
}

// A DriverEntry that fails yet leaves a device and a link behind must have both reported, and the
// driver object must not be kept.
TEST_F(DeviceTest, WhatAFailedDriverEntryLeavesIsReported) {
    PDEVICE_OBJECT left = nullptr;
    TestDriver driver;
    driver.Entry = [&](PDRIVER_OBJECT object) {
        left = CreateNamedDevice(object, u"\\Device\\DevLeftBehind");
        CreateLink(u"\\??\\DevLeftBehind", u"\\Device\\DevLeftBehind");
        return STATUS_DRIVER_INTERNAL_ERROR;
    };
    // The load passes the driver's own failure status through; the leftover device is one
    // violation and the leftover link a second, taken separately.
    EXPECT_VIOLATION(EXPECT_EQ(driver.Load(u"DevFails"), STATUS_DRIVER_INTERNAL_ERROR), "driver-device-left");
    EXPECT_TRUE(TookViolation("driver-link-left"));
    // No driver object remains after a failed load.
    EXPECT_EQ(driver.Object(), nullptr);
    // What the driver should have removed, the test does.
    EXPECT_EQ(DeleteLink(u"\\??\\DevLeftBehind"), STATUS_SUCCESS);
    IoDeleteDevice(left);

    // A driver that deletes its device before failing raises no violation; only its status comes
    // back.
    TestDriver tidy;
    tidy.Entry = [](PDRIVER_OBJECT object) {
        PDEVICE_OBJECT device = CreateNamedDevice(object, u"\\Device\\DevTidy");
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    };
    EXPECT_EQ(tidy.Load(u"DevTidy"), STATUS_INSUFFICIENT_RESOURCES);
}

// A driver with one device that a program opens.
class OpenDeviceTest : public KernelTest {
protected:
    // A failed load stops SetUp, and the test body is then skipped, so device_ is set whenever a
    // test runs.
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(driver_.Load(u"DevOpen", {u"\\Device\\DevOpen"}), STATUS_SUCCESS);
        device_ = driver_.Device(u"\\Device\\DevOpen");
    }

    TestDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    // Opens and closes files the way a program would, giving the handles the tests hold.
    Program app_{"app"};
};

TEST_F(OpenDeviceTest, ADeletedDeviceLosesItsNameAtOnceAndGoesWithItsLastFile) {
    Program::Opened opened = app_.Open(u"\\Device\\DevOpen");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    // An open file holds one reference on the device it was opened on.
    EXPECT_EQ(device_->ReferenceCount, 1);

    // Deleting while a file is open unlinks the device from its driver at once but only marks it
    // delete-pending; the object itself stays for the open file.
    IoDeleteDevice(device_);
    EXPECT_EQ(driver_.Object()->DeviceObject, nullptr);
    EXPECT_NE(device_->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING, 0u);
    // The name is gone at once, so a new open by name fails.
    EXPECT_EQ(app_.Open(u"\\Device\\DevOpen").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    Program::OpenArgs relative;
    relative.Root = opened.Handle;
    // An open relative to the still-open file is refused because its device is being deleted.
    EXPECT_EQ(app_.Open(u"inside", relative).Status, STATUS_NO_SUCH_DEVICE);

    // The open file keeps working, and its cleanup and close still reach the driver.
    driver_.Take();
    // Closing the last handle sends cleanup and then close to the driver, and the device goes with
    // it.
    EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);
    EXPECT_EQ(driver_.Majors(), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // Unload succeeds: the deleted device left with its last file.
    EXPECT_TRUE(driver_.Unload());
}

TEST_F(OpenDeviceTest, UnloadingWithADeletedDeviceStillOpenIsReportedAndTheFileClosesLater) {
    Program::Opened opened = app_.Open(u"\\Device\\DevOpen");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    // Unloading while a file is open on the driver's device is reported as "driver-device-open".
    EXPECT_VIOLATION(EXPECT_TRUE(driver_.Unload()), "driver-device-open");
    // The driver object outlives its unload as long as a device of it does.
    EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);
}

TEST_F(OpenDeviceTest, AnExclusiveDeviceHasOneOpenAtATime) {
    // Made after Load, so it starts initializing, and opens fail until the flag is cleared.
    PDEVICE_OBJECT exclusive =
        CreateNamedDevice(driver_.Object(), u"\\Device\\DevExclusive", FILE_DEVICE_UNKNOWN, 0, true);
    EXPECT_EQ(app_.Open(u"\\Device\\DevExclusive").Status, STATUS_NO_SUCH_DEVICE) << "still initializing";
    exclusive->Flags &= ~DO_DEVICE_INITIALIZING;
    Program::Opened first = app_.Open(u"\\Device\\DevExclusive");
    ASSERT_EQ(first.Status, STATUS_SUCCESS);
    // A second open while the first is held is refused; after the close, a new open succeeds.
    EXPECT_EQ(app_.Open(u"\\Device\\DevExclusive").Status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(app_.Close(first.Handle), STATUS_SUCCESS);
    Program::Opened again = app_.Open(u"\\Device\\DevExclusive");
    EXPECT_EQ(again.Status, STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(again.Handle), STATUS_SUCCESS);
    EXPECT_TRUE(driver_.Unload());
}

// The second delete is reported rather than acted on, and Unload still succeeds afterwards.
TEST_F(DeviceTest, DeletingADeviceTwiceIsReported) {
    TestDriver driver;
    ASSERT_EQ(driver.Load(u"DevTwice", {u"\\Device\\DevTwice"}), STATUS_SUCCESS);
    PDEVICE_OBJECT device = driver.Device(u"\\Device\\DevTwice");
    IoDeleteDevice(device);
    EXPECT_VIOLATION(IoDeleteDevice(device), "device-double-delete");
    EXPECT_TRUE(driver.Unload());
}

TEST_F(DeviceTest, ReferencesToADeviceLeftAtUnloadAreReported) {
    PDEVICE_OBJECT referenced = nullptr;
    TestDriver driver;
    driver.Entry = [&](PDRIVER_OBJECT object) {
        // Takes a reference on the top of the new device's stack, which is the device itself since
        // nothing is attached.
        referenced = IoGetAttachedDeviceReference(CreateNamedDevice(object, u"\\Device\\DevReferenced"));
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(driver.Load(u"DevReferenced"), STATUS_SUCCESS);
    // The report of the leftover reference names the service.
    EXPECT_VIOLATION(EXPECT_TRUE(driver.Unload()), "DevReferenced");
    // Drops the reference the driver never gave back.
    ObDereferenceObject(referenced);
}

// A disk driver with one disk, and a file-system driver whose control devices the test registers.
class MountTest : public KernelTest {
protected:
    // The handler and unload hook must be set before Load; Load creates the four named control
    // devices, but none is registered until a test calls Register.
    void SetUp() override {
        KernelTest::SetUp();
        fileSystems_.Handlers[IRP_MJ_FILE_SYSTEM_CONTROL] = [this](PDEVICE_OBJECT device, PIRP irp) {
            return OnMount(device, irp);
        };
        // Unregisters each device still in registered_, so unloading does not delete a registered
        // file system.
        fileSystems_.OnUnload = [this](PDRIVER_OBJECT) {
            for (PDEVICE_OBJECT device : registered_) {
                IoUnregisterFileSystem(device);
            }
        };
        ASSERT_EQ(fileSystems_.Load(u"DevFileSystems", {u"\\Device\\FsA", u"\\Device\\FsB", u"\\Device\\FsLow",
                                                        u"\\Device\\FsLow2"}),
                  STATUS_SUCCESS);
        ASSERT_EQ(disks_.Load(u"DevDisks"), STATUS_SUCCESS);
        // Created after Load, so it starts initializing; the flag is cleared so opens reach it.
        disk_ = CreateNamedDevice(disks_.Object(), u"\\Device\\DevDisk", FILE_DEVICE_DISK);
        disk_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void TearDown() override {
        EXPECT_TRUE(disks_.Unload());
        EXPECT_TRUE(fileSystems_.Unload());
        KernelTest::TearDown();
    }

    // Makes a control device of the file-system driver, of `type`, and registers it.
    PDEVICE_OBJECT Register(std::u16string_view name, DEVICE_TYPE type, ULONG flags = 0) {
        // Reuses a control device Load already made under this name, or creates one and clears its
        // initializing flag; the type and flags, such as DO_LOW_PRIORITY_FILESYSTEM, are applied
        // before registering.
        PDEVICE_OBJECT device = fileSystems_.Device(name);
        if (device == nullptr) {
            device = CreateNamedDevice(fileSystems_.Object(), name, type);
            device->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        device->DeviceType = type;
        device->Flags |= flags;
        IoRegisterFileSystem(device);
        registered_.push_back(device);
        return device;
    }
    // `device` must be in registered_: erasing the end iterator is undefined behaviour.
    void Unregister(PDEVICE_OBJECT device) {
        IoUnregisterFileSystem(device);
        registered_.erase(std::find(registered_.begin(), registered_.end(), device));
    }

    // Checks that the mount request carries the disk's VPB and the top of the disk's stack, logs
    // which control device was offered, and declines unless that device is `accepts_`.
    NTSTATUS OnMount(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(location->MinorFunction, IRP_MN_MOUNT_VOLUME);
        EXPECT_EQ(location->Parameters.MountVolume.Vpb, disk_->Vpb);
        EXPECT_EQ(location->Parameters.MountVolume.DeviceObject, IoGetAttachedDevice(disk_));
        EXPECT_EQ(irp->RequestorMode, KernelMode);
        offered_.push_back(NameOf(device));
        if (device != accepts_) {
            return Complete(irp, STATUS_UNRECOGNIZED_VOLUME);
        }
        PDEVICE_OBJECT volume = nullptr;
        // The accepting file system makes an unnamed volume device to mount the disk.
        EXPECT_EQ(IoCreateDevice(fileSystems_.Object(), 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume),
                  STATUS_SUCCESS);
        // One location above the device it mounts on: a disk StackSize of 1 gives the volume 2.
        volume->StackSize = static_cast<CHAR>(location->Parameters.MountVolume.DeviceObject->StackSize + 1);
        // Leaving the flag set lets a test check that a volume still initializing after its mount
        // is reported.
        if (!leaveInitializing_) {
            volume->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        // Naming the volume in the VPB is what sends the volume's later opens to it.
        location->Parameters.MountVolume.Vpb->DeviceObject = volume;
        volume_ = volume;
        return Complete(irp, STATUS_SUCCESS);
    }

    // Maps a control device back to one of the four names Load made; any other device, such as
    // FsCd, gives "?".
    std::string NameOf(PDEVICE_OBJECT device) {
        for (auto name : {u"\\Device\\FsA", u"\\Device\\FsB", u"\\Device\\FsLow", u"\\Device\\FsLow2"}) {
            if (fileSystems_.Device(name) == device) {
                return Narrow(name);
            }
        }
        return "?";
    }

    // Clears the log, opens `name`, checks the status, closes on success, and returns the control
    // devices offered, in order.
    std::vector<std::string> OfferedBy(std::u16string_view name, NTSTATUS expected) {
        offered_.clear();
        Program::Opened opened = app_.Open(name);
        EXPECT_EQ(opened.Status, expected);
        if (NT_SUCCESS(opened.Status)) {
            EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);
        }
        return offered_;
    }

    TestDriver fileSystems_;
    TestDriver disks_;
    PDEVICE_OBJECT disk_ = nullptr;
    std::vector<PDEVICE_OBJECT> registered_;
    std::vector<std::string> offered_;
    // Null means every file system declines the mount.
    PDEVICE_OBJECT accepts_ = nullptr;
    PDEVICE_OBJECT volume_ = nullptr;
    bool leaveInitializing_ = false;
    Program app_{"app"};
};

// Registration takes one reference; a device of a type that is not a file system is not registered
// and gets none.
TEST_F(MountTest, MountsTryTheFileSystemsOfTheVolumeTypeNewestFirstAndLowPriorityLast) {
    PDEVICE_OBJECT a = Register(u"\\Device\\FsA", FILE_DEVICE_DISK_FILE_SYSTEM);
    Register(u"\\Device\\FsLow", FILE_DEVICE_DISK_FILE_SYSTEM, DO_LOW_PRIORITY_FILESYSTEM);
    Register(u"\\Device\\FsB", FILE_DEVICE_DISK_FILE_SYSTEM);
    Register(u"\\Device\\FsLow2", FILE_DEVICE_DISK_FILE_SYSTEM, DO_LOW_PRIORITY_FILESYSTEM);
    // A CD-ROM file system is never offered a disk volume.
    PDEVICE_OBJECT cd = CreateNamedDevice(fileSystems_.Object(), u"\\Device\\FsCd", FILE_DEVICE_CD_ROM_FILE_SYSTEM);
    IoRegisterFileSystem(cd);
    registered_.push_back(cd);
    PDEVICE_OBJECT notFs = CreateNamedDevice(fileSystems_.Object(), u"\\Device\\FsNot", FILE_DEVICE_UNKNOWN);
    IoRegisterFileSystem(notFs);
    EXPECT_EQ(a->ReferenceCount, 1);
    EXPECT_EQ(cd->ReferenceCount, 1);
    EXPECT_EQ(notFs->ReferenceCount, 0);

    // Ordinary file systems come newest first, FsB then FsA; the low-priority ones follow in
    // registration order, FsLow then FsLow2.
    EXPECT_EQ(OfferedBy(u"\\Device\\DevDisk\\f", STATUS_UNRECOGNIZED_VOLUME),
              (std::vector<std::string>{"\\Device\\FsB", "\\Device\\FsA", "\\Device\\FsLow", "\\Device\\FsLow2"}));
    // A mount that no one accepts leaves the VPB unreferenced and unmounted.
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
    EXPECT_EQ(disk_->Vpb->Flags & VPB_MOUNTED, 0);

    // Unregistering drops the reference and takes FsA out of the search.
    Unregister(a);
    EXPECT_EQ(a->ReferenceCount, 0);
    EXPECT_EQ(OfferedBy(u"\\Device\\DevDisk\\f", STATUS_UNRECOGNIZED_VOLUME),
              (std::vector<std::string>{"\\Device\\FsB", "\\Device\\FsLow", "\\Device\\FsLow2"}));

    // A file system that answers anything but "unrecognized" ends the search with that answer.
    fileSystems_.Handlers[IRP_MJ_FILE_SYSTEM_CONTROL] = [this](PDEVICE_OBJECT device, PIRP irp) {
        offered_.push_back(NameOf(device));
        // Every control device offered now answers write-protected.
        return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED);
    };
    EXPECT_EQ(OfferedBy(u"\\Device\\DevDisk\\f", STATUS_MEDIA_WRITE_PROTECTED),
              (std::vector<std::string>{"\\Device\\FsB"}));
}

TEST_F(MountTest, TheFileSystemThatMountsTheVolumeGetsItsOpens) {
    PDEVICE_OBJECT a = Register(u"\\Device\\FsA", FILE_DEVICE_DISK_FILE_SYSTEM);
    Register(u"\\Device\\FsB", FILE_DEVICE_DISK_FILE_SYSTEM);
    accepts_ = a;
    // Discards the requests logged before the open.
    fileSystems_.Take();

    Program::Opened file = app_.Open(u"\\Device\\DevDisk\\dir\\f");
    ASSERT_EQ(file.Status, STATUS_SUCCESS);
    // FsB is offered first and declines; FsA accepts.
    EXPECT_EQ(offered_, (std::vector<std::string>{"\\Device\\FsB", "\\Device\\FsA"}));
    ASSERT_NE(volume_, nullptr);
    EXPECT_EQ(disk_->Vpb->DeviceObject, volume_);
    EXPECT_NE(disk_->Vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 1u);
    // One open holds one reference on both the VPB and the disk.
    EXPECT_EQ(disk_->ReferenceCount, 1);
    auto seen = fileSystems_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_CREATE);
    EXPECT_EQ(seen[0].Device, volume_);
    // The file system gets the path left after the device name.
    EXPECT_EQ(Narrow(seen[0].FileName), "\\dir\\f");
    // The file object names the disk, while IoGetRelatedDeviceObject reaches the volume through
    // the VPB.
    EXPECT_EQ(seen[0].File->DeviceObject, disk_);
    EXPECT_EQ(seen[0].File->Vpb, disk_->Vpb);
    EXPECT_EQ(IoGetRelatedDeviceObject(seen[0].File), volume_);

    // The volume stays mounted: a second open goes straight to it.
    offered_.clear();
    Program::Opened second = app_.Open(u"\\Device\\DevDisk\\g");
    ASSERT_EQ(second.Status, STATUS_SUCCESS);
    EXPECT_TRUE(offered_.empty());
    // Each successful open adds one VPB reference.
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 2u);

    // A failed open gives its VPB reference back.
    fileSystems_.Handlers[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP irp) {
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    };
    EXPECT_EQ(app_.Open(u"\\Device\\DevDisk\\missing").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    // The count stays at 2: the failed open took no reference.
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 2u);
    // Erasing the handler restores the default create handling for the closes below.
    fileSystems_.Handlers.erase(IRP_MJ_CREATE);

    // Cleanup and close of files on the volume go to the file system.
    fileSystems_.Take();
    EXPECT_EQ(app_.Close(file.Handle), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(second.Handle), STATUS_SUCCESS);
    for (const auto& request : fileSystems_.Take()) {
        EXPECT_EQ(request.Device, volume_);
    }
    // With both files closed, the VPB and the disk are back to zero references.
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
    EXPECT_EQ(disk_->ReferenceCount, 0);
}

TEST_F(MountTest, AVolumeDeviceStillInitializingAfterItsMountIsReported) {
    accepts_ = Register(u"\\Device\\FsA", FILE_DEVICE_DISK_FILE_SYSTEM);
    leaveInitializing_ = true;
    Program::Opened file;
    // The open's status is not fixed here, so the file is closed only if the open succeeded.
    EXPECT_VIOLATION(file = app_.Open(u"\\Device\\DevDisk\\f"), "initializing");
    if (NT_SUCCESS(file.Status)) {
        EXPECT_EQ(app_.Close(file.Handle), STATUS_SUCCESS);
    }
}

TEST_F(MountTest, DeletingARegisteredFileSystemIsReportedAndTakesItOutOfTheQueue) {
    Register(u"\\Device\\FsA", FILE_DEVICE_DISK_FILE_SYSTEM);
    PDEVICE_OBJECT b = Register(u"\\Device\\FsB", FILE_DEVICE_DISK_FILE_SYSTEM);
    // Taken out of registered_ so the unload hook does not unregister a device already deleted.
    registered_.pop_back();
    // Deleting a registered file system is reported, and the device leaves the queue, so only FsA
    // is offered.
    EXPECT_VIOLATION(IoDeleteDevice(b), "device-registered");
    EXPECT_EQ(OfferedBy(u"\\Device\\DevDisk\\f", STATUS_UNRECOGNIZED_VOLUME),
              (std::vector<std::string>{"\\Device\\FsA"}));
}

// Stacks: an upper device attached over a named lower one.
class StackTest : public OpenDeviceTest {
protected:
    void SetUp() override {
        OpenDeviceTest::SetUp();
        ASSERT_EQ(filter_.Load(u"DevFilter"), STATUS_SUCCESS);
        // An empty name gives an unnamed device.
        upper_ = CreateNamedDevice(filter_.Object(), u"");
        upper_->Flags &= ~DO_DEVICE_INITIALIZING;
        Attach(upper_, device_);
        // The hook detaches before the filter's device goes; the last test clears it to see what
        // happens otherwise.
        filter_.OnUnload = [this](PDRIVER_OBJECT) { Detach(upper_, device_); };
    }
    void TearDown() override {
        // A test may already have unloaded the filter; the filter goes first, then the lower
        // driver, which OpenDeviceTest never unloads.
        if (filter_.Object() != nullptr) {
            EXPECT_TRUE(filter_.Unload());
        }
        EXPECT_TRUE(driver_.Unload());
        OpenDeviceTest::TearDown();
    }

    TestDriver filter_;
    PDEVICE_OBJECT upper_ = nullptr;
};

// IoGetAttachedDevice returns the top of the stack, whichever device it starts from.
TEST_F(StackTest, RequestsForTheLowerDeviceGoToTheTopOfItsStack) {
    EXPECT_EQ(IoGetAttachedDevice(device_), upper_);
    EXPECT_EQ(IoGetAttachedDevice(upper_), upper_);
    EXPECT_EQ(upper_->StackSize, 2);

    Program::Opened opened = app_.Open(u"\\Device\\DevOpen\\x");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    auto seen = filter_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Device, upper_);
    EXPECT_EQ(seen[0].File->DeviceObject, device_);
    EXPECT_EQ(IoGetRelatedDeviceObject(seen[0].File), upper_);
    // The lower driver receives nothing from this open.
    EXPECT_TRUE(driver_.Seen().empty());
    EXPECT_EQ(device_->ReferenceCount, 1);
    // The open's reference lands on the named lower device, not the upper one.
    EXPECT_EQ(upper_->ReferenceCount, 0);
    EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);
    EXPECT_EQ(filter_.Majors(), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(StackTest, DeletingADeviceThatIsStillInAStackIsReported) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device_);
    EXPECT_EQ(top, upper_);
    ObDereferenceObject(top);
    // With no detach at unload, the upper device is deleted while still attached, which is
    // reported as "device-attached".
    filter_.OnUnload = nullptr;
    EXPECT_VIOLATION(EXPECT_TRUE(filter_.Unload()), "device-attached");
    // The stack no longer names the deleted device.
    EXPECT_EQ(IoGetAttachedDevice(device_), device_);
}

}  // namespace
