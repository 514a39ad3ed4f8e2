// The multiple-UNC provider: the driver behind "\Device\Mup", started with the platform, and the
// registration of network redirectors (FsRtlRegisterUncProvider / FsRtlDeregisterUncProvider).
//
// A registration opens MUP (the handle the caller gets, in the caller's process) and binds the
// registration to that file object; MUP opens the redirector's device itself (a direct open: a
// create with an empty name on the device, with a kernel handle) and keeps that file object for
// the prefix queries of name resolution. When the caller's handle closes, MUP's cleanup removes
// the registration and closes its file object on the redirector (cleanup, then close).
//
// Names inside MUP ("\??\UNC\server\share\..." reaches it as "\server\share\...") are resolved
// in the caller's thread: a prefix cache first, then a prefix query (IOCTL_REDIR_QUERY_PATH) to each
// provider in provider order, one after the other, until one claims a prefix of the name. The open
// is then sent to the claiming redirector: MUP names "<redirector device>\server\share\..." and
// answers STATUS_REPARSE, and the I/O manager looks that name up afresh. Claimed prefixes stay in
// the cache for its time to live, on the platform's clock.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "iop.h"
#include "platform/driver.h"
#include "platform/mup.h"
#include "platform/process.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

constexpr DEVICE_TYPE kMupDeviceType = 0x00000010;  // FILE_DEVICE_MULTI_UNC_PROVIDER
constexpr ULONG kRegistrationTag = 'PpuM';

// One registered provider; lives in pool, with the device name's text after it.
struct Registration {
    UNICODE_STRING DeviceName;
    bool MailslotsSupported = false;
    ki::Process* Process = nullptr;          // where the caller's handle lives
    HANDLE MupHandle = nullptr;              // the caller's handle to MUP
    HANDLE ProviderHandle = nullptr;         // MUP's kernel handle on the redirector's device
    PFILE_OBJECT ProviderFile = nullptr;     // referenced; the device MUP sends prefix queries to
};

constexpr ULONG kQueryTag = 'QpuM';
constexpr ULONG kNameTag = 'NpuM';

// A prefix a provider claimed, until it expires.
struct CachedPrefix {
    std::u16string Prefix;  // upcased, "\server\share"
    Registration* Provider = nullptr;
    ULONGLONG Expires = 0;  // interrupt time
};

struct Registry {
    std::mutex lock;
    std::vector<Registration*> registrations;  // in registration order
    std::vector<std::u16string> order;         // configured provider order, upcased
    std::vector<CachedPrefix> cache;
    ULONGLONG timeToLive = 15ULL * 60 * 10'000'000;  // 100 ns units
};

Registry& R() {
    static Registry* registry = new Registry;
    return *registry;
}

std::u16string Upcase(std::u16string text) {
    for (auto& c : text) {
        c = static_cast<char16_t>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
    }
    return text;
}

std::string NameOf(const Registration* registration) {
    return ToUtf8(ToU16(&registration->DeviceName));
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The providers' keys for the configured order; the position of `name` in it (the end when the
// order does not name it). Caller holds the lock.
size_t Rank(const Registration* registration) {
    const auto& order = R().order;
    std::u16string key = Upcase(ToU16(&registration->DeviceName));
    return static_cast<size_t>(std::find(order.begin(), order.end(), key) - order.begin());
}

// The registrations in provider order. Caller holds the lock.
std::vector<Registration*> InProviderOrder() {
    std::vector<Registration*> sorted = R().registrations;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Registration* a, const Registration* b) { return Rank(a) < Rank(b); });
    return sorted;
}

// Takes the registration out of the list and its prefixes out of the cache, and lets go of the
// redirector's device: the handle closes (its cleanup) and the last reference goes (its close).
void Deregister(Registration* registration) {
    {
        std::lock_guard guard(R().lock);
        auto& list = R().registrations;
        list.erase(std::remove(list.begin(), list.end(), registration), list.end());
        auto& cache = R().cache;
        cache.erase(std::remove_if(cache.begin(), cache.end(),
                                   [registration](const CachedPrefix& entry) { return entry.Provider == registration; }),
                    cache.end());
    }
    ZwClose(registration->ProviderHandle);
    ObfDereferenceObject(registration->ProviderFile);
    registration->~Registration();
    ExFreePoolWithTag(registration, kRegistrationTag);
}

