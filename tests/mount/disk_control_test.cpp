// The disk device's control requests, sent as the mount manager and the multiple-UNC provider send
// them: kernel-mode requests built with IoBuildDeviceIoControlRequest.

#include <cstring>
#include <string>

#include "mount/control_blocks.h"
#include "mount/disk_control.h"
#include "support/actor.h"
#include "support/start_fixture.h"

namespace vintafs::test {
namespace {

using Answer = KernelAnswer;
// Sends one control code to a device as a kernel-mode request and answers with its status, its
// Information and its output bytes.
constexpr auto Send = SendKernelControl;

template <class T>
T As(const std::string& bytes, size_t offset = 0) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

class DiskControlTest : public StartTest {
protected:
    // Every test starts from one mount on letter M with conflict resolution and works on the disk
    // device of that first mount entry.
    void SetUp() override {
        StartTest::SetUp();
        StartResult result = Start(StartRequest(u"M", PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS));
        ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
        info_ = result.Info;
        MountData mount = Mounts().at(0);
        dcb_ = reinterpret_cast<DCB*>(mount.Dcb);
        disk_ = dcb_->DeviceObject;
    }

    EventDriverInfo info_{};
    DCB* dcb_ = nullptr;
    PDEVICE_OBJECT disk_ = nullptr;
};

// One row holds the control code, the output length offered, and the status and Information the
// disk device must answer with.
struct TableCase {
    const char* name;
    ULONG code;
    ULONG outputLength;
    NTSTATUS status;
    ULONG_PTR information;
};

TEST_F(DiskControlTest, EveryCodeAnswersWithItsStatusAndLength) {
    // Requests go with no input. Each short row offers one byte less than the full answer:
    // DISK_GEOMETRY needs 24 bytes, so 23 is too small and reports 0.
    const TableCase cases[] = {
        {"geometry, short", IOCTL_DISK_GET_DRIVE_GEOMETRY, 23, STATUS_BUFFER_TOO_SMALL, 0},
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, 24, STATUS_SUCCESS, 24},
        {"verify", IOCTL_DISK_VERIFY, 0, STATUS_NOT_IMPLEMENTED, 0},
        {"is writable", IOCTL_DISK_IS_WRITABLE, 0, STATUS_SUCCESS, 0},
        {"partition ex, short", IOCTL_DISK_GET_PARTITION_INFO_EX, 143, STATUS_BUFFER_TOO_SMALL, 0},
        {"partition ex", IOCTL_DISK_GET_PARTITION_INFO_EX, 144, STATUS_SUCCESS, 144},
        {"layout ex, short", IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 191, STATUS_BUFFER_TOO_SMALL, 0},
        {"layout ex", IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 192, STATUS_SUCCESS, 192},
        {"partition, short", IOCTL_DISK_GET_PARTITION_INFO, 31, STATUS_BUFFER_TOO_SMALL, 0},
        {"partition", IOCTL_DISK_GET_PARTITION_INFO, 32, STATUS_SUCCESS, 32},
        {"layout, short", IOCTL_DISK_GET_DRIVE_LAYOUT, 39, STATUS_BUFFER_TOO_SMALL, 0},
        {"layout", IOCTL_DISK_GET_DRIVE_LAYOUT, 40, STATUS_SUCCESS, 40},
        {"length, short", IOCTL_DISK_GET_LENGTH_INFO, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, 8, STATUS_SUCCESS, 8},
        {"check verify", IOCTL_DISK_CHECK_VERIFY, 0, STATUS_SUCCESS, 0},
        {"media removal", IOCTL_DISK_MEDIA_REMOVAL, 0, STATUS_SUCCESS, 0},
        {"set partition", IOCTL_DISK_SET_PARTITION_INFO, 0, STATUS_NOT_IMPLEMENTED, 0},
        {"storage check verify 2", IOCTL_STORAGE_CHECK_VERIFY2, 0, STATUS_SUCCESS, 0},
        {"media types, short", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 39, STATUS_BUFFER_TOO_SMALL, 0},
        {"media types", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 40, STATUS_SUCCESS, 40},
        {"hotplug, short", IOCTL_STORAGE_GET_HOTPLUG_INFO, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"hotplug", IOCTL_STORAGE_GET_HOTPLUG_INFO, 8, STATUS_SUCCESS, 8},
        {"device number, short", IOCTL_STORAGE_GET_DEVICE_NUMBER, 8, STATUS_BUFFER_TOO_SMALL, 12},
        {"device number", IOCTL_STORAGE_GET_DEVICE_NUMBER, 12, STATUS_SUCCESS, 12},
        {"storage check verify", IOCTL_STORAGE_CHECK_VERIFY, 0, STATUS_SUCCESS, 0},
        {"storage media removal", IOCTL_STORAGE_MEDIA_REMOVAL, 0, STATUS_SUCCESS, 0},
        {"unique id, short", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 3, STATUS_BUFFER_TOO_SMALL, 4},
        {"unique id, header", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 4, STATUS_BUFFER_OVERFLOW, 4},
        {"unique id", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 106, STATUS_SUCCESS, 106},
        {"device name, short", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 3, STATUS_BUFFER_TOO_SMALL, 4},
        {"device name, header", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 4, STATUS_BUFFER_OVERFLOW, 4},
        {"device name, one short", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 105, STATUS_BUFFER_OVERFLOW, 4},
        {"device name", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 106, STATUS_SUCCESS, 106},
        {"suggested link, short", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 5, STATUS_BUFFER_TOO_SMALL, 6},
        {"suggested link, header", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 6, STATUS_BUFFER_OVERFLOW, 6},
        {"suggested link", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 32, STATUS_SUCCESS, 32},
        {"stable guid", IOCTL_MOUNTDEV_QUERY_STABLE_GUID, 16, STATUS_NOT_IMPLEMENTED, 0},
        {"extents, short", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 31, STATUS_INVALID_PARAMETER, 0},
        {"extents", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 32, STATUS_SUCCESS, 32},
        {"physical to logical", IOCTL_VOLUME_PHYSICAL_TO_LOGICAL, 0, STATUS_NOT_IMPLEMENTED, 0},
        {"is clustered", IOCTL_VOLUME_IS_CLUSTERED, 0, STATUS_NOT_IMPLEMENTED, 0},
        {"gpt attributes, short", IOCTL_VOLUME_GET_GPT_ATTRIBUTES, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"gpt attributes", IOCTL_VOLUME_GET_GPT_ATTRIBUTES, 8, STATUS_SUCCESS, 8},
        {"read plex", IOCTL_VOLUME_READ_PLEX, 0, STATUS_NOT_IMPLEMENTED, 0},
        {"online", IOCTL_VOLUME_ONLINE, 0, STATUS_SUCCESS, 0},
        {"offline", IOCTL_VOLUME_OFFLINE, 0, STATUS_SUCCESS, 0},
        {"post online", IOCTL_VOLUME_POST_ONLINE, 0, STATUS_NOT_IMPLEMENTED, 0},
        {"redirector query (disk mount)", IOCTL_REDIR_QUERY_PATH, 4, STATUS_NOT_IMPLEMENTED, 0},
        {"unknown", 0x70004, 64, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    // The device name "\Device\Volume" and a 38-code-unit GUID is 104 bytes; the suggested link
    // "\DosDevices\M:" 28.
    ASSERT_EQ(dcb_->DiskDeviceName->Length, 104);
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        // For the name codes, a buffer below the header size still reports that size in
        // Information: 4, or 6 for the suggested link. A buffer that holds the header but not the
        // name gets STATUS_BUFFER_OVERFLOW. The device name answer is the 2-byte length plus 104
        // bytes, 106 in all, so 105 overflows.
        Answer answer = Send(disk_, c.code, nullptr, 0, c.outputLength);
        EXPECT_EQ(answer.Status, c.status);
        EXPECT_EQ(answer.Information, c.information);
    }
}

TEST_F(DiskControlTest, TheAnswersDescribeOneGigabyteDiskWithOnePartition) {
    Answer geometry = Send(disk_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, 24);
    auto g = As<DISK_GEOMETRY>(geometry.Output);
    // 32768 cylinders of 2 x 32 x 512 = 32768 bytes each make 0x40000000 bytes, the one gigabyte
    // that the partition length below repeats.
    EXPECT_EQ(g.Cylinders.QuadPart, 32768);
    EXPECT_EQ(g.MediaType, FixedMedia);
    EXPECT_EQ(g.TracksPerCylinder * g.SectorsPerTrack * g.BytesPerSector, 2u * 32 * 512);

    // 144 bytes is one PARTITION_INFORMATION_EX; the partition covers the disk from offset 0.
    auto partition = As<PARTITION_INFORMATION_EX>(Send(disk_, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, 144).Output);
    EXPECT_EQ(partition.PartitionStyle, PARTITION_STYLE_MBR);
    EXPECT_EQ(partition.PartitionLength.QuadPart, 0x40000000);
    EXPECT_EQ(partition.StartingOffset.QuadPart, 0);

    // 192 bytes is a 48-byte DRIVE_LAYOUT_INFORMATION_EX header plus one 144-byte partition entry,
    // which is why the entry is read at offset 48.
    std::string layoutBytes = Send(disk_, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, 192).Output;
    auto layout = As<DRIVE_LAYOUT_INFORMATION_EX>(layoutBytes);
    EXPECT_EQ(layout.PartitionCount, 1u);
    EXPECT_EQ(layout.Mbr.Signature, 1u);
    EXPECT_EQ(As<PARTITION_INFORMATION_EX>(layoutBytes, 48).PartitionLength.QuadPart, 0x40000000);

    // The older layout puts the partition count at 0, the signature at 4 and one 32-byte
    // PARTITION_INFORMATION at 8, 40 bytes in all.
    std::string oldLayout = Send(disk_, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, 40).Output;
    EXPECT_EQ(As<ULONG>(oldLayout, 0), 1u);
    EXPECT_EQ(As<ULONG>(oldLayout, 4), 1u);
    EXPECT_EQ(As<PARTITION_INFORMATION>(oldLayout, 8).PartitionLength.QuadPart, 0x40000000);

    // The length info answers with its own value, not the partition length above.
    EXPECT_EQ(As<LONGLONG>(Send(disk_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, 8).Output), 0x1F400000);

    std::string media = Send(disk_, IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, 40).Output;
    auto types = As<GET_MEDIA_TYPES>(media);
    EXPECT_EQ(types.DeviceType, static_cast<ULONG>(FILE_DEVICE_VIRTUAL_DISK));
    EXPECT_EQ(types.MediaInfoCount, 1u);
    EXPECT_EQ(types.MediaInfo[0].DeviceSpecific.DiskInfo.Cylinders.QuadPart, 32768);
    EXPECT_EQ(types.MediaInfo[0].DeviceSpecific.DiskInfo.NumberMediaSides, 1u);
    EXPECT_EQ(types.MediaInfo[0].DeviceSpecific.DiskInfo.MediaCharacteristics, 0x80000008u);

    auto hotplug = As<STORAGE_HOTPLUG_INFO>(Send(disk_, IOCTL_STORAGE_GET_HOTPLUG_INFO, nullptr, 0, 8).Output);
    EXPECT_EQ(hotplug.Size, 8u);
    EXPECT_TRUE(hotplug.MediaRemovable && hotplug.MediaHotplug && hotplug.DeviceHotplug);
    EXPECT_FALSE(hotplug.WriteCacheEnableOverride);

    auto number = As<STORAGE_DEVICE_NUMBER>(Send(disk_, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, 12).Output);
    EXPECT_EQ(number.DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_DISK_FILE_SYSTEM));  // mounted: the volume's
    EXPECT_EQ(number.DeviceNumber, 0u);
    EXPECT_EQ(number.PartitionNumber, 0xFFFFFFFFu);

