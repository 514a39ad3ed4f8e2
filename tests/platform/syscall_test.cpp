// User-mode calls through the I/O manager: opens of a device (directly, through links, relative
// to a handle), parameter checks, cleanup and close, control requests with each buffering method
// and the access they need, synchronous and asynchronous handles (and the calls without an event,
// which wait on either), cancelling, and bad buffers.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/actor.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::Actor;
using vintafs::test::CreateLink;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::Text;
using vintafs::test::TookViolation;

// Builds a control code with CTL_CODE from a fixed device type and function, so codes made here
// differ only in transfer method and required access. The I/O manager checks the access field
// against the handle's rights, which the handle-access test depends on.
constexpr ULONG Ioctl(ULONG method, ULONG access = FILE_ANY_ACCESS) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, method, access);
}
// The code most tests send: buffered, with FILE_ANY_ACCESS, so any handle may send it whatever
// read or write rights it holds.
constexpr ULONG kBuffered = Ioctl(METHOD_BUFFERED);
constexpr ULONG_PTR kIoReparse = 0;  // Information of a reparse that names a new object (io.h lacks IO_REPARSE)
// Control writes this pair into the status block before every call. If a test later finds exactly
// this pair, the I/O manager never wrote the block: the call failed before the request pended, or
// the request is still pending.
constexpr IO_STATUS_BLOCK kUntouched = {{STATUS_UNSUCCESSFUL}, 0xDEAD};

// Truncates each UTF-16 code unit to a char. It only suits the ASCII names used in assertions and
// trace labels here.
std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

// Lets a dispatch routine `return Complete(...)` in one step. After IoCompleteRequest the IRP
// belongs to the I/O manager, so callers must not read it afterwards. For buffered requests,
// Information is the count of output bytes copied back to the caller.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Compares only Status and Information, which is all the tests need to tell a written status block
// from an untouched one.
bool SameIo(const IO_STATUS_BLOCK& a, const IO_STATUS_BLOCK& b) {
    return a.Status == b.Status && a.Information == b.Information;
}

// A driver with one device, \Device\SysDev, reachable as \??\SysDev; a program of session 1.
class SyscallTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        driver_.Entry = [](PDRIVER_OBJECT) { return CreateLink(u"\\??\\SysDev", u"\\Device\\SysDev"); };
        for (UCHAR major : {UCHAR(IRP_MJ_DEVICE_CONTROL), UCHAR(IRP_MJ_FILE_SYSTEM_CONTROL), UCHAR(IRP_MJ_FLUSH_BUFFERS),
                            UCHAR(IRP_MJ_LOCK_CONTROL), UCHAR(IRP_MJ_QUERY_VOLUME_INFORMATION),
                            UCHAR(IRP_MJ_SET_VOLUME_INFORMATION)}) {
            // calls_ counts every request that reaches the driver, even when control_ handles it.
            // Tests reset it to zero and check it stays zero to prove the I/O manager rejected a
            // call first. Without control_, the request is recorded and completed with success and
            // Information 0.
            driver_.Handlers[major] = [this](PDEVICE_OBJECT device, PIRP irp) {
                calls_++;
                if (control_) {
                    return control_(device, irp);
                }
                driver_.Record(device, irp);
                return Complete(irp, STATUS_SUCCESS);
            };
        }
        // If loading fails, the ASSERT stops SetUp. device_ is then the object whose
        // ReferenceCount tests check and the one handlers compare against the device they are
        // given.
        ASSERT_EQ(driver_.Load(u"SysDriver", {u"\\Device\\SysDev"}), STATUS_SUCCESS);
        device_ = driver_.Device(u"\\Device\\SysDev");
    }
    // Unload must succeed, so each test closes its handles and completes its parked requests
    // before it ends.
    void TearDown() override {
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }

    // The defaults give a synchronous handle. FILE_SYNCHRONOUS_IO_NONALERT needs SYNCHRONIZE in
    // the access, as the bad-parameter test shows. The handle is returned even after a failed
    // open, with the failure already recorded by EXPECT.
    HANDLE OpenDevice(ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                      ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
        Program::OpenArgs args;
        args.Access = access;
        args.Options = options;
        Program::Opened opened = app_.Open(u"\\??\\SysDev", args);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }
    // Drops SYNCHRONIZE and the synchronous option, so calls on this handle return STATUS_PENDING
    // instead of waiting.
    HANDLE OpenAsynchronous() { return OpenDevice(GENERIC_READ | GENERIC_WRITE, 0); }

    // A control request from the program, with an I/O status block in its memory.
    struct Result {
        NTSTATUS Status;
        IO_STATUS_BLOCK Io;
    };
    // Runs in the program's process so that user addresses resolve. It allocates a fresh user
    // status block unless the caller passes one. Every major other than IRP_MJ_DEVICE_CONTROL goes
    // through NtFsControlFile. The returned block is a copy taken as the call returns, so a test
    // that must see a pending request's final block passes its own io and reads that later.
    Result Control(HANDLE handle, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                   HANDLE event = nullptr, UCHAR major = IRP_MJ_DEVICE_CONTROL, PIO_STATUS_BLOCK io = nullptr) {
        platform::ProcessScope scope(app_.Process());
        if (io == nullptr) {
            io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        }
        *io = kUntouched;
        // The status block is prefilled here in process context, so a block in read-only or kernel
        // memory would fault in the test itself. The bad-buffer test therefore calls
        // NtDeviceIoControlFile directly.
        NTSTATUS status = major == IRP_MJ_DEVICE_CONTROL
                              ? NtDeviceIoControlFile(handle, event, nullptr, nullptr, io, code, in, inLength, out,
                                                      outLength)
                              : NtFsControlFile(handle, event, nullptr, nullptr, io, code, in, inLength, out,
                                                outLength);
        return Result{status, *io};
    }

    // NtCreateEvent is called as the program, so it writes the handle into user memory. A
    // notification event that starts unsignalled stays signalled once set, so Poll can test it
    // repeatedly without resetting it.
    HANDLE CreateEvent() {
        platform::ProcessScope scope(app_.Process());
        auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
        EXPECT_EQ(NtCreateEvent(handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        return *handle;
    }
    // A zero timeout makes the wait a test: STATUS_SUCCESS if the object is signalled,
    // STATUS_TIMEOUT if not, and it never blocks. On a file handle it tests the file object's own
    // event.
    NTSTATUS Poll(HANDLE handle) {
        platform::ProcessScope scope(app_.Process());
        LARGE_INTEGER now{};
        return NtWaitForSingleObject(handle, FALSE, &now);
    }
    // Gives user memory in the program. Read-only memory lets tests provoke probe failures in the
    // I/O manager.
    char* Bytes(SIZE_T size, bool writable = true) { return static_cast<char*>(app_.Memory(size, writable)); }

    // Parks requests pending until the test completes them.
    void ParkControls() {
        // IoMarkIrpPending must come before STATUS_PENDING is returned. Parked IRPs stay with the
        // driver until the test calls Complete on each, and parked_ is only cleared by the tests
        // themselves.
        control_ = [this](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            parked_.push_back(irp);
            return STATUS_PENDING;
        };
    }

    TestDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    // The process that issues every request unless a test makes its own Program.
    Program app_{"app"};
    // When set, it replaces the default record-and-succeed behaviour for every major registered in
    // SetUp. Lambdas stored here capture test locals by reference, so they must stay valid until
    // the requests they serve are done.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> control_;
    int calls_ = 0;
    std::vector<PIRP> parked_;
};

// ---------------------------------------------------------------------------------------------
// Opens

TEST_F(SyscallTest, TheCreateRequestCarriesTheCallersOpenAsTheIoManagerTranslatesIt) {
    // Copies the create parameters inside the dispatch routine, because the IRP cannot be read
    // once it has been completed.
    struct Seen {
        KPROCESSOR_MODE Mode;
        ULONG IrpFlags;
        UCHAR LocationFlags;
        ULONG Options;
        USHORT Share;
        USHORT Attributes;
        ACCESS_MASK Desired;
        ACCESS_MASK Original;
        PFILE_OBJECT File;
        std::u16string Name;
        ULONG FileFlags;
        ULONG Requestor;
    } seen{};
    // Besides capturing, the handler checks that the file object ties back to this device, has no
    // related file, and is a file object. Completing with FILE_CREATED is what the caller's
    // Information should then report.
    driver_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(location->FileObject->DeviceObject, device);
        EXPECT_EQ(location->FileObject->RelatedFileObject, nullptr);
        EXPECT_EQ(location->FileObject->Type, IO_TYPE_FILE);
        seen = Seen{irp->RequestorMode,
                    irp->Flags,
                    location->Flags,
                    location->Parameters.Create.Options,
                    location->Parameters.Create.ShareAccess,
                    location->Parameters.Create.FileAttributes,
                    location->Parameters.Create.SecurityContext->DesiredAccess,
                    location->Parameters.Create.SecurityContext->AccessState->OriginalDesiredAccess,
                    location->FileObject,
                    Text(&location->FileObject->FileName),
                    location->FileObject->Flags,
                    IoGetRequestorProcessId(irp)};
        return Complete(irp, STATUS_SUCCESS, FILE_CREATED);
    };
    // Combines every create option that maps to an FO_ flag on the file object with
    // FILE_NON_DIRECTORY_FILE, so one open checks the whole translation.
    const ULONG options = FILE_SYNCHRONOUS_IO_ALERT | FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY |
                          FILE_NO_INTERMEDIATE_BUFFERING | FILE_RANDOM_ACCESS | FILE_NON_DIRECTORY_FILE;
    Program::OpenArgs args;
    args.Access = GENERIC_READ | SYNCHRONIZE;
    args.Options = options;
    args.Disposition = FILE_OPEN_IF;
    args.Share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    // No attributes are given, yet the driver is expected to see FILE_ATTRIBUTE_NORMAL.
    args.Attributes = 0;
    Program::Opened opened = app_.Open(u"\\??\\SysDev\\dir\\name.txt", args);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_TRUE(SameIo(opened.Io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, FILE_CREATED}));

    EXPECT_EQ(seen.Mode, UserMode);
    EXPECT_EQ(seen.IrpFlags, ULONG(IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API | IRP_DEFER_IO_COMPLETION));
    EXPECT_EQ(seen.LocationFlags, SL_CASE_SENSITIVE) << "OBJ_CASE_INSENSITIVE was not asked for";
    // The create Options parameter carries the disposition in its high byte. FILE_OPEN_IF is 3, so
    // the driver should see 0x03000000 OR'd with the option bits.
    EXPECT_EQ(seen.Options, (ULONG(FILE_OPEN_IF) << 24) | options);
    EXPECT_EQ(seen.Share, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_EQ(seen.Attributes, FILE_ATTRIBUTE_NORMAL);
    // GENERIC_READ must arrive mapped to the file's specific rights (FILE_GENERIC_READ), with
    // SYNCHRONIZE kept. The original desired access should equal the mapped value.
    EXPECT_EQ(seen.Desired, ACCESS_MASK(FILE_GENERIC_READ | SYNCHRONIZE));
    EXPECT_EQ(seen.Original, seen.Desired);
    EXPECT_EQ(Narrow(seen.Name), "\\dir\\name.txt");
    EXPECT_EQ(seen.FileFlags, ULONG(FO_SYNCHRONOUS_IO | FO_ALERTABLE_IO | FO_WRITE_THROUGH | FO_SEQUENTIAL_ONLY |
                                    FO_NO_INTERMEDIATE_BUFFERING | FO_RANDOM_ACCESS));
    // IoGetRequestorProcessId returns a ULONG, so the process id is narrowed the same way before
    // comparing.
    EXPECT_EQ(seen.Requestor, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(app_.Process()))));
    EXPECT_NE(seen.File->Flags & FO_HANDLE_CREATED, 0u);
    // The open file object holds one reference on the device, and closing the only handle must
    // drop it back to zero.
    EXPECT_EQ(device_->ReferenceCount, 1);

    EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);
    EXPECT_EQ(device_->ReferenceCount, 0);
}

