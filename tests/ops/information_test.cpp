// Query and set information on a mounted volume through the application's calls, with the scripted
// service: the position and the name answered by the driver with their buffer rules, the reserved
// files, FileAllInformation's position, the set message and its reply, the end of a mapped file,
// renames within and across directories and relative to a directory handle with their change
// reports, the handles open below a renamed directory, and delete dispositions of a running image.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/fcb.h"
#include "platform/fault.h"
#include "platform/process.h"
#include "platform/sections.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;
using platform::sections::Routine;

constexpr char kFill = '\xCC';

template <typename T>
std::string BytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename T>
T Read(const std::string& bytes, size_t offset = 0) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

std::string Utf16(std::u16string_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

std::u16string Text16(const std::string& bytes, size_t offset, size_t length) {
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + offset, length);
    return text;
}

std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

// A rename or link record: the structure's fixed part, then the name.
std::string RenameRecord(std::u16string_view name, HANDLE root = nullptr, BOOLEAN replace = FALSE) {
    FILE_RENAME_INFORMATION info{};
    info.ReplaceIfExists = replace;
    info.RootDirectory = root;
    info.FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    std::string bytes(reinterpret_cast<const char*>(&info), offsetof(FILE_RENAME_INFORMATION, FileName));
    bytes += Utf16(name);
    if (bytes.size() < sizeof(FILE_RENAME_INFORMATION)) {
        bytes.resize(sizeof(FILE_RENAME_INFORMATION), '\0');
    }
    return bytes;
}

// A set-information message as the service reads it.
struct SetMessage {
    EventContext Header{};
    uint32_t Class = 0;
    uint32_t BufferLength = 0;
    uint32_t BufferOffset = 0;
    std::u16string Path;
    bool PathTerminated = false;
    std::string Information;  // from BufferOffset to the end of the message

    // The target block of a rename or link.
    uint8_t Replace() const { return static_cast<uint8_t>(Information[0]); }
    std::u16string Target() const {
        return Text16(Information, EVENT_SET_TARGET_NAME_OFFSET, Read<uint32_t>(Information, 4));
    }
};

SetMessage ParseSet(const std::string& bytes) {
    SetMessage message;
    std::memcpy(&message.Header, bytes.data(), EVENT_CONTEXT_HEADER_LENGTH);
    message.Class = Read<uint32_t>(bytes, 40);
    message.BufferLength = Read<uint32_t>(bytes, 44);
    message.BufferOffset = Read<uint32_t>(bytes, 48);
    uint32_t nameLength = Read<uint32_t>(bytes, 52);
    message.Path = Text16(bytes, EVENT_SET_INFORMATION_NAME_OFFSET, nameLength);
    message.PathTerminated = Read<uint16_t>(bytes, EVENT_SET_INFORMATION_NAME_OFFSET + nameLength) == 0;
    if (message.BufferOffset <= bytes.size()) {
        message.Information = bytes.substr(message.BufferOffset);
    }
    return message;
}

// An answer of the service with `data` after the fixed part.
std::string Answer(const EventContext& header, NTSTATUS status, const std::string& data = {}, uint64_t context = 0,
                   uint8_t deletePending = 0) {
    EventInformation reply{};
    reply.SerialNumber = header.SerialNumber;
    reply.Status = status;
    reply.Context = context;
    reply.BufferLength = static_cast<uint32_t>(data.size());
    reply.Operation.DeletePending = deletePending;
    std::string bytes(std::max<size_t>(EVENT_INFORMATION_HEADER_LENGTH + data.size(), EVENT_INFORMATION_FIXED_LENGTH),
                      '\0');
    std::memcpy(bytes.data(), &reply, EVENT_INFORMATION_HEADER_LENGTH);
    std::memcpy(bytes.data() + EVENT_INFORMATION_HEADER_LENGTH, data.data(), data.size());
    return bytes;
}

// What an information call returned to the application.
struct CallResult {
    NTSTATUS Status = STATUS_PENDING;
    IO_STATUS_BLOCK Io{};
    std::string Buffer;  // a query's buffer
};

// An information call of the application's in a thread of its own, so that the test can play the
// service while the call waits for it. A kernel-mode call (the Zw form) uses the same handle, from
// the application's thread, with buffers outside its memory.
class AppCall {
public:
    AppCall(Program& app, std::function<void(CallResult&)> call)
        : actor_(std::make_unique<Actor>("caller", app.Process())), result_(std::make_shared<CallResult>()) {
        auto result = result_;
        actor_->Do([call = std::move(call), result] { call(*result); });
    }
    bool Done() const { return !actor_->Waiting(); }
    const CallResult& Result() const { return *result_; }

private:
    std::unique_ptr<Actor> actor_;
    std::shared_ptr<CallResult> result_;
};

class InformationTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        ServiceReady();
        platform::sections::Take();
    }
    // What the test left mapped goes first, so that the memory manager lets go of the files before
    // the volume unmounts.
    void TearDown() override {
        for (PVOID view : views_) {
            platform::ProcessScope scope(app_->Process());
            NtUnmapViewOfSection(NtCurrentProcess(), view);
        }
        for (HANDLE section : sections_) {
            app_->Close(section);
        }
        platform::sections::Trim();
        Settle();
        VolumeTest::TearDown();
    }

    // Opens `name` with the service's success (and `context` as its value for the handle).
    HANDLE OpenFile(std::u16string_view name, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
                    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, uint64_t context = 0) {
        Program::OpenArgs args;
        args.Access = access;
        args.Options = options;
        args.Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        Program::Opened opened = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED, nullptr, context);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS) << Narrow(name);
        return opened.Handle;
    }
    // Opens a directory; without DELETE access by default, so that a rename's open of its target
    // directory, which does not share delete, may open it too.
    HANDLE OpenDirectory(std::u16string_view name, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE) {
        return OpenFile(name, access, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
    }

    AppCall StartSet(HANDLE handle, FILE_INFORMATION_CLASS kind, std::string bytes, KPROCESSOR_MODE mode = UserMode) {
        return AppCall(*app_, [handle, kind, bytes = std::move(bytes), mode](CallResult& result) {
            if (mode == KernelMode) {
                std::string buffer = bytes;
                result.Status = ZwSetInformationFile(handle, &result.Io, buffer.data(),
                                                     static_cast<ULONG>(buffer.size()), kind);
                return;
            }
            auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
            auto* buffer = static_cast<char*>(platform::AllocateUserMemory(bytes.size() + 1));
            std::memcpy(buffer, bytes.data(), bytes.size());
            result.Status = NtSetInformationFile(handle, io, buffer, static_cast<ULONG>(bytes.size()), kind);
            result.Io = *io;
        });
    }
    AppCall StartQuery(HANDLE handle, FILE_INFORMATION_CLASS kind, ULONG length, KPROCESSOR_MODE mode = UserMode) {
        return AppCall(*app_, [handle, kind, length, mode](CallResult& result) {
            if (mode == KernelMode) {
                result.Buffer.assign(length, kFill);
                result.Status = ZwQueryInformationFile(handle, &result.Io, result.Buffer.data(), length, kind);
                return;
            }
            auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
            auto* buffer = static_cast<char*>(platform::AllocateUserMemory(length + 1));
            std::memset(buffer, kFill, length);
            result.Status = NtQueryInformationFile(handle, io, buffer, length, kind);
            result.Io = *io;
            result.Buffer.assign(buffer, length);
        });
    }
    // A call the driver answers without the service.
    CallResult Finished(const AppCall& call) {
        Settle();
        EXPECT_TRUE(call.Done()) << "the call returned";
        return call.Result();
    }
    CallResult Set(HANDLE handle, FILE_INFORMATION_CLASS kind, std::string bytes, KPROCESSOR_MODE mode = UserMode) {
        return Finished(StartSet(handle, kind, std::move(bytes), mode));
    }
    CallResult Query(HANDLE handle, FILE_INFORMATION_CLASS kind, ULONG length, KPROCESSOR_MODE mode = UserMode) {
        return Finished(StartQuery(handle, kind, length, mode));
    }

    // The next message, which must be there.
    std::string Expect(UCHAR major) {
        std::string message = NextMessage();
        EXPECT_FALSE(message.empty()) << "a message of major function " << int(major) << " reached the service";
        if (!message.empty()) {
            EXPECT_EQ(HeaderOf(message).MajorFunction, major);
        }
        return message;
    }
    void Reply(const std::string& answer) {
        EXPECT_EQ(service_side_->Reply(answer), STATUS_SUCCESS);
        Settle();
    }
    // Answers the next set message with success (and `data`, `deletePending`); returns it.
    SetMessage ServeSet(NTSTATUS status = STATUS_SUCCESS, const std::string& data = {}, uint64_t context = 0,
                        uint8_t deletePending = 0) {
        std::string bytes = Expect(IRP_MJ_SET_INFORMATION);
        if (bytes.empty()) {
            return {};
        }
        SetMessage message = ParseSet(bytes);
        Reply(Answer(message.Header, status, data, context, deletePending));
        return message;
    }
    // Answers the next create (the target directory of a rename) with success.
    CreateMessage ServeCreate() {
        std::string bytes = Expect(IRP_MJ_CREATE);
        if (bytes.empty()) {
            return {};
        }
        CreateMessage message = ParseCreate(bytes);
        EXPECT_EQ(service_side_->Reply(CreateReply(message, STATUS_SUCCESS, FILE_DOES_NOT_EXIST)), STATUS_SUCCESS);
        Settle();
        return message;
    }
    // Answers the next cleanup (of a rename's target directory) and takes the close notice after it.
    void ServeCleanup() {
        Reply(Answer(HeaderOf(Expect(IRP_MJ_CLEANUP)), STATUS_SUCCESS));
        Expect(IRP_MJ_CLOSE);
    }

    // A watch of the directory open as `directory`, through the notify package as the driver's
    // directory control makes one, with a request parked on it.
    RecordedIrp& Watch(HANDLE directory, ULONG filter, bool tree) {
        PFILE_OBJECT file = FileOf(directory);
        auto* ccb = static_cast<struct CCB*>(file->FsContext2);
        if (watched_.find(ccb) == watched_.end()) {
            UNICODE_STRING& name = ccb->Fcb->FileName;
            watched_[ccb] = std::make_unique<STRING>(
                STRING{name.Length, name.Length, reinterpret_cast<PCHAR>(name.Buffer)});
        }
        RecordedIrp& irp = NewIrp(directory, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp.Irp);
        sp->Parameters.NotifyDirectory.Length = sizeof(irp.Buffer);
        sp->Parameters.NotifyDirectory.CompletionFilter = filter;
        irp.Irp->Flags |= IRP_BUFFERED_IO | IRP_INPUT_OPERATION;  // the records go to its system buffer
        FsRtlNotifyFullChangeDirectory(mount_->Vcb->NotifySync, &mount_->Vcb->DirNotifyList, ccb,
                                       watched_[ccb].get(), tree, FALSE, filter, irp.Irp, nullptr, nullptr);
        return irp;
    }
    // The records a completed watch request received.
    static std::vector<std::pair<ULONG, std::u16string>> Records(const RecordedIrp& irp) {
        std::vector<std::pair<ULONG, std::u16string>> records;
        if (irp.Completions.load() == 0 || irp.Status.load() != STATUS_SUCCESS) {
            return records;
        }
        std::string bytes(reinterpret_cast<const char*>(irp.Buffer), irp.Information.load());
        for (size_t at = 0; at + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= bytes.size();) {
            auto record = Read<FILE_NOTIFY_INFORMATION>(bytes, at);
            records.emplace_back(record.Action,
                                 Text16(bytes, at + offsetof(FILE_NOTIFY_INFORMATION, FileName), record.FileNameLength));
            if (record.NextEntryOffset == 0) {
                break;
            }
            at += record.NextEntryOffset;
        }
        return records;
    }
    // Every record the watch has for the handle: the parked request's, then what the watch kept.
    std::vector<std::pair<ULONG, std::u16string>> Changes(HANDLE directory, RecordedIrp& first, ULONG filter,
                                                          bool tree) {
        auto records = Records(first);
        RecordedIrp& more = Watch(directory, filter, tree);
        auto kept = Records(more);
        records.insert(records.end(), kept.begin(), kept.end());
        return records;
    }

    PSECTION_OBJECT_POINTERS PointersOf(HANDLE handle) { return FileOf(handle)->SectionObjectPointer; }

    // Creates a section on `file` in a thread of the application's, the test answering the size
    // query with `size`.
    HANDLE CreateSection(HANDLE file, LONGLONG size, ULONG protection, ULONG attributes) {
        auto section = std::make_shared<HANDLE>(nullptr);
        auto status = std::make_shared<NTSTATUS>(STATUS_PENDING);
        Actor creator("mapper", app_->Process());
        creator.Do([=] {
            auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
            *status = NtCreateSection(handle, SECTION_ALL_ACCESS, nullptr, nullptr, protection, attributes, file);
            *section = NT_SUCCESS(*status) ? *handle : nullptr;
        });
        std::string query = Expect(IRP_MJ_QUERY_INFORMATION);
        FILE_STANDARD_INFORMATION standard{};
        standard.AllocationSize.QuadPart = size;
        standard.EndOfFile.QuadPart = size;
        standard.NumberOfLinks = 1;
        if (!query.empty()) {
            Reply(Answer(HeaderOf(query), STATUS_SUCCESS, BytesOf(standard)));
        }
        EXPECT_FALSE(creator.Waiting());
        EXPECT_EQ(*status, STATUS_SUCCESS);
        if (*section != nullptr) {
            sections_.push_back(*section);
        }
        return *section;
    }
    PVOID Map(HANDLE section, ULONG protection) {
        platform::ProcessScope scope(app_->Process());
        auto* address = static_cast<PVOID*>(platform::AllocateUserMemory(sizeof(PVOID)));
        auto* viewSize = static_cast<PSIZE_T>(platform::AllocateUserMemory(sizeof(SIZE_T)));
        NTSTATUS status =
            NtMapViewOfSection(section, NtCurrentProcess(), address, 0, 0, nullptr, viewSize, ViewUnmap, 0, protection);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (NT_SUCCESS(status)) {
            views_.push_back(*address);
        }
        return NT_SUCCESS(status) ? *address : nullptr;
    }
    void UnmapAll() {
        for (PVOID view : views_) {
            platform::ProcessScope scope(app_->Process());
            EXPECT_EQ(NtUnmapViewOfSection(NtCurrentProcess(), view), STATUS_SUCCESS);
        }
        views_.clear();
        for (HANDLE section : sections_) {
            EXPECT_EQ(app_->Close(section), STATUS_SUCCESS);
        }
        sections_.clear();
    }

    std::vector<PVOID> views_;
    std::vector<HANDLE> sections_;
    std::map<struct CCB*, std::unique_ptr<STRING>> watched_;
};

