// The mount manager: the device "\Device\MountPointManager" of the platform driver
// "\Driver\MountMgr", which gives volumes their names in "\GLOBAL??".
//
// A volume announces itself with IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION. The mount manager then
// opens the volume's device directly (a kernel-mode open that mounts nothing) and asks it, with
// kernel-mode device-control requests sent to the top of its stack on that file object, for its
// device name and unique id (both required), its stable GUID, its GPT attributes and a suggested
// drive letter (optional: any failure means "not supported"). The variable-length answers are asked
// for twice: with a buffer of the record's fixed size first, which the device answers with
// STATUS_BUFFER_OVERFLOW and the length, then with room for the whole answer.
//
// The "MountedDevices" database maps each link name ("\??\Volume{...}", "\DosDevices\X:") to the
// unique id of its volume; it outlives the volumes. A volume whose unique id the database does not
// hold gets a unique volume name (from its stable GUID, else a generated one) and a drive letter:
// the suggested one when no other present volume uses it, else the first of C: to Z: that names
// nothing in "\GLOBAL??". A known volume gets its recorded links back; a suggestion still wins over
// a recorded letter unless it may only be used when the volume has no other links. Every link is a
// symbolic link "\GLOBAL??\<name>" to the device name the volume reported, and the volume hears of
// it through IOCTL_MOUNTDEV_LINK_CREATED (unique volume name first, drive letter second);
// IOCTL_MOUNTMGR_DELETE_POINTS removes links and tells the volume through IOCTL_MOUNTDEV_LINK_DELETED.
//
// Everything runs in the caller's thread and is done when the request completes. The mount
// manager's state lives under one host mutex, which is never held while a device is called: a
// volume may well call the mount manager again from inside a notice (a volume that unmounts when
// its drive letter goes deletes its remaining links), and then finds every change made so far.
// A volume is present when it arrived and its device name still names a device.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "iop.h"
#include "platform/driver.h"
#include "platform/mountmgr.h"
#include "platform/verifier.h"

namespace platform::mountmgr {
namespace {

using Bytes = std::vector<UCHAR>;

// IOCTL_VOLUME_GET_GPT_ATTRIBUTES and the attributes that keep a volume from getting a drive letter.
constexpr ULONG kGetGptAttributes = 0x00560038;
constexpr ULONG64 kGptNoDriveLetter = 0x8000000000000000ull;
constexpr ULONG64 kGptHidden = 0x4000000000000000ull;

constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";
constexpr std::u16string_view kDosDevicesShort = u"\\??\\";
constexpr std::u16string_view kVolumePrefix = u"\\??\\Volume{";
constexpr std::u16string_view kGlobal = u"\\GLOBAL??\\";

struct Entry {
    std::u16string Link;    // "\DosDevices\X:" or "\??\Volume{...}"
    Bytes Id;               // the volume's unique id
    std::u16string Target;  // the device name the link points at
};

struct VolumeRecord {
    Bytes Id;
    std::u16string DeviceName;
    bool Arrived = false;
    bool NoAutomaticLetter = false;
};

struct State {
    std::mutex lock;
    std::vector<Entry> database;
    std::vector<VolumeRecord> volumes;
    std::vector<std::u16string> unprocessed;
    std::vector<PIRP> changeNotifies;  // outstanding IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY requests
    ULONG generatedGuids = 0;
    bool automatic = true;
};

State& S() {
    static State* state = new State;
    return *state;
}

PDEVICE_OBJECT gDevice = nullptr;

// ---------------------------------------------------------------------------------------------
// Names

char16_t Upcase(char16_t c) {
    return static_cast<char16_t>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Upcase(x) == Upcase(y); });
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

// "\DosDevices\X:" with an upper-case letter.
bool IsDriveLetter(std::u16string_view name) {
    return name.size() == kDosDevices.size() + 2 && StartsWith(name, kDosDevices) &&
           name[kDosDevices.size()] >= u'A' && name[kDosDevices.size()] <= u'Z' && name.back() == u':';
}

bool IsHex(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// "\??\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
bool IsVolumeName(std::u16string_view name) {
    if (name.size() != kVolumePrefix.size() + 37 || !StartsWith(name, kVolumePrefix) || name.back() != u'}') {
        return false;
    }
    std::u16string_view guid = name.substr(kVolumePrefix.size(), 36);
    for (size_t i = 0; i < guid.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? guid[i] != u'-' : !IsHex(guid[i])) {
            return false;
        }
    }
    return true;
}

// The name of a link in "\GLOBAL??".
std::u16string GlobalName(std::u16string_view link) {
    size_t prefix = StartsWith(link, kDosDevices) ? kDosDevices.size() : kDosDevicesShort.size();
    return std::u16string(kGlobal) + std::u16string(link.substr(prefix));
}

std::u16string VolumeName(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(kVolumePrefix) + io::ToU16(text) + u"}";
}

// Generated volume GUIDs count up from the first, so that a run names its volumes the same way
// every time.
GUID GeneratedGuid(ULONG serial) {
    GUID guid{};
    guid.Data1 = serial;
    guid.Data3 = 0x4000;
    guid.Data4[0] = 0x80;
    return guid;
}

std::u16string TextAt(const Bytes& record, size_t offset, size_t bytes) {
    std::u16string text(bytes / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), record.data() + offset, text.size() * sizeof(char16_t));
    return text;
}

