// The user-mode directory calls through the I/O manager: what a listing request carries to the
// file system, the checks made before it, its buffer as the device asks for it, the search name it
// owns; and watches served by the change-notification package, synchronous and asynchronous,
// ended by the cleanup of their handle.

#include <cstring>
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

// A status block value that no call in these tests expects, so SameIo against it shows whether the
// I/O manager wrote the caller's block at all.
constexpr IO_STATUS_BLOCK kUntouched = {{STATUS_UNSUCCESSFUL}, 0xDEAD};
constexpr ULONG kLength = 256;

// Fills the request's status block before completing it. The I/O manager copies Status and
// Information back to the caller's block, and for buffered requests Information also bounds the
// bytes copied back.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Compares only Status and Information, the two fields the tests expect to be written.
bool SameIo(const IO_STATUS_BLOCK& a, const IO_STATUS_BLOCK& b) {
    return a.Status == b.Status && a.Information == b.Information;
}

// What the file system saw of a directory request.
struct Seen {
    UCHAR Minor = 0;
    UCHAR Flags = 0;
    KPROCESSOR_MODE Mode = KernelMode;
    ULONG Length = 0;
    FILE_INFORMATION_CLASS Class{};
    // Starts at 0xFFFF rather than 0, so a zero here shows that Look copied a zero index from a
    // query request instead of leaving the default.
    ULONG FileIndex = 0xFFFF;
    bool HasName = false;
    std::u16string Name;
    ULONG CompletionFilter = 0;
    PVOID UserBuffer = nullptr;
    bool HasMdl = false;
    bool HasSystemBuffer = false;
};

// Reads the current stack location, whose Parameters union is read as QueryDirectory or
// NotifyDirectory according to the minor function. Anything other than a query is taken to be a
// notify request.
Seen Look(PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    Seen seen;
    seen.Minor = sp->MinorFunction;
    seen.Flags = sp->Flags;
    seen.Mode = irp->RequestorMode;
    seen.UserBuffer = irp->UserBuffer;
    seen.HasMdl = irp->MdlAddress != nullptr;
    // The buffered flag marks the IRP as carrying a system buffer, so it stands for "has a system
    // buffer" regardless of the AssociatedIrp union.
    seen.HasSystemBuffer = (irp->Flags & IRP_BUFFERED_IO) != 0;
    if (sp->MinorFunction == IRP_MN_QUERY_DIRECTORY) {
        seen.Length = sp->Parameters.QueryDirectory.Length;
        seen.Class = sp->Parameters.QueryDirectory.FileInformationClass;
        seen.FileIndex = sp->Parameters.QueryDirectory.FileIndex;
        // A null FileName means the I/O manager passed no search pattern, as for an empty pattern
        // in the first listing test.
        seen.HasName = sp->Parameters.QueryDirectory.FileName != nullptr;
        if (seen.HasName) {
            seen.Name = Text(sp->Parameters.QueryDirectory.FileName);
        }
    } else {
        seen.Length = sp->Parameters.NotifyDirectory.Length;
        seen.CompletionFilter = sp->Parameters.NotifyDirectory.CompletionFilter;
    }
    return seen;
}

