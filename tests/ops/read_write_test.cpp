// Reads and writes through NtReadFile and NtWriteFile on a mounted volume with the scripted
// service: the messages the service receives, what its answers do to the caller's buffer, status
// and file position, the requests the driver answers itself, large writes with their notice and
// fetch, byte-range locks and oplocks, bad buffers and failing mappings; and a mapped view of a
// file, whose page faults become paging reads and whose modified pages reach the service as paging
// writes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/eventlog.h"
#include "platform/fault.h"
#include "platform/process.h"
#include "platform/sections.h"
#include "support/start_fixture.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

constexpr LONGLONG kCurrentPosition = static_cast<LONGLONG>(0xFFFFFFFFFFFFFFFEull);  // FILE_USE_FILE_POINTER_POSITION
constexpr LONGLONG kEndOfFile = -1;                                                   // FILE_WRITE_TO_END_OF_FILE

// A read or write message as the service sees it.
struct IoMessage {
    EventContext Header{};
    std::string Bytes;

    bool IsWrite() const { return Header.MajorFunction == IRP_MJ_WRITE; }
    int64_t ByteOffset() const { return Field<int64_t>(40); }
    uint32_t BufferLength() const { return Field<uint32_t>(48); }
    uint32_t BufferOffset() const { return Field<uint32_t>(52); }   // writes
    uint32_t RequestLength() const { return Field<uint32_t>(56); }  // writes
    uint32_t NameLength() const { return Field<uint32_t>(IsWrite() ? 60 : 52); }
    std::u16string Name() const {
        std::u16string name(NameLength() / 2, u'\0');
        if ((IsWrite() ? 64 : 56) + name.size() * 2 <= Bytes.size()) {
            std::memcpy(name.data(), Bytes.data() + (IsWrite() ? 64 : 56), name.size() * 2);
        }
        return name;
    }
    std::string Data() const { return BufferOffset() <= Bytes.size() ? Bytes.substr(BufferOffset(), BufferLength()) : ""; }

    template <typename T>
    T Field(size_t offset) const {
        T value{};
        if (offset + sizeof(T) <= Bytes.size()) {
            std::memcpy(&value, Bytes.data() + offset, sizeof(T));
        }
        return value;
    }
};

IoMessage ParseIo(const std::string& bytes) {
    IoMessage message;
    if (bytes.size() >= EVENT_CONTEXT_HEADER_LENGTH) {
        std::memcpy(&message.Header, bytes.data(), EVENT_CONTEXT_HEADER_LENGTH);
    }
    message.Bytes = bytes;
    return message;
}

// A read or write of the application, made in a thread of its own so that the test can play the
// service meanwhile. Its buffer, offset and status block live in the application's memory.
class PendingIo {
public:
    PendingIo(Program& app, HANDLE handle, bool write, const std::string& data, ULONG length,
              std::optional<LONGLONG> offset, void* buffer = nullptr)
        : actor_("io", app.Process()), state_(std::make_shared<State>()) {
        state_->Iosb = static_cast<PIO_STATUS_BLOCK>(app.Memory(sizeof(IO_STATUS_BLOCK)));
        state_->Iosb->Status = 0x12345678;
        state_->Iosb->Information = 0xdead;
        state_->Length = length;
        state_->Buffer = buffer;
        if (state_->Buffer == nullptr && length != 0) {
            state_->Buffer = app.Memory(length);
            std::memset(state_->Buffer, 'x', length);
        }
        if (write && !data.empty()) {
            std::memcpy(state_->Buffer, data.data(), data.size());
        }
        PLARGE_INTEGER at = nullptr;
        if (offset.has_value()) {
            at = static_cast<PLARGE_INTEGER>(app.Memory(sizeof(LARGE_INTEGER)));
            at->QuadPart = *offset;
        }
        auto state = state_;
        actor_.Do([state, handle, write, at] {
            state->Returned = write ? NtWriteFile(handle, nullptr, nullptr, nullptr, state->Iosb, state->Buffer,
                                                  state->Length, at, nullptr)
                                    : NtReadFile(handle, nullptr, nullptr, nullptr, state->Iosb, state->Buffer,
                                                 state->Length, at, nullptr);
        });
    }
    bool Returned() const { return !actor_.Waiting(); }
    NTSTATUS Status() const { return state_->Returned; }
    const IO_STATUS_BLOCK& Iosb() const { return *state_->Iosb; }
    std::string Buffer() const { return std::string(static_cast<const char*>(state_->Buffer), state_->Length); }

private:
    struct State {
        PIO_STATUS_BLOCK Iosb = nullptr;
        void* Buffer = nullptr;
        ULONG Length = 0;
        NTSTATUS Returned = STATUS_PENDING;
    };
    Actor actor_;
    std::shared_ptr<State> state_;
};

class ReadWriteTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        // As the volume mount makes it: the I/O manager passes reads and writes with an MDL.
        mount_->Volume->Flags |= DO_DIRECT_IO;
        ServiceReady();
    }

    HANDLE OpenFile(std::u16string_view name, bool synchronous = true, uint64_t context = 0) {
        Program::OpenArgs args;
        if (!synchronous) {
            args.Options = 0;
        }
        Program::Opened opened = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED, nullptr, context);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }

    // The next message, which must be a read or a write.
    IoMessage NextIo() {
        std::string bytes = NextMessage();
        EXPECT_GE(bytes.size(), EVENT_CONTEXT_FIXED_LENGTH) << "the service got no message";
        if (bytes.size() < EVENT_CONTEXT_FIXED_LENGTH) {
            return {};
        }
        return ParseIo(bytes);
    }

    // The next message when it may be larger than the waits parked so far: they are cancelled and
    // one wait large enough for any message takes their place.
    IoMessage NextLargeIo() {
        Settle();
        for (auto& wait : waits_) {
            if (wait->Done() && wait->Status() == STATUS_SUCCESS) {
                return NextIo();  // it fitted
            }
        }
        for (auto& wait : waits_) {
            if (!wait->Done()) {
                wait->Cancel();
                break;  // cancels every wait of the service's thread on the volume
            }
        }
        Settle();
        waits_.clear();
        waits_.push_back(service_side_->Wait(EVENT_WRITE_NOTICE_THRESHOLD * 4));
        return NextIo();
    }

    // Answers a read or write: the status, the handle's new position and context, and `data` (or,
    // for a write, the bytes written in `written`).
    NTSTATUS Answer(const IoMessage& message, NTSTATUS status, const std::string& data, int64_t position = 0,
                    uint64_t context = 0, std::optional<uint32_t> written = std::nullopt) {
        std::string bytes(std::max<size_t>(EVENT_INFORMATION_FIXED_LENGTH, EVENT_INFORMATION_HEADER_LENGTH + data.size()),
                          '\0');
        EventInformation reply{};
        reply.SerialNumber = message.Header.SerialNumber;
        reply.Status = status;
        reply.Operation.CurrentByteOffset = position;
        reply.Context = context;
        reply.BufferLength = written.value_or(static_cast<uint32_t>(data.size()));
        std::memcpy(bytes.data(), &reply, EVENT_INFORMATION_HEADER_LENGTH);
        std::memcpy(bytes.data() + EVENT_INFORMATION_HEADER_LENGTH, data.data(), data.size());
        NTSTATUS result = service_side_->Reply(bytes);
        Settle();
        return result;
    }

    // A byte-range lock of the handle's file object, taken as the lock control request takes it.
    void LockRange(HANDLE handle, LONGLONG offset, LONGLONG length, bool exclusive) {
        platform::ProcessScope scope(app_->Process());
        RecordedIrp& lock = NewIrp(handle, IRP_MJ_LOCK_CONTROL, IRP_MN_LOCK);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(lock.Irp);
        lengths_.push_back(std::make_unique<LARGE_INTEGER>());
        lengths_.back()->QuadPart = length;
        sp->Parameters.LockControl.Length = lengths_.back().get();
        sp->Parameters.LockControl.ByteOffset.QuadPart = offset;
        sp->Flags = SL_FAIL_IMMEDIATELY | (exclusive ? SL_EXCLUSIVE_LOCK : 0);
        struct FCB* fcb = CONTAINING_RECORD(sp->FileObject->FsContext, struct FCB, Header);
        FsRtlProcessFileLock(&fcb->FileLock, lock.Irp, nullptr);
        ASSERT_EQ(lock.Status.load(), STATUS_SUCCESS);
    }

    std::vector<std::unique_ptr<LARGE_INTEGER>> lengths_;
};

// A read goes to the service with the range and the file's path; the reply's data lands at the
// start of the caller's buffer, the rest of it zeroed, and moves the position of a synchronous
// handle; the reply's context is the handle's from then on.
TEST_F(ReadWriteTest, AReadCarriesItsRangeAndTheReplyFillsTheBuffer) {
    HANDLE file = OpenFile(u"\\dir\\file", true, 7);
    PendingIo read(*app_, file, false, {}, 100, 4096);
    IoMessage message = NextIo();
    EXPECT_EQ(message.Header.MajorFunction, IRP_MJ_READ);
    EXPECT_EQ(message.Header.Length, EVENT_CONTEXT_FIXED_LENGTH + 18);
    EXPECT_EQ(message.Header.Context, 7u);
    EXPECT_NE(message.Header.FileFlags & EVENT_FILE_SYNCHRONOUS_IO, 0u);
    EXPECT_EQ(message.Header.FileFlags & (EVENT_FILE_PAGING_IO | EVENT_FILE_NO_CACHE), 0u);
    EXPECT_EQ(message.ByteOffset(), 4096);
    EXPECT_EQ(message.BufferLength(), 100u);
    EXPECT_EQ(message.Name(), u"\\dir\\file");
    EXPECT_EQ(message.Bytes.substr(56 + 18), std::string(EVENT_CONTEXT_FIXED_LENGTH - 56, '\0'));
    EXPECT_FALSE(read.Returned());

    EXPECT_EQ(Answer(message, STATUS_SUCCESS, "0123456789", 4106, 9), STATUS_SUCCESS);
    ASSERT_TRUE(read.Returned());
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    EXPECT_EQ(read.Iosb().Information, 10u);
    EXPECT_EQ(read.Buffer(), "0123456789" + std::string(90, '\0'));
    EXPECT_EQ(FileOf(file)->CurrentByteOffset.QuadPart, 4106);

    PendingIo next(*app_, file, false, {}, 10, std::nullopt);
    IoMessage second = NextIo();
    EXPECT_EQ(second.Header.Context, 9u);
    EXPECT_EQ(second.ByteOffset(), 4106) << "no offset on a synchronous handle reads at its position";
    Answer(second, STATUS_END_OF_FILE, "");
    EXPECT_EQ(next.Status(), STATUS_END_OF_FILE);
}

// Reads and writes of nothing complete at once, and the service hears nothing of them.
TEST_F(ReadWriteTest, ReadsAndWritesOfNothingCompleteWithoutTheService) {
    HANDLE file = OpenFile(u"\\f");
    for (bool write : {false, true}) {
        PendingIo io(*app_, file, write, {}, 0, 0);
        Settle();
        ASSERT_TRUE(io.Returned());
        EXPECT_EQ(io.Status(), STATUS_SUCCESS);
        EXPECT_EQ(io.Iosb().Information, 0u);
    }
    EXPECT_TRUE(NextMessage().empty());
}

