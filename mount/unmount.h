// The end of a mount, one file per mechanism: the release of a volume (release.h), the unmount
// that notifies the service first (unmount_notice.h), the unmount by mount point on the global
// device (unmount_by_mount_point.h), the deferred deletion of the devices (device_deletion.h) and
// the mounts that the driver's unload ends (unload_unmount.h). Code that starts an unmount
// includes this header.
#pragma once

#include "mount/device_deletion.h"
#include "mount/release.h"
#include "mount/unload_unmount.h"
#include "mount/unmount_by_mount_point.h"
#include "mount/unmount_notice.h"
