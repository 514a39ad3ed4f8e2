// The device-control routing through the calls a program makes: what the global device refuses,
// the mount list's whole records and the identifiers they name mounts by, the refusals of
// IOCTL_GET_ACCESS_TOKEN and the access of the handle it gives, the codes a volume serves by the
// kind of handle they come through and by the state of its disk device, and an expected exception
// raised inside a handler.

#include <cstring>
#include <string>
#include <vector>

#include "bridge/irp_list.h"
#include "driver/device_control.h"
#include "mount/mount_entry.h"
#include "platform/security.h"
#include "support/service.h"

namespace {

using namespace vintafs::test;

std::string Bytes(const EventInformation& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

EventInformation Serial(ULONG serial, NTSTATUS status = STATUS_SUCCESS) {
    EventInformation record{};
    record.SerialNumber = serial;
    record.Status = status;
    return record;
}

// What a program sees of a METHOD_BUFFERED control request on a handle opened for synchronous
// I/O: a success or a warning fills its status block and copies Information bytes back into its
// output buffer; an error reports its status alone.
struct Answer {
    NTSTATUS Status;
    ULONG_PTR Information;
    std::string Output;
};

Answer Call(Program& program, HANDLE handle, ULONG code, const std::string& input, ULONG outputLength) {
    platform::ProcessScope scope(program.Process());
    PVOID in = input.empty() ? nullptr : platform::AllocateUserMemory(input.size());
    if (in != nullptr) {
        std::memcpy(in, input.data(), input.size());
    }
    PVOID out = outputLength == 0 ? nullptr : platform::AllocateUserMemory(outputLength);
    auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    iosb->Information = 0xBAD;
    Answer answer{};
    answer.Status = NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, iosb, code, in,
                                          static_cast<ULONG>(input.size()), out, outputLength);
    if (!NT_ERROR(answer.Status)) {
        EXPECT_EQ(iosb->Status, answer.Status);
        answer.Information = iosb->Information;
        if (out != nullptr) {
            answer.Output.assign(static_cast<const char*>(out), std::min<ULONG_PTR>(iosb->Information, outputLength));
        }
    }
    for (PVOID p : {in, out, static_cast<PVOID>(iosb)}) {
        if (p != nullptr) {
            platform::FreeUserMemory(p);
        }
    }
    return answer;
}

std::u16string DeviceNameOf(const MountData& record) {
    return std::u16string(reinterpret_cast<const char16_t*>(record.DeviceName));
}

class DeviceControlTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        // The reads these tests park were made by no operation (they have no file object): their
        // replies go to the bridge's plain completion.
        Global()->ReplyCompletion[IRP_MJ_READ] = nullptr;
    }
    void TearDown() override {
        if (wait_ != nullptr && !wait_->Done()) {
            wait_->Cancel();
        }
        wait_.reset();
        service_side_.reset();
        MountTest::TearDown();
    }

    // Mounts a volume and opens it from the service, then opens from the application a file before
    // the service's first wait (a handle with no context) and the volume after it (a volume
    // handle).
    void MountReady() {
        mount_ = Mount();
        ASSERT_NE(mount_, nullptr);
        service_side_ = std::make_unique<ScriptedService>(*service_, *mount_);
        auto early = app_->Open(mount_->DiskName + u"\\x");
        ASSERT_EQ(early.Status, STATUS_SUCCESS);
        early_ = early.Handle;
        wait_ = service_side_->Wait(4096);
        ASSERT_EQ(wait_->Issued(), STATUS_PENDING);
        auto volume = app_->Open(mount_->DiskName);
        ASSERT_EQ(volume.Status, STATUS_SUCCESS);
        volume_ = volume.Handle;
    }

    static void Settle() { platform::clock::WaitForIdle(); }

    // The file object of one of the application's handles, referenced.
    PFILE_OBJECT FileOf(HANDLE handle) {
        platform::ProcessScope scope(app_->Process());
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
        return static_cast<PFILE_OBJECT>(object);
    }

    TestMount* mount_ = nullptr;
    std::unique_ptr<ScriptedService> service_side_;
    std::unique_ptr<AsyncCall> wait_;
    HANDLE early_ = nullptr;
    HANDLE volume_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The global device

