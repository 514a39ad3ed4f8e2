// The I/O manager's create path to a file system's volume: names through drive letters, folder
// mount points and the disk's own name to the volume device mounted on the disk's VPB, relative
// opens, the create parameters and stack-location flags, the file object's flags, the access
// state built from the caller's token, the caller's descriptor, and the kernel callers' options.

#include <cstring>
#include <string>
#include <vector>

#include "platform/security.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::CreateLink;
using vintafs::test::CreateNamedDevice;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::Text;
using vintafs::test::Unicode;
using Bytes = std::vector<UCHAR>;

// Returns the status it completes with, so a handler can end with `return Complete(...)`.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// What the file system saw of one create on its volume.
struct Seen {
    PDEVICE_OBJECT Device = nullptr;  // the device the create was sent to
    PFILE_OBJECT File = nullptr;
    // The file object's device; the tests expect the disk here, not the volume device the create
    // was sent to.
    PDEVICE_OBJECT FileDevice = nullptr;
    PVPB Vpb = nullptr;
    PFILE_OBJECT Related = nullptr;
    std::u16string FileName;
    KPROCESSOR_MODE Mode = UserMode;
    PEPROCESS Requestor = nullptr;
    ULONG IrpFlags = 0;
    UCHAR StackFlags = 0;
    // The disposition in the top 8 bits and the create options in the low 24, as the I/O manager
    // packs them.
    ULONG Options = 0;
    USHORT Share = 0;
    USHORT FileAttributes = 0;
    ULONG EaLength = 0;
    // Copied only when the create carried a nonzero EA length and a system buffer.
    Bytes Ea;
    // Zero when the caller passed no allocation size.
    LONGLONG AllocationSize = 0;
    ULONG FileFlags = 0;
    // The security context and its access state.
    ACCESS_MASK DesiredAccess = 0;
    ULONG FullCreateOptions = 0;
    // Set to 7 so that a FALSE seen in a test proves the access state held FALSE, not that the
    // field was never copied.
    BOOLEAN SecurityEvaluated = 7, GenerateAudit = 7, GenerateOnClose = 7, AuditPrivileges = 7;
    ULONG StateFlags = 0;
    ACCESS_MASK Remaining = 0, Previous = 0, Original = 0;
    std::u16string ObjectName, ObjectTypeName;
    PACCESS_TOKEN PrimaryToken = nullptr;
    Bytes Descriptor;
    // Kept only as an address, to show the file system got a copy rather than the caller's memory.
    PVOID DescriptorAddress = nullptr;
    Bytes Assigned;  // SeAssignSecurity of the caller's descriptor for a new file, as the service would get it
};