// Where a read or write without an explicit offset goes: a synchronous handle's position, filled
// in by the I/O manager; on an asynchronous handle a read reads at the handle's position, a write
// passes the request on as it came, and no offset at all is refused.
TEST_F(ReadWriteTest, TheCurrentPositionRules) {
    struct Case {
        bool Synchronous;
        bool Write;
        std::optional<LONGLONG> Offset;
        NTSTATUS Issued;
        LONGLONG Sent;
    };
    const Case cases[] = {
        {true, false, std::nullopt, STATUS_SUCCESS, 5000},
        {true, false, kCurrentPosition, STATUS_SUCCESS, 5000},
        {true, true, kCurrentPosition, STATUS_SUCCESS, 5000},
        {true, true, 12, STATUS_SUCCESS, 12},
        {false, false, kCurrentPosition, STATUS_PENDING, 5000},
        {false, true, kCurrentPosition, STATUS_PENDING, kCurrentPosition},
        {false, false, std::nullopt, STATUS_INVALID_PARAMETER, 0},
        {false, true, std::nullopt, STATUS_INVALID_PARAMETER, 0},
        {true, false, -5, STATUS_INVALID_PARAMETER, 0},
    };
    HANDLE handles[2] = {OpenFile(u"\\async", false), OpenFile(u"\\sync", true)};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "synchronous " << c.Synchronous << " write " << c.Write << " offset "
                                        << (c.Offset ? *c.Offset : 0));
        HANDLE handle = handles[c.Synchronous];
        FileOf(handle)->CurrentByteOffset.QuadPart = 5000;
        PendingIo io(*app_, handle, c.Write, "abc", 3, c.Offset);
        if (c.Issued == STATUS_INVALID_PARAMETER) {
            Settle();
            EXPECT_EQ(io.Status(), STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(NextMessage().empty());
            continue;
        }
        IoMessage message = NextIo();
        EXPECT_EQ(message.ByteOffset(), c.Sent);
        EXPECT_EQ((message.Header.FileFlags & EVENT_FILE_SYNCHRONOUS_IO) != 0, c.Synchronous);
        Answer(message, STATUS_SUCCESS, c.Write ? "" : "abc", 0, 0, 3);
        ASSERT_TRUE(io.Returned());
        EXPECT_EQ(io.Status(), c.Issued);
        EXPECT_EQ(io.Iosb().Status, STATUS_SUCCESS);
        EXPECT_EQ(io.Iosb().Information, 3u);
    }
}

// The reply's position becomes a synchronous handle's after a transfer of some bytes that did not
// fail or warn; an asynchronous handle has no position to move.
TEST_F(ReadWriteTest, OnlyASuccessfulNonEmptyReplyMovesASynchronousHandle) {
    struct Case {
        bool Synchronous;
        bool Write;
        NTSTATUS Status;
        uint32_t Bytes;
        LONGLONG After;
    };
    const Case cases[] = {
        {true, false, STATUS_SUCCESS, 4, 900},        {true, true, STATUS_SUCCESS, 4, 900},
        {true, false, STATUS_SUCCESS, 0, 100},        {true, true, STATUS_SUCCESS, 0, 100},
        {true, false, STATUS_END_OF_FILE, 0, 100},    {true, true, STATUS_ACCESS_DENIED, 4, 100},
        {true, false, STATUS_BUFFER_OVERFLOW, 4, 100}, {false, false, STATUS_SUCCESS, 4, 100},
        {false, true, STATUS_SUCCESS, 4, 100},
    };
    HANDLE handles[2] = {OpenFile(u"\\async", false), OpenFile(u"\\sync", true)};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "synchronous " << c.Synchronous << " write " << c.Write << " status "
                                        << std::hex << c.Status << " bytes " << c.Bytes);
        HANDLE handle = handles[c.Synchronous];
        FileOf(handle)->CurrentByteOffset.QuadPart = 100;
        PendingIo io(*app_, handle, c.Write, "wxyz", 4, 100);
        IoMessage message = NextIo();
        Answer(message, c.Status, c.Write ? "" : std::string(c.Bytes, 'r'), 900, 0, c.Bytes);
        ASSERT_TRUE(io.Returned());
        EXPECT_EQ(FileOf(handle)->CurrentByteOffset.QuadPart, c.After);
    }
}

// The reserved files read as empty without the service; writes to them go to it like any other.
TEST_F(ReadWriteTest, TheReservedFilesReadAsEmptyAndPassWritesOn) {
    for (std::u16string_view name : {u"\\__vinta_fs_keepalive", u"\\vinta_fs_notification"}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        Program::Opened reserved = OpenUnserved(name);
        ASSERT_EQ(reserved.Status, STATUS_SUCCESS);
        PendingIo read(*app_, reserved.Handle, false, {}, 16, 0);
        Settle();
        ASSERT_TRUE(read.Returned());
        EXPECT_EQ(read.Status(), STATUS_SUCCESS);
        EXPECT_EQ(read.Iosb().Information, 0u);
        EXPECT_TRUE(NextMessage().empty());

        PendingIo write(*app_, reserved.Handle, true, "data", 4, 0);
        IoMessage message = NextIo();
        EXPECT_EQ(message.Header.MajorFunction, IRP_MJ_WRITE);
        EXPECT_EQ(message.Name(), name);
        Answer(message, STATUS_SUCCESS, "", 0, 0, 4);
        EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    }
}

