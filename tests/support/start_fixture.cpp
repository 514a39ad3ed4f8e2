/*
 * Support for tests that start mounts through IOCTL_EVENT_START. StartRequest builds a request,
 * Start sends it from the service program (or another) on the driver's global device, and Mounts
 * reads the driver's mount list in the kernel. TearDown releases every mount that still has a VCB,
 * ends both programs, advances the clock and then unloads the driver. The free helpers read
 * fixed-width name fields, count event-log strings and send control requests from kernel mode.
 */
#include "support/start_fixture.h"

#include <chrono>
#include <cstring>

#include "include/public.h"
#include "mount/control_blocks.h"
#include "mount/mount_entry.h"
#include "platform/eventlog.h"

namespace vintafs::test {

using namespace std::chrono_literals;

EventStart StartRequest(std::u16string_view mountPoint, uint32_t flags, uint32_t deviceKind) {
    EventStart request{};
    GUID driverId = PIVRA_DRIVER_ID_INITIALIZER;
    std::memcpy(&request.DriverId, &driverId, sizeof(driverId));
    request.VolumeGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
    request.DeviceKind = deviceKind;
    request.Flags = flags;
    // At most 259 UTF-16 units are copied, two bytes each, so a longer mount point is cut; the
    // request was zeroed, so whatever follows the copy stays zero.
    std::memcpy(request.MountPoint, mountPoint.data(), std::min(mountPoint.size(), size_t{259}) * 2);
    return request;
}

std::u16string FieldText(const wchar_t* field, size_t chars) {
    std::u16string text;
    // Stops at the first NUL or after `chars` units, so a field filled to its end still yields its
    // full text.
    for (size_t i = 0; i < chars && field[i] != 0; i++) {
        text.push_back(static_cast<char16_t>(field[i]));
    }
    return text;
}

int CountLogged(uint64_t mark, std::string_view text) {
    int count = 0;
    for (const auto& entry : platform::eventlog::EventLogSince(mark)) {
        for (const auto& piece : entry.Strings) {
            // Each UTF-16 unit is narrowed to one char before the search, and every matching
            // string counts: one entry with two matching strings adds 2.
            if (std::string(piece.begin(), piece.end()).find(text) != std::string::npos) {
                count++;
            }
        }
    }
    return count;
}

bool Logged(uint64_t mark, std::string_view text) {
    return CountLogged(mark, text) > 0;
}

KernelAnswer SendKernelControl(PDEVICE_OBJECT device, ULONG code, const void* input, ULONG inputLength,
                               ULONG outputLength) {
    // Prefilled with 0xCC so that bytes the driver never wrote stand out in the output.
    std::string output(outputLength, '\xCC');
    std::string in(static_cast<const char*>(input), input == nullptr ? 0 : inputLength);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // FALSE builds an IRP_MJ_DEVICE_CONTROL rather than an internal control request. The request
    // comes from kernel mode and signals `done` when it completes.
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in.empty() ? nullptr : in.data(), inputLength,
                                             output.empty() ? nullptr : output.data(), outputLength, FALSE, &done,
                                             &iosb);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) {
        return {STATUS_INSUFFICIENT_RESOURCES, 0, ""};
    }
    NTSTATUS status = IoCallDriver(device, irp);
    // A pending request is waited for on the event before the status block is read.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return {iosb.Status, iosb.Information, output};
}

void StartTest::SetUp() {
    DriverTest::SetUp();
    service_ = std::make_unique<Program>("service");
}

void StartTest::TearDown() {
    // The release step is skipped when SetUp stopped early, and a mount whose Vcb is already gone
    // is not released again.
    if (driver_ != nullptr && service_ != nullptr) {
        for (const MountData& mount : Mounts()) {
            auto* dcb = reinterpret_cast<DCB*>(mount.Dcb);
            if (dcb->Vcb != nullptr) {
                EventDriverInfo info{};
                info.MountId = dcb->MountId;
                Release(info);
            }
        }
    }
    service_.reset();
    // Both programs end before the sweep and the unload, so their handles no longer refer to the
    // released devices.
    app_.reset();
    SweepDeletions();
    DriverTest::TearDown();
}

StartResult StartTest::Start(const EventStart& request, Program* program, ULONG inputLength, ULONG outputLength) {
    Program& from = program != nullptr ? *program : *service_;
    // Each call opens the global device anew and closes it after the one request.
    auto global = from.Open(u"\\??\\QuelmoVintaFS_2622");
    StartResult result{};
    EXPECT_EQ(global.Status, STATUS_SUCCESS);
    std::string input(reinterpret_cast<const char*>(&request), sizeof(request));
    // inputLength sets the bytes sent: below sizeof(request) the request is cut, and above it the
    // rest is zeros.
    input.resize(inputLength);
    ControlResult answer = ControlFrom(from, global.Handle, IOCTL_EVENT_START, input, outputLength);
    from.Close(global.Handle);
    result.Status = answer.Status;
    result.Information = answer.IoStatus.Information;
    // At most sizeof(Info) bytes are copied; a shorter answer leaves the rest of Info zeroed.
    if (!answer.Output.empty()) {
        std::memcpy(&result.Info, answer.Output.data(), std::min(answer.Output.size(), sizeof(result.Info)));
    }
    return result;
}

std::vector<MountData> StartTest::Mounts() {
    // Read in the kernel: what IOCTL_GET_MOUNT_LIST gives a program names the mounts by their
    // identifiers, not by the addresses the tests reach the control blocks with.
    PivraGlobal* global = Global();
    std::vector<MountData> mounts;
    KeEnterCriticalRegion();
    // The list is read with the global resource held shared, inside the critical region that
    // acquiring a resource requires. Entries are copied, so the vector stays usable after the
    // release.
    ExAcquireResourceSharedLite(&global->Resource, TRUE);
    for (PLIST_ENTRY link = global->MountEntryList.Flink; link != &global->MountEntryList; link = link->Flink) {
        mounts.push_back(CONTAINING_RECORD(link, MountEntry, ListEntry)->MountData);
    }
    ExReleaseResourceLite(&global->Resource);
    KeLeaveCriticalRegion();
    return mounts;
}

NTSTATUS StartTest::Release(const EventDriverInfo& info) {
    // The reply's name can be cut short (a network mount's is longer than its field): the volume
    // is opened by the full name of the mount with that MountId.
    for (const MountData& mount : Mounts()) {
        auto* dcb = reinterpret_cast<DCB*>(mount.Dcb);
        if (dcb->MountId != info.MountId) {
            continue;
        }
        // service_ must still exist here, which is why TearDown releases mounts before resetting
        // it.
        auto volume = service_->Open(Text(dcb->DiskDeviceName));
        if (volume.Status != STATUS_SUCCESS) {
            return volume.Status;
        }
        ControlResult answer = ControlFrom(*service_, volume.Handle, IOCTL_EVENT_RELEASE, "", 0);
        service_->Close(volume.Handle);
        return answer.Status;
    }
    // Returned when no listed mount has that MountId, without any request being sent.
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void StartTest::SweepDeletions() {
    // Only moves the test-mode clock forward by 20 seconds. TearDown calls it after both programs
    // have ended and before the unload.
    platform::clock::Advance(20s);
}

}  // namespace vintafs::test
