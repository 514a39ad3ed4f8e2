// The mount manager as a volume's driver and its disk-like device see it: volume arrival (the
// direct open, the two-step queries, the links and the notices in their order), the choice of a
// drive letter, mount-point creation, queries and deletion with their selections and refusals,
// re-entry from a notice, and concurrent arrivals.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mountmgr.h"
#include "platform/objects.h"
#include "platform/threads.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::CreateLink;
using vintafs::test::CreateNamedDevice;
using vintafs::test::DeleteLink;
using vintafs::test::KernelTest;
using vintafs::test::TestDriver;
using vintafs::test::Unicode;

using Bytes = std::vector<UCHAR>;

constexpr ULONG kGetGptAttributes = 0x00560038;  // IOCTL_VOLUME_GET_GPT_ATTRIBUTES
// Disk 0 reports this attribute word in the case of a volume that wants no drive letter; with it
// set, the volume ends with no letter even though it suggests one.
constexpr ULONG64 kGptNoDriveLetter = 0x8000000000000000ull;
// Number of disk devices the fixture makes, \Device\MmDisk0 to \Device\MmDisk3; the concurrency
// test has all of them arrive at once.
constexpr int kDisks = 4;

// Keeps the low byte of each code unit, so only the plain ASCII names and ids used here come
// through unchanged.
std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

// Widens each byte to one code unit, the inverse of Narrow for ASCII text.
std::u16string Wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// The bytes of the text without a terminator: IdOf("disk-0") is 6 bytes, the 6 in the expected
// "id/10".
Bytes IdOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Completes with the given status and Information and returns the status, so a handler can return
// it as its dispatch result.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A volume name the mount manager generated: the n-th of the run.
std::u16string Generated(int n) {
    char text[64];
    std::snprintf(text, sizeof(text), "\\??\\Volume{%08x-0000-4000-8000-000000000000}", n);
    return Wide(text);
}

// Every name in \GLOBAL?? with what it points at.
std::map<std::string, std::string> GlobalLinks() {
    std::map<std::string, std::string> links;
    for (const auto& object : platform::objects::List("\\GLOBAL??")) {
        // The system's own links (to the directory itself, to MUP) are not the mount manager's.
        if (object.Kind == "link" && object.Name != "\\GLOBAL??\\Global" && object.Name != "\\GLOBAL??\\UNC") {
            links[object.Name] = object.Target;
        }
    }
    return links;
}

// ---------------------------------------------------------------------------------------------
// A disk-like device that answers the mount manager's queries as scripted and records what it
// was sent.

struct Suggestion {
    // What IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME answers with: the link name, and a flag
    // DiskControl writes as the record's first byte, asking that the name be used only when the
    // volume has no other links.
    std::u16string Name;
    bool OnlyWithoutOtherLinks = false;
};

// Per-disk script that DiskControl reads on every request; a test sets a field before the request
// that should see it.
struct DiskScript {
    std::u16string Name;                 // the device name it reports
    std::optional<Bytes> UniqueId;       // none: the query fails
    NTSTATUS NameFailure = STATUS_SUCCESS;  // an error: the device-name query fails with it
    // An absent Suggest, StableGuid or Gpt makes that query fail with Unsupported, as any query
    // the device does not know does.
    std::optional<Suggestion> Suggest;
    std::optional<GUID> StableGuid;
    std::optional<ULONG64> Gpt;
    NTSTATUS Unsupported = STATUS_INVALID_DEVICE_REQUEST;  // its answer to what it does not support
    bool AnswerPending = false;          // every answer is reported through STATUS_PENDING
    // Called with a deleted link's name after the notice is logged but before its request
    // completes, so a test can send the mount manager new requests from inside the notice.
    std::function<void(std::u16string_view)> OnLinkDeleted;
};

// What the device saw, as text: "create", "cleanup", "close", "name/4" (a query and its output
// length), "created \??\X" and "deleted \??\X" (notices), "notify" (the change notification).
struct DiskLog {
    std::vector<std::string> Events;
    std::vector<PFILE_OBJECT> Files;          // the file object of each event
    std::vector<KPROCESSOR_MODE> Modes;
    std::vector<bool> LinkThere;              // notices: their link was in \GLOBAL?? when they came
};

// Answers a variable-length query the way the records are documented: too small for the fixed
// part fails, too small for the data overflows with the length filled in.
NTSTATUS AnswerVariable(PIRP irp, ULONG header, ULONG lengthAt, ULONG dataAt, const Bytes& front, const void* data,
                        USHORT length, ULONG_PTR* information) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (out < header) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The whole output is zeroed first, so padding and bytes past the data read as zero.
    std::memset(buffer, 0, out);
    if (!front.empty()) {
        std::memcpy(buffer, front.data(), front.size());
    }
    std::memcpy(buffer + lengthAt, &length, sizeof(length));
    // An overflow is a warning, not an error, so DiskControl keeps the Information of header
    // bytes, and the caller reads the needed length from the record it got.
    if (out < dataAt + length) {
        *information = header;
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer + dataAt, data, length);
    *information = dataAt + length;
    return STATUS_SUCCESS;
}

// Reads the name a link notice carries in its input MOUNTDEV_NAME; an input shorter than the
// record is logged as "(short)" instead.
std::u16string NoticeName(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    auto* name = static_cast<PMOUNTDEV_NAME>(irp->AssociatedIrp.SystemBuffer);
    if (location->Parameters.DeviceIoControl.InputBufferLength < sizeof(MOUNTDEV_NAME)) {
        return u"(short)";
    }
    return std::u16string(reinterpret_cast<const char16_t*>(name->Name), name->NameLength / sizeof(WCHAR));
}

// ---------------------------------------------------------------------------------------------
// The fixture: kDisks disk devices \Device\MmDisk0..3 of one driver, each reporting its own name
// and unique id "disk-<n>", with nothing else to offer until the test says so.

struct Point {
    // One mount point as the tests compare it: link name, unique id bytes and device name as text;
    // == compares all three.
    std::string Link;
    Bytes Id;
    std::string Device;
    bool operator==(const Point&) const = default;
};

// Lets gtest print a Point in failure messages, with the id shown as text.
std::ostream& operator<<(std::ostream& out, const Point& point) {
    return out << "{" << point.Link << ", " << std::string(point.Id.begin(), point.Id.end()) << ", " << point.Device
               << "}";
}

