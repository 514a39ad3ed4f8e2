// The unmount that tells the service first: a global notice that the volume goes away, then the
// release of the volume.
#pragma once

#include "mount/control_blocks.h"

// Tells the service through a global message that the mount is going away, then unmounts it. The
// notice is for the user who mounted the volume (and for administrators and the system).
VOID UnmountWithNotice(struct DCB* Dcb);
