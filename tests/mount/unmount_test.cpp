// The end of a mount: IOCTL_EVENT_RELEASE on the volume, the unmount by mount point, the notifying
// unmount of an eject, the change notifications it ends, the deletion of the devices on the
// deletion thread's passes, and the mounts that the driver's unload ends.

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "files/fcb.h"
#include "files/locks.h"
#include "include/public.h"
#include "mount/control_blocks.h"
#include "nt/fsrtl_notify.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/threads.h"
#include "support/actor.h"
#include "support/service.h"
#include "support/start_fixture.h"

namespace vintafs::test {
namespace {

using namespace std::chrono_literals;

class UnmountTest : public StartTest {
protected:
    // Mounts at `mountPoint`; returns the reply and notes the names the test looks up later.
    EventDriverInfo MountAt(std::u16string_view mountPoint, Program* program = nullptr) {
        StartResult result = Start(StartRequest(mountPoint), program);
        EXPECT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
        for (const MountData& mount : Mounts()) {
            auto* dcb = reinterpret_cast<DCB*>(mount.Dcb);
            if (dcb->MountId == result.Info.MountId) {
                diskName_ = Text(dcb->DiskDeviceName);
                linkName_ = Text(dcb->SymbolicLinkName);
            }
        }
        return result.Info;
    }

    // Whether an object of that name is still in the namespace: a device that IoDeleteDevice has
    // taken out is not found any more.
    bool Named(const std::u16string& name) {
        auto opened = app_->Open(name);
        if (opened.Status == STATUS_SUCCESS) {
            app_->Close(opened.Handle);
        }
        return opened.Status != STATUS_OBJECT_NAME_NOT_FOUND;
    }

    // One pass of the deletion thread, which wakes every five seconds.
    static void Pass() { platform::clock::Advance(5s); }

    // IOCTL_EVENT_RELEASE on the global device with the given input, from `caller` (the service by
    // default).
    NTSTATUS ReleaseByMountPoint(const std::string& input, Program* caller = nullptr) {
        Program& from = caller != nullptr ? *caller : *service_;
        auto global = from.Open(u"\\??\\QuelmoVintaFS_2622");
        EXPECT_EQ(global.Status, STATUS_SUCCESS);
        ControlResult answer = ControlFrom(from, global.Handle, IOCTL_EVENT_RELEASE, input, 0);
        from.Close(global.Handle);
        return answer.Status;
    }

    // The input naming `text`: its byte length, the room given for it, then the text itself.
    static std::string MountPointInput(std::u16string_view text, size_t roomBytes = 0, int lengthBytes = -1) {
        size_t room = roomBytes != 0 ? roomBytes : text.size() * 2;
        std::string input(6 + room, '\0');  // the room, and the two lengths and a terminator
        auto length = static_cast<uint16_t>(lengthBytes >= 0 ? lengthBytes : static_cast<int>(text.size() * 2));
        auto maximum = static_cast<uint16_t>(room);
        std::memcpy(input.data(), &length, 2);
        std::memcpy(input.data() + 2, &maximum, 2);
        std::memcpy(input.data() + 4, text.data(), std::min(room, text.size() * 2));
        return input;
    }