// A directory is neither read nor written.
TEST_F(ReadWriteTest, ADirectoryIsNeitherReadNorWritten) {
    Program::OpenArgs args;
    PendingOpen open(*app_, Path(u"\\dir"), args);
    CreateMessage create = ParseCreate(NextMessage());
    service_side_->Reply(CreateReply(create, STATUS_SUCCESS, FILE_OPENED, 0, EVENT_CREATE_DIRECTORY));
    Settle();
    ASSERT_EQ(open.Result().Status, STATUS_SUCCESS);
    handles_.push_back(open.Result().Handle);
    ServiceReady();
    for (bool write : {false, true}) {
        PendingIo io(*app_, open.Result().Handle, write, "a", 1, 0);
        Settle();
        ASSERT_TRUE(io.Returned());
        EXPECT_EQ(io.Status(), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(NextMessage().empty());
}

// A reply with more data than the read asked for fails the read and leaves the buffer as it was;
// a reply whose record is shorter than the data it claims is refused, and the read waits for a
// corrected one.
TEST_F(ReadWriteTest, OverlongAndTruncatedReadRepliesDoNotReachTheBuffer) {
    HANDLE file = OpenFile(u"\\f");
    PendingIo read(*app_, file, false, {}, 8, 0);
    IoMessage message = NextIo();
    EXPECT_EQ(Answer(message, STATUS_SUCCESS, "123456789"), STATUS_SUCCESS);
    ASSERT_TRUE(read.Returned());
    EXPECT_EQ(read.Status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(read.Buffer(), std::string(8, 'x'));

    PendingIo again(*app_, file, false, {}, 100, 0);
    IoMessage second = NextIo();
    EventInformation claim{};
    claim.SerialNumber = second.Header.SerialNumber;
    claim.Status = STATUS_SUCCESS;
    claim.BufferLength = 50;  // 36 + 50 bytes claimed, 48 sent
    EXPECT_EQ(service_side_->Reply(claim), STATUS_BUFFER_TOO_SMALL);
    Settle();
    EXPECT_FALSE(again.Returned());
    EXPECT_EQ(Answer(second, STATUS_SUCCESS, std::string(50, 'd')), STATUS_SUCCESS);
    ASSERT_TRUE(again.Returned());
    EXPECT_EQ(again.Iosb().Information, 50u);
}

// A write carries its range, the path with a zero unit after it and the data; the reply's count
// becomes the bytes written, never more than the write gave.
TEST_F(ReadWriteTest, AWriteCarriesItsDataAndReportsTheBytesWritten) {
    HANDLE file = OpenFile(u"\\w", true, 3);
    const std::string data = "hello, service";
    PendingIo write(*app_, file, true, data, static_cast<ULONG>(data.size()), 100);
    IoMessage message = NextIo();
    EXPECT_EQ(message.Header.MajorFunction, IRP_MJ_WRITE);
    EXPECT_EQ(message.Header.Context, 3u);
    EXPECT_EQ(message.Header.Length, EVENT_CONTEXT_FIXED_LENGTH + 4 + data.size());
    EXPECT_EQ(message.ByteOffset(), 100);
    EXPECT_EQ(message.BufferLength(), data.size());
    EXPECT_EQ(message.BufferOffset(), 66u + 4);
    EXPECT_EQ(message.RequestLength(), 0u);
    EXPECT_EQ(message.Name(), u"\\w");
    EXPECT_EQ(message.Field<uint16_t>(64 + 4), 0u);
    EXPECT_EQ(message.Data(), data);
    Answer(message, STATUS_SUCCESS, "", 100 + data.size(), 0, static_cast<uint32_t>(data.size()));
    EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    EXPECT_EQ(write.Iosb().Information, data.size());
    EXPECT_EQ(FileOf(file)->CurrentByteOffset.QuadPart, static_cast<LONGLONG>(100 + data.size()));

    PendingIo more(*app_, file, true, "abc", 3, 0);
    Answer(NextIo(), STATUS_SUCCESS, "", 0, 0, 4096);
    EXPECT_EQ(more.Iosb().Information, 3u) << "a service cannot have written more than it was given";
}

// A write whose message is exactly 32768 bytes goes whole; one byte more sends a notice without
// data, whose serial number fetches the full message and answers the write.
TEST_F(ReadWriteTest, AWriteAboveTheThresholdSendsANoticeAndTheServiceFetchesIt) {
    HANDLE file = OpenFile(u"\\big");
    const ULONG whole = EVENT_WRITE_NOTICE_THRESHOLD - EVENT_CONTEXT_FIXED_LENGTH - 8;
    for (ULONG length : {whole, whole + 1}) {
        SCOPED_TRACE(length);
        std::string data(length, '\0');
        for (ULONG i = 0; i < length; i++) {
            data[i] = static_cast<char>('a' + i % 26);
        }
        PendingIo write(*app_, file, true, data, length, 0);
        IoMessage message = NextLargeIo();
        ULONG fullLength = EVENT_CONTEXT_FIXED_LENGTH + 8 + length;
        EXPECT_EQ(message.BufferLength(), length);
        EXPECT_EQ(message.Name(), u"\\big");
        IoMessage full = message;
        if (fullLength <= EVENT_WRITE_NOTICE_THRESHOLD) {
            EXPECT_EQ(message.Header.Length, fullLength);
            EXPECT_EQ(message.RequestLength(), 0u);
        } else {
            EXPECT_EQ(message.Header.Length, EVENT_CONTEXT_FIXED_LENGTH);
            EXPECT_EQ(message.RequestLength(), fullLength);
            EXPECT_EQ(message.BufferOffset(), 66u + 8);
            std::string serial(4, '\0');
            std::memcpy(serial.data(), &message.Header.SerialNumber, 4);
            auto [status, output] = service_side_->Control(IOCTL_EVENT_FETCH_WRITE, serial, fullLength);
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(output.size(), fullLength);
            full = ParseIo(output);
            EXPECT_EQ(full.Header.SerialNumber, message.Header.SerialNumber);
            EXPECT_EQ(full.RequestLength(), 0u);
        }
        EXPECT_EQ(full.Data(), data);
        Answer(message, STATUS_SUCCESS, "", 0, 0, length);
        ASSERT_TRUE(write.Returned());
        EXPECT_EQ(write.Status(), STATUS_SUCCESS);
        EXPECT_EQ(write.Iosb().Information, length);
        ServiceReady();
    }
}

// A large write answered without a fetch lets its full message go with the request (the unload's
// pool check finds nothing left); a fetch after the answer finds no write.
TEST_F(ReadWriteTest, ALargeWriteAnsweredWithoutAFetchFreesItsFullMessage) {
    HANDLE file = OpenFile(u"\\big");
    PendingIo write(*app_, file, true, "", 100000, 0);
    IoMessage notice = NextLargeIo();
    ASSERT_EQ(notice.RequestLength(), EVENT_CONTEXT_FIXED_LENGTH + 8 + 100000);
    Answer(notice, STATUS_SUCCESS, "", 0, 0, 100000);
    EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    std::string serial(4, '\0');
    std::memcpy(serial.data(), &notice.Header.SerialNumber, 4);
    EXPECT_EQ(service_side_->Control(IOCTL_EVENT_FETCH_WRITE, serial, 200000).first, STATUS_CANCELLED);
}

// A write to the end of the file says so, and its offset stays all ones.
TEST_F(ReadWriteTest, AWriteToTheEndOfTheFileSaysSo) {
    for (bool synchronous : {true, false}) {
        HANDLE file = OpenFile(synchronous ? u"\\sync" : u"\\async", synchronous);
        PendingIo write(*app_, file, true, "tail", 4, kEndOfFile);
        IoMessage message = NextIo();
        EXPECT_EQ(message.ByteOffset(), -1);
        EXPECT_NE(message.Header.FileFlags & EVENT_FILE_WRITE_TO_END, 0u);
        Answer(message, STATUS_SUCCESS, "", 0, 0, 4);
        EXPECT_EQ(write.Iosb().Status, STATUS_SUCCESS);
    }
}

// A paging write at the end of the file (which paging I/O never extends) completes with nothing
// written and reaches no one; a read of the volume itself reports its length and reads nothing;
// the end of an MDL read drops the request's MDL; a write too large for a message is refused.
TEST_F(ReadWriteTest, RequestsTheDriverAnswersItself) {
    HANDLE file = OpenFile(u"\\f");
    static char page[PAGE_SIZE];
    PMDL mdl = IoAllocateMdl(page, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);

    RecordedIrp& paging = NewIrp(file, IRP_MJ_WRITE, 0);
    paging.Irp->Flags = IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;
    paging.Irp->MdlAddress = mdl;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(paging.Irp);
    sp->Parameters.Write.Length = PAGE_SIZE;
    sp->Parameters.Write.ByteOffset.QuadPart = kEndOfFile;
    EXPECT_EQ(PivraTopLevelDispatch(mount_->Volume, paging.Irp), STATUS_SUCCESS);
    EXPECT_EQ(paging.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(paging.Information.load(), 0u);

    RecordedIrp& volume = NewIrp(file, IRP_MJ_READ, 0);
    volume.Irp->MdlAddress = mdl;
    sp = IoGetCurrentIrpStackLocation(volume.Irp);
    sp->FileObject = nullptr;
    sp->Parameters.Read.Length = 512;
    EXPECT_EQ(PivraTopLevelDispatch(mount_->Volume, volume.Irp), STATUS_SUCCESS);
    EXPECT_EQ(volume.Information.load(), 512u);

    RecordedIrp& unmapped = NewIrp(file, IRP_MJ_READ, 0);
    sp = IoGetCurrentIrpStackLocation(unmapped.Irp);
    sp->FileObject = nullptr;
    sp->Parameters.Read.Length = 512;
    EXPECT_EQ(PivraTopLevelDispatch(mount_->Volume, unmapped.Irp), STATUS_INVALID_DEVICE_REQUEST);
    // The end of an MDL read: the MDL is the caller's to give back, and nothing is read.
    RecordedIrp& mdlDone = NewIrp(file, IRP_MJ_READ, IRP_MN_COMPLETE);
    mdlDone.Irp->MdlAddress = mdl;
    IoGetCurrentIrpStackLocation(mdlDone.Irp)->Parameters.Read.Length = PAGE_SIZE;
    EXPECT_EQ(PivraTopLevelDispatch(mount_->Volume, mdlDone.Irp), STATUS_SUCCESS);
    EXPECT_EQ(mdlDone.Irp->MdlAddress, nullptr);
    EXPECT_EQ(mdlDone.Information.load(), 0u);

    // A write whose message would not fit in 32 bits is refused, and the event log says why.
    uint64_t mark = platform::eventlog::EventLogMark();
    RecordedIrp& huge = NewIrp(file, IRP_MJ_WRITE, 0);
    huge.Irp->MdlAddress = mdl;
    sp = IoGetCurrentIrpStackLocation(huge.Irp);
    sp->Parameters.Write.Length = 0xFFFFFF80u;
    EXPECT_EQ(PivraTopLevelDispatch(mount_->Volume, huge.Irp), STATUS_INVALID_PARAMETER);
    std::vector<platform::eventlog::LogEntry> logged = platform::eventlog::EventLogSince(mark);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].MajorFunction, IRP_MJ_WRITE);
    EXPECT_EQ(logged[0].FinalStatus, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(mark, "Write with unsupported total size: 4294967348"));
    for (RecordedIrp* irp : {&paging, &volume, &unmapped, &huge}) {
        irp->Irp->MdlAddress = nullptr;
    }
    IoFreeMdl(mdl);
    EXPECT_TRUE(NextMessage().empty());
}

// With the byte-range locks kept in the driver, a read or a write into a range another handle has
// locked is refused (a shared lock lets reads through); the lock's own handle goes on, and so does
// a write to the end of the file, whose range only the service knows.
TEST_F(ReadWriteTest, ByteRangeLocksOfAnotherHandleKeepReadsAndWritesOut) {
    HANDLE owner = OpenFile(u"\\locked");
    HANDLE other = OpenFile(u"\\locked");
    LockRange(owner, 100, 50, true);
    LockRange(owner, 1000, 50, false);
    struct Case {
        HANDLE Handle;
        bool Write;
        LONGLONG Offset;
        bool Refused;
    };
    const Case cases[] = {
        {other, false, 120, true},  {other, true, 120, true},   {other, false, 1010, false},
        {other, true, 1010, true},  {other, true, 150, false},  {owner, true, 120, false},
        {other, true, kEndOfFile, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << (c.Handle == owner) << " write " << c.Write << " at "
                                        << c.Offset);
        PendingIo io(*app_, c.Handle, c.Write, "data", 4, c.Offset);
        if (c.Refused) {
            Settle();
            EXPECT_EQ(io.Status(), STATUS_FILE_LOCK_CONFLICT);
            EXPECT_TRUE(NextMessage().empty());
            continue;
        }
        Answer(NextIo(), STATUS_SUCCESS, c.Write ? "" : "data", 0, 0, 4);
        EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    }
}

// While a level 1 oplock breaks (an open that did not wait for the break started it), a read and
// a write of another handle are held back until the break is acknowledged; then their messages go
// to the service.
TEST_F(ReadWriteTest, OplockBreaksHoldReadsAndWritesBack) {
    mount_->Dcb->OplocksEnabled = 1;
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        std::u16string name = write ? u"\\w" : u"\\r";
        HANDLE holder = OpenAsync(name);
        RecordedIrp& oplock = Control(holder, FSCTL_REQUEST_OPLOCK_LEVEL_1);
        ASSERT_EQ(oplock.Returned, STATUS_PENDING);
        Program::OpenArgs args;
        args.Options |= FILE_COMPLETE_IF_OPLOCKED;
        Program::Opened other = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED);
        ASSERT_EQ(other.Status, STATUS_OPLOCK_BREAK_IN_PROGRESS);
        EXPECT_EQ(oplock.Completions.load(), 1) << "the oplock is breaking";
        PendingIo io(*app_, other.Handle, write, "data", 4, 0);
        Settle();
        EXPECT_FALSE(io.Returned());
        EXPECT_TRUE(NextMessage().empty()) << "nothing reaches the service before the acknowledgement";
        Control(holder, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
        Settle();
        IoMessage message = NextIo();
        EXPECT_EQ(message.Header.MajorFunction, write ? IRP_MJ_WRITE : IRP_MJ_READ);
        Answer(message, STATUS_SUCCESS, write ? "" : "data", 0, 0, 4);
        ASSERT_TRUE(io.Returned());
        EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    }
}

// A buffer the caller cannot use is refused before any request is made.
TEST_F(ReadWriteTest, ABadUserBufferReachesNoOne) {
    HANDLE file = OpenFile(u"\\f");
    char notUserMemory[16];
    void* readOnly = app_->Memory(16, false);
    struct Case {
        bool Write;
        void* Buffer;
    };
    for (Case c : {Case{false, notUserMemory}, Case{true, notUserMemory}, Case{false, readOnly}}) {
        PendingIo io(*app_, file, c.Write, {}, 16, 0, c.Buffer);
        Settle();
        ASSERT_TRUE(io.Returned());
        EXPECT_EQ(io.Status(), STATUS_ACCESS_VIOLATION);
    }
    EXPECT_TRUE(NextMessage().empty());
}

// When the caller's pages cannot be mapped, a write has no data to send and a read no buffer to
// fill; both fail without touching anything.
TEST_F(ReadWriteTest, AnMdlThatCannotBeMappedFailsTheRequest) {
    HANDLE file = OpenFile(u"\\f");
    {
        platform::fault::Scoped failing(platform::fault::FailSite("MmMapLockedPagesSpecifyCache"));
        PendingIo write(*app_, file, true, "data", 4, 0);
        Settle();
        EXPECT_EQ(write.Status(), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(NextMessage().empty());
    }
    PendingIo read(*app_, file, false, {}, 4, 0);
    IoMessage message = NextIo();
    {
        platform::fault::Scoped failing(platform::fault::FailSite("MmMapLockedPagesSpecifyCache"));
        Answer(message, STATUS_SUCCESS, "data");
    }
    ASSERT_TRUE(read.Returned());
    EXPECT_EQ(read.Status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(read.Buffer(), "xxxx");
}

// On a volume device that asks for neither buffered nor direct I/O, the read's buffer is locked by
// the driver for the service's thread; when it cannot be locked the read fails.
TEST_F(ReadWriteTest, TheDriverLocksTheBufferOfARequestThatHasNone) {
    HANDLE file = OpenFile(u"\\f");
    mount_->Volume->Flags &= ~ULONG(DO_DIRECT_IO);
    {
        PendingIo read(*app_, file, false, {}, 6, 0);
        Answer(NextIo(), STATUS_SUCCESS, "served");
        EXPECT_EQ(read.Status(), STATUS_SUCCESS);
        EXPECT_EQ(read.Buffer(), "served");
        PendingIo write(*app_, file, true, "stored", 6, 0);
        IoMessage message = NextIo();
        EXPECT_EQ(message.Data(), "stored");
        Answer(message, STATUS_SUCCESS, "", 0, 0, 6);
        EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    }
    for (const char* site : {"IoAllocateMdl", "MmProbeAndLockPages"}) {
        SCOPED_TRACE(site);
        platform::fault::Scoped failing(platform::fault::FailSite(site));
        PendingIo read(*app_, file, false, {}, 6, 0);
        Settle();
        EXPECT_EQ(read.Status(), STATUS_INSUFFICIENT_RESOURCES);
    }
    mount_->Volume->Flags |= DO_DIRECT_IO;
    EXPECT_TRUE(NextMessage().empty());
}

class MappedFileTest : public ReadWriteTest {
protected:
    // A section of the handle's file and a read-write view of all of it, in the application.
    // The section is made in a thread of the application's while the test, as the service,
    // answers the memory manager's size query with `size`.
    void* MapFile(HANDLE file, LONGLONG size) {
        auto created = std::make_shared<NTSTATUS>(STATUS_PENDING);
        auto section = std::make_shared<HANDLE>(nullptr);
        Program* app = app_.get();
        Actor mapper("mapper", app_->Process());
        mapper.Do([app, file, created, section] {
            auto* handle = static_cast<PHANDLE>(app->Memory(sizeof(HANDLE)));
            *created = NtCreateSection(handle, SECTION_ALL_ACCESS, nullptr, nullptr, PAGE_READWRITE, SEC_COMMIT, file);
            *section = *handle;
        });
        IoMessage query = NextIo();
        EXPECT_EQ(query.Header.MajorFunction, IRP_MJ_QUERY_INFORMATION);
        FILE_STANDARD_INFORMATION standard{};
        standard.AllocationSize.QuadPart = size;
        standard.EndOfFile.QuadPart = size;
        standard.NumberOfLinks = 1;
        Answer(query, STATUS_SUCCESS, std::string(reinterpret_cast<const char*>(&standard), sizeof(standard)));
        EXPECT_FALSE(mapper.Waiting()) << "the section was made";
        EXPECT_EQ(*created, STATUS_SUCCESS);
        section_ = *section;
        platform::ProcessScope scope(app_->Process());
        auto* base = static_cast<PVOID*>(app_->Memory(sizeof(PVOID)));
        auto* viewSize = static_cast<PSIZE_T>(app_->Memory(sizeof(SIZE_T)));
        *base = nullptr;
        *viewSize = 0;
        EXPECT_EQ(NtMapViewOfSection(section_, NtCurrentProcess(), base, 0, 0, nullptr, viewSize, ViewShare, 0,
                                     PAGE_READWRITE),
                  STATUS_SUCCESS);
        return *base;
    }

    HANDLE section_ = nullptr;
};

// A touch of a page not yet in memory becomes a paging read of that page through the section's
// file object, served by the service; a modified page reaches the service as a paging write when
// the handle is cleaned up, after its view is gone.
TEST_F(MappedFileTest, PageFaultsReadFromTheServiceAndModifiedPagesReachItAtCleanup) {
    HANDLE file = OpenFile(u"\\mapped", true, 5);
    auto* view = static_cast<char*>(MapFile(file, 3 * PAGE_SIZE));
    ASSERT_NE(view, nullptr);
    PFILE_OBJECT fileObject = FileOf(file);

    Actor program("program", app_->Process());
    char seen[8] = {};
    program.Do([&] { EXPECT_EQ(platform::sections::ReadView(view + PAGE_SIZE + 8, seen, 8), STATUS_SUCCESS); });
    IoMessage fault = NextIo();
    EXPECT_EQ(fault.Header.MajorFunction, IRP_MJ_READ);
    EXPECT_EQ(fault.Header.FileFlags & (EVENT_FILE_PAGING_IO | EVENT_FILE_NO_CACHE),
              EVENT_FILE_PAGING_IO | EVENT_FILE_NO_CACHE);
    EXPECT_EQ(fault.ByteOffset(), PAGE_SIZE);
    EXPECT_EQ(fault.BufferLength(), static_cast<uint32_t>(PAGE_SIZE));
    EXPECT_EQ(fault.Name(), u"\\mapped");
    EXPECT_TRUE(program.Waiting());
    Answer(fault, STATUS_SUCCESS, "01234567ABCDEFGH", 12345, 5);
    EXPECT_FALSE(program.Waiting());
    EXPECT_EQ(std::string(seen, 8), "ABCDEFGH");
    EXPECT_EQ(fileObject->CurrentByteOffset.QuadPart, 0) << "paging I/O moves no position";
    {
        platform::ProcessScope scope(app_->Process());
        EXPECT_EQ(platform::sections::PageOf(view + PAGE_SIZE), platform::sections::PageState::Resident);
    }

    program.Do([&] { EXPECT_EQ(platform::sections::WriteView(view + 2, "NEW", 3), STATUS_SUCCESS); });
    IoMessage first = NextIo();
    EXPECT_EQ(first.ByteOffset(), 0);
    Answer(first, STATUS_SUCCESS, std::string(100, 'o'), 0, 5);
    EXPECT_FALSE(program.Waiting());
    {
        platform::ProcessScope scope(app_->Process());
        EXPECT_EQ(platform::sections::PageOf(view), platform::sections::PageState::Modified);
        EXPECT_EQ(NtUnmapViewOfSection(NtCurrentProcess(), view), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(section_), STATUS_SUCCESS);
    }
    struct FCB* fcb = FindFcb(u"\\mapped");
    EXPECT_EQ(platform::sections::ModifiedPagesKept(&fcb->SectionObjectPointers), 1u);

    handles_.erase(std::remove(handles_.begin(), handles_.end(), file), handles_.end());
    Actor closer("closer", app_->Process());
    closer.Do([&] { app_->Close(file); });
    IoMessage written = NextIo();
    EXPECT_EQ(written.Header.MajorFunction, IRP_MJ_WRITE);
    EXPECT_EQ(written.Header.FileFlags & (EVENT_FILE_PAGING_IO | EVENT_FILE_NO_CACHE),
              EVENT_FILE_PAGING_IO | EVENT_FILE_NO_CACHE);
    EXPECT_EQ(written.ByteOffset(), 0);
    EXPECT_EQ(written.BufferLength(), static_cast<uint32_t>(PAGE_SIZE));
    EXPECT_EQ(written.Data(), "ooNEW" + std::string(95, 'o') + std::string(PAGE_SIZE - 100, '\0'));
    Answer(written, STATUS_SUCCESS, "", 0, 5, PAGE_SIZE);
    std::string cleanup = NextMessage();
    ASSERT_FALSE(cleanup.empty());
    EXPECT_EQ(HeaderOf(cleanup).MajorFunction, IRP_MJ_CLEANUP);
    EventInformation done{};
    done.SerialNumber = HeaderOf(cleanup).SerialNumber;
    EXPECT_EQ(service_side_->Reply(done), STATUS_SUCCESS);
    Settle();
    EXPECT_FALSE(closer.Waiting());
    EXPECT_EQ(platform::sections::ModifiedPagesKept(&fcb->SectionObjectPointers), 0u);
    bool flushed = false;
    for (const auto& call : platform::sections::Calls()) {
        if (call.Which == platform::sections::Routine::CcFlushCache && call.WholeStream) {
            flushed = call.Result == STATUS_SUCCESS;
        }
    }
    EXPECT_TRUE(flushed);
    platform::sections::WaitForDeferredCloses();
}

// A read or a write of a mapped file first writes what the view holds modified of its range, so
// that the service answers with it; a write to the end of the file covers the whole file.
TEST_F(MappedFileTest, ReadsAndWritesFlushTheViewsFirst) {
    HANDLE file = OpenFile(u"\\mapped");
    auto* view = static_cast<char*>(MapFile(file, 2 * PAGE_SIZE));
    Actor program("program", app_->Process());
    program.Do([&] { platform::sections::WriteView(view + PAGE_SIZE, "m", 1); });
    Answer(NextIo(), STATUS_SUCCESS, "");
    platform::sections::Take();

    PendingIo read(*app_, file, false, {}, 10, PAGE_SIZE + 4);
    IoMessage written = NextIo();
    EXPECT_EQ(written.Header.MajorFunction, IRP_MJ_WRITE) << "the modified page goes first";
    EXPECT_EQ(written.ByteOffset(), PAGE_SIZE);
    Answer(written, STATUS_SUCCESS, "", 0, 0, PAGE_SIZE);
    IoMessage message = NextIo();
    EXPECT_EQ(message.Header.MajorFunction, IRP_MJ_READ);
    Answer(message, STATUS_SUCCESS, "m");
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);

    PendingIo append(*app_, file, true, "z", 1, kEndOfFile);
    Answer(NextIo(), STATUS_SUCCESS, "", 0, 0, 1);
    EXPECT_EQ(append.Status(), STATUS_SUCCESS);
    std::vector<platform::sections::Call> calls = platform::sections::Take();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].Which, platform::sections::Routine::CcFlushCache);
    EXPECT_FALSE(calls[0].WholeStream);
    EXPECT_EQ(calls[0].Offset, PAGE_SIZE + 4) << "the range read";
    EXPECT_EQ(calls[0].Length, 10u);
    EXPECT_EQ(calls[1].Which, platform::sections::Routine::CcFlushCache);
    EXPECT_TRUE(calls[1].WholeStream);
    EXPECT_EQ(calls[2].Which, platform::sections::Routine::CcPurgeCacheSection);
    EXPECT_TRUE(calls[2].WholeStream);
    EXPECT_FALSE(calls[2].Result) << "a mapped view keeps its pages";

    // A current-position read of an asynchronous handle flushes the range at its position.
    HANDLE async = OpenFile(u"\\mapped", false);
    FileOf(async)->CurrentByteOffset.QuadPart = 3 * PAGE_SIZE;
    platform::sections::Take();
    PendingIo positioned(*app_, async, false, {}, 8, kCurrentPosition);
    Answer(NextIo(), STATUS_SUCCESS, "p");
    calls = platform::sections::Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].Which, platform::sections::Routine::CcFlushCache);
    EXPECT_FALSE(calls[0].WholeStream);
    EXPECT_EQ(calls[0].Offset, 3 * PAGE_SIZE) << "the position read, not the request's current-position value";
    EXPECT_EQ(calls[0].Length, 8u);
    {
        platform::ProcessScope scope(app_->Process());
        EXPECT_EQ(NtUnmapViewOfSection(NtCurrentProcess(), view), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(section_), STATUS_SUCCESS);
    }
    EXPECT_EQ(platform::sections::Trim(), 1u);
}

}  // namespace