// ---------------------------------------------------------------------------------------------
// The namespace as the mount manager sees it

// What "\GLOBAL??\<leaf>" is, if anything.
std::optional<io::NameEntry> GlobalObject(std::u16string_view globalName) {
    for (auto& entry : io::ListNames(u"\\GLOBAL??")) {
        if (SameName(entry.Name, globalName)) {
            return entry;
        }
    }
    return std::nullopt;
}

// The device `name` designates (through links), referenced; null when it designates none.
PDEVICE_OBJECT ReferenceDevice(std::u16string_view name) {
    io::Lookup found;
    if (!NT_SUCCESS(io::LookUp(name, nullptr, false, &found))) {
        return nullptr;
    }
    if (ki::ObjectTypeOf(found.Object) != &io::DeviceObjectType || !found.Remaining.empty()) {
        ObfDereferenceObject(found.Object);
        return nullptr;
    }
    return static_cast<PDEVICE_OBJECT>(found.Object);
}

bool DevicePresent(std::u16string_view name) {
    PDEVICE_OBJECT device = ReferenceDevice(name);
    if (device == nullptr) {
        return false;
    }
    bool present = !io::IsGoingAway(device);
    ObfDereferenceObject(device);
    return present;
}

// ---------------------------------------------------------------------------------------------
// State (lock held)

VolumeRecord* FindVolume(const Bytes& id) {
    for (auto& volume : S().volumes) {
        if (volume.Id == id) {
            return &volume;
        }
    }
    return nullptr;
}

VolumeRecord& VolumeFor(const Bytes& id) {
    if (VolumeRecord* volume = FindVolume(id)) {
        return *volume;
    }
    S().volumes.push_back(VolumeRecord{id, u"", false, false});
    return S().volumes.back();
}

Entry* FindEntry(std::u16string_view link) {
    for (auto& entry : S().database) {
        if (SameName(entry.Link, link)) {
            return &entry;
        }
    }
    return nullptr;
}

bool VolumePresent(const Bytes& id) {
    VolumeRecord* volume = FindVolume(id);
    return volume != nullptr && volume->Arrived && DevicePresent(volume->DeviceName);
}

// True when the symbolic link in "\GLOBAL??" for `entry` is the one the mount manager made.
bool LinkIsOurs(const Entry& entry) {
    auto object = GlobalObject(GlobalName(entry.Link));
    return object && object->Kind == "link" && SameName(object->Target, entry.Target);
}

// The unique id of the volume that `name` designates: a device name a volume reported, a link in
// the database, or any name of the same device.
std::optional<Bytes> ResolveVolume(std::u16string_view name) {
    for (auto& volume : S().volumes) {
        if (SameName(volume.DeviceName, name)) {
            return volume.Id;
        }
    }
    if (Entry* entry = FindEntry(name)) {
        return entry->Id;
    }
    PDEVICE_OBJECT device = ReferenceDevice(name);
    if (device == nullptr) {
        return std::nullopt;
    }
    std::optional<Bytes> id;
    for (auto& volume : S().volumes) {
        PDEVICE_OBJECT other = volume.DeviceName.empty() ? nullptr : ReferenceDevice(volume.DeviceName);
        if (other != nullptr) {
            bool same = other == device;
            ObfDereferenceObject(other);
            if (same) {
                id = volume.Id;
                break;
            }
        }
    }
    ObfDereferenceObject(device);
    return id;
}

// True when another present volume uses `link`, or something that is not the mount manager's
// link has its name in "\GLOBAL??". A link recorded for a volume that is not present is free.
bool LinkTaken(std::u16string_view link, const Bytes& id) {
    Entry* entry = FindEntry(link);
    if (entry != nullptr && entry->Id == id) {
        return false;
    }
    if (entry != nullptr && VolumePresent(entry->Id)) {
        return true;
    }
    auto object = GlobalObject(GlobalName(link));
    if (!object) {
        return false;
    }
    return entry == nullptr || !LinkIsOurs(*entry);
}

