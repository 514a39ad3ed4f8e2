// The FUSE operations, each carried out as the Win32 calls a Windows program would make on the
// volume (see front.h for the mapping).

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "nt/ke.h"
#include "tools/fuse/errors.h"
#include "tools/fuse/internal.h"
#include "tools/fuse/locks.h"
#include "tools/fuse/names.h"

namespace vintafs::fuse {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The listing bytes asked for at once.
constexpr DWORD kListingChunk = 64 * 1024;
// The inode number a listing gives an entry whose file index the volume does not keep.
constexpr uint64_t kUnknownIndex = 0xFFFFFFFF;

Front::State& StateOf(fuse_req_t request) {
    return *static_cast<Front::State*>(fuse_req_userdata(request));
}

FileHandle* HandleOf(const fuse_file_info* info) {
    return info != nullptr ? reinterpret_cast<FileHandle*>(static_cast<uintptr_t>(info->fh)) : nullptr;
}

LPCWSTR Wide(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

int LastErrno() {
    return ErrnoFromWin32(GetLastError());
}

// The calling thread's worker; every operation runs in one of the front's threads.
Worker& Self() {
    return *CurrentWorker();
}

// The stat record of a file through a synchronous handle: GetFileInformationByHandle. (Its volume
// query is no call for a handle opened for overlapped I/O, which returns before the query ends.)
// The node, when given, learns the file's index; st_ino is the node's number when the volume
// keeps no index.
int StatSynchronous(Front::State& state, HANDLE handle, uint64_t node, struct stat& out) {
    Worker& worker = Self();
    if (!GetFileInformationByHandle(handle, &worker.User->Information)) {
        return LastErrno();
    }
    StatFromInformation(worker.User->Information, state.Looks, out);
    if (node != 0) {
        if (out.st_ino != 0) {
            state.Nodes.SetIndex(node, out.st_ino);
        } else {
            out.st_ino = node;
        }
    }
    return 0;
}

// The stat record of the file at `path`, opened for its attributes only (which no share mode
// refuses) and closed again.
int StatPath(Front::State& state, const std::u16string& path, uint64_t node, struct stat& out) {
    HANDLE handle = CreateFileW(Wide(path), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return LastErrno();
    }
    int error = StatSynchronous(state, handle, node, out);
    CloseHandle(handle);
    return error;
}

// The stat record of a Linux file through its own handle: its basic and standard information,
// with the index last seen of its node.
int StatOpen(Front::State& state, FileHandle& handle, struct stat& out) {
    Worker& worker = Self();
    if (!GetFileInformationByHandleEx(handle.Win, FileBasicInfo, &worker.User->Basic, sizeof(FILE_BASIC_INFO)) ||
        !GetFileInformationByHandleEx(handle.Win, FileStandardInfo, &worker.User->Standard,
                                      sizeof(FILE_STANDARD_INFO))) {
        return LastErrno();
    }
    const uint64_t index = state.Nodes.IndexOf(handle.Node);
    StatFromBasic(worker.User->Basic, worker.User->Standard, index != 0 ? index : handle.Node, state.Looks, out);
    return 0;
}

// Flushes what a Linux file wrote: FlushFileBuffers on its handle, with no other request of the
// front on the handle meanwhile. While a lock request waits in the volume through the handle (its
// end cannot be held back), the flush goes through a handle opened for it instead.
int FlushFile(Front::State& state, FileHandle& handle) {
    Worker& worker = Self();
    std::unique_lock alone(handle.Io);
    if (handle.WaitingLocks.load() == 0) {
        return FlushFileBuffers(handle.Win) ? 0 : LastErrno();
    }
    int error = state.PathOf(handle.Node, worker.Path);
    if (error != 0) {
        return error;
    }
    HANDLE flusher = CreateFileW(Wide(worker.Path), handle.Append ? FILE_APPEND_DATA : FILE_WRITE_DATA, kShareAll,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (flusher == INVALID_HANDLE_VALUE) {
        return LastErrno();
    }
    error = FlushFileBuffers(flusher) ? 0 : LastErrno();
    CloseHandle(flusher);
    return error;
}

// Answers a request that found or made `name` in `parent` with its entry: one more lookup of its
// number, forgotten again when the kernel never received the answer.
void ReplyEntry(fuse_req_t request, Front::State& state, uint64_t parent, std::u16string_view name,
                const struct stat& attributes) {
    fuse_entry_param entry{};
    entry.ino = state.Nodes.Look(parent, name);
    if (entry.ino == 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    entry.attr = attributes;
    if (entry.attr.st_ino == 0) {
        entry.attr.st_ino = entry.ino;
    } else {
        state.Nodes.SetIndex(entry.ino, entry.attr.st_ino);
    }
    entry.attr_timeout = state.Options.AttributeTimeout;
    entry.entry_timeout = state.Options.EntryTimeout;
    if (fuse_reply_entry(request, &entry) != 0) {
        state.Nodes.Forget(entry.ino, 1);
    }
}

// The access, flags and whether writes go to the end, of a Linux open.
struct OpenMode {
    DWORD Access = 0;
    DWORD Flags = FILE_FLAG_OVERLAPPED;
    bool Append = false;
};

OpenMode ModeOf(int flags) {
    OpenMode mode;
    const int access = flags & O_ACCMODE;
    const bool reads = access == O_RDONLY || access == O_RDWR;
    const bool writes = access == O_WRONLY || access == O_RDWR;
    if (reads) {
        mode.Access |= GENERIC_READ;
    }
    if (writes) {
        if (flags & O_APPEND) {
            mode.Access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
            mode.Append = true;
        } else {
            mode.Access |= GENERIC_WRITE;
        }
    }
    if ((flags & O_TRUNC) && !writes) {
        mode.Access |= FILE_WRITE_DATA;  // a truncation writes, whatever the access asked
    }
    if (flags & (O_SYNC | O_DSYNC)) {
        mode.Flags |= FILE_FLAG_WRITE_THROUGH;
    }
    return mode;
}

// Hands an open file to the kernel; closes it again when the kernel never received the answer.
void ReplyOpen(fuse_req_t request, Front::State& state, FileHandle* handle, fuse_file_info* info) {
    info->fh = reinterpret_cast<uintptr_t>(handle);
    info->direct_io = state.Options.KernelDataCache ? 0 : 1;
    info->keep_cache = 0;
    if (fuse_reply_open(request, info) != 0) {
        state.Release(handle);
    }
}

// Sets or clears the read-only attribute of an open file (opened with FILE_WRITE_ATTRIBUTES).
// `changed` says whether the attribute was different before.
int SetReadOnly(HANDLE handle, bool readOnly, bool* changed = nullptr) {
    Worker& worker = Self();
    FILE_BASIC_INFO& basic = worker.User->Basic;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))) {
        return LastErrno();
    }
    DWORD attributes = basic.FileAttributes;
    DWORD wanted = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (changed != nullptr) {
        *changed = wanted != attributes;
    }
    if (wanted == attributes) {
        return 0;
    }
    basic = {};
    basic.FileAttributes = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic)) ? 0 : LastErrno();
}

