// The front's life: the simulated process, the FUSE session and mount, the serving threads, and
// the stop.

#include "tools/fuse/front.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/threads.h"
#include "tools/fuse/errors.h"
#include "tools/fuse/internal.h"
#include "tools/fuse/locks.h"
#include "tools/fuse/names.h"

namespace vintafs::fuse {
namespace {

// Each serving thread points this at its own Worker for the thread's whole life, so request
// handlers reach their per-thread buffers without having them passed in.
thread_local Worker* tlsWorker = nullptr;

// The same 1-to-64 range that Start checks and names in its message.
constexpr unsigned kMaxThreads = 64;

// The reason is written only when the caller asked for one.
void Explain(std::string* whyNot, std::string text) {
    if (whyNot != nullptr) {
        *whyNot = std::move(text);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Workers.

Worker* CurrentWorker() {
    return tlsWorker;
}

void SetCurrentWorker(Worker* worker) {
    tlsWorker = worker;
}

bool Worker::Open(size_t dataSize) {
    // A manual-reset, unsignalled event; At puts it into every OVERLAPPED, so GetOverlappedResult
    // can wait on it.
    Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    User = static_cast<Records*>(VirtualAlloc(nullptr, sizeof(Records), MEM_COMMIT, PAGE_READWRITE));
    if (dataSize != 0) {
        Data = static_cast<uint8_t*>(VirtualAlloc(nullptr, dataSize, MEM_COMMIT, PAGE_READWRITE));
        // If the allocation fails, DataSize stays zero, so DataFor never treats a null buffer as
        // having room.
        DataSize = Data != nullptr ? dataSize : 0;
    }
    Path.reserve(1024);
    OtherPath.reserve(1024);
    // The data buffer is required only when a size was asked for; anything allocated before a
    // failure is still freed by Close, which checks each member for null.
    return Event != nullptr && User != nullptr && (dataSize == 0 || Data != nullptr);
}

void Worker::Close() {
    if (Data != nullptr) {
        VirtualFree(Data, 0, MEM_RELEASE);
        Data = nullptr;
        DataSize = 0;
    }
    if (User != nullptr) {
        VirtualFree(User, 0, MEM_RELEASE);
        User = nullptr;
    }
    if (Event != nullptr) {
        CloseHandle(Event);
        Event = nullptr;
    }
}

// Hands back the current buffer when it is large enough; otherwise replaces it with one of exactly
// size bytes and copies nothing across. If that allocation fails, the old buffer and size stay and
// the result is null.
uint8_t* Worker::DataFor(size_t size) {
    if (size <= DataSize) {
        return Data;
    }
    auto* larger = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    if (larger == nullptr) {
        return nullptr;
    }
    if (Data != nullptr) {
        VirtualFree(Data, 0, MEM_RELEASE);
    }
    Data = larger;
    DataSize = size;
    return Data;
}

OVERLAPPED* Worker::At(uint64_t offset) {
    // Each call clears and reuses the worker's single OVERLAPPED, so an operation's result must be
    // collected before the next call.
    OVERLAPPED* overlapped = &User->Overlapped;
    *overlapped = {};
    overlapped->Offset = static_cast<DWORD>(offset);
    // The offset is split into two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    overlapped->OffsetHigh = static_cast<DWORD>(offset >> 32);
    overlapped->hEvent = Event;
    return overlapped;
}

bool Finish(HANDLE handle, BOOL started, OVERLAPPED* overlapped, DWORD* bytes) {
    *bytes = 0;
    // A call that failed with anything but ERROR_IO_PENDING has nothing to wait for; otherwise the
    // wait (bWait TRUE) blocks until the operation completes and fills in the byte count, which
    // stays 0 on failure.
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    return GetOverlappedResult(handle, overlapped, bytes, TRUE) != FALSE;
}

// ---------------------------------------------------------------------------------------------
// State.

Front::State::State(FrontOptions options) : Options(std::move(options)) {
    Looks.FileMode = Options.FileMode;
    Looks.DirectoryMode = Options.DirectoryMode;
    // The value -1 means the option was not set, and the front shows the user and group it runs
    // as.
    Looks.Uid = Options.Uid != static_cast<uid_t>(-1) ? Options.Uid : getuid();
    Looks.Gid = Options.Gid != static_cast<gid_t>(-1) ? Options.Gid : getgid();
    // The lock table keeps a reference to this State, and it is destroyed along with it.
    Locks = std::make_unique<LockTable>(*this);
}

Front::State::~State() = default;

int Front::State::PathOf(uint64_t node, std::u16string& out) {
    out = Prefix;
    if (!Nodes.AppendPath(node, out)) {
        return ENOENT;
    }
    // When nothing was appended, the node is the root; the bare prefix (for example "M:") would
    // name the volume itself, so a backslash is added.
    if (out.size() == Prefix.size()) {
        out.push_back(u'\\');  // the root directory, not the volume
    }
    return 0;
}

int Front::State::PathOf(uint64_t parent, const char* name, std::u16string& out, size_t* nameAt) {
    out = Prefix;
    if (!Nodes.AppendPath(parent, out)) {
        return ENOENT;
    }
    out.push_back(u'\\');
    *nameAt = out.size();
    // nameAt receives the index where the name's characters begin, just after the separator; the
    // result is that of AppendVolumeName.
    return AppendVolumeName(name, out);
}

FileHandle* Front::State::Adopt(HANDLE win, uint64_t node, DWORD access, bool directory, bool append) {
    auto* handle = new FileHandle;
    handle->Win = win;
    handle->Node = node;
    handle->Access = access;
    handle->Directory = directory;
    handle->Append = append;
    std::lock_guard guard(HandlesLock);
    // Registered under the lock, so OpenFiles counts the handle and Stop can close it if the
    // kernel never releases it.
    Handles.insert(handle);
    return handle;
}

void Front::State::Release(FileHandle* handle) {
    {
        std::lock_guard guard(HandlesLock);
        Handles.erase(handle);
        // The handle leaves the set and is counted as closing within the same locked step, so
        // OpenFiles keeps counting it until CloseHandle has returned.
        ++HandlesClosing;
    }
    CloseHandle(handle->Win);
    delete handle;
    std::lock_guard guard(HandlesLock);
    --HandlesClosing;
}

namespace {

// A serving thread: waits for the kernel's requests and carries each out, until the session ends
// (the directory was unmounted) or the front stops.
DWORD WINAPI ServeRequests(LPVOID parameter) {
    auto& state = *static_cast<Front::State*>(parameter);
    // The thread waits for the kernel outside the platform; it is not one a test waits for.
    platform::SetCurrentThreadUncounted();
    platform::SetCurrentThreadName("FUSE front");
    Worker worker;
    // The data buffer is kTransferSize bytes, the same value Start passes to the kernel as
    // max_read.
    if (worker.Open(kTransferSize)) {
        SetCurrentWorker(&worker);
        fuse_buf buffer{};
        // The thread polls two descriptors, the FUSE device and the stop eventfd. The eventfd is
        // never read, so once something is written to it, it stays readable and wakes every thread
        // that polls it.
        pollfd waits[2] = {{fuse_session_fd(state.Session), POLLIN, 0}, {state.StopFd, POLLIN, 0}};
        while (!state.Stopping.load() && !fuse_session_exited(state.Session)) {
            if (poll(waits, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // A stop request takes precedence over a request that is waiting.
            if (waits[1].revents != 0 || state.Stopping.load()) {
                break;
            }
            // Start made the device non-blocking, so when several threads wake for one request,
            // those that lose get -EAGAIN rather than blocking.
            int received = fuse_session_receive_buf(state.Session, &buffer);
            if (received == -EINTR || received == -EAGAIN || received == -ENOENT) {
                continue;  // another thread took the request, or it was withdrawn
            }
            if (received <= 0) {
                fuse_session_exit(state.Session);
                break;  // unmounted (0), or the device failed
            }
            fuse_session_process_buf(state.Session, &buffer);
        }
        // libfuse allocates buffer.mem when it receives a request and reuses it for later ones; it
        // is freed once, here.
        std::free(buffer.mem);
        SetCurrentWorker(nullptr);
    } else {
        // A thread that lacks its buffers ends the session, so the other threads stop as well.
        fuse_session_exit(state.Session);
    }
    worker.Close();
    // The others end too: the session is over for all of them.
    {
        std::lock_guard guard(state.ThreadsLock);
        state.LiveWorkers--;
        if (state.LiveWorkers == 0) {
            // When the last thread ends, Stopping is set; Wait, WaitFor and Running all read
            // LiveWorkers under this lock.
            state.Stopping = true;
        }
    }
    uint64_t one = 1;
    (void)!write(state.StopFd, &one, sizeof(one));
    state.ThreadsChanged.notify_all();
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Front.

Front::Front(FrontOptions options) : state_(std::make_unique<State>(std::move(options))) {}

Front::~Front() {
    Stop();
}

int Front::Start(std::string* whyNot) {
    State& state = *state_;
    const FrontOptions& options = state.Options;
    if (state.Started) {
        Explain(whyNot, "a front starts once");
        return EINVAL;
    }
    // Started is set before the checks, so a start that failed cannot be tried again.
    state.Started = true;
    if (options.ThreadCount == 0 || options.ThreadCount > kMaxThreads) {
        Explain(whyNot, "the thread count must be 1 to 64");
        return EINVAL;
    }
    // The prefix produced here begins every path the requests build (see PathOf).
    if (!VolumePrefix(options.Volume, state.Prefix)) {
        Explain(whyNot, "the volume must be a drive letter, a folder, a \\\\?\\ name or a network share");
        return EINVAL;
    }
    struct stat directory;
    if (stat(options.MountDirectory.c_str(), &directory) != 0) {
        int error = errno;
        Explain(whyNot, "the mount directory " + options.MountDirectory + ": " + std::strerror(error));
        return error;
    }
    if (!S_ISDIR(directory.st_mode)) {
        Explain(whyNot, "the mount directory " + options.MountDirectory + " is not a directory");
        return ENOTDIR;
    }
    if (!FuseAvailable(whyNot)) {
        return ENODEV;
    }

    // The process is created before the root check, so the check's CreateFileW runs as that
    // process.
    state.Process = platform::CreateProcess("FUSE front", options.Process);
    {
        // The volume must be there before anything is mounted over it.
        platform::ProcessScope scope(state.Process);
        std::u16string root = state.Prefix + u"\\";
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
        HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(root.c_str()), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            int error = ErrnoFromWin32(GetLastError());
            Explain(whyNot, "the volume's root directory cannot be opened: " + std::string(std::strerror(error)));
            platform::DestroyProcess(state.Process);
            state.Process = nullptr;
            return error;
        }
        CloseHandle(handle);
    }

    // default_permissions has the kernel check the mode bits it receives from getattr.
    std::vector<std::string> arguments = {"vintafs-fuse", "-o", "fsname=vintafs,subtype=vintafs,default_permissions",
                                          "-o", "max_read=" + std::to_string(kTransferSize)};
    if (options.AllowOther) {
        arguments.insert(arguments.end(), {"-o", "allow_other"});
    }
    if (options.ReadOnly) {
        arguments.insert(arguments.end(), {"-o", "ro"});
    }
    if (options.Debug) {
        arguments.push_back("-d");
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The argv pointers point into the strings held by arguments, which stays alive across
    // fuse_session_new.
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(arguments.size()), argv.data());
    // &state becomes the userdata that every operation receives.
    state.Session = fuse_session_new(&args, &Operations(), sizeof(fuse_lowlevel_ops), &state);
    fuse_opt_free_args(&args);
    int error = 0;
    if (state.Session == nullptr) {
        Explain(whyNot, "the FUSE library could not make a session");
        error = EINVAL;
    } else if (fuse_session_mount(state.Session, options.MountDirectory.c_str()) != 0) {
        Explain(whyNot, "the kernel refused to mount at " + options.MountDirectory);
        error = EPERM;
    } else {
        state.Mounted = true;
        int fd = fuse_session_fd(state.Session);
        state.StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The serving loop depends on a non-blocking device and on the eventfd; either failure
        // stops the start.
        if (state.StopFd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            error = errno;
            Explain(whyNot, std::string("cannot prepare the FUSE device: ") + std::strerror(error));
        }
    }
    if (error == 0) {
        platform::ProcessScope scope(state.Process);
        // The lock is held while threads start, so a thread that ends at once cannot bring
        // LiveWorkers to zero and set Stopping before the rest are counted. Fewer threads than
        // asked for is accepted; only none is an error.
        std::lock_guard guard(state.ThreadsLock);
        for (unsigned i = 0; i < options.ThreadCount; ++i) {
            HANDLE thread = CreateThread(nullptr, 0, ServeRequests, &state, 0, nullptr);
            if (thread == nullptr) {
                break;
            }
            state.Threads.push_back(thread);
            state.LiveWorkers++;
        }
        if (state.Threads.empty()) {
            error = ENOMEM;
            Explain(whyNot, "no thread could be started");
        }
    }
    if (error != 0) {
        // Stop undoes whatever part of the start succeeded: unmount, session, eventfd and process.
        Stop();
        return error;
    }
    return 0;
}

bool Front::WaitFor(std::chrono::milliseconds limit) {
    State& state = *state_;
    std::unique_lock guard(state.ThreadsLock);
    // The predicate absorbs spurious wakeups; the result is true only if LiveWorkers reached zero
    // within the limit.
    return state.ThreadsChanged.wait_for(guard, limit, [&] { return state.LiveWorkers == 0; });
}

void Front::Wait() {
    State& state = *state_;
    std::unique_lock guard(state.ThreadsLock);
    state.ThreadsChanged.wait(guard, [&] { return state.LiveWorkers == 0; });
}

void Front::RequestStop() {
    State& state = *state_;
    // Threads check Stopping before and after poll; the eventfd write wakes those already blocked
    // in poll.
    state.Stopping = true;
    if (state.StopFd >= 0) {
        uint64_t one = 1;
        (void)!write(state.StopFd, &one, sizeof(one));
    }
}

bool Front::Running() const {
    State& state = *state_;
    std::lock_guard guard(state.ThreadsLock);
    return state.LiveWorkers != 0;
}

size_t Front::OpenFiles() const {
    State& state = *state_;
    std::lock_guard guard(state.HandlesLock);
    // Handles still in CloseHandle count as open.
    return state.Handles.size() + state.HandlesClosing;
}

size_t Front::WaitingLocks() const {
    State& state = *state_;
    std::lock_guard guard(state.ThreadsLock);
    return state.Waits.size();
}

void Front::Stop() {
    State& state = *state_;
    // A null process means the front never started or has already stopped, so further calls return
    // at once.
    if (state.Process == nullptr) {
        return;
    }
    RequestStop();
    {
        platform::ProcessScope scope(state.Process);
        // The serving threads end first (each finishes its request), then the waiting locks are
        // cancelled and their threads answer.
        for (HANDLE thread : state.Threads) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        state.Threads.clear();
        // Waiting locks are cancelled only after every serving thread has been joined. The wait
        // threads are then taken out under the lock and joined outside it.
        state.Locks->CancelWaits();
        std::vector<HANDLE> waits;
        {
            std::lock_guard guard(state.ThreadsLock);
            waits.swap(state.WaitThreads);
        }
        for (HANDLE thread : waits) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
    if (state.Session != nullptr) {
        if (state.Mounted) {
            // The session is unmounted before it is destroyed.
            fuse_session_unmount(state.Session);
            state.Mounted = false;
        }
        fuse_session_destroy(state.Session);
        state.Session = nullptr;
    }
    if (state.StopFd >= 0) {
        close(state.StopFd);
        state.StopFd = -1;
    }
    {
        platform::ProcessScope scope(state.Process);
        std::lock_guard guard(state.HandlesLock);
        // These are handles the kernel never released; they are closed within the front's process.
        for (FileHandle* handle : state.Handles) {
            CloseHandle(handle->Win);
            delete handle;
        }
        state.Handles.clear();
    }
    // The process ends last, after every handle it held is closed.
    platform::DestroyProcess(state.Process);
    state.Process = nullptr;
}

bool FuseAvailable(std::string* whyNot) {
    // The device is opened only as a probe and closed again at once.
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        Explain(whyNot, std::string("/dev/fuse cannot be opened: ") + std::strerror(error));
        return false;
    }
    close(fd);
    return true;
}

}  // namespace vintafs::fuse