std::optional<std::u16string> FirstFreeLetter(const Bytes& id) {
    for (char16_t letter = u'C'; letter <= u'Z'; letter++) {
        std::u16string link = std::u16string(kDosDevices) + letter + u":";
        if (!GlobalObject(GlobalName(link)) && !LinkTaken(link, id)) {
            return link;
        }
    }
    return std::nullopt;
}

// Drops a database entry and, when it is still there, the mount manager's symbolic link for it.
void DropEntry(std::u16string_view link) {
    auto found = std::find_if(S().database.begin(), S().database.end(),
                              [&](const Entry& entry) { return SameName(entry.Link, link); });
    if (found == S().database.end()) {
        return;
    }
    if (LinkIsOurs(*found)) {
        io::DeleteSymbolicLink(GlobalName(found->Link), nullptr);
    }
    S().database.erase(found);
}

// Makes `link` a symbolic link to `target` for volume `id` and records it. A stale link of the
// mount manager under that name (of this volume, or of one that is not present) is replaced;
// anything else there keeps the name. Returns false when no link was made.
bool MakeLink(std::u16string_view link, const Bytes& id, std::u16string_view target) {
    if (LinkTaken(link, id)) {
        return false;
    }
    Entry* entry = FindEntry(link);
    if (entry != nullptr && LinkIsOurs(*entry)) {
        io::DeleteSymbolicLink(GlobalName(entry->Link), nullptr);
    }
    if (!NT_SUCCESS(io::CreateSymbolicLink(GlobalName(link), target, nullptr))) {
        return false;
    }
    if (entry != nullptr) {
        entry->Id = id;
        entry->Target = std::u16string(target);
    } else {
        S().database.push_back(Entry{std::u16string(link), id, std::u16string(target)});
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Requests to a volume's device

// The volume's device opened directly, as the mount manager keeps it for its requests.
struct Target {
    PFILE_OBJECT File = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() {
        if (File != nullptr) {
            ObfDereferenceObject(File);
        }
    }
};

NTSTATUS Open(std::u16string_view name, Target* target) {
    std::u16string copy(name);
    UNICODE_STRING unicode;
    unicode.Buffer = reinterpret_cast<PWSTR>(copy.data());
    unicode.Length = static_cast<USHORT>(copy.size() * sizeof(WCHAR));
    unicode.MaximumLength = unicode.Length;
    return IoGetDeviceObjectPointer(&unicode, FILE_READ_ATTRIBUTES, &target->File, &target->Device);
}

struct Answer {
    NTSTATUS Status;
    ULONG_PTR Information;
};

// One kernel-mode device-control request on the kept file object, waited for.
Answer Send(const Target& target, ULONG code, const void* input, ULONG inputLength, void* output,
            ULONG outputLength) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, target.Device, const_cast<void*>(input), inputLength, output,
                                             outputLength, FALSE, &done, &io);
    if (irp == nullptr) {
        return Answer{STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    IoGetNextIrpStackLocation(irp)->FileObject = target.File;
    NTSTATUS status = IoCallDriver(target.Device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return Answer{status, io.Information};
}

// A variable-length query: `header` bytes first, then room for the length the device gave (the
// USHORT at `lengthAt`, counting the bytes at `dataAt`). Returns the record, cut to its data.
NTSTATUS QueryVariable(const Target& target, ULONG code, ULONG header, ULONG lengthAt, ULONG dataAt, Bytes* record) {
    auto length = [&](const Bytes& buffer) {
        USHORT value;
        std::memcpy(&value, buffer.data() + lengthAt, sizeof(value));
        return value;
    };
    Bytes buffer(header, 0);
    Answer answer = Send(target, code, nullptr, 0, buffer.data(), header);
    if (answer.Status == STATUS_BUFFER_OVERFLOW) {
        if (answer.Information < lengthAt + sizeof(USHORT)) {
            return STATUS_UNSUCCESSFUL;
        }
        buffer.assign(header + length(buffer), 0);
        answer = Send(target, code, nullptr, 0, buffer.data(), static_cast<ULONG>(buffer.size()));
    }
    if (answer.Status != STATUS_SUCCESS) {
        return NT_ERROR(answer.Status) ? answer.Status : STATUS_UNSUCCESSFUL;
    }
    if (answer.Information < dataAt + ULONG_PTR(length(buffer)) || answer.Information > buffer.size()) {
        return STATUS_UNSUCCESSFUL;  // the answer does not hold what it says it holds
    }
    buffer.resize(dataAt + length(buffer));
    *record = std::move(buffer);
    return STATUS_SUCCESS;
}

// The device's MOUNTDEV_NAME and MOUNTDEV_UNIQUE_ID records.
NTSTATUS QueryNameRecord(const Target& target, Bytes* record) {
    return QueryVariable(target, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, sizeof(MOUNTDEV_NAME), 0,
                         offsetof(MOUNTDEV_NAME, Name), record);
}

NTSTATUS QueryUniqueIdRecord(const Target& target, Bytes* record) {
    return QueryVariable(target, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, sizeof(MOUNTDEV_UNIQUE_ID), 0,
                         offsetof(MOUNTDEV_UNIQUE_ID, UniqueId), record);
}

bool QueryFixed(const Target& target, ULONG code, void* output, ULONG size) {
    Answer answer = Send(target, code, nullptr, 0, output, size);
    return answer.Status == STATUS_SUCCESS && answer.Information >= size;
}

// LINK_CREATED / LINK_DELETED; their status is of no interest.
void Notify(const Target& target, ULONG code, std::u16string_view link) {
    Bytes input(offsetof(MOUNTDEV_NAME, Name) + link.size() * sizeof(WCHAR));
    auto length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    std::memcpy(input.data(), &length, sizeof(length));
    std::memcpy(input.data() + offsetof(MOUNTDEV_NAME, Name), link.data(), length);
    Send(target, code, input.data(), static_cast<ULONG>(input.size()), nullptr, 0);
}

// The unique-id change notification stays with a device that supports it until the id changes or
// the request is cancelled; it holds its own reference on the file object.
struct ChangeNotify {
    PFILE_OBJECT File;
    Bytes Input;  // MOUNTDEV_UNIQUE_ID of the current id
};

NTSTATUS NTAPI ChangeNotifyDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    auto* notify = static_cast<ChangeNotify*>(context);
    {
        std::lock_guard guard(S().lock);
        auto& list = S().changeNotifies;
        list.erase(std::remove(list.begin(), list.end(), irp), list.end());
    }
    IoFreeIrp(irp);
    ObfDereferenceObject(notify->File);
    delete notify;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SendChangeNotify(const Target& target, const Bytes& id) {
    PIRP irp = IoAllocateIrp(target.Device->StackSize, FALSE);
    if (irp == nullptr) {
        return;  // the volume is named all the same; it only hears of nothing
    }
    auto* notify = new ChangeNotify{target.File, Bytes(offsetof(MOUNTDEV_UNIQUE_ID, UniqueId) + id.size())};
    auto length = static_cast<USHORT>(id.size());
    std::memcpy(notify->Input.data(), &length, sizeof(length));
    std::memcpy(notify->Input.data() + offsetof(MOUNTDEV_UNIQUE_ID, UniqueId), id.data(), id.size());
    ObfReferenceObject(target.File);
    irp->AssociatedIrp.SystemBuffer = notify->Input.data();
    irp->Flags = IRP_BUFFERED_IO;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = target.File;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY;
    next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(notify->Input.size());
    IoSetCompletionRoutine(irp, ChangeNotifyDone, notify, TRUE, TRUE, TRUE);
    {
        std::lock_guard guard(S().lock);
        S().changeNotifies.push_back(irp);
    }
    IoCallDriver(target.Device, irp);
}

// ---------------------------------------------------------------------------------------------
// The requests

NTSTATUS VolumeArrival(std::u16string_view targetName) {
    Target target;
    NTSTATUS status = Open(targetName, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Bytes record;
    status = QueryNameRecord(target, &record);
    if (NT_SUCCESS(status) && record.size() == offsetof(MOUNTDEV_NAME, Name)) {
        status = STATUS_UNSUCCESSFUL;  // an empty name names nothing
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string deviceName =
        TextAt(record, offsetof(MOUNTDEV_NAME, Name), record.size() - offsetof(MOUNTDEV_NAME, Name));

    status = QueryUniqueIdRecord(target, &record);
    if (!NT_SUCCESS(status) || record.size() == offsetof(MOUNTDEV_UNIQUE_ID, UniqueId)) {
        // Kept for IOCTL_MOUNTMGR_CHECK_UNPROCESSED_VOLUMES; the arrival itself went well.
        std::lock_guard guard(S().lock);
        auto& list = S().unprocessed;
        if (std::none_of(list.begin(), list.end(), [&](const auto& name) { return SameName(name, targetName); })) {
            list.emplace_back(targetName);
        }
        return STATUS_SUCCESS;
    }
    Bytes id(record.begin() + offsetof(MOUNTDEV_UNIQUE_ID, UniqueId), record.end());

    MOUNTDEV_STABLE_GUID stable{};
    bool hasStableGuid = QueryFixed(target, IOCTL_MOUNTDEV_QUERY_STABLE_GUID, &stable, sizeof(stable));
    ULONG64 gptAttributes = 0;
    if (!QueryFixed(target, kGetGptAttributes, &gptAttributes, sizeof(gptAttributes))) {
        gptAttributes = 0;
    }
    std::optional<std::u16string> suggested;
    bool onlyWithoutOtherLinks = false;
    if (NT_SUCCESS(QueryVariable(target, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME,
                                 sizeof(MOUNTDEV_SUGGESTED_LINK_NAME),
                                 offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, NameLength),
                                 offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name), &record))) {
        std::u16string name = TextAt(record, offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name),
                                     record.size() - offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name));
        if (IsDriveLetter(name)) {
            suggested = name;
            onlyWithoutOtherLinks = record[0] != 0;
        }
    }

    std::vector<std::u16string> links;
    {
        std::lock_guard guard(S().lock);
        auto& list = S().unprocessed;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& name) { return SameName(name, targetName); }),
                   list.end());
        // A device name belongs to one volume: a volume that was there before under it is gone.
        for (auto& volume : S().volumes) {
            if (volume.Id != id && SameName(volume.DeviceName, deviceName)) {
                volume.Arrived = false;
            }
        }
        VolumeRecord& volume = VolumeFor(id);
        volume.DeviceName = deviceName;
        volume.Arrived = true;
        std::vector<std::u16string> names;
        std::vector<std::u16string> letters;
        for (auto& entry : S().database) {
            if (entry.Id == id) {
                (IsDriveLetter(entry.Link) ? letters : names).push_back(entry.Link);
            }
        }
        bool known = !names.empty() || !letters.empty();
        if (names.empty()) {
            names.push_back(VolumeName(hasStableGuid ? stable.StableGuid : GeneratedGuid(++S().generatedGuids)));
        }
        bool letterSuppressed = (gptAttributes & (kGptNoDriveLetter | kGptHidden)) != 0;
        if (suggested && !letterSuppressed && !(onlyWithoutOtherLinks && !letters.empty()) &&
            !LinkTaken(*suggested, id)) {
            // The suggestion replaces a letter the database held for the volume.
            for (auto& letter : letters) {
                if (!SameName(letter, *suggested)) {
                    DropEntry(letter);
                }
            }
            letters = {*suggested};
        } else if (!known && S().automatic && !letterSuppressed && !volume.NoAutomaticLetter) {
            if (auto letter = FirstFreeLetter(id)) {
                letters.push_back(*letter);
            }
        }
        // The links are made at once, under the lock that chose them, so that a volume arriving
        // at the same time cannot choose them too; the volume hears of them afterwards, in order.
        for (const auto& link : names) {
            if (MakeLink(link, id, deviceName)) {
                links.push_back(link);
            }
        }
        for (const auto& link : letters) {
            if (MakeLink(link, id, deviceName)) {
                links.push_back(link);
            }
        }
    }
    for (const auto& link : links) {
        Notify(target, IOCTL_MOUNTDEV_LINK_CREATED, link);
    }
    SendChangeNotify(target, id);
    return STATUS_SUCCESS;
}