// A driver with one device, \Device\DirDev (\??\DirDev), whose directory requests the test
// scripts; by default they are recorded and succeed. Watches go to the change-notification
// package on one notify list, which the cleanup of a handle clears of its watch.
class DirectoryCallsTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        FsRtlNotifyInitializeSync(&sync_);
        InitializeListHead(&watches_);
        driver_.Entry = [](PDRIVER_OBJECT) { return CreateLink(u"\\??\\DirDev", u"\\Device\\DirDev"); };
        driver_.Handlers[IRP_MJ_DIRECTORY_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
            calls_++;
            seen_ = Look(irp);
            // Without a script the request completes with success and zero Information, so watch
            // and listing calls return at once.
            return directory_ ? directory_(irp) : Complete(irp, STATUS_SUCCESS);
        };
        driver_.Handlers[IRP_MJ_CLEANUP] = [this](PDEVICE_OBJECT, PIRP irp) {
            // Completes any watch this file object still holds on the list, with
            // STATUS_NOTIFY_CLEANUP as the asynchronous watch test expects, and removes it from
            // the list.
            FsRtlNotifyCleanup(sync_, &watches_, IoGetCurrentIrpStackLocation(irp)->FileObject);
            return Complete(irp, STATUS_SUCCESS);
        };
        ASSERT_EQ(driver_.Load(u"DirDriver", {u"\\Device\\DirDev"}), STATUS_SUCCESS);
        device_ = driver_.Device(u"\\Device\\DirDev");
    }
    void TearDown() override {
        // A watch still listed here would outlive its handle, so each test must close every handle
        // that watched.
        EXPECT_TRUE(IsListEmpty(&watches_)) << "every watch ended with its handle";
        // Uninitialized only after the list check, since the notify calls above use sync_.
        FsRtlNotifyUninitializeSync(&sync_);
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }

    // Synchronous non-alertable I/O by default, so calls wait for completion. Passing options 0,
    // as the asynchronous tests do, lets a pending request return STATUS_PENDING.
    HANDLE Open(ACCESS_MASK access = GENERIC_READ | SYNCHRONIZE, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
        Program::OpenArgs args;
        args.Access = access;
        args.Options = options;
        Program::Opened opened = app_.Open(u"\\??\\DirDev\\dir", args);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }
    // Memory in the program's address space. When writable is false, a write to it by a call made
    // for the program fails, which the access-violation cases rely on.
    char* Bytes(SIZE_T size, bool writable = true) { return static_cast<char*>(app_.Memory(size, writable)); }
    PIO_STATUS_BLOCK NewIo() {
        auto* io = reinterpret_cast<PIO_STATUS_BLOCK>(Bytes(sizeof(IO_STATUS_BLOCK)));
        *io = kUntouched;
        return io;
    }
    // A counted string and its text in the program's memory.
    PUNICODE_STRING Name(std::u16string_view text) {
        auto* name = reinterpret_cast<PUNICODE_STRING>(Bytes(sizeof(UNICODE_STRING)));
        // Two bytes beyond the text give room for the MaximumLength below. Length counts only the
        // text, 2 bytes per character.
        auto* chars = reinterpret_cast<PWCH>(Bytes(text.size() * 2 + 2));
        std::memcpy(chars, text.data(), text.size() * 2);
        *name = UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2 + 2), chars};
        return name;
    }
    HANDLE CreateEvent() {
        // The NT call runs in the program's process, so the returned handle and the handle pointer
        // in its memory belong to the program.
        platform::ProcessScope scope(app_.Process());
        auto* handle = reinterpret_cast<PHANDLE>(Bytes(sizeof(HANDLE)));
        EXPECT_EQ(NtCreateEvent(handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        return *handle;
    }
    NTSTATUS Poll(HANDLE handle) {
        platform::ProcessScope scope(app_.Process());
        LARGE_INTEGER now{};
        // A zero timeout makes this a poll: STATUS_TIMEOUT while the event is unsignaled,
        // STATUS_SUCCESS once it is set.
        return NtWaitForSingleObject(handle, FALSE, &now);
    }

    NTSTATUS Query(HANDLE handle, PIO_STATUS_BLOCK io, PVOID buffer, ULONG length, FILE_INFORMATION_CLASS type,
                   BOOLEAN single, PUNICODE_STRING name, BOOLEAN restart, HANDLE event = nullptr) {
        platform::ProcessScope scope(app_.Process());
        return NtQueryDirectoryFile(handle, event, nullptr, nullptr, io, buffer, length, type, single, name, restart);
    }
    NTSTATUS Watch(HANDLE handle, PIO_STATUS_BLOCK io, PVOID buffer, ULONG length, ULONG filter, BOOLEAN tree,
                   HANDLE event = nullptr) {
        platform::ProcessScope scope(app_.Process());
        return NtNotifyChangeDirectoryFile(handle, event, nullptr, nullptr, io, buffer, length, filter, tree);
    }

    // Watches go to the notify package as a file system's do: the file object is the watcher, the
    // watched directory is \dir.
    void ServeWatches() {
        directory_ = [this](PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            // Hands the IRP to the notify package, which owns it from here and completes it when a
            // matching change is reported or the watcher's handle is cleaned up. The handler
            // therefore only returns STATUS_PENDING.
            FsRtlNotifyFullChangeDirectory(sync_, &watches_, sp->FileObject, &directoryName_,
                                           (sp->Flags & SL_WATCH_TREE) != 0, FALSE,
                                           sp->Parameters.NotifyDirectory.CompletionFilter, irp, nullptr, nullptr);
            return STATUS_PENDING;
        };
    }
    void Report(std::u16string_view path, ULONG filter, ULONG action) {
        std::u16string text(path);
        STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                    reinterpret_cast<PCHAR>(text.data())};
        // Byte offset of the last path component. For "\dir\sub\f.txt" the last backslash is at
        // index 8, so the offset is (8+1)*2 = 18.
        USHORT offset = static_cast<USHORT>((text.rfind(u'\\') + 1) * 2);
        FsRtlNotifyFullReportChange(sync_, &watches_, &name, offset, nullptr, nullptr, filter, action, nullptr);
    }

    TestDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    Program app_{"app"};
    // Per-test script for directory requests, called after the request is recorded. Leaving it
    // empty keeps the default success.
    std::function<NTSTATUS(PIRP)> directory_;
    int calls_ = 0;
    Seen seen_;
    PNOTIFY_SYNC sync_ = nullptr;
    LIST_ENTRY watches_{};
    char16_t directoryText_[5] = u"\\dir";
    // Length and MaximumLength are both 8, the four characters of "\dir" without the terminator
    // that the array also holds.
    STRING directoryName_{8, 8, reinterpret_cast<PCHAR>(directoryText_)};
};

