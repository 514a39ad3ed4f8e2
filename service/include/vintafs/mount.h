// Mounting a FileSystem: the options of the mount request and the Mount that serves the volume.
//
//     HelloFs fs;
//     vintafs::MountOptions options;
//     options.MountPoint = u"H:";
//     vintafs::Mount mount(fs, options);
//     if (NT_SUCCESS(mount.Start())) { ...; mount.Stop(); }
//
// Start finds the driver, sends the mount request and starts the worker threads; each keeps one
// request for work parked at the driver, serves what it receives through the FileSystem and
// answers. Stop unmounts the volume: every request still waiting for an answer fails with
// STATUS_CANCELLED, the threads end, and FileSystem::Unmounted is called. The volume may also go
// away by the driver's decision; Wait returns then.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vintafs/file_system.h"

namespace vintafs {

namespace detail {
class MountState;
}

// Every field of the mount request, and how the kit serves it. CheckOptions says whether they
// are within the driver's limits; Start checks them before anything is sent.
struct MountOptions {
    // "M", "M:", "M:\" for a drive letter, a folder path, or empty: at most 259 characters, no
    // zero character; a folder at most 243, as the driver keeps "\DosDevices\" and the folder
    // within 255.
    std::u16string MountPoint;
    // A network (redirector) volume instead of a disk volume; UNCName is then the UNC prefix it
    // serves (at most 63 characters). The kit reaches a network volume through its mount point,
    // so one is needed.
    bool Network = false;
    std::u16string UNCName;
    // PIVRA_EVENT_* bits: PIVRA_EVENT_WRITE_PROTECT for a read-only volume,
    // PIVRA_EVENT_USER_MODE_LOCKS to keep byte-range locks in FileSystem::Lock,
    // PIVRA_EVENT_OPLOCKS to let applications hold opportunistic locks, ...
    uint32_t Flags = 0;
    // Milliseconds the driver waits for an answer before it fails a request: 0 for the driver's
    // default (15000), else 15000 to 300000.
    uint32_t IrpTimeout = 0;
    // A self-relative security descriptor whose discretionary ACL protects the volume, or empty:
    // at most 16384 bytes.
    std::vector<uint8_t> SecurityDescriptor;
    // The base of the mount's GUID (zero: the driver's choice from zero).
    WireGuid VolumeGuid{};

    // Worker threads, each with one request for work parked at the driver: 1 to 64.
    unsigned ThreadCount = 4;
    // Bytes of data a worker can answer at once without growing its buffers (for example the
    // largest read served without an allocation); larger requests grow the worker's buffer once.
    uint32_t ReplyBufferSize = 1u << 20;
    // Arm the keepalive handle after mounting, so that the volume goes with this process.
    bool Keepalive = false;
};

// NTSTATUS of the option checks: STATUS_SUCCESS, or STATUS_INVALID_PARAMETER naming nothing more.
NTSTATUS CheckOptions(const MountOptions& options);

class Mount {
public:
    Mount(FileSystem& fileSystem, MountOptions options);
    ~Mount();  // stops the mount if it runs
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Mounts the volume and starts the workers. STATUS_INVALID_PARAMETER for options out of the
    // limits, STATUS_NO_SUCH_DEVICE when the driver is not there, STATUS_REVISION_MISMATCH for
    // another driver version, STATUS_OBJECT_NAME_COLLISION for a mount point in use, or the
    // failure of the request. Nothing stays mounted after a failure.
    NTSTATUS Start();

    // Unmounts the volume (if the driver has not already), waits for the workers to end and calls
    // FileSystem::Unmounted. Returns the unmount request's status; STATUS_SUCCESS when the volume
    // was already gone. Safe to call more than once and from any thread but a worker.
    NTSTATUS Stop();

    // Waits until the volume is gone (Stop, or an unmount by the driver) and the workers ended.
    void Wait();

    // True from a successful Start until the volume is gone.
    bool Running() const;

    // The mount's identifiers from the driver's answer.
    const std::u16string& DeviceName() const;  // "\Volume{GUID}" or the redirector's name
    uint32_t MountId() const;
    uint32_t StartFlags() const;               // PIVRA_START_* bits
    char16_t DriveLetter() const;              // the letter taken when conflicts were resolved, or 0

    // Tells applications watching the volume that `path` changed: filter is FILE_NOTIFY_CHANGE_*
    // bits, action a FILE_ACTION_* value. For changes the driver does not see itself.
    NTSTATUS NotifyPath(std::u16string_view path, uint32_t filter, uint32_t action);

    // Answers a lock request that FileSystem::Lock left waiting (STATUS_PENDING).
    NTSTATUS CompleteLock(uint32_t serialNumber, NTSTATUS status);

private:
    std::unique_ptr<detail::MountState> state_;
};

}  // namespace vintafs