// Loads one driver with kDisks devices: create, cleanup and close are logged and succeed, and
// device controls go to DiskControl. TearDown resets the mount manager, so links from one test
// don't reach the next.
class MountManagerTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The scripts are filled before the load, so each device can answer its queries from the
        // moment it exists.
        for (int i = 0; i < kDisks; i++) {
            scripts_[i].Name = DiskName(i);
            scripts_[i].UniqueId = IdOf("disk-" + std::to_string(i));
        }
        driver_.Entry = [this](PDRIVER_OBJECT driver) {
            for (int i = 0; i < kDisks; i++) {
                disks_[i] = CreateNamedDevice(driver, DiskName(i), FILE_DEVICE_DISK);
                // A device that can't be made fails the driver load, which SetUp asserts on.
                if (disks_[i] == nullptr) {
                    return STATUS_UNSUCCESSFUL;
                }
            }
            return STATUS_SUCCESS;
        };
        for (UCHAR major : {UCHAR(IRP_MJ_CREATE), UCHAR(IRP_MJ_CLEANUP), UCHAR(IRP_MJ_CLOSE)}) {
            driver_.Handlers[major] = [this](PDEVICE_OBJECT device, PIRP irp) {
                PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
                // Indexed by major function: IRP_MJ_CREATE is 0 and IRP_MJ_CLOSE is 2; cleanup's
                // code lies past this table and is named by the test in front of it.
                static const char* names[] = {"create", "", "close"};
                Log(device, location->MajorFunction == IRP_MJ_CLEANUP ? "cleanup" : names[location->MajorFunction],
                    irp);
                // A create reports FILE_OPENED in Information; cleanup and close report 0.
                return Complete(irp, STATUS_SUCCESS, location->MajorFunction == IRP_MJ_CREATE ? FILE_OPENED : 0);
            };
        }
        driver_.Handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT device, PIRP irp) {
            return DiskControl(device, irp);
        };
        ASSERT_EQ(driver_.Load(u"MmDisks"), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The volumes' links go before their devices do.
        platform::mountmgr::Reset();
        // Change notifications a test kept pending are completed as cancelled, so the mount
        // manager's opens of the disks end before the driver unloads.
        for (PIRP irp : parkedNotifies_) {
            Complete(irp, STATUS_CANCELLED);
        }
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }

    static std::u16string DiskName(int i) { return u"\\Device\\MmDisk" + Wide(std::to_string(i)); }
    static std::string Disk(int i) { return Narrow(DiskName(i)); }

    // The fixture index of a device, or -1 for one that isn't among the disks.
    int IndexOf(PDEVICE_OBJECT device) const {
        for (int i = 0; i < kDisks; i++) {
            if (disks_[i] == device) {
                return i;
            }
        }
        return -1;
    }

    // Appends one event with the file object and requestor mode of the request; linkThere is
    // passed only for link notices.
    void Log(PDEVICE_OBJECT device, std::string event, PIRP irp, bool linkThere = false) {
        DiskLog& log = logs_[IndexOf(device)];
        log.Events.push_back(std::move(event));
        log.Files.push_back(IoGetCurrentIrpStackLocation(irp)->FileObject);
        log.Modes.push_back(irp->RequestorMode);
        log.LinkThere.push_back(linkThere);
    }

    // Answers a device control from the disk's script, logging it first as "<query>/<output
    // length>". status starts as Unsupported, so a query the script has no answer for, or whose
    // output is too small for a GUID or attribute word, fails with it. Errors clear Information; a
    // link-deleted callback runs before completion.
    NTSTATUS DiskControl(PDEVICE_OBJECT device, PIRP irp) {
        int index = IndexOf(device);
        DiskScript& script = scripts_[index];
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
        ULONG_PTR information = 0;
        NTSTATUS status = script.Unsupported;
        std::function<void()> after;
        switch (code) {
            case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
                Log(device, "name/" + std::to_string(out), irp);
                status = script.NameFailure;
                if (status == STATUS_SUCCESS) {
                    // NameLength is the record's first field, so its offset is 0; the name starts
                    // at offsetof(MOUNTDEV_NAME, Name).
                    status = AnswerVariable(irp, sizeof(MOUNTDEV_NAME), 0, offsetof(MOUNTDEV_NAME, Name), {},
                                            script.Name.data(), USHORT(script.Name.size() * sizeof(WCHAR)),
                                            &information);
                }
                break;
            case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
                // Two steps like the name: "id/4" learns the length, then "id/10" gets the 6 bytes
                // of "disk-<n>".
                Log(device, "id/" + std::to_string(out), irp);
                if (script.UniqueId) {
                    status = AnswerVariable(irp, sizeof(MOUNTDEV_UNIQUE_ID), 0, offsetof(MOUNTDEV_UNIQUE_ID, UniqueId),
                                            {}, script.UniqueId->data(), USHORT(script.UniqueId->size()),
                                            &information);
                }
                break;
            case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
                Log(device, "suggest/" + std::to_string(out), irp);
                if (script.Suggest) {
                    // The record starts with the flag byte, so the length field sits at its own
                    // offset rather than 0, and the first query, of 6 bytes, learns the length
                    // from it.
                    status = AnswerVariable(
                        irp, sizeof(MOUNTDEV_SUGGESTED_LINK_NAME), offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, NameLength),
                        offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name), {UCHAR(script.Suggest->OnlyWithoutOtherLinks)},
                        script.Suggest->Name.data(), USHORT(script.Suggest->Name.size() * sizeof(WCHAR)),
                        &information);
                }
                break;
            case IOCTL_MOUNTDEV_QUERY_STABLE_GUID:
                Log(device, "guid/" + std::to_string(out), irp);
                // Fixed-size answers: an output under 16 bytes is answered as unsupported, not as
                // too small.
                if (script.StableGuid && out >= sizeof(GUID)) {
                    std::memcpy(irp->AssociatedIrp.SystemBuffer, &*script.StableGuid, sizeof(GUID));
                    information = sizeof(GUID);
                    status = STATUS_SUCCESS;
                }
                break;
            case kGetGptAttributes:
                Log(device, "gpt/" + std::to_string(out), irp);
                if (script.Gpt && out >= sizeof(ULONG64)) {
                    std::memcpy(irp->AssociatedIrp.SystemBuffer, &*script.Gpt, sizeof(ULONG64));
                    information = sizeof(ULONG64);
                    status = STATUS_SUCCESS;
                }
                break;
            case IOCTL_MOUNTDEV_LINK_CREATED:
            case IOCTL_MOUNTDEV_LINK_DELETED: {
                std::u16string name = NoticeName(irp);
                bool created = code == IOCTL_MOUNTDEV_LINK_CREATED;
                std::string global = "\\GLOBAL??\\" + Narrow(name.substr(name.find(u'\\', 1) + 1));
                // Whether that link already existed when the notice came is logged with it, for
                // the arrival test's order check.
                Log(device, (created ? "created " : "deleted ") + Narrow(name), irp, GlobalLinks().count(global) != 0);
                if (!created && script.OnLinkDeleted) {
                    // The script is captured by reference and the name by value; the callback runs
                    // below, after logging and before the notice completes.
                    after = [&script, name] { script.OnLinkDeleted(name); };
                }
                status = STATUS_SUCCESS;
                break;
            }
            case IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY:
                Log(device, "notify", irp);
                // A kept notification stays pending, held by the disk; otherwise the break leaves
                // status at Unsupported and it fails at once.
                if (keepNotifies_) {
                    IoMarkIrpPending(irp);
                    parkedNotifies_.push_back(irp);
                    return STATUS_PENDING;
                }
                break;
            default:
                // Any other code is logged by number and fails with Unsupported.
                Log(device, "code " + std::to_string(code), irp);
                break;
        }
        if (after) {
            after();
        }
        // Only errors lose Information; STATUS_BUFFER_OVERFLOW is a warning and keeps the header
        // length AnswerVariable set.
        if (NT_ERROR(status)) {
            information = 0;
        }
        // The request is completed here either way; returning STATUS_PENDING means the caller must
        // take the result from the completed request, not from the return.
        if (script.AnswerPending) {
            IoMarkIrpPending(irp);
            Complete(irp, status, information);
            return STATUS_PENDING;
        }
        return Complete(irp, status, information);
    }

    // A request to the mount manager, as a volume's driver sends it.
    struct Reply {
        NTSTATUS Status;
        IO_STATUS_BLOCK Io;
        Bytes Output;
    };
    // Opens the mount manager by name, sends one buffered device control with the input and
    // outputLength bytes of output, and, when the call pends, waits on the event and takes the
    // status from the status block. The output is pre-filled with 0xEE and the status block with a
    // failure and a non-zero Information, so a test can see what was written.
    Reply Send(ULONG code, Bytes input, ULONG outputLength = 0) {
        UNICODE_STRING name = Unicode(reinterpret_cast<const char16_t*>(MOUNTMGR_DEVICE_NAME));
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (!NT_SUCCESS(status)) {
            return Reply{status, {}, {}};
        }
        Reply reply{STATUS_UNSUCCESSFUL, {{STATUS_UNSUCCESSFUL}, 0xDEAD}, Bytes(outputLength, 0xEE)};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, input.empty() ? nullptr : input.data(),
                                                 ULONG(input.size()), outputLength ? reply.Output.data() : nullptr,
                                                 outputLength, FALSE, &done, &reply.Io);
        EXPECT_NE(irp, nullptr);
        reply.Status = IoCallDriver(device, irp);
        if (reply.Status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            reply.Status = reply.Io.Status;
        }
        // Releasing the file object ends this request's open of the mount manager.
        ObDereferenceObject(file);
        return reply;
    }

    static Bytes TargetName(std::u16string_view device) {
        // As the driver builds it: the length, the name and one zero byte.
        Bytes input(sizeof(USHORT) + device.size() * sizeof(WCHAR) + 1, 0);
        // For \Device\MmDisk0 (15 characters) the input is 2 + 30 + 1 = 33 bytes, with a length of
        // 30 at the front.
        auto length = USHORT(device.size() * sizeof(WCHAR));
        std::memcpy(input.data(), &length, sizeof(length));
        std::memcpy(input.data() + sizeof(USHORT), device.data(), length);
        return input;
    }
    // A volume arrival for the disk, named as its driver would; only the status is returned.
    NTSTATUS Arrive(int disk) { return Send(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, TargetName(DiskName(disk))).Status; }

    // Lays out the record, then the device name, then the link: for \DosDevices\Q: on
    // \Device\MmDisk0, the 8-byte record holds device offset 8 and length 30, link offset 38 and
    // length 28, 66 bytes in all. Bytes 2-3 are the link length, byte 4 the device offset and byte
    // 6 the device length.
    static Bytes CreatePointInput(std::u16string_view link, std::u16string_view device) {
        MOUNTMGR_CREATE_POINT_INPUT point{};
        point.DeviceNameOffset = sizeof(point);
        point.DeviceNameLength = USHORT(device.size() * sizeof(WCHAR));
        point.SymbolicLinkNameOffset = USHORT(sizeof(point) + point.DeviceNameLength);
        point.SymbolicLinkNameLength = USHORT(link.size() * sizeof(WCHAR));
        Bytes input(sizeof(point) + point.DeviceNameLength + point.SymbolicLinkNameLength);
        std::memcpy(input.data(), &point, sizeof(point));
        std::memcpy(input.data() + point.DeviceNameOffset, device.data(), point.DeviceNameLength);
        std::memcpy(input.data() + point.SymbolicLinkNameOffset, link.data(), point.SymbolicLinkNameLength);
        return input;
    }
    NTSTATUS CreatePoint(std::u16string_view link, std::u16string_view device) {
        return Send(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(link, device)).Status;
    }

    // A MOUNTMGR_MOUNT_POINT selection: the parts given, each right after the record.
    static Bytes Selection(std::u16string_view link, const Bytes& id, std::u16string_view device) {
        MOUNTMGR_MOUNT_POINT point{};
        Bytes input(sizeof(point));
        // An empty part is not added: its offset and length stay 0, leaving it out of the
        // selection, and an all-empty selection matches every point.
        auto add = [&](const void* data, size_t bytes, ULONG* offset, USHORT* length) {
            if (bytes == 0) {
                return;
            }
            size_t at = input.size();
            *offset = ULONG(at);
            *length = USHORT(bytes);
            input.resize(at + bytes);
            std::memcpy(input.data() + at, data, bytes);
        };
        add(link.data(), link.size() * sizeof(WCHAR), &point.SymbolicLinkNameOffset, &point.SymbolicLinkNameLength);
        add(id.data(), id.size(), &point.UniqueIdOffset, &point.UniqueIdLength);
        add(device.data(), device.size() * sizeof(WCHAR), &point.DeviceNameOffset, &point.DeviceNameLength);
        // The record is copied in last, once add has set the offsets; offsets count from the start
        // of the input, and the first part given starts at 24, right after the record.
        std::memcpy(input.data(), &point, sizeof(point));
        return input;
    }

    // The entries of a MOUNTMGR_MOUNT_POINTS answer.
    static std::vector<Point> Points(const Bytes& output) {
        std::vector<Point> points;
        MOUNTMGR_MOUNT_POINTS header;
        std::memcpy(&header, output.data(), sizeof(header));
        // Entry offsets count from the start of the whole output; as many entries are read as
        // NumberOfMountPoints says, all expected to lie within the output.
        for (ULONG i = 0; i < header.NumberOfMountPoints; i++) {
            MOUNTMGR_MOUNT_POINT entry;
            std::memcpy(&entry, output.data() + offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) + i * sizeof(entry),
                        sizeof(entry));
            auto text = [&](ULONG offset, USHORT length) {
                std::u16string value(length / sizeof(WCHAR), u'\0');
                std::memcpy(value.data(), output.data() + offset, length);
                return Narrow(value);
            };
            points.push_back(Point{text(entry.SymbolicLinkNameOffset, entry.SymbolicLinkNameLength),
                                   Bytes(output.begin() + entry.UniqueIdOffset,
                                         output.begin() + entry.UniqueIdOffset + entry.UniqueIdLength),
                                   text(entry.DeviceNameOffset, entry.DeviceNameLength)});
        }
        return points;
    }

    // The links the mount manager holds for the disk, in its order, as text.
    std::vector<std::string> Links(int disk) {
        std::vector<std::string> links;
        for (const auto& link : platform::mountmgr::LinksOf(DiskName(disk))) {
            links.push_back(Narrow(link));
        }
        return links;
    }
    // Returns the disk's events and clears its whole log, so the next check sees only what
    // follows.
    std::vector<std::string> TakeEvents(int disk) {
        std::vector<std::string> events = logs_[disk].Events;
        logs_[disk] = DiskLog{};
        return events;
    }

    TestDriver driver_;
    PDEVICE_OBJECT disks_[kDisks] = {};
    DiskScript scripts_[kDisks];
    DiskLog logs_[kDisks];
    // When set, change notifications are kept pending in parkedNotifies_ instead of failing at
    // once; TearDown completes any left there.
    bool keepNotifies_ = false;
    std::vector<PIRP> parkedNotifies_;
};

