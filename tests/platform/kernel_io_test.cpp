// Kernel code reaching a device by name (IoGetDeviceObjectPointer, ZwCreateFile, ZwOpenFile) and
// sending it control requests it builds with IoBuildDeviceIoControlRequest: what the device sees,
// each buffering method with synchronous and pending completion, what the caller gets back, the
// request's place among its thread's requests, and allocation failures.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/mountmgr.h"
#include "platform/process.h"
#include "support/actor.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::Actor;
using vintafs::test::CreateLink;
using vintafs::test::CreateNamedDevice;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::Text;
using vintafs::test::Unicode;

// Fills in the status block, completes the IRP without a priority boost and hands back the same
// status, so a dispatch routine can end with `return Complete(...)`. After this call the IRP
// belongs to the I/O manager and must not be touched again.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// What the device saw of one create, cleanup or close.
struct Opened {
    UCHAR Major;
    PFILE_OBJECT File;
    KPROCESSOR_MODE Mode;
    // Filled only for creates; cleanup and close record an empty string, because only a create
    // carries a name worth checking.
    std::u16string Name;
    // Only the low 24 bits of the create's Options word, which hold the create options; the top
    // byte carries the create disposition and is masked off.
    ULONG Options;
    UCHAR Flags;        // the location's SL_* flags
    ULONG FileFlags;    // FO_* of the file object
};

// One driver with a plain device \Device\KioDev (also \GLOBAL??\KioLink) and a disk device
// \Device\KioDisk that no file system mounts.
class KernelIoTest : public KernelTest {
protected:
    // The entry routine and every handler are set before Load, so they are in place when the
    // driver is loaded. device_ can only be looked up once Load has succeeded.
    void SetUp() override {
        KernelTest::SetUp();
        // Creates the disk device first and makes the link only if that worked. A null disk fails
        // the whole load with STATUS_UNSUCCESSFUL. \Device\KioDev itself is not made here; it is
        // named in the Load call below.
        driver_.Entry = [this](PDRIVER_OBJECT driver) {
            disk_ = CreateNamedDevice(driver, u"\\Device\\KioDisk", FILE_DEVICE_DISK);
            return disk_ == nullptr ? STATUS_UNSUCCESSFUL : CreateLink(u"\\??\\KioLink", u"\\Device\\KioDev");
        };
        // Create, cleanup and close share one handler that logs each request into opened_ in
        // arrival order, so tests can check the exact sequence a single open produces.
        for (UCHAR major : {UCHAR(IRP_MJ_CREATE), UCHAR(IRP_MJ_CLEANUP), UCHAR(IRP_MJ_CLOSE)}) {
            driver_.Handlers[major] = [this](PDEVICE_OBJECT, PIRP irp) {
                PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
                PFILE_OBJECT file = location->FileObject;
                bool create = location->MajorFunction == IRP_MJ_CREATE;
                opened_.push_back(Opened{location->MajorFunction, file, irp->RequestorMode,
                                         create ? Text(&file->FileName) : u"",
                                         create ? location->Parameters.Create.Options & 0xFFFFFF : 0,
                                         location->Flags, file->Flags});
                // Only creates can be made to fail, through createStatus_. Cleanup and close
                // always succeed. A successful create reports FILE_OPENED as its Information,
                // which ZwCreateFile passes back in the caller's status block.
                if (create && createStatus_ != STATUS_SUCCESS) {
                    return Complete(irp, createStatus_);
                }
                return Complete(irp, STATUS_SUCCESS, create ? FILE_OPENED : 0);
            };
        }
        // Both control majors forward to control_ through `this`, so a test that reassigns
        // control_ after SetUp changes what the device does for every later request.
        for (UCHAR major : {UCHAR(IRP_MJ_DEVICE_CONTROL), UCHAR(IRP_MJ_INTERNAL_DEVICE_CONTROL)}) {
            driver_.Handlers[major] = [this](PDEVICE_OBJECT device, PIRP irp) { return control_(device, irp); };
        }
        ASSERT_EQ(driver_.Load(u"KioDriver", {u"\\Device\\KioDev"}), STATUS_SUCCESS);
        device_ = driver_.Device(u"\\Device\\KioDev");
    }
    // Unloads before the base class tears down. EXPECT_TRUE turns a failed unload into a test
    // failure rather than leaving it silent.
    void TearDown() override {
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }

