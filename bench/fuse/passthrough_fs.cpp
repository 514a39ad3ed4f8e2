// The passthrough baseline on the host FUSE library's low-level interface: the mount shows the
// backing directory and everything below it; every reply says "cache nothing". Inode numbers are
// handed out per path on first lookup and kept for the life of the mount (a benchmark makes a few
// thousand at most).

#define FUSE_USE_VERSION 35
#include "bench/fuse/passthrough_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fuse_baseline {
namespace {

// Serves a backing directory through the libfuse3 low-level interface with the FUSE front's
// settings, as a baseline for comparison. Mounted::Start makes a temporary root holding "mnt" and
// "backing", opens the backing folder, builds a session whose Volume all path-based handlers
// share, mounts it on "mnt" and starts the serving threads. Handlers turn kernel inode numbers
// into paths through the Volume and resolve them against BackingFd. Open files and directories
// travel in fh. Entry and attribute replies carry zero timeouts, and opens ask for direct I/O. The
// destructor ends the session, joins the threads and deletes the whole root.
constexpr char kFileName[] = "file";

// The state of one mount: the backing directory and the inode numbers it handed out (the root is
// 1, every path below it gets the next number on its first lookup).
struct Volume {
    // The directory that every *at call resolves paths against; -1 until Start opens it.
    int BackingFd = -1;
    // 0 leaves the library's transfer sizes as they are; otherwise Init caps them to this.
    size_t MaxTransfer = 0;
    // Guards both maps and Next, since handlers run on several serving threads at once.
    std::mutex Lock;
    // InodeOf and PathOf are kept as inverses of each other. Entries are never removed, so an
    // unlinked path keeps its number, and a file made again at that path gets the same number
    // back.
    std::unordered_map<std::string, fuse_ino_t> InodeOf;
    std::unordered_map<fuse_ino_t, std::string> PathOf;
    fuse_ino_t Next = FUSE_ROOT_ID + 1;