// A disk file system (its control device registered) that mounts any disk and records the creates
// sent to its volumes; a disk driver with the disk \Device\CpDisk, reachable as \??\M: and through
// the folder mount point \??\CpFolder.
class CreatePathTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Handlers are installed before the driver loads, so the mount and create requests that
        // follow all reach them.
        fs_.Handlers[IRP_MJ_FILE_SYSTEM_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) { return Mount(irp); };
        // A create on the control device itself is completed without being recorded; every create
        // on a volume is recorded and answered with answer_ and FILE_OPENED.
        fs_.Handlers[IRP_MJ_CREATE] = [this](PDEVICE_OBJECT device, PIRP irp) {
            if (device == fsDevice_) {
                return Complete(irp, STATUS_SUCCESS);
            }
            seen_.push_back(Snapshot(device, irp));
            return Complete(irp, answer_, FILE_OPENED);
        };
        fs_.OnUnload = [this](PDRIVER_OBJECT) { IoUnregisterFileSystem(fsDevice_); };
        ASSERT_EQ(fs_.Load(u"CpFs", {u"\\Device\\CpFs"}), STATUS_SUCCESS);
        fsDevice_ = fs_.Device(u"\\Device\\CpFs");
        // The type is set before IoRegisterFileSystem so that the file system is registered as a
        // disk file system and is offered disk volumes to mount.
        fsDevice_->DeviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
        IoRegisterFileSystem(fsDevice_);
        disks_.Entry = [](PDRIVER_OBJECT) {
            NTSTATUS status = CreateLink(u"\\??\\M:", u"\\Device\\CpDisk");
            // The folder link is made only if the drive-letter link succeeded; otherwise the first
            // failure is returned.
            return NT_SUCCESS(status) ? CreateLink(u"\\??\\CpFolder", u"\\Device\\CpDisk") : status;
        };
        ASSERT_EQ(disks_.Load(u"CpDisks"), STATUS_SUCCESS);
        // The disk device is created after its driver loads, and its initializing flag is cleared
        // so that opens can reach it.
        disk_ = CreateNamedDevice(disks_.Object(), u"\\Device\\CpDisk", FILE_DEVICE_DISK);
        disk_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void TearDown() override {
        // The disk device is deleted before its driver unloads, and the file system is unloaded
        // last, which unregisters its control device.
        IoDeleteDevice(disk_);
        EXPECT_TRUE(disks_.Unload());
        EXPECT_TRUE(fs_.Unload());
        KernelTest::TearDown();
    }

    NTSTATUS Mount(PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        // Only mount requests are handled; any other file-system control minor function is
        // refused.
        if (location->MinorFunction != IRP_MN_MOUNT_VOLUME) {
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        PVPB vpb = location->Parameters.MountVolume.Vpb;
        PDEVICE_OBJECT volume = nullptr;
        EXPECT_EQ(IoCreateDevice(fs_.Object(), 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume),
                  STATUS_SUCCESS);
        // One stack location more than the disk's, so an IRP built for the volume has room to be
        // passed on to the disk.
        volume->StackSize = static_cast<CHAR>(location->Parameters.MountVolume.DeviceObject->StackSize + 1);
        volume->Flags &= ~DO_DEVICE_INITIALIZING;
        // Pointing the VPB at the new device marks where later opens of the disk are sent.
        vpb->DeviceObject = volume;
        volume_ = volume;
        mounts_++;
        return Complete(irp, STATUS_SUCCESS);
    }

    // Everything is copied out because the handler completes the IRP right after this returns; the
    // pointers kept are only compared by identity.
    static Seen Snapshot(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        PFILE_OBJECT file = location->FileObject;
        PIO_SECURITY_CONTEXT security = location->Parameters.Create.SecurityContext;
        PACCESS_STATE state = security->AccessState;
        Seen seen;
        seen.Device = device;
        seen.File = file;
        seen.FileDevice = file->DeviceObject;
        seen.Vpb = file->Vpb;
        seen.Related = file->RelatedFileObject;
        seen.FileName = Text(&file->FileName);
        seen.Mode = irp->RequestorMode;
        seen.Requestor = IoGetRequestorProcess(irp);
        seen.IrpFlags = irp->Flags;
        seen.StackFlags = location->Flags;
        seen.Options = location->Parameters.Create.Options;
        seen.Share = location->Parameters.Create.ShareAccess;
        seen.FileAttributes = location->Parameters.Create.FileAttributes;
        seen.EaLength = location->Parameters.Create.EaLength;
        if (seen.EaLength != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
            auto* ea = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            seen.Ea.assign(ea, ea + seen.EaLength);
        }
        seen.AllocationSize = irp->Overlay.AllocationSize.QuadPart;
        seen.FileFlags = file->Flags;
        seen.DesiredAccess = security->DesiredAccess;
        seen.FullCreateOptions = security->FullCreateOptions;
        seen.SecurityEvaluated = state->SecurityEvaluated;
        seen.GenerateAudit = state->GenerateAudit;
        seen.GenerateOnClose = state->GenerateOnClose;
        seen.AuditPrivileges = state->AuditPrivileges;
        seen.StateFlags = state->Flags;
        seen.Remaining = state->RemainingDesiredAccess;
        seen.Previous = state->PreviouslyGrantedAccess;
        seen.Original = state->OriginalDesiredAccess;
        seen.ObjectName = Text(&state->ObjectName);
        seen.ObjectTypeName = Text(&state->ObjectTypeName);
        seen.PrimaryToken = state->SubjectSecurityContext.PrimaryToken;
        if (state->SecurityDescriptor != nullptr) {
            auto* bytes = static_cast<const UCHAR*>(state->SecurityDescriptor);
            // The descriptor's length comes from RtlLengthSecurityDescriptor, so the copy covers
            // the whole self-relative descriptor.
            seen.Descriptor.assign(bytes, bytes + RtlLengthSecurityDescriptor(state->SecurityDescriptor));
            seen.DescriptorAddress = state->SecurityDescriptor;
            PSECURITY_DESCRIPTOR assigned = nullptr;
            // With no parent descriptor, the result is built from the caller's descriptor and
            // subject context, treated as a directory when FILE_DIRECTORY_FILE was asked; it is
            // copied and then freed with SeDeassignSecurity.
            if (NT_SUCCESS(SeAssignSecurity(nullptr, state->SecurityDescriptor, &assigned,
                                            (location->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0,
                                            &state->SubjectSecurityContext, IoGetFileObjectGenericMapping(),
                                            PagedPool))) {
                auto* out = static_cast<const UCHAR*>(assigned);
                seen.Assigned.assign(out, out + RtlLengthSecurityDescriptor(assigned));
                SeDeassignSecurity(&assigned);
            }
        }
        return seen;
    }

    // NtCreateFile from `app` with every argument in the program's memory.
    struct Args {
        ACCESS_MASK Access = GENERIC_READ | SYNCHRONIZE;
        ULONG Attributes = OBJ_CASE_INSENSITIVE;
        ULONG Disposition = FILE_OPEN;
        ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT;
        ULONG Share = FILE_SHARE_READ;
        ULONG FileAttributes = 0;
        Bytes Ea;
        Bytes Descriptor;
        // Any negative value means no LARGE_INTEGER is passed at all; zero or more is passed as
        // given.
        LONGLONG AllocationSize = -1;  // -1: none passed
        HANDLE Root = nullptr;
    };
    Program::Opened Create(Program& app, std::u16string_view name, const Args& args) {
        // Every buffer is allocated in the program's memory under its process, so NtCreateFile
        // gets them as a user caller would pass them.
        platform::ProcessScope scope(app.Process());
        auto* text = static_cast<PWSTR>(app.Memory(name.size() * sizeof(WCHAR) + 2));
        std::memcpy(text, name.data(), name.size() * sizeof(WCHAR));
        auto* unicode = static_cast<PUNICODE_STRING>(app.Memory(sizeof(UNICODE_STRING)));
        *unicode = UNICODE_STRING{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                                  static_cast<USHORT>(name.size() * sizeof(WCHAR) + 2), text};
        PVOID descriptor = nullptr;
        if (!args.Descriptor.empty()) {
            descriptor = app.Memory(args.Descriptor.size());
            std::memcpy(descriptor, args.Descriptor.data(), args.Descriptor.size());
            // Remembers where the caller's copy lives so that a test can show the file system saw
            // a different address.
            userDescriptor_ = descriptor;
        }
        auto* attributes = static_cast<POBJECT_ATTRIBUTES>(app.Memory(sizeof(OBJECT_ATTRIBUTES)));
        InitializeObjectAttributes(attributes, unicode, args.Attributes, args.Root, descriptor);
        PVOID ea = nullptr;
        if (!args.Ea.empty()) {
            ea = app.Memory(args.Ea.size());
            std::memcpy(ea, args.Ea.data(), args.Ea.size());
        }
        PLARGE_INTEGER allocation = nullptr;
        if (args.AllocationSize >= 0) {
            allocation = static_cast<PLARGE_INTEGER>(app.Memory(sizeof(LARGE_INTEGER)));
            allocation->QuadPart = args.AllocationSize;
        }
        auto* handle = static_cast<PHANDLE>(app.Memory(sizeof(HANDLE)));
        auto* io = static_cast<PIO_STATUS_BLOCK>(app.Memory(sizeof(IO_STATUS_BLOCK)));
        Program::Opened opened{};
        opened.Status = NtCreateFile(handle, args.Access, attributes, io, allocation, args.FileAttributes, args.Share,
                                     args.Disposition, args.Options, ea, static_cast<ULONG>(args.Ea.size()));
        // The handle and I/O status are read back only on success.
        if (NT_SUCCESS(opened.Status)) {
            opened.Handle = *handle;
            opened.Io = *io;
        }
        return opened;
    }
    // Expects exactly one recorded create since the last call; on none it returns a default Seen
    // so the caller's checks fail without crashing, and it always empties the record.
    Seen TakeOne() {
        EXPECT_EQ(seen_.size(), 1u);
        Seen seen = seen_.empty() ? Seen{} : seen_.back();
        seen_.clear();
        return seen;
    }

    TestDriver fs_;
    TestDriver disks_;
    PDEVICE_OBJECT fsDevice_ = nullptr;
    PDEVICE_OBJECT disk_ = nullptr;
    PDEVICE_OBJECT volume_ = nullptr;
    // Counts mount requests, so a test can show that only the first open mounted the volume.
    int mounts_ = 0;
    // The status the volume's create handler completes with; a test sets it to make the file
    // system refuse a create.
    NTSTATUS answer_ = STATUS_SUCCESS;
    std::vector<Seen> seen_;
    PVOID userDescriptor_ = nullptr;  // where the last descriptor given was in the program's memory
};

TEST_F(CreatePathTest, NamesReachTheVolumeThroughLinksAndTheDisksVpbWithTheRestOfTheName) {
    Program app("app");
    struct Case {
        const char* What;
        std::u16string_view Name;
        std::u16string_view FileName;
    } const cases[] = {
        {"a drive letter", u"\\??\\M:\\dir\\file", u"\\dir\\file"},
        {"a drive letter through \\DosDevices, in another case", u"\\DosDevices\\m:\\Dir\\File", u"\\Dir\\File"},
        {"a folder mount point", u"\\??\\CpFolder\\dir\\file", u"\\dir\\file"},
        {"the disk's device name", u"\\Device\\CpDisk\\dir\\file", u"\\dir\\file"},
        {"the root directory", u"\\??\\M:\\", u"\\"},
        {"the volume itself", u"\\??\\M:", u""},
        {"backslashes as given", u"\\??\\M:\\\\dir\\", u"\\\\dir\\"},
    };
    // The first case's open mounts the volume, and every later case finds it already mounted
    // through the disk's VPB.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Program::Opened opened = app.Open(c.Name);
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        Seen seen = TakeOne();
        // Mounted on the first open only; every open goes to the volume with the disk's VPB.
        EXPECT_EQ(mounts_, 1);
        EXPECT_NE(disk_->Vpb->Flags & VPB_MOUNTED, 0);
        EXPECT_EQ(seen.Device, volume_);
        EXPECT_EQ(seen.FileDevice, disk_);
        EXPECT_EQ(seen.Vpb, disk_->Vpb);
        EXPECT_EQ(seen.Related, nullptr);
        // The file name is the part after the volume's name, backslashes and case kept as given,
        // and empty for the volume itself.
        EXPECT_EQ(seen.FileName, c.FileName);
        EXPECT_EQ(seen.Mode, UserMode);
        EXPECT_EQ(seen.Requestor, app.Process());
        EXPECT_EQ(seen.IrpFlags, ULONG(IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API | IRP_DEFER_IO_COMPLETION));
        // The open file holds one reference on the VPB, which closing its handle gives back.
        EXPECT_EQ(disk_->Vpb->ReferenceCount, 1u);
        EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
        EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
    }
}