// ---------------------------------------------------------------------------------------------
// Volume arrival

TEST_F(MountManagerTest, AnArrivingVolumeIsOpenedQueriedNamedAndToldInOrder) {
    // Once with every answer given at once, once with every answer pending; Reset restarts the
    // generated names, so both runs expect Generated(1).
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "answers pending" : "answers at once");
        platform::mountmgr::Reset();
        scripts_[0].AnswerPending = pending;
        scripts_[0].Suggest = Suggestion{u"\\DosDevices\\M:", false};
        ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
        std::string volume = Narrow(Generated(1));
        size_t nameBytes = DiskName(0).size() * sizeof(WCHAR);
        size_t suggestBytes = std::u16string(u"\\DosDevices\\M:").size() * sizeof(WCHAR);
        // The direct open (create, its cleanup at once while the file object is kept), each
        // variable query first at header size then at the length learned, the GUID and attribute
        // queries, the notices, the change notification, then the close. Sizes: 4 + 30 for the
        // name, 4 + 6 for the id, 6 + 28 for the suggestion.
        EXPECT_EQ(logs_[0].Events, (std::vector<std::string>{
                                       "create", "cleanup",
                                       "name/4", "name/" + std::to_string(4 + nameBytes),
                                       "id/4", "id/" + std::to_string(4 + 6),
                                       "guid/16", "gpt/8",
                                       "suggest/6", "suggest/" + std::to_string(6 + suggestBytes),
                                       "created " + volume, "created \\DosDevices\\M:",
                                       "notify", "close"}));
        // One direct open serves every request, all of them from kernel mode; each notice comes
        // once its link is there.
        PFILE_OBJECT opened = logs_[0].Files[0];
        for (size_t i = 0; i < logs_[0].Events.size(); i++) {
            EXPECT_EQ(logs_[0].Files[i], opened) << logs_[0].Events[i];
            EXPECT_EQ(logs_[0].Modes[i], KernelMode) << logs_[0].Events[i];
            if (logs_[0].Events[i].rfind("created", 0) == 0) {
                EXPECT_TRUE(logs_[0].LinkThere[i]) << logs_[0].Events[i];
            }
        }
        auto links = GlobalLinks();
        EXPECT_EQ(links, (std::map<std::string, std::string>{
                             {"\\GLOBAL??\\" + volume.substr(4), Disk(0)}, {"\\GLOBAL??\\M:", Disk(0)}}));
        EXPECT_EQ(Links(0), (std::vector<std::string>{volume, "\\DosDevices\\M:"}));
        // One database entry per link, both under the disk's unique id.
        auto database = platform::mountmgr::Database();
        ASSERT_EQ(database.size(), 2u);
        EXPECT_EQ(database[0].UniqueId, IdOf("disk-0"));
        EXPECT_EQ(database[1].UniqueId, IdOf("disk-0"));
        // Emptied so the pending run's log starts clean.
        logs_[0] = DiskLog{};
    }
}

