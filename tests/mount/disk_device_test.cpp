// The disk device of a mount: names and mount points, the network form, the security of the
// device (the string default or the service's descriptor), the check of the service's descriptor,
// and every failure leaving nothing behind.

#include <cstring>
#include <string>
#include <vector>

#include "mount/disk_device.h"
#include "platform/objects.h"
#include "platform/pool.h"
#include "platform/security.h"
#include "support/driver_fixture.h"

namespace {

using namespace vintafs::test;

constexpr char16_t kGuid[] = u"{11111111-2222-3333-4444-555555555555}";

// Views char16_t text as wchar_t for the driver's calls, which take wide strings; the cast relies
// on wchar_t being 16 bits wide, as every call in this file assumes.
const wchar_t* Wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

// Keeps each UTF-16 code unit as one char. This matches the narrow names the object listing
// returns for the ASCII device and link names compared here.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Reads a wide driver field up to its first zero code unit and returns it as char16_t text, so it
// can be compared with the u"" literals below.
std::u16string FieldText(const wchar_t* field) {
    return std::u16string(reinterpret_cast<const char16_t*>(field));
}

// The link's target, or empty when there is no such link.
std::string LinkTarget(const std::string& directory, const std::string& name) {
    // Listing entries carry full names, so the match is on the directory, a backslash and the
    // name. Only entries of kind "link" count, so a device with the same name is not taken for the
    // link.
    for (const auto& entry : platform::objects::List(directory)) {
        if (entry.Name == directory + "\\" + name && entry.Kind == "link") {
            return entry.Target;
        }
    }
    return "";
}

// Calls CreateDiskDevice and CheckServiceSecurityDescriptor directly, outside a mount request.
// Every test that creates a device removes it with Delete, so later cases, which reuse the same
// GUID-based names, do not meet leftovers.
class DiskDeviceTest : public DriverTest {
protected:
    // The outcome of one CreateDiskDevice call. Dcb and Device are filled only on success, from
    // the addresses the driver writes into Data as integers.
    struct Created {
        // Starts as a failure, so a Created that no Create has filled reads as failed.
        NTSTATUS Status = STATUS_UNSUCCESSFUL;
        DCB* Dcb = nullptr;
        PDEVICE_OBJECT Device = nullptr;
        MountData Data{};
    };

    // Always passes mount id 7, kGuid and the fixture's global data. A network mount gets the
    // network file system type and FILE_REMOTE_DEVICE, and a disk mount gets the disk file system
    // type and no characteristics. A null unc is passed on as null, not as an empty string.
    Created Create(const char16_t* mountPoint, bool network = false, PSECURITY_DESCRIPTOR descriptor = nullptr,
                   const char16_t* unc = nullptr, bool useMountManager = true) {
        Created created;
        ULONG type = network ? FILE_DEVICE_NETWORK_FILE_SYSTEM : FILE_DEVICE_DISK_FILE_SYSTEM;
        ULONG characteristics = network ? FILE_REMOTE_DEVICE : 0;
        created.Status = CreateDiskDevice(driver_, 7, Wide(mountPoint), unc != nullptr ? Wide(unc) : nullptr,
                                          descriptor, Wide(kGuid), Global(), type, characteristics, TRUE,
                                          useMountManager ? TRUE : FALSE, &created.Data);
        // On failure the pointers stay null, so callers check Status before touching Dcb or
        // Device.
        if (NT_SUCCESS(created.Status)) {
            created.Dcb = reinterpret_cast<DCB*>(created.Data.Dcb);
            created.Device = reinterpret_cast<PDEVICE_OBJECT>(created.Data.DiskDeviceObject);
        }
        return created;
    }

    // What the unmount and the deletion of the devices will undo.
    static void Delete(const Created& created) {
        // Works only after a successful Create, since Dcb is used without a check. The link is
        // removed first, while the DCB's names are still in place for the call, and the device is
        // deleted last.
        IoDeleteSymbolicLink(created.Dcb->SymbolicLinkName);
        FreeDcbNames(created.Dcb);
        ExDeleteResourceLite(&created.Dcb->Resource);
        IoDeleteDevice(created.Device);
        ObfDereferenceObject(created.Device);
    }

