// The multiple-UNC provider: the driver behind "\Device\Mup", started with the platform, and the
// registration of network redirectors (FsRtlRegisterUncProvider / FsRtlDeregisterUncProvider).
//
// A registration opens MUP (the handle the caller gets, in the caller's process) and binds the
// registration to that file object; MUP opens the redirector's device itself (a direct open: a
// create with an empty name on the device, with a kernel handle) and keeps that file object for
// the prefix queries of name resolution. When the caller's handle closes, MUP's cleanup removes
// the registration and closes its file object on the redirector (cleanup, then close).
//
// Names inside MUP are not resolved yet: an open of "\Device\Mup\..." finds no provider.

#include <algorithm>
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

struct Registry {
    std::mutex lock;
    std::vector<Registration*> registrations;  // in registration order
    std::vector<std::u16string> order;         // configured provider order, upcased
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

// Takes the registration out of the list and lets go of the redirector's device: the handle
// closes (its cleanup) and the last reference goes (its close).
void Deregister(Registration* registration) {
    {
        std::lock_guard guard(R().lock);
        auto& list = R().registrations;
        list.erase(std::remove(list.begin(), list.end(), registration), list.end());
    }
    ZwClose(registration->ProviderHandle);
    ObfDereferenceObject(registration->ProviderFile);
    registration->~Registration();
    ExFreePoolWithTag(registration, kRegistrationTag);
}

// Opens of MUP itself succeed; names inside it are not resolved.
NTSTATUS NTAPI MupCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (file->FileName.Length != 0 || file->RelatedFileObject != nullptr) {
        return Complete(Irp, STATUS_BAD_NETWORK_PATH);
    }
    return Complete(Irp, STATUS_SUCCESS);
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
    std::vector<Provider> providers;
    std::vector<std::u16string> keys;
    for (auto* registration : R().registrations) {
        std::u16string name = platform::io::ToU16(&registration->DeviceName);
        keys.push_back(platform::io::Upcase(name));
        providers.push_back(Provider{std::move(name), registration->MailslotsSupported});
    }
    // Stable: providers the order does not name keep their registration order, after the others.
    std::vector<size_t> index(providers.size());
    for (size_t i = 0; i < index.size(); ++i) {
        index[i] = i;
    }
    const auto& order = R().order;
    auto rank = [&](size_t i) {
        auto found = std::find(order.begin(), order.end(), keys[i]);
        return static_cast<size_t>(found - order.begin());
    };
    std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
    std::vector<Provider> sorted;
    for (size_t i : index) {
        sorted.push_back(std::move(providers[i]));
    }
    return sorted;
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