// The volume's own codes, disk codes and codes of no one reach the global device as codes it does
// not know, whatever the lengths: nothing is parked and nothing is forwarded. (The global codes'
// length checks and one unknown code are the spine tests'.)
TEST_F(DeviceControlTest, TheGlobalDeviceRefusesEveryCodeItDoesNotServe) {
    Program::OpenArgs args;
    args.Options = 0;  // asynchronous: a request the device wrongly parked shows as pending
    auto global = app_->Open(u"\\Device\\QuelmoVintaFS_2622", args);
    ASSERT_EQ(global.Status, STATUS_SUCCESS);
    const ULONG codes[] = {
        0x222040,                                                              // no one's
        IOCTL_EVENT_WAIT,         IOCTL_EVENT_REPLY, IOCTL_EVENT_FETCH_WRITE,  // a volume's
        IOCTL_RESET_TIMEOUT,      IOCTL_GET_ACCESS_TOKEN,
        CTL_CODE(FILE_DEVICE_DISK, 0, METHOD_BUFFERED, FILE_ANY_ACCESS),       // forwarded by a volume
        CTL_CODE(0x4D, 2, METHOD_BUFFERED, FILE_ANY_ACCESS),
    };
    for (ULONG code : codes) {
        AsyncCall call(*app_, global.Handle, code, Bytes(Serial(1)), 4096);
        EXPECT_EQ(call.Issued(), STATUS_INVALID_PARAMETER) << std::hex << code;
        if (!call.Done()) {
            call.Cancel();
        }
    }
    EXPECT_EQ(app_->Close(global.Handle), STATUS_SUCCESS);
}

