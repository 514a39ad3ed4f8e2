// The volume the benchmarks run on: boot, mount, service threads and teardown.

#include "bench/support/bench_volume.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/delivery.h"
#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "driver/driver.h"
#include "nt/user.h"
#include "platform/clock.h"
#include "platform/driver.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/verifier.h"

namespace vintafs::bench {

namespace {

// The service's wait buffers: as large as a service keeps them.
constexpr ULONG kWaitBufferLength = 4096;

// Points into text without copying it, so the result is valid only while text lives unchanged;
// Length counts bytes without the terminator and MaximumLength includes it, for example "ab" gives
// 4 and 6.
UNICODE_STRING Counted(const std::u16string& text) {
    UNICODE_STRING string;
    string.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(text.c_str()));
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
    return string;
}

// One IOCTL_EVENT_WAIT of a service thread: its event, status block and buffer in the process.
struct WaitSlot {
    HANDLE Event = nullptr;
    PIO_STATUS_BLOCK IoStatus = nullptr;
    void* Buffer = nullptr;

    void Create() {
        // A notification event, signalled when the wait's request completes; Receive blocks on it.
        NtCreateEvent(&Event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE);
        // The status block and the buffer live in the process's user memory, as buffers a service
        // passes in.
        IoStatus = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        Buffer = platform::AllocateUserMemory(kWaitBufferLength);
    }
    void Destroy() {
        NtClose(Event);
        platform::FreeUserMemory(IoStatus);
        platform::FreeUserMemory(Buffer);
    }
    // Parks the wait; STATUS_PENDING while the driver keeps it.
    NTSTATUS Issue(HANDLE volume) {
        // Preset so that the status read after the wait is the one this request writes, not what
        // the previous message left.
        IoStatus->Status = STATUS_PENDING;
        return NtDeviceIoControlFile(volume, Event, nullptr, nullptr, IoStatus, IOCTL_EVENT_WAIT, nullptr, 0, Buffer,
                                     kWaitBufferLength);
    }
    // Waits for the message; false when the wait ended without one (the volume is going away).
    bool Receive(NTSTATUS issued) {
        // Any other return means the request already finished, and issued is its final status.
        if (issued == STATUS_PENDING) {
            NtWaitForSingleObject(Event, FALSE, nullptr);
            issued = IoStatus->Status;
        }
        // Only STATUS_SUCCESS carries a message; a cancelled or failed wait ends the service loop.
        return issued == STATUS_SUCCESS;
    }
};

// A service thread: keeps one wait parked at all times, parking the next before it answers the
// message the last one received, until a wait ends without a message.
void ServeVolume(const std::u16string& volumeName, const Answer& answer) {
    HANDLE volume = nullptr;
    UserOpener opener;
    if (!NT_SUCCESS(opener.Open(volumeName, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &volume))) {
        std::fprintf(stderr, "service: cannot open the volume\n");
        return;
    }
    // Two slots let one wait be parked while the other slot's buffer still holds the message being
    // answered.
    WaitSlot slots[2];
    for (auto& slot : slots) {
        slot.Create();
    }
    // One reply and one status block in user memory, reused for every message.
    auto* reply = static_cast<EventInformation*>(platform::AllocateUserMemory(sizeof(EventInformation)));
    auto* replyStatus = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));

    int current = 0;
    NTSTATUS issued = slots[current].Issue(volume);
    while (slots[current].Receive(issued)) {
        // The message is read in place from the current slot's buffer; the next wait is issued on
        // the other slot, so this buffer is not reused while it is being answered.
        auto* message = static_cast<const EventContext*>(slots[current].Buffer);
        // Cleared so that any field the answer leaves alone goes out as zero; the serial number
        // ties the reply to its message.
        std::memset(reply, 0, sizeof(*reply));
        reply->SerialNumber = message->SerialNumber;
        reply->Status = STATUS_SUCCESS;
        // The answer fills in the reply and decides whether one is sent at all.
        bool send = answer(*message, *reply);
        int next = 1 - current;
        issued = slots[next].Issue(volume);
        if (send) {
            // The reply's completion status is not examined.
            NtDeviceIoControlFile(volume, nullptr, nullptr, nullptr, replyStatus, IOCTL_EVENT_REPLY, reply,
                                  sizeof(*reply), nullptr, 0);
        }
        // The slots alternate: the wait just issued becomes the one received next.
        current = next;
    }

    // Runs only after a wait ended without a message.
    platform::FreeUserMemory(reply);
    platform::FreeUserMemory(replyStatus);
    for (auto& slot : slots) {
        slot.Destroy();
    }
    NtClose(volume);
}

}  // namespace

