// Drivers and devices: loading and unloading a driver, creating and deleting device objects
// (deletion deferred while file objects refer to the device), file-system registration, device
// stacks, and the default dispatch routine.
//
// The I/O manager's own bookkeeping (which driver made which device, under which name, with which
// security descriptor, in which file-system queue) lives beside the objects under one host mutex,
// which is never held while a driver routine runs.
//
// A device's descriptor is self-relative. Its owner and group are the default owner and primary
// group of the creating thread's token; IoCreateDeviceSecure's string gives its DACL, and
// IoCreateDevice gives every device the same default DACL (kDefaultDeviceDacl). Generic rights are
// mapped with the device type's mapping when the descriptor is stored.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "iop.h"
#include "sep.h"
#include "platform/driver.h"
#include "platform/process.h"
#include "platform/fault.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

void DeleteDeviceObject(PVOID object);
void DeleteDriverObject(PVOID object);

struct DeviceInfo {
    std::u16string Name;
    std::vector<PVPB> RetiredVpbs;  // VPBs replaced by a remount; they go with the device
    std::vector<UCHAR> Security;  // self-relative descriptor
    PDRIVER_OBJECT Driver = nullptr;
    bool Registered = false;
    bool DeleteRequested = false;
    bool CreatorReferenceDropped = false;
    bool Freed = false;  // kept after the object went, so that a second IoDeleteDevice is caught
};

struct DriverInfo {
    uint64_t Mark = 0;                 // verifier mark taken before DriverEntry
    std::set<std::u16string> DeviceNames;
};

struct Manager {
    std::mutex lock;
    // Guards the links of every device stack (AttachedDevice and AttachedTo), so that an attach
    // finds the top and links itself above it in one step. Taken alone: nothing is called under it.
    std::mutex stacks;
    std::map<PDEVICE_OBJECT, DeviceInfo> devices;
    std::map<PDRIVER_OBJECT, DriverInfo> drivers;
    std::deque<PDEVICE_OBJECT> diskFileSystems;
    std::deque<PDEVICE_OBJECT> cdFileSystems;
    std::deque<PDEVICE_OBJECT> tapeFileSystems;
    std::deque<PDEVICE_OBJECT> networkFileSystems;
};

Manager& M() {
    static Manager* manager = new Manager;
    return *manager;
}

std::deque<PDEVICE_OBJECT>* QueueFor(DEVICE_TYPE type) {
    switch (type) {
        case FILE_DEVICE_DISK_FILE_SYSTEM:
            return &M().diskFileSystems;
        case FILE_DEVICE_CD_ROM_FILE_SYSTEM:
            return &M().cdFileSystems;
        case FILE_DEVICE_TAPE_FILE_SYSTEM:
            return &M().tapeFileSystems;
        case FILE_DEVICE_NETWORK_FILE_SYSTEM:
            return &M().networkFileSystems;
        default:
            return nullptr;
    }
}

bool HasVpb(DEVICE_TYPE type) {
    return type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_TAPE ||
           type == FILE_DEVICE_VIRTUAL_DISK;
}

// Layout of a device object's body: the object, the driver's extension, the system extension.
constexpr size_t kExtensionOffset = ALIGN_UP_BY(sizeof(DEVICE_OBJECT), 16);

std::string Describe(PDEVICE_OBJECT device) {
    std::lock_guard guard(M().lock);
    auto found = M().devices.find(device);
    if (found != M().devices.end() && !found->second.Name.empty()) {
        return "device " + ToUtf8(found->second.Name);
    }
    return "device " + ki::Hex(device);
}

// Drops the reference the device's creator held; the object goes once nothing else refers to it.
void DropCreatorReference(PDEVICE_OBJECT device) {
    {
        std::lock_guard guard(M().lock);
        auto& info = M().devices[device];
        if (info.CreatorReferenceDropped) {
            return;
        }
        info.CreatorReferenceDropped = true;
    }
    ObfDereferenceObject(device);
}

void DeleteDeviceObject(PVOID object) {
    auto* device = static_cast<PDEVICE_OBJECT>(object);
    if (device->Vpb != nullptr) {
        delete device->Vpb;
        device->Vpb = nullptr;
    }
    PDRIVER_OBJECT driver = device->DriverObject;
    {
        std::lock_guard guard(M().lock);
        auto& info = M().devices[device];
        for (PVPB vpb : info.RetiredVpbs) {
            delete vpb;
        }
        info = DeviceInfo{};
        info.Freed = true;
        info.DeleteRequested = true;
    }
    // The device held its driver object (a device may outlive its driver's unload while open).
    ObfDereferenceObject(driver);
}

