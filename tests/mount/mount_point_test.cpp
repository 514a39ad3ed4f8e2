// Mount points and the links a mount owns, through the mount request as services send it: a mount
// is found by its own DCB however its names are cut; a mount point already taken (by a mount under
// another spelling, or by a link that is not the mount's) is refused or resolved, never shared, and
// the unmount deletes only the link the mount made, in the namespace it made it in; a folder cut to
// the record is unmounted by the text it was mounted with; and only callers that may create global
// names get mount points that become global names.

#include <cstring>
#include <string>
#include <vector>

#include "mount/control_blocks.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/security.h"
#include "support/start_fixture.h"

namespace vintafs::test {
namespace {

// A foreign device that links in the global namespace lead to.
constexpr char16_t kElsewhere[] = u"\\Device\\Elsewhere";

class MountPointTest : public StartTest {
protected:
    // The target of the link `name` in the global device namespace, or "" when there is none.
    static std::u16string GlobalLinkTarget(std::u16string_view name) {
        std::string wanted = "\\GLOBAL??\\" + std::string(name.begin(), name.end());
        for (const auto& entry : platform::objects::List("\\GLOBAL??")) {
            if (entry.Name == wanted && entry.Kind == "link") {
                return std::u16string(entry.Target.begin(), entry.Target.end());
            }
        }
        return u"";
    }

    // Links made and deleted by the test, in the namespace of the calling thread.
    static NTSTATUS MakeLink(std::u16string_view link, std::u16string_view target) {
        UNICODE_STRING linkName = Unicode(link);
        UNICODE_STRING targetName = Unicode(target);
        return IoCreateSymbolicLink(&linkName, &targetName);
    }
    static NTSTATUS RemoveLink(std::u16string_view link) {
        UNICODE_STRING linkName = Unicode(link);
        return IoDeleteSymbolicLink(&linkName);
    }

    static DCB* DcbOf(const MountData& mount) { return reinterpret_cast<DCB*>(mount.Dcb); }

    // The full disk device name of the mount with `mountId`, or "" when it is not mounted.
    std::u16string DiskNameOf(uint32_t mountId) {
        for (const MountData& mount : Mounts()) {
            if (DcbOf(mount)->MountId == mountId) {
                return Text(DcbOf(mount)->DiskDeviceName);
            }
        }
        return u"";
    }

