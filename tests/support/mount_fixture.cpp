#include "support/mount_fixture.h"

#include <cstring>
#include <string>

#include "bridge/delivery.h"
#include "bridge/event_message.h"

namespace vintafs::test {

namespace {

const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::u16string MountGuid(ULONG mountId) {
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
    ULONG mountId = static_cast<ULONG>(InterlockedIncrement(reinterpret_cast<volatile LONG*>(&global->MountId)));
    std::u16string guid = MountGuid(mountId);
    std::u16string prefix = options.Network ? u"\\Device\\QuelmoVintaFS_Redirector2622" : u"\\Device\\Volume";
    std::u16string linkPrefix =
        options.Network ? u"\\DosDevices\\Global\\QuelmoVintaFS_Redirector2622" : u"\\DosDevices\\Global\\Volume";
    mount->DiskName = prefix + guid;
    ULONG volumeType = options.Network ? FILE_DEVICE_NETWORK_FILE_SYSTEM : FILE_DEVICE_DISK_FILE_SYSTEM;
    ULONG characteristics = options.Characteristics | (options.Network ? FILE_REMOTE_DEVICE : 0);

    UNICODE_STRING diskName = Unicode(mount->DiskName);
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(DCB), &diskName, FILE_DEVICE_DISK, characteristics, FALSE, &mount->Disk),
              STATUS_SUCCESS);
    if (mount->Disk == nullptr) {
        return nullptr;
    }
    DCB* dcb = static_cast<DCB*>(mount->Disk->DeviceExtension);
    dcb->Identifier = {DCB_IDENTIFIER_TYPE, sizeof(DCB)};
    ExInitializeResourceLite(&dcb->Resource);
    dcb->Global = global;
    dcb->DriverObject = driver_;
    dcb->DeviceObject = mount->Disk;
    InitializeIrpList(&dcb->PendingIrp);
    InitializeIrpList(&dcb->PendingEvent);
    InitializeIrpList(&dcb->NotifyEvent);
    InitializeIrpList(&dcb->PendingRetry);
    dcb->DiskDeviceName = AllocateCountedString(Wide(mount->DiskName));
    dcb->SymbolicLinkName = AllocateCountedString(Wide(linkPrefix + guid));
    dcb->MountPoint = AllocateCountedString(L"");
    dcb->DeviceType = FILE_DEVICE_DISK;
    dcb->VolumeDeviceType = volumeType;
    dcb->DeviceCharacteristics = characteristics;
    KeInitializeEvent(&dcb->TimeoutThreadStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&dcb->TimeoutCheckEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&dcb->DeliveryThreadStopEvent, NotificationEvent, FALSE);
    dcb->MountGlobally = 1;
    dcb->MountId = mountId;
    dcb->IrpTimeout = options.IrpTimeout;
    dcb->ServiceProcessId = PsGetProcessId(service_->Process());
    mount->Disk->Flags &= ~DO_DEVICE_INITIALIZING;
    mount->Dcb = dcb;

    EXPECT_EQ(IoCreateDevice(driver_, sizeof(VCB), nullptr, volumeType, characteristics, FALSE, &mount->Volume),
              STATUS_SUCCESS);
    VCB* vcb = static_cast<VCB*>(mount->Volume->DeviceExtension);
    vcb->Identifier = {VCB_IDENTIFIER_TYPE, sizeof(VCB)};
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
    mount->Volume->Flags &= ~DO_DEVICE_INITIALIZING;
    dcb->Vcb = vcb;
    mount->Disk->Vpb->DeviceObject = mount->Volume;
    mount->Disk->Vpb->Flags |= VPB_MOUNTED;
    mount->Vcb = vcb;

    auto* entry = static_cast<MountEntry*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(MountEntry), PIVRA_POOL_TAG));
    entry->MountData.Type = volumeType;
    std::memcpy(entry->MountData.DeviceName, mount->DiskName.c_str(), mount->DiskName.size() * 2);
    entry->MountData.Dcb = reinterpret_cast<uint64_t>(dcb);
    entry->MountData.DiskDeviceObject = reinterpret_cast<uint64_t>(mount->Disk);
    entry->MountData.VolumeDeviceObject = reinterpret_cast<uint64_t>(mount->Volume);
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&global->Resource, TRUE);
    InsertTailList(&global->MountEntryList, &entry->ListEntry);
    ExReleaseResourceLite(&global->Resource);
    KeLeaveCriticalRegion();

    if (options.DeliveryThread) {
        dcb->DeliveryThread = reinterpret_cast<PKTHREAD>(StartSystemThread(EventDeliveryThread, dcb));
    }
    mounts_.push_back(std::move(mount));
    return mounts_.back().get();
}

void MountTest::Unmount(TestMount* mount) {
    DCB* dcb = mount->Dcb;
    VCB* vcb = mount->Vcb;
    PivraGlobal* global = dcb->Global;
    InterlockedOr(&vcb->Flags, VCB_DISMOUNT_PENDING);
    InterlockedOr(&dcb->Flags, DCB_DELETE_PENDING);
    CancelPendingIrps(&dcb->PendingIrp);
    CancelPendingIrps(&dcb->PendingEvent);
    CancelPendingIrps(&dcb->PendingRetry);
    KeSetEvent(&dcb->DeliveryThreadStopEvent, IO_NO_INCREMENT, FALSE);
    if (dcb->DeliveryThread != nullptr) {
        KeWaitForSingleObject(dcb->DeliveryThread, Executive, KernelMode, FALSE, nullptr);
        ObfDereferenceObject(dcb->DeliveryThread);
        dcb->DeliveryThread = nullptr;
    }
    InterlockedAnd(&vcb->Flags, ~VCB_MOUNTED);
    while (!IsListEmpty(&dcb->NotifyEvent.ListHead)) {
        auto* message = CONTAINING_RECORD(RemoveHeadList(&dcb->NotifyEvent.ListHead), EventMessage, ListEntry);
        FreeEventContext(&message->Context);
    }

    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&global->Resource, TRUE);
    for (PLIST_ENTRY link = global->MountEntryList.Flink; link != &global->MountEntryList; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, MountEntry, ListEntry);
        if (entry->MountData.Dcb == reinterpret_cast<uint64_t>(dcb)) {
            RemoveEntryList(link);
            ExFreePoolWithTag(entry, PIVRA_POOL_TAG);
            break;
        }
    }
    ExReleaseResourceLite(&global->Resource);
    KeLeaveCriticalRegion();

    FreeDcbNames(dcb);
    ExDeleteResourceLite(&vcb->Resource);
    ExDeleteResourceLite(&dcb->Resource);
    IoDeleteDevice(mount->Volume);
    IoDeleteDevice(mount->Disk);
    mount->Disk = nullptr;
    mount->Volume = nullptr;
}

}  // namespace vintafs::test