// ---------------------------------------------------------------------------------------------
// Queries the driver answers

// The position of an asynchronous handle (a synchronous one's is the I/O manager's) comes from its
// file object: a buffer too short for it is refused (only a kernel-mode caller can send one), a
// negative position is no answer; none of it reaches the service.
TEST_F(InformationTest, ThePositionIsAnsweredFromTheFileObject) {
    HANDLE handle = OpenFile(u"\\p", GENERIC_READ | GENERIC_WRITE | DELETE, 0);
    struct Case {
        LONGLONG Position;
        ULONG Length;
        KPROCESSOR_MODE Mode;
        NTSTATUS Expected;
        ULONG_PTR Information;
    };
    const Case cases[] = {
        {1234, 8, UserMode, STATUS_SUCCESS, 8},
        {1234, 7, KernelMode, STATUS_INFO_LENGTH_MISMATCH, 0},
        {1234, 8, KernelMode, STATUS_SUCCESS, 8},
        {-5, 8, UserMode, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        FileOf(handle)->CurrentByteOffset.QuadPart = c.Position;
        CallResult result = Query(handle, FilePositionInformation, c.Length, c.Mode);
        EXPECT_EQ(result.Status, c.Expected) << c.Position << " " << c.Length;
        if (NT_SUCCESS(c.Expected)) {
            EXPECT_EQ(result.Io.Information, c.Information);
            EXPECT_EQ(Read<LONGLONG>(result.Buffer), c.Position);
        } else if (c.Mode == KernelMode) {
            EXPECT_EQ(result.Buffer, std::string(c.Length, kFill)) << "a refused kernel caller's buffer stays";
        }
    }
    EXPECT_TRUE(NextMessage().empty()) << "the service heard of no query";
}

// The name comes from the FCB: a buffer too short for it gets the length it needs and no part of
// the name.
TEST_F(InformationTest, TheNameIsAnsweredFromTheFcbWithItsBufferRules) {
    HANDLE handle = OpenFile(u"\\dir\\f.txt");
    const std::u16string name = u"\\dir\\f.txt";
    const ULONG nameLength = static_cast<ULONG>(name.size() * 2);
    struct Case {
        ULONG Length;
        KPROCESSOR_MODE Mode;
        NTSTATUS Expected;
        ULONG_PTR Information;
    };
    const Case cases[] = {
        {2, KernelMode, STATUS_BUFFER_OVERFLOW, 0},
        {4, KernelMode, STATUS_BUFFER_OVERFLOW, 4},
        {8, UserMode, STATUS_BUFFER_OVERFLOW, 4},
        {4 + nameLength - 1, UserMode, STATUS_BUFFER_OVERFLOW, 4},
        {4 + nameLength, UserMode, STATUS_SUCCESS, 4 + nameLength},
        {64, KernelMode, STATUS_SUCCESS, 4 + nameLength},
    };
    for (FILE_INFORMATION_CLASS kind : {FileNameInformation, FileNormalizedNameInformation}) {
        for (const Case& c : cases) {
            CallResult result = Query(handle, kind, c.Length, c.Mode);
            EXPECT_EQ(result.Status, c.Expected) << c.Length;
            EXPECT_EQ(result.Io.Information, c.Information) << c.Length;
            if (c.Information >= 4) {
                EXPECT_EQ(Read<ULONG>(result.Buffer), nameLength) << "the length it needs";
            }
            if (c.Expected == STATUS_SUCCESS) {
                EXPECT_EQ(Text16(result.Buffer, 4, nameLength), name);
            } else {
                // No part of the name reached the caller.
                EXPECT_EQ(result.Buffer.substr(c.Information), std::string(c.Length - c.Information, kFill))
                    << c.Length;
            }
        }
    }
    EXPECT_TRUE(NextMessage().empty());
}

class NetworkInformationTest : public InformationTest {
protected:
    void SetUp() override {
        options_.Network = true;
        InformationTest::SetUp();
    }
};

// On a network volume the normalized name carries the share's device name in front of the path.
TEST_F(NetworkInformationTest, TheNormalizedNameOfANetworkFileBeginsWithTheDevicesName) {
    HANDLE handle = OpenFile(u"\\dir\\f.txt");
    std::u16string device(reinterpret_cast<const char16_t*>(mount_->Dcb->DiskDeviceName->Buffer),
                          mount_->Dcb->DiskDeviceName->Length / 2);
    for (auto [kind, expected] : {std::pair{FileNameInformation, std::u16string(u"\\dir\\f.txt")},
                                  std::pair{FileNormalizedNameInformation, device + u"\\dir\\f.txt"}}) {
        CallResult result = Query(handle, kind, 512);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(Read<ULONG>(result.Buffer), expected.size() * 2);
        EXPECT_EQ(Text16(result.Buffer, 4, expected.size() * 2), expected);
    }
}

// The reserved files answer every class but the name with nothing, without the service; setting
// information on them reaches it.
TEST_F(InformationTest, TheReservedFilesAnswerQueriesEmptyButTheirSetsReachTheService) {
    for (std::u16string name : {u"\\vinta_fs_notification", u"\\__vinta_fs_keepalive"}) {
        HANDLE handle = OpenUnserved(name).Handle;
        ASSERT_NE(handle, nullptr);
        for (FILE_INFORMATION_CLASS kind :
             {FileStandardInformation, FileBasicInformation, FileAllInformation, FileNetworkOpenInformation}) {
            CallResult result = Query(handle, kind, sizeof(FILE_ALL_INFORMATION));
            EXPECT_EQ(result.Status, STATUS_SUCCESS) << Narrow(name) << " " << kind;
            EXPECT_EQ(result.Io.Information, 0u);
        }
        CallResult named = Query(handle, FileNameInformation, 128);
        EXPECT_EQ(named.Status, STATUS_SUCCESS);
        EXPECT_EQ(Text16(named.Buffer, 4, Read<ULONG>(named.Buffer)), name);
        EXPECT_TRUE(NextMessage().empty()) << Narrow(name);

        AppCall set = StartSet(handle, FileBasicInformation, std::string(sizeof(FILE_BASIC_INFORMATION), '\0'));
        SetMessage message = ServeSet();
        EXPECT_EQ(message.Path, name);
        EXPECT_EQ(Finished(set).Status, STATUS_SUCCESS);
    }
}

// The service answers FileAllInformation, but where the handle stands is the driver's to say (and
// its access, mode and alignment the I/O manager's); an answer longer than the caller's buffer is
// no answer.
TEST_F(InformationTest, FileAllInformationCarriesTheHandlesPosition) {
    HANDLE handle = OpenFile(u"\\all", FILE_READ_ATTRIBUTES | FILE_READ_DATA | SYNCHRONIZE);
    FILE_POSITION_INFORMATION position{};
    position.CurrentByteOffset.QuadPart = 500;
    EXPECT_EQ(Set(handle, FilePositionInformation, BytesOf(position)).Status, STATUS_SUCCESS);

    FILE_ALL_INFORMATION all{};
    all.StandardInformation.EndOfFile.QuadPart = 9000;
    all.PositionInformation.CurrentByteOffset.QuadPart = 0x1111;
    all.NameInformation.FileNameLength = 8;
    std::string answer = BytesOf(all).substr(0, offsetof(FILE_ALL_INFORMATION, NameInformation.FileName)) +
                         Utf16(u"\\all");
    AppCall query = StartQuery(handle, FileAllInformation, 256);
    std::string message = Expect(IRP_MJ_QUERY_INFORMATION);
    EXPECT_EQ(Read<uint32_t>(message, 40), uint32_t(FileAllInformation));
    EXPECT_EQ(Read<uint32_t>(message, 44), 256u);
    Reply(Answer(HeaderOf(message), STATUS_SUCCESS, answer));
    CallResult result = Finished(query);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Io.Information, answer.size());
    EXPECT_EQ(Read<LONGLONG>(result.Buffer, offsetof(FILE_ALL_INFORMATION, PositionInformation)), 500);
    EXPECT_EQ(Read<LONGLONG>(result.Buffer, offsetof(FILE_ALL_INFORMATION, StandardInformation.EndOfFile)), 9000);
    EXPECT_EQ(Read<ULONG>(result.Buffer, offsetof(FILE_ALL_INFORMATION, AccessInformation)),
              ULONG(FILE_READ_ATTRIBUTES | FILE_READ_DATA | SYNCHRONIZE));
    EXPECT_EQ(Read<ULONG>(result.Buffer, offsetof(FILE_ALL_INFORMATION, ModeInformation)),
              ULONG(FILE_SYNCHRONOUS_IO_NONALERT));
    EXPECT_EQ(Text16(result.Buffer, offsetof(FILE_ALL_INFORMATION, NameInformation.FileName), 8), u"\\all");

    AppCall tooLong = StartQuery(handle, FileAllInformation, sizeof(FILE_ALL_INFORMATION));
    message = Expect(IRP_MJ_QUERY_INFORMATION);
    Reply(Answer(HeaderOf(message), STATUS_SUCCESS, answer + std::string(64, 'x')));
    result = Finished(tooLong);
    EXPECT_EQ(result.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result.Buffer, std::string(sizeof(FILE_ALL_INFORMATION), kFill));
}

