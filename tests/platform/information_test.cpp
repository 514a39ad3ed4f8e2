// Query and set information through the I/O manager: the classes and lengths it refuses before any
// request, the access a class needs, the classes it answers itself, the buffers a file system sees
// and fills, calls that wait whatever the handle, the target directory of a rename or link, and
// kernel-mode callers.

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/actor.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::Actor;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::Text;

// Drives NtQueryInformationFile, NtSetInformationFile and their kernel-mode forms from a program's
// process against a test driver whose Dispatch records each request as a Seen. Tests call Query,
// Set or Open, then read back the requests with Take or Requests. Both of these empty the record,
// so each check sees only the requests made since the last one. answer_ and createStatus_ let a
// test replace the default success answer. Query and Set place the status block and buffer in the
// program's memory, pre-filled with kUntouched and kFill, so a refused or partial call shows
// exactly which bytes it wrote.
constexpr IO_STATUS_BLOCK kUntouched = {{STATUS_UNSUCCESSFUL}, 0xDEAD};
// Query fills its buffer with this byte, so any byte past what the call wrote stays recognisable.
constexpr char kFill = '\xCC';

template <typename T>
std::string BytesOf(const T& value) {
    // Copies the object's raw bytes, all sizeof(T) of them, to build a set buffer or to compare
    // with one.
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename T>
T Read(const std::string& bytes, size_t offset = 0) {
    T value{};
    // memcpy rather than a cast, because offset need not be aligned for T.
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// A rename or link record with its name: the structure's fixed part, then the name.
std::string RenameRecord(std::u16string_view name, HANDLE root = nullptr, BOOLEAN replace = FALSE) {
    // Zero-initialised, so every field not set below is zero in the record.
    FILE_RENAME_INFORMATION info{};
    info.ReplaceIfExists = replace;
    info.RootDirectory = root;
    // A byte count, not a character count: "new" gives 6.
    info.FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    // Only the fixed part up to FileName is copied; the name follows it directly.
    std::string bytes(reinterpret_cast<const char*>(&info), offsetof(FILE_RENAME_INFORMATION, FileName));
    bytes.append(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(WCHAR));
    // A short name would leave the record below the structure's size, which a set refuses as a
    // length mismatch. For example, where the structure is 24 bytes and FileName starts at 20, a
    // one-character name gives 22 bytes and is padded to 24.
    if (bytes.size() < sizeof(FILE_RENAME_INFORMATION)) {
        bytes.resize(sizeof(FILE_RENAME_INFORMATION), '\0');
    }
    return bytes;
}

// What the file system saw of one request.
struct Seen {
    UCHAR Major = 0;
    PDEVICE_OBJECT Device = nullptr;
    PFILE_OBJECT File = nullptr;
    // The IRP's RequestorMode, which shows whether the I/O manager sent the request on a program's
    // behalf or for itself.
    KPROCESSOR_MODE Mode = UserMode;
    // The stack location's flags, such as SL_OPEN_TARGET_DIRECTORY on a target-directory create.
    UCHAR Flags = 0;
    // Left as FileMaximumInformation for creates, cleanups and closes.
    FILE_INFORMATION_CLASS Class = FileMaximumInformation;
    ULONG Length = 0;
    std::string Buffer;  // a set request's system buffer
    // The target directory's file object from a set request, or null when no target was opened.
    PFILE_OBJECT Target = nullptr;
    BOOLEAN Replace = FALSE;
    std::u16string FileName;  // a create's file name
    // The create's related file object, which a name relative to a root directory carries.
    PFILE_OBJECT Related = nullptr;
};

// A driver with two devices, \Device\InfoDev and \Device\OtherDev, that records every request; the
// test may answer information requests itself.
class InformationTest : public KernelTest {
protected:
    // Sends the five majors to Dispatch and loads one driver with both devices. device_ is
    // InfoDev, so tests can set the alignment that the I/O manager reports.
    void SetUp() override {
        KernelTest::SetUp();
        for (UCHAR major : {UCHAR(IRP_MJ_CREATE), UCHAR(IRP_MJ_CLEANUP), UCHAR(IRP_MJ_CLOSE),
                            UCHAR(IRP_MJ_QUERY_INFORMATION), UCHAR(IRP_MJ_SET_INFORMATION)}) {
            driver_.Handlers[major] = [this](PDEVICE_OBJECT device, PIRP irp) { return Dispatch(device, irp); };
        }
        ASSERT_EQ(driver_.Load(u"InfoDriver", {u"\\Device\\InfoDev", u"\\Device\\OtherDev"}), STATUS_SUCCESS);
        device_ = driver_.Device(u"\\Device\\InfoDev");
    }
    void TearDown() override {
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }

    // Records the request first, so even a failed create appears in the record. It then answers: a
    // create fails with createStatus_ when that is not success, an information request goes to
    // answer_ when one is set, and anything else succeeds, with FILE_OPENED for a create.
    NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        Seen seen;
        seen.Major = sp->MajorFunction;
        seen.Device = device;
        seen.File = sp->FileObject;
        seen.Mode = irp->RequestorMode;
        seen.Flags = sp->Flags;
        if (sp->MajorFunction == IRP_MJ_CREATE) {
            seen.FileName = Text(&sp->FileObject->FileName);
            seen.Related = sp->FileObject->RelatedFileObject;
        } else if (sp->MajorFunction == IRP_MJ_QUERY_INFORMATION) {
            seen.Class = sp->Parameters.QueryFile.FileInformationClass;
            seen.Length = sp->Parameters.QueryFile.Length;
        } else if (sp->MajorFunction == IRP_MJ_SET_INFORMATION) {
            seen.Class = sp->Parameters.SetFile.FileInformationClass;
            seen.Length = sp->Parameters.SetFile.Length;
            // The system buffer belongs to the request, so it is copied while the request is still
            // in hand.
            seen.Buffer.assign(static_cast<const char*>(irp->AssociatedIrp.SystemBuffer), seen.Length);
            seen.Target = sp->Parameters.SetFile.FileObject;
            seen.Replace = sp->Parameters.SetFile.ReplaceIfExists;
        }
        {
            // Requests can arrive on other threads, such as an Actor's, so the record is only
            // touched under lock_.
            std::lock_guard guard(lock_);
            seen_.push_back(seen);
        }
        if (sp->MajorFunction == IRP_MJ_CREATE && createStatus_ != STATUS_SUCCESS) {
            return Complete(irp, createStatus_, 0);
        }
        if ((sp->MajorFunction == IRP_MJ_QUERY_INFORMATION || sp->MajorFunction == IRP_MJ_SET_INFORMATION) &&
            answer_) {
            return answer_(irp);
        }
        return Complete(irp, STATUS_SUCCESS, sp->MajorFunction == IRP_MJ_CREATE ? FILE_OPENED : 0);
    }

    // Returns the status it completed with, so a dispatch routine or answer_ can return the call's
    // result directly.
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    std::vector<Seen> Take() {
        std::lock_guard guard(lock_);
        return std::exchange(seen_, {});
    }
    // Takes the whole record, so the requests of every other major are discarded as well.
    std::vector<Seen> Requests(UCHAR major) {
        std::vector<Seen> found;
        for (const Seen& seen : Take()) {
            if (seen.Major == major) {
                found.push_back(seen);
            }
        }
        return found;
    }

    // The default option makes the handle synchronous, which is why FILE_ALL_ACCESS, including
    // SYNCHRONIZE, is the default access.
    HANDLE Open(std::u16string_view name, ACCESS_MASK access = FILE_ALL_ACCESS,
                ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, HANDLE root = nullptr) {
        Program::OpenArgs args;
        args.Access = access;
        args.Options = options;
        args.Root = root;
        Program::Opened opened = app_.Open(name, args);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS) << Narrow(name);
        // The open's create request is dropped here, so the next check sees only what the test
        // does afterward.
        Take();  // the open's own requests
        return opened.Handle;
    }
    HANDLE OpenFile(ACCESS_MASK access = FILE_ALL_ACCESS, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
        return Open(u"\\Device\\InfoDev\\dir\\old", access, options);
    }
    static std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

    // The reference is dropped at once, so the pointer is good only while the handle stays open.
    PFILE_OBJECT FileOf(HANDLE handle) {
        platform::ProcessScope scope(app_.Process());
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(object);  // the handle keeps it
        return static_cast<PFILE_OBJECT>(object);
    }

    // What a call returned to the program: its status, its status block, and its buffer.
    struct Call {
        NTSTATUS Status;
        IO_STATUS_BLOCK Io;
        std::string Buffer;
    };
    // A query from the program into a buffer of `length` bytes of its memory, filled with kFill.
    Call Query(HANDLE handle, FILE_INFORMATION_CLASS kind, ULONG length) {
        // Under the program's scope, the allocations and the call belong to the program, so the
        // call comes from user mode.
        platform::ProcessScope scope(app_.Process());
        auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        *io = kUntouched;
        auto* buffer = static_cast<char*>(platform::AllocateUserMemory(length + 1));
        // Only the first length bytes are filled, and only those are returned.
        std::memset(buffer, kFill, length);
        NTSTATUS status = NtQueryInformationFile(handle, io, buffer, length, kind);
        // The status block and the buffer are copied out, so the results outlive the program's
        // memory.
        return Call{status, *io, std::string(buffer, length)};
    }
    // A set from the program with `bytes` in its memory.
    Call Set(HANDLE handle, FILE_INFORMATION_CLASS kind, const std::string& bytes) {
        platform::ProcessScope scope(app_.Process());
        auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        *io = kUntouched;
        // The buffer holds exactly the given bytes, and the call is given exactly their count as
        // its length.
        auto* buffer = static_cast<char*>(platform::AllocateUserMemory(bytes.size() + 1));
        std::memcpy(buffer, bytes.data(), bytes.size());
        NTSTATUS status = NtSetInformationFile(handle, io, buffer, static_cast<ULONG>(bytes.size()), kind);
        return Call{status, *io, {}};
    }
    // A position set on a synchronous handle is handled by the I/O manager; on an asynchronous
    // handle it reaches the file system.
    Call SetPosition(HANDLE handle, LONGLONG offset) {
        FILE_POSITION_INFORMATION position{};
        position.CurrentByteOffset.QuadPart = offset;
        return Set(handle, FilePositionInformation, BytesOf(position));
    }

    TestDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    Program app_{"app"};
    std::mutex lock_;
    std::vector<Seen> seen_;
    // The status that Dispatch fails every create with. Anything but success makes
    // target-directory opens fail.
    NTSTATUS createStatus_ = STATUS_SUCCESS;
    // When set, answers every query and set request instead of the default success.
    std::function<NTSTATUS(PIRP)> answer_;
};