void DeleteDriverObject(PVOID object) {
    auto* driver = static_cast<PDRIVER_OBJECT>(object);
    delete[] driver->DriverName.Buffer;
    delete driver->DriverExtension;
    std::lock_guard guard(M().lock);
    M().drivers.erase(driver);
}

// The DACL of devices created without a security string: all access for LocalSystem and the
// administrators, read and execute for everyone and for restricted code.
constexpr char16_t kDefaultDeviceDacl[] = u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;WD)(A;;GRGX;;;RC)";

// The descriptor a new device gets: `dacl`'s DACL, mapped, and the owner and group of the creating
// thread's token.
std::vector<UCHAR> NewDeviceDescriptor(se::Descriptor dacl) {
    se::MapAcl(dacl.Dacl, FileGenericMapping);
    PACCESS_TOKEN token = se::ReferenceEffectiveToken(ki::CurrentThread());
    {
        se::Token* record = se::TokenOf(token);
        std::shared_lock guard(record->Lock);
        dacl.Owner = record->DefaultOwner;
        dacl.Group = record->PrimaryGroup;
    }
    ObfDereferenceObject(token);
    return se::Join(dacl);
}

}  // namespace

_OBJECT_TYPE DriverObjectType{"Driver", nullptr, DeleteDriverObject, nullptr};
_OBJECT_TYPE DeviceObjectType{"Device", nullptr, DeleteDeviceObject, &FileGenericMapping};

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

bool IsGoingAway(PDEVICE_OBJECT device) {
    return (device->DeviceObjectExtension->ExtensionFlags &
            (DOE_UNLOAD_PENDING | DOE_DELETE_PENDING | DOE_REMOVE_PENDING | DOE_REMOVE_PROCESSED)) != 0;
}

// A deleted device goes once no file object refers to it and no device is attached above it
// (that device's driver still names it until IoDetachDevice).
void CompleteDeletionIfIdle(PDEVICE_OBJECT device) {
    if ((device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) == 0 ||
        __atomic_load_n(&device->ReferenceCount, __ATOMIC_SEQ_CST) != 0) {
        return;
    }
    {
        std::lock_guard guard(M().stacks);
        if (device->AttachedDevice != nullptr) {
            return;
        }
    }
    DropCreatorReference(device);
}

void ReleaseDeviceReference(PDEVICE_OBJECT device) {
    LONG left = InterlockedDecrement(&device->ReferenceCount);
    if (left < 0) {
        verifier::Report(0, "device-reference", Describe(device) + ": reference count below zero");
    }
    if (left == 0) {
        CompleteDeletionIfIdle(device);
    }
}

PVPB ReplaceVpb(PDEVICE_OBJECT device) {
    auto* fresh = new VPB{};
    fresh->Type = IO_TYPE_VPB;
    fresh->Size = sizeof(VPB);
    fresh->RealDevice = device;
    std::lock_guard guard(M().lock);
    M().devices[device].RetiredVpbs.push_back(device->Vpb);
    device->Vpb = fresh;
    device->DeviceObjectExtension->Vpb = fresh;
    return fresh;
}

std::u16string DeviceName(PDEVICE_OBJECT device) {
    std::lock_guard guard(M().lock);
    auto found = M().devices.find(device);
    return found == M().devices.end() ? std::u16string() : found->second.Name;
}

std::vector<UCHAR> DeviceSecurity(PDEVICE_OBJECT device) {
    std::lock_guard guard(M().lock);
    auto found = M().devices.find(device);
    return found == M().devices.end() ? std::vector<UCHAR>() : found->second.Security;
}

NTSTATUS ChangeDeviceSecurity(PDEVICE_OBJECT device, const std::function<NTSTATUS(std::vector<UCHAR>&)>& change) {
    std::lock_guard guard(M().lock);
    auto found = M().devices.find(device);
    if (found == M().devices.end() || found->second.Freed) {
        return STATUS_NO_SECURITY_ON_OBJECT;
    }
    return change(found->second.Security);
}

void SetDeviceSecurity(PDEVICE_OBJECT device, std::vector<UCHAR> descriptor) {
    std::lock_guard guard(M().lock);
    auto found = M().devices.find(device);
    if (found != M().devices.end() && !found->second.Freed) {
        found->second.Security = std::move(descriptor);
    }
}

