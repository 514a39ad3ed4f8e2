// The passthrough baseline on the host FUSE library's low-level interface: the root directory of
// the mount is the backing directory, one level deep (a benchmark needs no more); every reply says
// "cache nothing".

#define FUSE_USE_VERSION 35
#include "bench/fuse/passthrough_fs.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fuse_baseline {
namespace {

constexpr char kFileName[] = "file";

// The state of one mount: the backing directory and the inode numbers it handed out (the root is 1,
// every name of the backing directory gets the next number on its first lookup).
struct Volume {
    int BackingFd = -1;
    std::mutex Lock;
    std::map<std::string, fuse_ino_t> InodeOf;
    std::map<fuse_ino_t, std::string> NameOf;

    fuse_ino_t InodeFor(const std::string& name) {
        std::lock_guard guard(Lock);
        auto [it, added] = InodeOf.try_emplace(name, FUSE_ROOT_ID + 1 + InodeOf.size());
        if (added) {
            NameOf[it->second] = name;
        }
        return it->second;
    }
    bool NameFor(fuse_ino_t inode, std::string* name) {
        std::lock_guard guard(Lock);
        auto it = NameOf.find(inode);
        if (it == NameOf.end()) {
            return false;
        }
        *name = it->second;
        return true;
    }
};

Volume* VolumeOf(fuse_req_t request) {
    return static_cast<Volume*>(fuse_req_userdata(request));
}

// The attributes of `inode` as the backing directory has them, under the mount's inode number.
int StatInode(Volume* volume, fuse_ino_t inode, struct stat* attributes) {
    int result;
    if (inode == FUSE_ROOT_ID) {
        result = fstat(volume->BackingFd, attributes);
    } else {
        std::string name;
        if (!volume->NameFor(inode, &name)) {
            return ENOENT;
        }
        result = fstatat(volume->BackingFd, name.c_str(), attributes, AT_SYMLINK_NOFOLLOW);
    }
    if (result != 0) {
        return errno;
    }
    attributes->st_ino = inode;
    return 0;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Volume* volume = VolumeOf(request);
    if (parent != FUSE_ROOT_ID || std::strchr(name, '/') != nullptr) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    struct stat attributes;
    if (fstatat(volume->BackingFd, name, &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = volume->InodeFor(name);
    entry.attr = attributes;
    entry.attr.st_ino = entry.ino;
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    fuse_reply_entry(request, &entry);
}

void Forget(fuse_req_t request, fuse_ino_t, uint64_t) {
    fuse_reply_none(request);
}

void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    struct stat attributes;
    int error = StatInode(VolumeOf(request), inode, &attributes);
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_attr(request, &attributes, 0);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    Volume* volume = VolumeOf(request);
    std::string name;
    if (!volume->NameFor(inode, &name)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    int fd = openat(volume->BackingFd, name.c_str(), info->flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW));
    if (fd < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    info->fh = static_cast<uint64_t>(fd);
    info->direct_io = 1;  // every read comes here, none is served from the page cache
    info->keep_cache = 0;
    fuse_reply_open(request, info);
}

void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    thread_local std::vector<char> buffer;
    buffer.resize(size);
    ssize_t got = pread(static_cast<int>(info->fh), buffer.data(), size, offset);
    if (got < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_reply_buf(request, buffer.data(), static_cast<size_t>(got));
}

void Release(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    close(static_cast<int>(info->fh));
    fuse_reply_err(request, 0);
}

class Mounted final : public Passthrough {
public:
    ~Mounted() override {
        if (session_ != nullptr) {
            fuse_session_exit(session_);
            fuse_session_unmount(session_);  // ends the serving thread's read of the device
            if (loop_.joinable()) {
                loop_.join();
            }
            fuse_session_destroy(session_);
        }
        if (volume_.BackingFd >= 0) {
            close(volume_.BackingFd);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string FilePath() const override { return mountPoint_ + "/" + kFileName; }

    bool Start(size_t fileSize, std::string* whyNot) {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            *whyNot = "/dev/fuse is missing or not usable here";
            return false;
        }
        char pattern[] = "/tmp/vintafs-fuse-baseline-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            *whyNot = std::string("cannot make a temporary directory: ") + std::strerror(errno);
            return false;
        }
        root_ = pattern;
        mountPoint_ = root_ + "/mnt";
        std::string backing = root_ + "/backing";
        std::error_code error;
        std::filesystem::create_directory(mountPoint_, error);
        std::filesystem::create_directory(backing, error);
        if (error) {
            *whyNot = "cannot make the mount and backing directories: " + error.message();
            return false;
        }
        std::vector<char> contents(fileSize, 'v');
        if (FILE* file = std::fopen((backing + "/" + kFileName).c_str(), "wb")) {
            std::fwrite(contents.data(), 1, contents.size(), file);
            std::fclose(file);
        }
        volume_.BackingFd = open(backing.c_str(), O_RDONLY | O_DIRECTORY);
        if (volume_.BackingFd < 0) {
            *whyNot = std::string("cannot open the backing directory: ") + std::strerror(errno);
            return false;
        }

        static const fuse_lowlevel_ops operations = [] {
            fuse_lowlevel_ops ops{};
            ops.lookup = Lookup;
            ops.forget = Forget;
            ops.getattr = GetAttr;
            ops.open = Open;
            ops.read = Read;
            ops.release = Release;
            return ops;
        }();
        char program[] = "vintafs-fuse-baseline";
        char* argv[] = {program, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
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
        // One thread serves the mount, as one service thread serves the bridge's volume.
        loop_ = std::thread([session = session_] { fuse_session_loop(session); });
        return true;
    }

private:
    Volume volume_;
    fuse_session* session_ = nullptr;
    std::thread loop_;
    std::string root_;
    std::string mountPoint_;
};

}  // namespace

std::unique_ptr<Passthrough> Passthrough::Mount(size_t fileSize, std::string* whyNot) {
    auto mounted = std::make_unique<Mounted>();
    if (!mounted->Start(fileSize, whyNot)) {
        return nullptr;
    }
    return mounted;
}

}  // namespace fuse_baseline
