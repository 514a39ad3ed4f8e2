// The driver spine: loading and unloading, the global devices, the top-level dispatch frame, the
// routing rules and the shared completion routine.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/device_control.h"
#include "base/control_blocks.h"
#include "platform/debugger.h"
#include "platform/objects.h"
#include "support/driver_fixture.h"

namespace {

using namespace vintafs::test;

// The driver reads the system extension's flags through its own view of it.
static_assert(offsetof(DeviceObjectExtensionView, ExtensionFlags) == offsetof(DEVOBJ_EXTENSION, ExtensionFlags));
// The view's fields must sit at the same offsets as the system extension's, or flag reads through
// the view would land on other bytes; a layout drift stops the build instead of surfacing as odd
// test results.
static_assert(offsetof(DeviceObjectExtensionView, DeviceObject) == offsetof(DEVOBJ_EXTENSION, DeviceObject));

// Lists one object directory and looks for an entry whose full name, kind and target all match.
// Names are compared with their directory prefix, as callers pass them. Target defaults to empty,
// so a device entry matches only when it lists no target, while a link must name the device it
// points to.
bool HasName(const std::string& directory, const std::string& name, const std::string& kind,
             const std::string& target = "") {
    for (const auto& entry : platform::objects::List(directory)) {
        if (entry.Name == name && entry.Kind == kind && entry.Target == target) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Loading

class SpineTest : public DriverTest {};

// The fixture has already run DriverEntry. Three devices must appear under the device directory
// and one link in the global directory pointing at the first of them.
TEST_F(SpineTest, LoadCreatesTheGlobalDevicesLinkAndFileSystems) {
    EXPECT_TRUE(HasName("\\Device", "\\Device\\QuelmoVintaFS_2622", "Device"));
    EXPECT_TRUE(HasName("\\Device", "\\Device\\QuelmoVintaFS_Fs2622", "Device"));
    EXPECT_TRUE(HasName("\\Device", "\\Device\\QuelmoVintaFS_CdFs2622", "Device"));
    EXPECT_TRUE(HasName("\\GLOBAL??", "\\GLOBAL??\\QuelmoVintaFS_2622", "link", "\\Device\\QuelmoVintaFS_2622"));

    // The global block is the driver's shared state. Right after load its size field matches the
    // struct, no mount has been numbered yet, the deletion thread runs, and both lists are empty.
    PivraGlobal* global = Global();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->Identifier.Size, sizeof(PivraGlobal));
    EXPECT_EQ(global->MountId, 0u);
    EXPECT_NE(global->DeviceDeleteThread, nullptr);
    EXPECT_TRUE(IsListEmpty(&global->MountEntryList));
    EXPECT_TRUE(IsListEmpty(&global->DeletedDeviceList));
    const UCHAR expectedId[16] = {0x52, 0x34, 0x01, 0x17, 0xBB, 0x98, 0xCD, 0x34,
                                  0xAA, 0x0E, 0x3A, 0x74, 0xE8, 0xD0, 0xA0, 0x41};
    // The driver identifier must equal the sixteen bytes above exactly; the same bytes are what
    // the driver-id control request returns.
    EXPECT_EQ(std::memcmp(&global->DriverId, expectedId, sizeof(expectedId)), 0);

    // The control device must have its initializing flag cleared, or the I/O manager would refuse
    // opens on it.
    EXPECT_EQ(global->DeviceObject->Flags & DO_DEVICE_INITIALIZING, 0u);
    for (PDEVICE_OBJECT fs : {global->FsDiskDeviceObject, global->FsCdDeviceObject}) {
        // The mask picks three bits, and the expected value holds two of them. So direct I/O and
        // the low-priority file-system flag must be set, and initializing must be clear.
        EXPECT_EQ(fs->Flags & (DO_DIRECT_IO | DO_LOW_PRIORITY_FILESYSTEM | DO_DEVICE_INITIALIZING),
                  ULONG(DO_DIRECT_IO | DO_LOW_PRIORITY_FILESYSTEM));
        // The file-system devices carry no extension. Later tests rely on this when they check the
        // delete-pending predicate and the exception handler against such a device.
        EXPECT_EQ(fs->DeviceExtension, nullptr);
    }
    // Each file-system device must be registered under its own type: the disk one with disk file
    // systems and the CD one with CD-ROM file systems.
    auto disk = platform::objects::RegisteredFileSystems(FILE_DEVICE_DISK_FILE_SYSTEM);
    auto cd = platform::objects::RegisteredFileSystems(FILE_DEVICE_CD_ROM_FILE_SYSTEM);
    EXPECT_NE(std::find(disk.begin(), disk.end(), global->FsDiskDeviceObject), disk.end());
    EXPECT_NE(std::find(cd.begin(), cd.end(), global->FsCdDeviceObject), cd.end());
}

TEST_F(SpineTest, DispatchTableSendsTheEighteenUsedSlotsToTheTopLevelRoutine) {
    const UCHAR used[] = {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION,
                          IRP_MJ_SET_INFORMATION, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_QUERY_VOLUME_INFORMATION,
                          IRP_MJ_SET_VOLUME_INFORMATION, IRP_MJ_DIRECTORY_CONTROL, IRP_MJ_FILE_SYSTEM_CONTROL,
                          IRP_MJ_DEVICE_CONTROL, IRP_MJ_SHUTDOWN, IRP_MJ_LOCK_CONTROL, IRP_MJ_CLEANUP,
                          IRP_MJ_QUERY_SECURITY, IRP_MJ_SET_SECURITY, IRP_MJ_PNP};
    // Every slot from zero through the maximum, inclusive, is checked. The listed majors must go
    // to the top-level routine, and any other slot must hold something else.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
        bool isUsed = std::find(std::begin(used), std::end(used), major) != std::end(used);
        EXPECT_EQ(driver_->MajorFunction[major] == PivraTopLevelDispatch, isUsed) << "major " << major;
    }
    // Unload goes through the driver's own routine, which the unload tests below exercise.
    EXPECT_EQ(driver_->DriverUnload, PivraUnload);
}

TEST_F(SpineTest, FastIoIsNeverPossibleAndTheCopyRoutinesAreTheRuntimeOnes) {
    // The fast I/O table must exist and carry its own size, or the I/O manager would ignore it.
    PFAST_IO_DISPATCH fastIo = driver_->FastIoDispatch;
    ASSERT_NE(fastIo, nullptr);
    EXPECT_EQ(fastIo->SizeOfFastIoDispatch, sizeof(FAST_IO_DISPATCH));
    LARGE_INTEGER offset{};
    IO_STATUS_BLOCK status{};
    // The check routine answers FALSE for both reads and writes, even with a null file object and
    // a waited 4096-byte request. The I/O manager therefore always falls back to building an IRP.
    for (BOOLEAN read : {TRUE, FALSE}) {
        EXPECT_FALSE(fastIo->FastIoCheckIfPossible(nullptr, &offset, 4096, TRUE, 0, read, &status, nullptr));
    }
    // Apart from the check routine, the entries are the runtime library's copy and MDL routines
    // themselves, not wrappers.
    EXPECT_EQ(fastIo->FastIoRead, FsRtlCopyRead);
    EXPECT_EQ(fastIo->FastIoWrite, FsRtlCopyWrite);
    EXPECT_EQ(fastIo->MdlRead, FsRtlMdlReadDev);
    EXPECT_EQ(fastIo->MdlReadComplete, FsRtlMdlReadCompleteDev);
    EXPECT_EQ(fastIo->PrepareMdlWrite, FsRtlPrepareMdlWriteDev);
    EXPECT_EQ(fastIo->MdlWriteComplete, FsRtlMdlWriteCompleteDev);
}

TEST_F(SpineTest, LookasideListsHaveTheRecordSizesAndTheDriverTag) {
    // Each list's element size must equal its record's size. A record that grows without its list
    // being rebuilt would overrun the allocation.
    EXPECT_EQ(PivraIrpEntryLookasideList.L.Size, sizeof(IrpEntry));
    EXPECT_EQ(PivraCcbLookasideList.L.Size, sizeof(CCB));
    EXPECT_EQ(PivraFcbLookasideList.L.Size, sizeof(FCB));
    EXPECT_EQ(PivraEResourceLookasideList.L.Size, sizeof(ERESOURCE));
    for (PGENERAL_LOOKASIDE list : {&PivraIrpEntryLookasideList.L, &PivraCcbLookasideList.L,
                                    &PivraFcbLookasideList.L, &PivraEResourceLookasideList.L}) {
        // All four lists allocate under the driver's pool tag, so leak checks can attribute their
        // memory.
        EXPECT_EQ(list->Tag, ULONG(PIVRA_POOL_TAG));
    }
}

// This test runs without the fixture so that it controls load and unload itself and can check what
// unload leaves behind.
TEST(SpineUnload, UnloadLeavesNothingBehind) {
    platform::clock::SetMode(platform::clock::Mode::Test);
    // The verifier mark is taken before load. ExpectCleanKernel then checks only allocations and
    // objects made after it.
    uint64_t mark = platform::verifier::Mark();
    auto loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
    // After load exactly one system thread runs, the device-deletion thread, and unload must stop
    // it.
    EXPECT_EQ(platform::RunningSystemThreads(), 1u);
    ASSERT_TRUE(platform::drivers::Unload(loaded.Driver));
    EXPECT_EQ(platform::RunningSystemThreads(), 0u);
    // After unload the link, the file-system directory entries and every device whose name carries
    // the driver's name must be gone.
    EXPECT_FALSE(HasName("\\GLOBAL??", "\\GLOBAL??\\QuelmoVintaFS_2622", "link", "\\Device\\QuelmoVintaFS_2622"));
    EXPECT_TRUE(platform::objects::List("\\FileSystem").empty());
    for (const auto& entry : platform::objects::List("\\Device")) {
        EXPECT_EQ(entry.Name.find("QuelmoVintaFS"), std::string::npos) << entry.Name;
    }
    // Both file-system registrations must be undone as well, or the I/O manager would still offer
    // mounts to deleted devices.
    EXPECT_TRUE(platform::objects::RegisteredFileSystems(FILE_DEVICE_DISK_FILE_SYSTEM).empty());
    EXPECT_TRUE(platform::objects::RegisteredFileSystems(FILE_DEVICE_CD_ROM_FILE_SYSTEM).empty());
    ExpectCleanKernel(mark);
}

// Every failable call DriverEntry makes is made to fail in turn: the load either fails with that
// failure and leaves nothing behind, or (the device-deletion thread) goes on without it.
TEST(SpineUnload, EveryFailurePathOfDriverEntryLeavesNothingBehind) {
    platform::clock::SetMode(platform::clock::Mode::Test);
    // A clean load is run first to count every failable call DriverEntry makes. The count is the
    // difference of the global call counter around it.
    uint64_t before = platform::fault::Calls("*");
    auto loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
    uint64_t calls = platform::fault::Calls("*") - before;
    ASSERT_TRUE(platform::drivers::Unload(loaded.Driver));
    // At least ten calls are expected; the message names the sources that make them.
    ASSERT_GE(calls, 10u) << "devices, link, thread, fast I/O table, filter callbacks, lookaside lists";

    int failedLoads = 0;
    // Each pass fails exactly the nth failable call. With, say, twelve calls, passes one to twelve
    // each break a different step of the load.
    for (uint64_t n = 1; n <= calls; n++) {
        SCOPED_TRACE("failing failable call " + std::to_string(n));
        uint64_t mark = platform::verifier::Mark();
        NTSTATUS status;
        {
            // The failure injection is scoped to the load, so the unload below and the leak check
            // run normally.
            platform::fault::Scoped fail(platform::fault::FailNth("*", n));
            loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
            status = loaded.Status;
        }
        // A successful load here means the failed call was one the driver tolerates. It must still
        // be unloaded so the leak check sees a clean kernel.
        if (NT_SUCCESS(status)) {
            // Only the device-deletion thread may fail without failing the load.
            EXPECT_EQ(GlobalOf(loaded.Driver)->DeviceDeleteThread, nullptr);
            ASSERT_TRUE(platform::drivers::Unload(loaded.Driver));
        } else {
            failedLoads++;
            // Every failure the load reports is STATUS_INSUFFICIENT_RESOURCES, whichever call was
            // made to fail.
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        }
        // Each pass checks against its own mark, so a leak is tied to the call that was failed.
        ExpectCleanKernel(mark);
    }
    // Only one failable call, the thread creation, may fail without failing the load. Every other
    // pass must be a failed load.
    EXPECT_EQ(failedLoads, static_cast<int>(calls) - 1);
}

// ---------------------------------------------------------------------------------------------
// Opening and controlling the global devices through user-mode calls

TEST_F(SpineTest, GlobalDeviceOpensThroughItsGlobalLinkAndThroughTheCallersDosDevices) {
    // Three spellings of the global device's name must all resolve: the global directory path, the
    // caller's own device-map prefix and the DosDevices alias.
    for (const wchar_t* name : {L"\\DosDevices\\Global\\QuelmoVintaFS_2622", L"\\??\\QuelmoVintaFS_2622",
                                L"\\DosDevices\\QuelmoVintaFS_2622"}) {
        HANDLE handle = nullptr;
        EXPECT_EQ(Open(name, &handle), STATUS_SUCCESS);
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(SpineTest, ControlRequestToAFileSystemDeviceCompletesWithDeviceRemoved) {
    // Both file-system devices open, but they carry no extension to route by, so a control request
    // on them completes with STATUS_DEVICE_REMOVED.
    for (const wchar_t* name : {L"\\Device\\QuelmoVintaFS_Fs2622", L"\\Device\\QuelmoVintaFS_CdFs2622"}) {
        HANDLE handle = nullptr;
        ASSERT_EQ(Open(name, &handle), STATUS_SUCCESS);
        // The 16-byte output buffer is the size the driver-id query accepts on the global device.
        auto result = Control(handle, IOCTL_QUERY_DRIVER_ID, "", 16);
        EXPECT_EQ(result.Status, STATUS_DEVICE_REMOVED);
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(SpineTest, GlobalControlRequests) {
    // An administrator's program: the debug mode is not everyone's to set.
    app_ = std::make_unique<Program>("administrator", 1, platform::security::TokenOptions{.Administrator = true});
    // The global device is opened through its global path, the same way a service would open it.
    HANDLE handle = nullptr;
    ASSERT_EQ(Open(L"\\DosDevices\\Global\\QuelmoVintaFS_2622", &handle), STATUS_SUCCESS);
    // Each case gives a control code, its input bytes, the output buffer size, and the status and
    // output bytes it must produce.
    struct Case {
        ULONG Code;
        std::string Input;
        ULONG OutputLength;
        NTSTATUS Status;
        std::string Output;
    } cases[] = {
        {IOCTL_QUERY_DRIVER_ID, "", 16, STATUS_SUCCESS, std::string("\x52\x34\x01\x17", 4)},
        {IOCTL_QUERY_DRIVER_ID, "", 15, STATUS_NOT_IMPLEMENTED, ""},
        {IOCTL_SET_DEBUG_MODE, std::string("\x05\x00\x00\x00", 4), 0, STATUS_SUCCESS, ""},
        {IOCTL_SET_DEBUG_MODE, std::string("\x07\x00\x00", 3), 0, STATUS_NOT_IMPLEMENTED, ""},
        {0x222800, "", 0, STATUS_INVALID_PARAMETER, ""},
    };
    // The cases run in order on one handle. The debug mode set by the 4-byte input must survive
    // the rejected 3-byte one that follows.
    for (const auto& c : cases) {
        auto result = Control(handle, c.Code, c.Input, c.OutputLength);
        // The message carries the code in hex and the output length in decimal, so a failing case
        // can be told apart.
        EXPECT_EQ(result.Status, c.Status) << std::hex << c.Code << " out " << std::dec << c.OutputLength;
        EXPECT_EQ(result.Output, c.Output) << std::hex << c.Code;
    }
    // Only the 4-byte little-endian input counts. The 3-byte input was refused with
    // STATUS_NOT_IMPLEMENTED before it changed the debug mode.
    EXPECT_EQ(PivraDebugMode, 5u) << "the 3-byte input did not change the debug mode";
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Routing, completion and the dispatch frame, with requests sent straight to test devices

// What a request's completion saw.
struct Completion {
    // Completed stays false when the completion routine never runs. Send uses this to decide
    // whether it may free the IRP.
    bool Completed = false;
    // Starts as STATUS_PENDING, so an unrun completion is not mistaken for a result.
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    // Records whether APCs were disabled while the completion ran. This tells whether the dispatch
    // frame's critical region was still entered then.
    BOOLEAN ApcsDisabled = FALSE;
    // The thread's top-level IRP at completion time, used to check what the frame installed.
    PIRP TopLevel = nullptr;
};

// Copies the final status and information and the thread state at completion into the caller's
// Completion.
NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* seen = static_cast<Completion*>(Context);
    seen->Completed = true;
    seen->Status = Irp->IoStatus.Status;
    seen->Information = Irp->IoStatus.Information;
    seen->ApcsDisabled = KeAreApcsDisabled();
    seen->TopLevel = IoGetTopLevelIrp();
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion processing. The
    // test keeps ownership of the IRP and must free it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Builds devices of the driver with hand-made extensions and sends requests straight to them. This
// bypasses the mount path while keeping the driver's dispatch table.
class RoutingTest : public DriverTest {
protected:
    // A device of the driver whose extension is a DCB or a VCB, as the mount path makes them.
    PDEVICE_OBJECT MakeDevice(ULONG identifier, ULONG characteristics = 0) {
        PDEVICE_OBJECT device = nullptr;
        // Only a VCB type gets a VCB-sized extension. Any other identifier gets a DCB-sized one.
        ULONG size = identifier == VCB_IDENTIFIER_TYPE ? sizeof(VCB) : sizeof(DCB);
        EXPECT_EQ(IoCreateDevice(driver_, size, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, characteristics, FALSE,
                                 &device),
                  STATUS_SUCCESS);
        // The initializing flag is cleared as the mount path would clear it, or IoCallDriver on
        // the device would be refused.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        // The type is written through the common Identifier header that starts both extensions.
        // The routing reads it to tell a disk from a volume.
        static_cast<Identifier*>(device->DeviceExtension)->Type = identifier;
        if (identifier == DCB_IDENTIFIER_TYPE) {
            auto* dcb = static_cast<DCB*>(device->DeviceExtension);
            dcb->DeviceObject = device;
            // Only DCBs get a remove lock: pool tag, one minute of maximum lock time, and a
            // high-water mark of 100 holds.
            IoInitializeRemoveLockEx(&dcb->RemoveLock, PIVRA_POOL_TAG, 1, 100, sizeof(IO_REMOVE_LOCK));
        }
        // Every device made here is deleted in TearDown.
        devices_.push_back(device);
        return device;
    }

    // The test devices are deleted before the base fixture unloads the driver, since they belong
    // to the driver object.
    void TearDown() override {
        for (PDEVICE_OBJECT device : devices_) {
            IoDeleteDevice(device);
        }
        DriverTest::TearDown();
    }

    // Sends a request with `major`/`minor` (and an FSCTL code) through the driver's dispatch table
    // and returns what its completion saw and what the dispatch returned.
    Completion Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0, ULONG fsControlCode = 0,
                    NTSTATUS* returned = nullptr, ULONG_PTR information = 0) {
        Completion seen;
        // The IRP gets as many stack locations as the device needs. The request is written into
        // the next location, which IoCallDriver makes current.
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        // Information is preset so tests can see whether a handler keeps it or overwrites it.
        irp->IoStatus.Information = information;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        // The FSCTL code is written for every request. With the default of zero it leaves those
        // union bytes zero for other majors.
        next->Parameters.FileSystemControl.FsControlCode = fsControlCode;
        // The completion is asked for on success, error and cancel alike, so every outcome is
        // recorded.
        IoSetCompletionRoutine(irp, RecordCompletion, &seen, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(device, irp);
        if (returned != nullptr) {
            *returned = status;
        }
        // A completed IRP is freed at once. One still pending is kept in pending_, since the
        // driver may yet complete it.
        if (seen.Completed) {
            IoFreeIrp(irp);
        } else {
            pending_.push_back(irp);
        }
        return seen;
    }

    std::vector<PDEVICE_OBJECT> devices_;
    std::vector<PIRP> pending_;
};

struct RouteCase {
    const char* Name;
    UCHAR Major;
    UCHAR Minor;
    ULONG FsControlCode;
    NTSTATUS Normal;     // on a device that is neither going away nor read-only
    NTSTATUS GoingAway;  // on a disk device whose deletion is pending
    NTSTATUS ReadOnly;   // on a read-only device
};

// Handlers that are not served yet answer STATUS_INVALID_DEVICE_REQUEST; the information, volume,
// security and lock handlers refuse a request without a file object on a device that is not a
// volume with STATUS_INVALID_PARAMETER, and such a flush succeeds without effect; reads and writes
// of nothing, cleanup, close and create on a non-volume device succeed; device control on a DCB
// reaches the disk handling.
const RouteCase kRoutes[] = {
    {"read", IRP_MJ_READ, 0, 0, STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE, STATUS_SUCCESS},
    {"write", IRP_MJ_WRITE, 0, 0, STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE, STATUS_MEDIA_WRITE_PROTECTED},
    {"set information", IRP_MJ_SET_INFORMATION, 0, 0, STATUS_INVALID_PARAMETER, STATUS_NO_SUCH_DEVICE,
     STATUS_MEDIA_WRITE_PROTECTED},
    {"flush", IRP_MJ_FLUSH_BUFFERS, 0, 0, STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE, STATUS_MEDIA_WRITE_PROTECTED},
    {"set volume information", IRP_MJ_SET_VOLUME_INFORMATION, 0, 0, STATUS_INVALID_PARAMETER,
     STATUS_NO_SUCH_DEVICE, STATUS_MEDIA_WRITE_PROTECTED},
    {"set security", IRP_MJ_SET_SECURITY, 0, 0, STATUS_INVALID_PARAMETER, STATUS_NO_SUCH_DEVICE,
     STATUS_MEDIA_WRITE_PROTECTED},
    {"query volume information", IRP_MJ_QUERY_VOLUME_INFORMATION, 0, 0, STATUS_INVALID_PARAMETER,
     STATUS_NO_SUCH_DEVICE, STATUS_INVALID_PARAMETER},
    {"query security", IRP_MJ_QUERY_SECURITY, 0, 0, STATUS_INVALID_PARAMETER, STATUS_NO_SUCH_DEVICE,
     STATUS_INVALID_PARAMETER},
    {"lock control", IRP_MJ_LOCK_CONTROL, IRP_MN_LOCK, 0, STATUS_INVALID_PARAMETER, STATUS_NO_SUCH_DEVICE,
     STATUS_INVALID_PARAMETER},
    {"query information", IRP_MJ_QUERY_INFORMATION, 0, 0, STATUS_INVALID_PARAMETER, STATUS_NO_SUCH_DEVICE,
     STATUS_INVALID_PARAMETER},
    {"mark volume dirty", IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST, FSCTL_MARK_VOLUME_DIRTY,
     STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST, STATUS_MEDIA_WRITE_PROTECTED},
    {"other file-system control", IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST, 0x90018,
     STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST},
    {"mount volume without a device", IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME, 0,
     STATUS_UNRECOGNIZED_VOLUME, STATUS_UNRECOGNIZED_VOLUME, STATUS_UNRECOGNIZED_VOLUME},
    {"cleanup", IRP_MJ_CLEANUP, 0, 0, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
    {"close", IRP_MJ_CLOSE, 0, 0, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
    {"shutdown", IRP_MJ_SHUTDOWN, 0, 0, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
    {"pnp", IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, 0, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
    {"create without file object", IRP_MJ_CREATE, 0, 0, STATUS_INVALID_PARAMETER, STATUS_NO_SUCH_DEVICE,
     STATUS_INVALID_PARAMETER},
    {"device control", IRP_MJ_DEVICE_CONTROL, 0, 0, STATUS_INVALID_DEVICE_REQUEST, STATUS_NO_SUCH_DEVICE,
     STATUS_INVALID_DEVICE_REQUEST},
};

// Three DCB devices differ in one property each: one is plain, one has its deletion pending, and
// one is read-only.
TEST_F(RoutingTest, RemovalReadOnlyAndRoutingRules) {
    PDEVICE_OBJECT normal = MakeDevice(DCB_IDENTIFIER_TYPE);
    PDEVICE_OBJECT goingAway = MakeDevice(DCB_IDENTIFIER_TYPE);
    // The delete-pending bit is set atomically, as the driver sets it, on the device's DCB flags.
    InterlockedOr(&static_cast<DCB*>(goingAway->DeviceExtension)->Flags, DCB_DELETE_PENDING);
    // Read-only comes from the device characteristics, not from a DCB flag.
    PDEVICE_OBJECT readOnly = MakeDevice(DCB_IDENTIFIER_TYPE, FILE_READ_ONLY_DEVICE);
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.Name);
        // Each route is sent to all three devices. The expected statuses show the order of the
        // rules: going-away is checked before read-only, and cleanup, close, shutdown and pnp pass
        // both checks.
        EXPECT_EQ(Send(normal, route.Major, route.Minor, route.FsControlCode).Status, route.Normal);
        EXPECT_EQ(Send(goingAway, route.Major, route.Minor, route.FsControlCode).Status, route.GoingAway);
        EXPECT_EQ(Send(readOnly, route.Major, route.Minor, route.FsControlCode).Status, route.ReadOnly);
    }
}

TEST_F(RoutingTest, AVolumeWhoseDismountIsPendingRefusesReadsButStillClosesAndCleansUp) {
    PDEVICE_OBJECT disk = MakeDevice(DCB_IDENTIFIER_TYPE);
    PDEVICE_OBJECT volume = MakeDevice(VCB_IDENTIFIER_TYPE);
    auto* vcb = static_cast<VCB*>(volume->DeviceExtension);
    // The volume and the disk are linked both ways, so each predicate can reach the other's flags.
    vcb->Dcb = static_cast<DCB*>(disk->DeviceExtension);
    static_cast<DCB*>(disk->DeviceExtension)->Vcb = vcb;
    EXPECT_FALSE(IsUnmountPending(volume));
    EXPECT_FALSE(IsUnmountPending(disk));
    // The dismount flag lives on the VCB only. The disk device sees it through its Vcb pointer.
    InterlockedOr(&vcb->Flags, VCB_DISMOUNT_PENDING);
    EXPECT_TRUE(IsUnmountPending(volume));
    EXPECT_TRUE(IsUnmountPending(disk)) << "the disk device follows its volume";
    // A pending dismount does not make the disk delete-pending; the two predicates stay separate.
    EXPECT_FALSE(IsDeletePending(disk));
    // A read on a volume being dismounted is refused, yet close and cleanup still succeed, so
    // handles can still be closed.
    EXPECT_EQ(Send(volume, IRP_MJ_READ).Status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Send(volume, IRP_MJ_CLOSE).Status, STATUS_SUCCESS);
    EXPECT_EQ(Send(volume, IRP_MJ_CLEANUP).Status, STATUS_SUCCESS);
}

TEST_F(RoutingTest, DeletePendingPredicates) {
    PDEVICE_OBJECT disk = MakeDevice(DCB_IDENTIFIER_TYPE);
    EXPECT_FALSE(IsDeletePending(disk));
    EXPECT_FALSE(IsUnmountPending(disk)) << "a disk device without a volume is decided by IsDeletePending";
    // A null device counts as going away.
    EXPECT_TRUE(IsDeletePending(nullptr));
    EXPECT_TRUE(IsDeletePending(Global()->FsDiskDeviceObject)) << "no VPB, no extension, no characteristics";
    EXPECT_FALSE(IsUnmountPending(Global()->FsDiskDeviceObject));
    EXPECT_FALSE(IsUnmountPendingVcb(nullptr));
    EXPECT_FALSE(IsUnmountPendingVcb(reinterpret_cast<VCB*>(disk->DeviceExtension))) << "not a VCB";
    // Each of the four extension flags alone makes a device delete-pending.
    for (ULONG bit : {ULONG(DOE_UNLOAD_PENDING), ULONG(DOE_DELETE_PENDING), ULONG(DOE_REMOVE_PENDING),
                      ULONG(DOE_REMOVE_PROCESSED)}) {
        disk->DeviceObjectExtension->ExtensionFlags = bit;
        EXPECT_TRUE(IsDeletePending(disk)) << bit;
    }
    // A start-pending flag does not make the device delete-pending.
    disk->DeviceObjectExtension->ExtensionFlags = DOE_START_PENDING;
    EXPECT_FALSE(IsDeletePending(disk));
    // The flags are cleared again so no pending bit stays on the device when TearDown deletes it.
    disk->DeviceObjectExtension->ExtensionFlags = 0;
}

TEST_F(RoutingTest, SlotsWithoutAHandlerKeepTheDefaultAndUnknownMajorsAreAnInternalError) {
    PDEVICE_OBJECT device = MakeDevice(DCB_IDENTIFIER_TYPE, FILE_READ_ONLY_DEVICE);
    // SET_EA is not among the driver's slots, so the I/O manager's default answers before the
    // driver's routing sees the request.
    EXPECT_EQ(Send(device, IRP_MJ_SET_EA).Status, STATUS_INVALID_DEVICE_REQUEST) << "the I/O manager's default";
    // The same request handed to the routing directly meets the read-only rule, and a major
    // function the routing does not know is an internal error.
    for (auto [major, expected] : {std::pair{UCHAR(IRP_MJ_SET_EA), STATUS_MEDIA_WRITE_PROTECTED},
                                   std::pair{UCHAR(IRP_MJ_QUERY_EA), STATUS_DRIVER_INTERNAL_ERROR}}) {
        Completion seen;
        // Two stack locations are allocated. Advancing by one makes the first current without
        // IoCallDriver, so the routing can be called directly.
        PIRP irp = IoAllocateIrp(2, FALSE);
        IoSetCompletionRoutine(irp, RecordCompletion, &seen, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->MajorFunction = major;
        // The current location's device is set by hand, since no IoCallDriver filled it in.
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
        // The routing returns the same status it completes with. Both are checked for SET_EA on
        // the read-only device and for an unknown major.
        EXPECT_EQ(PivraRouteRequest(device, irp), expected);
        EXPECT_EQ(seen.Status, expected);
        IoFreeIrp(irp);
    }
}

TEST_F(RoutingTest, PnpQueryDeviceRelationsIsNotImplementedAndKeepsItsInformation) {
    PDEVICE_OBJECT device = MakeDevice(DCB_IDENTIFIER_TYPE);
    NTSTATUS returned;
    // Information is preset to 77. The not-implemented answer must leave it untouched.
    auto seen = Send(device, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, 0, &returned, 77);
    EXPECT_EQ(returned, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(seen.Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(seen.Information, 77u);
    // A remove request succeeds and also keeps the preset information of 5.
    seen = Send(device, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, 0, &returned, 5);
    EXPECT_EQ(seen.Status, STATUS_SUCCESS);
    EXPECT_EQ(seen.Information, 5u);
}

TEST_F(RoutingTest, TheFrameEntersACriticalRegionAndSetsTheTopLevelRequestOnlyWhenItShould) {
    PDEVICE_OBJECT device = MakeDevice(DCB_IDENTIFIER_TYPE);
    // At PASSIVE_LEVEL, with no top-level request: both are set while the handler runs.
    auto seen = Send(device, IRP_MJ_SHUTDOWN);
    EXPECT_TRUE(seen.ApcsDisabled);
    EXPECT_NE(seen.TopLevel, nullptr);
    // Both the critical region and the top-level IRP are gone once the dispatch returns.
    EXPECT_FALSE(KeAreApcsDisabled());
    EXPECT_EQ(IoGetTopLevelIrp(), nullptr);

    // A top-level request already set (a nested dispatch) stays as it is.
    auto* marker = reinterpret_cast<PIRP>(FSRTL_FSP_TOP_LEVEL_IRP);
    // FSRTL_FSP_TOP_LEVEL_IRP is a well-known marker value. The frame must leave it in place and
    // restore nothing over it.
    IoSetTopLevelIrp(marker);
    seen = Send(device, IRP_MJ_SHUTDOWN);
    EXPECT_EQ(seen.TopLevel, marker);
    EXPECT_EQ(IoGetTopLevelIrp(), marker);
    // Reset so later tests start with no top-level IRP.
    IoSetTopLevelIrp(nullptr);

    // Above PASSIVE_LEVEL no critical region is entered, and none is left.
    KIRQL old;
    // Raised to APC_LEVEL, where entering a critical region is skipped. The request must still
    // complete with success.
    KeRaiseIrql(APC_LEVEL, &old);
    seen = Send(device, IRP_MJ_SHUTDOWN);
    KeLowerIrql(old);
    EXPECT_FALSE(seen.ApcsDisabled);
    EXPECT_EQ(seen.Status, STATUS_SUCCESS);
}

TEST_F(RoutingTest, CompleteRequestRules) {
    PDEVICE_OBJECT device = MakeDevice(DCB_IDENTIFIER_TYPE);
    // Each case gives the status passed to CompleteRequest, whether the completion should run, and
    // the status it should see.
    struct Case {
        NTSTATUS Given;
        bool Completes;
        NTSTATUS Final;
    } cases[] = {
        {STATUS_SUCCESS, true, STATUS_SUCCESS},
        {STATUS_BUFFER_OVERFLOW, true, STATUS_BUFFER_OVERFLOW},
        {NTSTATUS(0xFFFFFFFF), true, STATUS_INVALID_PARAMETER},
        {STATUS_PENDING, false, STATUS_PENDING},
    };
    for (const auto& c : cases) {
        Completion seen;
        PIRP irp = IoAllocateIrp(2, FALSE);
        IoSetCompletionRoutine(irp, RecordCompletion, &seen, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
        // The information of 12 is passed through unchanged whenever the request completes.
        CompleteRequest(irp, c.Given, 12);
        EXPECT_EQ(seen.Completed, c.Completes) << std::hex << c.Given;
        if (c.Completes) {
            EXPECT_EQ(seen.Status, c.Final);
            EXPECT_EQ(seen.Information, 12u);
        }
        IoFreeIrp(irp);
    }
    // A null IRP must return without completing or touching anything.
    CompleteRequest(nullptr, STATUS_SUCCESS, 0);
}

TEST_F(RoutingTest, AnExpectedExceptionInAHandlerCompletesTheRequestOnceWithItsStatus) {
    PDEVICE_OBJECT disk = MakeDevice(DCB_IDENTIFIER_TYPE);
    PDEVICE_OBJECT volume = MakeDevice(VCB_IDENTIFIER_TYPE);
    auto* vcb = static_cast<VCB*>(volume->DeviceExtension);
    vcb->Dcb = static_cast<DCB*>(disk->DeviceExtension);
    // Each case names the device the request goes to, the status raised inside the handler, and
    // the status the request must end with.
    struct Case {
        PDEVICE_OBJECT Device;
        NTSTATUS Raised;
        NTSTATUS Expected;
    } cases[] = {
        {volume, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {volume, STATUS_INVALID_USER_BUFFER, STATUS_INVALID_USER_BUFFER},
        {disk, STATUS_INSUFFICIENT_RESOURCES, STATUS_INVALID_PARAMETER},
        {Global()->DeviceObject, STATUS_INSUFFICIENT_RESOURCES, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // The debugger mark limits the output check to messages printed during this case.
        uint64_t debugMark = platform::debugger::DebuggerMark();
        NTSTATUS returned;
        Completion seen;
        {
            // The handler raises where it would complete the request.
            platform::fault::Scoped raise(platform::fault::RaiseAt("IofCompleteRequest", 1, c.Raised));
            seen = Send(c.Device, IRP_MJ_SHUTDOWN, 0, 0, &returned);
        }
        EXPECT_EQ(returned, c.Expected);
        EXPECT_TRUE(seen.Completed);
        EXPECT_EQ(seen.Status, c.Expected);
        std::string output = platform::debugger::DebuggerOutputSince(debugMark);
        // The debugger message must carry the raised code in lowercase hex, followed by "h):" and
        // a newline.
        EXPECT_NE(output.find("Exception happends in Pivra (code " + [&] {
            char code[16];
            std::snprintf(code, sizeof(code), "%x", static_cast<unsigned>(c.Raised));
            return std::string(code);
        }() + "h):\n"), std::string::npos)
            << output;
        // The output must also hold an ".exr " line, so the exception record can be inspected in
        // the debugger.
        EXPECT_NE(output.find(".exr "), std::string::npos);
    }
    // A volume going away answers STATUS_NO_SUCH_DEVICE whatever was raised.
    InterlockedOr(&vcb->Flags, VCB_DISMOUNT_PENDING);
    // Without an IRP the handler returns STATUS_INVALID_PARAMETER even for a volume being
    // dismounted.
    EXPECT_EQ(ExceptionHandler(volume, nullptr, STATUS_INSUFFICIENT_RESOURCES), STATUS_INVALID_PARAMETER);
    Completion seen;
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetCompletionRoutine(irp, RecordCompletion, &seen, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = volume;
    // With an IRP, a volume being dismounted answers STATUS_NO_SUCH_DEVICE whatever was raised,
    // and completes the request with that status.
    EXPECT_EQ(ExceptionHandler(volume, irp, STATUS_INSUFFICIENT_RESOURCES), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(seen.Status, STATUS_NO_SUCH_DEVICE);
    IoFreeIrp(irp);
}

TEST_F(RoutingTest, AnExceptionRaisedAsPendingOnAVolumeCompletesNothing) {
    PDEVICE_OBJECT disk = MakeDevice(DCB_IDENTIFIER_TYPE);
    PDEVICE_OBJECT volume = MakeDevice(VCB_IDENTIFIER_TYPE);
    static_cast<VCB*>(volume->DeviceExtension)->Dcb = static_cast<DCB*>(disk->DeviceExtension);
    Completion seen;
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetCompletionRoutine(irp, RecordCompletion, &seen, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    // A pending status raised on a volume is returned as is and completes nothing, since someone
    // else still owns the request.
    EXPECT_EQ(ExceptionHandler(volume, irp, STATUS_PENDING), STATUS_PENDING);
    EXPECT_FALSE(seen.Completed);
    // The test completes the IRP itself with STATUS_CANCELLED, so the completion routine has run
    // before the IRP is freed.
    irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

TEST_F(RoutingTest, AnUnexpectedExceptionIsNotCaught) {
    PDEVICE_OBJECT device = MakeDevice(VCB_IDENTIFIER_TYPE);
    // The request goes through IoCallDriver to a VCB device, as a real volume request would.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    Completion seen;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
    IoSetCompletionRoutine(irp, RecordCompletion, &seen, TRUE, TRUE, TRUE);
    bool escaped = false;
    {
        // An access violation is not one of the statuses the frame expects, so its handler lets it
        // through.
        platform::fault::Scoped raise(platform::fault::RaiseAt("IofCompleteRequest", 1, STATUS_ACCESS_VIOLATION));
        try {
            IoCallDriver(device, irp);
        } catch (const platform::seh::Raised& raised) {
            escaped = raised.Status == STATUS_ACCESS_VIOLATION;
        }
    }
    EXPECT_TRUE(escaped);
    // The escaped exception leaves the request uncompleted.
    EXPECT_FALSE(seen.Completed);
    // Even on this path the frame has restored APC delivery and cleared the top-level IRP it set.
    EXPECT_FALSE(KeAreApcsDisabled()) << "the frame left its critical region on the way out";
    EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
    // The test completes the IRP itself before freeing it, since the driver never did.
    irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

}  // namespace