TEST_F(MountManagerTest, TheUniqueVolumeNameComesFromTheStableGuidOrIsGeneratedInTurn) {
    GUID stable{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    scripts_[1].StableGuid = stable;
    // Disks 0, 1 and 2 arrive in order; disk 1 has a stable GUID, so the generated count only
    // reaches 2.
    for (int disk : {0, 1, 2}) {
        ASSERT_EQ(Arrive(disk), STATUS_SUCCESS);
    }
    EXPECT_EQ(Links(0).front(), Narrow(Generated(1)));
    // The stable GUID in its usual text form, its last eight bytes split two and six.
    EXPECT_EQ(Links(1).front(), "\\??\\Volume{12345678-9abc-def0-0123-456789abcdef}");
    EXPECT_EQ(Links(2).front(), Narrow(Generated(2)));
    EXPECT_EQ(Links(0).front().size(), 48u);
}

TEST_F(MountManagerTest, TheDriveLetterFollowsTheSuggestionWhenItMay) {
    struct Case {
        const char* What;
        std::function<void()> Before;  // earlier volumes, links or settings
        std::optional<Suggestion> Suggest;
        std::vector<std::string> Letters;  // the drive letters disk 0 ends with
    };
    const Case cases[] = {
        {"a free suggestion", nullptr, Suggestion{u"\\DosDevices\\M:"}, {"\\DosDevices\\M:"}},
        {"no suggestion: the first free letter", nullptr, std::nullopt, {"\\DosDevices\\C:"}},
        {"a suggestion another volume uses",
         [this] {
             scripts_[1].Suggest = Suggestion{u"\\DosDevices\\M:"};
             ASSERT_EQ(Arrive(1), STATUS_SUCCESS);
         },
         Suggestion{u"\\DosDevices\\M:"},
         {"\\DosDevices\\C:"}},
        {"a letter that names something else in \\GLOBAL??",
         [] { ASSERT_EQ(CreateLink(u"\\GLOBAL??\\C:", u"\\Device\\Elsewhere"), STATUS_SUCCESS); },
         std::nullopt,
         {"\\DosDevices\\D:"}},
        {"a suggestion that is no drive letter", nullptr, Suggestion{u"\\??\\M:"}, {"\\DosDevices\\C:"}},
        {"a lower-case suggestion", nullptr, Suggestion{u"\\DosDevices\\m:"}, {"\\DosDevices\\C:"}},
        {"a suggestion with a trailing backslash", nullptr, Suggestion{u"\\DosDevices\\M:\\"}, {"\\DosDevices\\C:"}},
        {"automatic letters off", [] { platform::mountmgr::SetAutomaticDriveLetters(false); },
         std::nullopt, {}},
        {"automatic letters off, with a suggestion",
         [] { platform::mountmgr::SetAutomaticDriveLetters(false); },
         Suggestion{u"\\DosDevices\\M:"},
         {"\\DosDevices\\M:"}},
        {"a volume that wants no drive letter", [this] { scripts_[0].Gpt = kGptNoDriveLetter; },
         Suggestion{u"\\DosDevices\\M:"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Reset also turns automatic letters back on, as the reset test shows.
        platform::mountmgr::Reset();
        DeleteLink(u"\\GLOBAL??\\C:");  // what an earlier case made there
        // Case 3 gave disk 1 a suggestion; clearing every script keeps one case's settings out of
        // the next.
        for (auto& script : scripts_) {
            script.Suggest.reset();
            script.Gpt.reset();
        }
        if (c.Before) {
            c.Before();
        }
        scripts_[0].Suggest = c.Suggest;
        ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
        std::vector<std::string> letters;
        for (const auto& link : Links(0)) {
            if (link.rfind("\\DosDevices\\", 0) == 0) {
                letters.push_back(link);
                EXPECT_EQ(GlobalLinks()["\\GLOBAL??\\" + link.substr(12)], Disk(0));
            }
        }
        EXPECT_EQ(letters, c.Letters);
    }
    // Leaves no mount manager links and no C: link behind.
    platform::mountmgr::Reset();
    DeleteLink(u"\\GLOBAL??\\C:");
}

TEST_F(MountManagerTest, AKnownVolumeGetsItsLinksBackAndASuggestionOnlyWhereItMay) {
    struct Case {
        bool OnlyWithoutOtherLinks;
        std::vector<std::string> Links;  // after the second arrival
    };
    const Case cases[] = {
        // The database holds N: for the volume: a suggestion for use without other links yields.
        {true, {Narrow(Generated(1)), "\\DosDevices\\N:"}},
        // An unconditional suggestion replaces the recorded letter.
        {false, {Narrow(Generated(1)), "\\DosDevices\\M:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.OnlyWithoutOtherLinks ? "only without other links" : "unconditional");
        platform::mountmgr::Reset();
        // The first arrival records N: for the volume in the database.
        scripts_[0].Suggest = Suggestion{u"\\DosDevices\\N:"};
        ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
        TakeEvents(0);
        // The second arrival suggests M: instead, either only without other links or outright.
        scripts_[0].Suggest = Suggestion{u"\\DosDevices\\M:", c.OnlyWithoutOtherLinks};
        ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
        EXPECT_EQ(Links(0), c.Links);
        std::vector<std::string> created;
        for (const auto& event : TakeEvents(0)) {
            if (event.rfind("created ", 0) == 0) {
                created.push_back(event.substr(8));
            }
        }
        EXPECT_EQ(created, c.Links) << "every link made is announced again";
        auto links = GlobalLinks();
        EXPECT_EQ(links.count("\\GLOBAL??\\M:"), c.OnlyWithoutOtherLinks ? 0u : 1u);
        EXPECT_EQ(links.count("\\GLOBAL??\\N:"), c.OnlyWithoutOtherLinks ? 1u : 0u);
    }
}

TEST_F(MountManagerTest, AFailedRequiredQueryFailsTheArrivalOrLeavesTheVolumeForLater) {
    // Without a device name there is nothing to link to.
    scripts_[0].NameFailure = STATUS_INVALID_DEVICE_REQUEST;
    // The arrival fails with the device's own status, and the queries stop at the first one before
    // the close.
    EXPECT_EQ(Arrive(0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(TakeEvents(0), (std::vector<std::string>{"create", "cleanup", "name/4", "close"}));
    // Without a unique id the volume waits, unnamed, until the unprocessed volumes are checked.
    scripts_[1].UniqueId.reset();
    // Arrival still succeeds: the name is queried in full, the id fails at its first step, and
    // nothing is linked or recorded.
    EXPECT_EQ(Arrive(1), STATUS_SUCCESS);
    EXPECT_EQ(TakeEvents(1), (std::vector<std::string>{"create", "cleanup", "name/4", "name/34", "id/4", "close"}));
    EXPECT_TRUE(GlobalLinks().empty());
    EXPECT_TRUE(platform::mountmgr::Database().empty());
    EXPECT_EQ(platform::mountmgr::UnprocessedVolumes(), std::vector<std::u16string>{DiskName(1)});
    // Checking again while the id query still fails leaves the volume unprocessed and unlinked.
    EXPECT_EQ(Send(IOCTL_MOUNTMGR_CHECK_UNPROCESSED_VOLUMES, {}).Status, STATUS_SUCCESS);
    EXPECT_EQ(Links(1).size(), 0u) << "still no unique id";
    // With an id it is processed: it gets Generated(1), since disk 0 failed before any name was
    // made, and C:.
    scripts_[1].UniqueId = IdOf("late");
    EXPECT_EQ(Send(IOCTL_MOUNTMGR_CHECK_UNPROCESSED_VOLUMES, {}).Status, STATUS_SUCCESS);
    EXPECT_EQ(Links(1), (std::vector<std::string>{Narrow(Generated(1)), "\\DosDevices\\C:"}));
    EXPECT_TRUE(platform::mountmgr::UnprocessedVolumes().empty());
}

TEST_F(MountManagerTest, AnOptionalQueryThatFailsInAnyWayIsNotSupported) {
    GUID stable{0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
    // Each failure is given to every optional query (suggestion, stable GUID, attribute word,
    // change notification) and each leaves the volume with a generated name and the first free
    // letter.
    for (NTSTATUS failure : {STATUS_INVALID_DEVICE_REQUEST, STATUS_BUFFER_TOO_SMALL, STATUS_NOT_FOUND,
                             STATUS_NOT_IMPLEMENTED, STATUS_ACCESS_DENIED}) {
        SCOPED_TRACE(testing::Message() << std::hex << ULONG(failure));
        platform::mountmgr::Reset();
        scripts_[0].Unsupported = failure;
        ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
        EXPECT_EQ(Links(0), (std::vector<std::string>{Narrow(Generated(1)), "\\DosDevices\\C:"}));
    }
    // What it does answer is used.
    platform::mountmgr::Reset();
    scripts_[0].Unsupported = STATUS_INVALID_DEVICE_REQUEST;
    scripts_[0].StableGuid = stable;
    ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
    // The GUID that is answered names the volume while the other queries still fail.
    EXPECT_EQ(Links(0).front(), "\\??\\Volume{11111111-2222-3333-0404-050505050505}");
}

TEST_F(MountManagerTest, ArrivalRefusesAMalformedTargetAndReportsAnUnknownOne) {
    struct Case {
        const char* What;
        Bytes Input;
        NTSTATUS Expected;
    };
    Bytes longer = TargetName(DiskName(0));
    longer[0] = 0xFE;  // a length beyond the input
    Bytes odd = TargetName(DiskName(0));
    // 30 bytes become 29, a length that splits a character.
    odd[0] -= 1;
    // Each malformed input is refused with STATUS_INVALID_PARAMETER before any device is asked;
    // {4, 0, 'x'} is 3 bytes, less than the 4-byte record. A well-formed name for no device gets
    // STATUS_OBJECT_NAME_NOT_FOUND.
    const Case cases[] = {
        {"no input", {}, STATUS_INVALID_PARAMETER},
        {"shorter than the record", {4, 0, 'x'}, STATUS_INVALID_PARAMETER},
        {"a name beyond the input", longer, STATUS_INVALID_PARAMETER},
        {"half a character", odd, STATUS_INVALID_PARAMETER},
        {"a device that is not there", TargetName(u"\\Device\\MmNothing"), STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(Send(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, c.Input).Status, c.Expected);
    }
    // Disk 0, named by the malformed inputs, never saw a request.
    EXPECT_TRUE(logs_[0].Events.empty());
    EXPECT_TRUE(platform::mountmgr::Database().empty());
    EXPECT_EQ(Send(0x006D0030 + 0x100, {}).Status, STATUS_INVALID_DEVICE_REQUEST) << "an unknown request";
}

TEST_F(MountManagerTest, AChangeNotificationTheDeviceKeepsHoldsTheOpenUntilItCompletes) {
    keepNotifies_ = true;
    // The arrival returns success although the notification it sent is still pending.
    ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
    ASSERT_EQ(parkedNotifies_.size(), 1u);
    auto events = TakeEvents(0);
    EXPECT_EQ(events.back(), "notify") << "no close while the notification is out";
    // Completing the kept notification lets the mount manager's open end: the close follows at
    // once.
    Complete(parkedNotifies_[0], STATUS_SUCCESS);
    parkedNotifies_.clear();
    EXPECT_EQ(TakeEvents(0), std::vector<std::string>{"close"});
}

TEST_F(MountManagerTest, ResetCancelsTheChangeNotificationsStillOut) {
    keepNotifies_ = true;
    ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
    ASSERT_EQ(parkedNotifies_.size(), 1u);
    PIRP parked = parkedNotifies_[0];
    // Taken out of parkedNotifies_ so TearDown doesn't complete it a second time.
    parkedNotifies_.clear();
    // DiskControl keeps it without a cancel routine, so the test sets one: it releases the cancel
    // spin lock, as a cancel routine must, and completes the request as cancelled.
    IoSetCancelRoutine(parked, [](PDEVICE_OBJECT, PIRP irp) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        Complete(irp, STATUS_CANCELLED);
    });
    TakeEvents(0);
    // Reset cancels the outstanding notification, whose completion ends the open with a close, and
    // removes every link.
    platform::mountmgr::Reset();
    EXPECT_EQ(TakeEvents(0), std::vector<std::string>{"close"});
    EXPECT_TRUE(GlobalLinks().empty());
}

// ---------------------------------------------------------------------------------------------
// Creating mount points

TEST_F(MountManagerTest, CreatingAPointLinksTheVolumeAndTellsIt) {
    // With automatic letters off, disk 0 starts with only its volume name while disk 1 takes R:
    // from its suggestion.
    platform::mountmgr::SetAutomaticDriveLetters(false);
    ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
    scripts_[1].Suggest = Suggestion{u"\\DosDevices\\R:"};
    ASSERT_EQ(Arrive(1), STATUS_SUCCESS);
    // A second name for disk 0, for the case that names the device through it.
    ASSERT_EQ(CreateLink(u"\\GLOBAL??\\MmAlias", DiskName(0)), STATUS_SUCCESS);
    TakeEvents(0);
    TakeEvents(1);
    struct Case {
        const char* What;
        std::u16string Link;
        std::u16string Device;
        NTSTATUS Expected;
        std::vector<std::string> Notices;  // what disk 0 hears
    };
    const Case cases[] = {
        {"a drive letter", u"\\DosDevices\\Q:", DiskName(0), STATUS_SUCCESS, {"created \\DosDevices\\Q:"}},
        {"the same letter again", u"\\DosDevices\\Q:", DiskName(0), STATUS_OBJECT_NAME_COLLISION, {}},
        {"a second letter", u"\\DosDevices\\S:", DiskName(0), STATUS_INVALID_PARAMETER, {}},
        {"another volume's letter", u"\\DosDevices\\R:", DiskName(2), STATUS_OBJECT_NAME_COLLISION, {}},
        {"a unique volume name, the device named by a link of its own",
         u"\\??\\Volume{0000abcd-0000-0000-0000-000000000000}", u"\\DosDevices\\Q:", STATUS_SUCCESS,
         {"created \\??\\Volume{0000abcd-0000-0000-0000-000000000000}"}},
        {"a unique volume name, the device named by another name",
         u"\\??\\Volume{0000abce-0000-0000-0000-000000000000}", u"\\GLOBAL??\\MmAlias", STATUS_SUCCESS,
         {"created \\??\\Volume{0000abce-0000-0000-0000-000000000000}"}},
        {"a lower-case drive letter", u"\\DosDevices\\t:", DiskName(3), STATUS_INVALID_PARAMETER, {}},
        {"a folder", u"\\DosDevices\\C:\\Mount", DiskName(3), STATUS_INVALID_PARAMETER, {}},
        {"a short drive-letter form", u"\\??\\T:", DiskName(3), STATUS_INVALID_PARAMETER, {}},
        {"a device that is not there", u"\\DosDevices\\T:", u"\\Device\\MmNothing", STATUS_OBJECT_NAME_NOT_FOUND,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(CreatePoint(c.Link, c.Device), c.Expected);
        std::vector<std::string> notices;
        for (const auto& event : TakeEvents(0)) {
            if (event.rfind("created", 0) == 0) {
                notices.push_back(event);
            }
        }
        EXPECT_EQ(notices, c.Notices);
    }
    // The links made, in the order made, all on disk 0; disk 1 is untouched.
    EXPECT_EQ(Links(0), (std::vector<std::string>{Narrow(Generated(1)), "\\DosDevices\\Q:",
                                                  "\\??\\Volume{0000abcd-0000-0000-0000-000000000000}",
                                                  "\\??\\Volume{0000abce-0000-0000-0000-000000000000}"}));
    EXPECT_EQ(GlobalLinks()["\\GLOBAL??\\Q:"], Disk(0));
    EXPECT_EQ(Links(1), (std::vector<std::string>{Narrow(Generated(2)), "\\DosDevices\\R:"}));
    // The alias is the test's own link and is removed here.
    EXPECT_EQ(DeleteLink(u"\\GLOBAL??\\MmAlias"), STATUS_SUCCESS);
}

TEST_F(MountManagerTest, APointForAVolumeThatNeverArrivedIsRecordedWithoutNotice) {
    EXPECT_EQ(CreatePoint(u"\\DosDevices\\K:", DiskName(2)), STATUS_SUCCESS);
    // The device was opened and asked only for its name and id, with no notice and no change
    // notification.
    EXPECT_EQ(TakeEvents(2), (std::vector<std::string>{"create", "cleanup", "name/4", "name/34", "id/4", "id/10",
                                                       "close"}));
    EXPECT_EQ(GlobalLinks()["\\GLOBAL??\\K:"], Disk(2));
    auto database = platform::mountmgr::Database();
    ASSERT_EQ(database.size(), 1u);
    EXPECT_EQ(database[0].UniqueId, IdOf("disk-2"));
    // When it does arrive, the database knows it: its letter comes back, with a volume name.
    ASSERT_EQ(Arrive(2), STATUS_SUCCESS);
    EXPECT_EQ(Links(2), (std::vector<std::string>{"\\DosDevices\\K:", Narrow(Generated(1))}));
}

TEST_F(MountManagerTest, CreatePointRefusesMalformedInput) {
    Bytes good = CreatePointInput(u"\\DosDevices\\Q:", DiskName(0));
    Bytes outside = good;
    outside[4] = 200;  // DeviceNameOffset beyond the input
    Bytes emptyLink = good;
    // Bytes 2 and 3 are the link length; zero means no link.
    emptyLink[2] = emptyLink[3] = 0;
    Bytes oddLength = good;
    // Byte 6 is the device name length: 30 becomes 29, an odd byte count.
    oddLength[6] -= 1;
    for (const auto& [what, input] : std::vector<std::pair<const char*, Bytes>>{
             {"no input", {}},
             {"shorter than the record", Bytes(good.begin(), good.begin() + 7)},
             {"a name outside the input", outside},
             {"no link", emptyLink},
             {"half a character", oddLength},
         }) {
        SCOPED_TRACE(what);
        // Each variant breaks one field of a good input, and each is refused before anything is
        // recorded or any device is asked.
        EXPECT_EQ(Send(IOCTL_MOUNTMGR_CREATE_POINT, input).Status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(platform::mountmgr::Database().empty());
    EXPECT_TRUE(logs_[0].Events.empty());
}

// ---------------------------------------------------------------------------------------------
// Querying and deleting mount points

class MountPointsTest : public MountManagerTest {
protected:
    // Every test here starts with disk 0 on M: and disk 1 on N:, with generated volume names 1 and
    // 2, and with their logs emptied.
    void SetUp() override {
        MountManagerTest::SetUp();
        scripts_[0].Suggest = Suggestion{u"\\DosDevices\\M:"};
        scripts_[1].Suggest = Suggestion{u"\\DosDevices\\N:"};
        ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
        ASSERT_EQ(Arrive(1), STATUS_SUCCESS);
        TakeEvents(0);
        TakeEvents(1);
        volume0_ = Narrow(Generated(1));
        volume1_ = Narrow(Generated(2));
    }

    // The expected point for a link of the disk: its id "disk-<n>" and its device name.
    Point Of(const std::string& link, int disk) const { return Point{link, IdOf("disk-" + std::to_string(disk)), Disk(disk)}; }
    std::vector<Point> All() const {
        // All four points in database order: each volume's name before its letter, disk 0 before
        // disk 1.
        return {Of(volume0_, 0), Of("\\DosDevices\\M:", 0), Of(volume1_, 1), Of("\\DosDevices\\N:", 1)};
    }
    // Only the link notices from the disk's log, which is emptied.
    std::vector<std::string> Notices(int disk) {
        std::vector<std::string> notices;
        for (const auto& event : TakeEvents(disk)) {
            if (event.rfind("deleted", 0) == 0 || event.rfind("created", 0) == 0) {
                notices.push_back(event);
            }
        }
        return notices;
    }

    std::string volume0_;
    std::string volume1_;
};

TEST_F(MountPointsTest, TheSelectionDecidesWhichPointsAreAnsweredAndDeleted) {
    struct Case {
        const char* What;
        std::u16string Link;
        Bytes Id;
        std::u16string Device;
        std::vector<int> Selected;  // indexes into All()
    };
    // A link selects only itself, matched regardless of case, and with another volume's device it
    // selects nothing. A device, named directly or by one of its links, or an id, selects all of
    // that volume's points. An empty selection selects all.
    const Case cases[] = {
        {"by device", u"", {}, DiskName(0), {0, 1}},
        {"by unique id", u"", IdOf("disk-1"), u"", {2, 3}},
        {"by device and unique id", u"", IdOf("disk-1"), DiskName(1), {2, 3}},
        {"by device, named by one of its links", u"", {}, u"\\DosDevices\\N:", {2, 3}},
        {"by link", u"\\DosDevices\\M:", {}, u"", {1}},
        {"by link, in another case", u"\\dosdevices\\m:", {}, u"", {1}},
        {"by link and its device", u"\\DosDevices\\M:", {}, DiskName(0), {1}},
        {"by link and another device", u"\\DosDevices\\M:", {}, DiskName(1), {}},
        {"everything", u"", {}, u"", {0, 1, 2, 3}},
    };
    for (bool deleting : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(deleting ? "delete " : "query ") + c.What);
            // Each case starts again from both arrivals, so the generated names still match All().
            platform::mountmgr::Reset();
            ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
            ASSERT_EQ(Arrive(1), STATUS_SUCCESS);
            TakeEvents(0);
            TakeEvents(1);
            Reply reply = Send(deleting ? IOCTL_MOUNTMGR_DELETE_POINTS : IOCTL_MOUNTMGR_QUERY_POINTS,
                               Selection(c.Link, c.Id, c.Device), 1056);
            ASSERT_EQ(reply.Status, STATUS_SUCCESS);
            std::vector<Point> expected;
            for (int i : c.Selected) {
                expected.push_back(All()[i]);
            }
            EXPECT_EQ(Points(reply.Output), expected);
            MOUNTMGR_MOUNT_POINTS header;
            std::memcpy(&header, reply.Output.data(), sizeof(header));
            // Information is the whole answer's size, as the header reports it.
            EXPECT_EQ(reply.Io.Information, header.Size);
            // Deleted: the links, their entries, and a notice to their volume for each, in order.
            std::vector<Point> left;
            for (const Point& point : All()) {
                bool gone = deleting && std::find(expected.begin(), expected.end(), point) != expected.end();
                EXPECT_EQ(GlobalLinks().count("\\GLOBAL??\\" + point.Link.substr(point.Link.find('\\', 1) + 1)),
                          gone ? 0u : 1u)
                    << point.Link;
                if (!gone) {
                    left.push_back(point);
                }
            }
            EXPECT_EQ(platform::mountmgr::Database().size(), left.size());
            for (int disk : {0, 1}) {
                std::vector<std::string> notices;
                // Each deleted point's volume hears of it, in the order of the answer; a query
                // sends no notices.
                for (const Point& point : expected) {
                    if (deleting && point.Device == Disk(disk)) {
                        notices.push_back("deleted " + point.Link);
                    }
                }
                EXPECT_EQ(Notices(disk), notices) << "disk " << disk;
            }
        }
    }
}

TEST_F(MountPointsTest, AnAnswerThatDoesNotFitDeletesNothing) {
    // A query learns the size an answer for disk 0's two points needs.
    Reply query = Send(IOCTL_MOUNTMGR_QUERY_POINTS, Selection(u"", {}, DiskName(0)), 1056);
    MOUNTMGR_MOUNT_POINTS needed;
    std::memcpy(&needed, query.Output.data(), sizeof(needed));
    // Too small for the points: just the header, or one byte short.
    for (ULONG length : {ULONG(sizeof(MOUNTMGR_MOUNT_POINTS)), ULONG(needed.Size - 1)}) {
        SCOPED_TRACE(length);
        Reply reply = Send(IOCTL_MOUNTMGR_DELETE_POINTS, Selection(u"", {}, DiskName(0)), length);
        EXPECT_EQ(reply.Status, STATUS_BUFFER_OVERFLOW);
        // Only the header comes back, with the size needed and no points, and nothing is deleted.
        EXPECT_EQ(reply.Io.Information, sizeof(MOUNTMGR_MOUNT_POINTS));
        MOUNTMGR_MOUNT_POINTS header;
        std::memcpy(&header, reply.Output.data(), sizeof(header));
        EXPECT_EQ(header.Size, needed.Size);
        EXPECT_EQ(header.NumberOfMountPoints, 0u);
        if (length > sizeof(MOUNTMGR_MOUNT_POINTS)) {
            EXPECT_EQ(reply.Output[sizeof(MOUNTMGR_MOUNT_POINTS)], 0xEE) << "nothing beyond Information comes back";
        }
        EXPECT_EQ(Links(0).size(), 2u);
        EXPECT_EQ(GlobalLinks().size(), 4u);
        EXPECT_TRUE(Notices(0).empty());
    }
    // With exactly the room it needs, it goes.
    Reply reply = Send(IOCTL_MOUNTMGR_DELETE_POINTS, Selection(u"", {}, DiskName(0)), needed.Size);
    EXPECT_EQ(reply.Status, STATUS_SUCCESS);
    EXPECT_EQ(Points(reply.Output), (std::vector<Point>{Of(volume0_, 0), Of("\\DosDevices\\M:", 0)}));
    EXPECT_TRUE(Links(0).empty());
}

TEST_F(MountPointsTest, ASelectionThatMakesNoSenseIsRefused) {
    Bytes good = Selection(u"\\DosDevices\\M:", {}, u"");
    Bytes outside = good;
    outside[0] = 250;  // SymbolicLinkNameOffset beyond the input
    Bytes odd = Selection(u"", {}, DiskName(0));
    // The device name follows the 24-byte record at offset 24; byte 16 holds that offset, made 25.
    odd[16] += 1;  // DeviceNameOffset odd
    struct Case {
        const char* What;
        Bytes Input;
        ULONG OutputLength;
    };
    // Each is refused on query and delete alike: malformed records, an output under the header,
    // and selections naming nothing known (disk 3 never arrived, "nobody" is no id, Z: is no link)
    // or a device with another volume's id.
    const Case cases[] = {
        {"shorter than the record", Bytes(good.begin(), good.begin() + 23), 1056},
        {"a name outside the input", outside, 1056},
        {"a name at an odd offset", odd, 1056},
        {"an output too small for the header", good, sizeof(MOUNTMGR_MOUNT_POINTS) - 1},
        {"an unknown device", Selection(u"", {}, u"\\Device\\MmDisk3"), 1056},
        {"an unknown unique id", Selection(u"", IdOf("nobody"), u""), 1056},
        {"a device and another volume's unique id", Selection(u"", IdOf("disk-1"), DiskName(0)), 1056},
        {"an unknown link", Selection(u"\\DosDevices\\Z:", {}, u""), 1056},
    };
    for (ULONG code : {ULONG(IOCTL_MOUNTMGR_QUERY_POINTS), ULONG(IOCTL_MOUNTMGR_DELETE_POINTS)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.What) + (code == IOCTL_MOUNTMGR_QUERY_POINTS ? " (query)" : " (delete)"));
            Reply reply = Send(code, c.Input, c.OutputLength);
            EXPECT_EQ(reply.Status, STATUS_INVALID_PARAMETER);
            // A refusal deletes nothing.
            EXPECT_EQ(platform::mountmgr::Database().size(), 4u);
        }
    }
    EXPECT_TRUE(Notices(0).empty());
}

TEST_F(MountPointsTest, DeletingOnlyAVolumesLetterKeepsItFromGettingAnotherAutomatically) {
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, Selection(u"\\DosDevices\\M:", {}, u""), 1056).Status,
              STATUS_SUCCESS);
    // Deleting by link alone marks volume 0 so it gets no letter automatically; volume 1's flag
    // stays clear.
    EXPECT_EQ(Notices(0), std::vector<std::string>{"deleted \\DosDevices\\M:"});
    auto volumes = platform::mountmgr::Volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_TRUE(volumes[0].NoAutomaticLetter);
    EXPECT_FALSE(volumes[1].NoAutomaticLetter);
    // Deleting the letter with its device says nothing of the sort.
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, Selection(u"\\DosDevices\\N:", {}, DiskName(1)), 1056).Status,
              STATUS_SUCCESS);
    EXPECT_FALSE(platform::mountmgr::Volumes()[1].NoAutomaticLetter);
    // Both volumes lose everything and come again, suggesting nothing.
    for (int disk : {0, 1}) {
        ASSERT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, Selection(u"", {}, DiskName(disk)), 1056).Status,
                  STATUS_SUCCESS);
        scripts_[disk].Suggest.reset();
    }
    ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(1), STATUS_SUCCESS);
    // Names 3 and 4, as 1 and 2 were used before; disk 0 now gets only its name, disk 1 the first
    // free letter.
    EXPECT_EQ(Links(0), std::vector<std::string>{Narrow(Generated(3))});
    EXPECT_EQ(Links(1), (std::vector<std::string>{Narrow(Generated(4)), "\\DosDevices\\C:"}));
}