    std::u16string diskName_;
    std::u16string linkName_;
};

// The unmount removes the mount point and the entry at once; the devices, the volume's global link
// and the names stay for three passes and go on the fourth.
TEST_F(UnmountTest, ReleaseEndsTheMountAndItsDevicesGoOnTheFourthPass) {
    EventDriverInfo info = MountAt(u"U");
    ASSERT_TRUE(Named(u"\\??\\U:"));
    uint64_t mark = platform::eventlog::EventLogMark();

    ASSERT_EQ(Release(info), STATUS_SUCCESS);
    EXPECT_TRUE(Logged(mark, "Starting unmount for device"));
    EXPECT_TRUE(Logged(mark, "Finished event release."));
    EXPECT_TRUE(Mounts().empty());
    EXPECT_FALSE(Named(u"\\??\\U:"));
    EXPECT_EQ(Release(info), STATUS_OBJECT_NAME_NOT_FOUND) << "the mount is no longer listed";

    for (int pass = 1; pass <= 3; pass++) {
        Pass();
        EXPECT_TRUE(Named(diskName_)) << "pass " << pass;
        EXPECT_TRUE(Named(linkName_)) << "pass " << pass;
    }
    Pass();
    EXPECT_FALSE(Named(diskName_));
    EXPECT_FALSE(Named(linkName_));
}

// A handle kept open on the volume keeps both devices past the fourth pass; the pass after its
// close deletes them.
TEST_F(UnmountTest, AnOpenHandleDelaysTheDeletionUntilItIsClosed) {
    EventDriverInfo info = MountAt(u"H");
    auto kept = app_->Open(diskName_);
    ASSERT_EQ(kept.Status, STATUS_SUCCESS);
    ASSERT_EQ(Release(info), STATUS_SUCCESS);
    for (int pass = 1; pass <= 6; pass++) {
        Pass();
    }
    EXPECT_TRUE(Named(diskName_));
    EXPECT_TRUE(Named(linkName_));

    ASSERT_EQ(app_->Close(kept.Handle), STATUS_SUCCESS);
    Pass();
    EXPECT_FALSE(Named(diskName_));
    EXPECT_FALSE(Named(linkName_));
}

// A mount point of fewer than eight bytes names a drive letter by its first character, in any
// case; a longer one must be the mount point exactly. Whatever is not mounted, or not sent in
// full, is refused.
TEST_F(UnmountTest, ByMountPointALetterInAnyCaseOrTheExactPath) {
    EventDriverInfo letter = MountAt(u"M");
    // A global folder is mounted by an administrator (of the service's user).
    Program administrator("administrator", 1, platform::security::TokenOptions{.Administrator = true});
    EventDriverInfo folder = MountAt(u"C:\\mnt\\vol", &administrator);
    ASSERT_EQ(Mounts().size(), 2u);

    struct Case {
        const char* name;
        std::string input;
        NTSTATUS status;
    };
    const Case refused[] = {
        {"shorter than the lengths and one character", std::string(5, '\0'), STATUS_BUFFER_TOO_SMALL},
        {"room claimed beyond the input", MountPointInput(u"M", 2, 2).replace(2, 2, std::string("\x10\x00", 2)),
         STATUS_BUFFER_TOO_SMALL},
        {"a letter not mounted", MountPointInput(u"Q"), STATUS_BUFFER_TOO_SMALL},
        {"the path in another case", MountPointInput(u"c:\\MNT\\vol"), STATUS_BUFFER_TOO_SMALL},
        {"a path longer than 496 bytes", MountPointInput(std::u16string(249, u'x')), STATUS_BUFFER_OVERFLOW},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(ReleaseByMountPoint(c.input), c.status) << c.name;
    }
    EXPECT_EQ(Mounts().size(), 2u);

    // A Length beyond what was sent is read no further than the input: here the exact path.
    EXPECT_EQ(ReleaseByMountPoint(MountPointInput(u"C:\\mnt\\vol", 20, 400)), STATUS_SUCCESS);
    ASSERT_EQ(Mounts().size(), 1u);
    EXPECT_EQ(reinterpret_cast<DCB*>(Mounts().at(0).Dcb)->MountId, letter.MountId);

    EXPECT_EQ(ReleaseByMountPoint(MountPointInput(u"m:\\")), STATUS_SUCCESS) << "six bytes: the letter m";
    EXPECT_TRUE(Mounts().empty());
    EXPECT_EQ(ReleaseByMountPoint(MountPointInput(u"M")), STATUS_BUFFER_TOO_SMALL) << "no longer mounted";
    (void)folder;
}

// An eject tells the service through its global wait that the volume goes, with the name the mount
// reply gave; the unmount goes on as soon as the notice is delivered.
TEST_F(UnmountTest, AnEjectNoticeReachesTheServicesGlobalWait) {
    EventDriverInfo info = MountAt(u"E");
    PDEVICE_OBJECT disk = reinterpret_cast<DCB*>(Mounts().at(0).Dcb)->DeviceObject;
    Program::OpenArgs args;
    args.Options = 0;
    auto global = service_->Open(u"\\Device\\QuelmoVintaFS_2622", args);
    ASSERT_EQ(global.Status, STATUS_SUCCESS);
    AsyncCall wait(*service_, global.Handle, IOCTL_GLOBAL_EVENT_WAIT, std::string(), 4096);
    ASSERT_TRUE(platform::clock::WaitForIdle());
    ASSERT_FALSE(wait.Done());

    Actor ejector("ejector");
    KernelAnswer answer{};
    ejector.Do([&] { answer = SendKernelControl(disk, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, 0); });
    ASSERT_TRUE(platform::clock::WaitForIdle());
    EXPECT_FALSE(ejector.Waiting()) << "the delivered notice ends the unmount's wait before its time-out";
    ASSERT_TRUE(wait.Done());
    EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait.Information(), 176u);
    EventContext notice = HeaderOf(wait.Output());
    EXPECT_EQ(notice.Length, 176u);
    EXPECT_EQ(notice.MountId, 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(notice.Operation.Unmount.DeviceName)),
              FieldText(info.DeviceName, 64));
    EXPECT_TRUE(Mounts().empty());
    service_->Close(global.Handle);
}