TEST_F(SyscallTest, BadCreateParametersFailBeforeTheDriverSeesThem) {
    struct Case {
        const char* Name;
        ACCESS_MASK Access;
        ULONG Disposition;
        ULONG Options;
        ULONG Share;
    };
    const ACCESS_MASK all = GENERIC_ALL;
    // Each case breaks one rule of NtCreateFile's parameter checks while the rest of the open
    // stays valid. GENERIC_ALL keeps access from being the cause except where a case names a
    // missing right.
    const Case cases[] = {
        {"disposition past the last", all, FILE_MAXIMUM_DISPOSITION + 1, 0, 0},
        {"directory and non-directory", all, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE, 0},
        {"directory, overwrite", all, FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE, 0},
        {"directory, supersede", all, FILE_SUPERSEDE, FILE_DIRECTORY_FILE, 0},
        {"synchronous without SYNCHRONIZE", FILE_READ_DATA, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, 0},
        {"both synchronous kinds", all, FILE_OPEN, FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT, 0},
        {"delete on close without DELETE", FILE_READ_DATA, FILE_OPEN, FILE_DELETE_ON_CLOSE, 0},
        {"unknown option", all, FILE_OPEN, 0x01000000, 0},
        {"unknown share bit", all, FILE_OPEN, 0, 0x8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Program::OpenArgs args;
        args.Access = c.Access;
        args.Disposition = c.Disposition;
        args.Options = c.Options;
        args.Share = c.Share;
        Program::Opened opened = app_.Open(u"\\??\\SysDev", args);
        EXPECT_EQ(opened.Status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(SameIo(opened.Io, IO_STATUS_BLOCK{{-1}, ~ULONG_PTR(0)})) << "the status block is not written";
    }
    // None of the bad opens may have produced any IRP.
    EXPECT_TRUE(driver_.Seen().empty());

    // The same options are fine where they make sense.
    Program::OpenArgs directory;
    // Directory with delete-on-close passes here: GENERIC_ALL includes DELETE, and FILE_CREATE is
    // neither an overwrite nor a supersede.
    directory.Access = GENERIC_ALL;
    directory.Disposition = FILE_CREATE;
    directory.Options = FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE;
    Program::Opened opened = app_.Open(u"\\??\\SysDev\\d", directory);
    EXPECT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);
}

TEST_F(SyscallTest, BadPointersToNtCreateFileFailWithAnAccessViolation) {
    // Each argument is first built in user memory. The cases then swap one pointer at a time for a
    // kernel or read-only address, and each must fail as a user-mode call would.
    platform::ProcessScope scope(app_.Process());
    auto* text = static_cast<PWSTR>(platform::AllocateUserMemory(32));
    std::memcpy(text, u"\\??\\SysDev", 20);
    auto* name = static_cast<PUNICODE_STRING>(platform::AllocateUserMemory(sizeof(UNICODE_STRING)));
    *name = UNICODE_STRING{20, 32, text};
    auto* attributes = static_cast<POBJECT_ATTRIBUTES>(platform::AllocateUserMemory(sizeof(OBJECT_ATTRIBUTES)));
    InitializeObjectAttributes(attributes, name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
    auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    auto* readOnlyIo = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK), false));
    HANDLE kernelHandle;
    IO_STATUS_BLOCK kernelIo;
    OBJECT_ATTRIBUTES kernelAttributes;
    InitializeObjectAttributes(&kernelAttributes, name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // The descriptor is copied to the kernel stack but its Buffer still points at user memory, so
    // that case fails only because the UNICODE_STRING lies in kernel memory.
    UNICODE_STRING kernelName = *name;
    auto* attributesOfKernelName =
        static_cast<POBJECT_ATTRIBUTES>(platform::AllocateUserMemory(sizeof(OBJECT_ATTRIBUTES)));
    InitializeObjectAttributes(attributesOfKernelName, &kernelName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    struct Case {
        const char* Name;
        PHANDLE Handle;
        POBJECT_ATTRIBUTES Attributes;
        PIO_STATUS_BLOCK Io;
    };
    const Case cases[] = {
        {"handle in kernel memory", &kernelHandle, attributes, io},
        {"status block in kernel memory", handle, attributes, &kernelIo},
        {"read-only status block", handle, attributes, readOnlyIo},
        {"attributes in kernel memory", handle, &kernelAttributes, io},
        {"name in kernel memory", handle, attributesOfKernelName, io},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(NtCreateFile(c.Handle, GENERIC_READ | SYNCHRONIZE, c.Attributes, c.Io, nullptr, 0, 0, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_ACCESS_VIOLATION);
    }
    EXPECT_TRUE(driver_.Seen().empty());
}

TEST_F(SyscallTest, AFailedCreateLeavesNothingOpenAndAPendingOneIsWaitedFor) {
    PIRP parkedCreate = nullptr;
    // Parks the create so the open on the other thread has to wait. The caller must still be
    // blocked until the driver completes it.
    driver_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        parkedCreate = irp;
        return STATUS_PENDING;
    };
    Program::Opened opened{};
    Actor caller("caller", app_.Process());
    caller.Do([&] { opened = app_.Open(u"\\??\\SysDev\\late"); });
    EXPECT_TRUE(caller.Waiting());
    ASSERT_NE(parkedCreate, nullptr);
    Complete(parkedCreate, STATUS_SUCCESS, FILE_OPENED);
    caller.Do([] {});
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_TRUE(SameIo(opened.Io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, FILE_OPENED}));
    EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);

    // A create failed by the driver returns its status, but the caller's status block is expected
    // to stay as it was.
    driver_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        return Complete(irp, STATUS_SHARING_VIOLATION);
    };
    // Drains what the first open and close recorded, so Seen afterwards holds only what the failed
    // open caused.
    driver_.Take();
    opened = app_.Open(u"\\??\\SysDev\\busy");
    EXPECT_EQ(opened.Status, STATUS_SHARING_VIOLATION);
    EXPECT_TRUE(SameIo(opened.Io, IO_STATUS_BLOCK{{-1}, ~ULONG_PTR(0)}));
    EXPECT_TRUE(driver_.Seen().empty()) << "no cleanup or close for a file that never opened";
    EXPECT_EQ(device_->ReferenceCount, 0);
}

