// The owner record of a traced resource.
#pragma once

#include "driver/kernel.h"

struct LockTrace {
    const char* OutermostSite;  // site label of the exclusive owner's outermost acquisition
    PKTHREAD OwnerThread;       // the exclusive owner
    LONG Depth;                 // acquisitions the owner has made and not yet released
};