// The user the service runs as (the fixture's default token).
constexpr const char* kServiceUser = "S-1-5-21-1-2-3-1001";

// An unmount by mount point is for the user who mounted the volume (from any of that user's
// programs), an administrator or the system; anyone else is refused and the mount stays.
TEST_F(UnmountTest, ByMountPointOnlyForTheMountingUserAnAdministratorOrTheSystem) {
    using platform::security::TokenOptions;
    Program sameUser("the owner's other program", 1, TokenOptions{.User = kServiceUser});
    Program otherUser("another user's program", 2, TokenOptions{.User = "S-1-5-21-1-2-3-1002"});
    Program administrator("an administrator's program", 3,
                          TokenOptions{.User = "S-1-5-21-1-2-3-1003", .Administrator = true});
    Program system("a system program", 999, platform::security::LocalSystem());
    struct Case {
        const char* name;
        Program* caller;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"the mounting program", service_.get(), STATUS_SUCCESS},
        {"another program of the same user", &sameUser, STATUS_SUCCESS},
        {"another user", &otherUser, STATUS_ACCESS_DENIED},
        {"an administrator", &administrator, STATUS_SUCCESS},
        {"the system", &system, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventDriverInfo info = MountAt(u"R");
        EXPECT_EQ(ReleaseByMountPoint(MountPointInput(u"R"), c.caller), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_TRUE(Mounts().empty());
        } else {
            ASSERT_EQ(Mounts().size(), 1u) << "a refused unmount leaves the mount as it was";
            EXPECT_TRUE(Named(u"\\??\\R:"));
            EXPECT_EQ(Release(info), STATUS_SUCCESS);
        }
    }
}

// The release on the volume device is the service's request, and it is judged by the user the
// requesting thread acts for: a service thread impersonating another user may not end the mount,
// one impersonating an administrator may.
TEST_F(UnmountTest, AReleaseIsJudgedByTheUserItsThreadActsFor) {
    using platform::security::TokenOptions;
    struct Case {
        const char* name;
        std::optional<TokenOptions> actingFor;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"the service itself", std::nullopt, STATUS_SUCCESS},
        {"acting for another user", TokenOptions{.User = "S-1-5-21-1-2-3-1002"}, STATUS_ACCESS_DENIED},
        {"acting for an administrator", TokenOptions{.User = "S-1-5-21-1-2-3-1003", .Administrator = true},
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MountAt(u"Q");
        auto volume = service_->Open(diskName_);
        ASSERT_EQ(volume.Status, STATUS_SUCCESS);
        NTSTATUS status;
        {
            platform::ProcessScope scope(service_->Process());
            PACCESS_TOKEN token = nullptr;
            if (c.actingFor) {
                token = platform::security::CreateToken(*c.actingFor);
                ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), token, FALSE, FALSE, SecurityImpersonation),
                          STATUS_SUCCESS);
            }
            status = ControlFrom(*service_, volume.Handle, IOCTL_EVENT_RELEASE, "", 0).Status;
            if (token != nullptr) {
                PsRevertToSelf();
                ObDereferenceObject(token);
            }
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Mounts().size(), c.status == STATUS_SUCCESS ? 0u : 1u);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(ControlFrom(*service_, volume.Handle, IOCTL_EVENT_RELEASE, "", 0).Status, STATUS_SUCCESS);
        }
        service_->Close(volume.Handle);
    }
}

