// A worker: waits for the driver's messages, serves each through the file system, answers.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "mount_state.h"
#include "security.h"
#include "wire.h"

namespace vintafs::detail {

namespace {

// Stack-location flags of a create and of a listing.
constexpr uint32_t kOpenTargetDirectory = 0x04;
// Tested against Header->Flags only in Create; Directory reads the same Flags field with its own
// bits, so a bit's meaning depends on the major function of the message.
constexpr uint32_t kCaseSensitive = 0x80;
// Both listing bits are tested against Header->Flags in Directory: kRestartScan forces a listing
// to start over, and kReturnSingleEntry is passed to the packer as its single-entry switch.
constexpr uint32_t kRestartScan = 0x01;
constexpr uint32_t kReturnSingleEntry = 0x02;

// Major and minor functions the driver sends.
constexpr uint8_t kCreate = 0;
constexpr uint8_t kClose = 2;
constexpr uint8_t kRead = 3;
constexpr uint8_t kWrite = 4;
constexpr uint8_t kQueryInformation = 5;
constexpr uint8_t kSetInformation = 6;
constexpr uint8_t kFlushBuffers = 9;
constexpr uint8_t kQueryVolumeInformation = 10;
constexpr uint8_t kDirectoryControl = 12;
// A minor function. It is compared only inside the kDirectoryControl case, so sharing a value with
// a major function does no harm.
constexpr uint8_t kQueryDirectory = 1;
constexpr uint8_t kLockControl = 17;
constexpr uint8_t kCleanup = 18;
constexpr uint8_t kQuerySecurity = 20;
constexpr uint8_t kSetSecurity = 21;

// What a parked wait offers the driver: room for the largest message it sends in the ordinary
// course, a write carrying its data inline (a larger write comes as a notice and is fetched into a
// buffer of its own) or a change of security. The system builds and copies back a buffer of this
// size for every wait, so it is kept no larger. A rarer longer message (a create or a listing with
// a path near the system's limit, a large descriptor) fails the wait that cannot hold it and waits
// for the next: the worker then offers a buffer twice as large, up to kMaxMessageBufferSize, for
// that one message.
constexpr size_t kMessageBufferSize = std::max<size_t>(EVENT_WRITE_NOTICE_THRESHOLD, EVENT_SET_SECURITY_MAX_LENGTH);
// Run keeps doubling the wait length only while it is below this cap. A message that still does
// not fit once the cap is reached ends the loop, like any other failed wait.
constexpr size_t kMaxMessageBufferSize = 16 * 1024 * 1024;

// Writes through memcpy, so a field at any byte offset of the reply can be written whatever its
// alignment.
template <typename T>
void Put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof(value));
}