    // The extent count at the start of the answer is 1. The writable mount's GPT attributes are
    // all zero, unlike those of the read-only mount below.
    EXPECT_EQ(As<ULONG>(Send(disk_, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, 32).Output), 1u);
    EXPECT_EQ(As<ULONGLONG>(Send(disk_, IOCTL_VOLUME_GET_GPT_ATTRIBUTES, nullptr, 0, 8).Output), 0u);
}

TEST_F(DiskControlTest, NamesAreAnsweredInTwoSteps) {
    // Four bytes hold only MOUNTDEV_NAME's length field, which tells the caller the name needs 104
    // bytes. The second request then offers 2 + 104 = 106.
    Answer header = Send(disk_, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0, 4);
    EXPECT_EQ(As<USHORT>(header.Output), 104);
    Answer name = Send(disk_, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0, 106);
    EXPECT_EQ(std::memcmp(name.Output.data() + 2, dcb_->DiskDeviceName->Buffer, 104), 0);
    // The unique id carries the same 104 bytes as the device name.
    Answer id = Send(disk_, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, 106);
    EXPECT_EQ(As<USHORT>(id.Output), 104);
    EXPECT_EQ(std::memcmp(id.Output.data() + 2, dcb_->DiskDeviceName->Buffer, 104), 0);

    // With conflict resolution the letter is offered only if the volume has no other link.
    Answer link = Send(disk_, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, nullptr, 0, 64);
    ASSERT_EQ(link.Status, STATUS_SUCCESS);
    // MOUNTDEV_SUGGESTED_LINK_NAME holds the flag at 0, the name length at 2 (28 for 14 code
    // units) and the name at 4.
    EXPECT_EQ(As<BOOLEAN>(link.Output), TRUE);
    EXPECT_EQ(As<USHORT>(link.Output, 2), 28);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(link.Output.data() + 4), 14), u"\\DosDevices\\M:");

    // With automatic drive letters forced, no link is suggested. The flag is cleared again
    // afterwards so the mount returns to its usual state.
    dcb_->ForceDriveLetterAutoAssignment = 1;
    EXPECT_EQ(Send(disk_, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, nullptr, 0, 64).Status, STATUS_NOT_FOUND);
    dcb_->ForceDriveLetterAutoAssignment = 0;
}