TEST_F(SyscallTest, RelativeOpensNameTheRootFileAndKeepItUntilTheyClose) {
    Program::Opened root = app_.Open(u"\\??\\SysDev\\dir");
    ASSERT_EQ(root.Status, STATUS_SUCCESS);
    PFILE_OBJECT rootFile = driver_.Take().at(0).File;

    struct Case {
        std::u16string_view Name;
        NTSTATUS Status;
    };
    // Relative to a root, a plain name and an empty name reach the driver as given. A name
    // beginning with a backslash is rejected before any IRP is built.
    for (const Case& c : {Case{u"a.txt", STATUS_SUCCESS}, Case{u"", STATUS_SUCCESS},
                          Case{u"\\a.txt", STATUS_OBJECT_NAME_INVALID}}) {
        SCOPED_TRACE(Narrow(c.Name));
        Program::OpenArgs args;
        args.Root = root.Handle;
        Program::Opened opened = app_.Open(c.Name, args);
        EXPECT_EQ(opened.Status, c.Status);
        if (!NT_SUCCESS(c.Status)) {
            EXPECT_TRUE(driver_.Seen().empty());
            continue;
        }
        auto seen = driver_.Take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(Narrow(seen[0].FileName), Narrow(c.Name));
        // The new file object must point at the root's file object and be sent to the root's
        // device.
        EXPECT_EQ(seen[0].File->RelatedFileObject, rootFile);
        EXPECT_EQ(seen[0].File->DeviceObject, device_);
        EXPECT_EQ(seen[0].Device, device_);
        EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);
        // Drains the cleanup and close of the file just closed, so the next case starts from an
        // empty record.
        driver_.Take();
    }

    HANDLE event = CreateEvent();
    Program::OpenArgs notAFile;
    notAFile.Root = event;
    // The root must be a file handle: an event handle gives a type mismatch, and a value that
    // names no handle gives STATUS_INVALID_HANDLE.
    EXPECT_EQ(app_.Open(u"a.txt", notAFile).Status, STATUS_OBJECT_TYPE_MISMATCH);
    Program::OpenArgs closed;
    closed.Root = reinterpret_cast<HANDLE>(0x7FF0);
    EXPECT_EQ(app_.Open(u"a.txt", closed).Status, STATUS_INVALID_HANDLE);

    // The root goes only after the file opened relative to it.
    Program::OpenArgs args;
    args.Root = root.Handle;
    Program::Opened child = app_.Open(u"child", args);
    ASSERT_EQ(child.Status, STATUS_SUCCESS);
    PFILE_OBJECT childFile = driver_.Take().at(0).File;
    // Closing the root's only handle yields its cleanup at once, but not its close, because the
    // child's RelatedFileObject still references the root's file object.
    EXPECT_EQ(app_.Close(root.Handle), STATUS_SUCCESS);
    auto seen = driver_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_CLEANUP);
    EXPECT_EQ(app_.Close(child.Handle), STATUS_SUCCESS);
    seen = driver_.Take();
    // The child's cleanup and close come first, then the root's close once the child lets go of
    // it.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_CLEANUP);
    EXPECT_EQ(seen[0].File, childFile);
    EXPECT_EQ(seen[1].Major, IRP_MJ_CLOSE);
    EXPECT_EQ(seen[1].File, childFile);
    EXPECT_EQ(seen[2].Major, IRP_MJ_CLOSE);
    EXPECT_EQ(seen[2].File, rootFile);
    EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
}

TEST_F(SyscallTest, ADeviceRenamedByItsFileSystemIsOpenedUnderTheNewName) {
    PDEVICE_OBJECT other = vintafs::test::CreateNamedDevice(driver_.Object(), u"\\Device\\SysOther");
    // Clears the initializing flag, without which opens could not be sent to the new device.
    other->Flags &= ~DO_DEVICE_INITIALIZING;
    driver_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT device, PIRP irp) {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        if (device == device_) {
            // The name now lives elsewhere: hand the I/O manager the full new name.
            static const char16_t target[] = u"\\Device\\SysOther\\moved";
            // The old name buffer is freed and a pool copy put in its place. Length leaves out the
            // terminating UTF-16 unit.
            ExFreePool(file->FileName.Buffer);
            file->FileName.Buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, sizeof(target), 'eNsT'));
            std::memcpy(file->FileName.Buffer, target, sizeof(target));
            file->FileName.Length = sizeof(target) - sizeof(WCHAR);
            file->FileName.MaximumLength = sizeof(target);
            // STATUS_REPARSE with this Information makes the I/O manager parse the new full name
            // again from the top. The second pass reaches \Device\SysOther with \moved left over.
            return Complete(irp, STATUS_REPARSE, kIoReparse);
        }
        driver_.Record(device, irp);
        return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
    };
    Program::Opened opened = app_.Open(u"\\??\\SysDev\\old");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    auto seen = driver_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Device, other);
    EXPECT_EQ(Narrow(seen[0].FileName), "\\moved");
    EXPECT_EQ(app_.Close(opened.Handle), STATUS_SUCCESS);

    // A name that keeps sending the open elsewhere ends it.
    driver_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        static const char16_t again[] = u"\\Device\\SysDev";
        // The check covers a pass where the file object carries no name buffer.
        if (file->FileName.Buffer != nullptr) {
            ExFreePool(file->FileName.Buffer);
        }
        file->FileName.Buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, sizeof(again), 'eNsT'));
        std::memcpy(file->FileName.Buffer, again, sizeof(again));
        file->FileName.Length = sizeof(again) - sizeof(WCHAR);
        file->FileName.MaximumLength = sizeof(again);
        return Complete(irp, STATUS_REPARSE, kIoReparse);
    };
    driver_.Take();
    EXPECT_EQ(app_.Open(u"\\??\\SysDev\\loop").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(driver_.Seen().empty()) << "no cleanup or close for opens that never completed";
}

// ---------------------------------------------------------------------------------------------
// Cleanup and close

