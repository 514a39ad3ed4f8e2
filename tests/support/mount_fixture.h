// A mounted volume for tests of the bridge and of everything built on it, made the way the mount
// path makes one: a disk device whose extension is an initialised DCB (names, lists, events,
// options), a volume device whose extension is a VCB, the two linked and bound through the disk
// device's VPB, a mount entry in the driver's list, and the mount's delivery thread. A service
// process owns the mount.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mount/control_blocks.h"
#include "mount/mount_entry.h"
#include "support/driver_fixture.h"

namespace vintafs::test {

struct MountOptions {
    ULONG IrpTimeout = 15000;
    bool Network = false;
    ULONG Characteristics = 0;
    // Without its delivery thread nothing moves between the mount's lists by itself.
    bool DeliveryThread = true;
};

struct TestMount {
    PDEVICE_OBJECT Disk = nullptr;
    PDEVICE_OBJECT Volume = nullptr;
    DCB* Dcb = nullptr;
    VCB* Vcb = nullptr;
    std::u16string DiskName;  // "\Device\Volume{...}": opening it reaches the volume
};

class MountTest : public DriverTest {
protected:
    void SetUp() override;
    // Ends the service and the application (their handles close), unmounts what is still mounted,
    // then unloads the driver.
    void TearDown() override;

    // Mounts a volume owned by the service process.
    TestMount* Mount(const MountOptions& options = {});

    // Unmounts the volume as IOCTL_EVENT_RELEASE does: every parked request and wait is cancelled,
    // the threads stop and the mount entry goes; the devices are left to the deletion thread (or
    // to the driver's unload), which deletes them once no handle refers to them.
    void Unmount(TestMount* mount);

    std::unique_ptr<Program> service_;
    std::vector<std::unique_ptr<TestMount>> mounts_;
};

}  // namespace vintafs::test
