// Directory control through NtQueryDirectoryFile and NtNotifyChangeDirectoryFile on a mounted
// volume with the scripted service: the listing message and the pattern its handle's first listing
// fixes, where a listing continues, the entries copied back, the single-name answer from the open
// files; watches kept by the driver, woken by the driver's own change reports, overflowing, and
// ended by the cleanup of their handle or by the unmount.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/locks.h"
#include "ops/change_report.h"
#include "platform/process.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

constexpr IO_STATUS_BLOCK kUntouched = {{STATUS_UNSUCCESSFUL}, 0xDEAD};
constexpr ULONG kListingLength = 512;

// A listing message as the service sees it.
struct DirectoryMessage {
    EventContext Header{};
    EventDirectory Directory{};
    std::u16string Name;
    std::u16string Pattern;
    bool NameTerminated = false;
    std::string Bytes;
};

DirectoryMessage ParseDirectory(const std::string& bytes) {
    DirectoryMessage message;
    message.Bytes = bytes;
    if (bytes.size() < EVENT_CONTEXT_FIXED_LENGTH) {
        ADD_FAILURE() << "a message shorter than the fixed part";
        return message;
    }
    std::memcpy(&message.Header, bytes.data(), EVENT_CONTEXT_HEADER_LENGTH);
    std::memcpy(&message.Directory, bytes.data() + EVENT_CONTEXT_HEADER_LENGTH,
                offsetof(EventDirectory, DirectoryName));
    const uint32_t n = message.Directory.DirectoryNameLength;
    const uint32_t m = message.Directory.SearchPatternLength;
    if (EVENT_DIRECTORY_NAME_OFFSET + n + 2 + m > bytes.size()) {
        ADD_FAILURE() << "the texts run past the message";
        return message;
    }
    message.Name.resize(n / 2);
    std::memcpy(message.Name.data(), bytes.data() + EVENT_DIRECTORY_NAME_OFFSET, n);
    char16_t terminator = u'?';
    std::memcpy(&terminator, bytes.data() + EVENT_DIRECTORY_NAME_OFFSET + n, 2);
    message.NameTerminated = terminator == u'\0';
    message.Pattern.resize(m / 2);
    std::memcpy(message.Pattern.data(), bytes.data() + EVENT_DIRECTORY_NAME_OFFSET + n + 2, m);
    return message;
}

// FILE_NAMES_INFORMATION entries, each on an 8-byte boundary.
std::string NamesEntries(const std::vector<std::u16string>& names) {
    std::string bytes;
    for (size_t i = 0; i < names.size(); ++i) {
        size_t start = bytes.size();
        FILE_NAMES_INFORMATION entry{};
        entry.FileNameLength = static_cast<ULONG>(names[i].size() * 2);
        bytes.append(reinterpret_cast<const char*>(&entry), offsetof(FILE_NAMES_INFORMATION, FileName));
        bytes.append(reinterpret_cast<const char*>(names[i].data()), names[i].size() * 2);
        if (i + 1 < names.size()) {
            bytes.resize((bytes.size() + 7) & ~size_t(7), '\0');
            ULONG next = static_cast<ULONG>(bytes.size() - start);
            std::memcpy(bytes.data() + start, &next, sizeof(next));
        }
    }
    return bytes;
}

std::string DirectoryReply(const EventContext& header, NTSTATUS status, uint32_t index, const std::string& entries,
                           uint64_t context = 0) {
    EventInformation reply{};
    reply.SerialNumber = header.SerialNumber;
    reply.Status = status;
    reply.Operation.DirectoryIndex = index;
    reply.Context = context;
    reply.BufferLength = static_cast<uint32_t>(entries.size());
    std::string bytes(reinterpret_cast<const char*>(&reply), EVENT_INFORMATION_HEADER_LENGTH);
    bytes += entries;
    if (bytes.size() < EVENT_INFORMATION_FIXED_LENGTH) {
        bytes.resize(EVENT_INFORMATION_FIXED_LENGTH, '\0');
    }
    return bytes;
}

std::u16string NameOf(const FILE_NOTIFY_INFORMATION* record) {
    return std::u16string(reinterpret_cast<const char16_t*>(record->FileName), record->FileNameLength / 2);
}

bool SameIo(const IO_STATUS_BLOCK& a, const IO_STATUS_BLOCK& b) {
    return a.Status == b.Status && a.Information == b.Information;
}

// What a listing of the application's returned.
struct Listing {
    NTSTATUS Status = STATUS_PENDING;
    IO_STATUS_BLOCK Io = kUntouched;
    std::string Bytes;  // the caller's whole buffer afterwards
};