// An unmount notice says whose mount it is about: the user who mounted the volume, so that only
// that user's global waits (and privileged ones) receive it. Nobody collects this one: it stays
// queued until the driver unloads, which frees it.
TEST_F(UnmountTest, AnUnmountNoticeNamesTheUserWhoMounted) {
    MountAt(u"W");
    PDEVICE_OBJECT disk = reinterpret_cast<DCB*>(Mounts().at(0).Dcb)->DeviceObject;
    Actor ejector("ejector");
    ejector.Do([&] { SendKernelControl(disk, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, 0); });
    ASSERT_TRUE(ejector.Waiting()) << "the unmount waits 10 ms for its notice";
    platform::clock::Advance(16ms);
    ASSERT_TRUE(platform::clock::WaitForIdle());
    ASSERT_FALSE(ejector.Waiting());
    ASSERT_TRUE(Mounts().empty());

    IrpList* notices = &Global()->NotifyService;
    std::vector<std::string> owners;
    KIRQL irql;
    KeAcquireSpinLock(&notices->SpinLock, &irql);
    for (PLIST_ENTRY link = notices->ListHead.Flink; link != &notices->ListHead; link = link->Flink) {
        auto* message = CONTAINING_RECORD(link, EventMessage, ListEntry);
        owners.push_back(message->OwnerSid != nullptr ? platform::security::SidString(message->OwnerSid) : "none");
    }
    KeReleaseSpinLock(&notices->SpinLock, irql);
    EXPECT_EQ(owners, std::vector<std::string>{kServiceUser});
}

// What a filter attached to the volume's own header.
struct FilterContext {
    FSRTL_PER_STREAM_CONTEXT Context{};
    PDEVICE_OBJECT Volume = nullptr;
    int Freed = 0;
    bool VolumeStillThere = false;
};

VOID NTAPI FreeFilterContext(PVOID context) {
    auto* filter = static_cast<FilterContext*>(context);
    filter->Freed++;
    filter->VolumeStillThere = (filter->Volume->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) == 0;
}

// The contexts that filters keep on the volume's header are torn down, once, before the volume
// device is deleted.
TEST_F(UnmountTest, FilterContextsOnTheVolumeGoBeforeItsDevice) {
    EventDriverInfo info = MountAt(u"F");
    VCB* vcb = reinterpret_cast<DCB*>(Mounts().at(0).Dcb)->Vcb;
    FilterContext filter;
    filter.Volume = vcb->DeviceObject;
    filter.Context.OwnerId = &filter;
    filter.Context.FreeCallback = FreeFilterContext;
    ASSERT_EQ(FsRtlInsertPerStreamContext(&vcb->Header, &filter.Context), STATUS_SUCCESS);

    ASSERT_EQ(Release(info), STATUS_SUCCESS);
    EXPECT_EQ(filter.Freed, 0) << "the volume device stays for the deletion thread";
    SweepDeletions();
    EXPECT_FALSE(Named(diskName_));
    EXPECT_EQ(filter.Freed, 1);
    EXPECT_TRUE(filter.VolumeStillThere);
}

struct Watched {
    bool Completed = false;
    NTSTATUS Status = 0;
};

NTSTATUS NTAPI CatchWatchCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* watched = static_cast<Watched*>(context);
    watched->Completed = true;
    watched->Status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A change notification waiting on a handle of the volume ends with the unmount, before the
