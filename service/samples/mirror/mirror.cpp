// mirror: a host folder served as the volume.

#include "mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vintafs::mirror {

namespace {

constexpr uint32_t kWriteDataAccess = 0x0002 /* FILE_WRITE_DATA */ | 0x0004 /* FILE_APPEND_DATA */;
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr FileTime kUnixEpoch = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;

struct ErrnoStatus {
    int Error;
    NTSTATUS Status;
};

// Host errors and what a program on the volume sees of them.
constexpr ErrnoStatus kErrnoTable[] = {
    {EPERM, STATUS_ACCESS_DENIED},
    {ENOENT, STATUS_OBJECT_NAME_NOT_FOUND},
    {EIO, STATUS_IO_DEVICE_ERROR},
    {ENXIO, STATUS_NO_SUCH_DEVICE},
    {EBADF, STATUS_INVALID_HANDLE},
    {EAGAIN, STATUS_DEVICE_BUSY},
    {ENOMEM, STATUS_NO_MEMORY},
    {EACCES, STATUS_ACCESS_DENIED},
    {EFAULT, STATUS_ACCESS_VIOLATION},
    {EBUSY, STATUS_DEVICE_BUSY},
    {EEXIST, STATUS_OBJECT_NAME_COLLISION},
    {EXDEV, STATUS_NOT_SAME_DEVICE},
    {ENODEV, STATUS_NO_SUCH_DEVICE},
    {ENOTDIR, STATUS_OBJECT_PATH_NOT_FOUND},
    {EISDIR, STATUS_FILE_IS_A_DIRECTORY},
    {EINVAL, STATUS_INVALID_PARAMETER},
    {ENFILE, STATUS_INSUFFICIENT_RESOURCES},
    {EMFILE, STATUS_INSUFFICIENT_RESOURCES},
    {ETXTBSY, STATUS_SHARING_VIOLATION},
    {EFBIG, STATUS_DISK_FULL},
    {ENOSPC, STATUS_DISK_FULL},
    {ESPIPE, STATUS_INVALID_PARAMETER},
    {EROFS, STATUS_MEDIA_WRITE_PROTECTED},
    {EMLINK, STATUS_TOO_MANY_LINKS},
    {ENAMETOOLONG, STATUS_OBJECT_NAME_INVALID},
    {ENOTEMPTY, STATUS_DIRECTORY_NOT_EMPTY},
    {ELOOP, STATUS_OBJECT_PATH_NOT_FOUND},
    {EDQUOT, STATUS_DISK_FULL},
    {ENOTSUP, STATUS_NOT_SUPPORTED},
    {EOVERFLOW, STATUS_INVALID_PARAMETER},
    {ESTALE, STATUS_FILE_INVALID},
};

// True for a character the volume refuses in names.
bool RefusedInName(char32_t c) {
    return c < 0x20 || c == U'\\' || c == U'/' || c == U':' || c == U'*' || c == U'?' || c == U'"' ||
           c == U'<' || c == U'>' || c == U'|';
}

// A host name as a volume name: false when it is not valid UTF-8 or not a name the volume takes.
bool VolumeName(std::string_view name, std::u16string& out) {
    out.clear();
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (size_t i = 0; i < name.size();) {
        auto byte = static_cast<unsigned char>(name[i]);
        char32_t c;
        size_t length;
        char32_t least;
        if (byte < 0x80) {
            c = byte;
            length = 1;
            least = 0;
        } else if ((byte & 0xE0) == 0xC0) {
            c = byte & 0x1F;
            length = 2;
            least = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            c = byte & 0x0F;
            length = 3;
            least = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            c = byte & 0x07;
            length = 4;
            least = 0x10000;
        } else {
            return false;
        }
        if (i + length > name.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(name[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || RefusedInName(c)) {
            return false;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += length;
    }
    return true;
}

FileTime ToFileTime(const struct statx_timestamp& t) {
    return kUnixEpoch + static_cast<int64_t>(t.tv_sec) * kTicksPerSecond + t.tv_nsec / 100;
}

struct timespec ToTimespec(FileTime time) {
    int64_t since = time - kUnixEpoch;
    int64_t seconds = since / kTicksPerSecond;
    int64_t rest = since % kTicksPerSecond;
    if (rest < 0) {
        rest += kTicksPerSecond;
        seconds -= 1;
    }
    struct timespec hostTime {};
    hostTime.tv_sec = static_cast<time_t>(seconds);
    hostTime.tv_nsec = static_cast<long>(rest * 100);
    return hostTime;
}

// True when the service's user may not write the file by its permission bits.
bool ReadOnlyByMode(uid_t owner, gid_t group, mode_t mode) {
    if (owner == geteuid()) {
        return (mode & S_IWUSR) == 0;
    }
    if (group == getegid()) {
        return (mode & S_IWGRP) == 0;
    }
    return (mode & S_IWOTH) == 0;
}

// Describes a host file; false for what the volume does not show (neither file nor directory).
bool Describe(const struct statx& st, FileInfo& info) {
    bool directory = S_ISDIR(st.stx_mode);
    if (!directory && !S_ISREG(st.stx_mode)) {
        return false;
    }
    info = FileInfo{};
    if (directory) {
        info.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else if (ReadOnlyByMode(st.stx_uid, st.stx_gid, st.stx_mode)) {
        info.FileAttributes = FILE_ATTRIBUTE_READONLY;
    } else {
        info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    info.EndOfFile = directory ? 0 : st.stx_size;
    info.AllocationSize = directory ? 0 : st.stx_blocks * 512;
    info.LastAccessTime = ToFileTime(st.stx_atime);
    info.LastWriteTime = ToFileTime(st.stx_mtime);
    info.ChangeTime = ToFileTime(st.stx_ctime);
    info.CreationTime = (st.stx_mask & STATX_BTIME) != 0 ? ToFileTime(st.stx_btime) : info.LastWriteTime;
    info.IndexNumber = st.stx_ino;
    info.NumberOfLinks = st.stx_nlink;
    return true;
}

int StatAt(int directory, const char* path, int flags, struct statx& st) {
    return statx(directory, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st);
}

// The error of the last call as a status.
NTSTATUS LastError() { return StatusFromErrno(errno); }

// The parent's host path of a host path ("" for a name in the root).
std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const char* AtPath(const std::string& path) { return path.empty() ? "." : path.c_str(); }

}  // namespace

NTSTATUS StatusFromErrno(int error) {
    for (const ErrnoStatus& entry : kErrnoTable) {
        if (entry.Error == error) {
            return entry.Status;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS HostPath(std::u16string_view path, std::string& hostPath) {
    hostPath.clear();
    if (path.empty() || path[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    path.remove_prefix(1);
    if (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    while (!path.empty()) {
        size_t end = path.find(u'\\');
        std::u16string_view name = path.substr(0, end);
        path = end == std::u16string_view::npos ? std::u16string_view{} : path.substr(end + 1);
        if (name.empty() || name == u"." || name == u".." || (end != std::u16string_view::npos && path.empty())) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (!hostPath.empty()) {
            hostPath.push_back('/');
        }
        for (size_t i = 0; i < name.size(); ++i) {
            char32_t c = name[i];
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) {
                    return STATUS_OBJECT_NAME_INVALID;
                }
                c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
                ++i;
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                return STATUS_OBJECT_NAME_INVALID;
            }
            if (RefusedInName(c)) {
                return STATUS_OBJECT_NAME_INVALID;
            }
            AppendUtf8(hostPath, c);
        }
    }
    return STATUS_SUCCESS;
}

namespace {

// The names of a volume path's components ("\\a\\b": "a", "b"); the path is valid (HostPath).
std::vector<std::u16string_view> Components(std::u16string_view path) {
    std::vector<std::u16string_view> names;
    path.remove_prefix(1);
    while (!path.empty()) {
        size_t end = path.find(u'\\');
        names.push_back(path.substr(0, end));
        path = end == std::u16string_view::npos ? std::u16string_view{} : path.substr(end + 1);
    }
    return names;
}

// The host name of the entry of `directory` (a host path below the root, "" for the root) that is
// `name` but for case, the first such in code-unit order; empty when there is none.
std::string FindWithoutCase(int root, const std::string& directory, std::u16string_view name) {
    int fd = openat(root, directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return {};
    }
    std::string found;
    std::u16string foundName;
    std::u16string entryName;
    while (struct dirent* entry = readdir(dir)) {
        if (VolumeName(entry->d_name, entryName) && NameEquals(entryName, name, false) &&
            (found.empty() || entryName < foundName)) {
            found = entry->d_name;
            foundName = entryName;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

NTSTATUS Mirror::Resolve(std::u16string_view path, bool caseSensitive, std::string& host, bool keepLast) const {
    NTSTATUS status = HostPath(path, host);
    if (!NT_SUCCESS(status) || caseSensitive || host.empty()) {
        return status;
    }
    std::vector<std::u16string_view> names = Components(path);
    std::string resolved;
    std::string name;
    for (size_t i = 0; i < names.size(); ++i) {
        HostPath(u"\\" + std::u16string(names[i]), name);
        std::string exact = resolved.empty() ? name : resolved + "/" + name;
        struct stat st {};
        if (fstatat(root_, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || (keepLast && i + 1 == names.size())) {
            resolved = exact;
            continue;
        }
        std::string other = FindWithoutCase(root_, resolved, names[i]);
        if (other.empty()) {
            // Missing: the rest stays as given.
            for (; i < names.size(); ++i) {
                HostPath(u"\\" + std::u16string(names[i]), name);
                resolved = resolved.empty() ? name : resolved + "/" + name;
            }
            break;
        }
        resolved = resolved.empty() ? other : resolved + "/" + other;
    }
    host = std::move(resolved);
    return STATUS_SUCCESS;
}

// True when the host path names the file open on `fd`.
bool Mirror::SameFile(const std::string& path, int fd) const {
    struct stat named {};
    struct stat open {};
    return fstatat(root_, AtPath(path), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// A file with open handles, by its device and inode: the kit's key for the handles of one file,
// and the lock that keeps appends of several handles apart.
struct Mirror::OpenFile {
    std::pair<dev_t, ino_t> Id;
    uint32_t Handles = 0;  // under the mirror's filesLock_
    std::mutex AppendLock;
};

// One open handle: its host descriptor, and for a directory the entries of its listing.
struct Mirror::Handle {
    int Fd = -1;
    bool Directory = false;
    OpenFile* File = nullptr;
    struct Entry {
        std::u16string Name;
        FileInfo Info;
    };
    std::mutex ListingLock;
    std::vector<Entry> Listing;  // sorted by name, taken when a listing starts
};

namespace {

Mirror::Handle* HandleOf(const FileContext& file) { return static_cast<Mirror::Handle*>(file.Handle); }

}  // namespace

std::unique_ptr<Mirror> Mirror::Create(MirrorOptions options, NTSTATUS& status) {
    int root = open(options.Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        status = LastError();
        return nullptr;
    }
    status = STATUS_SUCCESS;
    return std::unique_ptr<Mirror>(new Mirror(std::move(options), root));
}

Mirror::Mirror(MirrorOptions options, int root) : options_(std::move(options)), root_(root) {}

Mirror::~Mirror() {
    for (auto& [id, file] : files_) {
        delete file;
    }
    close(root_);
}

// The record of the file open on `fd`, with one more handle. Takes filesLock_.
Mirror::OpenFile* Mirror::Track(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return nullptr;
    }
    std::lock_guard guard(filesLock_);
    OpenFile*& file = files_[{st.st_dev, st.st_ino}];
    if (file == nullptr) {
        file = new OpenFile;
        file->Id = {st.st_dev, st.st_ino};
    }
    file->Handles++;
    return file;
}

// One handle of the file is gone; the record goes with the last. Takes filesLock_.
void Mirror::Release(OpenFile* file) {
    if (file == nullptr) {
        return;
    }
    std::lock_guard guard(filesLock_);
    if (--file->Handles == 0) {
        files_.erase(file->Id);
        delete file;
    }
}

// Opens an existing file or directory for the request: a file for writing when the request may
// write (or asks for all it may have), else for reading; never a device, pipe or socket.
NTSTATUS Mirror::OpenExisting(const OpenRequest& request, const std::string& path, bool directory, int& fd) {
    bool overwrite = request.CreateDisposition == Disposition::Supersede ||
                     request.CreateDisposition == Disposition::Overwrite ||
                     request.CreateDisposition == Disposition::OverwriteIf;
    if (directory) {
        fd = openat(root_, AtPath(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? LastError() : STATUS_SUCCESS;
    }
    bool write = (request.DesiredAccess & kWriteDataAccess) != 0 || overwrite;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (overwrite ? O_TRUNC : 0);
    bool anyAccess = !write && (request.DesiredAccess & kMaximumAllowed) != 0;
    fd = openat(root_, path.c_str(), flags | (write || anyAccess ? O_RDWR : O_RDONLY));
    if (fd < 0 && anyAccess && (errno == EACCES || errno == EROFS)) {
        fd = openat(root_, path.c_str(), flags | O_RDONLY);
    }
    if (fd < 0) {
        return LastError();
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fd = -1;
        return STATUS_ACCESS_DENIED;
    }
    // Reads and writes wait for the host as they would without the flag, which only kept the open
    // itself from waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return STATUS_SUCCESS;
}

NTSTATUS Mirror::Open(const OpenRequest& request, OpenResult& result) {
    bool wantDirectory = (request.CreateOptions & create_option::DirectoryFile) != 0;
    bool wantFile = (request.CreateOptions & create_option::NonDirectoryFile) != 0;
    Disposition disposition = request.CreateDisposition;
    bool overwrite = disposition == Disposition::Supersede || disposition == Disposition::Overwrite ||
                     disposition == Disposition::OverwriteIf;
    if ((wantDirectory && wantFile) || (wantDirectory && overwrite)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string path;
    NTSTATUS status = Resolve(request.Path, request.CaseSensitive, path);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    int fd = -1;
    OpenOutcome outcome = OpenOutcome::Opened;
    bool directory = false;
    // A file made or removed by someone else between the look and the open is looked at again.
    for (int attempt = 0; fd < 0; ++attempt) {
        if (attempt == 3) {
            return STATUS_SHARING_VIOLATION;
        }
        if (attempt != 0 && !NT_SUCCESS(status = Resolve(request.Path, request.CaseSensitive, path))) {
            return status;
        }
        struct statx st {};
        if (StatAt(root_, AtPath(path), 0, st) == 0) {
            directory = S_ISDIR(st.stx_mode);
            if (!directory && !S_ISREG(st.stx_mode)) {
                return STATUS_ACCESS_DENIED;
            }
            if (disposition == Disposition::Create) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            if (directory && (wantFile || overwrite)) {
                return STATUS_FILE_IS_A_DIRECTORY;
            }
            if (!directory && wantDirectory) {
                return STATUS_NOT_A_DIRECTORY;
            }
            if (!directory && ((request.DesiredAccess & kWriteDataAccess) != 0 || overwrite) &&
                ReadOnlyByMode(st.stx_uid, st.stx_gid, st.stx_mode)) {
                return STATUS_ACCESS_DENIED;
            }
            status = OpenExisting(request, path, directory, fd);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
                continue;  // gone since the look
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
            outcome = !overwrite ? OpenOutcome::Opened
                                 : (disposition == Disposition::Supersede ? OpenOutcome::Superseded
                                                                          : OpenOutcome::Overwritten);
            break;
        }
        if (errno != ENOENT) {
            return LastError();
        }
        // Missing: a missing or non-directory parent is a bad path rather than a missing name.
        struct statx up {};
        std::string parent = ParentOf(path);
        if (StatAt(root_, AtPath(parent), 0, up) != 0 || !S_ISDIR(up.stx_mode)) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        if (disposition == Disposition::Open || disposition == Disposition::Overwrite) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        directory = wantDirectory;
        if (directory) {
            if (mkdirat(root_, path.c_str(), 0777) != 0) {
                if (errno == EEXIST) {
                    continue;
                }
                return LastError();
            }
            fd = openat(root_, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                return LastError();
            }
        } else {
            mode_t mode = (request.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
            fd = openat(root_, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
            if (fd < 0) {
                if (errno == EEXIST) {
                    continue;
                }
                return LastError();
            }
        }
        outcome = OpenOutcome::Created;
    }

    OpenFile* file = Track(fd);
    if (file == nullptr) {
        status = LastError();
        close(fd);
        return status;
    }
    auto* handle = new Handle;
    handle->Fd = fd;
    handle->Directory = directory;
    handle->File = file;
    result.Context.File = file;
    result.Context.Handle = handle;
    result.Outcome = outcome;
    result.Directory = directory;
    return STATUS_SUCCESS;
}

NTSTATUS Mirror::GetFileInformation(const FileRequest&, FileContext& file, FileInfo& info) {
    struct statx st {};
    if (StatAt(HandleOf(file)->Fd, "", AT_EMPTY_PATH, st) != 0) {
        return LastError();
    }
    if (!Describe(st, info)) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// Removes the file from the host when the kit says it is to be deleted now, if its path still names
// it. A directory that has entries again stays.
void Mirror::Cleanup(const CleanupRequest& request, FileContext& file) {
    if (!request.Delete) {
        return;
    }
    Handle& handle = *HandleOf(file);
    std::string path;
    // Only the file this handle has open goes, whatever else the path has come to name.
    if (!NT_SUCCESS(Resolve(request.Path, false, path)) || path.empty() || !SameFile(path, handle.Fd)) {
        return;
    }
    unlinkat(root_, path.c_str(), handle.Directory ? AT_REMOVEDIR : 0);
}

void Mirror::Close(FileContext& file) {
    Handle* handle = HandleOf(file);
    if (handle == nullptr) {
        return;
    }
    close(handle->Fd);
    Release(handle->File);
    delete handle;
    file.Handle = nullptr;
}

NTSTATUS Mirror::Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer, uint32_t& bytesRead) {
    Handle& handle = *HandleOf(file);
    bytesRead = 0;
    size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = pread(handle.Fd, buffer.data() + done, buffer.size() - done,
                          static_cast<off_t>(request.Offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LastError();
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == 0 && !buffer.empty()) {
        return STATUS_END_OF_FILE;
    }
    bytesRead = static_cast<uint32_t>(done);
    return STATUS_SUCCESS;
}

// Writes all of `data` at the offset (at the end when the kit says so, under the file's append
// lock) or fails: a write the host cut short is an error, not a success
// with fewer bytes.
NTSTATUS Mirror::Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                       WriteResult& result) {
    Handle& handle = *HandleOf(file);
    result.BytesWritten = 0;
    std::unique_lock<std::mutex> append(handle.File->AppendLock, std::defer_lock);
    uint64_t offset = request.Offset;
    if (request.ToEndOfFile) {
        append.lock();
        struct stat st {};
        if (fstat(handle.Fd, &st) != 0) {
            return LastError();
        }
        offset = static_cast<uint64_t>(st.st_size);
    }
    if (offset > static_cast<uint64_t>(INT64_MAX) - data.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    result.Offset = offset;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pwrite(handle.Fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LastError();
        }
        if (n == 0) {
            return STATUS_DISK_FULL;
        }
        done += static_cast<size_t>(n);
    }
    result.BytesWritten = static_cast<uint32_t>(done);
    return STATUS_SUCCESS;
}

NTSTATUS Mirror::Flush(const FileRequest&, FileContext& file) {
    return fsync(HandleOf(file)->Fd) == 0 ? STATUS_SUCCESS : LastError();
}

NTSTATUS Mirror::SetBasicInformation(const FileRequest&, FileContext& file, const BasicInfo& info) {
    Handle& handle = *HandleOf(file);
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (info.LastAccessTime > 0) {
        times[0] = ToTimespec(info.LastAccessTime);
    }
    if (info.LastWriteTime > 0) {
        times[1] = ToTimespec(info.LastWriteTime);
    }
    if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) && futimens(handle.Fd, times) != 0) {
        return LastError();
    }
    if (info.FileAttributes != 0 && !handle.Directory) {
        if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        struct stat st {};
        if (fstat(handle.Fd, &st) != 0) {
            return LastError();
        }
        mode_t mode = st.st_mode & 07777;
        mode = (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0
                   ? mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)
                   : (ReadOnlyByMode(st.st_uid, st.st_gid, st.st_mode) ? mode | S_IWUSR : mode);
        if (mode != (st.st_mode & 07777) && fchmod(handle.Fd, mode) != 0) {
            return LastError();
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Mirror::SetEndOfFile(const FileRequest&, FileContext& file, uint64_t size) {
    Handle& handle = *HandleOf(file);
    if (handle.Directory) {
        return STATUS_INVALID_PARAMETER;
    }
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        return STATUS_INVALID_PARAMETER;
    }
    return ftruncate(handle.Fd, static_cast<off_t>(size)) == 0 ? STATUS_SUCCESS : LastError();
}

// Renames on the host: the new name as given, in its directory as the host spells it. A directory,
// a read-only file or a file with open handles is never replaced, as on the system's own volumes; a
// file the new name matches but for case is the one replaced (or, when it is this file, the rename
// changes the case of its name).
NTSTATUS Mirror::Rename(const RenameRequest& request, FileContext& file) {
    Handle& handle = *HandleOf(file);
    std::string from;
    std::string to;
    NTSTATUS status = Resolve(request.Path, false, from);
    if (NT_SUCCESS(status)) {
        status = Resolve(request.NewPath, false, to, true);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (from.empty() || to.empty()) {
        return STATUS_ACCESS_DENIED;
    }
    if (!SameFile(from, handle.Fd)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (from == to) {
        return STATUS_SUCCESS;
    }
    // What the new name names already: that spelling, or another one but for case.
    std::string existing;
    struct stat target {};
    size_t slash = to.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : to.substr(0, slash);
    std::u16string_view newName = request.NewPath.substr(request.NewPath.find_last_of(u'\\', request.NewPath.size() - 2) + 1);
    if (!newName.empty() && newName.back() == u'\\') {
        newName.remove_suffix(1);
    }
    if (fstatat(root_, to.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        existing = to;
    } else if (std::string other = FindWithoutCase(root_, directory, newName); !other.empty()) {
        existing = directory.empty() ? other : directory + "/" + other;
        if (fstatat(root_, existing.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
            return LastError();
        }
    }
    bool replace = false;
    if (!existing.empty() && !SameFile(existing, handle.Fd)) {
        if (!request.ReplaceIfExists) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (S_ISDIR(target.st_mode) || ReadOnlyByMode(target.st_uid, target.st_gid, target.st_mode)) {
            return STATUS_ACCESS_DENIED;
        }
        {
            std::lock_guard guard(filesLock_);
            if (files_.count({target.st_dev, target.st_ino}) != 0) {
                return STATUS_ACCESS_DENIED;
            }
        }
        if (existing == to) {
            replace = true;
        } else if (unlinkat(root_, existing.c_str(), 0) != 0) {
            return LastError();  // another spelling: it goes, and the new name is spelled as asked
        }
    }
    if (renameat2(root_, from.c_str(), root_, to.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0) {
        return STATUS_SUCCESS;
    }
    if (errno != EINVAL || replace) {
        return LastError();
    }
    // A host file system without RENAME_NOREPLACE: the look above stands for it.
    return renameat(root_, from.c_str(), root_, to.c_str()) == 0 ? STATUS_SUCCESS : LastError();
}

NTSTATUS Mirror::CanDelete(const FileRequest& request, FileContext& file) {
    Handle& handle = *HandleOf(file);
    std::string path;
    NTSTATUS status = HostPath(request.Path, path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (path.empty()) {
        return STATUS_CANNOT_DELETE;
    }
    if (handle.Directory) {
        int fd = openat(handle.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
        if (dir == nullptr) {
            status = LastError();
            if (fd >= 0) {
                close(fd);
            }
            return status;
        }
        status = STATUS_SUCCESS;
        while (struct dirent* entry = readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                status = STATUS_DIRECTORY_NOT_EMPTY;
                break;
            }
        }
        closedir(dir);
        return status;
    }
    struct stat st {};
    if (fstat(handle.Fd, &st) != 0) {
        return LastError();
    }
    return ReadOnlyByMode(st.st_uid, st.st_gid, st.st_mode) ? STATUS_CANNOT_DELETE : STATUS_SUCCESS;
}

// Lists the directory in the order of its names, from a snapshot taken when a listing starts (no
// marker); a name without wildcards is looked up on the host (spelled so, else but for case).
NTSTATUS Mirror::ListDirectory(const DirectoryRequest& request, FileContext& directory, DirectoryFiller& filler) {
    Handle& handle = *HandleOf(directory);
    if (!handle.Directory) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!request.PatternHasWildcards && !request.Pattern.empty()) {
        // One name: the entry spelled so, else the one that is so but for case.
        std::string name;
        std::u16string shown;
        struct statx st {};
        FileInfo info;
        if (!NT_SUCCESS(HostPath(u"\\" + std::u16string(request.Pattern), name)) || name.find('/') != std::string::npos) {
            return STATUS_SUCCESS;
        }
        if (StatAt(handle.Fd, name.c_str(), AT_SYMLINK_NOFOLLOW, st) != 0 && !request.CaseSensitive) {
            std::string directory;
            if (!NT_SUCCESS(Resolve(request.Path, false, directory))) {
                return STATUS_SUCCESS;
            }
            name = FindWithoutCase(root_, directory, request.Pattern);
        }
        if (!name.empty() && VolumeName(name, shown) && (request.Marker.empty() || request.Marker < shown) &&
            StatAt(handle.Fd, name.c_str(), 0, st) == 0 && Describe(st, info)) {
            filler.Add(shown, info);
        }
        return STATUS_SUCCESS;
    }

    std::lock_guard guard(handle.ListingLock);
    if (request.Marker.empty() || handle.Listing.empty()) {
        handle.Listing.clear();
        int fd = openat(handle.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
        if (dir == nullptr) {
            NTSTATUS status = LastError();
            if (fd >= 0) {
                close(fd);
            }
            return status;
        }
        Handle::Entry entry;
        while (struct dirent* found = readdir(dir)) {
            struct statx st {};
            if (VolumeName(found->d_name, entry.Name) && StatAt(dirfd(dir), found->d_name, 0, st) == 0 &&
                Describe(st, entry.Info)) {
                handle.Listing.push_back(entry);
            }
        }
        closedir(dir);
        std::sort(handle.Listing.begin(), handle.Listing.end(),
                  [](const Handle::Entry& a, const Handle::Entry& b) { return a.Name < b.Name; });
    }
    auto next = handle.Listing.begin();
    if (!request.Marker.empty()) {
        next = std::upper_bound(handle.Listing.begin(), handle.Listing.end(), request.Marker,
                                [](std::u16string_view marker, const Handle::Entry& e) { return marker < e.Name; });
    }
    for (; next != handle.Listing.end(); ++next) {
        if (!filler.Add(next->Name, next->Info)) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Mirror::GetVolumeInformation(const Request&, VolumeInfo& info) {
    struct statvfs vfs {};
    if (fstatvfs(root_, &vfs) != 0) {
        return LastError();
    }
    uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    info.TotalBytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
    info.FreeBytes = static_cast<uint64_t>(vfs.f_bfree) * unit;
    info.CallerFreeBytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
    info.BytesPerSector = 512;
    info.SectorsPerAllocationUnit = static_cast<uint32_t>(std::max<uint64_t>(1, unit / 512));
    info.SerialNumber = static_cast<uint32_t>(vfs.f_fsid);
    info.Label = options_.Label;
    // Names are matched exactly when a program asks so, and keep their case.
    info.FileSystemAttributes = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    info.MaximumComponentNameLength = 255;
    return STATUS_SUCCESS;
}

}  // namespace vintafs::mirror