// A counted name inside a request's input; false when it does not lie inside.
bool NameIn(const UCHAR* input, ULONG inputLength, ULONG offset, USHORT length, std::u16string* name) {
    if (ULONG64(offset) + length > inputLength || length % sizeof(WCHAR) != 0) {
        return false;
    }
    name->assign(length / sizeof(WCHAR), u'\0');
    std::memcpy(name->data(), input + offset, length);
    return true;
}

NTSTATUS CreatePoint(const UCHAR* input, ULONG inputLength) {
    MOUNTMGR_CREATE_POINT_INPUT point;
    if (inputLength < sizeof(point)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&point, input, sizeof(point));
    std::u16string link;
    std::u16string device;
    if (point.SymbolicLinkNameLength == 0 || point.DeviceNameLength == 0 ||
        !NameIn(input, inputLength, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength, &link) ||
        !NameIn(input, inputLength, point.DeviceNameOffset, point.DeviceNameLength, &device)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsDriveLetter(link) && !IsVolumeName(link)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::optional<Bytes> id;
    {
        std::lock_guard guard(S().lock);
        id = ResolveVolume(device);
    }
    if (!id) {
        // A volume that never arrived: its unique id comes from the device itself.
        Target target;
        NTSTATUS status = Open(device, &target);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Bytes name;
        status = QueryNameRecord(target, &name);
        Bytes unique;
        if (NT_SUCCESS(status)) {
            status = QueryUniqueIdRecord(target, &unique);
        }
        if (NT_SUCCESS(status) && (name.size() == offsetof(MOUNTDEV_NAME, Name) ||
                                   unique.size() == offsetof(MOUNTDEV_UNIQUE_ID, UniqueId))) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        id = Bytes(unique.begin() + offsetof(MOUNTDEV_UNIQUE_ID, UniqueId), unique.end());
        std::lock_guard guard(S().lock);
        VolumeRecord& volume = VolumeFor(*id);
        if (!volume.Arrived) {
            volume.DeviceName =
                TextAt(name, offsetof(MOUNTDEV_NAME, Name), name.size() - offsetof(MOUNTDEV_NAME, Name));
        }
    }
    std::u16string deviceName;
    bool notify = false;
    {
        std::lock_guard guard(S().lock);
        VolumeRecord& volume = VolumeFor(*id);
        Entry* entry = FindEntry(link);
        if (entry != nullptr && entry->Id == *id) {
            return STATUS_OBJECT_NAME_COLLISION;  // it has that link already
        }
        if (IsDriveLetter(link)) {
            for (auto& other : S().database) {
                if (other.Id == *id && IsDriveLetter(other.Link)) {
                    return STATUS_INVALID_PARAMETER;  // one drive letter per volume
                }
            }
        }
        if (!MakeLink(link, *id, volume.DeviceName)) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        deviceName = volume.DeviceName;
        notify = volume.Arrived;
    }
    Target target;
    if (notify && NT_SUCCESS(Open(deviceName, &target))) {
        Notify(target, IOCTL_MOUNTDEV_LINK_CREATED, link);
    }
    return STATUS_SUCCESS;
}

enum class PointsAction { Query, Delete, DeleteDatabaseOnly };

// IOCTL_MOUNTMGR_QUERY_POINTS and the deletions, which answer what they select the same way.
NTSTATUS Points(PIRP irp, PointsAction action) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    MOUNTMGR_MOUNT_POINT point;
    if (inputLength < sizeof(point) || outputLength < sizeof(MOUNTMGR_MOUNT_POINTS)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&point, buffer, sizeof(point));
    std::u16string link;
    std::u16string device;
    Bytes id;
    if (point.SymbolicLinkNameLength != 0 &&
        (point.SymbolicLinkNameOffset % sizeof(WCHAR) != 0 ||
         !NameIn(buffer, inputLength, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength, &link))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (point.DeviceNameLength != 0 &&
        (point.DeviceNameOffset % sizeof(WCHAR) != 0 ||
         !NameIn(buffer, inputLength, point.DeviceNameOffset, point.DeviceNameLength, &device))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (point.UniqueIdLength != 0) {
        if (ULONG64(point.UniqueIdOffset) + point.UniqueIdLength > inputLength) {
            return STATUS_INVALID_PARAMETER;
        }
        id.assign(buffer + point.UniqueIdOffset, buffer + point.UniqueIdOffset + point.UniqueIdLength);
    }

    struct Selected {
        Entry Link;
        std::u16string DeviceName;
    };
    std::vector<Selected> selected;
    {
        std::lock_guard guard(S().lock);
        std::optional<Bytes> volume;
        if (!device.empty()) {
            volume = ResolveVolume(device);
            if (!volume) {
                return STATUS_INVALID_PARAMETER;
            }
        }
        if (!id.empty()) {
            if (FindVolume(id) == nullptr || (volume && *volume != id)) {
                return STATUS_INVALID_PARAMETER;
            }
            volume = id;
        }
        for (auto& entry : S().database) {
            bool chosen = link.empty() ? (!volume || entry.Id == *volume)
                                       : SameName(entry.Link, link) && (!volume || entry.Id == *volume);
            if (chosen) {
                VolumeRecord* owner = FindVolume(entry.Id);
                selected.push_back(Selected{entry, owner != nullptr ? owner->DeviceName : entry.Target});
            }
        }
        if (!link.empty() && !volume && selected.empty()) {
            return STATUS_INVALID_PARAMETER;  // a link the mount manager does not know
        }
    }

    // The answer: the entries, then each one's link name, unique id and device name, each piece
    // starting at an even offset.
    auto even = [](size_t bytes) { return (bytes + 1) & ~size_t(1); };
    size_t size = offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) + selected.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    for (auto& one : selected) {
        size += even(one.Link.Link.size() * sizeof(WCHAR)) + even(one.Link.Id.size()) +
                even(one.DeviceName.size() * sizeof(WCHAR));
    }
    if (size > 0xFFFFFFFFu) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(buffer, 0, outputLength);
    auto* points = reinterpret_cast<PMOUNTMGR_MOUNT_POINTS>(buffer);
    points->Size = static_cast<ULONG>(size);
    if (outputLength < size) {
        // Nothing is deleted: the caller asks again with room for the answer.
        irp->IoStatus.Information = sizeof(MOUNTMGR_MOUNT_POINTS);
        return STATUS_BUFFER_OVERFLOW;
    }
    points->NumberOfMountPoints = static_cast<ULONG>(selected.size());
    size_t at = offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) + selected.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    auto put = [&](const void* data, size_t bytes) {
        auto offset = static_cast<ULONG>(at);
        if (bytes != 0) {
            std::memcpy(buffer + at, data, bytes);
        }
        at += even(bytes);
        return offset;
    };
    for (size_t i = 0; i < selected.size(); i++) {
        MOUNTMGR_MOUNT_POINT entry{};
        const auto& one = selected[i];
        entry.SymbolicLinkNameLength = static_cast<USHORT>(one.Link.Link.size() * sizeof(WCHAR));
        entry.SymbolicLinkNameOffset = put(one.Link.Link.data(), entry.SymbolicLinkNameLength);
        entry.UniqueIdLength = static_cast<USHORT>(one.Link.Id.size());
        entry.UniqueIdOffset = put(one.Link.Id.data(), entry.UniqueIdLength);
        entry.DeviceNameLength = static_cast<USHORT>(one.DeviceName.size() * sizeof(WCHAR));
        entry.DeviceNameOffset = put(one.DeviceName.data(), entry.DeviceNameLength);
        std::memcpy(buffer + offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) + i * sizeof(MOUNTMGR_MOUNT_POINT), &entry,
                    sizeof(entry));
    }
    irp->IoStatus.Information = size;
    if (action == PointsAction::Query) {
        return STATUS_SUCCESS;
    }

    // Deleting exactly a volume's drive letter (nothing but the letter named) also keeps the
    // volume from getting an automatic letter again.
    bool letterOnly = IsDriveLetter(link) && device.empty() && id.empty();
    std::vector<std::pair<Bytes, std::unique_ptr<Target>>> opened;
    for (auto& one : selected) {
        bool deleted = false;
        std::u16string notifyDevice;
        {
            std::lock_guard guard(S().lock);
            Entry* entry = FindEntry(one.Link.Link);
            if (entry != nullptr && entry->Id == one.Link.Id) {
                deleted = true;
                VolumeRecord* owner = FindVolume(entry->Id);
                if (action == PointsAction::DeleteDatabaseOnly) {
                    S().database.erase(S().database.begin() + (entry - S().database.data()));
                } else {
                    DropEntry(entry->Link);
                    if (letterOnly && owner != nullptr) {
                        owner->NoAutomaticLetter = true;
                    }
                    if (owner != nullptr && owner->Arrived) {
                        notifyDevice = owner->DeviceName;
                    }
                }
            }
        }
        if (!deleted || notifyDevice.empty()) {
            continue;
        }
        auto found =
            std::find_if(opened.begin(), opened.end(), [&](const auto& pair) { return pair.first == one.Link.Id; });
        if (found == opened.end()) {
            auto target = std::make_unique<Target>();
            if (!NT_SUCCESS(Open(notifyDevice, target.get()))) {
                target.reset();
            }
            opened.emplace_back(one.Link.Id, std::move(target));
            found = opened.end() - 1;
        }
        if (found->second) {
            Notify(*found->second, IOCTL_MOUNTDEV_LINK_DELETED, one.Link.Link);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckUnprocessedVolumes() {
    std::vector<std::u16string> names;
    {
        std::lock_guard guard(S().lock);
        names = S().unprocessed;
    }
    for (const auto& name : names) {
        VolumeArrival(name);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The driver

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI DispatchOpenClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (location->MajorFunction == IRP_MJ_CREATE) {
        if ((location->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0) {
            status = STATUS_NOT_A_DIRECTORY;
        } else if (location->FileObject->FileName.Length != 0) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;  // the device holds no files
        } else {
            irp->IoStatus.Information = FILE_OPENED;
        }
    }
    return Complete(irp, status);
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
    auto* input = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    irp->IoStatus.Information = 0;
    NTSTATUS status;
    switch (location->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION: {
            USHORT length = 0;
            if (inputLength >= sizeof(MOUNTMGR_TARGET_NAME)) {
                std::memcpy(&length, input, sizeof(length));
            }
            std::u16string name;
            if (inputLength < sizeof(MOUNTMGR_TARGET_NAME) ||
                !NameIn(input, inputLength, offsetof(MOUNTMGR_TARGET_NAME, DeviceName), length, &name)) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                status = VolumeArrival(name);
            }
            break;
        }
        case IOCTL_MOUNTMGR_CREATE_POINT:
            status = CreatePoint(input, inputLength);
            break;
        case IOCTL_MOUNTMGR_QUERY_POINTS:
            status = Points(irp, PointsAction::Query);
            break;
        case IOCTL_MOUNTMGR_DELETE_POINTS:
            status = Points(irp, PointsAction::Delete);
            break;
        case IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY:
            status = Points(irp, PointsAction::DeleteDatabaseOnly);
            break;
        case IOCTL_MOUNTMGR_CHECK_UNPROCESSED_VOLUMES:
            status = CheckUnprocessedVolumes();
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    if (NT_ERROR(status)) {
        irp->IoStatus.Information = 0;
    }
    return Complete(irp, status);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    NTSTATUS status = IoCreateDevice(driver, 0, &name, MOUNTMGRCONTROLTYPE, FILE_DEVICE_SECURE_OPEN, FALSE, &gDevice);
    if (NT_SUCCESS(status)) {
        gDevice->Flags |= DO_BUFFERED_IO;
    }
    return status;
}

}  // namespace

PDEVICE_OBJECT Device() {
    static std::once_flag started;
    std::call_once(started, [] {
        auto loaded = drivers::Load(reinterpret_cast<PCWSTR>(u"MountMgr"), DriverEntry, false);
        if (!NT_SUCCESS(loaded.Status)) {
            verifier::BugCheck(0, "the mount manager could not start", ULONG_PTR(ULONG(loaded.Status)));
        }
    });
    return gDevice;
}

std::vector<DatabaseEntry> Database() {
    std::lock_guard guard(S().lock);
    std::vector<DatabaseEntry> entries;
    for (auto& entry : S().database) {
        entries.push_back(DatabaseEntry{entry.Link, entry.Id, entry.Target});
    }
    return entries;
}

std::vector<Volume> Volumes() {
    std::lock_guard guard(S().lock);
    std::vector<Volume> volumes;
    for (auto& record : S().volumes) {
        Volume volume{record.DeviceName, record.Id, record.Arrived, record.NoAutomaticLetter, {}};
        for (auto& entry : S().database) {
            if (entry.Id == record.Id) {
                volume.Links.push_back(entry.Link);
            }
        }
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

std::vector<std::u16string> LinksOf(std::u16string_view deviceName) {
    for (auto& volume : Volumes()) {
        if (SameName(volume.DeviceName, deviceName)) {
            return volume.Links;
        }
    }
    return {};
}

std::vector<std::u16string> UnprocessedVolumes() {
    std::lock_guard guard(S().lock);
    return S().unprocessed;
}

void SetAutomaticDriveLetters(bool enabled) {
    std::lock_guard guard(S().lock);
    S().automatic = enabled;
}

void Reset() {
    std::vector<PIRP> notifies;
    {
        std::lock_guard guard(S().lock);
        for (auto& entry : S().database) {
            if (LinkIsOurs(entry)) {
                io::DeleteSymbolicLink(GlobalName(entry.Link), nullptr);
            }
        }
        S().database.clear();
        S().volumes.clear();
        S().unprocessed.clear();
        S().generatedGuids = 0;
        S().automatic = true;
        // Held under the lock: their completion takes them off the list before freeing them.
        for (PIRP irp : S().changeNotifies) {
            io::HoldIrp(irp);
            notifies.push_back(irp);
        }
    }
    for (PIRP irp : notifies) {
        io::CancelHeldIrp(irp);
    }
}

}  // namespace platform::mountmgr

namespace platform::io {

bool IsMountManagerLink(std::u16string_view name, std::u16string_view target) {
    std::lock_guard guard(mountmgr::S().lock);
    for (auto& entry : mountmgr::S().database) {
        if (mountmgr::SameName(mountmgr::GlobalName(entry.Link), name) && mountmgr::SameName(entry.Target, target)) {
            return true;
        }
    }
    return false;
}

}  // namespace platform::io