TEST_F(SyscallTest, CleanupComesWithTheLastHandleAndCloseWithTheLastReference) {
    struct Seen {
        UCHAR Major;
        ULONG Flags;
        PFILE_OBJECT File;
    };
    std::vector<Seen> seen;
    for (UCHAR major : {UCHAR(IRP_MJ_CLEANUP), UCHAR(IRP_MJ_CLOSE)}) {
        // Both handlers record the major, the IRP flags and the file object, so the order and
        // flags of cleanup and close can be checked against the file that was opened.
        driver_.Handlers[major] = [&](PDEVICE_OBJECT, PIRP irp) {
            seen.push_back({IoGetCurrentIrpStackLocation(irp)->MajorFunction, irp->Flags,
                            IoGetCurrentIrpStackLocation(irp)->FileObject});
            return Complete(irp, STATUS_SUCCESS);
        };
    }
    ParkControls();
    HANDLE handle = OpenAsynchronous();
    PFILE_OBJECT file = driver_.Take().at(0).File;
    HANDLE event = CreateEvent();
    // Leaves a request parked on the file, so the file object has a reference beyond the handle's.
    Control(handle, kBuffered, nullptr, 0, nullptr, 0, event);
    ASSERT_EQ(parked_.size(), 1u);

    // Closing the last handle sends cleanup at once. Close waits for the last reference, which the
    // parked request still holds.
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 1u) << "the pending request keeps the file: no close yet";
    EXPECT_EQ(seen[0].Major, IRP_MJ_CLEANUP);
    EXPECT_EQ(seen[0].Flags, ULONG(IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API));
    EXPECT_EQ(seen[0].File, file);

    // Completing the parked request drops that reference and triggers the close, with the same IRP
    // flags as the cleanup.
    Complete(parked_[0], STATUS_CANCELLED);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Major, IRP_MJ_CLOSE);
    EXPECT_EQ(seen[1].Flags, ULONG(IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API));
    EXPECT_EQ(seen[1].File, file);
    EXPECT_EQ(device_->ReferenceCount, 0);
    EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
    // The handle is gone after its first close.
    EXPECT_EQ(app_.Close(handle), STATUS_INVALID_HANDLE);
}

TEST_F(SyscallTest, TheEndOfAProcessClosesItsFiles) {
    {
        Program shortLived("short-lived");
        Program::Opened opened = shortLived.Open(u"\\??\\SysDev");
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        // Drains the create's record so Majors lists only what the end of the process caused.
        driver_.Take();
    }
    // Leaving the scope destroys the program, and the end of its process closes its handle:
    // cleanup first, then close.
    EXPECT_EQ(driver_.Majors(), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(device_->ReferenceCount, 0);
}

// ---------------------------------------------------------------------------------------------
// Control requests

struct SeenControl {
    UCHAR Major = 0;
    UCHAR Minor = 0;
    ULONG Code = 0;
    ULONG InLength = 0;
    ULONG OutLength = 0;
    PVOID SystemBuffer = nullptr;
    // Copies InLength bytes at dispatch time, before the handler overwrites the system buffer.
    std::string SystemBytes;  // the input as the driver found it
    PVOID UserBuffer = nullptr;
    PVOID Type3 = nullptr;
    PMDL Mdl = nullptr;
    PVOID MdlAddress = nullptr;
    ULONG MdlLength = 0;
    SHORT MdlFlags = 0;
    KPROCESSOR_MODE Mode = KernelMode;
    ULONG IrpFlags = 0;
};

// File system control requests are read through the same DeviceIoControl parameter fields, and the
// tests expect matching lengths and code there. MDL details are taken only when an MDL is
// attached.
SeenControl Capture(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    SeenControl seen;
    seen.Major = location->MajorFunction;
    seen.Minor = location->MinorFunction;
    seen.Code = location->Parameters.DeviceIoControl.IoControlCode;
    seen.InLength = location->Parameters.DeviceIoControl.InputBufferLength;
    seen.OutLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    seen.SystemBuffer = irp->AssociatedIrp.SystemBuffer;
    if (seen.SystemBuffer != nullptr) {
        seen.SystemBytes.assign(static_cast<const char*>(seen.SystemBuffer), seen.InLength);
    }
    seen.UserBuffer = irp->UserBuffer;
    seen.Type3 = location->Parameters.DeviceIoControl.Type3InputBuffer;
    seen.Mdl = irp->MdlAddress;
    if (seen.Mdl != nullptr) {
        seen.MdlAddress = MmGetMdlVirtualAddress(seen.Mdl);
        seen.MdlLength = MmGetMdlByteCount(seen.Mdl);
        seen.MdlFlags = seen.Mdl->MdlFlags;
    }
    seen.Mode = irp->RequestorMode;
    seen.IrpFlags = irp->Flags;
    return seen;
}

// Buffered requests: the input is copied in, and Information bytes of the output copied back
// unless the request failed with an error.
TEST_F(SyscallTest, BufferedRequestsCopyTheInputInAndInformationBytesBackUnlessTheyFail) {
    struct Case {
        const char* Name;
        ULONG InLength;
        ULONG OutLength;
        NTSTATUS Status;
        ULONG_PTR Information;
        bool Copied;
    };
    // Worked example, the input larger than the output: in 24 and out 4 give a 24-byte system
    // buffer. The handler fills all of it, and Information 4 copies 4 bytes back.
    // STATUS_BUFFER_OVERFLOW is a warning, so output is copied; STATUS_BUFFER_TOO_SMALL is an
    // error, so none is.
    const Case cases[] = {
        {"success", 8, 16, STATUS_SUCCESS, 12, true},
        {"warning", 8, 16, STATUS_BUFFER_OVERFLOW, 16, true},
        {"error", 8, 16, STATUS_BUFFER_TOO_SMALL, 4, false},
        {"no input", 0, 16, STATUS_SUCCESS, 16, true},
        {"no output", 8, 0, STATUS_SUCCESS, 0, false},
        {"input larger than output", 24, 4, STATUS_SUCCESS, 4, true},
        {"nothing at all", 0, 0, STATUS_SUCCESS, 0, false},
    };
    HANDLE handle = OpenDevice();
    for (UCHAR major : {UCHAR(IRP_MJ_DEVICE_CONTROL), UCHAR(IRP_MJ_FILE_SYSTEM_CONTROL)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (major == IRP_MJ_DEVICE_CONTROL ? ", device" : ", file system"));
            // A zero length passes a null pointer, as a caller without that buffer would.
            char* in = c.InLength == 0 ? nullptr : Bytes(c.InLength);
            char* out = c.OutLength == 0 ? nullptr : Bytes(c.OutLength);
            for (ULONG i = 0; i < c.InLength; i++) {
                in[i] = static_cast<char>('a' + i);
            }
            SeenControl seen;
            control_ = [&](PDEVICE_OBJECT, PIRP irp) {
                seen = Capture(irp);
                if (irp->AssociatedIrp.SystemBuffer != nullptr) {
                    // Fills the larger of the two lengths, which assumes the system buffer is
                    // sized to hold both input and output.
                    std::memset(irp->AssociatedIrp.SystemBuffer, 'X', std::max(c.InLength, c.OutLength));
                }
                return Complete(irp, c.Status, c.Information);
            };
            Result result = Control(handle, kBuffered, in, c.InLength, out, c.OutLength, nullptr, major);
            EXPECT_EQ(result.Status, c.Status);
            EXPECT_EQ(seen.Major, major);
            // NtFsControlFile must arrive as IRP_MN_USER_FS_REQUEST, and a device control with
            // minor 0.
            EXPECT_EQ(seen.Minor, major == IRP_MJ_FILE_SYSTEM_CONTROL ? IRP_MN_USER_FS_REQUEST : 0);
            EXPECT_EQ(seen.Code, kBuffered);
            EXPECT_EQ(seen.InLength, c.InLength);
            EXPECT_EQ(seen.OutLength, c.OutLength);
            EXPECT_EQ(seen.Mode, UserMode);
            EXPECT_EQ(seen.Mdl, nullptr);
            // With neither input nor output there is no system buffer at all. Otherwise it is a
            // separate copy of the input, and UserBuffer keeps the caller's output address for the
            // copy back.
            if (c.InLength == 0 && c.OutLength == 0) {
                EXPECT_EQ(seen.SystemBuffer, nullptr);
            } else {
                EXPECT_NE(seen.SystemBuffer, nullptr);
                EXPECT_NE(seen.SystemBuffer, in);
                EXPECT_EQ(seen.SystemBytes, std::string(in == nullptr ? "" : in, c.InLength));
                EXPECT_EQ(seen.UserBuffer, out);
            }
            ULONG copied = 0;
            for (ULONG i = 0; i < c.OutLength; i++) {
                copied += out[i] == 'X';
            }
            EXPECT_EQ(copied, c.Copied ? c.Information : 0u);
            // An error returned at once on a synchronous handle leaves the status block untouched.
            // Success and warnings write it.
            if (NT_ERROR(c.Status)) {
                EXPECT_TRUE(SameIo(result.Io, kUntouched));
            } else {
                EXPECT_TRUE(SameIo(result.Io, IO_STATUS_BLOCK{{c.Status}, c.Information}));
            }
        }
    }
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

TEST_F(SyscallTest, ReportingMoreOutputThanTheCallerHasRoomForIsCaught) {
    HANDLE handle = OpenDevice();
    // 16 bytes are allocated but only 8 are declared. The driver reports 16, so a copy of
    // Information bytes would overrun the declared buffer, and the harness must flag it.
    char* out = Bytes(8 + 8);
    control_ = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 16); };
    Result result;
    EXPECT_VIOLATION(result = Control(handle, kBuffered, nullptr, 0, out, 8), "irp-information");
    EXPECT_EQ(out[8], 0) << "nothing is written past the caller's buffer";
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