// CPU time of every thread in the process, as seconds plus nanoseconds.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool AnswerSuccess(const EventContext& message, EventInformation& reply) {
    // Close gets no reply.
    if (message.MajorFunction == IRP_MJ_CLOSE) {
        return false;
    }
    if (message.MajorFunction == IRP_MJ_CREATE) {
        // Create reports that an existing file was opened; every other message keeps the success
        // status that ServeVolume preset.
        reply.Operation.Create.Information = FILE_OPENED;
    }
    return true;
}

UserOpener::UserOpener() {
    // Every argument of NtCreateFile lives in user memory; the name gets one extra character for
    // its terminator.
    text_ = static_cast<PWSTR>(platform::AllocateUserMemory((kMaxNameChars + 1) * sizeof(WCHAR)));
    unicode_ = static_cast<PUNICODE_STRING>(platform::AllocateUserMemory(sizeof(UNICODE_STRING)));
    attributes_ = static_cast<POBJECT_ATTRIBUTES>(platform::AllocateUserMemory(sizeof(OBJECT_ATTRIBUTES)));
    handle_ = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
    iosb_ = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
}

UserOpener::~UserOpener() {
    for (void* p : {static_cast<void*>(text_), static_cast<void*>(unicode_), static_cast<void*>(attributes_),
                    static_cast<void*>(handle_), static_cast<void*>(iosb_)}) {
        platform::FreeUserMemory(p);
    }
}

