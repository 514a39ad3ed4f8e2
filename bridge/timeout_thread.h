// A mount's time-out thread: started by the volume mount, stopped by the unmount.
#pragma once

#include "base/global.h"

// The body of the time-out thread (context: the mount's DCB). Wakes at once and then every
// 5000 ms, or when TimeoutCheckEvent is set, until TimeoutThreadStopEvent is set.
KSTART_ROUTINE TimeoutThreadRoutine;