TEST_F(SyscallTest, DirectRequestsLockTheOutputBufferForTheWayTheDriverUsesIt) {
    struct Case {
        const char* Name;
        ULONG Method;
        bool ReadOnlyOutput;
        NTSTATUS Status;
    };
    // IN_DIRECT only reads the output buffer through the MDL, so read-only memory is enough.
    // OUT_DIRECT writes it, so a read-only output fails with an access violation before the driver
    // is called.
    const Case cases[] = {
        {"in direct", METHOD_IN_DIRECT, false, STATUS_SUCCESS},
        {"out direct", METHOD_OUT_DIRECT, false, STATUS_SUCCESS},
        {"in direct, read-only output", METHOD_IN_DIRECT, true, STATUS_SUCCESS},
        {"out direct, read-only output", METHOD_OUT_DIRECT, true, STATUS_ACCESS_VIOLATION},
    };
    HANDLE handle = OpenDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        char* in = Bytes(4);
        std::memcpy(in, "abcd", 4);
        char* out = Bytes(32, !c.ReadOnlyOutput);
        SeenControl seen;
        calls_ = 0;
        control_ = [&](PDEVICE_OBJECT, PIRP irp) {
            seen = Capture(irp);
            if (c.Method == METHOD_OUT_DIRECT) {
                // Writes through a system mapping of the MDL, the way a driver fills an OUT_DIRECT
                // buffer.
                auto* mapped = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
                std::memcpy(mapped, "written", 7);
            }
            return Complete(irp, STATUS_SUCCESS, 7);
        };
        Result result = Control(handle, Ioctl(c.Method), in, 4, out, 32);
        EXPECT_EQ(result.Status, c.Status);
        if (!NT_SUCCESS(c.Status)) {
            EXPECT_EQ(calls_, 0);
            continue;
        }
        // The input still comes buffered. Only the output is described by the MDL, which must
        // cover the caller's 32 bytes, locked, and marked for writing only for OUT_DIRECT.
        EXPECT_EQ(seen.SystemBytes, "abcd");
        ASSERT_NE(seen.Mdl, nullptr);
        EXPECT_EQ(seen.MdlAddress, out);
        EXPECT_EQ(seen.MdlLength, 32u);
        EXPECT_NE(seen.MdlFlags & MDL_PAGES_LOCKED, 0);
        EXPECT_EQ((seen.MdlFlags & MDL_WRITE_OPERATION) != 0, c.Method == METHOD_OUT_DIRECT);
        EXPECT_TRUE(SameIo(result.Io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 7}));
        // With IN_DIRECT nothing is written, so the fresh output is expected to still be all zero
        // bytes.
        EXPECT_EQ(std::string(out, 7), c.Method == METHOD_OUT_DIRECT ? "written" : std::string(7, '\0'));
        // Completion unlocked and freed the MDL.
        EXPECT_VIOLATION(IoFreeMdl(seen.Mdl), "mdl-free");
    }

    // Without input or output there is neither a system buffer nor an MDL.
    SeenControl seen;
    control_ = [&](PDEVICE_OBJECT, PIRP irp) {
        seen = Capture(irp);
        return Complete(irp, STATUS_SUCCESS);
    };
    // Without input or output, direct requests carry no system buffer and no MDL.
    EXPECT_EQ(Control(handle, Ioctl(METHOD_OUT_DIRECT), nullptr, 0, nullptr, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(seen.SystemBuffer, nullptr);
    EXPECT_EQ(seen.Mdl, nullptr);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// METHOD_NEITHER passes the caller's addresses as they are: the driver probes them itself.
TEST_F(SyscallTest, NeitherRequestsPassTheCallersAddressesUnchecked) {
    HANDLE handle = OpenDevice();
    char* in = Bytes(8);
    char* out = Bytes(8);
    char kernel[8];
    SeenControl seen;
    // The driver probes the raw addresses inside SEH, as METHOD_NEITHER requires.
    // FsRtlNormalizeNtstatus turns the probe's exception into STATUS_INVALID_USER_BUFFER.
    control_ = [&](PDEVICE_OBJECT, PIRP irp) {
        seen = Capture(irp);
        NTSTATUS status = STATUS_SUCCESS;
        SEH_TRY {
            ProbeForRead(seen.Type3, seen.InLength, 1);
            ProbeForWrite(irp->UserBuffer, seen.OutLength, 1);
        } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
            status = FsRtlNormalizeNtstatus(GetExceptionCode(), STATUS_INVALID_USER_BUFFER);
        } SEH_END
        return Complete(irp, status);
    };
    const ULONG neither = Ioctl(METHOD_NEITHER);
    EXPECT_EQ(Control(handle, neither, in, 8, out, 8).Status, STATUS_SUCCESS);
    EXPECT_EQ(seen.Type3, in);
    EXPECT_EQ(seen.UserBuffer, out);
    EXPECT_EQ(seen.SystemBuffer, nullptr);
    EXPECT_EQ(seen.Mdl, nullptr);
    // A kernel-stack input reaches the driver unchanged in Type3InputBuffer, and only the driver's
    // own probe rejects it.
    EXPECT_EQ(Control(handle, neither, kernel, 8, out, 8).Status, STATUS_INVALID_USER_BUFFER);
    EXPECT_EQ(seen.Type3, kernel);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

TEST_F(SyscallTest, TheControlCodesAccessBitsNeedTheMatchingRightsOnTheHandle) {
    struct Case {
        ACCESS_MASK Handle;
        ULONG CodeAccess;
        bool Allowed;
    };
    const ACCESS_MASK readOnly = FILE_READ_DATA | SYNCHRONIZE;
    const ACCESS_MASK writeOnly = FILE_WRITE_DATA | SYNCHRONIZE;
    const ACCESS_MASK both = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;
    const ACCESS_MASK neither = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    // FILE_READ_ACCESS in the code needs FILE_READ_DATA on the handle, and FILE_WRITE_ACCESS needs
    // FILE_WRITE_DATA. A write-only handle sending a read-and-write code fails on the missing read
    // bit. A denied call never reaches the driver.
    const Case cases[] = {
        {neither, FILE_ANY_ACCESS, true},
        {neither, FILE_READ_ACCESS, false},
        {readOnly, FILE_READ_ACCESS, true},
        {readOnly, FILE_WRITE_ACCESS, false},
        {writeOnly, FILE_WRITE_ACCESS, true},
        {writeOnly, FILE_READ_ACCESS | FILE_WRITE_ACCESS, false},
        {both, FILE_READ_ACCESS | FILE_WRITE_ACCESS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Handle << " " << c.CodeAccess);
        HANDLE handle = OpenDevice(c.Handle);
        calls_ = 0;
        Result result = Control(handle, Ioctl(METHOD_BUFFERED, c.CodeAccess), nullptr, 0, nullptr, 0);
        EXPECT_EQ(result.Status, c.Allowed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        EXPECT_EQ(calls_, c.Allowed ? 1 : 0);
        EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(SyscallTest, BadCallerBuffersFailWithAnAccessViolationBeforeTheDriver) {
    HANDLE handle = OpenDevice();
    char* in = Bytes(16);
    char* out = Bytes(16);
    char* readOnly = Bytes(16, false);
    void* pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, 'tseT');
    char stack[16] = {};
    auto* readOnlyIo = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK), false));
    // Offsetting a user allocation by 2 bytes puts the status block off its required alignment,
    // which must fail with STATUS_DATATYPE_MISALIGNMENT rather than an access violation.
    auto* misalignedIo = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK) + 8) + 2);
    IO_STATUS_BLOCK kernelIo;
    struct Case {
        const char* Name;
        ULONG Method;
        void* In;
        void* Out;
        PIO_STATUS_BLOCK Io;
        NTSTATUS Status;
    };
    // Every method checks the status block, even METHOD_NEITHER. Buffered and direct methods also
    // check the caller's input and output before any IRP is sent.
    const Case cases[] = {
        {"input on the kernel stack", METHOD_BUFFERED, stack, out, nullptr, STATUS_ACCESS_VIOLATION},
        {"input in pool", METHOD_IN_DIRECT, pool, out, nullptr, STATUS_ACCESS_VIOLATION},
        {"output in pool", METHOD_BUFFERED, in, pool, nullptr, STATUS_ACCESS_VIOLATION},
        {"read-only output", METHOD_BUFFERED, in, readOnly, nullptr, STATUS_ACCESS_VIOLATION},
        {"output on the kernel stack, direct", METHOD_IN_DIRECT, in, stack, nullptr, STATUS_ACCESS_VIOLATION},
        {"status block in kernel memory", METHOD_BUFFERED, in, out, &kernelIo, STATUS_ACCESS_VIOLATION},
        {"read-only status block", METHOD_NEITHER, in, out, readOnlyIo, STATUS_ACCESS_VIOLATION},
        {"misaligned status block", METHOD_BUFFERED, in, out, misalignedIo, STATUS_DATATYPE_MISALIGNMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        calls_ = 0;
        platform::ProcessScope scope(app_.Process());
        // Calls NtDeviceIoControlFile directly because Control would write kUntouched into a
        // read-only or kernel block itself.
        PIO_STATUS_BLOCK io = c.Io != nullptr ? c.Io : reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK)));
        EXPECT_EQ(NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, io, Ioctl(c.Method), c.In, 16, c.Out, 16),
                  c.Status);
        EXPECT_EQ(calls_, 0);
    }
    // The pool buffer belongs to the test, so the test frees it.
    ExFreePool(pool);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Synchronous and asynchronous handles