    // IOCTL_EVENT_RELEASE on the volume of the mount `mountId`, from `program`.
    NTSTATUS ReleaseFrom(Program& program, uint32_t mountId) {
        std::u16string name = DiskNameOf(mountId);
        if (name.empty()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        auto volume = program.Open(name);
        if (volume.Status != STATUS_SUCCESS) {
            return volume.Status;
        }
        NTSTATUS status = ControlFrom(program, volume.Handle, IOCTL_EVENT_RELEASE, "", 0).Status;
        program.Close(volume.Handle);
        return status;
    }

    // IOCTL_EVENT_RELEASE on the global device, from `program` (the service by default), for the
    // mount point `text`.
    NTSTATUS ReleaseByMountPoint(std::u16string_view text, Program* program = nullptr) {
        Program& from = program != nullptr ? *program : *service_;
        std::string input(6 + text.size() * 2, '\0');
        auto length = static_cast<uint16_t>(text.size() * 2);
        std::memcpy(input.data(), &length, 2);
        std::memcpy(input.data() + 2, &length, 2);
        std::memcpy(input.data() + 4, text.data(), text.size() * 2);
        auto global = from.Open(u"\\??\\QuelmoVintaFS_2622");
        EXPECT_EQ(global.Status, STATUS_SUCCESS);
        NTSTATUS status = ControlFrom(from, global.Handle, IOCTL_EVENT_RELEASE, input, 0).Status;
        from.Close(global.Handle);
        return status;
    }

    // An administrator of the service's own user: it may create global names, and the service may
    // release what it mounts.
    static platform::security::TokenOptions AdministratorToken() {
        platform::security::TokenOptions token;
        token.Administrator = true;
        return token;
    }
};

// Two network mounts whose device names differ only past the 64 code units of the record's field
// carry the same name in the mount list; each is still found by its own DCB: its volume is bound to
// its own entry, its unmount removes its own entry only, and nothing of it is left to a later mount.
TEST_F(MountPointTest, NetworkMountsWhoseNamesDifferOnlyPastTheRecordsFieldStayTwoMounts) {
    EventStart first = StartRequest(u"X", 0, PIVRA_DEVICE_KIND_NETWORK);
    EventStart second = StartRequest(u"Y", 0, PIVRA_DEVICE_KIND_NETWORK);
    // The second mount's counter (1) flips the low bit of Data2, which its GUID flips back; the two
    // GUIDs then differ only in their last byte, which the record's field cuts off.
    second.VolumeGuid.Data2 ^= 1;
    second.VolumeGuid.Data4[7] ^= 0x10;
    StartResult a = Start(first);
    StartResult b = Start(second);
    ASSERT_EQ(a.Info.Status, PIVRA_START_STATUS_MOUNTED);
    ASSERT_EQ(b.Info.Status, PIVRA_START_STATUS_MOUNTED);

    std::vector<MountData> mounts = Mounts();
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(FieldText(mounts[0].DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS),
              FieldText(mounts[1].DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS))
        << "the record's field cannot tell the two apart";
    EXPECT_NE(Text(DcbOf(mounts[0])->DiskDeviceName), Text(DcbOf(mounts[1])->DiskDeviceName));
    for (const MountData& mount : mounts) {
        ASSERT_NE(DcbOf(mount)->Vcb, nullptr);
        EXPECT_EQ(mount.VolumeDeviceObject, reinterpret_cast<uint64_t>(DcbOf(mount)->Vcb->DeviceObject))
            << "each volume is bound to its own entry";
    }

    ASSERT_EQ(Release(b.Info), STATUS_SUCCESS);
    mounts = Mounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(DcbOf(mounts[0])->MountId, a.Info.MountId) << "the unmount removed its own entry";
    EXPECT_EQ(GlobalLinkTarget(u"X:"), Text(DcbOf(mounts[0])->DiskDeviceName));

    // Once the released mount's devices are gone, a mount with conflict resolution at its letter
    // finds no mount there.
    SweepDeletions();
    StartResult c = Start(StartRequest(u"Y", PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS, PIVRA_DEVICE_KIND_NETWORK));
    ASSERT_EQ(c.Info.Status, PIVRA_START_STATUS_MOUNTED);
    EXPECT_EQ(c.Info.Flags & (PIVRA_START_DRIVE_REPLACED | PIVRA_START_DRIVE_NOT_REPLACED), 0u);
    EXPECT_EQ(Mounts().size(), 2u);
}

struct TakenCase {
    const char* name;
    const char16_t* mountPoint;
    uint32_t flags;
    const char16_t* link;  // the name in the global namespace that the mount point leads to
    bool foreign;          // the test makes that link, to a device of another driver
    uint32_t status;       // the reply's Status
};

// A mount point whose link already exists is not the mount's: without conflict resolution the
// mount is refused; with it, the mount goes on without a mount point. Either way the link stays
// what it was, also after the unmount.
TEST_F(MountPointTest, AMountPointTakenByALinkIsRefusedOrLeftAndTheLinkIsKept) {
    Program administrator("administrator", 1, AdministratorToken());
    const TakenCase cases[] = {
        {"another driver's drive letter", u"k", 0, u"K:", true, PIVRA_START_STATUS_REFUSED},
        {"a drive letter named through Global", u"Global\\C:", 0, u"C:", true, PIVRA_START_STATUS_REFUSED},
        {"the driver's own global name", u"QuelmoVintaFS_2622", 0, u"QuelmoVintaFS_2622", false,
         PIVRA_START_STATUS_REFUSED},
        {"another driver's letter, resolving conflicts", u"k", PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS, u"K:", true,
         PIVRA_START_STATUS_MOUNTED},
    };
    for (const TakenCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string link = c.link;
        if (c.foreign) {
            ASSERT_EQ(MakeLink(u"\\DosDevices\\" + link, kElsewhere), STATUS_SUCCESS);
        }
        std::u16string before = GlobalLinkTarget(link);
        ASSERT_NE(before, u"");
        ULONG mountIds = Global()->MountId;

        StartResult result = Start(StartRequest(c.mountPoint, c.flags), &administrator);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, sizeof(EventDriverInfo));
        EXPECT_EQ(result.Info.Status, c.status);
        if (result.Info.Status == PIVRA_START_STATUS_MOUNTED) {
            if (c.status == PIVRA_START_STATUS_MOUNTED) {
                EXPECT_NE(result.Info.Flags & PIVRA_START_MOUNT_POINT_UNASSIGNED, 0u);
            }
            EXPECT_EQ(ReleaseFrom(administrator, result.Info.MountId), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(result.Info.MountId, 0u) << "a refused mount names none";
            EXPECT_EQ(Global()->MountId, mountIds + 1) << "the refused mount had been counted";
        }
        EXPECT_TRUE(Mounts().empty());
        EXPECT_EQ(GlobalLinkTarget(link), before) << "the link was never the mount's";
        if (c.foreign) {
            RemoveLink(u"\\DosDevices\\" + link);
        }
        SweepDeletions();
    }
}

struct SpellingCase {
    const char* name;
    const char16_t* first;
    const char16_t* second;
    const char16_t* link;  // the first mount's link in the global namespace
};

// A second mount at another spelling of a mount point that a mount holds is refused, and the first
// mount's link stays its own.
TEST_F(MountPointTest, AnotherSpellingOfAMountPointInUseIsRefused) {
    Program administrator("administrator", 1, AdministratorToken());
    const SpellingCase cases[] = {
        {"a letter with a colon", u"M", u"m:", u"M:"},
        {"a folder in another case", u"VintaFolder", u"vintaFOLDER", u"VintaFolder"},
        {"a letter named through Global", u"Q", u"Global\\Q:", u"Q:"},
    };
    for (const SpellingCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartResult first = Start(StartRequest(c.first), &administrator);
        ASSERT_EQ(first.Info.Status, PIVRA_START_STATUS_MOUNTED);
        std::u16string firstDevice = DiskNameOf(first.Info.MountId);
        ASSERT_EQ(GlobalLinkTarget(c.link), firstDevice);

        StartResult second = Start(StartRequest(c.second), &administrator);
        EXPECT_EQ(second.Info.Status, PIVRA_START_STATUS_REFUSED);
        if (second.Info.Status == PIVRA_START_STATUS_MOUNTED) {
            EXPECT_EQ(ReleaseFrom(administrator, second.Info.MountId), STATUS_SUCCESS);
        }
        EXPECT_EQ(Mounts().size(), 1u);
        EXPECT_EQ(GlobalLinkTarget(c.link), firstDevice) << "the first mount keeps its link";

        EXPECT_EQ(ReleaseFrom(administrator, first.Info.MountId), STATUS_SUCCESS);
        EXPECT_EQ(GlobalLinkTarget(c.link), u"");
        SweepDeletions();
    }
}

// A link in the service's own namespace is deleted only there: an unmount that runs in another
// logon session's process leaves the global link of the same name alone.
TEST_F(MountPointTest, ALinkInTheCallersNamespaceIsDeletedOnlyInThatNamespace) {
    ASSERT_EQ(MakeLink(u"\\DosDevices\\N:", kElsewhere), STATUS_SUCCESS);
    StartResult mounted = Start(StartRequest(u"N", PIVRA_EVENT_CALLER_NAMESPACE));
    ASSERT_EQ(mounted.Info.Status, PIVRA_START_STATUS_MOUNTED);
    auto fromService = service_->Open(u"\\??\\N:\\");
    EXPECT_EQ(fromService.Status, STATUS_SUCCESS) << "the service's own N: leads to the volume";
    service_->Close(fromService.Handle);

    // An administrator in another logon session unmounts the volume by its mount point.
    platform::security::TokenOptions token = AdministratorToken();
    token.User = "S-1-5-21-1-2-3-500";
    Program administrator("administrator", 2, token);
    EXPECT_EQ(ReleaseByMountPoint(u"N", &administrator), STATUS_SUCCESS);
    EXPECT_TRUE(Mounts().empty());
    EXPECT_EQ(GlobalLinkTarget(u"N:"), kElsewhere) << "the global N: was never the mount's";

    // The service's link could not be reached from there; it is deleted from the service's side.
    {
        platform::ProcessScope scope(service_->Process());
        EXPECT_EQ(RemoveLink(u"\\DosDevices\\N:"), STATUS_SUCCESS);
    }
    RemoveLink(u"\\DosDevices\\N:");
}

// A folder mount point longer than the mount's name can hold is cut when it is mounted; an unmount
// by mount point with the text it was mounted with finds it.
TEST_F(MountPointTest, AFolderCutToTheNameIsUnmountedByTheTextItWasMountedWith) {
    // 243 characters fit "\DosDevices\" and the folder into 255 code units; longer ones are cut.
    // 248 characters (496 bytes) are the most an unmount by mount point takes.
    for (size_t length : {size_t{243}, size_t{244}, size_t{246}, size_t{248}}) {
        SCOPED_TRACE(std::to_string(length) + " characters");
        std::u16string folder(length, u'v');
        StartResult mounted = Start(StartRequest(folder, PIVRA_EVENT_CALLER_NAMESPACE));
        ASSERT_EQ(mounted.Info.Status, PIVRA_START_STATUS_MOUNTED);
        EXPECT_EQ(ReleaseByMountPoint(folder), STATUS_SUCCESS);
        EXPECT_TRUE(Mounts().empty());
        SweepDeletions();
    }
}

struct RightsCase {
    const char* name;
    const char16_t* mountPoint;
    uint32_t flags;
    bool user;           // a user that is not an administrator may have it
    bool administrator;  // an administrator and the system may have it
};

// Mount points that become global names need the right to create global names: a user gets a drive
// letter, or a folder that is one name in its own namespace; administrators and the system get any
// mount point. A refused request makes nothing and counts nothing.
TEST_F(MountPointTest, MountPointsThatBecomeGlobalNamesNeedTheRightToCreateThem) {
    platform::security::TokenOptions administratorToken = AdministratorToken();
    administratorToken.User = "S-1-5-21-1-2-3-500";
    Program administrator("administrator", 2, administratorToken);
    Program system("system service", 0, platform::security::LocalSystem());
    struct Caller {
        const char* name;
        Program* program;
        bool privileged;
    };
    const Caller callers[] = {
        {"user", service_.get(), false}, {"administrator", &administrator, true}, {"system", &system, true}};
    const RightsCase cases[] = {
        {"a drive letter", u"P", 0, true, true},
        {"a drive letter through the mount manager", u"P:\\", PIVRA_EVENT_MOUNT_MANAGER, true, true},
        {"no mount point", u"", 0, true, true},
        {"a folder in the caller's namespace", u"VintaShare", PIVRA_EVENT_CALLER_NAMESPACE, true, true},
        {"a global folder", u"VintaShare", 0, false, true},
        {"Global from the caller's namespace", u"Global\\VintaShare", PIVRA_EVENT_CALLER_NAMESPACE, false, true},
        {"a drive letter through Global", u"Global\\P:", 0, false, true},
        {"a path in the caller's namespace", u"VintaDir\\Share", PIVRA_EVENT_CALLER_NAMESPACE, false, true},
        {"a letter that is no letter", u"1:", 0, false, true},
        {"two characters that are no drive letter", u"Pq", 0, false, true},
    };
    for (const RightsCase& c : cases) {
        for (const Caller& caller : callers) {
            SCOPED_TRACE(std::string(c.name) + ", " + caller.name);
            ULONG mountIds = Global()->MountId;
            StartResult result = Start(StartRequest(c.mountPoint, c.flags), caller.program);
            if (caller.privileged ? c.administrator : c.user) {
                EXPECT_EQ(result.Status, STATUS_SUCCESS);
                ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
                EXPECT_EQ(ReleaseFrom(*caller.program, result.Info.MountId), STATUS_SUCCESS);
            } else {
                EXPECT_EQ(result.Status, STATUS_ACCESS_DENIED);
                EXPECT_EQ(result.Information, 0u);
                EXPECT_EQ(Global()->MountId, mountIds);
                if (NT_SUCCESS(result.Status) && result.Info.Status == PIVRA_START_STATUS_MOUNTED) {
                    EXPECT_EQ(ReleaseFrom(*caller.program, result.Info.MountId), STATUS_SUCCESS);
                }
            }
            EXPECT_TRUE(Mounts().empty());
            SweepDeletions();
        }
    }
}

}  // namespace
}  // namespace vintafs::test