TEST_F(DiskControlTest, StoragePropertiesAnswerByQueryTypeAndId) {
    struct Case {
        STORAGE_PROPERTY_ID id;
        STORAGE_QUERY_TYPE type;
        ULONG outputLength;
        NTSTATUS status;
    };
    const Case cases[] = {
        {StorageDeviceUniqueIdProperty, PropertyExistsQuery, 20, STATUS_SUCCESS},
        {StorageDeviceUniqueIdProperty, PropertyExistsQuery, 19, STATUS_BUFFER_TOO_SMALL},
        {StorageDeviceProperty, PropertyExistsQuery, 64, STATUS_NOT_IMPLEMENTED},
        {StorageDeviceProperty, PropertyStandardQuery, 40, STATUS_SUCCESS},
        {StorageDeviceProperty, PropertyStandardQuery, 39, STATUS_BUFFER_TOO_SMALL},
        {StorageAdapterProperty, PropertyStandardQuery, 64, STATUS_NOT_IMPLEMENTED},
        {StorageDeviceIdProperty, PropertyStandardQuery, 64, STATUS_ACCESS_DENIED},
        {StorageDeviceProperty, PropertyMaskQuery, 64, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.type) + "/" + std::to_string(c.outputLength));
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = c.id;
        query.QueryType = c.type;
        // Only the query header is sent, and every row expects Information 0, successes included.
        Answer answer = Send(disk_, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), c.outputLength);
        EXPECT_EQ(answer.Status, c.status);
        EXPECT_EQ(answer.Information, 0u);
    }
    // A query too short to hold its id and type is refused.
    STORAGE_PROPERTY_QUERY query{};
    // Four bytes cover PropertyId but not QueryType.
    EXPECT_EQ(Send(disk_, IOCTL_STORAGE_QUERY_PROPERTY, &query, 4, 64).Status, STATUS_INVALID_PARAMETER);
}

