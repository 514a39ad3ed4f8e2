// The VintaFS demo: boots the platform on the real-time clock, starts system threads that run
// timers and hand work to each other, and reports what happened and what the verifier saw.

#include <chrono>
#include <cstdio>
#include <string>

#include "driver/driver.h"
#include "driver_messages.h"
#include "include/events.h"
#include "nt/kernel.h"
#include "nt/user.h"
#include "platform/clock.h"
#include "platform/driver.h"
#include "platform/eventlog.h"
#include "platform/objects.h"
#include "platform/pool.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/verifier.h"

namespace {

constexpr ULONG kDemoTag = 'omeD';
constexpr LONG kPeriodMs = 100;
constexpr int kTicks = 5;

struct WorkItem {
    LIST_ENTRY Links;
    int Number;
    LONGLONG QueuedAt;
};

struct Demo {
    LIST_ENTRY Queue;
    KSPIN_LOCK QueueLock;
    KEVENT WorkReady;   // synchronization: one wake per batch
    KEVENT Stop;        // notification
    ERESOURCE Log;      // serialises printing between the threads
    NPAGED_LOOKASIDE_LIST Items;
    LONG Done;
};

double Seconds(LONGLONG interruptTime) {
    return static_cast<double>(interruptTime) / 1e7;
}

void Say(Demo* demo, const std::string& text) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&demo->Log, TRUE);
    std::printf("[%8.3f s] %s\n", Seconds(static_cast<LONGLONG>(KeQueryInterruptTimePrecise(nullptr))), text.c_str());
    std::fflush(stdout);
    ExReleaseResourceLite(&demo->Log);
    KeLeaveCriticalRegion();
}

// Producer: a periodic timer wakes it every kPeriodMs; each tick queues a work item.
VOID NTAPI TimerThread(PVOID context) {
    auto* demo = static_cast<Demo*>(context);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(kPeriodMs) * 10000;
    KeSetTimerEx(&timer, due, kPeriodMs, nullptr);
    Say(demo, "timer thread: periodic timer set, " + std::to_string(kPeriodMs) + " ms");
    for (int tick = 1; tick <= kTicks; tick++) {
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        auto* item = static_cast<WorkItem*>(ExAllocateFromNPagedLookasideList(&demo->Items));
        if (item == nullptr) {
            Say(demo, "timer thread: out of memory");
            break;
        }
        item->Number = tick;
        item->QueuedAt = static_cast<LONGLONG>(KeQueryInterruptTimePrecise(nullptr));
        ExInterlockedInsertTailList(&demo->Queue, &item->Links, &demo->QueueLock);
        Say(demo, "timer thread: tick " + std::to_string(tick) + ", queued work item " + std::to_string(tick));
        KeSetEvent(&demo->WorkReady, 0, FALSE);
    }
    KeCancelTimer(&timer);
    KeSetEvent(&demo->Stop, 0, FALSE);
    Say(demo, "timer thread: done");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Consumer: waits for work or the stop event, with a time-out that reports idleness.
VOID NTAPI WorkerThread(PVOID context) {
    auto* demo = static_cast<Demo*>(context);
    PVOID objects[2] = {&demo->WorkReady, &demo->Stop};
    LARGE_INTEGER timeout;
    timeout.QuadPart = -250 * 10000LL;
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout,
                                                   nullptr);
        PLIST_ENTRY entry;
        while ((entry = ExInterlockedRemoveHeadList(&demo->Queue, &demo->QueueLock)) != nullptr) {
            auto* item = CONTAINING_RECORD(entry, WorkItem, Links);
            LONGLONG latency = static_cast<LONGLONG>(KeQueryInterruptTimePrecise(nullptr)) - item->QueuedAt;
            Say(demo, "worker thread: handled work item " + std::to_string(item->Number) + " (" +
                          std::to_string(latency / 10) + " us after it was queued)");
            ExFreeToNPagedLookasideList(&demo->Items, item);
            InterlockedIncrement(&demo->Done);
        }
        if (status == STATUS_WAIT_1) {
            break;
        }
        if (status == STATUS_TIMEOUT) {
            Say(demo, "worker thread: nothing to do for 250 ms");
        }
    }
    Say(demo, "worker thread: stop event seen, done");
}

PETHREAD Start(PKSTART_ROUTINE routine, Demo* demo) {
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, routine, demo))) {
        return nullptr;
    }
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    return static_cast<PETHREAD>(thread);
}

}  // namespace

