// Cleanup: the last handle of a file object is closed.
#pragma once

#include "base/control_blocks.h"

DRIVER_DISPATCH PivraDispatchCleanup;
