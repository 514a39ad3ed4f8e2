// Close: the file object goes away.
#pragma once

#include "base/control_blocks.h"

DRIVER_DISPATCH PivraDispatchClose;