// True when `prefix` (upcased) names `path` (upcased) or a leading part of it that ends at a
// component boundary.
bool Covers(std::u16string_view prefix, std::u16string_view path) {
    return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix &&
           (path.size() == prefix.size() || path[prefix.size()] == u'\\');
}

// The device name of the provider of the longest unexpired cached prefix of `path`, if any.
// Expired entries go.
bool FromCache(std::u16string_view path, std::u16string* redirector) {
    ULONGLONG now = KeQueryInterruptTime();
    std::lock_guard guard(R().lock);
    auto& cache = R().cache;
    cache.erase(std::remove_if(cache.begin(), cache.end(), [now](const CachedPrefix& entry) { return entry.Expires <= now; }),
                cache.end());
    const CachedPrefix* best = nullptr;
    for (const CachedPrefix& entry : cache) {
        if (Covers(entry.Prefix, path) && (best == nullptr || entry.Prefix.size() > best->Prefix.size())) {
            best = &entry;
        }
    }
    if (best == nullptr) {
        return false;
    }
    *redirector = ToU16(&best->Provider->DeviceName);
    return true;
}

// Asks one provider, through MUP's file object on its device, whether it claims `path`: a prefix
// query from kernel mode with the request record and the response in separate non-paged blocks.
// Returns the provider's status and, on success, the bytes it accepted.
NTSTATUS QueryPath(PFILE_OBJECT providerFile, std::u16string_view path, PIO_SECURITY_CONTEXT security,
                   ULONG* accepted) {
    ULONG pathLength = static_cast<ULONG>(path.size() * sizeof(WCHAR));
    ULONG inputLength = sizeof(QUERY_PATH_REQUEST) + pathLength;
    auto* request = static_cast<PQUERY_PATH_REQUEST>(ExAllocatePool2(POOL_FLAG_NON_PAGED, inputLength, kQueryTag));
    auto* response = static_cast<PQUERY_PATH_RESPONSE>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(QUERY_PATH_RESPONSE), kQueryTag));
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(providerFile);
    PIRP irp = request != nullptr && response != nullptr
                   ? BuildIrp(device, IRP_MJ_DEVICE_CONTROL, 0, providerFile, KernelMode)
                   : nullptr;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        request->PathNameLength = pathLength;
        request->SecurityContext = security;
        std::memcpy(request->FilePathName, path.data(), pathLength);
        response->LengthAccepted = 0;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK result{};
        irp->Flags = IRP_SYNCHRONOUS_API;
        irp->UserEvent = &done;
        irp->UserIosb = &result;
        irp->UserBuffer = response;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_REDIR_QUERY_PATH;
        next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(QUERY_PATH_RESPONSE);
        next->Parameters.DeviceIoControl.Type3InputBuffer = request;
        status = IofCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = result.Status;
        }
        *accepted = response->LengthAccepted;
    }
    if (request != nullptr) {
        ExFreePoolWithTag(request, kQueryTag);
    }
    if (response != nullptr) {
        ExFreePoolWithTag(response, kQueryTag);
    }
    return status;
}