// ---------------------------------------------------------------------------------------------
// Listings

TEST_F(DirectoryCallsTest, TheListingRequestCarriesWhatTheCallAsks) {
    struct Case {
        const char* Name;
        bool Ex;
        BOOLEAN Restart;
        BOOLEAN Single;
        ULONG QueryFlags;
        const char16_t* Pattern;  // null: no name
        FILE_INFORMATION_CLASS Class;
        UCHAR Flags;
        bool HasName;
    };
    const Case cases[] = {
        {"plain", false, FALSE, FALSE, 0, nullptr, FileDirectoryInformation, 0, false},
        {"restart, one entry, pattern", false, TRUE, TRUE, 0, u"*.txt", FileNamesInformation,
         SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY, true},
        {"an empty pattern is no pattern", false, FALSE, TRUE, 0, u"", FileBothDirectoryInformation,
         SL_RETURN_SINGLE_ENTRY, false},
        {"flags: index and restart", true, FALSE, FALSE, FILE_QUERY_INDEX_SPECIFIED | FILE_QUERY_RESTART_SCAN,
         u"a?c", FileIdBothDirectoryInformation, SL_INDEX_SPECIFIED | SL_RESTART_SCAN, true},
        {"flags: no cursor update", true, FALSE, FALSE, FILE_QUERY_NO_CURSOR_UPDATE, nullptr,
         FileIdFullDirectoryInformation, 0x10, false},
    };
    HANDLE handle = Open();
    char* buffer = Bytes(kLength);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Reset so each case checks only what its own request recorded.
        seen_ = Seen{};
        PIO_STATUS_BLOCK io = NewIo();
        PUNICODE_STRING name = c.Pattern != nullptr ? Name(c.Pattern) : nullptr;
        // Information of 24 lets the status block check tell this completion from the default,
        // which gives zero.
        directory_ = [](PIRP irp) { return Complete(irp, STATUS_SUCCESS, 24); };
        NTSTATUS status;
        if (c.Ex) {
            // The Ex call has no helper, so it needs its own process scope.
            platform::ProcessScope scope(app_.Process());
            status = NtQueryDirectoryFileEx(handle, nullptr, nullptr, nullptr, io, buffer, kLength, c.Class,
                                            c.QueryFlags, name);
        } else {
            status = Query(handle, io, buffer, kLength, c.Class, c.Single, name, c.Restart);
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 24}));
        EXPECT_EQ(seen_.Minor, IRP_MN_QUERY_DIRECTORY);
        EXPECT_EQ(seen_.Mode, UserMode);
        EXPECT_EQ(seen_.Flags, c.Flags);
        EXPECT_EQ(seen_.Length, kLength);
        EXPECT_EQ(seen_.Class, c.Class);
        // The FileIndex default of 0xFFFF makes this check show that the field was really set to
        // zero.
        EXPECT_EQ(seen_.FileIndex, 0u) << "a user-mode caller gives no index";
        EXPECT_EQ(seen_.HasName, c.HasName);
        if (c.HasName) {
            EXPECT_EQ(seen_.Name, std::u16string(c.Pattern));
        }
        // With neither device flag set, the file system gets the caller's own address, with no MDL
        // and no system buffer.
        EXPECT_EQ(seen_.UserBuffer, buffer);
        EXPECT_FALSE(seen_.HasMdl);
        EXPECT_FALSE(seen_.HasSystemBuffer);
    }
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