    // try_emplace inserts only a new path. The first lookup of "small" gets 2 and
    // "small/f0000.dat" then gets 3; a repeat lookup of "small" returns 2 without taking a number.
    fuse_ino_t InodeFor(const std::string& path) {
        std::lock_guard guard(Lock);
        auto [it, added] = InodeOf.try_emplace(path, Next);
        if (added) {
            PathOf[Next++] = path;
        }
        return it->second;
    }
    // The path of `inode` relative to the backing directory ("." for the root).
    bool PathFor(fuse_ino_t inode, std::string* path) {
        // The root is answered without the lock because it is never stored in the maps.
        if (inode == FUSE_ROOT_ID) {
            *path = ".";
            return true;
        }
        std::lock_guard guard(Lock);
        auto it = PathOf.find(inode);
        if (it == PathOf.end()) {
            return false;
        }
        *path = it->second;
        return true;
    }
    // The path of `name` in the directory `parent`; false for a parent it never named.
    bool ChildPath(fuse_ino_t parent, const char* name, std::string* path) {
        std::string directory;
        // A name containing '/' is refused so a child path can never span more than one level
        // below its parent.
        if (!PathFor(parent, &directory) || std::strchr(name, '/') != nullptr) {
            return false;
        }
        *path = parent == FUSE_ROOT_ID ? std::string(name) : directory + "/" + name;
        return true;
    }
};

// An open directory: the stream and where the last listing request stopped.
struct Directory {
    DIR* Stream = nullptr;
    // Set when an entry was read from the stream but did not fit in the reply buffer; the next
    // request sends it first.
    dirent* Pending = nullptr;  // read but not yet given to the kernel
    // The d_off of the last entry handed to the kernel, compared with each request's offset to
    // detect a seek.
    off_t Offset = 0;
};

Volume* VolumeOf(fuse_req_t request) {
    return static_cast<Volume*>(fuse_req_userdata(request));
}

// Answers a lookup or a create with the attributes of `path` under its inode number.
bool FillEntry(Volume* volume, const std::string& path, fuse_entry_param* entry, int* error) {
    *entry = fuse_entry_param{};
    // AT_SYMLINK_NOFOLLOW reports a symbolic link itself rather than its target.
    if (fstatat(volume->BackingFd, path.c_str(), &entry->attr, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errno;
        return false;
    }
    // A number is handed out only after the stat succeeds, so a missing path gets none.
    entry->ino = volume->InodeFor(path);
    // The backing inode is replaced with this mount's number so the kernel sees the same numbers
    // it looks up by.
    entry->attr.st_ino = entry->ino;
    // Zero timeouts make the kernel ask again for every lookup and attribute instead of caching
    // them.
    entry->attr_timeout = 0;
    entry->entry_timeout = 0;
    return true;
}

void Init(void* userdata, fuse_conn_info* connection) {
    auto* volume = static_cast<Volume*>(userdata);
    // As the FUSE front asks: no splicing, no write-back cache, no readdirplus.
    connection->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
                          FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS);
    if (volume->MaxTransfer != 0) {
        // max_write is only ever lowered; max_read is set outright, e.g. to 1,048,576 for a 1 MiB
        // MaxTransfer.
        if (connection->max_write > volume->MaxTransfer) {
            connection->max_write = static_cast<unsigned>(volume->MaxTransfer);
        }
        connection->max_read = static_cast<unsigned>(volume->MaxTransfer);
    }
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Volume* volume = VolumeOf(request);
    std::string path;
    // An unknown parent number or a name with '/' is answered ENOENT.
    if (!volume->ChildPath(parent, name, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry;
    int error = 0;
    if (!FillEntry(volume, path, &entry, &error)) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_entry(request, &entry);
}

// Numbers are never freed, so a forget needs no work beyond the no-reply acknowledgment.
void Forget(fuse_req_t request, fuse_ino_t, uint64_t) {
    fuse_reply_none(request);
}

void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    Volume* volume = VolumeOf(request);
    std::string path;
    struct stat attributes;
    if (!volume->PathFor(inode, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    if (fstatat(volume->BackingFd, path.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(request, errno);
        return;
    }
    attributes.st_ino = inode;
    // A zero attribute timeout keeps the kernel from caching these attributes.
    fuse_reply_attr(request, &attributes, 0);
}

// Size, mode and times; owners are left as they are.
void SetAttr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int toSet, fuse_file_info* info) {
    Volume* volume = VolumeOf(request);
    std::string path;
    if (!volume->PathFor(inode, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    int result = 0;
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
        // With an open file, truncation goes through its descriptor; otherwise the path is opened
        // write-only just for the truncate.
        if (info != nullptr) {
            result = ftruncate(static_cast<int>(info->fh), attributes->st_size);
        } else {
            int fd = openat(volume->BackingFd, path.c_str(), O_WRONLY);
            result = fd < 0 ? -1 : ftruncate(fd, attributes->st_size);
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Size, mode and times are applied in that order, each only if the one before succeeded, so
    // errno comes from the first failing step.
    if (result == 0 && (toSet & FUSE_SET_ATTR_MODE) != 0) {
        result = fchmodat(volume->BackingFd, path.c_str(), attributes->st_mode & 07777, 0);
    }
    if (result == 0 && (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
        struct timespec times[2];
        // UTIME_OMIT leaves the time that was not asked for unchanged.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_nsec = UTIME_OMIT;
        if ((toSet & FUSE_SET_ATTR_ATIME) != 0) {
            times[0] = (toSet & FUSE_SET_ATTR_ATIME_NOW) != 0 ? timespec{0, UTIME_NOW} : attributes->st_atim;
        }
        if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
            times[1] = (toSet & FUSE_SET_ATTR_MTIME_NOW) != 0 ? timespec{0, UTIME_NOW} : attributes->st_mtim;
        }
        result = utimensat(volume->BackingFd, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (result != 0) {
        fuse_reply_err(request, errno);
        return;
    }
    // Replying through GetAttr returns the attributes as they stand after the change.
    GetAttr(request, inode, info);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    Volume* volume = VolumeOf(request);
    std::string path;
    if (!volume->PathFor(inode, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    // The creation flags are stripped because this path already exists as a known inode; the other
    // flags pass through to the backing file.
    int fd = openat(volume->BackingFd, path.c_str(), info->flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
    if (fd < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    // The descriptor lives in fh until Release closes it; Read, Write and SetAttr use it directly.
    info->fh = static_cast<uint64_t>(fd);
    info->direct_io = 1;  // every read and write comes here, none is served from the page cache
    info->keep_cache = 0;
    fuse_reply_open(request, info);
}

void Create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
    Volume* volume = VolumeOf(request);
    std::string path;
    if (!volume->ChildPath(parent, name, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    // O_CREAT is added while the caller's O_EXCL is kept, so an exclusive create of an existing
    // name fails with EEXIST.
    int fd = openat(volume->BackingFd, path.c_str(), (info->flags | O_CREAT) & ~O_NOFOLLOW, mode);
    if (fd < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_entry_param entry;
    int error = 0;
    if (!FillEntry(volume, path, &entry, &error)) {
        // The new file stays in the backing folder; only the descriptor is closed.
        close(fd);
        fuse_reply_err(request, error);
        return;
    }
    info->fh = static_cast<uint64_t>(fd);
    info->direct_io = 1;
    info->keep_cache = 0;
    if (fuse_reply_create(request, &entry, info) != 0) {
        close(fd);  // the caller went away: nothing will release it
    }
}

void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    // Each serving thread reuses its own buffer, which grows to the largest request it has seen.
    thread_local std::vector<char> buffer;
    buffer.resize(size);
    // pread at the given offset avoids sharing a file position between threads. At end of file the
    // reply is short, or empty.
    ssize_t got = pread(static_cast<int>(info->fh), buffer.data(), size, offset);
    if (got < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_reply_buf(request, buffer.data(), static_cast<size_t>(got));
}

void Write(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* info) {
    size_t done = 0;
    // Short writes continue from where they stopped and EINTR retries, so a success always reports
    // the full size.
    while (done < size) {
        ssize_t put = pwrite(static_cast<int>(info->fh), data + done, size - done, offset + static_cast<off_t>(done));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            fuse_reply_err(request, errno);
            return;
        }
        done += static_cast<size_t>(put);
    }
    fuse_reply_write(request, done);
}

void Release(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    // Closes the descriptor Open or Create stored in fh.
    close(static_cast<int>(info->fh));
    fuse_reply_err(request, 0);
}

void Unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Volume* volume = VolumeOf(request);
    std::string path;
    if (!volume->ChildPath(parent, name, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    // The path's inode number stays in the maps after the unlink.
    fuse_reply_err(request, unlinkat(volume->BackingFd, path.c_str(), 0) == 0 ? 0 : errno);
}

void MakeDirectory(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode) {
    Volume* volume = VolumeOf(request);
    std::string path;
    if (!volume->ChildPath(parent, name, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    // The new directory gets its inode number through FillEntry only after mkdirat succeeds.
    if (mkdirat(volume->BackingFd, path.c_str(), mode) != 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_entry_param entry;
    int error = 0;
    if (!FillEntry(volume, path, &entry, &error)) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_entry(request, &entry);
}

void RemoveDirectory(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Volume* volume = VolumeOf(request);
    std::string path;
    if (!volume->ChildPath(parent, name, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_reply_err(request, unlinkat(volume->BackingFd, path.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
}

void OpenDirectory(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    Volume* volume = VolumeOf(request);
    std::string path;
    if (!volume->PathFor(inode, &path)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    int fd = openat(volume->BackingFd, path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    auto* directory = new Directory;
    // On success the stream owns fd and closedir closes it later; on failure fd is closed here.
    directory->Stream = fdopendir(fd);
    if (directory->Stream == nullptr) {
        int error = errno;
        close(fd);
        delete directory;
        fuse_reply_err(request, error);
        return;
    }
    // The Directory pointer rides in fh until ReleaseDirectory frees it.
    info->fh = reinterpret_cast<uint64_t>(directory);
    // If the open reply fails, no release will follow, so the stream and record are freed here.
    if (fuse_reply_open(request, info) != 0) {
        closedir(directory->Stream);
        delete directory;
    }
}

// The entries from `offset` on, as many as fit in `size` bytes; the kernel asks for one listing of
// a directory at a time.
void ReadDirectory(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    auto* directory = reinterpret_cast<Directory*>(info->fh);
    thread_local std::vector<char> buffer;
    buffer.resize(size);
    // A request offset other than where the stream stopped means a seek: the stream moves there
    // and any held-over entry is dropped.
    if (offset != directory->Offset) {
        seekdir(directory->Stream, offset);
        directory->Pending = nullptr;
        directory->Offset = offset;
    }
    size_t used = 0;
    for (;;) {
        if (directory->Pending == nullptr) {
            errno = 0;
            directory->Pending = readdir(directory->Stream);
            if (directory->Pending == nullptr) {
                // A read error is reported only if nothing was added yet; otherwise the entries
                // gathered so far are sent.
                if (errno != 0 && used == 0) {
                    fuse_reply_err(request, errno);
                    return;
                }
                break;
            }
        }
        struct stat attributes {};
        attributes.st_ino = directory->Pending->d_ino;
        // Shifting d_type by 12 gives the file-type bits of st_mode: DT_DIR (4) becomes 040000,
        // S_IFDIR, and DT_REG (8) becomes 0100000, S_IFREG.
        attributes.st_mode = static_cast<mode_t>(directory->Pending->d_type) << 12;
        off_t next = directory->Pending->d_off;
        // fuse_add_direntry returns the space the entry needs and adds it only when it fits.
        size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used, directory->Pending->d_name,
                                          &attributes, next);
        if (needed > size - used) {
            break;  // the entry waits for the next request
        }
        used += needed;
        directory->Pending = nullptr;
        directory->Offset = next;
    }
    // A reply with nothing in it (used 0) tells the kernel the listing is finished.
    fuse_reply_buf(request, buffer.data(), used);
}

void ReleaseDirectory(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    auto* directory = reinterpret_cast<Directory*>(info->fh);
    // Closing the stream also closes the descriptor fdopendir took.
    closedir(directory->Stream);
    delete directory;
    fuse_reply_err(request, 0);
}

class Mounted final : public Passthrough {
public:
    // Teardown order: exit the session, unmount, join the threads, then destroy it. After that the
    // backing folder is closed and the whole temporary root removed, backing files included.
    ~Mounted() override {
        if (session_ != nullptr) {
            fuse_session_exit(session_);
            fuse_session_unmount(session_);  // ends the serving threads' reads of the device
            for (std::thread& thread : threads_) {
                thread.join();
            }
            fuse_session_destroy(session_);
        }
        if (volume_.BackingFd >= 0) {
            close(volume_.BackingFd);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The file Start writes into the backing folder when FileSize is nonzero, as the mount shows
    // it.
    std::string FilePath() const override { return mountPoint_ + "/" + kFileName; }
    std::string MountPoint() const override { return mountPoint_; }

    bool Start(const PassthroughOptions& options, std::string* whyNot) {
        // The device is checked first so a machine without FUSE gets a clear reason before
        // anything is created.
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            *whyNot = "/dev/fuse is missing or not usable here";
            return false;
        }
        if (options.ThreadCount == 0) {
            *whyNot = "a mount needs at least one thread";
            return false;
        }
        std::string pattern = options.Parent + "/vintafs-fuse-baseline-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *whyNot = "cannot make a temporary directory in " + options.Parent + ": " + std::strerror(errno);
            return false;
        }
        root_ = pattern;
        // The layout is root/mnt for the mount and root/backing for the served files, both removed
        // by the destructor.
        mountPoint_ = root_ + "/mnt";
        std::string backing = root_ + "/backing";
        std::error_code error;
        std::filesystem::create_directory(mountPoint_, error);
        std::filesystem::create_directory(backing, error);
        if (error) {
            *whyNot = "cannot make the mount and backing directories: " + error.message();
            return false;
        }
        if (options.FileSize != 0) {
            // An optional file of FileSize bytes, all 'v', seeded before the mount starts.
            std::vector<char> contents(options.FileSize, 'v');
            if (FILE* file = std::fopen((backing + "/" + kFileName).c_str(), "wb")) {
                std::fwrite(contents.data(), 1, contents.size(), file);
                std::fclose(file);
            }
        }
        volume_.BackingFd = open(backing.c_str(), O_RDONLY | O_DIRECTORY);
        if (volume_.BackingFd < 0) {
            *whyNot = std::string("cannot open the backing directory: ") + std::strerror(errno);
            return false;
        }
        volume_.MaxTransfer = options.MaxTransfer;

        // The handler table is built once and shared by every mount.
        static const fuse_lowlevel_ops operations = [] {
            fuse_lowlevel_ops ops{};
            ops.init = Init;
            ops.lookup = Lookup;
            ops.forget = Forget;
            ops.getattr = GetAttr;
            ops.setattr = SetAttr;
            ops.open = Open;
            ops.create = Create;
            ops.read = Read;
            ops.write = Write;
            ops.release = Release;
            ops.unlink = Unlink;
            ops.mkdir = MakeDirectory;
            ops.rmdir = RemoveDirectory;
            ops.opendir = OpenDirectory;
            ops.readdir = ReadDirectory;
            ops.releasedir = ReleaseDirectory;
            return ops;
        }();
        std::vector<std::string> arguments = {"vintafs-fuse-baseline"};
        if (options.MaxTransfer != 0) {
            // max_read is also passed as a mount option, e.g. "max_read=1048576", matching what
            // Init sets on the connection.
            arguments.insert(arguments.end(), {"-o", "max_read=" + std::to_string(options.MaxTransfer)});
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // argv points into `arguments`, which stays alive until after the session is made and the
        // arguments are freed.
        fuse_args args = FUSE_ARGS_INIT(static_cast<int>(arguments.size()), argv.data());
        // &volume_ becomes the userdata every handler reaches through fuse_req_userdata, so the
        // Volume must outlive the session, as the destructor ensures.
        session_ = fuse_session_new(&args, &operations, sizeof(operations), &volume_);
        fuse_opt_free_args(&args);
        if (session_ == nullptr) {
            *whyNot = "the FUSE library could not make a session";
            return false;
        }
        if (fuse_session_mount(session_, mountPoint_.c_str()) != 0) {
            fuse_session_destroy(session_);
            session_ = nullptr;
            *whyNot = "mounting on " + mountPoint_ + " failed";
            return false;
        }
        if (options.ThreadCount == 1) {
            // A single thread uses the library's own loop.
            threads_.emplace_back([session = session_] { fuse_session_loop(session); });
            return true;
        }
        // Several threads take requests from the one device, as the FUSE front's threads do.
        for (unsigned i = 0; i < options.ThreadCount; ++i) {
            threads_.emplace_back([session = session_] {
                fuse_buf buffer{};
                while (!fuse_session_exited(session)) {
                    int received = fuse_session_receive_buf(session, &buffer);
                    // These results retry the receive instead of ending the thread.
                    if (received == -EINTR || received == -EAGAIN || received == -ENOENT) {
                        continue;
                    }
                    // Zero or any other error ends the session for every thread, and each loop
                    // then stops at its next check.
                    if (received <= 0) {
                        fuse_session_exit(session);
                        break;
                    }
                    fuse_session_process_buf(session, &buffer);
                }
                // The receive buffer the library allocated for this thread is freed when the
                // thread ends.
                std::free(buffer.mem);
            });
        }
        return true;
    }

private:
    Volume volume_;
    fuse_session* session_ = nullptr;
    std::vector<std::thread> threads_;
    std::string root_;
    std::string mountPoint_;
};

}  // namespace

std::unique_ptr<Passthrough> Passthrough::Mount(const PassthroughOptions& options, std::string* whyNot) {
    // On a failed Start this object is destroyed on return, and the destructor cleans up whatever
    // was made: it skips a null session and an unopened BackingFd, and removes the root if one was
    // made.
    auto mounted = std::make_unique<Mounted>();
    if (!mounted->Start(options, whyNot)) {
        return nullptr;
    }
    return mounted;
}

// Every option except FileSize keeps its default.
std::unique_ptr<Passthrough> Passthrough::Mount(size_t fileSize, std::string* whyNot) {
    PassthroughOptions options;
    options.FileSize = fileSize;
    return Mount(options, whyNot);
}

}  // namespace fuse_baseline
