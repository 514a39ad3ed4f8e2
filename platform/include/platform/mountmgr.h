// The mount manager, for tests and tools: what it knows of volumes, its "MountedDevices" database,
// its settings, and a reset to a clean state.
//
// The mount manager is the device "\Device\MountPointManager" of the platform driver
// "\Driver\MountMgr". It exists from the first open of any name (or the first call here) on, and
// answers volume arrivals, mount-point creation, queries and deletion in the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nt/io.h"

namespace platform::mountmgr {

// The mount manager's device, created on first use.
PDEVICE_OBJECT Device();

// One entry of the "MountedDevices" database: a link name as the mount manager records it
// ("\DosDevices\X:", "\??\Volume{...}"), the unique id of the volume it belongs to, and the device
// name its symbolic link points at.
struct DatabaseEntry {
    std::u16string LinkName;
    std::vector<UCHAR> UniqueId;
    std::u16string DeviceName;
};

// The database, in the order its entries were made.
std::vector<DatabaseEntry> Database();

// What the mount manager knows of one volume.
struct Volume {
    std::u16string DeviceName;     // as the volume's device reported it
    std::vector<UCHAR> UniqueId;
    bool Arrived = false;          // announced by a volume arrival (not only named by a create point)
    bool NoAutomaticLetter = false;  // its drive letter was deleted: no automatic letter any more
    std::vector<std::u16string> Links;  // its links in the database, in the order they were made
};

// Every volume the mount manager has learned a unique id for, in the order it learned them.
std::vector<Volume> Volumes();

// The links of the volume whose device name is `deviceName` (compared case-insensitively);
// empty for an unknown device.
std::vector<std::u16string> LinksOf(std::u16string_view deviceName);

// The target names of arrivals whose volume did not give a unique id, kept for
// IOCTL_MOUNTMGR_CHECK_UNPROCESSED_VOLUMES.
std::vector<std::u16string> UnprocessedVolumes();

// Automatic drive-letter assignment for new volumes (on by default).
void SetAutomaticDriveLetters(bool enabled);

// Back to a clean state: every symbolic link the mount manager made is deleted (without notices to
// the volumes), the database, the volumes and the unprocessed arrivals are forgotten, generated
// volume GUIDs start again from the first, and automatic drive letters are on. The test fixture
// calls it before every test.
void Reset();

}  // namespace platform::mountmgr