TEST_F(MountPointsTest, DeletingFromTheDatabaseOnlyLeavesTheLinksAndTellsNobody) {
    Reply reply = Send(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, Selection(u"", {}, DiskName(0)), 1056);
    ASSERT_EQ(reply.Status, STATUS_SUCCESS);
    // The answer lists the removed entries as a delete does.
    EXPECT_EQ(Points(reply.Output), (std::vector<Point>{Of(volume0_, 0), Of("\\DosDevices\\M:", 0)}));
    EXPECT_TRUE(Links(0).empty());
    // The link still exists and disk 0 heard nothing.
    EXPECT_EQ(GlobalLinks()["\\GLOBAL??\\M:"], Disk(0));
    EXPECT_TRUE(Notices(0).empty());
    // The links the database no longer lists are removed by the test itself.
    EXPECT_EQ(DeleteLink(u"\\GLOBAL??\\M:"), STATUS_SUCCESS);
    EXPECT_EQ(DeleteLink(Wide("\\GLOBAL??\\" + volume0_.substr(4))), STATUS_SUCCESS);
}

// A volume that goes away when its own drive letter is deleted deletes its other links from
// inside the notice, as the driver's disk device does; every link goes once and is heard of once.
TEST_F(MountPointsTest, AVolumeMayCallBackFromInsideANotice) {
    int reentered = 0;
    std::vector<Point> deletedInside;
    // Disk 0 answers the deletion of M: by deleting everything of its own through a second request
    // sent from inside that notice.
    scripts_[0].OnLinkDeleted = [&](std::u16string_view link) {
        if (link == u"\\DosDevices\\M:") {
            reentered++;
            Reply inner = Send(IOCTL_MOUNTMGR_DELETE_POINTS, Selection(u"", {}, DiskName(0)), 1056);
            EXPECT_EQ(inner.Status, STATUS_SUCCESS);
            deletedInside = Points(inner.Output);
        }
    };
    // Deleted in database order would be the volume name first; ask for the letter alone first.
    Reply reply = Send(IOCTL_MOUNTMGR_DELETE_POINTS, Selection(u"\\DosDevices\\M:", {}, u""), 1056);
    EXPECT_EQ(reply.Status, STATUS_SUCCESS);
    EXPECT_EQ(reentered, 1);
    // Inside, only the volume name was left to delete: M: was already out of the database.
    EXPECT_EQ(deletedInside, std::vector<Point>{Of(volume0_, 0)});
    // Both notices come once, the letter's before the volume name's.
    EXPECT_EQ(Notices(0), (std::vector<std::string>{"deleted \\DosDevices\\M:", "deleted " + volume0_}));
    EXPECT_TRUE(Links(0).empty());
    // The same through a deletion of everything of the device: the outer deletion finds the
    // volume name already gone and neither deletes nor announces it again.
    platform::mountmgr::Reset();
    reentered = 0;
    scripts_[0].Suggest = Suggestion{u"\\DosDevices\\M:"};
    ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
    // A second unique volume name for disk 0, so the outer deletion has a point after M:.
    ASSERT_EQ(CreatePoint(u"\\??\\Volume{0000beef-0000-0000-0000-000000000000}", DiskName(0)), STATUS_SUCCESS);
    TakeEvents(0);
    reply = Send(IOCTL_MOUNTMGR_DELETE_POINTS, Selection(u"", {}, DiskName(0)), 1056);
    EXPECT_EQ(reply.Status, STATUS_SUCCESS);
    EXPECT_EQ(reentered, 1);
    EXPECT_EQ(deletedInside, std::vector<Point>{Of("\\??\\Volume{0000beef-0000-0000-0000-000000000000}", 0)});
    EXPECT_EQ(Points(reply.Output).size(), 3u) << "the outer answer holds what it selected";
    // The outer deletion goes in database order: the generated name, then M:, whose notice deletes
    // the remaining name from inside.
    EXPECT_EQ(Notices(0), (std::vector<std::string>{"deleted " + Narrow(Generated(1)), "deleted \\DosDevices\\M:",
                                                    "deleted \\??\\Volume{0000beef-0000-0000-0000-000000000000}"}));
    EXPECT_TRUE(Links(0).empty());
    EXPECT_TRUE(GlobalLinks().empty());
}