// Finds the provider that claims `path` ("\server\share\..."): from the cache, or by asking
// each provider in order until one claims a prefix that ends at a component boundary, which is
// then cached. Returns the provider's device name, or the failure: the first refusal more
// specific than STATUS_BAD_NETWORK_PATH in provider order, else STATUS_BAD_NETWORK_PATH.
NTSTATUS Resolve(std::u16string_view path, PIO_SECURITY_CONTEXT security, std::u16string* redirector) {
    std::u16string key = Upcase(std::u16string(path));
    if (FromCache(key, redirector)) {
        return STATUS_SUCCESS;
    }
    // Each provider's file object is referenced while it is asked; the provider may go meanwhile.
    std::vector<std::pair<Registration*, PFILE_OBJECT>> providers;
    {
        std::lock_guard guard(R().lock);
        for (Registration* registration : InProviderOrder()) {
            ObfReferenceObject(registration->ProviderFile);
            providers.emplace_back(registration, registration->ProviderFile);
        }
    }
    NTSTATUS refusal = STATUS_BAD_NETWORK_PATH;
    NTSTATUS status = STATUS_BAD_NETWORK_PATH;
    for (auto [registration, file] : providers) {
        if (status == STATUS_SUCCESS) {
            ObfDereferenceObject(file);
            continue;
        }
        ULONG accepted = 0;
        NTSTATUS answer = QueryPath(file, path, security, &accepted);
        size_t claimed = accepted / sizeof(WCHAR);
        bool claims = answer == STATUS_SUCCESS && accepted != 0 && accepted % sizeof(WCHAR) == 0 &&
                      claimed <= path.size() && (claimed == path.size() || path[claimed] == u'\\');
        if (claims) {
            std::lock_guard guard(R().lock);
            auto& list = R().registrations;
            if (std::find(list.begin(), list.end(), registration) != list.end() && registration->ProviderFile == file) {
                R().cache.push_back(
                    CachedPrefix{key.substr(0, claimed), registration, KeQueryInterruptTime() + R().timeToLive});
                *redirector = ToU16(&registration->DeviceName);
                status = STATUS_SUCCESS;
            }
        } else if (answer != STATUS_SUCCESS && answer != STATUS_BAD_NETWORK_PATH && refusal == STATUS_BAD_NETWORK_PATH) {
            refusal = answer;
        }
        ObfDereferenceObject(file);
    }
    return status == STATUS_SUCCESS ? status : refusal;
}

// Opens of MUP itself succeed. A name inside it goes to the provider that claims it: the file
// object's name becomes the redirector's device name and the name, and the I/O manager reparses.
NTSTATUS NTAPI MupCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = location->FileObject;
    if (file->RelatedFileObject != nullptr) {
        return Complete(Irp, STATUS_BAD_NETWORK_PATH);
    }
    std::u16string path = ToU16(&file->FileName);
    if (path.empty()) {
        return Complete(Irp, STATUS_SUCCESS);
    }
    if (path.size() < 2 || path[0] != u'\\' || path[1] == u'\\') {
        return Complete(Irp, STATUS_OBJECT_NAME_INVALID);
    }
    std::u16string redirector;
    NTSTATUS status = Resolve(path, location->Parameters.Create.SecurityContext, &redirector);
    if (!NT_SUCCESS(status)) {
        return Complete(Irp, status);
    }
    std::u16string target = redirector + path;
    size_t bytes = (target.size() + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFF) {
        return Complete(Irp, STATUS_OBJECT_NAME_INVALID);
    }
    auto* buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, bytes, kNameTag));
    if (buffer == nullptr) {
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memcpy(buffer, target.data(), target.size() * sizeof(WCHAR));
    buffer[target.size()] = 0;
    ExFreePool(file->FileName.Buffer);
    file->FileName.Buffer = buffer;
    file->FileName.Length = static_cast<USHORT>(target.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = static_cast<USHORT>(bytes);
    Irp->IoStatus.Status = STATUS_REPARSE;
    Irp->IoStatus.Information = IO_REPARSE;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_REPARSE;
}

// The last handle of a registration's file object went: the provider is deregistered.
NTSTATUS NTAPI MupCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    auto* registration = static_cast<Registration*>(file->FsContext2);
    file->FsContext2 = nullptr;
    if (registration != nullptr) {
        Deregister(registration);
    }
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI MupClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI MupEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    (void)RegistryPath;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = MupCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = MupCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = MupClose;
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\Mup");
    PDEVICE_OBJECT device = nullptr;
    return IoCreateDevice(DriverObject, 0, &name, kMupDeviceType, 0, FALSE, &device);
}