// Opens the driver's global device from an application process, as a service would, and asks
// for the driver identifier.
void TalkToTheDriver() {
    PEPROCESS app = platform::CreateProcess("demo-app");
    {
        platform::ProcessScope scope(app);
        static const wchar_t kName[] = L"\\DosDevices\\Global\\QuelmoVintaFS_2622";
        auto* name = static_cast<PUNICODE_STRING>(platform::AllocateUserMemory(sizeof(UNICODE_STRING)));
        auto* text = static_cast<PWSTR>(platform::AllocateUserMemory(sizeof(kName)));
        __builtin_memcpy(text, kName, sizeof(kName));
        name->Buffer = text;
        name->Length = sizeof(kName) - sizeof(WCHAR);
        name->MaximumLength = sizeof(kName);
        auto* attributes = static_cast<POBJECT_ATTRIBUTES>(platform::AllocateUserMemory(sizeof(OBJECT_ATTRIBUTES)));
        InitializeObjectAttributes(attributes, name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
        auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        NTSTATUS status = NtOpenFile(handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, attributes, iosb,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT);
        std::printf("app: open \\DosDevices\\Global\\QuelmoVintaFS_2622: 0x%08X\n", static_cast<unsigned>(status));
        if (NT_SUCCESS(status)) {
            auto* id = static_cast<PUCHAR>(platform::AllocateUserMemory(16));
            status = NtDeviceIoControlFile(*handle, nullptr, nullptr, nullptr, iosb, IOCTL_QUERY_DRIVER_ID, nullptr, 0,
                                           id, 16);
            std::printf("app: IOCTL_QUERY_DRIVER_ID: 0x%08X, %llu bytes:", static_cast<unsigned>(status),
                        static_cast<unsigned long long>(iosb->Information));
            for (ULONG_PTR i = 0; NT_SUCCESS(status) && i < iosb->Information; i++) {
                std::printf(" %02X", id[i]);
            }
            std::printf("\n");
            std::printf("app: close: 0x%08X\n", static_cast<unsigned>(NtClose(*handle)));
        }
    }
    platform::DestroyProcess(app);
}

// A user-mode buffer of the current process holding `bytes`.
void* UserCopy(const void* bytes, size_t length) {
    void* memory = platform::AllocateUserMemory(length);
    __builtin_memcpy(memory, bytes, length);
    return memory;
}

// Opens `name` in the current process; null on failure (printed).
HANDLE OpenByName(const char16_t* name, ULONG length, ACCESS_MASK access) {
    auto* text = static_cast<PWSTR>(UserCopy(name, length));
    auto* string = static_cast<PUNICODE_STRING>(platform::AllocateUserMemory(sizeof(UNICODE_STRING)));
    string->Buffer = text;
    string->Length = static_cast<USHORT>(length - sizeof(WCHAR));
    string->MaximumLength = static_cast<USHORT>(length);
    auto* attributes = static_cast<POBJECT_ATTRIBUTES>(platform::AllocateUserMemory(sizeof(OBJECT_ATTRIBUTES)));
    InitializeObjectAttributes(attributes, string, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
    auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    NTSTATUS status = NtOpenFile(handle, access, attributes, iosb, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_SYNCHRONOUS_IO_NONALERT);
    std::string narrow(name, name + length / 2 - 1);
    std::printf("  open %s: 0x%08X\n", narrow.c_str(), static_cast<unsigned>(status));
    return NT_SUCCESS(status) ? *handle : nullptr;
}

// A synchronous control request of the current process; returns the status and the bytes.
NTSTATUS Control(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                 ULONG_PTR* information) {
    void* in = input != nullptr ? UserCopy(input, inputLength) : nullptr;
    void* out = outputLength != 0 ? platform::AllocateUserMemory(outputLength) : nullptr;
    auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    NTSTATUS status = NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, iosb, code, in, inputLength, out,
                                            outputLength);
    *information = iosb->Information;
    if (out != nullptr && !NT_ERROR(status)) {
        __builtin_memcpy(output, out, iosb->Information);
    }
    return status;
}

std::string Narrow(const wchar_t* text, size_t chars) {
    std::string narrow;
    for (size_t i = 0; i < chars && text[i] != 0; i++) {
        narrow.push_back(static_cast<char>(text[i]));
    }
    return narrow;
}

bool DeviceNamed(const std::string& name) {
    for (const auto& entry : platform::objects::List("\\Device")) {
        if (entry.Name == name) {
            return true;
        }
    }
    return false;
}

void ShowNames(const std::string& needle) {
    for (const auto& entry : platform::objects::List("\\GLOBAL??")) {
        if (entry.Target.find(needle) != std::string::npos) {
            std::printf("  %-60s -> %s\n", entry.Name.c_str(), entry.Target.c_str());
        }
    }
}

// A service mounts a volume at M: through the mount manager, an application opens it through the
// drive letter, and the service unmounts it; the deletion thread then deletes its devices.
void MountAVolume() {
    std::printf("\n-- a mounted volume --\n");
    PEPROCESS service = platform::CreateProcess("demo-service");
    PEPROCESS app = platform::CreateProcess("demo-app");
    EventDriverInfo info{};
    std::string deviceName;
    {
        platform::ProcessScope scope(service);
        static const char16_t kGlobal[] = u"\\??\\QuelmoVintaFS_2622";
        HANDLE global = OpenByName(kGlobal, sizeof(kGlobal), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
        if (global == nullptr) {
            platform::DestroyProcess(app);
            platform::DestroyProcess(service);
            return;
        }
        EventStart request{};
        GUID driverId = PIVRA_DRIVER_ID_INITIALIZER;
        __builtin_memcpy(&request.DriverId, &driverId, sizeof(driverId));
        request.VolumeGuid = {0x5EED0001, 0x2026, 0x1216, {0x56, 0x49, 0x4E, 0x54, 0x41, 0x46, 0x53, 0x21}};
        request.Flags = PIVRA_EVENT_MOUNT_MANAGER;
        request.MountPoint[0] = L'M';
        ULONG_PTR information = 0;
        NTSTATUS status = Control(global, IOCTL_EVENT_START, &request, sizeof(request), &info, sizeof(info), &information);
        std::printf("service: IOCTL_EVENT_START at M: through the mount manager: 0x%08X, %llu bytes: status %u, "
                    "mount %u, device %s\n",
                    static_cast<unsigned>(status), static_cast<unsigned long long>(information), info.Status,
                    info.MountId, Narrow(info.DeviceName, DRIVER_INFO_DEVICE_NAME_CHARS).c_str());
        MountData mounts[4]{};
        status = Control(global, IOCTL_GET_MOUNT_LIST, nullptr, 0, mounts, sizeof(mounts), &information);
        for (size_t i = 0; NT_SUCCESS(status) && i < information / sizeof(MountData); i++) {
            deviceName = Narrow(mounts[i].DeviceName, MOUNT_DATA_DEVICE_NAME_CHARS);
            std::printf("service: mount list: %s -> %s, volume device %s\n",
                        Narrow(mounts[i].MountPoint, MOUNT_DATA_MOUNT_POINT_CHARS).c_str(), deviceName.c_str(),
                        mounts[i].VolumeDeviceObject != 0 ? "mounted" : "none");
        }
        NtClose(global);
    }
    if (info.Status != PIVRA_START_STATUS_MOUNTED) {
        platform::DestroyProcess(app);
        platform::DestroyProcess(service);
        return;
    }
    std::printf("the namespace now holds:\n");
    ShowNames(deviceName);
    {
        platform::ProcessScope scope(app);
        static const char16_t kRoot[] = u"\\??\\M:\\";
        HANDLE root = OpenByName(kRoot, sizeof(kRoot), GENERIC_READ | SYNCHRONIZE);
        if (root != nullptr) {
            std::printf("app: the volume is reachable through its drive letter; close: 0x%08X\n",
                        static_cast<unsigned>(NtClose(root)));
        }
    }
    {
        platform::ProcessScope scope(service);
        std::u16string volumeName = u"\\??\\Global";
        for (size_t i = 0; i < DRIVER_INFO_DEVICE_NAME_CHARS && info.DeviceName[i] != 0; i++) {
            volumeName.push_back(static_cast<char16_t>(info.DeviceName[i]));
        }
        HANDLE volume = OpenByName(volumeName.c_str(), ULONG((volumeName.size() + 1) * 2),
                                   GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
        if (volume != nullptr) {
            ULONG_PTR information = 0;
            NTSTATUS status = Control(volume, IOCTL_EVENT_RELEASE, nullptr, 0, nullptr, 0, &information);
            std::printf("service: IOCTL_EVENT_RELEASE: 0x%08X\n", static_cast<unsigned>(status));
            NtClose(volume);
        }
    }
    platform::DestroyProcess(app);
    platform::DestroyProcess(service);
    std::printf("after the unmount the namespace holds:\n");
    ShowNames(deviceName);
    std::printf("waiting for the device-deletion thread: it deletes unmounted devices on its fourth pass, 5 s apart\n");
    for (int seconds = 0; seconds < 30 && DeviceNamed(deviceName); seconds++) {
        LARGE_INTEGER second;
        second.QuadPart = -10000000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &second);
    }
    std::printf("the disk device %s: %s\n", deviceName.c_str(),
                DeviceNamed(deviceName) ? "still there" : "deleted");
}

void LoadTheDriver() {
    std::printf("\n-- the driver --\n");
    uint64_t logMark = platform::eventlog::EventLogMark();
    auto loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
    std::printf("DriverEntry: 0x%08X\n", static_cast<unsigned>(loaded.Status));
    if (!NT_SUCCESS(loaded.Status)) {
        return;
    }
    for (const char* directory : {"\\Device", "\\GLOBAL??", "\\FileSystem"}) {
        for (const auto& entry : platform::objects::List(directory)) {
            if (entry.Name.find("QuelmoVintaFS") == std::string::npos) {
                continue;
            }
            std::printf("  %-40s %-8s %s\n", entry.Name.c_str(), entry.Kind.c_str(),
                        entry.Target.empty() ? "" : ("-> " + entry.Target).c_str());
        }
    }
    for (auto [type, label] : {std::pair{ULONG(FILE_DEVICE_DISK_FILE_SYSTEM), "disk"},
                               std::pair{ULONG(FILE_DEVICE_CD_ROM_FILE_SYSTEM), "CD-ROM"}}) {
        for (PDEVICE_OBJECT device : platform::objects::RegisteredFileSystems(type)) {
            std::printf("  registered %s file system: %s\n", label, platform::objects::DeviceName(device).c_str());
        }
    }
    TalkToTheDriver();
    MountAVolume();
    bool unloaded = platform::drivers::Unload(loaded.Driver);
    std::printf("unload: %s\n", unloaded ? "done" : "refused");
    auto entries = platform::eventlog::EventLogSince(logMark);
    std::printf("event log: %zu entr%s\n", entries.size(), entries.size() == 1 ? "y" : "ies");
    for (const auto& entry : entries) {
        std::printf("  %s\n", platform::eventlog::FormatEntry(entry).c_str());
    }
}

int main() {
    platform::clock::SetMode(platform::clock::Mode::RealTime);
    platform::SetCurrentThreadName("demo main");
    vintafs::messages::InstallEventSource();
    uint64_t mark = platform::verifier::Mark();
    std::printf("VintaFS platform demo: kernel core on the real-time clock\n");
    std::printf("clock: tick = %.3f ms, process %llu, thread %llu\n", KeQueryTimeIncrement() / 1e4,
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())));

    auto* demo = static_cast<Demo*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Demo), kDemoTag));
    if (demo == nullptr) {
        std::printf("out of memory\n");
        return 1;
    }
    InitializeListHead(&demo->Queue);
    KeInitializeSpinLock(&demo->QueueLock);
    KeInitializeEvent(&demo->WorkReady, SynchronizationEvent, FALSE);
    KeInitializeEvent(&demo->Stop, NotificationEvent, FALSE);
    ExInitializeResourceLite(&demo->Log);
    ExInitializeNPagedLookasideList(&demo->Items, nullptr, nullptr, POOL_NX_ALLOCATION, sizeof(WorkItem), kDemoTag,
                                    0);

    PETHREAD threads[2] = {Start(WorkerThread, demo), Start(TimerThread, demo)};
    for (PETHREAD thread : threads) {
        if (thread != nullptr) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
        }
    }
    std::printf("both system threads ended; %d work items handled\n", static_cast<int>(demo->Done));

    auto usage = platform::pool::Usage(kDemoTag);
    std::printf("pool tag '%s' before clean-up: %llu block(s), %llu byte(s), %llu allocation(s)\n",
                platform::pool::TagName(kDemoTag).c_str(), static_cast<unsigned long long>(usage.Blocks),
                static_cast<unsigned long long>(usage.Bytes), static_cast<unsigned long long>(usage.Allocations));
    ExDeleteNPagedLookasideList(&demo->Items);
    ExDeleteResourceLite(&demo->Log);
    ExFreePoolWithTag(demo, kDemoTag);

    LoadTheDriver();

    platform::verifier::CheckLeaks(mark);
    auto violations = platform::verifier::Take();
    if (violations.empty()) {
        std::printf("verifier: clean (no violations; no pool, lookaside list, resource, thread, device or link left behind)\n");
        return 0;
    }
    for (const auto& v : violations) {
        std::printf("verifier: %s: %s\n", v.Rule.c_str(), v.Message.c_str());
    }
    return 1;
}
