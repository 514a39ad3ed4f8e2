// The FUSE baseline of the benchmarks: a minimal passthrough file system written directly on the
// host's FUSE library, mounted in the benchmark process on a temporary directory over a temporary
// backing directory. It is what a FUSE user would write instead of going through the volume: every
// request becomes the matching call on the backing directory, nothing more. Nothing is cached by
// the host kernel (entries, attributes and file data all time out at once, reads and writes are
// direct), so every stat, open, close, read and write reaches the file system's threads: a round
// trip as the bridge and the FUSE front make one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace fuse_baseline {

struct PassthroughOptions {
    // A backing file named "file" of this many bytes is made before the mount (none when 0).
    size_t FileSize = 0;
    // Threads serving the mount: 1 serves it with the library's single-threaded loop.
    unsigned ThreadCount = 1;
    // The largest read and write the kernel sends, in bytes; 0 keeps the library's default.
    size_t MaxTransfer = 0;
    // Where the temporary directory (the mount directory and the backing directory) is made.
    std::string Parent = "/tmp";
};

class Passthrough {
public:
    // Makes the directories and the backing file and mounts; null with the reason in `whyNot` when
    // /dev/fuse is missing or the mount fails (nothing is left behind).
    static std::unique_ptr<Passthrough> Mount(const PassthroughOptions& options, std::string* whyNot);
    // One thread, a backing file of `fileSize` bytes: the bridge benchmark's baseline.
    static std::unique_ptr<Passthrough> Mount(size_t fileSize, std::string* whyNot);
    virtual ~Passthrough() = default;

    // The path of the backing file as seen through the mount.
    virtual std::string FilePath() const = 0;
    // The mount directory: the backing directory as seen through the mount.
    virtual std::string MountPoint() const = 0;
};

}  // namespace fuse_baseline