struct ListingArgs {
    FILE_INFORMATION_CLASS Class = FileNamesInformation;
    const char16_t* Name = nullptr;
    BOOLEAN Single = FALSE;
    BOOLEAN Restart = FALSE;
    ULONG Length = kListingLength;
};

// An asynchronous request of the application's: its status block, buffer and event live in the
// application's memory.
struct AppRequest {
    PIO_STATUS_BLOCK Io = nullptr;
    char* Buffer = nullptr;
    HANDLE Event = nullptr;
    NTSTATUS Issued = STATUS_PENDING;

    bool Done() const { return !SameIo(*Io, kUntouched); }
    const FILE_NOTIFY_INFORMATION* Record() const { return reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(Buffer); }
};

// A directory request a driver builds itself (KernelMode, its own buffer) and sends to the volume;
// its completion is recorded and the request freed with this record.
struct KernelRequest {
    PIRP Irp = nullptr;
    std::atomic<int> Completions{0};
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    alignas(8) UCHAR Buffer[64] = {};

    KernelRequest(PFILE_OBJECT file, UCHAR minor, UCHAR flags, ULONG index = 0) {
        Irp = IoAllocateIrp(IoGetRelatedDeviceObject(file)->StackSize, FALSE);
        Irp->Tail.Overlay.Thread = PsGetCurrentThread();
        Irp->RequestorMode = KernelMode;
        Irp->UserBuffer = Buffer;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
        next->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
        next->MinorFunction = minor;
        next->Flags = flags;
        next->FileObject = file;
        next->Parameters.QueryDirectory.Length = sizeof(Buffer);
        next->Parameters.QueryDirectory.FileInformationClass = FileNamesInformation;
        next->Parameters.QueryDirectory.FileIndex = index;
        IoSetCompletionRoutine(Irp, Caught, this, TRUE, TRUE, TRUE);
    }
    ~KernelRequest() { IoFreeIrp(Irp); }
    KernelRequest(const KernelRequest&) = delete;
    KernelRequest& operator=(const KernelRequest&) = delete;

    static NTSTATUS NTAPI Caught(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<KernelRequest*>(context);
        self->Status = irp->IoStatus.Status;
        self->Information = irp->IoStatus.Information;
        self->Completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;  // the request stays for this record to free
    }
};

class DirectoryTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        ServiceReady();
        lister_ = std::make_unique<Actor>("lister", app_->Process());
    }
    void TearDown() override {
        lister_.reset();
        for (HANDLE event : events_) {
            app_->Close(event);
        }
        VolumeTest::TearDown();
    }

    // A directory opened through the service (its answer carries `context`): synchronous unless
    // asked otherwise.
    HANDLE OpenDirectory(std::u16string_view name, uint64_t context = 0, bool synchronous = true) {
        Program::OpenArgs args;
        args.Options = FILE_DIRECTORY_FILE;
        if (synchronous) {
            args.Options |= FILE_SYNCHRONOUS_IO_NONALERT;
        } else {
            args.Access = GENERIC_READ;
        }
        Program::Opened opened = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED, nullptr, context);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }
    HANDLE OpenFile(std::u16string_view name) {
        Program::Opened opened = OpenServed(name, {}, STATUS_SUCCESS, FILE_OPENED);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }
    // Creates a file (or, with `directory`, a directory) through the service.
    void CreateServed(std::u16string_view name, bool directory = false) {
        Program::OpenArgs args;
        args.Disposition = FILE_CREATE;
        if (directory) {
            args.Options |= FILE_DIRECTORY_FILE;
        }
        EXPECT_EQ(OpenServed(name, args, STATUS_SUCCESS, FILE_CREATED).Status, STATUS_SUCCESS);
    }

    // Starts a listing in a thread of the application; FinishListing tells how it ended.
    void StartListing(HANDLE handle, ListingArgs args) {
        listing_ = std::make_shared<Listing>();
        auto listing = listing_;
        Program* app = app_.get();
        lister_->Do([app, handle, args, listing] {
            auto* io = static_cast<PIO_STATUS_BLOCK>(app->Memory(sizeof(IO_STATUS_BLOCK)));
            *io = kUntouched;
            auto* buffer = static_cast<char*>(app->Memory(args.Length));
            std::memset(buffer, 0x5A, args.Length);
            PUNICODE_STRING name = nullptr;
            if (args.Name != nullptr) {
                std::u16string_view text(args.Name);
                name = static_cast<PUNICODE_STRING>(app->Memory(sizeof(UNICODE_STRING)));
                auto* chars = static_cast<PWCH>(app->Memory(text.size() * 2 + 2));
                std::memcpy(chars, text.data(), text.size() * 2);
                *name = UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                                       chars};
            }
            listing->Status = NtQueryDirectoryFile(handle, nullptr, nullptr, nullptr, io, buffer, args.Length,
                                                   args.Class, args.Single, name, args.Restart);
            listing->Io = *io;
            listing->Bytes.assign(buffer, args.Length);
        });
    }
    Listing FinishListing() {
        Settle();
        EXPECT_FALSE(lister_->Waiting()) << "the listing returned";
        return lister_->Waiting() ? Listing{} : *listing_;
    }
    // A listing the service answers with `entries` and the next position `index`; the message it
    // received comes back in `received`.
    Listing ListServed(HANDLE handle, ListingArgs args, const std::string& entries, uint32_t index,
                       DirectoryMessage* received = nullptr, NTSTATUS status = STATUS_SUCCESS) {
        StartListing(handle, args);
        std::string bytes = NextMessage();
        EXPECT_FALSE(bytes.empty()) << "the service got the listing";
        if (bytes.empty()) {
            return FinishListing();
        }
        DirectoryMessage message = ParseDirectory(bytes);
        if (received != nullptr) {
            *received = message;
        }
        // The service keeps the handle's context as it is.
        EXPECT_EQ(service_side_->Reply(DirectoryReply(message.Header, status, index, entries, message.Header.Context)),
                  STATUS_SUCCESS);
        ServiceReady();
        return FinishListing();
    }

    // An asynchronous watch of the application's on `handle`.
    AppRequest Watch(HANDLE handle, ULONG length, ULONG filter, BOOLEAN tree = FALSE) {
        platform::ProcessScope scope(app_->Process());
        AppRequest request;
        request.Io = static_cast<PIO_STATUS_BLOCK>(app_->Memory(sizeof(IO_STATUS_BLOCK)));
        *request.Io = kUntouched;
        request.Buffer = static_cast<char*>(app_->Memory(length == 0 ? 8 : length));
        auto* event = static_cast<PHANDLE>(app_->Memory(sizeof(HANDLE)));
        EXPECT_EQ(NtCreateEvent(event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        request.Event = *event;
        events_.push_back(request.Event);
        request.Issued = NtNotifyChangeDirectoryFile(handle, request.Event, nullptr, nullptr, request.Io,
                                                     request.Buffer, length, filter, tree);
        Settle();
        return request;
    }

    struct FCB* FcbOf(HANDLE handle) {
        return static_cast<struct CCB*>(FileOf(handle)->FsContext2)->Fcb;
    }
    struct CCB* CcbOf(HANDLE handle) { return static_cast<struct CCB*>(FileOf(handle)->FsContext2); }

    // Closes a handle in a thread of the application while the test answers its cleanup.
    void CloseServed(HANDLE handle) {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
        Actor closer("closer", app_->Process());
        closer.Do([this, handle] { app_->Close(handle); });
        std::string cleanup = NextMessage();
        ASSERT_FALSE(cleanup.empty());
        EXPECT_EQ(HeaderOf(cleanup).MajorFunction, IRP_MJ_CLEANUP);
        EventInformation reply{};
        reply.SerialNumber = HeaderOf(cleanup).SerialNumber;
        reply.Status = STATUS_SUCCESS;
        EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
        Settle();
        EXPECT_FALSE(closer.Waiting());
        NextMessage();  // the close notice
    }

    std::unique_ptr<Actor> lister_;
    std::shared_ptr<Listing> listing_;
    std::vector<HANDLE> events_;
};

// ---------------------------------------------------------------------------------------------
// Listings

// The handle's first listing fixes its pattern for good: a later pattern is ignored, and a handle
// whose first listing gave none never sends one.
TEST_F(DirectoryTest, TheFirstListingOfAHandleFixesItsPattern) {
    struct Case {
        const char* Name;
        const char16_t* First;
        const char16_t* Second;
        std::u16string Sent;
    };
    const Case cases[] = {
        {"a pattern first", u"*.txt", u"*.doc", u"*.txt"},
        {"no pattern first", nullptr, u"*.doc", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HANDLE directory = OpenDirectory(u"\\docs", 0x44);
        for (const char16_t* given : {c.First, c.Second}) {
            DirectoryMessage message;
            ListingArgs args;
            args.Class = FileBothDirectoryInformation;
            args.Name = given;
            Listing listing = ListServed(directory, args, {}, 0, &message, STATUS_NO_MORE_FILES);
            EXPECT_EQ(listing.Status, STATUS_NO_MORE_FILES);
            EXPECT_EQ(message.Header.MajorFunction, IRP_MJ_DIRECTORY_CONTROL);
            EXPECT_EQ(message.Header.MinorFunction, IRP_MN_QUERY_DIRECTORY);
            EXPECT_EQ(message.Header.Context, 0x44u);
            EXPECT_EQ(message.Directory.FileInformationClass, uint32_t(FileBothDirectoryInformation));
            EXPECT_EQ(message.Directory.BufferLength, kListingLength);
            EXPECT_EQ(message.Name, u"\\docs");
            EXPECT_EQ(message.Directory.DirectoryNameLength, 10u);
            EXPECT_TRUE(message.NameTerminated);
            EXPECT_EQ(message.Pattern, c.Sent);
            EXPECT_EQ(message.Directory.SearchPatternLength, c.Sent.size() * 2);
            EXPECT_EQ(message.Directory.SearchPatternOffset, c.Sent.empty() ? 0u : 10u);
            EXPECT_EQ(message.Header.Length, 176u + 10u + c.Sent.size() * 2);
            EXPECT_EQ(message.Bytes.size(), message.Header.Length);
        }
        CloseServed(directory);
    }
}

// A listing continues where the last reply said, starts over with SL_RESTART_SCAN and goes where a
// driver's request says with SL_INDEX_SPECIFIED. A reply longer than the caller's buffer fails the
// listing and moves nothing.
TEST_F(DirectoryTest, RestartAndIndexChooseWhereAListingContinues) {
    HANDLE directory = OpenDirectory(u"\\d");
    DirectoryMessage message;
    ListServed(directory, {}, NamesEntries({u"a"}), 5, &message);
    EXPECT_EQ(message.Directory.FileIndex, 0u) << "a new handle starts at the beginning";
    ListServed(directory, {}, NamesEntries({u"b"}), 9, &message);
    EXPECT_EQ(message.Directory.FileIndex, 5u);

    ListingArgs restart;
    restart.Restart = TRUE;
    ListServed(directory, restart, NamesEntries({u"a"}), 5, &message);
    EXPECT_EQ(message.Directory.FileIndex, 0u);
    EXPECT_EQ(message.Header.Flags, uint32_t(SL_RESTART_SCAN));

    ListingArgs small;
    small.Length = 24;
    Listing tooLong = ListServed(directory, small, NamesEntries({u"abcdefgh"}), 77, &message);
    EXPECT_EQ(tooLong.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(tooLong.Bytes, std::string(24, 0x5A)) << "nothing copied";
    ListServed(directory, {}, {}, 6, &message, STATUS_NO_MORE_FILES);
    EXPECT_EQ(message.Directory.FileIndex, 5u) << "the failed reply moved nothing";

    // A driver's own request names its position.
    KernelRequest kernel(FileOf(directory), IRP_MN_QUERY_DIRECTORY, SL_INDEX_SPECIFIED | SL_RESTART_SCAN, 42);
    PIRP irp = kernel.Irp;
    EXPECT_EQ(IoCallDriver(mount_->Volume, irp), STATUS_PENDING);
    message = ParseDirectory(NextMessage());
    EXPECT_EQ(message.Directory.FileIndex, 42u) << "the index given wins over the restart";
    std::string entries = NamesEntries({u"z"});
    EXPECT_EQ(service_side_->Reply(DirectoryReply(message.Header, STATUS_SUCCESS, 43, entries)), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(kernel.Completions.load(), 1);
    EXPECT_EQ(kernel.Status, STATUS_SUCCESS);
    EXPECT_EQ(kernel.Information, entries.size());
    EXPECT_EQ(std::memcmp(kernel.Buffer, entries.data(), entries.size()), 0);
    EXPECT_EQ(irp->MdlAddress, nullptr) << "the MDL the driver made for the buffer is gone";
    ServiceReady();
    ListServed(directory, {}, {}, 0, &message, STATUS_NO_MORE_FILES);
    EXPECT_EQ(message.Directory.FileIndex, 43u);
}

// Directory requests need a handle of a file or directory of the volume, and one of the two kinds.
TEST_F(DirectoryTest, RequestsWithoutAFileHandleOrOfAnotherKindAreRefused) {
    HANDLE volume = OpenUnserved(u"").Handle;
    StartListing(volume, {});
    Listing listing = FinishListing();
    EXPECT_EQ(listing.Status, STATUS_INVALID_PARAMETER) << "a volume handle has no directory";
    AppRequest watch = Watch(volume, 64, FILE_NOTIFY_CHANGE_FILE_NAME);
    EXPECT_EQ(watch.Issued, STATUS_INVALID_PARAMETER);

    HANDLE directory = OpenDirectory(u"\\d");
    KernelRequest other(FileOf(directory), 0x03, 0);
    EXPECT_EQ(IoCallDriver(mount_->Volume, other.Irp), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other.Completions.load(), 1);
    EXPECT_EQ(other.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(NextMessage().empty()) << "the service heard of none of them";
}

// The reply's entries reach the caller's buffer, the rest of which is zeroed, whether the driver
// locks the caller's pages itself or the I/O manager gives it an MDL (a volume with direct I/O);
// the reply's context becomes the handle's.
TEST_F(DirectoryTest, TheRepliesEntriesReachTheCallersBuffer) {
    for (ULONG deviceFlags : {0ul, static_cast<unsigned long>(DO_DIRECT_IO)}) {
        SCOPED_TRACE(deviceFlags);
        mount_->Volume->Flags = (mount_->Volume->Flags & ~ULONG(DO_DIRECT_IO)) | deviceFlags;
        HANDLE directory = OpenDirectory(u"\\d");
        std::string entries = NamesEntries({u"first.txt", u"second"});
        StartListing(directory, {});
        DirectoryMessage message = ParseDirectory(NextMessage());
        EXPECT_EQ(service_side_->Reply(DirectoryReply(message.Header, STATUS_SUCCESS, 2, entries, 0x99)),
                  STATUS_SUCCESS);
        ServiceReady();
        Listing listing = FinishListing();
        EXPECT_EQ(listing.Status, STATUS_SUCCESS);
        EXPECT_TRUE(SameIo(listing.Io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, entries.size()}));
        std::string expected = entries + std::string(kListingLength - entries.size(), '\0');
        EXPECT_EQ(listing.Bytes, expected);
        EXPECT_EQ(CcbOf(directory)->UserContext, 0x99u);
        ListServed(directory, {}, {}, 0, &message, STATUS_NO_MORE_FILES);
        EXPECT_EQ(message.Header.Context, 0x99u);
        CloseServed(directory);
    }
    mount_->Volume->Flags &= ~ULONG(DO_DIRECT_IO);
}

// With the single-name option, a one-entry names listing of a name open on the volume is answered
// from the open files: the name as the open file spells it, the entry's size as information, no
// message. Whatever the open files cannot answer goes to the service.
TEST_F(DirectoryTest, ASingleNameListingOfAnOpenNameIsAnsweredWithoutTheService) {
    HANDLE root = OpenDirectory(u"\\");
    HANDLE directory = OpenDirectory(u"\\Dir");
    OpenFile(u"\\Dir\\Report.TXT");
    OpenFile(u"\\Dir\\Sub\\deep.txt");
    OpenFile(u"\\Top.txt");

    struct Case {
        const char* Name;
        bool Option;
        HANDLE Handle;
        const char16_t* Pattern;
        BOOLEAN Single;
        ULONG Length;
        NTSTATUS Local;  // STATUS_PENDING: the service answers
        std::u16string Answer;
    };
    const Case cases[] = {
        {"an open file", true, directory, u"Report.TXT", TRUE, 64, STATUS_SUCCESS, u"Report.TXT"},
        {"a directory above an open file", true, directory, u"Sub", TRUE, 64, STATUS_SUCCESS, u"Sub"},
        {"in the root", true, root, u"Top.txt", TRUE, 64, STATUS_SUCCESS, u"Top.txt"},
        {"just room for the entry", true, directory, u"Sub", TRUE, 6 + 15, STATUS_SUCCESS, u"Sub"},
        {"a buffer too small", true, directory, u"Report.TXT", TRUE, 20 + 14, STATUS_BUFFER_OVERFLOW, u""},
        {"a name nobody has open", true, directory, u"Other.txt", TRUE, 64, STATUS_PENDING, u""},
        {"a name spelled otherwise", true, directory, u"report.txt", TRUE, 64, STATUS_PENDING, u""},
        {"part of an open name", true, directory, u"Repo", TRUE, 64, STATUS_PENDING, u""},
        {"more than one entry asked for", true, directory, u"Report.TXT", FALSE, 64, STATUS_PENDING, u""},
        {"the option off", false, directory, u"Report.TXT", TRUE, 64, STATUS_PENDING, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        mount_->Dcb->OptimizeSingleNameSearch = c.Option;
        ListingArgs args;
        args.Name = c.Pattern;
        args.Single = c.Single;
        args.Length = c.Length;
        if (c.Local == STATUS_PENDING) {
            DirectoryMessage message;
            Listing listing = ListServed(c.Handle, args, NamesEntries({u"x"}), 1, &message);
            EXPECT_EQ(listing.Status, STATUS_SUCCESS);
            EXPECT_EQ(message.Header.Flags, c.Single ? uint32_t(SL_RETURN_SINGLE_ENTRY) : 0u);
            continue;
        }
        StartListing(c.Handle, args);
        Listing listing = FinishListing();
        EXPECT_TRUE(NextMessage().empty()) << "the service heard nothing";
        EXPECT_EQ(listing.Status, c.Local);
        if (c.Local != STATUS_SUCCESS) {
            EXPECT_TRUE(SameIo(listing.Io, IO_STATUS_BLOCK{{c.Local}, 0}));
            continue;
        }
        const ULONG size = offsetof(FILE_NAMES_INFORMATION, FileName) + c.Answer.size() * 2;
        EXPECT_TRUE(SameIo(listing.Io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, size}));
        FILE_NAMES_INFORMATION entry{};
        std::memcpy(&entry, listing.Bytes.data(), offsetof(FILE_NAMES_INFORMATION, FileName));
        EXPECT_EQ(entry.NextEntryOffset, 0u);
        EXPECT_EQ(entry.FileIndex, 0u);
        EXPECT_EQ(entry.FileNameLength, c.Answer.size() * 2);
        std::u16string name(c.Answer.size(), u'\0');
        std::memcpy(name.data(), listing.Bytes.data() + offsetof(FILE_NAMES_INFORMATION, FileName),
                    c.Answer.size() * 2);
        EXPECT_EQ(name, c.Answer);
    }
    for (const char16_t* name : {u"\\Dir\\Report.TXT", u"\\Dir\\Sub\\deep.txt", u"\\Top.txt"}) {
        struct FCB* fcb = FindFcb(name);
        ASSERT_NE(fcb, nullptr);
        EXPECT_EQ(fcb->RefCount, 1) << "the lookups gave their references back";
    }
}

// The open files cannot answer while the volume's resource is busy: the listing goes to the
// service instead of waiting.
TEST_F(DirectoryTest, ASingleNameListingDoesNotWaitForABusyVolume) {
    mount_->Dcb->OptimizeSingleNameSearch = TRUE;
    HANDLE directory = OpenDirectory(u"\\Dir");
    OpenFile(u"\\Dir\\open.txt");
    Actor holder("holder");
    holder.Do([this] { LockVcb(mount_->Vcb, FALSE, "DirectoryTest:1"); });
    ListingArgs args;
    args.Name = u"open.txt";
    args.Single = TRUE;
    DirectoryMessage message;
    Listing listing = ListServed(directory, args, NamesEntries({u"open.txt"}), 1, &message);
    EXPECT_EQ(listing.Status, STATUS_SUCCESS);
    EXPECT_EQ(message.Pattern, u"open.txt");
    holder.Do([this] { UnlockVcb(mount_->Vcb); });
}

// ---------------------------------------------------------------------------------------------
// Watches

TEST_F(DirectoryTest, AWatchOfADirectoryStaysWithTheDriverAndOneOfAFileIsRefused) {
    HANDLE file = OpenFile(u"\\plain.txt");
    AppRequest refused = Watch(file, 64, FILE_NOTIFY_CHANGE_FILE_NAME);
    EXPECT_EQ(refused.Issued, STATUS_INVALID_PARAMETER);

    HANDLE directory = OpenDirectory(u"\\d", 0, false);
    AppRequest watch = Watch(directory, 64, FILE_NOTIFY_CHANGE_FILE_NAME);
    EXPECT_EQ(watch.Issued, STATUS_PENDING);
    EXPECT_FALSE(watch.Done());
    EXPECT_TRUE(NextMessage().empty()) << "the service hears nothing of watches";
    EXPECT_FALSE(IsListEmpty(&mount_->Vcb->DirNotifyList));
}

// The driver's own reports of what its creates (and the cleanups of files deleted on close) did
// wake the watches that asked for that kind of change, with the name below the watched directory.
TEST_F(DirectoryTest, WatchersAreWokenByTheDriversCreatesAndDeletes) {
    struct Case {
        const char* Name;
        std::u16string Watched;
        ULONG Filter;
        BOOLEAN Tree;
        std::u16string Made;
        bool MadeDirectory;
        std::u16string Expected;  // empty: not woken
    };
    const Case cases[] = {
        {"a file in the directory", u"\\a", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, u"\\a\\b.txt", false, u"b.txt"},
        {"a directory is no file", u"\\a", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, u"\\a\\sub0", true, u""},
        {"a directory in the directory", u"\\a", FILE_NOTIFY_CHANGE_DIR_NAME, FALSE, u"\\a\\sub", true, u"sub"},
        {"deeper, not watched as a tree", u"\\", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, u"\\a\\c.txt", false, u""},
        {"deeper, watched as a tree", u"\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, u"\\a\\d.txt", false,
         u"a\\d.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // One handle, one watch: its first request fixed the filter, so each case has its own.
        HANDLE handle = OpenDirectory(c.Watched, 0, false);
        AppRequest watch = Watch(handle, 256, c.Filter, c.Tree);
        ASSERT_EQ(watch.Issued, STATUS_PENDING);
        CreateServed(c.Made, c.MadeDirectory);
        EXPECT_EQ(watch.Done(), !c.Expected.empty());
        if (!c.Expected.empty()) {
            EXPECT_TRUE(SameIo(*watch.Io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 12 + c.Expected.size() * 2}));
            EXPECT_EQ(watch.Record()->Action, ULONG(FILE_ACTION_ADDED));
            EXPECT_EQ(NameOf(watch.Record()), c.Expected);
        }
        CloseServed(handle);
    }

    // A file opened for deletion on close is reported removed when its handle's cleanup is done.
    HANDLE watched = OpenDirectory(u"\\a", 0, false);
    AppRequest watch = Watch(watched, 256, FILE_NOTIFY_CHANGE_FILE_NAME);
    Program::OpenArgs deleter;
    deleter.Access = DELETE | SYNCHRONIZE;
    deleter.Options |= FILE_DELETE_ON_CLOSE;
    Program::Opened doomed = OpenServed(u"\\a\\gone.txt", deleter, STATUS_SUCCESS, FILE_OPENED);
    ASSERT_EQ(doomed.Status, STATUS_SUCCESS);
    EXPECT_FALSE(watch.Done()) << "an open is no change";
    CloseServed(doomed.Handle);
    ASSERT_TRUE(watch.Done());
    EXPECT_EQ(watch.Record()->Action, ULONG(FILE_ACTION_REMOVED));
    EXPECT_EQ(NameOf(watch.Record()), u"gone.txt");
}

// Changes that come while no request waits are kept for the next one; when they do not fit the
// watch's buffer (sized by its first request) they are lost, and the next request learns it.
TEST_F(DirectoryTest, AWatchersBufferOverflows) {
    HANDLE directory = OpenDirectory(u"\\a", 0, false);
    AppRequest first = Watch(directory, 32, FILE_NOTIFY_CHANGE_FILE_NAME);
    CreateServed(u"\\a\\f1");
    ASSERT_TRUE(first.Done());
    EXPECT_EQ(NameOf(first.Record()), u"f1");

    CreateServed(u"\\a\\f2");
    AppRequest kept = Watch(directory, 32, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_TRUE(kept.Done()) << "the kept change, at once";
    EXPECT_TRUE(SameIo(*kept.Io, IO_STATUS_BLOCK{{STATUS_SUCCESS}, 16}));
    EXPECT_EQ(NameOf(kept.Record()), u"f2");

    for (const char16_t* name : {u"\\a\\f3", u"\\a\\f4", u"\\a\\f5"}) {
        CreateServed(name);
    }
    AppRequest overflowed = Watch(directory, 32, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_TRUE(overflowed.Done());
    EXPECT_TRUE(SameIo(*overflowed.Io, IO_STATUS_BLOCK{{STATUS_NOTIFY_ENUM_DIR}, 0}));

    AppRequest after = Watch(directory, 32, FILE_NOTIFY_CHANGE_FILE_NAME);
    EXPECT_FALSE(after.Done()) << "the loss was told once";
    CreateServed(u"\\a\\f6");
    ASSERT_TRUE(after.Done());
    EXPECT_EQ(NameOf(after.Record()), u"f6");
}

// The cleanup of a handle ends its own pending watch, not another handle's watch of the same
// directory.
TEST_F(DirectoryTest, TheCleanupOfAHandleEndsItsWatch) {
    HANDLE closing = OpenDirectory(u"\\a", 0, false);
    HANDLE staying = OpenDirectory(u"\\a", 0, false);
    AppRequest ended = Watch(closing, 64, FILE_NOTIFY_CHANGE_FILE_NAME);
    AppRequest kept = Watch(staying, 64, FILE_NOTIFY_CHANGE_FILE_NAME);
    CloseServed(closing);
    ASSERT_TRUE(ended.Done());
    EXPECT_TRUE(SameIo(*ended.Io, IO_STATUS_BLOCK{{STATUS_NOTIFY_CLEANUP}, 0}));
    EXPECT_FALSE(kept.Done());
    CreateServed(u"\\a\\new");
    ASSERT_TRUE(kept.Done());
    EXPECT_EQ(NameOf(kept.Record()), u"new");
}

TEST_F(DirectoryTest, TheUnmountEndsAPendingWatch) {
    HANDLE directory = OpenDirectory(u"\\a", 0, false);
    AppRequest watch = Watch(directory, 64, FILE_NOTIFY_CHANGE_FILE_NAME, TRUE);
    ASSERT_EQ(watch.Issued, STATUS_PENDING);
    Unmount(mount_);
    mount_ = nullptr;
    Settle();
    ASSERT_TRUE(watch.Done());
    EXPECT_TRUE(SameIo(*watch.Io, IO_STATUS_BLOCK{{STATUS_NOTIFY_CLEANUP}, 0}));
}

// A report names the changed path from the last backslash before its final character: \a\b.txt is
// b.txt in \a (offset 6 bytes); the root itself (offset 0) lies in no directory a watch could see.
TEST_F(DirectoryTest, AReportNamesWhatFollowsTheLastBackslash) {
    struct Case {
        const char* Name;
        std::u16string Watched;
        std::u16string Path;
        std::u16string Expected;  // empty: not woken
    };
    const Case cases[] = {
        {"a file in a directory", u"\\a", u"\\a\\b.txt", u"b.txt"},
        {"the root", u"\\", u"\\", u""},
        {"a file in the root", u"\\", u"\\x", u"x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HANDLE directory = OpenDirectory(c.Watched, 0, false);
        AppRequest watch = Watch(directory, 64, FILE_NOTIFY_CHANGE_FILE_NAME);
        std::u16string path = c.Path;
        UNICODE_STRING changed{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                               reinterpret_cast<PWCH>(path.data())};
        PivraReportPathChange(FcbOf(directory), &changed, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_MODIFIED);
        EXPECT_EQ(watch.Done(), !c.Expected.empty());
        if (watch.Done()) {
            EXPECT_EQ(NameOf(watch.Record()), c.Expected);
            EXPECT_EQ(watch.Record()->Action, ULONG(FILE_ACTION_MODIFIED));
        }
        CloseServed(directory);
    }
}

// ---------------------------------------------------------------------------------------------
// Concurrency

class DirectoryConcurrencyTest : public DirectoryTest {};

// Two first listings of one asynchronous handle at once, let go together: one of them fixes the
// pattern, and both messages carry it. A few rounds, each with a new handle.
TEST_F(DirectoryConcurrencyTest, TwoFirstListingsOfOneHandleFixOnePattern) {
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        HANDLE directory = OpenDirectory(u"\\d", 0, false);
        struct FCB* fcb = FcbOf(directory);
        Actor holder("holder");
        holder.Do([fcb] { LockFcb(fcb, TRUE, "DirectoryConcurrencyTest:1"); });
        std::vector<std::unique_ptr<Actor>> listers;
        NTSTATUS issued[2] = {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL};
        const char16_t* patterns[] = {u"*.one", u"*.two"};
        for (int i = 0; i < 2; ++i) {
            listers.push_back(std::make_unique<Actor>("lister", app_->Process()));
            Program* app = app_.get();
            listers.back()->Do([app, directory, &issued, i, pattern = patterns[i]] {
                auto* io = static_cast<PIO_STATUS_BLOCK>(app->Memory(sizeof(IO_STATUS_BLOCK)));
                auto* buffer = app->Memory(kListingLength);
                std::u16string_view text(pattern);
                auto* name = static_cast<PUNICODE_STRING>(app->Memory(sizeof(UNICODE_STRING)));
                auto* chars = static_cast<PWCH>(app->Memory(text.size() * 2));
                std::memcpy(chars, text.data(), text.size() * 2);
                *name = UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                                       chars};
                issued[i] = NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, io, buffer, kListingLength,
                                                 FileNamesInformation, FALSE, name, FALSE);
            });
        }
        holder.Do([fcb] { UnlockFcb(fcb); });
        Settle();
        std::vector<std::u16string> sent;
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(listers[i]->Waiting());
            EXPECT_EQ(issued[i], STATUS_PENDING);
            DirectoryMessage message = ParseDirectory(NextMessage());
            sent.push_back(message.Pattern);
            EXPECT_EQ(service_side_->Reply(DirectoryReply(message.Header, STATUS_NO_MORE_FILES, 0, {})),
                      STATUS_SUCCESS);
            ServiceReady();
        }
        Settle();
        EXPECT_EQ(sent[0], sent[1]);
        std::u16string fixed(reinterpret_cast<const char16_t*>(CcbOf(directory)->SearchPattern),
                             CcbOf(directory)->SearchPatternSize / 2);
        EXPECT_EQ(sent[0], fixed);
        CloseServed(directory);
    }
}

}  // namespace
