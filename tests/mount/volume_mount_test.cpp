// The volume mount: what the I/O manager's mount request finds on the driver's disk devices, on
// foreign disks and behind filters.

#include <cstring>

#include "mount/disk_device.h"
#include "mount/mount_entry.h"
#include "mount/unmount.h"
#include "mount/volume_mount.h"
#include "platform/eventlog.h"
#include "support/start_fixture.h"

namespace vintafs::test {
namespace {

using namespace std::chrono_literals;

class VolumeMountTest : public StartTest {
protected:
    // Each disk made without a mount entry is looked up in the global mount-entry list again and
    // its entry removed if one turned up, then the disk device is deleted. The base tear-down runs
    // last, so its checks see these disks already gone.
    void TearDown() override {
        for (DCB* dcb : unmounted_) {
            // The mount-entry list is searched and changed inside a critical region, as the
            // driver's request paths do before taking its resources.
            KeEnterCriticalRegion();
            MountEntry* entry = FindMountEntryOfDcb(Global(), dcb, TRUE);
            if (entry != nullptr) {
                RemoveMountEntry(Global(), entry);
            }
            KeLeaveCriticalRegion();
            DeleteDiskDevice(dcb);
        }
        StartTest::TearDown();
    }

    // A disk device of the driver as the mount request makes it, before the volume is mounted;
    // with `entry`, its mount entry too.
    DCB* MakeDisk(bool entry) {
        PivraGlobal* global = Global();
        // Each disk gets a fresh mount id from an interlocked increment of the global counter: a
        // counter at 3 gives this disk id 4 and leaves the counter at 4.
        ULONG mountId = static_cast<ULONG>(InterlockedIncrement(reinterpret_cast<volatile LONG*>(&global->MountId)));
        MountData data{};
        // The global resource is held exclusively across creating the disk device and inserting
        // its entry, so no other mount sees the disk without its entry; holding an executive
        // resource needs the critical region around it.
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&global->Resource, TRUE);
        NTSTATUS status = CreateDiskDevice(driver_, mountId, L"", nullptr, nullptr,
                                           L"{00000000-0000-0000-0000-000000000001}", global,
                                           FILE_DEVICE_DISK_FILE_SYSTEM, 0, TRUE, FALSE, &data);
        // An entry is inserted only for a disk that was actually created; with `entry` false the
        // disk stays entry-less, as the mount-without-entry test needs.
        if (NT_SUCCESS(status) && entry) {
            EXPECT_NE(InsertMountEntry(global, &data, FALSE), nullptr);
        }
        ExReleaseResourceLite(&global->Resource);
        KeLeaveCriticalRegion();
        // The status is checked only after the resource and the critical region are left, and with
        // EXPECT, so the function still returns whatever DCB pointer `data` got.
        EXPECT_EQ(status, STATUS_SUCCESS);
        DCB* dcb = reinterpret_cast<DCB*>(data.Dcb);
        // Disks without an entry are deleted by TearDown; a disk with an entry is mounted and
        // released by the test itself.
        if (!entry) {
            unmounted_.push_back(dcb);
        }
        return dcb;
    }

    // Unmounts a volume that the test mounted itself.
    void Release(DCB* dcb) {
        // Only a volume that actually mounted has a VCB, and its device object is what the unmount
        // takes.
        ASSERT_NE(dcb->Vcb, nullptr);
        // As a request's dispatch calls it: inside a critical region.
        KeEnterCriticalRegion();
        EXPECT_EQ(PivraEventRelease(dcb->Vcb->DeviceObject, nullptr), STATUS_SUCCESS);
        KeLeaveCriticalRegion();
    }