    // The device's security descriptor, as a kernel handle's query returns it.
    static std::vector<UCHAR> DeviceSecurity(PDEVICE_OBJECT device, SECURITY_INFORMATION what) {
        HANDLE handle = nullptr;
        // Opens a kernel handle with READ_CONTROL, the access a security query needs.
        EXPECT_EQ(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, READ_CONTROL, nullptr, KernelMode, &handle),
                  STATUS_SUCCESS);
        ULONG needed = 0;
        // The first query, with no buffer, only reports the needed size, so
        // STATUS_BUFFER_TOO_SMALL is the expected answer.
        EXPECT_EQ(ZwQuerySecurityObject(handle, what, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
        std::vector<UCHAR> descriptor(needed);
        // The callers compare these bytes with FromSddl output byte for byte, so the entries and
        // their order must match exactly.
        EXPECT_EQ(ZwQuerySecurityObject(handle, what, descriptor.data(), needed, &needed), STATUS_SUCCESS);
        ZwClose(handle);
        return descriptor;
    }
};

// One row of the mount point table: the text given, whether the mount is a network mount, the
// mount point the DCB must hold, and whether the mount manager stays on. Create always asks for
// the mount manager.
struct MountPointCase {
    const char16_t* given;
    bool network;
    const char16_t* mountPoint;
    bool useMountManager;
};

TEST_F(DiskDeviceTest, TheMountPointAndTheMountManagerFollowTheGivenText) {
    // Traced rows: "m:\" and "m" both become "\DosDevices\M:", with the letter upper-cased and the
    // colon supplied or the trailing backslash dropped. "D:\mnt\x" keeps its text after
    // "\DosDevices\" but turns the mount manager off. "" stays empty. A network "n:" gets its
    // letter and loses the mount manager.
    const MountPointCase cases[] = {
        {u"M:", false, u"\\DosDevices\\M:", true},
        {u"m:\\", false, u"\\DosDevices\\M:", true},
        {u"m", false, u"\\DosDevices\\M:", true},
        {u"D:\\mnt\\x", false, u"\\DosDevices\\D:\\mnt\\x", false},
        {u"", false, u"", true},
        {u"n:", true, u"\\DosDevices\\N:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(c.given)));
        Created created = Create(c.given, c.network);
        ASSERT_EQ(created.Status, STATUS_SUCCESS);
        ASSERT_NE(created.Dcb->MountPoint, nullptr) << "an empty mount point is an empty string, not none";
        EXPECT_EQ(Text(created.Dcb->MountPoint), c.mountPoint);
        // The same text must appear both in the DCB and in the MountData that Create passes back.
        EXPECT_EQ(FieldText(created.Data.MountPoint), c.mountPoint);
        EXPECT_EQ(created.Dcb->UseMountManager, c.useMountManager ? 1 : 0);
        // Each row deletes its device before the next row creates one under the same names.
        Delete(created);
    }
}

TEST_F(DiskDeviceTest, ADiskMountNamesItsDeviceAndLinksItGlobally) {
    Created created = Create(u"M:");
    ASSERT_EQ(created.Status, STATUS_SUCCESS);
    DCB* dcb = created.Dcb;
    std::u16string deviceName = std::u16string(u"\\Device\\Volume") + kGuid;
    EXPECT_EQ(Text(dcb->DiskDeviceName), deviceName);
    EXPECT_EQ(Text(dcb->SymbolicLinkName), std::u16string(u"\\DosDevices\\Global\\Volume") + kGuid);
    EXPECT_EQ(platform::objects::DeviceName(created.Device), Narrow(deviceName));
    EXPECT_EQ(LinkTarget("\\GLOBAL??", "Volume{11111111-2222-3333-4444-555555555555}"),
              Narrow(deviceName));
    EXPECT_EQ(dcb->Identifier.Type, static_cast<ULONG>(DCB_IDENTIFIER_TYPE));
    EXPECT_EQ(dcb->Global, Global());
    EXPECT_EQ(dcb->DeviceObject, created.Device);
    EXPECT_EQ(dcb->MountId, 7u);
    // The DCB records the disk device type, while MountData.Type keeps the file system type that
    // Create passed.
    EXPECT_EQ(dcb->DeviceType, static_cast<ULONG>(FILE_DEVICE_DISK));
    // No volume has been mounted on the device yet, so there is no VCB and MountData's
    // VolumeDeviceObject is 0.
    EXPECT_EQ(dcb->Vcb, nullptr);
    EXPECT_EQ(dcb->UNCName, nullptr);
    EXPECT_EQ(created.Device->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_DISK));
    // The creation must set DO_DIRECT_IO and must itself clear DO_DEVICE_INITIALIZING.
    EXPECT_NE(created.Device->Flags & DO_DIRECT_IO, 0u);
    EXPECT_EQ(created.Device->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(FieldText(created.Data.DeviceName), deviceName);
    EXPECT_EQ(created.Data.Type, static_cast<uint32_t>(FILE_DEVICE_DISK_FILE_SYSTEM));
    EXPECT_EQ(created.Data.VolumeDeviceObject, 0u);
    Delete(created);
}

TEST_F(DiskDeviceTest, ANetworkMountsLinkPointsAtANameThatDoesNotExistYet) {
    // An empty mount point with a UNC name. The disk device stays unnamed, yet its global link
    // already targets the name held in DiskDeviceName.
    Created created = Create(u"", true, nullptr, u"\\server\\share");
    ASSERT_EQ(created.Status, STATUS_SUCCESS);
    std::u16string deviceName = std::u16string(u"\\Device\\QuelmoVintaFS_Redirector2622") + kGuid;
    EXPECT_EQ(Text(created.Dcb->DiskDeviceName), deviceName);
    EXPECT_EQ(platform::objects::DeviceName(created.Device), "") << "the volume device will carry the name";
    EXPECT_EQ(LinkTarget("\\GLOBAL??", "QuelmoVintaFS_Redirector2622{11111111-2222-3333-4444-555555555555}"),
              Narrow(deviceName));
    EXPECT_EQ(Text(created.Dcb->UNCName), u"\\server\\share");
    EXPECT_EQ(FieldText(created.Data.UNCName), u"\\server\\share");
    // FILE_REMOTE_DEVICE comes from the characteristics that Create passes for a network mount.
    EXPECT_NE(created.Device->Characteristics & FILE_REMOTE_DEVICE, 0u);
    Delete(created);
}

TEST_F(DiskDeviceTest, TheServicesDescriptorReplacesTheDefaultDiscretionaryAcl) {
    // Without a descriptor the device keeps what the security string gave it.
    Created plain = Create(u"M:");
    ASSERT_EQ(plain.Status, STATUS_SUCCESS);
    // The default access list is compared whole, so a change to the driver's security string must
    // be copied here.
    std::vector<UCHAR> expectedDefault;
    ASSERT_EQ(platform::security::FromSddl(
                  u"D:P(A;;FA;;;SY)(A;;0x1201BF;;;BA)(A;;0x1201BF;;;WD)(A;;0x1200A9;;;RC)", &expectedDefault),
              STATUS_SUCCESS);
    EXPECT_EQ(DeviceSecurity(plain.Device, DACL_SECURITY_INFORMATION), expectedDefault);
    Delete(plain);

    std::vector<UCHAR> service;
    // The service's descriptor also carries an owner and a group. The expected result is built
    // from its access list alone, and only DACL_SECURITY_INFORMATION is queried.
    ASSERT_EQ(platform::security::FromSddl(u"O:BAG:BAD:P(A;;FA;;;BA)(A;;FR;;;WD)", &service), STATUS_SUCCESS);
    Created secured = Create(u"N:", false, service.data());
    ASSERT_EQ(secured.Status, STATUS_SUCCESS);
    std::vector<UCHAR> expected;
    ASSERT_EQ(platform::security::FromSddl(u"D:P(A;;FA;;;BA)(A;;FR;;;WD)", &expected), STATUS_SUCCESS);
    EXPECT_EQ(DeviceSecurity(secured.Device, DACL_SECURITY_INFORMATION), expected)
        << "only the discretionary ACL is taken from the service";
    Delete(secured);
}

// One row of the descriptor check: how many bytes are sent, which byte is spoiled, and the status
// CheckServiceSecurityDescriptor must return.
struct DescriptorCase {
    const char* name;
    ULONG length;    // 0: the descriptor's own length
    int corrupt;     // a byte offset to overwrite with 0xFF, or -1
    NTSTATUS expected;
};

TEST_F(DiskDeviceTest, TheServicesDescriptorIsCheckedWithinWhatWasSent) {
    std::vector<UCHAR> valid;
    ASSERT_EQ(platform::security::FromSddl(u"O:BAD:P(A;;FA;;;BA)", &valid), STATUS_SUCCESS);
    std::vector<UCHAR> noDacl;
    ASSERT_EQ(platform::security::FromSddl(u"O:BA", &noDacl), STATUS_SUCCESS);
    // With valid of size S: "cut short" sends S-1 bytes, all of them from valid. "with room to
    // spare" sends 16384 bytes, S from valid and the rest zero, and passes. "longer than the
    // field" sends 16385 bytes and is refused, so 16384 is the largest length accepted.
    const DescriptorCase cases[] = {
        {"whole", 0, -1, STATUS_SUCCESS},
        {"with room to spare", 16384, -1, STATUS_SUCCESS},
        {"cut short", static_cast<ULONG>(valid.size() - 1), -1, STATUS_INVALID_SECURITY_DESCR},
        {"header only", 20, -1, STATUS_INVALID_SECURITY_DESCR},
        {"longer than the field", 16385, -1, STATUS_INVALID_SECURITY_DESCR},
        {"bad revision", 0, 0, STATUS_INVALID_SECURITY_DESCR},
        {"owner offset outside", 0, 7, STATUS_INVALID_SECURITY_DESCR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero length in the table means S, so "whole" sends exactly the descriptor.
        ULONG length = c.length != 0 ? c.length : static_cast<ULONG>(valid.size());
        // Exactly the bytes the service sent: a read beyond them is reported.
        std::vector<UCHAR> sent(length, 0);
        // Copies only what both buffers hold: for a length of 16384 that is S bytes, and for S-1
        // it is S-1 bytes.
        std::memcpy(sent.data(), valid.data(), std::min<size_t>(length, valid.size()));
        if (c.corrupt >= 0) {
            // Offsets 0 and 7 are only used in rows that send S bytes, so they always fall inside
            // the buffer.
            sent[c.corrupt] = 0xFF;
        }
        EXPECT_EQ(CheckServiceSecurityDescriptor(sent.data(), length), c.expected);
    }
    // noDacl is sent whole, so its refusal comes from its content rather than its length.
    EXPECT_EQ(CheckServiceSecurityDescriptor(noDacl.data(), static_cast<ULONG>(noDacl.size())),
              STATUS_INVALID_SECURITY_DESCR)
        << "a descriptor without a discretionary ACL has nothing to apply";
}

TEST_F(DiskDeviceTest, EachFailureLeavesNothingBehind) {
    std::vector<UCHAR> service;
    // One descriptor serves every attempt, and the whole creation with it must succeed before any
    // failure is injected.
    ASSERT_EQ(platform::security::FromSddl(u"D:P(A;;FA;;;BA)", &service), STATUS_SUCCESS);
    for (bool network : {false, true}) {
        SCOPED_TRACE(network ? "network" : "disk");
        // Count the failable calls of a whole creation, then fail each one in turn.
        uint64_t before = platform::fault::Calls();
        // The disk form is given a UNC name too. The counted call is repeated unchanged in the
        // loop, so the count covers exactly the calls that are failed there.
        Created whole = Create(u"M:", network, service.data(), u"\\srv\\share");
        ASSERT_EQ(whole.Status, STATUS_SUCCESS);
        uint64_t calls = platform::fault::Calls() - before;
        Delete(whole);
        // The creation must make more than five failable calls, enough for the five failures
        // expected below.
        ASSERT_GT(calls, 5u);

        int failures = 0;
        // Fails each counted call once, from the first to the last. This assumes that every
        // attempt makes the same failable calls in the same order.
        for (uint64_t n = 1; n <= calls; n++) {
            SCOPED_TRACE("failing call " + std::to_string(n));
            auto blocks = platform::pool::Usage(PIVRA_POOL_TAG).Blocks;
            auto devices = platform::objects::List("\\Device").size();
            auto links = platform::objects::List("\\GLOBAL??").size();
            Created created;
            {
                // The rule is active only inside this block, so Delete and the snapshots run
                // without injected failures.
                platform::fault::Scoped failure(platform::fault::FailNth("*", n));
                created = Create(u"M:", network, service.data(), u"\\srv\\share");
            }
            if (NT_SUCCESS(created.Status)) {
                Delete(created);  // the call that failed was a message's, which only loses the message
            } else {
                failures++;
            }
            // Equal counts mean that a failed attempt freed every block, device and link it made,
            // and that Delete fully undid a successful one.
            EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, blocks);
            EXPECT_EQ(platform::objects::List("\\Device").size(), devices);
            EXPECT_EQ(platform::objects::List("\\GLOBAL??").size(), links);
        }
        EXPECT_GE(failures, 5) << "buffers, device, security, names and link each fail the creation";
    }
}

}  // namespace
