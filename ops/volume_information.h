// Volume information: the common classes answered by the driver until the service first waits for
// work, the device class always, the rest by the service; the volume label kept in the DCB and put
// into the service's answers.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchQueryVolumeInformation;
DRIVER_DISPATCH PivraDispatchSetVolumeInformation;

// Copies the service's answer into the caller's buffer (the DCB's label put in, and the read-only
// attribute of a read-only volume device) and completes the request.
VOID PivraCompleteQueryVolumeInformation(IrpEntry* Entry, struct EventInformation* Reply,
                                         PDEVICE_OBJECT VolumeDeviceObject);