// Lays out a MOUNTDEV_NAME: the byte length as a USHORT, then the name with no terminator.
// "\DosDevices\P:" gives 2 + 28 = 30 bytes.
std::string MountdevName(std::u16string_view name) {
    std::string bytes(2 + name.size() * 2, '\0');
    USHORT length = static_cast<USHORT>(name.size() * 2);
    std::memcpy(bytes.data(), &length, 2);
    std::memcpy(bytes.data() + 2, name.data(), length);
    return bytes;
}

TEST_F(DiskControlTest, ALinkCreatedReportRecordsDriveLettersOnly) {
    // The flag is cleared first, so the test can see whether a report sets it.
    dcb_->MountPointAssigned = 0;
    std::string volumeName = MountdevName(u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}");
    EXPECT_EQ(Send(disk_, IOCTL_MOUNTDEV_LINK_CREATED, volumeName.data(), ULONG(volumeName.size()), 0).Status,
              STATUS_SUCCESS);
    // A volume GUID name is not a drive letter, so the flag stays clear.
    EXPECT_EQ(dcb_->MountPointAssigned, 0);

    std::string letter = MountdevName(u"\\DosDevices\\P:");
    EXPECT_EQ(Send(disk_, IOCTL_MOUNTDEV_LINK_CREATED, letter.data(), ULONG(letter.size()), 0).Status, STATUS_SUCCESS);
    // A drive-letter link becomes the mount point in both the DCB and the mount entry, and sets
    // the flag.
    EXPECT_EQ(dcb_->MountPointAssigned, 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dcb_->MountPoint->Buffer), 14), u"\\DosDevices\\P:");
    EXPECT_EQ(FieldText(Mounts().at(0).MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS), u"\\DosDevices\\P:");

    // A name longer than the input that carries it is refused without being read.
    EXPECT_EQ(Send(disk_, IOCTL_MOUNTDEV_LINK_CREATED, letter.data(), ULONG(letter.size() - 2), 0).Status,
              STATUS_INVALID_PARAMETER);

    // The mount's own link is reported back, so that the unmount removes it.
    std::string own = MountdevName(u"\\DosDevices\\M:");
    EXPECT_EQ(Send(disk_, IOCTL_MOUNTDEV_LINK_CREATED, own.data(), ULONG(own.size()), 0).Status, STATUS_SUCCESS);
}