std::vector<PDEVICE_OBJECT> FileSystemQueue(DEVICE_TYPE fileSystemType) {
    std::lock_guard guard(M().lock);
    auto* queue = QueueFor(fileSystemType);
    return queue == nullptr ? std::vector<PDEVICE_OBJECT>{} : std::vector<PDEVICE_OBJECT>(queue->begin(), queue->end());
}

}  // namespace platform::io

using namespace platform::io;
using platform::ki::Hex;
using platform::ki::RequireIrqlAtMost;

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PDEVICE_OBJECT* DeviceObject) {
    RequireIrqlAtMost(APC_LEVEL, "IoCreateDevice");
    *DeviceObject = nullptr;
    if (platform::fault::ShouldFail("IoCreateDevice")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t systemExtensionOffset = kExtensionOffset + ALIGN_UP_BY(DeviceExtensionSize, 16);
    auto* device = static_cast<PDEVICE_OBJECT>(
        platform::ki::CreateObject(&DeviceObjectType, systemExtensionOffset + sizeof(DEVOBJ_EXTENSION)));
    auto* body = reinterpret_cast<char*>(device);
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    std::u16string name = DeviceName != nullptr ? ToU16(DeviceName) : std::u16string();
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (!name.empty() ? DO_DEVICE_HAS_NAME : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    device->DeviceExtension = DeviceExtensionSize != 0 ? body + kExtensionOffset : nullptr;
    device->SectorSize = (DeviceType == FILE_DEVICE_CD_ROM || DeviceType == FILE_DEVICE_CD_ROM_FILE_SYSTEM) ? 2048
                         : (DeviceType == FILE_DEVICE_DISK || DeviceType == FILE_DEVICE_DISK_FILE_SYSTEM ||
                            DeviceType == FILE_DEVICE_VIRTUAL_DISK)
                             ? 512
                             : 0;
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    auto* system = reinterpret_cast<PDEVOBJ_EXTENSION>(body + systemExtensionOffset);
    system->Type = 13;
    system->Size = sizeof(DEVOBJ_EXTENSION);
    system->DeviceObject = device;
    device->DeviceObjectExtension = system;
    if (HasVpb(DeviceType)) {
        auto* vpb = new VPB{};
        vpb->Type = IO_TYPE_VPB;
        vpb->Size = sizeof(VPB);
        vpb->RealDevice = device;
        device->Vpb = vpb;
        system->Vpb = vpb;
    }
    ObfReferenceObject(DriverObject);
    platform::se::Descriptor dacl;
    platform::se::ParseSddl(kDefaultDeviceDacl, false, &dacl);
    std::vector<UCHAR> security = NewDeviceDescriptor(std::move(dacl));
    {
        std::lock_guard guard(M().lock);
        auto& info = M().devices[device];
        info = DeviceInfo{};  // the address may have been a device before
        info.Name = name;
        info.Driver = DriverObject;
        info.Security = std::move(security);
    }
    if (!name.empty()) {
        NTSTATUS status = InsertName(name, device, platform::ki::CurrentThread()->Owner);
        if (!NT_SUCCESS(status)) {
            {
                std::lock_guard guard(M().lock);
                M().devices[device].CreatorReferenceDropped = true;
            }
            ObfDereferenceObject(device);
            return status;
        }
    }
    {
        std::lock_guard guard(M().lock);
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
        if (!name.empty()) {
            M().drivers[DriverObject].DeviceNames.insert(name);
        }
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                               PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                               ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                               PCUNICODE_STRING DefaultSDDLString, const GUID* DeviceClassGuid,
                                               PDEVICE_OBJECT* DeviceObject) {
    (void)DeviceClassGuid;
    *DeviceObject = nullptr;
    // Only "D:P" and allow entries "(A;;rights;;;sid)" are accepted; the string is read before
    // anything is created.
    platform::se::Descriptor dacl;
    if (DefaultSDDLString == nullptr || DefaultSDDLString->Buffer == nullptr ||
        !NT_SUCCESS(platform::se::ParseSddl(ToU16(DefaultSDDLString), true, &dacl))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                                     DeviceCharacteristics, Exclusive, DeviceObject);
    if (NT_SUCCESS(status)) {
        SetDeviceSecurity(*DeviceObject, NewDeviceDescriptor(std::move(dacl)));
    }
    return status;
}

extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    RequireIrqlAtMost(APC_LEVEL, "IoDeleteDevice");
    bool registered = false;
    {
        std::lock_guard guard(M().lock);
        auto found = M().devices.find(DeviceObject);
        if (found == M().devices.end() || found->second.DeleteRequested) {
            // Checked before the device is touched: it may be gone already.
            platform::verifier::Report(0xC9, "device-double-delete",
                                       "IoDeleteDevice twice on " + Hex(DeviceObject));
            return;
        }
        auto& info = found->second;
        info.DeleteRequested = true;
        registered = info.Registered;
    }
    PDEVOBJ_EXTENSION system = DeviceObject->DeviceObjectExtension;
    if (registered) {
        platform::verifier::Report(0xC9, "device-registered",
                                   "IoDeleteDevice on a registered file-system device without "
                                   "IoUnregisterFileSystem");
        // Mounts must not find the device any more.
        IoUnregisterFileSystem(DeviceObject);
    }
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    {
        std::lock_guard guard(M().stacks);
        lower = system->AttachedTo;
        upper = DeviceObject->AttachedDevice;
        if (lower != nullptr) {
            // Take it out of the stack, so that the device below does not name it once it is gone.
            if (lower->AttachedDevice == DeviceObject) {
                lower->AttachedDevice = nullptr;
            }
            system->AttachedTo = nullptr;
        }
    }
    if (lower != nullptr) {
        platform::verifier::Report(0xC9, "device-attached",
                                   "IoDeleteDevice on " + Describe(DeviceObject) +
                                       ", which is still attached to " + Describe(lower) + " (no IoDetachDevice)");
    }
    if (upper != nullptr) {
        // The driver above still names this device: it stays until that driver detaches.
        platform::verifier::Report(0xC9, "device-attached",
                                   "IoDeleteDevice on " + Describe(DeviceObject) + ", which still has " +
                                       Describe(upper) + " attached above it");
    }
    InterlockedOr(reinterpret_cast<volatile LONG*>(&system->ExtensionFlags), DOE_DELETE_PENDING);
    RemoveName(DeviceObject);
    {
        std::lock_guard guard(M().lock);
        PDRIVER_OBJECT driver = DeviceObject->DriverObject;
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
    }
    CompleteDeletionIfIdle(DeviceObject);
    if (lower != nullptr) {
        // The device below may have been waiting for this one to leave.
        CompleteDeletionIfIdle(lower);
    }
}

extern "C" VOID NTAPI IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    RequireIrqlAtMost(APC_LEVEL, "IoRegisterFileSystem");
    std::lock_guard guard(M().lock);
    auto* queue = QueueFor(DeviceObject->DeviceType);
    if (queue == nullptr) {
        return;
    }
    if ((DeviceObject->Flags & DO_LOW_PRIORITY_FILESYSTEM) != 0) {
        queue->push_back(DeviceObject);
    } else {
        queue->push_front(DeviceObject);
    }
    M().devices[DeviceObject].Registered = true;
    InterlockedIncrement(&DeviceObject->ReferenceCount);
}

extern "C" VOID NTAPI IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    RequireIrqlAtMost(APC_LEVEL, "IoUnregisterFileSystem");
    std::lock_guard guard(M().lock);
    auto* queue = QueueFor(DeviceObject->DeviceType);
    if (queue == nullptr) {
        return;
    }
    auto found = std::find(queue->begin(), queue->end(), DeviceObject);
    if (found == queue->end()) {
        return;
    }
    queue->erase(found);
    M().devices[DeviceObject].Registered = false;
    InterlockedDecrement(&DeviceObject->ReferenceCount);
}

