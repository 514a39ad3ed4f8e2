// Loading and unloading drivers, as the I/O manager does it.
#pragma once

#include <string_view>

#include "nt/io.h"

namespace platform::drivers {

struct LoadResult {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT Driver = nullptr;  // null when DriverEntry failed
};

// Creates the driver object ("\FileSystem\<service>" for a file system, else "\Driver\<service>"),
// runs `entry` in the System process at PASSIVE_LEVEL and, on success, clears
// DO_DEVICE_INITIALIZING on the devices it created. On failure the verifier reports whatever
// DriverEntry left behind (devices, links, threads, pool, lookaside lists, resources).
LoadResult Load(PCWSTR service, PDRIVER_INITIALIZE entry, bool fileSystem = true);

// Calls the driver's unload routine and checks that nothing of the driver is left: devices, links
// to them, requests never completed, threads, pool, lookaside lists, resources. Returns false when
// the driver has no unload routine (it stays loaded).
bool Unload(PDRIVER_OBJECT driver);

}  // namespace platform::drivers