// ---------------------------------------------------------------------------------------------
// Sets

// The set message carries the class, the handle's context and flags, the path and the caller's
// information; the reply's context becomes the handle's, and its length the request's information.
TEST_F(InformationTest, TheSetMessageCarriesThePathAndACopyOfTheInformation) {
    HANDLE handle = OpenFile(u"\\dir\\s.txt", GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
                             FILE_SYNCHRONOUS_IO_NONALERT, 0x11);
    FILE_BASIC_INFORMATION basic{};
    basic.LastWriteTime.QuadPart = 0x0102030405060708;
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    AppCall set = StartSet(handle, FileBasicInformation, BytesOf(basic));
    std::string bytes = Expect(IRP_MJ_SET_INFORMATION);
    SetMessage message = ParseSet(bytes);
    EXPECT_EQ(message.Header.Length, bytes.size());
    EXPECT_EQ(message.Header.Length, EVENT_CONTEXT_FIXED_LENGTH + 20 + sizeof(basic));
    EXPECT_EQ(message.Header.Context, 0x11u);
    EXPECT_NE(message.Header.FileFlags & CCB_OPENED, 0u);
    EXPECT_EQ(message.Class, uint32_t(FileBasicInformation));
    EXPECT_EQ(message.BufferLength, sizeof(basic));
    EXPECT_EQ(message.BufferOffset, 58u + 20u);
    EXPECT_EQ(message.Path, u"\\dir\\s.txt");
    EXPECT_TRUE(message.PathTerminated);
    EXPECT_EQ(message.Information.substr(0, sizeof(basic)), BytesOf(basic));
    Reply(Answer(message.Header, STATUS_SUCCESS, std::string(6, 'r'), 0x22));
    CallResult result = Finished(set);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Io.Information, 6u);
    EXPECT_EQ(static_cast<struct CCB*>(FileOf(handle)->FsContext2)->UserContext, 0x22u);

    // A failure of the service is the caller's.
    set = StartSet(handle, FileBasicInformation, BytesOf(basic));
    EXPECT_EQ(ServeSet(STATUS_ACCESS_DENIED).Header.Context, 0x22u);
    EXPECT_EQ(Finished(set).Status, STATUS_ACCESS_DENIED);
}