// ---------------------------------------------------------------------------------------------
// Device stacks

namespace {

PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

// Attaches `source` above the top of `target`'s stack, under the stack lock; `attachedTo` (when
// given) is set in the same step. Returns the device attached to, or null.
PDEVICE_OBJECT Attach(PDEVICE_OBJECT source, PDEVICE_OBJECT target, PDEVICE_OBJECT* attachedTo) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack");
    std::string refused;
    PDEVICE_OBJECT top = nullptr;
    {
        std::lock_guard guard(M().stacks);
        top = TopOf(target);
        if (source->DeviceObjectExtension->AttachedTo != nullptr) {
            refused = "it is already attached to " + Hex(source->DeviceObjectExtension->AttachedTo);
        } else if (top == source || source->AttachedDevice != nullptr) {
            refused = "it is already in a device stack";
        } else if (IsGoingAway(top)) {
            top = nullptr;  // the documented refusal: the top device is going away
        } else {
            top->AttachedDevice = source;
            source->DeviceObjectExtension->AttachedTo = top;
            source->StackSize = static_cast<CHAR>(top->StackSize + 1);
            source->AlignmentRequirement = top->AlignmentRequirement;
            source->SectorSize = top->SectorSize;
        }
        if (attachedTo != nullptr) {
            *attachedTo = refused.empty() ? top : nullptr;
        }
    }
    if (!refused.empty()) {
        platform::verifier::Report(0xC9, "device-attach",
                                   "IoAttachDeviceToDeviceStack of " + Describe(source) + ": " + refused);
        return nullptr;
    }
    return top;
}

}  // namespace