// Opens `name` from kernel mode with `attributes` (OBJ_KERNEL_HANDLE or not), for FILE_OPEN.
NTSTATUS Open(PUNICODE_STRING name, ACCESS_MASK access, ULONG attributes, ULONG options, PHANDLE handle) {
    OBJECT_ATTRIBUTES objectAttributes;
    InitializeObjectAttributes(&objectAttributes, name, OBJ_CASE_INSENSITIVE | attributes, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    return ZwCreateFile(handle, access, &objectAttributes, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_OPEN, options, nullptr, 0);
}

PFILE_OBJECT ReferenceFile(HANDLE handle) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, &FileObjectType, KernelMode, &object, nullptr);
    return NT_SUCCESS(status) ? static_cast<PFILE_OBJECT>(object) : nullptr;
}

}  // namespace

PDEVICE_OBJECT MupDevice() {
    static PDEVICE_OBJECT device = [] {
        auto loaded = platform::drivers::Load(L"Mup", MupEntry, true);
        return loaded.Driver != nullptr ? loaded.Driver->DeviceObject : nullptr;
    }();
    return device;
}

void CheckUncProvidersLeft(PDRIVER_OBJECT driver, const std::string& context) {
    std::vector<Registration*> left;
    {
        std::lock_guard guard(R().lock);
        for (Registration* registration : R().registrations) {
            if (registration->ProviderFile->DeviceObject->DriverObject == driver) {
                left.push_back(registration);
            }
        }
    }
    for (Registration* registration : left) {
        verifier::Report(0, "unc-provider-left",
                         "UNC provider " + NameOf(registration) + " is still registered" + context);
        // Deregister it as its process would on exit, so that the driver's device can go.
        platform::ProcessScope scope(registration->Process->Object);
        ZwClose(registration->MupHandle);
    }
}

namespace {
// MUP is there from the start, as on a running system.
[[maybe_unused]] const bool kMupStarted = MupDevice() != nullptr;
}  // namespace

}  // namespace platform::io