    std::vector<DCB*> unmounted_;
};

TEST_F(VolumeMountTest, ADiskBehindAFilterIsMountedThroughTheFilter) {
    DCB* dcb = MakeDisk(true);
    TestDriver filterDriver;
    ASSERT_EQ(filterDriver.Load(u"Filter"), STATUS_SUCCESS);
    PDEVICE_OBJECT filter = nullptr;
    ASSERT_EQ(IoCreateDevice(filterDriver.Object(), 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &filter), STATUS_SUCCESS);
    // Attaching to a device with nothing above it returns that device, so the filter now sits
    // directly on the driver's disk device.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(filter, dcb->DeviceObject), dcb->DeviceObject);
    // A device created outside a driver's AddDevice keeps DO_DEVICE_INITIALIZING until it is
    // cleared, and other devices cannot attach above it or open it until then.
    filter->Flags &= ~DO_DEVICE_INITIALIZING;

    uint64_t mark = platform::eventlog::EventLogMark();
    // Verifying the disk device sends the I/O manager's mount request to the driver; it must find
    // its DCB below the filter at the top of the stack.
    EXPECT_EQ(IoVerifyVolume(dcb->DeviceObject, FALSE), STATUS_SUCCESS);
    ASSERT_NE(dcb->Vcb, nullptr);
    PDEVICE_OBJECT volume = dcb->Vcb->DeviceObject;
    PVPB vpb = dcb->DeviceObject->Vpb;
    EXPECT_EQ(vpb->DeviceObject, volume);
    EXPECT_NE(vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_EQ(vpb->SerialNumber, 0x19831116u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(vpb->VolumeLabel), vpb->VolumeLabelLength / 2),
              u"QUELMOVINTAFS");
    // The volume device needs one stack location more than the filter stack, so a request it
    // passes down still has a location for every device beneath it.
    EXPECT_EQ(volume->StackSize, filter->StackSize + 1);
    EXPECT_EQ(volume->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_NE(dcb->Vcb->Flags & VCB_MOUNTED, 0);
    EXPECT_EQ(reinterpret_cast<PDEVICE_OBJECT>(Mounts().at(0).VolumeDeviceObject), volume);
    EXPECT_TRUE(Logged(mark, "Processing the lower level DeviceObject"));
    EXPECT_TRUE(Logged(mark, "Mounting successfully done."));

    // The filter is detached and deleted only after the unmount, and deletions are swept before
    // the filter driver unloads, so nothing of that driver is left when it goes.
    Release(dcb);
    IoDetachDevice(dcb->DeviceObject);
    IoDeleteDevice(filter);
    SweepDeletions();
    EXPECT_TRUE(filterDriver.Unload());
}

TEST_F(VolumeMountTest, ForeignDisksAreLeftToOtherFileSystemsAndExplainedOnlyBeforeTheFirstMount) {
    TestDriver disks;
    ASSERT_EQ(disks.Load(u"Disks"), STATUS_SUCCESS);
    PDEVICE_OBJECT plain = nullptr;
    PDEVICE_OBJECT filtered = nullptr;
    PDEVICE_OBJECT filter = nullptr;
    ASSERT_EQ(IoCreateDevice(disks.Object(), 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &plain), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(disks.Object(), 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &filtered), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(disks.Object(), 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &filter), STATUS_SUCCESS);
    for (PDEVICE_OBJECT device : {plain, filtered, filter}) {
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    // Only `filtered` gets the filter above it; `plain` stays a lone foreign disk, so the two
    // verifies below take different paths.
    ASSERT_NE(IoAttachDeviceToDeviceStack(filter, filtered), nullptr);

    uint64_t mark = platform::eventlog::EventLogMark();
    IoVerifyVolume(plain, FALSE);
    EXPECT_EQ(plain->Vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_TRUE(Logged(mark, "There is no DCB."));
    EXPECT_TRUE(Logged(mark, "Not mounting because there is no matching DCB."));
    mark = platform::eventlog::EventLogMark();
    IoVerifyVolume(filtered, FALSE);
    EXPECT_TRUE(Logged(mark, "Processing the lower level DeviceObject"));

    // After the first successful mount only the examination of each device is logged.
    StartResult mounted = Start(StartRequest(u"M"));
    ASSERT_EQ(mounted.Info.Status, PIVRA_START_STATUS_MOUNTED);
    mark = platform::eventlog::EventLogMark();
    // After the first mount only "There is no DCB." is logged, and the filtered disk is not walked
    // down to its lower device any more.
    IoVerifyVolume(filtered, FALSE);
    EXPECT_EQ(filtered->Vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_TRUE(Logged(mark, "There is no DCB."));
    EXPECT_FALSE(Logged(mark, "Processing the lower level DeviceObject"));
    EXPECT_FALSE(Logged(mark, "Not mounting because"));

    // The test driver's unload checks for what was made since it loaded: the mount goes first.
    EXPECT_EQ(StartTest::Release(mounted.Info), STATUS_SUCCESS);
    SweepDeletions();
    IoDetachDevice(filtered);
    EXPECT_TRUE(disks.Unload());
}

TEST_F(VolumeMountTest, ADiskBeingDeletedIsNotMountedAgain) {
    DCB* dcb = MakeDisk(false);
    // With the delete-pending flag set the mount request treats the disk as a remount and leaves
    // it unmounted; the flag is cleared again before TearDown deletes the disk.
    InterlockedOr(&dcb->Flags, DCB_DELETE_PENDING);
    uint64_t mark = platform::eventlog::EventLogMark();
    IoVerifyVolume(dcb->DeviceObject, FALSE);
    EXPECT_TRUE(Logged(mark, "This is a remount try of the device."));
    EXPECT_EQ(dcb->Vcb, nullptr);
    EXPECT_EQ(dcb->DeviceObject->Vpb->Flags & VPB_MOUNTED, 0);
    InterlockedAnd(&dcb->Flags, ~DCB_DELETE_PENDING);
}

TEST_F(VolumeMountTest, AMountWithoutEntryTakesItsVolumeDeviceBack) {
    DCB* dcb = MakeDisk(false);
    uint64_t mark = platform::eventlog::EventLogMark();
    // The mount finds no mount entry, so the volume device it made is deleted again: the VPB keeps
    // no device, and no timeout thread was started.
    IoVerifyVolume(dcb->DeviceObject, FALSE);
    EXPECT_TRUE(Logged(mark, "MountEntry not found."));
    EXPECT_EQ(dcb->Vcb, nullptr);
    EXPECT_EQ(dcb->DeviceObject->Vpb->DeviceObject, nullptr);
    EXPECT_EQ(dcb->DeviceObject->Vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_EQ(dcb->TimeoutThread, nullptr);
    // Only the global devices and this disk device are left; the leak check at the end sees the rest.
    int volumes = 0;
    for (PDEVICE_OBJECT device = driver_->DeviceObject; device != nullptr; device = device->NextDevice) {
        volumes += device->DeviceType == FILE_DEVICE_DISK_FILE_SYSTEM && device->DeviceExtension != nullptr;
    }
    EXPECT_EQ(volumes, 0);
}

TEST_F(VolumeMountTest, OtherFileSystemControlMinorsAreInvalid) {
    ASSERT_EQ(Start(StartRequest(u"M")).Info.Status, PIVRA_START_STATUS_MOUNTED);
    PDEVICE_OBJECT volume = reinterpret_cast<PDEVICE_OBJECT>(Mounts().at(0).VolumeDeviceObject);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // A request of the I/O manager's own, turned into a file-system control of another minor.
    PIRP irp = IoBuildDeviceIoControlRequest(0, volume, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_VERIFY_VOLUME;
    EXPECT_EQ(IoCallDriver(volume, irp), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vintafs::test
