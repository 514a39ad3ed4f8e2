// The message of a request on a handle that carries only the file's path: cleanup and close.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

// A message for the request with the handle's context and flags and the FCB's path; null without
// memory. The caller holds the FCB's main resource.
struct EventContext* AllocateFileNameMessage(struct DCB* Dcb, PIRP Irp, struct CCB* Ccb, struct FCB* Fcb);