TEST_F(CreatePathTest, RelativeOpensNameTheRelatedFileAndCountOnItsVolume) {
    Program app("app");
    Program::Opened directory = app.Open(u"\\??\\M:\\dir");
    ASSERT_EQ(directory.Status, STATUS_SUCCESS);
    PFILE_OBJECT directoryFile = TakeOne().File;
    // An empty relative name opens the related directory again; in both cases the file system sees
    // the name exactly as given.
    for (std::u16string_view name : {u"file", u""}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        Program::OpenArgs args;
        args.Root = directory.Handle;
        Program::Opened opened = app.Open(name, args);
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        Seen seen = TakeOne();
        EXPECT_EQ(seen.Device, volume_);
        EXPECT_EQ(seen.FileDevice, disk_);
        EXPECT_EQ(seen.Vpb, disk_->Vpb);
        EXPECT_EQ(seen.Related, directoryFile);
        EXPECT_EQ(seen.FileName, name);
        // Each open file on the volume counts in its VPB, the relative one too.
        EXPECT_EQ(disk_->Vpb->ReferenceCount, 2u);
        EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
        EXPECT_EQ(disk_->Vpb->ReferenceCount, 1u);
    }
    // A relative open the file system refuses leaves the count as it was.
    answer_ = STATUS_OBJECT_NAME_NOT_FOUND;
    Program::OpenArgs args;
    args.Root = directory.Handle;
    EXPECT_EQ(app.Open(u"missing", args).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    // The refused create was still recorded, so it is dropped before the count is checked.
    seen_.clear();
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 1u);
    EXPECT_EQ(app.Close(directory.Handle), STATUS_SUCCESS);
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
}

