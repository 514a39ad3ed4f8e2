// Volumes mounted the way a service mounts them: IOCTL_EVENT_START on the global device from a
// service process, and unmounted with IOCTL_EVENT_RELEASE. The devices of an unmounted volume go
// with the deletion thread's passes, which the fixture drives with the virtual clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "include/events.h"
#include "support/driver_fixture.h"

namespace vintafs::test {

// A mount request with the driver's identifier and a fixed volume GUID.
EventStart StartRequest(std::u16string_view mountPoint, uint32_t flags = 0, uint32_t deviceKind = 0);

// Text of a fixed UTF-16 field, up to its terminator.
std::u16string FieldText(const wchar_t* field, size_t chars);

// Whether an event-log entry written since `mark` contains `text` (messages longer than one entry
// are split, so look for a part that fits one).
bool Logged(uint64_t mark, std::string_view text);
// How many pieces of event-log entries written since `mark` contain `text`.
int CountLogged(uint64_t mark, std::string_view text);

// What a kernel-mode control request returned.
struct KernelAnswer {
    NTSTATUS Status;
    ULONG_PTR Information;
    std::string Output;
};

// One kernel-mode control request to `device`, built with IoBuildDeviceIoControlRequest as the
// mount manager builds its requests; the output buffer starts filled with 0xCC.
KernelAnswer SendKernelControl(PDEVICE_OBJECT device, ULONG code, const void* input, ULONG inputLength,
                               ULONG outputLength);

struct StartResult {
    NTSTATUS Status;
    ULONG_PTR Information;
    EventDriverInfo Info;
};

class StartTest : public DriverTest {
protected:
    void SetUp() override;
    // Unmounts what is still mounted, ends the programs, lets the deletion thread delete the
    // devices and unloads the driver.
    void TearDown() override;

    // Sends IOCTL_EVENT_START from `program` (the service by default) with buffers of the given
    // lengths; the reply's bytes that came back are in Info.
    StartResult Start(const EventStart& request, Program* program = nullptr,
                      ULONG inputLength = sizeof(EventStart), ULONG outputLength = sizeof(EventDriverInfo));

    // The driver's mount list as it keeps it, oldest first, with the addresses of each mount's
    // control block and devices (which IOCTL_GET_MOUNT_LIST does not give out).
    std::vector<MountData> Mounts();

    // Unmounts the volume of a reply with IOCTL_EVENT_RELEASE on its volume device, from the
    // service; returns that request's status.
    NTSTATUS Release(const EventDriverInfo& info);

    // Lets the deletion thread make the passes after which unmounted devices go.
    void SweepDeletions();

    std::unique_ptr<Program> service_;
};

}  // namespace vintafs::test
