// Deferred deletion of the devices of unmounted volumes.
#pragma once

#include "driver/driver.h"

// The device-deletion thread: wakes every 5000 ms until the global record's
// KillDeleteDeviceEvent is set.
KSTART_ROUTINE DeviceDeletionRoutine;