TEST_F(SyscallTest, ASynchronousHandleWaitsForThePendingRequestAndReportsItsOutcome) {
    struct Case {
        const char* Name;
        NTSTATUS Final;
        ULONG_PTR Information;
    };
    HANDLE handle = OpenDevice();
    HANDLE event = CreateEvent();
    char* out = Bytes(8);
    ParkControls();
    // On a synchronous handle the caller blocks until the parked request completes, and then
    // returns its final status. A warning copies the output and an error does not. Since the
    // request had pended, both outcomes write the status block and set the event.
    for (const Case& c : {Case{"warning", STATUS_BUFFER_OVERFLOW, 8}, Case{"error", STATUS_INVALID_PARAMETER, 0}}) {
        SCOPED_TRACE(c.Name);
        parked_.clear();
        std::memset(out, 0, 8);
        Result result{};
        Actor caller("caller", app_.Process());
        caller.Do([&] { result = Control(handle, kBuffered, nullptr, 0, out, 8, event); });
        EXPECT_EQ(Poll(event), STATUS_TIMEOUT);
        EXPECT_TRUE(caller.Waiting());
        ASSERT_EQ(parked_.size(), 1u);
        // Writes the output into the system buffer before completing, since completion is what
        // copies Information bytes of it back.
        std::memcpy(parked_[0]->AssociatedIrp.SystemBuffer, "overflow", 8);
        Complete(parked_[0], c.Final, c.Information);
        caller.Do([] {});
        EXPECT_EQ(result.Status, c.Final);
        EXPECT_TRUE(SameIo(result.Io, IO_STATUS_BLOCK{{c.Final}, c.Information}));
        EXPECT_EQ(std::string(out, 8), NT_ERROR(c.Final) ? std::string(8, '\0') : "overflow");
        EXPECT_EQ(Poll(event), STATUS_SUCCESS) << "the caller's event is set when its request completes";
    }

    // Completed at once, the event is set for success and left alone for an error.
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_INVALID_PARAMETER}) {
        SCOPED_TRACE(status);
        // An immediate error on a synchronous handle leaves the caller's event unsignalled. The
        // event is still set from the earlier cases, so the success case goes first.
        control_ = [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, status); };
        EXPECT_EQ(Control(handle, kBuffered, nullptr, 0, nullptr, 0, event).Status, status);
        EXPECT_EQ(Poll(event), NT_ERROR(status) ? STATUS_TIMEOUT : STATUS_SUCCESS);
    }
    EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

TEST_F(SyscallTest, AnAsynchronousHandleReturnsPendingAndSignalsCompletionLater) {
    HANDLE handle = OpenAsynchronous();
    HANDLE event = CreateEvent();
    char* out = Bytes(8);
    auto* io = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK)));
    ParkControls();
    // The test's own io lets it read the final block after completion instead of the copy Control
    // takes as the call returns.
    Result result = Control(handle, kBuffered, nullptr, 0, out, 8, event, IRP_MJ_DEVICE_CONTROL, io);
    EXPECT_EQ(result.Status, STATUS_PENDING);
    // While the request is pending, neither the block, the event nor the file object has been
    // touched.
    EXPECT_TRUE(SameIo(*io, kUntouched));
    EXPECT_EQ(Poll(event), STATUS_TIMEOUT);
    EXPECT_EQ(Poll(handle), STATUS_TIMEOUT);
    ASSERT_EQ(parked_.size(), 1u);
    std::memcpy(parked_[0]->AssociatedIrp.SystemBuffer, "finished", 8);
    // Completion writes the block, copies the 8 output bytes, and signals both the event and the
    // file object.
    Complete(parked_[0], STATUS_SUCCESS, 8);
    EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 8}));
    EXPECT_EQ(std::string(out, 8), "finished");
    EXPECT_EQ(Poll(event), STATUS_SUCCESS);
    EXPECT_EQ(Poll(handle), STATUS_SUCCESS);

    // Completed at once: with success the block is written and the event set, with an error neither.
    struct Case {
        NTSTATUS Status;
        bool Signalled;
    };
    for (const Case& c : {Case{STATUS_SUCCESS, true}, Case{STATUS_INVALID_PARAMETER, false}}) {
        SCOPED_TRACE(c.Status);
        control_ = [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, c.Status); };
        result = Control(handle, kBuffered, nullptr, 0, nullptr, 0, event);
        EXPECT_EQ(result.Status, c.Status);
        // Result.Io is read at return. For an immediate success it already holds the written
        // block, and for an immediate error it still holds kUntouched.
        EXPECT_EQ(SameIo(result.Io, IO_STATUS_BLOCK{{c.Status}, 0}), c.Signalled);
        EXPECT_EQ(Poll(event), c.Signalled ? STATUS_SUCCESS : STATUS_TIMEOUT);
    }
    EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