extern "C" PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                            PDEVICE_OBJECT TargetDevice) {
    return Attach(SourceDevice, TargetDevice, nullptr);
}

extern "C" NTSTATUS NTAPI IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                                          PDEVICE_OBJECT* AttachedToDeviceObject) {
    return Attach(SourceDevice, TargetDevice, AttachedToDeviceObject) != nullptr ? STATUS_SUCCESS
                                                                                 : STATUS_NO_SUCH_DEVICE;
}

extern "C" VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoDetachDevice");
    PDEVICE_OBJECT upper = nullptr;
    {
        std::lock_guard guard(M().stacks);
        upper = TargetDevice->AttachedDevice;
        if (upper != nullptr) {
            TargetDevice->AttachedDevice = nullptr;
            if (upper->DeviceObjectExtension->AttachedTo == TargetDevice) {
                upper->DeviceObjectExtension->AttachedTo = nullptr;
            }
        }
    }
    if (upper == nullptr) {
        platform::verifier::Report(0xC9, "device-detach",
                                   "IoDetachDevice on " + Describe(TargetDevice) + ", which has no device attached");
        return;
    }
    // A device deleted while this one was attached above it goes now, if nothing else holds it.
    CompleteDeletionIfIdle(TargetDevice);
}

extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard guard(M().stacks);
    return TopOf(DeviceObject);
}

extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard guard(M().stacks);
    PDEVICE_OBJECT top = TopOf(DeviceObject);
    ObfReferenceObject(top);
    return top;
}

extern "C" PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard guard(M().stacks);
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower == nullptr || IsGoingAway(lower)) {
        return nullptr;
    }
    ObfReferenceObject(lower);
    return lower;
}

extern "C" PDEVICE_OBJECT NTAPI IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard guard(M().stacks);
    while (DeviceObject->DeviceObjectExtension->AttachedTo != nullptr) {
        DeviceObject = DeviceObject->DeviceObjectExtension->AttachedTo;
    }
    ObfReferenceObject(DeviceObject);
    return DeviceObject;
}

// ---------------------------------------------------------------------------------------------
// Loading and unloading