// devices are queued; the handle's control blocks stay for its close.
TEST_F(UnmountTest, TheUnmountEndsTheChangeNotificationsOfEveryHandle) {
    EventDriverInfo info = MountAt(u"N");
    DCB* dcb = reinterpret_cast<DCB*>(Mounts().at(0).Dcb);
    VCB* vcb = dcb->Vcb;
    auto* name = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, PIVRA_POOL_TAG));
    std::memcpy(name, u"\\dir", 8);
    FCB* fcb = PivraGetFCB(vcb, name, 8, FALSE);
    ASSERT_NE(fcb, nullptr);
    LockFcb(fcb, TRUE, "test");
    CCB* ccb = PivraNewCCB(dcb, fcb);
    UnlockFcb(fcb);
    ASSERT_NE(ccb, nullptr);

    // A directory-change request parked on the handle's watch, as the directory control parks it.
    static char16_t directoryText[] = u"\\dir";
    static STRING directory{8, 8, reinterpret_cast<PCHAR>(directoryText)};
    Watched watched;
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetCompletionRoutine(irp, CatchWatchCompletion, &watched, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
    location->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
    KeEnterCriticalRegion();
    FsRtlNotifyFullChangeDirectory(vcb->NotifySync, &vcb->DirNotifyList, ccb, &directory, FALSE, TRUE,
                                   FILE_NOTIFY_CHANGE_NAME, irp, nullptr, nullptr);
    KeLeaveCriticalRegion();
    ASSERT_FALSE(watched.Completed);

    ASSERT_EQ(Release(info), STATUS_SUCCESS);
    EXPECT_TRUE(watched.Completed);
    EXPECT_EQ(watched.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_TRUE(IsListEmpty(&vcb->DirNotifyList));
    IoFreeIrp(irp);

    // The handle's close frees what it holds.
    EXPECT_EQ(PivraFreeCCB(ccb), STATUS_SUCCESS);
    EXPECT_EQ(PivraFreeFCB(vcb, fcb), STATUS_SUCCESS);
}

// The driver does not unload from under its mounts: each one is unmounted first, and every device
// goes with the unload, passes or not; the verifier then finds nothing left.
TEST_F(UnmountTest, TheUnloadUnmountsEveryVolumeFirst) {
    MountAt(u"J");
    MountAt(u"K");
    EventDriverInfo released = MountAt(u"L");
    ASSERT_EQ(Release(released), STATUS_SUCCESS);  // queued for deletion, not yet deleted
    uint64_t mark = platform::eventlog::EventLogMark();
    service_.reset();

    ASSERT_TRUE(platform::drivers::Unload(driver_));
    driver_ = nullptr;
    EXPECT_TRUE(Logged(mark, "Starting unmount for device"));
    EXPECT_FALSE(Named(diskName_));
}

class UnmountConcurrencyTest : public UnmountTest {};

// An unmount by mount point keeps asking for a volume while the volume's own release runs and
// removes its mount entry: what the unmount by mount point reads of the entry must stay valid,
// whichever removes the entry first, and the volume is torn down once.
TEST_F(UnmountConcurrencyTest, ByMountPointRacingTheVolumesOwnRelease) {
    constexpr int kRounds = 12;
    constexpr int kMaxAsks = 20000;
    const std::string byLetter = MountPointInput(u"M");
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        MountAt(u"M");
        auto volume = service_->Open(diskName_);
        ASSERT_EQ(volume.Status, STATUS_SUCCESS);
        auto global = service_->Open(u"\\??\\QuelmoVintaFS_2622");
        ASSERT_EQ(global.Status, STATUS_SUCCESS);
        uint64_t mark = platform::eventlog::EventLogMark();

        VCB* vcb = reinterpret_cast<DCB*>(Mounts().at(0).Dcb)->Vcb;  // the open handle keeps it
        std::atomic<NTSTATUS> release{STATUS_PENDING};
        std::vector<NTSTATUS> seen;
        std::thread releaser = platform::StartThread(
            "releaser", [&] { release = ControlFrom(*service_, volume.Handle, IOCTL_EVENT_RELEASE, "", 0).Status; },
            service_->Process());
        std::thread asker = platform::StartThread(
            "asker",
            [&] {
                // From the moment the release has begun until its entry is gone.
                while ((ReadAcquire(&vcb->Flags) & VCB_DISMOUNT_PENDING) == 0 && release.load() == STATUS_PENDING) {
                    std::this_thread::yield();
                }
                for (int ask = 0; ask < kMaxAsks; ask++) {
                    NTSTATUS status = ControlFrom(*service_, global.Handle, IOCTL_EVENT_RELEASE, byLetter, 0).Status;
                    seen.push_back(status);
                    if (status == STATUS_BUFFER_TOO_SMALL) {
                        break;
                    }
                }
            },
            service_->Process());
        releaser.join();
        asker.join();

        EXPECT_EQ(release.load(), STATUS_SUCCESS);
        for (NTSTATUS status : seen) {
            // Found and released (or found running), found going away, or no longer listed.
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_BUSY || status == STATUS_DEVICE_REMOVED ||
                        status == STATUS_BUFFER_TOO_SMALL)
                << std::hex << status;
        }
        EXPECT_EQ(CountLogged(mark, "Starting unmount for device"), 1);
        EXPECT_TRUE(Mounts().empty());
        service_->Close(global.Handle);
        service_->Close(volume.Handle);
        SweepDeletions();
    }
}

}  // namespace
}  // namespace vintafs::test