TEST_F(SyscallTest, AnAsynchronousRequestKeepsItsEventUntilItCompletes) {
    // The program closes its only handle to the event while the request is pending: the I/O
    // manager still holds the event, which the completion signals and then lets go.
    HANDLE handle = OpenAsynchronous();
    ParkControls();
    for (NTSTATUS outcome : {STATUS_SUCCESS, STATUS_INVALID_PARAMETER}) {
        SCOPED_TRACE(outcome);
        HANDLE event = CreateEvent();
        PVOID object = nullptr;
        {
            platform::ProcessScope scope(app_.Process());
            // Takes the event's object pointer so its state can still be read after the program
            // closes its handle. The reference is dropped at once, leaving the handle and the
            // pending request as holders.
            ASSERT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, UserMode, &object, nullptr),
                      STATUS_SUCCESS);
            ObDereferenceObject(object);  // the handle and the request hold it now
        }
        auto* io = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK)));
        EXPECT_EQ(Control(handle, kBuffered, nullptr, 0, nullptr, 0, event, IRP_MJ_DEVICE_CONTROL, io).Status,
                  STATUS_PENDING);
        EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
        // The program's only handle is closed, yet the object is still readable and unsignalled
        // because the pending request holds it.
        EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 0) << "the pending request holds the event";
        ASSERT_EQ(parked_.size(), 1u);
        Complete(parked_[0], outcome);
        parked_.clear();
        // After a pended request, even a failure writes the block. The event object is not read
        // again after this, since the completion may have released the last reference.
        EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{outcome}, 0})) << "a pending request reports even a failure";
    }
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// A flush, an unlock and a volume query or set take no event: on an asynchronous handle too, the
// call returns only once its request is done, with the status block written, and another
// request's end on the handle (which sets the file object's event) does not end it early.
TEST_F(SyscallTest, CallsWithoutAnEventWaitForTheirRequestOnAnAsynchronousHandle) {
    struct Case {
        const char* Name;
        UCHAR Major;
        std::function<NTSTATUS(HANDLE, PIO_STATUS_BLOCK, char*)> Call;
    };
    // Each call issues a request without an event argument and must return only when that request
    // is done.
    const Case cases[] = {
        {"flush", IRP_MJ_FLUSH_BUFFERS, [](HANDLE file, PIO_STATUS_BLOCK io, char*) { return NtFlushBuffersFile(file, io); }},
        {"unlock", IRP_MJ_LOCK_CONTROL,
         [](HANDLE file, PIO_STATUS_BLOCK io, char* memory) {
             // The offset and length live in user memory because the call reads them as user
             // pointers. Here the offset is 0 and the length 10.
             auto* range = reinterpret_cast<PLARGE_INTEGER>(memory);
             range[0].QuadPart = 0;
             range[1].QuadPart = 10;
             return NtUnlockFile(file, io, &range[0], &range[1], 0);
         }},
        {"volume query", IRP_MJ_QUERY_VOLUME_INFORMATION,
         [](HANDLE file, PIO_STATUS_BLOCK io, char* memory) {
             return NtQueryVolumeInformationFile(file, io, memory, sizeof(FILE_FS_SIZE_INFORMATION),
                                                 FileFsSizeInformation);
         }},
        {"volume set", IRP_MJ_SET_VOLUME_INFORMATION,
         [](HANDLE file, PIO_STATUS_BLOCK io, char* memory) {
             std::memset(memory, 0, sizeof(FILE_FS_LABEL_INFORMATION));
             return NtSetVolumeInformationFile(file, io, memory, sizeof(FILE_FS_LABEL_INFORMATION),
                                               FileFsLabelInformation);
         }},
    };
    HANDLE handle = OpenAsynchronous();
    HANDLE event = CreateEvent();
    ParkControls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        parked_.clear();
        // Another request of the handle waits in the driver meanwhile.
        EXPECT_EQ(Control(handle, kBuffered, nullptr, 0, nullptr, 0, event).Status, STATUS_PENDING);
        auto* io = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK)));
        *io = kUntouched;
        char* memory = Bytes(64);
        NTSTATUS result = STATUS_UNSUCCESSFUL;
        Actor caller("caller", app_.Process());
        caller.Do([&] { result = c.Call(handle, io, memory); });
        EXPECT_TRUE(caller.Waiting()) << "the call returned while its request was pending";
        ASSERT_EQ(parked_.size(), 2u);
        PIRP request = parked_[1];
        EXPECT_EQ(IoGetCurrentIrpStackLocation(request)->MajorFunction, c.Major);

        // Completing the other request signals the file object. The call under test must still be
        // waiting, which shows it waits on its own request and not on the file.
        Complete(parked_[0], STATUS_SUCCESS);
        EXPECT_EQ(Poll(handle), STATUS_SUCCESS) << "the other request's end sets the file object's event";
        // Lets any thread woken by that completion run before the test checks that the caller
        // still waits.
        EXPECT_TRUE(platform::clock::WaitForIdle());
        EXPECT_TRUE(caller.Waiting()) << "the other request's end ended the call";
        EXPECT_TRUE(SameIo(*io, kUntouched));

        ULONG_PTR information = 0;
        // Only the volume query has output: the driver fills the system buffer and reports its
        // size, so completion copies it into the caller's memory.
        if (c.Major == IRP_MJ_QUERY_VOLUME_INFORMATION) {
            FILE_FS_SIZE_INFORMATION size{};
            size.TotalAllocationUnits.QuadPart = 77;
            std::memcpy(request->AssociatedIrp.SystemBuffer, &size, sizeof(size));
            information = sizeof(size);
        }
        // A warning status makes completion write the block and copy the output.
        Complete(request, STATUS_BUFFER_OVERFLOW, information);
        caller.Do([] {});
        EXPECT_EQ(result, STATUS_BUFFER_OVERFLOW);
        EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_BUFFER_OVERFLOW}, information}));
        if (c.Major == IRP_MJ_QUERY_VOLUME_INFORMATION) {
            EXPECT_EQ(reinterpret_cast<PFILE_FS_SIZE_INFORMATION>(memory)->TotalAllocationUnits.QuadPart, 77);
        }
    }
    EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

VOID NTAPI CompleteCancelled(PDEVICE_OBJECT, PIRP irp) {
    // A cancel routine runs with the cancel spin lock held. It must release the lock at the IRQL
    // saved in the IRP before completing the request.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

TEST_F(SyscallTest, CancelIoFileCancelsTheCallingThreadsRequestsOnThatFile) {
    HANDLE handle = OpenAsynchronous();
    HANDLE otherFile = OpenAsynchronous();
    // Setting a cancel routine makes these parked requests cancellable, unlike those of
    // ParkControls.
    control_ = [&](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, CompleteCancelled);
        IoMarkIrpPending(irp);
        parked_.push_back(irp);
        return STATUS_PENDING;
    };
    // Four requests: two from this thread on handle, one on another file, and one from another
    // thread on handle. Only the first two match NtCancelIoFile's scope.
    auto* ios = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(4 * sizeof(IO_STATUS_BLOCK)));
    EXPECT_EQ(Control(handle, kBuffered, nullptr, 0, nullptr, 0, nullptr, IRP_MJ_DEVICE_CONTROL, &ios[0]).Status,
              STATUS_PENDING);
    EXPECT_EQ(Control(handle, kBuffered, nullptr, 0, nullptr, 0, nullptr, IRP_MJ_DEVICE_CONTROL, &ios[1]).Status,
              STATUS_PENDING);
    EXPECT_EQ(Control(otherFile, kBuffered, nullptr, 0, nullptr, 0, nullptr, IRP_MJ_DEVICE_CONTROL, &ios[2]).Status,
              STATUS_PENDING);
    Actor otherThread("other thread", app_.Process());
    otherThread.Do([&] {
        Control(handle, kBuffered, nullptr, 0, nullptr, 0, nullptr, IRP_MJ_DEVICE_CONTROL, &ios[3]);
    });
    ASSERT_EQ(parked_.size(), 4u);

    auto* cancelIo = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK)));
    auto* readOnlyIo = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK), false));
    {
        platform::ProcessScope scope(app_.Process());
        // A read-only status block fails the call before anything is cancelled.
        EXPECT_EQ(NtCancelIoFile(handle, readOnlyIo), STATUS_ACCESS_VIOLATION);
        EXPECT_TRUE(SameIo(ios[0], kUntouched)) << "a bad status block cancels nothing";
        EXPECT_EQ(NtCancelIoFile(handle, cancelIo), STATUS_SUCCESS);
    }
    EXPECT_TRUE(SameIo(*cancelIo, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 0}));
    EXPECT_TRUE(SameIo(ios[0], IO_STATUS_BLOCK{{STATUS_CANCELLED}, 0}));
    EXPECT_TRUE(SameIo(ios[1], IO_STATUS_BLOCK{{STATUS_CANCELLED}, 0}));
    EXPECT_TRUE(SameIo(ios[2], kUntouched)) << "another file";
    EXPECT_TRUE(SameIo(ios[3], kUntouched)) << "another thread";

    // Cancels the two requests the call left alone, so both handles can be closed with nothing
    // pending. IoCancelIrp returns TRUE because each has a cancel routine.
    for (PIRP irp : {parked_[2], parked_[3]}) {
        EXPECT_TRUE(IoCancelIrp(irp));
    }
    EXPECT_EQ(app_.Close(otherFile), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// CancelIoEx's call: every thread's requests on the file, or the one its status block names.
TEST_F(SyscallTest, CancelIoFileExCancelsTheProcesssRequestsOnThatFileOrTheOneNamed) {
    HANDLE handle = OpenAsynchronous();
    HANDLE otherFile = OpenAsynchronous();
    control_ = [&](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, CompleteCancelled);
        IoMarkIrpPending(irp);
        parked_.push_back(irp);
        return STATUS_PENDING;
    };
    auto* ios = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(4 * sizeof(IO_STATUS_BLOCK)));
    for (int i : {0, 1}) {
        EXPECT_EQ(Control(handle, kBuffered, nullptr, 0, nullptr, 0, nullptr, IRP_MJ_DEVICE_CONTROL, &ios[i]).Status,
                  STATUS_PENDING);
    }
    EXPECT_EQ(Control(otherFile, kBuffered, nullptr, 0, nullptr, 0, nullptr, IRP_MJ_DEVICE_CONTROL, &ios[2]).Status,
              STATUS_PENDING);
    Actor otherThread("other thread", app_.Process());
    otherThread.Do([&] {
        Control(handle, kBuffered, nullptr, 0, nullptr, 0, nullptr, IRP_MJ_DEVICE_CONTROL, &ios[3]);
    });
    ASSERT_EQ(parked_.size(), 4u);

    auto* cancelIo = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK)));
    // The rest of the test runs in the program's process, so it closes handles with NtClose
    // directly.
    platform::ProcessScope scope(app_.Process());
    IO_STATUS_BLOCK kernelIo;
    EXPECT_EQ(NtCancelIoFileEx(handle, nullptr, &kernelIo), STATUS_ACCESS_VIOLATION);
    EXPECT_TRUE(SameIo(ios[0], kUntouched)) << "a bad status block cancels nothing";
    // Naming a request's status block cancels only that request. Naming it again after it is done
    // gives STATUS_NOT_FOUND.
    EXPECT_EQ(NtCancelIoFileEx(handle, &ios[1], cancelIo), STATUS_SUCCESS);
    EXPECT_TRUE(SameIo(ios[1], IO_STATUS_BLOCK{{STATUS_CANCELLED}, 0}));
    EXPECT_TRUE(SameIo(ios[0], kUntouched)) << "only the request named";
    EXPECT_EQ(NtCancelIoFileEx(handle, &ios[1], cancelIo), STATUS_NOT_FOUND) << "it is done";

    // A null block pointer cancels every request on the file, whichever thread issued it. Nothing
    // is left on handle for a second call.
    EXPECT_EQ(NtCancelIoFileEx(handle, nullptr, cancelIo), STATUS_SUCCESS);
    EXPECT_TRUE(SameIo(*cancelIo, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 0}));
    EXPECT_TRUE(SameIo(ios[0], IO_STATUS_BLOCK{{STATUS_CANCELLED}, 0}));
    EXPECT_TRUE(SameIo(ios[3], IO_STATUS_BLOCK{{STATUS_CANCELLED}, 0})) << "another thread's, on the same file";
    EXPECT_TRUE(SameIo(ios[2], kUntouched)) << "another file";
    EXPECT_EQ(NtCancelIoFileEx(handle, nullptr, cancelIo), STATUS_NOT_FOUND);

    EXPECT_EQ(NtCancelIoFileEx(otherFile, nullptr, cancelIo), STATUS_SUCCESS);
    EXPECT_TRUE(SameIo(ios[2], IO_STATUS_BLOCK{{STATUS_CANCELLED}, 0}));
    EXPECT_EQ(NtClose(otherFile), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
}