TEST_F(DirectoryCallsTest, BadListingsFailBeforeTheFileSystemSeesThem) {
    HANDLE listing = Open();
    HANDLE attributesOnly = Open(FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    char* buffer = Bytes(kLength);
    // The same size as the writable buffer, so only write access tells the read-only case from the
    // others.
    char* readOnly = Bytes(kLength, false);
    auto* unreadableName = reinterpret_cast<PUNICODE_STRING>(Bytes(sizeof(UNICODE_STRING)));
    // Static test data, outside the program's allocations, so probing the name text from the
    // program's side fails.
    static WCHAR kernelText[] = L"*";
    *unreadableName = UNICODE_STRING{2, 4, kernelText};
    struct Case {
        const char* Name;
        HANDLE Handle;
        PVOID Buffer;
        ULONG Length;
        FILE_INFORMATION_CLASS Class;
        PUNICODE_STRING FileName;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"not a listing class", listing, buffer, kLength, FileStandardInformation, nullptr,
         STATUS_INVALID_INFO_CLASS},
        {"shorter than one entry", listing, buffer, sizeof(FILE_BOTH_DIR_INFORMATION) - 1,
         FileBothDirectoryInformation, nullptr, STATUS_INFO_LENGTH_MISMATCH},
        {"names entry, one byte short", listing, buffer, sizeof(FILE_NAMES_INFORMATION) - 1, FileNamesInformation,
         nullptr, STATUS_INFO_LENGTH_MISMATCH},
        {"handle without list access", attributesOnly, buffer, kLength, FileDirectoryInformation, nullptr,
         STATUS_ACCESS_DENIED},
        {"misaligned buffer", listing, buffer + 2, kLength - 2, FileDirectoryInformation, nullptr,
         STATUS_DATATYPE_MISALIGNMENT},
        {"read-only buffer", listing, readOnly, kLength, FileDirectoryInformation, nullptr,
         STATUS_ACCESS_VIOLATION},
        {"name text outside the program", listing, buffer, kLength, FileDirectoryInformation, unreadableName,
         STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PIO_STATUS_BLOCK io = NewIo();
        EXPECT_EQ(Query(c.Handle, io, c.Buffer, c.Length, c.Class, FALSE, c.FileName, FALSE), c.Expected);
        // Each case fails before any request is built, so the returned status is the only result
        // and the caller's block stays kUntouched.
        EXPECT_TRUE(SameIo(*io, kUntouched));
    }
    {
        platform::ProcessScope scope(app_.Process());
        // 0x20 is the flag value the test uses as not accepted by the Ex call.
        EXPECT_EQ(NtQueryDirectoryFileEx(listing, nullptr, nullptr, nullptr, NewIo(), buffer, kLength,
                                         FileDirectoryInformation, 0x20, nullptr),
                  STATUS_INVALID_PARAMETER)
            << "an unknown query flag";
    }
    // None of the cases above reached the driver's directory handler.
    EXPECT_EQ(calls_, 0);
    EXPECT_EQ(app_.Close(listing), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(attributesOnly), STATUS_SUCCESS);
}

// The entries reach the caller through a system buffer copied back up to Information, through the
// caller's locked pages, or at the caller's address, as the device asks.
TEST_F(DirectoryCallsTest, TheListingBufferReachesTheFileSystemAsTheDeviceAsks) {
    struct Case {
        const char* Name;
        ULONG DeviceFlags;
        bool SystemBuffer;
        bool Mdl;
        // For buffered I/O only Information bytes come back. Information is 8, so the caller sees
        // "entries-" followed by the dots written at 325.
        const char* Received;  // what the caller's 16 bytes hold afterwards
    };
    const Case cases[] = {
        {"neither", 0, false, false, "entries-and-more"},
        {"buffered", DO_BUFFERED_IO, true, false, "entries-........"},
        {"direct", DO_DIRECT_IO, false, true, "entries-and-more"},
    };
    HANDLE handle = Open();
    char* buffer = Bytes(kLength);
    directory_ = [](PIRP irp) {
        PVOID out = irp->UserBuffer;
        if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
            out = irp->AssociatedIrp.SystemBuffer;
        } else if (irp->MdlAddress != nullptr) {
            out = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
        }
        std::memcpy(out, "entries-and-more", 16);
        return Complete(irp, STATUS_SUCCESS, 8);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears both transfer flags before setting the case's own, so a case never inherits the
        // previous case's mode.
        device_->Flags = (device_->Flags & ~ULONG(DO_BUFFERED_IO | DO_DIRECT_IO)) | c.DeviceFlags;
        // Dots mark bytes the completion did not copy back.
        std::memset(buffer, '.', kLength);
        PIO_STATUS_BLOCK io = NewIo();
        EXPECT_EQ(Query(handle, io, buffer, kLength, FileNamesInformation, FALSE, nullptr, FALSE), STATUS_SUCCESS);
        EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 8}));
        EXPECT_EQ(seen_.HasSystemBuffer, c.SystemBuffer);
        EXPECT_EQ(seen_.HasMdl, c.Mdl);
        EXPECT_EQ(std::string(buffer, 16), c.Received);
    }
    // Restores neither mode before the handle closes.
    device_->Flags &= ~ULONG(DO_BUFFERED_IO | DO_DIRECT_IO);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// An asynchronous listing returns at once; the file system reads the search name later, from the
