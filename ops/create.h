// Create: opens of the driver's devices and, on a volume, of files and directories.
#pragma once

#include "base/control_blocks.h"

DRIVER_DISPATCH PivraDispatchCreate;