// ---------------------------------------------------------------------------------------------
// What the I/O manager refuses before any request

TEST_F(InformationTest, ClassesAndLengthsAreCheckedBeforeAnyRequest) {
    struct Case {
        bool Query;
        FILE_INFORMATION_CLASS Class;
        ULONG Length;
        NTSTATUS Expected;  // STATUS_SUCCESS: the request reaches the file system
    };
    // Where a class appears twice, its two lengths sit on either side of its minimum: for example,
    // FileBasicInformation fails a query at 39 bytes and passes at 40. Classes that cannot be
    // queried or set are refused by class, whatever the length.
    const Case cases[] = {
        {true, FileBasicInformation, 39, STATUS_INFO_LENGTH_MISMATCH},
        {true, FileBasicInformation, 40, STATUS_SUCCESS},
        {true, FileStandardInformation, 23, STATUS_INFO_LENGTH_MISMATCH},
        {true, FileNameInformation, 7, STATUS_INFO_LENGTH_MISMATCH},
        {true, FileNameInformation, 8, STATUS_SUCCESS},
        {true, FileAllInformation, 103, STATUS_INFO_LENGTH_MISMATCH},
        {true, FileAllInformation, 104, STATUS_SUCCESS},
        {true, FileNetworkOpenInformation, 55, STATUS_INFO_LENGTH_MISMATCH},
        {true, FileAttributeTagInformation, 8, STATUS_SUCCESS},
        {true, FileRenameInformation, 64, STATUS_INVALID_INFO_CLASS},
        {true, FileEndOfFileInformation, 8, STATUS_INVALID_INFO_CLASS},
        {true, FileDirectoryInformation, 128, STATUS_INVALID_INFO_CLASS},
        {true, static_cast<FILE_INFORMATION_CLASS>(0), 64, STATUS_INVALID_INFO_CLASS},
        {true, FileMaximumInformation, 64, STATUS_INVALID_INFO_CLASS},
        {false, FileStandardInformation, 24, STATUS_INVALID_INFO_CLASS},
        {false, FileNameInformation, 64, STATUS_INVALID_INFO_CLASS},
        {false, FileDispositionInformation, 0, STATUS_INFO_LENGTH_MISMATCH},
        {false, FileDispositionInformation, 1, STATUS_SUCCESS},
        {false, FileEndOfFileInformation, 7, STATUS_INFO_LENGTH_MISMATCH},
        {false, FileAllocationInformation, 8, STATUS_SUCCESS},
        {false, FileRenameInformation, 23, STATUS_INFO_LENGTH_MISMATCH},
        {false, FileLinkInformation, 23, STATUS_INFO_LENGTH_MISMATCH},
        {false, FileBasicInformation, 40, STATUS_SUCCESS},
    };
    HANDLE handle = OpenFile();
    for (const Case& c : cases) {
        // A set sends c.Length zero bytes, so only the class and the length matter.
        Call call = c.Query ? Query(handle, c.Class, c.Length) : Set(handle, c.Class, std::string(c.Length, '\0'));
        std::vector<Seen> seen = Requests(c.Query ? IRP_MJ_QUERY_INFORMATION : IRP_MJ_SET_INFORMATION);
        EXPECT_EQ(call.Status, c.Expected) << c.Query << " " << c.Class << " " << c.Length;
        if (c.Expected == STATUS_SUCCESS) {
            ASSERT_EQ(seen.size(), 1u) << c.Class;
            EXPECT_EQ(seen[0].Class, c.Class);
            EXPECT_EQ(seen[0].Length, c.Length);
            EXPECT_EQ(seen[0].Mode, UserMode);
        } else {
            // A refused call must send no request of its kind to the file system.
            EXPECT_TRUE(seen.empty()) << c.Class;
            EXPECT_TRUE(call.Io.Status == kUntouched.Status && call.Io.Information == kUntouched.Information)
                << "a refused call writes no status block";
        }
    }
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// A class that needs a right is refused on a handle with every right but that one.
TEST_F(InformationTest, TheHandleMustGrantTheRightTheClassNeeds) {
    struct Case {
        bool Query;
        FILE_INFORMATION_CLASS Class;
        ULONG Length;
        ACCESS_MASK Needed;
    };
    const Case cases[] = {
        {true, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION), FILE_READ_ATTRIBUTES},
        {true, FileAllInformation, sizeof(FILE_ALL_INFORMATION), FILE_READ_ATTRIBUTES},
        {true, FileNetworkOpenInformation, sizeof(FILE_NETWORK_OPEN_INFORMATION), FILE_READ_ATTRIBUTES},
        {true, FileAttributeTagInformation, sizeof(FILE_ATTRIBUTE_TAG_INFORMATION), FILE_READ_ATTRIBUTES},
        {false, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION), FILE_WRITE_ATTRIBUTES},
        {false, FileDispositionInformation, sizeof(FILE_DISPOSITION_INFORMATION), DELETE},
        {false, FileEndOfFileInformation, sizeof(FILE_END_OF_FILE_INFORMATION), FILE_WRITE_DATA},
        {false, FileAllocationInformation, sizeof(FILE_ALLOCATION_INFORMATION), FILE_WRITE_DATA},
        {false, FileValidDataLengthInformation, sizeof(FILE_VALID_DATA_LENGTH_INFORMATION), FILE_WRITE_DATA},
    };
    for (const Case& c : cases) {
        for (bool granted : {false, true}) {
            // For a FileBasicInformation query, the granted handle has FILE_READ_ATTRIBUTES and
            // SYNCHRONIZE, and the refused one has every other right. SYNCHRONIZE is always kept
            // because OpenFile asks for a synchronous handle.
            ACCESS_MASK access = granted ? c.Needed | SYNCHRONIZE : (FILE_ALL_ACCESS & ~c.Needed) | SYNCHRONIZE;
            HANDLE handle = OpenFile(access);
            Call call = c.Query ? Query(handle, c.Class, c.Length) : Set(handle, c.Class, std::string(c.Length, '\0'));
            EXPECT_EQ(call.Status, granted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED) << c.Class << " " << granted;
            EXPECT_EQ(Requests(c.Query ? IRP_MJ_QUERY_INFORMATION : IRP_MJ_SET_INFORMATION).size(), granted ? 1u : 0u)
                << c.Class;
            EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
        }
    }
    // A rename needs DELETE too (a bare name: no target is opened).
    HANDLE handle = OpenFile((FILE_ALL_ACCESS & ~DELETE) | SYNCHRONIZE);
    // A bare name opens no target, so the missing DELETE alone causes the refusal before any
    // request.
    EXPECT_EQ(Set(handle, FileRenameInformation, RenameRecord(u"new")).Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

TEST_F(InformationTest, BadUserBuffersAreRefusedWithTheProbesStatus) {
    HANDLE handle = OpenFile();
    platform::ProcessScope scope(app_.Process());
    auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    // Memory the program can read but not write.
    auto* readOnly = platform::AllocateUserMemory(64, false);
    // A buffer on the kernel stack, which a call from the program's process may not pass.
    UCHAR kernel[64] = {};
    EXPECT_EQ(NtQueryInformationFile(handle, io, readOnly, 40, FileBasicInformation), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(NtQueryInformationFile(handle, io, kernel, 40, FileBasicInformation), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(NtSetInformationFile(handle, io, kernel, 40, FileBasicInformation), STATUS_ACCESS_VIOLATION);
    // A status block in kernel memory is refused too, even when the buffer itself is readable.
    EXPECT_EQ(NtSetInformationFile(handle, reinterpret_cast<PIO_STATUS_BLOCK>(kernel), readOnly, 40,
                                   FileBasicInformation),
              STATUS_ACCESS_VIOLATION);
    // A read-only buffer is good enough to set from.
    EXPECT_EQ(NtSetInformationFile(handle, io, readOnly, 40, FileBasicInformation), STATUS_SUCCESS);
    EXPECT_EQ(Requests(IRP_MJ_SET_INFORMATION).size(), 1u);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// What the I/O manager answers itself

TEST_F(InformationTest, TheIoManagerAnswersAccessModeAndAlignmentItself) {
    // The alignment is set on the device, and FileAlignmentInformation reports it back.
    device_->AlignmentRequirement = FILE_LONG_ALIGNMENT;
    const ACCESS_MASK access = FILE_READ_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    HANDLE handle = OpenFile(access, FILE_SYNCHRONOUS_IO_ALERT | FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY |
                                         FILE_NO_INTERMEDIATE_BUFFERING);
    struct Case {
        FILE_INFORMATION_CLASS Class;
        ULONG Expected;
    };
    const Case cases[] = {
        {FileAccessInformation, access},
        {FileModeInformation,
         FILE_SYNCHRONOUS_IO_ALERT | FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY | FILE_NO_INTERMEDIATE_BUFFERING},
        {FileAlignmentInformation, FILE_LONG_ALIGNMENT},
    };
    for (const Case& c : cases) {
        // Each answer is 4 bytes, so an 8-byte buffer shows that Information is 4 and the other 4
        // bytes keep the fill.
        Call call = Query(handle, c.Class, 8);
        EXPECT_EQ(call.Status, STATUS_SUCCESS) << c.Class;
        EXPECT_EQ(call.Io.Status, STATUS_SUCCESS);
        EXPECT_EQ(call.Io.Information, 4u);
        EXPECT_EQ(Read<ULONG>(call.Buffer), c.Expected) << c.Class;
        EXPECT_EQ(call.Buffer.substr(4), std::string(4, kFill)) << "nothing past the answer";
    }
    EXPECT_TRUE(Take().empty()) << "the file system saw none of them";
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// The file system fills FileAllInformation but its access, mode and alignment parts, which the
// I/O manager writes once the file system has answered; a failed answer leaves the buffer alone.
TEST_F(InformationTest, FileAllInformationGetsAccessModeAndAlignmentFromTheIoManager) {
    device_->AlignmentRequirement = FILE_QUAD_ALIGNMENT;
    NTSTATUS answer = STATUS_SUCCESS;
    // The file system writes 0xAB over the whole structure. The I/O manager then overwrites only
    // the access, mode and alignment fields.
    answer_ = [&answer](PIRP irp) {
        std::memset(irp->AssociatedIrp.SystemBuffer, 0xAB, sizeof(FILE_ALL_INFORMATION));
        return Complete(irp, answer, NT_ERROR(answer) ? 0 : sizeof(FILE_ALL_INFORMATION));
    };
    const ACCESS_MASK access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    HANDLE handle = OpenFile(access);
    // Eight spare bytes show that nothing is written past the structure.
    Call call = Query(handle, FileAllInformation, sizeof(FILE_ALL_INFORMATION) + 8);
    EXPECT_EQ(call.Status, STATUS_SUCCESS);
    EXPECT_EQ(call.Io.Information, sizeof(FILE_ALL_INFORMATION));
    EXPECT_EQ(Read<ULONG>(call.Buffer, offsetof(FILE_ALL_INFORMATION, AccessInformation)), access);
    EXPECT_EQ(Read<ULONG>(call.Buffer, offsetof(FILE_ALL_INFORMATION, ModeInformation)),
              ULONG(FILE_SYNCHRONOUS_IO_NONALERT));
    EXPECT_EQ(Read<ULONG>(call.Buffer, offsetof(FILE_ALL_INFORMATION, AlignmentInformation)),
              ULONG(FILE_QUAD_ALIGNMENT));
    EXPECT_EQ(Read<ULONGLONG>(call.Buffer, offsetof(FILE_ALL_INFORMATION, PositionInformation)),
              0xABABABABABABABABull)
        << "the file system's position stays";
    EXPECT_EQ(call.Buffer.substr(sizeof(FILE_ALL_INFORMATION)), std::string(8, kFill));

    // On a failed answer nothing is copied back, so the program's buffer keeps the fill
    // throughout.
    answer = STATUS_INVALID_DEVICE_REQUEST;
    call = Query(handle, FileAllInformation, sizeof(FILE_ALL_INFORMATION));
    EXPECT_EQ(call.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(call.Buffer, std::string(sizeof(FILE_ALL_INFORMATION), kFill));
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// A synchronous handle's position is the I/O manager's; an asynchronous handle's goes to the file
// system both ways.
TEST_F(InformationTest, OnlyAnAsynchronousHandlesPositionReachesTheFileSystem) {
    HANDLE synchronous = OpenFile();
    // The set is handled by the I/O manager and stored in the file object's CurrentByteOffset,
    // with no request to the file system.
    EXPECT_EQ(SetPosition(synchronous, 4321).Status, STATUS_SUCCESS);
    EXPECT_EQ(FileOf(synchronous)->CurrentByteOffset.QuadPart, 4321);
    Call call = Query(synchronous, FilePositionInformation, 8);
    EXPECT_EQ(call.Status, STATUS_SUCCESS);
    EXPECT_EQ(call.Io.Information, 8u);
    EXPECT_EQ(Read<LONGLONG>(call.Buffer), 4321);
    EXPECT_TRUE(Take().empty());

    // Options 0 make the handle asynchronous, so both the set and the query reach the driver.
    HANDLE asynchronous = OpenFile(FILE_ALL_ACCESS, 0);
    EXPECT_EQ(SetPosition(asynchronous, 99).Status, STATUS_SUCCESS);
    std::vector<Seen> set = Requests(IRP_MJ_SET_INFORMATION);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].Class, FilePositionInformation);
    EXPECT_EQ(Read<LONGLONG>(set[0].Buffer), 99);
    EXPECT_EQ(Query(asynchronous, FilePositionInformation, 8).Status, STATUS_SUCCESS);
    EXPECT_EQ(Requests(IRP_MJ_QUERY_INFORMATION).size(), 1u);
    EXPECT_EQ(app_.Close(synchronous), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(asynchronous), STATUS_SUCCESS);
}

TEST_F(InformationTest, ASynchronousHandlesPositionMustBeValid) {
    // With 512-byte alignment, an unbuffered handle's position must be a multiple of 512: 100 is
    // refused and 1024 is accepted. A buffered handle refuses only a negative position.
    device_->AlignmentRequirement = FILE_512_BYTE_ALIGNMENT;
    HANDLE buffered = OpenFile();
    HANDLE unbuffered = OpenFile(FILE_ALL_ACCESS, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING);
    struct Case {
        HANDLE Handle;
        LONGLONG Offset;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {buffered, -1, STATUS_INVALID_PARAMETER},
        {buffered, 100, STATUS_SUCCESS},
        {unbuffered, 100, STATUS_INVALID_PARAMETER},
        {unbuffered, 1024, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        // Read before the set, so a refused set can be shown to leave the position unchanged.
        LONGLONG before = FileOf(c.Handle)->CurrentByteOffset.QuadPart;
        EXPECT_EQ(SetPosition(c.Handle, c.Offset).Status, c.Expected) << c.Offset;
        EXPECT_EQ(FileOf(c.Handle)->CurrentByteOffset.QuadPart, c.Expected == STATUS_SUCCESS ? c.Offset : before);
    }
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(app_.Close(buffered), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(unbuffered), STATUS_SUCCESS);
}

// Setting the mode changes write-through, sequential-only and the alertable waits of a synchronous
// handle; a handle cannot become synchronous or asynchronous.
TEST_F(InformationTest, SettingTheModeChangesOnlyWhatMayChange) {
    HANDLE synchronous = OpenFile();
    HANDLE asynchronous = OpenFile(FILE_ALL_ACCESS, 0);
    struct Case {
        HANDLE Handle;
        ULONG Mode;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {synchronous, FILE_SYNCHRONOUS_IO_ALERT | FILE_WRITE_THROUGH, STATUS_SUCCESS},
        {synchronous, FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY, STATUS_SUCCESS},
        {synchronous, FILE_WRITE_THROUGH, STATUS_INVALID_PARAMETER},
        {synchronous, FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT, STATUS_INVALID_PARAMETER},
        {synchronous, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE, STATUS_INVALID_PARAMETER},
        {synchronous, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING, STATUS_INVALID_PARAMETER},
        {asynchronous, FILE_SYNCHRONOUS_IO_NONALERT, STATUS_INVALID_PARAMETER},
        {asynchronous, FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ULONG before = Read<ULONG>(Query(c.Handle, FileModeInformation, 4).Buffer);
        // Each case's mode is sent as the whole FILE_MODE_INFORMATION.
        FILE_MODE_INFORMATION mode{c.Mode};
        EXPECT_EQ(Set(c.Handle, FileModeInformation, BytesOf(mode)).Status, c.Expected) << std::hex << c.Mode;
        EXPECT_EQ(Read<ULONG>(Query(c.Handle, FileModeInformation, 4).Buffer),
                  c.Expected == STATUS_SUCCESS ? c.Mode : before)
            << std::hex << c.Mode;
    }
    // The last successful set on the synchronous handle was non-alertable with sequential-only,
    // and the failures after it changed nothing, so FO_SEQUENTIAL_ONLY is the only one of the
    // three flags left.
    EXPECT_EQ(FileOf(synchronous)->Flags & (FO_ALERTABLE_IO | FO_WRITE_THROUGH | FO_SEQUENTIAL_ONLY),
              ULONG(FO_SEQUENTIAL_ONLY));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(app_.Close(synchronous), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(asynchronous), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// What the file system sees and answers

TEST_F(InformationTest, TheFileSystemSetsFromACopyAndAnswersIntoTheCallersBuffer) {
    HANDLE handle = OpenFile();
    FILE_BASIC_INFORMATION basic{};
    // A distinct value, so the byte-for-byte comparison would catch any field that moved or was
    // dropped.
    basic.LastWriteTime.QuadPart = 0x1122334455667788;
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    EXPECT_EQ(Set(handle, FileBasicInformation, BytesOf(basic)).Status, STATUS_SUCCESS);
    std::vector<Seen> set = Requests(IRP_MJ_SET_INFORMATION);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].Buffer, BytesOf(basic));
    EXPECT_EQ(set[0].Target, nullptr);

    // A warning still copies what the file system wrote; only Information bytes reach the caller.
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW}) {
        // The file system writes 12 bytes and reports 12 into a 32-byte buffer, so the program
        // gets those 12 bytes followed by 20 bytes of fill.
        answer_ = [status](PIRP irp) {
            std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, 12);
            return Complete(irp, status, 12);
        };
        Call call = Query(handle, FileNameInformation, 32);
        EXPECT_EQ(call.Status, status);
        EXPECT_EQ(call.Io.Status, status);
        EXPECT_EQ(call.Io.Information, 12u);
        EXPECT_EQ(call.Buffer, std::string(12, '\x5A') + std::string(20, kFill));
    }
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// The calls have no event: on an asynchronous handle too they return once the request is done.
TEST_F(InformationTest, ACallWaitsForAPendingRequestOnAnAsynchronousHandle) {
    std::vector<PIRP> parked;
    std::mutex parkedLock;
    // Parks each information request as pending without completing it, so the test completes it
    // later.
    answer_ = [&](PIRP irp) {
        IoMarkIrpPending(irp);
        std::lock_guard guard(parkedLock);
        parked.push_back(irp);
        return STATUS_PENDING;
    };
    HANDLE handle = OpenFile(FILE_ALL_ACCESS, 0);
    Call call{};
    Actor caller("caller", app_.Process());
    // The query runs on a thread of the program, which stays blocked until the parked request is
    // completed.
    caller.Do([&] { call = Query(handle, FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION)); });
    EXPECT_TRUE(caller.Waiting());
    PIRP irp = nullptr;
    {
        std::lock_guard guard(parkedLock);
        ASSERT_EQ(parked.size(), 1u);
        irp = parked[0];
    }
    FILE_STANDARD_INFORMATION standard{};
    standard.EndOfFile.QuadPart = 777;
    // Acting as the file system, the test writes the answer into the request's buffer and
    // completes it from its own thread.
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &standard, sizeof(standard));
    Complete(irp, STATUS_SUCCESS, sizeof(standard));
    // Lets the caller's thread run to the end of its call before the results are read.
    platform::clock::WaitForIdle();
    EXPECT_FALSE(caller.Waiting());
    EXPECT_EQ(call.Status, STATUS_SUCCESS);
    EXPECT_EQ(call.Io.Information, sizeof(standard));
    EXPECT_EQ(Read<FILE_STANDARD_INFORMATION>(call.Buffer).EndOfFile.QuadPart, 777);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Rename and link targets

// A new name that starts with a backslash, or one relative to a root directory, has its directory
// opened first (kernel mode, SL_OPEN_TARGET_DIRECTORY); that file object travels with the request
// and is closed after it. A bare name travels alone. A target on another device is refused.
TEST_F(InformationTest, ARenameOrLinkOpensTheTargetsDirectoryFirst) {
    // The root directory for the relative case, and the create's related file object in that case.
    HANDLE root = Open(u"\\Device\\InfoDev\\other");
    PFILE_OBJECT rootFile = FileOf(root);
    struct Case {
        FILE_INFORMATION_CLASS Class;
        std::u16string Name;
        bool Relative;
        NTSTATUS Expected;
        std::u16string TargetName;  // empty: no target is opened
        // The device expected to receive the target's create; null when no target is opened.
        const char16_t* Device;
    };
    const Case cases[] = {
        {FileRenameInformation, u"\\Device\\InfoDev\\other\\new", false, STATUS_SUCCESS, u"\\other\\new",
         u"\\Device\\InfoDev"},
        {FileLinkInformation, u"\\Device\\InfoDev\\other\\link", false, STATUS_SUCCESS, u"\\other\\link",
         u"\\Device\\InfoDev"},
        {FileRenameInformation, u"sub\\new", true, STATUS_SUCCESS, u"sub\\new", u"\\Device\\InfoDev"},
        {FileRenameInformation, u"new", false, STATUS_SUCCESS, u"", nullptr},
        {FileRenameInformation, u"\\Device\\OtherDev\\x", false, STATUS_NOT_SAME_DEVICE, u"\\x",
         u"\\Device\\OtherDev"},
    };
    HANDLE handle = OpenFile();
    for (const Case& c : cases) {
        // ReplaceIfExists is TRUE, so the set request shows that the flag is passed on.
        std::string record = RenameRecord(c.Name, c.Relative ? root : nullptr, TRUE);
        EXPECT_EQ(Set(handle, c.Class, record).Status, c.Expected) << Narrow(c.Name);
        std::vector<Seen> seen = Take();
        std::vector<UCHAR> majors;
        for (const Seen& s : seen) {
            majors.push_back(s.Major);
        }
        if (c.TargetName.empty()) {
            ASSERT_EQ(majors, std::vector<UCHAR>{IRP_MJ_SET_INFORMATION});
            EXPECT_EQ(seen[0].Target, nullptr);
            EXPECT_EQ(seen[0].Buffer, record);
            continue;
        }
        // The expected order is a create of the target, the set only if it was allowed, then the
        // target's cleanup and close. A target on another device is opened and closed with no set
        // request between.
        std::vector<UCHAR> expected = {IRP_MJ_CREATE};
        if (c.Expected == STATUS_SUCCESS) {
            expected.push_back(IRP_MJ_SET_INFORMATION);
        }
        expected.insert(expected.end(), {IRP_MJ_CLEANUP, IRP_MJ_CLOSE});
        ASSERT_EQ(majors, expected) << Narrow(c.Name);
        const Seen& create = seen[0];
        EXPECT_EQ(create.Device, driver_.Device(c.Device));
        EXPECT_EQ(create.FileName, c.TargetName);
        EXPECT_EQ(create.Related, c.Relative ? rootFile : nullptr);
        EXPECT_EQ(create.Mode, KernelMode);
        // The target is opened as its directory and with an access check, even though the create
        // comes from kernel mode.
        EXPECT_EQ(create.Flags & (SL_OPEN_TARGET_DIRECTORY | SL_FORCE_ACCESS_CHECK),
                  SL_OPEN_TARGET_DIRECTORY | SL_FORCE_ACCESS_CHECK);
        EXPECT_EQ(seen.back().File, create.File) << "the target is closed after the request";
        if (c.Expected == STATUS_SUCCESS) {
            EXPECT_EQ(seen[1].Target, create.File);
            EXPECT_TRUE(seen[1].Replace);
            EXPECT_EQ(seen[1].Buffer, record);
            EXPECT_EQ(seen[1].Class, c.Class);
        }
    }
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(root), STATUS_SUCCESS);
}

TEST_F(InformationTest, ARenameWhoseTargetCannotBeOpenedOrWhoseNameOverrunsIsRefused) {
    HANDLE handle = OpenFile();
    // With every create failing, the target directory cannot be opened, so the rename never
    // reaches the file system.
    createStatus_ = STATUS_OBJECT_PATH_NOT_FOUND;
    EXPECT_EQ(Set(handle, FileRenameInformation, RenameRecord(u"\\Device\\InfoDev\\gone\\new")).Status,
              STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Requests(IRP_MJ_SET_INFORMATION).size(), 0u);
    // A name on no device fails the same way, and no request reaches the driver.
    EXPECT_EQ(Set(handle, FileRenameInformation, RenameRecord(u"\\NoSuchDevice\\new")).Status,
              STATUS_OBJECT_PATH_NOT_FOUND);
    std::string overrun = RenameRecord(u"abc");
    FILE_RENAME_INFORMATION info{};
    std::memcpy(&info, overrun.data(), offsetof(FILE_RENAME_INFORMATION, FileName));
    // The record holds a three-character name, but FileNameLength claims 100 bytes, more than the
    // record holds.
    info.FileNameLength = 100;
    std::memcpy(overrun.data(), &info, offsetof(FILE_RENAME_INFORMATION, FileName));
    EXPECT_EQ(Set(handle, FileRenameInformation, overrun).Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Take().empty());
    createStatus_ = STATUS_SUCCESS;
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Kernel-mode callers

// The kernel-mode forms trust their caller: a short buffer reaches the file system, with KernelMode
// as the requestor mode; what the I/O manager answers itself still needs room for its answer.
TEST_F(InformationTest, KernelCallersBuffersAreNotHeldToTheMinimumLengths) {
    // Opened through ZwCreateFile with no synchronous option, so the handle is asynchronous and
    // even its position set reaches the file system.
    UNICODE_STRING name = vintafs::test::Unicode(u"\\Device\\InfoDev\\k");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(ZwCreateFile(&handle, FILE_READ_DATA, &attributes, &io, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0,
                           nullptr, 0),
              STATUS_SUCCESS);
    Take();
    UCHAR buffer[8] = {};
    // A 4-byte position set and an 8-byte basic query are both below the minimum lengths a program
    // is held to, yet both reach the file system.
    EXPECT_EQ(ZwSetInformationFile(handle, &io, buffer, 4, FilePositionInformation), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryInformationFile(handle, &io, buffer, 8, FileBasicInformation), STATUS_SUCCESS);
    std::vector<Seen> seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Class, FilePositionInformation);
    EXPECT_EQ(seen[0].Length, 4u);
    EXPECT_EQ(seen[0].Mode, KernelMode);
    EXPECT_EQ(seen[1].Class, FileBasicInformation);
    EXPECT_EQ(seen[1].Length, 8u);
    // FileAccessInformation is answered by the I/O manager, so it still needs room for its 4-byte
    // answer and 2 bytes are refused.
    EXPECT_EQ(ZwQueryInformationFile(handle, &io, buffer, 2, FileAccessInformation), STATUS_INFO_LENGTH_MISMATCH);
    // The class check still applies to kernel-mode callers.
    EXPECT_EQ(ZwQueryInformationFile(handle, &io, buffer, 8, FileRenameInformation), STATUS_INVALID_INFO_CLASS);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

}  // namespace