// request's own copy, and the caller learns the end through its status block and event.
TEST_F(DirectoryCallsTest, AnAsynchronousListingCarriesItsOwnCopyOfTheName) {
    // Options 0 make the handle asynchronous, so the call returns STATUS_PENDING instead of
    // waiting for the parked IRP.
    HANDLE handle = Open(GENERIC_READ, 0);
    HANDLE event = CreateEvent();
    char* buffer = Bytes(kLength);
    PIO_STATUS_BLOCK io = NewIo();
    PUNICODE_STRING name = Name(u"*.log");
    PIRP parked = nullptr;
    directory_ = [&](PIRP irp) {
        IoMarkIrpPending(irp);
        parked = irp;
        return STATUS_PENDING;
    };
    EXPECT_EQ(Query(handle, io, buffer, kLength, FileDirectoryInformation, FALSE, name, FALSE, event),
              STATUS_PENDING);
    ASSERT_NE(parked, nullptr);
    // The request is still open, so the event is unsignaled.
    EXPECT_EQ(Poll(event), STATUS_TIMEOUT);
    // Overwrites the caller's five characters (10 bytes). If the request pointed at the caller's
    // text, the check at 359 would read XXXXX.
    std::memcpy(name->Buffer, u"XXXXX", 10);  // the caller reuses its memory
    PUNICODE_STRING carried = IoGetCurrentIrpStackLocation(parked)->Parameters.QueryDirectory.FileName;
    ASSERT_NE(carried, nullptr);
    // A different buffer address shows the request carries a copy rather than the caller's string.
    EXPECT_NE(carried->Buffer, name->Buffer);
    EXPECT_EQ(Text(carried), u"*.log");
    // Completing now writes the caller's status block and sets its event, as the next two checks
    // show.
    Complete(parked, STATUS_NO_MORE_FILES);
    EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_NO_MORE_FILES}, 0}));
    EXPECT_EQ(Poll(event), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Watches

TEST_F(DirectoryCallsTest, AWatchWaitsForAChangeAndReceivesItsRecord) {
    ServeWatches();
    HANDLE handle = Open();
    char* buffer = Bytes(kLength);
    PIO_STATUS_BLOCK io = NewIo();
    NTSTATUS status = STATUS_PENDING;
    // The watch runs on a separate actor in the program's process, since a synchronous watch
    // blocks its caller until a change arrives.
    Actor watcher("watcher", app_.Process());
    watcher.Do([&] {
        status = Watch(handle, io, buffer, kLength, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE, TRUE);
    });
    EXPECT_TRUE(watcher.Waiting()) << "a synchronous watch waits for a change";
    EXPECT_EQ(seen_.Minor, IRP_MN_NOTIFY_CHANGE_DIRECTORY);
    EXPECT_EQ(seen_.Mode, UserMode);
    // Passing TRUE for the tree argument becomes SL_WATCH_TREE, which ServeWatches turns into a
    // watch of the whole tree.
    EXPECT_EQ(seen_.Flags, SL_WATCH_TREE);
    EXPECT_EQ(seen_.Length, kLength);
    EXPECT_EQ(seen_.CompletionFilter, ULONG(FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE));
    EXPECT_EQ(seen_.UserBuffer, buffer);

    // The path lies below \dir and matches the file-name filter, so it completes the waiting
    // watch.
    Report(u"\\dir\\sub\\f.txt", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    // An empty job on the watcher. The checks that follow read status as the watch call left it.
    watcher.Do([] {});
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The record's name is the path below \dir, "sub\f.txt": 9 characters, 18 bytes after the
    // fixed header.
    const ULONG size = offsetof(FILE_NOTIFY_INFORMATION, FileName) + 18;
    EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, size}));
    auto* record = reinterpret_cast<PFILE_NOTIFY_INFORMATION>(buffer);
    // A single record, so no next entry.
    EXPECT_EQ(record->NextEntryOffset, 0u);
    EXPECT_EQ(record->Action, ULONG(FILE_ACTION_ADDED));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record->FileName), record->FileNameLength / 2),
              u"sub\\f.txt");
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
}

