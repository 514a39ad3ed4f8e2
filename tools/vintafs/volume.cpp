// Serving a sample file system on the machine.

#include "tools/vintafs/volume.h"

#include "hello.h"
#include "include/events.h"
#include "memfs.h"
#include "mirror.h"
#include "platform/process.h"

namespace vintafs::cli {

// Statuses outside the switch come back as the bare hex text. Listed ones get their name in
// parentheses, for example "0x... (STATUS_ACCESS_DENIED)".
std::string DescribeStatus(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    const char* name = nullptr;
    switch (status) {
    case STATUS_INVALID_PARAMETER: name = "STATUS_INVALID_PARAMETER: an option is out of the driver's limits"; break;
    case STATUS_NO_SUCH_DEVICE: name = "STATUS_NO_SUCH_DEVICE: the driver is not there"; break;
    case STATUS_OBJECT_NAME_COLLISION: name = "STATUS_OBJECT_NAME_COLLISION: the mount point is in use"; break;
    case STATUS_OBJECT_PATH_NOT_FOUND: name = "STATUS_OBJECT_PATH_NOT_FOUND"; break;
    case STATUS_OBJECT_NAME_NOT_FOUND: name = "STATUS_OBJECT_NAME_NOT_FOUND"; break;
    case STATUS_ACCESS_DENIED: name = "STATUS_ACCESS_DENIED"; break;
    default: break;
    }
    return name != nullptr ? std::string(text) + " (" + name + ")" : std::string(text);
}

ServedVolume::ServedVolume(Machine& machine, VolumeSettings settings)
    : machine_(machine), settings_(std::move(settings)) {}

// Unmounts if Start succeeded and Stop has not run yet.
ServedVolume::~ServedVolume() {
    Stop();
}

// Builds the chosen file system, wraps it in the tracer, and mounts the tracer. `whyNot` must not
// be null, because it is written on each failure path.
bool ServedVolume::Start(std::string* whyNot) {
    switch (settings_.Kind) {
    case FsKind::Memory:
        fs_ = std::make_unique<memfs::Memfs>();
        break;
    case FsKind::Hello:
        fs_ = std::make_unique<HelloFs>();
        break;
    case FsKind::Mirror: {
        mirror::MirrorOptions options;
        options.Root = settings_.MirrorRoot;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // Create returns null on failure and leaves the reason in `status`.
        fs_ = mirror::Mirror::Create(options, status);
        if (fs_ == nullptr) {
            *whyNot = "the folder " + settings_.MirrorRoot + " cannot be served (" + DescribeStatus(status) + ")";
            return false;
        }
        break;
    }
    }
    // The tracer refers to *fs_. The members are declared fs_, tracer_, mount_, so they are
    // destroyed in the reverse order, and the mount goes before what it calls into.
    tracer_ = std::make_unique<TracingFileSystem>(*fs_, settings_.TraceLog);

    MountOptions options;
    if (settings_.NetworkShare.empty()) {
        // A folder mount point "\name" is the global name "\DosDevices\name".
        options.MountPoint = settings_.MountPoint;
        // For example, "\name" becomes "name"; a drive letter such as "M:" is kept as it is.
        if (!options.MountPoint.empty() && options.MountPoint[0] == u'\\') {
            options.MountPoint.erase(0, 1);
        }
    } else {
        options.Network = true;
        options.UNCName = settings_.NetworkShare;
        options.MountPoint = settings_.MountPoint;
    }
    options.IrpTimeout = settings_.TimeoutMs;
    options.ThreadCount = settings_.Threads;
    // Hello is always mounted write-protected, whatever ReadOnly says.
    if (settings_.ReadOnly || settings_.Kind == FsKind::Hello) {
        options.Flags |= PIVRA_EVENT_WRITE_PROTECT;
    }
    NTSTATUS status;
    {
        // The mount is both built and started inside the ProcessScope, and the scope ends before
        // the status is checked.
        platform::ProcessScope scope(machine_.Service());
        mount_ = std::make_unique<Mount>(*tracer_, options);
        status = mount_->Start();
    }
    if (!NT_SUCCESS(status)) {
        // Dropping the failed mount keeps Running false and makes Stop and Wait do nothing.
        mount_.reset();
        *whyNot = "the volume could not be mounted at " + Utf8(settings_.MountPoint) + ": " + DescribeStatus(status);
        return false;
    }
    return true;
}

// mount_ is reset after stopping, so a second call, including the one in the destructor, does
// nothing.
void ServedVolume::Stop() {
    if (mount_ != nullptr) {
        platform::ProcessScope scope(machine_.Service());
        mount_->Stop();
        mount_.reset();
    }
}

void ServedVolume::Wait() {
    if (mount_ != nullptr) {
        mount_->Wait();
    }
}

bool ServedVolume::Running() const {
    return mount_ != nullptr && mount_->Running();
}

// A network share "\server\share" becomes "\\server\share". Otherwise a drive letter assigned to
// the mount wins over the mount point text. Failing that, trailing backslashes are stripped, and a
// folder mount "\name\" becomes "\\.\name".
std::u16string ServedVolume::Root() const {
    if (!settings_.NetworkShare.empty()) {
        return u"\\" + settings_.NetworkShare;
    }
    std::u16string root = settings_.MountPoint;
    if (mount_ != nullptr && mount_->DriveLetter() != 0) {
        return std::u16string(1, mount_->DriveLetter()) + u":";
    }
    while (!root.empty() && root.back() == u'\\') {
        root.pop_back();
    }
    // A folder mount point "\name" is the name "\??\name", which programs open as "\\.\name".
    if (!root.empty() && root[0] == u'\\') {
        return u"\\\\." + root;
    }
    return root;
}

CallCounts ServedVolume::Counts() const {
    // Before Start has built the tracer, every count is zero.
    return tracer_ != nullptr ? tracer_->Counts() : CallCounts{};
}

}  // namespace vintafs::cli