namespace platform::drivers {

using namespace platform::io;

namespace {

// Reports what a driver left behind after a failed DriverEntry or after its unload.
void CheckDriverRemains(PDRIVER_OBJECT driver, const char* when) {
    std::string context = std::string(" after ") + when + " of " + ToUtf8(ToU16(&driver->DriverName));
    // A provider registration left behind holds a file on one of the driver's devices.
    CheckUncProvidersLeft(driver, context);
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        platform::verifier::Report(0, "driver-device-left", Describe(device) + " is still there" + context);
    }
    std::set<std::u16string> names;
    uint64_t mark = 0;
    {
        std::lock_guard guard(M().lock);
        names = M().drivers[driver].DeviceNames;
        mark = M().drivers[driver].Mark;
        for (auto& [device, info] : M().devices) {
            if (info.Driver != driver || info.Freed || !info.DeleteRequested) {
                continue;
            }
            std::string name = info.Name.empty() ? Hex(device) : ToUtf8(info.Name);
            if (!info.CreatorReferenceDropped && device->AttachedDevice != nullptr) {
                platform::verifier::Report(0, "driver-device-attached",
                                           "device " + name + " of the driver is deleted but " +
                                               Hex(device->AttachedDevice) + " is still attached above it" +
                                               context);
            } else if (!info.CreatorReferenceDropped) {
                platform::verifier::Report(0, "driver-device-open",
                                           "device " + name + " of the driver is deleted but still open" + context);
            } else {
                platform::verifier::Report(0, "driver-device-referenced",
                                           "device " + name + " of the driver is deleted but still referenced" +
                                               context);
            }
        }
    }
    // A link names a device of the driver when its target is the device's name, or a name inside
    // the device, in any case.
    auto upcase = [](std::u16string text) {
        for (auto& c : text) {
            c = static_cast<char16_t>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
        }
        return text;
    };
    std::set<std::u16string> upcased;
    for (const auto& name : names) {
        upcased.insert(upcase(name));
    }
    auto namesDevice = [&](const std::u16string& target) {
        std::u16string upper = upcase(target);
        for (size_t cut = upper.find(u'\\', 1); cut != upper.npos; cut = upper.find(u'\\', cut + 1)) {
            if (upcased.count(upper.substr(0, cut)) != 0) {
                return true;
            }
        }
        return upcased.count(upper) != 0;
    };
    for (const auto& entry : ListNames(u"")) {
        // The mount manager's links are its own, kept after their device goes, as on Windows.
        if (entry.Kind == "link" && namesDevice(entry.Target) && !IsMountManagerLink(entry.Name, entry.Target)) {
            platform::verifier::Report(0, "driver-link-left", "symbolic link " + ToUtf8(entry.Name) + " -> " +
                                                                  ToUtf8(entry.Target) + " is still there" + context);
        }
    }
    CheckOutstandingIrps(driver, context);
    platform::verifier::CheckLeaks(mark);
}

PDRIVER_OBJECT CreateDriverObject(PCWSTR service, bool fileSystem) {
    auto* driver = static_cast<PDRIVER_OBJECT>(platform::ki::CreateObject(&DriverObjectType, sizeof(DRIVER_OBJECT)));
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    std::u16string name = (fileSystem ? u"\\FileSystem\\" : u"\\Driver\\") +
                          std::u16string(reinterpret_cast<const char16_t*>(service));
    auto* buffer = new WCHAR[name.size() + 1];
    std::copy(name.begin(), name.end(), reinterpret_cast<char16_t*>(buffer));
    buffer[name.size()] = 0;
    driver->DriverName.Buffer = buffer;
    driver->DriverName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
    driver->DriverExtension = new DRIVER_EXTENSION{};
    driver->DriverExtension->DriverObject = driver;
    // ServiceKeyName points into DriverName: the service name after the last backslash.
    size_t serviceStart = name.rfind(u'\\') + 1;
    driver->DriverExtension->ServiceKeyName.Buffer = buffer + serviceStart;
    driver->DriverExtension->ServiceKeyName.Length = static_cast<USHORT>((name.size() - serviceStart) * sizeof(WCHAR));
    driver->DriverExtension->ServiceKeyName.MaximumLength = driver->DriverExtension->ServiceKeyName.Length;
    for (auto& slot : driver->MajorFunction) {
        slot = InvalidDeviceRequest;
    }
    return driver;
}

}  // namespace

LoadResult Load(PCWSTR service, PDRIVER_INITIALIZE entry, bool fileSystem) {
    PDRIVER_OBJECT driver = CreateDriverObject(service, fileSystem);
    {
        std::lock_guard guard(M().lock);
        M().drivers[driver].Mark = platform::verifier::Mark();
    }
    NTSTATUS status;
    {
        // The System process by its record: drivers the platform starts with itself load before
        // PsInitialSystemProcess is published.
        platform::ProcessScope system(platform::ki::SystemProcess()->Object);
        // The driver's service key: \Registry\Machine\System\CurrentControlSet\Services\<service>.
        std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                             std::u16string(reinterpret_cast<const char16_t*>(service));
        UNICODE_STRING registryPath;
        registryPath.Buffer = reinterpret_cast<PWSTR>(key.data());
        registryPath.Length = static_cast<USHORT>(key.size() * sizeof(WCHAR));
        registryPath.MaximumLength = registryPath.Length;
        status = entry(driver, &registryPath);
    }
    if (!NT_SUCCESS(status)) {
        CheckDriverRemains(driver, "the failed DriverEntry");
        ObfDereferenceObject(driver);
        return LoadResult{status, nullptr};
    }
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return LoadResult{status, driver};
}

bool Unload(PDRIVER_OBJECT driver) {
    if (driver->DriverUnload == nullptr) {
        return false;
    }
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        InterlockedOr(reinterpret_cast<volatile LONG*>(&device->DeviceObjectExtension->ExtensionFlags),
                      DOE_UNLOAD_PENDING);
    }
    {
        platform::ProcessScope system(PsInitialSystemProcess);
        driver->DriverUnload(driver);
    }
    CheckDriverRemains(driver, "the unload");
    ObfDereferenceObject(driver);
    return true;
}

}  // namespace platform::drivers
