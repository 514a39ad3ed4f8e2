// Cleanup (the last handle of a file object is closed) and close (the file object goes away).
#pragma once

#include "files/control_blocks.h"

DRIVER_DISPATCH PivraDispatchCleanup;
DRIVER_DISPATCH PivraDispatchClose;