// A position is the file object's: setting it never reaches the service.
TEST_F(InformationTest, SettingThePositionNeverReachesTheService) {
    HANDLE handle = OpenFile(u"\\pos", GENERIC_READ | GENERIC_WRITE, 0);
    FILE_POSITION_INFORMATION position{};
    position.CurrentByteOffset.QuadPart = 0x123456789;
    EXPECT_EQ(Set(handle, FilePositionInformation, BytesOf(position)).Status, STATUS_SUCCESS);
    EXPECT_EQ(FileOf(handle)->CurrentByteOffset.QuadPart, 0x123456789);
    EXPECT_EQ(Read<LONGLONG>(Query(handle, FilePositionInformation, 8).Buffer), 0x123456789);
    EXPECT_TRUE(NextMessage().empty());
}

// The classes whose buffer the driver reads need their structure. The I/O manager refuses a shorter
// buffer from user mode, and itself reads a rename's or link's record, so that a kernel-mode
// request built by hand shows what the driver does: it refuses the buffer before any message.
TEST_F(InformationTest, AKernelRequestsShortBufferIsRefusedWhereTheDriverReadsIt) {
    HANDLE handle = OpenFile(u"\\short", GENERIC_READ | GENERIC_WRITE | DELETE, 0);
    std::string overrun = RenameRecord(u"abc");
    uint32_t tooLong = 64;
    std::memcpy(overrun.data() + offsetof(FILE_RENAME_INFORMATION, FileNameLength), &tooLong, sizeof(tooLong));
    struct Case {
        FILE_INFORMATION_CLASS Class;
        std::string Buffer;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {FilePositionInformation, std::string(7, '\0'), STATUS_INFO_LENGTH_MISMATCH},
        {FileEndOfFileInformation, std::string(4, '\0'), STATUS_INFO_LENGTH_MISMATCH},
        {FileRenameInformation, std::string(19, '\0'), STATUS_INFO_LENGTH_MISMATCH},
        {FileLinkInformation, std::string(12, '\0'), STATUS_INFO_LENGTH_MISMATCH},
        {FileRenameInformation, overrun, STATUS_INVALID_PARAMETER},
        {FileLinkInformation, overrun, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        RecordedIrp& request = NewIrp(handle, IRP_MJ_SET_INFORMATION, 0);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(request.Irp);
        sp->Parameters.SetFile.Length = static_cast<ULONG>(c.Buffer.size());
        sp->Parameters.SetFile.FileInformationClass = c.Class;
        std::memcpy(request.Buffer, c.Buffer.data(), c.Buffer.size());
        EXPECT_EQ(driver_->MajorFunction[IRP_MJ_SET_INFORMATION](mount_->Volume, request.Irp), c.Expected)
            << c.Class;
        EXPECT_EQ(request.Completions.load(), 1);
        EXPECT_EQ(request.Status.load(), c.Expected);
    }
    EXPECT_TRUE(NextMessage().empty());
    // Through the kernel-mode call: a short position reaches the driver, which refuses it; a short
    // buffer of a class the driver only passes on reaches the service as it is.
    EXPECT_EQ(Set(handle, FilePositionInformation, std::string(4, '\0'), KernelMode).Status,
              STATUS_INFO_LENGTH_MISMATCH);
    AppCall set = StartSet(handle, FileBasicInformation, std::string(3, 'b'), KernelMode);
    SetMessage message = ServeSet();
    EXPECT_EQ(message.BufferLength, 3u);
    EXPECT_EQ(message.Information.substr(0, message.BufferLength), "bbb");
    EXPECT_EQ(Finished(set).Status, STATUS_SUCCESS);
}

// A new end of file must suit the file's mapped views: cutting a mapped file is refused before any
// message; growing it flushes and purges the cache first.
TEST_F(InformationTest, EndOfFileOnAMappedFile) {
    HANDLE handle = OpenFile(u"\\mapped", FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE);
    HANDLE section = CreateSection(handle, 8192, PAGE_READWRITE, SEC_COMMIT);
    ASSERT_NE(section, nullptr);
    ASSERT_NE(Map(section, PAGE_READWRITE), nullptr);
    platform::sections::Take();

    FILE_END_OF_FILE_INFORMATION end{};
    end.EndOfFile.QuadPart = 100;
    EXPECT_EQ(Set(handle, FileEndOfFileInformation, BytesOf(end)).Status, STATUS_USER_MAPPED_FILE);
    EXPECT_TRUE(NextMessage().empty()) << "nothing reached the service";
    std::vector<platform::sections::Call> calls = platform::sections::Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Which, Routine::MmCanFileBeTruncated);
    EXPECT_EQ(calls[0].Offset, 100);

    end.EndOfFile.QuadPart = 65536;
    AppCall grow = StartSet(handle, FileEndOfFileInformation, BytesOf(end));
    SetMessage message = ServeSet();
    EXPECT_EQ(Read<LONGLONG>(message.Information), 65536);
    EXPECT_EQ(Finished(grow).Status, STATUS_SUCCESS);
    std::vector<Routine> routines;
    for (const auto& call : platform::sections::Take()) {
        routines.push_back(call.Which);
        if (call.Which == Routine::CcFlushCache || call.Which == Routine::CcPurgeCacheSection) {
            EXPECT_TRUE(call.WholeStream);
            EXPECT_EQ(call.Pointers, PointersOf(handle));
        }
    }
    EXPECT_EQ(routines, (std::vector<Routine>{Routine::MmCanFileBeTruncated, Routine::CcFlushCache,
                                              Routine::CcPurgeCacheSection}));
}