TEST_F(MountManagerTest, ResetForgetsEverythingAndNamesVolumesAsAtTheStart) {
    scripts_[0].Suggest = Suggestion{u"\\DosDevices\\M:"};
    ASSERT_EQ(Arrive(0), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(1), STATUS_SUCCESS);
    // Turned off before the reset, to show that the reset turns it on again.
    platform::mountmgr::SetAutomaticDriveLetters(false);
    platform::mountmgr::Reset();
    EXPECT_TRUE(GlobalLinks().empty());
    EXPECT_TRUE(platform::mountmgr::Database().empty());
    EXPECT_TRUE(platform::mountmgr::Volumes().empty());
    TakeEvents(0);
    // Disk 1 arriving alone after the reset gets Generated(1) and C:: names restart and automatic
    // letters are back.
    ASSERT_EQ(Arrive(1), STATUS_SUCCESS);
    EXPECT_EQ(Links(1), (std::vector<std::string>{Narrow(Generated(1)), "\\DosDevices\\C:"}));
    EXPECT_TRUE(TakeEvents(0).empty()) << "a reset tells no volume";
}

// ---------------------------------------------------------------------------------------------
// Concurrent arrivals: every volume gets its own letter; exactly one gets the letter they all ask
// for.

class MountManagerConcurrencyTest : public MountManagerTest {};