NTSTATUS UserOpener::Open(const std::u16string& name, ACCESS_MASK access, ULONG share, ULONG options,
                          HANDLE* opened) {
    // Longer names are refused before copying, since text_ holds only kMaxNameChars characters
    // plus the terminator.
    if (name.size() > kMaxNameChars) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::memcpy(text_, name.data(), name.size() * sizeof(WCHAR));
    text_[name.size()] = 0;
    unicode_->Buffer = text_;
    // Length excludes the terminator written just above.
    unicode_->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    unicode_->MaximumLength = static_cast<USHORT>(unicode_->Length + sizeof(WCHAR));
    InitializeObjectAttributes(attributes_, unicode_, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // FILE_OPEN opens only an existing object and fails if the name is absent.
    NTSTATUS status = NtCreateFile(handle_, access, attributes_, iosb_, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                   FILE_OPEN, options, nullptr, 0);
    // On failure *opened is left untouched.
    if (NT_SUCCESS(status)) {
        *opened = *handle_;
    }
    return status;
}

// Wraps the answer in a loop that runs ServeVolume; the answer is captured by copy, so the loop
// does not depend on the caller's object.
BenchVolume::BenchVolume(int serviceThreads, Answer answer)
    : BenchVolume(serviceThreads, ServiceLoop([answer](const std::u16string& name) { ServeVolume(name, answer); })) {}

BenchVolume::BenchVolume(int serviceThreads, ServiceLoop loop) {
    platform::clock::SetMode(platform::clock::Mode::RealTime);
    auto loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
    if (!NT_SUCCESS(loaded.Status)) {
        std::fprintf(stderr, "loading the driver failed: 0x%08X\n", static_cast<unsigned>(loaded.Status));
        // Nothing else can be built without the driver, so a failed load ends the process.
        std::abort();
    }
    driver_ = loaded.Driver;
    service_ = platform::CreateProcess("service");
    app_ = platform::CreateProcess("app");
    // Mount sets name_, so it has to run before the threads that open that name are started.
    Mount();
    for (int i = 0; i < serviceThreads; i++) {
        // Each thread runs in the service process with its own copy of the volume name and of the
        // loop.
        services_.push_back(platform::StartThread("service " + std::to_string(i), [name = name_, loop] { loop(name); },
                                                  service_));
    }
}

int BenchVolume::Close() {
    // Every service thread parks its next wait, then the unmount's cancellation ends them.
    platform::clock::WaitForIdle(std::chrono::seconds(10));
    // The volume is marked as dismounting and the disk as being deleted before the three pending
    // lists are cancelled.
    InterlockedOr(&vcb_->Flags, VCB_DISMOUNT_PENDING);
    InterlockedOr(&dcb_->Flags, DCB_DELETE_PENDING);
    CancelPendingIrps(&dcb_->PendingIrp);
    CancelPendingIrps(&dcb_->PendingEvent);
    CancelPendingIrps(&dcb_->PendingRetry);
    for (auto& thread : services_) {
        // Each thread returns once its parked wait ends without a message.
        thread.join();
    }
    // Runs only after every service thread has gone, so no wait can still be issued on the
    // devices.
    Unmount();
    platform::DestroyProcess(app_);
    platform::DestroyProcess(service_);
    platform::drivers::Unload(driver_);
    int violations = 0;
    for (const auto& v : platform::verifier::Take()) {
        std::fprintf(stderr, "verifier: %s: %s\n", v.Rule.c_str(), v.Message.c_str());
        violations++;
    }
    return violations;
}

// What the mount path builds, as far as the benchmarks need it.
void BenchVolume::Mount() {
    PivraGlobal* global = nullptr;
    // Walks every device of the driver and keeps the last one whose extension identifies itself as
    // the global one.
    for (PDEVICE_OBJECT device = driver_->DeviceObject; device != nullptr; device = device->NextDevice) {
        auto* candidate = static_cast<PivraGlobal*>(device->DeviceExtension);
        if (candidate != nullptr && candidate->Identifier.Type == GLOBAL_IDENTIFIER_TYPE) {
            global = candidate;
        }
    }
    // The new value from the atomic increment is this mount's id.
    ULONG mountId = static_cast<ULONG>(InterlockedIncrement(reinterpret_cast<volatile LONG*>(&global->MountId)));
    // The name ends in the id's last decimal digit; id 3 gives a name ending in 000000000003}.
    name_ = u"\\Device\\Volume{00000000-0000-0000-0000-" + std::u16string(u"00000000000") +
            static_cast<char16_t>(u'0' + mountId % 10) + u"}";
    // The link reuses the part after \Device\Volume, for example {00000000-...-000000000003},
    // under \DosDevices\Global\Volume.
    std::u16string link = u"\\DosDevices\\Global\\Volume" + name_.substr(std::u16string(u"\\Device\\Volume").size());

    // diskName points into name_, a member that outlives the call.
    UNICODE_STRING diskName = Counted(name_);
    IoCreateDevice(driver_, sizeof(DCB), &diskName, FILE_DEVICE_DISK, 0, FALSE, &disk_);
    dcb_ = static_cast<DCB*>(disk_->DeviceExtension);
    dcb_->Identifier = {DCB_IDENTIFIER_TYPE, sizeof(DCB)};
    ExInitializeResourceLite(&dcb_->Resource);
    dcb_->Global = global;
    dcb_->DriverObject = driver_;
    dcb_->DeviceObject = disk_;
    // All four lists are initialized before any thread runs; Unmount drains NotifyEvent and Close
    // cancels the other three.
    InitializeIrpList(&dcb_->PendingIrp);
    InitializeIrpList(&dcb_->PendingEvent);
    InitializeIrpList(&dcb_->NotifyEvent);
    InitializeIrpList(&dcb_->PendingRetry);
    // Copied into allocated strings, which FreeDcbNames releases in Unmount.
    dcb_->DiskDeviceName = AllocateCountedString(reinterpret_cast<PCWSTR>(name_.c_str()));
    dcb_->SymbolicLinkName = AllocateCountedString(reinterpret_cast<PCWSTR>(link.c_str()));
    dcb_->MountPoint = AllocateCountedString(L"");
    dcb_->DeviceType = FILE_DEVICE_DISK;
    dcb_->VolumeDeviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
    KeInitializeEvent(&dcb_->TimeoutThreadStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&dcb_->TimeoutCheckEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&dcb_->DeliveryThreadStopEvent, NotificationEvent, FALSE);
    dcb_->MountGlobally = 1;
    dcb_->MountId = mountId;
    dcb_->IrpTimeout = 15000;
    dcb_->ServiceProcessId = PsGetProcessId(service_);
    // The I/O manager refuses opens on a device while this flag is set, so it is cleared only once
    // the extension is filled in.
    disk_->Flags &= ~DO_DEVICE_INITIALIZING;

    IoCreateDevice(driver_, sizeof(VCB), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume_);
    vcb_ = static_cast<VCB*>(volume_->DeviceExtension);
    vcb_->Identifier = {VCB_IDENTIFIER_TYPE, sizeof(VCB)};
    ExInitializeFastMutex(&vcb_->HeaderMutex);
    // An advanced header that supports filter contexts needs the fast mutex and the context list
    // set just below.
    vcb_->Header.Flags |= FSRTL_FLAG_ADVANCED_HEADER;
    vcb_->Header.Flags2 |= FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    vcb_->Header.FastMutex = &vcb_->HeaderMutex;
    InitializeListHead(&vcb_->Header.FilterContexts);
    ExInitializeResourceLite(&vcb_->Resource);
    vcb_->DeviceObject = volume_;
    vcb_->Dcb = dcb_;
    InitializeListHead(&vcb_->FcbList);
    InitializeListHead(&vcb_->DirNotifyList);
    vcb_->Logger = {driver_, 0};
    vcb_->ValidFcbMask = -1;
    InterlockedOr(&vcb_->Flags, VCB_MOUNTED);
    // The volume device sits above the disk, so its IRPs need one more stack location.
    volume_->StackSize = static_cast<CCHAR>(disk_->StackSize + 1);
    volume_->Flags &= ~DO_DEVICE_INITIALIZING;
    dcb_->Vcb = vcb_;
    // The VPB ties the disk to the volume device and marks it mounted, so opens on the disk name
    // reach the volume.
    disk_->Vpb->DeviceObject = volume_;
    disk_->Vpb->Flags |= VPB_MOUNTED;

    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, EventDeliveryThread, dcb_);
    PVOID thread = nullptr;
    // The thread object is referenced before the handle is closed, so Unmount can wait on it and
    // then drop the reference.
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    dcb_->DeliveryThread = static_cast<PKTHREAD>(thread);
}

// What the unmount does once the service has stopped: the delivery thread ends, undelivered
// messages go, and both devices are deleted.
void BenchVolume::Unmount() {
    // Signals the delivery thread to stop, waits for it to exit, and only then releases the
    // object.
    KeSetEvent(&dcb_->DeliveryThreadStopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(dcb_->DeliveryThread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(dcb_->DeliveryThread);
    dcb_->DeliveryThread = nullptr;
    InterlockedAnd(&vcb_->Flags, ~VCB_MOUNTED);
    // Messages still queued on NotifyEvent are freed here, since no service is left to take them.
    while (!IsListEmpty(&dcb_->NotifyEvent.ListHead)) {
        auto* message = CONTAINING_RECORD(RemoveHeadList(&dcb_->NotifyEvent.ListHead), EventMessage, ListEntry);
        FreeEventContext(&message->Context);
    }
    FreeDcbNames(dcb_);
    ExDeleteResourceLite(&vcb_->Resource);
    ExDeleteResourceLite(&dcb_->Resource);
    // The devices go last, after everything held in their extensions has been released.
    IoDeleteDevice(volume_);
    IoDeleteDevice(disk_);
}

}  // namespace vintafs::bench