// Whole 808-byte records, oldest mount first, as many as fit; a list that does not fit whole is a
// warning, so the caller still receives the records that did.
TEST_F(DeviceControlTest, TheMountListHoldsWholeRecordsOldestFirst) {
    HANDLE global = nullptr;
    ASSERT_EQ(Open(L"\\Device\\QuelmoVintaFS_2622", &global), STATUS_SUCCESS);
    Answer none = Call(*app_, global, IOCTL_GET_MOUNT_LIST, "", 2424);
    EXPECT_EQ(none.Status, STATUS_SUCCESS);
    EXPECT_EQ(none.Information, 0u);

    std::vector<TestMount*> mounts;
    for (int i = 0; i < 3; i++) {
        mounts.push_back(Mount());
        ASSERT_NE(mounts.back(), nullptr);
    }
    struct Case {
        ULONG OutputLength;
        NTSTATUS Status;
        size_t Records;
    } cases[] = {
        {0, STATUS_BUFFER_OVERFLOW, 0},    {807, STATUS_BUFFER_OVERFLOW, 0},  {808, STATUS_BUFFER_OVERFLOW, 1},
        {2000, STATUS_BUFFER_OVERFLOW, 2}, {2423, STATUS_BUFFER_OVERFLOW, 2}, {2424, STATUS_SUCCESS, 3},
        {5000, STATUS_SUCCESS, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("output of " + std::to_string(c.OutputLength) + " bytes");
        Answer answer = Call(*app_, global, IOCTL_GET_MOUNT_LIST, "", c.OutputLength);
        EXPECT_EQ(answer.Status, c.Status);
        ASSERT_EQ(answer.Information, c.Records * sizeof(MountData));
        ASSERT_EQ(answer.Output.size(), c.Records * sizeof(MountData));
        for (size_t i = 0; i < c.Records; i++) {
            MountData record;
            std::memcpy(&record, answer.Output.data() + i * sizeof(MountData), sizeof(record));
            EXPECT_EQ(record.Dcb, mounts[i]->Dcb->MountId) << "record " << i;
            EXPECT_EQ(DeviceNameOf(record), mounts[i]->DiskName) << "record " << i;
        }
    }
    EXPECT_EQ(Close(global), STATUS_SUCCESS);
}

// A program learns no address inside the driver from the list: each record names its mount, its
// disk device and (once mounted) its volume device by the mount's identifier, and the volume by 0
// while it is not mounted. The driver's own entries keep their addresses.
TEST_F(DeviceControlTest, TheMountListNamesMountsByTheirIdentifiersNotByAddresses) {
    std::vector<TestMount*> mounts;
    for (int i = 0; i < 2; i++) {
        mounts.push_back(Mount());
        ASSERT_NE(mounts.back(), nullptr);
    }
    // The second mount's volume is not mounted yet, as between the mount request and the volume
    // mount: its entry has no volume device.
    auto entryOf = [&](TestMount* mount) {
        for (PLIST_ENTRY link = Global()->MountEntryList.Flink; link != &Global()->MountEntryList; link = link->Flink) {
            MountEntry* entry = CONTAINING_RECORD(link, MountEntry, ListEntry);
            if (entry->MountData.Dcb == reinterpret_cast<uint64_t>(mount->Dcb)) {
                return entry;
            }
        }
        return static_cast<MountEntry*>(nullptr);
    };
    MountEntry* unmounted = entryOf(mounts[1]);
    ASSERT_NE(unmounted, nullptr);
    uint64_t volume = unmounted->MountData.VolumeDeviceObject;
    unmounted->MountData.VolumeDeviceObject = 0;

    HANDLE global = nullptr;
    ASSERT_EQ(Open(L"\\Device\\QuelmoVintaFS_2622", &global), STATUS_SUCCESS);
    Answer answer = Call(*app_, global, IOCTL_GET_MOUNT_LIST, "", 2 * sizeof(MountData));
    EXPECT_EQ(Close(global), STATUS_SUCCESS);
    unmounted->MountData.VolumeDeviceObject = volume;
    ASSERT_EQ(answer.Status, STATUS_SUCCESS);
    ASSERT_EQ(answer.Output.size(), 2 * sizeof(MountData));

    const uint64_t volumes[] = {mounts[0]->Dcb->MountId, 0};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        MountData record;
        std::memcpy(&record, answer.Output.data() + i * sizeof(MountData), sizeof(record));
        EXPECT_EQ(record.Dcb, mounts[i]->Dcb->MountId);
        EXPECT_EQ(record.DiskDeviceObject, mounts[i]->Dcb->MountId);
        EXPECT_EQ(record.VolumeDeviceObject, volumes[i]);
        EXPECT_EQ(DeviceNameOf(record), mounts[i]->DiskName);
        // The entry itself is as it was.
        EXPECT_EQ(entryOf(mounts[i])->MountData.Dcb, reinterpret_cast<uint64_t>(mounts[i]->Dcb));
        EXPECT_EQ(entryOf(mounts[i])->MountData.DiskDeviceObject, reinterpret_cast<uint64_t>(mounts[i]->Disk));
    }
    // No eight bytes anywhere in the answer spell an address of either mount.
    for (TestMount* mount : mounts) {
        for (const void* address : {static_cast<const void*>(mount->Dcb), static_cast<const void*>(mount->Disk),
                                    static_cast<const void*>(mount->Volume), static_cast<const void*>(mount->Vcb)}) {
            std::string bytes(reinterpret_cast<const char*>(&address), sizeof(address));
            EXPECT_EQ(answer.Output.find(bytes), std::string::npos) << address;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// IOCTL_GET_ACCESS_TOKEN

// Every refusal answers STATUS_INVALID_PARAMETER, so each case is sent against a parked create
// whose requester carries an object the driver can reach: a well-formed request gets as far as
// opening it, and as the object is a process, not a token, the open refuses it as the wrong type.
// That answer is what a refusal would hide.
TEST_F(DeviceControlTest, AnAccessTokenIsRefusedUnlessTheServiceAsksByTheSerialOfAParkedCreate) {
    ASSERT_NO_FATAL_FAILURE(MountReady());
    ACCESS_STATE accessState{};
    accessState.SubjectSecurityContext.PrimaryToken = app_->Process();
    IO_SECURITY_CONTEXT securityContext{};
    securityContext.AccessState = &accessState;

    ParkedRequest create(*app_, *mount_, IRP_MJ_CREATE);
    IoGetCurrentIrpStackLocation(create.Irp())->Parameters.Create.SecurityContext = &securityContext;
    ParkedRequest tokenless(*app_, *mount_, IRP_MJ_CREATE);
    // A read whose parameters, taken as a create's, name the same object: only its major function
    // tells it apart.
    ParkedRequest read(*app_, *mount_, IRP_MJ_READ);
    IoGetCurrentIrpStackLocation(read.Irp())->Parameters.Create.SecurityContext = &securityContext;
    for (ParkedRequest* request : {&create, &tokenless, &read}) {
        ASSERT_EQ(request->Park(), STATUS_PENDING);
    }
    std::string record = Bytes(Serial(create.SerialNumber()));

    struct Case {
        const char* Name;
        std::string Input;
        ULONG OutputLength;
        NTSTATUS Status;
    } cases[] = {
        {"well formed", record, 48, STATUS_OBJECT_TYPE_MISMATCH},
        {"47-byte input", record.substr(0, 47), 48, STATUS_INVALID_PARAMETER},
        {"49-byte input", record + std::string(1, '\0'), 48, STATUS_INVALID_PARAMETER},
        {"47-byte output", record, 47, STATUS_INVALID_PARAMETER},
        {"49-byte output", record, 49, STATUS_INVALID_PARAMETER},
        {"serial of no request", Bytes(Serial(4242)), 48, STATUS_INVALID_PARAMETER},
        {"serial of a read", Bytes(Serial(read.SerialNumber())), 48, STATUS_INVALID_PARAMETER},
        {"serial of a create without a token", Bytes(Serial(tokenless.SerialNumber())), 48,
         STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_side_->Control(IOCTL_GET_ACCESS_TOKEN, c.Input, c.OutputLength).first, c.Status)
            << c.Name;
    }

    // A request made in kernel mode is refused; the same request from user mode gets through.
    for (auto [mode, expected] : {std::pair{KPROCESSOR_MODE(KernelMode), STATUS_INVALID_PARAMETER},
                                  std::pair{KPROCESSOR_MODE(UserMode), STATUS_OBJECT_TYPE_MISMATCH}}) {
        EventInformation input = Serial(create.SerialNumber());
        PIRP irp = IoAllocateIrp(mount_->Volume->StackSize, FALSE);
        irp->RequestorMode = mode;
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(irp);
        irpSp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        irpSp->DeviceObject = mount_->Volume;
        irpSp->Parameters.DeviceIoControl.IoControlCode = IOCTL_GET_ACCESS_TOKEN;
        irpSp->Parameters.DeviceIoControl.InputBufferLength = sizeof(input);
        irpSp->Parameters.DeviceIoControl.OutputBufferLength = sizeof(input);
        irp->AssociatedIrp.SystemBuffer = &input;
        EXPECT_EQ(GetAccessToken(mount_->Volume, irp), expected) << "mode " << int(mode);
        EXPECT_EQ(input.Operation.AccessTokenHandle, 0u);
        IoFreeIrp(irp);
    }

    // None of this took a request away: each is still there for its reply.
    for (ParkedRequest* request : {&create, &tokenless, &read}) {
        EXPECT_FALSE(request->Completed());
        EXPECT_EQ(service_side_->Reply(Serial(request->SerialNumber())), STATUS_SUCCESS);
        EXPECT_EQ(request->Completions(), 1);
    }
}

// The handle the service receives lets it query the requester's token, impersonate it and
// duplicate it (into an impersonation token, or a primary token to act with), and nothing else:
// it cannot change the token, its owner or its access, nor make it a process's primary token.
TEST_F(DeviceControlTest, TheAccessTokenHandleCarriesOnlyWhatTheServiceNeeds) {
    ASSERT_NO_FATAL_FAILURE(MountReady());
    Program requester("requester", 2, platform::security::TokenOptions{.User = "S-1-5-21-1-2-3-1002"});
    SECURITY_SUBJECT_CONTEXT subject{};
    {
        platform::ProcessScope scope(requester.Process());
        SeCaptureSubjectContext(&subject);
    }
    ACCESS_STATE accessState{};
    accessState.SubjectSecurityContext = subject;
    IO_SECURITY_CONTEXT securityContext{};
    securityContext.AccessState = &accessState;
    ParkedRequest create(requester, *mount_, IRP_MJ_CREATE);
    IoGetCurrentIrpStackLocation(create.Irp())->Parameters.Create.SecurityContext = &securityContext;
    ASSERT_EQ(create.Park(), STATUS_PENDING);

    auto answer = service_side_->Control(IOCTL_GET_ACCESS_TOKEN, Bytes(Serial(create.SerialNumber())), 48);
    ASSERT_EQ(answer.first, STATUS_SUCCESS);
    ASSERT_EQ(answer.second.size(), sizeof(EventInformation));
    EventInformation returned{};
    std::memcpy(&returned, answer.second.data(), sizeof(returned));
    HANDLE token = reinterpret_cast<HANDLE>(returned.Operation.AccessTokenHandle);
    {
        platform::ProcessScope scope(service_->Process());
        PVOID object = nullptr;
        OBJECT_HANDLE_INFORMATION info{};
        ASSERT_EQ(ObReferenceObjectByHandle(token, 0, *SeTokenObjectType, KernelMode, &object, &info), STATUS_SUCCESS);
        EXPECT_EQ(object, subject.PrimaryToken);
        EXPECT_EQ(info.GrantedAccess, ACCESS_MASK(TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE));
        ObDereferenceObject(object);

        // What the service's own calls may and may not do with it.
        struct Case {
            const char* Name;
            ACCESS_MASK Access;
            NTSTATUS Status;
        } cases[] = {
            {"query", TOKEN_QUERY, STATUS_SUCCESS},
            {"duplicate", TOKEN_DUPLICATE, STATUS_SUCCESS},
            {"impersonate", TOKEN_IMPERSONATE, STATUS_SUCCESS},
            {"assign as primary", TOKEN_ASSIGN_PRIMARY, STATUS_ACCESS_DENIED},
            {"adjust privileges", TOKEN_ADJUST_PRIVILEGES, STATUS_ACCESS_DENIED},
            {"adjust groups", TOKEN_ADJUST_GROUPS, STATUS_ACCESS_DENIED},
            {"adjust default", TOKEN_ADJUST_DEFAULT, STATUS_ACCESS_DENIED},
            {"adjust session", TOKEN_ADJUST_SESSIONID, STATUS_ACCESS_DENIED},
            {"change its access", WRITE_DAC, STATUS_ACCESS_DENIED},
            {"change its owner", WRITE_OWNER, STATUS_ACCESS_DENIED},
            {"delete", DELETE, STATUS_ACCESS_DENIED},
        };
        for (const auto& c : cases) {
            object = nullptr;
            EXPECT_EQ(ObReferenceObjectByHandle(token, c.Access, *SeTokenObjectType, UserMode, &object, nullptr),
                      c.Status)
                << c.Name;
            if (object != nullptr) {
                ObDereferenceObject(object);
            }
        }
        auto* user = static_cast<PTOKEN_USER>(platform::AllocateUserMemory(256));
        auto* length = static_cast<PULONG>(platform::AllocateUserMemory(sizeof(ULONG)));
        ASSERT_EQ(NtQueryInformationToken(token, TokenUser, user, 256, length), STATUS_SUCCESS);
        EXPECT_EQ(platform::security::SidString(user->User.Sid), "S-1-5-21-1-2-3-1002");
        EXPECT_EQ(NtClose(token), STATUS_SUCCESS);
    }
    EXPECT_EQ(service_side_->Reply(Serial(create.SerialNumber())), STATUS_SUCCESS);
    EXPECT_EQ(create.Completions(), 1);
    SeReleaseSubjectContext(&subject);
}

// ---------------------------------------------------------------------------------------------
// Other codes on a volume

// A code that is not the service's is served only through a volume handle: disk, network,
// mass-storage and mount-device codes go on to the disk device (these ones it does not know);
// other codes are not implemented. Once the disk device is being deleted the routing refuses
// every request before it reaches device control; the disk handling's own answer for that state
// shows when its routing is entered directly.
TEST_F(DeviceControlTest, OtherCodesAreServedThroughAVolumeHandleAndDiskCodesGoToTheDiskDevice) {
    ASSERT_NO_FATAL_FAILURE(MountReady());
    struct Case {
        ULONG Code;
        NTSTATUS ThroughVolumeHandle;
        NTSTATUS WithDiskGoingAway;  // the device-control routing entered directly
    } cases[] = {
        {CTL_CODE(0x22, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_NOT_IMPLEMENTED, STATUS_NOT_IMPLEMENTED},
        {IOCTL_QUERY_DRIVER_ID, STATUS_NOT_IMPLEMENTED, STATUS_NOT_IMPLEMENTED},
        {IOCTL_GET_MOUNT_LIST, STATUS_NOT_IMPLEMENTED, STATUS_NOT_IMPLEMENTED},
        {CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x10, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_NOT_IMPLEMENTED,
         STATUS_NOT_IMPLEMENTED},
        {CTL_CODE(0x4E, 0, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_NOT_IMPLEMENTED, STATUS_NOT_IMPLEMENTED},
        {CTL_CODE(FILE_DEVICE_DISK, 0x7FF, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_INVALID_DEVICE_REQUEST,
         STATUS_DEVICE_REMOVED},
        {CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 1, METHOD_BUFFERED, FILE_ANY_ACCESS),
         STATUS_INVALID_DEVICE_REQUEST, STATUS_DEVICE_REMOVED},
        {CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x3FF, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_INVALID_DEVICE_REQUEST,
         STATUS_DEVICE_REMOVED},
        {CTL_CODE(0x4D, 0x3F, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_INVALID_DEVICE_REQUEST, STATUS_DEVICE_REMOVED},
    };
    PFILE_OBJECT volumeFile = FileOf(volume_);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code " << c.Code);
        EXPECT_EQ(Call(*app_, volume_, c.Code, "", 0).Status, c.ThroughVolumeHandle);
        EXPECT_EQ(Call(*app_, early_, c.Code, "", 0).Status, STATUS_INVALID_PARAMETER)
            << "a file handle opened before the service's first wait is not a volume handle";

        InterlockedOr(&mount_->Dcb->Flags, DCB_DELETE_PENDING);
        EXPECT_EQ(Call(*app_, volume_, c.Code, "", 0).Status, STATUS_NO_SUCH_DEVICE);

        struct {
            int Completions = 0;
            NTSTATUS Status = STATUS_PENDING;
        } seen;
        PIRP irp = IoAllocateIrp(mount_->Volume->StackSize, FALSE);
        irp->RequestorMode = UserMode;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->FileObject = volumeFile;
        next->Parameters.DeviceIoControl.IoControlCode = c.Code;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP completed, PVOID context) -> NTSTATUS {
                auto* record = static_cast<decltype(seen)*>(context);
                record->Completions++;
                record->Status = completed->IoStatus.Status;
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &seen, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = mount_->Volume;
        EXPECT_EQ(PivraDispatchDeviceControl(mount_->Volume, irp), c.WithDiskGoingAway);
        EXPECT_EQ(seen.Completions, 1);
        EXPECT_EQ(seen.Status, c.WithDiskGoingAway);
        IoFreeIrp(irp);
        InterlockedAnd(&mount_->Dcb->Flags, ~DCB_DELETE_PENDING);
    }
    ObfDereferenceObject(volumeFile);
    EXPECT_EQ(Close(early_), STATUS_SUCCESS);
    EXPECT_EQ(Close(volume_), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// An expected exception inside a handler

// The reply's handler raises where it completes the request it answers. The exception ends in the
// device-control routing, which completes the reply once, with the status it had reached: none,
// so its initial STATUS_NOT_IMPLEMENTED.
TEST_F(DeviceControlTest, AnExpectedExceptionInAHandlerCompletesTheControlRequestOnce) {
    ASSERT_NO_FATAL_FAILURE(MountReady());
    ParkedRequest read(*app_, *mount_, IRP_MJ_READ);
    ASSERT_EQ(read.Park(), STATUS_PENDING);
    Settle();  // the service's wait receives the read's message before the raise is armed
    ASSERT_TRUE(wait_->Done());
    ASSERT_FALSE(IsListEmpty(&mount_->Dcb->PendingIrp.ListHead));
    IrpEntry* entry = CONTAINING_RECORD(mount_->Dcb->PendingIrp.ListHead.Flink, IrpEntry, ListEntry);
    ASSERT_EQ(entry->Irp, read.Irp());

    NTSTATUS replied;
    {
        platform::fault::Scoped raise(platform::fault::RaiseAt("IofCompleteRequest", 1, STATUS_INSUFFICIENT_RESOURCES));
        replied = service_side_->Reply(Serial(read.SerialNumber()));
        EXPECT_EQ(platform::fault::Failed(raise.id()), 1u) << "the raise came from inside the handler";
    }
    EXPECT_EQ(replied, STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(IsListEmpty(&mount_->Dcb->PendingIrp.ListHead));

    // What the raise left: the answered read is out of its list and its entry back in the
    // lookaside list, but the raise came before its completion did anything; it is finished here,
    // so that the teardown judges the rest.
    if (!read.Completed()) {
        PIRP irp = read.Irp();
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
    EXPECT_EQ(read.Completions(), 1);
}

}  // namespace
