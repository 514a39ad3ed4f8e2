// Mounting a file system: the mount request, the workers' threads, the unmount.

#include "vintafs/mount.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "mount_state.h"
#include "security.h"

namespace vintafs {

namespace {

// The global device as a program names it.
constexpr char16_t kGlobalDevicePath[] = u"\\\\.\\QuelmoVintaFS_2622";
// Appended to VolumePath to open the keepalive handle in Start and the notification handle in
// NotifyPath.
constexpr char16_t kKeepaliveName[] = u"\\__vinta_fs_keepalive";
constexpr char16_t kNotificationName[] = u"\\vinta_fs_notification";
// CheckOptions holds ThreadCount to 1 through 64 and ReplyBufferSize to at most 1 << 30 bytes.
constexpr unsigned kMaxThreads = 64;
constexpr uint32_t kMaxReplyBufferSize = 1u << 30;
// "\DosDevices\" before a folder mount point, and the most the driver keeps of both.
constexpr size_t kDosDevicesPrefixLength = 12;
// A folder mount point must satisfy 12 + its length <= 255, so it can be at most 243 units. Drive
// letters are exempt.
constexpr size_t kMaxLinkLength = 255;

LPCWSTR Wide(const std::u16string& text) {
    // wchar_t is 16 bits on Windows, so the char16_t buffer is passed as it is.
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

HANDLE OpenPath(const std::u16string& path) {
    // Opens an existing object for reading and writing, shared for both; gives
    // INVALID_HANDLE_VALUE on failure.
    return CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

bool IsDriveLetter(std::u16string_view point) {
    // Accepts "X", "X:" or "X:\" with X an ASCII letter in either case; anything else counts as a
    // folder mount point.
    auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    return (point.size() == 1 && letter(point[0])) || (point.size() == 2 && letter(point[0]) && point[1] == u':') ||
           (point.size() == 3 && letter(point[0]) && point[1] == u':' && point[2] == u'\\');
}

// Copies `text` and its zero terminator into a field of `capacity` units (checked before).
void CopyField(wchar_t* field, const std::u16string& text) {
    // The caller must have made sure size < capacity; CheckOptions does this against the
    // EVENT_START_* character counts.
    std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
    field[text.size()] = 0;
}

// Unmounts the volume at `point` (as given at mount time) through the global device.
void ReleaseByMountPoint(HANDLE global, const std::u16string& point) {
    const size_t textBytes = point.size() * sizeof(char16_t);
    // The request is the fixed part, the text and one zero code unit, all zero-filled by the
    // vector first. Length and MaximumLength are both the text's byte count, without the
    // terminator.
    std::vector<uint8_t> input(offsetof(EventReleaseMountPoint, Buffer) + textBytes + sizeof(char16_t));
    auto* release = reinterpret_cast<EventReleaseMountPoint*>(input.data());
    release->Length = static_cast<uint16_t>(textBytes);
    release->MaximumLength = static_cast<uint16_t>(textBytes);
    std::memcpy(input.data() + offsetof(EventReleaseMountPoint, Buffer), point.data(), textBytes);
    DWORD ignored = 0;
    // The result is not checked; this runs only while failing.
    DeviceIoControl(global, IOCTL_EVENT_RELEASE, input.data(), static_cast<DWORD>(input.size()), nullptr, 0,
                    &ignored, nullptr);
}

DWORD WINAPI WorkerMain(LPVOID parameter) {
    // Runs the worker until it returns, then reports to the owner; the last worker to end is what
    // ends the mount.
    auto* worker = static_cast<detail::Worker*>(parameter);
    worker->Run();
    worker->Owner().WorkerEnded();
    return 0;
}

}  // namespace

// Runs before any request reaches the driver, and every refusal is STATUS_INVALID_PARAMETER.
NTSTATUS CheckOptions(const MountOptions& options) {
    const std::u16string& point = options.MountPoint;
    // Using >= leaves room for the zero terminator CopyField writes. An embedded zero would cut
    // the text short in the driver's field.
    if (point.size() >= EVENT_START_MOUNT_POINT_CHARS || point.find(u'\0') != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!point.empty() && !IsDriveLetter(point) && kDosDevicesPrefixLength + point.size() > kMaxLinkLength) {
        return STATUS_INVALID_PARAMETER;
    }
    // A network volume's device name is longer than the mount reply carries, so the kit reaches
    // such a volume through its mount point, which it must then have.
    if (options.Network && point.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (options.UNCName.size() >= EVENT_START_UNC_NAME_CHARS ||
        options.UNCName.find(u'\0') != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    // 0 passes unchecked; any other timeout must lie within the driver's range.
    if (options.IrpTimeout != 0 &&
        (options.IrpTimeout < PIVRA_MIN_IRP_TIMEOUT || options.IrpTimeout > PIVRA_MAX_IRP_TIMEOUT)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A descriptor must fit the start request's field and, if not empty, parse as self-relative.
    if (options.SecurityDescriptor.size() > EVENT_START_SECURITY_DESCRIPTOR_LENGTH ||
        (!options.SecurityDescriptor.empty() && detail::SelfRelativeLength(options.SecurityDescriptor) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (options.ThreadCount == 0 || options.ThreadCount > kMaxThreads || options.ReplyBufferSize > kMaxReplyBufferSize) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

namespace detail {

void MountState::WorkerParked() {
    // Start waits until this count equals the number of workers.
    std::lock_guard guard(StateLock);
    ++ParkedWorkers;
    WorkersParked.notify_all();
}

void MountState::WorkerEnded() {
    bool last;
    {
        std::lock_guard guard(StateLock);
        // Only the worker that brings RunningWorkers to 0 marks the mount ended and runs
        // CallUnmounted. The notify happens under StateLock, so Wait cannot miss it between its
        // check and its sleep.
        last = --RunningWorkers == 0;
    }
    if (last) {
        Mounted.store(false);
        CallUnmounted();
        std::lock_guard guard(StateLock);
        WorkersEnded.notify_all();
    }
}

// Closes every handle the driver will no longer close (the volume is gone), then tells the file
// system. Once, from the last worker or from Stop, while no worker serves a request.
void MountState::CallUnmounted() {
    // exchange lets the body run once even when the last worker and Stop both reach it; Start
    // resets the flag for the next mount.
    if (UnmountedCalled.exchange(true)) {
        return;
    }
    // Each live handle is closed and its slot freed, then the file records go, and only then is
    // Unmounted called.
    Handles.ForEach([this](HandleRecord& record, uint64_t reference) {
        Fs.Close(record.Context);
        Handles.Free(&record, reference);
    });
    Files.Clear();
    Fs.Unmounted();
}

}  // namespace detail

Mount::Mount(FileSystem& fileSystem, MountOptions options)
    : state_(std::make_unique<detail::MountState>(fileSystem, std::move(options))) {}

Mount::~Mount() {
    Stop();
}

// Checks the options, confirms the driver id, sends the start request, opens the volume, prepares
// and starts the workers, and waits until all have parked before the optional keepalive. Failures
// before the volume exists only close the global handle; later ones unmount it.
NTSTATUS Mount::Start() {
    detail::MountState& state = *state_;
    // A non-empty Workers list means an earlier Start left a mount in place.
    if (!state.Workers.empty()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = CheckOptions(state.Options);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const MountOptions& options = state.Options;
    HANDLE global = OpenPath(kGlobalDevicePath);
    if (global == INVALID_HANDLE_VALUE) {
        return STATUS_NO_SUCH_DEVICE;
    }

    // The request and its answer live in the process's memory: the system takes them as they are.
    detail::UserBuffer buffer;
    // One block holds the start request, followed by the driver's reply to it.
    if (!buffer.Reserve(sizeof(EventStart) + sizeof(EventDriverInfo))) {
        CloseHandle(global);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* start = reinterpret_cast<EventStart*>(buffer.Data());
    auto* info = reinterpret_cast<EventDriverInfo*>(buffer.Data() + sizeof(EventStart));
    DWORD returned = 0;
    uint32_t* id = reinterpret_cast<uint32_t*>(info);
    // The id query writes at most 16 bytes into the reply area, and only its first 4 are compared.
    // The whole block is zeroed again before the start request.
    if (!DeviceIoControl(global, IOCTL_QUERY_DRIVER_ID, nullptr, 0, id, 16, &returned, nullptr) || returned < 4 ||
        *id != PIVRA_DRIVER_ID_DATA1) {
        CloseHandle(global);
        return STATUS_REVISION_MISMATCH;
    }
    std::memset(buffer.Data(), 0, buffer.Size());
    start->DriverId = PIVRA_DRIVER_ID_INITIALIZER;
    start->VolumeGuid = options.VolumeGuid;
    start->DeviceKind = options.Network ? PIVRA_DEVICE_KIND_NETWORK : 0;
    start->Flags = options.Flags;
    CopyField(start->MountPoint, options.MountPoint);
    CopyField(start->UNCName, options.UNCName);
    start->IrpTimeout = options.IrpTimeout;
    start->SecurityDescriptorLength = static_cast<uint32_t>(options.SecurityDescriptor.size());
    if (!options.SecurityDescriptor.empty()) {
        std::memcpy(start->SecurityDescriptor, options.SecurityDescriptor.data(), options.SecurityDescriptor.size());
    }
    if (!DeviceIoControl(global, IOCTL_EVENT_START, start, sizeof(EventStart), info, sizeof(EventDriverInfo),
                         &returned, nullptr)) {
        DWORD error = GetLastError();
        CloseHandle(global);
        // Only access denied is told apart; any other failure of the start request becomes
        // STATUS_UNSUCCESSFUL.
        return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
    }
    // A short reply, or a status other than mounted, is reported as a name collision.
    if (returned < sizeof(EventDriverInfo) || info->Status != PIVRA_START_STATUS_MOUNTED) {
        CloseHandle(global);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // The name is counted up to its zero code unit, then capped at the reply field's size.
    const size_t nameLength = std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(info->DeviceName));
    state.DeviceName.assign(reinterpret_cast<const char16_t*>(info->DeviceName),
                            std::min<size_t>(nameLength, DRIVER_INFO_DEVICE_NAME_CHARS));
    state.MountId = info->MountId;
    state.StartFlags = info->Flags;
    state.DriveLetter = static_cast<char16_t>(info->ActualDriveLetter);
    std::u16string_view tail = state.DeviceName;
    // A name that fills the field is not used, so mount point "M:" gives tail "M" and VolumePath
    // "\\.\M:". A shorter name only loses its leading backslash, so "\Volume1" would give
    // "\\.\Volume1".
    if (nameLength >= DRIVER_INFO_DEVICE_NAME_CHARS - 1 && !options.MountPoint.empty()) {
        // The name filled the reply's field and may have been cut (a network volume's always is):
        // the mount point leads to the same volume.
        tail = IsDriveLetter(options.MountPoint) ? std::u16string_view(options.MountPoint).substr(0, 1)
                                                 : std::u16string_view(options.MountPoint);
    } else if (!tail.empty() && tail.front() == u'\\') {
        tail.remove_prefix(1);
    }
    state.VolumePath = u"\\\\.\\";
    state.VolumePath.append(tail);
    // A one-unit tail is a drive letter and needs its colon.
    if (tail.size() == 1) {
        state.VolumePath.push_back(u':');
    }

    // From here on a failure unmounts what was mounted.
    auto fail = [&state, &options, global](NTSTATUS failure) {
        DWORD ignored = 0;
        // With the volume handle open, the release goes to the volume itself; without it, to the
        // global device by mount point. With neither, nothing is released.
        if (state.Control != INVALID_HANDLE_VALUE) {
            DeviceIoControl(state.Control, IOCTL_EVENT_RELEASE, nullptr, 0, nullptr, 0, &ignored, nullptr);
            CloseHandle(state.Control);
            state.Control = INVALID_HANDLE_VALUE;
        } else if (!options.MountPoint.empty()) {
            // The volume could not be opened: unmount it by its mount point instead.
            ReleaseByMountPoint(global, options.MountPoint);
        }
        CloseHandle(global);
        state.Workers.clear();
        return failure;
    };
    state.Control = OpenPath(state.VolumePath);
    if (state.Control == INVALID_HANDLE_VALUE) {
        return fail(STATUS_UNSUCCESSFUL);
    }
    for (unsigned i = 0; i < options.ThreadCount; ++i) {
        auto worker = std::make_unique<detail::Worker>(state);
        if (!worker->Prepare(state.VolumePath, options.ReplyBufferSize)) {
            // Workers already prepared are dropped by fail together with the mount.
            return fail(STATUS_INSUFFICIENT_RESOURCES);
        }
        state.Workers.push_back(std::move(worker));
    }
    // Set before any thread starts, so a worker that ends at once finds the mount marked and the
    // unmount callback armed.
    state.Mounted.store(true);
    state.UnmountedCalled.store(false);
    state.ParkedWorkers = 0;
    for (auto& worker : state.Workers) {
        {
            std::lock_guard guard(state.StateLock);
            // Counted before the thread exists, so a worker that ends at once cannot bring the
            // count to 0 while others are still starting.
            ++state.RunningWorkers;
        }
        worker->Thread = CreateThread(nullptr, 0, WorkerMain, worker.get(), 0, nullptr);
        if (worker->Thread == nullptr) {
            {
                std::lock_guard guard(state.StateLock);
                --state.RunningWorkers;
            }
            // fail is not used here: Stop sends the release (Mounted is already true) and joins
            // the threads that did start.
            CloseHandle(global);
            Stop();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    CloseHandle(global);
    // The volume is served once every worker's wait is with the driver: until the first one
    // arrives, the driver answers opens of the volume itself.
    {
        std::unique_lock guard(state.StateLock);
        state.WorkersParked.wait(guard, [&state] { return state.ParkedWorkers == state.Workers.size(); });
    }
    if (options.Keepalive) {
        // Opened only after the volume is served. On failure the mount is stopped and the system
        // error is returned as an NTSTATUS.
        state.Keepalive = OpenPath(state.VolumePath + kKeepaliveName);
        if (state.Keepalive == INVALID_HANDLE_VALUE ||
            !DeviceIoControl(state.Keepalive, FSCTL_ACTIVATE_KEEPALIVE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
            NTSTATUS failure = detail::StatusOf(GetLastError());
            Stop();
            return failure;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Mount::Stop() {
    detail::MountState& state = *state_;
    // StopLock makes concurrent Stop calls run one at a time; once everything is closed, a later
    // call returns success at once.
    std::lock_guard stopping(state.StopLock);
    if (state.Workers.empty() && state.Control == INVALID_HANDLE_VALUE) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (state.Mounted.load()) {
        DWORD returned = 0;
        // Mounted is read again after a failed release: if the workers ended meanwhile, the volume
        // is already gone and no failure is reported.
        if (!DeviceIoControl(state.Control, IOCTL_EVENT_RELEASE, nullptr, 0, nullptr, 0, &returned, nullptr) &&
            state.Mounted.load()) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (state.Keepalive != INVALID_HANDLE_VALUE) {
        CloseHandle(state.Keepalive);
        state.Keepalive = INVALID_HANDLE_VALUE;
    }
    for (auto& worker : state.Workers) {
        if (worker->Thread != nullptr) {
            // Waits with no time limit; the release above is what makes the workers return.
            WaitForSingleObject(worker->Thread, INFINITE);
            CloseHandle(worker->Thread);
            worker->Thread = nullptr;
        }
    }
    state.Mounted.store(false);
    // Runs the unmount callback only if the last worker has not already done so.
    state.CallUnmounted();
    state.Workers.clear();
    if (state.Notification != INVALID_HANDLE_VALUE) {
        CloseHandle(state.Notification);
        state.Notification = INVALID_HANDLE_VALUE;
    }
    if (state.Control != INVALID_HANDLE_VALUE) {
        CloseHandle(state.Control);
        state.Control = INVALID_HANDLE_VALUE;
    }
    return status;
}

void Mount::Wait() {
    detail::MountState& state = *state_;
    std::unique_lock guard(state.StateLock);
    // Returns once RunningWorkers is 0, whether the mount ended through Stop or through the
    // driver.
    state.WorkersEnded.wait(guard, [&state] { return state.RunningWorkers == 0; });
}

bool Mount::Running() const {
    return state_->Mounted.load();
}

const std::u16string& Mount::DeviceName() const {
    return state_->DeviceName;
}

uint32_t Mount::MountId() const {
    return state_->MountId;
}

uint32_t Mount::StartFlags() const {
    return state_->StartFlags;
}

char16_t Mount::DriveLetter() const {
    return state_->DriveLetter;
}

// The input is filter and action (4 bytes each), the path's byte count (2 bytes), then the path
// without a terminator. Example: a 5-unit path makes a 20-byte request.
NTSTATUS Mount::NotifyPath(std::u16string_view path, uint32_t filter, uint32_t action) {
    detail::MountState& state = *state_;
    const size_t bytes = path.size() * sizeof(char16_t);
    // The byte count has a 16-bit field, so a path of more than 32767 units is refused.
    if (bytes > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!state.Mounted.load()) {
        return STATUS_DEVICE_NOT_READY;
    }
    std::lock_guard guard(state.NotificationLock);
    // Opened on first use and kept until Stop; NotificationLock keeps two callers from opening it
    // twice.
    if (state.Notification == INVALID_HANDLE_VALUE) {
        state.Notification = OpenPath(state.VolumePath + kNotificationName);
        if (state.Notification == INVALID_HANDLE_VALUE) {
            return detail::StatusOf(GetLastError());
        }
    }
    detail::UserBuffer input;
    if (!input.Reserve(10 + bytes)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto length = static_cast<uint16_t>(bytes);
    std::memcpy(input.Data(), &filter, 4);
    std::memcpy(input.Data() + 4, &action, 4);
    std::memcpy(input.Data() + 8, &length, 2);
    std::memcpy(input.Data() + 10, path.data(), bytes);
    DWORD returned = 0;
    if (!DeviceIoControl(state.Notification, FSCTL_NOTIFY_PATH, input.Data(), static_cast<DWORD>(10 + bytes), nullptr,
                         0, &returned, nullptr)) {
        return detail::StatusOf(GetLastError());
    }
    return STATUS_SUCCESS;
}

// Sends, through the volume handle, a reply that carries only the serial number and the status,
// with every other field zero.
NTSTATUS Mount::CompleteLock(uint32_t serialNumber, NTSTATUS status) {
    detail::MountState& state = *state_;
    if (!state.Mounted.load()) {
        return STATUS_DEVICE_NOT_READY;
    }
    EventInformation reply{};
    reply.SerialNumber = serialNumber;
    reply.Status = status;
    DWORD returned = 0;
    if (!DeviceIoControl(state.Control, IOCTL_EVENT_REPLY, &reply, sizeof(reply), nullptr, 0, &returned, nullptr)) {
        return detail::StatusOf(GetLastError());
    }
    return STATUS_SUCCESS;
}

}  // namespace vintafs