// Sets the read-only attribute of the file at `path`; `changed` as above.
int SetReadOnlyAt(const std::u16string& path, bool readOnly, bool* changed) {
    HANDLE handle = CreateFileW(Wide(path), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return LastErrno();
    }
    int error = SetReadOnly(handle, readOnly, changed);
    CloseHandle(handle);
    return error;
}

// FUSE_SET_ATTR_* time of a setattr: the time asked for, or now as the machine's clock says.
bool TimeFor(const timespec& time, bool now, LARGE_INTEGER& out) {
    if (now) {
        KeQuerySystemTime(&out);
        return true;
    }
    int64_t fileTime = 0;
    if (!FileTimeFromTimespec(time, fileTime)) {
        return false;
    }
    out.QuadPart = fileTime;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The operations.

void Init(void* userdata, fuse_conn_info* connection) {
    (void)userdata;
    // Whole-file truncation comes with the open (TRUNCATE_EXISTING), and no request's data comes
    // through a pipe: each thread's buffers are all it needs.
    if (connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    connection->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
                          FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS);
    if (connection->capable & FUSE_CAP_POSIX_LOCKS) {
        connection->want |= FUSE_CAP_POSIX_LOCKS;
    }
    if (connection->capable & FUSE_CAP_FLOCK_LOCKS) {
        connection->want |= FUSE_CAP_FLOCK_LOCKS;
    }
    if (connection->max_write > kTransferSize) {
        connection->max_write = kTransferSize;
    }
    connection->max_read = kTransferSize;  // as the mount says: no read is larger than a thread's buffer
    connection->time_gran = 100;  // the volume keeps times to 100 ns
}

// Answers a lookup or a make of the name at `nameAt` in `path` with its entry, or with `error`
// (or the error of reading its attributes).
void ReplyEntryOfPath(fuse_req_t request, Front::State& state, fuse_ino_t parent, const std::u16string& path,
                      size_t nameAt, int error) {
    struct stat attributes;
    if (error == 0) {
        error = StatPath(state, path, 0, attributes);
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    ReplyEntry(request, state, parent, std::u16string_view(path).substr(nameAt), attributes);
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    size_t nameAt = 0;
    int error = state.PathOf(parent, name, worker.Path, &nameAt);
    if (error == EINVAL || error == EILSEQ) {
        // A name the volume cannot hold is not there: programs that probe for one (a colon in a
        // revision name, say) expect "not found", and making it is what is refused.
        error = ENOENT;
    }
    ReplyEntryOfPath(request, state, parent, worker.Path, nameAt, error);
}

void Forget(fuse_req_t request, fuse_ino_t node, uint64_t count) {
    StateOf(request).Nodes.Forget(node, count);
    fuse_reply_none(request);
}

void ForgetMany(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
    Front::State& state = StateOf(request);
    for (size_t i = 0; i < count; ++i) {
        state.Nodes.Forget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(request);
}

void GetAttr(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    struct stat attributes;
    int error;
    if (FileHandle* handle = HandleOf(info)) {
        error = StatOpen(state, *handle, attributes);
    } else {
        error = state.PathOf(node, worker.Path);
        if (error == 0) {
            error = StatPath(state, worker.Path, node, attributes);
        } else {
            // A file whose name went (deleted while open) is still known by its open handles.
            error = state.WithHandleOf(node, [&](FileHandle& handle) { return StatOpen(state, handle, attributes); });
        }
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_attr(request, &attributes, state.Options.AttributeTimeout);
}

// Owner, group, size, mode and times, in that order, then the file's stat record in `after`.
// `handle` is the Linux file's own, or null; `havePath` says whether worker.Path names the file.
int ApplyAttributes(Front::State& state, uint64_t node, const struct stat& attributes, int toSet,
                    FileHandle* handle, bool havePath, struct stat& after) {
    Worker& worker = Self();
    if (((toSet & FUSE_SET_ATTR_UID) && attributes.st_uid != state.Looks.Uid) ||
        ((toSet & FUSE_SET_ATTR_GID) && attributes.st_gid != state.Looks.Gid)) {
        return EPERM;  // the volume keeps no Linux owners
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
        HANDLE target = INVALID_HANDLE_VALUE;
        bool own = false;
        if (handle != nullptr && (handle->Access & (FILE_WRITE_DATA | GENERIC_WRITE))) {
            target = handle->Win;
        } else if (havePath) {
            target = CreateFileW(Wide(worker.Path), FILE_WRITE_DATA, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
            if (target == INVALID_HANDLE_VALUE) {
                return LastErrno();
            }
            own = true;
        } else {
            return EACCES;
        }
        worker.User->EndOfFile.EndOfFile.QuadPart = attributes.st_size;
        int error = SetFileInformationByHandle(target, FileEndOfFileInfo, &worker.User->EndOfFile,
                                               sizeof(worker.User->EndOfFile))
                        ? 0
                        : LastErrno();
        if (own) {
            CloseHandle(target);
        }
        if (error != 0) {
            return error;
        }
    }
    constexpr int kTimes = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
    if (toSet & (FUSE_SET_ATTR_MODE | kTimes)) {
        // An open for attributes only, which no share mode refuses; the Linux file's own handle
        // when the name is gone.
        HANDLE target = handle != nullptr ? handle->Win : INVALID_HANDLE_VALUE;
        bool own = false;
        if (havePath) {
            target = CreateFileW(Wide(worker.Path), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (target == INVALID_HANDLE_VALUE) {
                return LastErrno();
            }
            own = true;
        }
        int error = 0;
        if (toSet & FUSE_SET_ATTR_MODE) {
            error = SetReadOnly(target, (attributes.st_mode & S_IWUSR) == 0);
        }
        if (error == 0 && (toSet & kTimes)) {
            FILE_BASIC_INFO& basic = worker.User->Basic;
            basic = {};
            bool valid = true;
            if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
                valid = TimeFor(attributes.st_atim, (toSet & FUSE_SET_ATTR_ATIME_NOW) != 0, basic.LastAccessTime);
            }
            if (valid && (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW))) {
                valid = TimeFor(attributes.st_mtim, (toSet & FUSE_SET_ATTR_MTIME_NOW) != 0, basic.LastWriteTime);
            }
            if (!valid) {
                error = EINVAL;
            } else if (!SetFileInformationByHandle(target, FileBasicInfo, &basic, sizeof(basic))) {
                error = LastErrno();
            }
        }
        if (own) {
            CloseHandle(target);
        }
        if (error != 0) {
            return error;
        }
    }
    return havePath ? StatPath(state, worker.Path, node, after) : StatOpen(state, *handle, after);
}

void SetAttr(fuse_req_t request, fuse_ino_t node, struct stat* attributes, int toSet, fuse_file_info* info) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    FileHandle* handle = HandleOf(info);
    const bool havePath = state.PathOf(node, worker.Path) == 0;
    struct stat after;
    int error;
    if (havePath || handle != nullptr) {
        error = ApplyAttributes(state, node, *attributes, toSet, handle, havePath, after);
    } else {
        // A file whose name went (deleted while open) is still known by its open handles.
        error = state.WithHandleOf(node, [&](FileHandle& open) {
            return ApplyAttributes(state, node, *attributes, toSet, &open, false, after);
        });
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_attr(request, &after, state.Options.AttributeTimeout);
}

void Open(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    int error = state.PathOf(node, worker.Path);
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    OpenMode mode = ModeOf(info->flags);
    DWORD disposition = (info->flags & O_TRUNC) ? TRUNCATE_EXISTING : OPEN_EXISTING;
    HANDLE win = CreateFileW(Wide(worker.Path), mode.Access, kShareAll, nullptr, disposition,
                             mode.Flags | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (win == INVALID_HANDLE_VALUE) {
        fuse_reply_err(request, LastErrno());
        return;
    }
    ReplyOpen(request, state, state.Adopt(win, node, mode.Access, false, mode.Append), info);
}

void Create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t permissions, fuse_file_info* info) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    size_t nameAt = 0;
    int error = state.PathOf(parent, name, worker.Path, &nameAt);
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    OpenMode mode = ModeOf(info->flags);
    const bool readOnly = (permissions & S_IWUSR) == 0;
    if (readOnly) {
        mode.Access |= FILE_WRITE_ATTRIBUTES;
    }
    DWORD disposition = (info->flags & O_EXCL) ? CREATE_NEW : (info->flags & O_TRUNC) ? CREATE_ALWAYS : OPEN_ALWAYS;
    HANDLE win = CreateFileW(Wide(worker.Path), mode.Access, kShareAll, nullptr, disposition,
                             mode.Flags | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (win == INVALID_HANDLE_VALUE) {
        fuse_reply_err(request, LastErrno());
        return;
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    FileHandle* handle = state.Adopt(win, 0, mode.Access, false, mode.Append);
    if (created && readOnly) {
        error = SetReadOnly(win, true);
    }
    struct stat attributes;
    if (error == 0) {
        error = StatPath(state, worker.Path, 0, attributes);
    }
    if (error != 0) {
        state.Release(handle);
        fuse_reply_err(request, error);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = state.Nodes.Look(parent, std::u16string_view(worker.Path).substr(nameAt));
    if (entry.ino == 0) {
        state.Release(handle);
        fuse_reply_err(request, ENOENT);
        return;
    }
    handle->Node = entry.ino;
    entry.attr = attributes;
    if (entry.attr.st_ino == 0) {
        entry.attr.st_ino = entry.ino;
    } else {
        state.Nodes.SetIndex(entry.ino, entry.attr.st_ino);
    }
    entry.attr_timeout = state.Options.AttributeTimeout;
    entry.entry_timeout = state.Options.EntryTimeout;
    info->fh = reinterpret_cast<uintptr_t>(handle);
    info->direct_io = state.Options.KernelDataCache ? 0 : 1;
    info->keep_cache = 0;
    if (fuse_reply_create(request, &entry, info) != 0) {
        state.Nodes.Forget(entry.ino, 1);
        state.Release(handle);
    }
}

// The reply goes after the handle's lock is let go: once the kernel has it, the Linux file may be
// released, and its record with it.
void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    FileHandle* handle = HandleOf(info);
    Worker& worker = Self();
    uint8_t* data = worker.DataFor(size);
    if (data == nullptr) {
        fuse_reply_err(request, ENOMEM);
        return;
    }
    OVERLAPPED* at = worker.At(static_cast<uint64_t>(offset));
    DWORD read = 0;
    int error = 0;
    {
        std::shared_lock io(handle->Io);
        if (!Finish(handle->Win, ReadFile(handle->Win, data, static_cast<DWORD>(size), nullptr, at), at, &read)) {
            error = GetLastError() == ERROR_HANDLE_EOF ? 0 : LastErrno();
            read = 0;
        }
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_buf(request, reinterpret_cast<const char*>(data), read);
}

void Write(fuse_req_t request, fuse_ino_t, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    FileHandle* handle = HandleOf(info);
    Worker& worker = Self();
    uint8_t* data = worker.DataFor(size);
    if (data == nullptr) {
        fuse_reply_err(request, ENOMEM);
        return;
    }
    std::memcpy(data, buffer, size);
    // An append-only handle writes at the end of the file as the volume sees it then.
    OVERLAPPED* at = worker.At(handle->Append ? ~uint64_t{0} : static_cast<uint64_t>(offset));
    DWORD written = 0;
    int error = 0;
    {
        std::shared_lock io(handle->Io);
        if (!Finish(handle->Win, WriteFile(handle->Win, data, static_cast<DWORD>(size), nullptr, at), at, &written)) {
            error = LastErrno();
        }
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_write(request, written);
}

// A close of one of the program's descriptors: the record locks the program holds on the file go.
// Nothing waits to be written: every write reached the volume as it was made.
void Flush(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
    StateOf(request).Locks->ReleaseOwner(node, info->lock_owner);
    fuse_reply_err(request, 0);
}

void Release(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    Front::State& state = StateOf(request);
    FileHandle* handle = HandleOf(info);
    state.Locks->Forget(*handle);
    state.Release(handle);
    fuse_reply_err(request, 0);
}

// A handle that cannot write has nothing of its own to flush.
void Fsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info* info) {
    FileHandle* handle = HandleOf(info);
    int error = 0;
    if ((handle->Access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0) {
        error = FlushFile(StateOf(request), *handle);
    }
    fuse_reply_err(request, error);
}

void OpenDir(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    int error = state.PathOf(node, worker.Path);
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    HANDLE win = CreateFileW(Wide(worker.Path), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (win == INVALID_HANDLE_VALUE) {
        fuse_reply_err(request, LastErrno());
        return;
    }
    FileHandle* handle = state.Adopt(win, node, FILE_LIST_DIRECTORY, true, false);
    info->fh = reinterpret_cast<uintptr_t>(handle);
    if (fuse_reply_open(request, info) != 0) {
        state.Release(handle);
    }
}

// Fetches the next entries of a listing into Pending; false at its end (error 0) or on an error.
bool FetchEntries(FileHandle& directory, int& error) {
    Worker& worker = Self();
    error = 0;
    directory.Pending.clear();
    directory.PendingAt = 0;
    while (directory.Pending.empty()) {
        if (directory.Exhausted) {
            return false;
        }
        uint8_t* data = worker.DataFor(kListingChunk);
        if (data == nullptr) {
            error = ENOMEM;
            return false;
        }
        const FILE_INFO_BY_HANDLE_CLASS kind = directory.Started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
        std::memset(data, 0, kListingChunk);
        if (!GetFileInformationByHandleEx(directory.Win, kind, data, kListingChunk)) {
            if (GetLastError() == ERROR_NO_MORE_FILES || GetLastError() == ERROR_FILE_NOT_FOUND) {
                directory.Exhausted = true;
                return false;
            }
            error = LastErrno();
            return false;
        }
        directory.Started = true;
        // Each entry is checked to lie inside what was asked for before it is read.
        constexpr size_t kNameOffset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
        size_t at = 0;
        for (;;) {
            if (at + kNameOffset > kListingChunk) {
                error = EIO;
                return false;
            }
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(data + at);
            if (entry->FileNameLength % 2 != 0 || entry->FileNameLength > kListingChunk - at - kNameOffset) {
                error = EIO;
                return false;
            }
            std::u16string_view name(reinterpret_cast<const char16_t*>(data + at + kNameOffset),
                                     entry->FileNameLength / 2);
            if (name != u"." && name != u"..") {
                ListedEntry listed;
                NameToHost(name, listed.Name);
                listed.Index = static_cast<uint64_t>(entry->FileId.QuadPart);
                listed.Directory = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                directory.Pending.push_back(std::move(listed));
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            if (entry->NextEntryOffset % 8 != 0 || entry->NextEntryOffset > kListingChunk - at) {
                error = EIO;
                return false;
            }
            at += entry->NextEntryOffset;
        }
    }
    return true;
}

// The entry after the last one handed out (numbered Given + 1), without handing it out; false at
// the end of the listing or on an error. The dot entries get `node` as their inode number.
bool PeekEntry(FileHandle& directory, uint64_t node, ListedEntry& dots, const ListedEntry*& entry, int& error) {
    error = 0;
    if (directory.Given < 2) {
        dots.Name = directory.Given == 0 ? "." : "..";
        dots.Index = node;
        dots.Directory = true;
        entry = &dots;
        return true;
    }
    if (directory.PendingAt == directory.Pending.size() && !FetchEntries(directory, error)) {
        return false;
    }
    entry = &directory.Pending[directory.PendingAt];
    return true;
}

void TakeEntry(FileHandle& directory) {
    if (directory.Given >= 2) {
        directory.PendingAt++;
    }
    directory.Given++;
}

void ReadDir(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* info) {
    FileHandle& directory = *HandleOf(info);
    Worker& worker = Self();
    std::unique_lock guard(directory.ListLock);
    const uint64_t from = static_cast<uint64_t>(offset);
    // "." carries the directory's own number, as stat shows it; so does ".." (a listing does not
    // look the parent up).
    const uint64_t index = StateOf(request).Nodes.IndexOf(node);
    if (index != 0) {
        node = index;
    }
    int error = 0;
    ListedEntry dots;
    const ListedEntry* entry = nullptr;
    if (from != directory.Given) {
        // The kernel asks from elsewhere than where the listing stands: it starts over.
        directory.Given = 0;
        directory.Started = false;
        directory.Exhausted = false;
        directory.Pending.clear();
        directory.PendingAt = 0;
        while (directory.Given < from && PeekEntry(directory, node, dots, entry, error)) {
            TakeEntry(directory);
        }
    }
    worker.Reply.resize(size);
    size_t used = 0;
    while (error == 0 && PeekEntry(directory, node, dots, entry, error)) {
        struct stat attributes {};
        attributes.st_ino = entry->Index != 0 ? entry->Index : kUnknownIndex;
        attributes.st_mode = entry->Directory ? S_IFDIR : S_IFREG;
        size_t length = fuse_add_direntry(request, worker.Reply.data() + used, size - used, entry->Name.c_str(),
                                          &attributes, static_cast<off_t>(directory.Given + 1));
        if (length > size - used) {
            break;  // it goes in the next answer
        }
        used += length;
        TakeEntry(directory);
    }
    // The listing's lock is let go before the reply, after which the directory may be released.
    guard.unlock();
    if (error != 0 && used == 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_buf(request, worker.Reply.data(), used);
}

void ReleaseDir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    StateOf(request).Release(HandleOf(info));
    fuse_reply_err(request, 0);
}

void MakeDirectory(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    size_t nameAt = 0;
    int error = state.PathOf(parent, name, worker.Path, &nameAt);
    if (error == 0 && !CreateDirectoryW(Wide(worker.Path), nullptr)) {
        error = LastErrno();
    }
    ReplyEntryOfPath(request, state, parent, worker.Path, nameAt, error);
}

// A regular file made by mknod: created and closed. Nothing else can be made on the volume.
void MakeNode(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    if (!S_ISREG(mode)) {
        fuse_reply_err(request, EPERM);
        return;
    }
    size_t nameAt = 0;
    int error = state.PathOf(parent, name, worker.Path, &nameAt);
    struct stat attributes;
    if (error == 0) {
        HANDLE win = CreateFileW(Wide(worker.Path), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (win == INVALID_HANDLE_VALUE) {
            error = LastErrno();
        } else {
            if ((mode & S_IWUSR) == 0) {
                error = SetReadOnly(win, true);
            }
            if (error == 0) {
                error = StatSynchronous(state, win, 0, attributes);
            }
            CloseHandle(win);
        }
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    ReplyEntry(request, state, parent, std::u16string_view(worker.Path).substr(nameAt), attributes);
}

void Unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    size_t nameAt = 0;
    int error = state.PathOf(parent, name, worker.Path, &nameAt);
    if (error == 0 && !DeleteFileW(Wide(worker.Path))) {
        error = LastErrno();
        // The entry of a Linux directory goes whatever the file's own mode says: a read-only file
        // loses the attribute first, and gets it back if it still cannot go.
        bool cleared = false;
        if (error == EACCES && SetReadOnlyAt(worker.Path, false, &cleared) == 0 && cleared) {
            if (DeleteFileW(Wide(worker.Path))) {
                error = 0;
            } else {
                SetReadOnlyAt(worker.Path, true, &cleared);
            }
        }
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    state.Nodes.Unlink(parent, std::u16string_view(worker.Path).substr(nameAt));
    fuse_reply_err(request, 0);
}

void RemoveDirectory(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    size_t nameAt = 0;
    int error = state.PathOf(parent, name, worker.Path, &nameAt);
    if (error == 0 && !RemoveDirectoryW(Wide(worker.Path))) {
        error = LastErrno();
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    state.Nodes.Unlink(parent, std::u16string_view(worker.Path).substr(nameAt));
    fuse_reply_err(request, 0);
}

void Rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    if ((flags & ~unsigned(RENAME_NOREPLACE)) != 0) {
        fuse_reply_err(request, EINVAL);  // the volume cannot exchange two names
        return;
    }
    size_t nameAt = 0;
    size_t newNameAt = 0;
    int error = state.PathOf(parent, name, worker.Path, &nameAt);
    if (error == 0) {
        error = state.PathOf(newParent, newName, worker.OtherPath, &newNameAt);
    }
    const DWORD moveFlags = (flags & RENAME_NOREPLACE) ? 0 : MOVEFILE_REPLACE_EXISTING;
    if (error == 0 && !MoveFileExW(Wide(worker.Path), Wide(worker.OtherPath), moveFlags)) {
        error = LastErrno();
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    state.Nodes.Rename(parent, std::u16string_view(worker.Path).substr(nameAt), newParent,
                       std::u16string_view(worker.OtherPath).substr(newNameAt));
    fuse_reply_err(request, 0);
}

void Refuse(fuse_req_t request, int error) {
    fuse_reply_err(request, error);
}

void SymbolicLink(fuse_req_t request, const char*, fuse_ino_t, const char*) {
    Refuse(request, EPERM);
}

void HardLink(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) {
    Refuse(request, EPERM);
}

void StatFs(fuse_req_t request, fuse_ino_t) {
    Front::State& state = StateOf(request);
    Worker& worker = Self();
    worker.Path = state.Prefix;
    worker.Path.push_back(u'\\');
    Worker::Records& records = *worker.User;
    if (!GetDiskFreeSpaceExW(Wide(worker.Path), &records.Available, &records.Total, &records.Free) ||
        !GetVolumeInformationW(Wide(worker.Path), nullptr, 0, &records.Serial, &records.MaxComponent, &records.Flags,
                               nullptr, 0)) {
        fuse_reply_err(request, LastErrno());
        return;
    }
    constexpr uint64_t kBlock = 4096;
    struct statvfs out {};
    out.f_bsize = kBlock;
    out.f_frsize = kBlock;
    out.f_blocks = records.Total.QuadPart / kBlock;
    out.f_bfree = records.Free.QuadPart / kBlock;
    out.f_bavail = records.Available.QuadPart / kBlock;
    out.f_fsid = records.Serial;
    out.f_namemax = records.MaxComponent != 0 ? records.MaxComponent : kMaxComponentLength;
    fuse_reply_statfs(request, &out);
}

void GetLock(fuse_req_t request, fuse_ino_t, fuse_file_info* info, struct flock* lock) {
    Front::State& state = StateOf(request);
    int error = state.Locks->Test(*HandleOf(info), info->lock_owner, *lock);
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_lock(request, lock);
}

void SetLock(fuse_req_t request, fuse_ino_t, fuse_file_info* info, struct flock* lock, int sleep) {
    Front::State& state = StateOf(request);
    int error = state.Locks->Set(request, *HandleOf(info), info->lock_owner, *lock, sleep != 0);
    if (error != LockTable::kWaiting) {
        fuse_reply_err(request, error);
    }
}

void Flock(fuse_req_t request, fuse_ino_t, fuse_file_info* info, int operation) {
    Front::State& state = StateOf(request);
    int error = state.Locks->Flock(request, *HandleOf(info), operation);
    if (error != LockTable::kWaiting) {
        fuse_reply_err(request, error);
    }
}

fuse_lowlevel_ops MakeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = Init;
    ops.lookup = Lookup;
    ops.forget = Forget;
    ops.forget_multi = ForgetMany;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.mknod = MakeNode;
    ops.mkdir = MakeDirectory;
    ops.unlink = Unlink;
    ops.rmdir = RemoveDirectory;
    ops.symlink = SymbolicLink;
    ops.rename = Rename;
    ops.link = HardLink;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = Fsync;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.releasedir = ReleaseDir;
    ops.statfs = StatFs;
    ops.create = Create;
    ops.getlk = GetLock;
    ops.setlk = SetLock;
    ops.flock = Flock;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& Operations() {
    static const fuse_lowlevel_ops operations = MakeOperations();
    return operations;
}

}  // namespace vintafs::fuse
