// The inside of a Mount: the driver's handles, the workers and the records they share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "directory.h"
#include "handles.h"
#include "message.h"
#include "names.h"
#include "vintafs/mount.h"

namespace vintafs::detail {

class MountState;

// The status a failed system call's error stands for (STATUS_UNSUCCESSFUL when it is none the kit
// tells apart).
NTSTATUS StatusOf(DWORD error);

// A block of the process's memory from VirtualAlloc, which the system calls take without a copy.
class UserBuffer {
public:
    UserBuffer() = default;
    ~UserBuffer();
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;

    // Makes the buffer at least `size` bytes; its contents are not kept. False when memory ran out.
    bool Reserve(size_t size);
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// One worker thread: its own handle on the volume with one wait parked, its buffers, and the
// scratch of decoding and answering, all reused from request to request.
class Worker {
public:
    explicit Worker(MountState& mount) : mount_(mount) {}
    ~Worker();

    // Opens the worker's handle and makes its buffers. False when either fails.
    bool Prepare(const std::u16string& volumePath, uint32_t replyBufferSize);
    // The thread's body: waits for messages and serves them until the volume goes. Tells the
    // mount once its first wait is with the driver.
    void Run();
    // Serves one received message (also used by the tests of decoding): answers it unless it is
    // a close notice or a lock left waiting.
    void Serve(std::span<const uint8_t> received);

    // The requests of Request and OpenRequest.
    NTSTATUS ResetTimeout(uint32_t serialNumber, uint32_t milliseconds);
    HANDLE CallerToken(uint32_t serialNumber);

    HANDLE Volume() const { return volume_; }
    MountState& Owner() { return mount_; }
    HANDLE Thread = nullptr;

    // Hooks for tests: the answer is handed here instead of to the driver when set.
    void (*SendHook)(void* context, std::span<const uint8_t> reply) = nullptr;
    void* SendHookContext = nullptr;

private:
    // The answer being built: its header and the room for data after it.
    EventInformation* Reply() { return reinterpret_cast<EventInformation*>(reply_.Data()); }
    uint8_t* ReplyData() { return reply_.Data() + EVENT_INFORMATION_HEADER_LENGTH; }
    size_t ReplyRoom() const { return reply_.Size() - EVENT_INFORMATION_HEADER_LENGTH; }
    // Makes room for `length` data bytes in the answer, keeping its header. False when memory ran out.
    bool ReserveReply(size_t length);
    void Send(uint32_t dataLength, bool write = false);
    // One control request on the worker's handle, waited for; false with the error in `error`.
    bool Control(DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength, DWORD& returned,
                 DWORD& error);
    bool Finish(DWORD& returned, DWORD& error);
    void Answer(NTSTATUS status) {
        Reply()->Status = status;
        Send(0);
    }

    void Create(const Message& message);
    void Cleanup(const Message& message);
    void Close(const Message& message);
    void Read(const Message& message);
    void Write(const Message& message);
    void QueryInformation(const Message& message);
    void SetInformation(const Message& message);
    void Flush(const Message& message);
    void QueryVolume(const Message& message);
    void Directory(const Message& message);
    void QuerySecurity(const Message& message);
    void SetSecurity(const Message& message);
    void Lock(const Message& message);

    // The handle a message names, or null (the request is then answered STATUS_INVALID_HANDLE).
    HandleRecord* HandleOf(const Message& message, uint64_t& reference);
    template <typename R>
    void Fill(R& request, const Message& message);
    // Fill, and the path and flags of the handle a file request is about.
    void FillFile(FileRequest& request, const Message& message, std::u16string_view path);
    NTSTATUS OpenTargetDirectory(OpenRequest& request, OpenResult& result);
    NTSTATUS Rename(const Message& message, HandleRecord& handle, const SetInformationFields& fields, bool link);

    MountState& mount_;
    HANDLE volume_ = INVALID_HANDLE_VALUE;  // opened for overlapped requests
    HANDLE event_ = nullptr;                // the event of the worker's requests
    OVERLAPPED* overlapped_ = nullptr;      // in the process's memory, as the system writes it
    UserBuffer request_;                    // holds overlapped_
    UserBuffer message_;
    UserBuffer reply_;
    UserBuffer fetch_;
    TextScratch scratch_;
    std::u16string path_;    // a rename's new path, the parent of a target directory
    std::u16string marker_;  // where a listing resumes: the last entry the previous one took
    std::u16string taken_;   // the last entry this listing took
    PatternMatcher matcher_;
    DirectoryPacker packer_;
    std::vector<uint8_t> security_;
    std::vector<uint8_t> merged_;
    HANDLE token_ = nullptr;  // the caller's token of the create being served
    uint32_t serial_ = 0;     // the request being served
};

class MountState {
public:
    MountState(FileSystem& fileSystem, MountOptions options)
        : Fs(fileSystem), Options(std::move(options)), CaseSensitive(fileSystem.CaseSensitive()) {}

    vintafs::FileSystem& Fs;
    const MountOptions Options;
    const bool CaseSensitive;
    HandleTable Handles;
    FileTable Files;

    HANDLE Control = INVALID_HANDLE_VALUE;    // the kit's own handle on the volume
    HANDLE Keepalive = INVALID_HANDLE_VALUE;
    HANDLE Notification = INVALID_HANDLE_VALUE;  // opened on first NotifyPath
    std::mutex NotificationLock;
    std::u16string DeviceName;
    std::u16string VolumePath;               // \\.\ and the device name
    uint32_t MountId = 0;
    uint32_t StartFlags = 0;
    char16_t DriveLetter = 0;
    std::vector<std::unique_ptr<Worker>> Workers;

    std::atomic<bool> Mounted{false};
    std::mutex StopLock;                     // one Start's failure or Stop at a time
    std::mutex StateLock;                    // RunningWorkers
    std::condition_variable WorkersEnded;
    unsigned RunningWorkers = 0;
    std::condition_variable WorkersParked;
    unsigned ParkedWorkers = 0;

    // A worker's first wait is with the driver.
    void WorkerParked();
    std::atomic<bool> UnmountedCalled{false};

    // A worker's thread ended; the last one tells the file system the volume is gone.
    void WorkerEnded();
    void CallUnmounted();
};

}  // namespace vintafs::detail
