// Locking the caller's buffer of a request whose answer is copied later, in a service thread.
#pragma once

#include "base/kernel.h"

// Locks Length bytes of the request's user buffer under a new MDL attached to the request, for
// writing; nothing when the request already has an MDL. STATUS_INSUFFICIENT_RESOURCES when the MDL
// cannot be made or the pages cannot be probed and locked (the request is then left without one).
NTSTATUS PivraLockCallerBuffer(PIRP Irp, ULONG Length);

// Unlocks and frees the request's MDL, if it has one, and clears the request's pointer to it.
VOID PivraUnlockCallerBuffer(PIRP Irp);
