/*
 * Builds mounts by hand the way the mount path does, owned by a service program started in SetUp.
 * Mount creates the disk device and its DCB, then a volume device with an initialised VCB. It
 * binds the two through the disk's VPB, inserts the mount entry and may start the delivery thread,
 * and each mount is kept in mounts_. TearDown ends both programs first, unmounts any mount whose
 * Disk is still set, and only then unloads the driver.
 */
#include "support/mount_fixture.h"

#include <cstring>
#include <string>

#include "bridge/delivery.h"
#include "bridge/event_message.h"
#include "mount/disk_device.h"
#include "mount/mount_request.h"
#include "mount/unmount.h"

namespace vintafs::test {

namespace {

const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::u16string MountGuid(ULONG mountId) {
    // For mount ID 7 this gives "{00000000-0000-0000-0000-100000000007}". Adding 100000000000
    // keeps the last group at exactly 12 digits for any ULONG ID.
    std::string text = "{00000000-0000-0000-0000-" + std::to_string(100000000000ull + mountId) + "}";
    return std::u16string(text.begin(), text.end());
}

}  // namespace

void MountTest::SetUp() {
    DriverTest::SetUp();
    service_ = std::make_unique<Program>("service");
}

void MountTest::TearDown() {
    service_.reset();
    app_.reset();
    for (auto& mount : mounts_) {
        if (mount->Disk != nullptr) {
            Unmount(mount.get());
        }
    }
    mounts_.clear();
    DriverTest::TearDown();
}

TestMount* MountTest::Mount(const MountOptions& options) {
    PivraGlobal* global = Global();
    auto mount = std::make_unique<TestMount>();
    // Each call atomically takes the next value of the driver's global counter, so mounts made in
    // one load get distinct IDs.
    ULONG mountId = static_cast<ULONG>(InterlockedIncrement(reinterpret_cast<volatile LONG*>(&global->MountId)));
    ULONG volumeType = options.Network ? FILE_DEVICE_NETWORK_FILE_SYSTEM : FILE_DEVICE_DISK_FILE_SYSTEM;
    // A network mount is a network file system device and always carries FILE_REMOTE_DEVICE on top
    // of the caller's characteristics.
    ULONG characteristics = options.Characteristics | (options.Network ? FILE_REMOTE_DEVICE : 0);

    MountData data{};
    NTSTATUS status = CreateDiskDevice(driver_, mountId, L"", options.Network ? L"" : nullptr, nullptr,
                                       Wide(MountGuid(mountId)), global, volumeType, characteristics, TRUE, FALSE,
                                       &data);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // On failure nothing is added to mounts_, so TearDown has nothing to unmount for it.
    if (!NT_SUCCESS(status)) {
        return nullptr;
    }
    mount->Disk = reinterpret_cast<PDEVICE_OBJECT>(data.DiskDeviceObject);
    DCB* dcb = reinterpret_cast<DCB*>(data.Dcb);
    mount->DiskName = Text(dcb->DiskDeviceName);
    // What the mount request sets once the device exists.
    dcb->IrpTimeout = options.IrpTimeout;
    dcb->ServiceProcessId = PsGetProcessId(service_->Process());
    mount->Dcb = dcb;

    // A network mount's name is its volume device's: the multiple-UNC provider talks to it.
    UNICODE_STRING volumeName = Unicode(mount->DiskName);
    // Only a network mount's volume device gets a name, the disk's name; a disk mount's volume is
    // unnamed.
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(VCB), options.Network ? &volumeName : nullptr, volumeType,
                             characteristics, FALSE, &mount->Volume),
              STATUS_SUCCESS);
    VCB* vcb = static_cast<VCB*>(mount->Volume->DeviceExtension);
    vcb->Identifier = {VCB_IDENTIFIER_TYPE, sizeof(VCB)};
    FsRtlNotifyInitializeSync(&vcb->NotifySync);
    ExInitializeFastMutex(&vcb->HeaderMutex);
    vcb->Header.Flags |= FSRTL_FLAG_ADVANCED_HEADER;
    vcb->Header.Flags2 |= FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    vcb->Header.FastMutex = &vcb->HeaderMutex;
    InitializeListHead(&vcb->Header.FilterContexts);
    ExInitializeResourceLite(&vcb->Resource);
    vcb->DeviceObject = mount->Volume;
    vcb->Dcb = dcb;
    InitializeListHead(&vcb->FcbList);
    InitializeListHead(&vcb->DirNotifyList);
    vcb->Logger = {driver_, 0};
    vcb->ValidFcbMask = -1;
    InterlockedOr(&vcb->Flags, VCB_MOUNTED);
    mount->Volume->StackSize = static_cast<CCHAR>(mount->Disk->StackSize + 1);
    // The flag is cleared only after the extension is filled, so no request reaches a half-built
    // volume.
    mount->Volume->Flags &= ~DO_DEVICE_INITIALIZING;
    dcb->Vcb = vcb;
    // Pointing the VPB at the volume is what makes opening the disk name reach the volume device.
    mount->Disk->Vpb->DeviceObject = mount->Volume;
    mount->Disk->Vpb->Flags |= VPB_MOUNTED;
    mount->Vcb = vcb;
    // The reference the volume mount keeps for the mount entry; the deletion of the devices gives
    // it back.
    ObfReferenceObject(mount->Volume);

    data.VolumeDeviceObject = reinterpret_cast<uint64_t>(mount->Volume);
    KeEnterCriticalRegion();
    EXPECT_NE(InsertMountEntry(global, &data, TRUE), nullptr);
    KeLeaveCriticalRegion();

    if (options.DeliveryThread) {
        EXPECT_EQ(StartDeliveryThread(dcb), STATUS_SUCCESS);
    }
    // The fixture owns the mount; the returned pointer stays valid until TearDown clears mounts_.
    mounts_.push_back(std::move(mount));
    return mounts_.back().get();
}

void MountTest::Unmount(TestMount* mount) {
    // As a request's dispatch does, the unmount runs inside a critical region.
    KeEnterCriticalRegion();
    EXPECT_EQ(PivraEventRelease(mount->Volume, nullptr), STATUS_SUCCESS);
    KeLeaveCriticalRegion();
    // The devices are queued for deletion: the deletion thread's passes, or the driver's unload,
    // delete them once no handle refers to them.
    mount->Disk = nullptr;
    // Clearing Disk marks the mount as released, so TearDown does not release it a second time.
    mount->Volume = nullptr;
}

}  // namespace vintafs::test