// Reads through memcpy, so any alignment works. There is no bounds check: each caller first makes
// sure offset plus sizeof(T) lies within bytes, as SetInformation does before every Get.
template <typename T>
T Get(std::span<const uint8_t> bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The directory of a path: "\" for "\name" and "\".
std::u16string_view ParentOf(std::u16string_view path) {
    // Examples: "\a\b" finds the slash at 2 and gives "\a"; "\a" finds it at 0 and gives "\"; a
    // path with no backslash also gives "\".
    size_t slash = path.rfind(u'\\');
    if (slash == std::u16string_view::npos || slash == 0) {
        return u"\\";
    }
    return path.substr(0, slash);
}

// Copies as much of `name` as fits into `room` bytes at `at`; true when all of it did.
bool CopyName(uint8_t* at, size_t room, std::u16string_view name) {
    size_t bytes = name.size() * sizeof(char16_t);
    // The room is rounded down to an even count so a partial copy never splits a char16_t.
    // Example: a 10-character name (20 bytes) with room 7 copies 6 bytes (3 characters) and
    // returns false; callers then report the whole room and STATUS_BUFFER_OVERFLOW.
    std::memcpy(at, name.data(), std::min(bytes, room & ~size_t{1}));
    return bytes <= room;
}

// Forwards the author's directory entries to the packer, without "." and "..", which the kit
// yields itself.
class AuthorEntries final : public DirectoryFiller {
public:
    explicit AuthorEntries(DirectoryPacker& packer) : packer_(packer) {}
    // Gives the same continue-or-stop answer the packer would give, but adds no entry, so the dots
    // the worker already packed are not repeated.
    bool Add(std::u16string_view name, const FileInfo& info) override {
        if (name == u"." || name == u"..") {
            return !packer_.Full();
        }
        return packer_.Add(name, info);
    }

private:
    DirectoryPacker& packer_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Buffers and the driver's calls.

NTSTATUS StatusOf(DWORD error) {
    // Turns a Win32 error from a driver call into the status sent back. An error not listed
    // becomes STATUS_UNSUCCESSFUL. Run reads STATUS_INSUFFICIENT_RESOURCES as "the message did not
    // fit", so changing which errors map to it changes when a wait is retried with a larger
    // buffer.
    switch (error) {
    case ERROR_OPERATION_ABORTED:
        return STATUS_CANCELLED;
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_INSUFFICIENT_BUFFER:
        return STATUS_BUFFER_TOO_SMALL;
    case ERROR_INVALID_HANDLE:
        return STATUS_INVALID_HANDLE;
    case ERROR_INVALID_FUNCTION:
        return STATUS_INVALID_DEVICE_REQUEST;
    case ERROR_INVALID_PARAMETER:
        return STATUS_INVALID_PARAMETER;
    case ERROR_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Releases the whole reservation made by VirtualAlloc; an unused buffer has no memory and is
// skipped.
UserBuffer::~UserBuffer() {
    if (data_ != nullptr) {
        VirtualFree(data_, 0, MEM_RELEASE);
    }
}

// Only grows. A larger request gets a fresh committed block, and the old contents are not copied,
// which is why ReserveReply saves the reply header around it. If allocation fails, the old block
// and size stay as they were. Committed pages from VirtualAlloc start zeroed.
bool UserBuffer::Reserve(size_t size) {
    if (size <= size_) {
        return true;
    }
    void* data = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (data == nullptr) {
        return false;
    }
    if (data_ != nullptr) {
        VirtualFree(data_, 0, MEM_RELEASE);
    }
    data_ = static_cast<uint8_t*>(data);
    size_ = size;
    return true;
}

// Closes the volume handle and the event only if Prepare created them; a worker for tests holds
// neither.
Worker::~Worker() {
    if (volume_ != INVALID_HANDLE_VALUE) {
        CloseHandle(volume_);
    }
    if (event_ != nullptr) {
        CloseHandle(event_);
    }
}

// The reply buffer gets the fixed answer length plus at least 4096 bytes. For example,
// replyBufferSize 0 or 1000 gives fixed + 4096, and 65536 gives fixed + 65536. Any failure returns
// false, leaving already reserved buffers to the destructor.
bool Worker::Prepare(const std::u16string& volumePath, uint32_t replyBufferSize) {
    if (!message_.Reserve(kMessageBufferSize) ||
        !reply_.Reserve(size_t{EVENT_INFORMATION_FIXED_LENGTH} + std::max<uint32_t>(replyBufferSize, 4096))) {
        return false;
    }
    if (volumePath.empty()) {
        return true;  // a worker of the tests: answers go to the hook
    }
    // The OVERLAPPED lives in a member buffer, not on the stack, so it stays valid for as long as
    // a request may be pending on it. Control and Run share it, so one worker has at most one
    // driver call in flight.
    if (!request_.Reserve(sizeof(OVERLAPPED))) {
        return false;
    }
    overlapped_ = reinterpret_cast<OVERLAPPED*>(request_.Data());
    // Manual-reset and initially unsignaled. The system resets it when each overlapped call
    // starts, and Finish waits on it.
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) {
        return false;
    }
    // Overlapped, so that a wait shows when it is with the driver (see Run).
    volume_ = CreateFileW(reinterpret_cast<LPCWSTR>(volumePath.c_str()), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // Without FILE_FLAG_OVERLAPPED, DeviceIoControl would block, and Run could not tell when its
    // first wait had been handed to the driver.
    return volume_ != INVALID_HANDLE_VALUE;
}

// Makes one driver call and waits for it. A call that completes at once returns true, and a
// pending one is finished through Finish. Any other failure leaves the Win32 error in error, which
// callers turn into a status with StatusOf. A worker without an OVERLAPPED (a test worker) always
// fails with ERROR_INVALID_HANDLE.
bool Worker::Control(DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength, DWORD& returned,
                     DWORD& error) {
    returned = 0;
    if (overlapped_ == nullptr) {
        error = ERROR_INVALID_HANDLE;  // a worker without a handle on a volume
        return false;
    }
    // Clears the offsets and internal status of the previous call before the structure is reused.
    std::memset(overlapped_, 0, sizeof(OVERLAPPED));
    overlapped_->hEvent = event_;
    returned = 0;
    error = 0;
    if (DeviceIoControl(volume_, code, input, inputLength, output, outputLength, &returned, overlapped_)) {
        return true;
    }
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        return Finish(returned, error);
    }
    return false;
}

// Waits for the worker's pending request to end, then takes its result: the request's event is
// set once the system has written the result, so nothing reads it while it is being written.
bool Worker::Finish(DWORD& returned, DWORD& error) {
    // Waits with no time-out. A worker stuck here stays stuck until the driver completes or
    // cancels the request.
    if (WaitForSingleObject(event_, INFINITE) != WAIT_OBJECT_0) {
        error = GetLastError();
        return false;
    }
    if (GetOverlappedResult(volume_, overlapped_, &returned, FALSE)) {
        error = 0;
        return true;
    }
    error = GetLastError();
    return false;
}

bool Worker::ReserveReply(size_t length) {
    // The reply must hold the header plus at least the fixed part. For example, asking for 10
    // bytes still reserves header + EVENT_INFORMATION_FIXED_LENGTH.
    size_t needed = EVENT_INFORMATION_HEADER_LENGTH + std::max<size_t>(length, EVENT_INFORMATION_FIXED_LENGTH);
    if (needed <= reply_.Size()) {
        return true;
    }
    EventInformation header;
    // Reserve discards the old contents, so the serial number, context and status already written
    // by Serve are saved and written back to the new block.
    std::memcpy(&header, reply_.Data(), EVENT_INFORMATION_HEADER_LENGTH);
    if (!reply_.Reserve(needed)) {
        return false;
    }
    std::memcpy(reply_.Data(), &header, EVENT_INFORMATION_HEADER_LENGTH);
    return true;
}

// Sends the answer: the header and `dataLength` bytes of data (a write's answer counts bytes
// written in BufferLength and carries no data).
void Worker::Send(uint32_t dataLength, bool write) {
    // Every answer goes out at least EVENT_INFORMATION_FIXED_LENGTH long, even one with no data. A
    // write's answer sends only the header, raised to that minimum, and BufferLength holds its
    // byte count.
    Reply()->BufferLength = dataLength;
    size_t length = EVENT_INFORMATION_HEADER_LENGTH + (write ? 0 : size_t{dataLength});
    length = std::max<size_t>(length, EVENT_INFORMATION_FIXED_LENGTH);
    // A test worker has no volume: the hook receives the bytes that would have been sent.
    if (SendHook != nullptr) {
        SendHook(SendHookContext, std::span<const uint8_t>(reply_.Data(), length));
        return;
    }
    DWORD returned = 0;
    DWORD error = 0;
    // A failure leaves the request to the driver's time-out: there is no one else to tell.
    Control(IOCTL_EVENT_REPLY, reply_.Data(), static_cast<DWORD>(length), nullptr, 0, returned, error);
}

// Asks the driver to extend the time-out of the request with this serial number. A value above
// PIVRA_MAX_IRP_TIMEOUT is refused before the driver is asked. A worker without a volume handle
// answers STATUS_INVALID_DEVICE_REQUEST, and a driver failure is translated by StatusOf.
NTSTATUS Worker::ResetTimeout(uint32_t serialNumber, uint32_t milliseconds) {
    if (milliseconds > PIVRA_MAX_IRP_TIMEOUT) {
        return STATUS_INVALID_PARAMETER;
    }
    EventInformation input{};
    input.SerialNumber = serialNumber;
    input.Operation.Timeout = milliseconds;
    DWORD returned = 0;
    DWORD error = 0;
    if (volume_ == INVALID_HANDLE_VALUE) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!Control(IOCTL_RESET_TIMEOUT, &input, sizeof(input), nullptr, 0, returned, error)) {
        return StatusOf(error);
    }
    return STATUS_SUCCESS;
}

// Returns the token handle in token_ if one is held. Otherwise it asks the driver once, and only
// for the message being served (serial_). The handle is kept for later calls, and Create closes it
// after its open, whatever the open's result.
HANDLE Worker::CallerToken(uint32_t serialNumber) {
    if (token_ != nullptr || serialNumber != serial_) {
        return token_;
    }
    EventInformation input{};
    input.SerialNumber = serialNumber;
    EventInformation output{};
    DWORD returned = 0;
    DWORD error = 0;
    if (volume_ != INVALID_HANDLE_VALUE &&
        Control(IOCTL_GET_ACCESS_TOKEN, &input, sizeof(input), &output, sizeof(output), returned, error) &&
        returned >= offsetof(EventInformation, Operation) + sizeof(uint64_t)) {
        token_ = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(output.Operation.AccessTokenHandle));
    }
    return token_;
}

// Serves messages one at a time until a wait fails for a reason other than a message too long for
// the buffer. Each pass parks an IOCTL_EVENT_WAIT with message_ as output, then serves whatever
// arrives. Serve makes its own driver calls through the same OVERLAPPED only after the wait has
// ended.
void Worker::Run() {
    bool first = true;
    size_t waitLength = kMessageBufferSize;  // grown for one long message, then back
    for (;;) {
        // Each wait needs a cleared OVERLAPPED with the event attached, just as Control prepares
        // one.
        std::memset(overlapped_, 0, sizeof(OVERLAPPED));
        overlapped_->hEvent = event_;
        DWORD received = 0;
        DWORD error = 0;
        BOOL done = DeviceIoControl(volume_, IOCTL_EVENT_WAIT, nullptr, 0, message_.Data(),
                                    static_cast<DWORD>(waitLength), &received, overlapped_);
        if (!done) {
            error = GetLastError();
        }
        // WorkerParked is called once, after the first DeviceIoControl returns, whether that wait
        // is pending, already served or failed.
        if (first) {
            // The wait is with the driver (or already served): opens of the volume now reach us.
            mount_.WorkerParked();
            first = false;
        }
        if (!done && error == ERROR_IO_PENDING) {
            done = Finish(received, error);
        }
        if (!done) {
            // A message longer than the buffer waits for a larger one; anything else means the
            // volume is going away.
            if (StatusOf(error) == STATUS_INSUFFICIENT_RESOURCES && waitLength < kMaxMessageBufferSize &&
                message_.Reserve(waitLength * 2)) {
                waitLength *= 2;
                continue;
            }
            break;
        }
        // The length offered drops back to kMessageBufferSize, but message_ keeps its larger
        // memory, so the next long message needs no new allocation up to that size.
        waitLength = kMessageBufferSize;  // the memory stays for the next long message
        Serve(std::span<const uint8_t>(message_.Data(), received));
    }
}

// ---------------------------------------------------------------------------------------------
// Serving one message.

void Worker::Serve(std::span<const uint8_t> received) {
    if (received.size() < offsetof(EventContext, Flags)) {
        return;  // not even a serial number to answer
    }
    auto* header = reinterpret_cast<const EventContext*>(received.data());
    // Clears the fixed part of the reply so that status, context and operation fields from the
    // previous message never reach this answer.
    std::memset(reply_.Data(), 0, EVENT_INFORMATION_FIXED_LENGTH);
    Reply()->SerialNumber = header->SerialNumber;
    // Recorded so that CallerToken asks the driver only on behalf of the message now being served.
    serial_ = header->SerialNumber;
    Message message;
    if (!NT_SUCCESS(CheckMessage(received, message))) {
        // A close that fails the check gets no answer, matching Close, which never answers.
        if (header->MajorFunction != kClose) {
            Answer(STATUS_INVALID_PARAMETER);
        }
        return;
    }
    // The context is echoed back only once the message has passed CheckMessage. Create replaces it
    // with the new handle's reference.
    Reply()->Context = header->Context;
    switch (header->MajorFunction) {
    case kCreate:
        Create(message);
        break;
    case kCleanup:
        Cleanup(message);
        break;
    case kClose:
        Close(message);
        break;
    case kRead:
        Read(message);
        break;
    case kWrite:
        Write(message);
        break;
    case kQueryInformation:
        QueryInformation(message);
        break;
    case kSetInformation:
        SetInformation(message);
        break;
    case kFlushBuffers:
        Flush(message);
        break;
    case kQueryVolumeInformation:
        QueryVolume(message);
        break;
    case kDirectoryControl:
        if (header->MinorFunction == kQueryDirectory) {
            Directory(message);
        } else {
            Answer(STATUS_INVALID_DEVICE_REQUEST);
        }
        break;
    case kQuerySecurity:
        QuerySecurity(message);
        break;
    case kSetSecurity:
        SetSecurity(message);
        break;
    case kLockControl:
        Lock(message);
        break;
    default:
        Answer(STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
}

// The message's Context is the reference Create handed out in its answer. Find returns null for a
// reference that is unknown or already freed by Close, which every caller answers with
// STATUS_INVALID_HANDLE, except Close.
HandleRecord* Worker::HandleOf(const Message& message, uint64_t& reference) {
    reference = message.Header->Context;
    return mount_.Handles.Find(reference);
}

// Links the request back to this worker and copies the caller's process id and serial number,
// which every request to the file system carries.
template <typename R>
void Worker::Fill(R& request, const Message& message) {
    request.worker_ = this;
    request.ProcessId = message.Header->ProcessId;
    request.SerialNumber = message.Header->SerialNumber;
}

void Worker::FillFile(FileRequest& request, const Message& message, std::u16string_view path) {
    Fill(request, message);
    request.Path = path;
    request.FileFlags = message.Header->FileFlags;
}

void Worker::Create(const Message& message) {
    CreateFields fields;
    if (!NT_SUCCESS(DecodeCreate(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    const EventCreate& create = *fields.Create;
    OpenRequest request;
    Fill(request, message);
    request.Path = fields.Path;
    request.DesiredAccess = create.DesiredAccess;
    request.ShareAccess = create.ShareAccess;
    // CreateOptions packs the disposition in its top 8 bits and the options in the low 24. For
    // example, 0x01000040 gives disposition 1 and options 0x40. The disposition's range is checked
    // below, before any open.
    request.CreateDisposition = static_cast<vintafs::Disposition>(create.CreateOptions >> 24);
    request.CreateOptions = create.CreateOptions & 0x00FFFFFFu;
    request.FileAttributes = create.FileAttributes;
    // A name is compared case-sensitively when either the message asks for it or the mount is
    // case-sensitive.
    request.CaseSensitive = (message.Header->Flags & kCaseSensitive) != 0 || mount_.CaseSensitive;
    request.SecurityEvaluated = create.SecurityEvaluated != 0;
    request.RemainingDesiredAccess = create.RemainingDesiredAccess;
    request.PreviouslyGrantedAccess = create.PreviouslyGrantedAccess;
    request.OriginalDesiredAccess = create.OriginalDesiredAccess;
    request.SecurityDescriptor = fields.SecurityDescriptor;
    if ((create.CreateOptions >> 24) > static_cast<uint32_t>(vintafs::Disposition::OverwriteIf)) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }

    OpenResult result;
    NTSTATUS status;
    if ((message.Header->Flags & kOpenTargetDirectory) != 0) {
        status = OpenTargetDirectory(request, result);
    } else {
        status = mount_.Fs.Open(request, result);
    }
    // The caller's token is dropped after the open, whatever its result, so the next message
    // fetches its own.
    if (token_ != nullptr) {
        CloseHandle(token_);
        token_ = nullptr;
    }
    if (!NT_SUCCESS(status)) {
        Answer(status);
        return;
    }

    // The open stands only if the kit can keep it; otherwise it is undone.
    auto undo = [this, &result](NTSTATUS failure) {
        mount_.Fs.Close(result.Context);
        Answer(failure);
    };
    // A delete-on-close open must be allowed to delete now, not only at cleanup, so a refusal
    // fails the open itself.
    if ((request.CreateOptions & create_option::DeleteOnClose) != 0) {
        FileRequest check;
        Fill(check, message);
        check.Path = request.Path;
        NTSTATUS allowed = mount_.Fs.CanDelete(check, result.Context);
        if (!NT_SUCCESS(allowed)) {
            undo(allowed);
            return;
        }
    }
    uint64_t reference = 0;
    HandleRecord* handle = mount_.Handles.Allocate(reference);
    if (handle == nullptr) {
        undo(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    handle->Context = result.Context;
    handle->Directory = result.Directory;
    handle->DeleteOnClose = (request.CreateOptions & create_option::DeleteOnClose) != 0;
    // Append-only means FILE_APPEND_DATA without FILE_WRITE_DATA. For example, access with both
    // bits gives false, and with only FILE_APPEND_DATA gives true. Write then sends such a
    // handle's non-paging writes to the end of the file.
    handle->AppendOnly = (request.DesiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == FILE_APPEND_DATA;
    handle->FileKey = result.Context.File;
    // A null FileKey means no shared per-file record. Delete-pending state then lives on the
    // handle itself, as QueryInformation, SetInformation and Cleanup expect.
    if (handle->FileKey != nullptr) {
        bool pending = mount_.Files.DeletePending(handle->FileKey);
        if (pending) {
            // A file marked for deletion takes no new handles.
            mount_.Handles.Free(handle, reference);
            undo(STATUS_DELETE_PENDING);
            return;
        }
        // Registers this handle with the per-file table, which Cleanup later consults for
        // LastHandle and Delete.
        mount_.Files.Open(handle->FileKey);
    }
    Reply()->Status = STATUS_SUCCESS;
    Reply()->Operation.Create.Information = static_cast<uint32_t>(result.Outcome);
    Reply()->Operation.Create.Flags = result.Directory ? EVENT_CREATE_DIRECTORY : 0;
    // This reference comes back as Header->Context in every later message on the handle, which is
    // how HandleOf finds the record.
    Reply()->Context = reference;
    Send(0);
}

// Opens the directory that would hold request.Path (before a rename or link names it as its
// target) and says whether Path itself exists.
NTSTATUS Worker::OpenTargetDirectory(OpenRequest& request, OpenResult& result) {
    const std::u16string_view target = request.Path;
    // The parent's path is kept in the member path_, so the view in parent.Path stays valid
    // through the Open call. For example, "\a\b.txt" opens "\a".
    path_.assign(ParentOf(target));
    OpenRequest parent = request;
    parent.Path = path_;
    parent.CreateDisposition = vintafs::Disposition::Open;
    // The parent is forced open as a directory, and DeleteOnClose is stripped, so the target's
    // directory is never deleted along with this handle.
    parent.CreateOptions = (request.CreateOptions | create_option::DirectoryFile) &
                           ~(create_option::NonDirectoryFile | create_option::DeleteOnClose);
    parent.OpenTargetDirectory = true;
    NTSTATUS status = mount_.Fs.Open(parent, result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The probe only tests whether the target name exists: it asks for no access and is closed at
    // once if it opens.
    OpenRequest probe = request;
    probe.Path = target;
    probe.CreateDisposition = vintafs::Disposition::Open;
    probe.CreateOptions = 0;
    probe.DesiredAccess = 0;
    probe.OpenTargetDirectory = true;
    OpenResult found;
    NTSTATUS exists = mount_.Fs.Open(probe, found);
    if (NT_SUCCESS(exists)) {
        mount_.Fs.Close(found.Context);
    }
    // Only a not-found status counts as absent. Any other failure, such as access denied, is
    // reported as Exists.
    result.Outcome = exists == STATUS_OBJECT_NAME_NOT_FOUND || exists == STATUS_OBJECT_PATH_NOT_FOUND
                         ? OpenOutcome::DoesNotExist
                         : OpenOutcome::Exists;
    result.Directory = true;
    return STATUS_SUCCESS;
}

void Worker::Cleanup(const Message& message) {
    PathFields fields;
    if (!NT_SUCCESS(DecodePath(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    CleanupRequest request;
    FillFile(request, message, fields.Path);
    // The per-file bookkeeping runs once per handle. A repeated cleanup still reaches Fs.Cleanup,
    // but with LastHandle and Delete left at the request's defaults.
    if (!handle->CleanedUp) {
        handle->CleanedUp = true;
        // Files.Cleanup fills in LastHandle and Delete from the shared record and this handle's
        // delete-on-close flag.
        if (handle->FileKey != nullptr) {
            mount_.Files.Cleanup(handle->FileKey, handle->DeleteOnClose, request.LastHandle, request.Delete);
        } else {
            // Without a shared record, the handle is alone, so it is the last one, and deletion
            // follows its own delete-on-close or delete-pending flag.
            request.LastHandle = true;
            request.Delete = handle->DeleteOnClose || handle->DeletePending;
        }
    }
    mount_.Fs.Cleanup(request, handle->Context);
    Answer(STATUS_SUCCESS);
}

void Worker::Close(const Message& message) {
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        return;  // the close notice needs no answer
    }
    // A handle closed without a cleanup still leaves the per-file table. It passes false for
    // delete-on-close and discards the two results, so such a close never asks for a deletion.
    if (!handle->CleanedUp && handle->FileKey != nullptr) {
        bool last = false;
        bool remove = false;
        mount_.Files.Cleanup(handle->FileKey, false, last, remove);
    }
    mount_.Fs.Close(handle->Context);
    mount_.Handles.Free(handle, reference);
}

void Worker::Read(const Message& message) {
    ReadFields fields;
    // Unlike Write, Read gives no meaning to a negative offset, so every negative value is
    // rejected.
    if (!NT_SUCCESS(DecodeRead(message, scratch_, fields)) || fields.ByteOffset < 0) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    // The reply must hold up to Length bytes, because the author reads straight into it.
    if (!ReserveReply(fields.Length)) {
        Answer(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    ReadRequest request;
    FillFile(request, message, fields.Path);
    request.Offset = static_cast<uint64_t>(fields.ByteOffset);
    request.Length = fields.Length;
    request.PagingIo = (request.FileFlags & EVENT_FILE_PAGING_IO) != 0;
    request.NoCache = (request.FileFlags & EVENT_FILE_NO_CACHE) != 0;
    uint32_t bytesRead = 0;
    // The data goes straight into the answer.
    NTSTATUS status = mount_.Fs.Read(request, handle->Context, std::span<uint8_t>(ReplyData(), fields.Length),
                                             bytesRead);
    // Only error statuses are answered as failures. A warning or informational status from the
    // author travels with the data as the reply's status.
    if (NT_ERROR(status)) {
        Answer(status);
        return;
    }
    // The count is clamped to the length asked for, so Send never sends past the data reserved.
    // For example, offset 100 with 50 bytes read leaves the position at 150.
    bytesRead = std::min(bytesRead, fields.Length);
    uint64_t position = request.Offset + bytesRead;
    // Paging I/O does not move the handle's current position; Write follows the same rule.
    if (!request.PagingIo) {
        handle->Position.store(position, std::memory_order_relaxed);
    }
    Reply()->Status = status;
    Reply()->Operation.CurrentByteOffset = static_cast<int64_t>(position);
    Send(bytesRead);
}

void Worker::Write(const Message& message) {
    WriteFields fields;
    if (!NT_SUCCESS(DecodeWrite(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    Message full = message;
    // A nonzero RequestLength marks a notice: the data did not fit in the wait buffer and has to
    // be fetched by serial number.
    if (fields.RequestLength != 0) {
        // A large write: its data comes with the full message, fetched from the driver.
        if (!fetch_.Reserve(fields.RequestLength)) {
            Answer(STATUS_INSUFFICIENT_RESOURCES);
            return;
        }
        uint32_t serial = message.Header->SerialNumber;
        DWORD fetched = 0;
        DWORD error = 0;
        if (!Control(IOCTL_EVENT_FETCH_WRITE, &serial, sizeof(serial), fetch_.Data(), fields.RequestLength, fetched,
                     error)) {
            Answer(StatusOf(error));
            return;
        }
        WriteFields whole;
        // The fetched message must be the same write: same serial, a write, data inline
        // (RequestLength 0), and the same length and offset as the notice. Anything else is
        // answered as an invalid parameter.
        if (!NT_SUCCESS(CheckMessage(std::span<const uint8_t>(fetch_.Data(), fetched), full)) ||
            full.Header->SerialNumber != serial || full.Header->MajorFunction != kWrite ||
            !NT_SUCCESS(DecodeWrite(full, scratch_, whole)) || whole.RequestLength != 0 ||
            whole.Length != fields.Length || whole.ByteOffset != fields.ByteOffset) {
            Answer(STATUS_INVALID_PARAMETER);
            return;
        }
        fields = whole;
    }
    WriteRequest request;
    Fill(request, full);
    request.Path = fields.Path;
    request.FileFlags = message.Header->FileFlags;
    request.PagingIo = (request.FileFlags & EVENT_FILE_PAGING_IO) != 0;
    request.NoCache = (request.FileFlags & EVENT_FILE_NO_CACHE) != 0;
    request.AppendOnly = handle->AppendOnly;
    // An offset of -1 asks for the end of the file, and -2 asks for the handle's current position;
    // any other negative value is invalid. An append-only handle writes at the end unless the
    // write is paging I/O.
    if (fields.ByteOffset == -1 || (request.AppendOnly && !request.PagingIo)) {
        // The caller asked for the end of the file, or the handle may write nowhere else.
        request.ToEndOfFile = true;
    } else if (fields.ByteOffset == -2) {
        request.Offset = handle->Position.load(std::memory_order_relaxed);
    } else if (fields.ByteOffset < 0) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    } else {
        request.Offset = static_cast<uint64_t>(fields.ByteOffset);
    }
    std::span<const uint8_t> data = fields.Data;
    // For example, with EndOfFile 1000, offset 900 and 300 bytes, room is 100, so only 100 bytes
    // are written. An offset at or past 1000 leaves no data at all.
    if (request.PagingIo && !request.ToEndOfFile) {
        // A paging write never moves the end of the file: what lies past it is dropped.
        FileInfo info;
        NTSTATUS status = mount_.Fs.GetFileInformation(request, handle->Context, info);
        if (!NT_SUCCESS(status)) {
            Answer(status);
            return;
        }
        uint64_t room = info.EndOfFile > request.Offset ? info.EndOfFile - request.Offset : 0;
        data = data.first(static_cast<size_t>(std::min<uint64_t>(room, data.size())));
    }
    WriteResult result;
    result.Offset = request.Offset;
    NTSTATUS status = STATUS_SUCCESS;
    // A paging write with nothing left after the cut skips the author entirely and succeeds with
    // zero bytes.
    if (!data.empty() || !request.PagingIo) {
        status = mount_.Fs.Write(request, handle->Context, data, result);
    }
    if (NT_ERROR(status)) {
        Answer(status);
        return;
    }
    // The author's count is clamped to the data it was given.
    uint32_t written = std::min<uint32_t>(result.BytesWritten, static_cast<uint32_t>(data.size()));
    // Continuing the example, once all 100 bytes are written, the reply reports the full 300, so
    // the caller sees the whole paging write done.
    if (request.PagingIo && written == data.size()) {
        written = fields.Length;  // the part past the end counts as written
    }
    // result.Offset starts as request.Offset, so the position is right even when the author leaves
    // it untouched. A write to the end of the file relies on the author to fill it in.
    uint64_t position = result.Offset + written;
    if (!request.PagingIo) {
        handle->Position.store(position, std::memory_order_relaxed);
    }
    Reply()->Status = status;
    Reply()->Operation.CurrentByteOffset = static_cast<int64_t>(position);
    Send(written, true);
}

void Worker::QueryInformation(const Message& message) {
    QueryInformationFields fields;
    if (!NT_SUCCESS(DecodeQueryInformation(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    FileRequest request;
    FillFile(request, message, fields.Path);
    // An answer never needs more than the worker's buffer holds: the caller's room beyond it
    // stays unused.
    const auto room = static_cast<uint32_t>(std::min<size_t>(fields.BufferLength, ReplyRoom()));
    uint8_t* out = ReplyData();
    // Reports whether a fixed-size structure fits, and zeroes its bytes when it does. When it does
    // not, length stays 0, which becomes STATUS_INFO_LENGTH_MISMATCH below.
    auto fixed = [&](uint32_t size) {
        if (room < size) {
            return false;
        }
        std::memset(out, 0, size);
        return true;
    };
    const uint32_t cls = fields.InformationClass;
    // The worker builds only these classes from FileInfo. Every other class is passed as raw bytes
    // to the author's QueryOtherInformation.
    const bool kitClass = cls == wire::kFileBasicInformation || cls == wire::kFileStandardInformation ||
                          cls == wire::kFileInternalInformation || cls == wire::kFileEaInformation ||
                          cls == wire::kFileNetworkOpenInformation || cls == wire::kFileAttributeTagInformation ||
                          cls == wire::kFileAllInformation;
    if (!kitClass) {
        uint32_t length = 0;
        NTSTATUS status = mount_.Fs.QueryOtherInformation(request, handle->Context, cls,
                                                                  std::span<uint8_t>(out, room), length);
        if (NT_ERROR(status)) {
            Answer(status);
            return;
        }
        Reply()->Status = status;
        // Whatever length the author reports, no more than room is sent.
        Send(std::min(length, room));
        return;
    }
    FileInfo info;
    NTSTATUS status = mount_.Fs.GetFileInformation(request, handle->Context, info);
    if (!NT_SUCCESS(status)) {
        Answer(status);
        return;
    }
    // A file reporting no attributes is described as FILE_ATTRIBUTE_NORMAL, so a zero value never
    // reaches the caller.
    const uint32_t attributes = info.FileAttributes != 0 ? info.FileAttributes : FILE_ATTRIBUTE_NORMAL;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Delete-pending comes from the shared per-file record when there is one, else from the
    // handle, as SetInformation stores it.
    const bool deletePending = handle->FileKey != nullptr ? mount_.Files.DeletePending(handle->FileKey)
                                                          : handle->DeletePending;
    wire::FileBasicInformation basic{info.CreationTime, info.LastAccessTime, info.LastWriteTime, info.ChangeTime,
                                     attributes, 0};
    wire::FileStandardInformation standard{static_cast<int64_t>(info.AllocationSize),
                                           static_cast<int64_t>(info.EndOfFile),
                                           info.NumberOfLinks,
                                           static_cast<uint8_t>(deletePending ? 1 : 0),
                                           static_cast<uint8_t>(directory ? 1 : 0),
                                           {0, 0}};
    wire::FileInternalInformation internal{static_cast<int64_t>(info.IndexNumber)};
    wire::FileEaInformation ea{info.EaSize};
    uint32_t length = 0;
    status = STATUS_SUCCESS;
    switch (cls) {
    case wire::kFileBasicInformation:
        if (!fixed(sizeof(basic))) {
            break;
        }
        std::memcpy(out, &basic, sizeof(basic));
        length = sizeof(basic);
        break;
    case wire::kFileStandardInformation:
        if (!fixed(sizeof(standard))) {
            break;
        }
        std::memcpy(out, &standard, sizeof(standard));
        length = sizeof(standard);
        break;
    case wire::kFileInternalInformation:
        if (!fixed(sizeof(internal))) {
            break;
        }
        std::memcpy(out, &internal, sizeof(internal));
        length = sizeof(internal);
        break;
    case wire::kFileEaInformation:
        if (!fixed(sizeof(ea))) {
            break;
        }
        std::memcpy(out, &ea, sizeof(ea));
        length = sizeof(ea);
        break;
    case wire::kFileNetworkOpenInformation: {
        wire::FileNetworkOpenInformation open{info.CreationTime,
                                              info.LastAccessTime,
                                              info.LastWriteTime,
                                              info.ChangeTime,
                                              static_cast<int64_t>(info.AllocationSize),
                                              static_cast<int64_t>(info.EndOfFile),
                                              attributes,
                                              0};
        if (!fixed(sizeof(open))) {
            break;
        }
        std::memcpy(out, &open, sizeof(open));
        length = sizeof(open);
        break;
    }
    case wire::kFileAttributeTagInformation: {
        wire::FileAttributeTagInformation tag{
            attributes, (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info.ReparseTag : 0};
        if (!fixed(sizeof(tag))) {
            break;
        }
        std::memcpy(out, &tag, sizeof(tag));
        length = sizeof(tag);
        break;
    }
    case wire::kFileAllInformation: {
        // Everything up to the name must fit, so room - kAllName below cannot wrap.
        if (!fixed(wire::kAllName)) {
            break;
        }
        std::memcpy(out + wire::kAllBasic, &basic, sizeof(basic));
        std::memcpy(out + wire::kAllStandard, &standard, sizeof(standard));
        std::memcpy(out + wire::kAllInternal, &internal, sizeof(internal));
        std::memcpy(out + wire::kAllEa, &ea, sizeof(ea));
        // Access, position, mode and alignment are the system's to fill.
        auto nameBytes = static_cast<uint32_t>(fields.Path.size() * sizeof(char16_t));
        Put(out + wire::kAllNameLength, nameBytes);
        // For example, a 5-character path (10 bytes) with room kAllName + 6 copies 6 bytes and
        // answers with length room and STATUS_BUFFER_OVERFLOW. The name length field still gives
        // the full 10.
        bool whole = CopyName(out + wire::kAllName, room - wire::kAllName, fields.Path);
        length = whole ? wire::kAllName + nameBytes : room;
        status = whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
        break;
    }
    default:
        break;
    }
    // A length of 0 means the fixed part did not fit in room.
    if (length == 0) {
        Answer(STATUS_INFO_LENGTH_MISMATCH);
        return;
    }
    Reply()->Status = status;
    Send(length);
}

// Builds the new path in path_, which must outlive the call: SetInformation copies it into the
// rename's reply afterwards. The author's Link or Rename does the rest.
NTSTATUS Worker::Rename(const Message& message, HandleRecord& handle, const SetInformationFields& fields, bool link) {
    if (fields.Target.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    // A bare name stays in the file's own directory; anything else is a path on the volume.
    if (fields.Target.front() == u'\\') {
        path_.assign(fields.Target);
    } else {
        // For example, the target "new.txt" of "\a\old.txt" becomes "\a\new.txt", and the same
        // target of "\old.txt" becomes "\new.txt" with no doubled backslash. A relative target
        // with a backslash inside it is refused.
        if (fields.Target.find(u'\\') != std::u16string_view::npos) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        std::u16string_view parent = ParentOf(fields.Path);
        path_.assign(parent);
        if (parent != u"\\") {
            path_.push_back(u'\\');
        }
        path_.append(fields.Target);
    }
    RenameRequest request;
    FillFile(request, message, fields.Path);
    request.NewPath = path_;
    request.ReplaceIfExists = fields.ReplaceIfExists;
    return link ? mount_.Fs.Link(request, handle.Context) : mount_.Fs.Rename(request, handle.Context);
}

void Worker::SetInformation(const Message& message) {
    SetInformationFields fields;
    if (!NT_SUCCESS(DecodeSetInformation(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    FileRequest request;
    FillFile(request, message, fields.Path);
    FileSystem& fs = mount_.Fs;
    const std::span<const uint8_t> data = fields.Data;
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t replyLength = 0;
    switch (fields.InformationClass) {
    case wire::kFileBasicInformation: {
        // The data must cover every field up to and including FileAttributes; the trailing 4 bytes
        // of the structure are not required.
        if (data.size() < sizeof(wire::FileBasicInformation) - sizeof(uint32_t)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        BasicInfo basic;
        basic.CreationTime = Get<int64_t>(data, offsetof(wire::FileBasicInformation, CreationTime));
        basic.LastAccessTime = Get<int64_t>(data, offsetof(wire::FileBasicInformation, LastAccessTime));
        basic.LastWriteTime = Get<int64_t>(data, offsetof(wire::FileBasicInformation, LastWriteTime));
        basic.ChangeTime = Get<int64_t>(data, offsetof(wire::FileBasicInformation, ChangeTime));
        basic.FileAttributes = Get<uint32_t>(data, offsetof(wire::FileBasicInformation, FileAttributes));
        status = fs.SetBasicInformation(request, handle->Context, basic);
        break;
    }
    case wire::kFileDispositionInformation:
    case wire::kFileDispositionInformationEx: {
        // The plain class carries a delete byte, where any nonzero value sets delete. The Ex class
        // carries a flags word, where only kDispositionDelete counts.
        bool deleteFile;
        if (fields.InformationClass == wire::kFileDispositionInformation) {
            if (data.empty()) {
                status = STATUS_INFO_LENGTH_MISMATCH;
                break;
            }
            deleteFile = data[0] != 0;
        } else {
            if (data.size() < sizeof(uint32_t)) {
                status = STATUS_INFO_LENGTH_MISMATCH;
                break;
            }
            deleteFile = (Get<uint32_t>(data, 0) & wire::kDispositionDelete) != 0;
        }
        // Only setting delete needs the author's consent; clearing it always succeeds.
        if (deleteFile) {
            status = fs.CanDelete(request, handle->Context);
            if (!NT_SUCCESS(status)) {
                break;
            }
        }
        if (handle->FileKey != nullptr) {
            mount_.Files.SetDeletePending(handle->FileKey, deleteFile);
        } else {
            handle->DeletePending = deleteFile;
        }
        // The driver learns the new delete-pending state from the answer.
        Reply()->Operation.DeletePending = deleteFile ? 1 : 0;
        break;
    }
    case wire::kFileEndOfFileInformation:
    case wire::kFileAllocationInformation: {
        if (data.size() < sizeof(int64_t)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        int64_t size = Get<int64_t>(data, 0);
        // Negative sizes are refused before the author sees them, so the cast to uint64_t below
        // never wraps.
        if (size < 0) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = fields.InformationClass == wire::kFileEndOfFileInformation
                     ? fs.SetEndOfFile(request, handle->Context, static_cast<uint64_t>(size))
                     : fs.SetAllocationSize(request, handle->Context, static_cast<uint64_t>(size));
        break;
    }
    case wire::kFileRenameInformation:
        status = Rename(message, *handle, fields, false);
        if (NT_SUCCESS(status)) {
            // The driver follows the file to its new name.
            auto bytes = static_cast<uint32_t>(path_.size() * sizeof(char16_t));
            if (!ReserveReply(bytes)) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            std::memcpy(ReplyData(), path_.data(), bytes);
            replyLength = bytes;
        }
        break;
    case wire::kFileLinkInformation:
        status = Rename(message, *handle, fields, true);
        break;
    default:
        status = fs.SetOtherInformation(request, handle->Context, fields.InformationClass, data);
        break;
    }
    Reply()->Status = status;
    // Only a successful rename sends data; every failure, including one after path_ was copied,
    // sends none.
    Send(NT_SUCCESS(status) ? replyLength : 0);
}

void Worker::Flush(const Message& message) {
    PathFields fields;
    if (!NT_SUCCESS(DecodePath(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    FileRequest request;
    FillFile(request, message, fields.Path);
    Answer(mount_.Fs.Flush(request, handle->Context));
}

void Worker::QueryVolume(const Message& message) {
    QueryVolumeFields fields;
    DecodeQueryVolume(message, fields);
    Request request;
    Fill(request, message);
    VolumeInfo info;
    // Preset to 0, so an author that leaves it alone gets the default attributes built below.
    info.FileSystemAttributes = 0;
    NTSTATUS status = mount_.Fs.GetVolumeInformation(request, info);
    if (!NT_SUCCESS(status)) {
        Answer(status);
        return;
    }
    const auto room = static_cast<uint32_t>(std::min<size_t>(fields.BufferLength, ReplyRoom()));
    uint8_t* out = ReplyData();
    // Sizes are reported in allocation units. For example, 512 bytes per sector and 8 sectors per
    // unit give 4096, and 1,000,000 free bytes become 244 units. A zero unit yields 0 instead of
    // dividing by zero.
    const uint64_t unit = uint64_t{info.BytesPerSector} * info.SectorsPerAllocationUnit;
    auto units = [unit](uint64_t bytes) { return static_cast<int64_t>(unit == 0 ? 0 : bytes / unit); };
    // UINT64_MAX in CallerFreeBytes means the caller's free space is the volume's free space.
    const uint64_t callerFree = info.CallerFreeBytes == UINT64_MAX ? info.FreeBytes : info.CallerFreeBytes;
    uint32_t length = 0;
    status = STATUS_SUCCESS;
    switch (fields.InformationClass) {
    case wire::kFileFsVolumeInformation: {
        constexpr uint32_t fixed = offsetof(wire::FileFsVolumeInformation, VolumeLabel);
        if (room < fixed) {
            break;
        }
        // The label is cut to 32 characters before it is sized or copied.
        std::u16string_view label = info.Label.substr(0, 32);
        std::memset(out, 0, fixed);
        Put(out + offsetof(wire::FileFsVolumeInformation, VolumeCreationTime), info.CreationTime);
        Put(out + offsetof(wire::FileFsVolumeInformation, VolumeSerialNumber), info.SerialNumber);
        Put(out + offsetof(wire::FileFsVolumeInformation, VolumeLabelLength),
            static_cast<uint32_t>(label.size() * sizeof(char16_t)));
        bool whole = CopyName(out + fixed, room - fixed, label);
        length = whole ? fixed + static_cast<uint32_t>(label.size() * sizeof(char16_t)) : room;
        status = whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
        break;
    }
    case wire::kFileFsSizeInformation: {
        wire::FileFsSizeInformation size{units(info.TotalBytes), units(info.FreeBytes), info.SectorsPerAllocationUnit,
                                         info.BytesPerSector};
        if (room < sizeof(size)) {
            break;
        }
        std::memcpy(out, &size, sizeof(size));
        length = sizeof(size);
        break;
    }
    case wire::kFileFsFullSizeInformation: {
        wire::FileFsFullSizeInformation size{units(info.TotalBytes), units(callerFree), units(info.FreeBytes),
                                             info.SectorsPerAllocationUnit, info.BytesPerSector};
        if (room < sizeof(size)) {
            break;
        }
        std::memcpy(out, &size, sizeof(size));
        length = sizeof(size);
        break;
    }
    case wire::kFileFsAttributeInformation: {
        constexpr uint32_t fixed = offsetof(wire::FileFsAttributeInformation, FileSystemName);
        if (room < fixed) {
            break;
        }
        uint32_t attributes = info.FileSystemAttributes;
        // With no attributes from the author, names are case-preserved and Unicode, and searches
        // are case-sensitive only on a case-sensitive mount.
        if (attributes == 0) {
            attributes = wire::kFileCasePreservedNames | wire::kFileUnicodeOnDisk |
                         (mount_.CaseSensitive ? wire::kFileCaseSensitiveSearch : 0);
        }
        Put(out, attributes);
        Put(out + offsetof(wire::FileFsAttributeInformation, MaximumComponentNameLength),
            static_cast<int32_t>(info.MaximumComponentNameLength));
        Put(out + offsetof(wire::FileFsAttributeInformation, FileSystemNameLength),
            static_cast<uint32_t>(info.FileSystemName.size() * sizeof(char16_t)));
        bool whole = CopyName(out + fixed, room - fixed, info.FileSystemName);
        length = whole ? fixed + static_cast<uint32_t>(info.FileSystemName.size() * sizeof(char16_t)) : room;
        status = whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
        break;
    }
    default:
        // An unknown volume class is answered as an unsupported request, not as a length mismatch.
        Answer(STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    if (length == 0) {
        Answer(STATUS_INFO_LENGTH_MISMATCH);
        return;
    }
    Reply()->Status = status;
    Send(length);
}

void Worker::Directory(const Message& message) {
    DirectoryFields fields;
    if (!NT_SUCCESS(DecodeDirectory(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    if (!IsDirectoryClass(fields.InformationClass)) {
        Answer(STATUS_INVALID_INFO_CLASS);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    // The listing state on the handle (NextOrdinal, Marker, ListingValid) is read and rewritten
    // under this lock, so listings of one handle from more than one thread cannot interleave.
    std::lock_guard guard(handle->ListingLock);
    DirectoryRequest request;
    FillFile(request, message, fields.Path);
    // An empty pattern lists everything.
    request.Pattern = fields.Pattern.empty() ? std::u16string_view(u"*") : fields.Pattern;
    request.PatternHasWildcards = HasWildcards(request.Pattern);
    request.CaseSensitive = mount_.CaseSensitive;
    matcher_.Set(request.Pattern, request.CaseSensitive);

    // Where to start: over at a restart; at the handle's saved place when the position asked for
    // is where the last listing stopped; else over, passing over the entries before the position.
    const bool restart = (message.Header->Flags & kRestartScan) != 0 || fields.FileIndex == 0;
    uint32_t first = 0;
    uint32_t skip = 0;
    marker_.clear();
    if (!restart) {
        // A position is the ordinal of the next entry plus one, so that 0 always starts over.
        const uint32_t ordinal = fields.FileIndex - 1;
        if (handle->ListingValid && handle->NextOrdinal == ordinal) {
            first = ordinal;
            marker_ = handle->Marker;
        } else {
            skip = ordinal;
        }
    }
    const bool root = fields.Path == u"\\";
    // The root has no "." or "..", so its ordinals begin with the author's entries.
    const uint32_t dots = root ? 0 : 2;
    const bool single = (message.Header->Flags & kReturnSingleEntry) != 0;
    // At most what the worker's buffer holds: the next listing goes on from there.
    auto out = std::span<uint8_t>(ReplyData(), std::min<size_t>(fields.BufferLength, ReplyRoom()));

    packer_.Begin(fields.InformationClass, out, matcher_, first, skip, single, restart, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (first < dots) {
        // "." and "..", described as the directory itself.
        FileInfo self;
        status = mount_.Fs.GetFileInformation(request, handle->Context, self);
        if (!NT_SUCCESS(status)) {
            Answer(status);
            return;
        }
        // The packer's own ordinal decides each dot, so a skip, or a resume between the two dots,
        // adds only the ones still due.
        if (packer_.NextOrdinal() == 0) {
            packer_.Add(u".", self);
        }
        if (packer_.NextOrdinal() == 1) {
            packer_.Add(u"..", self);
        }
    }
    // The author's entries after the marker; each one taken becomes the next marker.
    taken_ = marker_;
    if (!packer_.Full()) {
        packer_.SetLastName(&taken_);
        request.Marker = marker_;
        AuthorEntries entries(packer_);
        status = mount_.Fs.ListDirectory(request, handle->Context, entries);
        if (NT_ERROR(status)) {
            Answer(status);
            return;
        }
    }
    // The state is saved even for an empty listing, so the next call at the returned position
    // resumes from here.
    handle->NextOrdinal = packer_.NextOrdinal();
    handle->Marker = taken_;
    handle->ListingValid = true;
    if (packer_.Overflow()) {
        status = STATUS_BUFFER_OVERFLOW;
    } else if (packer_.Count() == 0) {
        // An empty listing answers STATUS_NO_SUCH_FILE when it started over and
        // STATUS_NO_MORE_FILES when it went on from a position.
        status = restart ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
    } else {
        status = STATUS_SUCCESS;
    }
    Reply()->Status = status;
    // The position handed back is the next ordinal plus one, the same encoding Directory decodes
    // from FileIndex.
    Reply()->Operation.DirectoryIndex = packer_.NextOrdinal() + 1;
    Send(packer_.Used());
}

void Worker::QuerySecurity(const Message& message) {
    QuerySecurityFields fields;
    if (!NT_SUCCESS(DecodeQuerySecurity(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    SecurityRequest request;
    FillFile(request, message, fields.Path);
    request.SecurityInformation = fields.SecurityInformation;
    security_.clear();
    NTSTATUS status = mount_.Fs.GetSecurity(request, handle->Context, security_);
    if (!NT_SUCCESS(status)) {
        Answer(status);
        return;
    }
    // The author returns the whole descriptor, and SelectParts keeps only the parts
    // SecurityInformation asks for.
    status = SelectParts(security_, fields.SecurityInformation, merged_);
    if (!NT_SUCCESS(status)) {
        Answer(status);
        return;
    }
    // The reply grows to the descriptor's size, since the whole of it is sent below.
    if (!ReserveReply(merged_.size())) {
        Answer(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // Sent whole even when the caller has less room: the driver then tells it the size needed.
    std::memcpy(ReplyData(), merged_.data(), merged_.size());
    Reply()->Status = STATUS_SUCCESS;
    Send(static_cast<uint32_t>(merged_.size()));
}

void Worker::SetSecurity(const Message& message) {
    SetSecurityFields fields;
    if (!NT_SUCCESS(DecodeSetSecurity(message, scratch_, fields))) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    SecurityRequest request;
    FillFile(request, message, fields.Path);
    request.SecurityInformation = fields.SecurityInformation;
    security_.clear();
    NTSTATUS status = mount_.Fs.GetSecurity(request, handle->Context, security_);
    if (!NT_SUCCESS(status)) {
        Answer(status);
        return;
    }
    // The caller supplies only the parts named in SecurityInformation. They are merged into the
    // current descriptor, and the author receives the complete result.
    status = MergeParts(security_, fields.SecurityDescriptor, fields.SecurityInformation, merged_);
    if (!NT_SUCCESS(status)) {
        Answer(status);
        return;
    }
    Answer(mount_.Fs.SetSecurity(request, handle->Context, merged_));
}

void Worker::Lock(const Message& message) {
    LockFields fields;
    const uint8_t minor = message.Header->MinorFunction;
    // Only minor functions 1 to 4 are accepted; the cast below maps each one directly onto
    // LockRequest::Kind.
    if (!NT_SUCCESS(DecodeLock(message, scratch_, fields)) || minor < 1 || minor > 4) {
        Answer(STATUS_INVALID_PARAMETER);
        return;
    }
    uint64_t reference;
    HandleRecord* handle = HandleOf(message, reference);
    if (handle == nullptr) {
        Answer(STATUS_INVALID_HANDLE);
        return;
    }
    LockRequest request;
    FillFile(request, message, fields.Path);
    request.Operation = static_cast<LockRequest::Kind>(minor);
    request.Offset = fields.ByteOffset;
    request.Length = fields.Length;
    request.Key = fields.Key;
    // Header->Flags bit 0x1 sets FailImmediately, and bit 0x2 sets Exclusive.
    request.FailImmediately = (message.Header->Flags & 0x1) != 0;
    request.Exclusive = (message.Header->Flags & 0x2) != 0;
    NTSTATUS status = mount_.Fs.Lock(request, handle->Context);
    // A pending lock leaves the request unanswered here.
    if (status == STATUS_PENDING) {
        return;  // answered by Mount::CompleteLock
    }
    Answer(status);
}

}  // namespace vintafs::detail