// A link-created report that runs out of memory at any of its allocations either does without it
// (its log line) or fails with that status and leaves the mount point as it was, in the DCB and in
// the mount entry, with nothing left over: never half of it.
TEST_F(DiskControlTest, ALinkCreatedReportWithoutMemoryLeavesTheMountPoint) {
    const std::string letter = MountdevName(u"\\DosDevices\\P:");
    const std::string own = MountdevName(u"\\DosDevices\\M:");
    ULONG refusals = 0;
    // Each pass fails the n-th allocation with the pool tag, for n = 1, 2 and so on, until a pass
    // in which no allocation failed, which is the run with every allocation made. ASSERT_LT stops
    // the loop if that never comes.
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_LT(n, 16u);
        // Each pass starts with the flag clear, so the refused branch can check that it was not
        // set.
        dcb_->MountPointAssigned = 0;
        platform::fault::Rule rule;
        rule.Tag = PIVRA_POOL_TAG;
        rule.Mode = platform::fault::Mode::Nth;
        rule.N = n;
        NTSTATUS status;
        bool failed;
        {
            platform::fault::Scoped fail(platform::fault::Add(rule));
            status = Send(disk_, IOCTL_MOUNTDEV_LINK_CREATED, letter.data(), ULONG(letter.size()), 0).Status;
            // Read before the Scoped rule is removed at the end of the block.
            failed = platform::fault::Failed(fail.id()) != 0;
        }
        // A report that did without a failed allocation still ends with the new mount point
        // everywhere.
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(Text(dcb_->MountPoint), u"\\DosDevices\\P:");
            EXPECT_EQ(FieldText(Mounts().at(0).MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS), u"\\DosDevices\\P:");
            EXPECT_EQ(dcb_->MountPointAssigned, 1);
        } else {
            refusals++;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(Text(dcb_->MountPoint), u"\\DosDevices\\M:");
            EXPECT_EQ(FieldText(Mounts().at(0).MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS), u"\\DosDevices\\M:");
            EXPECT_EQ(dcb_->MountPointAssigned, 0);
        }
        // The mount's own link back, so that the next report starts from it and the unmount
        // removes it.
        EXPECT_EQ(Send(disk_, IOCTL_MOUNTDEV_LINK_CREATED, own.data(), ULONG(own.size()), 0).Status, STATUS_SUCCESS);
        if (!failed) {
            EXPECT_EQ(status, STATUS_SUCCESS) << "nothing failed";
            break;
        }
    }
    EXPECT_GE(refusals, 3u) << "the name, the new mount point and the lookup key";
}