TEST_F(CreatePathTest, TheCreateParametersAndFlagsReachTheFileSystemAsTheCallerGaveThem) {
    Program app("app");
    const Bytes ea = {0, 0, 0, 0, 0, 3, 4, 0, 'a', 'b', 'c', 0, 'w', 'x', 'y', 'z'};
    struct Case {
        const char* What;
        Args Given;
        UCHAR StackFlags;
        ULONG FileFlags;
    };
    Args insensitive;
    insensitive.Access = FILE_READ_DATA | SYNCHRONIZE;
    insensitive.Options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
    Args sensitive;
    // Clearing OBJ_CASE_INSENSITIVE is what makes the stack location carry SL_CASE_SENSITIVE.
    sensitive.Attributes = 0;
    sensitive.Access = GENERIC_WRITE | SYNCHRONIZE;
    sensitive.Disposition = FILE_OVERWRITE_IF;
    sensitive.Options = FILE_SYNCHRONOUS_IO_ALERT | FILE_WRITE_THROUGH;
    sensitive.Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    sensitive.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    sensitive.AllocationSize = 65536;
    Args asynchronous;
    asynchronous.Access = GENERIC_ALL;
    asynchronous.Disposition = FILE_CREATE;
    // Neither synchronous option is given, so the file object gets none of the FO_ synchronous
    // flags.
    asynchronous.Options = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;
    asynchronous.Share = 0;
    asynchronous.Ea = ea;
    const Case cases[] = {
        {"case-insensitive, synchronous", insensitive, 0, FO_SYNCHRONOUS_IO},
        {"case-sensitive, synchronous and alertable", sensitive, SL_CASE_SENSITIVE,
         FO_SYNCHRONOUS_IO | FO_ALERTABLE_IO | FO_WRITE_THROUGH},
        {"asynchronous, with extended attributes", asynchronous, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Program::Opened opened = Create(app, u"\\??\\M:\\dir\\f", c.Given);
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        Seen seen = TakeOne();
        EXPECT_EQ(seen.StackFlags, c.StackFlags);
        // For the sensitive case, FILE_OVERWRITE_IF (5) lands in bits 24 to 31 over the create
        // options.
        EXPECT_EQ(seen.Options, (c.Given.Disposition << 24) | c.Given.Options);
        EXPECT_EQ(seen.Share, c.Given.Share);
        EXPECT_EQ(seen.FileAttributes, c.Given.FileAttributes);
        EXPECT_EQ(seen.AllocationSize, c.Given.AllocationSize < 0 ? 0 : c.Given.AllocationSize);
        EXPECT_EQ(seen.EaLength, c.Given.Ea.size());
        EXPECT_EQ(seen.Ea, c.Given.Ea) << "the attributes are copied into a system buffer";
        // FO_HANDLE_CREATED is masked off, so only the flags the caller's options set are
        // compared.
        EXPECT_EQ(seen.FileFlags & ~ULONG(FO_HANDLE_CREATED), c.FileFlags);
        EXPECT_EQ(seen.FullCreateOptions, c.Given.Options);
        EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
    }
}

// Kernel callers' IO_ options become stack-location flags; a delete-on-close create with read-only
// access fails the parameter check unless IO_NO_PARAMETER_CHECKING turns it off.
TEST_F(CreatePathTest, KernelCallersAskForTheParentDirectoryAPagingFileOrAnAccessCheck) {
    struct Case {
        const char* What;
        ULONG IoOptions;
        ULONG CreateOptions;
        NTSTATUS Status;
        UCHAR StackFlags;
    } const cases[] = {
        {"a plain open", 0, 0, STATUS_SUCCESS, 0},
        {"the parent directory of the name", IO_OPEN_TARGET_DIRECTORY, 0, STATUS_SUCCESS, SL_OPEN_TARGET_DIRECTORY},
        {"a paging file", IO_OPEN_PAGING_FILE, 0, STATUS_SUCCESS, SL_OPEN_PAGING_FILE},
        {"an access check as for a user", IO_FORCE_ACCESS_CHECK, 0, STATUS_SUCCESS, SL_FORCE_ACCESS_CHECK},
        {"options the I/O manager refuses", 0, FILE_DELETE_ON_CLOSE, STATUS_INVALID_PARAMETER, 0},
        {"... unless told not to check them", IO_NO_PARAMETER_CHECKING, FILE_DELETE_ON_CLOSE, STATUS_SUCCESS, 0},
    };
    std::u16string name = u"\\??\\M:\\dir\\target";
    UNICODE_STRING unicode = Unicode(name);
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle, so it is closed with ZwClose from this kernel-mode test.
    InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(IoCreateFile(&handle, FILE_READ_DATA, &attributes, &io, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                               c.CreateOptions, nullptr, 0, CreateFileTypeNone, nullptr, c.IoOptions),
                  c.Status);
        // A create refused by the I/O manager must never reach the file system.
        if (!NT_SUCCESS(c.Status)) {
            EXPECT_TRUE(seen_.empty());
            continue;
        }
        Seen seen = TakeOne();
        EXPECT_EQ(seen.Mode, KernelMode);
        EXPECT_EQ(seen.StackFlags, c.StackFlags);
        EXPECT_EQ(seen.FileName, u"\\dir\\target");
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK io{};
    // A named-pipe create type with no pipe parameters is refused with STATUS_NOT_SUPPORTED before
    // any file system sees it.
    EXPECT_EQ(IoCreateFile(&handle, FILE_READ_DATA, &attributes, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0,
                           CreateFileTypeNamedPipe, nullptr, 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(CreatePathTest, TheAccessStateCarriesTheCallersTokenAndWhatItsPrivilegesGrant) {
    // What the backup privilege can grant to a file and what the restore privilege can grant; with
    // both and MAXIMUM_ALLOWED, the union is what is already granted.
    constexpr ACCESS_MASK kBackup = READ_CONTROL | ACCESS_SYSTEM_SECURITY | FILE_GENERIC_READ | FILE_TRAVERSE;
    constexpr ACCESS_MASK kRestore = WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY | FILE_GENERIC_WRITE |
                                     FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | DELETE;
    constexpr ACCESS_MASK kReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    struct Case {
        const char* What;
        std::vector<ULONG> Privileges;
        ACCESS_MASK Access;
        ULONG Options;
        ULONG Flags;
        // Original is the request with generic rights mapped to file rights, Previous what
        // privileges granted at once, and Remaining what the file system still has to check.
        ACCESS_MASK Original, Remaining, Previous;
    } const cases[] = {
        {"a plain user", {}, GENERIC_READ | GENERIC_WRITE, 0, TOKEN_HAS_TRAVERSE_PRIVILEGE, kReadWrite, kReadWrite, 0},
        {"the backup privilege without the intent", {SE_BACKUP_PRIVILEGE}, GENERIC_READ | GENERIC_WRITE, 0,
         TOKEN_HAS_TRAVERSE_PRIVILEGE | TOKEN_HAS_BACKUP_PRIVILEGE, kReadWrite, kReadWrite, 0},
        {"backup intent: reading is granted", {SE_BACKUP_PRIVILEGE}, GENERIC_READ | GENERIC_WRITE,
         FILE_OPEN_FOR_BACKUP_INTENT, TOKEN_HAS_TRAVERSE_PRIVILEGE | TOKEN_HAS_BACKUP_PRIVILEGE, kReadWrite,
         kReadWrite & ~FILE_GENERIC_READ, FILE_GENERIC_READ},
        {"restore intent: writing and deleting are granted", {SE_RESTORE_PRIVILEGE}, GENERIC_WRITE | DELETE,
         FILE_OPEN_FOR_BACKUP_INTENT, TOKEN_HAS_TRAVERSE_PRIVILEGE | TOKEN_HAS_RESTORE_PRIVILEGE,
         FILE_GENERIC_WRITE | DELETE, 0, FILE_GENERIC_WRITE | DELETE},
        {"backup intent without the privileges", {}, GENERIC_READ, FILE_OPEN_FOR_BACKUP_INTENT,
         TOKEN_HAS_TRAVERSE_PRIVILEGE, FILE_GENERIC_READ, FILE_GENERIC_READ, 0},
        {"the most allowed, with both privileges", {SE_BACKUP_PRIVILEGE, SE_RESTORE_PRIVILEGE}, MAXIMUM_ALLOWED,
         FILE_OPEN_FOR_BACKUP_INTENT,
         TOKEN_HAS_TRAVERSE_PRIVILEGE | TOKEN_HAS_BACKUP_PRIVILEGE | TOKEN_HAS_RESTORE_PRIVILEGE, MAXIMUM_ALLOWED,
         MAXIMUM_ALLOWED, kBackup | kRestore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        platform::security::TokenOptions token;
        token.Privileges = c.Privileges;
        // The program runs under a token holding exactly the case's privileges.
        Program app("app", 1, token);
        Args args;
        args.Access = c.Access;
        args.Options = c.Options;
        Program::Opened opened = Create(app, u"\\??\\M:\\dir\\f", args);
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        Seen seen = TakeOne();
        EXPECT_EQ(seen.Original, c.Original);
        EXPECT_EQ(seen.DesiredAccess, c.Original);
        EXPECT_EQ(seen.Remaining, c.Remaining);
        EXPECT_EQ(seen.Previous, c.Previous);
        EXPECT_EQ(seen.StateFlags, c.Flags);
        // Nothing is evaluated or audited on the way to the file system.
        EXPECT_FALSE(seen.SecurityEvaluated);
        EXPECT_FALSE(seen.GenerateAudit);
        EXPECT_FALSE(seen.GenerateOnClose);
        EXPECT_FALSE(seen.AuditPrivileges);
        EXPECT_EQ(seen.ObjectName, u"\\dir\\f");
        EXPECT_EQ(seen.ObjectTypeName, u"File");
        // The primary token is referenced only to compare its address, then released at once.
        PACCESS_TOKEN primary = PsReferencePrimaryToken(app.Process());
        EXPECT_EQ(seen.PrimaryToken, primary);
        PsDereferencePrimaryToken(primary);
        // No descriptor was given, so the access state carries none.
        EXPECT_TRUE(seen.Descriptor.empty());
        EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
    }
}

TEST_F(CreatePathTest, TheCallersDescriptorIsCapturedForTheNewFile) {
    Program app("app");
    Bytes given;
    ASSERT_EQ(platform::security::FromSddl(u"D:P(A;;FA;;;WD)", &given), STATUS_SUCCESS);
    Args args;
    args.Disposition = FILE_CREATE;
    args.Descriptor = given;
    Program::Opened opened = Create(app, u"\\??\\M:\\new", args);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    Seen seen = TakeOne();
    // A copy of the caller's descriptor, not the caller's memory.
    EXPECT_EQ(seen.Descriptor, given);
    // The file system sees the same bytes at a different address, so it never reads the caller's
    // memory directly.
    EXPECT_NE(seen.DescriptorAddress, userDescriptor_);
    // What the file system assigns from it: owner and group from the caller's token, the DACL given.
    EXPECT_EQ(seen.Assigned.size(), 104u);
    ASSERT_GE(seen.Assigned.size(), 4u);
    // Reads the 16-bit little-endian control word at byte offset 2 of the assigned descriptor.
    EXPECT_EQ(seen.Assigned[2] | (seen.Assigned[3] << 8), 0x9004);
    EXPECT_EQ(platform::security::ToSddl(seen.Assigned),
              "O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513D:P(A;;0x1f01ff;;;S-1-1-0)");
    EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);

    // A malformed descriptor (an unknown revision) never reaches the file system.
    args.Descriptor = given;
    args.Descriptor[0] = 2;
    // The create fails in the I/O manager with STATUS_INVALID_SECURITY_DESCR, and the check after
    // it shows nothing was recorded.
    EXPECT_EQ(Create(app, u"\\??\\M:\\bad", args).Status, STATUS_INVALID_SECURITY_DESCR);
    EXPECT_TRUE(seen_.empty());
}

}  // namespace
