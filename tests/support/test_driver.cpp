/*
 * Implements the scripted test driver and the user-process helper. Load sets gLoading so that the
 * static DriverEntry, which runs inside platform::drivers::Load, can find its TestDriver.
 * DriverEntry registers that TestDriver in gLoaded by driver object and points every dispatch slot
 * at DispatchAny. DispatchAny and DriverUnload look the script up through gLoaded under gLock.
 * Once Unload has erased the entry, requests that still arrive complete with success and are not
 * recorded. Program runs each call inside a ProcessScope of its process, with NtCreateFile's
 * arguments placed in that process's user memory and freed after the results are copied out.
 */
#include "support/test_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace vintafs::test {
namespace {

// The driver whose DriverEntry runs, and every loaded one by driver object: the routines find
// their script here.
TestDriver* gLoading = nullptr;
// gLock guards only gLoaded; Load sets and clears gLoading without it.
std::mutex gLock;
std::map<PDRIVER_OBJECT, TestDriver*> gLoaded;

// Null once the driver unloaded (its devices may still get the close of a file left open).
TestDriver* Script(PDRIVER_OBJECT driver) {
    std::lock_guard guard(gLock);
    auto found = gLoaded.find(driver);
    return found == gLoaded.end() ? nullptr : found->second;
}

}  // namespace

// Buffer points into the caller's text without copying. Length is in bytes and counts no
// terminator, so "abcde" gives Length 10 and MaximumLength 10.
UNICODE_STRING Unicode(std::u16string_view text) {
    UNICODE_STRING string;
    string.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(text.data()));
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

// A null string or a null buffer gives empty text; Length / sizeof(WCHAR) is the character count.
std::u16string Text(PCUNICODE_STRING string) {
    if (string == nullptr || string->Buffer == nullptr) {
        return {};
    }
    return std::u16string(reinterpret_cast<const char16_t*>(string->Buffer), string->Length / sizeof(WCHAR));
}

PDEVICE_OBJECT CreateNamedDevice(PDRIVER_OBJECT driver, std::u16string_view name, DEVICE_TYPE type,
                                 ULONG extensionSize, bool exclusive) {
    UNICODE_STRING unicode = Unicode(name);
    PDEVICE_OBJECT device = nullptr;
    // An empty name passes null, so the device is created unnamed.
    NTSTATUS status = IoCreateDevice(driver, extensionSize, name.empty() ? nullptr : &unicode, type, 0,
                                     exclusive, &device);
    EXPECT_EQ(status, STATUS_SUCCESS) << "IoCreateDevice";
    return device;
}

NTSTATUS CreateLink(std::u16string_view link, std::u16string_view target) {
    UNICODE_STRING linkName = Unicode(link);
    UNICODE_STRING targetName = Unicode(target);
    NTSTATUS status = IoCreateSymbolicLink(&linkName, &targetName);
    // A link is recorded for the unload only while a driver is loading, which means during its
    // DriverEntry; links made at other times are the caller's to delete.
    if (NT_SUCCESS(status) && gLoading != nullptr) {
        gLoading->Links.emplace_back(link);
    }
    return status;
}

NTSTATUS DeleteLink(std::u16string_view link) {
    UNICODE_STRING linkName = Unicode(link);
    return IoDeleteSymbolicLink(&linkName);
}

TestDriver::TestDriver() = default;

TestDriver::~TestDriver() {
    if (driver_ != nullptr) {
        Unload();
    }
}

NTSTATUS TestDriver::Load(std::u16string service, std::vector<std::u16string> devices) {
    // gLoading has to be set before platform Load, because DriverEntry runs inside that call and
    // reads it.
    gLoading = this;
    deviceNames_ = std::move(devices);
    auto loaded = platform::drivers::Load(reinterpret_cast<PCWSTR>(service.c_str()), DriverEntry, false);
    gLoading = nullptr;
    // DriverEntry may already have registered this script under driver_; erasing it keeps a failed
    // load from leaving a stale entry.
    if (loaded.Driver == nullptr) {
        std::lock_guard guard(gLock);
        gLoaded.erase(driver_);
    }
    driver_ = loaded.Driver;
    return loaded.Status;
}

bool TestDriver::Unload() {
    PDRIVER_OBJECT driver = driver_;
    bool unloaded = platform::drivers::Unload(driver);
    // Only a successful unload clears the state. After a failure driver_ stays set, so the
    // destructor tries Unload again.
    if (unloaded) {
        std::lock_guard guard(gLock);
        gLoaded.erase(driver);
        driver_ = nullptr;
        devices_.clear();
    }
    return unloaded;
}

PDEVICE_OBJECT TestDriver::Device(std::u16string_view name) const {
    auto found = devices_.find(std::u16string(name));
    return found == devices_.end() ? nullptr : found->second;
}

std::vector<TestDriver::Request> TestDriver::Seen() const {
    std::lock_guard guard(lock_);
    return seen_;
}

std::vector<TestDriver::Request> TestDriver::Take() {
    std::lock_guard guard(lock_);
    // The exchange hands back the recorded requests and empties the list in one locked step, so no
    // request recorded at the same time is lost.
    return std::exchange(seen_, {});
}