TEST_F(DiskControlTest, ALinkDeletedReportEndsOnlyAMountManagerMountWhoseOwnLinkWentAway) {
    // This mount does not use the mount manager: every report is accepted without effect.
    std::string own = MountdevName(u"\\DosDevices\\M:");
    EXPECT_EQ(Send(disk_, IOCTL_MOUNTDEV_LINK_DELETED, own.data(), ULONG(own.size()), 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(Mounts().size(), 1u);

    // A second mount, on L and using the mount manager, becomes the second entry in Mounts().
    StartResult managed = Start(StartRequest(u"L", PIVRA_EVENT_MOUNT_MANAGER));
    ASSERT_EQ(managed.Info.Status, PIVRA_START_STATUS_MOUNTED);
    DCB* dcb = reinterpret_cast<DCB*>(Mounts().at(1).Dcb);
    std::string other = MountdevName(u"\\DosDevices\\Z:");
    // A link other than the mount's own leaves the mount in place.
    EXPECT_EQ(Send(dcb->DeviceObject, IOCTL_MOUNTDEV_LINK_DELETED, other.data(), ULONG(other.size()), 0).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Mounts().size(), 2u);
    // The mount's own link: the mount ends, and the disk device the report ran on is now being
    // deleted, which the dispatch reports.
    std::string its = MountdevName(u"\\DosDevices\\L:");
    EXPECT_EQ(Send(dcb->DeviceObject, IOCTL_MOUNTDEV_LINK_DELETED, its.data(), ULONG(its.size()), 0).Status,
              STATUS_DEVICE_REMOVED);
    EXPECT_EQ(Mounts().size(), 1u);
    // The ended mount's DCB is marked delete-pending.
    EXPECT_NE(dcb->Flags & DCB_DELETE_PENDING, 0);
}

TEST_F(DiskControlTest, EjectUnmountsTheVolumeAfterItsNoticeWaitedTenMilliseconds) {
    // No service collects the unmount notice: the unmount waits for it 10 ms, then goes on.
    Actor ejector("ejector");
    Answer answer{};
    // The eject runs on its own Actor because it blocks in the unmount's 10 ms wait, which only
    // advancing the test clock can end.
    ejector.Do([&] { answer = Send(disk_, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, 0); });
    ASSERT_TRUE(ejector.Waiting());
    // While the wait lasts, the mount is still listed.
    EXPECT_EQ(Mounts().size(), 1u);
    // The 10 ms wait ends at the clock tick after it is due.
    platform::clock::Advance(std::chrono::milliseconds(16));
    ASSERT_TRUE(platform::clock::WaitForIdle());
    ASSERT_FALSE(ejector.Waiting());
    // The request succeeded; the disk device it ran on is now being deleted, which the dispatch
    // reports instead.
    EXPECT_EQ(answer.Status, STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(Mounts().empty());
    // The disk device refuses further requests while it waits to be deleted.
    EXPECT_EQ(Send(disk_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, 24).Status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(DiskControlTest, AReadOnlyMountSaysSo) {
    // A second, write-protected mount on R becomes the second entry in Mounts().
    StartResult readOnly = Start(StartRequest(u"R", PIVRA_EVENT_WRITE_PROTECT));
    ASSERT_EQ(readOnly.Info.Status, PIVRA_START_STATUS_MOUNTED);
    PDEVICE_OBJECT disk = reinterpret_cast<DCB*>(Mounts().at(1).Dcb)->DeviceObject;
    // IS_WRITABLE refuses with STATUS_MEDIA_WRITE_PROTECTED, and the GPT attributes carry a value
    // where the writable mount's are zero.
    EXPECT_EQ(Send(disk, IOCTL_DISK_IS_WRITABLE, nullptr, 0, 0).Status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(As<ULONGLONG>(Send(disk, IOCTL_VOLUME_GET_GPT_ATTRIBUTES, nullptr, 0, 8).Output),
              0x1000000000000000ull);
}

// The redirector path query of a network mount serving "\server\share".
class RedirectorQueryTest : public StartTest {
protected:
    void SetUp() override {
        StartTest::SetUp();
        // A network mount with no letter. The UNC name is copied with its terminator, since sizeof
        // of the array counts it.
        EventStart request = StartRequest(u"", 0, PIVRA_DEVICE_KIND_NETWORK);
        const char16_t unc[] = u"\\server\\share";
        std::memcpy(request.UNCName, unc, sizeof(unc));
        ASSERT_EQ(Start(request).Info.Status, PIVRA_START_STATUS_MOUNTED);
        disk_ = reinterpret_cast<DCB*>(Mounts().at(0).Dcb)->DeviceObject;
    }

    Answer Query(std::u16string_view path) {
        // The buffer is the header's size plus the path's bytes, enough since FilePathName starts
        // inside the header. PathNameLength is in bytes and has no terminator, and the output is
        // sized for one QUERY_PATH_RESPONSE.
        std::string request(sizeof(QUERY_PATH_REQUEST) + path.size() * 2, '\0');
        auto* header = reinterpret_cast<QUERY_PATH_REQUEST*>(request.data());
        header->PathNameLength = static_cast<ULONG>(path.size() * 2);
        std::memcpy(header->FilePathName, path.data(), path.size() * 2);
        return Send(disk_, IOCTL_REDIR_QUERY_PATH, request.data(), ULONG(request.size()), sizeof(QUERY_PATH_RESPONSE));
    }

    PDEVICE_OBJECT disk_ = nullptr;
};

TEST_F(RedirectorQueryTest, PathsAreClaimedOrRefusedByServerAndShare) {
    struct Case {
        const char16_t* path;
        NTSTATUS status;
    };
    // Server and share compare regardless of case but as whole names. A different or longer server
    // name gives BAD_NETWORK_PATH; the right server with a different share gives BAD_NETWORK_NAME.
    const Case cases[] = {
        {u"\\server\\share\\dir\\file", STATUS_SUCCESS},
        {u"\\SERVER\\Share", STATUS_SUCCESS},
        {u"\\other\\share\\x", STATUS_BAD_NETWORK_PATH},
        {u"\\serverx\\share", STATUS_BAD_NETWORK_PATH},
        {u"\\server\\other\\x", STATUS_BAD_NETWORK_NAME},
        {u"\\server\\shore", STATUS_BAD_NETWORK_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        Answer answer = Query(c.path);
        EXPECT_EQ(answer.Status, c.status);
        // A claimed path answers with the length of the prefix served, 13 code units, not of the
        // whole path queried.
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(As<ULONG>(answer.Output), 26u);  // the byte length of "\server\share"
        }
    }
}

TEST_F(RedirectorQueryTest, MalformedQueriesAreRefused) {
    // Input one byte shorter than the header answers STATUS_BUFFER_OVERFLOW.
    std::string tooShort(sizeof(QUERY_PATH_REQUEST) - 1, '\0');
    EXPECT_EQ(Send(disk_, IOCTL_REDIR_QUERY_PATH, tooShort.data(), ULONG(tooShort.size()), 4).Status,
              STATUS_BUFFER_OVERFLOW);
    // A path length beyond the input is not read.
    std::string request(sizeof(QUERY_PATH_REQUEST), '\0');
    // 400 bytes are claimed while the input carries only the header.
    reinterpret_cast<QUERY_PATH_REQUEST*>(request.data())->PathNameLength = 400;
    EXPECT_EQ(Send(disk_, IOCTL_REDIR_QUERY_PATH, request.data(), ULONG(request.size()), 4).Status,
              STATUS_INVALID_PARAMETER);
}

TEST_F(RedirectorQueryTest, AQueryFromUserModeIsNotAnswered) {
    std::u16string path = u"\\server\\share";
    std::string request(sizeof(QUERY_PATH_REQUEST) + path.size() * 2, '\0');
    reinterpret_cast<QUERY_PATH_REQUEST*>(request.data())->PathNameLength = ULONG(path.size() * 2);
    std::memcpy(request.data() + sizeof(QUERY_PATH_REQUEST) - 8, path.data(), path.size() * 2);
    ULONG response = 0;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The request is built here so its RequestorMode can be changed before it is sent.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_REDIR_QUERY_PATH, disk_, request.data(), ULONG(request.size()),
                                             &response, sizeof(response), FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    // A user-mode requestor is answered with STATUS_NOT_IMPLEMENTED, and the 4-byte response stays
    // 0.
    irp->RequestorMode = UserMode;
    // The event is waited on only for a pending request; a request completed at once has already
    // filled iosb.
    if (IoCallDriver(disk_, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(iosb.Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(response, 0u);
}

}  // namespace
}  // namespace vintafs::test
