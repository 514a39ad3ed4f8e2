// The file-system filter callbacks that drivers registered with
// FsRtlRegisterFileSystemFilterCallbacks, for tests and for the packages that call them (section
// synchronisation, cache flushes, the modified page writer).
#pragma once

#include "nt/io.h"

namespace platform::fsfilter {

// The driver's copy of its table, or null when it registered none. The routines a shorter table
// did not cover are null. The copy stays at the same address while the driver object exists: a
// later registration overwrites it, and it goes with the driver object.
const FS_FILTER_CALLBACKS* RegisteredFilterCallbacks(PDRIVER_OBJECT driver);

}  // namespace platform::fsfilter