TEST_F(SyscallTest, SetAndResetEventChangeTheEventAndReportItsStateBefore) {
    HANDLE event = CreateEvent();
    auto* previous = reinterpret_cast<PLONG>(Bytes(sizeof(LONG)));
    platform::ProcessScope scope(app_.Process());
    *previous = -1;
    EXPECT_EQ(NtSetEvent(event, previous), STATUS_SUCCESS);
    // The first set reports 0 because the event started unsignalled. The second set and the reset
    // both report 1.
    EXPECT_EQ(*previous, 0);
    EXPECT_EQ(Poll(event), STATUS_SUCCESS);
    EXPECT_EQ(NtSetEvent(event, previous), STATUS_SUCCESS);
    EXPECT_EQ(*previous, 1);
    EXPECT_EQ(NtResetEvent(event, previous), STATUS_SUCCESS);
    EXPECT_EQ(*previous, 1);
    EXPECT_EQ(Poll(event), STATUS_TIMEOUT);
    EXPECT_EQ(NtResetEvent(event, nullptr), STATUS_SUCCESS);

    LONG kernelState = 0;
    // A kernel address for the previous state fails the call without setting the event.
    EXPECT_EQ(NtSetEvent(event, &kernelState), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Poll(event), STATUS_TIMEOUT) << "a bad state pointer changes nothing";
    HANDLE handle = OpenDevice();
    EXPECT_EQ(NtSetEvent(handle, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
    auto* waitOnly = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
    ASSERT_EQ(NtCreateEvent(waitOnly, SYNCHRONIZE, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    // A handle with only SYNCHRONIZE lacks the right to modify the event, so setting it is denied.
    EXPECT_EQ(NtSetEvent(*waitOnly, nullptr), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(*waitOnly), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
}

TEST_F(SyscallTest, ARequestOutlivesTheThreadThatIssuedIt) {
    // The driver keeps the request without a cancel routine: the thread's end cannot cancel it,
    // and the driver completes it after the thread is gone.
    HANDLE handle = OpenAsynchronous();
    ParkControls();
    auto* io = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK)));
    {
        // The actor's thread issues the request and ends when its scope closes. The request stays
        // parked because nothing can cancel it.
        Actor shortLived("short-lived thread", app_.Process());
        shortLived.Do([&] {
            EXPECT_EQ(Control(handle, kBuffered, nullptr, 0, nullptr, 0, nullptr, IRP_MJ_DEVICE_CONTROL, io).Status,
                      STATUS_PENDING);
        });
    }
    ASSERT_EQ(parked_.size(), 1u);
    Complete(parked_[0], STATUS_SUCCESS);
    // Completion after the thread has ended still writes the status block in the program's memory.
    EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 0}));
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

TEST_F(SyscallTest, ARequestOutlivesTheProcessThatIssuedIt) {
    // The process ends while the driver keeps its request (without a cancel routine, so the end
    // cannot cancel it); the driver completes it later, into the ended process's memory.
    auto program = std::make_unique<Program>("short-lived program");
    PIO_STATUS_BLOCK io = nullptr;
    PVOID out = nullptr;
    ParkControls();
    {
        platform::ProcessScope scope(program->Process());
        Program::OpenArgs args;
        args.Access = GENERIC_READ | GENERIC_WRITE;
        args.Options = 0;
        // The handle is asynchronous, so the control call returns STATUS_PENDING and the process
        // can end while the driver holds the request.
        HANDLE handle = program->Open(u"\\??\\SysDev", args).Handle;
        io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        out = platform::AllocateUserMemory(8);
        EXPECT_EQ(NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, io, kBuffered, nullptr, 0, out, 8),
                  STATUS_PENDING);
    }
    // Destroying the program ends its process while the request is parked. The driver then
    // completes it with 8 bytes of output for the ended process.
    program.reset();
    ASSERT_EQ(parked_.size(), 1u);
    std::memcpy(parked_[0]->AssociatedIrp.SystemBuffer, "finished", 8);
    Complete(parked_[0], STATUS_SUCCESS, 8);
}

TEST_F(SyscallTest, RequestsOnABadHandleFail) {
    HANDLE event = CreateEvent();
    // A value that names no handle gives STATUS_INVALID_HANDLE. An event handle in place of a file
    // gives a type mismatch.
    EXPECT_EQ(Control(reinterpret_cast<HANDLE>(0x7FF0), kBuffered, nullptr, 0, nullptr, 0).Status,
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(Control(event, kBuffered, nullptr, 0, nullptr, 0).Status, STATUS_OBJECT_TYPE_MISMATCH);
    HANDLE handle = OpenDevice();
    // The event argument is checked for its type as well, so a file handle given as the event
    // fails. None of these calls reaches the driver.
    EXPECT_EQ(Control(handle, kBuffered, nullptr, 0, nullptr, 0, handle).Status, STATUS_OBJECT_TYPE_MISMATCH)
        << "a file is no event";
    EXPECT_EQ(calls_, 0);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
}

}  // namespace
