// A volume served on the machine: a sample file system (memfs, mirror or hello) behind the call
// counter, mounted by the service kit from the machine's service process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/vintafs/machine.h"
#include "tools/vintafs/trace.h"
#include "vintafs/mount.h"

namespace vintafs::cli {

enum class FsKind { Memory, Mirror, Hello };

struct VolumeSettings {
    FsKind Kind = FsKind::Memory;
    std::string MirrorRoot;                 // the host folder mirror serves
    std::u16string MountPoint = u"M:";      // a drive letter or a folder
    std::u16string NetworkShare;            // "\server\share": a network volume instead of a disk
    uint32_t TimeoutMs = 0;                 // the driver's wait for an answer; 0: its default
    bool ReadOnly = false;
    unsigned Threads = 4;                   // service threads
    std::FILE* TraceLog = nullptr;          // where every call is printed; null: nowhere
};

class ServedVolume {
public:
    ServedVolume(Machine& machine, VolumeSettings settings);
    ~ServedVolume();  // stops the volume
    ServedVolume(const ServedVolume&) = delete;
    ServedVolume& operator=(const ServedVolume&) = delete;

    // Makes the file system and mounts it. False with the reason when either fails.
    bool Start(std::string* whyNot);
    // Unmounts (if still mounted) and waits for the service threads. Safe more than once.
    void Stop();
    // Waits until the volume is gone.
    void Wait();
    bool Running() const;

    // The name programs open the volume's root by, without the final backslash: "M:", or
    // "\\server\share" for a network volume.
    std::u16string Root() const;
    CallCounts Counts() const;
    const VolumeSettings& Settings() const { return settings_; }

private:
    Machine& machine_;
    VolumeSettings settings_;
    std::unique_ptr<FileSystem> fs_;
    std::unique_ptr<TracingFileSystem> tracer_;
    std::unique_ptr<Mount> mount_;
};

// "0x%08X" of a status, with its name for the few a person meets when mounting.
std::string DescribeStatus(NTSTATUS status);

}  // namespace vintafs::cli