namespace platform::mup {

std::vector<Provider> Providers() {
    using platform::io::R;
    std::lock_guard guard(R().lock);
    // Stable: providers the order does not name keep their registration order, after the others.
    std::vector<Provider> providers;
    for (auto* registration : platform::io::InProviderOrder()) {
        providers.push_back(Provider{platform::io::ToU16(&registration->DeviceName), registration->MailslotsSupported});
    }
    return providers;
}

std::vector<CachedPrefix> PrefixCache() {
    using platform::io::R;
    ULONGLONG now = KeQueryInterruptTime();
    std::lock_guard guard(R().lock);
    std::vector<CachedPrefix> entries;
    for (const auto& entry : R().cache) {
        if (entry.Expires > now) {
            entries.push_back(CachedPrefix{entry.Prefix, platform::io::ToU16(&entry.Provider->DeviceName)});
        }
    }
    return entries;
}

void SetPrefixCacheTimeToLive(std::chrono::milliseconds timeToLive) {
    using platform::io::R;
    std::lock_guard guard(R().lock);
    R().timeToLive = static_cast<ULONGLONG>(timeToLive.count()) * 10'000;
}

std::chrono::milliseconds PrefixCacheTimeToLive() {
    using platform::io::R;
    std::lock_guard guard(R().lock);
    return std::chrono::milliseconds(R().timeToLive / 10'000);
}

void SetProviderOrder(std::vector<std::u16string> deviceNames) {
    using platform::io::R;
    for (auto& name : deviceNames) {
        name = platform::io::Upcase(std::move(name));
    }
    std::lock_guard guard(R().lock);
    R().order = std::move(deviceNames);
}

}  // namespace platform::mup

using namespace platform::io;

extern "C" NTSTATUS NTAPI FsRtlRegisterUncProvider(PHANDLE MupHandle, PCUNICODE_STRING RedirectorDeviceName,
                                                   BOOLEAN MailslotsSupported) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "FsRtlRegisterUncProvider");
    if (MupHandle == nullptr || RedirectorDeviceName == nullptr || RedirectorDeviceName->Buffer == nullptr ||
        RedirectorDeviceName->Length == 0 || RedirectorDeviceName->Length % sizeof(WCHAR) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT length = RedirectorDeviceName->Length;
    void* memory = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Registration) + length, kRegistrationTag);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* registration = new (memory) Registration{};
    registration->DeviceName.Buffer = reinterpret_cast<PWSTR>(registration + 1);
    registration->DeviceName.Length = length;
    registration->DeviceName.MaximumLength = length;
    RtlCopyMemory(registration->DeviceName.Buffer, RedirectorDeviceName->Buffer, length);
    registration->MailslotsSupported = MailslotsSupported != FALSE;
    registration->Process = platform::ki::CurrentThread()->Owner;

    auto discard = [registration]() {
        registration->~Registration();
        ExFreePoolWithTag(registration, kRegistrationTag);
    };
    // The caller's handle to MUP, in the caller's process.
    HANDLE mupHandle = nullptr;
    UNICODE_STRING mupName = RTL_CONSTANT_STRING(L"\\Device\\Mup");
    NTSTATUS status = Open(&mupName, GENERIC_WRITE | SYNCHRONIZE, 0, FILE_SYNCHRONOUS_IO_NONALERT, &mupHandle);
    if (!NT_SUCCESS(status)) {
        discard();
        return status;
    }
    PFILE_OBJECT mupFile = ReferenceFile(mupHandle);
    // MUP's own open of the redirector's device, with a kernel handle.
    HANDLE providerHandle = nullptr;
    status = Open(&registration->DeviceName, FILE_READ_ATTRIBUTES, OBJ_KERNEL_HANDLE, 0, &providerHandle);
    PFILE_OBJECT providerFile = NT_SUCCESS(status) ? ReferenceFile(providerHandle) : nullptr;
    if (!NT_SUCCESS(status) || mupFile == nullptr || providerFile == nullptr) {
        if (providerHandle != nullptr) {
            ZwClose(providerHandle);
        }
        if (mupFile != nullptr) {
            ObfDereferenceObject(mupFile);
        }
        ZwClose(mupHandle);
        discard();
        return NT_SUCCESS(status) ? STATUS_INVALID_HANDLE : status;
    }
    PDEVICE_OBJECT provider = providerFile->DeviceObject;
    if (provider->DeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM || (provider->Characteristics & FILE_REMOTE_DEVICE) == 0) {
        platform::verifier::Report(0, "unc-provider-device",
                                   "FsRtlRegisterUncProvider for " + NameOf(registration) +
                                       ", which is not a remote network file-system device (type " +
                                       platform::ki::Hex(ULONG_PTR{provider->DeviceType}) + ", characteristics " +
                                       platform::ki::Hex(ULONG_PTR{provider->Characteristics}) + ")");
    }
    registration->MupHandle = mupHandle;
    registration->ProviderHandle = providerHandle;
    registration->ProviderFile = providerFile;
    {
        std::lock_guard guard(R().lock);
        R().registrations.push_back(registration);
    }
    mupFile->FsContext2 = registration;
    ObfDereferenceObject(mupFile);
    *MupHandle = mupHandle;
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI FsRtlDeregisterUncProvider(HANDLE MupHandle) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "FsRtlDeregisterUncProvider");
    platform::ki::Process* process = platform::ki::CurrentThread()->Owner;
    std::string refusal;
    {
        std::lock_guard guard(R().lock);
        const Registration* elsewhere = nullptr;
        bool found = false;
        for (const Registration* registration : R().registrations) {
            if (registration->MupHandle != MupHandle) {
                continue;
            }
            if (registration->Process == process) {
                found = true;
                break;
            }
            elsewhere = registration;
        }
        if (!found) {
            refusal = "FsRtlDeregisterUncProvider with handle " + platform::ki::Hex(MupHandle);
            refusal += elsewhere != nullptr
                           ? " from process " + process->Name + "; the provider " + NameOf(elsewhere) +
                                 " was registered in process " + elsewhere->Process->Name
                           : ", which is not the handle of a registration";
        }
    }
    if (!refusal.empty()) {
        // The handle is not closed: in this process it may be anything.
        platform::verifier::Report(0, "unc-provider-handle", refusal);
        return;
    }
    // MUP's cleanup of the handle's file object deregisters the provider.
    ZwClose(MupHandle);
}
