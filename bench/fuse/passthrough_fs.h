// The baseline of the bridge benchmarks: a minimal passthrough file system written directly on the
// host's FUSE library, mounted in the benchmark process on a temporary directory over a temporary
// backing directory, served by one thread of this process. Nothing is cached by the host kernel
// (entries, attributes and file data all time out at once, reads are direct), so every stat, open,
// close and read reaches the file system's thread: a round trip as the bridge makes one.
#pragma once

#include <memory>
#include <string>

namespace fuse_baseline {

class Passthrough {
public:
    // Makes the directories and a backing file of `fileSize` bytes, and mounts; null with the reason
    // in `whyNot` when /dev/fuse is missing or the mount fails (nothing is left behind).
    static std::unique_ptr<Passthrough> Mount(size_t fileSize, std::string* whyNot);
    virtual ~Passthrough() = default;

    // The path of the backing file as seen through the mount.
    virtual std::string FilePath() const = 0;
};

}  // namespace fuse_baseline