// An asynchronous watch returns STATUS_PENDING; changes that come while none waits are kept for
// the next one, which returns at once; the cleanup of the handle ends the watch that still waits.
TEST_F(DirectoryCallsTest, AnAsynchronousWatchIsEndedByItsHandlesCleanup) {
    ServeWatches();
    HANDLE handle = Open(GENERIC_READ, 0);
    HANDLE event = CreateEvent();
    char* buffer = Bytes(kLength);
    PIO_STATUS_BLOCK io = NewIo();
    // The file system keeps the IRP, so an asynchronous handle gets STATUS_PENDING and an
    // unsignaled event.
    EXPECT_EQ(Watch(handle, io, buffer, kLength, FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, event), STATUS_PENDING);
    EXPECT_EQ(Poll(event), STATUS_TIMEOUT);
    Report(u"\\dir\\a", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);
    // 14 bytes: the 12-byte header before FileName plus 2 bytes for "a". The report completed the
    // waiting watch at once.
    EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 14}));
    EXPECT_EQ(Poll(event), STATUS_SUCCESS);

    // No watch is waiting, so the notify package keeps this change for the handle's next watch.
    Report(u"\\dir\\b", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    io = NewIo();
    // The call still reports STATUS_PENDING even though the kept change completes the request
    // inside the call.
    EXPECT_EQ(Watch(handle, io, buffer, kLength, FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, event), STATUS_PENDING);
    EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 14})) << "the kept change, at once";
    // The kept record is for "b", not the earlier "a".
    EXPECT_EQ(reinterpret_cast<PFILE_NOTIFY_INFORMATION>(buffer)->FileName[0], L'b');

    io = NewIo();
    EXPECT_EQ(Watch(handle, io, buffer, kLength, FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, event), STATUS_PENDING);
    // No change is kept any more, so this third watch really waits.
    EXPECT_EQ(Poll(event), STATUS_TIMEOUT);
    // Closing the handle sends the cleanup that ends the waiting watch.
    EXPECT_EQ(app_.Close(handle), STATUS_SUCCESS);
    // The watch ends with STATUS_NOTIFY_CLEANUP and no record, and the event is set as for any
    // completion.
    EXPECT_TRUE(SameIo(*io, IO_STATUS_BLOCK{{STATUS_NOTIFY_CLEANUP}, 0}));
    EXPECT_EQ(Poll(event), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(event), STATUS_SUCCESS);
}

TEST_F(DirectoryCallsTest, BadWatchesFailBeforeTheFileSystemSeesThem) {
    HANDLE listing = Open();
    HANDLE attributesOnly = Open(FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    char* buffer = Bytes(kLength);
    char* readOnly = Bytes(kLength, false);
    struct Case {
        const char* Name;
        HANDLE Handle;
        PVOID Buffer;
        ULONG Filter;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"no change asked for", listing, buffer, 0, STATUS_INVALID_PARAMETER},
        {"an unknown change", listing, buffer, FILE_NOTIFY_CHANGE_FILE_NAME | 0x1000, STATUS_INVALID_PARAMETER},
        {"handle without list access", attributesOnly, buffer, FILE_NOTIFY_CHANGE_FILE_NAME, STATUS_ACCESS_DENIED},
        {"misaligned buffer", listing, buffer + 2, FILE_NOTIFY_CHANGE_FILE_NAME, STATUS_DATATYPE_MISALIGNMENT},
        {"read-only buffer", listing, readOnly, FILE_NOTIFY_CHANGE_FILE_NAME, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PIO_STATUS_BLOCK io = NewIo();
        // A 64-byte length is used throughout, so the buffer length plays no part in which check
        // fails.
        EXPECT_EQ(Watch(c.Handle, io, c.Buffer, 64, c.Filter, FALSE), c.Expected);
        EXPECT_TRUE(SameIo(*io, kUntouched));
    }
    // As with listings, no bad watch reached the driver, so no watch was left on the notify list
    // for TearDown to find.
    EXPECT_EQ(calls_, 0);
    EXPECT_EQ(app_.Close(listing), STATUS_SUCCESS);
    EXPECT_EQ(app_.Close(attributesOnly), STATUS_SUCCESS);
}

}  // namespace