    // Reduces opened_ to its major codes, in order, so a whole create/cleanup/close sequence can
    // be compared in one assertion.
    std::vector<UCHAR> Majors() const {
        std::vector<UCHAR> majors;
        for (const auto& one : opened_) {
            majors.push_back(one.Major);
        }
        return majors;
    }

    TestDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT disk_ = nullptr;
    // Keeps its value across the iterations of a test's loop until the test sets it again.
    NTSTATUS createStatus_ = STATUS_SUCCESS;
    std::vector<Opened> opened_;
    // By default a control request succeeds at once with zero Information, so nothing is copied
    // back to the caller.
    TestDriver::Dispatch control_ = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
};

// Wraps IoGetDeviceObjectPointer for a name given as a string view. The default access,
// FILE_READ_ATTRIBUTES, decides in the disk test whether a file system is needed at all.
NTSTATUS PointerTo(std::u16string_view name, PFILE_OBJECT* file, PDEVICE_OBJECT* device,
                   ACCESS_MASK access = FILE_READ_ATTRIBUTES) {
    UNICODE_STRING unicode = Unicode(name);
    return IoGetDeviceObjectPointer(&unicode, access, file, device);
}

// ---------------------------------------------------------------------------------------------
// IoGetDeviceObjectPointer

TEST_F(KernelIoTest, ADevicePointerIsAKernelOpenWhoseHandleIsGoneAndWhoseLastReferenceCloses) {
    for (std::u16string_view name : {u"\\Device\\KioDev", u"\\??\\KioLink", u"\\GLOBAL??\\KioLink"}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        opened_.clear();
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(PointerTo(name, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, device_);
        EXPECT_EQ(file->DeviceObject, device_);
        EXPECT_EQ(device_->ReferenceCount, 1) << "the open counts on the device while the file object lives";
        // The open went through a handle that is already closed: create and cleanup, no close yet.
        ASSERT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
        EXPECT_EQ(opened_[0].File, file);
        EXPECT_EQ(opened_[0].Mode, KernelMode);
        // The name names the device itself, so no path is left over for the device to see.
        EXPECT_EQ(opened_[0].Name, u"");
        EXPECT_EQ(opened_[0].Options, ULONG(FILE_NON_DIRECTORY_FILE));
        // Set because the open went through a handle, even though that handle is already closed.
        EXPECT_NE(file->Flags & FO_HANDLE_CREATED, 0u);
        // This drops the last reference to the file object, and that is what sends the close.
        ObDereferenceObject(file);
        ASSERT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
        EXPECT_EQ(opened_[2].File, file);
        // The count returns to zero, so the next name starts from the same state.
        EXPECT_EQ(device_->ReferenceCount, 0);
    }
}

TEST_F(KernelIoTest, ADevicePointerThatCannotBeHadLeavesNothingOpen) {
    struct Case {
        std::u16string_view Name;
        NTSTATUS DeviceAnswers;
        NTSTATUS Expected;
        size_t Creates;  // creates the device saw
    };
    // The first three names fail during name lookup, before any device is reached, so their
    // DeviceAnswers is never used. Only the last case reaches the device, which then refuses the
    // create.
    const Case cases[] = {
        {u"\\Device\\KioNothing", STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {u"\\Nowhere\\KioDev", STATUS_SUCCESS, STATUS_OBJECT_PATH_NOT_FOUND, 0},
        {u"KioDev", STATUS_SUCCESS, STATUS_OBJECT_PATH_SYNTAX_BAD, 0},
        {u"\\Device\\KioDev", STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name.begin(), c.Name.end()));
        opened_.clear();
        createStatus_ = c.DeviceAnswers;
        // Placeholder pointers that are never dereferenced. Comparing them afterwards proves that
        // a failed call leaves both outputs untouched.
        auto* file = reinterpret_cast<PFILE_OBJECT>(0x1234);
        auto* device = reinterpret_cast<PDEVICE_OBJECT>(0x5678);
        EXPECT_EQ(PointerTo(c.Name, &file, &device), c.Expected);
        EXPECT_EQ(file, reinterpret_cast<PFILE_OBJECT>(0x1234));
        EXPECT_EQ(device, reinterpret_cast<PDEVICE_OBJECT>(0x5678));
        EXPECT_EQ(opened_.size(), c.Creates) << "a failed create gets no cleanup or close";
        // A failed open must not hold the device either.
        EXPECT_EQ(device_->ReferenceCount, 0);
    }
}

// Asks only for attributes, so the disk is opened directly without going through a file system.
TEST_F(KernelIoTest, AnAttributesOnlyOpenOfADiskIsADirectDeviceOpenAndMountsNothing) {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(PointerTo(u"\\Device\\KioDisk", &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, disk_);
    EXPECT_NE(file->Flags & FO_DIRECT_DEVICE_OPEN, 0u);
    // Nothing is mounted and no one references the VPB, so the direct open left the volume
    // untouched.
    EXPECT_EQ(disk_->Vpb->Flags & VPB_MOUNTED, 0u);
    EXPECT_EQ(disk_->Vpb->ReferenceCount, 0u);
    ASSERT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    EXPECT_NE(opened_[0].FileFlags & FO_DIRECT_DEVICE_OPEN, 0u) << "the disk itself gets the create";
    ObDereferenceObject(file);
    // Cleared, so the check that follows covers only the second open.
    opened_.clear();
    // Asking for data needs a file system, and there is none for this disk.
    EXPECT_EQ(PointerTo(u"\\Device\\KioDisk", &file, &device, FILE_READ_DATA), STATUS_UNRECOGNIZED_VOLUME);
    // The failed mount never reaches the disk's create handler.
    EXPECT_TRUE(opened_.empty());
}

TEST_F(KernelIoTest, TheMountManagerIsThereForEveryone) {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // The mount manager's device name macro is a wide string literal; the cast lets it pass as a
    // u16 view.
    ASSERT_EQ(PointerTo(reinterpret_cast<const char16_t*>(MOUNTMGR_DEVICE_NAME), &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, platform::mountmgr::Device());
    EXPECT_EQ(device->DeviceType, ULONG(MOUNTMGRCONTROLTYPE));
    ObDereferenceObject(file);
}

// ---------------------------------------------------------------------------------------------
// ZwCreateFile / ZwOpenFile

TEST_F(KernelIoTest, KernelOpensAreKernelModeCreatesWithTheirHandleWhereTheAttributesSay) {
    // A user process whose context some cases open from.
    Program app("app");
    struct Case {
        const char* What;
        ULONG Attributes;
        bool InProcess;  // opened from a thread of the program
        bool ForceCheck;
    };
    const Case cases[] = {
        {"kernel handle from the System process", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, false, false},
        {"kernel handle from a program's thread", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, true, false},
        {"forced access check", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK, false, true},
        {"handle of the program", OBJ_CASE_INSENSITIVE, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        opened_.clear();
        // While it holds a value, the current thread runs attached to the program's process;
        // reset() leaves that process again.
        std::optional<platform::ProcessScope> scope;
        if (c.InProcess) {
            scope.emplace(app.Process());
        }
        UNICODE_STRING name = Unicode(u"\\??\\KioLink");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, c.Attributes, nullptr, nullptr);
        HANDLE handle = nullptr;
        // Placeholder values that a successful create must overwrite in both fields.
        IO_STATUS_BLOCK io{{STATUS_UNSUCCESSFUL}, 0xDEAD};
        ASSERT_EQ(ZwCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                               FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(io.Status, STATUS_SUCCESS);
        EXPECT_EQ(io.Information, ULONG_PTR(FILE_OPENED));
        ASSERT_EQ(Majors(), std::vector<UCHAR>{IRP_MJ_CREATE});
        EXPECT_EQ(opened_[0].Mode, KernelMode);
        // The device sees SL_FORCE_ACCESS_CHECK only when OBJ_FORCE_ACCESS_CHECK was passed. The
        // request mode stays KernelMode in every case.
        EXPECT_EQ((opened_[0].Flags & SL_FORCE_ACCESS_CHECK) != 0, c.ForceCheck);
        // FILE_SYNCHRONOUS_IO_NONALERT is what marks the file object FO_SYNCHRONOUS_IO.
        EXPECT_NE(opened_[0].FileFlags & FO_SYNCHRONOUS_IO, 0u);
        bool kernelHandle = (c.Attributes & OBJ_KERNEL_HANDLE) != 0;
        // A kernel handle is good in any process; a program's handle only in its own.
        scope.reset();
        PVOID object = nullptr;
        // Looks the handle up outside the program's process. A kernel handle resolves to the very
        // file object the device saw; a program's handle must not resolve.
        NTSTATUS referenced = ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr);
        EXPECT_EQ(NT_SUCCESS(referenced), kernelHandle);
        if (NT_SUCCESS(referenced)) {
            EXPECT_EQ(object, opened_[0].File);
            ObDereferenceObject(object);
        }
        // A program's handle can only be closed from inside its own process, so the scope is
        // entered again before ZwClose.
        if (!kernelHandle) {
            scope.emplace(app.Process());
        }
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        scope.reset();
        // Closing the only handle runs cleanup and, with no references left, close.
        EXPECT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    }
}

TEST_F(KernelIoTest, ZwOpenFileChecksItsParametersBeforeAnyDeviceSeesThem) {
    UNICODE_STRING name = Unicode(u"\\Device\\KioDev");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK io{};
    // Synchronous I/O needs SYNCHRONIZE access.
    EXPECT_EQ(ZwOpenFile(&handle, FILE_READ_DATA, &attributes, &io, 0, FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_INVALID_PARAMETER);
    // Directory and non-directory at once contradict each other.
    EXPECT_EQ(ZwOpenFile(&handle, FILE_READ_DATA, &attributes, &io, 0, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE),
              STATUS_INVALID_PARAMETER);
    // Both calls are rejected before any create reaches the device.
    EXPECT_TRUE(opened_.empty());
}

// ---------------------------------------------------------------------------------------------
// IoBuildDeviceIoControlRequest

constexpr ULONG Ioctl(ULONG method) {
    // The device type, function number and access are fixed, so codes built here differ only in
    // their transfer method.
    return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x840, method, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
}

// What the device saw of a control request.
struct ControlSeen {
    UCHAR Major = 0;
    KPROCESSOR_MODE Mode = UserMode;
    CCHAR StackCount = 0;
    PETHREAD Thread = nullptr;
    PEPROCESS Requestor = nullptr;
    PFILE_OBJECT File = nullptr;
    ULONG Code = 0;
    ULONG InputLength = 0;
    ULONG OutputLength = 0;
    std::string SystemInput;  // the first InputLength bytes of the system buffer
    bool HasSystemBuffer = false;
    PVOID UserBuffer = nullptr;
    PVOID Type3InputBuffer = nullptr;
    PVOID MdlAddress = nullptr;  // the address the MDL describes
    ULONG MdlBytes = 0;
    bool MdlForWrite = false;
};

// Copies everything the tests check while the IRP is still live. After completion the IRP is
// freed, so it cannot be inspected later. The system buffer is read only when there is one, and
// only its first InputLength bytes.
ControlSeen Look(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ControlSeen seen;
    seen.Major = location->MajorFunction;
    seen.Mode = irp->RequestorMode;
    seen.StackCount = irp->StackCount;
    seen.Thread = irp->Tail.Overlay.Thread;
    seen.Requestor = IoGetRequestorProcess(irp);
    seen.File = location->FileObject;
    seen.Code = location->Parameters.DeviceIoControl.IoControlCode;
    seen.InputLength = location->Parameters.DeviceIoControl.InputBufferLength;
    seen.OutputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    seen.HasSystemBuffer = irp->AssociatedIrp.SystemBuffer != nullptr;
    if (seen.HasSystemBuffer) {
        seen.SystemInput.assign(static_cast<const char*>(irp->AssociatedIrp.SystemBuffer), seen.InputLength);
    }
    seen.UserBuffer = irp->UserBuffer;
    seen.Type3InputBuffer = location->Parameters.DeviceIoControl.Type3InputBuffer;
    // Only the direct methods get an MDL. Its address is the caller's buffer it describes, not a
    // system mapping.
    if (irp->MdlAddress != nullptr) {
        seen.MdlAddress = MmGetMdlVirtualAddress(irp->MdlAddress);
        seen.MdlBytes = MmGetMdlByteCount(irp->MdlAddress);
        seen.MdlForWrite = (irp->MdlAddress->MdlFlags & MDL_WRITE_OPERATION) != 0;
    }
    return seen;
}

// Writes the device's answer where the request's method puts the caller's output.
void Answer(PIRP irp, std::string_view reply) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    void* where = nullptr;
    // Buffered requests answer into the system buffer, which the I/O manager copies back to the
    // caller on completion. Direct methods write through a system mapping of the MDL. Neither
    // writes straight to UserBuffer. The reply must fit in the output buffer, because the copy
    // does not check any length.
    switch (METHOD_FROM_CTL_CODE(location->Parameters.DeviceIoControl.IoControlCode)) {
        case METHOD_BUFFERED:
            where = irp->AssociatedIrp.SystemBuffer;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            where = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
            break;
        default:
            where = irp->UserBuffer;
            break;
    }
    std::memcpy(where, reply.data(), reply.size());
}

TEST_F(KernelIoTest, EachMethodReachesTheDeviceAsDocumentedAndTheCallerGetsItsAnswer) {
    // With three locations the built IRP gets StackCount 3, which the device's view confirms
    // below.
    device_->StackSize = 3;
    const std::string input = "ping-input";
    const std::string reply = "pong";
    struct Case {
        ULONG Method;
        bool Pending;
    };
    std::vector<Case> cases;
    // Each of the four methods runs twice, once completed inside the handler and once left
    // pending.
    for (ULONG method : {METHOD_BUFFERED, METHOD_IN_DIRECT, METHOD_OUT_DIRECT, METHOD_NEITHER}) {
        cases.push_back({method, false});
        cases.push_back({method, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.Method) + (c.Pending ? ", pending" : ", synchronous"));
        ControlSeen seen;
        PIRP parked = nullptr;
        // Captures by reference, so seen and parked are written for this iteration's check. parked
        // keeps the IRP so the test can complete it later.
        control_ = [&](PDEVICE_OBJECT, PIRP irp) {
            seen = Look(irp);
            Answer(irp, reply);
            if (c.Pending) {
                IoMarkIrpPending(irp);
                parked = irp;
                return STATUS_PENDING;
            }
            return Complete(irp, STATUS_SUCCESS, reply.size());
        };
        std::string in = input;
        char out[32];
        // 0xEE marks every byte that nothing has written, so the checks can tell copied bytes from
        // untouched ones.
        std::memset(out, 0xEE, sizeof(out));
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{{STATUS_UNSUCCESSFUL}, 0xDEAD};
        PIRP irp = IoBuildDeviceIoControlRequest(Ioctl(c.Method), device_, in.data(), ULONG(in.size()), out,
                                                 sizeof(out), FALSE, &done, &io);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(irp->RequestorMode, KernelMode);
        // A request built for a device has no file object; the device sees a null FileObject too.
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->FileObject, nullptr);
        NTSTATUS status = IoCallDriver(device_, irp);

        EXPECT_EQ(seen.Major, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(seen.Mode, KernelMode);
        EXPECT_EQ(seen.StackCount, 3);
        // The request is tied to the issuing thread and process, even though it came from kernel
        // mode.
        EXPECT_EQ(seen.Thread, PsGetCurrentThread());
        EXPECT_EQ(seen.Requestor, PsGetCurrentProcess());
        EXPECT_EQ(seen.File, nullptr);
        EXPECT_EQ(seen.Code, Ioctl(c.Method));
        EXPECT_EQ(seen.InputLength, in.size());
        EXPECT_EQ(seen.OutputLength, sizeof(out));
        switch (c.Method) {
            case METHOD_BUFFERED:
                EXPECT_EQ(seen.SystemInput, input);
                // For buffered requests UserBuffer is the caller's output, the target of the
                // copy-back on completion.
                EXPECT_EQ(seen.UserBuffer, out);
                EXPECT_EQ(seen.MdlAddress, nullptr);
                EXPECT_EQ(seen.Type3InputBuffer, nullptr);
                break;
            case METHOD_IN_DIRECT:
            case METHOD_OUT_DIRECT:
                EXPECT_EQ(seen.SystemInput, input);
                // The MDL covers exactly the caller's output buffer. It is locked for write only
                // for METHOD_OUT_DIRECT, where the device fills it.
                EXPECT_EQ(seen.MdlAddress, out);
                EXPECT_EQ(seen.MdlBytes, sizeof(out));
                EXPECT_EQ(seen.MdlForWrite, c.Method == METHOD_OUT_DIRECT);
                EXPECT_EQ(seen.Type3InputBuffer, nullptr);
                break;
            default:
                // METHOD_NEITHER passes both caller pointers raw: the input as Type3InputBuffer
                // and the output as UserBuffer, with no system buffer.
                EXPECT_FALSE(seen.HasSystemBuffer);
                EXPECT_EQ(seen.Type3InputBuffer, in.data());
                EXPECT_EQ(seen.UserBuffer, out);
                EXPECT_EQ(seen.MdlAddress, nullptr);
                break;
        }
        if (c.Pending) {
            EXPECT_EQ(status, STATUS_PENDING);
            EXPECT_EQ(KeReadStateEvent(&done), 0);
            EXPECT_EQ(io.Information, 0xDEADu) << "nothing is reported before completion";
            // Answer has already written "pong", but a buffered request's copy-back only happens
            // at completion, so out still holds its fill here.
            if (c.Method == METHOD_BUFFERED) {
                EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xEE) << "the answer waits in the system buffer";
            }
            // Completing the parked IRP now sets the event and fills the status block.
            Complete(parked, STATUS_SUCCESS, reply.size());
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        EXPECT_NE(KeReadStateEvent(&done), 0);
        EXPECT_EQ(io.Status, STATUS_SUCCESS);
        EXPECT_EQ(io.Information, reply.size());
        EXPECT_EQ(std::string(out, reply.size()), reply);
        // Information is 4, so out[4] and everything after it keep their 0xEE fill even though the
        // output buffer holds 32 bytes.
        EXPECT_EQ(static_cast<unsigned char>(out[reply.size()]), 0xEE) << "only Information bytes come back";
    }
}

TEST_F(KernelIoTest, TheStatusBlockAndEventReportEveryOutcomeAndOnlyErrorsKeepTheOutputBack) {
    struct Case {
        NTSTATUS Status;
        ULONG_PTR Information;
        bool Pending;
        bool CopiedBack;
    };
    // STATUS_BUFFER_OVERFLOW is a warning, not an error, so its Information bytes are still copied
    // back. An error status copies nothing, whether it completes synchronously or while pending.
    const Case cases[] = {
        {STATUS_SUCCESS, 4, false, true},
        {STATUS_BUFFER_OVERFLOW, 4, false, true},
        {STATUS_BUFFER_OVERFLOW, 4, true, true},
        {STATUS_INVALID_PARAMETER, 0, false, false},
        {STATUS_INVALID_PARAMETER, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << ULONG(c.Status) << (c.Pending ? " pending" : ""));
        control_ = [&](PDEVICE_OBJECT, PIRP irp) {
            Answer(irp, "pong");
            if (c.Pending) {
                IoMarkIrpPending(irp);
                // Completes inside the handler but still returns STATUS_PENDING, so the caller
                // sees pending while the status block and event are already final.
                Complete(irp, c.Status, c.Information);
                return STATUS_PENDING;
            }
            return Complete(irp, c.Status, c.Information);
        };
        char out[8];
        std::memset(out, 0xEE, sizeof(out));
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{{STATUS_UNSUCCESSFUL}, 0xDEAD};
        PIRP irp = IoBuildDeviceIoControlRequest(Ioctl(METHOD_BUFFERED), device_, nullptr, 0, out, sizeof(out),
                                                 FALSE, &done, &io);
        ASSERT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(device_, irp);
        EXPECT_EQ(status, c.Pending ? STATUS_PENDING : c.Status);
        // A driver's own request learns its outcome through its status block and event, also when
        // it failed at once.
        EXPECT_NE(KeReadStateEvent(&done), 0);
        EXPECT_EQ(io.Status, c.Status);
        EXPECT_EQ(io.Information, c.Information);
        // "pong" reaches out only through the copy-back; otherwise the 0xEE fill remains.
        EXPECT_EQ(std::string(out, 4) == "pong", c.CopiedBack);
    }
}

TEST_F(KernelIoTest, AnInternalRequestIsAnInternalDeviceControl) {
    UCHAR major = 0;
    control_ = [&](PDEVICE_OBJECT, PIRP irp) {
        major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        return Complete(irp, STATUS_SUCCESS);
    };
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    // Passing TRUE as the internal flag turns the request into IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // every buffer is null and zero-length.
    PIRP irp = IoBuildDeviceIoControlRequest(Ioctl(METHOD_NEITHER), device_, nullptr, 0, nullptr, 0, TRUE, &done, &io);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device_, irp), STATUS_SUCCESS);
    EXPECT_EQ(major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
}

TEST_F(KernelIoTest, ARequestIsCancelledWhenTheThreadThatIssuedItEnds) {
    PIRP parked = nullptr;
    control_ = [&](PDEVICE_OBJECT, PIRP irp) {
        // A cancel routine runs holding the cancel spin lock, so it releases the lock at the saved
        // CancelIrql before completing the IRP as cancelled.
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
            IoReleaseCancelSpinLock(cancelled->CancelIrql);
            Complete(cancelled, STATUS_CANCELLED);
        });
        IoMarkIrpPending(irp);
        parked = irp;
        return STATUS_PENDING;
    };
    char out[16];
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{{STATUS_UNSUCCESSFUL}, 0xDEAD};
    {
        Actor issuer("issuer");
        issuer.Do([&] {
            PIRP irp = IoBuildDeviceIoControlRequest(Ioctl(METHOD_BUFFERED), device_, nullptr, 0, out, sizeof(out),
                                                     FALSE, &done, &io);
            ASSERT_NE(irp, nullptr);
            EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
        });
        // The handler has parked the IRP, but it stays pending while the issuing thread is still
        // alive.
        EXPECT_NE(parked, nullptr);
        EXPECT_EQ(KeReadStateEvent(&done), 0);
    }
    EXPECT_NE(KeReadStateEvent(&done), 0);
    EXPECT_EQ(io.Status, STATUS_CANCELLED);
}

