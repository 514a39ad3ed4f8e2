// The event-log context a routine passes when it writes a message.
#pragma once

#include "driver/kernel.h"

struct Logger {
    PDRIVER_OBJECT DriverObject;  // the I/O object the entries are allocated for
    UCHAR MajorFunction;          // the request's major function, or 0
};
