// The mount request as a service sends it: IOCTL_EVENT_START on the global device.

#include <cstring>

#include "mount/control_blocks.h"
#include "platform/eventlog.h"
#include "platform/fault.h"
#include "platform/mup.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/security.h"
#include "support/service.h"
#include "support/start_fixture.h"

namespace vintafs::test {
namespace {

using namespace std::chrono_literals;

// Sends IOCTL_EVENT_START through the StartTest fixture and inspects the mounts, DCBs, devices and
// global names it leaves. The helpers read the object namespace, which is where mounts become
// visible to applications.
class EventStartTest : public StartTest {
protected:
    // The object a name in the global device namespace is a link to, or "" when there is none.
    std::u16string GlobalLinkTarget(std::u16string_view name) {
        std::string wanted = "\\GLOBAL??\\" + std::string(name.begin(), name.end());
        for (const auto& entry : platform::objects::List("\\GLOBAL??")) {
            if (entry.Name == wanted && entry.Kind == "link") {
                // The target is widened back to UTF-16 so it compares directly with the device
                // names read from MountData.
                return std::u16string(entry.Target.begin(), entry.Target.end());
            }
        }
        return u"";
    }

    // Whether a device named "\Device\Volume{..." exists.
    bool AnyDiskDeviceNamed() {
        for (const auto& entry : platform::objects::List("\\Device")) {
            // rfind at position 0 only tests whether the entry's name starts with the prefix.
            if (entry.Name.rfind("\\Device\\Volume{", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // RtlInitUnicodeString only points each UNICODE_STRING at the caller's text, so both strings
    // must outlive the IoCreateSymbolicLink call; the callers pass literals.
    NTSTATUS CreateGlobalLink(const wchar_t* link, const wchar_t* target) {
        UNICODE_STRING linkName;
        UNICODE_STRING targetName;
        RtlInitUnicodeString(&linkName, link);
        RtlInitUnicodeString(&targetName, target);
        return IoCreateSymbolicLink(&linkName, &targetName);
    }

    // Removes a link the test made itself, such as one that holds a drive letter for another
    // driver.
    VOID DeleteGlobalLink(const wchar_t* link) {
        UNICODE_STRING linkName;
        RtlInitUnicodeString(&linkName, link);
        IoDeleteSymbolicLink(&linkName);
    }

    // MountData stores the DCB's address as an integer.
    DCB* DcbOf(const MountData& mount) { return reinterpret_cast<DCB*>(mount.Dcb); }

    // Records a failed expectation unless exactly one mount exists. With none, it returns a zeroed
    // MountData instead of indexing an empty vector; with more than one, it returns the first.
    MountData OnlyMount() {
        auto mounts = Mounts();
        EXPECT_EQ(mounts.size(), 1u);
        return mounts.empty() ? MountData{} : mounts[0];
    }
};

// An input and an output buffer length for the start request.
struct LengthCase {
    ULONG input;
    ULONG output;
};

TEST_F(EventStartTest, WrongBufferLengthsAreRefusedAsNoResources) {
    // Each case moves one of the two lengths one unit above or below 17080 or 164, so a length one
    // too short or one too long is refused for either buffer.
    for (LengthCase c : {LengthCase{17079, 164}, LengthCase{17081, 164}, LengthCase{17080, 163},
                         LengthCase{17080, 165}}) {
        SCOPED_TRACE(std::to_string(c.input) + "/" + std::to_string(c.output));
        uint64_t mark = platform::eventlog::EventLogMark();
        StartResult result = Start(StartRequest(u"M"), nullptr, c.input, c.output);
        // A wrong length is answered with STATUS_INSUFFICIENT_RESOURCES and the buffer allocation
        // message, with no reply bytes.
        EXPECT_EQ(result.Status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(result.Information, 0u);
        EXPECT_TRUE(Logged(mark, "Failed to allocate buffers in event start."));
    }
    EXPECT_TRUE(Mounts().empty());
    // No mount exists and the counter is still zero, so refused requests consume no mount id.
    EXPECT_EQ(Global()->MountId, 0u);
}

TEST_F(EventStartTest, AnotherDriverIdentifierIsAnsweredWithRefusalAndUsesNothing) {
    EventStart request = StartRequest(u"M");
    // Flipping the lowest bit of Data1 makes the identifier differ from the driver's in one bit
    // only.
    request.DriverId.Data1 ^= 1;
    StartResult result = Start(request);
    // The refusal is carried inside the reply. The IOCTL itself succeeds with a full
    // EventDriverInfo whose Status is the refused value and whose DriverId holds the driver's own
    // 16-byte identifier.
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, sizeof(EventDriverInfo));
    EXPECT_EQ(result.Info.Status, PIVRA_START_STATUS_REFUSED);
    EXPECT_EQ(std::memcmp(&result.Info.DriverId, &Global()->DriverId, 16), 0);
    EXPECT_TRUE(Mounts().empty());
    EXPECT_EQ(Global()->MountId, 0u);
}

TEST_F(EventStartTest, ADriveLetterMountIsAGlobalLinkToTheMountedDiskDevice) {
    // A lower-case letter with two feature flags; the flags show up below as the DCB's
    // StreamNamesAllowed and OplocksEnabled.
    StartResult result = Start(StartRequest(u"m", PIVRA_EVENT_STREAM_NAMES | PIVRA_EVENT_OPLOCKS));
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
    EXPECT_EQ(result.Information, sizeof(EventDriverInfo));
    // The first mount of a fresh driver gets mount id 1 and device number 1, and no replacement or
    // reassignment flag.
    EXPECT_EQ(result.Info.MountId, 1u);
    EXPECT_EQ(result.Info.DeviceNumber, 1u);
    EXPECT_EQ(result.Info.Flags, 0u);

    MountData mount = OnlyMount();
    std::u16string deviceName = FieldText(mount.DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS);
    EXPECT_EQ(FieldText(mount.MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS), u"\\DosDevices\\M:");
    // The reply's device name leaves out the leading "\Device", so the prefix is added before
    // comparing it with the full name in MountData.
    EXPECT_EQ(u"\\Device" + FieldText(result.Info.DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS), deviceName);
    EXPECT_EQ(mount.Type, static_cast<uint32_t>(FILE_DEVICE_DISK_FILE_SYSTEM));
    ASSERT_NE(mount.VolumeDeviceObject, 0u);
    EXPECT_EQ(GlobalLinkTarget(u"M:"), deviceName);

    DCB* dcb = DcbOf(mount);
    EXPECT_EQ(dcb->StreamNamesAllowed, 1);
    EXPECT_EQ(dcb->OplocksEnabled, 1);
    EXPECT_EQ(dcb->ServiceProcessId, PsGetProcessId(service_->Process()));
    auto* volume = reinterpret_cast<PDEVICE_OBJECT>(mount.VolumeDeviceObject);
    // The VCB and the disk device's VPB both refer to the volume device named in MountData, and
    // the VPB is marked mounted.
    EXPECT_EQ(dcb->Vcb->DeviceObject, volume);
    EXPECT_EQ(dcb->DeviceObject->Vpb->DeviceObject, volume);
    EXPECT_NE(dcb->DeviceObject->Vpb->Flags & VPB_MOUNTED, 0);
    // A mount starts both its timeout thread and its delivery thread.
    EXPECT_NE(dcb->TimeoutThread, nullptr);
    EXPECT_NE(dcb->DeliveryThread, nullptr);

    // An application reaches the volume through the drive letter.
    auto opened = app_->Open(u"\\??\\M:\\");
    EXPECT_EQ(opened.Status, STATUS_SUCCESS);
    app_->Close(opened.Handle);
}

TEST_F(EventStartTest, TheCallersNamespaceHoldsTheLinkOnlyForTheCallersLogonSession) {
    ASSERT_EQ(Start(StartRequest(u"N:\\", PIVRA_EVENT_CALLER_NAMESPACE)).Info.Status, PIVRA_START_STATUS_MOUNTED);
    // No global link is made; the name exists only in the namespace of the service that asked.
    EXPECT_EQ(GlobalLinkTarget(u"N:"), u"");
    auto fromService = service_->Open(u"\\??\\N:\\");
    EXPECT_EQ(fromService.Status, STATUS_SUCCESS);
    service_->Close(fromService.Handle);
    // A program from another logon session cannot see the name, so its open fails on the path.
    Program stranger("stranger", 7);
    EXPECT_EQ(stranger.Open(u"\\??\\N:\\").Status, STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(EventStartTest, AFolderMountPointIsAPlainGlobalLinkEvenWhenTheMountManagerIsAsked) {
    // A global folder needs the right to create global names: an administrator of the service's user.
    Program administrator("administrator", 1, platform::security::TokenOptions{.Administrator = true});
    // PIVRA_EVENT_MOUNT_MANAGER is set, yet the DCB below keeps UseMountManager off, because the
    // mount point is a folder name rather than a letter.
    ASSERT_EQ(Start(StartRequest(u"VintaFolder", PIVRA_EVENT_MOUNT_MANAGER), &administrator).Info.Status,
              PIVRA_START_STATUS_MOUNTED);
    MountData mount = OnlyMount();
    EXPECT_EQ(FieldText(mount.MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS), u"\\DosDevices\\VintaFolder");
    EXPECT_EQ(DcbOf(mount)->UseMountManager, 0);
    EXPECT_EQ(GlobalLinkTarget(u"VintaFolder"), FieldText(mount.DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS));
}

TEST_F(EventStartTest, TheMountManagerGivesTheRequestedLetter) {
    // MountPointAssigned records that the letter came through the mount manager, and the letter
    // still links to the device like a plain one.
    StartResult result = Start(StartRequest(u"Q", PIVRA_EVENT_MOUNT_MANAGER));
    ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
    MountData mount = OnlyMount();
    std::u16string deviceName = FieldText(mount.DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS);
    EXPECT_EQ(GlobalLinkTarget(u"Q:"), deviceName);
    EXPECT_EQ(DcbOf(mount)->MountPointAssigned, 1);
    EXPECT_EQ(FieldText(mount.MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS), u"\\DosDevices\\Q:");
}

TEST_F(EventStartTest, ALetterInUseIsReplacedByTheMountManagersChoiceAndReported) {
    // Another driver holds R:.
    ASSERT_EQ(CreateGlobalLink(L"\\DosDevices\\R:", L"\\Device\\Elsewhere"), STATUS_SUCCESS);
    // Asks for R with the mount manager, conflict resolution and the letter-in-use flag. The reply
    // carries PIVRA_START_AUTO_ASSIGN_FORCED alone, because a different letter is chosen.
    StartResult result = Start(StartRequest(u"R", PIVRA_EVENT_MOUNT_MANAGER | PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS |
                                                      PIVRA_EVENT_DRIVE_LETTER_IN_USE));
    ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
    EXPECT_EQ(result.Info.Flags, PIVRA_START_AUTO_ASSIGN_FORCED);
    MountData mount = OnlyMount();
    std::u16string mountPoint = FieldText(mount.MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS);
    ASSERT_EQ(mountPoint.size(), 14u);
    EXPECT_NE(mountPoint, u"\\DosDevices\\R:");
    EXPECT_EQ(result.Info.ActualDriveLetter, mountPoint[12]);
    EXPECT_EQ(GlobalLinkTarget(mountPoint.substr(12)), FieldText(mount.DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS));
    // Removes the link made at the start, which frees R: for later tests.
    DeleteGlobalLink(L"\\DosDevices\\R:");
}

TEST_F(EventStartTest, AClashIsRefusedWithoutConflictResolution) {
    ASSERT_EQ(Start(StartRequest(u"m")).Info.Status, PIVRA_START_STATUS_MOUNTED);
    uint64_t mark = platform::eventlog::EventLogMark();
    // "M" is looked up as \DosDevices\M:, the mount point the first mount got.
    StartResult clash = Start(StartRequest(u"M"));
    // A clash is a refusal inside a successful reply, and the log names the flag that was not set.
    EXPECT_EQ(clash.Status, STATUS_SUCCESS);
    EXPECT_EQ(clash.Info.Status, PIVRA_START_STATUS_REFUSED);
    EXPECT_TRUE(Logged(mark, "Mount point exists; PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS not set"));
    EXPECT_EQ(Mounts().size(), 1u);
    // The first mount stays the only one, and the refused request does not advance the counter.
    EXPECT_EQ(Global()->MountId, 1u);
}

TEST_F(EventStartTest, EveryFormOfADriveLetterIsLookedUpAsTheLetterItMounts) {
    ASSERT_EQ(Start(StartRequest(u"M")).Info.Status, PIVRA_START_STATUS_MOUNTED);
    // "m:" and "m:\" mount at \DosDevices\M: as "M" does: the mount point is in use.
    for (const char16_t* form : {u"m:", u"m:\\"}) {
        StartResult second = Start(StartRequest(form));
        EXPECT_EQ(second.Status, STATUS_SUCCESS);
        EXPECT_EQ(second.Info.Status, PIVRA_START_STATUS_REFUSED);
    }
    ASSERT_EQ(Mounts().size(), 1u);
    // After both refusals, M: still leads to the first mount's device.
    EXPECT_EQ(GlobalLinkTarget(u"M:"), FieldText(Mounts()[0].DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS));
    EXPECT_EQ(Global()->MountId, 1u);
}

TEST_F(EventStartTest, ASameOwnerClashWithConflictResolutionReplacesTheOldMount) {
    StartResult first = Start(StartRequest(u"S"));
    ASSERT_EQ(first.Info.Status, PIVRA_START_STATUS_MOUNTED);
    // The service collects global messages; the unmount notice of the old mount reaches it.
    auto global = service_->Open(u"\\??\\QuelmoVintaFS_2622", {.Options = 0});
    ASSERT_EQ(global.Status, STATUS_SUCCESS);
    // The wait is issued before the second start, so the unmount notice for the replaced mount has
    // a pending request to complete.
    auto notice = std::make_unique<AsyncCall>(*service_, global.Handle, IOCTL_GLOBAL_EVENT_WAIT, "", 1024);
    ASSERT_EQ(notice->Issued(), STATUS_PENDING);

    StartResult second = Start(StartRequest(u"S", PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS));
    ASSERT_EQ(second.Info.Status, PIVRA_START_STATUS_MOUNTED);
    // Only DRIVE_REPLACED is set, and the letter stays S, because the old mount had the same
    // owner.
    EXPECT_NE(second.Info.Flags & PIVRA_START_DRIVE_REPLACED, 0u);
    EXPECT_EQ(second.Info.Flags & (PIVRA_START_DRIVE_NOT_REPLACED | PIVRA_START_AUTO_ASSIGN_FORCED), 0u);
    EXPECT_EQ(second.Info.ActualDriveLetter, u'S');
    auto mounts = Mounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].Dcb, reinterpret_cast<uint64_t>(DcbOf(mounts[0])));
    EXPECT_EQ(FieldText(mounts[0].DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS),
              u"\\Device" + FieldText(second.Info.DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS));
    EXPECT_EQ(GlobalLinkTarget(u"S:"), FieldText(mounts[0].DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS));
    ASSERT_TRUE(notice->Done());
    EXPECT_EQ(notice->Status(), STATUS_SUCCESS);
    std::string message = notice->Output();
    // The notice is a fixed-length event context whose unmount device name matches the first
    // mount's, which shows that the old mount was taken down.
    ASSERT_EQ(message.size(), EVENT_CONTEXT_FIXED_LENGTH);
    EXPECT_EQ(FieldText(reinterpret_cast<const EventContext*>(message.data())->Operation.Unmount.DeviceName, 64),
              FieldText(first.Info.DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS));
    // The async call is destroyed before the handle it was issued on is closed.
    notice.reset();
    service_->Close(global.Handle);
}

TEST_F(EventStartTest, ADifferentOwnersMountIsKeptAndTheNewOneTakesAnotherLetter) {
    StartResult first = Start(StartRequest(u"T", PIVRA_EVENT_MOUNT_MANAGER));
    ASSERT_EQ(first.Info.Status, PIVRA_START_STATUS_MOUNTED);
    // A program with a different user SID counts as a different owner.
    Program other("other service", 2, platform::security::TokenOptions{.User = "S-1-5-21-1-2-3-1002"});
    StartResult second =
        Start(StartRequest(u"T", PIVRA_EVENT_MOUNT_MANAGER | PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS), &other);
    ASSERT_EQ(second.Info.Status, PIVRA_START_STATUS_MOUNTED);
    // Both NOT_REPLACED and AUTO_ASSIGN_FORCED are set: the first mount keeps T, and the new mount
    // gets another letter.
    EXPECT_EQ(second.Info.Flags & (PIVRA_START_DRIVE_NOT_REPLACED | PIVRA_START_AUTO_ASSIGN_FORCED),
              PIVRA_START_DRIVE_NOT_REPLACED | PIVRA_START_AUTO_ASSIGN_FORCED);
    EXPECT_EQ(second.Info.Flags & PIVRA_START_DRIVE_REPLACED, 0u);
    EXPECT_NE(second.Info.ActualDriveLetter, u'T');
    EXPECT_EQ(Mounts().size(), 2u);
    ASSERT_EQ(Release(second.Info), STATUS_ACCESS_DENIED);  // only its own service may release it
    auto volume = other.Open(u"\\??\\Global" + FieldText(second.Info.DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS));
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
    EXPECT_EQ(ControlFrom(other, volume.Handle, IOCTL_EVENT_RELEASE, "", 0).Status, STATUS_SUCCESS);
    other.Close(volume.Handle);
}

TEST_F(EventStartTest, TheIrpTimeoutIsKeptWithinItsBounds) {
    struct Case {
        uint32_t requested;
        ULONG expected;
    };
    const char16_t* letters[] = {u"E", u"F", u"G", u"H"};
    // Each request takes its own letter. Traced: 0 and 1000 are raised to 15000, 400000 is lowered
    // to 300000, and 20000, which lies inside the bounds, is kept.
    Case cases[] = {{0, 15000}, {1000, 15000}, {400000, 300000}, {20000, 20000}};
    for (size_t i = 0; i < std::size(cases); i++) {
        EventStart request = StartRequest(letters[i]);
        request.IrpTimeout = cases[i].requested;
        ASSERT_EQ(Start(request).Info.Status, PIVRA_START_STATUS_MOUNTED);
        // Mounts().back() is the mount this request just made.
        EXPECT_EQ(DcbOf(Mounts().back())->IrpTimeout, cases[i].expected) << cases[i].requested;
    }
}

TEST_F(EventStartTest, MountGuidsOfOneVolumeGuidDifferPerMountAndTheFirstIsTheVolumeGuid) {
    StartResult first = Start(StartRequest(u"J"));
    StartResult second = Start(StartRequest(u"K"));
    std::u16string firstName = FieldText(first.Info.DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS);
    std::u16string secondName = FieldText(second.Info.DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS);
    // The first mount's name carries the volume GUID unchanged.
    EXPECT_EQ(firstName, u"\\Volume{11223344-5566-7788-99AA-BBCCDDEEFF01}");
    // The counter was 1 for the second mount: Data2 0x5566 ^ 1.
    EXPECT_EQ(secondName, u"\\Volume{11223344-5567-7788-99AA-BBCCDDEEFF01}");
}

TEST_F(EventStartTest, ANetworkMountNamesItsVolumeDeviceAndRegistersItsUncName) {
    EventStart request = StartRequest(u"", 0, PIVRA_DEVICE_KIND_NETWORK);
    const char16_t unc[] = u"\\server\\share";
    // sizeof(unc) counts the terminator, so the zero code unit is copied too.
    std::memcpy(request.UNCName, unc, sizeof(unc));
    StartResult result = Start(request);
    ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
    std::u16string tail = FieldText(result.Info.DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS);
    // A network volume's name starts with the redirector prefix, not "\Volume{".
    EXPECT_EQ(tail.rfind(u"\\QuelmoVintaFS_Redirector2622{", 0), 0u);

    MountData mount = OnlyMount();
    EXPECT_EQ(mount.Type, static_cast<uint32_t>(FILE_DEVICE_NETWORK_FILE_SYSTEM));
    EXPECT_EQ(FieldText(mount.UNCName, MOUNT_DATA_UNC_NAME_CHARS), unc);
    auto* volume = reinterpret_cast<PDEVICE_OBJECT>(mount.VolumeDeviceObject);
    ASSERT_NE(volume, nullptr);
    // The volume device, not only the disk device, is marked FILE_REMOTE_DEVICE.
    EXPECT_NE(volume->Characteristics & FILE_REMOTE_DEVICE, 0u);
    auto providers = platform::mup::Providers();
    ASSERT_EQ(providers.size(), 1u);
    // The device name is longer than the reply's field, which carries it cut.
    std::u16string deviceName = Text(DcbOf(mount)->DiskDeviceName);
    EXPECT_EQ(tail.size(), 63u);
    EXPECT_EQ(deviceName.rfind(u"\\Device" + tail, 0), 0u);
    // The one registered provider gets the full device name from the DCB, not the cut name from
    // the reply.
    EXPECT_EQ(providers[0].DeviceName, deviceName);
    EXPECT_NE(DcbOf(mount)->MupHandle, nullptr);

    // The global link leads to the named volume device.
    std::u16string link = Text(DcbOf(mount)->SymbolicLinkName);
    EXPECT_EQ(GlobalLinkTarget(link.substr(std::u16string(u"\\DosDevices\\Global\\").size())), deviceName);
    auto opened = app_->Open(u"\\??\\" + link.substr(std::u16string(u"\\DosDevices\\Global\\").size()));
    EXPECT_EQ(opened.Status, STATUS_SUCCESS);
    app_->Close(opened.Handle);

    ASSERT_EQ(Release(result.Info), STATUS_SUCCESS);
    // Releasing the mount removes its provider registration.
    EXPECT_TRUE(platform::mup::Providers().empty());
}

TEST_F(EventStartTest, ANetworkMountWithoutUncNameIsNotRegistered) {
    ASSERT_EQ(Start(StartRequest(u"", 0, PIVRA_DEVICE_KIND_NETWORK)).Info.Status, PIVRA_START_STATUS_MOUNTED);
    // Without a UNC name, no provider is registered and the DCB keeps no handle.
    EXPECT_TRUE(platform::mup::Providers().empty());
    EXPECT_EQ(DcbOf(OnlyMount())->MupHandle, nullptr);
}

TEST_F(EventStartTest, AnInvalidSecurityDescriptorIsRefusedBeforeAnythingIsMade) {
    EventStart request = StartRequest(u"V");
    std::vector<UCHAR> descriptor;
    ASSERT_EQ(platform::security::FromSddl(u"D:P(A;;GA;;;SY)", &descriptor), STATUS_SUCCESS);
    std::memcpy(request.SecurityDescriptor, descriptor.data(), descriptor.size());
    // One length is a byte short of the descriptor, and the other is one past the field's size.
    // Both are refused with STATUS_INVALID_SECURITY_DESCR and no reply bytes.
    for (uint32_t length : {uint32_t(descriptor.size() - 1), uint32_t{EVENT_START_SECURITY_DESCRIPTOR_LENGTH + 1}}) {
        request.SecurityDescriptorLength = length;
        StartResult result = Start(request);
        EXPECT_EQ(result.Status, STATUS_INVALID_SECURITY_DESCR) << length;
        EXPECT_EQ(result.Information, 0u);
    }
    EXPECT_TRUE(Mounts().empty());
    EXPECT_EQ(Global()->MountId, 0u);

    // The whole descriptor is accepted and its access list applied.
    request.SecurityDescriptorLength = static_cast<uint32_t>(descriptor.size());
    ASSERT_EQ(Start(request).Info.Status, PIVRA_START_STATUS_MOUNTED);
    // An accepted descriptor leaves FILE_DEVICE_SECURE_OPEN set in the disk device's
    // characteristics.
    EXPECT_NE(DcbOf(OnlyMount())->DeviceObject->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
}

TEST_F(EventStartTest, EveryAllocationThatFailsLeavesACleanRefusalOrAWholeMount) {
    // Each of the driver's allocations on the mount path fails in turn; the mount entry is one of
    // them. A request either fails and leaves nothing behind, or mounts.
    bool sawEntryFailure = false;
    // The loop has no upper bound. It stops at the first n the rule never reaches, that is, a
    // request that ran with every allocation granted, which must mount and is then released.
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        uint64_t mark = platform::eventlog::EventLogMark();
        // Only ExAllocatePool2 calls with the driver's tag count, and only the nth of them fails.
        platform::fault::Rule rule;
        rule.Site = "ExAllocatePool2";
        rule.Tag = 'RVIP';
        rule.Mode = platform::fault::Mode::Nth;
        rule.N = n;
        platform::fault::RuleId id = platform::fault::Add(rule);
        StartResult result = Start(StartRequest(u"W"));
        // Failed is read before Remove, while the rule still exists.
        bool failed = platform::fault::Failed(id) != 0;
        platform::fault::Remove(id);
        if (!failed) {
            ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
            ASSERT_EQ(Release(result.Info), STATUS_SUCCESS);
            break;
        }
        // Some failed allocations still end in a whole mount, which is released. Every other
        // failure must leave no mount, no "\Device\Volume{" device and no W: link.
        if (NT_SUCCESS(result.Status)) {
            ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
            ASSERT_EQ(Release(result.Info), STATUS_SUCCESS);
        } else {
            sawEntryFailure |= Logged(mark, "Failed to allocate new mount entry.");
            EXPECT_EQ(result.Information, 0u);
            EXPECT_TRUE(Mounts().empty());
            EXPECT_FALSE(AnyDiskDeviceNamed());
            EXPECT_EQ(GlobalLinkTarget(u"W:"), u"");
        }
        SweepDeletions();
    }
    // At least one n must have hit the mount entry allocation, as shown by its log message.
    EXPECT_TRUE(sawEntryFailure);
}

TEST_F(EventStartTest, TextsThatFillTheirFieldsAreReadNoFurtherThanTheField) {
    // A folder mount point and a UNC name without terminators: every code unit of both fields is
    // text. The request buffer ends right after its last field, so a read past a field would be
    // caught by the sanitizer or read the descriptor that follows.
    // The folder is one name in the service's own namespace, which a user may have.
    EventStart request = StartRequest(u"", PIVRA_EVENT_CALLER_NAMESPACE, PIVRA_DEVICE_KIND_NETWORK);
    // Fills every code unit of both fields, so neither field has a terminator.
    for (wchar_t& c : request.MountPoint) {
        c = L'f';
    }
    for (wchar_t& c : request.UNCName) {
        c = L'U';
    }
    // The descriptor's first byte is made non-zero, so text read past the UNC field would not stop
    // at its first byte.
    request.SecurityDescriptor[0] = 0x7F;
    uint64_t mark = platform::eventlog::EventLogMark();
    StartResult result = Start(request);
    ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
    // The messages that show the mount point show the folder alone, not the UNC name after it.
    std::string logged;
    for (const auto& entry : platform::eventlog::EventLogSince(mark)) {
        for (const auto& piece : entry.Strings) {
            logged += std::string(piece.begin(), piece.end());
        }
    }
    // At least 240 f's in the log show that the folder text came through, and the absence of "fU"
    // shows that reading stopped at the end of the field.
    EXPECT_NE(logged.find(std::string(240, 'f')), std::string::npos);
    EXPECT_EQ(logged.find("fU"), std::string::npos);
    MountData mount = OnlyMount();
    std::u16string mountPoint = FieldText(mount.MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS);
    // "\DosDevices\" and the folder, cut to 255 code units.
    EXPECT_EQ(mountPoint.size(), 255u);
    EXPECT_EQ(mountPoint.substr(0, 12), u"\\DosDevices\\");
    EXPECT_EQ(mountPoint.find_first_not_of(u'f', 12), std::u16string::npos);
    // The UNC name in MountData keeps 63 'U's.
    EXPECT_EQ(FieldText(mount.UNCName, MOUNT_DATA_UNC_NAME_CHARS), std::u16string(63, u'U'));
}

}  // namespace
}  // namespace vintafs::test