// A delete disposition the service accepts is refused while a program runs from the file, and
// leaves the delete state as it was; once the image is gone it takes effect, and the service's
// "not deleted" undoes it.
TEST_F(InformationTest, ADeleteDispositionOfARunningImageCannotBeApplied) {
    HANDLE directory = OpenDirectory(u"\\bin");
    HANDLE handle = OpenFile(u"\\bin\\tool.exe", FILE_READ_DATA | FILE_EXECUTE | DELETE | SYNCHRONIZE);
    HANDLE section = CreateSection(handle, 8192, PAGE_EXECUTE_READ, SEC_IMAGE);
    ASSERT_NE(section, nullptr);
    ASSERT_NE(Map(section, PAGE_EXECUTE_READ), nullptr);
    RecordedIrp& watch = Watch(directory, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    struct FCB* fcb = FindFcb(u"\\bin\\tool.exe");
    ASSERT_NE(fcb, nullptr);
    auto* ccb = static_cast<struct CCB*>(FileOf(handle)->FsContext2);
    FILE_DISPOSITION_INFORMATION disposition{TRUE};

    AppCall refused = StartSet(handle, FileDispositionInformation, BytesOf(disposition));
    SetMessage message = ServeSet(STATUS_SUCCESS, {}, 0, 1);
    EXPECT_EQ(message.Information.substr(0, 1), std::string(1, '\1'));
    EXPECT_EQ(Finished(refused).Status, STATUS_CANNOT_DELETE);
    EXPECT_FALSE(FileOf(handle)->DeletePending);
    EXPECT_EQ(fcb->Flags & FCB_DELETE_ON_CLOSE, 0);
    EXPECT_EQ(ccb->Flags & CCB_DELETE_ON_CLOSE, 0);
    EXPECT_EQ(watch.Completions.load(), 0) << "nothing was deleted";

    UnmapAll();
    AppCall accepted = StartSet(handle, FileDispositionInformation, BytesOf(disposition));
    ServeSet(STATUS_SUCCESS, {}, 0, 1);
    EXPECT_EQ(Finished(accepted).Status, STATUS_SUCCESS);
    EXPECT_TRUE(FileOf(handle)->DeletePending);
    EXPECT_NE(fcb->Flags & FCB_DELETE_ON_CLOSE, 0);
    EXPECT_NE(ccb->Flags & CCB_DELETE_ON_CLOSE, 0);
    EXPECT_EQ(Records(watch), (std::vector<std::pair<ULONG, std::u16string>>{{FILE_ACTION_REMOVED, u"tool.exe"}}));

    AppCall undone = StartSet(handle, FileDispositionInformation, std::string(1, '\0'));
    ServeSet(STATUS_SUCCESS, {}, 0, 0);
    EXPECT_EQ(Finished(undone).Status, STATUS_SUCCESS);
    EXPECT_FALSE(FileOf(handle)->DeletePending);
    EXPECT_EQ(fcb->Flags & FCB_DELETE_ON_CLOSE, 0);
    EXPECT_EQ(ccb->Flags & CCB_DELETE_ON_CLOSE, 0);
    platform::sections::WaitForDeferredCloses();
}

// What each class reports to a watcher of the file's directory, once the service accepted it. Each
// case watches through a handle of its own, since a watch keeps the filter of its first request.
TEST_F(InformationTest, SuccessfulSetsAreReportedByClass) {
    HANDLE handle = OpenFile(u"\\w\\f");
    struct Case {
        FILE_INFORMATION_CLASS Class;
        ULONG Filter;  // the watch's
        NTSTATUS Reply;
        ULONG Action;  // 0: no report
    };
    const Case cases[] = {
        {FileBasicInformation, FILE_NOTIFY_CHANGE_LAST_WRITE, STATUS_SUCCESS, FILE_ACTION_MODIFIED},
        {FileBasicInformation, FILE_NOTIFY_CHANGE_CREATION, STATUS_SUCCESS, FILE_ACTION_MODIFIED},
        {FileBasicInformation, FILE_NOTIFY_CHANGE_SIZE, STATUS_SUCCESS, 0},
        {FileBasicInformation, FILE_NOTIFY_CHANGE_LAST_WRITE, STATUS_ACCESS_DENIED, 0},
        {FileEndOfFileInformation, FILE_NOTIFY_CHANGE_SIZE, STATUS_SUCCESS, FILE_ACTION_MODIFIED},
        {FileAllocationInformation, FILE_NOTIFY_CHANGE_SIZE, STATUS_SUCCESS, FILE_ACTION_MODIFIED},
        {FileValidDataLengthInformation, FILE_NOTIFY_CHANGE_SIZE, STATUS_SUCCESS, FILE_ACTION_MODIFIED},
        {FileEndOfFileInformation, FILE_NOTIFY_CHANGE_ATTRIBUTES, STATUS_SUCCESS, 0},
        {FileDispositionInformation, FILE_NOTIFY_CHANGE_FILE_NAME, STATUS_ACCESS_DENIED, 0},
        {FileDispositionInformation, FILE_NOTIFY_CHANGE_FILE_NAME, STATUS_SUCCESS, FILE_ACTION_REMOVED},
    };
    for (const Case& c : cases) {
        HANDLE directory = OpenDirectory(u"\\w");
        RecordedIrp& watch = Watch(directory, c.Filter, false);
        std::string bytes(c.Class == FileDispositionInformation ? 1 : 40, '\1');
        AppCall set = StartSet(handle, c.Class, bytes);
        ServeSet(c.Reply, {}, 0, c.Class == FileDispositionInformation ? 1 : 0);
        EXPECT_EQ(Finished(set).Status, c.Reply) << c.Class;
        if (c.Action == 0) {
            EXPECT_EQ(watch.Completions.load(), 0) << c.Class << " " << c.Filter;
        } else {
            EXPECT_EQ(Records(watch), (std::vector<std::pair<ULONG, std::u16string>>{{c.Action, u"f"}})) << c.Class;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Renames

// A bare new name stays within the directory: the message carries it as given, the FCB takes the
// reply's path, and watchers see the old and the new name.
TEST_F(InformationTest, ARenameWithinADirectoryReportsTheOldThenTheNewName) {
    HANDLE directory = OpenDirectory(u"\\dir");
    HANDLE handle = OpenFile(u"\\dir\\a.txt");
    struct FCB* fcb = FindFcb(u"\\dir\\a.txt");
    RecordedIrp& watch = Watch(directory, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    AppCall rename = StartSet(handle, FileRenameInformation, RenameRecord(u"b.txt", nullptr, TRUE));
    SetMessage message = ServeSet(STATUS_SUCCESS, Utf16(u"\\dir\\b.txt"));
    EXPECT_EQ(message.Path, u"\\dir\\a.txt");
    EXPECT_EQ(message.Replace(), 1);
    EXPECT_EQ(message.Target(), u"b.txt");
    EXPECT_EQ(Finished(rename).Status, STATUS_SUCCESS);
    EXPECT_EQ(FindFcb(u"\\dir\\b.txt"), fcb);
    EXPECT_EQ(FindFcb(u"\\dir\\a.txt"), nullptr);
    EXPECT_EQ(Changes(directory, watch, FILE_NOTIFY_CHANGE_FILE_NAME, false),
              (std::vector<std::pair<ULONG, std::u16string>>{{FILE_ACTION_RENAMED_OLD_NAME, u"a.txt"},
                                                             {FILE_ACTION_RENAMED_NEW_NAME, u"b.txt"}}));
    // The handle's next message names the new path.
    AppCall set = StartSet(handle, FileBasicInformation, std::string(40, '\0'));
    EXPECT_EQ(ServeSet().Path, u"\\dir\\b.txt");
    EXPECT_EQ(Finished(set).Status, STATUS_SUCCESS);
}

// A full new name has the I/O manager open the target's directory first (the service sees that
// create and its cleanup); a watcher of the tree sees the file leave one directory and arrive in
// the other. A failed rename changes and reports nothing.
TEST_F(InformationTest, ARenameIntoAnotherDirectoryReportsRemovedThenAdded) {
    HANDLE root = OpenDirectory(u"\\");
    HANDLE handle = OpenFile(u"\\dir\\a.txt");
    RecordedIrp& watch = Watch(root, FILE_NOTIFY_CHANGE_FILE_NAME, true);

    AppCall failed = StartSet(handle, FileRenameInformation, RenameRecord(Path(u"\\other\\c.txt")));
    ServeCreate();
    ServeSet(STATUS_OBJECT_NAME_COLLISION, Utf16(u"\\other\\c.txt"));
    ServeCleanup();
    EXPECT_EQ(Finished(failed).Status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_NE(FindFcb(u"\\dir\\a.txt"), nullptr);
    EXPECT_EQ(watch.Completions.load(), 0);

    AppCall rename = StartSet(handle, FileRenameInformation, RenameRecord(Path(u"\\other\\c.txt")));
    CreateMessage create = ServeCreate();
    EXPECT_EQ(create.Path(), u"\\other\\c.txt");
    EXPECT_NE(create.Header.Flags & SL_OPEN_TARGET_DIRECTORY, 0u);
    SetMessage message = ServeSet(STATUS_SUCCESS, Utf16(u"\\other\\c.txt"));
    EXPECT_EQ(message.Target(), u"\\other\\c.txt");
    EXPECT_EQ(message.Replace(), 0);
    ServeCleanup();
    EXPECT_EQ(Finished(rename).Status, STATUS_SUCCESS);
    EXPECT_NE(FindFcb(u"\\other\\c.txt"), nullptr);
    EXPECT_EQ(Changes(root, watch, FILE_NOTIFY_CHANGE_FILE_NAME, true),
              (std::vector<std::pair<ULONG, std::u16string>>{{FILE_ACTION_REMOVED, u"dir\\a.txt"},
                                                             {FILE_ACTION_ADDED, u"other\\c.txt"}}));
}

// A program's own watch (NtNotifyChangeDirectoryFile on its handle of the directory) sees a rename
// within the directory and a delete disposition: what the first request could not take waits in
// the watch for the next one.
TEST_F(InformationTest, AProgramsWatchSeesARenameAndADelete) {
    HANDLE directory = OpenFile(u"\\r", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_DIRECTORY_FILE);
    HANDLE handle = OpenFile(u"\\r\\a");
    struct WatchCall {
        NTSTATUS Issued;
        PIO_STATUS_BLOCK Io;
        char* Buffer;
    };
    auto watch = [&] {
        platform::ProcessScope scope(app_->Process());
        WatchCall call{};
        call.Io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        call.Io->Status = STATUS_PENDING;
        call.Buffer = static_cast<char*>(platform::AllocateUserMemory(256));
        call.Issued = NtNotifyChangeDirectoryFile(directory, nullptr, nullptr, nullptr, call.Io, call.Buffer, 256,
                                                  FILE_NOTIFY_CHANGE_FILE_NAME, FALSE);
        Settle();
        return call;
    };
    auto records = [](const WatchCall& call) {
        std::vector<std::pair<ULONG, std::u16string>> found;
        if (call.Io->Status != STATUS_SUCCESS) {
            return found;
        }
        std::string bytes(call.Buffer, call.Io->Information);
        for (size_t at = 0; at + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= bytes.size();) {
            auto record = Read<FILE_NOTIFY_INFORMATION>(bytes, at);
            found.emplace_back(record.Action, Text16(bytes, at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                                                     record.FileNameLength));
            if (record.NextEntryOffset == 0) {
                break;
            }
            at += record.NextEntryOffset;
        }
        return found;
    };

    WatchCall first = watch();
    ASSERT_EQ(first.Issued, STATUS_PENDING);
    AppCall rename = StartSet(handle, FileRenameInformation, RenameRecord(u"b"));
    ServeSet(STATUS_SUCCESS, Utf16(u"\\r\\b"));
    EXPECT_EQ(Finished(rename).Status, STATUS_SUCCESS);
    auto seen = records(first);
    auto more = records(watch());
    seen.insert(seen.end(), more.begin(), more.end());
    EXPECT_EQ(seen, (std::vector<std::pair<ULONG, std::u16string>>{{FILE_ACTION_RENAMED_OLD_NAME, u"a"},
                                                                  {FILE_ACTION_RENAMED_NEW_NAME, u"b"}}));

    WatchCall third = watch();
    ASSERT_EQ(third.Issued, STATUS_PENDING);
    AppCall remove = StartSet(handle, FileDispositionInformation, std::string(1, '\1'));
    ServeSet(STATUS_SUCCESS, {}, 0, 1);
    EXPECT_EQ(Finished(remove).Status, STATUS_SUCCESS);
    EXPECT_EQ(records(third), (std::vector<std::pair<ULONG, std::u16string>>{{FILE_ACTION_REMOVED, u"b"}}));
}

// A new name relative to a directory handle is sent as the directory's path, a backslash and the
// name (one backslash only after the root).
TEST_F(InformationTest, ARenameRelativeToADirectoryHandleNamesTheDirectorysPath) {
    HANDLE handle = OpenFile(u"\\dir\\a.txt");
    struct Case {
        std::u16string Directory;
        std::u16string Name;
        std::u16string Target;
    };
    const Case cases[] = {
        {u"\\other", u"c.txt", u"\\other\\c.txt"},
        {u"\\other\\deep", u"sub\\d.txt", u"\\other\\deep\\sub\\d.txt"},
        {u"\\", u"e.txt", u"\\e.txt"},
    };
    std::u16string current = u"\\dir\\a.txt";
    for (const Case& c : cases) {
        HANDLE directory = OpenDirectory(c.Directory);
        AppCall rename = StartSet(handle, FileRenameInformation, RenameRecord(c.Name, directory));
        ServeCreate();
        SetMessage message = ServeSet(STATUS_SUCCESS, Utf16(c.Target));
        EXPECT_EQ(message.Path, current);
        EXPECT_EQ(message.Target(), c.Target) << Narrow(c.Directory);
        ServeCleanup();
        EXPECT_EQ(Finished(rename).Status, STATUS_SUCCESS);
        current = c.Target;
    }
}

// Handles opened below a directory go on naming the files they opened once the directory is
// renamed: their FCBs take the new path, so that the service is never sent a path that no longer
// exists, nor one that names a file made there since. Paths that only begin with the same
// characters stay; FCBs are found by their new names, also through the volume's name index.
TEST_F(InformationTest, HandlesBelowARenamedDirectoryFollowIt) {
    for (int i = 0; i < 16; i++) {
        OpenFile(u"\\filler" + std::u16string(1, char16_t(u'a' + i)));  // the volume indexes its FCBs
    }
    HANDLE directory = OpenDirectory(u"\\d", GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE);
    HANDLE child = OpenFile(u"\\d\\f");
    HANDLE deep = OpenFile(u"\\d\\sub\\g");
    HANDLE beside = OpenFile(u"\\dx\\h");
    struct FCB* childFcb = FindFcb(u"\\d\\f");
    struct FCB* deepFcb = FindFcb(u"\\d\\sub\\g");
    ASSERT_NE(mount_->Vcb->FcbIndex, nullptr);

    AppCall rename = StartSet(directory, FileRenameInformation, RenameRecord(u"e"));
    SetMessage message = ServeSet(STATUS_SUCCESS, Utf16(u"\\e"));
    EXPECT_EQ(message.Path, u"\\d");
    EXPECT_EQ(Finished(rename).Status, STATUS_SUCCESS);
    EXPECT_EQ(FindFcb(u"\\e\\f"), childFcb);
    EXPECT_EQ(FindFcb(u"\\e\\sub\\g"), deepFcb);
    EXPECT_EQ(FindFcb(u"\\d\\f"), nullptr);
    EXPECT_NE(FindFcb(u"\\dx\\h"), nullptr) << "a path that only begins alike stays";

    for (auto [handle, path] : {std::pair{child, u"\\e\\f"}, std::pair{deep, u"\\e\\sub\\g"},
                                std::pair{beside, u"\\dx\\h"}}) {
        AppCall set = StartSet(handle, FileBasicInformation, std::string(40, '\0'));
        EXPECT_EQ(ServeSet().Path, path);
        EXPECT_EQ(Finished(set).Status, STATUS_SUCCESS);
    }

    // An open of the new path finds the handle's FCB; a file made at the old path is another one.
    OpenFile(u"\\E\\F");
    EXPECT_EQ(CcbCount(childFcb), 2u);
    CreateMessage created{};
    Program::OpenArgs args;
    args.Disposition = FILE_CREATE;
    EXPECT_EQ(OpenServed(u"\\d\\f", args, STATUS_SUCCESS, FILE_CREATED, &created).Status, STATUS_SUCCESS);
    EXPECT_EQ(created.Path(), u"\\d\\f");
    struct FCB* newFcb = FindFcb(u"\\d\\f");
    ASSERT_NE(newFcb, nullptr);
    EXPECT_NE(newFcb, childFcb);
    EXPECT_EQ(CcbCount(childFcb), 2u);
}

// A rename waits while another handle's handle caching is broken: its message goes to the service
// only once the holder acknowledges the break.
TEST_F(InformationTest, ARenameWaitsForTheBreakOfAnotherHandlesHandleCaching) {
    mount_->Dcb->OplocksEnabled = 1;
    HANDLE holder = OpenAsync(u"\\o", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    HANDLE renamer = OpenFile(u"\\o");
    RecordedIrp& rh = Control(holder, FSCTL_REQUEST_OPLOCK, OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE,
                              REQUEST_OPLOCK_INPUT_FLAG_REQUEST);
    ASSERT_EQ(rh.Returned, STATUS_PENDING);

    AppCall rename = StartSet(renamer, FileRenameInformation, RenameRecord(u"p"));
    Settle();
    EXPECT_FALSE(rename.Done());
    ASSERT_EQ(rh.Completions.load(), 1);
    EXPECT_EQ(rh.Output().NewOplockLevel, static_cast<ULONG>(OPLOCK_LEVEL_CACHE_READ));
    EXPECT_NE(rh.Output().Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED, 0u);
    EXPECT_TRUE(NextMessage().empty()) << "nothing reaches the service before the acknowledgement";

    Control(holder, FSCTL_REQUEST_OPLOCK, OPLOCK_LEVEL_CACHE_READ, REQUEST_OPLOCK_INPUT_FLAG_ACK);
    SetMessage message = ServeSet(STATUS_SUCCESS, Utf16(u"\\p"));
    EXPECT_EQ(message.Target(), u"p");
    EXPECT_EQ(Finished(rename).Status, STATUS_SUCCESS);
    EXPECT_NE(FindFcb(u"\\p"), nullptr);
}

// Without memory for the new path the FCB keeps its old one: the request fails and nothing is
// reported.
TEST_F(InformationTest, ARenameWhosePathCannotBeStoredFails) {
    HANDLE directory = OpenDirectory(u"\\m");
    HANDLE handle = OpenFile(u"\\m\\a");
    RecordedIrp& watch = Watch(directory, FILE_NOTIFY_CHANGE_FILE_NAME, false);
    AppCall rename = StartSet(handle, FileRenameInformation, RenameRecord(u"b"));
    std::string bytes = Expect(IRP_MJ_SET_INFORMATION);
    {
        platform::fault::Scoped failure(platform::fault::FailTag(PIVRA_POOL_TAG));
        Reply(Answer(HeaderOf(bytes), STATUS_SUCCESS, Utf16(u"\\m\\b")));
    }
    EXPECT_EQ(Finished(rename).Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(FindFcb(u"\\m\\a"), nullptr);
    EXPECT_EQ(watch.Completions.load(), 0);
}

}  // namespace