TEST_F(KernelIoTest, ARequestThatCannotBeBuiltIsNullAndLeavesNothingBehind) {
    struct Case {
        const char* What;
        ULONG Method;
        platform::fault::Rule Rule;
    };
    // Builds a rule that fails the first call made at the named site.
    auto nth = [](const char* site) {
        platform::fault::Rule rule;
        rule.Site = site;
        rule.Mode = platform::fault::Mode::Nth;
        rule.N = 1;
        return rule;
    };
    // This rule matches allocations by pool tag rather than by call site.
    platform::fault::Rule systemBuffer;
    systemBuffer.Tag = 'bSoI';
    const Case cases[] = {
        {"the request itself", METHOD_BUFFERED, nth("IoBuildDeviceIoControlRequest")},
        {"the IRP", METHOD_BUFFERED, nth("IoAllocateIrp")},
        {"the system buffer", METHOD_BUFFERED, systemBuffer},
        {"the system buffer of a direct request", METHOD_IN_DIRECT, systemBuffer},
        {"the MDL", METHOD_OUT_DIRECT, nth("IoAllocateMdl")},
        {"locking the output", METHOD_OUT_DIRECT, nth("MmProbeAndLockPages")},
    };
    // Counts only the second request of each case; a build that fails never reaches the device.
    // Six cases give six calls.
    int calls = 0;
    control_ = [&](PDEVICE_OBJECT, PIRP irp) {
        calls++;
        return Complete(irp, STATUS_SUCCESS);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // In a thread of its own, which ends afterwards: its list of requests must hold nothing.
        Actor issuer("issuer");
        issuer.Do([&] {
            char in[8] = "in";
            char out[16];
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK io{};
            {
                // The rule lasts only for this block, so the following build runs without injected
                // failures.
                platform::fault::Scoped failing(platform::fault::Add(c.Rule));
                EXPECT_EQ(IoBuildDeviceIoControlRequest(Ioctl(c.Method), device_, in, sizeof(in), out, sizeof(out),
                                                        FALSE, &done, &io),
                          nullptr);
                // Exactly one injected failure was hit, which proves the build failed at the
                // intended step.
                EXPECT_EQ(platform::fault::Failed(failing.id()), 1u);
            }
            // The thread's next request goes through as usual.
            PIRP irp = IoBuildDeviceIoControlRequest(Ioctl(c.Method), device_, in, sizeof(in), out, sizeof(out),
                                                     FALSE, &done, &io);
            ASSERT_NE(irp, nullptr);
            EXPECT_EQ(IoCallDriver(device_, irp), STATUS_SUCCESS);
        });
    }
    EXPECT_EQ(calls, 6);
}

}  // namespace