std::vector<UCHAR> TestDriver::Majors() const {
    std::vector<UCHAR> majors;
    for (const Request& request : Seen()) {
        majors.push_back(request.Major);
    }
    return majors;
}

void TestDriver::Record(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // FileName is filled only for creates that carry a file object; every other request keeps it
    // empty.
    Request request{location->MajorFunction, location->MinorFunction, device, location->FileObject, {}};
    if (location->MajorFunction == IRP_MJ_CREATE && location->FileObject != nullptr) {
        request.FileName = Text(&location->FileObject->FileName);
    }
    std::lock_guard guard(lock_);
    seen_.push_back(request);
}

NTSTATUS NTAPI TestDriver::DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    TestDriver* self = gLoading;
    self->driver_ = driver;
    {
        std::lock_guard guard(gLock);
        // Registering before the dispatch table and the devices are set up lets requests sent
        // during DriverEntry find the script.
        gLoaded[driver] = self;
    }
    for (auto& slot : driver->MajorFunction) {
        slot = DispatchAny;
    }
    driver->DriverUnload = DriverUnload;
    // The first device that cannot be created makes DriverEntry fail before Entry runs; the
    // devices made before it stay in devices_.
    for (const auto& name : self->deviceNames_) {
        PDEVICE_OBJECT device = CreateNamedDevice(driver, name);
        if (device == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        self->devices_[name] = device;
    }
    return self->Entry ? self->Entry(driver) : STATUS_SUCCESS;
}

NTSTATUS NTAPI TestDriver::DispatchAny(PDEVICE_OBJECT device, PIRP irp) {
    TestDriver* self = Script(device->DriverObject);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (self != nullptr) {
        auto handler = self->Handlers.find(major);
        // A handler takes over the IRP and must complete it itself; the request is recorded only
        // if the handler calls Record.
        if (handler != self->Handlers.end() && handler->second) {
            return handler->second(device, irp);
        }
        self->Record(device, irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Creates report FILE_OPENED; every other major reports 0.
    irp->IoStatus.Information = major == IRP_MJ_CREATE ? FILE_OPENED : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID NTAPI TestDriver::DriverUnload(PDRIVER_OBJECT driver) {
    TestDriver* self = Script(driver);
    if (self->OnUnload) {
        self->OnUnload(driver);
    }
    for (const auto& link : self->Links) {
        DeleteLink(link);
    }
    self->Links.clear();
    // Each IoDeleteDevice removes the head of the driver's device list, so the loop ends once
    // every device is gone, including those made by Entry.
    while (driver->DeviceObject != nullptr) {
        IoDeleteDevice(driver->DeviceObject);
    }
}

Program::Program(std::string name, ULONG logonSession, platform::security::TokenOptions token)
    : process_(platform::CreateProcess(std::move(name), platform::ProcessOptions{logonSession, std::move(token)})) {}

Program::~Program() {
    platform::DestroyProcess(process_);
}

void* Program::Memory(SIZE_T size, bool writable) {
    // The scope makes the allocation in this program's process rather than the caller's.
    platform::ProcessScope scope(process_);
    return platform::AllocateUserMemory(size, writable);
}

Program::Opened Program::Open(std::u16string_view name, const OpenArgs& args) {
    platform::ProcessScope scope(process_);
    auto* text = static_cast<PWSTR>(platform::AllocateUserMemory((name.size() + 1) * sizeof(WCHAR)));
    std::memcpy(text, name.data(), name.size() * sizeof(WCHAR));
    auto* unicode = static_cast<PUNICODE_STRING>(platform::AllocateUserMemory(sizeof(UNICODE_STRING)));
    unicode->Buffer = text;
    unicode->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    // MaximumLength counts one more character than Length.
    unicode->MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
    auto* attributes = static_cast<POBJECT_ATTRIBUTES>(platform::AllocateUserMemory(sizeof(OBJECT_ATTRIBUTES)));
    InitializeObjectAttributes(attributes, unicode, args.Attributes, args.Root, nullptr);
    auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
    auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    // The status block is preset to values a completed call would not normally leave, so the test
    // can see whether NtCreateFile wrote it.
    io->Status = -1;
    io->Information = ~ULONG_PTR(0);
    Opened opened{};
    opened.Status = NtCreateFile(handle, args.Access, attributes, io, nullptr, FILE_ATTRIBUTE_NORMAL, args.Share,
                                 args.Disposition, args.Options, nullptr, 0);
    // The handle slot is read only on success; on failure Handle is null.
    opened.Handle = NT_SUCCESS(opened.Status) ? *handle : nullptr;
    opened.Io = *io;
    // All five buffers are freed once their results are copied into opened, so the returned value
    // owns no user memory.
    for (void* p : {static_cast<void*>(text), static_cast<void*>(unicode), static_cast<void*>(attributes),
                    static_cast<void*>(handle), static_cast<void*>(io)}) {
        platform::FreeUserMemory(p);
    }
    return opened;
}

NTSTATUS Program::Close(HANDLE handle) {
    // The handle is resolved in the context of this program's process.
    platform::ProcessScope scope(process_);
    return NtClose(handle);
}

}  // namespace vintafs::test