TEST_F(MountManagerConcurrencyTest, VolumesArrivingTogetherShareNoLetter) {
    // Twenty rounds, each resetting and letting all four disks arrive on their own threads with
    // the same suggestion M:.
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        platform::mountmgr::Reset();
        std::vector<std::thread> threads;
        for (int disk = 0; disk < kDisks; disk++) {
            scripts_[disk].Suggest = Suggestion{u"\\DosDevices\\M:"};
            threads.push_back(platform::StartThread("arrival", [this, disk] { EXPECT_EQ(Arrive(disk), STATUS_SUCCESS); }));
        }
        for (auto& thread : threads) {
            thread.join();
        }
        std::map<std::string, int> letters;
        int withM = 0;
        for (int disk = 0; disk < kDisks; disk++) {
            auto links = Links(disk);
            ASSERT_EQ(links.size(), 2u);
            // links[1] is the drive letter, after the volume name; counting them shows each letter
            // once.
            letters[links[1]]++;
            withM += links[1] == "\\DosDevices\\M:";
        }
        EXPECT_EQ(letters.size(), size_t(kDisks));
        EXPECT_EQ(withM, 1);
        EXPECT_EQ(GlobalLinks().size(), size_t(2 * kDisks));
    }
    for (auto& log : logs_) {
        log = DiskLog{};
    }
}

}  // namespace
